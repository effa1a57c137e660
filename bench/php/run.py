#!/usr/bin/env python3
"""Whole-program overhead of korvane.so against plain PHP, run by hand.

Runs every configuration once per round, in an order rotated by one each round,
so that drift of a shared machine spreads over all of them; prints medians and
ratios to the plain baseline with the same opcache/JIT setting. Then counts
user-space instructions with valgrind's callgrind, which is repeatable where wall
time is not.

usage: run.py [--build DIR | --so KORVANE_SO [--testhooks-so SO]] [--rounds N] ...
(run.py --help for every option; README.md for what each figure means).
"""
import argparse
import json
import os
import re
import shutil
import statistics as st
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
try:
    EXT_DIR = subprocess.run(['php-config', '--extension-dir'], capture_output=True, text=True).stdout.strip()
except OSError:  # no php-dev: give module paths explicitly
    EXT_DIR = ''
KINDS = ['fn', 'method', 'static', 'closure', 'internal']
# Kinds whose instructions per call are counted (one valgrind run each).
IR_KINDS = ['fn', 'method', 'internal']

JIT_ARGS = ['-d', 'zend_extension=opcache.so', '-d', 'opcache.enable_cli=1',
            '-d', 'opcache.jit=tracing', '-d', 'opcache.jit_buffer_size=64M']


class Config:
    """One way of running php: its extension arguments, environment and baseline."""

    def __init__(self, name, what, module=None, jit=False, baseline='plain', prepend=None, env=None,
                 needs=None, work='idle'):
        self.name, self.what, self.module, self.jit = name, what, module, jit
        self.baseline, self.prepend, self.extra_env = baseline, prepend, env or {}
        self.needs = needs  # a PHP function the module must offer for this configuration
        self.work = work    # 'idle', 'prof' or 'slow': how much work one run gets
        self.skip = None    # reason, when this configuration cannot run

    @property
    def profiling(self):
        return self.prepend is not None

    def args(self, so):
        a = ['-n'] + (JIT_ARGS if self.jit else [])
        if self.module:
            a += ['-d', f'extension={so[self.module]}']
        if self.prepend:
            a += ['-d', f'auto_prepend_file={os.path.join(HERE, self.prepend)}']
        return a

    def env(self):
        e = dict(os.environ)
        e.update(self.extra_env)
        return e


CONFIGS = [
    Config('plain', 'php -n'),
    Config('idle', 'korvane.so loaded, not profiling', module='release'),
    Config('plain-jit', 'php -n with opcache + tracing JIT', jit=True, baseline='plain-jit'),
    Config('idle-jit', 'korvane.so loaded, not profiling, opcache + tracing JIT configured',
           module='release', jit=True, baseline='plain-jit'),
    Config('prof-wall', 'profiling, wall time only (flags 0)', module='testhooks', prepend='prof_korvane.php',
           env={'KVN_BENCH_FLAGS': '0'}, needs='korvane_test_profile_start', work='prof'),
    Config('prof-cpu-mem', 'profiling, wall + CPU + memory (flags 0x6)', module='testhooks',
           prepend='prof_korvane.php', env={'KVN_BENCH_FLAGS': '6'}, needs='korvane_test_profile_start',
           work='prof'),
    Config('prof-wall-jit', 'profiling, wall time only (flags 0), opcache + tracing JIT configured',
           module='testhooks', jit=True, baseline='plain-jit', prepend='prof_korvane.php',
           env={'KVN_BENCH_FLAGS': '0'}, needs='korvane_test_profile_start', work='prof'),
    Config('prof-cpu-mem-jit', 'profiling, wall + CPU + memory (flags 0x6), opcache + tracing JIT configured',
           module='testhooks', jit=True, baseline='plain-jit', prepend='prof_korvane.php',
           env={'KVN_BENCH_FLAGS': '6'}, needs='korvane_test_profile_start', work='prof'),
    # The fastest instrumenting peer, when its module is at hand (--tideways-so).
    Config('tw-loaded', 'peer: tideways_xhprof loaded, not profiling', module='tideways'),
    Config('tw-wall', 'peer: tideways_xhprof profiling wall time (flags 0)', module='tideways',
           prepend='prof_tideways.php', env={'TW_FLAGS': '0'}, needs='tideways_xhprof_enable', work='prof'),
    Config('tw-cpu-mem', 'peer: tideways_xhprof profiling with CPU and memory (flags 7)', module='tideways',
           prepend='prof_tideways.php', env={'TW_FLAGS': '7'}, needs='tideways_xhprof_enable', work='slow'),
]
BY_NAME = {c.name: c for c in CONFIGS}


