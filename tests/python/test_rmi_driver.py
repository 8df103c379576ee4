"""The RMI driver against the fake controller over real loopback sockets:
configuration, handshake, the connection thread's pairing and flow control,
handles and the handle queue."""
import contextlib
import gc
import ipaddress
import itertools
import json
import math
import os
import select
import signal
import socket
import stat
import struct
import threading
import time

import pytest

from _korvane_core import rmi
from blocking_helpers import Interrupted, interrupted, ticking
from fakes.rmi_controller import HANDSHAKE_PORT, FakeRmiController
from loopback import free_hosts

# This file's fakes bind 127.0.21.x, each an address whose handshake port is free.
_addresses = free_hosts("127.0.21", HANDSHAKE_PORT)


def loopback():
    return next(_addresses)


@pytest.fixture
def fake():
    f = FakeRmiController(loopback()).start()
    yield f
    f.stop()


def connect(fake, **config):
    driver = rmi.RmiDriver(rmi.RmiDriverConfig(fake.host, **config))
    driver.connect()
    return driver


NOT_FULFILLED = "^Response has not been fulfilled yet$"
DISCONNECTED = "^Fanuc appears to be disconnected$"


# ---- configuration ----

def test_config_defaults_and_properties():
    c = rmi.RmiDriverConfig("127.0.1.1")
    assert (c.address, c.expected_major_version, c.software_options, c.buffer_cnt, c.timeout_secs) == (
        "127.0.1.1", 7, [], 8, 2.0)
    c.timeout_secs = 1.5
    assert c.timeout_secs == 1.5
    c.address = "::1"
    assert c.address == "::1"
    c.software_options = [rmi.SoftwareOptions.R921]
    assert c.software_options == [rmi.SoftwareOptions.R921]
    c2 = rmi.RmiDriverConfig(ipaddress.ip_address("10.0.0.7"), 5, [rmi.SoftwareOptions.R640], 3, 1)
    assert (c2.address, c2.expected_major_version, c2.software_options, c2.buffer_cnt, c2.timeout_secs) == (
        "10.0.0.7", 5, [rmi.SoftwareOptions.R640], 3, 1.0)


@pytest.mark.parametrize("kwargs, exc, text", [
    ({"buffer_cnt": 0, "timeout_secs": -1.0}, RuntimeError, "buffer_cnt must be at least 1"),
    ({"timeout_secs": 0.0}, RuntimeError, "timeout_secs must be positive"),
    ({"timeout_secs": -1.0}, RuntimeError, "timeout_secs must be positive"),
    ({"timeout_secs": math.nan}, RuntimeError, "timeout_secs must be positive"),
    ({"timeout_secs": 1e-12}, RuntimeError, "timeout_secs must be positive"),
    ({"timeout_secs": math.inf}, ValueError, "timeout_secs is too large"),
    ({"buffer_cnt": 256}, OverflowError, None),
    ({"expected_major_version": "7"}, TypeError, "argument 'expected_major_version'"),
    ({"software_options": "R921"}, TypeError, "argument 'software_options'"),
    ({"software_options": [1]}, TypeError,
     "^argument 'software_options': 'int' object is not an instance of 'SoftwareOptions'$"),
])
def test_config_constructor_refusals(kwargs, exc, text):
    with pytest.raises(exc, match=text) as info:
        rmi.RmiDriverConfig("127.0.1.1", **kwargs)
    if exc is RuntimeError:
        assert str(info.value).startswith("Rmi packet structure error: ")


@pytest.mark.parametrize("name, value, exc, text", [
    ("timeout_secs", 0.0, RuntimeError, "Rmi packet structure error: Timeout must be positive"),
    ("timeout_secs", math.nan, RuntimeError, "Rmi packet structure error: Timeout must be positive"),
    ("buffer_cnt", 0, RuntimeError, "Rmi packet structure error: buffer_cnt must be at least 1"),
    ("address", "1.2.3.256", RuntimeError, "Rmi packet structure error: Invalid IP address: "),
    ("address", ipaddress.ip_address("10.0.0.1"), TypeError, "address"),
    ("software_options", None, TypeError, "software_options"),
])
def test_config_setter_refusals_keep_the_old_value(name, value, exc, text):
    c = rmi.RmiDriverConfig("127.0.1.1")
    before = getattr(c, name)
    with pytest.raises(exc, match=None) as info:
        setattr(c, name, value)
    assert text in str(info.value)
    assert getattr(c, name) == before


def test_address_that_is_no_address():
    with pytest.raises(ValueError, match="Invalid IP address"):
        rmi.RmiDriverConfig("robot.local")


def test_config_changed_after_driver_creation_does_not_reach_it(fake):
    config = rmi.RmiDriverConfig(fake.host)
    driver = rmi.RmiDriver(config)
    config.address = "127.0.0.0"  # nothing listens there
    driver.connect()
    assert driver.is_connected()


# ---- handshake ----

def test_handshake_bytes_version_and_connect_response():
    with FakeRmiController(loopback(), major=5, minor=3) as f:
        driver = rmi.RmiDriver(rmi.RmiDriverConfig(f.host, expected_major_version=5))
        assert driver.version() is None
        reply = driver.connect()
        assert f.handshake_lines == ['{"Communication":"FRC_Connect"}\r\n']
        assert (reply.error_id, reply.port_number, reply.major_version, reply.minor_version) == (
            0, f.session_port, 5, 3)
        assert driver.version() == (5, 3)
        assert driver.is_connected() and not driver.has_connection_errored()
        driver.disconnect()
        assert driver.version() is None


def _two_lines(port):
    line = f'{{"Communication":"FRC_Connect","ErrorID":0,"PortNumber":{port},"MajorVersion":7,"MinorVersion":1}}'
    return (line + "\r\n" + line + "\r\n").encode()


@pytest.mark.parametrize("reply, exc, text", [
    (_two_lines, RuntimeError,
     r"^Rmi packet structure error: Expected single response from FRC_Connect, got: Multiple\(\[\"\{"),
    (b"", RuntimeError, "^Rmi packet structure error: Expected single response from FRC_Connect, got: None$"),
    (b"\xff\xfe\r\n", UnicodeDecodeError, "Failed to parse RMI string"),
    (b'{"ErrorID":0}\r\n', RuntimeError, "^JSON error: missing field `PortNumber`"),
    (b'{"ErrorID":2556929,"PortNumber":1,"MajorVersion":7,"MinorVersion":0}\r\n', RuntimeError,
     r"^Fanuc returned error#: Internal System Error\. \(2556929\)$"),
    (b'{"ErrorID":0,"PortNumber":1,"MajorVersion":6,"MinorVersion":9}\r\n', RuntimeError,
     "^Failed to initialize: Robot major version 6 is lower than expected 7$"),
])
def test_handshake_failures(reply, exc, text):
    with FakeRmiController(loopback(), handshake_reply=reply) as f:
        driver = rmi.RmiDriver(rmi.RmiDriverConfig(f.host, timeout_secs=2.0))
        with pytest.raises(exc, match=text):
            driver.connect()
        assert not driver.is_connected() and driver.version() is None


def test_major_version_compared_whole():
    # 263 is 7 in its low byte: the whole number counts, and it is higher.
    with FakeRmiController(loopback(), major=263, minor=4) as f:
        assert connect(f).version() == (263, 4)
    with FakeRmiController(loopback(), major=6) as f:
        with pytest.raises(RuntimeError, match="lower than expected 7"):
            connect(f)


def test_handshake_reply_in_two_segments_is_read_whole():
    with FakeRmiController(loopback()) as f:
        line = (f'{{"Communication":"FRC_Connect","ErrorID":0,"PortNumber":{f.session_port},'
                f'"MajorVersion":7,"MinorVersion":0}}\r\n').encode()
        # The first part now, the rest a moment later: two TCP segments.
        f.handshake_reply = lambda port: line[:25]
        threading.Timer(0.1, lambda: f.handshake_rest(line[25:])).start()
        driver = rmi.RmiDriver(rmi.RmiDriverConfig(f.host))
        assert driver.connect().port_number == f.session_port


def test_silent_handshake_times_out_within_timeout_secs():
    with FakeRmiController(loopback()) as f:
        f.handshake_silent = True
        driver = rmi.RmiDriver(rmi.RmiDriverConfig(f.host, timeout_secs=0.3))
        start = time.monotonic()
        with pytest.raises(OSError, match="timed out waiting for the FRC_Connect reply"):
            driver.connect()
        assert time.monotonic() - start < 10  # not the system's own time-out of minutes


