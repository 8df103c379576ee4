"""A fake FANUC Stream Motion controller on UDP (standard library only).

It answers the start datagram by streaming statuses (one every `period`
seconds, or one per `send_status()` call when `period` is None), answers
version, command-position and threshold-table requests, stops streaming on a
stop datagram, and records every datagram it receives. A datagram whose
answer fails in the fake itself is dropped, as one may be on the way, and
kept in `unserved`, with what was raised, for a test to look at. Faults can
be scripted: silence, dropped or duplicated threshold tables, raw datagrams
of any length or type.

Try it without a robot:

    python tests/python/fakes/stmo_controller.py --host 127.0.2.1

and in another shell follow the README's Stream Motion session.
"""
import argparse
import math
import select
import socket
import struct
import sys
import threading
import time
import weakref

PORT = 60015

# Packet types.
START_OR_STATUS, MOTION, STOP, THRESHOLD, COMMAND_POSITION, MOTION_DOUBLE, VERSION = range(7)

# Status bits.
READY = 0x01
COMMAND_RECEIVED = 0x02
SYSRDY = 0x04
IN_MOTION = 0x08

STATUS = struct.Struct(">IIIBBHHHI27f")            # 132 bytes
COMMAND_POS = struct.Struct(">III18f")             # 84 bytes
TABLE = struct.Struct(">IIIIII40f")                # 184 bytes
HEADER = struct.Struct(">II")                      # 8 bytes
MOTION_SINGLE = struct.Struct(">IIIBBHHBBHHHH9f")  # 64 bytes
MOTION_DOUBLE_LAYOUT = struct.Struct(">IIIBBHHBBHHH3H9d")  # 104 bytes
TABLE_REQUEST = struct.Struct(">IIII")             # 16 bytes


def table_values(axis, kind):
    """The fake's movement-limit table of one axis and kind: (no_payload, max_payload)."""
    base = axis * 100.0 + kind * 10.0
    no_payload = [base + i for i in range(20)]
    return no_payload, [v + 0.5 for v in no_payload]


# Every datagram the fake sends carries in its header the protocol version
# that it reports in its version reply.

def encode_status(seq, bits, joints=None, time_stamp=0, version=3):
    joints = list(joints or [0.0] * 9) + [0.0] * (9 - len(joints or []))
    pose = [float(i) for i in range(9)]
    current = [0.0] * 9
    return STATUS.pack(START_OR_STATUS, version, seq, bits, 0, 0, 0, 0, time_stamp, *pose, *joints[:9], *current)


def encode_command_position(timestamp=0, version=3):
    return COMMAND_POS.pack(COMMAND_POSITION, version, timestamp, *[float(i) for i in range(9)],
                            *[float(10 + i) for i in range(9)])


def encode_table(axis, kind, vmax, version=3):
    no_payload, max_payload = table_values(axis, kind)
    return TABLE.pack(THRESHOLD, version, axis, kind, vmax, 0, *no_payload, *max_payload)


def decode_motion(data):
    """A received motion command as a dict (type 1 or 5)."""
    ptype = HEADER.unpack_from(data)[0]
    layout = MOTION_DOUBLE_LAYOUT if ptype == MOTION_DOUBLE else MOTION_SINGLE
    f = layout.unpack_from(data)
    return {"type": f[0], "version": f[1], "seq": f[2], "last_command": f[3], "read_io_type": f[4],
            "read_io_index": f[5], "read_io_mask": f[6], "data_style": f[7], "write_io_type": f[8],
            "write_io_index": f[9], "write_io_mask": f[10], "write_io_value": f[11],
            "joints": list(f[-9:])}


def packet_type(data):
    return struct.unpack_from(">I", data)[0] if len(data) >= 4 else None


class Datagram:
    __slots__ = ("time", "data")

    def __init__(self, t, data):
        self.time = t
        self.data = data

    @property
    def type(self):
        return packet_type(self.data)


