"""Stream Motion runtime against the fake controller over loopback UDP: the
exact datagrams the driver sends, the answer to each ready status, batch
handles, the control loop, the pulls, the movement-limit fetch and the ends
of a connection."""
import gc
import ipaddress
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

from _korvane_core import JointFormat, JointTemplate, ThreadConfig, stmo
from blocking_helpers import Interrupted, interrupted, ticking
from fakes.stmo_controller import (COMMAND_POSITION, COMMAND_RECEIVED, MOTION, MOTION_DOUBLE, READY,
                                   PORT, START_OR_STATUS, STOP, SYSRDY, THRESHOLD, VERSION, FakeStmoController,
                                   decode_motion, encode_status, table_values)
from loopback import free_hosts

StreamMotionDriver = stmo.StreamMotionDriver
MotionCommandPacket = stmo.MotionCommandPacket

_hosts = free_hosts("127.0.22", PORT, socket.SOCK_DGRAM)
MOTIONS = (MOTION, MOTION_DOUBLE)


def joints_cmd(*values):
    values = list(values) + [0.0] * (6 - len(values))
    return MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX, values)


def pose_cmd(x):
    return MotionCommandPacket.from_pose(stmo.PoseData(x, 2, 3, 4, 5, 6))


@pytest.fixture
def host():
    return next(_hosts)


@pytest.fixture
def fake(host, request):
    version = getattr(request, "param", 3)
    with FakeStmoController(host, version=version) as f:
        yield f


@pytest.fixture
def driver(host):
    d = StreamMotionDriver(host)
    yield d
    d.disconnect()


@pytest.fixture
def started(fake, driver):
    driver.connect()
    driver.start(timeout_secs=2.0)
    fake.wait_for_client()
    return driver


def answer(fake, bits=READY | COMMAND_RECEIVED | SYSRDY, expect=True):
    """Sends one status; returns the motion command that answered it, or
    checks that none did."""
    since = fake.mark()
    seq = fake.send_status(bits)
    if not expect:
        time.sleep(0.05)
        assert not [d for d in fake.datagrams(since=since) if d.type in MOTIONS]
        return None
    m = decode_motion(fake.wait_for(MOTIONS, since=since).data)
    assert m["seq"] == seq
    return m


def sync(fake, driver):
    """Returns once the thread has handled every datagram sent so far: a
    command answers a ready status sent after them."""
    driver.command_motion_single(joints_cmd(99))
    answer(fake, bits=READY)


# ---- exact datagrams ----

def test_start_sends_start_then_version_request_and_returns_on_the_reply(fake, driver):
    driver.connect()
    t = time.monotonic()
    driver.start(timeout_secs=30.0)
    assert time.monotonic() - t < 15  # returns at the reply, not after the whole time-out
    sent = [d.data for d in fake.datagrams()]
    assert sent[:2] == [b"\0\0\0\0\0\0\0\3", b"\0\0\0\6\0\0\0\3"]
    assert driver.is_started() and driver.is_connected()


def test_start_without_a_version_reply_times_out(fake, driver, capfd):
    fake.answer_version = False
    driver.connect()
    with pytest.raises(TimeoutError, match="^Timeout$"):
        driver.start(timeout_secs=0.2)
    assert not driver.is_started()
    assert "STMO start timed out after 0.2s waiting for version response" in capfd.readouterr().err


