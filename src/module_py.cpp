// Module entry of _korvane_core. Importing the module installs the logger,
// builds the four submodules in the order hmi, stmo, hspo, rmi, each filled
// from its table below, and then adds the root module's own names. The
// submodules are attributes of the root module only: they are not entered in
// sys.modules, so `import _korvane_core.rmi` fails while
// `from _korvane_core import rmi` works.
#include <nanobind/nanobind.h>

#include <span>

#include "core/core_py.hpp"
#include "core/log.hpp"
#include "hmi/asg_py.hpp"
#include "hmi/hmi_py.hpp"
#include "hspo/hspo_py.hpp"
#include "py/errors.hpp"
#include "py/module.hpp"
#include "rmi/commands/commands_py.hpp"
#include "rmi/driver_py.hpp"
#include "rmi/instructions/catalog_py.hpp"
#include "rmi/messages_py.hpp"
#include "stmo/stmo_py.hpp"

namespace nb = nanobind;
namespace py = korvane::py;

namespace {

// One name of a module, in registration order, and the definer that creates
// it (and possibly its neighbours) in the module's hidden scope.
struct Entry {
  // The attribute name the object gets in the target module; the same name is read back from the
  // hidden scope, so it must match exactly what the definer creates there.
  const char* name;
  // Passed to py::ensure_defined before each row's lookup; many rows share one definer, e.g.
  // define_connection backs 22 of the hmi rows.
  py::DefineFn define;
};

struct Submodule {
  // Also the key of the hidden scope that this submodule's definers fill, so rows of different
  // submodules are read from different scopes; that is how hmi and rmi can both list "Command" and
  // "FrameData".
  const char* name;
  // A span over one of the tables below, so a new row needs no other change here.
  std::span<const Entry> entries;
};

// Each subsystem adds its rows here, in the order its module lists them.
using korvane::hmi::py::define_values;
using korvane::hmi::py::define_connection;
// Rows are added one by one in this order, so moving a row changes the order in which hmi's names
// are added; a row whose name its definer does not create makes the import fail at that row's
// lookup.
const Entry kHmi[] = {
    {"HmiDriver", define_connection},
    {"_DataPortVariants", define_connection},
    {"DataPort", define_connection},
    {"HmiHandle", define_connection},
    {"AsgInterface", korvane::hmi::py::define_interface},
    {"AsgValue", define_values},
    {"PositionData", define_values},
    {"CartesianData", define_values},
    {"JointData", define_values},
    {"FrameData", define_values},
    {"FlipState", define_values},
    {"FrontBack", define_values},
    {"LeftRight", define_values},
    {"UpDown", define_values},
    {"AlarmData", define_values},
    {"AlarmSeverity", define_values},
    {"AlarmSource", define_values},
    {"TimeData", define_values},
    {"ProgramStatus", define_values},
    {"ProgramStatusKind", define_values},
    {"ProgramState", define_values},
    {"BoolIoSignal", define_values},
    {"IntIoSignal", define_values},
    // The eighteen DataPort constants close the module, in kind order.
    {"DigitalInput", define_connection},
    {"DigitalOutput", define_connection},
    {"RobotInput", define_connection},
    {"RobotOutput", define_connection},
    {"UopInput", define_connection},
    {"UopOutput", define_connection},
    {"SopInput", define_connection},
    {"SopOutput", define_connection},
    {"WeldInput", define_connection},
    {"WeldOutput", define_connection},
    {"WireStickInput", define_connection},
    {"WireStickOutput", define_connection},
    {"GroupInput", define_connection},
    {"GroupOutput", define_connection},
    {"AnalogInput", define_connection},
    {"AnalogOutput", define_connection},
    {"Register", define_connection},
    {"Command", define_connection},
};

// Rows of one definer are kept together here, but ensure_defined is still called once per row, not
// once per group.
const Entry kStmo[] = {
    {"PoseData", korvane::stmo::py::define_packets},
    {"MotionCommandPacket", korvane::stmo::py::define_packets},
    {"IoType", korvane::stmo::py::define_packets},
    {"StatusBitfield", korvane::stmo::py::define_packets},
    {"RobotStatusPacket", korvane::stmo::py::define_packets},
    {"CommandPositionResponsePacket", korvane::stmo::py::define_packets},
    {"AxisMotionConstraint", korvane::stmo::py::define_limits},
    {"JointMovementLimit", korvane::stmo::py::define_limits},
    {"JointMovementLimits", korvane::stmo::py::define_limits},
    {"StreamMotionDriver", korvane::stmo::py::define_driver},
    {"StmoControlLoop", korvane::stmo::py::define_driver},
    {"StmoHandle", korvane::stmo::py::define_driver},
};

using korvane::hspo::py::define_hspo;
// All eight rows share define_hspo; each row still passes through ensure_defined before its name
// is looked up.
const Entry kHspo[] = {
    {"HspoReceiver", define_hspo},
    {"HspoChannel", define_hspo},
    {"initialize_broker", define_hspo},
    {"destroy_broker", define_hspo},
    {"has_broker_errored", define_hspo},
    {"TcpCartesianPositionPacket", define_hspo},
    {"JointAnglesPacket", define_hspo},
    {"VariablesPacket", define_hspo},
};

using korvane::rmi::py_rmi::define_commands;
using korvane::rmi::py_rmi::define_driver;
using korvane::rmi::py_rmi::define_instructions;
using korvane::rmi::py_rmi::define_messages;
// The definers are interleaved (define_messages appears before and after define_instructions), so
// the order of rmi's names follows the rows, not the definers.
const Entry kRmi[] = {
    {"RmiDriver", define_driver},
    {"RmiDriverConfig", define_driver},
    {"RmiHandle", define_driver},
    {"RmiHandleQueue", define_driver},
    {"FrcWriteUToolData", define_commands},
    {"FrcWriteUToolDataResponse", define_commands},
    {"FrcWriteUFrameData", define_commands},
    {"FrcWriteUFrameDataResponse", define_commands},
    {"FrcWritePositionRegister", define_commands},
    {"FrcWritePositionRegisterResponse", define_commands},
    {"FrcWriteDOUT", define_commands},
    {"FrcWriteDOUTResponse", define_commands},
    {"FrcSetUFrameUTool", define_commands},
    {"FrcSetUFrameUToolResponse", define_commands},
    {"FrcSetOverRide", define_commands},
    {"FrcSetOverRideResponse", define_commands},
    {"FrcReset", define_commands},
    {"FrcResetResponse", define_commands},
    {"FrcReadUToolData", define_commands},
    {"FrcReadUToolDataResponse", define_commands},
    {"FrcReadUFrameData", define_commands},
    {"FrcReadUFrameDataResponse", define_commands},
    {"FrcReadTCPSpeed", define_commands},
    {"FrcReadTCPSpeedResponse", define_commands},
    {"FrcReadPositionRegister", define_commands},
    {"FrcReadPositionRegisterResponse", define_commands},
    {"FrcReadJointAngles", define_commands},
    {"FrcReadJointAnglesResponse", define_commands},
    {"FrcReadError", define_commands},
    {"FrcReadErrorResponse", define_commands},
    {"FrcReadDIN", define_commands},
    {"FrcReadDINResponse", define_commands},
    {"FrcReadCartesianPosition", define_commands},
    {"FrcReadCartesianPositionResponse", define_commands},
    {"FrcPause", define_commands},
    {"FrcPauseResponse", define_commands},
    {"FrcInitialize", define_commands},
    {"FrcInitializeResponse", define_commands},
    {"FrcGetUFrameUTool", define_commands},
    {"FrcGetUFrameUToolResponse", define_commands},
    {"FrcGetStatus", define_commands},
    {"FrcGetStatusResponse", define_commands},
    {"FrcContinue", define_commands},
    {"FrcContinueResponse", define_commands},
    {"FrcAbort", define_commands},
    {"FrcAbortResponse", define_commands},
    {"Command", define_messages},
    {"CommandResponse", define_messages},
    {"FrcConnect", define_messages},
    {"FrcConnectResponse", define_messages},
    {"FrcDisconnect", define_messages},
    {"FrcDisconnectResponse", define_messages},
    {"FrcTerminateResponse", define_messages},
    {"FrcSystemFaultResponse", define_messages},
    {"Communication", define_messages},
    {"CommunicationResponse", define_messages},
    {"FrcWaitTime", define_instructions},
    {"FrcWaitTimeResponse", define_instructions},
    {"FrcWaitDIN", define_instructions},
    {"FrcWaitDINResponse", define_instructions},
    {"FrcSetUTool", define_instructions},
    {"FrcSetUToolResponse", define_instructions},
    {"FrcSetUFrame", define_instructions},
    {"FrcSetUFrameResponse", define_instructions},
    {"FrcSetPayLoad", define_instructions},
    {"FrcSetPayLoadResponse", define_instructions},
    {"FrcLinearRelativeJRep", define_instructions},
    {"FrcLinearRelativeJRepResponse", define_instructions},
    {"FrcLinearRelative", define_instructions},
    {"FrcLinearRelativeResponse", define_instructions},
    {"FrcLinearMotionJRep", define_instructions},
    {"FrcLinearMotionJRepResponse", define_instructions},
    {"FrcLinearMotion", define_instructions},
    {"FrcLinearMotionResponse", define_instructions},
    {"FrcJointRelativeJRep", define_instructions},
    {"FrcJointRelativeJRepResponse", define_instructions},
    {"FrcJointRelative", define_instructions},
    {"FrcJointRelativeResponse", define_instructions},
    {"FrcJointMotionJRep", define_instructions},
    {"FrcJointMotionJRepResponse", define_instructions},
    {"FrcJointMotion", define_instructions},
    {"FrcJointMotionResponse", define_instructions},
    {"FrcCircularRelative", define_instructions},
    {"FrcCircularRelativeResponse", define_instructions},
    {"FrcCircularMotion", define_instructions},
    {"FrcCircularMotionResponse", define_instructions},
    {"FrcCall", define_instructions},
    {"FrcCallResponse", define_instructions},
    {"Instruction", define_messages},
    {"InstructionResponse", define_messages},
    {"OnOff", define_messages},
    {"ApplicationType", define_messages},
    {"FrameData", define_messages},
    {"Configuration", define_messages},
    {"Position", define_messages},
    {"JointAngles", define_messages},
    {"LcbType", define_messages},
    {"PortType", define_messages},
    {"LocalConditionBlock", define_messages},
    {"OffsetRegisterNumbers", define_messages},
    {"TermType", define_messages},
    {"SpeedType", define_messages},
    {"PalletizingMode", define_messages},
    {"SendPacket", define_messages},
    {"ResponsePacket", define_messages},
    {"SoftwareOptions", define_messages},
};

// Submodules are built and attached in this order, each complete before the next starts; a failure
// in stmo leaves hmi attached to a root whose import then raises anyway.
const Submodule kSubmodules[] = {
    {"hmi", kHmi},
    {"stmo", kStmo},
    {"hspo", kHspo},
    {"rmi", kRmi},
};

// Filled last, directly into the root module rather than into a new submodule.
const Entry kRoot[] = {
    {"ThreadConfig", korvane::core_py::define_thread_config},
    {"JointTemplate", korvane::core_py::define_joints},
    {"JointFormat", korvane::core_py::define_joints},
    {"JointType", korvane::core_py::define_joints},
    {"LogLevel", korvane::core_py::define_log},
    {"set_log_level", korvane::core_py::define_log},
};

// Copies each row's object from the hidden scope named scope_name into module, in span order; an
// exception from a definer or a lookup ends the loop and propagates, with earlier rows already
// added.
void add_entries(nb::handle module, const char* scope_name, std::span<const Entry> entries) {
  for (const Entry& e : entries) {
    // Runs for every row, not once per distinct definer, so rows sharing a definer each go through
    // this call.
    py::ensure_defined(scope_name, e.define);
    // The row's object is found by name in the hidden scope; a name the definer did not create
    // raises here and ends the import.
    py::add_to_module(module, e.name, py::hidden_scope(scope_name).attr(e.name));
  }
}

}  // namespace

// Runs when the module is imported, with root as the new module object; any exception escaping
// this body makes the import raise instead of returning a module.
NB_MODULE(_korvane_core, root) {
  // Comes first, so the logger is set from the environment before any definer runs.
  korvane::log::init_from_env();
  py::register_internal_error();
  // Classes and enum members live for the whole process on purpose.
  nb::set_leak_warnings(false);
  root.attr("__doc__") = "";
  // Each submodule is a fresh module object, filled completely before it is attached to root.
  for (const Submodule& sub : kSubmodules) {
    // A submodule that fails while being filled is released, never attached.
    nb::module_ m = py::new_submodule(sub.name);
    // The submodule's own name doubles as the scope name for its definers.
    add_entries(m, sub.name, sub.entries);
    // Reached only after every row of this submodule has been added.
    py::add_to_module(root, sub.name, m);
  }
  // Root names are added after all four submodules, under the root's own scope.
  add_entries(root, "", kRoot);
}
