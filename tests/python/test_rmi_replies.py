"""The reply classes of both RMI catalogs as a program meets them: a reply line
scripted on the fake controller, read by the driver and handed out by
RmiDriver.send(...).wait_timeout() as an object of the request's response
class. Also the requests that carry what a controller sends (frames,
configurations, positions), built from such replies, with the lines they put
on the wire."""
import json
import math
import struct
from types import SimpleNamespace

import pytest

import _korvane_core as k
from _korvane_core import rmi
from fakes.rmi_controller import HANDSHAKE_PORT, FakeRmiController
from loopback import free_hosts

# This file's fake binds an address of 127.0.11.x whose handshake port is free.
HOST = next(free_hosts("127.0.11", HANDSHAKE_PORT))
OVERFLOW = "^out of range integral type conversion attempted$"
NOT_A_REPLY = "^JSON error: data did not match any variant of untagged enum ResponsePacket$"
# In a scripted instruction reply: the SequenceID of the request it answers,
# by which the driver pairs the reply with its request.
SEQ = "<seq>"


def with_seq(expected, seq):
    """`expected` (a dict of values) with SEQ replaced by the request's id."""
    return {key: seq if value == SEQ else value for key, value in expected.items()}


class Session:
    """One fake controller and one connected driver for the whole file."""

    def __init__(self, fake, driver):
        self.fake, self.driver = fake, driver

    def exchange(self, request, line=None):
        """Sends `request`; the fake answers with `line` (its default reply when
        None). Returns the reply object and the request's line on the wire."""
        before = len(self.fake.received)
        self.fake.respond = None if line is None else (
            lambda request, _raw: [line.replace(SEQ, str(request.get("SequenceID", 0))) + "\r\n"])
        try:
            reply = self.driver.send(request).wait_timeout(5)
        finally:
            self.fake.respond = None
        return reply, self.fake.wait_for_lines(before + 1)[before]


@pytest.fixture(scope="module")
def session():
    with FakeRmiController(HOST) as fake:
        # The options let the motion options past the feature gates.
        options = [rmi.SoftwareOptions.R921, rmi.SoftwareOptions.R640]
        driver = rmi.RmiDriver(rmi.RmiDriverConfig(fake.host, software_options=options))
        driver.connect()
        yield Session(fake, driver)
        driver.disconnect()


# Member records as the controller sends them, and as they print. Only 0.1 and
# 123.456 are not exact 32-bit floats: the wire shows them widened.
FRAME_LINE = '{"x":0.1,"y":-2.5,"z":300,"w":180,"p":-90,"r":45.5}'
FRAME = {"x": 0.1, "y": -2.5, "z": 300.0, "w": 180.0, "p": -90.0, "r": 45.5}
CONFIG_LINE = '{"UToolNumber":1,"UFrameNumber":2,"Front":1,"Up":1,"Left":0,"Flip":0,"Turn4":-1,"Turn5":0,"Turn6":1}'
CONFIG = json.loads(CONFIG_LINE)
POS_LINE = '{"X":0.1,"Y":-2.5,"Z":300,"W":180,"P":-90,"R":45.5,"Ext1":0,"Ext2":0,"Ext3":1.25}'
POS = {"X": 0.1, "Y": -2.5, "Z": 300.0, "W": 180.0, "P": -90.0, "R": 45.5, "Ext1": 0.0, "Ext2": 0.0, "Ext3": 1.25}
VIA_CONFIG_LINE = '{"UToolNumber":0,"UFrameNumber":255,"Front":0,"Up":-1,"Left":1,"Flip":1,"Turn4":0,"Turn5":1,"Turn6":-128}'
VIA_CONFIG = json.loads(VIA_CONFIG_LINE)
VIA_POS_LINE = '{"X":123.456,"Y":20,"Z":30,"W":0,"P":0,"R":-0.5,"Ext1":0,"Ext2":0,"Ext3":0}'
VIA_POS = {"X": 123.456, "Y": 20.0, "Z": 30.0, "W": 0.0, "P": 0.0, "R": -0.5, "Ext1": 0.0, "Ext2": 0.0, "Ext3": 0.0}
JOINTS_LINE = '{"J1":90,"J2":10,"J3":5,"J4":0,"J5":-45,"J6":180,"J7":100,"J8":45,"J9":30}'
JOINT_VALUES = [90.0, 10.0, 5.0, 0.0, -45.0, 180.0, 100.0, 45.0, 30.0]
JOINTS = {f"J{i + 1}": v for i, v in enumerate(JOINT_VALUES)}


def cmd(wire, **members):
    return {"Command": wire, **members}


def ins(wire, sequence_id, **members):
    return {"Instruction": wire, "SequenceID": sequence_id, **members}


def text(obj):
    """str() of a packet class: the object indented by two blanks."""
    return json.dumps(obj, indent=2, ensure_ascii=False)


def f32(value):
    return struct.unpack("f", struct.pack("f", value))[0]


