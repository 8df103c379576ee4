// RMI's records (member records, packet records, the catalogs) are tables of
// the record engine in records/. RMI names the engine's names unqualified
// (field, Flag, read_record, ...) through this one directive; its packet
// classes take the engine's Python face in rmi/packets_py.hpp. The enum tables
// of RMI's enums are still written in the engine's namespace, korvane::records.
#pragma once

#include "records/enums.hpp"
#include "records/fields.hpp"
#include "records/json_fields.hpp"

namespace korvane::rmi {

using namespace korvane::records;

}  // namespace korvane::rmi
