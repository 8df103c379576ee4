"""Movement limits: construction rules, interpolation, text forms and JSON."""
import math

import pytest

from _korvane_core import stmo

AxisMotionConstraint = stmo.AxisMotionConstraint
JointMovementLimit = stmo.JointMovementLimit
JointMovementLimits = stmo.JointMovementLimits

RAMP = AxisMotionConstraint(list(range(20)), list(range(20, 40)))


@pytest.mark.parametrize(
    "tcp_speed, payload, expected",
    [
        (0, 0, 0.0),        # below 5 %: first entry
        (7.5, 0, 0.5),      # between entries
        (100, 0, 19.0),     # 100 %: last entry
        (200, 0, 39.0),     # extrapolated along the last segment
        (50, 5, 19.0),      # halfway between 9 and 29
        (50, 500, 29.0),    # payload above the maximum counts as full
    ],
)
def test_calculate(tcp_speed, payload, expected):
    assert RAMP.calculate(tcp_speed, payload, 100.0, 10.0) == pytest.approx(expected, abs=1e-12)


def test_calculate_zero_vmax_and_joint_tuple():
    assert RAMP.calculate(50, 0, 0.0, 10.0) == 0.0
    limit = JointMovementLimit(RAMP, RAMP, RAMP)
    assert limit.calculate(100, 0, 100, 10) == (19.0, 19.0, 19.0)
    assert math.isnan(RAMP.calculate(math.nan, 0, 100, 10))


@pytest.mark.parametrize(
    "no_payload, max_payload, message",
    [
        ([0] * 19, [0] * 20, "no_payload must have exactly 20 elements"),
        ([0] * 21, [0] * 21, "no_payload must have exactly 20 elements"),
        ([0] * 20, [0] * 21, "max_payload must have exactly 20 elements"),
    ],
)
def test_table_lengths(no_payload, max_payload, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        AxisMotionConstraint(no_payload, max_payload)


def test_constraint_values_are_f32_copies_and_text():
    c = AxisMotionConstraint([0.1] + [1] * 19, [0.00001] * 20)
    assert c.no_payload[0] == 0.10000000149011612
    c.no_payload[0] = 5  # a copy: the object is unchanged
    assert c.no_payload[0] != 5
    ones = ", ".join(["1.0"] * 19)
    small = ", ".join(["1e-5"] * 20)
    text = f"AxisMotionConstraint(no_payload: [0.1, {ones}], max_payload: [{small}])"
    assert str(c) == text
    limit = JointMovementLimit(c, c, c)
    assert str(limit) == f"JointMovementLimit(velocity: {text}, acceleration: {text}, jerk: {text})"
    record = f"AxisMotionConstraint {{ no_payload: [0.1, {ones}], max_payload: [{small}] }}"
    joint = f"JointMovementLimit {{ velocity: {record}, acceleration: {record}, jerk: {record} }}"
    limits = JointMovementLimits(1000, [limit] * 6)
    assert str(limits) == "JointMovementLimits(vmax: 1000, joints: [" + ", ".join([joint] * 6) + "])"
    with pytest.raises(TypeError):
        AxisMotionConstraint("a" * 20, [0] * 20)
    with pytest.raises(TypeError):
        JointMovementLimit(c, c, 1)


@pytest.mark.parametrize("count, message", [(5, "joints must have at least 6 elements"),
                                            (10, "joints must have at most 9 elements")])
def test_joint_count(count, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        JointMovementLimits(1, [JointMovementLimit(RAMP, RAMP, RAMP)] * count)


def test_json_round_trip_and_refusals():
    limit = JointMovementLimit(RAMP, RAMP, RAMP)
    limits = JointMovementLimits(4294967295, [limit] * 6)
    text = limits.as_json()
    assert text.startswith('{"vmax":4294967295,"joints":[{"velocity":{"no_payload":[0.0,1.0,2.0,')
    assert text.endswith("null,null,null]}")
    back = JointMovementLimits.from_json(text)
    assert back.vmax == 4294967295
    assert len(back.joints) == 6
    assert back.joints[5].jerk.max_payload == [float(v) for v in range(20, 40)]
    assert str(back) == str(limits)

    empty = JointMovementLimits.from_json('{"vmax":0,"joints":[null,null,null,null,null,null,null,null,null]}')
    assert empty.joints == []

    with pytest.raises(ValueError) as info:
        JointMovementLimits.from_json("{}")
    assert str(info.value) == "Deserialization error: missing field `vmax` at line 1 column 2"

    inf_table = AxisMotionConstraint([math.inf] * 20, [0] * 20)
    inf_json = JointMovementLimits(1, [JointMovementLimit(inf_table, RAMP, RAMP)] * 6).as_json()
    assert '"no_payload":[null,' in inf_json
    with pytest.raises(ValueError, match="^Deserialization error: "):
        JointMovementLimits.from_json(inf_json)
    with pytest.raises(OverflowError):
        JointMovementLimits(-1, [limit] * 6)
