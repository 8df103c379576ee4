"""HSPO receive rate: joint-angle datagrams per second routed by the broker to
a receiver and taken from its channel, against a pure-Python receiver
(recvfrom and struct.unpack_from in a thread) and the C++ floor receiver
(bench/hspo_floor.cpp: one blocking socket, the fields read) on the same
traffic from the native sender (bench/hspo_sender.cpp), in one run; prints
the ratios driver/floor and Python/driver of the time per datagram.

The traffic is sent in bursts below the channel's capacity (and small enough
for the socket's receive buffer); the receiver asks for each burst and takes
it whole before asking for the next, so nothing is dropped and a lost
datagram shows as a miss. Also prints how long destroy_broker takes (the
thread is woken, not left to its poll time-out).

    .venv/bin/python bench/hspo_rate.py [--cpu PEER CLIENT [CLIENT ...]]
"""
import argparse
import os
import pathlib
import socket
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))

import native  # noqa: E402
from _korvane_core import hspo  # noqa: E402
from fakes.hspo_sender import JOINT_BODY, HEADER, joint_packet  # noqa: E402

BROKER = "127.0.4.230"
SENDER = "127.0.4.231"
BURST = 150
BURSTS = 200
COUNT = BURST * BURSTS
CAPACITY = 1024
PINNING = native.Pinning(None)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((BROKER, 0))
        return s.getsockname()[1]


def run_bursts(port, take_burst):
    """Has the native sender send each burst to `port` and calls
    take_burst(n) until it has taken n; returns (seconds, misses)."""
    sender = native.start("hspo_sender", "--from", SENDER, "--to", f"{BROKER}:{port}", "--count", COUNT,
                          "--burst", BURST, cpu=PINNING.peer)
    misses = 0
    try:
        start = time.perf_counter()
        for _ in range(BURSTS):
            sender.stdin.write("g")
            sender.stdin.flush()
            misses += BURST - take_burst(BURST)
        return time.perf_counter() - start, misses
    finally:
        native.stop(sender)


def module_rate():
    port = free_port()
    hspo.initialize_broker(f"{BROKER}:{port}")
    try:
        r = hspo.HspoReceiver(SENDER, packet_buffer_size=CAPACITY, connection_timeout_secs=1.0)
        ch = r.joint
        # Wait until the broker has taken the registration.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind((SENDER, 0))
            while ch.wait_for(0.01) is None:
                s.sendto(joint_packet(0, 0), (BROKER, port))
        ch.clear()

        def take(n):
            got = 0
            while got < n:
                p = ch.wait_for(0.5)
                if p is None:
                    break
                got += 1 + len(ch.recv_all())
            return got

        secs, misses = run_bursts(port, take)
        t = time.perf_counter()
    finally:
        hspo.destroy_broker()
    destroy_ms = (time.perf_counter() - t) * 1e3
    return COUNT / secs, misses, destroy_ms


def python_rate():
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.bind((BROKER, 0))
    rx.settimeout(0.5)
    port = rx.getsockname()[1]
    header, body = HEADER, JOINT_BODY
    queue = []
    cond = threading.Condition()
    stop = False

    def loop():
        while not stop:
            try:
                data, addr = rx.recvfrom(2048)
            except socket.timeout:
                continue
            if addr[0] != SENDER or len(data) < 60:
                continue
            version, index, clock, kind = header.unpack_from(data, 0)
            if kind != 4:
                continue
            fields = body.unpack_from(data, 14)
            with cond:
                queue.append((version, index, clock, fields))
                cond.notify()

    t = threading.Thread(target=loop)
    t.start()

    def take(n):
        got = 0
        deadline = time.monotonic() + 0.5
        with cond:
            while got < n and time.monotonic() < deadline:
                if not queue:
                    cond.wait(0.05)
                got += len(queue)
                queue.clear()
        return got

    try:
        secs, misses = run_bursts(port, take)
        return COUNT / secs, misses
    finally:
        stop = True
        t.join()
        rx.close()


def floor_rate():
    go_read, go_write = os.pipe()
    floor = native.start("hspo_floor", "--bind", BROKER, "--from", SENDER, "--count", COUNT, "--burst", BURST,
                         "--go-fd", go_write, cpu=PINNING.client, stdin=None, pass_fds=(go_write,))
    port = int(native.first_line(floor).split()[1])
    sender = native.start("hspo_sender", "--from", SENDER, "--to", f"{BROKER}:{port}", "--count", COUNT,
                          "--burst", BURST, cpu=PINNING.peer, stdin=go_read)
    os.close(go_read)
    os.close(go_write)
    result = native.figures(floor)
    sender.wait(10)
    return result["per_second"], result["missed"]


def main():
    global PINNING
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    native.add_cpu_argument(parser)
    PINNING = native.Pinning(parser.parse_args().cpu)
    native.build("hspo_sender", "hspo_floor")
    py_rate, py_misses = python_rate()
    mod_rate, misses, destroy_ms = module_rate()
    fl_rate, fl_misses = floor_rate()
    print(f"HSPO from the native sender ({PINNING.describe()}): {COUNT} datagrams in bursts of {BURST}, "
          f"channel capacity {CAPACITY}")
    native.table("received and taken", "/s", [("joint datagrams", mod_rate, py_rate, fl_rate)], better="higher")
    print(f"  missed: broker {misses}, Python {py_misses}, floor {fl_misses}")
    print(f"destroy_broker: {destroy_ms:.2f} ms (poll time-out 256 ms)")


if __name__ == "__main__":
    main()
