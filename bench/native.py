"""What the benchmark scripts share: building the C++ programs of bench/ (the
native peers, the floor clients, the timing programs), starting them pinned to
a CPU, reading their figures, and the columns of a driver / pure-Python /
floor table.

A peer answers in microseconds so that it is out of the figures; a floor is
the least a program can do for the same exchange. Ratios are of times:
driver/floor above 1 is how far the driver is from what the wire allows,
Python/driver above 1 how far it is ahead of a pure-Python client.
"""
import json
import os
import pathlib
import subprocess

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "bench"


def build(*targets):
    """Configures build/bench (Release, the bench programs only) and builds
    the targets."""
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DKORVANE_BUILD_MODULE=OFF", "-DKORVANE_BUILD_TESTS=OFF", "-DKORVANE_BUILD_BENCH=ON"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(BUILD), "--target", *targets], check=True, stdout=subprocess.DEVNULL)


def add_cpu_argument(parser):
    parser.add_argument("--cpu", type=int, nargs="+", metavar="CPU",
                        help="PEER CLIENT [CLIENT ...]: pin the peer to the first CPU and the clients (this "
                             "process with the driver's thread, the floor) to the others")


class Pinning:
    """The CPUs of a run: `peer` (one) and `client` (a set), or None for no
    pinning."""

    def __init__(self, cpus):
        self.peer = self.client = None
        if cpus:
            if len(cpus) < 2 or cpus[0] in cpus[1:]:
                raise SystemExit("--cpu takes the peer's CPU and then the clients' CPUs, all distinct from it")
            self.peer, self.client = {cpus[0]}, set(cpus[1:])
            # Threads started from here on (the drivers' threads) inherit it.
            os.sched_setaffinity(0, self.client)

    def describe(self):
        if self.peer is None:
            return "not pinned"
        return f"peer on CPU {min(self.peer)}, clients on CPU {', '.join(map(str, sorted(self.client)))}"


def _pinned(cpus):
    if cpus is None:
        return None
    return lambda: os.sched_setaffinity(0, cpus)


def start(program, *args, cpu=None, **popen):
    """Starts a bench program with its standard input and output as pipes
    (closing its input ends a peer); returns the process."""
    popen.setdefault("stdin", subprocess.PIPE)
    return subprocess.Popen([str(BUILD / program), *map(str, args)], stdout=subprocess.PIPE, text=True,
                            preexec_fn=_pinned(cpu), **popen)


def first_line(proc):
    line = proc.stdout.readline()
    if not line:
        raise SystemExit(f"{proc.args[0]} ended before it was ready")
    return line.strip()


def figures(proc, timeout=600):
    """The JSON figures of a bench program's last output line."""
    out, _ = proc.communicate(timeout=timeout)
    lines = out.strip().splitlines()
    if proc.returncode != 0 or not lines:
        raise SystemExit(f"{proc.args[0]} failed ({proc.returncode}): {out}")
    return json.loads(lines[-1])


def run(program, *args, cpu=None, **popen):
    """Runs a floor client to its end; returns its figures."""
    return figures(start(program, *args, cpu=cpu, stdin=subprocess.DEVNULL, **popen))


def stop(proc):
    """Ends a peer: its input closes, and it is killed if it lingers."""
    if proc.stdin:
        proc.stdin.close()
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(5)


def ratio(a, b):
    return a / b if a and b else float("nan")


def table(title, unit, rows, better="lower"):
    """Prints one table: rows of (name, driver, python, floor) in `unit`
    (times, lower is better, or rates, higher is better) with the ratios of
    their times."""
    print(title)
    print(f"  {'':44} {'driver':>10} {'Python':>10} {'floor':>10}   {'driver/floor':>12} {'Python/driver':>13}")
    for name, drv, py, floor in rows:
        if better == "lower":
            d_f, p_d = ratio(drv, floor), ratio(py, drv)
        else:  # rates: the ratio of times is the inverse
            d_f, p_d = ratio(floor, drv), ratio(drv, py)
        cells = [f"{v:10.1f}" if v is not None else f"{'-':>10}" for v in (drv, py, floor)]
        print(f"  {name + ' (' + unit + ')':44} {cells[0]} {cells[1]} {cells[2]}   {d_f:12.2f} {p_d:13.2f}")
