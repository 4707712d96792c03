"""Whole-file primary scans of source files of pathological shape.

Each shape is one generated file whose size grows with n (nesting depth,
number of terms, elements, lines...). Per shape and size, a new
CWholeFilePrimaryScanner scans the file with ample time into a fresh info
cache over a fresh SQLite database (as in bench_primary_scan.py), and the
best of the rounds is printed in seconds. A scan that stays linear roughly
doubles its time from one size to the next (the sizes double); "x4" or more
per step is a quadratic path. Lines the scan prints (a walk stopped at its
limits, a tree too deep to release) are counted, not shown.

Run:  python3 bench/bench_pathological.py [--shapes a,b] [--sizes 1000,2000,4000] [--rounds N]
"""
import argparse
import contextlib
import io
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from bench_primary_scan import Host, br, location  # noqa: E402

SHAPES = {
    'parens': lambda n: 'x = ' + '(' * n + 'a' + ')' * n + '\n',
    'parens_tuple': lambda n: 'x = ' + '(' * n + 'a,' + ')' * n + '\n',
    'nested_lists': lambda n: 'x = ' + '[' * n + ']' * n + '\n',
    'long_sum': lambda n: 'x = ' + ' + '.join(['a'] * n) + '\n',
    'str_concat': lambda n: 'x = ' + ' '.join(["'s'"] * n) + '\n',
    'str_plus': lambda n: 'x = ' + ' + '.join(["'s'"] * n) + '\n',
    'trailers': lambda n: 'x = a' + '.b' * n + '\n',
    'calls': lambda n: 'x = f' + '()' * n + '\n',
    'subscripts': lambda n: 'x = a' + '[0]' * n + '\n',
    'dict': lambda n: 'x = {' + ', '.join('%d: %d' % (i, i) for i in range(n)) + '}\n',
    'list': lambda n: 'x = [' + ', '.join(str(i) for i in range(n)) + ']\n',
    'tuple_assign': lambda n: (', '.join('a%d' % i for i in range(n)) + ' = '
                               + ', '.join(str(i) for i in range(n)) + '\n'),
    'call_args': lambda n: 'f(' + ', '.join('a%d' % i for i in range(n)) + ')\n',
    'params': lambda n: 'def f(' + ', '.join('a%d' % i for i in range(n)) + '): pass\n',
    'unary': lambda n: 'x = ' + '-' * n + '1\n',
    'not': lambda n: 'x = ' + 'not ' * n + 'a\n',
    'conditional': lambda n: 'x = ' + ' if c else '.join(['a'] * n) + '\n',
    'lambdas': lambda n: 'x = ' + 'lambda: ' * n + '1\n',
    'indent': lambda n: ''.join(' ' * i + 'if a:\n' for i in range(n)) + ' ' * n + 'pass\n',
    'decorators': lambda n: ''.join('@d%d\n' % i for i in range(n)) + 'def f(): pass\n',
    'elif': lambda n: 'if a == 0:\n  pass\n' + ''.join('elif a == %d:\n  pass\n' % i for i in range(1, n)),
    'lines': lambda n: ''.join('x%d = %d\n' % (i, i) for i in range(n)),
    'nested_defs': lambda n: ''.join(' ' * i + 'def f%d():\n' % i for i in range(n)) + ' ' * n + 'pass\n',
    'nested_classes': lambda n: ''.join(' ' * i + 'class C%d:\n' % i for i in range(n)) + ' ' * n + 'pass\n',
    'nested_mixed': lambda n: (''.join(' ' * i + ('class C%d:\n' if i % 2 == 0 else 'def f%d(self):\n') % i
                                       for i in range(n)) + ' ' * n + 'pass\n'),
    'methods_attr': lambda n: 'class C:\n' + ''.join('    def m%d(self):\n        self.x = %d\n' % (i, i)
                                                      for i in range(n)),
}


def scan_once(path, dbdir):
    host = Host(dbdir)
    out = io.StringIO()
    error = None
    t0 = time.perf_counter()
    try:
        with contextlib.redirect_stdout(out):
            s = br.CWholeFilePrimaryScanner(location.CreateFromName(path), ':p')
            s.Scan(1e18)
            s.destroy()
    except Exception as e:  # reported in the table
        error = '%s: %s' % (type(e).__name__, str(e)[:60])
    dt = time.perf_counter() - t0
    try:
        with contextlib.redirect_stdout(out):
            host.close()
    except Exception as e:
        error = error or '%s: %s' % (type(e).__name__, str(e)[:60])
    return dt, len(out.getvalue().splitlines()), error


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--shapes', default=','.join(SHAPES))
    ap.add_argument('--sizes', default='1000,2000,4000')
    ap.add_argument('--rounds', type=int, default=1)
    ap.add_argument('--max-seconds', type=float, default=30.0, help='skip the larger sizes of a shape after this')
    args = ap.parse_args()
    sizes = [int(x) for x in args.sizes.split(',')]
    work = tempfile.mkdtemp(prefix='bench_pathological_')
    try:
        print('%-15s %s' % ('shape', ' '.join('%12s' % ('n=%d' % n) for n in sizes)))
        for shape in args.shapes.split(','):
            cells, notes = [], []
            for n in sizes:
                path = os.path.join(work, '%s_%d.py' % (shape, n))
                with open(path, 'w') as f:
                    f.write(SHAPES[shape](n))
                best = None
                for r in range(args.rounds):
                    dbdir = tempfile.mkdtemp(dir=work)
                    dt, printed, error = scan_once(path, dbdir)
                    shutil.rmtree(dbdir, ignore_errors=True)
                    best = dt if best is None else min(best, dt)
                cells.append('%11.3fs' % best)
                if printed:
                    notes.append('n=%d: %d lines printed' % (n, printed))
                if error:
                    notes.append('n=%d: %s' % (n, error))
                if best > args.max_seconds:
                    break
            print('%-15s %s%s' % (shape, ' '.join(cells), ('   (' + '; '.join(notes) + ')') if notes else ''),
                  flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
