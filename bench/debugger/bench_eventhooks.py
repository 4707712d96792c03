"""Benchmark of the monitoring back end (not a test).

Runs a CPU-bound program (calls, loops, a generator, caught exceptions) in a
fresh process per mode and reports its run time as a ratio of the bare run:

  bare        no debugger at all
  floor       a native trace function that returns at once (floortrace.so):
              the floor of the trace-function hook, for comparison; on the
              monitoring hook the floor is the bare run
  eventhooks  the monitoring-driven server (debughub_monitoring) with one
              breakpoint in another file
  bdb         the standard library's bdb with a breakpoint in another file
  debugpy     the debugpy package's tracer with a breakpoint in another
              file, where that package is installed for the interpreter

The last column compares eventhooks with the bare run (goal: at most 1.2x).

Usage: python bench_eventhooks.py [--build BUILD_DIR] [--repeat N] [python ...]
Default interpreters: the 3.12 and 3.13 builds under /root/.pyenv/versions.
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
import workload, other
OTHER = os.path.join(tmp, 'other.py')
session = None
if mode == 'eventhooks':
    import debughub_monitoring
    session = debughub_monitoring.MonitoringSession(lambda *a: 'continue')
    session.set_break(OTHER, 3)
    session.start()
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
t0 = time.perf_counter()
workload.work()
elapsed = time.perf_counter() - t0
sys.settrace(None)
if session is not None:
    session.stop()
print('%.4f' % elapsed)
'''

MODES = ('bare', 'floor', 'eventhooks', 'bdb', 'debugpy')
GOALS = (('eventhooks', 'bare', 1.2),)


def interpreters(names):
    if names:
        return names
    return newest_interpreters(('3.12', '3.13'))


def main(argv):
    build, repeat, rest = parse_args(argv)
    tmp = tempfile.mkdtemp()
    write_files(tmp)
    pys = interpreters(rest)
    if not pys:
        print('no interpreter with sys.monitoring found')
        return 1
    args = [os.path.join(build, 'dbg'), os.path.join(ROOT, 'host'), tmp]
    print('best of %d runs; bare in seconds, the rest as times the bare run' % repeat)
    rows = []
    for py in pys:
        modes = [m for m in MODES if m != 'debugpy' or has_debugpy(py)]
        best = measure(py, modes, lambda p, m: run_child(p, CHILD, [m] + args), repeat)
        rows.append((py, best))
    print_table(rows, MODES, GOALS)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
