"""A fake FANUC SNPX/HMI server (TCP port 60008) for tests and for trying the
module without a robot.

Each connection is served on a thread of its own. It answers the connect
handshake, reads and writes of the bit segments (70
outputs, 72 inputs), the word segments (8 registers, 10 word outputs, 12 word
inputs) from a memory it keeps, and text commands on segment 56 through a
hook (`on_text`). Every frame it receives is recorded. Controller variables
live in `variables` (variable text -> bytes); "SETASG first count text
multiplier" maps a variable onto registers first.. (counted from 1) of
segment 8, where reads and writes reach its bytes (without the multiplier
it is 1), and "CLRASG" ends every mapping. An I/O signal (DO[1], GI[3], not
a simulated one such as DO[S1]) assigned with a non-zero multiplier is
instead laid out as a controller does it: one signal a register, from the
named signal on, each register a view of the signal in the fake's own bit
or word memory at the address where a controller keeps it, X[n] at the
kind's base + n - 1 for inputs and outputs alike (the data port's index n
for outputs and SI, n - 1 for the other inputs); reading the register gives
the signal's value, writing it sets that one signal (a bit to 1 when the
word is not 0). X[0] and signals past the memory are refused.

Its replies carry the header a controller sends: packet type 3, the
request's sequence number echoed at bytes 2-3 and 30, packet 1 of 1. A
request it cannot serve (an unknown segment or service, an address beyond
its memory, a malformed frame, a SETASG text that does not read) gets a 0xD1
refusal with a status (major, minor) at bytes 42-43, and the session goes
on. So does a request whose serving fails in the fake itself: it is refused
with the status CANNOT_SERVE and kept in `unserved`, with what was raised,
for a test to look at. Faults can be scripted: replies split into pieces or
held and sent together, a wrong sequence number, silence, a closed
connection, chosen requests refused, or any reply of your own.

    python tests/python/fakes/snpx_controller.py --host 127.0.3.1

Standard library only.
"""

import argparse
import re
import select
import socket
import struct
import sys
import threading
import time
import weakref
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

# Bytes 32-39 of every reply to a request, and bytes 54-55 where no inline
# data reach them, as a controller sends them.
REPLY_MAILBOX = bytes.fromhex("10 0E 00 00 30 3A 00 00")
REPLY_END = bytes.fromhex("7C 21")

# Refusal statuses (major, minor).
BAD_PARAMETER = (0x05, 0xF4)
NO_SUCH_MEMORY = (0x05, 0xE4)
CANNOT_SERVE = (0x05, 0xFF)  # serving the request failed in the fake itself

BIT_MEMORY = 65536   # bits of each bit segment
WORD_MEMORY = 65536  # words of each word segment
REGISTERS = 8        # the word segment of the registers that variables are assigned to

# The I/O signals an assignment lays out one a register: signal code ->
# (segment, base address). A controller numbers every signal from 1 and keeps
# X[n] at base + n - 1, inputs as well as outputs, although the input ports
# other than SopInput take the 0-based offset as their index: DI[5] is what
# DigitalInput 4 reads, DO[5] what DigitalOutput 5 reads.
IO_SIGNALS = {
    "DI": (72, 0), "DO": (70, 0), "RI": (72, 5000), "RO": (70, 5000),
    "UI": (72, 6000), "UO": (70, 6000), "SI": (72, 7000), "SO": (70, 7000),
    "WI": (72, 8000), "WO": (70, 8000), "WSI": (72, 8400), "WSO": (70, 8400),
    "GI": (12, 0), "GO": (10, 0), "AI": (12, 1000), "AO": (10, 1000),
}
SIGNAL_TEXT = re.compile(r"([A-Z]+)\[(\d+)\]")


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


