"""HSPO receiver over real loopback sockets: packet records and their texts,
routing by sender address, index and clock-wrap rules, drop-oldest and
rendezvous channels, receive times, malformed datagrams, the broker's
lifecycle and the mended faults.

Senders use 127.0.24.1-127.0.24.199, the broker listens on 127.0.24.200. The
broker is process-wide: every test that starts it destroys it."""
import ipaddress
import itertools
import math
import signal
import socket
import struct
import threading
import time

import pytest

from _korvane_core import JointFormat, JointTemplate, ThreadConfig, hspo
from fakes.hspo_sender import HspoSender, joint_packet, malformed_datagrams, tcp_packet, var_packet

BROKER_HOST = "127.0.24.200"
WAIT = 2.0
NOT_INITIALIZED = "HSPO server not initialized. Please initialize the server before creating a driver."


def f32(v):
    return struct.unpack("f", struct.pack("f", v))[0]


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((BROKER_HOST, 0))
        return s.getsockname()[1]


@pytest.fixture
def broker():
    port = free_port()
    hspo.initialize_broker(f"{BROKER_HOST}:{port}")
    try:
        yield (BROKER_HOST, port)
    finally:
        hspo.destroy_broker()


@pytest.fixture
def sender(broker):
    with HspoSender("127.0.24.1", broker) as s:
        yield s


def receiver(host="127.0.24.1", **kw):
    return hspo.HspoReceiver(host, **kw)


def registered(r, s, kind="var"):
    """The broker takes a registration at its next loop pass, and drops
    datagrams it reads before that as unrouted: sends probes until one reaches
    `r`, then discards them. Returns the last probe's index."""
    ch = getattr(r, kind)
    deadline = time.monotonic() + WAIT
    index = 0
    while time.monotonic() < deadline:
        getattr(s, kind)(index, index)
        if ch.wait_for(0.02) is not None:
            ch.clear()
            return index
        index += 1
    raise AssertionError("receiver never registered")


_markers = itertools.count(1_000_000)


def flushed(r, s):
    """Sends a marker joint packet through `s` and waits until it reaches `r`:
    the broker reads its one socket in order, so every datagram sent before
    the marker has been routed by then."""
    # Sent just after the wait begins, so a rendezvous channel takes it too.
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        threading.Timer(0.01, s.joint, (next(_markers), 0)).start()
        if r.joint.wait_for(0.2) is not None:
            return
    raise AssertionError("marker never arrived")


def collect(ch, n):
    out = []
    deadline = time.monotonic() + WAIT
    while len(out) < n and time.monotonic() < deadline:
        p = ch.wait_for(0.05)
        if p is not None:
            out.append(p)
    return out


# ---- packets ------------------------------------------------------------------


def test_each_packet_type_decodes_exact_values_and_text(sender):
    r = receiver()
    base = registered(r, sender) + 1
    sender.tcp(base, 1000, x=1.0, y=0.5, z=1e-7, yaw=-2.25, pitch=0.1, roll=3.0, motion_group=2,
               status=7, io=0xFFFFFFFF, version=9)
    sender.joint(base, 1000, joints=(1.0, 0.1, 0.2, 0.3, 0.0, -0.5, 1e-5, 2.5e16, float("nan")),
                 motion_group=3, status=4, io=5)
    sender.var(base + 1, 2000, data=(1.0, 0.5, 1e-5, 2.5e16, float("inf"), float("-inf"), 0.0, -0.0, 3.0, 4.0))
    t, j, v = r.tcp.wait_for(WAIT), r.joint.wait_for(WAIT), r.var.wait_for(WAIT)

    assert (t.version, t.index, t.clock, t.motion_group, t.status, t.io) == (9, base, 1000, 2, 7, 0xFFFFFFFF)
    assert (t.x, t.y, t.z, t.yaw, t.pitch, t.roll) == (1.0, 0.5, f32(1e-7), -2.25, f32(0.1), 3.0)
    assert str(t) == (f"TcpCartesianPositionPacket {{ version: 9, index: {base}, clock: 1000, type: 1, "
                      "motion_group: 2, x: 1, y: 0.5, z: 0.0000001, yaw: -2.25, pitch: 0.1, roll: 3, "
                      "status: 7, io: 4294967295 }")
    assert (j.version, j.index, j.motion_group, j.status, j.io) == (1, base, 3, 4, 5)
    assert not hasattr(j, "type")
    assert str(j) == (f"JointAnglesPacket {{ version: 1, index: {base}, clock: 1000, type: 4, motion_group: 3, "
                      "joints: [1.0, 0.1, 0.2, 0.3, 0.0, -0.5, 1e-5, 2.5e16, NaN], status: 4, io: 5 }")
    assert v.data[:4] == [1.0, 0.5, f32(1e-5), f32(2.5e16)]
    assert str(v) == (f"VariablesPacket {{ version: 1, index: {base + 1}, clock: 2000, type: 16, "
                      "data: [1.0, 0.5, 1e-5, 2.5e16, inf, -inf, 0.0, -0.0, 3.0, 4.0] }")
    assert v.data is not v.data
    for cls in (hspo.TcpCartesianPositionPacket, hspo.JointAnglesPacket, hspo.VariablesPacket,
                hspo.HspoChannel):
        with pytest.raises(TypeError):
            cls()


