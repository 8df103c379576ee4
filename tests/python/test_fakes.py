"""The fake controllers as a newcomer meets them: what their --help tells, the
Stream Motion fake's datagrams carrying the protocol version it reports, the
RMI fake keeping its sessions apart, and the SNPX fake's replies over a raw
socket as a controller's. Like a controller, a fake never drops or cuts a
reply to a client that is slow to read, and neither a failed send nor a
request it cannot read ends one of its threads: a thread of a fake that dies
with an exception fails the test it dies in."""
import contextlib
import errno
import json
import os
import select
import socket
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from _korvane_core import rmi
from fakes import hspo_sender
from fakes import rmi_controller
from fakes import snpx_controller as snpx
from fakes.rmi_controller import HANDSHAKE_PORT, MAX_NESTING, FakeRmiController
from fakes.stmo_controller import (COMMAND_POSITION, HEADER, PORT, START_OR_STATUS, THRESHOLD, TABLE_REQUEST,
                                   VERSION, FakeStmoController)
from loopback import free_hosts

FAKES = Path(__file__).parent / "fakes"


@pytest.mark.parametrize("fake, names", [
    ("rmi_controller.py", ["127.0.1.1", "16001", "session port"]),
    ("stmo_controller.py", ["127.0.2.1", "UDP port 60015"]),
    ("snpx_controller.py", ["127.0.3.1", "TCP port 60008"]),
    ("hspo_sender.py", ["127.0.4.1", "127.0.4.200:50000"]),
])
def test_help_names_the_addresses_the_ports_and_how_to_stop(fake, names):
    out = subprocess.run([sys.executable, str(FAKES / fake), "--help"], capture_output=True, text=True,
                         timeout=30, check=True).stdout
    flat = " ".join(out.replace("-\n", "-").split())  # as argparse wraps it, on blanks and after hyphens
    for name in names + ["Ctrl-C"]:
        assert name in flat, f"{name!r} not in:\n{out}"


@pytest.mark.parametrize("fake, args", [
    ("hspo_sender.py", ["--to", "127.0.4.200"]),  # no port
    ("hspo_sender.py", ["--interval", "-1"]),
    ("hspo_sender.py", ["--count", "-1"]),
    ("stmo_controller.py", ["--period", "nan"]),
    ("stmo_controller.py", ["--period", "-1"]),
    ("stmo_controller.py", ["--version", "4294967296"]),  # more than the header carries
    ("snpx_controller.py", ["--port", "70000"]),
    ("snpx_controller.py", ["--host", "256.1.1.1"]),
    ("rmi_controller.py", ["--host", "127.0.27.254", "--reply-delay", "-1"]),
    ("rmi_controller.py", ["--host", "127.0.27.254", "--reply-delay", "nan"]),
    ("rmi_controller.py", ["--host", "127.0.27.254", "--reply-delay", "inf"]),
    ("rmi_controller.py", ["--host", "127.0.27.254", "--motion-time", "-1"]),
    ("rmi_controller.py", ["--port", "70000"]),
    ("rmi_controller.py", ["--host", "256.1.1.1"]),
])
def test_command_line_refuses_what_the_fake_cannot_use(fake, args):
    run = subprocess.run([sys.executable, str(FAKES / fake), *args], capture_output=True, text=True, timeout=30)
    assert run.returncode == 2 and "usage:" in run.stderr and "Traceback" not in run.stderr, run.stderr


_stmo_hosts = free_hosts("127.0.36", PORT, socket.SOCK_DGRAM)


@pytest.mark.parametrize("version", [1, 2, 3])
def test_stmo_fake_stamps_every_datagram_with_the_version_it_reports(version):
    with FakeStmoController(next(_stmo_hosts), version=version, period=0.008) as fake, \
            socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
        client.settimeout(0.5)
        target = (fake.sock.getsockname()[0], PORT)
        for request in (HEADER.pack(START_OR_STATUS, 3), HEADER.pack(VERSION, 3),
                        HEADER.pack(COMMAND_POSITION, 3), TABLE_REQUEST.pack(THRESHOLD, 3, 1, 0)):
            client.sendto(request, target)
        headers = {}
        deadline = time.monotonic() + 5.0
        while len(headers) < 4 and time.monotonic() < deadline:
            ptype, stamped = HEADER.unpack_from(client.recv(4096))
            headers.setdefault(ptype, stamped)
        assert headers == dict.fromkeys([START_OR_STATUS, VERSION, COMMAND_POSITION, THRESHOLD], version)


# ---- a raw client that reads late ----