def wire(obj):
    """The compact line of an object whose floats are 32-bit values widened exactly."""
    def widen(v):
        if isinstance(v, dict):
            return {key: widen(item) for key, item in v.items()}
        return f32(v) if isinstance(v, float) else v
    return json.dumps(widen(obj), separators=(",", ":"))


@pytest.fixture(scope="module")
def records(session):
    """Records that only a controller hands out, read from replies."""
    cart, _ = session.exchange(rmi.FrcReadCartesianPosition(), '{"Command":"FRC_ReadCartesianPosition","ErrorID":0,'
                               f'"TimeTag":1,"Configuration":{CONFIG_LINE},"Position":{POS_LINE}}}')
    register, _ = session.exchange(rmi.FrcReadPositionRegister(1), '{"Command":"FRC_ReadPositionRegister","ErrorID":0,'
                                   f'"RegisterNumber":1,"Configuration":{VIA_CONFIG_LINE},"Position":{VIA_POS_LINE}}}')
    frame, _ = session.exchange(rmi.FrcReadUToolData(1), '{"Command":"FRC_ReadUToolData","ErrorID":0,'
                                f'"UToolNumber":1,"Frame":{FRAME_LINE}}}')
    return SimpleNamespace(config=cart.config, pos=cart.pos, via_config=register.config, via_pos=register.position,
                           frame=frame.frame, joints=rmi.JointAngles(k.JointFormat.FanucDeg, k.JointTemplate.SIX,
                                                                     *JOINT_VALUES[:6]))


S, T = rmi.SpeedType, rmi.TermType
# The sixteen instructions in variant order, built from records.
INSTRUCTIONS = {
    "FrcWaitDIN": lambda r: rmi.FrcWaitDIN(1, rmi.OnOff.ON),
    "FrcSetUFrame": lambda r: rmi.FrcSetUFrame(1),
    "FrcSetUTool": lambda r: rmi.FrcSetUTool(1),
    "FrcWaitTime": lambda r: rmi.FrcWaitTime(0.5),
    "FrcSetPayLoad": lambda r: rmi.FrcSetPayLoad(1),
    "FrcCall": lambda r: rmi.FrcCall("PROG"),
    "FrcLinearMotion": lambda r: rmi.FrcLinearMotion(r.config, r.pos, S.MMSec, 100, T.FINE, 0),
    "FrcLinearRelative": lambda r: rmi.FrcLinearRelative(r.config, r.pos, S.InchMin, 7, T.CNT, 50),
    "FrcLinearRelativeJRep": lambda r: rmi.FrcLinearRelativeJRep(r.joints, S.MMSec, 65535, T.CR, 0),
    "FrcJointMotion": lambda r: rmi.FrcJointMotion(r.config, r.pos, S.TimeSec, 2000, T.CNT, 100),
    "FrcJointRelative": lambda r: rmi.FrcJointRelative(r.config, r.pos, S.MilliSeconds, 1, T.FINE, 1),
    "FrcCircularMotion": lambda r: rmi.FrcCircularMotion(r.config, r.pos, r.via_config, r.via_pos, S.MMSec, 10,
                                                         T.FINE, 0),
    "FrcCircularRelative": lambda r: rmi.FrcCircularRelative(r.config, r.pos, r.via_config, r.via_pos, S.MMSec,
                                                             4294967295, T.CR, 255),
    "FrcJointMotionJRep": lambda r: rmi.FrcJointMotionJRep(r.joints, S.MMSec, 10, T.FINE, 0),
    "FrcJointRelativeJRep": lambda r: rmi.FrcJointRelativeJRep(r.joints, S.MMSec, 10, T.FINE, 0),
    "FrcLinearMotionJRep": lambda r: rmi.FrcLinearMotionJRep(r.joints, S.MMSec, 10, T.FINE, 0),
}


