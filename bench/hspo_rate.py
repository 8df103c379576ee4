"""HSPO receive rate: joint-angle datagrams per second routed by the broker to
a receiver and taken from its channel, against a pure-Python receiver
(recvfrom and struct.unpack_from in a thread) on the same traffic, in one run.

The traffic is sent in bursts below the channel's capacity (and small enough
for the socket's receive buffer); each burst is taken whole before the next is
sent, so nothing is dropped and a lost datagram shows as a miss. Also prints
how long destroy_broker takes (the thread is woken, not left to its poll
time-out).

    .venv/bin/python bench/hspo_rate.py
"""
import pathlib
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))

from _korvane_core import hspo  # noqa: E402
from fakes.hspo_sender import JOINT_BODY, HEADER, joint_packet  # noqa: E402

BROKER = "127.0.4.230"
SENDER = "127.0.4.231"
BURST = 150
BURSTS = 200
CAPACITY = 1024


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((BROKER, 0))
        return s.getsockname()[1]


def traffic():
    return [joint_packet(i, i * 8000, joints=[0.001 * i] * 9) for i in range(BURST * BURSTS)]


def run_bursts(datagrams, target, take_burst):
    """Sends each burst and calls take_burst(n) until it has taken n; returns
    (seconds, misses)."""
    misses = 0
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((SENDER, 0))
        start = time.perf_counter()
        for b in range(BURSTS):
            for d in datagrams[b * BURST:(b + 1) * BURST]:
                s.sendto(d, target)
            misses += BURST - take_burst(BURST)
        return time.perf_counter() - start, misses


def module_rate(datagrams):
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

        secs, misses = run_bursts(datagrams, (BROKER, port), take)
        t = time.perf_counter()
    finally:
        hspo.destroy_broker()
    destroy_ms = (time.perf_counter() - t) * 1e3
    return len(datagrams) / secs, misses, destroy_ms


def python_rate(datagrams):
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.bind((BROKER, 0))
    rx.settimeout(0.5)
    target = rx.getsockname()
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
        secs, misses = run_bursts(datagrams, target, take)
        return len(datagrams) / secs, misses
    finally:
        stop = True
        t.join()
        rx.close()


def main():
    datagrams = traffic()
    py_rate, py_misses = python_rate(datagrams)
    mod_rate, misses, destroy_ms = module_rate(datagrams)
    print(f"datagrams: {len(datagrams)} in bursts of {BURST}, channel capacity {CAPACITY}")
    print(f"broker -> channel:       {mod_rate:12.0f} datagrams/s  (missed {misses})")
    print(f"python recvfrom+struct:  {py_rate:12.0f} datagrams/s  (missed {py_misses})")
    print(f"ratio module/python:     {mod_rate / py_rate:12.2f}")
    print(f"destroy_broker:          {destroy_ms:12.2f} ms (poll time-out 256 ms)")


if __name__ == "__main__":
    main()
