"""The RMI command catalog from Python: request classes, their printed form and
packets, the reply classes' face, the Command and CommandResponse variant
classes and the pairing of requests and replies."""
import json

import pytest

import _korvane_core as k
from _korvane_core import rmi

# The commands in the request union's order, and the replies in theirs.
COMMANDS = ["FrcInitialize", "FrcAbort", "FrcPause", "FrcReadError", "FrcContinue", "FrcSetUFrameUTool",
            "FrcReadPositionRegister", "FrcWritePositionRegister", "FrcSetOverRide", "FrcGetStatus",
            "FrcGetUFrameUTool", "FrcWriteUToolData", "FrcReadUFrameData", "FrcWriteUFrameData", "FrcReadUToolData",
            "FrcReset", "FrcReadDIN", "FrcWriteDOUT", "FrcReadCartesianPosition", "FrcReadJointAngles",
            "FrcReadTCPSpeed"]
REPLIES = ["FrcInitialize", "FrcAbort", "FrcPause", "FrcContinue", "FrcReadError", "FrcSetUFrameUTool",
           "FrcGetUFrameUTool", "FrcGetStatus", "FrcReadUFrameData", "FrcWriteUFrameData", "FrcReadUToolData",
           "FrcWriteUToolData", "FrcReadDIN", "FrcReadCartesianPosition", "FrcWriteDOUT", "FrcReadJointAngles",
           "FrcSetOverRide", "FrcReadPositionRegister", "FrcWritePositionRegister", "FrcReset", "FrcReadTCPSpeed"]
OVERFLOW = "^out of range integral type conversion attempted$"


def cmd(wire, **members):
    return {"Command": wire, **members}


# A request built from Python and the object it prints (keys in wire order).
# The three requests that carry a frame, configuration or position need those
# records from a controller's reply; their forms are checked in the C++ tests.
@pytest.mark.parametrize("make, expected", [
    (lambda: rmi.FrcInitialize(), cmd("FRC_Initialize")),
    (lambda: rmi.FrcInitialize(3, rmi.ApplicationType.Spot, 255, True, rmi.PalletizingMode.PSPIDN),
     cmd("FRC_Initialize", GroupMask=3, Application="Spot", Equipment=255, RTSA="ON", PLTZMODE="PSPIDN")),
    (lambda: rmi.FrcInitialize(palletizing_mode=rmi.PalletizingMode.ZEROUP, rtsa=True),
     cmd("FRC_Initialize", RTSA="ON", PLTZMODE="ZEROUP")),
    (lambda: rmi.FrcInitialize(equipment=0, rtsa=False), cmd("FRC_Initialize", Equipment=0)),
    (rmi.FrcAbort, cmd("FRC_Abort")),
    (rmi.FrcPause, cmd("FRC_Pause")),
    (lambda: rmi.FrcReadError(), cmd("FRC_ReadError")),
    (lambda: rmi.FrcReadError(0), cmd("FRC_ReadError", Count=0)),
    (rmi.FrcContinue, cmd("FRC_Continue")),
    (lambda: rmi.FrcSetUFrameUTool(1, 2), cmd("FRC_SetUFrameUTool", UFrameNumber=2, UToolNumber=1)),
    (lambda: rmi.FrcSetUFrameUTool(u_frame_number=5, u_tool_number=3, group=True),
     cmd("FRC_SetUFrameUTool", UFrameNumber=5, UToolNumber=3, Group=1)),
    (lambda: rmi.FrcReadPositionRegister(7, 1), cmd("FRC_ReadPositionRegister", RegisterNumber=7, Group=1)),
    (lambda: rmi.FrcReadPositionRegister(65535), cmd("FRC_ReadPositionRegister", RegisterNumber=65535)),
    (lambda: rmi.FrcSetOverRide(255), cmd("FRC_SetOverRide", Value=255)),
    (rmi.FrcGetStatus, cmd("FRC_GetStatus")),
    (lambda: rmi.FrcGetUFrameUTool(group=0), cmd("FRC_GetUFrameUTool", Group=0)),
    (lambda: rmi.FrcReadUFrameData(-1), cmd("FRC_ReadUFrameData", FrameNumber=-1)),
    (lambda: rmi.FrcReadUToolData(3, 2), cmd("FRC_ReadUToolData", FrameNumber=3, Group=2)),
    (rmi.FrcReset, cmd("FRC_Reset")),
    (lambda: rmi.FrcReadDIN(65535), cmd("FRC_ReadDIN", PortNumber=65535)),
    (lambda: rmi.FrcWriteDOUT(port_num=5, port_val=rmi.OnOff.OFF), cmd("FRC_WriteDOUT", PortNumber=5, PortValue="OFF")),
    (lambda: rmi.FrcReadCartesianPosition(None), cmd("FRC_ReadCartesianPosition")),
    (lambda: rmi.FrcReadJointAngles(), cmd("FRC_ReadJointAngles")),
    (lambda: rmi.FrcReadJointAngles(0), cmd("FRC_ReadJointAngles", Group=0)),
    (rmi.FrcReadTCPSpeed, cmd("FRC_ReadTCPSpeed")),
])
def test_request_text_and_packet(make, expected):
    request = make()
    text = str(request)
    assert text == json.dumps(expected, indent=2)
    packet = request.into_send_packet()
    assert type(packet) is rmi.SendPacket.Command
    name = type(request).__name__
    assert type(packet._0) is getattr(rmi.Command, name) and packet._0.packet_name == expected["Command"]
    back = type(request).from_send_packet(packet=packet)
    assert type(back) is type(request) and back is not request and str(back) == text
    # The packet is a snapshot: later changes to the request do not reach it.
    for attr in ("group", "port_number", "count", "value"):
        if hasattr(request, attr):
            setattr(request, attr, 42)
            assert str(type(request).from_send_packet(packet)) == text


