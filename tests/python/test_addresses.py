"""The controller address every driver takes: a text with a NUL inside is no
address, however good the part before the NUL."""
import pytest

from _korvane_core import hmi, hspo, rmi, stmo


@pytest.mark.parametrize("make", [rmi.RmiDriverConfig, stmo.StreamMotionDriver, hmi.HmiDriver, hspo.HspoReceiver],
                         ids=lambda f: f.__name__)
def test_a_nul_inside_the_address_text_is_refused(make):
    with pytest.raises(ValueError, match="invalid IP address syntax"):
        make("127.0.0.1\0junk")
