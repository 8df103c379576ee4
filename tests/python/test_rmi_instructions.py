"""The RMI instruction catalog from Python: request and reply classes, their
texts and attributes, and the Instruction / InstructionResponse variant classes.
The wire lines of all sixteen instructions are checked in the C++ tests; here
Python sees what it can build (Position and Configuration come only from a
controller, so the cartesian motions are built there). Also what the driver
refuses to send: an instruction holding a number that is not finite."""
import json
import math

import pytest

import _korvane_core as k
from _korvane_core import rmi
from fakes.rmi_controller import HANDSHAKE_PORT, FakeRmiController
from loopback import free_hosts

OVERFLOW = "out of range integral type conversion attempted"
# This file's fakes bind addresses of 127.0.12.x whose handshake port is free.
_hosts = free_hosts("127.0.12", HANDSHAKE_PORT)

# Variant order, the same for both unions.
NAMES = ["FrcWaitDIN", "FrcSetUFrame", "FrcSetUTool", "FrcWaitTime", "FrcSetPayLoad", "FrcCall", "FrcLinearMotion",
         "FrcLinearRelative", "FrcLinearRelativeJRep", "FrcJointMotion", "FrcJointRelative", "FrcCircularMotion",
         "FrcCircularRelative", "FrcJointMotionJRep", "FrcJointRelativeJRep", "FrcLinearMotionJRep"]
# Registration order: reverse alphabetical, each request before its reply.
REGISTERED = ["FrcWaitTime", "FrcWaitDIN", "FrcSetUTool", "FrcSetUFrame", "FrcSetPayLoad", "FrcLinearRelativeJRep",
              "FrcLinearRelative", "FrcLinearMotionJRep", "FrcLinearMotion", "FrcJointRelativeJRep",
              "FrcJointRelative", "FrcJointMotionJRep", "FrcJointMotion", "FrcCircularRelative", "FrcCircularMotion",
              "FrcCall"]


def angles(j1=1.5):
    return rmi.JointAngles(k.JointFormat.FanucDeg, k.JointTemplate.SIX, j1, 0, 0, 0, 0, 0)


def joint_json(j1=1.5):
    return {f"J{i}": j1 if i == 1 else 0.0 for i in range(1, 10)}


def text(wire_name, **keys):
    """The expected str(): our writer's layout is json.dumps' with indent=2."""
    return json.dumps({"Instruction": wire_name, "SequenceID": None, **keys}, indent=2, ensure_ascii=False)


JREP_ARGS = (rmi.SpeedType.MilliSeconds, 65535, rmi.TermType.CNT)
JREP_KEYS = {"JointAngle": joint_json(), "SpeedType": "mSec", "Speed": 65535, "TermType": "CNT"}

# class, constructor arguments, keys as built (after "SequenceID"), options to
# set and the keys they add (options follow the fixed keys in this order).
INSTRUCTIONS = [
    (rmi.FrcWaitDIN, (5, rmi.OnOff.ON), {"PortNumber": 5, "PortValue": "ON"}, {}, {}),
    (rmi.FrcSetUFrame, (255,), {"FrameNumber": 255}, {}, {}),
    (rmi.FrcSetUTool, (True,), {"ToolNumber": 1}, {}, {}),
    (rmi.FrcWaitTime, (2,), {"Time": 2.0}, {}, {}),
    (rmi.FrcSetPayLoad, (0,), {"ScheduleNumber": 0}, {}, {}),
    (rmi.FrcCall, ('a"b\\c\u00e9',), {"ProgramName": 'a"b\\c\u00e9'}, {}, {}),
    (rmi.FrcCall, ("",), {"ProgramName": ""}, {}, {}),
    # The clamp of the constructor: 0 becomes 1.
    (rmi.FrcLinearRelativeJRep, (angles(),) + JREP_ARGS + (0,), {**JREP_KEYS, "TermValue": 1},
     dict(accel_override=80, lcb=None, alim=-5, alim_reg=0, no_blend=True, wrist_joint=True, mrot=True),
     {"ACC": 80, "ALIM": -5, "ALIMREG": 0, "NoBlend": "ON", "WristJoint": "ON", "MROT": "ON"}),
    (rmi.FrcJointMotionJRep, (angles(),) + JREP_ARGS + (255,), {**JREP_KEYS, "TermValue": 255},
     dict(accel_override=0, lcb=None, no_blend=True), {"ACC": 0, "NoBlend": "ON"}),
    (rmi.FrcJointRelativeJRep, (angles(),) + JREP_ARGS + (0,), {**JREP_KEYS, "TermValue": 0},
     dict(accel_override=255, no_blend=True), {"ACC": 255, "NoBlend": "ON"}),
    (rmi.FrcLinearMotionJRep, (angles(),) + JREP_ARGS + (0,), {**JREP_KEYS, "TermValue": 0},
     dict(accel_override=1, coord=rmi.OnOff.OFF, alim=2147483647, alim_reg=65535, no_blend=True),
     {"ACC": 1, "Coord": "OFF", "ALIM": 2147483647, "ALIMREG": 65535, "NoBlend": "ON"}),
]


