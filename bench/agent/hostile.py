#!/usr/bin/env python3
"""korvane-agent against hostile and busy peers, run by hand (never by CI).

Starts the real korvane-agent of a build folder on a unix socket in a temporary
folder, with the stand-in service (korvane-standin --demo) for keys, signed
queries and uploads, and measures each shape in a fresh daemon:

  hostile  N connections send ~70 KB of header lines without the closing blank
           line, then trickle a short line per second: the latency of a signed
           profile dialogue (and whether its profile reaches the stand-in) and
           of a trace dialogue beside them, against the same alone
  streams  N genuine profile dialogues held open in their stream phase, then
           one more: its latency
  slots    Q signed queries x S sub-profiles, each having sent one sample of
           2 and waiting for the next: the daemon's threads
  sigterm  SIGTERM beside one idle connection: seconds until the daemon exits
  bound    max-connections 8 with 8 idle connections open: of 20 trace
           rounds, how many are answered and how many refused
  silent   max-connections 16 held by 16 sub-profile streams of one signed
           query that each sent one line and then nothing: of 12 trace and
           profile dialogues, how many are answered and how many refused
  uploads  concurrent 1-sample profiles of about 100 MB: the daemon's peak RSS
           (VmHWM) and whether every profile arrived
  threads  KORVANE_THREAD_LIMIT=1 against the default: threads of the idle
           daemon and beside one profile dialogue in progress
  longline one profile stream whose line never ends (300 MB) with
           -profile-buffer-limit 16: the daemon's growth
  requests N connections each send 3.8 MB of request lines without the
           closing blank line, with -profile-buffer-limit 16: the daemon's
           growth, and the latency of honest dialogues beside them
  blocks   24 two-sample profiles each send a 16 MB .korvane.yml (48,000 keys)
           and a 16 MB composer.lock, then wait for their second sample: the
           daemon's growth, and the latency of honest dialogues meanwhile
  traces   600 traces of 3 MB, each under new credentials (so each waits in a
           bucket of its own for the time flush): the daemon's growth, and how
           many were kept; then, with -profile-buffer-limit 16, the bound filled
           to the brim under new credentials; each followed by honest traces
           under credentials of their own: how many are taken
  batches  3 rounds of 300 random traces of 2 MB under one credentials, the
           service taking every upload's body and never answering: the
           daemon's growth, and the batches it dropped
  credentials  traces of 100 bytes, each under new credentials: the daemon's
           growth (a bucket each); then, with -profile-buffer-limit 16 and a
           service that knows five honest credentials only, those send a trace
           of 2 KB each a second beside a peer sending traces of 2 KB under new
           credentials: how many honest traces are answered, and how many reach
           the service
  services the credentials peer (20,000 traces of 2 KB under new credentials
           beside five honest credentials, -profile-buffer-limit 16) under a
           service that refuses it on both routes, one that answers the key
           pages' queries for anyone but refuses its traces, and one that takes
           everything: honest traces answered and reaching the service, the
           agent's key pages' query requests, the log's growth at log-level 2;
           then, at the default settings, an honest trace dialogue's p50 and
           p99 alone and beside 40,000 traces under new credentials
  newcomer 4 peer processes each inventing new credentials as fast as they
           can (or at a rate), under a service that refuses or takes their
           traces; a new honest credentials string, known to the service, that
           begins during the flood and sends a trace of 2 KB every T seconds
           (a fresh daemon for each T): how many of its traces reached the
           service and how late, when its key pages' queries were asked (during
           or after the flood); for each peer rate, the longest T at which its
           traces still reach the service
  edge     honest strings alone at and about the bucket cap, each tracing every
           2 s for 40 s: what reached the service, string by string
  newstrings  N new honest strings beginning together at a small bucket cap, each tracing every T, beside a peer
           making new credentials at a rate (its uploads answered 503): what reached the service before it took a
           first upload of them, and in all
  accepted strings the service accepted, at the bucket cap, tracing every 2 s
           for 40 s beside a peer that makes a new bucket with each trace (its
           uploads answered 503, its key pages' queries held; --accepted-head
           starts it later): what reached the service, string by string
  lateaccept 32 honest strings tracing every 0.5 s from the start at
           -profile-buffer-limit 4 (a bucket cap of 32), the time flush at 5 s,
           the service answering their first uploads 6 s late (then on time),
           beside 2 peer processes making a new bucket with each trace as
           fast as they can from 6 s in (uploads answered 503, key pages'
           queries held): of the traces sent once every string was accepted
           (the window's second half), those that reached the service, and
           the strings short; 3 runs
  longids  4 peer processes for 20 s, each trace under new credentials whose
           id is N bytes (or with N bytes in the trace instead), a batch a
           trace (KORVANE_APM_TRACES_THRESHOLD=1), every trace upload answered
           503 with and without a Retry-After: the daemon's RSS at start, peak
           and end, its log's growth and memory-limit warnings, and what it
           answered
  fetches  2,000 traces under as many credentials while the service never
           answers the request for pre-signed queries: the daemon's threads
  stalled  300 finished 1-sample profiles of 1 MB while the service never
           answers a profile upload: the daemon's threads and growth, uploads
           under way, profiles dropped
  waiting  Q signed queries x S sub-profiles each send the first of two
           samples of M MB (d: every line a new call name), with
           -profile-graph-limit 64, after an honest profile under a query of
           its own sent the first of its two samples (of --waiting-honest-mb):
           the daemon's growth while their graphs wait, the profiles it
           dropped, how their second samples fare, and whether the honest
           profile completes and arrives

The fields a peer adds past a query's signature, and the project files of
open profiles, each in a fresh daemon at profile-buffer-limit 1,
profile-graph-limit 1, max-connections 64, KORVANE_THREAD_LIMIT=1 (--mem-*),
under a signed query, or a forged or unsigned one (--kinds): the daemon's RSS
at start, peak and end against the README's sum of its bound at those
settings, the dialogues answered and refused, the log's growth and longest line:

  longsubs 3 queries x 128 sub-profiles, each named with 900,000 bytes, each
           having sent the first of 2 samples: the slots wait
  tombs    2 processes for 25 s send whole one-sample profiles of one query,
           each under a new sub-profile name of 900,000 bytes (a tomb each,
           for 30 s); the RSS again 30 s later
  pairs    60 dialogues held in their stream, each query with 300,000 pairs
           "&a=" (900 KB) past the signature; then the same bytes as one pair
  yamls    at profile-buffer-limit 64, 128 sub-profiles of one query each send
           a .korvane.yml of 7,000 metrics (903 KB) and the first of 2 samples

A dialogue that gets no answer within --cap seconds counts as unanswered.
Prints one Markdown table with the 1-minute load average beside each shape.

usage: hostile.py --build DIR [--shapes hostile,streams,...] [--rounds N] [--cap S]
                  [--hostile 64,200] [--uploads 8x100,64x100,2x100d] ...
"""
import argparse
import base64
import json
import http.client
import http.server
import multiprocessing
import os
import random
import select
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

# The extension's side of a dialogue, shared with the tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'testing'))
import php_side  # noqa: E402
from php_side import Dialogue, connect, profile_dialogue  # noqa: E402

SHAPES = ['hostile', 'streams', 'slots', 'sigterm', 'bound', 'silent', 'uploads', 'threads', 'longline',
          'requests', 'blocks', 'traces', 'credentials', 'services', 'newcomer', 'edge', 'accepted', 'newstrings',
          'lateaccept', 'longids', 'batches', 'fetches', 'stalled', 'waiting', 'longsubs', 'tombs', 'pairs', 'yamls']
# Shapes of many minutes, or that grow the daemon by a GB, run only when named.
LONG = ('newcomer', 'edge', 'accepted', 'newstrings', 'lateaccept', 'longids', 'longsubs', 'tombs', 'pairs', 'yamls')
# The unsigned-fields shapes, run once for each kind of query of --kinds.
QUERIES = ('signed', 'forged', 'unsigned')


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def load1():
    return os.getloadavg()[0]


# Profile text ---------------------------------------------------------------

MODULES = ['Checkout', 'Catalog', 'Customer', 'Payment', 'Shipping', 'Search', 'Inventory', 'Sales']
KINDS = ['Controller', 'Repository', 'Service', 'Factory', 'Helper', 'Observer', 'Resolver', 'Plugin']
NOUNS = ['Order', 'Product', 'Cart', 'Quote', 'Address', 'Invoice', 'Price', 'Stock', 'Category']
VERBS = ['get', 'load', 'save', 'find', 'build', 'resolve', 'collect', 'apply', 'render', 'validate']
BUILTINS = ['array_map', 'array_filter', 'str_replace', 'json_encode', 'preg_match', 'sprintf', 'count']


def call_name(rng, i, distinct):
    """A PHP call name of the kinds real profiles hold. With distinct, every
    name is new and most are short: methods of generated classes, closures,
    queries with their values."""
    kind = rng.randrange(10)
    if distinct:
        if kind < 6:
            return 'Gen\\%s\\P%d::%s' % (rng.choice(MODULES), i, rng.choice(VERBS))
        if kind < 8:
            return '{closure}@%d' % i
        return 'PDO::query?0=SELECT * FROM %s WHERE id %%3D %d' % (rng.choice(NOUNS), i)
    if kind == 0:
        return rng.choice(BUILTINS)
    if kind == 1:
        return 'PDO::query?0=SELECT e.* FROM %s e WHERE e.id %%3D %d' % (rng.choice(NOUNS), rng.randrange(100000))
    if kind == 2:
        return 'curl_exec?0=https://api.example.com/v1/%s?id%%3D%d' % (rng.choice(NOUNS), rng.randrange(100000))
    return 'Magento\\%s\\Model\\ResourceModel\\%s\\%s%s\\Interceptor::%s%sBy%s' % (
        rng.choice(MODULES), rng.choice(NOUNS), rng.choice(NOUNS), rng.choice(KINDS), rng.choice(VERBS),
        rng.choice(NOUNS), rng.choice(NOUNS))


