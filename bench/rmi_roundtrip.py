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
  unanswered     writing N polls that a second, mute peer reads but never
                 answers (a controller gone silent while the program polls on),
                 with nothing else queued and with an FRC_Initialize waiting
                 behind an unanswered instruction and instructions behind it,
                 for N of 10,000 and 60,000, against a Python client writing
                 the same lines; the ratio of the two driver rates shows
                 whether the waiting FRC_Initialize slows the writing down,
                 and the time of a disconnect() while N polls are still
                 being written
  idle           process CPU time per second of a connected, idle driver
  behind-unanswered
                 M FRC_ReadDIN and M FRC_WaitTime(0) round trips (M 1,000,
                 interleaved, all sent and then all waited for), from the
                 first send to the last reply, on a fresh connection and
                 again behind N status polls (N 160,000) that a third peer
                 (--mute-status) reads but never answers while it answers
                 everything else, against a Python client doing the same;
                 the ratio of the two driver times shows whether finding the
                 request a reply answers slows down with what is left
                 unanswered ahead of it
  aborts         A FRC_Abort (A 5,000) sent while buffer_cnt (8) motions fill
                 the window, with 0 and with Q FRC_WaitTime (Q 100,000) queued
                 after them; a fourth peer (--hold-aborts) keeps the abort
                 replies until the next other command and then answers them
                 in one burst, timed from that command to its reply, against
                 a Python client doing the same bookkeeping; the median of
                 R runs (R 5, the two cases in turn); the ratio of the two
                 driver times shows whether an answered abort costs more
                 with more instructions waiting after it

    .venv/bin/python bench/rmi_roundtrip.py [--host 127.0.1.240] [--mute-host 127.0.1.241] [--count 2000]
        [--status-mute-host 127.0.1.242] [--behind-count 1000] [--behind-polls 160000]
        [--abort-host 127.0.1.243] [--aborts 5000] [--queued 100000] [--abort-runs 5]
        [--only behind-unanswered|aborts] [--cpu PEER CLIENT [CLIENT ...]]
