"""A stand-in for a controller's High Speed Position Output: sends HSPO
datagrams (TCP cartesian position, joint angles, variables) over UDP from a
loopback address of its own, with scripted index restarts, clock wraps and
malformed datagrams.

Standard library only. From the command line:

    python tests/python/fakes/hspo_sender.py --host 127.0.4.1 --to 127.0.4.200:50000 \
        --count 100 --interval 0.008 --script wrap

Datagram layout (big-endian): version u32, index u32, clock u32 (microseconds,
wrapping), type u16; then by type:
  1  TCP position: motion_group u16, x y z yaw pitch roll f32, status u32, io u32  (48 bytes)
  4  joints:       motion_group u16, 9 f32 (radians, J3 relative to J2), status u32, io u32  (60 bytes)
  16 variables:    10 f32  (54 bytes)
"""
import argparse
import math
import socket
import struct
import sys
import threading

HEADER = struct.Struct(">IIIH")
TCP_BODY = struct.Struct(">H6fII")
JOINT_BODY = struct.Struct(">H9fII")
VAR_BODY = struct.Struct(">10f")

TYPE_TCP = 1
TYPE_JOINT = 4
TYPE_VAR = 16
CLOCK_RANGE = 1 << 32


def tcp_packet(index, clock, x=0.0, y=0.0, z=0.0, yaw=0.0, pitch=0.0, roll=0.0, motion_group=1,
               status=0, io=0, version=1):
    return HEADER.pack(version, index, clock, TYPE_TCP) + TCP_BODY.pack(
        motion_group, x, y, z, yaw, pitch, roll, status, io)


def joint_packet(index, clock, joints=(0.0,) * 9, motion_group=1, status=0, io=0, version=1):
    return HEADER.pack(version, index, clock, TYPE_JOINT) + JOINT_BODY.pack(
        motion_group, *joints, status, io)


def var_packet(index, clock, data=(0.0,) * 10, version=1):
    return HEADER.pack(version, index, clock, TYPE_VAR) + VAR_BODY.pack(*data)


BUILDERS = {"tcp": tcp_packet, "joint": joint_packet, "var": var_packet}


def malformed_datagrams(index=1, clock=0):
    """Datagrams a receiver must ignore: too short for a header, an unknown
    type, and each type cut one byte short of its record."""
    return [
        b"",
        HEADER.pack(1, index, clock, TYPE_TCP)[:13],
        HEADER.pack(1, index, clock, 2) + bytes(40),
        tcp_packet(index, clock)[:47],
        joint_packet(index, clock)[:59],
        var_packet(index, clock)[:53],
    ]


class HspoSender:
    """Sends datagrams from `host` (port chosen by the system) to `target`."""

    def __init__(self, host, target):
        self.target = target
        self.sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, datagram):
        self.sock.sendto(datagram, self.target)

    def tcp(self, index, clock, **fields):
        self.send(tcp_packet(index, clock, **fields))

    def joint(self, index, clock, **fields):
        self.send(joint_packet(index, clock, **fields))

    def var(self, index, clock, **fields):
        self.send(var_packet(index, clock, **fields))

    def malformed(self, index=1, clock=0):
        for d in malformed_datagrams(index, clock):
            self.send(d)


