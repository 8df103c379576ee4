import pytest

from _korvane_core import ThreadConfig


@pytest.mark.parametrize("args, kwargs", [((), {}), ((5,), {}), ((-5, 0), {}), ((), {"cpu_affinity": None}),
                                          ((), {"priority": 99, "cpu_affinity": 3})])
def test_construction(args, kwargs):
    cfg = ThreadConfig(*args, **kwargs)
    assert not [a for a in dir(cfg) if a in ("priority", "cpu_affinity")]


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        ({"priority": "high"}, TypeError, "argument 'priority'"),
        ({"priority": 1.5}, TypeError, "argument 'priority'"),
        ({"cpu_affinity": "0"}, TypeError, "argument 'cpu_affinity'"),
        ({"priority": 2**31}, OverflowError, None),
        ({"cpu_affinity": -1}, OverflowError, None),
        ({"cpu_affinity": 2**64}, OverflowError, None),
        ({"nice": 1}, TypeError, "unexpected keyword argument 'nice'"),
    ],
)
def test_construction_errors(kwargs, exc, text):
    with pytest.raises(exc, match=text):
        ThreadConfig(**kwargs)


def test_too_many_positional():
    with pytest.raises(TypeError, match=r"^ThreadConfig.__new__\(\) takes from 0 to 2 positional arguments but 3 were given$"):
        ThreadConfig(1, 2, 3)