def test_abort_text_is_three_lines():
    assert str(rmi.FrcAbort()) == '{\n  "Command": "FRC_Abort"\n}'


@pytest.mark.parametrize("call, exc, message", [
    (lambda: rmi.FrcReadDIN(65536), OverflowError, OVERFLOW),
    (lambda: rmi.FrcReadDIN(-1), OverflowError, OVERFLOW),
    (lambda: rmi.FrcReadDIN(None), TypeError, "^argument 'port_number': "),
    (lambda: rmi.FrcReadDIN(2**70), OverflowError, None),
    (lambda: rmi.FrcReadUFrameData(128), OverflowError, OVERFLOW),
    (lambda: rmi.FrcReadUToolData(-129), OverflowError, OVERFLOW),
    (lambda: rmi.FrcReadCartesianPosition(256), OverflowError, OVERFLOW),
    (lambda: rmi.FrcReadCartesianPosition(-1), OverflowError, OVERFLOW),
    (lambda: rmi.FrcReadPositionRegister(65536), OverflowError, OVERFLOW),
    (lambda: rmi.FrcReadPositionRegister(1.0), TypeError, "^argument 'register_number': "),
    (lambda: rmi.FrcSetOverRide(256), OverflowError, OVERFLOW),
    (lambda: rmi.FrcSetUFrameUTool(1), TypeError,
     r"^FrcSetUFrameUTool.__new__\(\) missing 1 required positional argument: 'u_frame_number'$"),
    # Arguments are converted in parameter order: the tool number is reported first.
    (lambda: rmi.FrcSetUFrameUTool("a", "b"), TypeError, "^argument 'u_tool_number': "),
    (lambda: rmi.FrcSetUFrameUTool(1, 256), OverflowError, OVERFLOW),
    (lambda: rmi.FrcInitialize(rtsa=1), TypeError, "^argument 'rtsa': "),
    (lambda: rmi.FrcInitialize(rtsa=None), TypeError, "^argument 'rtsa': "),
    (lambda: rmi.FrcInitialize(application=1), TypeError,
     "^argument 'application': 'int' object is not an instance of 'ApplicationType'$"),
    (lambda: rmi.FrcInitialize(1, 2, 3, True, None, 6), TypeError,
     r"^FrcInitialize.__new__\(\) takes from 0 to 5 positional arguments but 6 were given$"),
    (lambda: rmi.FrcWriteDOUT(port_number=5, port_val=rmi.OnOff.ON), TypeError,
     r"^FrcWriteDOUT.__new__\(\) got an unexpected keyword argument 'port_number'$"),
    (lambda: rmi.FrcWriteDOUT(5, 1), TypeError, "^argument 'port_val': 'int' object is not an instance of 'OnOff'$"),
    (lambda: rmi.FrcWriteUToolData(-1, None), TypeError, "^argument 'frame': 'None' is not an instance of 'FrameData'$"),
    (lambda: rmi.FrcWriteUToolData(128, None), OverflowError, OVERFLOW),
    (lambda: rmi.FrcWriteUFrameData(0, rmi.FrcAbort()), TypeError,
     "^argument 'frame': 'FrcAbort' object is not an instance of 'FrameData'$"),
    (lambda: rmi.FrcWritePositionRegister(1, None, None), TypeError,
     "^argument 'configuration': 'None' is not an instance of 'Configuration'$"),
    (lambda: rmi.FrcWritePositionRegister(1), TypeError,
     r"missing 2 required positional arguments: 'configuration' and 'position'$"),
    (lambda: rmi.FrcAbort(1), TypeError, r"^FrcAbort.__new__\(\) takes 0 positional arguments but 1 was given$"),
    (lambda: rmi.FrcGetStatus(group=1), TypeError, "unexpected keyword argument 'group'"),
])
def test_constructor_refusals(call, exc, message):
    with pytest.raises(exc, match=message) as info:
        call()
    assert type(info.value) is exc