@pytest.mark.parametrize("cls, args, keys, options, option_keys", INSTRUCTIONS)
def test_instruction_text_with_and_without_options(cls, args, keys, options, option_keys):
    wire_name = "FRC_" + cls.__name__[3:]
    obj = cls(*args)
    assert str(obj) == text(wire_name, **keys)
    for name, value in options.items():
        setattr(obj, name, value)
    assert str(obj) == text(wire_name, **keys, **option_keys)
    # Unsetting an option takes its key out again; a false flag writes nothing.
    for name, value in options.items():
        setattr(obj, name, False if isinstance(value, bool) else None)
    assert str(obj) == text(wire_name, **keys)
    # Keyword arguments build the same instruction.
    params = cls.__text_signature__[1:-1].split(", ")
    assert str(cls(**dict(zip(params, args)))) == str(cls(*args))


def test_float_texts():
    t = rmi.FrcWaitTime(0.1)
    assert '"Time": 0.1\n' in str(t) and t.time == 0.10000000149011612
    t.time = float("nan")
    assert '"Time": null\n' in str(t)


@pytest.fixture
def connected():
    with FakeRmiController(next(_hosts)) as fake:
        driver = rmi.RmiDriver(rmi.RmiDriverConfig(fake.host))
        driver.connect()
        yield fake, driver
        driver.disconnect()


@pytest.mark.parametrize("make, member, shown", [
    (lambda: rmi.FrcWaitTime(math.nan), "Time", "nan"),
    (lambda: rmi.FrcWaitTime(math.inf), "Time", "inf"),
    (lambda: rmi.FrcWaitTime(-math.inf), "Time", "-inf"),
    # Past the range of its 32-bit field: stored as an infinity.
    (lambda: rmi.FrcWaitTime(1e39), "Time", "inf"),
    (lambda: rmi.FrcJointMotionJRep(angles(math.nan), *JREP_ARGS, 0), "JointAngle.J1", "nan"),
])
def test_send_refuses_a_number_that_is_not_finite(connected, make, member, shown):
    fake, driver = connected
    request = make()
    with pytest.raises(ValueError) as info:
        driver.send(request)
    assert str(info.value) == f"{member} is not a finite number: {shown}"
    # Its text still shows the number as null.
    value = json.loads(str(request))
    for key in member.split("."):
        value = value[key]
    assert value is None
    # Nothing went out and no SequenceID was taken: the next instruction is
    # the first line on the wire, numbered as if the refused one never was.
    driver.send(rmi.FrcWaitTime(0.5)).wait_timeout(5)
    assert [json.loads(line) for line in fake.wait_for_lines(1)] == [
        {"Instruction": "FRC_WaitTime", "SequenceID": 1, "Time": 0.5}]


