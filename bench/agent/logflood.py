#!/usr/bin/env python3
"""How much local peers grow korvane-agent's log, run by hand (never by CI).

Starts the real korvane-agent of a build folder on a unix socket in a temporary
folder, with the stand-in service (korvane-standin --demo) refusing every
credentials string but its own, and for each shape and log level a fresh
daemon; 4 peer processes (--procs) then do, for 20 s (--seconds):

  banned   trace under one credentials string the service refused (its first
           upload got a 401, so it is banned; that happens before the window)
  hello    send the line "hello" and a blank line (no request), read the answer
  close    connect and close at once
  refused  trace, each trace under new credentials; the service refuses each
           string's upload (the time flush at 1 s, KORVANE_APM_TIME_THRESHOLD)
  expires  send a profiler request whose `expires` is --value-bytes bytes that
           are no number (its slot refused: "Error while acquiring profile")

With --id-bytes N the credentials' id of the banned and refused shapes is N
bytes long (the lines that quote a bucket's label quote its id). Past the
longest credentials string the agent takes, each trace is refused for its
length before any bucket is made: nothing is uploaded, so nothing is banned,
and the table says so beside the shape.

Measured: the events the peers sent (traces answered or connections made), the
log's growth over the window and 2 s after it (bytes and lines), its longest
line and its 3 most frequent kinds of line. The daemons' logs stay in the temporary folder, which
the script names at its end.

usage: logflood.py --build DIR [--shapes banned,hello,close,refused,expires] [--levels 1,3]
                   [--seconds 20] [--procs 4] [--id-bytes N] [--value-bytes N]
"""
import argparse
import multiprocessing
import os
import socket
import subprocess
import sys
import tempfile
import time

# The extension's side of a dialogue, shared with the tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'testing'))
from php_side import connect, trace_dialogue, trace_message  # noqa: E402

SHAPES = ['banned', 'hello', 'close', 'refused', 'expires']
# The agent's refusal of a credentials string too long to make a bucket of.
TOO_LONG = "'korvane-auth' may hold at most"
LEVELS = ('ERROR', 'WARNING', 'NOTICE', 'INFO', 'DEBUG')


def log(*args):
    print(*args, file=sys.stderr, flush=True)