def test_attributes():
    out = rmi.FrcWriteDOUT(5, rmi.OnOff.OFF)
    assert out.port_number == 5 and out.port_value is rmi.OnOff.OFF
    out.port_value = rmi.OnOff.ON
    assert '"PortValue": "ON"' in str(out)
    init = rmi.FrcInitialize(rtsa=True)
    assert init.rtsa is True and init.group_mask is None and init.application is None
    init.rtsa, init.application = False, rmi.ApplicationType.Arc
    with pytest.raises(TypeError, match="^argument 'on': 'int' object is not an instance of 'bool'$"):
        init.rtsa = 1
    assert str(init) == json.dumps(cmd("FRC_Initialize", Application="Arc"), indent=2)
    setter = rmi.FrcSetUFrameUTool(3, 5, 1)
    assert (setter.u_tool_number, setter.u_frame_number, setter.group) == (3, 5, 1)
    setter.group = None
    assert "Group" not in str(setter)
    # A refused write keeps the old value.
    for attr, value, exc in [("u_frame_number", 256, OverflowError), ("group", -1, OverflowError),
                             ("u_tool_number", None, TypeError), ("u_tool_number", "1", TypeError)]:
        with pytest.raises(exc):
            setattr(setter, attr, value)
    assert (setter.u_tool_number, setter.u_frame_number, setter.group) == (3, 5, None)
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        del setter.group
    # The configuration attribute keeps its controller spelling; the argument does not.
    assert hasattr(rmi.FrcWritePositionRegister, "congifuration")
    assert not hasattr(rmi.FrcWritePositionRegister, "configuration")
    fields = {"FrcContinue": [], "FrcReadUToolData": ["frame_number", "group"],
              "FrcWriteUToolData": ["tool_number", "frame", "group"]}
    for name, attrs in fields.items():
        assert [a for a, v in vars(getattr(rmi, name)).items() if isinstance(v, property)] == attrs


class _Index:
    """An integer whose conversion runs code against the request being set."""

    def __init__(self, action):
        self.action = action

    def __index__(self):
        self.action()
        return 1


def test_write_converts_before_it_holds_the_request():
    # The value is converted first, so its conversion may use the request;
    # only then is the request taken, and the conversion's result stored.
    request = rmi.FrcReadDIN(7)
    seen = []
    request.port_number = _Index(lambda: seen.append(str(request)))
    assert request.port_number == 1 and '"PortNumber": 7' in seen[0]
    request.port_number = _Index(lambda: setattr(request, "port_number", 2))
    assert request.port_number == 1
    # A refused value leaves the field as it was.
    with pytest.raises(OverflowError):
        request.port_number = 70000
    assert request.port_number == 1


