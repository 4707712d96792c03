"""Benchmark of the tracer core (not a test).

Runs a CPU-bound program in a fresh process per mode and reports its run time:

  bare       no tracer at all
  stepwatch  the native tracer started through debughub, running freely
             (no stop requested, no breakpoint)
  bdb        the standard library's bdb, running freely while keeping its
             trace function (one breakpoint set in another file, as a
             debugger session normally has)

Usage: python bench_tracer.py [--build BUILD_DIR] [--repeat N] [python ...]
Default interpreters: the 3.11 and 2.7 builds under /root/.pyenv/versions.
"""
from __future__ import print_function

import glob
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, '..', '..'))

WORKLOAD = '''
def fib(n):
    if n < 2:
        return n
    return fib(n - 1) + fib(n - 2)

def loops(n):
    total = 0
    for i in range(n):
        if i % 3 == 0:
            total += i
        else:
            total -= 1
    return total

def work():
    return fib(22) + loops(300000)
'''

CHILD = r'''
import os, sys, time
mode = sys.argv[1]
sys.path.insert(0, sys.argv[2])
sys.path.insert(0, sys.argv[3])
clock = getattr(time, 'perf_counter', time.time)
exec(compile(WORKLOAD, '<workload>' if False else os.path.join(sys.argv[4], 'workload.py'), 'exec'))
if mode == 'stepwatch':
    import debughub, stepwatch
    hub = debughub.DebugHub()
    hub.start()
    stepwatch.continue_run()
elif mode == 'bdb':
    import bdb
    class Quiet(bdb.Bdb):
        def user_line(self, frame):
            self.set_continue()
    b = Quiet()
    b.set_break(bdb.__file__.replace('.pyc', '.py'), 100)
    b.reset()
    b.set_continue()
    sys.settrace(b.trace_dispatch)
t0 = clock()
work()
elapsed = clock() - t0
sys.settrace(None)
print('%.4f' % elapsed)
'''


def interpreters(names):
    if names:
        return names
    found = []
    for v in ('3.11', '2.7'):
        hits = sorted(glob.glob('/root/.pyenv/versions/%s.*/bin/python' % v))
        if hits:
            found.append(hits[-1])
    return found or [sys.executable]


def run(py, mode, build, tmp):
    code = 'WORKLOAD = %r\n' % WORKLOAD + CHILD
    out = subprocess.check_output([py, '-c', code, mode, os.path.join(build, 'dbg'), os.path.join(ROOT, 'host'), tmp])
    return float(out.decode().strip().splitlines()[-1])


def main(argv):
    build = os.path.join(ROOT, 'build')
    repeat = 3
    rest = []
    while argv:
        a = argv.pop(0)
        if a == '--build':
            build = os.path.abspath(argv.pop(0))
        elif a == '--repeat':
            repeat = int(argv.pop(0))
        else:
            rest.append(a)
    import tempfile
    tmp = tempfile.mkdtemp()
    with open(os.path.join(tmp, 'workload.py'), 'w') as f:
        f.write(WORKLOAD)
    print('%-40s %10s %10s %10s %9s %9s' % ('interpreter', 'bare s', 'stepwatch', 'bdb s', 'sw/bare', 'bdb/bare'))
    for py in interpreters(rest):
        best = {}
        for mode in ('bare', 'stepwatch', 'bdb'):
            best[mode] = min(run(py, mode, build, tmp) for _ in range(repeat))
        print('%-40s %10.3f %10.3f %10.3f %8.2fx %8.2fx' % (
            py, best['bare'], best['stepwatch'], best['bdb'],
            best['stepwatch'] / best['bare'], best['bdb'] / best['bare']))


if __name__ == '__main__':
    main(sys.argv[1:])
