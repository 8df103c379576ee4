import contextlib
import faulthandler
import os
import subprocess
import sys

import pytest

from fakes.rmi_controller import FakeRmiController
from fakes.snpx_controller import FakeSnpxController
from fakes.stmo_controller import FakeStmoController


def run_python(code, env_updates=None, unset=()):
    """Runs `code` in a fresh interpreter; returns the completed process."""
    env = dict(os.environ)
    for name in unset:
        env.pop(name, None)
    env.update(env_updates or {})
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, timeout=60)


@pytest.fixture
def python_subprocess():
    return run_python


@pytest.fixture(autouse=True)
def watchdog(request):
    """Ends the run with every thread's stack on the terminal when a test has
    not finished after 120 s. A call that holds on to the interpreter while it
    waits without limit hangs every Python thread, the fakes' too; the
    watchdog needs no interpreter, so CI fails instead of waiting."""
    capture = request.config.pluginmanager.getplugin("capturemanager")
    with capture.global_and_fixture_disabled() if capture else contextlib.nullcontext():
        stderr = os.dup(2)
    faulthandler.dump_traceback_later(120, exit=True, file=stderr)
    yield
    faulthandler.cancel_dump_traceback_later()
    os.close(stderr)


@pytest.fixture(autouse=True)
def fakes_served_every_request():
    """A fake answers a request that it fails to serve as one it cannot read,
    goes on, and keeps it in `unserved`. Such a request is a fault of the fake
    itself: a test after which a fake still holds one fails, and a test that
    provokes one on purpose takes it with take_unserved()."""
    yield
    left = [f"{type(fake).__name__}: {request!r:.200} raised {error!r:.200}"
            for cls in (FakeRmiController, FakeSnpxController, FakeStmoController)
            for fake in list(cls.live)
            for request, error in fake.take_unserved()]
    assert not left, "a fake could not serve what it was sent:\n" + "\n".join(left)
