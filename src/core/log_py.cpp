// Python face of the logger: the LogLevel enum and set_log_level.
#include "core/core_py.hpp"
#include "core/log.hpp"
#include "py/args.hpp"
#include "py/enums.hpp"

namespace nb = nanobind;
namespace py = korvane::py;
using korvane::log::LogLevel;

namespace korvane::core_py {

namespace {

// Python member names and their levels, in the enum's order from Off to Trace.
constexpr py::EnumMemberDef<LogLevel> kLevels[] = {
    {"Off", LogLevel::Off},   {"Error", LogLevel::Error}, {"Warn", LogLevel::Warn},
    {"Info", LogLevel::Info}, {"Debug", LogLevel::Debug}, {"Trace", LogLevel::Trace},
};

// The argument spec of set_log_level, with its single parameter named level, against which parse
// checks the positional and keyword arguments.
const py::Params<1> kSetLogLevel{"set_log_level()", {"level"}, 1};

}  // namespace

void define_log(nb::module_ scope) {
  py::bind_enum<LogLevel>(
      scope, {"LogLevel",
              "The logging level, surfaced to Python as an enum so that callers parse no strings.\n\n"
              "It maps one to one to the levels of the core's logging facade.",
              kLevels, {.eq = py::EnumEq::SelfOrInt}});
  scope.def(
      "set_log_level",
      [](nb::args args, nb::kwargs kwargs) {
        auto a = kSetLogLevel.parse(args, kwargs);
        LogLevel requested = py::enum_arg<LogLevel>(a[0], "level");
        // raise_max_level only raises: with Debug already set from KORVANE_LOG, a request for Warn
        // changes nothing and Debug is returned.
        return py::enum_object(log::raise_max_level(requested));
      },
      nb::sig("def set_log_level(level)"),
      "Sets the run-time log level of the core.\n\n"
      "The effective level is the maximum of the current and the requested level: this only\n"
      "ever raises verbosity and never lowers it below what the environment variable set.\n"
      "Returns the effective level after the call.");
}

}  // namespace korvane::core_py