def test_joints_conversions(sender):
    r = receiver()
    registered(r, sender, "joint")
    values = [0.1 * (i + 1) for i in range(9)]
    sender.joint(10_000, 0, joints=values)
    j = r.joint.wait_for(WAIT)
    got = [f32(v) for v in values]
    assert j.joints(JointFormat.FanucRad, JointTemplate.SIX) == got
    abs_rad = j.joints(JointFormat.AbsRad, JointTemplate.FOUR)
    assert abs_rad[2] == f32(got[1] + got[2]) and abs_rad[:2] == got[:2] and abs_rad[3:] == got[3:]

    def deg(v):
        return f32(f32(v * 180.0) / f32(3.1415927))

    abs_deg = j.joints(JointFormat.AbsDeg, JointTemplate.SIX)
    assert abs_deg[:6] == pytest.approx([deg(v) for v in [got[0], got[1], abs_rad[2], *got[3:6]]], rel=1e-6)
    assert abs_deg[6:] == got[6:]
    track = j.joints(format=JointFormat.FanucDeg, template=JointTemplate.SIX_LINEAR_TRACK)
    assert track[2] == pytest.approx(deg(got[2]), rel=1e-6)
    assert track[6:] == got[6:]
    with pytest.raises(TypeError, match="format"):
        j.joints(0, JointTemplate.SIX)
    with pytest.raises(TypeError, match="template"):
        j.joints(JointFormat.AbsRad, [1, 1])


def test_malformed_datagrams_are_ignored(broker):
    with HspoSender("127.0.24.2", broker) as s, HspoSender("127.0.24.9", broker) as marker:
        r = receiver("127.0.24.2")
        # Registered after r: once it gets packets, r is in the routing table too.
        witness = receiver("127.0.24.9")
        registered(witness, marker)
        for d in malformed_datagrams(index=5):
            s.send(d)
        flushed(witness, marker)
        assert not r.is_connected()
        s.send(tcp_packet(6, 0)[:48] + bytes(52))  # 100 bytes: decoded from its first 48
        assert r.tcp.wait_for(WAIT).index == 6
        assert r.tcp.try_recv() is None and r.joint.try_recv() is None and r.var.try_recv() is None


# ---- routing ------------------------------------------------------------------


def test_routing_by_sender_address(broker):
    with HspoSender("127.0.24.3", broker) as a, HspoSender("127.0.24.4", broker) as b:
        ra1, ra2 = receiver("127.0.24.3"), receiver(ipaddress.IPv4Address("127.0.24.3"))
        rb = receiver("127.0.24.4")
        registered(ra1, a)
        ra2.var.clear()
        registered(rb, b)
        a.tcp(1000, 1)
        b.tcp(2000, 1)
        assert [p.index for p in collect(ra1.tcp, 1)] == [1000]
        assert [p.index for p in collect(ra2.tcp, 1)] == [1000]
        assert [p.index for p in collect(rb.tcp, 1)] == [2000]
        assert ra1.tcp.try_recv() is None and rb.tcp.try_recv() is None


def test_index_rules_and_connected_flag(sender):
    r = receiver(connection_timeout_secs=60.0)
    assert not r.is_connected()
    registered(r, sender, "tcp")
    for index in (10, 10, 9, 11):
        sender.tcp(1000 + index, 1000 + index, x=float(index))
    assert [p.x for p in collect(r.tcp, 3)] == [10.0, 10.0, 11.0]
    assert r.tcp.wait_for(0.05) is None
    assert r.is_connected()


def test_clock_wrap_places_packets_in_their_epochs(sender):
    r = receiver()
    registered(r, sender)
    ch = r.joint
    sender.joint(50_000, 0xFFFFFF00)
    first = ch.wait_for(WAIT)
    assert ch.received_at(first) is not None
    before = time.time()
    sender.joint(50_001, 256)
    second = ch.wait_for(WAIT)
    t1, t2 = ch.received_at(first), ch.received_at(second)
    # Both are placed with the newest offset: exactly 512 microseconds apart
    # across the wrap (without it the first would lie 71 minutes later).
    assert round((t2 - t1) * 1e6) == 512
    assert before - 1 < t2 < time.time() + 1


