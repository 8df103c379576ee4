#include "rmi/instructions/catalog_py.hpp"

#include "rmi/records_py.hpp"

namespace korvane::rmi::py_rmi {

namespace {

template <class Request, class Reply>
void bind_instruction(nb::handle scope) {
  bind_packet_pair<Instruction, InstructionResponse, Request, Reply>(scope, kCatalogPair);
}

}  // namespace

void define_instructions(nb::module_ scope) {
  bind_instruction<FrcWaitDIN, FrcWaitDINResponse>(scope);
  bind_instruction<FrcSetUFrame, FrcSetUFrameResponse>(scope);
  bind_instruction<FrcSetUTool, FrcSetUToolResponse>(scope);
  bind_instruction<FrcWaitTime, FrcWaitTimeResponse>(scope);
  bind_instruction<FrcSetPayLoad, FrcSetPayLoadResponse>(scope);
  bind_instruction<FrcCall, FrcCallResponse>(scope);
  bind_instruction<FrcLinearMotion, FrcLinearMotionResponse>(scope);
  bind_instruction<FrcLinearRelative, FrcLinearRelativeResponse>(scope);
  bind_instruction<FrcLinearRelativeJRep, FrcLinearRelativeJRepResponse>(scope);
  bind_instruction<FrcJointMotion, FrcJointMotionResponse>(scope);
  bind_instruction<FrcJointRelative, FrcJointRelativeResponse>(scope);
  bind_instruction<FrcCircularMotion, FrcCircularMotionResponse>(scope);
  bind_instruction<FrcCircularRelative, FrcCircularRelativeResponse>(scope);
  bind_instruction<FrcJointMotionJRep, FrcJointMotionJRepResponse>(scope);
  bind_instruction<FrcJointRelativeJRep, FrcJointRelativeJRepResponse>(scope);
  bind_instruction<FrcLinearMotionJRep, FrcLinearMotionJRepResponse>(scope);
}

}  // namespace korvane::rmi::py_rmi
