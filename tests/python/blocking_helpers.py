"""Helpers for tests of blocking calls: another thread that shows whether a
call lets go of the interpreter, and a signal that interrupts the main thread."""
import contextlib
import os
import signal
import threading
import time


@contextlib.contextmanager
def ticking():
    """Another Python thread counting every 10 ms while the block runs: it
    progresses only while the block lets go of the interpreter."""
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.01)
    t = threading.Thread(target=tick)
    t.start()
    time.sleep(0.02)
    ticks.clear()
    try:
        yield ticks
    finally:
        stop.set()
        t.join(5)


class Interrupted(Exception):
    """Raised by the handler of the signal that interrupted()."""


@contextlib.contextmanager
def interrupted(after, signum=signal.SIGUSR1):
    """The signal `signum` sent to this process `after` seconds into the
    block, its handler raising Interrupted in the main thread (so a call that
    misses it fails the test without ending the whole run, as a stray
    KeyboardInterrupt would). A real signal: it may land on any thread, the
    driver's own included, as a Ctrl-C does."""
    def on_signal(signum, frame):
        raise Interrupted
    previous = signal.signal(signum, on_signal)
    timer = threading.Timer(after, os.kill, (os.getpid(), signum))
    timer.start()
    try:
        yield
    finally:
        timer.cancel()
        timer.join()
        signal.signal(signum, previous)