class StandIn:
    """korvane-standin --demo, knowing only its agent's credentials and honest:tok."""

    def __init__(self, build, tmp):
        args = [os.path.join(build, 'tools', 'standin', 'korvane-standin'), '--demo', tmp]
        for c in ('', 'demo-agent:demo-agent-token', 'honest:tok'):
            args += ['--credentials', c]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline().split()
        if line[:1] != ['listening']:
            raise SystemExit('the stand-in did not start: %r' % line)
        self.url = line[1]
        self.spec = os.path.join(tmp, 'spec.json')

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class Daemon:
    """One korvane-agent on tmp/agent.sock, its log in tmp/<name>.log."""

    def __init__(self, build, tmp, standin, name, level):
        self.path = os.path.join(tmp, 'agent.sock')
        ini = os.path.join(tmp, 'agent.ini')
        with open(ini, 'w') as f:
            f.write('[korvane]\nserver-id=demo-agent\nserver-token=demo-agent-token\ncollector=%s/\n'
                    'socket=unix://%s\nspec=%s\nlog-level=%d\n' % (standin.url, self.path, standin.spec, level))
        env = {k: v for k, v in os.environ.items() if not k.startswith('KORVANE_')}
        env.update(KORVANE_APM_COLLECTOR=standin.url, KORVANE_APM_TIME_THRESHOLD='1')
        self.log = os.path.join(tmp, name + '.log')
        with open(self.log, 'w') as out:
            self.proc = subprocess.Popen([os.path.join(build, 'agent', 'server', 'korvane-agent'), '-config', ini],
                                         env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        end = time.monotonic() + 60
        while not (os.path.exists(self.path) and os.stat(self.path).st_mode & 0o777 == 0o666):
            if self.proc.poll() is not None or time.monotonic() > end:
                raise SystemExit('korvane-agent did not start:\n' + self.text()[-2000:])
            time.sleep(0.02)
        time.sleep(0.3)

    def text(self, at=0):
        with open(self.log, 'rb') as f:
            f.seek(at)
            return f.read().decode(errors='replace')

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


# Peers ------------------------------------------------------------------------

def ident(start, size):
    """A credentials id: start, padded to size bytes (never cut)."""
    return start + b'x' * max(0, size - len(start))


def read_to_close(s):
    try:
        while s.recv(65536):
            pass
    except OSError:
        pass


def peer(path, shape, index, seconds, id_bytes, value_bytes, out):
    """One peer process: the shape's events for seconds; sends their count on out."""
    end = time.monotonic() + seconds
    banned = trace_message(ident(b'bad', id_bytes) + b':tok')
    expires = (b'Korvane-Query: agentIds=demo-agent&profileSlot=s%d&expires=%s&signature=x\n'
               b'Korvane-Probe: php-8.2.0\n\n' % (index, b'x' * value_bytes))
    n = 0
    while time.monotonic() < end:
        try:
            if shape == 'banned':
                trace_dialogue(path, banned, 10)
            elif shape == 'refused':
                trace_dialogue(path, trace_message(ident(b'peer%d-%d' % (index, n), id_bytes) + b':tok'), 10)
            elif shape == 'expires':
                with connect(path, 10) as s:
                    s.sendall(expires)
                    read_to_close(s)
            else:
                with connect(path, 10) as s:
                    if shape == 'hello':
                        s.sendall(b'hello\n\n')
                        read_to_close(s)
        except OSError:
            continue
        n += 1
    out.send(n)


def kinds(text):
    """The 3 most frequent kinds of line (the level and the message's first words, numbers as N)."""
    counted = {}
    for line in text.splitlines():
        words = line.split()
        level = next((k for k, w in enumerate(words) if w.strip('[]:').split('.')[-1] in LEVELS), -1)
        key = [words[level].strip('[]:').split('.')[-1]] if level >= 0 else []
        for w in words[level + 2:] if level >= 0 else words:  # past the logger's name
            if w[:1] in '(\'"<' or len(key) == 6:
                break
            key.append('N' if any(c.isdigit() for c in w) else w)
        counted[' '.join(key)] = counted.get(' '.join(key), 0) + 1
    top = sorted(counted.items(), key=lambda kv: -kv[1])[:3]
    return '; '.join('%d "%s"' % (n, k) for k, n in top)


def run(args, tmp, standin, shape, level):
    d = Daemon(args.build, tmp, standin, '%s-%d' % (shape, level), level)
    try:
        if shape == 'banned':
            # Its first batch (at 100 traces, or after the 1 s time flush) gets the 401; a string too long for a
            # bucket is refused at each trace instead, and never banned.
            deadline = time.monotonic() + 30
            while not any(t in d.text() for t in ('banned until', TOO_LONG)) and time.monotonic() < deadline:
                trace_dialogue(d.path, trace_message(ident(b'bad', args.id_bytes) + b':tok'), 10)
            if not any(t in d.text() for t in ('banned until', TOO_LONG)):
                raise SystemExit('bad:tok was neither banned nor refused for its length:\n' + d.text()[-2000:])
            time.sleep(1.5)  # the lines of the warm-up told
        at = os.path.getsize(d.log)
        mp = multiprocessing.get_context('spawn')
        pipes, procs = [], []
        for i in range(args.procs):
            got, out = mp.Pipe(False)
            p = mp.Process(target=peer, args=(d.path, shape, i, args.seconds, args.id_bytes, args.value_bytes, out))
            p.start()
            pipes.append(got)
            procs.append(p)
        events = sum(g.recv() for g in pipes)
        for p in procs:
            p.join()
        time.sleep(2)  # a count held for the window's last second is written within it
        text = d.text(at)
        note = ''
        if TOO_LONG in d.text():
            note = 'refused for its length, never banned' if shape == 'banned' else 'refused for their length'
        longest = max(text.splitlines() or [''], key=len)
        return events, len(text.encode()), text.count('\n'), kinds(text), len(longest.encode()), note
    finally:
        d.stop()


def size(n):
    return '%.1f MB' % (n / 1e6) if n >= 1e6 else '%.1f KB' % (n / 1e3) if n >= 1e3 else '%d B' % n


def main():
    p = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    p.add_argument('--build', required=True, help='build folder with korvane-agent and korvane-standin')
    p.add_argument('--shapes', default='banned,hello,close,refused', help='of: ' + ','.join(SHAPES))
    p.add_argument('--levels', default='1,3', help='log levels, a fresh daemon each')
    p.add_argument('--seconds', type=float, default=20, help='how long the peers send')
    p.add_argument('--procs', type=int, default=4, help='peer processes')
    p.add_argument('--id-bytes', type=int, default=0,
                   help='length of the credentials id of the banned and refused shapes (0: short ids)')
    p.add_argument('--value-bytes', type=int, default=1000000, help='length of the expires shape\'s value')
    args = p.parse_args()
    tmp = tempfile.mkdtemp(prefix='kvnlogflood')
    standin = StandIn(args.build, tmp)
    rows = []
    try:
        for shape in args.shapes.split(','):
            named = shape
            if args.id_bytes and shape in ('banned', 'refused'):
                named = '%s, ids of %d bytes' % (shape, args.id_bytes)
            for level in (int(v) for v in args.levels.split(',')):
                log('%s at log-level %d ...' % (named, level))
                events, grown, lines, top, longest, note = run(args, tmp, standin, shape, level)
                rows.append(('%s (%s)' % (named, note) if note else named, level, events, grown, lines, longest, top,
                             '%.1f' % os.getloadavg()[0]))
                log('  %d events; %s, %d lines, the longest %d bytes; %s%s' % (
                    events, size(grown), lines, longest, top, '; ' + note if note else ''))
    finally:
        standin.stop()
    print('| shape | log-level | events in %g s (%d processes) | log growth | lines | longest line | most frequent '
          'lines | load |' % (args.seconds, args.procs))
    print('|---|---|---|---|---|---|---|---|')
    for shape, level, events, grown, lines, longest, top, load in rows:
        print('| %s | %d | %d | %s | %d | %d bytes | %s | %s |' % (shape, level, events, size(grown), lines, longest,
                                                                  top, load))
    log('the daemons\' logs: %s' % tmp)


if __name__ == '__main__':
    main()