def raw_client(host, port, rcvbuf=None, timeout=10.0):
    """A plain TCP connection whose every wait is bounded by `timeout`;
    `rcvbuf` shrinks its receive buffer, so that the peer's writes back up
    sooner."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.settimeout(timeout)
    sock.connect((host, port))
    return sock


@contextlib.contextmanager
def in_background(call, *args):
    """Runs `call(*args)` on a thread of its own while the body runs, such as
    a send: a fake that stops reading while its replies wait cannot block the
    test. The call has ended, without an error, when the body is done."""
    failures = []

    def run():
        try:
            call(*args)
        except Exception as e:
            failures.append(e)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    yield
    thread.join(10.0)
    assert not thread.is_alive() and not failures, failures


def read_lines(sock, n):
    """The next `n` CR LF lines from `sock`, their ends cut off."""
    data, ends = bytearray(), 0
    while ends < n:
        chunk = sock.recv(1 << 20)
        assert chunk, f"the connection ended after {ends} of {n} lines"
        data += chunk
        ends += chunk.count(b"\n")
    lines = bytes(data).split(b"\r\n")
    assert len(lines) == n + 1 and not lines[-1], "more came than was asked for"
    return lines[:n]


def read_bytes(sock, n):
    data = bytearray()
    while len(data) < n:
        chunk = sock.recv(min(1 << 20, n - len(data)))
        assert chunk, f"the connection ended after {len(data)} of {n} bytes"
        data += chunk
    return bytes(data)


def send_buffer_max():
    """The largest send buffer a TCP socket may grow here."""
    try:
        return int(Path("/proc/sys/net/ipv4/tcp_wmem").read_text().split()[2])
    except (OSError, ValueError, IndexError):
        return 4 << 20


# ---- the RMI fake keeps its sessions apart ----

_rmi_hosts = free_hosts("127.0.27", HANDSHAKE_PORT)


def test_rmi_fake_never_answers_a_new_session_with_an_old_sessions_replies():
    # Polls left unanswered when the client leaves must not come back as the
    # replies to the next session's requests; the fake holds them so that
    # they are certainly left.
    with FakeRmiController(next(_rmi_hosts), controller=True) as fake:
        driver = rmi.RmiDriver(rmi.RmiDriverConfig(fake.host))
        driver.connect()
        fake.auto_reply = False
        for port in range(1, 61):
            driver.send(rmi.FrcReadDIN(port))
        fake.wait_for_lines(60)
        driver.disconnect()
        fake.wait_for_session_end()
        driver.connect()
        fake.wait_for_session()
        fake.auto_reply = True
        assert driver.send(rmi.FrcReadDIN(999)).wait_timeout(5).port_number == 999


def test_rmi_fake_lets_no_request_of_an_ended_session_run_rmi_in_the_next():
    # The reply delay keeps the FRC_Initialize in hand while its client
    # leaves and the next one comes: taken up then, it would be answered on
    # the new session and run RMI there.
    with FakeRmiController(next(_rmi_hosts), controller=True) as fake:
        fake.reply_delay = 0.3
        with socket.create_connection((fake.host, fake.session_port), timeout=5.0) as old:
            old.sendall(b'{"Command":"FRC_Initialize"}\r\n')
            fake.wait_for_lines(1)
        fake.wait_for_session_end()
        with socket.create_connection((fake.host, fake.session_port), timeout=5.0) as new:
            new.sendall(b'{"Instruction":"FRC_WaitTime","SequenceID":1,"Time":0}\r\n')
            assert json.loads(new.makefile("rb").readline()) == {
                "Instruction": "FRC_WaitTime", "ErrorID": 2556937, "SequenceID": 1}


# ---- the RMI fake reads what a clumsy client sends ----

# Lines that do not read as a request: each is answered as {} is, a request of
# no known kind, and the fake goes on.
@pytest.mark.parametrize("line", [
    pytest.param(b"not json", id="not-json"),
    pytest.param(b'{"Command":"FRC_Get', id="cut-object"),
    # Split at CR LF alone: one line with two LFs in it, not three requests.
    pytest.param(b'{"Command":"FRC_GetStatus"}\n{"Command":"FRC_GetStatus"}\n{"Command":"FRC_GetStatus"}',
                 id="lines-ended-by-lf"),
    pytest.param(b"[1,2]", id="array"),
    pytest.param(b'"FRC_GetStatus"', id="string"),
    pytest.param(b"42", id="number"),
    pytest.param(b"null", id="null"),
    pytest.param(b'{"Command":["FRC_GetStatus"]}', id="kind-not-text"),
    pytest.param(b'{"Instruction":{"Name":"FRC_WaitTime"},"SequenceID":1,"Time":0}', id="instruction-object"),
    pytest.param(b"[" * 100_000 + b"]" * 100_000, id="nested-deep"),
    pytest.param(b'{"Command":"FRC_GetStatus","Note":"caf\xe9"}', id="not-utf-8"),
    pytest.param(b'{"Command":"FRC_ReadPositionRegister","RegisterNumber":[1]}', id="member-unusable"),
])
def test_rmi_fake_answers_a_line_that_does_not_read_and_goes_on(line):
    with FakeRmiController(next(_rmi_hosts), controller=True) as fake:
        with raw_client(fake.host, fake.session_port, timeout=5.0) as sock:
            sock.sendall(line + b'\r\n{"Command":"FRC_GetStatus"}\r\n')
            fault, status = (json.loads(reply) for reply in read_lines(sock, 2))
            assert fault == {"Communication": "FRC_SystemFault", "SequenceID": 0}
            assert status["Command"] == "FRC_GetStatus" and status["ErrorID"] == 0
        assert fake.received[0] == line.decode(errors="replace")
        fake.wait_for_session_end()
        with raw_client(fake.host, fake.session_port, timeout=5.0) as sock:
            sock.sendall(b'{"Command":"FRC_GetStatus"}\r\n')
            assert json.loads(read_lines(sock, 1)[0])["Command"] == "FRC_GetStatus"


def test_rmi_fake_executes_a_wait_too_long_for_the_platform_until_abort_or_stop_ends_it():
    # 1e10 s is more than a thread may wait at once (threading.TIMEOUT_MAX).
    # Once the short wait ahead of it is answered, the executor has gone on
    # to the long one, well before the abort comes.
    with FakeRmiController(next(_rmi_hosts), controller=True) as fake, \
            raw_client(fake.host, fake.session_port, timeout=5.0) as sock:
        sock.sendall(b'{"Command":"FRC_Initialize"}\r\n'
                     b'{"Instruction":"FRC_WaitTime","SequenceID":1,"Time":0}\r\n'
                     b'{"Instruction":"FRC_WaitTime","SequenceID":2,"Time":1e10}\r\n')
        read_lines(sock, 2)
        sock.sendall(b'{"Command":"FRC_Abort"}\r\n{"Command":"FRC_Initialize"}\r\n'
                     b'{"Instruction":"FRC_WaitTime","SequenceID":1,"Time":0}\r\n')
        assert json.loads(read_lines(sock, 3)[2]) == {"Instruction": "FRC_WaitTime", "ErrorID": 0, "SequenceID": 1}
        assert fake.dropped == [2]
        sock.sendall(b'{"Instruction":"FRC_WaitTime","SequenceID":2,"Time":1e10}\r\n')
        fake.wait_for_buffered(1)
        fake.stop()
        assert not [t for t in fake._threads if t.is_alive()]


FAULT = {"Communication": "FRC_SystemFault", "SequenceID": 0}


def nested_in(template, depth=989):
    """`template` with its %s filled by arrays nested so deep that the line
    nests `depth` levels. 989 is about as deep as json.loads reads on a
    fake's thread (CPython 3.11), and deeper than json.dumps writes there a
    reply that echoes the value, or shows it once the state keeps it."""
    head = template[:template.index("%s")]
    n = depth - head.count("{") + head.count("}")
    return template % ("[" * n + "0" + "]" * n)


def kind(packet):
    return packet.get("Command") or packet.get("Instruction")


# Hostile values in requests whose replies echo a member or whose state keeps
# one, and the answer each gets (None: none while its session lasts).
@pytest.mark.parametrize("line, answer", [
    pytest.param('{"Instruction":"FRC_WaitTime","SequenceID":1,"Time":%s}' % ("9" * 400), None,
                 id="wait-of-400-digits"),
    pytest.param('{"Instruction":"FRC_WaitTime","SequenceID":1,"Time":-%s}' % ("9" * 400),
                 {"Instruction": "FRC_WaitTime", "ErrorID": 0, "SequenceID": 1}, id="wait-of-400-digits-below-0"),
    pytest.param('{"Instruction":"FRC_WaitTime","SequenceID":1,"Time":1e400}', None, id="wait-beyond-a-float"),
    pytest.param(nested_in('{"Instruction":"FRC_WaitTime","SequenceID":%s,"Time":0}'), FAULT, id="sequence-id-deep"),
    pytest.param(nested_in('{"Command":"FRC_ReadJointAngles","Group":%s}'), FAULT, id="group-deep"),
    pytest.param(nested_in('{"Command":"FRC_ReadJointAngles","Group":%s}', MAX_NESTING + 1), FAULT,
                 id="group-past-the-nesting-limit"),
    pytest.param(nested_in('{"Command":"FRC_SetUFrameUTool","UFrameNumber":%s,"UToolNumber":1}'), FAULT,
                 id="uframe-number-deep"),
    pytest.param(nested_in('{"Command":"FRC_WriteUToolData","ToolNumber":1,"Frame":{"X":%s}}'), FAULT,
                 id="tool-frame-deep"),
    pytest.param(nested_in('{"Instruction":"FRC_JointMotionJRep","SequenceID":1,"JointAngle":{"J1":%s}}'), FAULT,
                 id="joint-angle-deep"),
])
def test_rmi_fake_serves_on_after_a_hostile_value_in_a_member_it_echoes_or_keeps(line, answer):
    with FakeRmiController(next(_rmi_hosts), controller=True) as fake:
        with raw_client(fake.host, fake.session_port, timeout=5.0) as sock:
            sock.sendall(b'{"Command":"FRC_Initialize"}\r\n' + line.encode() + b"\r\n")
            replies = [json.loads(r) for r in read_lines(sock, 1 if answer is None else 2)]
            assert replies[1:] == ([] if answer is None else [answer])
            sock.sendall(b'{"Command":"FRC_GetStatus"}\r\n')
            assert json.loads(read_lines(sock, 1)[0])["ErrorID"] == 0
        fake.wait_for_session_end()
        # The next session: the executor runs, and what the state keeps reads back.
        reads = [b'{"Command":"FRC_GetStatus"}', b'{"Command":"FRC_ReadCartesianPosition"}',
                 b'{"Command":"FRC_ReadUToolData","FrameNumber":1}', b'{"Command":"FRC_ReadJointAngles"}',
                 b'{"Command":"FRC_Initialize"}', b'{"Instruction":"FRC_WaitTime","SequenceID":1,"Time":0}']
        with raw_client(fake.host, fake.session_port, timeout=5.0) as sock:
            sock.sendall(b"".join(r + b"\r\n" for r in reads))
            replies = [json.loads(r) for r in read_lines(sock, len(reads))]
        assert sorted(kind(r) for r in replies if r.get("ErrorID") == 0) == sorted(kind(json.loads(r)) for r in reads)
    assert fake.take_unserved() == []


@pytest.mark.parametrize("where", ["reader", "reply-thread", "executor"])
def test_rmi_fake_answers_a_request_it_fails_to_serve_as_one_it_cannot_serve_keeps_it_and_goes_on(
        where, monkeypatch, capsys):
    # The fake's own fault, raised where the request is served: as its line
    # is read, as its reply is made, as its instruction completes.
    fault = ZeroDivisionError("a fault of the fake")
    failing = (b'{"Instruction":"FRC_WaitTime","SequenceID":1,"Time":0,"Fail":1}' if where == "executor"
               else b'{"Command":"FRC_ReadDIN","PortNumber":1,"Fail":1}')

    def fail_on_marked(line):
        if "Fail" in line:
            raise fault

    if where == "reader":
        read_request = rmi_controller.read_request
        monkeypatch.setattr(rmi_controller, "read_request",
                            lambda raw: fail_on_marked(raw.decode()) or read_request(raw))
    with FakeRmiController(next(_rmi_hosts), controller=True) as fake:
        if where != "reader":
            fake.respond = lambda request, line: fail_on_marked(line)
        with raw_client(fake.host, fake.session_port, timeout=5.0) as sock:
            sock.sendall(b'{"Command":"FRC_Initialize"}\r\n' + failing + b"\r\n")
            assert json.loads(read_lines(sock, 2)[1]) == FAULT
            # The session goes on, its instructions too.
            next_id = 2 if where == "executor" else 1
            sock.sendall(b'{"Instruction":"FRC_WaitTime","SequenceID":%d,"Time":0}\r\n' % next_id)
            assert json.loads(read_lines(sock, 1)[0]) == {
                "Instruction": "FRC_WaitTime", "ErrorID": 0, "SequenceID": next_id}
        assert fake in FakeRmiController.live
        assert fake.take_unserved() == [(failing.decode(), fault)]
        assert fake.unserved == []
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "Traceback" not in err


def test_rmi_fake_requests_are_copies_that_change_no_reply():
    # The wait is held in the motion buffer while its request is changed.
    with FakeRmiController(next(_rmi_hosts), controller=True) as fake, \
            raw_client(fake.host, fake.session_port, timeout=5.0) as sock:
        fake.paused = True
        sock.sendall(b'{"Command":"FRC_GetStatus","Note":"caf\xe9"}\r\n{"Command":"FRC_Initialize"}\r\n'
                     b'{"Instruction":"FRC_WaitTime","SequenceID":1,"Time":0}\r\n')
        fake.wait_for_buffered(1)
        requests = fake.requests()
        assert requests == [{}, {"Command": "FRC_Initialize"},
                            {"Instruction": "FRC_WaitTime", "SequenceID": 1, "Time": 0}]
        requests[2]["SequenceID"] = 99
        fake.paused = False
        assert json.loads(read_lines(sock, 3)[2]) == {"Instruction": "FRC_WaitTime", "ErrorID": 0, "SequenceID": 1}
        assert fake.requests()[2]["SequenceID"] == 1


def test_rmi_fake_leaves_no_pause_of_an_ended_session_to_the_next():
    with FakeRmiController(next(_rmi_hosts), controller=True) as fake:
        with raw_client(fake.host, fake.session_port, timeout=5.0) as sock:
            sock.sendall(b'{"Command":"FRC_Initialize"}\r\n{"Command":"FRC_Pause"}\r\n')
            read_lines(sock, 2)
        fake.wait_for_session_end()
        with raw_client(fake.host, fake.session_port, timeout=5.0) as sock:
            sock.sendall(b'{"Command":"FRC_Initialize"}\r\n'
                         b'{"Instruction":"FRC_WaitTime","SequenceID":1,"Time":0.01}\r\n')
            assert json.loads(read_lines(sock, 2)[1]) == {
                "Instruction": "FRC_WaitTime", "ErrorID": 0, "SequenceID": 1}


# ---- the RMI fake's reply delay and command line ----

@pytest.mark.parametrize("delay", [-1, float("nan"), float("inf")])
def test_rmi_fake_refuses_a_reply_delay_it_cannot_wait(delay):
    with FakeRmiController(next(_rmi_hosts)) as fake:
        with pytest.raises(ValueError):
            fake.reply_delay = delay
        assert fake.reply_delay == 0.0


def test_rmi_fake_waits_out_a_reply_delay_of_any_length_until_a_shorter_one_or_stop():
    # 1e10 s is more than a thread may wait at once (threading.TIMEOUT_MAX).
    def taken_up(n):
        fake.wait_for_lines(n)
        fake._wait_until(lambda: not fake._pending, 5.0, lambda: "the request is not taken up")

    with FakeRmiController(next(_rmi_hosts)) as fake, raw_client(fake.host, fake.session_port, timeout=5.0) as sock:
        fake.reply_delay = 1e10
        sock.sendall(b'{"Command":"FRC_ReadDIN","PortNumber":1}\r\n')
        taken_up(1)
        fake.reply_delay = 0
        assert json.loads(read_lines(sock, 1)[0])["PortNumber"] == 1
        fake.reply_delay = 1e10
        sock.sendall(b'{"Command":"FRC_ReadDIN","PortNumber":2}\r\n')
        taken_up(2)
        fake.stop()
        assert not [t for t in fake._threads if t.is_alive()]


def test_rmi_fake_command_line_shows_control_characters_escaped():
    host = next(_rmi_hosts)
    fake = subprocess.Popen([sys.executable, str(FAKES / "rmi_controller.py"), "--host", host],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out = bytearray()

        def printed(text):
            deadline = time.monotonic() + 30.0
            while text not in out:
                assert select.select([fake.stdout], [], [], max(deadline - time.monotonic(), 0))[0], bytes(out)
                chunk = os.read(fake.stdout.fileno(), 65536)
                assert chunk, bytes(out)
                out.extend(chunk)

        printed(b"Ctrl-C stops it\n")
        session_port = int(out.split(b"(session port ")[1].split(b")")[0])
        with raw_client(host, session_port, timeout=5.0) as sock:
            sock.sendall(b"\x1b[2J\x1b]0;owned\x07\r\n")
            assert json.loads(read_lines(sock, 1)[0]) == FAULT
            printed(b"owned")  # its line is printed whole, with one write
    finally:
        fake.terminate()
        rest, _ = fake.communicate(timeout=30)
    out += rest
    assert b"\x1b" not in out and b"\x07" not in out
    assert rb"<- \x1b[2J\x1b]0;owned\x07" in out, bytes(out)


# ---- the RMI fake waits for a client that reads late ----

@pytest.mark.parametrize("coalesce", [1, 5], ids=["one-by-one", "coalesced"])
def test_rmi_fake_answers_every_request_whole_and_in_order_to_a_client_that_reads_late(coalesce):
    # 20,000 replies of about 290 bytes, more than the kernel buffers hold
    # while the client reads nothing: the fake's writes must wait for it.
    n = 20_000
    with FakeRmiController(next(_rmi_hosts)) as fake, \
            raw_client(fake.host, fake.session_port, rcvbuf=65536) as sock:
        fake.coalesce = coalesce
        requests = b"".join(b'{"Command":"FRC_ReadPositionRegister","RegisterNumber":%d}\r\n' % i
                            for i in range(n))
        with in_background(sock.sendall, requests):
            time.sleep(1.0)  # reads nothing for a while
            lines = read_lines(sock, n)
        assert [json.loads(line)["RegisterNumber"] for line in lines] == list(range(n))
        sock.sendall(b'{"Command":"FRC_ReadDIN","PortNumber":7}\r\n')
        assert json.loads(read_lines(sock, 1)[0])["PortNumber"] == 7


def test_rmi_fake_writes_send_raw_between_replies_never_into_one():
    # The replies, padded to outgrow the kernel buffers sooner, back up on a
    # client that reads nothing for a while, each write waiting part-way
    # through, while send_raw() writes its notices.
    n, notices, padding = 1000, 300, 60_000
    with FakeRmiController(next(_rmi_hosts)) as fake, \
            raw_client(fake.host, fake.session_port, rcvbuf=4096) as sock:
        fake.respond = lambda request, line: [{"Command": request["Command"], "ErrorID": 0,
                                               "RegisterNumber": request["RegisterNumber"], "Pad": "x" * padding}]
        fake.wait_for_session()
        requests = b"".join(b'{"Command":"FRC_ReadPositionRegister","RegisterNumber":%d}\r\n' % i
                            for i in range(n))
        notice = b'{"Communication":"FRC_SystemFault","SequenceID":%d}\r\n'
        with in_background(sock.sendall, requests):
            time.sleep(0.5)  # reads nothing, while the replies back up
            with in_background(lambda: [fake.send_raw(notice % i) for i in range(notices)]):
                time.sleep(0.5)  # nor while the notices wait with them
                lines = read_lines(sock, n + notices)

        def whole(line):
            try:
                return isinstance(json.loads(line), dict)
            except ValueError:
                return False

        assert [line for line in lines if not whole(line)] == []
        replies = [json.loads(line) for line in lines]
        assert [r["RegisterNumber"] for r in replies if "Command" in r] == list(range(n))
        assert [r["SequenceID"] for r in replies if "Communication" in r] == list(range(notices))


@pytest.mark.parametrize("end", ["close_session", "client_leaves"])
def test_rmi_fake_ends_a_blocked_write_with_its_session_and_answers_the_next(end):
    # The held-back replies go out in one write when the requests pause.
    # Made twice as large as any send buffer, that write waits on the
    # client, which reads nothing, until the session ends.
    padding = 100_000
    n = 2 * send_buffer_max() // padding + 10
    with FakeRmiController(next(_rmi_hosts)) as fake, \
            raw_client(fake.host, fake.session_port, rcvbuf=65536) as old:
        fake.coalesce = n + 1
        fake.respond = lambda request, line: [{"Command": request["Command"], "ErrorID": 0, "Pad": "x" * padding}]
        fake.auto_reply = False
        old.sendall(b'{"Command":"FRC_GetStatus"}\r\n' * n)
        fake.wait_for_lines(n)
        fake.auto_reply = True  # taken up one after another, then written at once
        assert select.select([old], [], [], 10.0)[0], "the held-back replies never went out"
        if end == "close_session":
            fake.close_session()
        else:
            old.close()
        fake.wait_for_session_end()
        fake.respond = None
        with raw_client(fake.host, fake.session_port) as new:
            new.sendall(b'{"Command":"FRC_ReadDIN","PortNumber":7}\r\n')
            assert json.loads(read_lines(new, 1)[0])["PortNumber"] == 7


# ---- the SNPX fake over a raw socket ----

_snpx_hosts = free_hosts("127.0.37", snpx.PORT)


@pytest.fixture
def snpx_session():
    """A fake SNPX controller and a plain TCP connection to it."""
    with snpx.FakeSnpxController(next(_snpx_hosts)) as fake, \
            socket.create_connection((fake.host, snpx.PORT), timeout=5.0) as sock:
        yield fake, sock


def request(service, segment, offset, count, data=b"", seq=0x0205, seq_again=0x09, msg_type=0xC0):
    """A request as any SNPX client may build it: inline, or with `data` as its
    text payload for message type 0x80. Byte 30 differs from the sequence
    number's low byte on purpose, to tell an echo from a copy."""
    text = msg_type == 0x80
    op = 0x200 if service == snpx.SERVICE_READ else 0x100
    head = (struct.pack("<HHHHIIII", 2, seq, len(data) if text else 0, 0, op, 0, op, 0) + bytes(6)
            + bytes([seq_again, msg_type]) + struct.pack("<II", 0, 0x0E10) + bytes([1, 1]))
    if text:
        return head + bytes(6) + struct.pack("<BBBBHH", 1, 1, service, segment, offset, count) + data
    return head + struct.pack("<BBHH", service, segment, offset, count) + data.ljust(6, b"\0") + bytes(2)


