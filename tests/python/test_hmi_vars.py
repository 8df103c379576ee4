"""HMI variables against the fake SNPX controller over loopback TCP: every
variable kind with its exact SETASG text, registers, decoded read and encoded
write; partial views and arrays; read-only variables; the records, enums and
AsgValue; registration errors; and the mended faults (registry cleared on
connect, 16-bit register limits, registry hits of another shape, view writes,
array sizes refused before anything is sent, I/O signals one a register, the
position validity read as a word)."""

import struct

import pytest

from _korvane_core import hmi
from fakes.snpx_controller import text_reply
from snpx_fixtures import snpx_fixtures

fake, driver = snpx_fixtures("127.0.5")

# The acknowledgement wait of registrations: the default (16 ms) is too short
# for a loaded test machine, so only the test of the default relies on it.
ACK = {"timeout_secs": 2.0}


def text(s, width):
    return s.encode().ljust(width, b"\0")


def position_bytes(xyz=(1.5, -2.0, 0.1), flip=1, turns=(1, -2, 3), joints=(10.0, 20.0), uf=1, ut=2):
    cart = list(xyz) + [0.0] * (9 - len(xyz))
    joint = list(joints) + [0.0] * (9 - len(joints))
    return struct.pack("<9f4H3hxB9fxB2h3H", *cart, flip, 0, 1, 0, *turns, 1, *joint, 1, uf, ut, 0, 0, 0)


def alarm_bytes(severity=0):
    return struct.pack("<4hH6h80s80s18s", 11, -12, 13, 14, severity, 2024, 5, 1, 13, 2, 9,
                       b"SRVO-001 Operator panel E-stop", b"", b"SERVO")


def program_bytes(state=2):
    return struct.pack("<16shH16s", b"MAIN", 12, state, b"")


POSITION_TEXT = (
    "PositionData { cartesian: CartesianData { x: 1.5, y: -2, z: 0.1, w: 0, p: 0, r: 0, e1: 0, e2: 0, e3: 0, "
    "flip: Flipped, lr: Right, ud: Up, fb: Back, turn4: 1, turn5: -2, turn6: 3, is_valid: true }, "
    "joint: JointData { j1: 10, j2: 20, j3: 0, j4: 0, j5: 0, j6: 0, j7: 0, j8: 0, j9: 0, is_valid: true }, "
    "frame: FrameData { uf: 1, ut: 2, reserved: [0, 0, 0] } }")
ALARM_TEXT = (
    "AlarmData { id: 11, number: -12, cause_id: 13, cause_cnt: 14, severity: Warning, "
    "time: TimeData { year: 2024, month: 5, day: 1, hour: 13, minute: 2, second: 9 }, "
    "msg: SRVO-001 Operator panel E-stop, cause_msg: , severity_msg: SERVO }")
PROGRAM_TEXT = "ProgramStatus { name: MAIN, line_number: 12, state: Running, parent_name:  }"


def same_record(bytes_):
    """A write of the value read gives back the bytes it was read from."""
    return lambda read: (read, bytes_)