@contextlib.contextmanager
def full_backlog_listener(host, port=0):
    """A listener whose backlog is full: new connection attempts are dropped
    and never complete. Yields its port."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, port))
    listener.listen(0)
    fillers = []
    try:
        for _ in range(3):
            c = socket.socket()
            c.setblocking(False)
            c.connect_ex(listener.getsockname())
            fillers.append(c)
        time.sleep(0.05)
        yield listener.getsockname()[1]
    finally:
        for c in fillers:
            c.close()
        listener.close()


def test_handshake_connect_bounded_by_timeout_secs():
    # The connect would wait for the system's own time-out (minutes) otherwise.
    host = loopback()
    with full_backlog_listener(host, 16001):
        driver = rmi.RmiDriver(rmi.RmiDriverConfig(host, timeout_secs=0.3))
        start = time.monotonic()
        with pytest.raises(OSError, match="^connection timed out$"):
            driver.connect()
        assert time.monotonic() - start < 10  # not the system's own time-out of minutes


def test_connect_refused_and_connect_twice(fake):
    with pytest.raises(OSError, match="Connection refused"):
        rmi.RmiDriver(rmi.RmiDriverConfig(loopback())).connect()
    driver = connect(fake)
    with pytest.raises(RuntimeError, match="^Rmi packet structure error: Driver already started$"):
        driver.connect()
    assert driver.send(rmi.FrcConnect()).wait_timeout(5).error_id == 0


# ---- lifecycle ----

def test_disconnect_and_after(fake):
    driver = rmi.RmiDriver(rmi.RmiDriverConfig(fake.host))
    with pytest.raises(ConnectionError, match=DISCONNECTED):
        driver.disconnect()
    driver.connect()
    handle = driver.disconnect()
    assert fake.wait_for_lines(1) == ['{"Communication":"FRC_Disconnect"}']
    assert not driver.is_connected() and not driver.has_connection_errored()
    with pytest.raises(ConnectionError, match=DISCONNECTED):
        driver.send(rmi.FrcConnect())
    # The reply is not read: the handle ends with the connection, not never.
    with pytest.raises(ConnectionError, match=DISCONNECTED):
        handle.wait_timeout(5)
    assert handle.is_set()
    driver.connect()  # a new session
    assert driver.is_connected()


def test_lost_connection_ends_every_request(fake):
    driver = connect(fake, buffer_cnt=2)
    fake.auto_reply = False
    handles = [driver.send(rmi.FrcConnect()) for _ in range(4)]  # two in flight, two queued
    fake.wait_for_lines(2)
    fake.close_session()
    for h in handles:
        with pytest.raises(ConnectionError, match=DISCONNECTED):
            h.wait_timeout(5)
    assert not driver.is_connected()
    assert driver.has_connection_errored()
    with pytest.raises(ConnectionError, match=DISCONNECTED):
        driver.send(rmi.FrcConnect())
    # connect() releases the lost connection and connects anew.
    fake.auto_reply = True
    driver.connect()
    assert driver.is_connected() and not driver.has_connection_errored()
    assert driver.send(rmi.FrcConnect()).wait_timeout(5).error_id == 0
    with pytest.raises(RuntimeError, match="Driver already started"):
        driver.connect()


class _SessionsThatBreak:
    """A controller that hands out sessions at once, answers each request line
    at once (with an FRC_Reset reply, whatever it asked) and breaks its
    session when told: with a reset (RST) or a close, or when the client
    stops sending."""

    REPLY = b'{"Command":"FRC_Reset","ErrorID":0}\r\n'

    def __init__(self, host):
        self.host = host
        self._how = None
        self._stop = threading.Event()
        self._listeners = [socket.create_server((host, port)) for port in (HANDSHAKE_PORT, 0)]
        self.session_port = self._listeners[1].getsockname()[1]
        self._threads = [threading.Thread(target=self._serve, args=(listener, serve), daemon=True)
                         for listener, serve in zip(self._listeners, (self._handshake, self._session))]
        for t in self._threads:
            t.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._stop.set()
        for t in self._threads:
            t.join(5)
        for listener in self._listeners:
            listener.close()

    def break_session(self, how):
        self._how = how

    def _serve(self, listener, serve):
        listener.settimeout(0.05)
        while not self._stop.is_set():
            try:
                conn, _ = listener.accept()
            except TimeoutError:
                continue
            with conn:
                conn.settimeout(2)
                try:
                    serve(conn)
                except OSError:
                    pass

    def _handshake(self, conn):
        conn.recv(4096)  # the FRC_Connect line, in one piece on loopback
        conn.sendall(b'{"Communication":"FRC_Connect","ErrorID":0,"PortNumber":%d,'
                     b'"MajorVersion":7,"MinorVersion":0}\r\n' % self.session_port)

    def _session(self, conn):
        tail = b""
        readable = select.poll()
        readable.register(conn, select.POLLIN)
        while not self._stop.is_set():
            how, self._how = self._how, None
            if how == "reset":
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            if how:
                return
            if readable.poll(2):
                data = conn.recv(65536)
                if not data:
                    return
                *lines, tail = (tail + data).split(b"\r\n")
                conn.sendall(self.REPLY * len(lines))


def own_socket_to(host, port):
    """This process's own TCP socket connected to host:port, as a new socket
    object on a duplicate of its descriptor: shutting it down acts on the
    connection, closing it leaves the owner's descriptor open."""
    for name in os.listdir("/proc/self/fd"):
        try:
            if not stat.S_ISSOCK(os.fstat(int(name)).st_mode):
                continue
            fd = os.dup(int(name))
        except OSError:
            continue
        try:
            s = socket.socket(fileno=fd)
        except OSError:
            os.close(fd)
            continue
        try:
            if s.type == socket.SOCK_STREAM and s.getpeername()[:2] == (host, port):
                return s
        except OSError:
            pass
        s.close()
    raise LookupError(f"no socket of this process is connected to {host}:{port}")


@pytest.mark.parametrize("how, rounds", [
    ("own write refused", 20),  # the driver's sending side is shut down under it
    ("reset", 200),
    ("close", 200),
])
def test_a_request_ended_by_a_lost_connection_finds_it_lost_and_connect_goes_on(how, rounds):
    # Four threads poll until their requests end with the connection, as a
    # robot program does; each one whose request ends with a connection error
    # (of any class) looks at once: the connection is lost, and connect()
    # goes ahead. Whatever ends a thread is kept, so that a request that
    # ends otherwise (or never) fails the round.
    with _SessionsThatBreak(loopback()) as controller:
        driver = rmi.RmiDriver(rmi.RmiDriverConfig(controller.host))
        ended = []  # one per thread: (what ended it, is_connected() right after it)
        classes = set()

        def poll():
            try:
                while True:
                    driver.send(rmi.FrcReset()).wait_timeout(5)
            except Exception as e:
                ended.append((e, driver.is_connected()))

        for n in range(rounds):
            driver.connect()
            threads = [threading.Thread(target=poll) for _ in range(4)]
            for t in threads:
                t.start()
            time.sleep(0.001 * (1 + n % 10))
            if how == "own write refused":
                with own_socket_to(controller.host, controller.session_port) as s:
                    s.shutdown(socket.SHUT_WR)
            else:
                controller.break_session(how)
            for t in threads:
                t.join(10)
                assert not t.is_alive(), "a request never ended"
            assert len(ended) == len(threads), f"round {n}: {ended}"
            for error, connected in ended:
                assert isinstance(error, ConnectionError) and not connected, f"round {n}: {ended}"
            classes.update(type(error) for error, _ in ended)
            ended.clear()
    if how == "own write refused":
        # The request whose write met the shut-down side ends with what the write met.
        assert BrokenPipeError in classes


def test_dropping_a_connected_driver_sends_disconnect_and_returns(fake):
    driver = connect(fake, buffer_cnt=1)
    fake.auto_reply = False
    driver.send(rmi.FrcWaitTime(1))  # holds the only slot
    queued = driver.send(rmi.FrcWaitTime(1))
    fake.wait_for_lines(1)
    start = time.monotonic()
    del driver
    gc.collect()
    assert time.monotonic() - start < 3
    assert fake.wait_for_lines(2)[1] == '{"Communication":"FRC_Disconnect"}'
    with pytest.raises(ConnectionError):
        queued.wait_timeout(5)
    fake.wait_for_session_end()