# id: request (made from the records), the controller's line, the response
# class, attributes read back, and the object str() shows.
REPLIES = {
    "initialize": (lambda r: rmi.FrcInitialize(), '{"Command":"FRC_Initialize","ErrorID":0,"GroupMask":300}',
                   rmi.FrcInitializeResponse, {"error_id": 0, "group_mask": 300},
                   cmd("FRC_Initialize", ErrorID=0, GroupMask=300)),
    "abort": (lambda r: rmi.FrcAbort(), '{"Command":"FRC_Abort","ErrorID":0}', rmi.FrcAbortResponse,
              {"error_id": 0}, cmd("FRC_Abort", ErrorID=0)),
    "pause": (lambda r: rmi.FrcPause(), '{"Command":"FRC_Pause","ErrorID":0}', rmi.FrcPauseResponse,
              {"error_id": 0}, cmd("FRC_Pause", ErrorID=0)),
    "continue": (lambda r: rmi.FrcContinue(), '{"Command":"FRC_Continue","ErrorID":0}', rmi.FrcContinueResponse,
                 {"error_id": 0}, cmd("FRC_Continue", ErrorID=0)),
    # The error being read is no error of the request.
    "read_error": (lambda r: rmi.FrcReadError(2),
                   '{"Command":"FRC_ReadError","ErrorID":2556929,"Count":2,"ErrorData":"SRVO-001 Operator panel '
                   'E-stop","ErrorData2":"SRVO-002 \\"TP\\" E-stop \u00e9","ErrorData4":null}',
                   rmi.FrcReadErrorResponse,
                   {"error": 2556929, "count": 2, "error_data": "SRVO-001 Operator panel E-stop",
                    "error_data2": 'SRVO-002 "TP" E-stop \u00e9', "error_data3": None, "error_data4": None,
                    "error_data5": None},
                   cmd("FRC_ReadError", ErrorID=2556929, Count=2, ErrorData="SRVO-001 Operator panel E-stop",
                       ErrorData2='SRVO-002 "TP" E-stop \u00e9')),
    "read_error_bare": (lambda r: rmi.FrcReadError(), '{"Command":"FRC_ReadError","ErrorID":0,"ErrorData":""}',
                        rmi.FrcReadErrorResponse, {"error": 0, "count": None, "error_data": ""},
                        cmd("FRC_ReadError", ErrorID=0, ErrorData="")),
    "set_uframe_utool": (lambda r: rmi.FrcSetUFrameUTool(1, 2),
                         '{"Command":"FRC_SetUFrameUTool","ErrorID":0,"Group":null}', rmi.FrcSetUFrameUToolResponse,
                         {"error_id": 0, "group": None}, cmd("FRC_SetUFrameUTool", ErrorID=0)),
    # Its numbers come before "ErrorID", whatever order the line has.
    "get_uframe_utool": (lambda r: rmi.FrcGetUFrameUTool(1),
                         '{"Command":"FRC_GetUFrameUTool","ErrorID":0,"UToolNumber":3,"UFrameNumber":200,"Group":1}',
                         rmi.FrcGetUFrameUToolResponse,
                         {"u_frame_number": 200, "u_tool_number": 3, "error_id": 0, "group": 1},
                         cmd("FRC_GetUFrameUTool", UFrameNumber=200, UToolNumber=3, ErrorID=0, Group=1)),
    "get_status": (lambda r: rmi.FrcGetStatus(),
                   '{"Command":"FRC_GetStatus","ErrorID":0,"ServoReady":1,"TPMode":-1,"RMIMotionStatus":2,'
                   '"ProgramStatus":-128,"SingleStepMode":0,"NumberUTool":127,"NumberUFrame":5,'
                   '"tpmode":[1,{"a":null}]}',
                   rmi.FrcGetStatusResponse,
                   {"error_id": 0, "servo_ready": 1, "tp_mode": -1, "rmi_motion_status": 2, "program_status": -128,
                    "single_step_mode": 0, "number_utool": 127, "number_uframe": 5},
                   cmd("FRC_GetStatus", ErrorID=0, ServoReady=1, TPMode=-1, RMIMotionStatus=2, ProgramStatus=-128,
                       SingleStepMode=0, NumberUTool=127, NumberUFrame=5)),
    "read_uframe_data": (lambda r: rmi.FrcReadUFrameData(-1),
                         f'{{"Command":"FRC_ReadUFrameData","ErrorID":0,"UFrameNumber":-1,"Frame":{FRAME_LINE}}}',
                         rmi.FrcReadUFrameDataResponse,
                         {"error_id": 0, "u_frame_number": -1, "frame": rmi.FrameData, "group": None},
                         cmd("FRC_ReadUFrameData", ErrorID=0, UFrameNumber=-1, Frame=FRAME)),
    "write_uframe_data": (lambda r: rmi.FrcWriteUFrameData(1, r.frame),
                          '{"Command":"FRC_WriteUFrameData","ErrorID":0,"Group":1}', rmi.FrcWriteUFrameDataResponse,
                          {"error_id": 0, "group": 1}, cmd("FRC_WriteUFrameData", ErrorID=0, Group=1)),
    "read_utool_data": (lambda r: rmi.FrcReadUToolData(3, 2),
                        f'{{"Command":"FRC_ReadUToolData","ErrorID":0,"UToolNumber":3,"Frame":{FRAME_LINE},'
                        '"Group":2}', rmi.FrcReadUToolDataResponse,
                        {"error_id": 0, "utool_number": 3, "frame": rmi.FrameData, "group": 2},
                        cmd("FRC_ReadUToolData", ErrorID=0, UToolNumber=3, Frame=FRAME, Group=2)),
    "write_utool_data": (lambda r: rmi.FrcWriteUToolData(3, r.frame), '{"Command":"FRC_WriteUToolData","ErrorID":0}',
                         rmi.FrcWriteUToolDataResponse, {"error_id": 0, "group": None},
                         cmd("FRC_WriteUToolData", ErrorID=0)),
    "read_din": (lambda r: rmi.FrcReadDIN(7), '{"Command":"FRC_ReadDIN","ErrorID":0,"PortNumber":65535,"PortValue":1}',
                 rmi.FrcReadDINResponse, {"error_id": 0, "port_number": 65535, "port_value": 1},
                 cmd("FRC_ReadDIN", ErrorID=0, PortNumber=65535, PortValue=1)),
    "read_cartesian_position": (lambda r: rmi.FrcReadCartesianPosition(1),
                                '{"Command":"FRC_ReadCartesianPosition","ErrorID":0,"TimeTag":4294967295,'
                                f'"Configuration":{CONFIG_LINE},"Position":{POS_LINE},"Group":1}}',
                                rmi.FrcReadCartesianPositionResponse,
                                {"error_id": 0, "time_tag": 4294967295, "config": rmi.Configuration,
                                 "pos": rmi.Position, "group": 1},
                                cmd("FRC_ReadCartesianPosition", ErrorID=0, TimeTag=4294967295, Configuration=CONFIG,
                                    Position=POS, Group=1)),
    "write_dout": (lambda r: rmi.FrcWriteDOUT(5, rmi.OnOff.ON), '{"Command":"FRC_WriteDOUT","ErrorID":0}',
                   rmi.FrcWriteDOUTResponse, {"error_id": 0}, cmd("FRC_WriteDOUT", ErrorID=0)),
    "read_joint_angles": (lambda r: rmi.FrcReadJointAngles(),
                          f'{{"Command":"FRC_ReadJointAngles","ErrorID":0,"TimeTag":12,"JointAngle":{JOINTS_LINE}}}',
                          rmi.FrcReadJointAnglesResponse,
                          {"error_id": 0, "time_tag": 12, "joint_angles": JOINT_VALUES, "group": None},
                          cmd("FRC_ReadJointAngles", ErrorID=0, TimeTag=12, JointAngle=JOINTS)),
    "set_override": (lambda r: rmi.FrcSetOverRide(50), '{"Command":"FRC_SetOverRide","ErrorID":0}',
                     rmi.FrcSetOverRideResponse, {"error_id": 0}, cmd("FRC_SetOverRide", ErrorID=0)),
    "read_position_register": (lambda r: rmi.FrcReadPositionRegister(7),
                               '{"Command":"FRC_ReadPositionRegister","ErrorID":0,"RegisterNumber":-3,'
                               f'"Configuration":{CONFIG_LINE},"Position":{POS_LINE}}}',
                               rmi.FrcReadPositionRegisterResponse,
                               {"error_id": 0, "register_number": -3, "config": rmi.Configuration,
                                "position": rmi.Position, "group": None},
                               cmd("FRC_ReadPositionRegister", ErrorID=0, RegisterNumber=-3, Configuration=CONFIG,
                                   Position=POS)),
    "write_position_register": (lambda r: rmi.FrcWritePositionRegister(7, r.config, r.pos),
                                '{"Command":"FRC_WritePositionRegister","ErrorID":0}',
                                rmi.FrcWritePositionRegisterResponse, {"error_id": 0},
                                cmd("FRC_WritePositionRegister", ErrorID=0)),
    # Members in another order, and a key the reply does not have.
    "reset": (lambda r: rmi.FrcReset(), '{"ErrorID":0,"SequenceID":3,"Command":"FRC_Reset"}', rmi.FrcResetResponse,
              {"error_id": 0}, cmd("FRC_Reset", ErrorID=0)),
    "read_tcp_speed": (lambda r: rmi.FrcReadTCPSpeed(), '{"Command":"FRC_ReadTCPSpeed","ErrorID":0,"TimeTag":1,'
                       '"Speed":0.1}', rmi.FrcReadTCPSpeedResponse,
                       {"error_id": 0, "time_tag": 1, "speed": f32(0.1)},
                       cmd("FRC_ReadTCPSpeed", ErrorID=0, TimeTag=1, Speed=0.1)),
    "read_tcp_speed_integer": (lambda r: rmi.FrcReadTCPSpeed(), '{"Command":"FRC_ReadTCPSpeed","ErrorID":0,'
                               '"TimeTag":0,"Speed":3}', rmi.FrcReadTCPSpeedResponse, {"speed": 3.0},
                               cmd("FRC_ReadTCPSpeed", ErrorID=0, TimeTag=0, Speed=3.0)),
    # Beyond the 32-bit range: infinity, printed as null.
    "read_tcp_speed_beyond_f32": (lambda r: rmi.FrcReadTCPSpeed(), '{"Command":"FRC_ReadTCPSpeed","ErrorID":0,'
                                  '"TimeTag":0,"Speed":-1e39}', rmi.FrcReadTCPSpeedResponse, {"speed": -math.inf},
                                  cmd("FRC_ReadTCPSpeed", ErrorID=0, TimeTag=0, Speed=None)),
    # Tags by index count in the replies' order, not the requests'.
    "reset_by_index": (lambda r: rmi.FrcReset(), '{"Command":19,"ErrorID":0}', rmi.FrcResetResponse,
                       {"error_id": 0}, cmd("FRC_Reset", ErrorID=0)),
    "read_din_by_index": (lambda r: rmi.FrcReadDIN(1), '{"Command":12,"ErrorID":0,"PortNumber":1,"PortValue":0}',
                          rmi.FrcReadDINResponse, {"port_number": 1, "port_value": 0},
                          cmd("FRC_ReadDIN", ErrorID=0, PortNumber=1, PortValue=0)),
    # The array form: fields in order, a missing or null trailing optional absent.
    "reset_array": (lambda r: rmi.FrcReset(), '["FRC_Reset",0]', rmi.FrcResetResponse, {"error_id": 0},
                    cmd("FRC_Reset", ErrorID=0)),
    "set_uframe_utool_array": (lambda r: rmi.FrcSetUFrameUTool(1, 2), '["FRC_SetUFrameUTool",0]',
                               rmi.FrcSetUFrameUToolResponse, {"group": None}, cmd("FRC_SetUFrameUTool", ErrorID=0)),
    "read_error_array": (lambda r: rmi.FrcReadError(), '["FRC_ReadError",2556929,null,"x",null,"y"]',
                         rmi.FrcReadErrorResponse,
                         {"error": 2556929, "count": None, "error_data": "x", "error_data2": None,
                          "error_data3": "y", "error_data4": None},
                         cmd("FRC_ReadError", ErrorID=2556929, ErrorData="x", ErrorData3="y")),
    "read_cartesian_position_array": (lambda r: rmi.FrcReadCartesianPosition(),
                                      '["FRC_ReadCartesianPosition",0,9,[1,2,1,1,0,0,-1,0,1],'
                                      '[0.1,-2.5,300,180,-90,45.5,0,0,1.25],4]',
                                      rmi.FrcReadCartesianPositionResponse, {"time_tag": 9, "group": 4},
                                      cmd("FRC_ReadCartesianPosition", ErrorID=0, TimeTag=9, Configuration=CONFIG,
                                          Position=POS, Group=4)),
    "read_joint_angles_array": (lambda r: rmi.FrcReadJointAngles(1),
                                '["FRC_ReadJointAngles",0,5,[90,10,5,0,-45,180,100,45,30],null]',
                                rmi.FrcReadJointAnglesResponse, {"joint_angles": JOINT_VALUES, "group": None},
                                cmd("FRC_ReadJointAngles", ErrorID=0, TimeTag=5, JointAngle=JOINTS)),
}
# Each instruction's reply, carrying its request's SequenceID.
for _name in INSTRUCTIONS:
    _wire = "FRC_" + _name[3:]
    REPLIES[_name] = (INSTRUCTIONS[_name], f'{{"Instruction":"{_wire}","ErrorID":0,"SequenceID":{SEQ}}}',
                      getattr(rmi, _name + "Response"), {"error_id": 0, "sequence_id": SEQ},
                      {"Instruction": _wire, "ErrorID": 0, "SequenceID": SEQ})