# (registration, SETASG text, bytes in the registers, value read, value written
#  and its bytes; None when the variable is read-only)
KINDS = [
    pytest.param(lambda d: d.register_asg(float, index=5, **ACK), "SETASG 1 2 R[5] 0",
                 struct.pack("<f", 1.5), 1.5, lambda _: (-2.25, struct.pack("<f", -2.25)), id="R"),
    pytest.param(lambda d: d.register_asg(str, index=2, **ACK), "SETASG 1 40 SR[2] 1",
                 text("HELLO", 80), "HELLO", lambda _: ("WORLD", text("WORLD", 80)), id="SR"),
    pytest.param(lambda d: d.register_asg(hmi.PositionData, False, index=3, group=2, **ACK), "SETASG 1 50 PR[G2:3] 0",
                 position_bytes(), POSITION_TEXT, same_record(position_bytes()), id="PR"),
    pytest.param(lambda d: d.register_asg(hmi.PositionData, True, frame=-1, **ACK), "SETASG 1 50 POS[-1] 0",
                 position_bytes(), POSITION_TEXT, None, id="POS"),
    pytest.param(lambda d: d.register_asg(hmi.AlarmData, source=hmi.AlarmSource.History, line=1, **ACK),
                 "SETASG 1 100 ALM[E1] 1", alarm_bytes(), ALARM_TEXT, None, id="ALM"),
    pytest.param(lambda d: d.register_asg(hmi.ProgramStatus, task=1, kind=hmi.ProgramStatusKind.MacroOrKarel, **ACK),
                 "SETASG 1 18 PRG[MK1] 1", program_bytes(), PROGRAM_TEXT, None, id="PRG"),
    pytest.param(lambda d: d.register_asg(hmi.IntIoSignal.GroupInput, index=3, simulation=False, **ACK),
                 "SETASG 1 1 GI[3] 1", bytes([0xFE, 0xFF]), -2, lambda _: (-3, bytes([0xFD, 0xFF])), id="GI"),
    pytest.param(lambda d: d.register_asg(hmi.BoolIoSignal.DigitalInput, index=5, simulation=True, **ACK),
                 "SETASG 1 1 DI[S5] 1", bytes([0, 1]), True, lambda _: (True, bytes([1, 0])), id="DI"),
    pytest.param(lambda d: d.register_sysvar_asg(int, name="$MCR.$GENOVERRIDE", **ACK), "SETASG 1 2 $MCR.$GENOVERRIDE 0",
                 struct.pack("<i", -7), -7, lambda _: (123456, struct.pack("<i", 123456)), id="sys-int"),
    pytest.param(lambda d: d.register_sysvar_asg(float, name="$X", **ACK), "SETASG 1 2 $X 0",
                 struct.pack("<f", 0.1), struct.unpack("<f", struct.pack("<f", 0.1))[0],
                 lambda _: (3, struct.pack("<f", 3.0)), id="sys-real"),
    pytest.param(lambda d: d.register_sysvar_asg(bool, name="$B", **ACK), "SETASG 1 2 $B 1",
                 bytes([0, 0, 0, 0]), False, lambda _: (False, bytes(4)), id="sys-bool"),
    pytest.param(lambda d: d.register_sysvar_asg(str, name="$S", **ACK), "SETASG 1 40 $S 1",
                 b"A\xffB".ljust(80, b"\0"), "A\ufffdB", lambda _: ("é" * 41, ("é" * 40).encode()), id="sys-str"),
    pytest.param(lambda d: d.register_sysvar_asg(hmi.PositionData, name="$P", **ACK), "SETASG 1 50 $P 0",
                 position_bytes(), POSITION_TEXT, same_record(position_bytes()), id="sys-pos"),
]


def shown(value):
    """Plain values as they are, records by their text."""
    return value if isinstance(value, (bool, int, float, str)) else str(value)


@pytest.mark.parametrize("register, setasg, stored, read, write", KINDS)
def test_variable_kinds(fake, driver, register, setasg, stored, read, write):
    spec = setasg.split(" ")[3]
    var = register(driver)
    assert fake.texts[-1] == setasg
    first, count = fake.assignments[spec]
    assert (first, count) == (1, int(setasg.split(" ")[2]))
    fake.set_variable(spec, stored)  # once assigned: an I/O signal's bytes are its signals'
    value = var.read(driver).wait_timeout(2)
    assert shown(value) == read
    if write is None:
        with pytest.raises(PermissionError, match="^This ASG variable is read-only$"):
            var.write(driver, object())  # refused before the value is looked at
        return
    new_value, new_bytes = write(value)
    assert var.write(driver, new_value).wait_timeout(2) is None
    request = fake.requests()[-1]
    assert (request.segment, request.offset, request.count) == (8, 0, count)
    assert fake.variable(spec) == new_bytes.ljust(2 * count, b"\0")


# ---- reads: arrays and partial views ----

def test_array_and_view_reads(fake, driver):
    fake.set_variable("R[5]", struct.pack("<ff", 1.0, 1.0))
    assert driver.register_asg_array(float, 2, index=5, **ACK).read(driver).wait_timeout(2) == [1.0, 1.0]
    # A view of one register at byte 2 of an integer: its two bytes are the
    # value's upper half.
    fake.set_variable("$I@2.1", bytes([0x00, 0x01]))
    view = driver.register_sysvar_asg(int, name="$I", range=(2, 1), **ACK)
    assert fake.texts[-1] == "SETASG 5 1 $I@2.1 0"
    assert view.read(driver).wait_timeout(2) == 1 << 24
    fake.set_variable("$J@2.1", bytes([0x01, 0x00, 0x00, 0x01]))
    views = driver.register_sysvar_asg_array(int, 2, name="$J", range=(2, 1), **ACK)
    assert views.read(driver).wait_timeout(2) == [1 << 16, 1 << 24]


