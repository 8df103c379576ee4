"""Movement limits: construction rules, interpolation, text forms and JSON."""
import math

import pytest

from _korvane_core import stmo
from test_stmo_packets import assert_refused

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


CONSTRAINT_DOC = (
    "\n * Motion constraints for a derivative (velocity, acceleration, jerk) on a single axes.\n"
    " * The 20 entries correspond to a lookup table based on the TCP speed in 20ths of vmax.\n"
    " * Index 0 is 5% of vmax, index 19 is 100% of vmax.\n"
    " * You can interpolate between entries for intermediate speeds and interpolate between\n"
    " * no_payload and max_payload for intermediate payloads.\n"
    " * All units are in degrees per second (velocity), degrees per second^2 (acceleration),\n"
    " * or degrees per second^3 (jerk).\n"
)


def test_documentation_and_text_signatures():
    assert AxisMotionConstraint.__doc__ == CONSTRAINT_DOC
    assert AxisMotionConstraint.__text_signature__ == "(no_payload, max_payload)"
    assert JointMovementLimit.__text_signature__ == "(velocity, acceleration, jerk)"
    assert JointMovementLimits.__text_signature__ == "(vmax, joints)"


LIMIT = JointMovementLimit(RAMP, RAMP, RAMP)


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: AxisMotionConstraint("a" * 20, [0] * 20), TypeError,
         "argument 'no_payload': Can't extract `str` to `Vec`"),
        (lambda: AxisMotionConstraint([0] * 20, 5), TypeError,
         "argument 'max_payload': 'int' object cannot be converted to 'Sequence'"),
        (lambda: AxisMotionConstraint([0] * 19 + ["x"], [0] * 20), TypeError,
         "argument 'no_payload': must be real number, not str"),
        (lambda: JointMovementLimit(RAMP, RAMP, 1), TypeError,
         "argument 'jerk': 'int' object is not an instance of 'AxisMotionConstraint'"),
        (lambda: JointMovementLimits(1, [LIMIT] * 5 + [1]), TypeError,
         "argument 'joints': 'int' object is not an instance of 'JointMovementLimit'"),
        (lambda: JointMovementLimits(1, "abcdef"), TypeError,
         "argument 'joints': Can't extract `str` to `Vec`"),
        (lambda: JointMovementLimits(1.0, [LIMIT] * 6), TypeError, None),
        (lambda: JointMovementLimits(2**32, [LIMIT] * 6), OverflowError, None),
        (lambda: JointMovementLimits.from_json(b"{}"), TypeError,
         "argument 'json_str': 'bytes' object cannot be converted to 'PyString'"),
        (lambda: RAMP.calculate(1, 2, 3), TypeError,
         "AxisMotionConstraint.calculate() missing 1 required positional argument: 'max_payload'"),
        (lambda: LIMIT.calculate(1, 2, 3, "4"), TypeError,
         "argument 'max_payload': must be real number, not str"),
    ],
)
def test_argument_refusals(call, exc, message):
    assert_refused(call, exc, message)


def test_sequences_other_than_lists_and_getter_copies():
    c = AxisMotionConstraint(range(20), tuple(range(20)))
    assert c.max_payload == [float(v) for v in range(20)]
    limits = JointMovementLimits(7, (LIMIT,) * 9)
    assert len(limits.joints) == 9
    assert limits.joints[0] is not limits.joints[0]
    assert LIMIT.velocity is not LIMIT.velocity
