"""Stream Motion packet classes: construction, conversions, text forms and the
exceptions of failed commands."""
import math
import struct

import pytest

from _korvane_core import JointFormat, JointTemplate, JointType, stmo

PoseData = stmo.PoseData
MotionCommandPacket = stmo.MotionCommandPacket
IoType = stmo.IoType


def f32(v):
    return struct.unpack("f", struct.pack("f", v))[0]


def test_pose_defaults_narrowing_and_text():
    p = PoseData(1, 2, 3, 4, 5, 6)
    assert (p.e1, p.e2, p.e3) == (0.0, 0.0, 0.0)
    assert str(p) == "PoseData { x: 1, y: 2, z: 3, w: 4, p: 5, r: 6, e1: 0, e2: 0, e3: 0 }"
    p.x = 0.1
    assert p.x == f32(0.1) == 0.10000000149011612
    p.e3 = 2.5
    assert p.to_array() == [f32(0.1), 2.0, 3.0, 4.0, 5.0, 6.0, 0.0, 0.0, 2.5]
    q = PoseData(x=1, y=2, z=3, w=4, p=5, r=6, e1=7, e2=8, e3=9)
    assert q.to_array() == [float(i) for i in range(1, 10)]
    with pytest.raises((AttributeError, TypeError)):
        del q.x
    with pytest.raises(TypeError):
        PoseData(1, 2, 3)


@pytest.mark.parametrize(
    "fmt, template, joints, expected",
    [
        (JointFormat.FanucDeg, JointTemplate.SIX, [1, 2, 3, 4, 5, 6, 7], [1, 2, 3, 4, 5, 6, 0, 0, 0]),
        (JointFormat.FanucDeg, JointTemplate([JointType.Rotary] * 9), range(1, 10), list(range(1, 10))),
        (JointFormat.AbsDeg, JointTemplate.SIX, (10, 20, 30, 0, 0, 0), [10, 20, 10, 0, 0, 0, 0, 0, 0]),
        (JointFormat.FanucRad, JointTemplate.FOUR_LINEAR_TRACK, [math.pi, 0, 0, 0, 1500],
         [180, 0, 0, 0, 1500, 0, 0, 0, 0]),
    ],
)
def test_try_from_joints(fmt, template, joints, expected):
    m = MotionCommandPacket.try_from_joints(fmt, template, joints)
    listed = ", ".join(f"{float(v)!r}" for v in expected)
    assert str(m) == (
        "MotionCommandPacketDouble { seq: 0, last_command: false, read_io_type: None, "
        "read_io_index: 0, read_io_mask: 0, joint_format: true, write_io_type: None, "
        "write_io_index: 0, write_io_mask: 0, write_io_value: 0, joints: [" + listed + "] }"
    )


@pytest.mark.parametrize(
    "template, joints, message",
    [
        (JointTemplate.SIX, [1, 2, 3, 4], "StreamMotionError: Joint data len is too small: 4"),
        (JointTemplate([JointType.Rotary] * 3), [1, 2, 3], "StreamMotionError: Invalid Joint Count: 3"),
    ],
)
def test_try_from_joints_errors(template, joints, message):
    with pytest.raises(Exception) as info:
        MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, template, joints)
    assert type(info.value) is Exception
    assert str(info.value) == message


def test_try_from_joints_refuses_bad_items():
    with pytest.raises(TypeError):
        MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX, 5)
    with pytest.raises(TypeError):
        MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX, ["a"] * 6)


NAN, INF = math.nan, math.inf
SIX_FANUC = (JointFormat.FanucDeg, JointTemplate.SIX)


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda: MotionCommandPacket.try_from_joints(*SIX_FANUC, [NAN, 0, 0, 0, 0, 0]),
         "joint 1 is not a finite number: nan"),
        (lambda: MotionCommandPacket.try_from_joints(JointFormat.AbsDeg, JointTemplate.SIX, [0, 0, 0, 0, INF, 0]),
         "joint 5 is not a finite number: inf"),
        (lambda: MotionCommandPacket.try_from_joints(JointFormat.AbsRad, JointTemplate.SIX, [0, -INF, 0, 0, 0, 0]),
         "joint 2 is not a finite number: -inf"),
        (lambda: MotionCommandPacket.try_from_joints(*SIX_FANUC, [0, 0, 0, 0, 0, 1e39]),
         "joint 6 is beyond the single-precision range: 1e+39"),
        (lambda: MotionCommandPacket.try_from_joints(JointFormat.AbsRad, JointTemplate.SIX, [1e307, 0, 0, 0, 0, 0]),
         "joint 1 is not a finite number: inf"),  # finite in radians, infinite in degrees
        (lambda: MotionCommandPacket.from_pose(PoseData(NAN, 2, 3, 4, 5, 6)), "pose x is not a finite number: nan"),
        (lambda: MotionCommandPacket.from_pose(PoseData(1, 2, 3, 4, 5, 6, e3=-INF)),
         "pose e3 is not a finite number: -inf"),
    ],
)
def test_non_finite_targets_are_refused(build, message):
    with pytest.raises(ValueError) as info:
        build()
    assert str(info.value) == message