class FakeStmoController:
    # Every fake made and not yet collected: what a test leaves in their
    # `unserved` can be looked for after it.
    live = weakref.WeakSet()

    def __init__(self, host="127.0.2.1", port=PORT, version=3, period=None,
                 status_bits=READY | COMMAND_RECEIVED | SYSRDY, vmax=1000):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        # Blocking, so that no time-out meant for the receiving ever cuts a
        # send short; the receive loop polls instead.
        self.version = version
        self.period = period
        self.status_bits = status_bits
        self.vmax = vmax
        self.client = None
        self.streaming = False
        self.seq = 0
        self.received = []
        self.cond = threading.Condition()
        # (datagram, what was raised) of every datagram whose answer failed
        # in the fake itself, under `cond`; take_unserved() takes them.
        self.unserved = []
        # Scripted faults.
        self.silent = False            # answer nothing at all
        self.answer_version = True
        self.table_drops = set()       # (axis, kind) whose next request goes unanswered
        self.duplicate_tables = False  # every table answered twice
        self.stray_tables = []         # tables sent ahead of the first requested one
        self._closing = threading.Event()
        self._threads = []
        self.live.add(self)

    # ---- life ----

    def start(self):
        self._spawn(self._receive_loop)
        if self.period is not None:
            self._spawn(self._status_loop)
        return self

    def _spawn(self, target):
        t = threading.Thread(target=target, daemon=True)
        t.start()
        self._threads.append(t)

    def close(self):
        self._closing.set()
        for t in self._threads:
            t.join(timeout=2.0)
        self.sock.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    # ---- what the tests drive ----

    def send_raw(self, data):
        if self.client is not None:
            self.sock.sendto(data, self.client)

    def send_status(self, bits=None, seq=None, joints=None):
        """Sends one status to the client; returns its sequence number."""
        if seq is None:
            self.seq += 1
            seq = self.seq
        self.send_raw(encode_status(seq, self.status_bits if bits is None else bits, joints, version=self.version))
        return seq

    def take_unserved(self):
        """The (datagram, exception) pairs of the datagrams the fake failed to
        answer since the last call; they are no longer kept."""
        with self.cond:
            taken = list(self.unserved)
            self.unserved.clear()
        return taken

    def mark(self):
        with self.cond:
            return len(self.received)

    def datagrams(self, ptype=None, since=0):
        with self.cond:
            return [d for d in self.received[since:] if ptype is None or d.type == ptype]

    def wait_for(self, ptype, since=0, timeout=2.0, count=1):
        """The first `count` datagrams of a type (a type or a tuple of types)
        received at or after index `since`; AssertionError after `timeout`."""
        types = ptype if isinstance(ptype, tuple) else (ptype,)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                found = [d for d in self.received[since:] if d.type in types]
                if len(found) >= count:
                    return found[0] if count == 1 else found[:count]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no datagram of type {ptype} within {timeout}s: "
                                         f"{[d.type for d in self.received[since:]]}")
                self.cond.wait(left)

    def wait_for_client(self, timeout=2.0):
        deadline = time.monotonic() + timeout
        while self.client is None or not self.streaming:
            if time.monotonic() > deadline:
                raise AssertionError("no client started the stream")
            time.sleep(0.001)

    # ---- the controller's side ----

    def _receive_loop(self):
        poller = select.poll()
        poller.register(self.sock, select.POLLIN)
        while not self._closing.is_set():
            if not poller.poll(50):
                continue
            try:
                data, addr = self.sock.recvfrom(4096)
            except OSError:
                if self._closing.is_set():
                    return
                continue  # an error a datagram sent earlier left behind: the next one is read
            with self.cond:
                self.received.append(Datagram(time.monotonic(), data))
                self.cond.notify_all()
            self.client = addr
            if not self.silent:
                try:
                    self._answer(data, addr)
                except OSError:
                    pass  # the answer is lost, as a datagram may be; the requests after it are answered
                except Exception as e:
                    # A fault of the fake or of a hook: the datagram is
                    # dropped, kept for a test to see, and the loop goes on.
                    with self.cond:
                        self.unserved.append((data, e))
                    print(f"fake Stream Motion controller: dropped a datagram it failed to answer: {e!r:.200}",
                          file=sys.stderr, flush=True)

    def _answer(self, data, addr):
        ptype = packet_type(data)
        if ptype == START_OR_STATUS:
            self.streaming = True
        elif ptype == STOP:
            self.streaming = False
        elif ptype == VERSION and self.answer_version:
            self.sock.sendto(HEADER.pack(VERSION, self.version), addr)
        elif ptype == COMMAND_POSITION:
            self.sock.sendto(encode_command_position(version=self.version), addr)
        elif ptype == THRESHOLD and len(data) >= TABLE_REQUEST.size:
            _, _, axis, kind = TABLE_REQUEST.unpack_from(data)
            while self.stray_tables:
                self.sock.sendto(encode_table(*self.stray_tables.pop(0), self.vmax, self.version), addr)
            if (axis, kind) in self.table_drops:
                self.table_drops.discard((axis, kind))
                return
            reply = encode_table(axis, kind, self.vmax, self.version)
            self.sock.sendto(reply, addr)
            if self.duplicate_tables:
                self.sock.sendto(reply, addr)

    def _status_loop(self):
        next_tick = time.monotonic()
        while not self._closing.is_set():
            next_tick += self.period
            if self.streaming and self.client is not None and not self.silent:
                try:
                    self.send_status()
                except OSError:
                    pass
            delay = next_tick - time.monotonic()
            if delay > 0:
                # close() ends the wait, however long the period.
                self._closing.wait(min(delay, threading.TIMEOUT_MAX))
            else:
                next_tick = time.monotonic()