@pytest.mark.parametrize("fake", [3, 1], indirect=True)
@pytest.mark.parametrize("kind", ["joints", "pose"])
def test_motion_command_bytes_in_both_layouts(fake, started, kind):
    cmd = joints_cmd(1.5, -2, 3, 4, 5, 6.25) if kind == "joints" else pose_cmd(1.5)
    cmd.set_last_command(True)
    cmd.set_read_io(stmo.IoType.DI, 7, 0xF0F0)
    cmd.set_write_io(stmo.IoType.DO, 8, 0x00FF, 0x1234)
    started.command_motion_single(cmd)
    since = fake.mark()
    seq = fake.send_status(READY)
    data = fake.wait_for(MOTIONS, since=since).data
    head = struct.pack(">IIIBBHHBBHHH", 0, fake.version, seq, 1, 1, 7, 0xF0F0, 0, 2, 8, 0x00FF, 0x1234)
    values = [1.5, -2, 3, 4, 5, 6.25, 0, 0, 0] if kind == "joints" else [1.5, 2, 3, 4, 5, 6, 0, 0, 0]
    if kind == "joints" and fake.version >= 2:
        head = head[:18] + b"\x01" + head[19:]
        expected = struct.pack(">II", MOTION_DOUBLE, fake.version) + head[8:] + \
            struct.pack(">3H9d", 0xFFFF, 0x3333, 0x3333, *values)
    else:
        style = b"\x01" if kind == "joints" else b"\x00"
        head = head[:18] + style + head[19:]
        expected = struct.pack(">II", MOTION, fake.version) + head[8:] + struct.pack(">H9f", 0xFFFF, *values)
    assert data == expected


def test_stop_and_command_position_request_bytes(fake, started):
    # The receive pass of the version reply already asks for the command position.
    assert fake.wait_for(COMMAND_POSITION).data == b"\0\0\0\4\0\0\0\3"
    since = fake.mark()
    started.stop()
    assert fake.wait_for(STOP, since=since).data == b"\0\0\0\2\0\0\0\3"
    assert started.is_started()  # the stream still counts as started: commands are accepted
    started.command_motion_single(joints_cmd())


# ---- answering statuses ----

def test_one_command_per_ready_status_in_order_and_none_when_not_ready(fake, started):
    handle = started.command_motion([joints_cmd(1), joints_cmd(2), joints_cmd(3)])
    since = fake.mark()
    fake.send_status(COMMAND_RECEIVED)  # not ready: only forwarded
    time.sleep(0.05)
    assert not [d for d in fake.datagrams(since=since) if d.type in MOTIONS]
    firsts = [answer(fake)["joints"][0] for _ in range(2)]
    assert firsts == [1.0, 2.0]
    assert not handle.is_set() and handle.timestamp() is None
    assert str(handle) == "StmoHandle(fulfilled=false)"
    assert answer(fake)["joints"][0] == 3.0
    handle.wait_timeout(2.0)
    assert handle.is_set() and handle.timestamp() > 0 and str(handle) == "StmoHandle(fulfilled=true)"
    assert handle.get() is None and handle.wait() is None
    assert [s.seq for s in started.pull_states()][:1] == [1]


def test_nothing_sent_before_any_command(fake, started):
    answer(fake, expect=False)


@pytest.mark.parametrize("send_last", [False, True])
@pytest.mark.parametrize("kind", ["joints", "pose"])
def test_repeat_keeps_the_last_commands_format(fake, host, kind, send_last):
    d = StreamMotionDriver(host, send_last_command=send_last)
    try:
        d.connect()
        d.start()
        fake.wait_for_client()
        d.command_motion_single(joints_cmd(10) if kind == "joints" else pose_cmd(10))
        first = answer(fake)
        repeat = answer(fake)
        assert repeat["type"] == first["type"]
        assert repeat["data_style"] == first["data_style"] == (1 if kind == "joints" else 0)
        assert repeat["joints"] == first["joints"]
        assert repeat["last_command"] == int(send_last)
        # Without the command-received bit nothing is repeated.
        answer(fake, bits=READY, expect=False)
    finally:
        d.disconnect()


def test_empty_batch_handle_is_set_at_once(started):
    h = started.command_motion([])
    assert h.is_set() and h.wait() is None and h.timestamp() is not None


# ---- handles and the ends of a connection ----

def test_queued_batch_ends_with_not_connected_on_disconnect(fake, started):
    h = started.command_motion([joints_cmd(1), joints_cmd(2)])
    since = fake.mark()
    started.disconnect()
    assert fake.wait_for(STOP, since=since).data == b"\0\0\0\2\0\0\0\3"
    with pytest.raises(Exception, match="^StreamMotionError: Not connected$"):
        h.wait()
    with pytest.raises(Exception, match="^StreamMotionError: Not connected$"):
        h.get()
    assert not h.is_set() and h.timestamp() is None
    assert not started.is_connected() and not started.is_started() and not started.has_connection_errored()
    assert started.pull_states() == [] and started.pull_command_positions() == []