def test_received_at_before_any_packet_and_wrong_class(sender):
    r = receiver()
    registered(r, sender)
    sender.tcp(100, 0)
    p = r.tcp.wait_for(WAIT)
    with pytest.raises(TypeError, match="packet"):
        r.joint.received_at(p)
    # The joint stream has accepted nothing yet.
    sender.var(100, 0)
    v = r.var.wait_for(WAIT)
    r2 = receiver()
    with pytest.raises(TypeError):
        r2.var.received_at(p)
    assert r2.var.received_at(v) is None
    now = time.time()
    assert abs(r.tcp.received_at(p) - now) < 5


# ---- channels -----------------------------------------------------------------


def test_drop_oldest_and_shared_views(sender):
    r = receiver(packet_buffer_size=2)
    registered(r, sender, "tcp")
    view1, view2 = r.tcp, r.tcp
    assert view1 is not view2
    for i in (1, 2, 3):
        sender.tcp(1000 + i, i)
    flushed(r, sender)
    assert [p.index for p in view1.recv_all()] == [1002, 1003]
    assert view2.recv_all() == []
    sender.tcp(1004, 4)
    assert view2.wait_for(WAIT).index == 1004
    assert view1.try_recv() is None
    sender.tcp(1005, 5)
    flushed(r, sender)
    view2.clear()
    assert view1.try_recv() is None
    assert hspo.HspoChannel[hspo.VariablesPacket].__args__ == (hspo.VariablesPacket,)


def test_capacity_zero_is_a_rendezvous(sender):
    r = receiver(packet_buffer_size=0)
    ch = r.var
    # Registration probe: only a waiting reader gets a packet.
    deadline = time.monotonic() + WAIT
    index = 0
    got = None
    while got is None and time.monotonic() < deadline:
        index += 1
        threading.Timer(0.01, sender.var, (index, index)).start()
        got = ch.wait_for(0.2)
    assert got is not None
    sender.var(index + 1, 0)
    flushed(r, sender)
    assert ch.try_recv() is None and ch.wait_for(0) is None
    threading.Timer(0.05, sender.var, (index + 2, 0)).start()
    assert ch.wait_for(WAIT).index == index + 2


def test_wait_for_zero_returns_buffered_packet_at_once(sender):
    r = receiver()
    registered(r, sender)
    assert r.var.wait_for(0) is None
    sender.var(500, 0)
    assert collect(r.var, 1)[0].index == 500
    sender.var(501, 0)
    flushed(r, sender)
    assert r.var.wait_for(0).index == 501


# ---- lifecycle ----------------------------------------------------------------


def test_receiver_needs_a_broker_and_valid_address():
    hspo.initialize_broker(f"{BROKER_HOST}:0")
    hspo.destroy_broker(wait_for_thread=False)
    hspo.destroy_broker()
    assert hspo.has_broker_errored() is False
    with pytest.raises(RuntimeError, match=NOT_INITIALIZED):
        hspo.HspoReceiver("127.0.24.1")


class FivePacked:
    packed = b"12345"


@pytest.mark.parametrize(
    "address, error, text",
    [(FivePacked(), ValueError, "invalid packed length"),
     ("10.0.0.1:80", ValueError, None),
     ("localhost", ValueError, None),
     (42, TypeError, None)])
def test_bad_receiver_addresses(broker, address, error, text):
    with pytest.raises(error, match=text):
        hspo.HspoReceiver(address)


def test_ipv6_receiver_and_listener():
    port = free_port()
    hspo.initialize_broker(f"[::1]:{port}")
    try:
        r = hspo.HspoReceiver(ipaddress.IPv6Address("::1"))
        with HspoSender("::1", ("::1", port)) as s:
            registered(r, s)
    finally:
        hspo.destroy_broker()


def test_dual_stack_listener_routes_ipv4_senders_to_ipv4_receivers():
    # On an IPv6 wildcard the kernel reports IPv4 senders as ::ffff:a.b.c.d;
    # a receiver named by the IPv4 address still gets their packets.
    port = free_port()
    hspo.initialize_broker(f"[::]:{port}")
    try:
        r = hspo.HspoReceiver("127.0.24.10")
        with HspoSender("127.0.24.10", (BROKER_HOST, port)) as s:
            registered(r, s)
    finally:
        hspo.destroy_broker()


@pytest.mark.parametrize("listen_on", ["localhost:5000", "10.0.0.1", "127.0.24.200:65536", "[::1]5000", ""])
def test_bad_listen_address(listen_on):
    with pytest.raises(ValueError, match="Invalid SocketAddr format for listen_on"):
        hspo.initialize_broker(listen_on)


