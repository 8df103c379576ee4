"""The HMI connection against the fake SNPX controller over loopback TCP: the
handshake, reads and writes of every port kind with their exact frames, the
port rules and error texts, the handles, requests the controller refuses,
and how requests end when the connection does."""

import gc
import math
import re
import struct
import threading
import time

import pytest

from _korvane_core import ThreadConfig, hmi
from blocking_helpers import Interrupted, interrupted, ticking
from fakes.snpx_controller import INIT_REPLY, inline_reply, refusal, text_reply
from snpx_fixtures import snpx_fixtures

fake, driver = snpx_fixtures("127.0.23")


def last_request(fake, n=1):
    return fake.wait_frames(3 + n)[2 + n]


# ---- handshake ----

SECOND_INIT = bytes.fromhex(
    "08 00 01 00 00 00 00 00 00 01 00 00 00 00 00 00"
    "00 01 00 00 00 00 00 00 00 00 00 00 00 00 01 C0"
    "00 00 00 00 10 0E 00 00 01 01 4F 01 00 00 00 00"
    "00 00 00 00 00 00 00 00")


def test_handshake_frames_and_first_sequence_number(fake, driver):
    frames = fake.wait_frames(3)
    assert frames[0].raw == bytes(56)
    assert frames[1].raw == SECOND_INIT
    assert frames[2].data == b"CLRASG" and frames[2].count == 6 and frames[2].seq == 1
    assert driver.is_connected() and not driver.has_connection_errored()
    driver.read(hmi.Register, 1).wait_timeout(2)
    assert fake.requests()[0].seq == 2
    driver.connect()  # connected already: nothing is sent
    time.sleep(0.05)
    assert len(fake.frames) == 4


def test_failed_ack_clears_the_connection(fake):
    fake.faults.reply = lambda f: struct.pack("<HHHHI", 1, 0, 0, 0, 2) + bytes(44)
    d = hmi.HmiDriver(fake.host)
    with pytest.raises(Exception, match=r"^HMI: Other Error: Failed to receive ACK for INIT$") as e:
        d.connect(timeout_secs=2.0)
    assert type(e.value) is Exception
    assert not d.is_connected()
    # The next connect shakes hands afresh.
    fake.faults.reply = None
    d.connect(timeout_secs=2.0)
    assert d.is_connected()
    assert fake.connections == 2
    d.disconnect()


def test_handshake_without_reply_times_out(fake):
    fake.faults.silent = True
    d = hmi.HmiDriver(fake.host)
    with pytest.raises(TimeoutError, match="^Timeout$"):
        d.connect(timeout_secs=0.2)
    assert not d.is_connected()


@pytest.mark.parametrize("secs, exc, text", [
    (0, Exception, r"^HMI: Other Error: timeout_secs must be positive$"),
    (1e-12, Exception, r"^HMI: Other Error: Timeout must be positive$"),
    (-1.0, ValueError, "timeout_secs"),
    (math.nan, ValueError, "timeout_secs"),
    (math.inf, ValueError, "timeout_secs"),
])
def test_connect_timeout_refusals(secs, exc, text):
    d = hmi.HmiDriver("127.0.8.250")
    with pytest.raises(exc, match=text):
        d.connect(secs)
    assert not d.is_connected()


def test_connect_refused_raises_the_os_error_subclass():
    d = hmi.HmiDriver("127.0.8.251")
    with pytest.raises(ConnectionRefusedError):
        d.connect(timeout_secs=1.0, thread_config=ThreadConfig(cpu_affinity=0))
    assert not d.is_connected()


@pytest.mark.parametrize("addr", ["not an address", 12, "300.1.1.1"])
def test_bad_addresses(addr):
    with pytest.raises(ValueError):
        hmi.HmiDriver(addr)


def test_address_objects_and_ipv6():
    import ipaddress
    hmi.HmiDriver(ipaddress.ip_address("127.0.8.9"))
    hmi.HmiDriver("::1")


