"""HMI reads: reads per second of a 100-register block and of single bits
through HmiDriver, against a pure-Python client sending the same frames over
its own socket, and against the C++ floor client (bench/hmi_floor.cpp: one
blocking socket, the fixed request frame), all talking to the native SNPX
peer (bench/snpx_peer.cpp, a separate process that answers at once), in one
run; prints the ratios driver/floor and Python/driver.

Each side is measured one request at a time (send, wait for the reply),
pipelined (32 requests out, then their replies) and in bursts (1,000 out at
once, of which the driver keeps 255 in flight), taking turns.

    .venv/bin/python bench/hmi_reads.py [--cpu PEER CLIENT [CLIENT ...]]
"""
import argparse
import pathlib
import socket
import struct
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import native  # noqa: E402
from _korvane_core import hmi  # noqa: E402

HOST = "127.0.3.240"
SECOND_INIT = bytes.fromhex(
    "08 00 01 00 00 00 00 00 00 01 00 00 00 00 00 00"
    "00 01 00 00 00 00 00 00 00 00 00 00 00 00 01 C0"
    "00 00 00 00 10 0E 00 00 01 01 4F 01 00 00 00 00"
    "00 00 00 00 00 00 00 00")
BATCH = 32
BURST = 1000  # more than the 255 requests the driver keeps in flight


class PyClient:
    """The same frames, built with struct and matched by sequence number."""

    def __init__(self, host):
        self.sock = socket.create_connection((host, 60008), timeout=5)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.seq = 0
        self.sock.sendall(bytes(56))
        self.recv_frame()
        self.sock.sendall(SECOND_INIT)
        self.recv_frame()
        self.seq = 2

    def request(self, segment, offset, count):
        seq = self.seq
        self.seq = (self.seq + 1) & 0xFF
        head = struct.pack("<HHHHIIIIH", 2, seq, 0, 0, 0x200, 0, 0x200, 0, 0) + bytes(4) + bytes([seq, 0xC0])
        head += struct.pack("<IIBB", 0, 0x0E10, 1, 1)
        return head + struct.pack("<BBHH", 4, segment, offset, count) + bytes(8)

    def recv_frame(self):
        while True:
            if len(self.buf) >= 42:
                text_length = struct.unpack_from("<H", self.buf, 4)[0]
                size = 56 + text_length
                if len(self.buf) >= size:
                    frame, self.buf = self.buf[:size], self.buf[size:]
                    return frame
            self.buf += self.sock.recv(65536)

    @staticmethod
    def payload(frame):
        if frame[31] == 0x94:
            return frame[56:]
        return frame[44:50]

    def read_words(self, offset, count):
        self.sock.sendall(self.request(8, offset, count))
        p = self.payload(self.recv_frame())
        return list(struct.unpack_from(f"<{count}h", p))

    def read_bit(self, address):
        self.sock.sendall(self.request(72, address & ~7, 1))
        return (self.payload(self.recv_frame())[0] >> (address & 7)) & 1 == 1

    def pipelined(self, make, decode, n, batch=BATCH):
        out = []
        for i in range(0, n, batch):
            self.sock.sendall(b"".join(make(j) for j in range(batch)))
            for _ in range(batch):
                out.append(decode(self.payload(self.recv_frame())))
        return out


def rate(fn, n):
    start = time.perf_counter()
    fn(n)
    return n / (time.perf_counter() - start)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    native.add_cpu_argument(parser)
    args = parser.parse_args()
    pinning = native.Pinning(args.cpu)
    n = 2000
    native.build("snpx_peer", "hmi_floor")
    peer = native.start("snpx_peer", "--host", HOST, "--spin", cpu=pinning.peer)
    try:
        native.first_line(peer)  # ready
        d = hmi.HmiDriver(HOST)
        d.connect(timeout_secs=2.0)
        d.write(hmi.Register, 1, list(range(100))).wait()
        d.write_unsafe(hmi.DigitalInput, 5, True).wait()
        c = PyClient(HOST)

        def drv_block(k):
            for _ in range(k):
                assert d.read(hmi.Register, 1, 100).wait()[99] == 99

        def drv_bit(k):
            for _ in range(k):
                assert d.read(hmi.DigitalInput, 5).wait() is True

        def drv_block_pipe(k):
            for _ in range(0, k, BATCH):
                hs = [d.read(hmi.Register, 1, 100) for _ in range(BATCH)]
                assert all(h.wait()[99] == 99 for h in hs)

        def drv_bit_pipe(k):
            for _ in range(0, k, BATCH):
                hs = [d.read(hmi.DigitalInput, 5) for _ in range(BATCH)]
                assert all(h.wait() is True for h in hs)

        def drv_bit_burst(k):
            for _ in range(0, k, BURST):
                hs = [d.read(hmi.DigitalInput, 5) for _ in range(BURST)]
                assert all(h.wait() is True for h in hs)

        def py_block(k):
            for _ in range(k):
                assert c.read_words(0, 100)[99] == 99

        def py_bit(k):
            for _ in range(k):
                assert c.read_bit(5) is True

        def py_block_pipe(k):
            r = c.pipelined(lambda j: c.request(8, 0, 100), lambda p: struct.unpack_from("<100h", p), k)
            assert all(v[99] == 99 for v in r)

        def py_bit_pipe(k):
            r = c.pipelined(lambda j: c.request(72, 0, 1), lambda p: (p[0] >> 5) & 1 == 1, k)
            assert all(r)

        def py_bit_burst(k):
            r = c.pipelined(lambda j: c.request(72, 0, 1), lambda p: (p[0] >> 5) & 1 == 1, k, BURST)
            assert all(r)

        def floor(what, inflight):
            return lambda k: native.run("hmi_floor", "--host", HOST, "--count", k, "--what", what,
                                        "--inflight", inflight, cpu=pinning.client)["per_second"]

        rows = [
            ("100-register block, one at a time", drv_block, py_block, floor("block", 1)),
            ("single bit, one at a time", drv_bit, py_bit, floor("bit", 1)),
            (f"100-register block, {BATCH} in flight", drv_block_pipe, py_block_pipe, floor("block", BATCH)),
            (f"single bit, {BATCH} in flight", drv_bit_pipe, py_bit_pipe, floor("bit", BATCH)),
            (f"single bit, {BURST} queued at once", drv_bit_burst, py_bit_burst, floor("bit", BURST)),
        ]
        # The sides take turns, so a busy moment of the machine falls on all
        # alike; each figure is the best of its turns.
        results = []
        for name, drv, py, fl in rows:
            drv(100), py(100)  # warm up
            a = b = f = 0.0
            for _ in range(5):
                a = max(a, rate(drv, n))
                b = max(b, rate(py, n))
                f = max(f, fl(n))
            results.append((name, a, b, f))
        d.disconnect()
    finally:
        native.stop(peer)
    print(f"HMI reads against the native peer ({pinning.describe()})")
    native.table("reads", "/s", results, better="higher")


if __name__ == "__main__":
    main()
