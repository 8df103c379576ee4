"""Stream Motion codec: one cycle (decode a status, encode a motion command)
in the C++ codec against Python's struct doing the same work, in one run.

Builds the C++ program with -DKORVANE_BUILD_BENCH=ON into build/bench, runs
it, times the struct equivalent and prints both and their ratio.
"""
import pathlib
import re
import struct
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import native  # noqa: E402

BUILD = native.BUILD

STATUS = struct.Struct(">IIIBBHHHI27f")  # 132 bytes
MOTION5 = struct.Struct(">IIIBBHHBBHHH3H9d")  # 104 bytes


def build():
    native.build("stmo_codec")


def run_cpp(iterations):
    out = subprocess.run([str(BUILD / "stmo_codec"), str(iterations)], check=True,
                         capture_output=True, text=True).stdout
    ns = float(re.search(r"ns_per_cycle=([0-9.]+)", out).group(1))
    allocations = int(re.search(r"allocations=(\d+)", out).group(1))
    return ns, allocations


def run_python(iterations):
    status = bytearray(2048)
    STATUS.pack_into(status, 0, 0, 3, 1, 0x0F, 0, 0, 0, 0, 1000, *[i * 0.5 for i in range(27)])
    view = memoryview(status)[:STATUS.size]
    tx = bytearray(1024)
    joints = [i * 1.25 for i in range(9)]
    unpack, pack_into = STATUS.unpack_from, MOTION5.pack_into
    start = time.perf_counter()
    for i in range(iterations):
        s = unpack(view)
        if s[0] != 0 or len(view) != STATUS.size:
            raise SystemExit("bad status")
        # s[18] is joint 1: after the nine header fields and the nine pose values.
        joints[0] = s[18] + 0.001 * (i & 7)
        pack_into(tx, 0, 5, 3, s[2] + i, 0, 0, 0, 0, 1, 0, 0, 0, 0,
                  0xFFFF, 0x3333, 0x3333, *joints)
    return (time.perf_counter() - start) * 1e9 / iterations


def main():
    build()
    cpp_ns, allocations = run_cpp(2_000_000)
    py_ns = run_python(300_000)
    print(f"C++ codec:     {cpp_ns:8.1f} ns per cycle (decode status + encode command), "
          f"{allocations} allocations")
    print(f"Python struct: {py_ns:8.1f} ns per cycle")
    print(f"ratio (struct / C++): {py_ns / cpp_ns:.1f}x")
    if allocations:
        sys.exit("the codec allocated in the cycle")


if __name__ == "__main__":
    main()
