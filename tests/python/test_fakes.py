"""The fake controllers as a newcomer meets them: what their --help tells, and
the Stream Motion fake's datagrams carrying the protocol version it reports."""
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

from fakes.stmo_controller import (COMMAND_POSITION, HEADER, PORT, START_OR_STATUS, THRESHOLD, TABLE_REQUEST,
                                   VERSION, FakeStmoController)
from loopback import free_hosts

FAKES = Path(__file__).parent / "fakes"


@pytest.mark.parametrize("fake, names", [
    ("rmi_controller.py", ["127.0.1.1", "16001", "session port"]),
    ("stmo_controller.py", ["127.0.2.1", "UDP port 60015"]),
    ("snpx_controller.py", ["127.0.3.1", "TCP port 60008"]),
    ("hspo_sender.py", ["127.0.4.1", "127.0.4.200:50000"]),
])
def test_help_names_the_addresses_the_ports_and_how_to_stop(fake, names):
    out = subprocess.run([sys.executable, str(FAKES / fake), "--help"], capture_output=True, text=True,
                         timeout=30, check=True).stdout
    flat = " ".join(out.replace("-\n", "-").split())  # as argparse wraps it, on blanks and after hyphens
    for name in names + ["Ctrl-C"]:
        assert name in flat, f"{name!r} not in:\n{out}"


_stmo_hosts = free_hosts("127.0.36", PORT, socket.SOCK_DGRAM)


@pytest.mark.parametrize("version", [1, 2, 3])
def test_stmo_fake_stamps_every_datagram_with_the_version_it_reports(version):
    with FakeStmoController(next(_stmo_hosts), version=version, period=0.008) as fake, \
            socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
        client.settimeout(0.5)
        target = (fake.sock.getsockname()[0], PORT)
        for request in (HEADER.pack(START_OR_STATUS, 3), HEADER.pack(VERSION, 3),
                        HEADER.pack(COMMAND_POSITION, 3), TABLE_REQUEST.pack(THRESHOLD, 3, 1, 0)):
            client.sendto(request, target)
        headers = {}
        deadline = time.monotonic() + 5.0
        while len(headers) < 4 and time.monotonic() < deadline:
            ptype, stamped = HEADER.unpack_from(client.recv(4096))
            headers.setdefault(ptype, stamped)
        assert headers == dict.fromkeys([START_OR_STATUS, VERSION, COMMAND_POSITION, THRESHOLD], version)
