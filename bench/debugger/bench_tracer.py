"""Benchmark of the tracer core (not a test).

Runs a CPU-bound program in a fresh process per mode and reports its run time:

  bare       no tracer at all
  stepwatch  the native tracer started through debughub, running freely
             (no stop requested, no breakpoint)
  sw-bp      the native tracer with a breakpoint set in another file (the
             common case: the program runs at full speed until it reaches
             the breakpoint's file)
  sw-idle    as sw-bp, with an idle period of 1 s and the idle thread in use
             (line events are then switched off in frames that cannot stop)
  bdb        the standard library's bdb with a breakpoint in another file
  debugpy    the debugpy package's tracer (pydevd) with a breakpoint in
             another file, where that package is installed for the
             interpreter (Debian's python3-debugpy serves /usr/bin/python3)

Usage: python bench_tracer.py [--build BUILD_DIR] [--repeat N] [python ...]
Default interpreters: the 3.11 and 2.7 builds under /root/.pyenv/versions,
and /usr/bin/python3 when it has debugpy.
"""
from __future__ import print_function

import os
import subprocess
import sys
import tempfile

from benchcommon import ROOT, newest_interpreters, parse_args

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
import colorsys
OTHER = colorsys.__file__.replace('.pyc', '.py')   # a loaded file the workload never runs
if mode in ('stepwatch', 'sw-bp', 'sw-idle'):
    import debughub, stepwatch
    hub = debughub.DebugHub(breaks=[(OTHER, 60)] if mode != 'stepwatch' else [],
                            idle_period=1.0 if mode == 'sw-idle' else 0.0)
    hub.init()
    if mode == 'sw-idle':
        stepwatch.set_use_idle_thread(1)
    hub.init = lambda: None
    hub.start()
    stepwatch.continue_run()
elif mode == 'bdb':
    import bdb
    class Quiet(bdb.Bdb):
        def user_line(self, frame):
            self.set_continue()
    b = Quiet()
    b.set_break(OTHER, 60)
    b.reset()
    b.set_continue()
    sys.settrace(b.trace_dispatch)
elif mode == 'debugpy':
    import pydevd
    from _pydevd_bundle.pydevd_api import PyDevdAPI
    py_db = pydevd.PyDB(set_as_global=True)
    PyDevdAPI().add_breakpoint(py_db, OTHER, 'python-line', 1, 60, None, 'None', None, 'NONE', None, False)
    py_db.ready_to_run = True
    py_db.enable_tracing()
t0 = clock()
work()
elapsed = clock() - t0
sys.settrace(None)
print('%.4f' % elapsed)
'''


def has_debugpy(py):
    try:
        with open(os.devnull, 'w') as null:
            return subprocess.call([py, '-c', 'import pydevd'], stdout=null, stderr=null) == 0
    except OSError:
        return False


def interpreters(names):
    if names:
        return names
    found = newest_interpreters(('3.11', '2.7'))
    if os.path.exists('/usr/bin/python3') and has_debugpy('/usr/bin/python3'):
        found.append('/usr/bin/python3')
    return found or [sys.executable]


def run(py, mode, build, tmp):
    code = 'WORKLOAD = %r\n' % WORKLOAD + CHILD
    env = dict(os.environ, PYDEVD_DISABLE_FILE_VALIDATION='1')
    with open(os.devnull, 'w') as null:
        out = subprocess.check_output([py, '-c', code, mode, os.path.join(build, 'dbg'), os.path.join(ROOT, 'host'),
                                       tmp], env=env, stderr=null)
    return float(out.decode().strip().splitlines()[-1])


def main(argv):
    build, repeat, rest = parse_args(argv)
    tmp = tempfile.mkdtemp()
    with open(os.path.join(tmp, 'workload.py'), 'w') as f:
        f.write(WORKLOAD)
    modes = ('bare', 'stepwatch', 'sw-bp', 'sw-idle', 'bdb', 'debugpy')
    print('best of %d runs, seconds (and times the bare run)' % repeat)
    print('%-38s' % 'interpreter' + ''.join('%18s' % m for m in modes))
    for py in interpreters(rest):
        best = {}
        for mode in modes:
            if mode == 'debugpy' and not has_debugpy(py):
                continue
            try:
                best[mode] = min(run(py, mode, build, tmp) for _ in range(repeat))
            except subprocess.CalledProcessError:
                best[mode] = None
        cells = []
        for mode in modes:
            t = best.get(mode)
            if t is None:
                cells.append('%18s' % '-')
            elif mode == 'bare':
                cells.append('%18.3f' % t)
            else:
                cells.append('%10.3f (%4.1fx)' % (t, t / best['bare']))
        print('%-38s' % py + ''.join(cells))


if __name__ == '__main__':
    main(sys.argv[1:])
