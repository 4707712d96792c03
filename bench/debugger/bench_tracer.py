"""Benchmark of the tracer core (not a test).

Runs a CPU-bound program (calls, loops, a generator, caught exceptions) in a
fresh process per mode and reports its run time as a ratio of the bare run:

  bare       no tracer at all
  floor      a native trace function that returns at once (floortrace.so,
             built with the debugger modules): what any tracer on the
             trace-function hook costs at the least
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
             interpreter

The last columns compare stepwatch with the floor (goal: at most 1.3x).

Usage: python bench_tracer.py [--build BUILD_DIR] [--repeat N] [python ...]
Default interpreters: every installed 2.7 and 3.6-3.13 build under
/root/.pyenv/versions, and /usr/bin/python3 when it has debugpy.
"""
from __future__ import print_function

import os
import sys
import tempfile

from benchcommon import (FLOOR_SETUP, ROOT, has_debugpy, measure, newest_interpreters, parse_args, print_table,
                         run_child, write_files)

CHILD = r'''
import os, sys, time
mode, dbg_dir, host_dir, tmp = sys.argv[1:5]
sys.path.insert(0, dbg_dir)
sys.path.insert(0, host_dir)
sys.path.insert(0, tmp)
clock = getattr(time, 'perf_counter', time.time)
import workload, other
OTHER = os.path.join(tmp, 'other.py')
if mode in ('stepwatch', 'sw-bp', 'sw-idle'):
    import debughub, stepwatch
    hub = debughub.DebugHub(breaks=[(OTHER, 3)] if mode != 'stepwatch' else [],
                            idle_period=1.0 if mode == 'sw-idle' else 0.0)
    hub.init()
    if mode == 'sw-idle':
        stepwatch.set_use_idle_thread(1)
    hub.init = lambda: None
    hub.start()
    stepwatch.continue_run()
elif mode == 'floor':
''' + '\n'.join('    ' + l for l in FLOOR_SETUP.strip().splitlines()) + r'''
elif mode == 'bdb':
    import bdb
    class Quiet(bdb.Bdb):
        def user_line(self, frame):
            self.set_continue()
    b = Quiet()
    b.set_break(OTHER, 3)
    b.reset()
    b.set_continue()
    sys.settrace(b.trace_dispatch)
elif mode == 'debugpy':
    import pydevd
    from _pydevd_bundle.pydevd_api import PyDevdAPI
    py_db = pydevd.PyDB(set_as_global=True)
    PyDevdAPI().add_breakpoint(py_db, OTHER, 'python-line', 1, 3, None, 'None', None, 'NONE', None, False)
    py_db.ready_to_run = True
    py_db.enable_tracing()
t0 = clock()
workload.work()
elapsed = clock() - t0
sys.settrace(None)
print('%.4f' % elapsed)
'''

MODES = ('bare', 'floor', 'stepwatch', 'sw-bp', 'sw-idle', 'bdb', 'debugpy')
GOALS = (('stepwatch', 'floor', 1.3), ('sw-bp', 'floor', 1.3))
VERSIONS = ('2.7', '3.6', '3.7', '3.8', '3.9', '3.10', '3.11', '3.12', '3.13')


def interpreters(names):
    if names:
        return names
    found = newest_interpreters(VERSIONS)
    if os.path.exists('/usr/bin/python3') and has_debugpy('/usr/bin/python3'):
        found.append('/usr/bin/python3')
    return found or [sys.executable]


def main(argv):
    build, repeat, rest = parse_args(argv)
    tmp = tempfile.mkdtemp()
    write_files(tmp)
    args = [os.path.join(build, 'dbg'), os.path.join(ROOT, 'host'), tmp]
    print('best of %d runs; bare in seconds, the rest as times the bare run' % repeat)
    rows = []
    for py in interpreters(rest):
        modes = [m for m in MODES if m != 'debugpy' or has_debugpy(py)]
        best = measure(py, modes, lambda p, m: run_child(p, CHILD, [m] + args), repeat)
        rows.append((py, best))
    print_table(rows, MODES, GOALS)


if __name__ == '__main__':
    main(sys.argv[1:])
