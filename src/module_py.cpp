// Module entry of _korvane_core: builds the root module and its submodules.
#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(_korvane_core, m) {
  (void)m;
}