REPLIES.update({
    "call_reordered": (INSTRUCTIONS["FrcCall"], f'{{"SequenceID":{SEQ},"Group":[1],"ErrorID":0,'
                       '"Instruction":"FRC_Call"}', rmi.FrcCallResponse, {"sequence_id": SEQ},
                       {"Instruction": "FRC_Call", "ErrorID": 0, "SequenceID": SEQ}),
    "linear_motion_by_index": (INSTRUCTIONS["FrcLinearMotion"], f'{{"Instruction":6,"ErrorID":0,"SequenceID":{SEQ}}}',
                               rmi.FrcLinearMotionResponse, {"sequence_id": SEQ},
                               {"Instruction": "FRC_LinearMotion", "ErrorID": 0, "SequenceID": SEQ}),
    "wait_time_array": (INSTRUCTIONS["FrcWaitTime"], f'["FRC_WaitTime",0,{SEQ}]', rmi.FrcWaitTimeResponse,
                        {"error_id": 0, "sequence_id": SEQ},
                        {"Instruction": "FRC_WaitTime", "ErrorID": 0, "SequenceID": SEQ}),
})


def reply_for(session, records, row):
    make, line, cls, _, _ = REPLIES[row]
    reply, _ = session.exchange(make(records), line)
    assert type(reply) is cls
    return reply