def test_argument_types():
    with pytest.raises(TypeError, match="listen_on"):
        hspo.initialize_broker(5000)
    with pytest.raises(TypeError, match="thread_config"):
        hspo.initialize_broker("127.0.24.200:1", thread_config=1)
    with pytest.raises(TypeError, match="wait_for_thread"):
        hspo.destroy_broker(1)


def test_initialize_twice_keeps_the_first_broker(broker):
    hspo.initialize_broker("127.0.24.201:1", ThreadConfig())
    with HspoSender("127.0.24.5", broker) as s:
        registered(hspo.HspoReceiver("127.0.24.5"), s)


def test_bind_failure_raises_and_logs(python_subprocess):
    code = f"""
import socket
from _korvane_core import hspo
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("{BROKER_HOST}", 0))
try:
    hspo.initialize_broker("{BROKER_HOST}:%d" % s.getsockname()[1])
except RuntimeError as e:
    print(e)
print(hspo.has_broker_errored())
"""
    p = python_subprocess(code)
    assert p.stdout.decode().splitlines() == [NOT_INITIALIZED, "False"]
    assert "HSPO broker thread exited with error: Failed to bind socket" in p.stderr.decode()


def test_destroy_logs_and_ends_the_streams(python_subprocess):
    code = f"""
from _korvane_core import hspo, set_log_level, LogLevel
set_log_level(LogLevel.Info)
hspo.initialize_broker("{BROKER_HOST}:0")
r = hspo.HspoReceiver("127.0.24.6")
hspo.destroy_broker()
hspo.destroy_broker()
print(r.tcp.wait_for(5.0), r.is_connected())
try:
    hspo.HspoReceiver("127.0.24.6")
except RuntimeError:
    print("refused")
"""
    p = python_subprocess(code)
    assert p.stdout.decode().splitlines() == ["None False", "refused"]
    messages = [line.split("] ", 1)[1] for line in p.stderr.decode().splitlines() if "] " in line]
    assert messages == [
        f"Initializing HSPO broker on {BROKER_HOST}:0",
        "HSPO broker initialized",
        "HSPO registering receiver for 127.0.24.6 (buffer_size=128)",
        "Destroying HSPO broker",
        "HSPO broker thread exited cleanly",
    ]


# ---- mended faults -------------------------------------------------------------


@pytest.mark.parametrize("bad", [-1.0, float("nan"), float("inf"), 2.0**64])
def test_bad_time_outs_raise_value_error(broker, bad):
    with pytest.raises(ValueError, match="connection_timeout_secs"):
        hspo.HspoReceiver("127.0.24.1", connection_timeout_secs=bad)
    r = hspo.HspoReceiver("127.0.24.1")
    with pytest.raises(ValueError, match="timeout_secs"):
        r.tcp.wait_for(bad)


def test_is_connected_cleared_by_destroy(broker):
    with HspoSender("127.0.24.7", broker) as s:
        r = hspo.HspoReceiver("127.0.24.7", connection_timeout_secs=60.0)
        registered(r, s)
        assert r.is_connected()
        hspo.destroy_broker()
        assert not r.is_connected()


def wait_until(predicate):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return False


def test_restarted_controller_is_accepted_after_silence(sender):
    r = hspo.HspoReceiver("127.0.24.1", connection_timeout_secs=0.5)
    registered(r, sender, "tcp")
    sender.tcp(100_000, 1)
    assert r.tcp.wait_for(WAIT).index == 100_000
    sender.tcp(5, 2)  # a late packet while connected: refused
    assert r.tcp.wait_for(0.05) is None
    assert wait_until(lambda: not r.is_connected())
    sender.tcp(0, 3)  # the controller restarted its count
    assert r.tcp.wait_for(WAIT).index == 0
    sender.tcp(1, 4)
    assert r.tcp.wait_for(WAIT).index == 1


def test_index_fall_beyond_half_the_range_restarts_the_stream(sender):
    r = hspo.HspoReceiver("127.0.24.1", connection_timeout_secs=60.0)
    registered(r, sender, "tcp")
    sender.tcp(0xFFFFFFF0, 1)
    sender.tcp(0x7FFFFFF0, 2)  # fell by exactly half: a late packet
    sender.tcp(3, 3)  # fell by more: the count started again
    assert [p.index for p in collect(r.tcp, 2)] == [0xFFFFFFF0, 3]


def test_wait_for_lets_other_threads_run_and_signals_interrupt_it(broker):
    r = hspo.HspoReceiver("127.0.24.8")
    ticks = []
    t = threading.Thread(target=lambda: [ticks.append(time.sleep(0.01)) for _ in range(20)])
    t.start()
    assert r.tcp.wait_for(0.3) is None
    t.join()
    assert len(ticks) == 20

    class Interrupted(Exception):
        pass

    def handler(signum, frame):
        raise Interrupted

    old = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        with pytest.raises(Interrupted):
            r.tcp.wait_for(30.0)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
