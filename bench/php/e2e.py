#!/usr/bin/env python3
"""Profiled end to end: app.php requests profiled through an agent, against plain
PHP and against profiling kept in memory; and the time the extension spends at
request end writing a profile of about 2,000 edges. Run by hand.

The agent is a sink speaking the probe protocol on a unix socket (one sample per
connection, keys line, empty header section, profile read to its end), so the
figures are the PHP side's; --agent-socket points the runs at a running
korvane-agent instead (its queries must then be valid: --query).

usage: e2e.py --build DIR [--rounds N] [--requests N] [--agent-socket PATH --query Q]
"""
import argparse
import json
import os
import re
import statistics as st
import subprocess
import sys
import tempfile
import time

from benchlib import UnixSink, rotations

HERE = os.path.dirname(os.path.abspath(__file__))
WRITE_RE = re.compile(r'Profile of (\d+) edges \((\d+) bytes\) written in ([0-9.]+) ms')


class SinkAgent(UnixSink):
    """Answers every profiler dialogue with a one-sample reply and reads the profile."""

    def __init__(self, path):
        self.profiles = []
        super().__init__(path)

    def answer(self, conn, data):
        conn.sendall(b'Korvane-Response: continue=false&first_sample=true\n'
                     b'Korvane-Keys: 3600;RWQAAAAAAAAAAQ\n\n')
        size = len(data.split(b'\n\n', 1)[1]) if b'\n\n' in data else 0
        while True:
            chunk = conn.recv(1 << 20)
            if not chunk:
                break
            size += len(chunk)
        self.profiles.append(size)


def edges_script(path, n_pairs):
    """A script with 2 * n_pairs distinct edges: main()->f_i and f_i->g_i."""
    with open(path, 'w') as f:
        f.write('<?php\n')
        for i in range(n_pairs):
            f.write(f'function g_{i}($x) {{ return $x + 1; }}\nfunction f_{i}($x) {{ return g_{i}($x); }}\n')
        f.write('$t0 = hrtime(true); $s = 0;\n')
        f.write(''.join(f'$s += f_{i}($s);\n' for i in range(n_pairs)))
        f.write('fwrite(STDERR, json_encode(["loop_s" => (hrtime(true) - $t0) / 1e9]) . "\\n");\n')


def run(cmd, env, log):
    if log and os.path.exists(log):
        os.unlink(log)
    t0 = time.perf_counter()
    p = subprocess.run(cmd, env=env, capture_output=True, text=True)
    wall = time.perf_counter() - t0
    if p.returncode != 0:
        sys.exit(f'failed: {" ".join(cmd)}\n{p.stderr}')
    loop = None
    for line in p.stderr.splitlines():
        if line.startswith('{') and 'loop_s' in line:
            loop = json.loads(line)['loop_s']
    write = None
    if log and os.path.exists(log):
        m = WRITE_RE.findall(open(log).read())
        if m:
            write = (int(m[-1][0]), int(m[-1][1]), float(m[-1][2]))
    return loop, write, wall


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--build', required=True)
    ap.add_argument('--rounds', type=int, default=7)
    ap.add_argument('--requests', type=int, default=3000)
    ap.add_argument('--pairs', type=int, default=1000, help='edge pairs of the write-time script')
    ap.add_argument('--agent-socket')
    ap.add_argument('--query', default='a=1&signature=S')
    a = ap.parse_args()
    so = os.path.join(a.build, 'src', 'korvane.so')
    hooks = os.path.join(a.build, 'src', 'korvane_testhooks.so')
    tmp = tempfile.mkdtemp(prefix='kvn_e2e_bench_')
    sock = a.agent_socket or os.path.join(tmp, 'agent.sock')
    agent = None if a.agent_socket else SinkAgent(sock)
    log = os.path.join(tmp, 'korvane.log')
    script = os.path.join(tmp, 'edges.php')
    edges_script(script, a.pairs)
    app = os.path.join(HERE, 'app.php')
    base_env = dict(os.environ)
    base_env.pop('KORVANE_QUERY', None)
    prof_env = dict(base_env, KORVANE_QUERY=a.query)
    e2e = ['php', '-n', '-d', f'extension={so}', '-d', f'korvane.agent_socket=unix://{sock}',
           '-d', 'korvane.log_level=4', '-d', f'korvane.log_file={log}']
    configs = {
        'plain': (['php', '-n', app, str(a.requests)], base_env, None),
        'prof-memory': (['php', '-n', '-d', f'extension={hooks}', '-d',
                         f'auto_prepend_file={os.path.join(HERE, "prof_korvane.php")}', app, str(a.requests)],
                        dict(base_env, KVN_BENCH_FLAGS='6'), None),
        'prof-e2e': (e2e + [app, str(a.requests)], prof_env, log),
        'edges-e2e': (e2e + [script], prof_env, log),
    }
    loops = {k: [] for k in configs}
    walls = {k: [] for k in configs}
    writes = {k: [] for k in configs}
    names = list(configs)
    for order in rotations(names, a.rounds):
        for name in order:
            loop, write, wall = run(*configs[name])
            loops[name].append(loop)
            walls[name].append(wall)
            if write:
                writes[name].append(write)
    med = {k: st.median(v) for k, v in loops.items() if v and None not in v}
    wmed = {k: st.median(v) for k, v in walls.items()}
    print(f'app.php, {a.requests} requests per process, {a.rounds} rounds (medians)\n')
    print('| configuration | loop (ms) | loop ratio to plain | process wall (ms) | wall ratio to plain |')
    print('|---|---|---|---|---|')
    for k in ('plain', 'prof-memory', 'prof-e2e'):
        print(f'| {k} | {med[k] * 1e3:.1f} | {med[k] / med["plain"]:.2f} | {wmed[k] * 1e3:.1f} | '
              f'{wmed[k] / wmed["plain"]:.2f} |')
    print()
    print('| profile written at request end | edges | bytes | median (ms) | max (ms) |')
    print('|---|---|---|---|---|')
    for k in ('prof-e2e', 'edges-e2e'):
        if writes[k]:
            ms = [w[2] for w in writes[k]]
            print(f'| {k} | {writes[k][-1][0]} | {writes[k][-1][1]} | {st.median(ms):.3f} | {max(ms):.3f} |')
    e2e_total = med['prof-e2e'] * 1e3 + st.median([w[2] for w in writes['prof-e2e']] or [0])
    added = (e2e_total - med['prof-memory'] * 1e3) / (med['prof-memory'] * 1e3) * 100
    print(f'\nend to end (loop + write) over in-memory profiling: {added:+.1f}%')
    wadded = (wmed['prof-e2e'] - wmed['prof-memory']) / wmed['prof-memory'] * 100
    print(f'end to end (process wall) over in-memory profiling: {wadded:+.1f}%')
    if agent:
        print(f'agent received {len(agent.profiles)} profiles')


if __name__ == '__main__':
    main()
