#!/usr/bin/env python3
"""A fake FANUC RMI controller, written from the RMI wire format.

RMI is JSON lines over TCP: the client connects to port 16001, sends
{"Communication":"FRC_Connect"} CR LF and gets one line back naming the
session port; every request after that goes to the session port, one
compact JSON object per line, and the controller answers each in order.

The fake answers every request with ErrorID 0 by default (instructions echo
their SequenceID) and can be scripted: reply delays, error ids, replies under
another name, notices, split and coalesced writes, silence, closing the
session. It records every line it receives.

Standard library only. Try it from the command line:

    python tests/python/fakes/rmi_controller.py --host 127.0.1.1

then connect an RmiDriver to 127.0.1.1.
"""

import argparse
import json
import socket
import threading
import time

HANDSHAKE_PORT = 16001

# Fields a reply carries besides its tag and ErrorID, for the commands whose
# replies have more; every other command is answered with ErrorID alone.
COMMAND_REPLY_FIELDS = {
    "FRC_GetStatus": {"ServoReady": 1, "TPMode": 0, "RMIMotionStatus": 0, "ProgramStatus": 0,
                      "SingleStepMode": 0, "NumberUTool": 1, "NumberUFrame": 0},
    "FRC_ReadDIN": {"PortNumber": 0, "PortValue": 1},
    "FRC_GetUFrameUTool": {"UFrameNumber": 0, "UToolNumber": 1},
    "FRC_ReadTCPSpeed": {"TimeTag": 0, "Speed": 0.0},
    "FRC_ReadError": {"Count": 1, "ErrorData": ""},
}


def default_reply(request):
    """The reply of a healthy controller to one decoded request."""
    if "Communication" in request:
        name = request["Communication"]
        if name == "FRC_Connect":
            return {"Communication": name, "ErrorID": 0, "PortNumber": 0, "MajorVersion": 7, "MinorVersion": 3}
        return {"Communication": name, "ErrorID": 0}
    if "Command" in request:
        name = request["Command"]
        reply = {"Command": name, "ErrorID": 0}
        reply.update(COMMAND_REPLY_FIELDS.get(name, {}))
        if name == "FRC_ReadDIN":
            reply["PortNumber"] = request.get("PortNumber", 0)
        return reply
    if "Instruction" in request:
        return {"Instruction": request["Instruction"], "ErrorID": 0,
                "SequenceID": request.get("SequenceID") or 0}
    return {"Communication": "FRC_SystemFault", "SequenceID": 0}


def encode(reply):
    """One reply object as a line; text and bytes pass as they are."""
    if isinstance(reply, bytes):
        return reply
    if isinstance(reply, str):
        return reply.encode()
    return json.dumps(reply, separators=(",", ":")).encode() + b"\r\n"