def test_a_session_connection_that_never_comes_up_fails_connect_and_lets_other_threads_run():
    # The handshake names a port whose listener never accepts: connect waits
    # for it at most timeout_secs, other threads going on, and fails.
    host = "127.0.10.1"
    with full_backlog_listener(host) as stalled_port, FakeRmiController(host, handshake_reply=(
            '{"Communication":"FRC_Connect","ErrorID":0,"PortNumber":%d,"MajorVersion":7,"MinorVersion":0}\r\n'
            % stalled_port).encode()) as f:
        driver = rmi.RmiDriver(rmi.RmiDriverConfig(f.host, timeout_secs=0.5))
        with ticking() as ticks:
            with pytest.raises(OSError, match="^connection timed out$"):
                driver.connect()
        assert len(ticks) >= 5
        assert not driver.is_connected() and driver.version() is None


def test_methods_without_arguments_refuse_them():
    with FakeRmiController("127.0.10.2") as f:
        driver = connect(f)
        queue = rmi.RmiHandleQueue()
        queue.push(driver.send(rmi.FrcConnect()))
        table = {
            "RmiHandle": (queue.handles()[0], ["get", "wait", "is_set", "timestamp"]),
            "RmiHandleQueue": (queue, ["clear", "prune", "all_set", "handles", "responses", "wait_all",
                                       "wait_next", "raise_errors"]),
            "RmiDriver": (driver, ["is_connected", "has_connection_errored", "version", "send_full_reset",
                                   "disconnect"]),
        }
        for owner, (obj, names) in table.items():
            for name in names:
                with pytest.raises(TypeError, match=rf"^{owner}\.{name}\(\) takes 0 positional arguments but 1 was given$"):
                    getattr(obj, name)(1)
                with pytest.raises(TypeError, match=rf"^{owner}\.{name}\(\) got an unexpected keyword argument 'x'$"):
                    getattr(obj, name)(x=1)
        with pytest.raises(TypeError, match=r"^RmiHandleQueue\.__new__\(\) takes 0 positional arguments but 1 was given$"):
            rmi.RmiHandleQueue(1)
        assert driver.is_connected() and len(queue.handles()) == 1


def test_disconnect_passes_a_full_in_flight_window(fake):
    driver = connect(fake, buffer_cnt=1)
    fake.auto_reply = False
    first = driver.send(rmi.FrcWaitTime(1))
    never = [driver.send(rmi.FrcWaitTime(1)) for _ in range(3)]
    fake.wait_for_lines(1)
    driver.disconnect()
    lines = fake.wait_for_lines(2)
    assert lines == ['{"Instruction":"FRC_WaitTime","SequenceID":1,"Time":1.0}', '{"Communication":"FRC_Disconnect"}']
    time.sleep(0.1)
    assert len(fake.received) == 2  # the unsent requests are never written
    for h in [first] + never:
        with pytest.raises(ConnectionError):
            h.wait_timeout(5)


# ---- pairing and flow control ----

def test_in_flight_never_above_buffer_cnt(fake):
    driver = connect(fake, buffer_cnt=2)
    fake.auto_reply = False
    handles = [driver.send(rmi.FrcWaitTime(1)) for _ in range(5)]
    fake.wait_for_lines(2)
    time.sleep(0.1)
    assert len(fake.received) == 2
    fake.answer_pending(1)
    fake.wait_for_lines(3)
    fake.auto_reply = True
    fake.answer_pending()
    for h in handles:
        assert h.wait_timeout(5).error_id == 0
    assert fake.max_outstanding == 2


def test_in_flight_with_delayed_replies_and_many_requests(fake):
    driver = connect(fake, buffer_cnt=3)
    fake.reply_delay = 0.002
    handles = [driver.send(rmi.FrcWaitTime(0)) for _ in range(40)]
    for h in handles:
        h.wait_timeout(5)
    assert fake.max_outstanding <= 3


def _answer_with(fake, reply_line):
    fake.respond = lambda request, line: [reply_line]


@pytest.mark.parametrize("reply, exc, text", [
    (b'{"Communication":"FRC_Disconnect","ErrorID":2556929}\r\n', RuntimeError,
     r"^Fanuc returned error#: Internal System Error\. \(2556929\)$"),
    (b'{"Communication":"FRC_Disconnect","ErrorID":12345}\r\n', RuntimeError,
     r"^Fanuc returned error#: Unrecognized FANUC Error ID \(12345\)$"),
    (b'{"Communication":"FRC_SystemFault","SequenceID":4}\r\n', RuntimeError,
     "^Rmi system fault or terminate received$"),
    (b'{"Communication":"FRC_Terminate"}\r\n', RuntimeError, "^Rmi system fault or terminate received$"),
    (b'{"Communication":"FRC_Disconnect","ErrorID":0}x\r\n', RuntimeError, "^JSON error: trailing characters"),
    (b'{"Bogus":1}\r\n', RuntimeError,
     "^JSON error: data did not match any variant of untagged enum ResponsePacket$"),
])
def test_reply_outcomes(fake, reply, exc, text):
    driver = connect(fake)
    _answer_with(fake, reply)
    handle = driver.send(rmi.FrcDisconnect())
    for call in (lambda: handle.wait_timeout(5), handle.get, handle.wait):
        with pytest.raises(exc, match=text):
            call()
    assert handle.is_set()
    assert handle.timestamp() == pytest.approx(time.time(), abs=5)
    # The runner goes on: the next request is answered normally.
    fake.respond = None
    assert driver.send(rmi.FrcDisconnect()).wait_timeout(5).error_id == 0
    assert driver.is_connected()


@pytest.mark.parametrize("shape", ["split", "coalesce", "blank", "bad_utf8"])
def test_stream_shapes_pair_in_order(fake, shape):
    driver = connect(fake, buffer_cnt=3)
    numbers = itertools.count(1)

    def reply(request, line):
        # A multi-byte character, so that a split may fall inside it.
        body = (b'{"Communication":"FRC_Connect","ErrorID":0,"PortNumber":%d,"MajorVersion":7,"MinorVersion":0,'
                b'"x":"\xc3\xa9\xc3\xa9\xc3\xa9"}\r\n' % next(numbers))
        # Blank lines consume no request; a line of bad UTF-8 is dropped alone.
        extra = {"blank": [b"\r\n  \r\n\r\n"], "bad_utf8": [b'{"x":"\xff"}\r\n']}.get(shape, [])
        return extra + [body]
    fake.respond = reply
    fake.split_replies = shape == "split"
    fake.coalesce = 3 if shape == "coalesce" else 1
    handles = [driver.send(rmi.FrcConnect()) for _ in range(3)]
    assert [h.wait_timeout(5).port_number for h in handles] == [1, 2, 3]
    assert driver.is_connected()


def test_line_with_nothing_in_flight_is_dropped(fake):
    driver = connect(fake)
    fake.wait_for_session()
    fake.send_raw(b'{"Communication":"FRC_Disconnect","ErrorID":7}\r\n')
    time.sleep(0.1)
    assert driver.send(rmi.FrcDisconnect()).wait_timeout(5).error_id == 0


# ---- handles ----

def test_handle_before_the_reply(fake):
    driver = connect(fake)
    fake.auto_reply = False
    handle = driver.send(rmi.FrcConnect())
    with pytest.raises(RuntimeError, match=NOT_FULFILLED):
        handle.get()
    assert not handle.is_set() and handle.timestamp() is None
    with pytest.raises(RuntimeError, match="^Operation timed out$"):
        handle.wait_timeout(0.0)
    for bad in (-1.0, math.nan, math.inf):
        with pytest.raises(ValueError, match="timeout_secs"):
            handle.wait_timeout(bad)
    with pytest.raises(TypeError, match="timeout_secs"):
        handle.wait_timeout("1")
    threading.Timer(0.2, fake.answer_pending).start()
    reply = handle.wait()  # without limit
    assert type(reply) is rmi.FrcConnectResponse
    assert handle.timestamp() == pytest.approx(time.time(), abs=5)
    assert rmi.RmiHandle[rmi.FrcConnectResponse].__origin__ is rmi.RmiHandle


def test_wait_releases_the_interpreter(fake):
    driver = connect(fake)
    fake.auto_reply = False
    handle = driver.send(rmi.FrcConnect())
    with ticking() as ticks:
        with pytest.raises(RuntimeError, match="timed out"):
            handle.wait_timeout(0.5)
    assert len(ticks) >= 10


