"""The fake SNPX controller and a driver connected to it, as pytest fixtures
shared by the HMI test modules. Each module walks its own run of loopback
addresses, so a fake never meets a listener a previous test left closing."""

import pytest

from _korvane_core import hmi
from fakes.snpx_controller import PORT, FakeSnpxController
from loopback import free_hosts


def snpx_fixtures(network):
    """Returns the fixtures `fake` and `driver` over the addresses network.1 to
    network.254 in turn, skipping those whose port is taken; the driver is
    connected and disconnected afterwards."""
    hosts = free_hosts(network, PORT)

    @pytest.fixture
    def fake():
        with FakeSnpxController(next(hosts)) as f:
            yield f

    @pytest.fixture
    def driver(fake):
        d = hmi.HmiDriver(fake.host)
        d.connect(timeout_secs=2.0)
        yield d
        if d.is_connected():
            d.disconnect()

    return fake, driver