@pytest.mark.parametrize("make, message", [
    (lambda: rmi.FrcLinearRelativeJRep(angles(), *JREP_ARGS, 256), OVERFLOW),
    (lambda: rmi.FrcLinearRelativeJRep(angles(), rmi.SpeedType.MMSec, 65536, rmi.TermType.FINE, 1), OVERFLOW),
    (lambda: rmi.FrcSetUTool(-1), OVERFLOW),
    (lambda: rmi.FrcSetUTool(256), OVERFLOW),
    (lambda: rmi.FrcWaitDIN(4294967296, rmi.OnOff.ON), OVERFLOW),
    (lambda: rmi.FrcWaitTime("2"), "argument 'time': must be real number, not str"),
    (lambda: rmi.FrcWaitDIN(1, 0), "argument 'port_value': 'int' object is not an instance of 'OnOff'"),
    (lambda: rmi.FrcCall(b"x"), "argument 'program_name': 'bytes' object is not an instance of 'str'"),
    (lambda: rmi.FrcLinearMotion(None, None, rmi.SpeedType.MMSec, 1, rmi.TermType.FINE, 1),
     "argument 'configuration': 'None' is not an instance of 'Configuration'"),
    (lambda: rmi.FrcCircularRelative(None, None, None, None, rmi.SpeedType.MMSec, 1, rmi.TermType.FINE, 1),
     "argument 'configuration': 'None' is not an instance of 'Configuration'"),
    (lambda: rmi.FrcJointMotionJRep(rmi.FrcWaitDIN(1, rmi.OnOff.ON), *JREP_ARGS, 1),
     "argument 'joint_angles': 'FrcWaitDIN' object is not an instance of 'JointAngles'"),
    (lambda: rmi.FrcWaitDIN(1), "FrcWaitDIN.__new__() missing 1 required positional argument: 'port_value'"),
    (lambda: rmi.FrcSetUFrame(1, frame_number=1), "FrcSetUFrame.__new__() got multiple values for argument "
                                                  "'frame_number'"),
    (lambda: rmi.FrcLinearMotionJRep(angles(), *JREP_ARGS, 1, accel_override=5),
     "FrcLinearMotionJRep.__new__() got an unexpected keyword argument 'accel_override'"),
])
def test_constructor_refusals(make, message):
    with pytest.raises((OverflowError, TypeError)) as info:
        make()
    assert str(info.value) == message
    assert type(info.value) is (OverflowError if message == OVERFLOW else TypeError)


@pytest.mark.parametrize("term_value, stored", [(0, 1), (1, 1), (100, 100), (101, 100), (255, 100)])
def test_joint_relative_linear_constructor_clamps_term_value(term_value, stored):
    m = rmi.FrcLinearRelativeJRep(angles(), *JREP_ARGS, term_value)
    assert m.term_value == stored
    m.term_value = term_value  # the attribute stores what it is given
    assert m.term_value == term_value
    assert rmi.FrcLinearMotionJRep(angles(), *JREP_ARGS, term_value).term_value == term_value


class Index:
    def __index__(self):
        return 7


# Stands for numpy.bool_ (this machine has no NumPy): known by its module and name.
NUMPY_TRUE = type("bool_", (), {"__module__": "numpy", "__bool__": lambda self: True})()


def jrep(cls=rmi.FrcLinearRelativeJRep):
    return cls(angles(), *JREP_ARGS, 1)


