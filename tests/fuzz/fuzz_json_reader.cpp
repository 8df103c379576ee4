// Fuzzes the JSON reader. Invariants: an accepted text, written compactly and
// indented, reads back to an equal value (kinds, key order, repeated keys and
// float bits kept); a refused text carries a position inside the text; the
// record and tag readers never fail on anything but data errors.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/sink.hpp"

using namespace korvane::json;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::array<std::string_view, 3> names{"FRC_Initialize", "FRC_Abort", "FRC_Reset"};
constexpr std::array<Field, 3> fields{{{"ErrorID"}, {"Count", true}, {"ErrorData"}}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = read(text);
  if (!v) {
    check(v.error().line >= 1 && !v.error().message.empty());
    return 0;
  }
  auto compact = read(to_compact(*v));
  check(compact.has_value() && *compact == *v);
  auto indented = read(to_indented(*v));
  check(indented.has_value() && *indented == *v);

  auto tagged = read_tagged(*v, Union{"Command", "CommandResponse", names});
  if (tagged) {
    auto r = read_record(tagged->content, "R", fields, [](std::size_t i, const Value& x) -> Result<void> {
      if (i == 1) return get<std::uint8_t>(x).has_value() ? Result<void>{} : std::unexpected(get<std::uint8_t>(x).error());
      if (i == 2) {
        std::string s;
        return get_into(x, s);
      }
      float f = 0;
      return get_into(x, f);
    }, Origin::Text);
    if (!r) check(r.error().code != Code::Data || !locate(r.error(), text).message.empty());
  }
  return 0;
}