def test_bool_view_and_short_replies_are_malformed(fake, driver, capfd):
    flag = driver.register_sysvar_asg(bool, name="$B", range=(2, 1), **ACK)
    handle = flag.read(driver)
    for _ in range(2):  # the stored reply fails the same way every time
        with pytest.raises(Exception, match=r"^HMI: Malformed Response$"):
            handle.wait_timeout(2)
    assert "cannot partial unpack with view_size 2 from src of size 6 and start_offset 2" in capfd.readouterr().err

    reals = driver.register_asg_array(float, 3, index=1, **ACK)
    fake.faults.reply = lambda frame: text_reply(frame.seq, bytes(10))
    with pytest.raises(Exception, match=r"^HMI: Malformed Response$"):
        reals.read(driver).wait_timeout(2)
    assert "Malformed response: expected at least 12 bytes for 3 ASG items, got 10" in capfd.readouterr().err

    position = driver.register_asg(hmi.PositionData, False, index=1, **ACK)
    fake.faults.reply = lambda frame: text_reply(frame.seq, bytes(30))
    with pytest.raises(Exception, match=r"^HMI: Malformed Response$"):
        position.read(driver).wait_timeout(2)
    assert "expected at least 4 bytes for f32, got 2 bytes" in capfd.readouterr().err

    signal = driver.register_asg(hmi.BoolIoSignal.DigitalOutput, index=1, simulation=False, **ACK)
    fake.faults.reply = lambda frame: text_reply(frame.seq, bytes(1))
    with pytest.raises(Exception, match=r"^HMI: Malformed Response$"):
        signal.read(driver).wait_timeout(2)
    assert "Malformed response: expected at least 2 bytes for u16, got 1 bytes" in capfd.readouterr().err


@pytest.mark.parametrize("count", [0, 101])
def test_unsupported_array_size_is_refused_before_sending(fake, driver, count):
    var = driver.register_asg_array(float, count, index=1, **ACK)
    sent = len(fake.wait_frames(4))
    with pytest.raises(ValueError, match="^Unsupported array size for Asg array caster$"):
        var.read(driver)
    with pytest.raises(ValueError, match="^Unsupported array size"):
        var.read(driver=driver)
    assert len(fake.frames) == sent


# ---- I/O signals: one register each ----

DO = hmi.BoolIoSignal.DigitalOutput
GO = hmi.IntIoSignal.GroupOutput


def test_io_signals_take_one_register_each(fake, driver):
    registrations = [
        (lambda: driver.register_asg(DO, index=1, simulation=False, **ACK), "SETASG 1 1 DO[1] 1"),
        (lambda: driver.register_asg(GO, index=1, simulation=False, **ACK), "SETASG 2 1 GO[1] 1"),
        (lambda: driver.register_asg(hmi.BoolIoSignal.DigitalInput, index=5, simulation=True, **ACK),
         "SETASG 3 1 DI[S5] 1"),
        (lambda: driver.register_asg_array(hmi.IntIoSignal.AnalogInput, 3, index=2, simulation=False, **ACK),
         "SETASG 4 3 AI[2] 1"),
        (lambda: driver.register_asg(float, index=5, **ACK), "SETASG 7 2 R[5] 0"),
    ]
    for register, setasg in registrations:
        register()
        assert fake.texts[-1] == setasg


# (signal, element count, its segment in the fake, the signals from the first
#  on, value read)
@pytest.mark.parametrize("signal, count, segment, memory, read", [
    pytest.param(DO, 1, 70, [0, 1], False, id="DO-next-on"),
    pytest.param(DO, 3, 70, [0, 1, 0, 1, 1], [False, True, False], id="DO-array"),
    pytest.param(GO, 3, 10, [5, -2, 7, 9], [5, -2, 7], id="GO-array"),
])
def test_signal_reads_decode_each_element_from_its_own_register(fake, driver, signal, count, segment, memory, read):
    for address, value in enumerate(memory):
        if segment == 70:
            fake.set_bit(segment, address, value)
        else:
            fake.words[segment][address] = value
    if count == 1:
        var = driver.register_asg(signal, index=1, simulation=False, **ACK)
    else:
        var = driver.register_asg_array(signal, count, index=1, simulation=False, **ACK)
    assert var.read(driver).wait_timeout(2) == read