def test_text_signatures_and_docs():
    signatures = {
        "FrcInitialize": "(group_mask=None, application=None, equipment=None, rtsa=False, palletizing_mode=None)",
        "FrcAbort": "()", "FrcReadError": "(count=None)",
        "FrcSetUFrameUTool": "(u_tool_number, u_frame_number, group=None)",
        "FrcReadPositionRegister": "(register_number, group=None)",
        "FrcWritePositionRegister": "(register_number, configuration, position, group=None)",
        "FrcSetOverRide": "(value)", "FrcGetUFrameUTool": "(group=None)",
        "FrcWriteUToolData": "(tool_number, frame, group=None)", "FrcReadUFrameData": "(frame_number, group=None)",
        "FrcWriteUFrameData": "(frame_number, frame, group=None)", "FrcReadDIN": "(port_number)",
        "FrcWriteDOUT": "(port_num, port_val)", "FrcReadJointAngles": "(group=None)",
    }
    for name, sig in signatures.items():
        assert getattr(rmi, name).__text_signature__ == sig, name
    for name in COMMANDS:
        request, reply = getattr(rmi, name), getattr(rmi, name + "Response")
        assert reply.__doc__ is None
        for method, sig in [(request.into_send_packet, "into_send_packet(self)"),
                            (request.from_send_packet, "from_send_packet(packet)"),
                            (request.counterpart_typeinfo, "counterpart_typeinfo()"),
                            (reply.into_response_packet, "into_response_packet(self)"),
                            (reply.from_response_packet, "from_response_packet(packet)"),
                            (reply.counterpart_typeinfo, "counterpart_typeinfo()")]:
            assert method.__doc__.splitlines()[0] == sig
    assert rmi.FrcReadJointAnglesResponse.joints.__doc__.splitlines()[0] == "joints(self, format, template)"


@pytest.mark.parametrize("name", COMMANDS)
def test_counterparts_and_reply_face(name):
    request, reply = getattr(rmi, name), getattr(rmi, name + "Response")
    assert request.counterpart_typeinfo() is reply and reply.counterpart_typeinfo() is request
    assert request.__name__ == name and reply.__name__ == name + "Response"
    for cls in (request, reply):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    # Replies come only from the controller.
    with pytest.raises(TypeError):
        reply()
    with pytest.raises(TypeError, match="^argument 'packet': 'int' object is not an instance of 'ResponsePacket'$"):
        reply.from_response_packet(7)
    with pytest.raises(TypeError, match="^argument 'packet': 'SendPacket.Command' object is not an instance"):
        reply.from_response_packet(rmi.FrcAbort().into_send_packet())
    notice = rmi.ResponsePacket.Communication(rmi.CommunicationResponse.FrcTerminate(rmi.FrcTerminateResponse()))
    with pytest.raises(ValueError, match="^Packet type mismatch$"):
        reply.from_response_packet(packet=notice)
    other = "FrcAbort" if name != "FrcAbort" else "FrcPause"
    with pytest.raises(ValueError, match="^Packet type mismatch$"):
        request.from_send_packet(getattr(rmi, other)().into_send_packet())
    with pytest.raises(TypeError, match=f"^argument 'packet': '{other}' object is not an instance of 'SendPacket'$"):
        request.from_send_packet(getattr(rmi, other)())


def test_counterpart_on_an_instance():
    assert rmi.FrcReset().counterpart_typeinfo() is rmi.FrcResetResponse