def reply_header(to, msg_type, text_length=0):
    """Bytes 0-41 of a reply to `to`: a request Frame, whose bytes 2-3 and 30
    it echoes, or a sequence number (byte 30 its low byte)."""
    seq, seq_again = (to.seq, to.seq_again) if isinstance(to, Frame) else (to, to & 0xFF)
    return (struct.pack("<HHHH", 3, seq, text_length, 0) + bytes(22) + bytes([seq_again, msg_type])
            + REPLY_MAILBOX + bytes([1, 1]))


def inline_reply(to, data=b""):
    """A 0xD4 reply carrying up to six data bytes (`to` as for reply_header)."""
    return reply_header(to, 0xD4) + bytes(2) + data.ljust(6, b"\0")[:6] + bytes(4) + REPLY_END


def text_reply(to, payload):
    """A 0x94 reply whose payload holds the data read."""
    return (reply_header(to, 0x94, len(payload)) + bytes(6) + bytes([1, 1, SERVICE_READ, 0]) + bytes(2)
            + REPLY_END + payload)


def refusal(to, status):
    """A 0xD1 reply: the request refused with `status` (major, minor)."""
    return reply_header(to, 0xD1) + bytes(status) + bytes(10) + REPLY_END


class Refused(Exception):
    """A request the fake cannot serve; `status` is the refusal's (major, minor)."""

    def __init__(self, status):
        super().__init__(status)
        self.status = status


@dataclass
class Faults:
    """Scripted misbehaviour; change the fields at any time."""

    silent: bool = False          # answer nothing
    split: tuple = ()             # send each reply in pieces of these sizes (the rest last)
    coalesce: int = 0             # hold replies until this many are waiting, then send them at once
    seq_offset: int = 0           # add this to every reply's sequence number (mod 256)
    close_after: int = 0          # close the connection after this many frames (0: never)
    reply: object = None          # reply(frame) -> bytes or None: replaces the normal reply
    refuse: object = None         # refuse(frame) -> a status (major, minor) to refuse it with, or None


