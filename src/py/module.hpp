// Building modules: the hidden scopes that hold every class once per process,
// and the one add operation that keeps a module's __all__ in order.
//
// Every class is created once, the first time anything needs it, and never
// released. It is created inside a hidden module object named "builtins"
// (one per submodule, since two submodules may hold classes of one name), so
// its __module__ is "builtins" whichever module shows it; a second import of
// the extension adds the very same class objects to its new modules.
#pragma once

#include <nanobind/nanobind.h>

namespace korvane::py {

namespace nb = nanobind;

// A component's definer: creates its classes and functions in `scope`.
using DefineFn = void (*)(nb::module_ scope);

// The hidden scope of a submodule ("hmi", "stmo", "hspo", "rmi"; "" for the root).
nb::module_ hidden_scope(const char* submodule);

// Runs `define` on the submodule's hidden scope unless it ran before in this process.
void ensure_defined(const char* submodule, DefineFn define);

// Appends `name` to the module's __all__ (creating the list if the module has
// none; TypeError if __all__ is not a list) and sets the attribute.
void add_to_module(nb::handle module, const char* name, nb::handle obj);

// A plain module object marked as not needing the interpreter lock.
nb::module_ new_submodule(const char* name);

// Makes `cls[key]` a types.GenericAlias, for type hints (Cls[Response]).
void add_class_getitem(nb::handle cls);

}  // namespace korvane::py