def exchange(sock, frame):
    """Sends one frame; the whole reply."""
    sock.sendall(frame)
    reply = b""
    while len(reply) < snpx.FRAME or len(reply) < snpx.FRAME + struct.unpack_from("<H", reply, 4)[0]:
        chunk = sock.recv(65536)
        assert chunk, f"the fake closed the connection after {reply.hex()}"
        reply += chunk
    return reply


@pytest.mark.parametrize("count, msg_type, data", [(1, 0xD4, b"\x07\x00"), (4, 0x94, bytes.fromhex("0700080009000a00"))],
                         ids=["inline", "text"])
def test_snpx_fake_replies_with_a_controllers_header(snpx_session, count, msg_type, data):
    fake, sock = snpx_session
    fake.words[8][0:4] = [7, 8, 9, 10]
    sent = request(snpx.SERVICE_READ, 8, 0, count)
    reply = exchange(sock, sent)
    assert reply[31] == msg_type and struct.unpack_from("<H", reply, 0)[0] == 3
    assert reply[2:4] == sent[2:4] and reply[30] == sent[30]
    assert reply[32:42] == bytes.fromhex("10 0E 00 00 30 3A 00 00 01 01")
    assert reply[54:56] == bytes.fromhex("7C 21")
    assert (reply[44:44 + len(data)] if msg_type == 0xD4 else reply[56:]) == data


