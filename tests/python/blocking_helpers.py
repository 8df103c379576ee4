"""Helpers for tests of blocking calls: another thread that shows whether a
call lets go of the interpreter, and a signal that interrupts the main thread."""
import _thread
import contextlib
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
def interrupted(after):
    """A SIGUSR1 for the main thread `after` seconds into the block, whose
    handler raises Interrupted (so a call that misses it fails the test
    without ending the whole run, as a stray KeyboardInterrupt would)."""
    def on_signal(signum, frame):
        raise Interrupted
    previous = signal.signal(signal.SIGUSR1, on_signal)
    timer = threading.Timer(after, _thread.interrupt_main, (signal.SIGUSR1,))
    timer.start()
    try:
        yield
    finally:
        timer.cancel()
        timer.join()
        signal.signal(signal.SIGUSR1, previous)
