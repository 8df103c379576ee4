import importlib
import sys

import pytest

import _korvane_core as core

ROOT_ALL = ["hmi", "stmo", "hspo", "rmi", "ThreadConfig", "JointTemplate", "JointFormat",
            "JointType", "LogLevel", "set_log_level"]


def test_root_all_lists_names_in_registration_order():
    assert core.__all__ == ROOT_ALL
    for name in ROOT_ALL:
        assert hasattr(core, name)


@pytest.mark.parametrize("name", ["hmi", "stmo", "hspo", "rmi"])
def test_submodules_are_attributes_only(name):
    sub = getattr(core, name)
    assert sub.__name__ == name
    assert isinstance(getattr(sub, "__all__", []), list)
    assert f"_korvane_core.{name}" not in sys.modules
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module(f"_korvane_core.{name}")
    ns = {}
    exec(f"from _korvane_core import {name} as x", ns)
    assert ns["x"] is sub


def test_classes_carry_no_module_name_of_their_own():
    for cls in (core.ThreadConfig, core.JointTemplate, core.JointFormat, core.JointType, core.LogLevel):
        assert cls.__module__ == "builtins"


def test_reimport_builds_new_modules_with_the_same_classes():
    first = sys.modules.pop("_korvane_core")
    try:
        again = importlib.import_module("_korvane_core")
        assert again is not first
        assert again.rmi is not first.rmi
        assert again.ThreadConfig is first.ThreadConfig
        assert again.LogLevel.Warn is first.LogLevel.Warn
        assert again.__all__ == ROOT_ALL
    finally:
        sys.modules["_korvane_core"] = first


def test_import_starts_no_thread(python_subprocess):
    code = (
        "import os\n"
        "before = len(os.listdir('/proc/self/task'))\n"
        "import _korvane_core\n"
        "after = len(os.listdir('/proc/self/task'))\n"
        "print(before, after)\n"
    )
    out = python_subprocess(code)
    assert out.returncode == 0, out.stderr
    before, after = out.stdout.split()
    assert before == after
