"""What the hand-run bench runners that talk to a stand-in agent share (e2e.py,
trace.py): a sink on a unix socket that reads each message's header section and
lets its owner answer, and the order of configurations round by round."""
import socket
import threading


def read_head(conn):
    """Reads up to the empty line that ends a message's header section (or the end)."""
    data = b''
    while b'\n\n' not in data:
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


class UnixSink:
    """Listens on a unix socket; a thread hands each connection, header section
    read, to answer(conn, data) and closes it after."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(64)
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                self.answer(conn, read_head(conn))

    def answer(self, conn, data):
        raise NotImplementedError


def rotations(names, rounds):
    """Each round's order: rotated by one per round, so that drift of a shared
    machine spreads over every configuration."""
    names = list(names)
    for r in range(rounds):
        k = r % len(names)
        yield names[k:] + names[:k]