def test_signatures():
    assert hmi.HmiDriver.__text_signature__ == "(addr)"
    methods = {
        hmi.HmiDriver.connect: "connect(self, timeout_secs=..., thread_config=None)",
        hmi.HmiDriver.read: "read(self, port, index, count=1)",
        hmi.HmiDriver.write: "write(self, port, index, value)",
        hmi.HmiDriver.write_unsafe: "write_unsafe(self, port, index, value)",
        hmi.HmiHandle.wait_timeout: "wait_timeout(self, timeout_secs)",
        hmi.HmiHandle.__class_getitem__: "__class_getitem__(cls, key)",
    }
    for method, sig in methods.items():
        assert method.__doc__.splitlines()[0] == sig


# ---- reads ----

# (port, index, count, memory setup, segment, offset, request count, value)
READS = [
    ("DigitalInput", 0, 1, lambda f: f.set_bit(72, 0, 1), 72, 0, 1, True),
    ("DigitalOutput", 9, 1, lambda f: f.set_bit(70, 8, 1), 70, 8, 1, True),
    ("DigitalOutput", 16, 1, lambda f: f.set_bit(70, 15, 1), 70, 8, 1, True),
    ("DigitalOutput", 3, 2, lambda f: f.set_bit(70, 3, 1), 70, 0, 8, [False, True]),
    ("RobotInput", 13, 1, lambda f: f.set_bit(72, 5013, 1), 72, 5008, 1, True),
    ("RobotOutput", 1, 1, lambda f: None, 70, 5000, 1, False),
    ("UopInput", 2, 3, lambda f: f.set_bit(72, 6003, 1), 72, 6000, 8, [False, True, False]),
    ("UopOutput", 8, 2, lambda f: f.set_bit(70, 6008, 1), 70, 6000, 16, [False, True]),
    ("SopInput", 1, 1, lambda f: f.set_bit(72, 7000, 1), 72, 7000, 1, True),
    ("SopOutput", 2, 1, lambda f: f.set_bit(70, 7001, 1), 70, 7000, 1, True),
    ("WeldOutput", 7, 4, lambda f: [f.set_bit(70, 8006, 1), f.set_bit(70, 8009, 1)], 70, 8000, 16,
     [True, False, False, True]),
    ("WeldInput", 0, 1, lambda f: None, 72, 8000, 1, False),
    ("WireStickInput", 3, 1, lambda f: f.set_bit(72, 8403, 1), 72, 8400, 1, True),
    ("WireStickOutput", 8, 1, lambda f: f.set_bit(70, 8407, 1), 70, 8400, 1, True),
    ("GroupInput", 0, 2, lambda f: f.words[12].__setitem__(slice(0, 2), [7, -7]), 12, 0, 2, [7, -7]),
    ("GroupOutput", 1, 2, lambda f: f.words[10].__setitem__(slice(0, 2), [1, 2]), 10, 0, 2, [1, 2]),
    ("AnalogInput", 1, 1, lambda f: f.words[12].__setitem__(1001, 4660), 12, 1001, 1, 4660),
    ("AnalogOutput", 1, 3, lambda f: f.words[10].__setitem__(slice(1000, 1003), [-1, 0, 32767]), 10, 1000,
     3, [-1, 0, 32767]),
    ("Register", 5, 1, lambda f: f.words[8].__setitem__(4, -32768), 8, 4, 1, -32768),
    # More than three words come back as a text reply.
    ("Register", 1, 100, lambda f: f.words[8].__setitem__(slice(0, 100), list(range(100))), 8, 0, 100,
     list(range(100))),
]


@pytest.mark.parametrize("port, index, count, setup, segment, offset, req_count, value", READS)
def test_reads(fake, driver, port, index, count, setup, segment, offset, req_count, value):
    setup(fake)
    h = driver.read(getattr(hmi, port), index, count)
    got = h.wait_timeout(2.0)
    assert got == value and type(got) is type(value)
    assert h.get() == value  # decoded again from the stored reply
    f = last_request(fake)
    assert (f.msg_type, f.service, f.segment, f.offset, f.count) == (0xC0, 4, segment, offset, req_count)
    assert f.op1 == f.op2 == 0x200 and f.packet_type == 2 and f.seq_again == f.seq
    assert f.data == bytes(6) and len(f.raw) == 56


# ---- writes ----