def test_every_reply_class_has_a_row():
    classes = {row[2] for row in REPLIES.values()}
    assert {c.__name__ for c in classes} == {n for n in rmi.__all__ if n.startswith("Frc") and n.endswith("Response")
                                             and n not in ("FrcConnectResponse", "FrcDisconnectResponse",
                                                           "FrcTerminateResponse", "FrcSystemFaultResponse")}
    assert len(classes) == 37


@pytest.mark.parametrize("row", REPLIES)
def test_reply_through_the_driver(session, records, row):
    make, line, cls, attrs, shown = REPLIES[row]
    request = make(records)
    reply, sent = session.exchange(request, line)
    seq = json.loads(sent).get("SequenceID")
    attrs, shown = with_seq(attrs, seq), with_seq(shown, seq)
    assert type(reply) is cls
    assert type(request).counterpart_typeinfo() is cls and cls.counterpart_typeinfo() is type(request)
    for name, value in attrs.items():
        got = getattr(reply, name)
        if isinstance(value, type):  # a record: a new copy at every read
            assert type(got) is value and getattr(reply, name) is not got
        elif name == "joint_angles":
            assert type(got) is rmi.JointAngles and got.as_array() == value
        else:
            assert got == value and type(got) is type(value), name
    assert str(reply) == text(shown)

    # Into its envelope and back; the union's getters read the record.
    category = "Command" if "Command" in shown else "Instruction"
    packet = reply.into_response_packet()
    assert type(packet) is getattr(rmi.ResponsePacket, category)
    variant = packet._0
    union = rmi.CommandResponse if category == "Command" else rmi.InstructionResponse
    assert type(variant) is getattr(union, cls.__name__[:-len("Response")])
    assert variant.packet_name == shown[category]
    # A read-error reply reports no error of its own: its "ErrorID" is the one read.
    assert variant.error_id == (0 if cls is rmi.FrcReadErrorResponse else shown["ErrorID"])
    if category == "Instruction":
        assert variant.sequence_id == shown["SequenceID"]
    back = cls.from_response_packet(packet=packet)
    assert type(back) is cls and back is not reply and str(back) == str(reply)
    assert type(variant._0) is cls and str(variant[0]) == str(reply)
    assert str(type(variant)(reply)._0) == str(reply)  # a variant built around the reply
    other = rmi.FrcAbortResponse if cls is not rmi.FrcAbortResponse else rmi.FrcWaitDINResponse
    with pytest.raises(ValueError, match="^Packet type mismatch$"):
        other.from_response_packet(packet)
    # Sending left the request as it was built.
    assert str(request) == str(make(records))