@pytest.mark.parametrize("blocking", ["wait", "connect", "wait_all", "send_full_reset"])
def test_blocking_call_lets_other_threads_run_and_ends_on_a_signal(fake, blocking):
    # Nothing ever answers: each call would wait without limit (connect for 30 s).
    if blocking == "connect":
        fake.handshake_silent = True
        call = rmi.RmiDriver(rmi.RmiDriverConfig(fake.host, timeout_secs=30)).connect
    else:
        driver = connect(fake)
        fake.auto_reply = False
        if blocking == "wait":
            call = driver.send(rmi.FrcConnect()).wait
        elif blocking == "wait_all":
            queue = rmi.RmiHandleQueue()
            for _ in range(2):
                queue.push(driver.send(rmi.FrcDisconnect()))
            call = queue.wait_all
        else:
            call = driver.send_full_reset
    start = time.monotonic()
    # A real SIGINT, as Ctrl-C sends it (its handler raises Interrupted instead).
    with ticking() as ticks, interrupted(after=0.5, signum=signal.SIGINT), pytest.raises(Interrupted):
        call()
    assert time.monotonic() - start < 5
    assert len(ticks) >= 10
    if blocking == "send_full_reset":
        # It was waiting for the first reset's reply, and went no further.
        assert fake.wait_for_lines(1) == ['{"Command":"FRC_Reset"}']
        time.sleep(0.1)
        assert len(fake.received) == 1


# ---- send with foreign objects ----

class _Raising:
    """A response class whose conversion fails."""

    @staticmethod
    def from_response_packet(packet):
        raise LookupError("cannot convert")


class _Request:
    def into_send_packet(self):
        return rmi.FrcDisconnect().into_send_packet()

    @staticmethod
    def counterpart_typeinfo():
        return _Raising


class _NotAPacket(_Request):
    def into_send_packet(self):
        return 42


def test_send_with_foreign_objects(fake):
    driver = connect(fake)
    with pytest.raises(TypeError, match="not an instance of 'SendPacket'"):
        driver.send(_NotAPacket())
    with pytest.raises(AttributeError):
        driver.send(object())
    handle = driver.send(_Request())
    with pytest.raises(LookupError, match="cannot convert"):
        handle.wait_timeout(5)


# ---- handle queue ----

def test_queue_basics(fake):
    q = rmi.RmiHandleQueue()
    assert q.all_set() and q.responses() == [] and q.wait_all() == [] and q.handles() == []
    with pytest.raises(RuntimeError, match=NOT_FULFILLED):
        q.wait_next()
    with pytest.raises(ValueError, match="^Cannot convert packet to Python object without a known type$"):
        q.packet_into_py(rmi.ResponsePacket.Communication(
            rmi.CommunicationResponse.FrcTerminate(rmi.FrcTerminateResponse())))
    driver = connect(fake)
    q.push(driver.send(rmi.FrcDisconnect()))
    with pytest.raises(TypeError, match="^Mismatched response handle types: expected FrcDisconnectResponse, "
                                        "got FrcConnectResponse$"):
        q.push(driver.send(rmi.FrcConnect()))
    q.clear()
    with pytest.raises(TypeError, match="Mismatched"):
        q.push(driver.send(rmi.FrcConnect()))
    assert q.handles() == []


def test_queue_waits_and_errors(fake):
    driver = connect(fake)
    fake.auto_reply = False
    q = rmi.RmiHandleQueue()
    for _ in range(3):
        q.push(driver.send(rmi.FrcDisconnect()))
    assert q.responses() == [] and not q.all_set()
    with pytest.raises(RuntimeError, match="^Operation timed out$"):
        start = time.monotonic()
        q.wait_all_timeout(1.5)
    assert time.monotonic() - start < 3.5  # one deadline for all entries, not 1.5 s each
    q.raise_errors()  # (unset, ...): nothing to raise
    replies = iter([None, [b'{"Communication":"FRC_Disconnect","ErrorID":2556930}\r\n']])
    fake.respond = lambda request, line: next(replies)
    fake.answer_pending(2)  # first fine, second an error, third never answered
    assert type(q.handles()[0].wait_timeout(5)) is rmi.FrcDisconnectResponse
    start = time.monotonic()
    with pytest.raises(RuntimeError, match=r"Invalid UTool Number\. \(2556930\)"):
        q.wait_all_timeout(5)
    assert time.monotonic() - start < 4  # the third is not waited on
    with pytest.raises(RuntimeError, match="Invalid UTool Number"):
        q.raise_errors()
    assert len(q.responses()) == 1
    q.prune()
    handles = q.handles()
    assert len(handles) == 1 and not handles[0].is_set()
    fake.respond = None
    threading.Timer(0.1, fake.answer_pending).start()
    assert type(q.wait_next()) is rmi.FrcDisconnectResponse
    assert handles[0].is_set() and handles[0].timestamp() == q.handles()[0].timestamp()
    with pytest.raises(RuntimeError, match=NOT_FULFILLED):
        q.wait_next()


def test_queue_raises_a_failed_conversion(fake):
    driver = connect(fake)
    q = rmi.RmiHandleQueue()
    q.push(driver.send(_Request()))
    with pytest.raises(LookupError):
        q.wait_all()
    with pytest.raises(LookupError):
        q.responses()
    for bad in (-0.5, math.nan):
        with pytest.raises(ValueError):
            q.wait_all_timeout(bad)


# ---- instructions ----

def test_instruction_numbering_and_lines():
    with FakeRmiController(loopback(), major=3) as f:
        driver = connect(f, expected_major_version=3)
        first = driver.send(rmi.FrcWaitTime(0.5)).wait_timeout(5)
        assert (type(first), first.sequence_id, first.error_id) == (rmi.FrcWaitTimeResponse, 1, 0)
        driver.send(rmi.FrcConnect()).wait_timeout(5)  # not an instruction: takes no id
        # Refused by the gates (FRC_Call needs major version 4): takes no id either.
        with pytest.raises(RuntimeError, match="^Rmi feature gate validation error: "):
            driver.send(rmi.FrcCall("PROG"))
        assert driver.send(rmi.FrcWaitDIN(3, rmi.OnOff.ON)).wait_timeout(5).sequence_id == 2
        assert f.wait_for_lines(3) == [
            '{"Instruction":"FRC_WaitTime","SequenceID":1,"Time":0.5}',
            '{"Communication":"FRC_Connect"}',
            '{"Instruction":"FRC_WaitDIN","SequenceID":2,"PortNumber":3,"PortValue":"ON"}',
        ]
        driver.disconnect()
        driver.connect()
        assert driver.send(rmi.FrcWaitTime(0.1)).wait_timeout(5).sequence_id == 1


def test_instruction_error_id_and_refused_send_on_unconnected_driver(fake):
    driver = rmi.RmiDriver(rmi.RmiDriverConfig(fake.host))
    with pytest.raises(ConnectionError, match=DISCONNECTED):
        driver.send(rmi.FrcWaitTime(0.1))
    driver.connect()
    fake.error_ids = {"FRC_WaitTime": 2556948}
    with pytest.raises(RuntimeError, match=r"^Fanuc returned error#: Invalid RMI Instruction\. \(2556948\)$"):
        driver.send(rmi.FrcWaitTime(0.1)).wait_timeout(5)
    # The first instruction after connect still had id 1 (the refused send took none).
    assert fake.requests()[0]["SequenceID"] == 1


def test_disconnect_never_splits_a_partly_written_line(fake):
    driver = connect(fake)
    # A line far larger than the socket buffers goes out in parts.
    name = "P" * 8_000_000
    driver.send(rmi.FrcCall(name))
    fake.wait_for_bytes(1, timeout=20)  # the line is partly on the wire
    driver.disconnect()
    lines = fake.wait_for_lines(2, timeout=20)
    assert len(lines) == 2
    assert lines[0] == '{"Instruction":"FRC_Call","SequenceID":1,"ProgramName":"%s"}' % name
    assert lines[1] == '{"Communication":"FRC_Disconnect"}'


# ---- replies out of request order, as a controller sends them ----

ABORTED = "^Instruction aborted before the controller answered it$"
FAULT = "^Rmi system fault or terminate received$"
TIMED_OUT = "^Operation timed out$"


@pytest.fixture
def controller():
    """A fake that answers commands at once and instructions as they complete,
    and runs them only after FRC_Initialize, as a controller does."""
    f = FakeRmiController(loopback(), controller=True).start()
    yield f
    f.stop()


def still_waiting(*handles):
    for h in handles:
        with pytest.raises(RuntimeError, match=TIMED_OUT):
            h.wait_timeout(0.05)