def test_values_beyond_the_template_are_not_targets():
    m = MotionCommandPacket.try_from_joints(*SIX_FANUC, [1, 2, 3, 4, 5, 6, NAN])
    assert str(m).endswith("joints: [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 0.0, 0.0, 0.0] }")


def test_from_pose_setters_and_text():
    m = MotionCommandPacket.from_pose(PoseData(1, 2, 3, 4, 5, 6, e3=2.5))
    m.set_read_io(IoType.DI, 5, 65535)
    m.set_write_io(IoType.WSO, 1, 2, 3)
    m.set_last_command(True)
    assert str(m) == (
        "MotionCommandPacketDouble { seq: 0, last_command: true, read_io_type: DI, "
        "read_io_index: 5, read_io_mask: 65535, joint_format: false, write_io_type: WSO, "
        "write_io_index: 1, write_io_mask: 2, write_io_value: 3, "
        "joints: [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 0.0, 0.0, 2.5] }"
    )
    before = str(m)
    with pytest.raises(OverflowError):
        m.set_read_io(IoType.DO, 70000, 0)
    with pytest.raises(TypeError):
        m.set_read_io(3, 1, 0)
    assert str(m) == before
    with pytest.raises(TypeError):
        MotionCommandPacket()
    assert not hasattr(m, "joints")


def test_io_type_members():
    codes = {"None": 0, "DI": 1, "DO": 2, "RI": 8, "RO": 9, "SI": 11, "SO": 12, "WI": 16,
             "WO": 17, "UI": 20, "UO": 21, "WSI": 26, "WSO": 27, "F": 35, "M": 36}
    for name, code in codes.items():
        member = getattr(IoType, name)
        assert int(member) == code
        assert str(member) == name
        assert repr(member) == f"IoType.{name}"
        assert getattr(IoType, name) is member
    assert IoType.WSO != 27
    with pytest.raises(TypeError):
        IoType()


def test_status_and_command_position_are_not_constructible():
    for cls in (stmo.StatusBitfield, stmo.RobotStatusPacket, stmo.CommandPositionResponsePacket):
        with pytest.raises(TypeError):
            cls()


class ReadsBack:
    """A number whose conversion reads the object being changed, as a careless
    __float__ or __index__ might."""

    def __init__(self, read):
        self.read = read

    def __float__(self):
        self.read()
        return 7.0

    def __index__(self):
        self.read()
        return 7