# A line that no reply reader takes fails its request with the envelope's text.
@pytest.mark.parametrize("request_, line", [
    (rmi.FrcSetOverRide(1), '{"Command":"FRC_SetOverRide","ErrorID":4294967296}'),
    (rmi.FrcGetStatus(), '{"Command":"FRC_GetStatus","ErrorID":0,"ServoReady":1,"TPMode":0,"RMIMotionStatus":0,'
                         '"ProgramStatus":0,"SingleStepMode":0,"NumberUTool":200,"NumberUFrame":0}'),
    (rmi.FrcReadUFrameData(1), f'{{"Command":"FRC_ReadUFrameData","ErrorID":0,"UFrameNumber":200,'
                               f'"Frame":{FRAME_LINE}}}'),
    (rmi.FrcReadError(), '{"Command":"FRC_ReadError","ErrorID":0,"Count":1}'),
    (rmi.FrcReset(), '{"Command":"FRC_Reset","ErrorID":0,"ErrorID":0}'),
    (rmi.FrcReset(), '["FRC_Reset"]'),
    (rmi.FrcReset(), '["FRC_Reset",0,0]'),
    (rmi.FrcWaitTime(1), '{"Instruction":"FRC_WaitTime","ErrorID":0}'),
    (rmi.FrcWaitTime(1), '["FRC_WaitTime",0]'),
])
def test_lines_no_reader_takes(session, request_, line):
    with pytest.raises(RuntimeError, match=NOT_A_REPLY):
        session.exchange(request_, line)


def test_error_ids_beyond_16_bits(session, records):
    # A real FANUC id fails the request with its full number...
    with pytest.raises(RuntimeError, match=r"^Fanuc returned error#: Internal System Error\. \(2556929\)$"):
        session.exchange(rmi.FrcSetOverRide(50), '{"Command":"FRC_SetOverRide","ErrorID":2556929}')
    # ...but the same id read from the error list is the answer, not a failure.
    reply = reply_for(session, records, "read_error")
    assert reply.error == 2556929 and not hasattr(reply, "error_id")
    variant = rmi.CommandResponse.FrcReadError(reply)
    assert variant.error_id == 0 and variant.packet_name == "FRC_ReadError"
    # The variant owns its texts.
    reply.error_data = "changed"
    del reply
    assert variant._0.error_data == "SRVO-001 Operator panel E-stop" and variant._0.error == 2556929


