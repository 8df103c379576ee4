"""A fake FANUC SNPX/HMI server (TCP port 60008) for tests and for trying the
module without a robot.

Each connection is served on a thread of its own. It answers the connect
handshake, reads and writes of the bit segments (70
outputs, 72 inputs), the word segments (8 registers, 10 word outputs, 12 word
inputs) from a memory it keeps, and text commands on segment 56 through a
hook (`on_text`). Every frame it receives is recorded. Controller variables
live in `variables` (variable text -> bytes); "SETASG first count text
multiplier" maps a variable onto registers first.. (counted from 1) of
segment 8, where reads and writes reach its bytes, and "CLRASG" ends every
mapping. Faults can be
scripted: replies split into pieces or held and sent together, a wrong
sequence number, silence, a closed connection, or any reply of your own.

    python tests/python/fakes/snpx_controller.py --host 127.0.3.1

Standard library only.
"""

import argparse
import socket
import struct
import threading
import time
from dataclasses import dataclass, field

PORT = 60008
FRAME = 56
HEADER = 42

BIT_SEGMENTS = (70, 72)
WORD_SEGMENTS = (8, 10, 12)
TEXT_SEGMENT = 56
SERVICE_READ = 4
SERVICE_WRITE = 7
SERVICE_INIT = 0x4F

INIT_REPLY = struct.pack("<HHHHI", 1, 0, 0, 0, 1) + bytes(FRAME - 12)


@dataclass
class Frame:
    """One received frame, with the fields a test looks at."""

    raw: bytes
    packet_type: int
    seq: int
    text_length: int
    op1: int
    op2: int
    seq_again: int
    msg_type: int
    service: int
    segment: int
    offset: int
    count: int
    data: bytes  # the six inline data bytes, or the text payload

    @property
    def is_inline(self):
        return self.msg_type in (0x00, 0xC0)

    @classmethod
    def parse(cls, raw):
        packet_type, seq, text_length = struct.unpack_from("<HHH", raw, 0)
        op1, op2 = struct.unpack_from("<I", raw, 8)[0], struct.unpack_from("<I", raw, 16)[0]
        seq_again, msg_type = raw[30], raw[31]
        if msg_type == 0x80:
            service, segment = raw[50], raw[51]
            offset, count = struct.unpack_from("<HH", raw, 52)
            data = raw[FRAME:FRAME + text_length]
        else:
            service, segment = raw[42], raw[43]
            offset, count = struct.unpack_from("<HH", raw, 44)
            data = raw[48:54]
        return cls(raw, packet_type, seq, text_length, op1, op2, seq_again, msg_type, service, segment,
                   offset, count, data)


def inline_reply(seq, data=b""):
    """A 0xD4 reply carrying up to six data bytes."""
    head = struct.pack("<HHHH", 3, seq, 0, 0) + bytes(22) + bytes([seq & 0xFF, 0xD4]) + bytes(10)
    return head + struct.pack("<H", 0) + data.ljust(6, b"\0")[:6] + bytes(6)


def text_reply(seq, payload):
    """A 0x94 reply whose payload holds the data read."""
    head = struct.pack("<HHHH", 3, seq, len(payload), 0) + bytes(22) + bytes([seq & 0xFF, 0x94]) + bytes(10)
    return head + bytes(6) + bytes([1, 1, SERVICE_READ, 0]) + bytes(4) + payload


@dataclass
class Faults:
    """Scripted misbehaviour; change the fields at any time."""

    silent: bool = False          # answer nothing
    split: tuple = ()             # send each reply in pieces of these sizes (the rest last)
    coalesce: int = 0             # hold replies until this many are waiting, then send them at once
    seq_offset: int = 0           # add this to every reply's sequence number (mod 256)
    close_after: int = 0          # close the connection after this many frames (0: never)
    reply: object = None          # reply(frame) -> bytes or None: replaces the normal reply