# (method, port, index, value, segment, offset, count, msg type, data)
WRITES = [
    ("write", "DigitalOutput", 3, [True, False, True], 70, 2, 3, 0xC0, b"\x14"),
    ("write_unsafe", "RobotInput", 10, True, 72, 5010, 1, 0xC0, b"\x04"),
    ("write_unsafe", "DigitalInput", 1, True, 72, 1, 1, 0xC0, b"\x02"),
    ("write", "SopOutput", 1, (True,) * 48, 70, 7000, 48, 0xC0, b"\xff" * 6),
    ("write_unsafe", "SopInput", 7, [True] * 43, 72, 7006, 43, 0x80, b"\xc0" + b"\xff" * 5 + b"\x01"),
    ("write", "WireStickOutput", 8, False, 70, 8407, 1, 0xC0, b""),
    ("write_unsafe", "WireStickInput", 8, [True, True], 72, 8408, 2, 0xC0, b"\x03"),
    ("write", "RobotOutput", 1, [False, True], 70, 5000, 2, 0xC0, b"\x02"),
    ("write_unsafe", "UopInput", 0, True, 72, 6000, 1, 0xC0, b"\x01"),
    ("write", "UopOutput", 16, True, 70, 6015, 1, 0xC0, b"\x80"),
    ("write_unsafe", "WeldInput", 9, [True] * 9, 72, 8009, 9, 0xC0, b"\xfe\x03"),
    ("write", "WeldOutput", 2, True, 70, 8001, 1, 0xC0, b"\x02"),
    ("write", "Register", 1, [1, -1, 256, 7], 8, 0, 4, 0x80, bytes.fromhex("0100ffff00010700")),
    ("write", "Register", 2, True, 8, 1, 1, 0xC0, b"\x01\x00"),
    ("write", "GroupOutput", 2, (5, 6, 7), 10, 1, 3, 0xC0, bytes.fromhex("050006000700")),
    ("write", "AnalogOutput", 1, -1, 10, 1000, 1, 0xC0, b"\xff\xff"),
    ("write_unsafe", "AnalogInput", 0, range(2), 12, 1000, 2, 0xC0, bytes.fromhex("00000100")),
    ("write_unsafe", "GroupInput", 4, [9], 12, 4, 1, 0xC0, b"\x09\x00"),
    ("write", "Command", 0, ["A", "B"], 56, 0, 3, 0xC0, b"A\rB"),
    ("write", "Command", 3, "CLRALM2", 56, 3, 7, 0x80, b"CLRALM2"),
    ("write", "Register", 1, [], 8, 0, 0, 0xC0, b""),
    ("write", "DigitalOutput", 2, [], 70, 1, 0, 0xC0, b""),
]


@pytest.mark.parametrize("method, port, index, value, segment, offset, count, msg_type, data", WRITES)
def test_writes(fake, driver, method, port, index, value, segment, offset, count, msg_type, data):
    h = getattr(driver, method)(getattr(hmi, port), index, value)
    assert h.wait_timeout(2.0) is None
    f = last_request(fake)
    assert (f.msg_type, f.service, f.segment, f.offset, f.count) == (msg_type, 7, segment, offset, count)
    assert f.op1 == f.op2 == 0x100
    if msg_type == 0xC0:
        assert f.data == data.ljust(6, b"\0") and f.text_length == 0
    else:
        assert f.data == data and f.text_length == len(data)


def test_written_values_read_back(fake, driver):
    driver.write(hmi.DigitalOutput, 5, [True, True, False, True]).wait_timeout(2)
    assert driver.read(hmi.DigitalOutput, 4, 6).wait_timeout(2) == [False, True, True, False, True, False]
    driver.write(hmi.Register, 10, list(range(-5, 5))).wait_timeout(2)
    assert driver.read(hmi.Register, 10, 10).wait_timeout(2) == list(range(-5, 5))
    assert fake.words[8][9:19] == list(range(-5, 5))


# ---- port rules and error texts ----