class FakeSnpxController:
    """A fake controller on (host, port), served from a background thread.

    As on a controller, a reply waits for a client that is slow to read: none
    is dropped or cut short. A write that fails ends its connection alone;
    drop_connection() and close() end one that waits."""

    # Every fake made and not yet collected: what a test leaves in their
    # `unserved` can be looked for after it.
    live = weakref.WeakSet()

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
        # SETASG: variable text -> (first register, register count), and
        # variable text -> multiplier.
        self.variables = {}
        self.assignments = {}
        self.multipliers = {}
        # The assignments laid out as views of I/O signals (variable texts),
        # and their registers: register (from 0) -> (variable text, segment,
        # address).
        self._signal_views = set()
        self._signal_registers = {}
        # (request bytes, what was raised) of every request whose serving
        # failed in the fake itself, under the lock; take_unserved() takes them.
        self.unserved = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._conn = None
        # The open connections -> the lock held while writing on each, so
        # that send_raw() and the replies never cut into each other's bytes.
        # close() shuts them all down: a write blocked on a client that
        # reads nothing ends then.
        self._open = {}
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind((host, port))
        self._sock.listen(4)
        self._sock.settimeout(0.05)
        self._thread = threading.Thread(target=self._serve, name="fake-snpx", daemon=True)
        self.live.add(self)

    # ---- lifecycle ----

    def start(self):
        self._thread.start()
        return self

    def close(self):
        self._stop.set()
        with self._lock:
            for conn in self._open:
                _shut_down(conn)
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

    def take_unserved(self):
        """The (request bytes, exception) pairs of the requests the fake failed
        to serve since the last call; they are no longer kept."""
        with self._lock:
            taken = list(self.unserved)
            self.unserved.clear()
        return taken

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
        """Sends bytes on the current connection as they are. The write waits
        for the client to read; one that fails ends the connection and
        raises."""
        conn = self._conn
        if conn is None:
            return
        with self._lock:
            write_lock = self._open.get(conn)
        if write_lock is None:
            return  # its session has just ended
        with write_lock:
            try:
                conn.sendall(data)
            except OSError:
                _shut_down(conn)
                raise

    def drop_connection(self):
        """Shuts the current connection down; a write blocked on it ends."""
        _shut_down(self._conn)

    # ---- serving ----

    def _serve(self):
        sessions = []
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                # Such as running out of descriptors: a later try may find one
                # free. The pause keeps the loop from spinning while the error
                # lasts; close() ends it at once.
                self._stop.wait(0.05)
                continue
            self.connections += 1
            with self._lock:
                self._open[conn] = threading.Lock()
            self._conn = conn
            t = threading.Thread(target=self._run_session, args=(conn,), name="fake-snpx-session", daemon=True)
            t.start()
            sessions.append(t)
        for t in sessions:
            t.join(5)

    def _run_session(self, conn):
        try:
            self._session(conn, self._open[conn])
        finally:
            if self._conn is conn:
                self._conn = None
            with self._lock:
                write_lock = self._open.pop(conn)
            _shut_down(conn)  # ends a send_raw() write, so that its lock can be had for the close
            with write_lock:
                conn.close()

    def _session(self, conn, write_lock):
        # Blocking: a reply waits for the client to read, as a controller's
        # does; the reads poll, so that close() is seen.
        conn.settimeout(None)
        # Replies leave at once, as a controller's do: no waiting for the ACK
        # of the previous small segment.
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        poller = select.poll()
        poller.register(conn, select.POLLIN)
        held = []  # the replies held for Faults.coalesce: this connection's only
        buf = b""
        while not self._stop.is_set():
            if not poller.poll(50):
                continue
            try:
                chunk = conn.recv(65536)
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
                reply = self._answer_or_refuse(frame)
                if reply is not None and not self.faults.silent:
                    try:
                        with write_lock:
                            self._send(conn, reply, held)
                    except OSError:
                        return  # a reply not written whole ends the connection, this one alone
                if self.faults.close_after and count >= self.faults.close_after:
                    return

    def _send(self, conn, reply, held):
        f = self.faults
        if f.seq_offset and len(reply) >= FRAME:
            seq = (struct.unpack_from("<H", reply, 2)[0] + f.seq_offset) & 0xFF
            reply = reply[:2] + struct.pack("<H", seq) + reply[4:30] + bytes([seq]) + reply[31:]
        if f.coalesce:
            held.append(reply)
            if len(held) < f.coalesce:
                return
            reply = b"".join(held)
            held.clear()
        if f.split:
            at = 0
            for size in f.split:
                conn.sendall(reply[at:at + size])
                at += size
                time.sleep(0.02)
            reply = reply[at:]
        if reply:
            conn.sendall(reply)

    def _answer_or_refuse(self, frame):
        """The reply to `frame`. Whatever its serving raises, a fault of the
        fake or of a hook, is refused like a request the fake cannot serve and
        kept for a test to see: the session goes on."""
        try:
            return self._answer(frame)
        except Exception as e:
            with self._lock:
                self.unserved.append((frame.raw, e))
            print(f"fake SNPX controller: refused a request it failed to serve: {e!r:.200}", file=sys.stderr,
                  flush=True)
            return refusal(frame, CANNOT_SERVE)

    def _answer(self, frame):
        if self.faults.reply is not None:
            return self.faults.reply(frame)
        if self.faults.refuse is not None:
            status = self.faults.refuse(frame)
            if status is not None:
                return refusal(frame, status)
        if frame.msg_type == 0x00 and frame.raw == bytes(FRAME):
            return INIT_REPLY
        try:
            return self._serve_request(frame)
        except Refused as r:
            return refusal(frame, r.status)

    def _serve_request(self, frame):
        if frame.msg_type not in (0xC0, 0x80):
            raise Refused(BAD_PARAMETER)  # not a request
        if frame.service == SERVICE_INIT:
            return inline_reply(frame)
        if frame.service not in (SERVICE_READ, SERVICE_WRITE):
            raise Refused(BAD_PARAMETER)
        if frame.segment == TEXT_SEGMENT:
            if frame.service != SERVICE_WRITE:
                raise Refused(BAD_PARAMETER)
            text = _data(frame, frame.count).decode("latin-1")
            self.texts.append(text)
            for command in text.split("\r"):
                self._asg_command(command)
            if self.on_text is not None:
                answer = self.on_text(text, frame)
                if answer is not None:
                    return answer
            return inline_reply(frame)
        if frame.segment not in BIT_SEGMENTS + WORD_SEGMENTS:
            raise Refused(NO_SUCH_MEMORY)
        if frame.service == SERVICE_READ:
            data = self._read(frame)
            return inline_reply(frame, data) if len(data) <= 6 else text_reply(frame, data)
        self._write(frame)
        return inline_reply(frame)

    # ---- assigned variables ----

    def set_variable(self, spec, data):
        """Sets a variable's bytes (and its registers when it is assigned:
        for an assigned I/O signal, the signals)."""
        self.variables[spec] = bytes(data)
        if spec in self.assignments:
            self._load(spec)

    def variable(self, spec):
        """A variable's bytes: from its registers while it is assigned."""
        if spec not in self.assignments:
            return self.variables.get(spec, b"")
        words = self._registers(*self._run(spec))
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
        self._store_registers(start, struct.unpack(f"<{n}h", data))

    def _registers(self, start, end):
        """Registers start..end-1 of segment 8, the views of signals showing them."""
        words = self.words[REGISTERS][start:end]
        if self._signal_registers:
            for i in range(len(words)):
                target = self._signal_registers.get(start + i)
                if target is not None:
                    _, segment, address = target
                    is_bit = segment in BIT_SEGMENTS
                    words[i] = int(self.bit(segment, address)) if is_bit else self.words[segment][address]
        return words

    def _store_registers(self, start, values):
        """Writes registers of segment 8 from `start`; a view sets its signal alone."""
        self.words[REGISTERS][start:start + len(values)] = list(values)
        if self._signal_registers:
            for i, value in enumerate(values):
                target = self._signal_registers.get(start + i)
                if target is not None:
                    _, segment, address = target
                    if segment in BIT_SEGMENTS:
                        self.set_bit(segment, address, value != 0)
                    else:
                        self.words[segment][address] = value

    def _signal_at(self, spec, count, multiplier):
        """(segment, first address) of the signals an assignment lays out one a
        register, or None for any other assignment; refused when they pass the
        memory."""
        match = SIGNAL_TEXT.fullmatch(spec)
        if match is None or match[1] not in IO_SIGNALS or multiplier == 0:
            return None
        segment, base = IO_SIGNALS[match[1]]
        number = int(match[2])
        address = base + number - 1
        memory = BIT_MEMORY if segment in BIT_SEGMENTS else WORD_MEMORY
        if number == 0 or address + count > memory:  # there is no X[0]: the signals start at 1
            raise Refused(BAD_PARAMETER)
        return segment, address

    def _release(self, spec):
        """Ends an assignment's hold on its registers, keeping a variable's bytes
        (a view of signals keeps nothing: the signals are the memory)."""
        if spec in self._signal_views:
            self._signal_views.discard(spec)
            self._signal_registers = {r: t for r, t in self._signal_registers.items() if t[0] != spec}
        else:
            self.variables[spec] = self.variable(spec)

    def _asg_command(self, text):
        parts = text.split(" ")
        if parts == ["CLRASG"]:
            for spec in self.assignments:
                if spec not in self._signal_views:
                    self.variables[spec] = self.variable(spec)
            self.assignments.clear()
            self.multipliers.clear()
            self._signal_views.clear()
            self._signal_registers.clear()
        elif parts[0] == "SETASG":
            # "SETASG first count text [multiplier]"; the multiplier is 1 when left out.
            if len(parts) not in (4, 5):
                raise Refused(BAD_PARAMETER)
            try:
                first, count, spec = int(parts[1]), int(parts[2]), parts[3]
                multiplier = float(parts[4]) if len(parts) == 5 else 1.0
                if count < 0:
                    raise Refused(BAD_PARAMETER)  # a run of registers cannot end before it starts
                # A signal's number, too, may have more digits than int() reads.
                signal = self._signal_at(spec, count, multiplier)
            except ValueError:
                raise Refused(BAD_PARAMETER) from None
            if spec in self.assignments:
                self._release(spec)
            self.assignments[spec] = (first, count)
            self.multipliers[spec] = multiplier
            start, end = self._run(spec)
            for r in range(start, end):  # the new assignment takes its registers
                self._signal_registers.pop(r, None)
            if signal is None:
                self._load(spec)
            else:
                segment, address = signal
                self._signal_views.add(spec)
                for i, r in enumerate(range(start, end)):
                    self._signal_registers[r] = (spec, segment, address + i)

    def _read(self, frame):
        if frame.segment in BIT_SEGMENTS:
            # Every byte the bits touch, from the byte of the start address on.
            end = _end(frame, max(frame.count, 1), BIT_MEMORY)
            return bytes(self.bits[frame.segment][frame.offset // 8:(end + 7) // 8])
        end = _end(frame, frame.count, WORD_MEMORY)
        if 2 * frame.count > 0xFFFF:
            raise Refused(BAD_PARAMETER)  # more than one reply can carry
        if frame.segment == REGISTERS:
            words = self._registers(frame.offset, end)
        else:
            words = self.words[frame.segment][frame.offset:end]
        return struct.pack(f"<{len(words)}h", *words)

    def _write(self, frame):
        if frame.segment in BIT_SEGMENTS:
            _end(frame, frame.count, BIT_MEMORY)
            r = frame.offset % 8
            data = _data(frame, (r + frame.count + 7) // 8)
            for i in range(frame.count):
                value = (data[(r + i) // 8] >> ((r + i) % 8)) & 1
                self.set_bit(frame.segment, frame.offset + i, value)
        else:
            end = _end(frame, frame.count, WORD_MEMORY)
            values = struct.unpack_from(f"<{frame.count}h", _data(frame, 2 * frame.count))
            if frame.segment == REGISTERS:
                self._store_registers(frame.offset, values)
            else:
                self.words[frame.segment][frame.offset:end] = list(values)


def _shut_down(conn):
    """Shuts `conn` down both ways, if it is there and still open: a write
    blocked on it fails at once, and its reader sees the end."""
    if conn is None:
        return
    try:
        conn.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


def _end(frame, count, memory):
    """The address after the `count` units from the frame's offset; refused
    beyond the end of the memory."""
    end = frame.offset + count
    if end > memory:
        raise Refused(BAD_PARAMETER)
    return end


def _data(frame, n):
    """The first n data bytes of the frame; refused when it carries fewer."""
    if len(frame.data) < n:
        raise Refused(BAD_PARAMETER)
    return frame.data[:n]


def _port(text):
    """A --port value: a TCP port a listener can bind."""
    try:
        port = int(text)
    except ValueError:
        port = 0
    if not 0 < port < 65536:
        raise argparse.ArgumentTypeError(f"not a port from 1 to 65535: {text!r}")
    return port


def main():
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        epilog=f"It listens on TCP port {PORT} (or --port) of --host (a loopback address; 127.0.3.1 by default) "
               "and serves one client connection after another. Ctrl-C stops it.")
    parser.add_argument("--host", default="127.0.3.1", help="address to listen on (default 127.0.3.1)")
    parser.add_argument("--port", type=_port, default=PORT, help=f"port to listen on (default {PORT})")
    parser.add_argument("--quiet", action="store_true", help="do not print the frames received")
    args = parser.parse_args()
    try:
        fake = FakeSnpxController(args.host, args.port)
    except (OSError, ValueError) as e:  # such as an address that does not read
        parser.error(f"cannot listen on {args.host}:{args.port}: {e}")
    with fake:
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