# (signal and its number, its port and the port's index of that signal, the
#  next signal's value set through the port, value written through the
#  assignment, its one register). The input ports other than SopInput count
#  from 0, so DI[6] is DigitalInput 5.
@pytest.mark.parametrize("signal, number, port, at, neighbour, value, data", [
    pytest.param(DO, 1, hmi.DigitalOutput, 1, True, True, b"\x01\x00", id="DO-on"),
    pytest.param(DO, 1, hmi.DigitalOutput, 1, True, False, b"\x00\x00", id="DO-off"),
    pytest.param(GO, 1, hmi.GroupOutput, 1, 1234, -2, b"\xfe\xff", id="GO"),
    pytest.param(hmi.BoolIoSignal.DigitalInput, 6, hmi.DigitalInput, 5, False, True, b"\x01\x00", id="DI"),
])
def test_signal_write_sends_one_register_and_spares_the_next_signal(fake, driver, signal, number, port, at,
                                                                    neighbour, value, data):
    driver.write_unsafe(port, at + 1, neighbour).wait_timeout(2)
    var = driver.register_asg(signal, index=number, simulation=False, **ACK)
    var.write(driver, value).wait_timeout(2)
    request = fake.requests()[-1]
    assert (request.segment, request.offset, request.count, request.data[:2]) == (8, 0, 1, data)
    assert driver.read(port, at, 2).wait_timeout(2) == [value, neighbour]
    assert var.read(driver).wait_timeout(2) == value


# ---- position validity ----

def test_position_read_as_valid_stays_valid_when_written_back(fake, driver):
    """A controller stores each view's validity as the integer 1: the bytes 01 00."""
    stored = bytearray(position_bytes())
    stored[50:52] = stored[88:90] = b"\x01\x00"
    pr = driver.register_asg(hmi.PositionData, False, index=1, **ACK)
    fake.set_variable("PR[1]", stored)
    position = pr.read(driver).wait_timeout(2)
    assert (position.cartesian.is_valid, position.joint.is_valid) == (True, True)
    cart = position.cartesian
    cart.x = 7.0
    position.cartesian = cart
    pr.write(driver, position).wait_timeout(2)
    again = pr.read(driver).wait_timeout(2)
    assert (again.cartesian.x, again.cartesian.is_valid, again.joint.is_valid) == (7.0, True, True)


# ---- writes ----

def test_write_values_and_their_checks(fake, driver):
    flag = driver.register_sysvar_asg(bool, name="$B", **ACK)
    flag.write(driver, True).wait_timeout(2)
    assert fake.requests()[-1].data[:4] == bytes([1, 0, 0, 0])
    with pytest.raises(TypeError, match="^argument 'value'"):
        flag.write(driver, 1)
    word = driver.register_asg(hmi.IntIoSignal.GroupOutput, index=1, simulation=False, **ACK)
    with pytest.raises(OverflowError):
        word.write(driver, 40000)
    with pytest.raises(TypeError, match="^argument 'driver'"):
        word.write(object(), 1)
    # An array takes one value, written into its first element's registers.
    ints = driver.register_sysvar_asg_array(int, 5, name="$A", **ACK)
    ints.write(driver, value=-2).wait_timeout(2)
    request = fake.requests()[-1]
    assert (request.offset, request.count) == (fake.assignments["$A"][0] - 1, 2)
    assert fake.variable("$A") == struct.pack("<i", -2) + bytes(16)
    with pytest.raises(TypeError, match="^argument 'value'"):
        ints.write(driver, [1, 2])


def test_view_write_changes_only_the_view(fake, driver):
    """A write to a registered range sends only the range's registers, taken
    from their place in the encoded value; the neighbours stay as they are."""
    fake.set_variable("$N", struct.pack("<i", 77))
    view = driver.register_sysvar_asg(int, name="$I", range=(2, 1), **ACK)
    neighbour = driver.register_sysvar_asg(int, name="$N", **ACK)
    view.write(driver, 0x01020304).wait_timeout(2)
    request = fake.requests()[-1]
    assert (request.offset, request.count, request.data[:2]) == (0, 1, bytes([0x02, 0x01]))
    assert neighbour.read(driver).wait_timeout(2) == 77
    # A range that lies outside the value cannot be written.
    outside = driver.register_sysvar_asg(int, name="$O", range=(2, 2), **ACK)
    sent = len(fake.frames)
    with pytest.raises(ValueError, match=r"^The registered range of \$O@2\.2 does not fit a Integer value$"):
        outside.write(driver, 1)
    assert len(fake.frames) == sent


