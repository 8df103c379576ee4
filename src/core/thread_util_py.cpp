// Python face of the background threads' scheduling settings.
#include "core/core_py.hpp"
#include "core/thread_util.hpp"
#include "py/args.hpp"

namespace nb = nanobind;
namespace py = korvane::py;

namespace korvane::core_py {

namespace {
// The parser is labelled "ThreadConfig.__new__()" and knows the two argument names in the order
// the signature below lists them, so a[0] is priority and a[1] is cpu_affinity.
const py::Params<2> kNew{"ThreadConfig.__new__()", {"priority", "cpu_affinity"}, 0};
}

void define_thread_config(nb::module_ scope) {
  nb::class_<ThreadConfig>(scope, "ThreadConfig", "Configuration for thread scheduling and CPU affinity.")
      .def(
          "__init__",
          [](ThreadConfig* self, nb::args args, nb::kwargs kwargs) {
            auto a = kNew.parse(args, kwargs);
            ThreadConfig cfg;
            // Priority is only overwritten when the caller passed it, so an omitted priority keeps
            // ThreadConfig's default 0.
            if (a.given(0)) cfg.priority = py::arg<std::int32_t>(a[0], "priority");
            cfg.cpu_affinity = py::arg_opt<std::size_t>(a[1], "cpu_affinity");
            // Placement new constructs into nanobind's storage only after every argument has been
            // read, so a failing argument throws before any object exists.
            new (self) ThreadConfig(cfg);
          },
          nb::sig("def __init__(self, priority=0, cpu_affinity=None)"));
}

}  // namespace korvane::core_py