# Bits set: address 9 (byte 1 is 02) and 16 to 23 (byte 2 is FF).
@pytest.mark.parametrize("offset, count, data", [
    (6, 8, "00 02"),       # bit addresses 6 to 13: inside byte 0, into byte 1
    (9, 1, "02"),
    (14, 3, "02 FF"),
    (0, 24, "00 02 FF"),
])
def test_snpx_fake_bit_read_answers_every_byte_its_span_covers(snpx_session, offset, count, data):
    fake, sock = snpx_session
    for address in [9, *range(16, 24)]:
        fake.set_bit(70, address, True)
    reply = exchange(sock, request(snpx.SERVICE_READ, 70, offset, count))
    assert reply[44:50] == bytes.fromhex(data).ljust(6, b"\0")


def setasg(text):
    return request(snpx.SERVICE_WRITE, snpx.TEXT_SEGMENT, 0, len(text), text.encode(), msg_type=0x80)


@pytest.mark.parametrize("refused, status", [
    (request(snpx.SERVICE_READ, 9, 0, 1), "05 E4"),                   # no such segment
    (request(snpx.SERVICE_WRITE, 20, 0, 1, b"\x01\x00"), "05 E4"),
    (request(9, 8, 0, 1), "05 F4"),                                    # no such service
    (request(snpx.SERVICE_READ, snpx.TEXT_SEGMENT, 0, 1), "05 F4"),    # text commands are written only
    (request(snpx.SERVICE_READ, 8, 65535, 2), "05 F4"),               # beyond the memory
    (request(snpx.SERVICE_READ, 70, 65535, 2), "05 F4"),
    (request(snpx.SERVICE_WRITE, 72, 65530, 7, b"\xff"), "05 F4"),
    (request(snpx.SERVICE_READ, 8, 0, 40000), "05 F4"),                # more than one reply carries
    (request(snpx.SERVICE_WRITE, 8, 0, 4, bytes(6)), "05 F4"),         # malformed: 8 data bytes needed
    (request(snpx.SERVICE_WRITE, 70, 6, 9, msg_type=0x80), "05 F4"),   # 2 data bytes needed, none sent
    (request(snpx.SERVICE_READ, 8, 0, 1, msg_type=0x17), "05 F4"),     # not a request
    (setasg("SETASG one 2 R[5]"), "05 F4"),
    (setasg("SETASG 1 2"), "05 F4"),
    (setasg("SETASG 1 1 DO[0] 1"), "05 F4"),                           # no such signal: they count from 1
    (setasg("SETASG 1 1 DI[0] 1"), "05 F4"),
    (setasg("SETASG 1 1 RO[0] 1"), "05 F4"),
    (setasg("SETASG 1 3 GI[65535] 1"), "05 F4"),                       # signals beyond the memory
    (setasg("SETASG 1 -5 R[1] 1"), "05 F4"),                           # a count below 0
    (setasg("SETASG 1 1 DO[%s] 1" % ("9" * 5000)), "05 F4"),           # a number longer than int() reads
], ids=["read-segment", "write-segment", "service", "text-read", "words-beyond", "bits-beyond", "write-beyond",
        "read-too-long", "short-word-write", "short-bit-write", "not-a-request", "setasg-number", "setasg-short",
        "setasg-signal-zero", "setasg-input-zero", "setasg-output-zero-past-base", "setasg-signals-beyond",
        "setasg-negative-count", "setasg-signal-number-too-long"])
