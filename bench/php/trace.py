#!/usr/bin/env python3
"""Cost of request tracing, run by hand: app.php served one request per PHP
request by php-cgi -T N (one process, N full requests, opcache on), in four
configurations, interleaved round by round:

  plain      php-cgi without the extension
  idle       korvane.so loaded, tracing off
  unsampled  tracing on, the agent's configuration set sample rate 0
             (the first request of a run is traced and brings the rate)
  traced     tracing on at rate 1: every request sends its trace and reads
             the agent's reply

The agent is a sink on a unix socket that answers each trace as the agent core
does (the first with a configuration, then "update_config=false"). Prints the
median time per request, the ratios and the added microseconds per request.

With --callgrind it also counts instructions (valgrind, load-independent): per
request, and per process (the extension's start-up and shutdown against plain).

usage: trace.py --build DIR [--rounds N] [--requests N] [--cpu N|none] [--callgrind]
                [--agent-socket PATH]
"""
import argparse
import os
import re
import statistics as st
import subprocess
import tempfile

from benchlib import UnixSink, rotations

HERE = os.path.dirname(os.path.abspath(__file__))


class TraceSink(UnixSink):
    """Answers each trace message as the agent core does."""

    def __init__(self, path, rate):
        self.rate = rate
        self.traces = 0
        super().__init__(path)

    def answer(self, conn, data):
        version = re.search(rb'^config-version: (.*)$', data, re.M)
        if version and version.group(1) == b'v1':
            conn.sendall(b'status: success=true&update_config=false\n\n')
        else:
            conn.sendall(b'status: success=true&update_config=true\nconfig-version: v1\n'
                         b'sample-rate: ' + self.rate.encode() + b'\nextended-sample-rate: 0\n'
                         b'timespan-time-threshold: 0\n\n')
        self.traces += 1


def run(cmd, env):
    out = subprocess.run(cmd, env=env, capture_output=True, text=True)
    m = re.search(r'Elapsed time: ([0-9.]+) sec', out.stdout + out.stderr)
    if not m or 'checksum' not in out.stdout:
        raise SystemExit('run failed: %s\n%s' % (' '.join(cmd), (out.stdout + out.stderr)[-2000:]))
    return float(m.group(1))


def instructions(cmd, env):
    """User-space instructions of one run under callgrind (kernel time not counted)."""
    with tempfile.NamedTemporaryFile(prefix='kvn-callgrind-', delete=False) as tf:
        out_file = tf.name
    try:
        p = subprocess.run(['valgrind', '--tool=callgrind', '--callgrind-out-file=' + out_file,
                            '--smc-check=all-non-file'] + cmd, capture_output=True, text=True, env=env)
        m = re.search(r'Collected\s*:\s*(\d+)', p.stderr)
        return int(m.group(1)) if m else None
    finally:
        os.unlink(out_file)


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--build', required=True)
    p.add_argument('--rounds', type=int, default=7)
    p.add_argument('--requests', type=int, default=2000)
    p.add_argument('--cpu', default='none')
    p.add_argument('--agent-socket', help='a running agent for the traced configuration (unix socket path)')
    p.add_argument('--callgrind', action='store_true',
                   help='also count instructions per request (runs of 20 and 120 requests, differenced)')
    p.add_argument('--callgrind-only', action='store_true', help='the instruction counts without the timed rounds')
    a = p.parse_args()
    so = os.path.join(a.build, 'src', 'korvane.so')
    cgi = 'php-cgi8.2' if subprocess.run(['which', 'php-cgi8.2'], capture_output=True).returncode == 0 else 'php-cgi'
    tmp = tempfile.mkdtemp(prefix='kvntracebench')
    sinks = {'unsampled': TraceSink(os.path.join(tmp, 'zero.sock'), '0'),
             'traced': TraceSink(os.path.join(tmp, 'one.sock'), '1')}
    base = [cgi, '-n', '-d', 'zend_extension=opcache.so', '-d', 'opcache.enable=1', '-T', str(a.requests)]
    ext = ['-d', 'extension=' + so]
    configs = {
        'plain': [],
        'idle': ext,
        'unsampled': ext + ['-d', 'korvane.apm_enabled=1',
                            '-d', 'korvane.agent_socket=unix://' + os.path.join(tmp, 'zero.sock')],
        'traced': ext + ['-d', 'korvane.apm_enabled=1', '-d', 'korvane.agent_socket=unix://' +
                         (a.agent_socket or os.path.join(tmp, 'one.sock'))],
    }
    env = dict(os.environ, REQUEST_URI='/products/t1', REQUEST_METHOD='GET', HTTP_HOST='bench.example',
               REDIRECT_STATUS='1', SCRIPT_FILENAME=os.path.join(HERE, 'app_cgi.php'))
    pin = [] if a.cpu == 'none' else ['taskset', '-c', a.cpu]
    names = list(configs)
    times = {n: [] for n in names}
    for order in rotations(names, 0 if a.callgrind_only else a.rounds):
        for n in order:
            cmd = pin + base[:-2] + configs[n] + base[-2:] + [os.path.join(HERE, 'app_cgi.php')]
            times[n].append(run(cmd, env) / a.requests * 1e6)
    if not a.callgrind_only:
        med = {n: st.median(v) for n, v in times.items()}
        print('| config | µs per request, median (min-max) | ratio to plain | ratio to idle | added µs vs idle |')
        print('|---|---|---|---|---|')
        for n in names:
            print('| %s | %.1f (%.1f-%.1f) | %.3f | %.3f | %+.1f |' % (
                n, med[n], min(times[n]), max(times[n]), med[n] / med['plain'], med[n] / med['idle'],
                med[n] - med['idle']))
    if a.callgrind or a.callgrind_only:
        # Two runs per configuration, of 20 and 120 requests: their difference is
        # 100 requests; what the 20-request run holds beyond 20 of them is the
        # process's own start-up and shutdown.
        print('\n| config | instructions per request | ratio to plain | added vs idle |'
              ' per process (start-up, shutdown) | added vs plain |')
        print('|---|---|---|---|---|---|')
        per, process = {}, {}
        for n in names:
            counts = []
            for k in (20, 120):
                cmd = base[:-2] + configs[n] + ['-T', str(k), os.path.join(HERE, 'app_cgi.php')]
                counts.append(instructions(cmd, env))
            if None in counts:
                per[n] = process[n] = float('nan')
            else:
                per[n] = (counts[1] - counts[0]) / 100
                process[n] = counts[0] - 20 * per[n]
        for n in names:
            print('| %s | %.0f | %.4f | %+.0f | %.0f | %+.0f |' % (
                n, per[n], per[n] / per['plain'], per[n] - per['idle'], process[n],
                process[n] - process['plain']))
    if not a.callgrind_only:
        print('\ntraces received: unsampled %d, traced %d (%d runs of %d requests each)' % (
            sinks['unsampled'].traces, sinks['traced'].traces, a.rounds, a.requests))


if __name__ == '__main__':
    main()