@pytest.mark.parametrize("call, exc, text", [
    (lambda d: d.read(hmi.Command, 1), PermissionError, "^Port is not readable$"),
    (lambda d: d.read(hmi.Register, 70000, 0), ValueError, "^Count must be positive$"),
    (lambda d: d.read(hmi.Register, 65536), ValueError, "^out of range integral type conversion attempted$"),
    (lambda d: d.read(hmi.Register, 1, 65536), ValueError, "^out of range integral type conversion attempted$"),
    (lambda d: d.read(hmi.DigitalOutput, 0), Exception, "^HMI: Zero Index$"),
    (lambda d: d.read(hmi.SopInput, 0), Exception, "^HMI: Zero Index$"),
    (lambda d: d.read(hmi.WireStickInput, 65535), Exception, "^HMI: Invalid Int Size"),
    (lambda d: d.read(hmi.Register, -1), OverflowError, None),
    (lambda d: d.read(hmi.Register, "1"), TypeError, "^argument 'index'"),
    (lambda d: d.read(hmi._DataPortVariants.Register, 1), TypeError, "^argument 'port'"),
    (lambda d: d.write(hmi.DigitalInput, 1, True), PermissionError, "^Port is not writable$"),
    (lambda d: d.write(hmi.DigitalOutput, 1, 1), TypeError, "^Expected type bool$"),
    (lambda d: d.write(hmi.DigitalOutput, 1, "ab"), TypeError, "^Expected type bool$"),
    (lambda d: d.write(hmi.DigitalOutput, 1, {True}), TypeError, "^Expected type bool$"),
    (lambda d: d.write(hmi.DigitalOutput, 1, [True, 1]), TypeError, "^Expected sequence of type bool$"),
    (lambda d: d.write(hmi.Register, 1, 40000), OverflowError, "^out of range integral type conversion"),
    (lambda d: d.write(hmi.Register, 1, [1, 2.0]), TypeError, "^Expected sequence of type int$"),
    (lambda d: d.write(hmi.Command, 1, 5), TypeError, "^Expected type str$"),
    (lambda d: d.write(hmi.DigitalOutput, 0, True), Exception, "^HMI: Zero Index$"),
    (lambda d: d.write(hmi.DigitalOutput, 0, 5), TypeError, "^Expected type bool$"),
    (lambda d: d.write(hmi.Register, 65536, 1), ValueError, "^out of range integral type conversion attempted$"),
    (lambda d: d.write(hmi.Register, 1, [0] * 40000), Exception, "^HMI: Invalid Int Size"),
])
def test_refused_requests_send_nothing(fake, driver, call, exc, text):
    with pytest.raises(exc, match=text) as e:
        call(driver)
    if exc is Exception:
        assert type(e.value) is Exception
    time.sleep(0.02)
    assert fake.requests() == []
    assert driver.read(hmi.Register, 1).wait_timeout(2) == 0  # still usable


def test_requests_without_connection():
    d = hmi.HmiDriver("127.0.8.252")
    for call in (lambda: d.read(hmi.Register, 1), lambda: d.clear_alarms(), d.disconnect):
        with pytest.raises(Exception, match="^HMI: Not connected$"):
            call()
    assert not d.is_connected() and not d.has_connection_errored()


PORT_NAMES = ["DigitalInput", "DigitalOutput", "RobotInput", "RobotOutput", "UopInput", "UopOutput", "SopInput",
              "SopOutput", "WeldInput", "WeldOutput", "WireStickInput", "WireStickOutput", "GroupInput",
              "GroupOutput", "AnalogInput", "AnalogOutput", "Register", "Command"]


def test_port_objects():
    assert hmi.__all__[:4] == ["HmiDriver", "_DataPortVariants", "DataPort", "HmiHandle"]
    assert hmi.__all__[-18:] == PORT_NAMES
    assert [int(getattr(hmi._DataPortVariants, n)) for n in PORT_NAMES] == list(range(18))
    assert repr(hmi._DataPortVariants.SopInput) == "_DataPortVariants.SopInput"
    assert int(hmi._DataPortVariants.Register) == 16 and int(hmi._DataPortVariants.Command) == 17
    assert hmi._DataPortVariants.DigitalInput is hmi._DataPortVariants.DigitalInput
    assert hmi._DataPortVariants.DigitalInput != 0
    assert type(hmi.Command) is hmi.DataPort and hmi.Command is not hmi._DataPortVariants.Command
    for cls in (hmi.DataPort, hmi.HmiHandle, hmi._DataPortVariants):
        with pytest.raises(TypeError):
            cls()