def size(bench, cfg, scale):
    """Work per run, so that each run lasts about 0.5-2 s on this machine."""
    n = {('app', 'idle'): 4000, ('app', 'prof'): 1500, ('app', 'slow'): 300,
         ('percall', 'idle'): 20_000_000, ('percall', 'prof'): 2_000_000, ('percall', 'slow'): 200_000}[bench, cfg.work]
    return max(1, int(n * scale))


def php_has(php, args, function):
    p = subprocess.run([php] + args + ['-r', f'echo function_exists("{function}") ? "yes" : "no";'],
                       capture_output=True, text=True)
    return p.returncode == 0 and p.stdout.strip().endswith('yes')


def resolve(args):
    """Finds the modules and marks the configurations that cannot run."""
    so = {'release': args.so, 'testhooks': args.testhooks_so, 'tideways': args.tideways_so}
    if args.build:
        so['release'] = so['release'] or os.path.join(args.build, 'src', 'korvane.so')
        so['testhooks'] = so['testhooks'] or os.path.join(args.build, 'src', 'korvane_testhooks.so')
    for key in so:
        if so[key]:
            so[key] = os.path.abspath(so[key])
    for cfg in CONFIGS:
        if cfg.module and not (so[cfg.module] and os.path.exists(so[cfg.module])):
            cfg.skip = f'no {cfg.module} module ({so[cfg.module] or "not given"})'
        elif cfg.jit and not php_has(args.php, ['-n'] + JIT_ARGS, 'opcache_get_status'):
            cfg.skip = 'opcache.so cannot be loaded'
        elif cfg.needs and not php_has(args.php, ['-n', '-d', f'extension={so[cfg.module]}'], cfg.needs):
            cfg.skip = (f'{so[cfg.module]} has no {cfg.needs}(): no way to profile a request from PHP '
                        'with it (yet)')
    return so


def measure(args, cfg, so, bench):
    n = size(bench, cfg, args.scale)
    script = 'app.php' if bench == 'app' else 'percall.php'
    prefix = ['taskset', '-c', str(args.cpu)] if args.cpu is not None else []
    cmd = prefix + [args.php] + cfg.args(so) + [os.path.join(HERE, script), str(n)]
    # Output goes to files (no pipe to fill while we wait); wait4 gives this
    # child's own peak RSS and CPU time.
    with tempfile.TemporaryFile('w+') as fo, tempfile.TemporaryFile('w+') as fe:
        t0 = time.perf_counter()
        p = subprocess.Popen(cmd, stdout=fo, stderr=fe, env=cfg.env(), cwd=HERE)
        _, status, ru = os.wait4(p.pid, 0)
        wall = time.perf_counter() - t0
        p.returncode = rc = os.waitstatus_to_exitcode(status)
        fo.seek(0)
        fe.seek(0)
        out, err = fo.read(), fe.read()
    rec = {'bench': bench, 'cfg': cfg.name, 'n': n, 'rc': rc, 'proc_wall_s': wall,
           'user_s': ru.ru_utime, 'sys_s': ru.ru_stime, 'maxrss_kb': ru.ru_maxrss, 'cmd': ' '.join(cmd)}
    for line in err.splitlines():
        line = line.strip()
        if line.startswith('{'):
            try:
                rec.update(json.loads(line))
            except ValueError:
                pass
    problems = [l for l in (out + err).splitlines() if re.search(r'warning|error|fatal', l, re.I)]
    if problems:
        rec['messages'] = sorted(set(problems))[:5]
    if cfg.profiling and not rec.get('prof_edges'):
        rec['rc'] = rec['rc'] or -1000  # profiled nothing: not a valid figure
    return rec