def test_snpx_fake_refuses_what_it_cannot_serve_and_goes_on(snpx_session, refused, status):
    fake, sock = snpx_session
    reply = exchange(sock, refused)
    assert len(reply) == snpx.FRAME and reply[31] == 0xD1 and struct.unpack_from("<H", reply, 0)[0] == 3
    assert reply[2:4] == refused[2:4] and reply[30] == refused[30]
    assert reply[42:44] == bytes.fromhex(status)
    fake.words[8][0] = 5
    ordinary = exchange(sock, request(snpx.SERVICE_READ, 8, 0, 1, seq=3, seq_again=3))
    assert ordinary[31] == 0xD4 and ordinary[2] == 3 and ordinary[44:46] == b"\x05\x00"


def test_snpx_fake_takes_setasg_without_multiplier_as_one(snpx_session):
    fake, sock = snpx_session
    exchange(sock, setasg("SETASG 3 2 R[5]"))
    exchange(sock, setasg("SETASG 5 2 R[6] 0"))
    assert fake.assignments == {"R[5]": (3, 2), "R[6]": (5, 2)}
    assert fake.multipliers == {"R[5]": 1.0, "R[6]": 0.0}


def test_snpx_fake_refuses_the_requests_a_test_chooses(snpx_session):
    fake, sock = snpx_session
    fake.faults.refuse = lambda f: (0x05, 0x03) if f.offset == 1 else None
    assert exchange(sock, request(snpx.SERVICE_READ, 8, 1, 1))[42:44] == b"\x05\x03"
    assert exchange(sock, request(snpx.SERVICE_READ, 8, 0, 1))[31] == 0xD4


