"""The README's interactive sessions, run the way a reader runs them.

Each section of README.md that holds `>>>` lines is one session: a fresh
interpreter, with every fake controller the section starts (a
`.venv/bin/python tests/python/fakes/...` command line) started at the point
where the section shows it, and every line typed at the prompt in turn, as at
`.venv/bin/python`. What each line prints is compared with the lines the README
shows under it (`...` in them stands for any text, as doctest's ELLIPSIS has
it). A statement the README leaves open at its last line (a block without the
blank line that ends it) fails, as it does at a real prompt, and so does
anything written to standard error. The fakes run on loopback addresses of the
test's own, free at the time, put in place of the README's in every command
and line; each is stopped with Ctrl-C at the end and must end on it.

Run as a script with a section's heading, this file runs that one session and
prints its transcript (what the pytest test does in a child process)."""
import code
import contextlib
import doctest
import io
import os
import re
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
FAKE_COMMAND = ".venv/bin/python tests/python/fakes/"

# Every address the README's code gives a fake: the network the test takes
# its stand-in from, and the port and socket type a fake binds there.
ADDRESSES = {
    "127.0.1.1": ("127.0.31", 16001, socket.SOCK_STREAM),  # RMI handshake
    "127.0.2.1": ("127.0.32", 60015, socket.SOCK_DGRAM),   # Stream Motion
    "127.0.3.1": ("127.0.33", 60008, socket.SOCK_STREAM),  # SNPX/HMI
    "127.0.4.1": ("127.0.34", 0, socket.SOCK_DGRAM),       # HSPO sender, any port
    "127.0.4.200": ("127.0.35", 50000, socket.SOCK_DGRAM),  # HSPO broker
}
ADDRESS = re.compile(r"\b127\.0\.\d+\.\d+\b")
SESSION_SECONDS = 60
FAKE_READY_SECONDS = 10
FAKE_STOP_SECONDS = 5


# ---- reading the README ----

def sections():
    """{heading: [(line number, text), ...]} of every section with a session."""
    found, heading, lines = {}, None, []
    for number, text in enumerate(README.read_text().splitlines(), 1):
        if text.startswith("## "):
            heading, lines = text[3:].strip(), []
            continue
        lines.append((number, text))
        if heading and text.startswith("    >>>"):
            found[heading] = lines
    return found


class Example:
    """One statement typed at the prompt: its lines (with README line numbers)
    and the output the README shows for it."""

    def __init__(self, lines, want):
        self.lines, self.want = lines, want


class Fake:
    """A fake's command line, at its README line."""

    def __init__(self, number, argv):
        self.number, self.argv = number, argv


def steps(lines):
    """The section as a list of Example and Fake steps, in README order."""
    out, i = [], 0
    while i < len(lines):
        number, text = lines[i]
        i += 1
        if not text.startswith("    "):
            continue
        text = text[4:]
        if text.startswith(">>>"):
            typed = [(number, text[4:])]
            while i < len(lines) and re.match(r"    \.\.\.( |$)", lines[i][1]):
                typed.append((lines[i][0], lines[i][1][8:]))
                i += 1
            want = []
            while i < len(lines) and lines[i][1].startswith("    ") and lines[i][1].strip() \
                    and not lines[i][1].startswith("    >>>"):
                want.append(lines[i][1][4:])
                i += 1
            out.append(Example(typed, want))
        elif text.startswith(FAKE_COMMAND):
            command = text
            while command.endswith("\\") and i < len(lines):
                command = command[:-1] + lines[i][1].strip()
                i += 1
            out.append(Fake(number, shlex.split(command)))
    return out


# ---- running one session (in the child) ----

def stand_ins(lines):
    """A free test address for every README address of the section."""
    from loopback import free_hosts
    mapping = {}
    for _, text in lines:
        for address in ADDRESS.findall(text):
            if address not in mapping and text.startswith("    "):
                if address not in ADDRESSES:
                    raise SystemExit(f"README address {address} has no stand-in in {__file__}")
                network, port, kind = ADDRESSES[address]
                mapping[address] = next(free_hosts(network, port, kind))
    return mapping