def callgrind(args, cfg, so, script, script_args):
    with tempfile.NamedTemporaryFile(prefix='kvn-callgrind-', delete=False) as tf:
        out_file = tf.name
    try:
        cmd = ['valgrind', '--tool=callgrind', f'--callgrind-out-file={out_file}',
               '--smc-check=all-non-file', args.php] + cfg.args(so) + [os.path.join(HERE, script)] + script_args
        p = subprocess.run(cmd, capture_output=True, text=True, env=cfg.env(), cwd=HERE)
        m = re.search(r'Collected\s*:\s*(\d+)', p.stderr)
        ok = p.returncode == 0 and m and (not cfg.profiling or '"prof_edges":0' not in p.stderr)
        return int(m.group(1)) if ok else None
    finally:
        os.unlink(out_file)


def fmt(x, d=2):
    return f'{x:.{d}f}'


def paired(rs, base, value):
    """Per-round pairs of a configuration and its baseline: runs of one round are
    close in time, so a pair shares the machine's load of that moment."""
    b = {r['round']: r for r in base}
    return [(value(r), value(b[r['round']])) for r in rs if r['round'] in b]


def table_app(recs, cfgs):
    by = {c.name: [r for r in recs if r['bench'] == 'app' and r['cfg'] == c.name and r['rc'] == 0] for c in cfgs}
    per = lambda r: r['loop_s'] / r['n'] * 1e6
    print('\n### app.php (framework-shaped request loop): wall time per request\n')
    print('| config | runs | requests/run | µs/request median (min-max) | ratio of medians (runs: min-max) '
          '| **median of per-round ratios** | baseline | CPU (user+sys) ratio | peak RSS MiB | JIT on | profile |')
    print('|---|---|---|---|---|---|---|---|---|---|---|')
    for c in cfgs:
        rs, base = by[c.name], by.get(c.baseline)
        if not rs or not base:
            continue
        b = st.median(per(r) for r in base)
        bc = st.median((r['user_s'] + r['sys_s']) / r['n'] for r in base)
        v = [per(r) for r in rs]
        q = [x / b for x in v]
        cpu = st.median((r['user_s'] + r['sys_s']) / r['n'] for r in rs) / bc
        rss = st.median(r['maxrss_kb'] for r in rs) / 1024
        jit = sorted({str(r.get('jit')).lower() for r in rs})
        prof = ''
        if c.profiling:
            calls = st.median(r['prof_calls'] for r in rs) / rs[0]['n']
            prof = f"{int(st.median(r['prof_edges'] for r in rs))} edges, {calls:.0f} calls/request"
        pr = [a / b for a, b in paired(rs, base, per)]
        print(f'| {c.name} | {len(rs)} | {rs[0]["n"]} | {fmt(st.median(v), 1)} ({fmt(min(v), 1)}-{fmt(max(v), 1)}) '
              f'| {fmt(st.median(q))} ({fmt(min(q))}-{fmt(max(q))}) | **{fmt(st.median(pr)) if pr else ""}** '
              f'| {c.baseline} | {fmt(cpu)} | {fmt(rss, 1)} | {"/".join(jit)} | {prof} |')