# (assignment, where its first signal lies in the fake's memory: segment and
#  address, or None when it is a plain variable). A controller keeps X[n] at
#  the kind's base + n - 1: the data port's index n for outputs and SopInput,
#  n - 1 for the other inputs.
@pytest.mark.parametrize("text, signal", [
    ("SETASG 1 2 DO[1] 1", (70, 0)),         # DigitalOutput 1
    ("SETASG 1 2 WSO[2] 1", (70, 8401)),     # WireStickOutput 2
    ("SETASG 1 2 AO[1] 1", (10, 1000)),      # AnalogOutput 1
    ("SETASG 1 2 DI[5] 1", (72, 4)),         # DigitalInput 4
    ("SETASG 1 2 RI[3] 1", (72, 5002)),      # RobotInput 2
    ("SETASG 1 2 SI[2] 1", (72, 7001)),      # SopInput 2
    ("SETASG 1 2 GI[2] 1", (12, 1)),         # GroupInput 1
    ("SETASG 1 2 AI[1] 1", (12, 1000)),      # AnalogInput 0
    ("SETASG 1 2 DO[S1] 1", None),     # a simulated signal
    ("SETASG 1 2 DO[1] 0", None),      # sixteen signals packed in a register
    ("SETASG 1 2 R[1] 0", None),
])
def test_snpx_fake_lays_assigned_signals_out_one_a_register(snpx_session, text, signal):
    fake, sock = snpx_session

    def memory():  # the I/O memory
        return [bytes(fake.bits[seg]) for seg in snpx.BIT_SEGMENTS] + [list(fake.words[seg]) for seg in (10, 12)]

    if signal is not None:
        segment, address = signal
        if segment in snpx.BIT_SEGMENTS:
            fake.set_bit(segment, address + 1, True)
        else:
            fake.words[segment][address + 1] = -3
    before = memory()
    exchange(sock, setasg(text))
    registers = exchange(sock, request(snpx.SERVICE_READ, 8, 0, 2))[44:48]
    exchange(sock, request(snpx.SERVICE_WRITE, 8, 0, 1, struct.pack("<h", 5)))
    if signal is None:
        assert registers == bytes(4) and memory() == before
        return
    segment, address = signal
    if segment in snpx.BIT_SEGMENTS:
        assert registers == struct.pack("<hh", 0, 1)
        assert (fake.bit(segment, address), fake.bit(segment, address + 1)) == (True, True)
    else:
        assert registers == struct.pack("<hh", 0, -3)
        assert fake.words[segment][address:address + 2] == [5, -3]