def test_stop_datagram_on_drop(fake, host):
    d = StreamMotionDriver(host)
    d.connect()
    d.start()
    since = fake.mark()
    del d
    assert fake.wait_for(STOP, since=since).data == b"\0\0\0\2\0\0\0\3"


# The drop's join ends within milliseconds, too soon for another thread to
# show anything. So the driver is dropped with standard error on a full pipe
# that a reader (another process) starts to empty only a second later: the
# drop's info records hold it that long whether it lets go of the interpreter
# or not. A fresh interpreter, as raising the log level lasts for the process.
DROP_WITH_STALLED_RECORDS = """
import gc, os, subprocess, sys
sys.path.insert(0, {tests!r})
from _korvane_core import stmo
from blocking_helpers import ticking
d = stmo.StreamMotionDriver({host!r})
d.connect()
d.start()
r, w = os.pipe()
os.set_blocking(w, False)
try:
    while True:
        os.write(w, bytes(65536))
except BlockingIOError:
    pass
os.set_blocking(w, True)
subprocess.Popen(["sh", "-c", "sleep 1; exec cat >/dev/null"], stdin=r,
                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
os.dup2(w, 2)
with ticking() as ticks:
    del d
    gc.collect()
print(len(ticks))
"""


def test_dropping_a_connected_driver_lets_other_threads_run(fake, host, python_subprocess):
    code = DROP_WITH_STALLED_RECORDS.format(tests=os.path.dirname(__file__), host=host)
    done = python_subprocess(code, {"KORVANE_LOG": "info"})
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) >= 10  # the other thread ticked while the drop was held
    assert fake.wait_for(STOP).data == b"\0\0\0\2\0\0\0\3"  # the drop did its work


@pytest.mark.parametrize("call", [
    lambda h: h.wait_timeout(-1), lambda h: h.wait_timeout(float("nan")), lambda h: h.wait_timeout(float("inf")),
])
def test_bad_handle_timeouts_raise_value_error(started, call):
    h = started.command_motion([])
    with pytest.raises(ValueError):
        call(h)


def test_handle_wait_timeout_runs_out(started):
    h = started.command_motion([joints_cmd()])
    with pytest.raises(TimeoutError, match="^Timeout$"):
        h.wait_timeout(0)


# ---- not connected, not started, arguments ----

def test_calls_before_connect_and_before_start(driver):
    for call in (lambda: driver.start(), lambda: driver.command_motion([]),
                 lambda: driver.command_motion_single(joints_cmd()), lambda: driver.fetch_movement_limits()):
        with pytest.raises(Exception, match="^StreamMotionError: Not connected$"):
            call()
    driver.stop()
    driver.refresh()
    assert driver.wait_for_command_position(0) is None
    with pytest.raises(TypeError, match="^argument 'motions': "):
        driver.command_motion("abc")
    with pytest.raises(Exception, match="^StreamMotionError: Not connected$"):
        with driver.control_loop():
            pass


def test_not_started(fake, driver):
    driver.connect()
    driver.connect()  # a second connect while the thread runs does nothing
    for call in (lambda: driver.command_motion([]), lambda: driver.fetch_movement_limits()):
        with pytest.raises(Exception, match="^StreamMotionError: Not started$"):
            call()


@pytest.mark.parametrize("call", [
    lambda d: d.start(timeout_secs=-1), lambda d: d.start(timeout_secs=float("nan")),
    lambda d: d.wait_for_command_position(float("inf")),
    lambda d: d.control_loop().wait_for_status(-0.5),
])
def test_bad_timeouts_raise_value_error(driver, call):
    with pytest.raises(ValueError):
        call(driver)


