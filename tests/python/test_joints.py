import math

import pytest

from _korvane_core import JointFormat as F
from _korvane_core import JointTemplate as T
from _korvane_core import JointType, LogLevel, set_log_level


@pytest.mark.parametrize(
    "target, source, template, values, expected",
    [
        (F.AbsDeg, F.FanucRad, T.SIX, [0, 0.5, 0.5, 0, 0, 0],
         [0.0, 28.64788975654116, 57.29577951308232, 0.0, 0.0, 0.0]),
        (F.FanucDeg, F.AbsDeg, T.SIX_LINEAR_TRACK, [10.0, 20.0, 30.0, 0, 0, 0, 1500.0],
         [10.0, 20.0, 10.0, 0.0, 0.0, 0.0, 1500.0]),
        # values beyond the template are carried over unconverted
        (F.AbsRad, F.AbsDeg, T.SIX, [0, 0, 0, 0, 0, 180.0, 90.0, 45.0],
         [0.0, 0.0, 0.0, 0.0, 0.0, math.pi, 90.0, 45.0]),
        # the joint-3 step applies, but the template covers only two axes
        (F.AbsRad, F.FanucDeg, T([JointType.Rotary, JointType.Rotary]), [0.0, 10.0, 5.0],
         [0.0, 10.0 / 180.0 * math.pi, 15.0]),
        (F.FanucDeg, F.FanucDeg, T.SIX, [1, 2, 3, 4, 5, 6], [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]),
    ],
)
def test_convert_from(target, source, template, values, expected):
    before = list(values)
    out = target.convert_from(source, template, values)
    assert out == expected
    assert all(type(v) is float for v in out)
    assert values == before


def test_linear_axis_keeps_its_value_in_every_unit():
    out = F.FanucRad.convert_from(F.AbsDeg, T.SIX_LINEAR_TRACK, [10.0, 20.0, 30.0, 0, 0, 0, 1500.0])
    assert out[6] == 1500.0


def test_convert_from_errors():
    with pytest.raises(ValueError, match="^joints list must have at least 6 elements$"):
        F.AbsRad.convert_from(F.AbsDeg, T.SIX, [0.0] * 5)
    with pytest.raises(TypeError, match="argument 'format'"):
        F.AbsRad.convert_from(2, T.SIX, [0.0] * 6)
    with pytest.raises(TypeError, match="argument 'template'"):
        F.AbsRad.convert_from(F.AbsDeg, [JointType.Rotary] * 6, [0.0] * 6)
    with pytest.raises(TypeError):
        F.AbsRad.convert_from(F.AbsDeg, T.SIX, 5)
    with pytest.raises(TypeError):
        F.AbsRad.convert_from(F.AbsDeg, T.SIX, [0.0, "x", 0, 0, 0, 0])


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: F.AbsRad.convert_from(F.AbsDeg, T.__new__(T), [0.0] * 6),
         "argument 'template': 'JointTemplate' object is not initialized"),
        (lambda: F.AbsRad.convert_from(F.__new__(F), T.SIX, [0.0] * 6),
         "argument 'format': 'JointFormat' object is not initialized"),
        (lambda: set_log_level(LogLevel.__new__(LogLevel)),
         "argument 'level': 'LogLevel' object is not initialized"),
    ],
)
def test_objects_made_without_their_constructor_are_refused(call, message):
    # Cls.__new__(Cls) holds no value yet: reading it would read garbage.
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_template_text_forms():
    assert str(T.FOUR_LINEAR_TRACK) == "JointTemplate[R, R, R, R, L]"
    assert str(T([])) == "JointTemplate[]"
    assert str(T((JointType.Linear, JointType.Rotary))) == "JointTemplate[L, R]"
    assert T.SIX is T.SIX


@pytest.mark.parametrize("bad", ["RR", 5, [JointType.Rotary, 1], [F.AbsRad]])
def test_template_refuses_anything_but_joint_types(bad):
    with pytest.raises(TypeError, match="argument 'axis'"):
        T(bad)


def test_enum_members():
    assert int(F.AbsDeg) == 2
    assert str(JointType.Rotary) == "Rotary"
    assert repr(JointType.Rotary) == "JointType.Rotary"
    assert repr(F.FanucDeg) == "JointFormat.FanucDeg"
    assert str(F.FanucDeg) == "FanucDeg"
    assert F.FanucDeg != 3
    assert F.FanucDeg == F.FanucDeg
    assert {F.AbsRad: 1}[F.AbsRad] == 1
    assert F.AbsRad.convert_from(F.AbsRad, T.SIX, [0] * 6)  # members are usable as plain values
    with pytest.raises(TypeError):
        F()
