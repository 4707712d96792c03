"""First scan of generated projects whose modules each star-import the one
before (`from mod_{i-1} import *`), with a few names of their own, builtins
read in their bodies and a star import every 50 modules that closes a cycle:
the CPU time of the scans and the peak memory (maximum RSS) of the main
road's first process (`tools/mainroad.py --step first`), per project size.

Goal: near-linear growth: 1,000 modules in at most about 3.5 times the CPU
time and the memory of 300.

Run:  python3 bench/bench_star_chain.py [SIZE ...]     (default: 300 1000)
"""
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PYTREE = os.environ.get('TV_PYTREE', os.path.join(os.environ.get('TV_BUILD_DIR', os.path.join(ROOT, 'build')), 'py'))
MAINROAD = os.path.join(ROOT, 'tools', 'mainroad.py')


def write_project(dest, count, cycle_every=50):
    for i in range(count):
        lines = ['from mod_%d import *' % (i - 1)] if i else []
        if i % cycle_every == cycle_every - 1 and i + 10 < count:
            lines.append('from mod_%d import *' % (i + 10))
        lines += ['', 'CONST_%d = %d' % (i, i), '',
                  'class Thing%d(object):' % i,
                  '    def method(self, x):',
                  '        return len(str(x)) + CONST_%d' % i, '',
                  'def func_%d(a, b=None):' % i]
        if i:
            lines += ['    t = Thing%d()' % (i - 1), '    return t.method(a), isinstance(a, int)']
        else:
            lines.append('    return a')
        lines += ['', 'value_%d = func_%d(1)' % (i, i)]
        with open(os.path.join(dest, 'mod_%d.py' % i), 'w') as f:
            f.write('\n'.join(lines) + '\n')


def first_scan(count, tmp):
    proj = os.path.join(tmp, 'chain%d' % count)
    os.mkdir(proj)
    write_project(proj, count)
    db = os.path.join(tmp, 'chain%d.db' % count)
    env = dict(os.environ, PYTHONPATH=PYTREE + os.pathsep + os.environ.get('PYTHONPATH', ''))
    # A child per size: its peak memory is its own.
    code = ('import resource, runpy, sys; sys.argv = %r; '
            'rc = 0\ntry:\n    runpy.run_path(%r, run_name="__main__")\nexcept SystemExit as e:\n    rc = e.code or 0\n'
            'print("MAXRSS %%d" %% resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)\nsys.exit(rc)'
            % ([MAINROAD, '--step', 'first', '--db', db, proj], MAINROAD))
    proc = subprocess.run([sys.executable, '-c', code], capture_output=True, text=True, env=env)
    result, rss = None, None
    for line in proc.stdout.splitlines():
        if line.startswith('RESULT '):
            result = json.loads(line[7:])
        elif line.startswith('MAXRSS '):
            rss = int(line.split()[1]) / 1024.0
    if proc.returncode != 0 or result is None:
        sys.exit('the first scan of %d modules failed:\n%s' % (count, proc.stderr[-2000:]))
    return result['cpu'], rss, result['records']


def main(argv):
    sizes = [int(a) for a in argv] or [300, 1000]
    tmp = tempfile.mkdtemp(prefix='bench_star_chain_')
    try:
        rows = []
        for count in sizes:
            cpu, rss, records = first_scan(count, tmp)
            rows.append((count, cpu, rss))
            print('%6d modules: %7.2f s CPU, %7.1f MB maximum RSS, %d records' % (count, cpu, rss, records))
        base = rows[0]
        for count, cpu, rss in rows[1:]:
            print('%6d / %d modules (%.1f times as many): %.2f times the CPU, %.2f times the memory'
                  % (count, base[0], count / base[0], cpu / base[1], rss / base[2]))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == '__main__':
    main(sys.argv[1:])