def test_addresses():
    assert str(StreamMotionDriver("192.0.2.10")) == "StreamMotionDriver(remote_addr: 192.0.2.10, connected: false)"
    assert StreamMotionDriver(ipaddress.ip_address("2001:db8::1")).get_remote_addr() == "2001:db8::1"
    with pytest.raises(ValueError, match="^invalid IP address syntax$"):
        StreamMotionDriver("robot.local")

    class Packed:
        packed = b"\1\2\3"
    with pytest.raises(ValueError, match="^invalid packed length$"):
        StreamMotionDriver(Packed())


def test_ipv6_controller_binds_the_ipv6_wildcard():
    with FakeStmoController("::1") as fake:
        d = StreamMotionDriver("::1")
        try:
            d.connect()
            d.start()
            assert fake.client[0] == "::1"
        finally:
            d.disconnect()


def test_thread_config_is_taken(fake, driver):
    driver.connect(ThreadConfig(priority=0))
    assert driver.is_connected()
    with pytest.raises(TypeError, match="thread_config"):
        StreamMotionDriver("127.0.2.9").connect(thread_config=5)


# ---- pulls ----

def test_pulls_and_command_position_wait(fake, started):
    for _ in range(3):
        fake.send_status(SYSRDY)
    pos = started.wait_for_command_position(2.0)
    assert pos is not None and pos.position.x == 0.0 and pos.joints(JointFormat.FanucDeg, JointTemplate.SIX)[0] == 10.0
    deadline = time.monotonic() + 2
    states = []
    while len(states) < 3 and time.monotonic() < deadline:
        states += started.pull_states()
        time.sleep(0.01)
    assert [s.seq for s in states] == [1, 2, 3]
    assert started.pull_states() == []


def test_statuses_kept_are_bounded(fake, started):
    for i in range(200):
        fake.send_status(SYSRDY)
        if i % 20 == 0:
            time.sleep(0.002)  # no burst beyond the socket's receive buffer
    sync(fake, started)
    assert [s.seq for s in started.pull_states()] == list(range(152, 202))


# ---- movement limits ----

def check_limits(limits, axes, vmax=1000):
    assert limits.vmax == vmax and len(limits.joints) == axes
    for axis, joint in enumerate(limits.joints, start=1):
        for kind, c in enumerate((joint.velocity, joint.acceleration, joint.jerk)):
            no_payload, max_payload = table_values(axis, kind)
            assert c.no_payload == no_payload and c.max_payload == max_payload


def test_limit_fetch_with_drops_duplicates_and_strays(fake, started):
    fake.table_drops = {(1, 0), (4, 2)}
    fake.duplicate_tables = True
    fake.stray_tables = [(9, 0), (1, 3), (0, 1)]  # beyond the axes, an unknown kind, axis 0
    since = fake.mark()
    limits = started.fetch_movement_limits()
    check_limits(limits, 6)
    assert fake.wait_for(THRESHOLD, since=since).data == bytes.fromhex("00000003 00000003 00000001 00000000")
    requests = [d.data for d in fake.datagrams(THRESHOLD, since=since)]
    # Every table once, the dropped ones again (and any lost to the bounded
    # buffer while 36 duplicates arrived during the first sweep).
    assert len(requests) >= 18 + 2
    # Cached by axis count: the same for 6 axes, fetched anew for 8.
    assert started.fetch_movement_limits(0).as_json() == limits.as_json()
    check_limits(started.fetch_movement_limits(2), 8)
    with pytest.raises(Exception, match="^StreamMotionError: Joint data len is too small: 9$"):
        started.fetch_movement_limits(4)


def test_limit_cache_cleared_on_reconnect(fake, started):
    check_limits(started.fetch_movement_limits(), 6)
    started.disconnect()
    fake.vmax = 2000
    started.connect()
    started.start()
    check_limits(started.fetch_movement_limits(), 6, vmax=2000)