def initialized(fake, **config):
    """A driver connected to `fake`, its controller initialised."""
    driver = connect(fake, **config)
    assert type(driver.send(rmi.FrcInitialize()).wait_timeout(2.0)) is rmi.FrcInitializeResponse
    return driver


def sequence_ids(fake):
    return [r.get("SequenceID") for r in fake.requests() if "Instruction" in r]


@pytest.mark.parametrize("end, disconnect_first", [
    ("the controller closes", False),
    ("the controller closes", True),
    ("FRC_Terminate, then the controller closes", False),
])
def test_after_a_lost_connection_connect_goes_on_in_a_new_session(controller, end, disconnect_first):
    driver = initialized(controller)
    for _ in range(3):
        driver.send(rmi.FrcWaitTime(0.0)).wait_timeout(2.0)
    if end == "the controller closes":
        controller.close_session()
    else:
        controller.push_terminate(close=True)
    deadline = time.monotonic() + 5
    while driver.is_connected():
        assert time.monotonic() < deadline, "the driver never saw the connection end"
        time.sleep(0.01)
    with pytest.raises(ConnectionError, match=DISCONNECTED):
        driver.send(rmi.FrcGetStatus())
    if disconnect_first:
        with pytest.raises(ConnectionError, match=DISCONNECTED):
            driver.disconnect()
        assert driver.version() is None
    driver.connect()
    # A new session: the controller runs instructions again only after
    # FRC_Initialize, numbered from 1 (it refuses any other number).
    assert type(driver.send(rmi.FrcGetStatus()).wait_timeout(2.0)) is rmi.FrcGetStatusResponse
    assert type(driver.send(rmi.FrcInitialize()).wait_timeout(2.0)) is rmi.FrcInitializeResponse
    assert driver.send(rmi.FrcWaitTime(0.0)).wait_timeout(2.0).sequence_id == 1
    assert controller.sessions == 2 and sequence_ids(controller) == [1, 2, 3, 1]


def test_commands_pass_a_full_motion_buffer_and_an_abort_cancels_what_came_before_it(controller):
    driver = initialized(controller, buffer_cnt=8)
    motions = [driver.send(rmi.FrcWaitTime(10.0)) for _ in range(12)]  # four held back by the window
    controller.wait_for_buffered(8)
    status = driver.send(rmi.FrcGetStatus()).wait_timeout(2.0)
    assert type(status) is rmi.FrcGetStatusResponse and status.error_id == 0
    assert type(driver.send(rmi.FrcReadJointAngles()).wait_timeout(2.0)) is rmi.FrcReadJointAnglesResponse
    still_waiting(*motions)
    abort = driver.send(rmi.FrcAbort())
    initialize = driver.send(rmi.FrcInitialize())  # at once, without waiting for the abort
    assert type(abort.wait_timeout(2.0)) is rmi.FrcAbortResponse
    assert type(initialize.wait_timeout(2.0)) is rmi.FrcInitializeResponse
    # The written ones and the held ones end alike; the held ones never run.
    for h in motions:
        with pytest.raises(RuntimeError, match=ABORTED):
            h.wait_timeout(2.0)
    # Numbering starts again at the FRC_Initialize, and the controller takes it.
    assert driver.send(rmi.FrcWaitTime(0.0)).wait_timeout(2.0).sequence_id == 1
    assert sequence_ids(controller) == list(range(1, 9)) + [1]
    # A full reset works with a full window, and its replies come at once.
    [driver.send(rmi.FrcWaitTime(10.0)) for _ in range(8)]
    assert type(driver.send_full_reset().wait_timeout(2.0)) is rmi.FrcResetResponse


@pytest.mark.parametrize("buffer_cnt", [1, 8])
def test_an_abort_keeps_the_instructions_submitted_after_it(fake, buffer_cnt):
    # With a window of 1 the later instruction waits behind the first; with 8
    # it is written right after the abort, before the abort's reply.
    driver = connect(fake, buffer_cnt=buffer_cnt)
    fake.auto_reply = False
    before = driver.send(rmi.FrcWaitTime(1))
    abort = driver.send(rmi.FrcAbort())
    after = driver.send(rmi.FrcWaitTime(2))
    fake.wait_for_lines(2 if buffer_cnt == 1 else 3)
    fake.send_raw(b'{"Command":"FRC_Abort","ErrorID":0}\r\n')
    assert type(abort.wait_timeout(2.0)) is rmi.FrcAbortResponse
    with pytest.raises(RuntimeError, match=ABORTED):
        before.wait_timeout(2.0)
    fake.wait_for_lines(3)
    fake.send_raw(b'{"Instruction":"FRC_WaitTime","ErrorID":0,"SequenceID":2}\r\n')
    assert after.wait_timeout(2.0).sequence_id == 2
    assert [r.get("Time") for r in fake.requests() if "Instruction" in r] == [1, 2]


def test_an_answered_abort_ends_what_is_queued_before_it_and_what_is_queued_after_it_goes_on(fake):
    # A window of 1 keeps instructions and an FRC_Initialize queued on both
    # sides of the abort when its reply comes.
    driver = connect(fake, buffer_cnt=1)
    fake.auto_reply = False
    before = [driver.send(rmi.FrcWaitTime(t)) for t in (1, 2, 3)]  # 1 written, 2 and 3 queued
    initialize_before = driver.send(rmi.FrcInitialize())
    abort = driver.send(rmi.FrcAbort())
    after = [driver.send(rmi.FrcWaitTime(t)) for t in (4, 5)]  # numbered from the first FRC_Initialize
    initialize_after = driver.send(rmi.FrcInitialize())
    last = driver.send(rmi.FrcWaitTime(6))
    assert fake.wait_for_lines(2)[1] == '{"Command":"FRC_Abort"}'
    fake.send_raw(b'{"Command":"FRC_Abort","ErrorID":0}\r\n')
    assert type(abort.wait_timeout(2.0)) is rmi.FrcAbortResponse
    for h in [*before, initialize_before]:
        with pytest.raises(RuntimeError, match=ABORTED):
            h.wait_timeout(2.0)
    answers = [b'{"Instruction":"FRC_WaitTime","ErrorID":0,"SequenceID":1}\r\n',
               b'{"Instruction":"FRC_WaitTime","ErrorID":0,"SequenceID":2}\r\n',
               b'{"Command":"FRC_Initialize","ErrorID":0,"GroupMask":1}\r\n',
               b'{"Instruction":"FRC_WaitTime","ErrorID":0,"SequenceID":1}\r\n']
    for n, answer in enumerate(answers, start=3):
        fake.wait_for_lines(n)
        fake.send_raw(answer)
    assert [h.wait_timeout(2.0).sequence_id for h in (*after, last)] == [1, 2, 1]
    assert type(initialize_after.wait_timeout(2.0)) is rmi.FrcInitializeResponse
    assert fake.wait_for_lines(6)[2:] == [
        '{"Instruction":"FRC_WaitTime","SequenceID":1,"Time":4.0}',
        '{"Instruction":"FRC_WaitTime","SequenceID":2,"Time":5.0}',
        '{"Command":"FRC_Initialize"}',
        '{"Instruction":"FRC_WaitTime","SequenceID":1,"Time":6.0}',
    ]


def test_held_instructions_wait_for_the_abort_before_them_and_an_abort_refused_cancels_nothing(fake):
    driver = connect(fake, buffer_cnt=2)
    fake.auto_reply = False
    motions = [driver.send(rmi.FrcWaitTime(t)) for t in (1, 2, 3)]  # the third held back
    abort = driver.send(rmi.FrcAbort())
    fake.wait_for_lines(3)
    # A slot frees before the abort is answered: the held instruction, which
    # came before the abort, is not written behind it.
    fake.send_raw(b'{"Instruction":"FRC_WaitTime","ErrorID":0,"SequenceID":1}\r\n')
    assert motions[0].wait_timeout(2.0).sequence_id == 1
    with pytest.raises(TimeoutError):
        fake.wait_for_lines(4, timeout=0.2)
    # Refused, the abort cancels nothing: the held instruction goes out.
    fake.send_raw(b'{"Command":"FRC_Abort","ErrorID":2556941}\r\n')
    with pytest.raises(RuntimeError, match=r"\(2556941\)$"):
        abort.wait_timeout(2.0)
    assert fake.wait_for_lines(4)[3] == '{"Instruction":"FRC_WaitTime","SequenceID":3,"Time":3.0}'
    fake.send_raw(b'{"Instruction":"FRC_WaitTime","ErrorID":0,"SequenceID":3}\r\n'
                  b'{"Instruction":"FRC_WaitTime","ErrorID":0,"SequenceID":2}\r\n')
    assert [h.wait_timeout(2.0).sequence_id for h in motions[1:]] == [2, 3]


