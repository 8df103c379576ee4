/*
 * Registers the instruction request and reply classes with Python through the shared catalog
 * binder.
 */
#include "rmi/instructions/catalog_py.hpp"

#include "rmi/packets_py.hpp"

namespace korvane::rmi::py_rmi {

void define_instructions(nb::module_ scope) { bind_catalog<Instruction, InstructionResponse>(scope, kCatalogPair); }

}  // namespace korvane::rmi::py_rmi