def test_limit_fetch_lets_other_threads_run_and_ends_on_a_signal(fake, started):
    fake.silent = True  # no table ever comes: the fetch would wait out its 10 s
    begun = time.monotonic()
    with ticking() as ticks, interrupted(after=0.3), pytest.raises(Interrupted):
        started.fetch_movement_limits()
    assert time.monotonic() - begun < 5.0  # well before the fetch's own deadline
    assert len(ticks) > 10  # the interpreter lock was let go while fetching
    fake.silent = False
    check_limits(started.fetch_movement_limits(), 6)

# ---- the control loop ----

def test_control_loop_answers_each_status_within_its_cycle(fake, started):
    with started.control_loop() as loop:
        for i in range(1, 4):
            seq = fake.send_status(READY | COMMAND_RECEIVED)
            status = loop.wait_for_status(2.0)
            assert status.seq == seq
            since = fake.mark()
            loop.send_command(joints_cmd(i))
            # Sent at once as the answer to the status the loop was told of.
            m = decode_motion(fake.wait_for(MOTIONS, since=since).data)
            assert (m["seq"], m["joints"][0]) == (seq, i)
        # Active loop, nothing queued: no repeat, the loop is told instead.
        answer(fake, bits=READY | COMMAND_RECEIVED, expect=False)
        started.pull_states()
        with pytest.raises(TimeoutError, match="^Timeout$"):
            loop.wait_for_status(0.0)
    with pytest.raises(Exception, match="^StreamMotionError: Not started$"):
        loop.send_command(joints_cmd())
    with pytest.raises(Exception, match="^StreamMotionError: Not started$"):
        loop.wait_for_status(0.1)


def test_control_loop_returns_newest_status_and_keeps_the_rest(fake, started):
    def statuses():
        for _ in range(4):
            fake.send_status(SYSRDY)
        fake.send_status(READY)  # nothing queued: the waiting loop is told

    with started.control_loop() as loop:
        timer = threading.Timer(0.1, statuses)
        timer.start()
        assert loop.wait_for_status(2.0).seq == 5
        timer.join()
        assert [s.seq for s in started.pull_states()] == [1, 2, 3, 4]


@pytest.mark.parametrize("host", ["127.0.7.1"])
def test_control_loop_never_goes_back_to_older_statuses(fake, started):
    with started.control_loop() as loop:
        for _ in range(5):
            fake.send_status(SYSRDY)
        sync(fake, started)  # a sixth, ready status, answered by a queued command
        assert loop.wait_for_status(2.0).seq == 6
        # The five before it are older than what the loop was given.
        with pytest.raises(TimeoutError, match="^Timeout$"):
            loop.wait_for_status(0.0)
        fake.send_status(SYSRDY)
        sync(fake, started)
        assert loop.wait_for_status(2.0).seq == 8
        assert [s.seq for s in started.pull_states()] == [1, 2, 3, 4, 5, 7]


def test_control_loop_waiter_is_released_when_the_connection_ends(fake, started):
    loop = started.control_loop()
    loop.__enter__()
    errors = []

    def waiter():
        try:
            loop.wait_for_status(30.0)
        except BaseException as e:  # noqa: BLE001 - the test looks at what ended the wait
            errors.append(e)

    t = threading.Thread(target=waiter)
    t.start()
    time.sleep(0.1)
    # The waiting step holds the loop object: another step on it is refused.
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        loop.send_command(joints_cmd())
    started.disconnect()
    t.join(5.0)
    assert not t.is_alive()
    assert len(errors) == 1 and str(errors[0]) == "StreamMotionError: Not connected"
    loop.__exit__(None, None, None)  # leaving after a disconnect does not raise


SILENCE = r"^StreamMotionError: Other Error: No status from the controller for 1\.\d s$"


def wait_in_thread(call, timeout=10.0):
    """Runs a call that blocks without a limit of its own on a thread; returns
    what it raised, so that a wait that never ends fails the test."""
    raised = []

    def run():
        try:
            call()
        except BaseException as e:  # noqa: BLE001 - the test looks at what ended the wait
            raised.append(e)

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(timeout)
    assert not t.is_alive(), "the wait did not end"
    return raised[0] if raised else None