def test_numbering_starts_again_after_each_initialize(fake):
    driver = connect(fake)
    assert [driver.send(rmi.FrcWaitTime(0)).wait_timeout(2.0).sequence_id for _ in range(3)] == [1, 2, 3]
    driver.send(rmi.FrcInitialize()).wait_timeout(2.0)
    assert [driver.send(rmi.FrcWaitTime(0)).wait_timeout(2.0).sequence_id for _ in range(2)] == [1, 2]
    assert sequence_ids(fake) == [1, 2, 3, 1, 2]


def test_initialize_goes_out_once_the_instructions_before_it_are_answered(fake):
    # Written while 1 and 2 await their replies, the FRC_Initialize would put
    # SequenceIDs 1 and 2 in flight twice.
    driver = connect(fake)
    fake.auto_reply = False
    before = [driver.send(rmi.FrcWaitTime(t)) for t in (1, 2)]
    initialize = driver.send(rmi.FrcInitialize())
    after = [driver.send(rmi.FrcWaitTime(t)) for t in (3, 4)]  # numbered from 1, behind it
    driver.send(rmi.FrcGetStatus())  # passes the waiting FRC_Initialize
    assert fake.wait_for_lines(3)[2] == '{"Command":"FRC_GetStatus"}'
    fake.send_raw(b'{"Instruction":"FRC_WaitTime","ErrorID":0,"SequenceID":2}\r\n')
    assert before[1].wait_timeout(2.0).sequence_id == 2
    with pytest.raises(TimeoutError):
        fake.wait_for_lines(4, timeout=0.2)
    fake.send_raw(b'{"Instruction":"FRC_WaitTime","ErrorID":0,"SequenceID":1}\r\n')
    assert fake.wait_for_lines(6)[3:] == [
        '{"Command":"FRC_Initialize"}',
        '{"Instruction":"FRC_WaitTime","SequenceID":1,"Time":3.0}',
        '{"Instruction":"FRC_WaitTime","SequenceID":2,"Time":4.0}',
    ]
    fake.send_raw(b'{"Command":"FRC_Initialize","ErrorID":0,"GroupMask":1}\r\n'
                  b'{"Instruction":"FRC_WaitTime","ErrorID":0,"SequenceID":2}\r\n'
                  b'{"Instruction":"FRC_WaitTime","ErrorID":0,"SequenceID":1}\r\n')
    assert type(initialize.wait_timeout(2.0)) is rmi.FrcInitializeResponse
    assert [h.wait_timeout(2.0).sequence_id for h in before + after] == [1, 2, 1, 2]


def test_many_unanswered_polls_pass_a_waiting_initialize_in_order(fake):
    # A controller gone silent while the program polls on: the polls pile up
    # in flight, and the rules that hold the FRC_Initialize and the
    # instructions behind it back still hold, whatever their number.
    count = 10_000
    driver = connect(fake)
    fake.auto_reply = False
    motion = driver.send(rmi.FrcWaitTime(1))
    initialize = driver.send(rmi.FrcInitialize())
    after = [driver.send(rmi.FrcWaitTime(t)) for t in (2, 3)]
    polls = [driver.send(rmi.FrcReadDIN(port)) for port in range(1, count + 1)]
    lines = fake.wait_for_lines(1 + count, timeout=60)
    assert lines[0] == '{"Instruction":"FRC_WaitTime","SequenceID":1,"Time":1.0}'
    assert [json.loads(line)["PortNumber"] for line in lines[1:]] == list(range(1, count + 1))
    with pytest.raises(TimeoutError):
        fake.wait_for_lines(2 + count, timeout=0.2)
    fake.send_raw(b'{"Instruction":"FRC_WaitTime","ErrorID":0,"SequenceID":1}\r\n')
    assert motion.wait_timeout(2.0).sequence_id == 1
    assert fake.wait_for_lines(4 + count)[1 + count:] == [
        '{"Command":"FRC_Initialize"}',
        '{"Instruction":"FRC_WaitTime","SequenceID":1,"Time":2.0}',
        '{"Instruction":"FRC_WaitTime","SequenceID":2,"Time":3.0}',
    ]
    fake.send_raw(b'{"Command":"FRC_Initialize","ErrorID":0,"GroupMask":1}\r\n'
                  b'{"Instruction":"FRC_WaitTime","ErrorID":0,"SequenceID":2}\r\n')
    assert type(initialize.wait_timeout(2.0)) is rmi.FrcInitializeResponse
    assert after[1].wait_timeout(2.0).sequence_id == 2
    driver.disconnect()
    for h in (after[0], polls[0], polls[-1]):
        with pytest.raises(ConnectionError, match=DISCONNECTED):
            h.wait_timeout(5.0)


@pytest.mark.parametrize("abort_error_id", [0, 2556941])
def test_an_initialize_waits_for_the_outcome_of_an_abort_after_it(fake, abort_error_id):
    # Its instruction answered while the abort awaits its reply, the
    # FRC_Initialize would follow the abort on the wire, and run RMI again
    # after the program stopped it.
    driver = connect(fake)
    fake.auto_reply = False
    motion = driver.send(rmi.FrcWaitTime(1))
    initialize = driver.send(rmi.FrcInitialize())
    abort = driver.send(rmi.FrcAbort())
    fake.wait_for_lines(2)
    fake.send_raw(b'{"Instruction":"FRC_WaitTime","ErrorID":0,"SequenceID":1}\r\n')
    assert motion.wait_timeout(2.0).sequence_id == 1
    with pytest.raises(TimeoutError):
        fake.wait_for_lines(3, timeout=0.2)
    fake.send_raw(b'{"Command":"FRC_Abort","ErrorID":%d}\r\n' % abort_error_id)
    if abort_error_id:
        assert fake.wait_for_lines(3)[2] == '{"Command":"FRC_Initialize"}'
    else:
        with pytest.raises(RuntimeError, match=ABORTED):
            initialize.wait_timeout(2.0)
        driver.send(rmi.FrcGetStatus())
        assert fake.wait_for_lines(3)[2] == '{"Command":"FRC_GetStatus"}'


def test_a_refused_initialize_fails_alone_and_each_reply_reaches_its_instruction(controller):
    # The controller refuses the second FRC_Initialize and numbers on, so it
    # refuses the instructions numbered from 1 again; the earlier 1 to 3 run.
    driver = initialized(controller)
    old = [driver.send(rmi.FrcWaitTime(0.2)) for _ in range(3)]
    controller.error_ids = {"FRC_Initialize": 2556950}
    initialize = driver.send(rmi.FrcInitialize())
    new = [driver.send(rmi.FrcWaitTime(0.01)) for _ in range(3)]
    assert [h.wait_timeout(5.0).sequence_id for h in old] == [1, 2, 3]
    with pytest.raises(RuntimeError, match=r"\(2556950\)$"):
        initialize.wait_timeout(2.0)
    for h, error_id in zip(new, (2556957, 2556952, 2556952)):
        with pytest.raises(RuntimeError, match=rf"\({error_id}\)$"):
            h.wait_timeout(2.0)
    assert wire_order(controller) == ["FRC_Initialize", 1, 2, 3, "FRC_Initialize", 1, 2, 3]


def initialize_behind_a_full_window(controller, abort_error_id):
    """An FRC_Initialize and an instruction waiting behind eight instructions
    that the paused controller holds, then an FRC_Abort that it answers with
    `abort_error_id`."""
    driver = initialized(controller)
    controller.paused = True
    motions = [driver.send(rmi.FrcWaitTime(0.01)) for _ in range(8)]
    controller.wait_for_buffered(8)
    initialize = driver.send(rmi.FrcInitialize())
    after = driver.send(rmi.FrcWaitTime(0.01))
    if abort_error_id:
        controller.error_ids = {"FRC_Abort": abort_error_id}
    return driver, motions, initialize, after, driver.send(rmi.FrcAbort())


def test_an_answered_abort_ends_a_waiting_initialize(controller):
    driver, motions, initialize, after, abort = initialize_behind_a_full_window(controller, 0)
    assert type(abort.wait_timeout(2.0)) is rmi.FrcAbortResponse
    for h in [*motions, initialize, after]:
        with pytest.raises(RuntimeError, match=ABORTED):
            h.wait_timeout(2.0)
    # RMI stays stopped until the program initialises it again.
    assert type(driver.send(rmi.FrcInitialize()).wait_timeout(2.0)) is rmi.FrcInitializeResponse
    assert driver.send(rmi.FrcWaitTime(0)).wait_timeout(2.0).sequence_id == 1
    assert wire_order(controller) == ["FRC_Initialize", *range(1, 9), "FRC_Abort", "FRC_Initialize", 1]