# ---- registration ----

def test_registry_texts_runs_and_hits(fake, driver):
    driver.register_asg(float, index=5, **ACK)
    driver.register_asg(str, index=2, **ACK)
    assert fake.texts[-2:] == ["SETASG 1 2 R[5] 0", "SETASG 3 40 SR[2] 1"]
    sent = len(fake.frames)
    again = driver.register_asg(float, index=5, **ACK)
    shared = driver.register_sysvar_asg(float, name="R[5]", **ACK)
    assert len(fake.frames) == sent  # both served from the registry
    fake.set_variable("R[5]", struct.pack("<f", 2.5))
    assert again.read(driver).wait_timeout(2) == shared.read(driver).wait_timeout(2) == 2.5
    # The range is part of the text: another variable, other registers.
    driver.register_asg(float, index=5, range=(0, 1), **ACK)
    assert fake.texts[-1] == "SETASG 43 1 R[5]@0.1 0"
    # Keywords a kind does not read are ignored.
    driver.register_asg(str, index=9, group=3, frame=1, **ACK)
    assert fake.texts[-1] == "SETASG 44 40 SR[9] 1"


def test_registry_hit_of_another_shape_registers_anew(fake, driver):
    driver.register_asg_array(float, 5, index=5, **ACK)
    ten = driver.register_asg_array(float, 10, index=5, **ACK)
    assert fake.texts[-2:] == ["SETASG 1 10 R[5] 0", "SETASG 11 20 R[5] 0"]
    fake.set_variable("R[5]", struct.pack("<10f", *range(10)))
    assert ten.read(driver).wait_timeout(2) == [float(i) for i in range(10)]
    # The same text as another value kind is assigned anew too.
    driver.register_sysvar_asg_array(int, 10, name="R[5]", **ACK)
    assert fake.texts[-1] == "SETASG 31 20 R[5] 0"


def test_connect_clears_the_registry(fake, driver):
    r5 = driver.register_asg(float, index=5, **ACK)
    driver.register_asg(str, index=1, **ACK)
    driver.disconnect()
    with pytest.raises(Exception, match="^HMI: Not connected$"):
        r5.read(driver)
    with pytest.raises(Exception, match="^HMI: Not connected$"):
        r5.write(driver, 1.0)
    driver.connect(timeout_secs=2.0)
    assert fake.texts[-1] == "CLRASG"
    driver.register_asg(float, index=5, **ACK)
    assert fake.texts[-1] == "SETASG 1 2 R[5] 0"


def test_sixteen_bit_register_limits(fake, driver):
    sent = len(fake.wait_frames(3))
    with pytest.raises(OverflowError, match="^SR\\[1\\] needs 65560 registers, more than the 65535 a run can hold$"):
        driver.register_asg_array(str, 1639, index=1, **ACK)
    with pytest.raises(OverflowError, match="needs 131070 registers"):
        driver.register_sysvar_asg_array(int, 2, name="$X", range=(0, 65535), **ACK)
    assert len(fake.frames) == sent
    driver.register_sysvar_asg(int, name="$BIG", range=(0, 65534), **ACK)
    last = driver.register_sysvar_asg(bool, name="$L", range=(0, 1), **ACK)
    assert fake.texts[-1] == "SETASG 65535 1 $L@0.1 1"
    with pytest.raises(OverflowError, match=r"^\$M would take registers 65536 to 65537, past the last register 65535$"):
        driver.register_sysvar_asg(bool, name="$M", **ACK)
    assert last.read(driver).wait_timeout(2) is False


