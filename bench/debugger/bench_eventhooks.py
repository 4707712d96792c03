"""Benchmark of the monitoring back end (not a test).

Runs a CPU-bound, call-heavy program in a fresh process per mode and reports
its run time:

  bare        no debugger at all
  eventhooks  the monitoring-driven server (debughub_monitoring) with one
              breakpoint in another file: function starts, resumptions,
              returns and yields all reach eventhooks' first-level callback,
              which filters them natively
  pymon       the same events with plain Python first-level callbacks that
              only look the code object up in a dict (what the native filter
              saves)
  bdb         the standard library's bdb running freely with one breakpoint
              in another file

Usage: python bench_eventhooks.py [--build BUILD_DIR] [--repeat N] [python ...]
Default interpreters: the 3.12 and 3.13 builds under /root/.pyenv/versions.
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

def gen(n):
    for i in range(n):
        yield i * 2

def loops(n):
    total = 0
    for i in range(n):
        if i % 3 == 0:
            total += i
        else:
            total -= 1
    return total + sum(gen(n // 10))

def work():
    return fib(27) + loops(1000000)
'''

OTHER = '''
def elsewhere(x):
    y = x + 1
    return y
'''

CHILD = r'''
import os, sys, time
mode, dbg_dir, host_dir, tmp = sys.argv[1:5]
sys.path.insert(0, dbg_dir)
sys.path.insert(0, host_dir)
sys.path.insert(0, tmp)
import workload, other
other_path = os.path.join(tmp, 'other.py')
session = None
if mode == 'eventhooks':
    import debughub_monitoring
    session = debughub_monitoring.MonitoringSession(lambda *a: 'continue')
    session.set_break(other_path, 3)
    session.start()
elif mode == 'pymon':
    mon = sys.monitoring
    ev = mon.events
    breaks = {other_path: {3}}
    seen = {}
    def on_event(code, *rest):
        any_bp = seen.get(code)
        if any_bp is None:
            any_bp = seen[code] = code.co_filename in breaks
        return None
    mon.use_tool_id(mon.DEBUGGER_ID, 'bench')
    for e in (ev.PY_START, ev.PY_RESUME, ev.PY_RETURN, ev.PY_YIELD):
        mon.register_callback(mon.DEBUGGER_ID, e, on_event)
    mon.set_events(mon.DEBUGGER_ID, ev.PY_START | ev.PY_RESUME | ev.PY_RETURN | ev.PY_YIELD)
elif mode == 'bdb':
    import bdb
    class Quiet(bdb.Bdb):
        def user_line(self, frame):
            self.set_continue()
    b = Quiet()
    b.set_break(other_path, 3)
    b.reset()
    b.set_continue()
    sys.settrace(b.trace_dispatch)
t0 = time.perf_counter()
workload.work()
elapsed = time.perf_counter() - t0
sys.settrace(None)
if session is not None:
    session.stop()
print('%.4f' % elapsed)
'''

MODES = ('bare', 'eventhooks', 'pymon', 'bdb')


def interpreters(names):
    if names:
        return names
    return newest_interpreters(('3.12', '3.13'))


def run(py, mode, build, tmp):
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE='1')
    out = subprocess.check_output([py, '-c', CHILD, mode, os.path.join(build, 'dbg'), os.path.join(ROOT, 'host'),
                                   tmp], env=env)
    return float(out.decode().strip().splitlines()[-1])


def main(argv):
    build, repeat, rest = parse_args(argv)
    tmp = tempfile.mkdtemp()
    for name, text in (('workload.py', WORKLOAD), ('other.py', OTHER)):
        with open(os.path.join(tmp, name), 'w') as f:
            f.write(text)
    pys = interpreters(rest)
    if not pys:
        print('no interpreter with sys.monitoring found')
        return 1
    print('%-36s %8s %8s %8s %8s %9s %9s %9s' % ('interpreter', 'bare s', 'evhooks', 'pymon', 'bdb s', 'eh/bare',
                                                  'pymon/b', 'bdb/bare'))
    for py in pys:
        best = {}
        for mode in MODES:
            best[mode] = min(run(py, mode, build, tmp) for _ in range(repeat))
        b = best['bare']
        print('%-36s %8.3f %8.3f %8.3f %8.3f %8.2fx %8.2fx %8.2fx' % (
            py, b, best['eventhooks'], best['pymon'], best['bdb'], best['eventhooks'] / b, best['pymon'] / b,
            best['bdb'] / b))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