def profile_text(size, distinct=False, seed=1):
    """About size bytes of profile text: header, root line, then caller==>callee
    lines whose costs shrink with depth. Without distinct the call names come
    from a pool of one per 20 edges (as a real framework request); with it
    every line brings a new name."""
    rng = random.Random(seed)
    out = ['file-format: KorvaneProbe\ncost-dimensions: wt cpu mu pmu\ngraph-root-id: main()\n'
           'profile-title: GET /checkout/cart\nrequest-uri: /checkout/cart\n\n',
           'main()//1 100000000 90000000 4000000 5000000\n']
    total = sum(len(s) for s in out)
    edges = max(size // 200, 1)
    pool, pooled = ['main()'], {'main()'}
    while not distinct and len(pool) < max(edges // 20, 50):
        name = call_name(rng, len(pool), False)
        if name not in pooled:
            pool.append(name)
            pooled.add(name)
    names = ['main()']
    depth = [0]
    seen = set()
    while total < size:
        if distinct:
            # A tree whose every callee is a new name; callers fan out near the top.
            a = int(rng.random() ** 2 * len(names))
            b = len(names)
            names.append(call_name(rng, b, True))
            depth.append(depth[a] + 1)
            pair, d = (names[a], names[b]), depth[b]
        else:
            a, b = rng.randrange(len(pool)), rng.randrange(1, len(pool))
            if a == b or (a, b) in seen:
                continue
            seen.add((a, b))
            pair, d = (pool[a], pool[b]), min(a, b).bit_length() // 2
        scale = max(100000000 >> min(2 * d, 40), 10)
        mu, pmu = rng.randrange(scale), rng.randrange(scale)
        line = '%s==>%s//%d %d %d %d %d\n' % (pair[0], pair[1], 1 + rng.randrange(50), rng.randrange(scale),
                                             rng.randrange(scale), -mu if rng.randrange(8) == 0 else mu, pmu)
        out.append(line)
        total += len(line)
    return ''.join(out).encode()



# The stand-in service and the daemon ----------------------------------------

class StandIn:
    """korvane-standin --demo: signs queries, takes uploads, tells which arrived.
    With credentials, it refuses every other (its agent's and none are added)."""

    def __init__(self, build, tmp, credentials=()):
        args = [os.path.join(build, 'tools', 'standin', 'korvane-standin'), '--demo', tmp]
        for c in ['', 'demo-agent:demo-agent-token'] + list(credentials) if credentials else []:
            args += ['--credentials', c]
        with open(os.path.join(tmp, 'standin.err'), 'a') as err:
            self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=err, text=True)
        line = self.proc.stdout.readline().split()
        if line[:1] != ['listening']:
            raise SystemExit('the stand-in did not start: %r' % line)
        self.url = line[1]
        self.control = self.proc.stdout.readline().split()[1]
        self.spec = os.path.join(tmp, 'spec.json')
        self.slots = 0

    def sign(self):
        """A signed query for a new profile, and the id under which it arrives."""
        self.slots += 1
        req = urllib.request.Request(self.url + '/api/v1/signing', method='POST',
                                     data=json.dumps({'profileSlot': 'slot%d' % self.slots}).encode(),
                                     headers={'Content-Type': 'application/json'})
        with urllib.request.urlopen(req, timeout=30) as r:
            j = json.load(r)
        query = j['query_string'] + '&signature=' + urllib.parse.quote(j['signature'], safe='')
        return query, j['_links']['profile']['href'].rsplit('/', 1)[1]

    def arrived(self, request_id):
        try:
            with urllib.request.urlopen(self.url + '/api/v1/profiles/' + request_id, timeout=30) as r:
                return r.read().strip() != b'[]'
        except OSError:
            return False  # busy taking large uploads: asked again

    def wait_arrived(self, ids, cap, daemon=None):
        """How many of the profiles arrived within cap seconds (or until the daemon ended)."""
        left, end = set(ids), time.monotonic() + cap
        while left and time.monotonic() < end and not (daemon and daemon.proc.poll() is not None):
            left = {i for i in left if not self.arrived(i)}
            if left:
                time.sleep(0.1)
        return len(ids) - len(left)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Daemon:
    """One korvane-agent on tmp/agent.sock, its output in tmp/<name>.log."""

    def __init__(self, ctx, name, flags=(), env=None, log_level=3):
        tmp = ctx.tmp
        self.path = os.path.join(tmp, 'agent.sock')
        if os.path.exists(self.path):
            os.unlink(self.path)  # a killed daemon's socket file
        ini = os.path.join(tmp, 'agent.ini')
        with open(ini, 'w') as f:
            f.write('[korvane]\nserver-id=demo-agent\nserver-token=demo-agent-token\ncollector=%s/\n'
                    'socket=unix://%s\nspec=%s\nlog-level=%d\n' % (ctx.standin.url, self.path, ctx.standin.spec,
                                                                    log_level))
        environ = {k: v for k, v in os.environ.items() if not k.startswith('KORVANE_')}
        environ['KORVANE_APM_COLLECTOR'] = ctx.standin.url
        environ.update(env or {})
        self.log = os.path.join(tmp, name + '.log')
        with open(self.log, 'w') as out:
            self.proc = subprocess.Popen([ctx.agent, '-config', ini] + list(flags), env=environ,
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        end = time.monotonic() + 60
        while not (os.path.exists(self.path) and os.stat(self.path).st_mode & 0o777 == 0o666):
            if self.proc.poll() is not None or time.monotonic() > end:
                raise SystemExit('korvane-agent did not start:\n' + self.text()[-2000:])
            time.sleep(0.02)
        time.sleep(0.3)  # its loops and first threads are up

    def text(self):
        with open(self.log, errors='replace') as f:
            return f.read()

    def threads(self):
        return len(os.listdir('/proc/%d/task' % self.proc.pid))

    def reset_peak(self):
        """VmHWM starts again from the current RSS."""
        try:
            with open('/proc/%d/clear_refs' % self.proc.pid, 'w') as f:
                f.write('5')
        except OSError:
            pass

    def status_kb(self, field):
        with open('/proc/%d/status' % self.proc.pid) as f:
            for line in f:
                if line.startswith(field + ':'):
                    return int(line.split()[1])
        return 0

    def stop(self, cap):
        """SIGTERM; the seconds until it exited, or None past cap (then killed)."""
        t0 = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(cap)
            return time.monotonic() - t0
        except subprocess.TimeoutExpired:
            self.kill()
            return None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


# Peers -----------------------------------------------------------------------

def trace_dialogue(path, cap):
    """An honest trace: ('answered', seconds), ('refused', seconds) or ('unanswered', None)."""
    message = php_side.trace_message(b'env-id:env-token', uri=b'/checkout?card=4111')
    return php_side.trace_dialogue(path, message, cap)[:2]


def closed_by_peer(s):
    """Whether the agent closed a connection that never got an answer."""
    if not select.select([s], [], [], 0)[0]:
        return False
    try:
        return s.recv(1, socket.MSG_PEEK) == b''
    except OSError:
        return True


def ms(seconds):
    return '%.0f ms' % (seconds * 1e3) if seconds < 10 else '%.1f s' % seconds


def median_of(latencies, cap):
    """'median (answered k/n)', unanswered dialogues beyond the cap."""
    done = [t for t in latencies if t is not None]
    if not done:
        return '> %g s (0/%d answered)' % (cap, len(latencies))
    return '%s (%d/%d answered)' % (ms(statistics.median(done)), len(done), len(latencies))


# Shapes ------------------------------------------------------------------------

class Context:
    def __init__(self, args):
        self.args = args
        self.agent = os.path.join(args.build, 'agent', 'server', 'korvane-agent')
        self.tmp = tempfile.mkdtemp(prefix='kvnhostile')
        self.standin = StandIn(args.build, self.tmp)
        self.small = profile_text(40000)
        self.rows = []
        self.newcomer = []  # the newcomer shape's runs, for its thresholds
        self.lateaccept = []  # the lateaccept shape's runs, for their summary

    def row(self, shape, figure, value):
        self.rows.append((shape, figure, value, '%.1f' % load1()))
        log('  %s | %s | %s' % (shape, figure, value))

    def fresh_standin(self):
        self.standin.stop()
        self.standin = StandIn(self.args.build, self.tmp)

    def dialogues(self, d, rounds):
        """rounds of (profile dialogue, trace dialogue): latencies and arrivals."""
        cap = self.args.cap
        prof, trace, ids = [], [], []
        for _ in range(rounds):
            query, rid = self.standin.sign()
            t, _ = profile_dialogue(d.path, query, self.small, cap)
            prof.append(t)
            if t is not None:
                ids.append(rid)
            trace.append(trace_dialogue(d.path, cap)[1])
        arrived = self.standin.wait_arrived(ids, self.args.arrival_cap)
        return prof, trace, '%d/%d' % (arrived, rounds)


def shape_hostile(ctx, n):
    a = ctx.args
    d = Daemon(ctx, 'hostile%d' % n)
    try:
        prof, trace, arrived = ctx.dialogues(d, a.rounds)
        ctx.row('hostile', 'profile dialogue alone', median_of(prof, a.cap) + ', arrived ' + arrived)
        ctx.row('hostile', 'trace dialogue alone', median_of(trace, a.cap))
        conns = [connect(d.path) for _ in range(n)]
        closed = set()
        pad = b'a' * 1000
        for i in range(a.header_kb):
            line = b'X-Pad-%03d: %s\n' % (i, pad)
            for k, c in enumerate(conns):
                if k in closed:
                    continue
                try:
                    c.sendall(line)
                except OSError:
                    closed.add(k)
        for c in conns:
            c.setblocking(False)  # a full socket skips a round of the trickle
        stop = threading.Event()

        def trickle():
            while not stop.wait(a.trickle):
                for k, c in enumerate(conns):
                    if k not in closed:
                        try:
                            c.send(b'X-Slow: 1\n')
                        except BlockingIOError:
                            pass
                        except OSError:
                            closed.add(k)
        t = threading.Thread(target=trickle)
        t.start()
        time.sleep(1)  # every hostile section is past its first 64 KiB in the agent
        threads = d.threads()
        prof, trace, arrived = ctx.dialogues(d, a.rounds)
        stop.set()
        t.join()
        closed |= {k for k, c in enumerate(conns) if closed_by_peer(c)}
        ctx.row('hostile', 'profile dialogue beside %d hostile' % n, median_of(prof, a.cap) + ', arrived ' + arrived)
        ctx.row('hostile', 'trace dialogue beside %d hostile' % n, median_of(trace, a.cap))
        ctx.row('hostile', 'with %d hostile: agent threads; hostile closed by the agent' % n,
                '%d; %d/%d' % (threads, len(closed), n))
        for c in conns:
            c.close()
    finally:
        d.kill()


def shape_streams(ctx):
    a = ctx.args
    d = Daemon(ctx, 'streams')
    held = []
    try:
        alone = [profile_dialogue(d.path, ctx.standin.sign()[0], ctx.small, a.cap)[0] for _ in range(a.rounds)]
        ctx.row('streams', 'profile dialogue alone', median_of(alone, a.cap))
        answered = 0
        for _ in range(a.streams):
            try:
                dlg = Dialogue(d.path, ctx.standin.sign()[0], a.cap)
                held.append(dlg)
                if dlg.head().startswith(b'Korvane-Response:'):
                    answered += 1
                    dlg.deadline += 3600  # held, as a long request holds it
                    dlg.send(ctx.small[:len(ctx.small) // 2])
            except OSError:
                pass
        threads = d.threads()
        query, rid = ctx.standin.sign()
        t, _ = profile_dialogue(d.path, query, ctx.small, a.cap)
        arrived = ctx.standin.wait_arrived([rid], a.arrival_cap) if t is not None else 0
        ctx.row('streams', '%d dialogues held in their stream (answered); agent threads' % a.streams,
                '%d/%d; %d' % (answered, a.streams, threads))
        ctx.row('streams', 'profile dialogue %d' % (a.streams + 1),
                median_of([t], a.cap) + ', arrived %d/1' % arrived)
    finally:
        for dlg in held:
            dlg.close()
        d.kill()


def shape_slots(ctx):
    a = ctx.args
    queries, subs = (int(x) for x in a.slots.split('x'))
    d = Daemon(ctx, 'slots')
    try:
        idle = d.threads()
        waiting = 0
        for _ in range(queries):
            query = ctx.standin.sign()[0]
            for s in range(subs):
                t, reply = profile_dialogue(d.path, '%s&aggreg_samples=2&sub_profile=%d' % (query, s), ctx.small,
                                            a.cap)
                waiting += t is not None and b'continue=true' in reply
        time.sleep(1)  # the samples' aggregation has started
        ctx.row('slots', 'agent threads idle; with %dx%d slots open (waiting for their 2nd sample)' % (queries, subs),
                '%d; %d (%d/%d slots open)' % (idle, d.threads(), waiting, queries * subs))
    finally:
        d.kill()


def shape_sigterm(ctx):
    a = ctx.args
    d = Daemon(ctx, 'sigterm-alone')
    t = d.stop(a.sigterm_cap)
    ctx.row('sigterm', 'seconds to exit, no connection', '%.2f s' % t if t is not None else '> %g s' % a.sigterm_cap)
    d = Daemon(ctx, 'sigterm-idle')
    c = connect(d.path)
    time.sleep(0.5)  # accepted
    t = d.stop(a.sigterm_cap)
    c.close()
    ctx.row('sigterm', 'seconds to exit beside one idle connection',
            '%.2f s' % t if t is not None else '> %g s (killed)' % a.sigterm_cap)


def shape_bound(ctx):
    """Each round opens the idle connections afresh, then one trace dialogue.
    Which loop holds them and which takes the trace varies with the daemon's
    timing: the rounds run in --bound-daemons fresh daemons."""
    a = ctx.args
    per_daemon, closed_total, refused_total, refused_rounds, untold = [], 0, 0, 0, 0
    for n in range(a.bound_daemons):
        d = Daemon(ctx, 'bound%d' % n, ['-max-connections', str(a.bound)])
        idle = []
        outcomes = {'answered': 0, 'refused': 0, 'unanswered': 0}
        try:
            for _ in range(a.bound_rounds):
                idle = [connect(d.path) for _ in range(a.bound)]
                time.sleep(0.2)  # the agent holds them
                outcomes[trace_dialogue(d.path, a.cap)[0]] += 1
                for c in idle:
                    c.close()
                time.sleep(0.2)  # the agent saw them go
        finally:
            for c in idle:
                c.close()
            d.kill()
        per_daemon.append('%(answered)d/%(refused)d/%(unanswered)d' % outcomes)
        refused_rounds += outcomes['refused'] + outcomes['unanswered']
        # "Back under the limit of N connections: E waiting connections were closed and R refused", once a second
        # at most: "(and K more in the last second)" tells of K more such lines, whose counts go untold.
        for line in d.text().splitlines():
            if 'waiting connections were closed' in line:
                said, _, more = line.partition(' (and ')
                words = said.split(':')[-1].split()
                closed_total += int(words[0])
                refused_total += int(words[-2])
                untold += int(more.split()[0].replace(',', '')) if more else 0
    ctx.row('bound', 'max-connections %d, %d idle, %d trace rounds per daemon: answered/refused/unanswered'
            % (a.bound, a.bound, a.bound_rounds), '%s (not answered: %d of %d)' % (
                ', '.join(per_daemon), refused_rounds, a.bound_rounds * a.bound_daemons))
    ctx.row('bound', "the agents' own account (their INFO lines, summed)",
            '%d waiting connections closed, %d refused%s' % (closed_total, refused_total, ' (and %d lines more, '
                                                                'their counts untold)' % untold if untold else ''))


def shape_silent(ctx):
    """--silent streams of one signed query (a sub-profile each) fill
    max-connections: each sent its first line and nothing since. Then
    --silent-rounds dialogues, traces and profiles in turn, each on its own."""
    a = ctx.args
    d = Daemon(ctx, 'silent', ['-max-connections', str(a.silent)])
    held = []
    try:
        query = ctx.standin.sign()[0]
        for s in range(a.silent):
            try:
                dlg = Dialogue(d.path, '%s&aggreg_samples=2&sub_profile=silent:%d' % (query, s), a.cap)
                held.append(dlg)
                if dlg.head().startswith(b'Korvane-Response:'):
                    dlg.deadline += 3600  # held, as a long request holds it
                    dlg.send(b'file-format: KorvaneProbe\n')
            except OSError:
                pass
        streaming = sum(1 for dlg in held if not closed_by_peer(dlg.sock))
        time.sleep(0.5)  # the agent read their lines
        outcomes = {'answered': 0, 'refused': 0, 'unanswered': 0}
        ids = []
        for r in range(a.silent_rounds):
            if r % 2 == 0:
                outcomes[trace_dialogue(d.path, a.cap)[0]] += 1
                continue
            q, rid = ctx.standin.sign()
            t0 = time.monotonic()
            t, _ = profile_dialogue(d.path, q, ctx.small, a.cap)
            if t is not None:
                outcomes['answered'] += 1
                ids.append(rid)
            else:
                outcomes['refused' if time.monotonic() - t0 < a.cap else 'unanswered'] += 1
        arrived = ctx.standin.wait_arrived(ids, a.arrival_cap)
        closed = sum(1 for dlg in held if closed_by_peer(dlg.sock))
        warned = d.text().count('Closing the profile stream')
        ctx.row('silent', 'max-connections %d, %d silent streams (%d in their stream): of %d dialogues, answered/'
                'refused/unanswered' % (a.silent, a.silent, streaming, a.silent_rounds),
                '%(answered)d/%(refused)d/%(unanswered)d' % outcomes)
        ctx.row('silent', 'profiles of those that arrived; silent streams the agent closed (its WARNING lines)',
                '%d/%d; %d (%d)' % (arrived, a.silent_rounds // 2, closed, warned))
    finally:
        for dlg in held:
            dlg.close()
        d.kill()


def shape_uploads(ctx, spec, bodies):
    a = ctx.args
    count, size = spec.rstrip('d').split('x')
    count, mb, distinct = int(count), int(size), spec.endswith('d')
    if (mb, distinct) not in bodies:
        log('  generating %d MB of profile text%s' % (mb, ', distinct names' if distinct else ''))
        bodies[(mb, distinct)] = profile_text(mb * 1000000, distinct, seed=mb)
    body = bodies[(mb, distinct)]
    ctx.fresh_standin()  # it keeps every upload it took
    d = Daemon(ctx, 'uploads-' + spec)
    killed = threading.Event()
    done = threading.Event()
    peak = [0]

    def watch():
        while not done.wait(0.05):
            try:
                rss = d.status_kb('VmRSS')
            except OSError:
                return
            peak[0] = max(peak[0], rss)
            if rss > a.rss_cap_mb * 1024:
                killed.set()
                d.kill()
                return
    try:
        signed = [ctx.standin.sign() for _ in range(count)]
        results = [None] * count

        def upload(k):
            results[k] = profile_dialogue(d.path, signed[k][0] + '&aggreg_samples=1', body, a.upload_cap)[0]
        w = threading.Thread(target=watch)
        w.start()
        t0 = time.monotonic()
        ts = [threading.Thread(target=upload, args=(k,)) for k in range(count)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        ids = [signed[k][1] for k in range(count) if results[k] is not None]
        arrived = ctx.standin.wait_arrived(ids, a.upload_cap, d)
        secs = time.monotonic() - t0
        if not killed.is_set():
            peak[0] = max(peak[0], d.status_kb('VmHWM'))
        done.set()
        w.join()
        what = '%d x %d MB%s' % (count, mb, ' of distinct call names' if distinct else '')
        value = ('> %d MB (killed at the cap)' % a.rss_cap_mb if killed.is_set() else
                 '%d MB (%.2f x the bytes sent)' % (peak[0] / 1024, peak[0] * 1024 / (count * len(body))))
        ctx.row('uploads', what + ': agent peak RSS', value)
        ctx.row('uploads', what + ': streams taken; arrived; seconds', '%d/%d; %d/%d; %.0f s' % (
            sum(r is not None for r in results), count, arrived, count, secs))
    finally:
        done.set()
        d.kill()


def shape_threads(ctx):
    a = ctx.args
    for label, env in (('default', {}), ('KORVANE_THREAD_LIMIT=1', {'KORVANE_THREAD_LIMIT': '1'})):
        d = Daemon(ctx, 'threads-' + label.split('=')[0], env=env)
        dlg = None
        try:
            idle = d.threads()
            dlg = Dialogue(d.path, ctx.standin.sign()[0], a.cap)
            ok = dlg.head().startswith(b'Korvane-Response:')
            if ok:
                dlg.send(ctx.small[:len(ctx.small) // 2])
            time.sleep(0.5)
            ctx.row('threads', label + ': agent threads idle; beside one profile dialogue in its stream',
                    '%d; %s' % (idle, d.threads() if ok else 'dialogue not answered'))
        finally:
            if dlg:
                dlg.close()
            d.kill()


def warmed(ctx, d):
    """The daemon's RSS in KB after a first small dialogue (its threads and first
    buffers in place), its peak reset to it."""
    profile_dialogue(d.path, ctx.standin.sign()[0], ctx.small, ctx.args.cap)
    base = d.status_kb('VmRSS')
    d.reset_peak()
    return base


def growth(d, base):
    return '%d MB' % ((d.status_kb('VmHWM') - base) / 1024)


def shape_longline(ctx):
    a = ctx.args
    d = Daemon(ctx, 'longline', ['-profile-buffer-limit', str(a.held_limit)])
    try:
        base = warmed(ctx, d)
        dlg = Dialogue(d.path, ctx.standin.sign()[0] + '&aggreg_samples=1', a.upload_cap)
        try:
            dlg.head()
            dlg.send(b'file-format: KorvaneProbe\ncost-dimensions: wt\n\nmain()==>')
            chunk = b'n' * 1000000
            for _ in range(a.longline_mb):
                dlg.send(chunk)
            dlg.finish()
        except OSError as e:
            log('  the stream ended: %s' % e)
        finally:
            dlg.close()
        refused = 'Profile line longer' in d.text()
        ctx.row('longline', '%d MB line without its end, profile-buffer-limit %d: agent growth; refused' % (
            a.longline_mb, a.held_limit), '%s; %s' % (growth(d, base), 'yes' if refused else 'no'))
    finally:
        d.kill()


def shape_requests(ctx):
    a = ctx.args
    for n in (int(x) for x in a.requests.split(',')):
        d = Daemon(ctx, 'requests%d' % n, ['-profile-buffer-limit', str(a.held_limit)])
        conns = []
        try:
            base = warmed(ctx, d)
            line = b'X-Pad: ' + b'p' * 1000 + b'\n'
            lines = line * int(a.request_mb * 1e6 / len(line))
            refused = set()
            for k in range(n):
                c = connect(d.path)
                conns.append(c)
                try:
                    c.sendall(lines)
                except OSError:
                    refused.add(k)
            time.sleep(1)  # read by the daemon
            grown = growth(d, base)
            refused |= {k for k, c in enumerate(conns) if k not in refused and closed_by_peer(c)}
            prof, trace, arrived = ctx.dialogues(d, a.rounds)
            ctx.row('requests', '%d x %.1f MB of request lines, profile-buffer-limit %d: agent growth; refused' % (
                n, a.request_mb, a.held_limit), '%s; %d/%d' % (grown, len(refused), n))
            ctx.row('requests', 'profile dialogue beside them', median_of(prof, a.cap) + ', arrived ' + arrived)
            ctx.row('requests', 'trace dialogue beside them', median_of(trace, a.cap))
        finally:
            d.kill()
            for c in conns:
                c.close()


def shape_blocks(ctx):
    a = ctx.args
    size = int(a.block_mb * 1e6)
    # Keys with long values: as many nodes as the agent reads (100,000), all of the text read.
    value = b'v' * 320
    yaml = b''.join(b'key%d: %s\n' % (i, value) for i in range(size // (len(value) + 12)))
    lock = b'{' + b'"p": 1, ' * ((size - 2) // 8) + b'}'
    blocks = php_side.size_blocks(yaml, lock)
    d = Daemon(ctx, 'blocks')
    try:
        base = warmed(ctx, d)
        prof, trace, arrived = ctx.dialogues(d, a.rounds)
        ctx.row('blocks', 'profile dialogue alone', median_of(prof, a.cap) + ', arrived ' + arrived)
        done = []

        def one():
            dlg = None
            try:
                dlg = Dialogue(d.path, ctx.standin.sign()[0] + '&aggreg_samples=2', a.upload_cap)
                reply = dlg.head(b'php-8.2.0, korvane_yml, composer_lock', blocks)
                if b'korvane_yml=true' in reply:
                    dlg.send(ctx.small)
                    dlg.finish()
                    done.append(1)
            except OSError:
                pass
            finally:
                if dlg:
                    dlg.close()
        ts = [threading.Thread(target=one) for _ in range(a.blocks)]
        for t in ts:
            t.start()
        # Honest dialogues, one after the other, for as long as the project files come and are read.
        prof, trace, ids = [], [], []
        while any(t.is_alive() for t in ts):
            query, rid = ctx.standin.sign()
            t0, _ = profile_dialogue(d.path, query, ctx.small, a.cap)
            prof.append(t0)
            if t0 is not None:
                ids.append(rid)
            trace.append(trace_dialogue(d.path, a.cap)[1])
        for t in ts:
            t.join()
        arrived = ctx.standin.wait_arrived(ids, a.arrival_cap)
        skipped = d.text().count('Skipping the file')
        ctx.row('blocks', '%d profiles with 2 x %g MB project files, waiting for their 2nd sample: agent growth; '
                'files skipped' % (a.blocks, a.block_mb), '%s; %d' % (growth(d, base), skipped))
        done = [x for x in prof if x is not None]
        ctx.row('blocks', 'profile dialogues meanwhile: median; slowest', '%s; %s, arrived %d/%d' % (
            median_of(prof, a.cap), ms(max(done)) if done else '-', arrived, len(prof)))
        done = [x for x in trace if x is not None]
        ctx.row('blocks', 'trace dialogues meanwhile: median; slowest', '%s; %s' % (
            median_of(trace, a.cap), ms(max(done)) if done else '-'))
    finally:
        d.kill()


def send_trace(path, credentials, extra=b''):
    """The agent's answer line to one trace message."""
    return php_side.trace_dialogue(path, php_side.trace_message(credentials, extra), 30)[2].split(b'\n', 1)[0]


def fill_lines(data):
    """Trace lines that carry data whole: a request line may be 1 MB at most, and a
    key given twice keeps its last value."""
    return b''.join(b'x-fill-%d: %s\n' % (i, data[at:at + 1000000]) for i, at in enumerate(range(0, len(data), 1000000)))


def honest_traces(d, n):
    """How many of n traces under credentials of their own the agent took."""
    return sum(b'success=true' in send_trace(d.path, b'honest%d:tok' % k) for k in range(n))


def under_new_credentials(ctx, d, shape, n, lines, size, prefix):
    """n traces with these lines (of size, in words) under as many credentials, each new: a row with the
    daemon's growth, and how many it kept."""
    base = warmed(ctx, d)
    kept = sum(b'success=true' in send_trace(d.path, prefix + b'%d:tok' % k, lines) for k in range(n))
    ctx.row(shape, '%d traces of %s under as many credentials: agent growth; kept' % (n, size),
            '%s; %d/%d' % (growth(d, base), kept, n))


def shape_traces(ctx):
    a = ctx.args
    d = Daemon(ctx, 'traces')
    try:
        under_new_credentials(ctx, d, 'traces', a.traces, (b'x-fill: ' + b'x' * 1000000 + b'\n') * 3, '3 MB',
                              b'env')
        ctx.row('traces', 'then honest traces under other credentials: taken',
                '%d/%d' % (honest_traces(d, a.honest), a.honest))
    finally:
        d.kill()
    # The bound filled to the brim: traces of 2 MB, then of half as much each
    # time down to a few bytes, each under new credentials.
    d = Daemon(ctx, 'traces-brim', ['-profile-buffer-limit', str(a.held_limit)])
    try:
        sizes = [2000000] * (a.held_limit // 2) + [2000000 >> k for k in range(1, 24)]
        kept = sum(b'success=true' in send_trace(d.path, b'peer%d:tok' % k, fill_lines(b'x' * n))
                   for k, n in enumerate(sizes))
        ctx.row('traces', '%d traces of 2 MB down to a few bytes under as many credentials, profile-buffer-limit '
                '%d: kept; then honest traces taken' % (len(sizes), a.held_limit),
                '%d/%d; %d/%d' % (kept, len(sizes), honest_traces(d, a.honest), a.honest))
    finally:
        d.kill()


class SteadyHonest:
    """Each honest credentials string sends a trace of 2 KB a second, marked with its number, until stop."""

    def __init__(self, path, honest):
        self.path, self.honest = path, honest
        self.sent, self.answered = 0, 0
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.stopped.is_set():
            for h in self.honest:
                self.sent += 1
                self.answered += b'success=true' in send_trace(self.path, h, b'x-mark: m%d\nx-fill: %s\n' % (
                    self.sent, b'h' * 2000))
            self.stopped.wait(1)

    def stop(self):
        self.stopped.set()
        self.thread.join()


def shape_credentials(ctx):
    a = ctx.args
    d = Daemon(ctx, 'credentials')
    try:
        under_new_credentials(ctx, d, 'credentials', a.credentials, b'x-fill: ' + b'p' * 100 + b'\n',
                              '100 bytes', b'peer')
    finally:
        d.kill()
    honest = [b'honest%d:tok' % k for k in range(a.honest)]
    # A folder of its own: a stand-in writes its spec (its master key) there, and the later shapes' daemons read
    # the first stand-in's.
    folder = os.path.join(ctx.tmp, 'credentials-service')
    os.makedirs(folder, exist_ok=True)
    service = StandIn(a.build, folder, [h.decode() for h in honest])
    known = argparse.Namespace(tmp=ctx.tmp, agent=ctx.agent, standin=service)
    d = Daemon(known, 'credentials-honest', ['-profile-buffer-limit', str(a.held_limit)],
               {'KORVANE_APM_TIME_THRESHOLD': '4'})
    try:
        steady = SteadyHonest(d.path, honest)
        time.sleep(6)  # their first batches taken by the service
        fill = b'x-fill: ' + b'p' * 2000 + b'\n'
        peer = sum(b'success=true' in send_trace(d.path, b'peer%d:tok' % k, fill) for k in range(a.credentials // 3))
        steady.stop()
        time.sleep(8)  # the last time flushes, and their uploads
        with urllib.request.urlopen(service.control + '/__requests', timeout=60) as r:
            bodies = [q['body'] for q in json.load(r) if q['path'] == '/apm']
        arrived = {p.split('\n', 1)[0] for b in bodies for p in b.split('x-mark: ')[1:]}
        ctx.row('credentials', '%d honest credentials a trace a second beside %d traces under new credentials, '
                'profile-buffer-limit %d: honest answered; reached the service; peer answered' % (
                    a.honest, a.credentials // 3, a.held_limit),
                '%d/%d; %d/%d; %d/%d' % (steady.answered, steady.sent, len(arrived), steady.sent, peer,
                                         a.credentials // 3))
    finally:
        d.kill()
        service.stop()


# What the service makes of the peer's credentials, for shape services.
SERVICES = {
    'refuse': 'the service refuses the peer on both routes',
    'queries': "the service answers the key pages' queries for anyone, refuses the peer's traces",
    'open': 'the service takes every trace and answers every query',
}


class AnsweringHandler(http.server.BaseHTTPRequestHandler):
    """A played service's handler: answers on a connection kept open at once (no delayed acknowledgement), logs
    nothing."""
    protocol_version = 'HTTP/1.1'

    def setup(self):
        super().setup()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, *_):
        pass

    def answer(self, status, data, kind='application/json', extra=b''):
        """extra: more header lines, each ending with CRLF."""
        self.wfile.write(b'HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n%s\r\n%s' % (
            status, self.responses[status][0].encode(), kind.encode(), len(data), extra, data))

    def user(self):
        """The credentials of the request's Basic authorization, or ''."""
        auth = self.headers.get('Authorization') or ''
        return base64.b64decode(auth[6:]).decode(errors='replace') if auth[:6].lower() == 'basic ' else ''

    def relay(self, upstream, body):
        """The request sent on to upstream: its answer's status, body and content type."""
        req = urllib.request.Request(upstream.url + self.path, data=body, method=self.command, headers={
            k: v for k, v in self.headers.items() if k.lower() not in ('host', 'content-length')})
        try:
            r = urllib.request.urlopen(req, timeout=30)
        except urllib.error.HTTPError as e:
            r = e
        return r.status, r.read(), r.headers.get('Content-Type') or 'text/plain'


# The agent sends a trace upload's credentials in its Authorization header, as long as the korvane-auth line it
# took: the played services read header lines as long as a trace message's (1 MiB), not http.client's 64 KiB (past
# which they would answer 431, a refusal).
http.client._MAXLINE = max(http.client._MAXLINE, 4 << 20)


class QuietServer(http.server.ThreadingHTTPServer):
    """Says nothing of a connection the agent closed or reset (a killed daemon's, kept open for its next request)."""

    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


def serve(handler):
    """A threaded HTTP server of this handler on loopback, serving in the background; and its address."""
    server = QuietServer(('127.0.0.1', 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, 'http://127.0.0.1:%d' % server.server_address[1]


class QueriesService:
    """The collector side of shape services: answers the key pages' queries route (POST
    /agent-api/v1/signatures) itself, as the stand-in does (an empty list of queries; a 401 for credentials other
    than known when it refuses, as `korvane-standin --credentials`), noting the time and credentials of each; relays
    every other request (keys, the agent's own) to the stand-in. The stand-in takes about 28 ms to answer a request on
    a connection kept open (its replies wait for the client's delayed acknowledgement), which would bound the agent's
    queries to about 150 a second; this answers at once."""

    def __init__(self, upstream, known=None):
        fetches = self.fetches = []  # (monotonic time, credentials)

        class Handler(AnsweringHandler):

            def handle_one(self):
                body = self.rfile.read(int(self.headers.get('Content-Length') or 0)) or None
                if self.command == 'POST' and self.path.split('?')[0].endswith('/agent-api/v1/signatures'):
                    user = self.user()
                    fetches.append((time.monotonic(), user))
                    if known is not None and user and user not in known:
                        self.answer(401, b'{"message":"Invalid credentials"}')
                    else:
                        self.answer(200, b'{"signatures":[]}')
                    return
                self.answer(*self.relay(upstream, body))
            do_GET = do_POST = do_PUT = handle_one

        self.server, self.url = serve(Handler)
        self.spec = upstream.spec

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def count(self, kind, since=0, until=None):
        """Requests for credentials of this kind (their first letters) in [since, until)."""
        return sum(1 for t, user in self.fetches if user.startswith(kind) and since <= t and
                   (until is None or t < until))

    def span(self, kind, since):
        """Seconds from since to the last request for credentials of this kind."""
        times = [t for t, user in self.fetches if user.startswith(kind) and t >= since]
        return max(times) - since if times else 0


def recorded(service):
    """What a stand-in received (its control route's list)."""
    try:
        with urllib.request.urlopen(service.control + '/__requests', timeout=300) as r:
            return json.load(r)
    except OSError as e:
        raise SystemExit('the stand-in did not answer (%s); its exit status: %s' % (e, service.proc.poll()))


LEVELS = ('ERROR', 'WARNING', 'NOTICE', 'INFO', 'DEBUG')


def log_kinds(text):
    """Lines of a log text by their kind (the level and the message's first words, past the logger's name):
    'count "kind"' for the 3 most frequent."""
    kinds = {}
    for line in text.splitlines():
        words = line.split()
        level = next((k for k, w in enumerate(words) if w.strip('[]:') in LEVELS), -1)
        key = []
        for w in words[level + 2:] if level >= 0 else words:
            if w[:1] in '(\'"<':
                break
            key.append('N' if any(c.isdigit() for c in w) else w)
            if len(key) == 5:
                break
        key = ' '.join(([words[level].strip('[]:')] if level >= 0 else []) + key)
        kinds[key] = kinds.get(key, 0) + 1
    top = sorted(kinds.items(), key=lambda kv: -kv[1])[:3]
    return ', '.join('%d "%s"' % (n, k) for k, n in top)


def log_growth(d, at):
    """The daemon's log growth from offset at: its size, its lines and their most frequent kinds."""
    with open(d.log, 'rb') as f:
        f.seek(at)
        text = f.read().decode(errors='replace')
    size = len(text.encode())
    grown = '%.1f MB' % (size / 1e6) if size >= 1e6 else '%d KB' % (size // 1000) if size >= 1000 else '%d B' % size
    count = text.count('\n')
    return '%s, %d lines%s' % (grown, count, ' (%s)' % log_kinds(text) if count else '')


def latencies(path, credentials, gap, rounds=None, running=None):
    """Honest trace dialogues one after the other, gap seconds apart: rounds of them, or for as long as running()."""
    out = []
    message = php_side.trace_message(credentials, uri=b'/checkout?card=4111')
    while (rounds is not None and len(out) < rounds) or (running is not None and running()):
        out.append(php_side.trace_dialogue(path, message, 10)[1])
        time.sleep(gap)
    return out


def percentiles(times):
    """'p50 / p99 ms (n answered of m)'."""
    done = sorted(t for t in times if t is not None)
    if not done:
        return 'none answered of %d' % len(times)

    def at(q):
        return done[min(len(done) - 1, int(q * len(done)))] * 1e3
    return '%.2f / %.2f ms (%d of %d)' % (at(0.5), at(0.99), len(done), len(times))


def peer_process(path, count, fill, out, credentials=None):
    """A peer of its own (so that it does not share the measuring process): count traces with the lines fill,
    each under new credentials (or all under these). Sends (answered, seconds) on out."""
    t0 = time.monotonic()
    answered = sum(b'success=true' in send_trace(path, credentials or b'peer%d:tok' % k, fill) for k in range(count))
    out.send((answered, time.monotonic() - t0))


def shape_services(ctx, mode):
    """The credentials shape's peer under three services: one that refuses it on both routes, one that answers the
    key pages' queries for anyone but refuses its traces, one that takes everything. Then, at the default settings,
    the latency of an honest trace dialogue beside a peer of tens of thousands of credentials and without it."""
    a = ctx.args
    what = SERVICES[mode]
    honest = [b'honest%d:tok' % k for k in range(a.honest)]
    known = [h.decode() for h in honest]
    folder = os.path.join(ctx.tmp, 'services-' + mode)
    os.makedirs(folder, exist_ok=True)
    traces = StandIn(a.build, folder, known if mode != 'open' else ())
    queries = QueriesService(traces, known if mode == 'refuse' else None)
    served = argparse.Namespace(tmp=ctx.tmp, agent=ctx.agent, standin=queries)
    apm = {'KORVANE_APM_COLLECTOR': traces.url}
    fill = b'x-fill: ' + b'p' * 2000 + b'\n'
    count = a.services_peer
    d = Daemon(served, 'services-%s' % mode, ['-profile-buffer-limit', str(a.held_limit)],
               dict(apm, KORVANE_APM_TIME_THRESHOLD='4'), log_level=a.services_log_level)
    try:
        steady = SteadyHonest(d.path, honest)
        time.sleep(6)  # their first batches taken by the service
        at, first = os.path.getsize(d.log), steady.sent
        t0 = time.monotonic()
        peer = sum(b'success=true' in send_trace(d.path, b'peer%d:tok' % k, fill) for k in range(count))
        t1, last = time.monotonic(), steady.sent
        logged = log_growth(d, at)
        steady.stop()
        time.sleep(a.services_settle)  # the last time flushes, and their uploads; the fetches that wait
        bodies = [q['body'] for q in recorded(traces) if q['path'] == '/apm']
        arrived = {int(p.split('\n', 1)[0][1:]) for b in bodies for p in b.split('x-mark: ')[1:]}
        beside = sum(1 for m in arrived if first < m <= last)
        ctx.row('services', '%s; %d honest credentials a trace a second beside %d traces of 2 KB under new '
                'credentials, profile-buffer-limit %d: honest answered; reached the service (of those sent during '
                "the peer's run); peer answered" % (what, a.honest, count, a.held_limit),
                '%d/%d; %d/%d (%d/%d); %d/%d' % (steady.answered, steady.sent, len(arrived), steady.sent, beside, last - first,
                                                 peer, count))
        ctx.row('services', "the same: POST /agent-api/v1/signatures for the peer's credentials (during its run; "
                'the last, seconds after its start); for the honest ones, all told',
                '%d (%d in %.1f s; %.1f s); %d' % (
                    queries.count('peer', t0), queries.count('peer', t0, t1), t1 - t0, queries.span('peer', t0),
                    queries.count('honest')))
        ctx.row('services', "the same: the daemon's log (log-level %d) over the peer's run" % a.services_log_level,
                logged)
    finally:
        d.kill()
    if not a.services_latency:
        queries.stop()
        traces.stop()
        return
    # At the default settings the bucket cap is 2048, a sixteenth of them going at each pass.
    limit = a.services_latency_limit
    d = Daemon(served, 'services-%s-latency' % mode, ['-profile-buffer-limit', str(limit)] if limit else [], env=apm,
               log_level=a.services_log_level)
    try:
        alone = latencies(d.path, honest[0], a.services_gap, rounds=a.services_rounds)
        at = os.path.getsize(d.log)
        mp = multiprocessing.get_context('spawn')
        got, out = mp.Pipe(False)
        p = mp.Process(target=peer_process, args=(d.path, a.services_latency, b'x-fill: ' + b'p' * 100 + b'\n', out))
        t0 = time.monotonic()
        p.start()
        beside = latencies(d.path, honest[0], a.services_gap, running=p.is_alive)
        p.join()
        t1 = time.monotonic()
        peer, ran = got.recv() if got.poll() else (0, 0)
        logged = log_growth(d, at)
        fetched = queries.count('peer', t0, t1)
        # As many traces under one credentials string the service takes: the same traffic without new buckets.
        p = mp.Process(target=peer_process, args=(d.path, a.services_latency, b'x-fill: ' + b'p' * 100 + b'\n', out,
                                                  honest[-1]))
        p.start()
        busy = latencies(d.path, honest[0], a.services_gap, running=p.is_alive)
        p.join()
        one, ran_one = got.recv() if got.poll() else (0, 0)
        ctx.row('services', '%s; %s: honest trace dialogue p50 / p99 alone; beside %d traces of 100 bytes under '
                'new credentials (peer answered, seconds); beside as many under one credentials string the service '
                'takes (answered, seconds)' % (what, 'profile-buffer-limit %d' % limit if limit else 'default settings',
                                              a.services_latency),
                '%s; %s (%d/%d, %.1f s); %s (%d/%d, %.1f s)' % (
                    percentiles(alone), percentiles(beside), peer, a.services_latency, ran, percentiles(busy), one,
                    a.services_latency, ran_one))
        ctx.row('services', "the same: the daemon's log over the peer's run; POST /agent-api/v1/signatures for the "
                "peer's credentials during it", '%s; %d' % (logged, fetched))
    finally:
        d.kill()
        queries.stop()
        traces.stop()


# Shapes edge and accepted ------------------------------------------------------

def paced_sender(path, name, strings, n, ready, go, begin, period, rounds):
    """One process of honest strings, of n in all: string k sends a trace of 2 KB every period, rounds times, at
    k / n of the period, so that the n strings' sends are spread over it whatever process sends them. Tells ready
    when up, sends from begin once go is set; then sends on ready {k: [(mark, monotonic send time, answered)]}."""
    fill = b'x-fill: ' + b'h' * 2000 + b'\n'
    ready.send('ready')
    go.wait()
    start = begin.value
    sends = {k: [] for k in strings}
    for r in range(rounds):
        for k in strings:
            time.sleep(max(0.0, start + r * period + k * period / n - time.monotonic()))
            mark = '%s%d-%d' % (name, k, r)
            t = time.monotonic()
            answer = php_side.trace_dialogue(path, php_side.trace_message(
                b'%s%d:tok' % (name.encode(), k), b'x-mark: %s\n' % mark.encode() + fill), 10)[2]
            sends[k].append((mark, t, answer.startswith(b'status: success=true')))
    ready.send(sends)


def paced_peer(path, index, ready, go, begin, window, rate, head=0):
    """newcomer_peer from head seconds past begin to window seconds past it, once every process is up."""
    ready.send('ready')
    go.wait()
    newcomer_peer(path, index, begin.value + head, begin.value + window, rate, ready)


class Processes:
    """Processes that each tell when they are up, then start together at a time given to all."""

    def __init__(self):
        self.mp = multiprocessing.get_context('spawn')
        self.go, self.begin = self.mp.Event(), self.mp.Value('d', 0.0)
        self.procs, self.pipes = [], []

    def add(self, target, head, tail):
        """A process running target(*head, ready, go, begin, *tail): its pipe (one each: a large message is not
        written at once)."""
        got, out = self.mp.Pipe(False)
        p = self.mp.Process(target=target, args=head + (out, self.go, self.begin) + tail)
        p.start()
        out.close()  # a process that dies ends its pipe
        self.procs.append(p)
        self.pipes.append(got)
        return got

    def start(self, delay=0.5):
        """Once every process is up, all start delay seconds from now: that time."""
        for got in self.pipes:
            got.recv()
        self.begin.value = time.monotonic() + delay
        self.go.set()
        return self.begin.value

    def join(self):
        for p in self.procs:
            p.join()

    def kill(self):
        for p in self.procs:
            if p.is_alive():
                p.kill()


def add_paced(procs, path, name, n, period, window):
    """n honest strings named name (credentials NAMEk:tok) in up to 8 processes of 32 strings at most, so that each
    string keeps its period on a loaded machine: their pipes."""
    count = min(8, -(-n // 32))
    return [procs.add(paced_sender, (path, name, list(range(p, n, count)), n), (period, int(window / period)))
            for p in range(count)]


def paced_results(pipes):
    sends = {}
    for got in pipes:
        sends.update(got.recv())
    return sends


def paced_beside_peers(procs, path, name, n, period, window, peers, rate, head=0):
    """n paced honest strings (add_paced) beside peers processes making rate new credentials a second in all, from
    head seconds in, started together: (start, the strings' sends, the peers' results, the load read every second
    of the window)."""
    pipes = add_paced(procs, path, name, n, period, window)
    peer_pipes = [procs.add(paced_peer, (path, k), (window, rate / peers, head)) for k in range(peers)]
    start = procs.start()
    loads = []
    while time.monotonic() < start + window:
        loads.append(load1())
        time.sleep(min(1, max(0, start + window - time.monotonic())))
    sends = paced_results(pipes)
    results = [got.recv() if got.poll(60) else (0, 0, 0) for got in peer_pipes]
    procs.join()
    return start, sends, results, loads


def marks_received(service):
    """The x-mark lines of the traces a stand-in received."""
    return {p.split('\n', 1)[0] for q in recorded(service) if q['path'] == '/apm'
            for p in q['body'].split('x-mark: ')[1:]}


def string_outcomes(sends, arrived):
    """Of paced strings' sends: answered, sent, reached the service; the strings whole (every trace reached it) and
    those that lost every trace; the fewest traces of one string that reached it; the longest gap between two sends
    of a string."""
    marks = [(k, m, ok) for k, s in sends.items() for m, _, ok in s]
    return argparse.Namespace(
        answered=sum(ok for _, _, ok in marks), sent=len(marks), reached=sum(m in arrived for _, m, _ in marks),
        whole=sorted(k for k, s in sends.items() if s and all(m in arrived for m, _, _ in s)),
        lost=sorted(k for k, s in sends.items() if s and not any(m in arrived for m, _, _ in s)),
        fewest=min((sum(m in arrived for m, _, _ in s) for s in sends.values() if s), default=0),
        gap=max((b[1] - a_[1] for s in sends.values() for a_, b in zip(s, s[1:])), default=0))


def warning_lines(d):
    return sum(1 for line in d.text().splitlines() if 'WARNING' in line)


def limit_label(limit):
    """The daemon's profile-buffer-limit and its bucket cap (8 a MiB; the default is 256)."""
    return '%s (bucket cap %d)' % ('profile-buffer-limit %d' % limit if limit else 'default settings',
                                   8 * (limit or 256))


def shape_edge(ctx, spec):
    """LIMITxSTRINGS: honest strings alone, as many as the bucket cap of that profile-buffer-limit allows (eight
    a MiB) or about it, each tracing every --edge-period for --edge-window, the service taking every trace. What
    reached it, string by string, and the daemon's warnings."""
    a = ctx.args
    limit, n = (int(x) for x in spec.split('x'))
    ctx.fresh_standin()
    d = Daemon(ctx, 'edge-%s' % spec, ['-profile-buffer-limit', str(limit)] if limit else [])
    procs = Processes()
    try:
        pipes = add_paced(procs, d.path, 'edge', n, a.edge_period, a.edge_window)
        procs.start()
        sends = paced_results(pipes)
        procs.join()
        time.sleep(a.edge_settle)  # the time flush, and the uploads
        o = string_outcomes(sends, marks_received(ctx.standin))
        ctx.row('edge', '%d honest strings alone, a trace of 2 KB every %g s for %g s, %s: answered; reached the '
                'service; strings whole (every trace reached it); strings that lost every trace; the longest gap '
                "between two sends of a string; the daemon's warnings" % (
                    n, a.edge_period, a.edge_window, limit_label(limit)),
                '%d/%d; %d/%d (%.1f%%); %d; %d; %.2f s; %d' % (
                    o.answered, o.sent, o.reached, o.sent, 100 * o.reached / max(o.sent, 1), len(o.whole), len(o.lost),
                    o.gap, warning_lines(d)))
    finally:
        procs.kill()
        d.kill()


class CapService:
    """The collector side of shapes accepted, newstrings, lateaccept and longids: relays the honest strings'
    requests to the stand-in (which takes every trace upload) and notes when it first took an upload of each; answers
    503 to every trace upload of the peer's strings (credentials that begin with peer), with a Retry-After of
    retry_after seconds when given, and holds their key pages' queries requests (POST /agent-api/v1/signatures)
    without answering (or, without hold_queries, answers them as the honest strings'); answers the honest strings'
    queries itself, as the stand-in does (an empty list), and at once (see QueriesService). With hold_first, it holds
    the first trace upload of each honest string that many seconds (with together, until that many seconds after the
    first of them came) before it relays it and answers the stand-in's 2xx, the later ones not: a service that
    accepts the strings late."""

    def __init__(self, upstream, retry_after=None, hold_first=0, hold_queries=True, together=False):
        service = self
        self.taken = {}  # credentials: monotonic time of the first upload of it the service took
        self.refused = self.held = 0  # the peer's uploads answered 503; its queries requests held
        self.firsts = set()  # the honest strings whose first upload came (held with hold_first)
        self.opened = None  # when the first of them came
        self.release = threading.Event()
        self.lock = threading.Lock()
        later = b'Retry-After: %d\r\n' % retry_after if retry_after is not None else b''

        class Handler(AnsweringHandler):

            def handle_one(self):
                body = self.rfile.read(int(self.headers.get('Content-Length') or 0)) or None
                user = self.user()
                route = self.path.split('?')[0]
                peer = user.startswith('peer')
                if self.command == 'POST' and route.endswith('/agent-api/v1/signatures'):
                    if peer and hold_queries:
                        with service.lock:
                            service.held += 1
                        service.release.wait()
                        self.close_connection = True
                        return
                    self.answer(200, b'{"signatures":[]}')
                    return
                if self.command == 'POST' and route.endswith('/apm') and peer:
                    with service.lock:
                        service.refused += 1
                    self.answer(503, b'', extra=later)
                    return
                if hold_first and route.endswith('/apm'):
                    with service.lock:
                        first = user not in service.firsts
                        service.firsts.add(user)
                        if service.opened is None:
                            service.opened = time.monotonic()
                    if first:
                        service.release.wait(max(0, service.opened + hold_first - time.monotonic()) if together
                                             else hold_first)
                status, data, kind = self.relay(upstream, body)
                if route.endswith('/apm') and 200 <= status < 300:
                    with service.lock:
                        service.taken.setdefault(user, time.monotonic())
                self.answer(status, data, kind)
            do_GET = do_POST = do_PUT = handle_one

        self.server, self.url = serve(Handler)
        self.spec = upstream.spec

    def accepted(self, users):
        """Of these credentials, those the service took an upload of, in the order it first did."""
        with self.lock:
            return sorted((u for u in users if u in self.taken), key=self.taken.get)

    def stop(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


def shape_accepted(ctx, spec):
    """LIMITxSTRINGS: honest strings that the service accepted (it took an upload of each), tracing beside a peer
    that makes a new bucket with each trace, its uploads answered 503 and its key pages' queries held: what reached
    the service, string by string, and the daemon's warnings."""
    a = ctx.args
    limit, n = (int(x) for x in spec.split('x'))
    folder = os.path.join(ctx.tmp, 'accepted-' + spec)
    os.makedirs(folder, exist_ok=True)
    traces = StandIn(a.build, folder)
    service = CapService(traces)
    served = argparse.Namespace(tmp=ctx.tmp, agent=ctx.agent, standin=service)
    env = {'KORVANE_APM_COLLECTOR': service.url}
    if a.accepted_flush:
        env['KORVANE_APM_TIME_THRESHOLD'] = '%g' % a.accepted_flush
    d = Daemon(served, 'accepted-%s' % spec, ['-profile-buffer-limit', str(limit)] if limit else [], env)
    procs = Processes()
    try:
        # Each string traces once; the service takes its upload at the time flush.
        honest = ['acc%d:tok' % k for k in range(n)]
        t0 = time.monotonic()
        first = sum(b'success=true' in send_trace(d.path, h.encode(), b'x-mark: first-%s\n' % h.encode())
                    for h in honest)
        while len(service.accepted(honest)) < n and time.monotonic() < t0 + a.accepted_wait:
            time.sleep(0.1)
        order = service.accepted(honest)
        took = time.monotonic() - t0
        # Then the peer and the strings, started together.
        start, sends, results, loads = paced_beside_peers(
            procs, d.path, 'acc', n, a.accepted_period, a.accepted_window, a.accepted_peers, a.accepted_rate,
            a.accepted_head)
        time.sleep(a.accepted_settle)  # the time flush, and the uploads
        o = string_outcomes(sends, marks_received(traces))
        rank = {u: i + 1 for i, u in enumerate(order)}
        lost = ', '.join('%d' % r for r in sorted(rank.get('acc%d:tok' % k, 0) for k in o.lost))
        peer_sent = sum(r[0] for r in results)
        ran = max([r[2] for r in results] + [1e-9])
        flush = '%g s' % a.accepted_flush if a.accepted_flush else 'its default (20 s)'
        what = ('%d strings, %s, the time flush at %s: accepted (the service took an upload of each) %d/%d in '
                '%.1f s (first traces answered %d/%d); then %d peer processes tracing under new credentials at %g a '
                'second in all%s (uploads 503, key pages\' queries held) while each string traces 2 KB every %g s for '
                '%g s' % (n, limit_label(limit), flush, len(order), n, took, first, n, a.accepted_peers,
                          a.accepted_rate, ' from %g s in' % a.accepted_head if a.accepted_head else '',
                          a.accepted_period, a.accepted_window))
        ctx.row('accepted', what + ': honest answered; reached the service; strings whole (every trace reached it); '
                'strings that lost every trace (their ranks in the order of acceptance, 1 the first); the fewest of '
                "one string's traces that reached it",
                '%d/%d; %d/%d (%.1f%%); %d; %d (%s); %d/%d' % (
                    o.answered, o.sent, o.reached, o.sent, 100 * o.reached / max(o.sent, 1), len(o.whole), len(o.lost),
                    lost or '-', o.fewest, int(a.accepted_window / a.accepted_period)))
        ctx.row('accepted', "the same: the daemon's warnings; peer traces sent (answered; a second); the peer's "
                "uploads answered 503; its queries requests held; the longest gap between two sends of a string; the "
                'load (mean, max)',
                '%d; %d (%d; %.0f/s); %d; %d; %.2f s; %.1f, %.1f' % (
                    warning_lines(d), peer_sent, sum(r[1] for r in results), peer_sent / ran, service.refused,
                    service.held, o.gap, statistics.mean(loads) if loads else load1(),
                    max(loads) if loads else load1()))
    finally:
        procs.kill()
        d.kill()
        service.stop()
        traces.stop()


def shape_newstrings(ctx, spec):
    """LIMITxNxRATExPERIOD: N new honest strings that begin together (each sends at its share of the period) beside
    peer processes making RATE new credentials a second in all (their uploads answered 503, their key pages' queries
    held), each string tracing 2 KB every PERIOD seconds for --newstrings-window: what reached the service of the
    traces sent before it took a first upload of them (while they stand with the peer's strings) and in all."""
    a = ctx.args
    fields = spec.split('x')
    limit, n, rate, period = int(fields[0]), int(fields[1]), float(fields[2]), float(fields[3])
    folder = os.path.join(ctx.tmp, 'newstrings-' + spec)
    os.makedirs(folder, exist_ok=True)
    traces = StandIn(a.build, folder)
    service = CapService(traces)
    served = argparse.Namespace(tmp=ctx.tmp, agent=ctx.agent, standin=service)
    d = Daemon(served, 'newstrings-%s' % spec, ['-profile-buffer-limit', str(limit)] if limit else [],
               {'KORVANE_APM_COLLECTOR': service.url})
    procs = Processes()
    try:
        start, sends, results, _ = paced_beside_peers(procs, d.path, 'new', n, period, a.newstrings_window,
                                                      a.newstrings_peers, rate)
        time.sleep(a.newstrings_settle)  # the time flush, and the uploads
        arrived = marks_received(traces)
        o = string_outcomes(sends, arrived)
        taken = [t for u, t in service.taken.items() if u.startswith('new')]
        first = min(taken) if taken else float('inf')
        early = [m for s in sends.values() for m, t, _ in s if t < first]
        ran = max([r[2] for r in results] + [1e-9])
        ctx.row('newstrings', '%d new strings beginning together, each tracing 2 KB every %g s for %g s, beside %d peer '
                'processes making %g new strings a second in all (uploads 503, queries held), %s: reached the service '
                'of the traces sent before it took a first upload of them (at +%s); in all; strings whole; the '
                "fewest of one string's; the peer's strings a second" % (
                    n, period, a.newstrings_window, a.newstrings_peers, rate, limit_label(limit),
                    '%.1f s' % (first - start) if taken else 'never'),
                '%d/%d; %d/%d (%.1f%%); %d; %d/%d; %.1f' % (
                    sum(m in arrived for m in early), len(early), o.reached, o.sent, 100 * o.reached / max(o.sent, 1),
                    len(o.whole), o.fewest, int(a.newstrings_window / period), sum(r[0] for r in results) / ran))
    finally:
        procs.kill()
        d.kill()
        service.stop()
        traces.stop()


def shape_lateaccept(ctx, spec, run):
    """LIMITxSTRINGS: honest strings that trace together from the start, the service answering the first upload of
    each --lateaccept-hold seconds late (a 2xx: it accepts them late), beside a peer that makes a new bucket with each
    trace from --lateaccept-head seconds in (its uploads answered 503, its key pages' queries held): what reached the
    service of the traces the strings sent in the window's second half, once the service had accepted every one."""
    a = ctx.args
    limit, n = (int(x) for x in spec.split('x'))
    name = 'lateaccept-%s-%d' % (spec, run)
    folder = os.path.join(ctx.tmp, name)
    os.makedirs(folder, exist_ok=True)
    traces = StandIn(a.build, folder)
    service = CapService(traces, hold_first=a.lateaccept_hold, together=a.lateaccept_together)
    served = argparse.Namespace(tmp=ctx.tmp, agent=ctx.agent, standin=service)
    env = {'KORVANE_APM_COLLECTOR': service.url, 'KORVANE_APM_TIME_THRESHOLD': '%g' % a.lateaccept_flush}
    d = Daemon(served, name, ['-profile-buffer-limit', str(limit)] if limit else [], env)
    procs = Processes()
    try:
        start, sends, results, loads = paced_beside_peers(
            procs, d.path, 'late', n, a.lateaccept_period, a.lateaccept_window, a.lateaccept_peers,
            a.lateaccept_rate, a.lateaccept_head)
        time.sleep(a.lateaccept_settle)  # the time flush, and the uploads
        arrived = marks_received(traces)
        honest = ['late%d:tok' % k for k in range(n)]
        order = service.accepted(honest)
        rank = {u: i + 1 for i, u in enumerate(order)}
        last = max(service.taken[u] for u in order) - start if order else 0
        # Counted from the second half, or from when the service had accepted every string if that came later (with
        # --lateaccept-together 0, 5 upload workers, each held 6 s by a first upload, accept 32 strings about 47 s
        # in).
        since = max(a.lateaccept_window / 2, last if len(order) == n else a.lateaccept_window)
        second = {k: [x for x in s if x[1] >= start + since] for k, s in sends.items()}
        o = string_outcomes(sends, arrived)
        h = string_outcomes(second, arrived)
        short = sorted(k for k, s in second.items() if any(m not in arrived for m, _, _ in s))
        ranks = ', '.join('%d' % r for r in sorted(rank.get('late%d:tok' % k, 0) for k in short))
        ctx.lateaccept.append(dict(spec=spec, share=100 * h.reached / max(h.sent, 1), short=len(short),
                                   since=since))
        peer_sent = sum(r[0] for r in results)
        ran = max([r[2] for r in results] + [1e-9])
        ctx.row('lateaccept', '%d honest strings from the start, a trace of 2 KB every %g s for %g s, %s, the time '
                'flush at %g s, the service answering the first upload of each string %s (the later ones at once); %d '
                'peer processes under new credentials from %g s in, %s (uploads 503, key pages\' queries held); run '
                '%d: strings accepted (the last, seconds in); of the traces sent once every string was accepted, and '
                'in the second half (from N s in): reached the service; strings short (their ranks in the order of '
                "acceptance, 1 the first); the fewest of one string's that reached it" % (
                    n, a.lateaccept_period, a.lateaccept_window, limit_label(limit), a.lateaccept_flush,
                    ('at once' if not a.lateaccept_hold else '%g s after the first of them came' % a.lateaccept_hold
                     if a.lateaccept_together else '%g s late' % a.lateaccept_hold), a.lateaccept_peers,
                    a.lateaccept_head, 'as fast as they can' if not a.lateaccept_rate else
                    'at %g a second in all' % a.lateaccept_rate, run + 1),
                '%d/%d (%.1f s); from %.1f s: %d/%d (%.1f%%); %d (%s); %d/%d' % (
                    len(order), n, last, since, h.reached, h.sent, 100 * h.reached / max(h.sent, 1), len(short),
                    ranks or '-', h.fewest, max((len(s) for s in second.values()), default=0)))
        ctx.row('lateaccept', "the same, the whole window: honest answered; reached the service; strings whole; the "
                "daemon's warnings; peer traces sent (answered; a second); the peer's uploads answered 503; its "
                'queries requests held; the longest gap between two sends of a string; the load (mean, max)',
                '%d/%d; %d/%d (%.1f%%); %d; %d; %d (%d; %.0f/s); %d; %d; %.2f s; %.1f, %.1f' % (
                    o.answered, o.sent, o.reached, o.sent, 100 * o.reached / max(o.sent, 1), len(o.whole),
                    warning_lines(d), peer_sent, sum(r[1] for r in results), peer_sent / ran, service.refused,
                    service.held, o.gap, statistics.mean(loads) if loads else load1(),
                    max(loads) if loads else load1()))
    finally:
        procs.kill()
        d.kill()
        service.stop()
        traces.stop()


def lateaccept_runs(ctx):
    """Of the lateaccept runs of each spec: the second half's share of each, and the runs that had every trace."""
    groups = {}
    for r in ctx.lateaccept:
        groups.setdefault(r['spec'], []).append(r)
    for spec, runs in groups.items():
        ctx.row('lateaccept', '%s, %d runs: the traces sent once every string was accepted that reached the service '
                '(strings short; counted from N s in), run by run; runs with every one' % (spec, len(runs)),
                '%s; %d of %d' % (', '.join('%.1f%% (%d; %.0f s)' % (r['share'], r['short'], r['since']) for r in runs),
                                  sum(1 for r in runs if r['short'] == 0), len(runs)))


# Shape longids -----------------------------------------------------------------

def longid_peer(path, index, ready, go, begin, window, idbytes, fillbytes, per_string):
    """One peer process of longids: from begin for window seconds, as fast as it can, traces under new credentials
    whose id is idbytes long (the token short), per_string traces under each, each with fillbytes more in x-fill
    lines. Sends (sent, answered success=true, answered success=false) on ready; a dialogue the daemon did not answer
    (cut, or no daemon: killed at the RSS cap) is not counted."""
    ready.send('ready')
    go.wait()
    start, end = begin.value, begin.value + window
    fill = fill_lines(b'f' * fillbytes) if fillbytes else b''
    while time.monotonic() < start:
        time.sleep(0.005)
    sent = yes = no = 0
    while time.monotonic() < end:
        head = b'peer%d-%d-' % (index, sent // per_string)
        credentials = head + b'i' * max(0, idbytes - len(head)) + b':tok'
        answer = php_side.trace_dialogue(path, php_side.trace_message(credentials, fill), 10)[2]
        if not answer:
            time.sleep(0.01)
            continue
        sent += 1
        yes += answer.startswith(b'status: success=true')
        no += b'success=false' in answer.split(b'\n', 1)[0]  # status: error=...&success=false
    ready.send((sent, yes, no))


class RssWatch:
    """A daemon's RSS, read every 0.1 s by a thread of its own, which kills the daemon past cap_mb: the highest and
    the last read, and whether it killed it (and when, monotonic)."""

    def __init__(self, d, cap_mb):
        self.d, self.cap = d, cap_mb * 1024
        self.peak = self.last = 0
        self.killed = None
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.done.wait(0.1):
            try:
                rss = self.d.status_kb('VmRSS')
            except OSError:
                return
            self.last, self.peak = rss, max(self.peak, rss)
            if rss > self.cap:
                self.killed = time.monotonic()
                self.d.kill()
                return

    def read(self):
        """(RSS, VmHWM) in KB now, or the last read once the daemon is gone."""
        try:
            return self.d.status_kb('VmRSS'), max(self.peak, self.d.status_kb('VmHWM'))
        except OSError:
            return self.last, self.peak

    def stop(self):
        self.done.set()
        self.thread.join()


def mb(kb):
    return '%d MB' % (kb / 1024)


def shape_longids(ctx, spec, retry_after):
    """IDBYTES:LIMIT[:PER]: peer processes trace as fast as they can under new credentials whose id is IDBYTES long
    (with t, a short id and IDBYTES more in each trace instead), PER traces a string (1), a batch a trace
    (KORVANE_APM_TRACES_THRESHOLD=1), at that profile-buffer-limit, the service answering every trace upload 503 (with
    a Retry-After of retry_after seconds, or none): the daemon's RSS and log, and what it answered."""
    a = ctx.args
    fields = spec.split(':')
    size, limit = fields[0], int(fields[1])
    per = int(fields[2]) if len(fields) > 2 else 1
    inside = size.endswith('t')
    nbytes = int(size.rstrip('t'))
    idbytes, fillbytes = (16, nbytes) if inside else (nbytes, 0)
    later = 'Retry-After: %d' % retry_after if retry_after is not None else 'no Retry-After'
    name = 'longids-%s-%s' % (spec.replace(':', '-'), retry_after if retry_after is not None else 'none')
    folder = os.path.join(ctx.tmp, name)
    os.makedirs(folder, exist_ok=True)
    traces = StandIn(a.build, folder)
    service = CapService(traces, retry_after=retry_after, hold_queries=False)
    served = argparse.Namespace(tmp=ctx.tmp, agent=ctx.agent, standin=service)
    d = Daemon(served, name, ['-profile-buffer-limit', str(limit)],
               {'KORVANE_APM_COLLECTOR': service.url, 'KORVANE_APM_TRACES_THRESHOLD': '1'})
    procs = Processes()
    watch = None
    try:
        pipes = [procs.add(longid_peer, (d.path, k), (a.longids_window, idbytes, fillbytes, per))
                 for k in range(a.longids_peers)]
        at = os.path.getsize(d.log)
        start_rss = d.status_kb('VmRSS')
        d.reset_peak()
        watch = RssWatch(d, a.rss_cap_mb)
        begin = procs.start()
        results = [got.recv() if got.poll(a.longids_window + 60) else (0, 0, 0) for got in pipes]
        procs.join()
        end_rss, _ = watch.read()
        time.sleep(a.longids_settle)  # retries, sweeps, the memory-limit's readings
        later_rss, peak = watch.read()
        watch.stop()
        text = d.text()
        memory = [int(line.split('Memory usage at ', 1)[1].split()[0]) for line in text.splitlines()
                  if 'Memory usage at ' in line]
        sent, yes, no = (sum(r[k] for r in results) for k in range(3))
        what = ('%d-byte ids' % idbytes if not inside else '16-byte ids and %d bytes more in each trace' % nbytes)
        ctx.row('longids', '%d peer processes for %g s, each trace under new credentials (%s, %d trace%s a string), '
                'profile-buffer-limit %d, KORVANE_APM_TRACES_THRESHOLD=1, every trace upload answered 503 (%s): '
                'traces answered (success=true; success=false); the daemon\'s RSS at start / peak (VmHWM) / at '
                "the window's end / %g s later; the peer's uploads answered 503" % (
                    a.longids_peers, a.longids_window, what, per, 's' if per > 1 else '', limit, later,
                    a.longids_settle),
                '%d (%d; %d); %s / %s / %s / %s; %d' % (
                    sent, yes, no, mb(start_rss), ('> %d MB (killed at the cap, %.1f s in)' % (
                        a.rss_cap_mb, watch.killed - begin)) if watch.killed else mb(peak), mb(end_rss),
                    'killed' if watch.killed else mb(later_rss), service.refused))
        ctx.row('longids', "the same: the daemon's log over the run (log-level 3); its memory-limit warnings "
                '("Memory usage at N ... Evicting oldest 30%", the heap read: first, last)',
                '%s; %d%s' % (log_growth(d, at), len(memory), ' (%s, %s)' % (
                    mb(memory[0] / 1024), mb(memory[-1] / 1024)) if memory else ''))
    finally:
        if watch:
            watch.stop()
        procs.kill()
        d.kill()
        service.stop()
        traces.stop()


# Shape newcomer ----------------------------------------------------------------

NEWCOMER = b'newcomer:newcomer-token'


def newcomer_peer(path, index, start, end, rate, out):
    """One peer process: from start to end (monotonic, shared by the processes), a trace of 100 bytes under new
    credentials after another, as fast as it can or at rate a second. Sends (sent, answered, seconds) on out."""
    fill = b'x-fill: ' + b'p' * 100 + b'\n'
    while time.monotonic() < start:
        time.sleep(0.005)
    sent = answered = 0
    now = time.monotonic()
    while now < end:
        if rate:
            due = start + sent / rate
            if due > now:
                time.sleep(min(due - now, end - now))
                now = time.monotonic()
                continue
        answer = php_side.trace_dialogue(path, php_side.trace_message(b'peer%d-%d:tok' % (index, sent), fill), 10)[2]
        sent += 1
        answered += answer.startswith(b'status: success=true')
        now = time.monotonic()
    out.send((sent, answered, now - start))


def newcomer_poller(control, period, stop, out):
    """Its own process: polls the stand-in's list of what it received every period seconds until stop; sends
    ({mark: monotonic time of the first poll that found it}, [(time, trace uploads so far, of them with honest
    traces)]) on out. The time is the poll's start: an arrival is known to within a period."""
    seen, marks, uploads = 0, {}, []
    count = honest = 0
    while True:
        last = stop.is_set()
        t = time.monotonic()
        try:
            with urllib.request.urlopen(control + '/__requests', timeout=120) as r:
                got = json.load(r)
        except OSError:
            got = None
        if got is not None:
            for q in got[seen:]:
                if q['path'] != '/apm':
                    continue
                count += 1
                honest += 'x-mark: n' in q['body']
                for p in q['body'].split('x-mark: n')[1:]:
                    marks.setdefault(int(p.split('\n', 1)[0]), t)
            seen = len(got)
            uploads.append((t, count, honest))
        if last:
            break
        stop.wait(max(0, period - (time.monotonic() - t)))
    out.send((marks, uploads))


class PacedHonest:
    """One credentials string sends a trace of 2 KB every period seconds, marked with its number, from start until
    stop: the send time and the answer of each."""

    def __init__(self, path, credentials, period, start):
        self.path, self.credentials, self.period, self.start = path, credentials, period, start
        self.sent = []  # (mark, monotonic send time, answered success=true, seconds of the dialogue or None)
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        fill = b'x-fill: ' + b'h' * 2000 + b'\n'
        while True:
            due = self.start + len(self.sent) * self.period
            if self.stopped.wait(max(0, due - time.monotonic())):
                return
            t = time.monotonic()
            mark = len(self.sent)
            _, took, answer = php_side.trace_dialogue(self.path, php_side.trace_message(
                self.credentials, b'x-mark: n%d\n' % mark + fill), 10)
            self.sent.append((mark, t, answer.startswith(b'status: success=true'), took))

    def stop(self):
        self.stopped.set()
        self.thread.join()


def spread(delays):
    """'p50 / max s' of sorted delays."""
    return '%.1f / %.1f s' % (delays[len(delays) // 2], delays[-1]) if delays else '-'


def shape_newcomer(ctx, mode, rate, period):
    """A new honest credentials string that begins beside peer processes inventing credentials: of its traces sent
    during the flood, how many reached the service and how late; when its key pages' queries were asked."""
    a = ctx.args
    what = SERVICES[mode]
    known = [NEWCOMER.decode()]
    folder = os.path.join(ctx.tmp, 'newcomer-%s-%g-%g' % (mode, rate, period))
    os.makedirs(folder, exist_ok=True)
    traces = StandIn(a.build, folder, known if mode != 'open' else ())
    queries = QueriesService(traces, known if mode == 'refuse' else None)
    served = argparse.Namespace(tmp=ctx.tmp, agent=ctx.agent, standin=queries)
    limit = a.newcomer_limit
    d = Daemon(served, 'newcomer-%s-%g-%g' % (mode, rate, period), ['-profile-buffer-limit', str(limit)] if limit
               else [], env={'KORVANE_APM_COLLECTOR': traces.url}, log_level=a.services_log_level)
    mp = multiprocessing.get_context('spawn')
    peers, poller, honest = [], None, None
    try:
        stop_polls = mp.Event()
        polls_in, polls_out = mp.Pipe(False)
        poller = mp.Process(target=newcomer_poller, args=(traces.control, a.newcomer_poll, stop_polls, polls_out))
        poller.start()
        start = time.monotonic() + 2  # the peers' processes up
        first = start + a.newcomer_head
        flood_end = first + a.newcomer_window + a.newcomer_tail
        got = []
        for k in range(a.newcomer_peers):
            pipe_in, pipe_out = mp.Pipe(False)
            p = mp.Process(target=newcomer_peer, args=(d.path, k, start, flood_end, rate / a.newcomer_peers, pipe_out))
            p.start()
            peers.append(p)
            got.append(pipe_in)
        honest = PacedHonest(d.path, NEWCOMER, period, first)
        loads = []
        while time.monotonic() < flood_end:
            loads.append(load1())
            time.sleep(min(1, max(0, flood_end - time.monotonic())))
        results = [g.recv() if g.poll(60) else (0, 0, 0) for g in got]
        for p in peers:
            p.join()
        flood_over = flood_end  # the peers' last dialogues began before it
        time.sleep(max(0, flood_end + a.newcomer_after - time.monotonic()))
        honest.stop()
        time.sleep(a.newcomer_settle)  # the time flush of the last traces, and their upload
        stop_polls.set()
        marks, uploads = polls_in.recv() if polls_in.poll(300) else ({}, [])
        poller.join()
        sent = honest.sent
        t_first = sent[0][1] if sent else first
        window = [s for s in sent if s[1] < t_first + a.newcomer_window]
        tail = [s for s in sent if t_first + a.newcomer_window <= s[1] < flood_over]
        after = [s for s in sent if s[1] >= flood_over]
        delays = sorted(marks[m] - t for m, t, _, _ in window if m in marks)
        gaps = [b[1] - a_[1] for a_, b in zip(window, window[1:])]
        peer_sent = sum(r[0] for r in results)
        peer_answered = sum(r[1] for r in results)
        ran = max([r[2] for r in results] + [1e-9])
        asked = [t - t_first for t, user in queries.fetches if user == NEWCOMER.decode()]
        over = flood_over - t_first
        peer_uploads = uploads[-1][1] - uploads[-1][2] if uploads else 0
        ctx.newcomer.append(dict(mode=mode, rate=rate, period=period, window=len(window),
                                 delivered=sum(1 for s in window if s[0] in marks)))
        later = sorted(marks[s[0]] - s[1] for s in tail + after if s[0] in marks)
        ctx.row('newcomer', '%s; %d peer processes inventing credentials (%s), a new honest string tracing 2 KB '
                'every %g s for %g s from %g s into the flood (%s): peer strings/s reached (answered); honest traces '
                'answered (the longest gap between two sends; the slowest dialogue); reached the service; delay from '
                'send to arrival p50 / max' % (
                    what, a.newcomer_peers, 'as fast as they can' if not rate else '%g strings/s in all' % rate,
                    period, a.newcomer_window, a.newcomer_head,
                    'profile-buffer-limit %d' % limit if limit else 'default settings'),
                '%.0f/s (%d of %d); %d/%d (%.2f s; %s); %d/%d; %s' % (
                    peer_sent / ran, peer_answered, peer_sent, sum(1 for s in window if s[2]), len(window),
                    max(gaps) if gaps else 0, ms(max(s[3] or a.cap for s in window)) if window else '-',
                    len(delays), len(window), spread(delays)))
        ctx.row('newcomer', "the same: the honest string's key pages' queries first asked, s after its first trace "
                "(the flood's end at +%.0f s), requests for it; of its traces sent in the flood's last %.0f s and "
                'in %.0f s after it, reached the service (delay p50 / max); the peer\'s trace uploads the service '
                'received; the load during the flood (mean, max)' % (
                    over, flood_over - t_first - a.newcomer_window, a.newcomer_after),
                '%s, %d; %d/%d, %d/%d (%s); %d; %.1f, %.1f' % (
                    '+%.1f s (%s the flood)' % (asked[0], 'during' if asked[0] < over else 'after') if asked else
                    'never within %.0f s' % (time.monotonic() - t_first), len(asked),
                    sum(1 for s in tail if s[0] in marks), len(tail), sum(1 for s in after if s[0] in marks),
                    len(after), spread(later), peer_uploads, statistics.mean(loads) if loads else load1(),
                    max(loads) if loads else load1()))
    finally:
        if honest:
            honest.stopped.set()
        for p in peers + ([poller] if poller else []):
            if p.is_alive():
                p.kill()
        d.kill()
        queries.stop()
        traces.stop()


def newcomer_thresholds(ctx):
    """For each service and peer rate: the longest period at which the honest string's traces reached the service
    (90% or more), and the shortest at which they did not."""
    groups = {}
    for r in ctx.newcomer:
        groups.setdefault((r['mode'], r['rate']), []).append(r)
    for (mode, rate), runs in groups.items():
        kept = [r['period'] for r in runs if r['window'] and r['delivered'] >= 0.9 * r['window']]
        lost = [r['period'] for r in runs if r['window'] and r['delivered'] < 0.9 * r['window']]
        ctx.row('newcomer', '%s; peers %s: the honest string outlasts them (90%% or more of its traces reach the '
                'service) tracing every (each period: reached)' % (
                    SERVICES[mode], 'as fast as they can' if not rate else 'at %g strings/s' % rate),
                '%s, not %s (%s)' % ('%g s or less' % max(kept) if kept else 'none of the periods tried',
                                     'at %g s or more' % min(lost) if lost else 'at any period tried',
                                     ', '.join('%g s: %d/%d' % (r['period'], r['delivered'], r['window'])
                                               for r in sorted(runs, key=lambda r: -r['period']))))


def shape_batches(ctx):
    a = ctx.args
    service = StallingService(ctx.standin, ('/apm',))
    stalled = argparse.Namespace(tmp=ctx.tmp, agent=ctx.agent, standin=service)
    d = Daemon(stalled, 'batches')
    try:
        base = warmed(ctx, d)
        # Random, so that the batches compress badly.
        fill = fill_lines(base64.b64encode(os.urandom(a.batch_trace_mb * 750000)))
        kept, sent = 0, 0
        for r in range(a.batch_rounds):
            kept += sum(b'success=true' in send_trace(d.path, b'env-id:env-token', fill)
                        for _ in range(a.batch_traces))
            sent += a.batch_traces
            time.sleep(a.batch_pause)  # the bucket's time flush; batches compressed and handed to the uploaders
            ctx.row('batches', 'round %d of %d traces of %d MB under one credentials, uploads never answered: agent '
                    'growth; taken' % (r + 1, a.batch_traces, a.batch_trace_mb), '%s; %d/%d' % (growth(d, base), kept, sent))
        text = d.text()
        ctx.row('batches', 'uploads held by the service; batches dropped at the bound (log lines)',
                '%d; %d' % (StallingService.stalled, text.count('traces dropped before its upload')))
    finally:
        d.kill()
        service.server.shutdown()


class StallingService:
    """Relays to the stand-in, but takes the body of a request whose path holds
    one of stall (by default the request for pre-signed queries) and never answers."""

    def __init__(self, upstream, stall=('/signatures',)):

        class Relay(http.server.BaseHTTPRequestHandler):
            protocol_version = 'HTTP/1.1'

            def log_message(self, *_):
                pass

            def relay(self):
                body = self.rfile.read(int(self.headers.get('Content-Length') or 0)) or None
                if any(p in self.path for p in stall):
                    StallingService.stalled += 1
                    time.sleep(3600)
                    return
                req = urllib.request.Request(upstream.url + self.path, data=body, method=self.command, headers={
                    k: v for k, v in self.headers.items() if k.lower() not in ('host', 'content-length')})
                try:
                    r = urllib.request.urlopen(req, timeout=30)
                except urllib.error.HTTPError as e:
                    r = e
                data = r.read()
                self.send_response(r.status)
                for k, v in r.headers.items():
                    if k.lower() not in ('transfer-encoding', 'content-length', 'connection'):
                        self.send_header(k, v)
                self.send_header('Content-Length', str(len(data)))
                self.end_headers()
                self.wfile.write(data)
            do_GET = do_POST = do_PUT = relay

        StallingService.stalled = 0
        self.server, self.url = serve(Relay)
        self.spec = upstream.spec


def shape_fetches(ctx):
    a = ctx.args
    service = StallingService(ctx.standin)
    stalled = argparse.Namespace(tmp=ctx.tmp, agent=ctx.agent, standin=service)
    d = Daemon(stalled, 'fetches')
    try:
        idle = d.threads()
        for k in range(a.fetches):
            send_trace(d.path, b'env%d:tok' % k)
        time.sleep(2)  # the fetches under way reach the service
        ctx.row('fetches', '%d credentials traced, the service stalling their queries: threads (idle); '
                'fetches under way' % a.fetches, '%d (%d); %d' % (d.threads(), idle, StallingService.stalled))
    finally:
        d.kill()
        service.server.shutdown()


def shape_stalled(ctx):
    a = ctx.args
    count, mb = (int(x) for x in a.stalled.split('x'))
    body = profile_text(mb * 1000000, seed=mb)
    service = StallingService(ctx.standin, ('/profile-slots/',))
    stalled = argparse.Namespace(tmp=ctx.tmp, agent=ctx.agent, standin=service)
    d = Daemon(stalled, 'stalled')
    try:
        idle = d.threads()
        base = warmed(ctx, d)  # its upload is the first to stall
        for _ in range(count):
            profile_dialogue(d.path, ctx.standin.sign()[0] + '&aggreg_samples=1', body, a.upload_cap)
        time.sleep(2)  # the uploads under way reach the service
        ctx.row('stalled', '%d x %d MB finished profiles, uploads never answered: threads (idle); growth; '
                'uploads under way; dropped' % (count, mb), '%d (%d); %s; %d; %d' % (
                    d.threads(), idle, growth(d, base), StallingService.stalled,
                    d.text().count('Profile dropped:')))
    finally:
        d.kill()
        service.server.shutdown()


def shape_waiting(ctx, spec):
    a = ctx.args
    queries, subs, mb = spec.rstrip('d').split('x')
    queries, subs, mb, distinct = int(queries), int(subs), float(mb), spec.endswith('d')
    body = profile_text(int(mb * 1e6), distinct, seed=7)
    d = Daemon(ctx, 'waiting' + spec, ['-profile-graph-limit', str(a.waiting_graph_limit)])
    try:
        base = warmed(ctx, d)
        honest, honest_id = ctx.standin.sign()
        honest += '&aggreg_samples=2'
        t, reply = profile_dialogue(d.path, honest, profile_text(int(a.waiting_honest_mb * 1e6)), a.cap)
        honest_begun = t is not None and b'continue=true' in reply
        slots = []
        for _ in range(queries):
            query = ctx.standin.sign()[0]
            for s in range(subs):
                q = '%s&aggreg_samples=2&sub_profile=%d' % (query, s)
                t, reply = profile_dialogue(d.path, q, body, a.upload_cap)
                if t is not None and b'continue=true' in reply:
                    slots.append(q)
        time.sleep(2)  # the last samples are parsed
        grown = growth(d, base)
        dropped = d.text().count('Profile dropped: the graphs')
        t, honest_reply = profile_dialogue(d.path, honest, ctx.small, a.cap)
        honest_done = honest_begun and t is not None and b'continue=false' in honest_reply
        honest_arrived = honest_done and ctx.standin.wait_arrived([honest_id], a.arrival_cap) == 1
        prof, trace, arrived = ctx.dialogues(d, a.rounds)
        completed = refused = 0
        for q in slots:
            t, reply = profile_dialogue(d.path, q, ctx.small, a.cap)
            completed += t is not None and b'continue=false' in reply
            refused += b'Broken probe pipe' in reply
        ctx.row('waiting', '%d x %d sub-profiles, first of 2 samples of %g MB%s, profile-graph-limit %d: agent '
                'growth; profiles dropped' % (queries, subs, mb, ' (distinct names)' if distinct else '',
                                               a.waiting_graph_limit), '%s; %d of %d' % (grown, dropped, len(slots)))
        ctx.row('waiting', 'their second samples: completed; refused as broken', '%d; %d' % (completed, refused))
        ctx.row('waiting', 'an honest 2-sample profile begun before them (a first sample of %g MB): its second '
                'sample; arrived' % a.waiting_honest_mb,
                '%s; %s' % (honest_reply.decode(errors='replace').strip() or 'no reply', 'yes' if honest_arrived else 'no'))
        ctx.row('waiting', 'profile and trace dialogues beside them', '%s, arrived %s; %s' % (
            median_of(prof, a.cap), arrived, median_of(trace, a.cap)))
    finally:
        d.kill()


# Shapes of a profile's unsigned fields ---------------------------------------------
#
# The fields a peer adds to a signed query (sub_profile, aggreg_samples, any pair past the signature) and the project
# files of open profiles, each in a fresh daemon at small settings, so that what the agent holds past its bound shows.

def readme_sum_mb(limit, graph, conns, workers):
    """The README's bound on the agent's memory for PHP at these settings, in MB: 2 x profile-buffer-limit, the
    traces' budget (one more), the standings and remembered strings (/200, /1,000), 2 MB, max-connections x 64 KiB,
    workers x (17 MiB + a graph), one project file being read (at most the second budget), 2 graphs waiting. The
    finished profiles queued for upload are left out: the stand-in takes each at once. MB of 2^20 bytes, as the
    RSS figures."""
    return 3 * limit + limit / 200 + limit / 1000 + 2 + conns / 16 + workers * (17 + graph) + limit + 2 * graph


def forged(query):
    """A signed query whose signature's first character is changed (in its alphabet): it no longer verifies."""
    head, sig = query.rsplit('&signature=', 1)
    return head + '&signature=' + ('B' if sig[0] == 'A' else 'A') + sig[1:]


def query_of(ctx, kind):
    """A new query of the stand-in: signed, forged (its signature changed) or unsigned (without one)."""
    query = ctx.standin.sign()[0]
    if kind == 'forged':
        return forged(query)
    return query.rsplit('&signature=', 1)[0] if kind == 'unsigned' else query


def padded(head, size):
    """head, then 'n' up to size bytes (never cut)."""
    return head + 'n' * max(0, size - len(head))


# The first sample of a profile at its smallest: a header section and the root's line.
ONE_LINE = b'file-format: KorvaneProbe\ncost-dimensions: wt cpu mu pmu\n\nmain()//1 100 90 40 50\n'


def answered(reply):
    return reply.startswith(b'Korvane-Response:')


class Outcomes:
    """Dialogues answered and refused, and the first refusal's reply."""

    def __init__(self):
        self.yes = self.no = 0
        self.first = ''

    def add(self, reply):
        if answered(reply):
            self.yes += 1
            return True
        self.no += 1
        if not self.first:
            self.first = reply.decode(errors='replace').strip()[:100] or 'no reply'
        return False

    def merge(self, yes, no, first):
        self.yes, self.no = self.yes + yes, self.no + no
        self.first = self.first or first

    def text(self):
        return '%d / %d%s' % (self.yes, self.no, ' (the first: "%s")' % self.first if self.first else '')


def told(text, phrase):
    """The events of lines holding phrase: a line each, and the N more its "(and N more in the last second)" says."""
    n = 0
    for line in text.splitlines():
        if phrase in line:
            more = line.rsplit('(and ', 1)
            n += 1 + (int(more[1].split()[0].replace(',', '')) if len(more) > 1 and ' more ' in more[1] else 0)
    return n


def longest_line(text):
    line = max(text.splitlines() or [''], key=len)
    return '%d bytes%s' % (len(line.encode()), ' ("%s...")' % line[:90] if len(line) > 90 else
                           ' ("%s")' % line if line else '')


class MemoryRun:
    """A fresh daemon (and stand-in) at the settings of the unsigned-fields shapes (profile-buffer-limit limit,
    --mem-graph-limit, --mem-connections, KORVANE_THREAD_LIMIT=--mem-threads), its RSS read every 0.1 s from its
    start (the daemon killed past --rss-cap-mb); report() writes its rows."""

    def __init__(self, ctx, name, kind, limit):
        a = ctx.args
        self.ctx, self.kind, self.limit = ctx, kind, limit
        ctx.fresh_standin()  # it keeps every upload it took
        self.d = Daemon(ctx, '%s-%s' % (name, kind), [
            '-profile-buffer-limit', str(limit), '-profile-graph-limit', str(a.mem_graph_limit),
            '-max-connections', str(a.mem_connections)], env={'KORVANE_THREAD_LIMIT': str(a.mem_threads)})
        self.at = os.path.getsize(self.d.log)
        self.start = self.d.status_kb('VmRSS')
        self.d.reset_peak()
        self.watch = RssWatch(self.d, a.rss_cap_mb)
        self.outcomes = Outcomes()

    def alive(self):
        return self.d.proc.poll() is None

    def rss(self):
        return self.watch.read()[0]

    def settings(self):
        a = self.ctx.args
        return 'profile-buffer-limit %d, profile-graph-limit %d, max-connections %d, KORVANE_THREAD_LIMIT=%d' % (
            self.limit, a.mem_graph_limit, a.mem_connections, a.mem_threads)

    def report(self, shape, what, readings=()):
        """Rows: RSS at start / readings / peak / now against the README's sum; the dialogues; the log. readings:
        (label, KB) taken along the way."""
        a = self.ctx.args
        self.watch.stop()
        now, peak = self.watch.read()
        bound = readme_sum_mb(self.limit, a.mem_graph_limit, a.mem_connections, a.mem_threads)
        killed = ' (killed at the cap of %d MB)' % a.rss_cap_mb if self.watch.killed else ''
        what = '%s, a %s query, %s' % (what, self.kind, self.settings())
        self.ctx.row(shape, what + ": the daemon's RSS at start%s / peak (VmHWM) / at the end; the README's sum "
                     'over the start' % ''.join(' / ' + label for label, _ in readings),
                     '%s%s / %s / %s%s; %d MB (%s in all)' % (
                         mb(self.start), ''.join(' / ' + mb(kb) for _, kb in readings), mb(peak), mb(now), killed,
                         bound, mb(self.start + bound * 1024)))
        self.ctx.row(shape, 'the same: dialogues answered / refused', self.outcomes.text())
        with open(self.d.log, 'rb') as f:
            f.seek(self.at)
            text = f.read().decode(errors='replace')
        self.ctx.row(shape, "the same: the daemon's log over the run (log-level 3); its longest line; the profiles it "
                     'dropped (its "Profile dropped" lines and the more they tell)',
                     '%s; %s; %d' % (log_growth(self.d, self.at), longest_line(text), told(text, 'Profile dropped')))

    def close(self):
        self.watch.stop()
        self.d.kill()


def shape_longsubs(ctx, kind):
    """QUERIESxSUBSxBYTES: each query's SUBS sub-profiles, each named with BYTES bytes, the first of 2 samples sent
    (its smallest): the slots wait for their second sample. The RSS after each query."""
    a = ctx.args
    queries, subs, size = (int(x) for x in a.longsubs.split('x'))
    run = MemoryRun(ctx, 'longsubs', kind, a.mem_limit)
    try:
        readings = []
        for q in range(queries):
            query = query_of(ctx, kind)
            for s in range(subs):
                if not run.alive():
                    break
                name = 'q%d-s%d-' % (q, s)
                fields = ('sub_profile=%s' % padded(name, size) if a.longsubs_field == 'sub_profile' else
                          'sub_profile=%s&%s=%s' % (name, a.longsubs_field, padded(name, size)))
                run.outcomes.add(profile_dialogue(run.d.path, '%s&aggreg_samples=2&%s' % (query, fields),
                                                  ONE_LINE, a.cap)[1])
            time.sleep(1)  # the last sample is parsed
            readings.append(('after query %d' % (q + 1), run.rss()))
        run.report('longsubs', '%d queries x %d sub-profiles, %s of %d bytes each, the first of 2 samples sent'
                   % (queries, subs, a.longsubs_field, size), readings)
    finally:
        run.close()


def tomb_peer(path, query, index, size, ready, go, begin, window):
    """One peer process of tombs: from begin for window seconds, whole one-sample profiles of query, each under a new
    sub-profile name of size bytes. Sends (answered, refused, the first refusal) on ready."""
    ready.send('ready')
    go.wait()
    while time.monotonic() < begin.value:
        time.sleep(0.005)
    got = Outcomes()
    n = 0
    while time.monotonic() < begin.value + window:
        sub = padded('p%d-%d-' % (index, n), size)
        n += 1
        got.add(profile_dialogue(path, '%s&aggreg_samples=1&sub_profile=%s' % (query, sub), ONE_LINE, 30)[1])
    ready.send((got.yes, got.no, got.first))


def shape_tombs(ctx, kind):
    """--tombs-procs processes for --tombs-window seconds send whole one-sample profiles of one query, each under a
    new sub-profile name of --tombs-bytes: every finished one leaves a tomb (30 s). The RSS at the window's end and
    --tombs-settle seconds later (past the tombs' life)."""
    a = ctx.args
    run = MemoryRun(ctx, 'tombs', kind, a.mem_limit)
    procs = Processes()
    try:
        query = query_of(ctx, kind)
        pipes = [procs.add(tomb_peer, (run.d.path, query, k, a.tombs_bytes), (a.tombs_window,))
                 for k in range(a.tombs_procs)]
        procs.start()
        for got in pipes:
            run.outcomes.merge(*(got.recv() if got.poll(a.tombs_window + 60) else (0, 0, 'no result')))
        procs.join()
        end = run.rss()
        time.sleep(a.tombs_settle)
        run.report('tombs', '%d processes for %g s, whole one-sample profiles of one query, each under a new '
                   'sub-profile name of %d bytes' % (a.tombs_procs, a.tombs_window, a.tombs_bytes),
                   [("at the window's end", end), ('%g s later' % a.tombs_settle, run.rss())])
    finally:
        procs.kill()
        run.close()


def shape_pairs(ctx, kind):
    """DIALOGUESxPAIRS (a list): that many dialogues of one query, each with PAIRS pairs "&a=..." past its signature
    (--pairs-bytes in all, the values padded), held open in their stream past their head; then closed."""
    a = ctx.args
    for spec in a.pairs.split(','):
        count, pairs = (int(x) for x in spec.split('x'))
        pair = '&a=' + 'a' * max(0, a.pairs_bytes // pairs - 3)
        run = MemoryRun(ctx, 'pairs%s' % spec, kind, a.mem_limit)
        held = []
        try:
            query = query_of(ctx, kind)
            for k in range(count):
                dlg = None
                try:
                    dlg = Dialogue(run.d.path, '%s&aggreg_samples=2&sub_profile=%d%s' % (query, k, pair * pairs),
                                   a.cap)
                    held.append(dlg)
                    if run.outcomes.add(dlg.head()):
                        dlg.deadline += 3600  # held, as a long request holds it
                        dlg.send(b'file-format: KorvaneProbe\n')
                except OSError:
                    run.outcomes.add(b'')
            time.sleep(1)  # the agent read their lines
            holding = run.rss()
            for dlg in held:
                dlg.close()
            held = []
            time.sleep(2)  # the agent saw them go
            run.report('pairs', '%d dialogues, each with %d pair%s "&a=" of %d bytes in all past the signature, held '
                       'in their stream, then closed' % (count, pairs, 's' if pairs > 1 else '', len(pair) * pairs),
                       [('held', holding)])
        finally:
            for dlg in held:
                dlg.close()
            run.close()


def metrics_yaml(metrics):
    """A .korvane.yml of that many metrics of about 129 bytes each, each matching a call of its own."""
    return b'metrics:\n' + b''.join(
        b'  metric_%05d:\n    matching_calls:\n      php:\n        - callee: "=App\\\\Module%05d\\\\Service\\\\'
        b'EntityRepositoryImpl::loadOneById"\n' % (k, k) for k in range(metrics))


def shape_yamls(ctx, kind):
    """PROFILESxMETRICS at profile-buffer-limit --yamls-limit: that many sub-profiles of one query each send a
    .korvane.yml of METRICS metrics and the first of 2 samples (its smallest), then wait for their second."""
    a = ctx.args
    profiles, metrics = (int(x) for x in a.yamls.split('x'))
    yaml = metrics_yaml(metrics)
    blocks = php_side.size_blocks(yaml)
    run = MemoryRun(ctx, 'yamls', kind, a.yamls_limit)
    try:
        query = query_of(ctx, kind)
        asked = 0
        for k in range(profiles):
            if not run.alive():
                break
            dlg = Dialogue(run.d.path, '%s&aggreg_samples=2&sub_profile=%d' % (query, k), a.upload_cap)
            try:
                reply = dlg.head(b'php-8.2.0, korvane_yml', blocks)
                if run.outcomes.add(reply):
                    asked += b'korvane_yml=true' in reply
                    dlg.send(ONE_LINE)
                    dlg.finish()
            except OSError:
                run.outcomes.add(b'')
            finally:
                dlg.close()
        time.sleep(2)  # the last file and sample are read
        text = run.d.text()
        skipped = text.count('Skipping the file')
        configurations = told(text, 'Skipping the project configuration')
        run.report('yamls', '%d sub-profiles of one query, each sending a .korvane.yml of %d metrics (%d bytes) and '
                   'the first of 2 samples' % (profiles, metrics, len(yaml)))
        ctx.row('yamls', 'the same: files asked for; "Skipping the file" lines; configurations skipped ("Skipping the '
                'project configuration" lines and the more they tell)', '%d; %d; %d' % (asked, skipped, configurations))
    finally:
        run.close()


def source_commit(build):
    try:
        with open(os.path.join(build, 'CMakeCache.txt')) as f:
            src = next(l.split('=', 1)[1].strip() for l in f if l.startswith('CMAKE_HOME_DIRECTORY'))
        return subprocess.run(['git', '-C', src, 'log', '-1', '--format=%h %s'], capture_output=True,
                              text=True).stdout.strip()[:80]
    except (OSError, StopIteration):
        return 'unknown'


def main():
    p = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    p.add_argument('--build', required=True, help='build folder with korvane-agent and korvane-standin')
    p.add_argument('--shapes', default=','.join(s for s in SHAPES if s not in LONG),
                   help='of: ' + ','.join(SHAPES) + ' (all but %s unless named)' % ', '.join(LONG))
    p.add_argument('--rounds', type=int, default=5, help='dialogues measured per state')
    p.add_argument('--cap', type=float, default=10, help='seconds a dialogue may take before it counts as unanswered')
    p.add_argument('--arrival-cap', type=float, default=30, help='seconds a finished profile may take to arrive')
    p.add_argument('--hostile', default='64,200', help='counts of hostile header sections')
    p.add_argument('--header-kb', type=int, default=70, help='KB each hostile section sends before it trickles')
    p.add_argument('--trickle', type=float, default=1, help='seconds between its later short lines')
    p.add_argument('--streams', type=int, default=64, help='dialogues held in their stream phase')
    p.add_argument('--slots', default='3x100', help='signed queries x sub-profiles')
    p.add_argument('--sigterm-cap', type=float, default=60)
    p.add_argument('--bound', type=int, default=8, help='max-connections, and idle connections held')
    p.add_argument('--bound-rounds', type=int, default=20)
    p.add_argument('--bound-daemons', type=int, default=3, help='fresh daemons the bound rounds run in')
    p.add_argument('--silent', type=int, default=16, help='max-connections, and silent streams held')
    p.add_argument('--silent-rounds', type=int, default=12, help='dialogues beside the silent streams')
    p.add_argument('--uploads', default='8x100,64x100,2x100d,8x100d,64x100d',
                   help='COUNTxMB each, d for distinct call names')
    p.add_argument('--upload-cap', type=float, default=900, help='seconds for the uploads and their arrival')
    p.add_argument('--rss-cap-mb', type=int, default=6144, help="the agent is killed past this RSS")
    for flag, kind, default, text in (
            ('--held-limit', int, 16, 'profile-buffer-limit of longline and requests'),
            ('--longline-mb', int, 300, 'MB of the line that never ends'),
            ('--requests', str, '64,150', 'counts of connections sending request lines'),
            ('--request-mb', float, 3.8, 'MB of request lines each sends'),
            ('--blocks', int, 24, 'profiles sending project files'),
            ('--block-mb', float, 16, 'MB of each project file'),
            ('--traces', int, 600, 'traces of 3 MB sent'),
            ('--honest', int, 5, 'honest traces sent after the traces of the peer, and honest credentials'),
            ('--credentials', int, 60000, 'traces of the peer under new credentials (a third with honest ones)'),
            ('--batch-rounds', int, 3, 'rounds of traces sent while the service holds every upload'),
            ('--batch-traces', int, 300, 'traces of each round'),
            ('--batch-trace-mb', int, 2, 'MB of each of those traces (random)'),
            ('--batch-pause', int, 25, 'seconds after each round'),
            ('--fetches', int, 2000, 'credentials traced while the service stalls'),
            ('--stalled', str, '300x1', 'COUNTxMB of the profiles whose upload stalls'),
            ('--waiting', str, '1x12x2.3d,1x128x2.3d,8x128x0.1d',
             'QUERIESxSUBSxMB of first samples that wait, d for distinct call names'),
            ('--waiting-graph-limit', int, 64, 'profile-graph-limit of waiting'),
            ('--waiting-honest-mb', float, 0.04, "MB of the honest profile's first sample in waiting"),
            ('--mem-limit', int, 1, 'profile-buffer-limit of longsubs, tombs and pairs'),
            ('--mem-graph-limit', int, 1, 'profile-graph-limit of longsubs, tombs, pairs and yamls'),
            ('--mem-connections', int, 64, 'max-connections of longsubs, tombs, pairs and yamls'),
            ('--mem-threads', int, 1, 'KORVANE_THREAD_LIMIT of longsubs, tombs, pairs and yamls'),
            ('--kinds', str, 'signed', 'the queries of longsubs, tombs, pairs and yamls, a fresh daemon each: of '
             + ', '.join(QUERIES) + ' (forged: its signature changed; unsigned: without one)'),
            ('--longsubs', str, '3x128x900000', 'QUERIESxSUBSxBYTES of longsubs: sub-profiles of each query, named '
             'with BYTES bytes each, that send the first of 2 samples'),
            ('--longsubs-field', str, 'sub_profile', 'the query field of longsubs that holds BYTES bytes (another, '
             'e.g. profile_title or userId, beside a short sub_profile)'),
            ('--tombs-procs', int, 2, 'processes sending whole profiles under new sub-profile names in tombs'),
            ('--tombs-window', float, 25, 'seconds they send'),
            ('--tombs-bytes', int, 900000, 'bytes of each sub-profile name'),
            ('--tombs-settle', float, 30, "seconds after the window until the daemon's RSS is read again"),
            ('--pairs', str, '60x300000,60x1', 'DIALOGUESxPAIRS of pairs, a fresh daemon each: dialogues held in '
             'their stream, pairs "&a=" past the signature of each'),
            ('--pairs-bytes', int, 900000, 'bytes of those pairs in each query'),
            ('--yamls', str, '128x7000', 'PROFILESxMETRICS of yamls: sub-profiles of one query sending a .korvane.yml '
             'of METRICS metrics each'),
            ('--yamls-limit', int, 64, 'profile-buffer-limit of yamls'),
            ('--services', str, 'refuse,queries,open', 'what the service makes of the peer in services: of '
             + ', '.join(SERVICES)),
            ('--services-peer', int, 20000, 'traces of 2 KB of the peer under new credentials in services'),
            ('--services-settle', float, 8, 'seconds after the peer, for the last uploads and fetches'),
            ('--services-log-level', int, 2, "the daemon's log level in services"),
            ('--services-latency', int, 40000, 'traces of 100 bytes of the peer under new credentials beside '
             'which, at the default settings, the honest latency is measured (0: not measured)'),
            ('--services-latency-limit', int, 0, 'profile-buffer-limit of the daemon the honest latency is measured '
             'in (0: the default)'),
            ('--services-rounds', int, 1000, 'honest trace dialogues measured alone'),
            ('--services-gap', float, 0.01, 'seconds between two honest trace dialogues'),
            ('--edge', str, '1x7,1x8,1x9,1x16,16x120,16x128,16x129,16x136,16x256',
             'LIMITxSTRINGS of edge: profile-buffer-limit (0: the default, e.g. 0x1920,0x2048) and honest strings'),
            ('--edge-period', float, 2, 'seconds between two traces of a string in edge'),
            ('--edge-window', float, 40, 'seconds the strings of edge trace'),
            ('--edge-settle', float, 25, 'seconds then for the time flush and the uploads'),
            ('--newstrings', str, '1x1x2x2,1x6x2x2,1x6x2x0.5,1x9x4x2',
             'LIMITxNxRATExPERIOD specs of newstrings: profile-buffer-limit, new strings, the peer\'s new strings a '
             'second, seconds between two traces of a string'),
            ('--newstrings-peers', int, 1, 'peer processes in newstrings'),
            ('--newstrings-window', float, 40, 'seconds the new strings trace beside the peer'),
            ('--newstrings-settle', float, 25, 'seconds then for the time flush and the uploads'),
            ('--accepted', str, '1x7,1x8,4x32,16x128',
             'LIMITxSTRINGS of accepted: profile-buffer-limit (0: the default) and honest strings the service accepts'),
            ('--accepted-flush', float, 0, 'the time flush in accepted (KORVANE_APM_TIME_THRESHOLD, seconds; 0: the '
             "daemon's default, 20 s)"),
            ('--accepted-wait', float, 60, 'seconds the strings of accepted may take to be accepted'),
            ('--accepted-peers', int, 2, 'peer processes tracing under new credentials in accepted'),
            ('--accepted-rate', float, 50, "the peer's traces a second in all in accepted"),
            ('--accepted-head', float, 0, 'seconds into the window the peer starts in accepted'),
            ('--accepted-period', float, 2, 'seconds between two traces of a string in accepted'),
            ('--accepted-window', float, 40, 'seconds the strings of accepted trace beside the peer'),
            ('--accepted-settle', float, 25, 'seconds then for the time flush and the uploads'),
            ('--lateaccept', str, '4x32', 'LIMITxSTRINGS of lateaccept: profile-buffer-limit (0: the default) and '
             'honest strings'),
            ('--lateaccept-runs', int, 3, 'runs of each, a fresh daemon each'),
            ('--lateaccept-hold', float, 6, "seconds the service holds each honest string's first upload before its "
             '2xx (0: at once)'),
            ('--lateaccept-together', int, 1, "1: the service holds each honest string's first upload until "
             '--lateaccept-hold seconds after the first of them came (it accepts nobody in its first seconds); 0: '
             'each that long (5 upload workers held at a time: 32 strings accepted about 47 s in)'),
            ('--lateaccept-flush', float, 5, 'the time flush in lateaccept (KORVANE_APM_TIME_THRESHOLD, seconds)'),
            ('--lateaccept-period', float, 0.5, 'seconds between two traces of a string in lateaccept'),
            ('--lateaccept-window', float, 40, 'seconds the strings of lateaccept trace (counted: those sent in the '
             'second half, or from when every string was accepted if later)'),
            ('--lateaccept-peers', int, 2, 'peer processes tracing under new credentials in lateaccept'),
            ('--lateaccept-rate', float, 0, "the peer's traces a second in all in lateaccept (0: as fast as it can)"),
            ('--lateaccept-head', float, 6, 'seconds into the window the peer starts in lateaccept'),
            ('--lateaccept-settle', float, 20, 'seconds then for the time flush and the uploads'),
            ('--longids', str, '16:16,500:16,1000:16,20000:16,200000:16,400000:64,20000t:16',
             'IDBYTES:LIMIT[:PER] of longids: the id\'s bytes (t: a short id and that many bytes more in each trace), '
             'profile-buffer-limit, traces a string (1)'),
            ('--longids-retry-after', str, 'none,1800', "the Retry-After of the service's 503 in longids, seconds "
             '(none: without one), a fresh daemon each'),
            ('--longids-peers', int, 4, 'peer processes in longids'),
            ('--longids-window', float, 20, 'seconds they trace in longids'),
            ('--longids-settle', float, 10, "seconds then before the daemon's RSS is read again"),
            ('--newcomer-services', str, 'refuse,open', 'what the service makes of the peer in newcomer: of '
             + ', '.join(SERVICES)),
            ('--newcomer-periods', str, '2,1,0.5,0.2', "seconds between the honest string's traces in newcomer, a "
             'fresh daemon each'),
            ('--newcomer-rates', str, '0', "the peer's strings a second in all (0: as fast as it can)"),
            ('--newcomer-peers', int, 4, 'peer processes inventing credentials'),
            ('--newcomer-limit', int, 0, 'profile-buffer-limit of the daemon in newcomer (0: the default)'),
            ('--newcomer-head', float, 5, 'seconds of the flood before the honest string begins'),
            ('--newcomer-window', float, 60, "seconds of the honest string's traces that are counted"),
            ('--newcomer-tail', float, 25, 'seconds the flood goes on after them (the honest string tracing still)'),
            ('--newcomer-after', float, 25, 'seconds the honest string traces after the flood'),
            ('--newcomer-settle', float, 25, 'seconds then for the time flush and the uploads'),
            ('--newcomer-poll', float, 1, "seconds between two reads of what the service received (an arrival's "
             'time is known to within this)')):
        p.add_argument(flag, type=kind, default=default, help=text)
    a = p.parse_args()
    shapes = a.shapes.split(',')
    for s in shapes:
        if s not in SHAPES:
            p.error('unknown shape ' + s)
    for mode in a.services.split(',') + a.newcomer_services.split(','):
        if mode not in SERVICES:
            p.error('unknown service ' + mode)
    for kind in a.kinds.split(','):
        if kind not in QUERIES:
            p.error('unknown kind of query ' + kind)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit('terminated'))  # the daemons and the stand-in go too
    ctx = Context(a)
    log('measuring %s, %s' % (source_commit(a.build), time.strftime('%Y-%m-%d %H:%M')))
    started = os.getloadavg()
    bodies = {}
    try:
        for s in shapes:
            log('%s (load %.1f)' % (s, load1()))
            if s == 'hostile':
                for n in (int(x) for x in a.hostile.split(',')):
                    shape_hostile(ctx, n)
            elif s == 'uploads':
                for spec in a.uploads.split(','):
                    shape_uploads(ctx, spec, bodies)
            elif s == 'waiting':
                for spec in a.waiting.split(','):
                    shape_waiting(ctx, spec)
            elif s == 'services':
                for mode in a.services.split(','):
                    shape_services(ctx, mode)
            elif s == 'edge':
                for spec in a.edge.split(','):
                    shape_edge(ctx, spec)
            elif s == 'accepted':
                for spec in a.accepted.split(','):
                    shape_accepted(ctx, spec)
            elif s == 'newstrings':
                for spec in a.newstrings.split(','):
                    shape_newstrings(ctx, spec)
            elif s == 'lateaccept':
                for spec in a.lateaccept.split(','):
                    for run in range(a.lateaccept_runs):
                        shape_lateaccept(ctx, spec, run)
                lateaccept_runs(ctx)
            elif s == 'longids':
                for spec in a.longids.split(','):
                    for later in a.longids_retry_after.split(','):
                        shape_longids(ctx, spec, None if later == 'none' else int(later))
            elif s == 'newcomer':
                for mode in a.newcomer_services.split(','):
                    for rate in (float(x) for x in a.newcomer_rates.split(',')):
                        for period in (float(x) for x in a.newcomer_periods.split(',')):
                            shape_newcomer(ctx, mode, rate, period)
                newcomer_thresholds(ctx)
            elif s in ('longsubs', 'tombs', 'pairs', 'yamls'):
                for kind in a.kinds.split(','):
                    globals()['shape_' + s](ctx, kind)
            else:
                globals()['shape_' + s](ctx)
    finally:
        ctx.standin.stop()
    print('korvane-agent of %s (%s), %s; load average at start %.1f %.1f %.1f, at end %.1f %.1f %.1f\n' % (
        a.build, source_commit(a.build), time.strftime('%Y-%m-%d %H:%M'), *started, *os.getloadavg()))
    print('| shape | figure | value | load (1 min) |')
    print('|---|---|---|---|')
    for r in ctx.rows:
        print('| %s |' % ' | '.join(r))
    print('\nlogs: ' + ctx.tmp)


if __name__ == '__main__':
    main()
