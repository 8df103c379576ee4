"""RMI driver against a raw Python socket client, both talking to the same
fake controller (a separate process) in the same run; prints the figures and
their ratios.

  round trip     one FRC_GetStatus command: driver send + wait, against a
                 Python client that writes the line and reads the reply
  pipelined      instructions with buffer_cnt 8 (all sent, then all waited
                 for), against the same instructions one at a time, and
                 against a raw Python client keeping 8 in flight
  mixed          the same round trip while buffer_cnt (8) motions are in
                 flight in the fake's controller mode, which answers them
                 only once they complete: commands pass them
  idle           process CPU time per second of a connected, idle driver

    .venv/bin/python bench/rmi_roundtrip.py [--host 127.0.1.240] [--count 2000]
"""
import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import time

from _korvane_core import rmi

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FAKE = os.path.join(ROOT, "tests", "python", "fakes", "rmi_controller.py")


def start_fake(host):
    proc = subprocess.Popen([sys.executable, FAKE, "--host", host, "--quiet"], stdout=subprocess.PIPE, text=True)
    proc.stdout.readline()  # the ready line
    return proc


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
    args = parser.parse_args()
    fake = start_fake(args.host)
    try:
        (raw_med, raw_p99), (drv_med, drv_p99) = bench_round_trip(args.host, args.count)
        print(f"round trip FRC_GetStatus ({args.count}x)")
        print(f"  raw Python socket  median {raw_med * 1e6:8.1f} us   p99 {raw_p99 * 1e6:8.1f} us")
        print(f"  RmiDriver          median {drv_med * 1e6:8.1f} us   p99 {drv_p99 * 1e6:8.1f} us")
        print(f"  ratio driver/raw   median {drv_med / raw_med:8.2f}      p99 {drv_p99 / raw_p99:8.2f}")

        mix_med, mix_p99 = bench_mixed(args.host, args.count)
        print(f"round trip FRC_GetStatus with 8 motions in flight ({args.count}x)")
        print(f"  RmiDriver          median {mix_med * 1e6:8.1f} us   p99 {mix_p99 * 1e6:8.1f} us")
        print(f"  ratio mixed/idle   median {mix_med / drv_med:8.2f}      p99 {mix_p99 / drv_p99:8.2f}")

        piped, sequential, raw_rate = bench_pipelined(args.host, args.count)
        print(f"instructions FRC_WaitTime ({args.count}x)")
        print(f"  RmiDriver buffer_cnt 8, pipelined  {piped:9.0f} /s")
        print(f"  RmiDriver one at a time            {sequential:9.0f} /s   pipelined/sequential {piped / sequential:.2f}")
        print(f"  raw Python socket, 8 in flight     {raw_rate:9.0f} /s   driver/raw {piped / raw_rate:.2f}")

        baseline, connected = bench_idle(args.host, 2.0)
        print("idle connection, process CPU time per second")
        print(f"  not connected {baseline * 1e3:6.2f} ms/s   connected {connected * 1e3:6.2f} ms/s   "
              f"difference {(connected - baseline) * 1e3:6.2f} ms/s")
    finally:
        fake.terminate()
        fake.wait(5)


if __name__ == "__main__":
    main()
