"""Stream Motion status-to-command turnaround on loopback, in one run:

  - the streaming thread answering from a queued batch (command_motion),
  - a Python control loop (wait_for_status / send_command),
  - a pure-Python responder (socket and struct) doing the same work,

each against the same fake controller (tests/python/fakes/stmo_controller.py,
run in a separate process so that it shares no interpreter lock with the
responder). The fake sends a status every period and measures, for each, the
time until the command carrying its sequence number arrives; a status not
answered before the next one is due counts as missed. Prints p50, p99 and max
turnaround, missed cycles, and the ratios against the pure-Python responder;
first, the heap allocations of the streaming thread's cycle (bench/stmo_cycle.cpp).

    .venv/bin/python bench/stmo_loop.py [--cycles 10000] [--periods 0.008 0.001] [--priority 50]

The fake polls without blocking between statuses (one busy core while it
runs) so that its own wake-up is not counted; with --priority it runs at a
real-time priority instead and blocks. On a loaded machine --priority is what
keeps the scheduler's delays out of the figures. The control loop's own Python
turn (wake, a status object, a command) is on its path; the queued batch is
answered by the streaming thread alone.
"""
import argparse
import json
import os
import pathlib
import socket
import struct
import subprocess
import sys
import time

from _korvane_core import JointFormat, JointTemplate, ThreadConfig, stmo

ROOT = pathlib.Path(__file__).resolve().parent.parent
FAKE = ROOT / "tests" / "python" / "fakes" / "stmo_controller.py"
HOST = "127.0.2.250"

STATUS = struct.Struct(">IIIB")
MOTION5 = struct.Struct(">IIIBBHHBBHHH3H9d")


BUILD = ROOT / "build" / "bench"


def allocations():
    """Builds and runs bench/stmo_cycle.cpp: heap allocations of the streaming
    thread's cycle (must be none)."""
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DKORVANE_BUILD_MODULE=OFF", "-DKORVANE_BUILD_TESTS=OFF", "-DKORVANE_BUILD_BENCH=ON"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(BUILD), "--target", "stmo_cycle"], check=True, stdout=subprocess.DEVNULL)
    return subprocess.run([str(BUILD / "stmo_cycle"), "2000"], capture_output=True, text=True).stdout.strip()


FAKE_FIFO = 0  # the fake's real-time priority (main sets it with --priority)


def run_fake(cycles, period):
    return subprocess.Popen([sys.executable, str(FAKE), "--host", HOST, "--bench-cycles", str(cycles),
                             "--period", str(period), "--fifo", str(FAKE_FIFO)], stdout=subprocess.PIPE, text=True)


def wait_ready(proc):
    line = proc.stdout.readline()
    if line.strip() != "ready":
        raise SystemExit(f"fake did not start: {line!r}")


def figures(proc):
    out, _ = proc.communicate(timeout=600)
    return json.loads(out.strip().splitlines()[-1])


def command():
    return stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX,
                                                     [0.0, 10.0, -5.0, 0.0, 30.0, 0.0])


def started_driver(cycles, period, priority):
    """A fake running `cycles` cycles, and a driver started on it."""
    proc = run_fake(cycles, period)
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
                break  # the fake has finished
            loop.send_command(cmd)
            d.pull_states()  # keep only what the loop needs
    result = figures(proc)
    d.disconnect()
    return result


def pure_python(cycles, period, priority):
    proc = run_fake(cycles, period)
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
            # fake bound it: ask again, as the driver's start does.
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
            break  # a command went out after the fake had finished and closed
        ptype, _, seq, bits = unpack(data)
        if ptype != 0:
            continue
        if bits == 0:
            break  # the fake's last status
        if bits & 1:
            pack_into(tx, 0, 5, version, seq, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0xFFFF, 0x3333, 0x3333, *joints)
            send(tx)
    sock.close()
    return figures(proc)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cycles", type=int, default=10_000)
    p.add_argument("--periods", type=float, nargs="+", default=[0.008, 0.001])
    p.add_argument("--priority", type=int, default=0,
                   help="real-time FIFO priority of every responder (the streaming thread, the Python "
                        "ones); the fake then runs one above it and blocks instead of polling")
    args = p.parse_args()
    global FAKE_FIFO
    if args.priority:
        # The fake one step above the responders; the Python responders (the
        # control loop, the pure-Python one) run on this thread.
        FAKE_FIFO = args.priority + 1
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(args.priority))
    print(f"streaming-thread cycle, heap allocations over 2000 cycles: {allocations()}")
    for period in args.periods:
        print(f"== {args.cycles} cycles, a status every {period * 1000:g} ms")
        results = {
            "queued batch": queued_batch(args.cycles, period, args.priority),
            "control loop": control_loop(args.cycles, period, args.priority),
            "pure Python": pure_python(args.cycles, period, args.priority),
        }
        base = results["pure Python"]
        for name, r in results.items():
            ratio = base["p99_us"] / r["p99_us"] if r["p99_us"] else float("nan")
            print(f"{name:13s} p50 {r['p50_us']:8.1f} us  p99 {r['p99_us']:8.1f} us  max {r['max_us']:8.1f} us  "
                  f"missed {r['missed']:5d}/{r['cycles']}  p99 vs pure Python: {ratio:5.2f}x better")


if __name__ == "__main__":
    main()
