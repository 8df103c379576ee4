import os
import subprocess
import sys

import pytest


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
