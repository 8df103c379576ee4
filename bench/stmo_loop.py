"""Stream Motion status-to-command turnaround on loopback, in one run:

  - the streaming thread answering from a queued batch (command_motion),
  - a Python control loop (wait_for_status / send_command),
  - a pure-Python responder (socket and struct) doing the same work,
  - the floor responder (bench/stmo_floor.cpp: one blocking socket, a fixed
    command with the status's sequence number),

each against the native Stream Motion peer (bench/stmo_peer.cpp, a separate
process). The peer sends a status every period and busy-polls for the command
carrying its sequence number, measuring the turnaround of each; a status not
answered before the next one is due counts as missed. Prints p50, p99 and max
turnaround, missed cycles, and the ratios driver/floor and Python/driver;
first, the heap allocations of the streaming thread's cycle
(bench/stmo_cycle.cpp).

    .venv/bin/python bench/stmo_loop.py [--cycles 10000] [--periods 0.008 0.001] [--priority 50]
                                        [--cpu PEER CLIENT [CLIENT ...]]

The peer polls without blocking between statuses (one busy core) so that its
own wake-up is not counted; with --priority it also runs at a real-time
priority, one above the responders'. On a loaded machine --priority and --cpu
are what keep the scheduler's delays out of the figures. The control loop's
own Python turn (wake, a status object, a command) is on its path; the queued
batch is answered by the streaming thread alone.
"""
import argparse
import os
import pathlib
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import native  # noqa: E402
from _korvane_core import JointFormat, JointTemplate, ThreadConfig, stmo  # noqa: E402

HOST = "127.0.2.250"

STATUS = struct.Struct(">IIIB")
MOTION5 = struct.Struct(">IIIBBHHBBHHH3H9d")


def allocations():
    """Runs bench/stmo_cycle.cpp: heap allocations of the streaming thread's
    cycle (must be none)."""
    return subprocess.run([str(native.BUILD / "stmo_cycle"), "2000"], capture_output=True, text=True).stdout.strip()


PEER_FIFO = 0  # the peer's real-time priority (main sets it with --priority)
PINNING = native.Pinning(None)


def run_peer(cycles, period):
    fifo = ["--fifo", PEER_FIFO] if PEER_FIFO else []
    return native.start("stmo_peer", "--host", HOST, "--cycles", cycles, "--period", period, *fifo,
                        cpu=PINNING.peer)


def wait_ready(proc):
    line = native.first_line(proc)
    if line != "ready":
        raise SystemExit(f"peer did not start: {line!r}")


figures = native.figures


def command():
    return stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX,
                                                     [0.0, 10.0, -5.0, 0.0, 30.0, 0.0])


def started_driver(cycles, period, priority):
    """A peer running `cycles` cycles, and a driver started on it."""
    proc = run_peer(cycles, period)
    wait_ready(proc)
    d = stmo.StreamMotionDriver(HOST)
    d.connect(ThreadConfig(priority=priority) if priority else None)
    d.start()
    return proc, d


def queued_batch(cycles, period, priority):
    proc, d = started_driver(cycles, period, priority)
    d.command_motion([command() for _ in range(cycles + 10)])
    result = figures(proc)
    d.disconnect()
    return result


def control_loop(cycles, period, priority):
    proc, d = started_driver(cycles, period, priority)
    cmd = command()
    with d.control_loop() as loop:
        while True:
            try:
                loop.wait_for_status(1.0)
            except TimeoutError:
                break  # the peer has finished
            loop.send_command(cmd)
            d.pull_states()  # keep only what the loop needs
    result = figures(proc)
    d.disconnect()
    return result


def pure_python(cycles, period, priority):
    proc = run_peer(cycles, period)
    wait_ready(proc)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.connect((HOST, 60015))
    sock.settimeout(2.0)

    def ask():
        sock.send(struct.pack(">II", 0, 3))
        sock.send(struct.pack(">II", 6, 3))

    ask()
    while True:
        try:
            data = sock.recv(2048)
        except ConnectionRefusedError:
            # An ICMP answer to a datagram that reached the address before the
            # peer bound it: ask again, as the driver's start does.
            time.sleep(0.01)
            ask()
            continue
        if struct.unpack_from(">I", data)[0] == 6:
            version = struct.unpack_from(">I", data, 4)[0]
            break
    joints = [0.0, 10.0, -5.0, 0.0, 30.0, 0.0, 0.0, 0.0, 0.0]
    tx = bytearray(MOTION5.size)
    unpack, pack_into, send, recv = STATUS.unpack_from, MOTION5.pack_into, sock.send, sock.recv
    while True:
        try:
            data = recv(2048)
        except ConnectionRefusedError:
            break  # a command went out after the peer had finished and closed
        ptype, _, seq, bits = unpack(data)
        if ptype != 0:
            continue
        if bits == 0:
            break  # the peer's last status
        if bits & 1:
            pack_into(tx, 0, 5, version, seq, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0xFFFF, 0x3333, 0x3333, *joints)
            send(tx)
    sock.close()
    return figures(proc)


def floor(cycles, period, priority):
    proc = run_peer(cycles, period)
    wait_ready(proc)
    responder = native.start("stmo_floor", "--host", HOST, cpu=PINNING.client, stdin=subprocess.DEVNULL)
    result = figures(proc)
    responder.wait(10)
    return result


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cycles", type=int, default=10_000)
    p.add_argument("--periods", type=float, nargs="+", default=[0.008, 0.001])
    p.add_argument("--priority", type=int, default=0,
                   help="real-time FIFO priority of every responder (the streaming thread, the Python "
                        "ones, the floor); the peer then runs one above it")
    native.add_cpu_argument(p)
    args = p.parse_args()
    global PEER_FIFO, PINNING
    PINNING = native.Pinning(args.cpu)
    if args.priority:
        # The peer one step above the responders; the Python responders (the
        # control loop, the pure-Python one) run on this thread, and the floor
        # inherits it.
        PEER_FIFO = args.priority + 1
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(args.priority))
    native.build("stmo_peer", "stmo_floor", "stmo_cycle")
    print(f"streaming-thread cycle, heap allocations over 2000 cycles: {allocations()}")
    print(f"Stream Motion against the native peer ({PINNING.describe()})")
    for period in args.periods:
        print(f"== {args.cycles} cycles, a status every {period * 1000:g} ms")
        results = {
            "queued batch": queued_batch(args.cycles, period, args.priority),
            "control loop": control_loop(args.cycles, period, args.priority),
            "pure Python": pure_python(args.cycles, period, args.priority),
            "floor": floor(args.cycles, period, args.priority),
        }
        fl, py = results["floor"], results["pure Python"]
        print(f"  {'':13} {'p50 us':>8} {'p99 us':>8} {'max us':>8} {'missed':>12}   "
              f"{'driver/floor p50':>16} {'p99':>5}   {'Python/driver p50':>17} {'p99':>5}")
        for name, r in results.items():
            row = (f"  {name:13} {r['p50_us']:8.1f} {r['p99_us']:8.1f} {r['max_us']:8.1f} "
                   f"{r['missed']:5d}/{r['cycles']:<6}")
            if name in ("queued batch", "control loop"):
                row += (f"   {native.ratio(r['p50_us'], fl['p50_us']):16.2f} {native.ratio(r['p99_us'], fl['p99_us']):5.2f}"
                        f"   {native.ratio(py['p50_us'], r['p50_us']):17.2f} {native.ratio(py['p99_us'], r['p99_us']):5.2f}")
            print(row)


if __name__ == "__main__":
    main()