def test_unacknowledged_registration_times_out_and_leaves_no_entry(fake, driver):
    fake.faults.silent = True
    with pytest.raises(TimeoutError, match="^Timeout$"):
        driver.register_asg(float, index=5)  # the default wait is 16 ms
    with pytest.raises(TimeoutError):
        driver.register_asg(float, index=5, timeout_secs=None)
    fake.faults.silent = False
    driver.register_asg(float, index=5, timeout_secs=2)
    assert fake.texts[-3:] == ["SETASG 1 2 R[5] 0"] * 3
    with pytest.raises(ValueError, match="timeout_secs"):
        driver.register_asg(float, index=6, timeout_secs=float("nan"))
    with pytest.raises(TypeError):
        driver.register_asg(float, index=6, timeout_secs="2")


def test_registration_without_connection():
    d = hmi.HmiDriver("127.0.5.254")
    with pytest.raises(Exception, match="^HMI: Not connected$"):
        d.register_asg(float, index=1, **ACK)


@pytest.mark.parametrize("call, error, message", [
    (lambda d: d.register_asg(**ACK), TypeError, "register_asg(PositionData) expects atleast one positional type argument"),
    (lambda d: d.register_asg(float, 1, 2, **ACK), TypeError, "register_asg() expects at most two positional arguments"),
    (lambda d: d.register_asg(float, True, **ACK), TypeError, "Two positional arguments are only supported for PositionData type"),
    (lambda d: d.register_asg(hmi.PositionData, frame=0, **ACK), TypeError,
     "Second positional argument must be a boolean indicating whether to use current position"),
    (lambda d: d.register_asg(hmi.PositionData, 1, frame=0, **ACK), TypeError,
     "Second positional argument must be a boolean indicating whether to use current position"),
    (lambda d: d.register_asg(int, index=1, **ACK), TypeError, "Unsupported ASG type for register_asg"),
    (lambda d: d.register_asg(0, index=1, **ACK), TypeError, "Unsupported ASG type for register_asg"),
    (lambda d: d.register_asg_array(bool, 2, index=1, **ACK), TypeError, "Unsupported ASG type for register_asg"),
    (lambda d: d.register_asg_array(float, **ACK), TypeError, "register_asg_array() expects exactly two positional arguments"),
    (lambda d: d.register_sysvar_asg(**ACK), TypeError, "register_sysvar_asg() expects exactly one positional type argument"),
    (lambda d: d.register_sysvar_asg(dict, name="$X", **ACK), TypeError,
     "Unsupported system variable type for register_sysvar_asg"),
    (lambda d: d.register_sysvar_asg_array(float, 2, 3, **ACK), TypeError,
     "register_sysvar_asg_array() expects exactly two positional arguments"),
    (lambda d: d.register_sysvar_asg_array(dict, 2, name="$X", **ACK), TypeError,
     "Unsupported system variable type for register_sysvar_asg_array"),
    (lambda d: d.register_sysvar_asg(dict, **ACK), KeyError, "Missing required keyword argument 'name'"),
    (lambda d: d.register_asg(float, **ACK), KeyError, "Missing required keyword argument 'index'"),
    (lambda d: d.register_asg(hmi.AlarmData, line=1, **ACK), KeyError, "Missing required keyword argument 'source'"),
    (lambda d: d.register_asg(hmi.ProgramStatus, task=1, kind=hmi.AlarmSource.Active, **ACK), TypeError, None),
    (lambda d: d.register_asg(hmi.BoolIoSignal.DigitalInput, index=1, simulation=1, **ACK), TypeError, None),
    (lambda d: d.register_asg(float, index=65536, **ACK), OverflowError, None),
    (lambda d: d.register_asg(float, index=1, range=[0, 1], **ACK), TypeError, None),
    (lambda d: d.register_asg(float, index=1, range=(0, 1, 2), **ACK), ValueError,
     "expected tuple of length 2, but got tuple of length 3"),
    (lambda d: d.register_asg_array(float, -1, index=1, **ACK), OverflowError, None),
])
def test_registration_errors(fake, driver, call, error, message):
    sent = len(fake.wait_frames(3))
    with pytest.raises(error) as e:
        call(driver)
    if message is not None:
        assert (e.value.args[0]) == message
    assert len(fake.frames) == sent


# ---- records, enums, AsgValue ----

@pytest.fixture
def position(fake, driver):
    fake.set_variable("PR[1]", position_bytes())
    return driver.register_asg(hmi.PositionData, False, index=1, **ACK).read(driver).wait_timeout(2)