def table_percall(recs, cfgs):
    by = {c.name: [r for r in recs if r['bench'] == 'percall' and r['cfg'] == c.name and r['rc'] == 0] for c in cfgs}
    ns = lambda r, k: r[k] / r['n'] * 1e9
    print('\n### percall.php: ns per call (empty loop subtracted), median (min-max) of runs; '
          '+ns = median of per-round differences to the baseline\n')
    print('| config | runs | calls/kind/run | ' + ' | '.join(KINDS) + ' | **+ns user fn** | **+ns method** | **+ns internal** |')
    print('|---|---|---|' + '---|' * len(KINDS) + '---|---|---|')
    for c in cfgs:
        rs, base = by[c.name], by.get(c.baseline)
        if not rs or not base:
            continue
        med = {k: st.median(ns(r, k) for r in rs) for k in KINDS}
        add = {k: st.median(a - b for a, b in paired(rs, base, lambda r: ns(r, k))) for k in KINDS}
        cells = [f'{fmt(med[k], 1)} ({fmt(min(ns(r, k) for r in rs), 1)}-{fmt(max(ns(r, k) for r in rs), 1)})'
                 for k in KINDS]
        print(f'| {c.name} | {len(rs)} | {rs[0]["n"]} | ' + ' | '.join(cells) +
              f' | {fmt(add["fn"], 1)} | {fmt(add["method"], 1)} | {fmt(add["internal"], 1)} |')