# row, attribute, value written, value read back or (exception, message).
WRITES = [
    ("abort", "error_id", 4294967295, 4294967295),
    ("abort", "error_id", 4294967296, (OverflowError, OVERFLOW)),
    ("abort", "error_id", -1, (OverflowError, OVERFLOW)),
    ("abort", "error_id", 1.0, (TypeError, "^argument 'error_id': 'float' object cannot be interpreted as an "
                                           "integer$")),
    ("FrcWaitDIN", "sequence_id", True, 1),
    ("FrcWaitDIN", "sequence_id", 4294967296, (OverflowError, OVERFLOW)),
    ("FrcWaitDIN", "sequence_id", 2**64, (OverflowError, None)),  # the interpreter's own text
    ("FrcWaitDIN", "sequence_id", "1", (TypeError, "^argument 'sequence_id': ")),
    ("FrcLinearMotionJRep", "error_id", 2556929, 2556929),
    ("set_override", "error_id", 2556929, 2556929),
    ("read_error", "error", 4294967295, 4294967295),
    ("read_error", "error_data", None, (TypeError, "^argument 'error_data': 'None' is not an instance of 'str'$")),
    ("read_error", "error_data2", None, None),
    ("read_error", "count", 256, (OverflowError, OVERFLOW)),
    ("read_uframe_data", "u_frame_number", -128, -128),
    ("read_uframe_data", "u_frame_number", 200, (OverflowError, OVERFLOW)),
    ("get_uframe_utool", "u_frame_number", 255, 255),
    ("get_uframe_utool", "u_frame_number", -1, (OverflowError, OVERFLOW)),
    ("read_position_register", "register_number", -32768, -32768),
    ("read_position_register", "register_number", 32768, (OverflowError, OVERFLOW)),
    ("get_status", "tp_mode", 128, (OverflowError, OVERFLOW)),
    ("initialize", "group_mask", 65535, 65535),
    ("initialize", "group_mask", 65536, (OverflowError, OVERFLOW)),
    ("read_tcp_speed", "speed", 2, 2.0),
    ("read_tcp_speed", "speed", "fast", (TypeError, "^argument 'speed': ")),
    ("read_cartesian_position", "pos", rmi.FrameData, (TypeError, "^argument 'pos': 'FrameData' object is not an "
                                                                  "instance of 'Position'$")),
    ("read_cartesian_position", "group", None, None),
]


@pytest.mark.parametrize("row, attr, value, result", WRITES)
def test_reply_attribute_writes(session, records, row, attr, value, result):
    reply = reply_for(session, records, row)
    if value is rmi.FrameData:
        value = records.frame
    before = str(reply)
    if isinstance(result, tuple):
        exc, message = result
        with pytest.raises(exc, match=message) as info:
            setattr(reply, attr, value)
        assert type(info.value) is exc
        assert str(reply) == before  # a refused write changes nothing
    else:
        setattr(reply, attr, value)
        assert getattr(reply, attr) == result and type(getattr(reply, attr)) is type(result)
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        delattr(reply, attr)


def test_reply_writes_show_in_text_and_packets(session, records):
    reply = reply_for(session, records, "read_utool_data")
    packet = reply.into_response_packet()
    reply.group = None
    reply.error_id = 2556929
    # The packet kept the values of its moment; the changed reply still converts.
    assert str(rmi.FrcReadUToolDataResponse.from_response_packet(packet)).endswith('"Group": 2\n}')
    assert str(reply) == text(cmd("FRC_ReadUToolData", ErrorID=2556929, UToolNumber=3, Frame=FRAME))
    again = rmi.FrcReadUToolDataResponse.from_response_packet(reply.into_response_packet())
    assert again.error_id == 2556929 and again.into_response_packet()._0.error_id == 2556929
    # Records are copied in: a frame written in is the writer's own copy.
    frame_reply = reply_for(session, records, "read_uframe_data")
    frame_reply.frame = reply.frame
    assert '"x": 0.1' in str(frame_reply)
    # A reply's getter on the union cannot be written.
    with pytest.raises(AttributeError):
        packet._0.error_id = 1


def test_instruction_reply_union_getters(session, records):
    reply = reply_for(session, records, "FrcCircularRelative")
    reply.sequence_id = 77
    variant = reply.into_response_packet()._0
    assert (variant.sequence_id, variant.error_id, variant.packet_name) == (77, 0, "FRC_CircularRelative")
    assert isinstance(variant, rmi.InstructionResponse) and not isinstance(variant, rmi.CommandResponse)
    for name in ("sequence_id", "error_id", "packet_name"):
        with pytest.raises(AttributeError):
            setattr(variant, name, 1)


J = k.JointFormat
RAD = f32(0.017453292)


def rad(deg):
    return f32(f32(deg) * RAD)


@pytest.mark.parametrize("format_, template, expected", [
    (J.FanucDeg, k.JointTemplate.SIX, JOINT_VALUES),
    # J3 becomes absolute whatever the template's length.
    (J.AbsDeg, k.JointTemplate([]), [90.0, 10.0, 15.0, 0.0, -45.0, 180.0, 100.0, 45.0, 30.0]),
    (J.AbsRad, k.JointTemplate.SIX, [rad(90), rad(10), rad(15), 0.0, rad(-45), rad(180), 100.0, 45.0, 30.0]),
    # The seventh axis is linear; J8, J9 lie beyond the template.
    (J.FanucRad, k.JointTemplate.SIX_LINEAR_TRACK, [rad(90), rad(10), rad(5), 0.0, rad(-45), rad(180), 100.0, 45.0,
                                                    30.0]),
])
def test_joints_of_a_joint_angles_reply(session, records, format_, template, expected):
    reply = reply_for(session, records, "read_joint_angles")
    out = reply.joints(template=template, format=format_)
    assert type(out) is rmi.JointAngles and out.as_array() == expected
    assert reply.joint_angles.as_array() == JOINT_VALUES  # the reply is not changed