def test_position_parts_are_copies(position):
    cart = position.cartesian
    cart.x = 5.0
    assert position.cartesian.x == 1.5
    position.cartesian = cart
    cart.x = 6.0
    assert position.cartesian.x == 5.0
    assert position.cartesian.flip is hmi.FlipState.Flipped and int(position.cartesian.flip) == 1
    frame = position.frame
    assert str(frame) == "FrameData { uf: 1, ut: 2, reserved: [0, 0, 0] }"


def test_position_setters(position):
    cart = position.cartesian
    cart.x = 1
    assert cart.x == 1.0 and isinstance(cart.x, float)
    cart.x = 0.1
    assert cart.x == struct.unpack("<f", struct.pack("<f", 0.1))[0]
    assert str(cart).startswith("CartesianData { x: 0.1, ")
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        cart.turn4 = 40000
    with pytest.raises(TypeError, match="^argument 'flip'"):
        cart.flip = hmi.LeftRight.Left
    cart.lr = hmi.LeftRight.Left
    assert cart.lr is hmi.LeftRight.Left
    with pytest.raises(TypeError, match="^argument 'is_valid'"):
        cart.is_valid = 1
    frame = position.frame
    with pytest.raises(ValueError, match=r"^expected a sequence of length 3 \(got 2\)$"):
        frame.reserved = [1, 2]
    with pytest.raises(OverflowError):
        frame.reserved = [1, 2, 70000]
    with pytest.raises(TypeError, match="^argument 'reserved'"):
        frame.reserved = 5
    assert frame.reserved == [0, 0, 0]
    frame.reserved = (1, 2, 3)
    assert frame.reserved == [1, 2, 3]
    with pytest.raises(TypeError, match="^argument 'frame'"):
        position.frame = cart
    with pytest.raises(AttributeError):
        del frame.uf


def test_alarm_and_program_records_are_read_only(fake, driver):
    fake.set_variable("ALM[1]", alarm_bytes(0))
    alarm = driver.register_asg(hmi.AlarmData, source=hmi.AlarmSource.Active, line=1, **ACK).read(driver).wait_timeout(2)
    assert alarm.severity is hmi.AlarmSeverity.Warning
    assert alarm.time.year == 2024 and alarm.msg.startswith("SRVO-001")
    for obj, name in [(alarm, "id"), (alarm, "msg"), (alarm.time, "year")]:
        with pytest.raises(AttributeError):
            setattr(obj, name, 1)
    fake.set_variable("PRG[1]", program_bytes(1))
    status = driver.register_asg(hmi.ProgramStatus, task=1, kind=hmi.ProgramStatusKind.Default, **ACK).read(driver)
    value = status.wait_timeout(2)
    assert value.state is hmi.ProgramState.Paused and value.name == "MAIN" and value.line_number == 12
    with pytest.raises(AttributeError):
        value.state = hmi.ProgramState.Running
    assert status.get() is not value  # decoded anew on every call


@pytest.mark.parametrize("member, number, name", [
    (hmi.FlipState.Unflipped, 0, "Unflipped"), (hmi.LeftRight.Left, 1, "Left"), (hmi.UpDown.Up, 1, "Up"),
    (hmi.FrontBack.Front, 1, "Front"), (getattr(hmi.AlarmSeverity, "None"), 128, "None"),
    (hmi.AlarmSeverity.SystemAlarm, 123, "SystemAlarm"), (hmi.ProgramState.Running, 2, "Running"),
    (hmi.BoolIoSignal.WireStickOutput, 11, "WireStickOutput"), (hmi.IntIoSignal.AnalogOutput, 3, "AnalogOutput"),
    (hmi.AlarmSource.System, 5, "System"), (hmi.ProgramStatusKind.MacroOrKarel, 3, "MacroOrKarel"),
])
def test_enum_members(member, number, name):
    assert int(member) == number and str(member) == name
    assert repr(member) == f"{type(member).__name__}.{name}"
    assert getattr(type(member), name) is member


def test_enum_member_order():
    names = [n for n in vars(hmi.AlarmSeverity) if not n.startswith("_")]
    assert names[:3] == ["None", "Warning", "PauseLocal"]


@pytest.mark.parametrize("cls", [hmi.PositionData, hmi.CartesianData, hmi.FrameData, hmi.AlarmData,
                                 hmi.TimeData, hmi.ProgramStatus, hmi.FlipState, hmi.BoolIoSignal,
                                 hmi.AsgInterface, hmi.AsgValue])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError):
        cls()