@pytest.mark.parametrize("union, names, payload", [
    (rmi.Command, COMMANDS, ""),
    (rmi.CommandResponse, REPLIES, "Response"),
])
def test_variant_classes_in_order(union, names, payload):
    classes = [(n, c) for n, c in vars(union).items() if isinstance(c, type)]
    assert [n for n, _ in classes] == names
    for name, cls in classes:
        assert cls.__name__ == name and cls.__qualname__ == f"{union.__name__}.{name}"
        assert cls.__bases__ == (union,) and cls.__match_args__ == ("_0",) and cls.__text_signature__ == "(_0)"
        assert cls is not getattr(rmi, name) and not hasattr(rmi, f"{union.__name__}.{name}")
        # The payload class is the request, or the reply, of that name.
        with pytest.raises(TypeError, match=f"^argument '_0': 'FrcTerminateResponse' object is not an instance of "
                                            f"'{name}{payload}'$"):
            cls(rmi.FrcTerminateResponse())
        with pytest.raises(TypeError, match=rf"^{name}.__new__\(\) missing 1 required positional argument: '_0'$"):
            cls()
    with pytest.raises(TypeError):
        union()


def test_command_variant_objects():
    request = rmi.FrcReadDIN(3)
    v = rmi.Command.FrcReadDIN(_0=request)
    assert isinstance(v, rmi.Command) and not isinstance(v, rmi.CommandResponse) and not isinstance(v, rmi.FrcReadDIN)
    assert v.packet_name == "FRC_ReadDIN" and len(v) == 1
    request.port_number = 9
    first = v._0
    first.port_number = 8
    assert v._0.port_number == 3 and v[0].port_number == 3 and v[0] is not v[0]
    assert [x.port_number for x in v] == [3]
    with pytest.raises(IndexError, match="^tuple index out of range$"):
        v[1]
    with pytest.raises(OverflowError):
        v[-1]
    with pytest.raises(TypeError, match="^argument 'idx': "):
        v["0"]
    match v:
        case rmi.Command.FrcAbort(_):
            pytest.fail("matched another variant")
        case rmi.Command.FrcReadDIN(rmi.FrcReadDIN(port_number=port)):
            assert port == 3
    assert len(rmi.Command.FrcContinue(rmi.FrcContinue())) == 1
    assert type(rmi.Command.FrcContinue(rmi.FrcContinue())[0]) is rmi.FrcContinue
    with pytest.raises(TypeError, match="^argument '_0': 'FrcPause' object is not an instance of 'FrcAbort'$"):
        rmi.Command.FrcAbort(rmi.FrcPause())
    with pytest.raises(TypeError, match="^argument '_0': 'Command.FrcReadDIN' object is not an instance of "
                                        "'FrcReadDIN'$"):
        rmi.Command.FrcReadDIN(v)
    with pytest.raises(TypeError, match="^argument '_0': 'FrcReadDIN' object is not an instance of "
                                        "'FrcReadDINResponse'$"):
        rmi.CommandResponse.FrcReadDIN(request)
    # A send packet built around the variant object carries the command.
    packet = rmi.SendPacket.Command(v)
    assert rmi.FrcReadDIN.from_send_packet(packet).port_number == 3


def test_module_lists_the_commands_in_registration_order():
    order = ["FrcWriteUToolData", "FrcWriteUFrameData", "FrcWritePositionRegister", "FrcWriteDOUT",
             "FrcSetUFrameUTool", "FrcSetOverRide", "FrcReset", "FrcReadUToolData", "FrcReadUFrameData",
             "FrcReadTCPSpeed", "FrcReadPositionRegister", "FrcReadJointAngles", "FrcReadError", "FrcReadDIN",
             "FrcReadCartesianPosition", "FrcPause", "FrcInitialize", "FrcGetUFrameUTool", "FrcGetStatus",
             "FrcContinue", "FrcAbort"]
    expected = [n for name in order for n in (name, name + "Response")] + ["Command", "CommandResponse", "FrcConnect"]
    names = rmi.__all__
    start = names.index("FrcWriteUToolData")
    assert names[start:start + len(expected)] == expected
    assert sorted(order) == sorted(COMMANDS)
    for name in expected:
        assert getattr(rmi, name).__module__ == "builtins"


def test_joints_arguments_are_checked_first():
    # Without a reply object only the method's own face can be seen here; the
    # conversion is the joint module's, tested there.
    method = rmi.FrcReadJointAnglesResponse.joints
    with pytest.raises(TypeError):
        method(rmi.FrcReadJointAngles(), k.JointFormat.FanucDeg, k.JointTemplate.SIX)