# ---- casters and handles ----

@pytest.mark.parametrize("port, index, count, reply_data", [
    ("Register", 1, 4, b"\x01\x00" * 3),          # 8 bytes needed, 6 present
    ("DigitalOutput", 6, 46, b"\xff" * 6),        # 7 bytes needed
])
def test_short_replies_are_malformed_on_every_call(fake, driver, port, index, count, reply_data):
    fake.faults.reply = lambda f: inline_reply(f.seq, reply_data)
    h = driver.read(getattr(hmi, port), index, count)
    for _ in range(2):
        with pytest.raises(Exception, match="^HMI: Malformed Response$"):
            h.wait_timeout(2)
    assert h.is_set()


def test_handle_states(fake, driver):
    fake.faults.silent = True
    h = driver.read(hmi.Register, 1)
    with pytest.raises(Exception, match="^HMI: Response has not been fulfilled yet$"):
        h.get()
    with pytest.raises(TimeoutError, match="^Timeout$"):
        h.wait_timeout(0)
    assert not h.is_set() and h.timestamp() is None
    for bad in (-1.0, math.nan, math.inf):
        with pytest.raises(ValueError):
            h.wait_timeout(bad)
    with pytest.raises(TypeError):
        h.wait_timeout("1")
    before = time.time()
    fake.send_raw(inline_reply(last_request(fake).seq, b"\x05\x00"))
    assert h.wait_timeout(timeout_secs=2) == 5
    assert h.is_set() and before - 1 <= h.timestamp() <= time.time() + 1
    assert h.wait() == 5
    assert hmi.HmiHandle[int] is not None


def test_clear_alarms(fake, driver):
    assert driver.clear_alarms().wait() is None
    assert last_request(fake).data == b"CLRALM"
    assert fake.texts[-1] == "CLRALM"


def test_wait_lets_other_threads_run(fake, driver):
    fake.faults.silent = True
    h = driver.read(hmi.Register, 1)
    ticks = []
    t = threading.Thread(target=lambda: [ticks.append(time.sleep(0.01)) for _ in range(10)])
    t.start()
    with pytest.raises(TimeoutError):
        h.wait_timeout(0.3)
    t.join()
    assert len(ticks) == 10


def test_wait_lets_other_threads_run_and_ends_on_a_signal(fake, driver):
    fake.faults.silent = True  # the request is never answered: wait() would block for good
    h = driver.read(hmi.Register, 1)
    reply = inline_reply(last_request(fake).seq, b"\x05\x00")
    # Should the signal not end the wait, the reply does, late: the test then
    # fails instead of hanging.
    rescue = threading.Timer(10.0, fake.send_raw, (reply,))
    rescue.start()
    begun = time.monotonic()
    try:
        with ticking() as ticks, interrupted(after=0.3), pytest.raises(Interrupted):
            h.wait()
    finally:
        rescue.cancel()
        rescue.join()
    assert time.monotonic() - begun < 5.0
    assert len(ticks) > 10  # the interpreter lock was let go while waiting
    # The interrupted wait left the request and the connection as they were.
    assert driver.is_connected() and not h.is_set()
    fake.send_raw(reply)
    assert h.wait_timeout(2) == 5


@pytest.mark.parametrize("faults", [{"split": (10, 40)}, {"coalesce": 2}])
def test_split_and_coalesced_replies(fake, driver, faults):
    for k, v in faults.items():
        setattr(fake.faults, k, v)
    fake.words[8][0:2] = [11, 22]
    a, b = driver.read(hmi.Register, 1), driver.read(hmi.Register, 2)
    assert (a.wait_timeout(2), b.wait_timeout(2)) == (11, 22)


def test_reply_with_wrong_sequence_number_is_not_taken(fake, driver, capfd):
    fake.faults.seq_offset = 5
    h = driver.read(hmi.Register, 1)
    with pytest.raises(TimeoutError):
        h.wait_timeout(0.3)
    assert "HMI runner received response with no awaiting handle: seq 7" in capfd.readouterr().err


# ---- refusals ----