class Session:
    def __init__(self, mapping):
        self.mapping = mapping
        self.console = code.InteractiveConsole()
        self.fakes = []
        self.failures = []
        self.checker = doctest.OutputChecker()

    def moved(self, text):
        return ADDRESS.sub(lambda m: self.mapping.get(m.group(), m.group()), text)

    def fail(self, number, text):
        self.failures.append(f"README.md line {number}: {text}")
        print(f"*** README.md line {number}: {text}", flush=True)

    def start(self, fake):
        argv = [sys.executable] + [self.moved(a) for a in fake.argv[1:]]
        print("$", " ".join(argv[1:]), flush=True)
        out = tempfile.TemporaryFile(mode="w+")
        # Ctrl-C must stop a fake as the README says, whatever the test
        # runner's own SIGINT disposition is (a background job ignores it).
        proc = subprocess.Popen(argv, cwd=ROOT, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        self.fakes.append((fake, proc, out))
        deadline = time.monotonic() + FAKE_READY_SECONDS
        while time.monotonic() < deadline:
            out.seek(0)
            first = out.readline()
            if first.endswith("\n"):
                print(first, end="", flush=True)
                return
            if proc.poll() is not None:
                break
            time.sleep(0.01)
        self.fail(fake.number, f"the fake printed no first line within {FAKE_READY_SECONDS} s: {self.output(out)}")

    @staticmethod
    def output(out):
        out.seek(0)
        return out.read()

    def type(self, example):
        typed = io.StringIO()
        more = False
        for k, (number, line) in enumerate(example.lines):
            if k and not more:
                self.fail(number, "the interpreter takes no continuation here: this line would be typed at '>>>'")
            print(("... " if k else ">>> ") + self.moved(line), flush=True)
            with contextlib.redirect_stdout(typed), contextlib.redirect_stderr(typed):
                more = self.console.push(self.moved(line))
        got = typed.getvalue()
        print(got, end="", flush=True)
        last = example.lines[-1][0]
        if more:
            self.fail(last, "the statement is still open after its last line: the next line would be typed "
                            "at '...' (a blank '...' line ends a block)")
            self.console.resetbuffer()
        want = "".join(self.moved(w) + "\n" for w in example.want)
        if not self.checker.check_output(want, got, doctest.ELLIPSIS):
            source = "\n".join(line for _, line in example.lines)
            diff = self.checker.output_difference(doctest.Example(source, want), got, doctest.ELLIPSIS)
            self.fail(example.lines[0][0], diff.rstrip())

    def stop_fakes(self):
        for fake, proc, out in self.fakes:
            if proc.poll() is None:
                proc.send_signal(signal.SIGINT)
                try:
                    proc.wait(FAKE_STOP_SECONDS)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
                    self.fail(fake.number, f"the fake did not end on Ctrl-C within {FAKE_STOP_SECONDS} s")
            if proc.returncode not in (0, -signal.SIGINT):
                self.fail(fake.number, f"the fake ended with status {proc.returncode}: {self.output(out)}")
            out.close()


def run_session(heading):
    lines = sections()[heading]
    session = Session(stand_ins(lines))
    try:
        for step in steps(lines):
            if isinstance(step, Fake):
                session.start(step)
            else:
                session.type(step)
    finally:
        session.stop_fakes()
    return 1 if session.failures else 0


# ---- the pytest side ----

def _run_child(heading):
    env = {k: v for k, v in os.environ.items() if k != "KORVANE_LOG"}
    child = subprocess.Popen([sys.executable, __file__, heading], cwd=ROOT, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True, start_new_session=True)
    try:
        out, err = child.communicate(timeout=SESSION_SECONDS)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)  # the fakes it started too
        out, err = child.communicate()
        raise AssertionError(f"the session did not end within {SESSION_SECONDS} s:\n{out}\n{err}")
    return child.returncode, out, err


@pytest.mark.parametrize("heading", list(sections()))
def test_readme_session_prints_what_the_readme_shows(heading):
    status, out, err = _run_child(heading)
    assert (status, err) == (0, ""), f"transcript:\n{out}\nstandard error:\n{err}"


if __name__ == "__main__":
    sys.exit(run_session(sys.argv[1]))