class FakeSnpxController:
    """A fake controller on (host, port), served from a background thread."""

    def __init__(self, host="127.0.3.1", port=PORT):
        self.host, self.port = host, port
        self.bits = {seg: bytearray(65536 // 8 + 16) for seg in BIT_SEGMENTS}
        self.words = {seg: [0] * 65536 for seg in WORD_SEGMENTS}
        self.frames = []          # every frame received, in order
        self.texts = []           # every text command received
        self.faults = Faults()
        # on_text(text, frame) -> bytes or None: the reply to a text command
        # (None: a plain acknowledgement). Teach it CLRASG, SETASG, ...
        self.on_text = None
        self.connections = 0
        # Controller variables by variable text, and the assignments of
        # SETASG: variable text -> (first register, register count).
        self.variables = {}
        self.assignments = {}
        self._lock = threading.Lock()
        self._held = []
        self._stop = threading.Event()
        self._conn = None
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind((host, port))
        self._sock.listen(4)
        self._sock.settimeout(0.05)
        self._thread = threading.Thread(target=self._serve, name="fake-snpx", daemon=True)

    # ---- lifecycle ----

    def start(self):
        self._thread.start()
        return self

    def close(self):
        self._stop.set()
        self._thread.join(5)
        self._sock.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    # ---- memory ----

    def bit(self, segment, address):
        return (self.bits[segment][address // 8] >> (address % 8)) & 1 == 1

    def set_bit(self, segment, address, value):
        mask = 1 << (address % 8)
        if value:
            self.bits[segment][address // 8] |= mask
        else:
            self.bits[segment][address // 8] &= ~mask & 0xFF

    def requests(self):
        """The frames received after the handshake (INIT, second INIT, CLRASG)."""
        with self._lock:
            return list(self.frames[3:])

    def wait_frames(self, n, timeout=5.0):
        """Waits until at least n frames were received; returns them."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self._lock:
                if len(self.frames) >= n:
                    return list(self.frames)
            time.sleep(0.002)
        raise TimeoutError(f"fewer than {n} frames arrived")

    def send_raw(self, data):
        """Sends bytes on the current connection as they are."""
        conn = self._conn
        if conn is not None:
            conn.sendall(data)

    def drop_connection(self):
        conn = self._conn
        if conn is not None:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    # ---- serving ----

    def _serve(self):
        sessions = []
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            self.connections += 1
            self._conn = conn
            t = threading.Thread(target=self._run_session, args=(conn,), name="fake-snpx-session", daemon=True)
            t.start()
            sessions.append(t)
        for t in sessions:
            t.join(5)

    def _run_session(self, conn):
        try:
            self._session(conn)
        finally:
            if self._conn is conn:
                self._conn = None
            conn.close()

    def _session(self, conn):
        conn.settimeout(0.05)
        # Replies leave at once, as a controller's do: no waiting for the ACK
        # of the previous small segment.
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buf = b""
        while not self._stop.is_set():
            try:
                chunk = conn.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if not chunk:
                return
            buf += chunk
            while len(buf) >= HEADER:
                text_length = struct.unpack_from("<H", buf, 4)[0]
                size = FRAME + text_length if buf[31] in (0x80, 0x94) else FRAME
                if len(buf) < size:
                    break
                raw, buf = buf[:size], buf[size:]
                frame = Frame.parse(raw)
                with self._lock:
                    self.frames.append(frame)
                    count = len(self.frames)
                reply = self._answer(frame)
                if reply is not None and not self.faults.silent:
                    self._send(conn, reply)
                if self.faults.close_after and count >= self.faults.close_after:
                    conn.shutdown(socket.SHUT_RDWR)
                    return

    def _send(self, conn, reply):
        f = self.faults
        if f.seq_offset and len(reply) >= FRAME:
            seq = (struct.unpack_from("<H", reply, 2)[0] + f.seq_offset) & 0xFF
            reply = reply[:2] + struct.pack("<H", seq) + reply[4:30] + bytes([seq]) + reply[31:]
        if f.coalesce:
            self._held.append(reply)
            if len(self._held) < f.coalesce:
                return
            reply, self._held = b"".join(self._held), []
        if f.split:
            at = 0
            for size in f.split:
                conn.sendall(reply[at:at + size])
                at += size
                time.sleep(0.02)
            reply = reply[at:]
        if reply:
            conn.sendall(reply)

    def _answer(self, frame):
        if self.faults.reply is not None:
            return self.faults.reply(frame)
        if frame.msg_type == 0x00 and frame.raw == bytes(FRAME):
            return INIT_REPLY
        if frame.service == SERVICE_INIT:
            return inline_reply(frame.seq)
        if frame.segment == TEXT_SEGMENT and frame.service == SERVICE_WRITE:
            text = frame.data[:frame.count].decode("latin-1")
            self.texts.append(text)
            for command in text.split("\r"):
                self._asg_command(command)
            if self.on_text is not None:
                answer = self.on_text(text, frame)
                if answer is not None:
                    return answer
            return inline_reply(frame.seq)
        if frame.service == SERVICE_READ:
            data = self._read(frame)
            return inline_reply(frame.seq, data) if len(data) <= 6 else text_reply(frame.seq, data)
        if frame.service == SERVICE_WRITE:
            self._write(frame)
            return inline_reply(frame.seq)
        return inline_reply(frame.seq)

    # ---- assigned variables ----

    def set_variable(self, spec, data):
        """Sets a variable's bytes (and its registers when it is assigned)."""
        self.variables[spec] = bytes(data)
        if spec in self.assignments:
            self._load(spec)

    def variable(self, spec):
        """A variable's bytes: from its registers while it is assigned."""
        if spec not in self.assignments:
            return self.variables.get(spec, b"")
        start, end = self._run(spec)
        words = self.words[8][start:end]
        return struct.pack(f"<{len(words)}h", *words)

    def _run(self, spec):
        """The assigned registers as a slice of segment 8, within the segment."""
        first, count = self.assignments[spec]
        start = min(max(first - 1, 0), 65536)
        return start, min(start + count, 65536)

    def _load(self, spec):
        start, end = self._run(spec)
        n = end - start
        data = self.variables.get(spec, b"").ljust(2 * n, b"\0")[:2 * n]
        self.words[8][start:end] = list(struct.unpack(f"<{n}h", data))

    def _asg_command(self, text):
        parts = text.split(" ")
        if parts == ["CLRASG"]:
            for spec in list(self.assignments):
                self.variables[spec] = self.variable(spec)
            self.assignments.clear()
        elif len(parts) == 5 and parts[0] == "SETASG":
            first, count, spec = int(parts[1]), int(parts[2]), parts[3]
            if spec in self.assignments:
                self.variables[spec] = self.variable(spec)
            self.assignments[spec] = (first, count)
            self._load(spec)

    def _read(self, frame):
        if frame.segment in BIT_SEGMENTS:
            first = frame.offset // 8
            return bytes(self.bits[frame.segment][first:first + max(1, (frame.count + 7) // 8)])
        if frame.segment in WORD_SEGMENTS:
            words = self.words[frame.segment][frame.offset:frame.offset + frame.count]
            return struct.pack(f"<{len(words)}h", *words)
        return b""

    def _write(self, frame):
        if frame.segment in BIT_SEGMENTS:
            r = frame.offset % 8
            for i in range(frame.count):
                value = (frame.data[(r + i) // 8] >> ((r + i) % 8)) & 1
                self.set_bit(frame.segment, frame.offset + i, value)
        elif frame.segment in WORD_SEGMENTS:
            values = struct.unpack_from(f"<{frame.count}h", frame.data)
            self.words[frame.segment][frame.offset:frame.offset + frame.count] = list(values)


def main():
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        epilog=f"It listens on TCP port {PORT} (or --port) of --host (a loopback address; 127.0.3.1 by default) "
               "and serves one client connection after another. Ctrl-C stops it.")
    parser.add_argument("--host", default="127.0.3.1", help="address to listen on (default 127.0.3.1)")
    parser.add_argument("--port", type=int, default=PORT, help=f"port to listen on (default {PORT})")
    parser.add_argument("--quiet", action="store_true", help="do not print the frames received")
    args = parser.parse_args()
    with FakeSnpxController(args.host, args.port) as fake:
        print(f"fake SNPX controller on {args.host}:{args.port}; Ctrl-C ends it", flush=True)
        seen = 0
        try:
            while True:
                time.sleep(0.2)
                if args.quiet:
                    fake.frames.clear()
                    continue
                for f in fake.frames[seen:]:
                    print(f"seq {f.seq:3} type {f.msg_type:#04x} service {f.service} segment {f.segment} "
                          f"offset {f.offset} count {f.count} data {f.data.hex()}")
                seen = len(fake.frames)
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