# make, attribute, value written, value read back (or the exception and its text).
ATTRIBUTES = [
    (jrep, "speed", 65535, 65535),
    (jrep, "speed", 65536, (OverflowError, OVERFLOW)),
    (lambda: jrep(rmi.FrcJointMotionJRep), "speed", 4294967295, 4294967295),
    (lambda: jrep(rmi.FrcJointMotionJRep), "speed", 4294967296, (OverflowError, OVERFLOW)),
    (jrep, "speed", -1, (OverflowError, OVERFLOW)),
    (jrep, "speed", True, 1),
    (jrep, "speed", Index(), 7),
    (jrep, "speed", 2.0, (TypeError, "argument 'speed': 'float' object cannot be interpreted as an integer")),
    (jrep, "term_value", -1, (OverflowError, OVERFLOW)),
    (jrep, "accel_override", 256, (OverflowError, OVERFLOW)),
    (jrep, "accel_override", 255, 255),
    (jrep, "alim", -1, -1),
    (jrep, "alim", 2**63, (OverflowError, None)),  # the interpreter's own text beyond 64 bits
    (jrep, "alim", 2**31, (OverflowError, OVERFLOW)),
    (jrep, "alim_reg", -1, (OverflowError, OVERFLOW)),
    (jrep, "lcb", None, None),
    (jrep, "lcb", 1, (TypeError, "argument 'lcb': 'int' object is not an instance of 'LocalConditionBlock'")),
    (jrep, "speed_type", rmi.SpeedType.TimeSec, rmi.SpeedType.TimeSec),
    (jrep, "speed_type", 1, (TypeError, "argument 'speed_type': 'int' object is not an instance of 'SpeedType'")),
    (jrep, "term_type", None, (TypeError, "argument 'term_type': 'None' is not an instance of 'TermType'")),
    (jrep, "joint_angles", None, (TypeError, "argument 'joint_angles': 'None' is not an instance of 'JointAngles'")),
    (jrep, "no_blend", True, True),
    (jrep, "wrist_joint", NUMPY_TRUE, True),  # NumPy's boolean scalar counts by its truth
    (jrep, "no_blend", 1, (TypeError, "argument 'on': 'int' object is not an instance of 'bool'")),
    (jrep, "mrot", None, (TypeError, "argument 'on': 'None' is not an instance of 'bool'")),
    (lambda: jrep(rmi.FrcLinearMotionJRep), "coord", rmi.OnOff.ON, rmi.OnOff.ON),
    (lambda: jrep(rmi.FrcLinearMotionJRep), "coord", 0,
     (TypeError, "argument 'coord': 'int' object is not an instance of 'OnOff'")),
    (lambda: rmi.FrcWaitDIN(1, rmi.OnOff.ON), "port_number", -1, (OverflowError, OVERFLOW)),
    (lambda: rmi.FrcWaitDIN(1, rmi.OnOff.ON), "port_value", rmi.OnOff.OFF, rmi.OnOff.OFF),
    (lambda: rmi.FrcWaitTime(1), "time", 3, 3.0),
    (lambda: rmi.FrcWaitTime(1), "time", 1e39, float("inf")),
    (lambda: rmi.FrcWaitTime(1), "time", "2", (TypeError, "argument 'time': must be real number, not str")),
    (lambda: rmi.FrcCall("a"), "program_name", "x" * 5000, "x" * 5000),
    (lambda: rmi.FrcCall("a"), "program_name", 5,
     (TypeError, "argument 'program_name': 'int' object is not an instance of 'str'")),
    (lambda: rmi.FrcCall("a"), "program_name", "\ud800", (UnicodeEncodeError, None)),
]


def read(obj, attr):
    value = getattr(obj, attr)
    return value.as_array() if isinstance(value, rmi.JointAngles) else value


@pytest.mark.parametrize("make, attr, value, result", ATTRIBUTES)
def test_attribute_writes(make, attr, value, result):
    obj = make()
    before = read(obj, attr)
    if isinstance(result, tuple):
        exc, message = result
        with pytest.raises(exc) as info:
            setattr(obj, attr, value)
        assert type(info.value) is exc
        if message is not None:
            assert str(info.value) == message
        assert read(obj, attr) == before  # a refused write changes nothing
    else:
        setattr(obj, attr, value)
        got = getattr(obj, attr)
        assert got == result and type(got) is type(result)
        if isinstance(result, type(rmi.OnOff.ON)) or isinstance(result, type(rmi.SpeedType.MMSec)):
            assert got is result  # the shared member object


def test_attribute_set_per_class():
    motion = {"speed_type", "speed", "term_type", "term_value", "accel_override", "lcb", "no_blend"}
    cartesian, joints = {"configuration", "position"}, {"joint_angles"}
    via, wrist, linear = {"via_configuration", "via_position"}, {"wrist_joint", "mrot"}, {"alim", "alim_reg"}
    expected = {
        rmi.FrcWaitDIN: {"port_number", "port_value"}, rmi.FrcSetUFrame: {"frame_number"},
        rmi.FrcSetUTool: {"tool_number"}, rmi.FrcWaitTime: {"time"}, rmi.FrcSetPayLoad: {"schedule_number"},
        rmi.FrcCall: {"program_name"},
        rmi.FrcLinearMotion: cartesian | motion | linear | {"coord"},
        rmi.FrcLinearRelative: cartesian | motion | linear | wrist,
        rmi.FrcLinearRelativeJRep: joints | motion | linear | wrist,
        rmi.FrcJointMotion: cartesian | motion, rmi.FrcJointRelative: cartesian | motion,
        rmi.FrcCircularMotion: cartesian | via | motion | wrist, rmi.FrcCircularRelative: cartesian | via | motion | wrist,
        rmi.FrcJointMotionJRep: joints | motion, rmi.FrcJointRelativeJRep: joints | motion,
        rmi.FrcLinearMotionJRep: joints | motion | linear | {"coord"},
    }
    for cls, attrs in expected.items():
        assert {n for n, v in vars(cls).items() if isinstance(v, property)} == attrs, cls.__name__
    obj = jrep(rmi.FrcLinearMotionJRep)
    for name in ("sequence_id", "wrist_joint", "mrot"):
        with pytest.raises(AttributeError):
            setattr(obj, name, True)
    for name in ("speed", "no_blend", "lcb"):
        with pytest.raises(AttributeError, match="^property has no deleter$"):
            delattr(obj, name)
    assert obj.speed == 65535 and obj.lcb is None and obj.coord is None and obj.no_blend is False