def test_asg_values(position):
    assert hmi.AsgValue.Byte(-1)._0 == -1
    assert hmi.AsgValue.Real(0.1)._0 == 0.10000000149011612
    assert hmi.AsgValue.Bool(True)._0 is True
    for variant, bad, error in [(hmi.AsgValue.Short, 40000, OverflowError), (hmi.AsgValue.Byte, 200, OverflowError),
                                (hmi.AsgValue.Bool, 1, TypeError), (hmi.AsgValue.Position, 1, TypeError)]:
        with pytest.raises(error):
            variant(bad)
    v = hmi.AsgValue.Integer(_0=7)
    assert len(v) == 1 and v[0] == v._0 == 7 and type(v).__qualname__ == "AsgValue.Integer"
    with pytest.raises(IndexError, match="^tuple index out of range$"):
        v[1]
    match v:
        case hmi.AsgValue.Integer(x):
            assert x == 7
    p = hmi.AsgValue.Position(position)
    held = p._0
    assert held is not position and str(held) == str(position)
    position.frame = position.frame  # changing the source does not reach the copy
    cart = position.cartesian
    cart.x = 99.0
    position.cartesian = cart
    assert p._0.cartesian.x == 1.5 and p[0] is not held
    assert type(hmi.AsgValue.String("s")).__qualname__ == "AsgValue.String"


def test_hmi_module_order():
    assert hmi.__all__[:23] == [
        "HmiDriver", "_DataPortVariants", "DataPort", "HmiHandle", "AsgInterface", "AsgValue", "PositionData",
        "CartesianData", "JointData", "FrameData", "FlipState", "FrontBack", "LeftRight", "UpDown", "AlarmData",
        "AlarmSeverity", "AlarmSource", "TimeData", "ProgramStatus", "ProgramStatusKind", "ProgramState",
        "BoolIoSignal", "IntIoSignal"]
    from _korvane_core import rmi
    assert hmi.FrameData is not rmi.FrameData


def test_debug_records_of_registration_and_reads(fake, python_subprocess):
    fake.set_variable("R[5]", struct.pack("<f", 1.5))
    code = f"""
from _korvane_core import hmi
d = hmi.HmiDriver("{fake.host}")
d.connect(timeout_secs=2.0)
r5 = d.register_asg(float, index=5, timeout_secs=2.0)
print(r5.read(d).wait_timeout(2.0))
d.disconnect()
"""
    done = python_subprocess(code, {"KORVANE_LOG": "debug", "NO_COLOR": "1"})
    assert done.returncode == 0, done.stderr
    assert done.stdout.decode().strip() == "1.5"
    err = done.stderr.decode()
    assert "DEBUG korvane::hmi] Sending ASG command: SETASG 1 2 R[5] 0" in err
    assert "DEBUG korvane::hmi::proto::asg] Unpacking payload of size 6 as full sysvar" in err


# ---- interfaces of an earlier connection ----

def test_interfaces_of_an_earlier_connection_are_refused(fake):
    """A connect clears the controller's assignments and hands the registers
    out again: an interface made before it would read and write whatever
    variable holds its registers now, so it is refused until registered again."""
    d = hmi.HmiDriver(fake.host)
    d.connect(timeout_secs=2.0)
    old = d.register_asg(float, index=5, **ACK)
    d.disconnect()
    d.connect(timeout_secs=2.0)
    fake.set_variable("SR[1]", text("KEEP", 80))
    sr1 = d.register_asg(str, index=1, **ACK)
    assert fake.assignments["SR[1]"] == (1, 40)  # old's registers, now SR[1]'s
    sent = len(fake.frames)
    for call in (lambda: old.read(d), lambda: old.write(d, 1.0)):
        with pytest.raises(RuntimeError, match="^This ASG variable was assigned before the driver's last connect"):
            call()
    assert len(fake.frames) == sent
    assert sr1.read(d).wait_timeout(2) == "KEEP"
    again = d.register_asg(float, index=5, **ACK)
    again.write(d, 2.5).wait_timeout(2)
    assert again.read(d).wait_timeout(2) == 2.5
    # Another driver's interfaces are not its to judge.
    other = hmi.HmiDriver(fake.host)
    other.connect(timeout_secs=2.0)
    assert again.read(other).wait_timeout(2) == 2.5
    other.disconnect()
    d.disconnect()