def test_a_refused_abort_leaves_a_waiting_initialize_to_go_out_after_the_answers(controller):
    driver, motions, initialize, after, abort = initialize_behind_a_full_window(controller, 2556941)
    with pytest.raises(RuntimeError, match=r"\(2556941\)$"):
        abort.wait_timeout(2.0)
    still_waiting(initialize, after)
    controller.paused = False
    assert [h.wait_timeout(5.0).sequence_id for h in motions] == list(range(1, 9))
    assert type(initialize.wait_timeout(2.0)) is rmi.FrcInitializeResponse
    assert after.wait_timeout(2.0).sequence_id == 1
    assert wire_order(controller) == ["FRC_Initialize", *range(1, 9), "FRC_Abort", "FRC_Initialize", 1]


def test_the_controller_fake_runs_instructions_only_within_an_initialisation(controller):
    driver = connect(controller)
    not_running = r"^Fanuc returned error#: RMI is Not Running\. \(2556937\)$"
    with pytest.raises(RuntimeError, match=not_running):
        driver.send(rmi.FrcWaitTime(0)).wait_timeout(2.0)
    driver.send(rmi.FrcInitialize()).wait_timeout(2.0)
    assert driver.send(rmi.FrcWaitTime(0)).wait_timeout(2.0).sequence_id == 1
    driver.send(rmi.FrcAbort()).wait_timeout(2.0)
    with pytest.raises(RuntimeError, match=not_running):
        driver.send(rmi.FrcWaitTime(0)).wait_timeout(2.0)
    driver.send(rmi.FrcInitialize()).wait_timeout(2.0)
    assert driver.send(rmi.FrcWaitTime(0)).wait_timeout(2.0).sequence_id == 1


def test_the_controller_fake_refuses_a_gap_in_the_numbering_and_holds_until_a_reset(controller):
    # A client of its own, since the driver numbers without gaps.
    with socket.create_connection((controller.host, controller.session_port), timeout=2.0) as s:
        replies = s.makefile("rb")

        def exchange(line):
            s.sendall(line.encode() + b"\r\n")
            return json.loads(replies.readline())

        def wait_time(sequence_id):
            return exchange('{"Instruction":"FRC_WaitTime","SequenceID":%d,"Time":0}' % sequence_id)["ErrorID"]

        assert exchange('{"Command":"FRC_Initialize"}')["ErrorID"] == 0
        assert exchange('{"Instruction":"FRC_WaitTime","SequenceID":2,"Time":0}') == {
            "Instruction": "FRC_WaitTime", "ErrorID": 2556957, "SequenceID": 2}
        # In HOLD: the number due is refused too, commands are answered.
        assert wait_time(1) == 2556952
        assert exchange('{"Command":"FRC_Abort"}')["ErrorID"] == 0
        assert exchange('{"Command":"FRC_Initialize"}')["ErrorID"] == 0
        assert wait_time(1) == 2556952
        # FRC_Reset ends the hold; the number due is then 1, from the FRC_Initialize.
        assert exchange('{"Command":"FRC_Reset"}')["ErrorID"] == 0
        assert [wait_time(1), wait_time(3), wait_time(2), exchange('{"Command":"FRC_Reset"}')["ErrorID"],
                wait_time(2), wait_time(3)] == [0, 2556957, 2556952, 0, 0, 0]


def wire_order(fake):
    """The received lines as their SequenceIDs, or as their command names."""
    return [r.get("SequenceID") or r.get("Command") for r in fake.requests()]


def test_initialize_waits_for_the_instructions_before_it_and_other_commands_pass_it(controller):
    driver = initialized(controller)
    controller.paused = True
    motions = [driver.send(rmi.FrcWaitTime(0.01)) for _ in range(10)]  # two held back by the window
    controller.wait_for_buffered(8)
    initialize = driver.send(rmi.FrcInitialize())
    after = driver.send(rmi.FrcWaitTime(0.01))
    # A status poll passes the held instructions and the waiting FRC_Initialize.
    assert type(driver.send(rmi.FrcGetStatus()).wait_timeout(2.0)) is rmi.FrcGetStatusResponse
    assert wire_order(controller) == ["FRC_Initialize", *range(1, 9), "FRC_GetStatus"]
    controller.paused = False
    assert [h.wait_timeout(5.0).sequence_id for h in motions] == list(range(1, 11))
    assert type(initialize.wait_timeout(2.0)) is rmi.FrcInitializeResponse
    assert after.wait_timeout(2.0).sequence_id == 1
    assert wire_order(controller) == ["FRC_Initialize", *range(1, 9), "FRC_GetStatus", 9, 10, "FRC_Initialize", 1]


@pytest.mark.parametrize("notice", [
    b'{"Communication":"FRC_AsbnReady","ErrorID":0}',
    b'{"Command":"FRC_NoticeOfANewerFirmware","ErrorID":0}',
    b'{"Command":21,"ErrorID":0}',  # a variant index beyond the catalog
    b'{"Instruction":"FRC_NoticeOfANewerFirmware","ErrorID":0,"SequenceID":1}',  # the id of the motion in flight
])
def test_a_line_naming_a_packet_the_driver_does_not_know_answers_nothing(fake, capfd, notice):
    driver = connect(fake)
    fake.auto_reply = False
    motion = driver.send(rmi.FrcWaitTime(1))
    reset = driver.send(rmi.FrcReset())
    fake.wait_for_lines(2)
    # In one read, ahead of the real replies.
    fake.send_raw(notice + b'\r\n{"Instruction":"FRC_WaitTime","ErrorID":0,"SequenceID":1}\r\n'
                  b'{"Command":"FRC_Reset","ErrorID":0}\r\n')
    assert motion.wait_timeout(2.0).sequence_id == 1
    assert type(reset.wait_timeout(2.0)) is rmi.FrcResetResponse
    assert f"No response handle to match incoming response: {notice.decode()}" in capfd.readouterr().err
    assert driver.is_connected()


def test_instruction_replies_reach_their_own_handles_in_any_order(fake):
    driver = connect(fake)
    fake.auto_reply = False
    handles = [driver.send(rmi.FrcWaitTime(1)) for _ in range(3)] + [driver.send(rmi.FrcWaitDIN(1, rmi.OnOff.ON))]
    fake.wait_for_lines(4)
    fake.send_raw(b'{"Instruction":"FRC_WaitTime","ErrorID":0,"SequenceID":3}\r\n'
                  b'{"Instruction":"FRC_WaitTime","ErrorID":0,"SequenceID":1}\r\n'
                  # Another instruction's name under the id of a FRC_WaitDIN.
                  b'{"Instruction":"FRC_WaitTime","ErrorID":0,"SequenceID":4}\r\n')
    assert [handles[i].wait_timeout(2.0).sequence_id for i in (0, 2)] == [1, 3]
    still_waiting(handles[1])
    with pytest.raises(RuntimeError, match="^Packet type does not match expected type$"):
        handles[3].wait_timeout(2.0)
    assert handles[3].is_set() and handles[3].timestamp() is None
    fake.send_raw(b'{"Instruction":"FRC_WaitTime","ErrorID":0,"SequenceID":2}\r\n')
    assert handles[1].wait_timeout(2.0).sequence_id == 2


def test_an_instruction_never_answered_leaves_later_requests_paired(fake):
    driver = connect(fake)
    swallowed = []
    fake.respond = lambda request, line: swallowed.append(line) or [] if request.get("SequenceID") == 1 else None
    lost = driver.send(rmi.FrcWaitTime(1))
    for _ in range(3):
        assert type(driver.send(rmi.FrcGetStatus()).wait_timeout(2.0)) is rmi.FrcGetStatusResponse
        assert driver.send(rmi.FrcWaitTime(0)).wait_timeout(2.0).error_id == 0
    assert len(swallowed) == 1
    still_waiting(lost)