"""
import argparse
import collections
import json
import pathlib
import socket
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import native  # noqa: E402
from _korvane_core import rmi  # noqa: E402


def start_peer(host, pinning, *flags):
    native.build("rmi_peer", "rmi_floor")
    peer = native.start("rmi_peer", "--host", host, "--spin", *flags, cpu=pinning.peer)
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


def bench_unanswered(host, count):
    """Polls per second written to the mute peer: (nothing queued, an
    FRC_Initialize waiting, the Python client)."""
    def rate_since(start):
        return count / (time.perf_counter() - start)

    def run(initialize_waiting):
        driver = rmi.RmiDriver(rmi.RmiDriverConfig(host, buffer_cnt=8))
        driver.connect()
        if initialize_waiting:
            driver.send(rmi.FrcWaitTime(1.0))  # never answered
            driver.send(rmi.FrcInitialize())  # waits for that answer
            for _ in range(5):
                driver.send(rmi.FrcWaitTime(1.0))  # behind the FRC_Initialize
        poll = rmi.FrcGetStatus()
        t = time.perf_counter()
        for _ in range(count):
            driver.send(poll)
        # Commands go out in the order sent: this one is answered once every
        # poll before it has been written and read.
        driver.send(rmi.FrcGetUFrameUTool()).wait_timeout(600.0)
        rate = rate_since(t)
        # Again, and the driver disconnects while the polls are being written.
        for _ in range(count):
            driver.send(poll)
        t = time.perf_counter()
        driver.disconnect()
        return rate, time.perf_counter() - t

    (plain, plain_disconnect), (waiting, waiting_disconnect) = run(False), run(True)
    raw = RawClient(host)
    t = time.perf_counter()
    for _ in range(count):
        raw.request({"Command": "FRC_GetStatus"})
    raw.request({"Command": "FRC_GetUFrameUTool"})
    assert raw.reply()["ErrorID"] == 0
    raw_rate = rate_since(t)
    raw.close()
    return plain, waiting, raw_rate, max(plain_disconnect, waiting_disconnect)


def behind_requests(count):
    """The round trips of the behind-unanswered case, interleaved: a command
    and an instruction in turn."""
    for _ in range(count):
        yield rmi.FrcReadDIN(1)
        yield rmi.FrcWaitTime(0.0)


def bench_behind_unanswered(host, count, polls):
    """Seconds from the first send to the last reply of `count` FRC_ReadDIN and
    `count` FRC_WaitTime(0) round trips, with nothing left unanswered and
    behind `polls` unanswered polls: (driver, Python) for each."""
    def driver_run(unanswered):
        driver = rmi.RmiDriver(rmi.RmiDriverConfig(host, buffer_cnt=8))
        driver.connect()
        poll = rmi.FrcGetStatus()
        for _ in range(unanswered):
            driver.send(poll)  # the handle goes at once: nobody waits for these
        # Commands go out in the order sent: once this one is answered, every
        # poll before it is written and in flight.
        driver.send(rmi.FrcGetUFrameUTool()).wait_timeout(600.0)
        requests = list(behind_requests(count))
        t = time.perf_counter()
        handles = [driver.send(r) for r in requests]
        for h in handles:
            h.wait_timeout(600.0)
        elapsed = time.perf_counter() - t
        driver.disconnect()
        return elapsed

    def raw_run(unanswered):
        raw = RawClient(host)
        # What the client has sent and not seen answered: commands by name,
        # oldest first, and instructions by SequenceID.
        commands = collections.defaultdict(collections.deque)
        instructions = set()
        poll = json.dumps({"Command": "FRC_GetStatus"}, separators=(",", ":")).encode() + b"\r\n"
        for i in range(unanswered):
            raw.sock.sendall(poll)
            commands["FRC_GetStatus"].append(i)
        raw.request({"Command": "FRC_GetUFrameUTool"})
        assert raw.reply()["ErrorID"] == 0

        t = time.perf_counter()
        sent = answered = 0
        total = 2 * count
        while answered < total:
            # As the driver with buffer_cnt 8: no more than 8 instructions on
            # the controller, and requests go out in the order made.
            while sent < total and (sent % 2 == 0 or len(instructions) < 8):
                if sent % 2 == 0:
                    raw.request({"Command": "FRC_ReadDIN", "PortNumber": 1})
                    commands["FRC_ReadDIN"].append(sent)
                else:
                    seq = sent // 2 + 1
                    raw.request({"Instruction": "FRC_WaitTime", "SequenceID": seq, "Time": 0.0})
                    instructions.add(seq)
                sent += 1
            reply = raw.reply()
            assert reply["ErrorID"] == 0
            if "Instruction" in reply:
                instructions.remove(reply["SequenceID"])
            else:
                commands[reply["Command"]].popleft()
            answered += 1
        elapsed = time.perf_counter() - t
        raw.close()
        return elapsed

    return (driver_run(0), raw_run(0)), (driver_run(polls), raw_run(polls))


def bench_aborts(host, aborts, queued):
    """Seconds from the command that releases `aborts` held FRC_Abort replies
    to its own reply, with the window full of motions and `queued` motions
    waiting after the aborts: (driver, Python)."""
    motion_time = 3600.0  # never completes within the run

    def driver_run():
        driver = rmi.RmiDriver(rmi.RmiDriverConfig(host, buffer_cnt=8))
        driver.connect()
        motion = rmi.FrcWaitTime(motion_time)
        window = [driver.send(motion) for _ in range(8)]
        ended = [driver.send(rmi.FrcAbort()) for _ in range(aborts)]
        behind = [driver.send(motion) for _ in range(queued)]
        # The runner takes the queued requests up in the meantime, so that
        # the time below is the answers' alone.
        time.sleep(0.5)
        t = time.perf_counter()
        driver.send(rmi.FrcGetUFrameUTool()).wait_timeout(600.0)
        elapsed = time.perf_counter() - t
        assert all(h.is_set() for h in window + ended) and not any(h.is_set() for h in behind)
        driver.disconnect()
        return elapsed

    def raw_run():
        raw = RawClient(host)
        # Arrival orders: the window's motions 0-7, the aborts after them,
        # then the queued motions; numbering as the driver's.
        in_flight = collections.deque((order, order + 1) for order in range(8))
        for order in range(8):
            raw.request({"Instruction": "FRC_WaitTime", "SequenceID": order + 1, "Time": motion_time})
        abort_orders = collections.deque(range(8, 8 + aborts))
        for _ in range(aborts):
            raw.request({"Command": "FRC_Abort"})
        waiting = collections.deque(range(8 + aborts, 8 + aborts + queued))
        sequence = 8
        t = time.perf_counter()
        raw.request({"Command": "FRC_GetUFrameUTool"})
        while True:
            reply = raw.reply()
            assert reply["ErrorID"] == 0
            if reply["Command"] != "FRC_Abort":
                break
            before = abort_orders.popleft()
            while in_flight and in_flight[0][0] < before:
                in_flight.popleft()
            while waiting and waiting[0] < before:
                waiting.popleft()
            while waiting and len(in_flight) < 8:
                sequence += 1
                in_flight.append((waiting.popleft(), sequence))
                raw.request({"Instruction": "FRC_WaitTime", "SequenceID": sequence, "Time": motion_time})
        elapsed = time.perf_counter() - t
        assert not abort_orders
        raw.close()
        return elapsed

    return driver_run(), raw_run()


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
    parser.add_argument("--mute-host", default="127.0.1.241")
    parser.add_argument("--status-mute-host", default="127.0.1.242")
    parser.add_argument("--count", type=int, default=2000)
    parser.add_argument("--behind-count", type=int, default=1000,
                        help="FRC_ReadDIN and as many FRC_WaitTime round trips of the behind-unanswered case")
    parser.add_argument("--behind-polls", type=int, default=160_000,
                        help="the unanswered polls the behind-unanswered case runs behind")
    parser.add_argument("--abort-host", default="127.0.1.243")
    parser.add_argument("--aborts", type=int, default=5000, help="the FRC_Abort requests of the aborts case")
    parser.add_argument("--queued", type=int, default=100_000,
                        help="the motions the aborts case queues after its aborts")
    parser.add_argument("--abort-runs", type=int, default=5, help="runs of each aborts case, the median shown")
    parser.add_argument("--only", choices=["behind-unanswered", "aborts"], help="run this case alone")
    native.add_cpu_argument(parser)
    args = parser.parse_args()
    pinning = native.Pinning(args.cpu)
    print(f"RMI against the native peer ({pinning.describe()})")
    if args.only is None:
        run_cases(args, pinning)
    if args.only in (None, "behind-unanswered"):
        run_behind_unanswered(args, pinning)
    if args.only in (None, "aborts"):
        run_aborts(args, pinning)


def run_cases(args, pinning):
    peer = start_peer(args.host, pinning)
    try:
        (raw_med, raw_p99), (drv_med, drv_p99) = bench_round_trip(args.host, args.count)
        floor = native.run("rmi_floor", "--host", args.host, "--count", args.count, cpu=pinning.client)
        mix_med, mix_p99 = bench_mixed(args.host, args.count)
        piped, sequential, raw_rate = bench_pipelined(args.host, args.count)
        floor_rate = native.run("rmi_floor", "--host", args.host, "--count", args.count, "--mode", "pipelined",
                                cpu=pinning.client)["per_second"]
        baseline, connected = bench_idle(args.host, 2.0)
        mute = start_peer(args.mute_host, pinning, "--mute")
        try:
            unanswered = {n: bench_unanswered(args.mute_host, n) for n in (10_000, 60_000)}
        finally:
            native.stop(mute)
    finally:
        native.stop(peer)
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
    for n, (plain, waiting, raw_rate, disconnect) in unanswered.items():
        native.table(f"{n} unanswered FRC_GetStatus written to a mute peer", "/s", [
            ("nothing else queued", plain, raw_rate, None),
            ("FRC_Initialize waiting", waiting, raw_rate, None),
        ], better="higher")
        print(f"  ratio nothing queued/FRC_Initialize waiting (rates): {plain / waiting:.2f}   "
              f"disconnect while they are written: {disconnect:.3f} s at most")
    print("idle connection, process CPU time per second")
    print(f"  not connected {baseline * 1e3:6.2f} ms/s   connected {connected * 1e3:6.2f} ms/s   "
          f"difference {(connected - baseline) * 1e3:6.2f} ms/s")


def run_behind_unanswered(args, pinning):
    peer = start_peer(args.status_mute_host, pinning, "--mute-status")
    try:
        (drv_0, raw_0), (drv_n, raw_n) = bench_behind_unanswered(args.status_mute_host, args.behind_count,
                                                                 args.behind_polls)
    finally:
        native.stop(peer)
    native.table(f"{args.behind_count} FRC_ReadDIN + {args.behind_count} FRC_WaitTime(0), all sent then all "
                 "waited for, first send to last reply", "ms", [
                     ("behind 0 unanswered polls", drv_0 * 1e3, raw_0 * 1e3, None),
                     (f"behind {args.behind_polls} unanswered polls", drv_n * 1e3, raw_n * 1e3, None),
                 ])
    print(f"  ratio behind {args.behind_polls}/behind 0 (times): driver {drv_n / drv_0:.2f}   "
          f"Python {raw_n / raw_0:.2f}")


def run_aborts(args, pinning):
    peer = start_peer(args.abort_host, pinning, "--hold-aborts")
    try:
        # The cases in turn, so that a slow spell of the machine falls on both.
        runs = {0: [], args.queued: []}
        for _ in range(args.abort_runs):
            for queued, times in runs.items():
                times.append(bench_aborts(args.abort_host, args.aborts, queued))
    finally:
        native.stop(peer)
    (drv_0, raw_0), (drv_n, raw_n) = ([statistics.median(t[k] for t in times) for k in (0, 1)]
                                      for times in runs.values())
    native.table(f"{args.aborts} answered FRC_Abort with the window full, from the command that releases "
                 f"their replies to its own reply (median of {args.abort_runs})", "ms", [
                     ("0 motions queued after them", drv_0 * 1e3, raw_0 * 1e3, None),
                     (f"{args.queued} motions queued after them", drv_n * 1e3, raw_n * 1e3, None),
                 ])
    print(f"  ratio {args.queued} queued/0 queued (times): driver {drv_n / drv_0:.2f}   "
          f"Python {raw_n / raw_0:.2f}")


if __name__ == "__main__":
    main()