REFUSED = r"^HMI: Request refused by the controller \(status 0x05 0x03\)$"


def test_a_refused_request_fails_alone(fake, driver):
    # Three reads in flight, answered in one go: the bit read is refused, and
    # the register read behind the refusal has its reply in the same bytes.
    fake.words[8][0:3] = [11, 22, 33]
    fake.faults.coalesce = 3
    fake.faults.refuse = lambda f: (0x05, 0x03) if f.segment == 70 else None
    first, refused, last = (driver.read(hmi.Register, 1), driver.read(hmi.DigitalOutput, 1),
                            driver.read(hmi.Register, 3))
    for _ in range(2):  # the stored refusal, on every call
        with pytest.raises(Exception, match=REFUSED) as e:
            refused.wait_timeout(5)
        assert type(e.value) is Exception
    assert (first.wait_timeout(5), last.wait_timeout(5)) == (11, 33)
    assert driver.is_connected() and not driver.has_connection_errored()
    fake.faults.coalesce = 0
    assert driver.read(hmi.Register, 2).wait_timeout(5) == 22
    assert fake.connections == 1


def test_a_refusal_no_request_awaits_is_logged_with_its_key(fake, driver, capfd):
    fake.send_raw(refusal(200, (0x05, 0x03)))
    assert driver.read(hmi.Register, 1).wait_timeout(5) == 0  # answered behind it on the same stream
    assert "HMI runner received response with no awaiting handle: seq 200" in capfd.readouterr().err
    assert driver.is_connected() and not driver.has_connection_errored()


def test_a_refused_handshake_fails_connect_with_the_refusal(fake):
    fake.faults.refuse = lambda f: (0x05, 0x03) if f.data == b"CLRASG" else None
    d = hmi.HmiDriver(fake.host)
    with pytest.raises(Exception, match=REFUSED):
        d.connect(timeout_secs=2.0)
    assert not d.is_connected() and not d.has_connection_errored()
    fake.faults.refuse = None
    d.connect(timeout_secs=2.0)
    assert d.is_connected()
    d.disconnect()


# ---- keyword helpers ----

# The registration methods read their settings as free keywords. On a driver
# that was never connected an accepted set of keywords gets as far as the
# send ("Not connected"); a refused one fails first, naming the keyword.
NOT_SENT = (Exception, "^HMI: Not connected$")


@pytest.mark.parametrize("kwargs, exc, text", [
    (dict(index=0), *NOT_SENT),
    (dict(index=-1), OverflowError, "^out of range integral type conversion attempted$"),
    (dict(index=None), TypeError, "^argument 'index': "),  # None is a value, not an absent keyword
    (dict(idx=1), KeyError, "Missing required keyword argument 'index'"),  # unknown keywords are ignored
    (dict(index=1, timeout_secs=2), *NOT_SENT),
    (dict(index=1, timeout_secs=None), *NOT_SENT),
    (dict(index=1, timeout_secs="2"), TypeError, None),
    (dict(index=1, range=(0, 10)), *NOT_SENT),
    (dict(index=1, range=None), *NOT_SENT),
    (dict(index=1, range=(0, 65536)), OverflowError, "^out of range integral type conversion attempted$"),
    (dict(index=1, range=("0", 1)), TypeError, "^argument 'range': "),
])
def test_keyword_helpers_of_register_asg(kwargs, exc, text):
    d = hmi.HmiDriver("127.0.8.1")
    with pytest.raises(exc, match=text) as e:
        d.register_asg(float, **kwargs)
    if exc is Exception:
        assert type(e.value) is Exception