def test_snpx_fake_answers_every_request_whole_and_in_order_to_a_client_that_reads_late(snpx_session):
    # 80,000 register reads, whose replies outgrow the kernel buffers while
    # the client reads nothing: the fake's writes must wait for it.
    fake, sock = snpx_session
    sock.settimeout(10.0)
    n = 80_000
    fake.words[8][:1000] = range(1000)
    requests = b"".join(request(snpx.SERVICE_READ, 8, i % 1000, 1, seq=i & 0xFFFF, seq_again=i & 0xFF)
                        for i in range(n))
    with in_background(sock.sendall, requests):
        time.sleep(1.0)  # reads nothing for a while
        replies = read_bytes(sock, n * snpx.FRAME)
    got = [(struct.unpack_from("<H", replies, at + 2)[0], replies[at + 30], replies[at + 31],
            struct.unpack_from("<h", replies, at + 44)[0]) for at in range(0, len(replies), snpx.FRAME)]
    assert got == [(i & 0xFFFF, i & 0xFF, 0xD4, i % 1000) for i in range(n)]
    assert exchange(sock, request(snpx.SERVICE_READ, 8, 7, 1, seq=1, seq_again=1))[44:46] == b"\x07\x00"


def test_snpx_fake_refuses_a_request_it_fails_to_serve_keeps_it_and_goes_on(snpx_session, capsys):
    fake, sock = snpx_session
    fault = ZeroDivisionError("a fault of the fake")
    serve = fake._serve_request

    def serve_failing_at_offset_1(frame):
        if frame.offset == 1:
            raise fault
        return serve(frame)

    fake._serve_request = serve_failing_at_offset_1
    failing = request(snpx.SERVICE_READ, 8, 1, 1)
    reply = exchange(sock, failing)
    assert reply[31] == 0xD1 and reply[2:4] == failing[2:4] and reply[42:44] == bytes(snpx.CANNOT_SERVE)
    fake.words[8][0] = 5
    assert exchange(sock, request(snpx.SERVICE_READ, 8, 0, 1))[44:46] == b"\x05\x00"
    assert fake in snpx.FakeSnpxController.live
    assert fake.take_unserved() == [(failing, fault)]
    assert fake.unserved == []
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "Traceback" not in err