def _period(text):
    """A --period value: a finite number of seconds above 0."""
    try:
        period = float(text)
    except ValueError:
        period = math.nan
    if not (math.isfinite(period) and period > 0):
        raise argparse.ArgumentTypeError(f"not a finite number of seconds above 0: {text!r}")
    return period


def _version(text):
    """A --version value: what the header's 32-bit field carries."""
    try:
        version = int(text)
    except ValueError:
        version = -1
    if not 0 <= version < 1 << 32:
        raise argparse.ArgumentTypeError(f"not a version from 0 to {(1 << 32) - 1}: {text!r}")
    return version


def main(argv=None):
    p = argparse.ArgumentParser(
        description="Fake FANUC Stream Motion controller",
        epilog=f"It listens on UDP port {PORT} of --host (a loopback address; 127.0.2.1 by default) and "
               "streams its statuses to the client that sent the start datagram, from whatever port that "
               "client sends. Ctrl-C stops it.")
    p.add_argument("--host", default="127.0.2.1", help="address to listen on (default 127.0.2.1)")
    p.add_argument("--period", type=_period, default=0.008, help="seconds between statuses")
    p.add_argument("--version", type=_version, default=3, help="protocol version to report")
    args = p.parse_args(argv)
    try:
        fake = FakeStmoController(args.host, version=args.version, period=args.period)
    except (OSError, ValueError) as e:  # such as an address that does not read
        p.error(f"cannot listen on {args.host}:{PORT}: {e}")
    fake.start()
    print(f"fake Stream Motion controller on {args.host}:{PORT}, a status every {args.period * 1000:g} ms; "
          "Ctrl-C ends it", flush=True)
    try:
        seen = 0
        while True:
            time.sleep(1.0)
            got = fake.datagrams(since=seen)
            seen += len(got)
            if got:
                kinds = {}
                for d in got:
                    kinds[d.type] = kinds.get(d.type, 0) + 1
                print(f"received {len(got)} datagrams by type: {kinds}", flush=True)
    except KeyboardInterrupt:
        pass
    finally:
        fake.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