@pytest.mark.parametrize("call, exc, text", [
    (lambda d: d.register_asg(hmi.PositionData, False, index=1), *NOT_SENT),
    (lambda d: d.register_asg(hmi.PositionData, False, index=1, group=None), *NOT_SENT),
    (lambda d: d.register_asg(hmi.PositionData, False, index=1, group=255), *NOT_SENT),
    (lambda d: d.register_asg(hmi.PositionData, False, index=1, group=256), OverflowError, "^out of range"),
    (lambda d: d.register_asg(hmi.PositionData, True, frame=-128), *NOT_SENT),
    (lambda d: d.register_asg(hmi.PositionData, True, frame=128), OverflowError, "^out of range"),
    (lambda d: d.register_asg(hmi.BoolIoSignal.DigitalInput, index=1, simulation=False), *NOT_SENT),
    (lambda d: d.register_asg(hmi.BoolIoSignal.DigitalInput, index=1), KeyError, "'simulation'"),
    (lambda d: d.register_asg(hmi.ProgramStatus, task=1, kind=hmi.ProgramStatusKind.Default), *NOT_SENT),
    (lambda d: d.register_asg(hmi.ProgramStatus, task=1, kind=0), TypeError, "^argument 'kind': "),
    (lambda d: d.register_asg(hmi.AlarmData, line=1, source=hmi.ProgramStatusKind.Default), TypeError,
     "^argument 'source': "),
    (lambda d: d.register_sysvar_asg(int, name=5), TypeError, "^argument 'name': "),
    (lambda d: d.register_sysvar_asg_array(int, 2, name="$X", range=(1, 2)), *NOT_SENT),
])
def test_keyword_helpers_per_keyword(call, exc, text):
    with pytest.raises(exc, match=text):
        call(hmi.HmiDriver("127.0.8.2"))


# ---- how requests end ----

def test_disconnect_fails_outstanding_requests(fake, driver):
    fake.faults.silent = True
    handles = [driver.read(hmi.Register, i) for i in range(1, 5)]
    driver.disconnect()
    assert not driver.is_connected()
    for h in handles:
        with pytest.raises(Exception, match="^HMI: Not connected$"):
            h.wait_timeout(2)
    with pytest.raises(Exception, match="^HMI: Not connected$"):
        driver.disconnect()


def test_peer_close_fails_requests_and_raises_errored(fake, driver):
    fake.faults.silent = True
    h = driver.read(hmi.Register, 1)
    fake.wait_frames(4)
    fake.drop_connection()
    with pytest.raises(Exception, match="^HMI: Not connected$"):
        h.wait_timeout(5)
    deadline = time.monotonic() + 5
    while driver.is_connected() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert not driver.is_connected() and driver.has_connection_errored()
    with pytest.raises(Exception, match="^HMI: Not connected$"):
        driver.clear_alarms()
    # connect starts afresh instead of finding the dead connection "connected".
    fake.faults.silent = False
    driver.connect(timeout_secs=2.0)
    assert driver.is_connected() and not driver.has_connection_errored()
    assert driver.read(hmi.Register, 1).wait_timeout(2) == 0


def with_length(reply, text_length):
    """The reply with its header's text length field set to `text_length`."""
    return reply[:4] + struct.pack("<H", text_length) + reply[6:]


def with_byte(reply, at, value):
    return reply[:at] + bytes([value]) + reply[at + 1:]


# Replies that no controller sends in answer to a one-register read: each
# means the stream has lost its frame boundaries.
@pytest.mark.parametrize("hostile, fault", [
    (lambda seq: with_length(text_reply(seq, b"\x05\x00"), 102),
     "a reply with seq 2 declares 102 payload bytes, its request can be answered with 6 at most"),
    (lambda seq: with_length(text_reply(seq, bytes(10)), 65535),
     "a reply with seq 2 declares 65535 payload bytes, its request can be answered with 6 at most"),
    (lambda seq: with_byte(inline_reply(seq), 31, 0x17), "message type 0x17 is not a reply's"),
    (lambda seq: with_byte(inline_reply(seq), 31, 0xC0), "message type 0xc0 is not a reply's"),
    (lambda seq: with_byte(inline_reply(seq), 0, 2), "packet type 2 is not a reply's"),
    (lambda seq: with_byte(inline_reply(seq), 30, 9), "sequence number 2 repeated as 9"),
    (lambda seq: with_length(refusal(seq, (0x05, 0x03)), 4),
     "a refusal with seq 2 declares 4 payload bytes, a refusal carries none"),
    (lambda seq: with_byte(refusal(seq, (0x05, 0x03)), 0, 1), "packet type 1 is not a refusal's"),
], ids=["length-lie-100", "length-lie-65535", "unknown-type", "request-type", "request-packet", "seq-repeat",
        "refusal-length", "refusal-packet"])