class AcceptFails:
    """A listening socket whose first `times` accepts fail, as they do while
    the process is out of descriptors."""

    def __init__(self, sock, times):
        self._sock = sock
        self.left = times

    def __getattr__(self, name):
        return getattr(self._sock, name)

    def accept(self):
        if self.left:
            self.left -= 1
            raise OSError(errno.EMFILE, os.strerror(errno.EMFILE))
        return self._sock.accept()


def test_snpx_fake_accepts_on_after_an_accept_fails():
    fake = snpx.FakeSnpxController(next(_snpx_hosts))
    fake._sock = failing = AcceptFails(fake._sock, 3)
    with fake, socket.create_connection((fake.host, snpx.PORT), timeout=5.0) as sock:
        fake.words[8][0] = 5
        assert exchange(sock, request(snpx.SERVICE_READ, 8, 0, 1))[44:46] == b"\x05\x00"
    assert failing.left == 0


# ---- a send that fails stops no UDP fake ----

class SendFailsOnce:
    """A fake's socket whose next send fails, as one does after an ICMP error
    or with the system out of buffers."""

    def __init__(self, sock):
        self._sock = sock
        self.failed = False

    def __getattr__(self, name):
        return getattr(self._sock, name)

    def sendto(self, data, address):
        if not self.failed:
            self.failed = True
            raise ConnectionRefusedError(errno.ECONNREFUSED, os.strerror(errno.ECONNREFUSED))
        return self._sock.sendto(data, address)


def test_stmo_fake_answers_on_after_an_answer_fails_to_go():
    with FakeStmoController(next(_stmo_hosts)) as fake, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
        client.settimeout(2.0)
        target = (fake.sock.getsockname()[0], PORT)
        fake.sock = failing = SendFailsOnce(fake.sock)
        client.sendto(HEADER.pack(VERSION, 3), target)  # its answer fails to go
        client.sendto(HEADER.pack(COMMAND_POSITION, 3), target)
        assert HEADER.unpack_from(client.recv(4096))[0] == COMMAND_POSITION
        assert failing.failed


def test_stmo_fake_drops_a_datagram_it_fails_to_answer_keeps_it_and_answers_on(capsys):
    fault = ZeroDivisionError("a fault of the fake")
    failing = HEADER.pack(VERSION, 3)
    with FakeStmoController(next(_stmo_hosts)) as fake, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
        client.settimeout(2.0)
        target = (fake.sock.getsockname()[0], PORT)
        answer = fake._answer

        def answer_failing_on_version(data, addr):
            if data == failing:
                raise fault
            answer(data, addr)

        fake._answer = answer_failing_on_version
        client.sendto(failing, target)
        client.sendto(HEADER.pack(COMMAND_POSITION, 3), target)
        assert HEADER.unpack_from(client.recv(4096))[0] == COMMAND_POSITION  # the first answer to come
        assert fake in FakeStmoController.live
        assert fake.take_unserved() == [(failing, fault)]
        assert fake.unserved == []
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "Traceback" not in err


def test_hspo_sender_goes_on_after_a_datagram_fails_to_go(monkeypatch, capsys):
    real_send = hspo_sender.HspoSender.send
    failed = []

    def send(self, datagram):
        if not failed:
            failed.append(datagram)
            raise OSError(errno.ENOBUFS, os.strerror(errno.ENOBUFS))
        real_send(self, datagram)

    monkeypatch.setattr(hspo_sender.HspoSender, "send", send)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as broker:
        broker.bind(("127.0.38.200", 0))
        broker.settimeout(2.0)
        monkeypatch.setattr(sys, "argv", ["hspo_sender.py", "--host", "127.0.38.1", "--count", "4", "--interval", "0",
                                          "--to", f"127.0.38.200:{broker.getsockname()[1]}"])
        assert hspo_sender.main() == 1
        script = [hspo_sender.BUILDERS[kind](index, clock) for kind, index, clock in hspo_sender.script("normal", 4)]
        assert failed == script[:1]
        assert [broker.recv(4096) for _ in script[1:]] == script[1:]
    assert "1 of 12 datagrams were not sent" in capsys.readouterr().err
