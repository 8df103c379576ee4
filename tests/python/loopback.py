"""Loopback addresses for the tests' fake controllers.

Each fake binds a fixed controller port on an address of its own. The README
starts its demo fakes on 127.0.1.x (RMI), 127.0.2.x (Stream Motion),
127.0.3.x (SNPX/HMI) and 127.0.4.x (HSPO), and a reader may leave one running
while the tests run, so the tests stay out of those four networks and skip any
address whose port is taken at the moment."""
import itertools
import socket

README_NETWORKS = ("127.0.1", "127.0.2", "127.0.3", "127.0.4")


def is_free(host, port, kind=socket.SOCK_STREAM):
    """Whether a fake could bind `host`:`port` now and have it to itself.

    A TCP probe reuses the address as the fakes do, so a connection of an
    earlier test still closing does not count, a listener does. A UDP probe
    does not: two UDP sockets that both allow reuse share a port, and the
    newer one would silently take the other's datagrams."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, kind) as s:
        if kind == socket.SOCK_STREAM:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((host, port))
        except OSError:
            return False
    return True


def free_hosts(network, port, kind=socket.SOCK_STREAM):
    """Endless addresses network.1 .. network.254 in turn, each one free for
    `port` when it is handed out; a busy one is skipped. Raises RuntimeError
    when a whole round finds none free."""
    if network in README_NETWORKS:
        raise ValueError(f"{network}.x belongs to the README's demo fakes")
    busy = 0
    for n in itertools.cycle(range(1, 255)):
        host = f"{network}.{n}"
        if is_free(host, port, kind):
            busy = 0
            yield host
        else:
            busy += 1
            if busy == 254:
                raise RuntimeError(f"no address of {network}.x has port {port} free")