class FakeRmiController:
    """A controller on `host`: the handshake on port 16001, a session port.

    Scripting (change between requests; the session thread reads them):
      auto_reply    answer requests (True) or hold them for answer_pending()
      reply_delay   seconds before each automatic reply
      error_ids     packet name -> ErrorID of its automatic replies
      respond       callable(request, line) -> list of replies (objects, text
                    or bytes) or None for the default reply
      split_replies write each reply in two pieces, a pause between them
      coalesce      write this many replies in one send
    """

    def __init__(self, host="127.0.1.1", handshake_port=HANDSHAKE_PORT, major=7, minor=3,
                 connect_error_id=0, handshake_reply=None, session_port=0):
        self.host = host
        self.major = major
        self.minor = minor
        self.connect_error_id = connect_error_id
        # The handshake reply: None for the normal one, bytes to send instead
        # (b"" closes without a reply), or a callable given the session port.
        self.handshake_reply = handshake_reply
        self.handshake_silent = False  # read the request, never answer
        self.auto_reply = True
        self.reply_delay = 0.0
        self.error_ids = {}
        self.respond = None
        self.split_replies = False
        self.coalesce = 1

        self.handshake_lines = []
        self.received = []
        self.bytes_received = 0  # every byte of the session, whole lines or not
        self.max_outstanding = 0
        self.sessions = 0

        self._lock = threading.Condition()
        self._pending = []  # received lines not yet answered, oldest first
        self._answered = 0
        self._batch = []
        self._stop = threading.Event()
        self._session = None
        self._handshake_conn = None
        self._hs = self._listen(handshake_port)
        self._ss = self._listen(session_port)
        self.session_port = self._ss.getsockname()[1]
        self._threads = [threading.Thread(target=self._serve_handshakes, daemon=True),
                         threading.Thread(target=self._serve_sessions, daemon=True),
                         threading.Thread(target=self._reply_loop, daemon=True)]

    def _listen(self, port):
        s = socket.socket(socket.AF_INET6 if ":" in self.host else socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.host, port))
        s.listen(8)
        s.settimeout(0.05)
        return s

    # ---- life cycle ----

    def start(self):
        for t in self._threads:
            t.start()
        return self

    def stop(self):
        self._stop.set()
        with self._lock:
            self._lock.notify_all()
        for t in self._threads:
            t.join(timeout=5)
        self.close_session()
        self._hs.close()
        self._ss.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # ---- what the tests look at ----

    def requests(self):
        """The received lines, decoded."""
        with self._lock:
            return [json.loads(line) for line in self.received]

    def _wait_until(self, ready, timeout, failure):
        """Waits until `ready()` holds (checked under the lock); on time-out
        raises TimeoutError with the text `failure()` gives."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while not ready():
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(failure())
                self._lock.wait(left)

    def wait_for_lines(self, n, timeout=5.0):
        """Waits until `n` lines have arrived on the session; returns them."""
        with self._lock:  # re-entrant: the lines returned are those the wait saw
            self._wait_until(lambda: len(self.received) >= n, timeout,
                             lambda: f"{len(self.received)} of {n} lines arrived: {self.received}")
            return list(self.received)

    def wait_for_bytes(self, n, timeout=5.0):
        """Waits until `n` bytes have arrived on the session, ended lines or
        not."""
        self._wait_until(lambda: self.bytes_received >= n, timeout,
                         lambda: f"{self.bytes_received} of {n} bytes arrived")

    def wait_for_session(self, timeout=5.0):
        """Waits until a client holds the session connection."""
        self._wait_until(lambda: self._session is not None, timeout, lambda: "no session")

    def wait_for_session_end(self, timeout=5.0):
        self._wait_until(lambda: self._session is None, timeout, lambda: "the session is still open")

    # ---- acting on the session ----

    def send_raw(self, data):
        """Writes bytes (or text) to the session as they are."""
        with self._lock:
            s = self._session
        if s is None:
            raise RuntimeError("no session")
        s.sendall(data.encode() if isinstance(data, str) else data)

    def answer_pending(self, n=None):
        """Answers the oldest `n` held requests (all when None)."""
        with self._lock:
            take = self._pending if n is None else self._pending[:n]
            self._pending = self._pending[len(take):]
            self._answered += len(take)
        for line in take:
            self._write_replies(self._replies_for(line))

    def handshake_rest(self, data):
        """Writes more bytes on the handshake connection still open."""
        with self._lock:
            conn = self._handshake_conn
        if conn is not None:
            conn.sendall(data)

    def close_session(self):
        with self._lock:
            s, self._session = self._session, None
            # Requests of a closed session are never answered.
            self._answered += len(self._pending)
            self._pending = []
            self._lock.notify_all()
        if s is not None:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    # ---- the handshake port ----

    def _serve_handshakes(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._hs.accept()
            except (socket.timeout, OSError):
                continue
            with conn:
                conn.settimeout(2.0)
                data = b""
                try:
                    while b"\r\n" not in data:
                        chunk = conn.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                except OSError:
                    continue
                with self._lock:
                    self.handshake_lines.append(data.decode(errors="replace"))
                    self._lock.notify_all()
                if self.handshake_silent:
                    self._stop.wait(5.0)
                    continue
                reply = self.handshake_reply
                if reply is None:
                    reply = encode({"Communication": "FRC_Connect", "ErrorID": self.connect_error_id,
                                    "PortNumber": self.session_port, "MajorVersion": self.major,
                                    "MinorVersion": self.minor})
                elif callable(reply):
                    reply = reply(self.session_port)
                if reply:
                    try:
                        conn.sendall(reply)
                    except OSError:
                        pass
                # Keep the connection a moment for handshake_rest().
                with self._lock:
                    self._handshake_conn = conn
                self._stop.wait(0.3)
                with self._lock:
                    self._handshake_conn = None

    # ---- the session port ----

    def _serve_sessions(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._ss.accept()
            except (socket.timeout, OSError):
                continue
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._lock:
                self._session = conn
                self.sessions += 1
                self._lock.notify_all()
            self._read_session(conn)

    def _read_session(self, conn):
        conn.settimeout(0.05)
        tail = b""
        while not self._stop.is_set():
            with self._lock:
                if self._session is not conn:
                    return
            try:
                chunk = conn.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                chunk = b""
            if not chunk:
                with self._lock:
                    if self._session is conn:
                        self._session = None
                    self._lock.notify_all()
                conn.close()
                return
            tail += chunk
            lines = []
            if b"\n" in chunk:
                *lines, tail = tail.split(b"\r\n")
            with self._lock:
                self.bytes_received += len(chunk)
                for raw in lines:
                    if not raw:
                        continue
                    line = raw.decode()
                    self.received.append(line)
                    self._pending.append(line)
                    outstanding = len(self.received) - self._answered
                    self.max_outstanding = max(self.max_outstanding, outstanding)
                self._lock.notify_all()

    def _replies_for(self, line):
        request = json.loads(line)
        if self.respond is not None:
            replies = self.respond(request, line)
            if replies is not None:
                return replies
        reply = default_reply(request)
        name = request.get("Communication") or request.get("Command") or request.get("Instruction")
        if name in self.error_ids:
            reply["ErrorID"] = self.error_ids[name]
        return [reply]

    def _reply_loop(self):
        while not self._stop.is_set():
            with self._lock:
                if not (self.auto_reply and self._pending):
                    self._lock.wait(0.05)
                line = None
                if self.auto_reply and self._pending:
                    line = self._pending.pop(0)
                    self._answered += 1
            if line is None:
                self._flush_batch()  # coalesced replies go out once the requests pause
                continue
            if self.reply_delay:
                time.sleep(self.reply_delay)
            try:
                self._write_replies(self._replies_for(line))
            except OSError:
                pass

    def _write_replies(self, replies):
        data = [encode(r) for r in replies]
        if self.coalesce > 1:
            self._batch.extend(data)
            if len(self._batch) >= self.coalesce:
                self._flush_batch()
            return
        for d in data:
            self._write(d)

    def _flush_batch(self):
        batch, self._batch = self._batch, []
        if batch:
            self._write(b"".join(batch))

    def _write(self, data):
        with self._lock:
            s = self._session
        if s is None:
            return
        if self.split_replies and len(data) > 1:
            half = len(data) // 2
            s.sendall(data[:half])
            time.sleep(0.02)
            s.sendall(data[half:])
        else:
            s.sendall(data)


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="It listens on --host (a loopback address; 127.0.1.1 by default): TCP port 16001 (or --port) for\n"
               "the handshake, and a TCP session port that the system chooses, printed at start and named in\n"
               "the handshake reply. Ctrl-C stops it.")
    parser.add_argument("--host", default="127.0.1.1", help="loopback address to bind (default 127.0.1.1)")
    parser.add_argument("--port", type=int, default=HANDSHAKE_PORT, help="handshake port (default 16001)")
    parser.add_argument("--major", type=int, default=7, help="RMI major version reported (default 7)")
    parser.add_argument("--minor", type=int, default=3, help="RMI minor version reported (default 3)")
    parser.add_argument("--reply-delay", type=float, default=0.0, help="seconds before each reply")
    parser.add_argument("--quiet", action="store_true", help="do not print the lines received")
    args = parser.parse_args()

    fake = FakeRmiController(args.host, args.port, args.major, args.minor)
    fake.reply_delay = args.reply_delay
    fake.start()
    print(f"fake RMI controller on {args.host}:{args.port} (session port {fake.session_port}); Ctrl-C stops it",
          flush=True)
    shown = 0
    try:
        while True:
            time.sleep(0.1)
            if not args.quiet:
                with fake._lock:
                    new = fake.received[shown:]
                shown += len(new)
                for line in new:
                    print("<-", line, flush=True)
    except KeyboardInterrupt:
        pass
    finally:
        fake.stop()


if __name__ == "__main__":
    main()
