"""RMI driver against a raw Python socket client and the C++ floor client
(bench/rmi_floor.cpp), all three talking to the native RMI peer
(bench/rmi_peer.cpp, a separate process that answers at once) in the same
run; prints the figures and their ratios (driver/floor, Python/driver).

  round trip     one FRC_GetStatus command: driver send + wait, against a
                 Python client that writes the line and reads the reply, and
                 the floor doing the same with fixed bytes
  mixed          the same round trip while buffer_cnt (8) motions are in
                 flight (the peer holds each FRC_WaitTime for its time, as a
                 controller's motion buffer does): commands pass them
  pipelined      instructions with buffer_cnt 8 (all sent, then all waited
                 for), against the same instructions one at a time, a raw
                 Python client and the floor keeping 8 in flight
  idle           process CPU time per second of a connected, idle driver

    .venv/bin/python bench/rmi_roundtrip.py [--host 127.0.1.240] [--count 2000] [--cpu PEER CLIENT [CLIENT ...]]
"""
import argparse
import json
import pathlib
import socket
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import native  # noqa: E402
from _korvane_core import rmi  # noqa: E402


def start_peer(host, pinning):
    native.build("rmi_peer", "rmi_floor")
    peer = native.start("rmi_peer", "--host", host, "--spin", cpu=pinning.peer)
    native.first_line(peer)  # ready
    return peer


class RawClient:
    """What a user could write with the socket module alone."""

    def __init__(self, host):
        with socket.create_connection((host, 16001), timeout=5) as hs:
            hs.sendall(b'{"Communication":"FRC_Connect"}\r\n')
            reply = json.loads(self._read_line(hs, bytearray()))
        self.sock = socket.create_connection((host, reply["PortNumber"]), timeout=5)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = bytearray()

    @staticmethod
    def _read_line(sock, buf):
        while b"\r\n" not in buf:
            chunk = sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            buf += chunk
        line, _, rest = bytes(buf).partition(b"\r\n")
        buf[:] = rest
        return line

    def request(self, obj):
        self.sock.sendall(json.dumps(obj, separators=(",", ":")).encode() + b"\r\n")

    def reply(self):
        return json.loads(self._read_line(self.sock, self.buf))

    def close(self):
        self.sock.sendall(b'{"Communication":"FRC_Disconnect"}\r\n')
        self.sock.close()


def percentiles(samples):
    s = sorted(samples)
    return statistics.median(s), s[min(len(s) - 1, int(len(s) * 0.99))]


def bench_round_trip(host, count):
    raw = RawClient(host)
    raw_times = []
    for _ in range(count):
        t = time.perf_counter()
        raw.request({"Command": "FRC_GetStatus"})
        reply = raw.reply()
        assert reply["ErrorID"] == 0
        raw_times.append(time.perf_counter() - t)
    raw.close()

    driver = rmi.RmiDriver(rmi.RmiDriverConfig(host))
    driver.connect()
    drv_times = []
    for _ in range(count):
        t = time.perf_counter()
        driver.send(rmi.FrcGetStatus()).wait()
        drv_times.append(time.perf_counter() - t)
    driver.disconnect()
    return percentiles(raw_times), percentiles(drv_times)


def bench_mixed(host, count):
    """The status round trip with a full motion buffer on the controller."""
    driver = rmi.RmiDriver(rmi.RmiDriverConfig(host, buffer_cnt=8))
    driver.connect()
    motions = [driver.send(rmi.FrcWaitTime(3600.0)) for _ in range(8)]
    times = []
    for _ in range(count):
        t = time.perf_counter()
        driver.send(rmi.FrcGetStatus()).wait_timeout(5.0)
        times.append(time.perf_counter() - t)
    assert not any(m.is_set() for m in motions)
    driver.send(rmi.FrcAbort()).wait_timeout(5.0)
    driver.disconnect()
    return percentiles(times)


def instruction():
    return rmi.FrcWaitTime(0.0)


def bench_pipelined(host, count):
    def run(buffer_cnt, pipelined):
        driver = rmi.RmiDriver(rmi.RmiDriverConfig(host, buffer_cnt=buffer_cnt))
        driver.connect()
        t = time.perf_counter()
        if pipelined:
            handles = [driver.send(instruction()) for _ in range(count)]
            for h in handles:
                h.wait()
        else:
            for _ in range(count):
                driver.send(instruction()).wait()
        elapsed = time.perf_counter() - t
        driver.disconnect()
        return count / elapsed

    raw = RawClient(host)
    t = time.perf_counter()
    sent = answered = 0
    while answered < count:
        while sent < count and sent - answered < 8:
            sent += 1
            raw.request({"Instruction": "FRC_WaitTime", "SequenceID": sent, "Time": 0.0})
        raw.reply()
        answered += 1
    raw_rate = count / (time.perf_counter() - t)
    raw.close()
    return run(8, True), run(8, False), raw_rate


def bench_idle(host, seconds):
    t = time.process_time()
    time.sleep(seconds)
    baseline = (time.process_time() - t) / seconds
    driver = rmi.RmiDriver(rmi.RmiDriverConfig(host))
    driver.connect()
    t = time.process_time()
    time.sleep(seconds)
    connected = (time.process_time() - t) / seconds
    driver.disconnect()
    return baseline, connected


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.1.240")
    parser.add_argument("--count", type=int, default=2000)
    native.add_cpu_argument(parser)
    args = parser.parse_args()
    pinning = native.Pinning(args.cpu)
    peer = start_peer(args.host, pinning)
    try:
        (raw_med, raw_p99), (drv_med, drv_p99) = bench_round_trip(args.host, args.count)
        floor = native.run("rmi_floor", "--host", args.host, "--count", args.count, cpu=pinning.client)
        mix_med, mix_p99 = bench_mixed(args.host, args.count)
        piped, sequential, raw_rate = bench_pipelined(args.host, args.count)
        floor_rate = native.run("rmi_floor", "--host", args.host, "--count", args.count, "--mode", "pipelined",
                                cpu=pinning.client)["per_second"]
        baseline, connected = bench_idle(args.host, 2.0)
    finally:
        native.stop(peer)
    print(f"RMI against the native peer ({pinning.describe()})")
    native.table(f"round trip FRC_GetStatus ({args.count}x)", "us", [
        ("median", drv_med * 1e6, raw_med * 1e6, floor["p50_us"]),
        ("p99", drv_p99 * 1e6, raw_p99 * 1e6, floor["p99_us"]),
    ])
    native.table(f"round trip FRC_GetStatus with 8 motions in flight ({args.count}x)", "us", [
        ("median", mix_med * 1e6, None, floor["p50_us"]),
        ("p99", mix_p99 * 1e6, None, floor["p99_us"]),
    ])
    print(f"  ratio mixed/idle driver: median {mix_med / drv_med:.2f}   p99 {mix_p99 / drv_p99:.2f}")
    native.table(f"instructions FRC_WaitTime ({args.count}x)", "/s", [
        ("8 in flight", piped, raw_rate, floor_rate),
        ("one at a time (driver)", sequential, None, None),
    ], better="higher")
    print("idle connection, process CPU time per second")
    print(f"  not connected {baseline * 1e3:6.2f} ms/s   connected {connected * 1e3:6.2f} ms/s   "
          f"difference {(connected - baseline) * 1e3:6.2f} ms/s")


if __name__ == "__main__":
    main()