def test_a_controller_gone_silent_mid_batch_ends_the_batch_and_is_answered_when_it_resumes(host, driver, capfd):
    with FakeStmoController(host, period=0.008) as fake:
        driver.connect()
        driver.start(timeout_secs=2.0)
        h = driver.command_motion([joints_cmd(i % 90) for i in range(1000)])
        fake.wait_for(MOTIONS, count=50)
        fake.silent = True
        e = wait_in_thread(h.wait)
        assert type(e) is Exception and re.match(SILENCE, str(e)), e
        assert not h.is_set() and driver.is_connected()
        assert re.search(r"No status from the controller for 1\.\d s: dropped \d+ queued commands, woke 0 waiting "
                         r"control loops", capfd.readouterr().err)
        fake.silent = False
        assert driver.command_motion([joints_cmd(1), joints_cmd(2)]).wait_timeout(5) is None


def test_a_controller_gone_silent_ends_a_control_loop_wait(fake, started):
    with started.control_loop() as loop:
        begun = time.monotonic()
        with pytest.raises(Exception, match=SILENCE):
            loop.wait_for_status(30.0)
        assert time.monotonic() - begun < 10  # well before the wait's own time-out
        seq = fake.send_status(READY)
        assert loop.wait_for_status(2.0).seq == seq


def test_entering_twice_and_leaving_once_deactivates(fake, started):
    a, b = started.control_loop(), started.control_loop()
    a.__enter__()
    b.__enter__()
    a.__exit__(None, None, None)
    with pytest.raises(Exception, match="^StreamMotionError: Not started$"):
        b.send_command(joints_cmd())


# ---- faults on the wire, and blocking calls ----

def test_malformed_datagrams_are_dropped_and_the_stream_goes_on(fake, started, capfd):
    started.command_motion_single(joints_cmd(4))
    fake.send_raw(b"\0\0\0")                                  # too short
    fake.send_raw(struct.pack(">II", 7, 3))                   # a type the controller never sends
    fake.send_raw(encode_status(90, SYSRDY)[:100])            # cut short
    fake.send_raw(encode_status(91, SYSRDY) + b"\0" * 8)      # longer: used, with a warning
    m = answer(fake)
    assert m["joints"][0] == 4.0
    assert [s.seq for s in started.pull_states()][:1] == [91]
    err = capfd.readouterr().err
    assert "Received packet too short: 3 bytes" in err
    assert "Received unknown packet: (8) [00, 00, 00, 07, 00, 00, 00, 03]" in err
    assert "Warning: RobotStatusPacket decoded length 124 does not match data length 132" in err


# A driver in a process of its own, so that the test can stop it while its
# socket fills: it starts the stream, says so, and once it reads a line sends
# a batch of 50 commands and waits for it.
STOPPED_DRIVER = """
import sys
from _korvane_core import JointFormat, JointTemplate, stmo
d = stmo.StreamMotionDriver({host!r})
d.connect()
d.start(timeout_secs=10.0)
print("started", flush=True)
sys.stdin.readline()
batch = [stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX, [float(i), 0, 0, 0, 0, 0])
         for i in range(50)]
d.command_motion(batch).wait_timeout(10.0)
print("sent", flush=True)
d.disconnect()
"""


