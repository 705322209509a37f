"""Free loopback ports and listening checks for the tool tests that start servers."""


import socket


def free_port():
    """A loopback port that was free a moment ago (nothing listens there: a connection is refused)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """Whether something listens on 127.0.0.1:port, read from /proc rather than tried (QEMU halts the
    guest when a client connects)."""
    want = "0100007F:%04X" % port
    with open("/proc/net/tcp") as f:
        return any(line.split()[1] == want and line.split()[3] == "0A" for line in f.readlines()[1:])