def test_a_stream_out_of_step_ends_the_connection_and_fails_every_request(fake, driver, capfd, hostile, fault):
    fake.faults.reply = lambda f: hostile(f.seq) if f.seq == 2 else None
    handles = [driver.read(hmi.Register, 1) for _ in range(5)]
    text = f"HMI: Frame codec Error: stream out of step: {fault}"
    begun = time.monotonic()
    for h in handles:
        with pytest.raises(Exception, match=f"^{re.escape(text)}$"):
            h.wait_timeout(10)
    assert time.monotonic() - begun < 5  # at once, not by time-outs
    assert not driver.is_connected() and driver.has_connection_errored()
    assert f"HMI runner terminated with error: Frame codec Error: stream out of step: {fault}" in \
        capfd.readouterr().err
    with pytest.raises(Exception, match="^HMI: Not connected$"):
        driver.read(hmi.Register, 1)


def test_a_length_lie_within_bounds_is_caught_at_the_next_header(fake, driver):
    # The first reply promises 200 bytes and carries 100: the second reply's
    # bytes complete it, and what follows them is read as a header.
    fake.faults.reply = lambda f: (with_length(text_reply(f.seq, bytes(100)), 200) if f.seq == 2
                                   else text_reply(f.seq, bytes(200)))
    first = driver.read(hmi.Register, 1, 100)
    fake.wait_frames(4)
    second = driver.read(hmi.Register, 1, 100)
    with pytest.raises(Exception, match=r"^HMI: Frame codec Error: stream out of step: packet type 0 is not a"):
        second.wait_timeout(10)
    assert first.is_set() and driver.has_connection_errored()


def test_a_thousand_reads_queued_at_once_all_get_their_own_values(fake, driver):
    fake.words[8][:1000] = [(7 * i) % 30000 for i in range(1000)]
    handles = [driver.read(hmi.Register, i + 1) for i in range(1000)]
    assert [h.wait_timeout(10) for h in handles] == [(7 * i) % 30000 for i in range(1000)]


def test_a_key_the_controller_left_unanswered_fails_its_request_when_it_comes_round(fake, driver):
    # Every request but the first (key 2) is answered; the 257th takes key 2
    # again and displaces it.
    fake.faults.reply = lambda f: None if f.seq == 2 else inline_reply(f.seq, b"\x01\x00")
    handles = [driver.read(hmi.Register, 1) for _ in range(257)]
    with pytest.raises(Exception, match="^HMI: Unexpected Sequence Number: 2$"):
        handles[0].wait_timeout(5)
    assert [h.wait_timeout(5) for h in handles[1:256]] == [1] * 255
    fake.send_raw(inline_reply(2, b"\x07\x00"))  # the displaced request's reply
    with pytest.raises(TimeoutError):
        handles[-1].wait_timeout(0.2)
    fake.send_raw(inline_reply(2, b"\x09\x00"))
    assert handles[-1].wait_timeout(2) == 9


def test_release_without_disconnect_is_bounded(fake):
    fake.faults.silent = False
    d = hmi.HmiDriver(fake.host)
    d.connect(timeout_secs=2.0)
    fake.faults.silent = True
    h = d.read(hmi.Register, 1)
    start = time.monotonic()
    del d
    gc.collect()
    assert time.monotonic() - start < 5
    with pytest.raises(Exception, match="^HMI: Not connected$"):
        h.wait_timeout(0)


def test_registers_take_a_wrapping_sequence_number(fake, driver):
    for _ in range(300):
        driver.write(hmi.Register, 1, 1)
    last = driver.read(hmi.Register, 1)
    assert last.wait_timeout(5) == 1
    assert fake.requests()[-1].seq == (2 + 300) % 256


def test_reads_from_several_threads_get_their_own_replies(fake, driver):
    fake.words[8][:8] = [100 + i for i in range(8)]
    errors = []

    def worker(k):
        try:
            for _ in range(40):
                assert driver.read(hmi.Register, k + 1).wait_timeout(5) == 100 + k
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert errors == []
    assert len({f.seq for f in fake.requests()}) == 256  # 320 requests: every key taken