def test_records_are_copied_in_and_out():
    j = angles()
    m = rmi.FrcJointMotionJRep(j, *JREP_ARGS, 1)
    j.j1 = 9.0  # the instruction holds its own copy
    out = m.joint_angles
    out.j2 = 5.0  # and hands out copies
    assert m.joint_angles.as_array()[:2] == [1.5, 0.0] and m.joint_angles is not m.joint_angles
    m.joint_angles = out
    assert m.joint_angles.as_array()[:2] == [1.5, 5.0]


class CallsBack:
    """A value whose conversion runs code against the instruction being set."""

    def __init__(self, action):
        self.action = action

    def __index__(self):
        self.action()
        return 3


def test_a_write_converts_before_taking_the_object():
    m = jrep()
    seen = []
    m.speed = CallsBack(lambda: seen.append((m.speed, str(m)[:1])))  # reading it meets no hold
    assert m.speed == 3 and seen == [(65535, "{")]
    m.speed = CallsBack(lambda: setattr(m, "term_value", 9))  # neither does writing another field
    assert m.term_value == 9


def test_packet_methods():
    w = rmi.FrcWaitDIN(1, rmi.OnOff.OFF)
    packet = w.into_send_packet()
    assert type(packet) is rmi.SendPacket.Instruction and type(packet._0) is rmi.Instruction.FrcWaitDIN
    w.port_number = 2  # the packet is a snapshot
    back = rmi.FrcWaitDIN.from_send_packet(packet=packet)
    assert back is not w and back.port_number == 1 and back.port_value is rmi.OnOff.OFF
    assert str(back) == str(rmi.FrcWaitDIN(1, rmi.OnOff.OFF))  # the sequence id stays unset
    with pytest.raises(ValueError, match="^Packet type mismatch$"):
        rmi.FrcSetUTool.from_send_packet(packet)
    with pytest.raises(ValueError, match="^Packet type mismatch$"):
        rmi.FrcWaitDIN.from_send_packet(rmi.FrcConnect().into_send_packet())
    with pytest.raises(TypeError, match="^argument 'packet': 'FrcWaitDIN' object is not an instance of "
                                        "'SendPacket'$"):
        rmi.FrcWaitDIN.from_send_packet(w)
    circular = rmi.SendPacket.Instruction(rmi.Instruction.FrcCall(rmi.FrcCall("P")))
    assert circular._0.packet_name == "FRC_Call" and circular._0._0.program_name == "P"


@pytest.mark.parametrize("name", NAMES)
def test_request_and_reply_classes(name):
    request, reply = getattr(rmi, name), getattr(rmi, name + "Response")
    assert request.counterpart_typeinfo() is reply and reply.counterpart_typeinfo() is request
    assert request.__text_signature__.startswith("(")
    assert ("FANUC degrees" in (request.__doc__ or "")) == name.endswith("JRep")
    assert reply.__doc__ is None or reply.__doc__ == ""
    assert {n for n, v in vars(reply).items() if isinstance(v, property)} == {"error_id", "sequence_id"}
    with pytest.raises(TypeError):
        reply()
    with pytest.raises(TypeError):
        type("Sub", (reply,), {})
    terminate = rmi.ResponsePacket.Communication(rmi.CommunicationResponse.FrcTerminate(rmi.FrcTerminateResponse()))
    with pytest.raises(ValueError, match="^Packet type mismatch$"):
        reply.from_response_packet(packet=terminate)
    with pytest.raises(TypeError, match="^argument 'packet': 'int' object is not an instance of 'ResponsePacket'$"):
        reply.from_response_packet(5)