def test_joints_refusals(session, records):
    reply = reply_for(session, records, "read_joint_angles")
    with pytest.raises(TypeError, match="^argument 'format': "):
        reply.joints(0, [k.JointType.Rotary])  # both wrong: the format is named
    with pytest.raises(TypeError, match="^argument 'template': "):
        reply.joints(J.AbsDeg, [k.JointType.Rotary] * 6)
    with pytest.raises(TypeError):
        reply.joints(J.AbsDeg)


# Requests that carry a controller's records, with options, and the objects
# they print (floats in their 32-bit form) and send (floats widened; the
# instructions numbered by the driver).
RECORD_REQUESTS = [
    (lambda r: rmi.FrcWritePositionRegister(7, r.config, r.pos, group=1), {},
     cmd("FRC_WritePositionRegister", RegisterNumber=7, Configuration=CONFIG, Position=POS, Group=1)),
    (lambda r: rmi.FrcWritePositionRegister(65535, configuration=r.via_config, position=r.via_pos), {},
     cmd("FRC_WritePositionRegister", RegisterNumber=65535, Configuration=VIA_CONFIG, Position=VIA_POS)),
    (lambda r: rmi.FrcWriteUFrameData(-1, r.frame), {}, cmd("FRC_WriteUFrameData", FrameNumber=-1, Frame=FRAME)),
    (lambda r: rmi.FrcWriteUToolData(127, r.frame, 2), {},
     cmd("FRC_WriteUToolData", ToolNumber=127, Frame=FRAME, Group=2)),
    (INSTRUCTIONS["FrcLinearMotion"], dict(accel_override=50, coord=rmi.OnOff.ON, alim=-5, alim_reg=3, no_blend=True),
     ins("FRC_LinearMotion", None, Configuration=CONFIG, Position=POS, SpeedType="mmSec", Speed=100, TermType="FINE",
         TermValue=0, ACC=50, Coord="ON", ALIM=-5, ALIMREG=3, NoBlend="ON")),
    (INSTRUCTIONS["FrcLinearRelative"], dict(accel_override=100, no_blend=True, wrist_joint=True, mrot=True),
     ins("FRC_LinearRelative", None, Configuration=CONFIG, Position=POS, SpeedType="InchMin", Speed=7,
         TermType="CNT", TermValue=50, ACC=100, NoBlend="ON", WristJoint="ON", MROT="ON")),
    (INSTRUCTIONS["FrcJointMotion"], {},
     ins("FRC_JointMotion", None, Configuration=CONFIG, Position=POS, SpeedType="Time", Speed=2000, TermType="CNT",
         TermValue=100)),
    (INSTRUCTIONS["FrcJointRelative"], dict(accel_override=0),
     ins("FRC_JointRelative", None, Configuration=CONFIG, Position=POS, SpeedType="mSec", Speed=1, TermType="FINE",
         TermValue=1, ACC=0)),
    (INSTRUCTIONS["FrcCircularMotion"], dict(wrist_joint=True),
     ins("FRC_CircularMotion", None, Configuration=CONFIG, Position=POS, ViaConfiguration=VIA_CONFIG,
         ViaPosition=VIA_POS, SpeedType="mmSec", Speed=10, TermType="FINE", TermValue=0, WristJoint="ON")),
    (INSTRUCTIONS["FrcCircularRelative"], dict(no_blend=True),
     ins("FRC_CircularRelative", None, Configuration=CONFIG, Position=POS, ViaConfiguration=VIA_CONFIG,
         ViaPosition=VIA_POS, SpeedType="mmSec", Speed=4294967295, TermType="CR", TermValue=255, NoBlend="ON")),
]


@pytest.mark.parametrize("make, options, expected", RECORD_REQUESTS)
def test_requests_built_from_reply_records(session, records, make, options, expected):
    request = make(records)
    for name, value in options.items():
        setattr(request, name, value)
    assert str(request) == text(expected)
    reply, line = session.exchange(request)
    if "Instruction" in expected:
        assert reply.sequence_id >= 1  # the fake echoes the driver's number
        expected = {**expected, "SequenceID": reply.sequence_id}
    assert line == wire(expected)
    assert str(request) == text({**expected, "SequenceID": None} if "Instruction" in expected else expected)


def test_records_from_replies_are_copies(session, records):
    reply = reply_for(session, records, "read_cartesian_position")
    pos = reply.pos
    motion = rmi.FrcJointMotion(reply.config, pos, S.MMSec, 1, T.FINE, 0)
    # The record taken from another reply replaces this one's; the motion keeps its own.
    reply.pos = records.via_pos
    assert '"X": 123.456' in str(reply) and '"X": 0.1' in str(motion)
    motion.position = reply.pos
    assert '"X": 123.456' in str(motion)