def udp_drops(local_port):
    """The datagrams the kernel dropped for want of room at this machine's
    UDP socket on `local_port` connected to a controller port."""
    with open("/proc/net/udp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == local_port and int(fields[2].split(":")[1], 16) == PORT:
                return int(fields[-1])
    raise AssertionError(f"no UDP socket on port {local_port}")


def wait_stopped(pid, timeout=10.0):
    deadline = time.monotonic() + timeout
    while True:
        with open(f"/proc/{pid}/stat") as f:
            if f.read().rsplit(")", 1)[1].split()[0] == "T":
                return
        assert time.monotonic() < deadline, "the driver's process did not stop"
        time.sleep(0.01)


def test_a_full_socket_behind_an_empty_datagram_is_read_and_the_driver_hears_again():
    # While the driver's process is stopped, an empty datagram and then
    # statuses fill its socket until the kernel drops what comes next: no
    # datagram arrives any more to announce the ones left queued, so they are
    # read now or never.
    host = "127.0.26.1"  # this test's own
    with FakeStmoController(host, period=0.008) as fake:
        child = subprocess.Popen([sys.executable, "-c", STOPPED_DRIVER.format(host=host)], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            line = child.stdout.readline() if select.select([child.stdout], [], [], 30)[0] else ""
            assert line == "started\n", child.communicate(timeout=30)[1]
            fake.wait_for_client()
            fake.silent = True
            os.kill(child.pid, signal.SIGSTOP)
            wait_stopped(child.pid)
            fake.send_raw(b"")
            port = fake.client[1]
            while udp_drops(port) == 0:
                assert fake.seq < 100_000, "the driver's socket never filled"
                for _ in range(100):
                    fake.send_status()
            since = fake.mark()
            os.kill(child.pid, signal.SIGCONT)
            fake.silent = False
            out, err = child.communicate("go\n", timeout=60)
        finally:
            if child.poll() is None:
                child.kill()
                out, err = child.communicate(timeout=10)
        assert child.returncode == 0 and out == "sent\n", err
    # The batch went out in order (the repeats of its last command may follow).
    sent = [decode_motion(d.data) for d in fake.datagrams(since=since) if d.type in MOTIONS]
    assert [m["joints"][0] for m in sent[:50]] == list(range(50))


def test_blocking_waits_let_other_threads_run_and_end_on_ctrl_c(fake, started):
    h = started.command_motion([joints_cmd()])
    with ticking() as ticks, pytest.raises(TimeoutError):
        h.wait_timeout(0.3)
    assert len(ticks) > 10  # the interpreter lock was let go while waiting
    fake.send_status(SYSRDY)  # heard from: the batch stays queued past the wait below

    # A real SIGINT, as Ctrl-C sends it, with a handler of the test's own: a
    # process started in the background may inherit SIGINT ignored.
    with interrupted(after=0.2, signum=signal.SIGINT), pytest.raises(Interrupted):
        h.wait()


def unanswered_start(fake, driver):
    fake.answer_version = False
    driver.connect()
    yield lambda: driver.start(timeout_secs=30.0)
    fake.answer_version = True
    driver.start(timeout_secs=2.0)
    assert driver.is_started()


def status_wait_without_status(fake, driver):
    driver.connect()
    driver.start(timeout_secs=2.0)
    fake.wait_for_client()
    with driver.control_loop() as loop:
        yield lambda: loop.wait_for_status(30.0)
        seq = fake.send_status(READY)
        assert loop.wait_for_status(2.0).seq == seq


@pytest.mark.parametrize("case", [unanswered_start, status_wait_without_status])
def test_blocking_call_lets_other_threads_run_and_ends_on_a_signal(fake, driver, case):
    # Each case arranges a call that would block for its 30 s, then checks
    # that the driver still works after the interruption.
    steps = case(fake, driver)
    call = next(steps)
    begun = time.monotonic()
    with ticking() as ticks, interrupted(after=0.3), pytest.raises(Interrupted):
        call()
    assert time.monotonic() - begun < 5.0  # well before the call's own time-out
    assert len(ticks) > 10  # the interpreter lock was let go while blocking
    next(steps, None)


def test_registration_thread_name_and_no_constructors(fake, driver):
    assert stmo.__all__[9:] == ["StreamMotionDriver", "StmoControlLoop", "StmoHandle"]
    for cls in (stmo.StmoControlLoop, stmo.StmoHandle):
        with pytest.raises(TypeError):
            cls()
    import glob

    def names():
        out = []
        for path in glob.glob("/proc/self/task/*/comm"):
            with open(path) as f:
                out.append(f.read().strip())
        return out
    assert "fanuc-stmo-runn" not in names()
    driver.connect()
    assert "fanuc-stmo-runn" in names()  # the name cut to the system's 15 characters
    driver.disconnect()
    assert "fanuc-stmo-runn" not in names()
