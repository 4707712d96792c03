"""Command-line handling, interpreter discovery, the workload and the table
shared by the debugger benchmarks."""
from __future__ import print_function

import glob
import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, '..', '..'))
PYENV = '/root/.pyenv/versions'

# A CPU-bound program of calls, loops, a generator and caught exceptions.
# The bare run takes at least 0.3 s on the fastest interpreter here, so that
# ratios are stable from run to run.
WORKLOAD = '''
def fib(n):
    if n < 2:
        return n
    return fib(n - 1) + fib(n - 2)

def gen(n):
    for i in range(n):
        yield i * 2

def fails(i):
    if i % 2:
        raise ValueError(i)
    return i

def loops(n):
    total = 0
    for i in range(n):
        if i % 3 == 0:
            total += i
        else:
            total -= 1
    return total + sum(gen(n // 10))

def excs(n):
    caught = 0
    for i in range(n):
        try:
            fails(i)
        except ValueError:
            caught += 1
    return caught

def work():
    return fib(30) + loops(3000000) + excs(400000)
'''

# A file with a breakpoint that the workload never reaches.
OTHER = '''
def elsewhere(x):
    y = x + 1
    return y
'''

# Child-side code that installs the do-nothing native trace function (the
# floor of the trace-function hook); expects `dbg_dir` to be set.
FLOOR_SETUP = r'''
import ctypes
_floor = ctypes.CDLL(os.path.join(dbg_dir, 'floortrace.so'))
ctypes.pythonapi.PyEval_SetTrace.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
ctypes.pythonapi.PyEval_SetTrace.restype = None
ctypes.pythonapi.PyEval_SetTrace(ctypes.cast(_floor.floor_trace, ctypes.c_void_p), None)
'''


def parse_args(argv):
    """Return (build dir, repeat count, interpreters named on the line) from
    ``[--build BUILD_DIR] [--repeat N] [python ...]``."""
    argv = list(argv)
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
    return build, repeat, rest


def newest_interpreters(versions):
    """The newest installed build of each of the given X.Y versions."""
    found = []
    for v in versions:
        hits = sorted(glob.glob(os.path.join(PYENV, '%s.*' % v, 'bin', 'python')))
        if hits:
            found.append(hits[-1])
    return found


def write_files(tmp):
    for name, text in (('workload.py', WORKLOAD), ('other.py', OTHER)):
        with open(os.path.join(tmp, name), 'w') as f:
            f.write(text)


def has_debugpy(py):
    try:
        with open(os.devnull, 'w') as null:
            return subprocess.call([py, '-c', 'import pydevd'], stdout=null, stderr=null) == 0
    except OSError:
        return False


def run_child(py, child, args, env=None):
    """Run the child program; its last line of output is the run time."""
    env = dict(os.environ if env is None else env, PYTHONDONTWRITEBYTECODE='1', PYDEVD_DISABLE_FILE_VALIDATION='1')
    with open(os.devnull, 'w') as null:
        out = subprocess.check_output([py, '-c', child] + list(args), env=env, stderr=null)
    return float(out.decode().strip().splitlines()[-1])


def measure(py, modes, runner, repeat):
    """Best time of each mode, the modes interleaved run by run so that a
    change of machine load hits them alike.  None where a mode failed."""
    best = dict((m, None) for m in modes)
    failed = set()
    for _ in range(repeat):
        for m in modes:
            if m in failed:
                continue
            try:
                t = runner(py, m)
            except subprocess.CalledProcessError:
                failed.add(m)
                best[m] = None
                continue
            best[m] = t if best[m] is None else min(best[m], t)
    return best


def print_table(rows, modes, goals):
    """rows: (interpreter, {mode: seconds}).  Prints the bare time, every
    mode as a ratio of the bare run, then each goal column (name, mode,
    base mode, limit) as the ratio of mode to base against its limit."""
    head = '%-12s %8s' % ('interpreter', 'bare s') + ''.join('%12s' % m for m in modes if m != 'bare')
    head += ''.join('%18s' % ('%s/%s' % (mode, base)) for (mode, base, limit) in goals)
    print(head)
    for py, best in rows:
        b = best.get('bare')
        name = os.path.basename(os.path.dirname(os.path.dirname(py))) if py.startswith(PYENV) else py
        line = '%-12s %8s' % (name[:12], '%.3f' % b if b else '-')
        for m in modes:
            if m == 'bare':
                continue
            t = best.get(m)
            line += '%12s' % ('%.2fx' % (t / b) if t and b else '-')
        for (mode, base, limit) in goals:
            t, tb = best.get(mode), best.get(base)
            if t and tb:
                r = t / tb
                line += '%18s' % ('%.2fx %s %.1f' % (r, '<=' if r <= limit else '> ', limit))
            else:
                line += '%18s' % '-'
        print(line)