@pytest.mark.parametrize(
    "make, change, show",
    [
        (lambda: PoseData(1, 2, 3, 4, 5, 6),
         lambda p, v: setattr(p, "x", v), str),
        (lambda: MotionCommandPacket.from_pose(PoseData(1, 2, 3, 4, 5, 6)),
         lambda m, v: m.set_read_io(IoType.DI, v, 0), str),
        (lambda: MotionCommandPacket.from_pose(PoseData(1, 2, 3, 4, 5, 6)),
         lambda m, v: m.set_write_io(IoType.DO, 1, 2, v), str),
    ],
)
def test_change_takes_the_object_before_converting(make, change, show):
    obj = make()
    before = show(obj)
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        change(obj, ReadsBack(lambda: show(obj)))
    assert show(obj) == before
    change(obj, ReadsBack(lambda: None))  # free again afterwards
    assert show(obj) != before


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: PoseData(1, 2, 3), TypeError,
         "PoseData.__new__() missing 3 required positional arguments: 'w', 'p', and 'r'"),
        (lambda: PoseData(1, 2, 3, 4, 5, "6"), TypeError,
         "argument 'r': must be real number, not str"),
        (lambda: PoseData(1, 2, 3, 4, 5, 6, q=1), TypeError,
         "PoseData.__new__() got an unexpected keyword argument 'q'"),
        (lambda: MotionCommandPacket.from_pose(1), TypeError,
         "argument 'pose': 'int' object is not an instance of 'PoseData'"),
        (lambda: MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX, 5),
         TypeError, "'int' object is not iterable"),
        (lambda: MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX, "123456"),
         TypeError, "must be real number, not str"),
        (lambda: MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, 6, [0] * 6),
         TypeError, "argument 'template': 'int' object is not an instance of 'JointTemplate'"),
        (lambda: MotionCommandPacket.from_pose(PoseData.__new__(PoseData)), TypeError,
         "argument 'pose': 'PoseData' object is not initialized"),
        (lambda: MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.__new__(JointTemplate),
                                                     [0] * 6),
         TypeError, "argument 'template': 'JointTemplate' object is not initialized"),
        (lambda: MotionCommandPacket.from_pose(PoseData(*[0] * 6)).set_read_io(3, 1, 0), TypeError,
         "argument 'io_type': 'int' object is not an instance of 'IoType'"),
        (lambda: MotionCommandPacket.from_pose(PoseData(*[0] * 6)).set_write_io(IoType.DO, 1, 2, -1),
         OverflowError, None),
        (lambda: MotionCommandPacket.from_pose(PoseData(*[0] * 6)).set_last_command(1), TypeError,
         "argument 'last': 'int' object cannot be converted to 'PyBool'"),
        (lambda: MotionCommandPacket.from_pose(PoseData(*[0] * 6)).set_read_io(IoType.DO, 1), TypeError,
         "MotionCommandPacket.set_read_io() missing 1 required positional argument: 'mask'"),
    ],
)
def test_argument_refusals(call, exc, message):
    assert_refused(call, exc, message)


def assert_refused(call, exc, message):
    """`call` raises exactly `exc` (not a subclass), with `message` unless None."""
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message


def test_text_signatures():
    assert PoseData.__text_signature__ == "(x, y, z, w, p, r, e1=0.0, e2=0.0, e3=0.0)"
    # Methods carry their signature as the first line of their documentation.
    for method, sig in [
        (MotionCommandPacket.try_from_joints, "try_from_joints(format, template, joints)"),
        (MotionCommandPacket.from_pose, "from_pose(pose)"),
        (MotionCommandPacket.set_read_io, "set_read_io(self, io_type, index, mask)"),
        (MotionCommandPacket.set_write_io, "set_write_io(self, io_type, index, mask, value)"),
        (MotionCommandPacket.set_last_command, "set_last_command(self, last)"),
        (stmo.StatusBitfield.sysrdy, "sysrdy(self)"),
        (stmo.StatusBitfield.packet_rate, "packet_rate(self)"),
        (stmo.RobotStatusPacket.joints, "joints(self, format, template)"),
        (stmo.RobotStatusPacket.status_bits, "status_bits(self)"),
        (stmo.CommandPositionResponsePacket.joints, "joints(self, format, template)"),
    ]:
        assert method.__doc__.splitlines()[0] == sig


def test_pose_float_texts():
    p = PoseData(0.1, -1e-7, 1e20, math.nan, math.inf, -math.inf, 1e40, 1e-45, -0.0)
    assert str(p) == (
        "PoseData { x: 0.1, y: -0.0000001, z: 100000000000000000000, w: NaN, p: inf, r: -inf, "
        "e1: inf, e2: 0.000000000000000000000000000000000000000000001, e3: -0 }"
    )
    with pytest.raises(ValueError, match="^pose w is not a finite number: nan$"):
        MotionCommandPacket.from_pose(p)
    p.w, p.p, p.r, p.e1 = 0, 0, 0, 1e30
    m = MotionCommandPacket.from_pose(p)
    assert str(m).endswith(
        "joints: [0.10000000149011612, -1.0000000116860974e-7, 1.0000000200408773e20, 0.0, 0.0, "
        "0.0, 1.0000000150474662e30, 1.401298464324817e-45, -0.0] }"
    )


def test_submodule_lists_its_classes_in_order():
    assert stmo.__all__[:9] == [
        "PoseData", "MotionCommandPacket", "IoType", "StatusBitfield", "RobotStatusPacket",
        "CommandPositionResponsePacket", "AxisMotionConstraint", "JointMovementLimit",
        "JointMovementLimits",
    ]
