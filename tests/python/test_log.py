import pytest

import _korvane_core as core
from _korvane_core import LogLevel, set_log_level

STARTING_LEVEL = "import _korvane_core as c; print(repr(c.set_log_level(c.LogLevel.Off)))"


@pytest.mark.parametrize(
    "value, level",
    [
        (None, "Warn"),
        ("", "Warn"),
        ("  DEBUG\n", "Debug"),
        ("OFF", "Off"),
        ("error", "Error"),
        ("Info", "Info"),
        ("trace", "Trace"),
        ("warning", "Warn"),
        ("rmi=debug", "Warn"),
        ("5", "Warn"),
        ("\u00a0debug\u2003", "Debug"),  # Unicode white space is trimmed too
    ],
)
def test_starting_level_from_environment(python_subprocess, value, level):
    env = {} if value is None else {"KORVANE_LOG": value}
    out = python_subprocess(STARTING_LEVEL, env, unset=["KORVANE_LOG"])
    assert out.returncode == 0, out.stderr
    assert out.stdout.decode().strip() == f"LogLevel.{level}"


def test_non_utf8_value_gives_warn(python_subprocess):
    import os
    import subprocess
    import sys

    env = {k.encode(): v.encode() for k, v in os.environ.items()}
    env[b"KORVANE_LOG"] = b"deb\xffug"
    out = subprocess.run([sys.executable, "-c", STARTING_LEVEL], env=env, capture_output=True, timeout=60)
    assert out.stdout.decode().strip() == "LogLevel.Warn"


def test_set_log_level_only_raises(python_subprocess):
    code = (
        "import _korvane_core as c\n"
        "a = c.set_log_level(c.LogLevel.Trace)\n"
        "b = c.set_log_level(c.LogLevel.Error)\n"
        "print(repr(a), repr(b), b is c.LogLevel.Trace)\n"
    )
    out = python_subprocess(code, {"KORVANE_LOG": "warn"})
    assert out.stdout.decode().split() == ["LogLevel.Trace", "LogLevel.Trace", "True"]


@pytest.mark.parametrize("bad", [3, "INFO", None, core.JointFormat.AbsRad])
def test_set_log_level_refuses_non_members(bad):
    with pytest.raises(TypeError, match="argument 'level'"):
        set_log_level(bad)


def test_set_log_level_argument_errors():
    with pytest.raises(TypeError, match=r"^set_log_level\(\) missing 1 required positional argument: 'level'$"):
        set_log_level()
    with pytest.raises(TypeError, match=r"^set_log_level\(\) takes 1 positional arguments but 2 were given$"):
        set_log_level(LogLevel.Off, LogLevel.Off)
    with pytest.raises(TypeError, match=r"^set_log_level\(\) got an unexpected keyword argument 'lvl'$"):
        set_log_level(lvl=LogLevel.Off)
    with pytest.raises(TypeError, match=r"^set_log_level\(\) got multiple values for argument 'level'$"):
        set_log_level(LogLevel.Off, level=LogLevel.Off)
    assert set_log_level(level=LogLevel.Off) in list(_members())


def _members():
    return [getattr(LogLevel, n) for n in ("Off", "Error", "Warn", "Info", "Debug", "Trace")]


def test_log_level_members():
    names = ["Off", "Error", "Warn", "Info", "Debug", "Trace"]
    for value, (name, member) in enumerate(zip(names, _members())):
        assert int(member) == value
        assert repr(member) == f"LogLevel.{name}"
        assert str(member) == f"LogLevel.{name}"
        assert member == value and member == member and not (member != value)
    info = LogLevel.Info
    assert info != "INFO" and not (info == "INFO")
    assert info != LogLevel.Warn
    with pytest.raises(TypeError):
        info < LogLevel.Warn
    with pytest.raises(TypeError):
        hash(info)
    with pytest.raises(TypeError):
        LogLevel()