def test_text_signatures():
    assert rmi.FrcWaitDIN.__text_signature__ == "(port_number, port_value)"
    assert rmi.FrcCircularMotion.__text_signature__ == ("(configuration, position, via_configuration, via_position, "
                                                        "speed_type, speed, term_type, term_value)")
    assert rmi.FrcLinearRelativeJRep.__text_signature__ == "(joint_angles, speed_type, speed, term_type, term_value)"


@pytest.mark.parametrize("union, payload_suffix", [(rmi.Instruction, ""), (rmi.InstructionResponse, "Response")])
def test_variant_classes(union, payload_suffix):
    classes = [(name, cls) for name, cls in vars(union).items() if isinstance(cls, type)]
    assert [name for name, _ in classes] == NAMES
    for name, cls in classes:
        assert cls.__name__ == name and cls.__qualname__ == f"{union.__name__}.{name}"
        assert cls.__text_signature__ == "(_0)" and cls.__bases__ == (union,) and cls.__match_args__ == ("_0",)
        assert cls is not getattr(rmi, name) and not hasattr(rmi, f"{union.__name__}.{name}")
        with pytest.raises(TypeError, match=f"^argument '_0': 'None' is not an instance of "
                                            f"'{name}{payload_suffix}'$"):
            cls(None)
        with pytest.raises(TypeError, match=rf"^{name}.__new__\(\) missing 1 required positional argument: '_0'$"):
            cls()
        # A foreign receiver is named against the variant class's qualified name.
        for method in (cls.__len__, lambda obj: cls.__getitem__(obj, 0), cls._0.fget):
            with pytest.raises(TypeError, match=f"^'int' object is not an instance of '{union.__name__}.{name}'$"):
                method(5)
    with pytest.raises(TypeError):
        union()


def test_instruction_variant_objects():
    call = rmi.FrcCall("first")
    v = rmi.Instruction.FrcCall(_0=call)
    call.program_name = "second"
    del call
    a, b = v._0, v[0]
    assert a is not b and a.program_name == b.program_name == "first" and len(v) == 1
    a.program_name = "changed"
    assert v._0.program_name == "first"
    assert v.packet_name == "FRC_Call" and isinstance(v, rmi.Instruction) and not isinstance(v, rmi.InstructionResponse)
    with pytest.raises(TypeError, match="^argument '_0': 'FrcSetUFrame' object is not an instance of 'FrcWaitDIN'$"):
        rmi.Instruction.FrcWaitDIN(rmi.FrcSetUFrame(1))
    w = rmi.Instruction.FrcWaitDIN(rmi.FrcWaitDIN(3, rmi.OnOff.ON))
    with pytest.raises(TypeError, match="^argument '_0': 'Instruction.FrcWaitDIN' object is not an instance of "
                                        "'FrcWaitDIN'$"):
        rmi.Instruction.FrcWaitDIN(w)
    with pytest.raises(TypeError, match="^argument '_0': 'FrcWaitDIN' object is not an instance of "
                                        "'FrcWaitDINResponse'$"):
        rmi.InstructionResponse.FrcWaitDIN(rmi.FrcWaitDIN(3, rmi.OnOff.ON))
    match w:
        case rmi.InstructionResponse.FrcWaitDIN(_):
            pytest.fail("matched a reply")
        case rmi.Instruction.FrcWaitDIN(rmi.FrcWaitDIN() as payload):
            assert payload.port_number == 3
    (only,) = w
    assert only.port_number == 3 and [x.port_number for x in w] == [3]


def test_reply_union_getters_in_order():
    getters = [n for n, v in vars(rmi.InstructionResponse).items() if isinstance(v, property)]
    assert getters == ["sequence_id", "error_id", "packet_name"]
    assert [n for n, v in vars(rmi.Instruction).items() if isinstance(v, property)] == ["packet_name"]


def test_registration_order():
    names = rmi.__all__
    start = names.index("CommunicationResponse") + 1
    expected = [n for name in REGISTERED for n in (name, name + "Response")] + ["Instruction", "InstructionResponse"]
    assert names[start:start + len(expected)] == expected
    assert names[start + len(expected)] == "OnOff"
    assert all(getattr(rmi, n).__module__ == "builtins" for n in expected)