@pytest.mark.parametrize("notice, failed", [
    # The instruction the fault names; without one, or naming none in flight,
    # the oldest instruction; the other requests go on waiting.
    (b'{"Communication":"FRC_SystemFault","SequenceID":2}', [2]),
    (b'{"Communication":"FRC_SystemFault","SequenceID":7}', [1]),
    (b'{"Communication":"FRC_SystemFault"}', [1]),
    (b'{"Communication":"FRC_Terminate"}', [0, 1, 2, 3]),
])
def test_controller_notices(fake, notice, failed):
    driver = connect(fake, buffer_cnt=2)
    fake.auto_reply = False
    # A command, two instructions in flight and one held back by the window.
    handles = [driver.send(rmi.FrcGetStatus())] + [driver.send(rmi.FrcWaitTime(1)) for _ in range(3)]
    fake.wait_for_lines(3)
    fake.send_raw(notice + b"\r\n")
    for i, h in enumerate(handles):
        if i in failed:
            with pytest.raises(RuntimeError, match=FAULT):
                h.wait_timeout(2.0)
        else:
            still_waiting(h)
    assert driver.is_connected()


def test_a_system_fault_with_nothing_but_a_command_in_flight_fails_the_command(fake):
    driver = connect(fake)
    fake.auto_reply = False
    handle = driver.send(rmi.FrcGetStatus())
    fake.wait_for_lines(1)
    fake.send_raw(b'{"Communication":"FRC_SystemFault","SequenceID":5}\r\n')
    with pytest.raises(RuntimeError, match=FAULT):
        handle.wait_timeout(2.0)


def test_a_pushed_fault_fails_its_motion_and_the_session_goes_on(controller):
    driver = initialized(controller)
    controller.motion_time = 10.0
    motions = [driver.send(rmi.FrcWaitTime(10.0)) for _ in range(3)]
    controller.wait_for_buffered(3)
    controller.push_system_fault(sequence_id=2, drop_buffer=False)
    with pytest.raises(RuntimeError, match=FAULT):
        motions[1].wait_timeout(2.0)
    still_waiting(motions[0], motions[2])
    controller.push_terminate()
    for h in (motions[0], motions[2]):
        with pytest.raises(RuntimeError, match=FAULT):
            h.wait_timeout(2.0)


def test_lines_that_match_no_request_fail_nothing(fake):
    driver = connect(fake)
    fake.auto_reply = False
    status = driver.send(rmi.FrcGetStatus())
    motion = driver.send(rmi.FrcWaitTime(1))
    fake.wait_for_lines(2)
    # In one read: a late reply to an instruction not in flight, a reply of a
    # command not in flight, then the two real replies.
    fake.send_raw(b'{"Instruction":"FRC_WaitTime","ErrorID":0,"SequenceID":99}\r\n'
                  b'{"Command":"FRC_Abort","ErrorID":0}\r\n'
                  b'{"Instruction":"FRC_WaitTime","ErrorID":0,"SequenceID":1}\r\n')
    assert motion.wait_timeout(2.0).sequence_id == 1
    still_waiting(status)
    fake.answer_pending(1)
    assert type(status.wait_timeout(2.0)) is rmi.FrcGetStatusResponse


# An error reply names its request and its error, without the fields of a
# successful reply: it raises the FANUC error.
@pytest.mark.parametrize("request_, reply", [
    (rmi.FrcGetStatus(), '{"Command":"FRC_GetStatus","ErrorID":2556943}'),
    (rmi.FrcReadJointAngles(), '{"Command":"FRC_ReadJointAngles","ErrorID":2556943}'),
    (rmi.FrcReadCartesianPosition(), '{"ErrorID":2556943,"Command":"FRC_ReadCartesianPosition"}'),
    (rmi.FrcReadPositionRegister(3), '{"Command":"FRC_ReadPositionRegister","ErrorID":2556943}'),
    (rmi.FrcReadUFrameData(1), '{"Command":"FRC_ReadUFrameData","ErrorID":2556943,"Frame":null}'),
    (rmi.FrcGetUFrameUTool(), '{"Command":"FRC_GetUFrameUTool","ErrorID":2556943}'),
    (rmi.FrcReadDIN(1), '["FRC_ReadDIN"]'),  # no error id to keep: the reader's error
    (rmi.FrcWaitTime(1), '{"Instruction":"FRC_WaitTime","ErrorID":2556943}'),
])
def test_error_only_replies_raise_the_fanuc_error(fake, request_, reply):
    driver = connect(fake)
    fake.respond = lambda request, line: [reply + "\r\n"]
    text = r"\(2556943\)$" if "2556943" in reply else "^JSON error: data did not match any variant"
    with pytest.raises(RuntimeError, match=text):
        driver.send(request_).wait_timeout(2.0)


def test_error_only_handshake_reply_raises_the_fanuc_error():
    host = loopback()
    with FakeRmiController(host, handshake_reply=b'{"Communication":"FRC_Connect","ErrorID":2556954}\r\n') as f:
        driver = rmi.RmiDriver(rmi.RmiDriverConfig(f.host))
        with pytest.raises(RuntimeError, match=r"^Fanuc returned error#: Robot is Already Connected\. \(2556954\)$"):
            driver.connect()
        assert not driver.is_connected() and f.sessions == 0


@pytest.mark.parametrize("port", ["closed", 0])
def test_connect_confirms_the_session_connection(port):
    host = loopback()
    if port == "closed":
        with socket.socket() as s:  # a port where nothing listens
            s.bind((host, 0))
            port = s.getsockname()[1]
    reply = ('{"Communication":"FRC_Connect","ErrorID":0,"PortNumber":%d,"MajorVersion":7,"MinorVersion":0}\r\n'
             % port).encode()
    with FakeRmiController(host, handshake_reply=reply) as f:
        driver = rmi.RmiDriver(rmi.RmiDriverConfig(f.host))
        with pytest.raises(ConnectionRefusedError):
            driver.connect()
        assert not driver.is_connected() and driver.version() is None
        with pytest.raises(ConnectionError, match=DISCONNECTED):
            driver.send(rmi.FrcGetStatus())
        f.handshake_reply = None  # a good session port: the same driver connects
        driver.connect()
        assert type(driver.send(rmi.FrcGetStatus()).wait_timeout(2.0)) is rmi.FrcGetStatusResponse


# ---- commands and the full reset ----

def test_command_lines_and_typed_replies(fake):
    driver = connect(fake)
    status = driver.send(rmi.FrcGetStatus()).wait_timeout(5)
    assert type(status) is rmi.FrcGetStatusResponse
    assert (status.error_id, status.servo_ready, status.number_utool) == (0, 1, 1)
    din = driver.send(rmi.FrcReadDIN(7)).wait_timeout(5)
    assert (type(din), din.port_number, din.port_value) == (rmi.FrcReadDINResponse, 7, 1)
    # Commands take no sequence id.
    assert driver.send(rmi.FrcWaitTime(0.5)).wait_timeout(5).sequence_id == 1
    assert fake.wait_for_lines(3) == [
        '{"Command":"FRC_GetStatus"}',
        '{"Command":"FRC_ReadDIN","PortNumber":7}',
        '{"Instruction":"FRC_WaitTime","SequenceID":1,"Time":0.5}',
    ]
    # A reply of another command than any in flight answers none of them.
    fake.respond = lambda request, line: [b'{"Command":"FRC_Abort","ErrorID":0}\r\n']
    handle = driver.send(rmi.FrcReset())
    with pytest.raises(RuntimeError, match="^Operation timed out$"):
        handle.wait_timeout(0.3)
    assert not handle.is_set()


@pytest.mark.parametrize("error_ids", [{}, {"FRC_Reset": 2556940, "FRC_Abort": 2556941}])
def test_full_reset_sends_reset_abort_reset(fake, error_ids):
    driver = rmi.RmiDriver(rmi.RmiDriverConfig(fake.host))
    with pytest.raises(ConnectionError, match=DISCONNECTED):
        driver.send_full_reset()
    assert fake.received == []
    driver.connect()
    fake.error_ids = error_ids
    handle = driver.send_full_reset()
    if error_ids:
        with pytest.raises(RuntimeError, match=r"Cannot Reset Controller\. \(2556940\)"):
            handle.wait_timeout(5)
    else:
        assert type(handle.wait_timeout(5)) is rmi.FrcResetResponse
    assert fake.wait_for_lines(3) == ['{"Command":"FRC_Reset"}', '{"Command":"FRC_Abort"}', '{"Command":"FRC_Reset"}']


def test_full_reset_on_a_connection_lost_midway_does_not_hang(fake):
    driver = connect(fake)
    fake.auto_reply = False
    threading.Timer(0.2, fake.close_session).start()
    with pytest.raises(ConnectionError, match=DISCONNECTED):
        driver.send_full_reset()