def script(name, count, start_clock=0, step_us=8000):
    """(kind, index, clock) triples of a scripted run of `count` packets per
    kind: "normal" counts up; "restart" starts the index again from 0 half
    way; "wrap" starts the clock just below 2^32 so it wraps."""
    if name == "wrap":
        start_clock = CLOCK_RANGE - step_us * (count // 2)
    out = []
    for i in range(count):
        index = i
        if name == "restart" and i >= count // 2:
            index = i - count // 2
        clock = (start_clock + i * step_us) % CLOCK_RANGE
        for kind in ("tcp", "joint", "var"):
            out.append((kind, index, clock))
    return out


def _target(text):
    """(host, port) of a --to value, host:port with an IPv6 host in brackets;
    ValueError when it is not one."""
    host, colon, port = text.rpartition(":")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    elif ":" in host:
        host = ""  # an IPv6 host without its brackets: where its port begins is a guess
    try:
        port = int(port)
    except ValueError:
        port = 0
    if not (colon and host and 0 < port < 65536):
        raise ValueError(f"not host:port (an IPv6 host in brackets): {text!r}")
    return host, port


def _count(text):
    """A --count value: cycles whose indices the header's 32-bit field carries."""
    try:
        count = int(text)
    except ValueError:
        count = -1
    if not 0 <= count <= 1 << 32:
        raise argparse.ArgumentTypeError(f"not a count from 0 to {1 << 32}: {text!r}")
    return count


def _seconds(text):
    """A --interval or --restart-pause value: seconds this system can wait."""
    try:
        seconds = float(text)
    except ValueError:
        seconds = math.nan
    if not (math.isfinite(seconds) and 0 <= seconds <= threading.TIMEOUT_MAX):
        raise argparse.ArgumentTypeError(f"not a number of seconds from 0 to {threading.TIMEOUT_MAX:.0f}: {text!r}")
    return seconds


def main():
    # Waits of any length the options allow; Ctrl-C ends one at once.
    pause = threading.Event().wait

    p = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        epilog="It sends from --host (a loopback address; 127.0.4.1 by default), from a UDP port that the "
               "system chooses, to the broker at --to (127.0.4.200:50000 by default): create the receiver "
               "for --host first, since the broker drops what comes from an address nobody receives. "
               "It ends by itself after --count cycles; Ctrl-C stops it sooner.")
    p.add_argument("--host", default="127.0.4.1", help="address to send from (default 127.0.4.1)")
    p.add_argument("--to", default="127.0.4.200:50000",
                   help="the broker's address, host:port (default 127.0.4.200:50000)")
    p.add_argument("--count", type=_count, default=100, help="cycles: packets of each kind (default 100)")
    p.add_argument("--interval", type=_seconds, default=0.008, help="seconds between cycles (default 0.008)")
    p.add_argument("--script", choices=("normal", "restart", "wrap", "malformed"), default="normal")
    p.add_argument("--restart-pause", type=_seconds, default=0.1,
                   help="silence before a restarted count (longer than the receiver's connection time-out)")
    a = p.parse_args()
    try:
        target = _target(a.to)
    except ValueError as e:
        p.error(f"argument --to: {e}")
    try:
        sender = HspoSender(a.host, target)
    except (OSError, ValueError) as e:  # such as an address that does not read
        p.error(f"cannot send from {a.host}: {e}")
    # A datagram the system refuses to send is lost, as a datagram may be on
    # the way, and the run goes on as a controller's output does; the losses
    # are told at the end.
    sent, unsent, first_error = 0, 0, None
    with sender as s:
        def send(datagram):
            nonlocal sent, unsent, first_error
            try:
                s.send(datagram)
                sent += 1
            except OSError as e:
                unsent += 1
                first_error = first_error or e

        if a.script == "malformed":
            for d in malformed_datagrams():
                send(d)
            print(f"sent the malformed datagrams from {a.host} to {a.to}", flush=True)
        else:
            print(f"sending {a.count} cycles of a TCP position, a joint and a variables datagram ({a.script}) "
                  f"from {a.host} to {a.to}, a cycle every {a.interval * 1000:g} ms; Ctrl-C stops it", flush=True)
            last_index = -1
            try:
                for n, (kind, index, clock) in enumerate(script(a.script, a.count)):
                    if index < last_index:
                        pause(a.restart_pause)
                    last_index = index
                    send(BUILDERS[kind](index, clock))
                    if n % 3 == 2:
                        pause(a.interval)
            except KeyboardInterrupt:
                pass
    if unsent:
        print(f"{unsent} of {sent + unsent} datagrams were not sent (the first: {first_error})", file=sys.stderr,
              flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
