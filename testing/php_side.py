"""The PHP extension's side of a connection to korvane-agent, for the scripts
that play it (the C++ tests and benchmarks have testing/php_side.h): a profile
dialogue (request lines; the reply and keys lines; the size blocks of the
project files the reply asks for; the header section; the profile stream, the
end of what is sent and the agent's close) and a trace message with its answer.
Standard library only. Failures are OSError (socket.timeout past a cap)."""

import socket
import time


def connect(address, timeout=10):
    """A stream socket connected to address: a unix socket's path,
    'unix://PATH' or 'tcp://HOST:PORT'."""
    if address.startswith('tcp://'):
        host, port = address[len('tcp://'):].rsplit(':', 1)
        return socket.create_connection((host.strip('[]'), int(port)), timeout)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.connect(address[len('unix://'):] if address.startswith('unix://') else address)
    except OSError:
        s.close()
        raise
    return s


def size_blocks(yaml=None, lock=None):
    """The size blocks of a .korvane.yml and a composer.lock (bytes; None:
    not sent), in the order the extension sends them."""
    out = b''
    if yaml is not None:
        out += b'Korvane-Yaml-Size: %d\n' % len(yaml) + yaml
    if lock is not None:
        out += b'Composer-Lock-Size: %d\n' % len(lock) + lock
    return out


class Dialogue:
    """A profile dialogue as the extension holds it: request lines, then the
    reply, keys line and header section, then the profile stream. Every step
    waits at most until cap seconds after the dial."""

    def __init__(self, address, query, cap):
        self.query = query.encode() if isinstance(query, str) else query
        self.deadline = time.monotonic() + cap
        self.sock = connect(address, self.left())
        self.reader = self.sock.makefile('rb')
        self.keys = b''

    def left(self):
        return max(self.deadline - time.monotonic(), 0.001)

    def head(self, features=b'php-8.2.0', blocks=b''):
        """Sends the request lines (and, after a continue reply, the size
        blocks); reads the keys line (self.keys) and the header section. The
        reply line (b'' when none came)."""
        self.sock.settimeout(self.left())
        self.sock.sendall(b'Korvane-Query: ' + self.query + b'\nKorvane-Probe: ' + features + b'\n\n')
        reply = self.reader.readline()
        if reply.startswith(b'Korvane-Response:'):
            self.keys = self.reader.readline()
            if blocks:
                self.sock.sendall(blocks)
            while self.reader.readline() not in (b'\n', b''):
                pass  # the header section
        return reply

    def send(self, data):
        self.sock.settimeout(self.left())
        self.sock.sendall(data)

    def finish(self):
        """Ends the stream; what the agent sent until it closed the connection."""
        self.sock.settimeout(self.left())
        self.sock.shutdown(socket.SHUT_WR)
        rest = []
        while True:
            chunk = self.reader.read(65536)
            if not chunk:
                return b''.join(rest)
            rest.append(chunk)

    def close(self):
        self.reader.close()
        self.sock.close()


def profile_dialogue(address, query, body, cap):
    """A whole dialogue of one sample: (seconds until the agent closed it,
    reply), or (None, reply) when it was refused or failed."""
    t0 = time.monotonic()
    d = None
    reply = b''
    try:
        d = Dialogue(address, query, cap)
        reply = d.head()
        if not reply.startswith(b'Korvane-Response:'):
            return None, reply
        d.send(body)
        d.finish()
        return time.monotonic() - t0, reply
    except OSError:
        return None, reply
    finally:
        if d:
            d.close()


def trace_message(credentials, extra=b'', uri=b'/a'):
    """A trace message as the extension sends it, under credentials
    (b'id:token'), with extra lines (b'name: value\\n' each)."""
    return (b'file-format: KorvaneApm\nKorvane-Auth: %s\ntimestamp: %d\nsample-rate: 1\n'
            b'capabilities: trace\nuri: %s\n%sconfig-version: \n\n' % (credentials, time.time(), uri, extra))


def trace_dialogue(address, message, cap):
    """Sends a trace message and reads until the agent closes, each step
    within cap seconds: (outcome, seconds, answer). The outcome is 'answered'
    (a success status), 'refused' (any other answer, or the connection cut)
    or 'unanswered' (seconds None)."""
    t0 = time.monotonic()
    answer = b''
    try:
        with connect(address, cap) as s:
            s.sendall(message)
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
    except (ConnectionResetError, BrokenPipeError):
        pass
    except OSError:
        return 'unanswered', None, answer
    return ('answered' if answer.startswith(b'status: success') else 'refused'), time.monotonic() - t0, answer