def table_ir(ir, cfgs, n_app, n_call):
    print(f'\n### Instructions (valgrind callgrind, user space only): app.php {n_app} requests; '
          f'percall.php {n_call} calls of one kind minus the empty loop alone\n')
    print('| config | app.php Ir (millions) | ratio to baseline | baseline | '
          + ' | '.join(f'Ir/call {k}' for k in IR_KINDS) + ' | '
          + ' | '.join(f'**+Ir/call {k}**' for k in IR_KINDS) + ' |')
    print('|---|---|---|---|' + '---|' * (2 * len(IR_KINDS)))

    def per_call(name, k):
        a, z = ir.get((name, k)), ir.get((name, 'none'))
        return None if a is None or z is None else (a - z) / n_call

    for c in cfgs:
        app, base = ir.get((c.name, 'app')), ir.get((c.baseline, 'app'))
        if app is None:
            continue
        cells = [per_call(c.name, k) for k in IR_KINDS]
        added = []
        for k, v in zip(IR_KINDS, cells):
            b = per_call(c.baseline, k)
            added.append('' if v is None or b is None else fmt(v - b, 0))
        ratio = fmt(app / base) if base else ''
        print(f'| {c.name} | {app / 1e6:.1f} | {ratio} | {c.baseline} | '
              + ' | '.join('' if v is None else fmt(v, 0) for v in cells) + ' | ' + ' | '.join(added) + ' |')


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--build', help='a CMake build dir holding src/korvane.so and src/korvane_testhooks.so')
    ap.add_argument('--so', help='korvane.so for the idle configurations (a release build)')
    ap.add_argument('--testhooks-so', help='korvane_testhooks.so for the profiling configurations')
    ap.add_argument('--tideways-so', default=os.path.join(EXT_DIR, 'tideways_xhprof.so'),
                    help='tideways_xhprof.so for the peer configurations (Debian package php8.2-tideways; '
                         'default: the PHP extension dir)')
    ap.add_argument('--php', default=shutil.which('php8.2') or 'php')
    ap.add_argument('--rounds', type=int, default=7, help='interleaved rounds (default 7)')
    ap.add_argument('--scale', type=float, default=1.0, help='multiplies the work of every run')
    ap.add_argument('--configs', default=','.join(c.name for c in CONFIGS),
                    help='comma-separated subset of: ' + ', '.join(c.name for c in CONFIGS))
    ap.add_argument('--benches', default='app,percall', help='app, percall or both')
    ap.add_argument('--cpu', default='last',
                    help='core to pin every run to with taskset ("last" = highest allowed core, "none")')
    ap.add_argument('--no-callgrind', action='store_true', help='skip the instruction counts')
    ap.add_argument('--callgrind-only', action='store_true', help='only the instruction counts')
    ap.add_argument('--out', help='raw results (JSON lines); default: a new file under the temp dir')
    args = ap.parse_args()

    if args.cpu == 'none' or not shutil.which('taskset'):
        args.cpu = None
    elif args.cpu == 'last':
        args.cpu = max(os.sched_getaffinity(0))
    so = resolve(args)
    wanted = args.configs.split(',')
    unknown = [w for w in wanted if w not in BY_NAME]
    if unknown:
        sys.exit(f'unknown configuration(s): {", ".join(unknown)}')
    cfgs = [c for c in CONFIGS if c.name in wanted]
    for c in cfgs:
        if c.skip:
            print(f'SKIPPED {c.name}: {c.skip}')
        elif c.baseline not in wanted or BY_NAME[c.baseline].skip:
            c.skip = f'its baseline {c.baseline} does not run'
            print(f'SKIPPED {c.name}: {c.skip}')
    cfgs = [c for c in cfgs if not c.skip]
    if not cfgs:
        sys.exit('nothing to run')
    out = args.out or os.path.join(tempfile.gettempdir(), f'kvn-bench-php-{time.strftime("%Y%m%d-%H%M%S")}.jsonl')
    benches = args.benches.split(',')

    print(f'# korvane bench/php, {time.strftime("%Y-%m-%d %H:%M:%S %Z")}')
    print(f'php: {args.php} ({subprocess.run([args.php, "-n", "-r", "echo PHP_VERSION;"], capture_output=True, text=True).stdout})'
          f', korvane.so: {so["release"]}, test hooks: {so["testhooks"]}')
    print(f'pinned to core: {args.cpu}, rounds: {args.rounds}, scale: {args.scale}, '
          f'load average at start: {" ".join(fmt(x) for x in os.getloadavg())}, raw results: {out}')
    for c in cfgs:
        print(f'- {c.name}: {c.what} (ratios against {c.baseline})')
    sys.stdout.flush()

    recs = []
    with open(out, 'a') as fh:
        if not args.callgrind_only:
            for r in range(args.rounds):
                order = cfgs[r % len(cfgs):] + cfgs[:r % len(cfgs)]
                for bench in benches:
                    for c in order:
                        rec = measure(args, c, so, bench)
                        rec['round'] = r
                        recs.append(rec)
                        fh.write(json.dumps(rec) + '\n')
                        fh.flush()
                        if rec['rc'] != 0:
                            print(f'  round {r} {bench} {c.name}: failed, rc={rec["rc"]} {rec.get("messages", "")}',
                                  file=sys.stderr)
                print(f'  round {r + 1}/{args.rounds} done', file=sys.stderr, flush=True)
            print(f'load average at end of the timed runs: {" ".join(fmt(x) for x in os.getloadavg())}')
            if 'app' in benches:
                table_app(recs, cfgs)
            if 'percall' in benches:
                table_percall(recs, cfgs)
            notes = {}
            for rec in recs:
                for m in rec.get('messages', []):
                    notes.setdefault(m, set()).add(rec['cfg'])
            for m, names in notes.items():
                print(f'\nphp said, in {", ".join(sorted(names))}: {m.strip()}')
            failed = sorted({f"{r['cfg']}/{r['bench']}" for r in recs if r['rc'] != 0})
            if failed:
                print(f'\nfailed runs (left out of the tables): {", ".join(failed)}')

        if not args.no_callgrind:
            if not shutil.which('valgrind'):
                print('\nSKIPPED instruction counts: valgrind is not installed')
                return
            n_app, n_call = 100, 100_000
            ir = {}
            for c in cfgs:
                jobs = [('app', 'app.php', [str(n_app)]), ('none', 'percall.php', [str(n_call), 'none'])]
                jobs += [(k, 'percall.php', [str(n_call), k]) for k in IR_KINDS]
                for job, script, sargs in jobs:
                    ir[(c.name, job)] = callgrind(args, c, so, script, sargs)
                    fh.write(json.dumps({'callgrind': job, 'cfg': c.name, 'ir': ir[(c.name, job)]}) + '\n')
                    fh.flush()
                print(f'  callgrind {c.name} done', file=sys.stderr, flush=True)
            table_ir(ir, cfgs, n_app, n_call)


if __name__ == '__main__':
    main()
