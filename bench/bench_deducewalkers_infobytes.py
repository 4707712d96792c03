"""The info-bytes iterator: records per second of InfoBytesIter over
compounds of real standard-library names, against csv.reader splitting the
same text at ';'.

Compounds: for each top-level module of the standard library (default
/usr/lib/python3.11), the names its module scope defines (from ast), each
written as an info as the scanners record them -- ':d<name>|0|(...)' for a
function, ':c<name>|0|' for a class, the dotted text of a plain assignment
('x.y(a;b)' keeps its ';' inside brackets) -- joined by ';' into compounds
of up to 16 infos. Both sides walk every compound to the end: InfoBytesIter
(Python iteration to the end of each compound) against
list(csv.reader([text], delimiter=';')) on the decoded text.

Run:  python3 bench/bench_deducewalkers_infobytes.py [--root DIR] [--repeat N]
"""
import argparse
import ast
import csv
import glob
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.environ.get("TV_PYTREE", os.path.join(os.path.dirname(HERE), "build", "py")))

from tervan import deducewalkers as dw  # noqa: E402


def infos_of(tree):
    out = []
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            args = ', '.join(a.arg for a in node.args.args)
            out.append(':d%s|0|(%s)' % (node.name, args))
        elif isinstance(node, ast.ClassDef):
            out.append(':c%s|0|' % node.name)
        elif isinstance(node, ast.Assign) and len(node.targets) == 1:
            try:
                text = ast.unparse(node.value)
            except Exception:
                continue
            if '\n' not in text and len(text) < 80:
                out.append(text)
    return out


def compounds(root, width=16):
    result = []
    for path in sorted(glob.glob(os.path.join(root, '*.py'))):
        try:
            with open(path, 'rb') as f:
                tree = ast.parse(f.read())
        except (SyntaxError, ValueError):
            continue
        infos = infos_of(tree)
        for i in range(0, len(infos), width):
            result.append(';'.join(infos[i:i + width]).encode('utf-8'))
    return result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--root', default='/usr/lib/python3.11')
    ap.add_argument('--repeat', type=int, default=5)
    args = ap.parse_args()
    data = compounds(args.root)
    texts = [c.decode('utf-8') for c in data]
    counts = sum(len(list(dw.InfoBytesIter(c, None, '', None, None))) for c in data)

    def walk_iter():
        n = 0
        for c in data:
            it = dw.InfoBytesIter(c, None, '', None, None)
            for _ in it:
                n += 1
        return n

    def walk_csv():
        n = 0
        for t in texts:
            for row in csv.reader([t], delimiter=';'):
                n += len(row)
        return n

    best = {}
    for name, fn in (('InfoBytesIter', walk_iter), ('csv.reader', walk_csv)):
        times = []
        for _ in range(args.repeat):
            t0 = time.perf_counter()
            n = fn()
            times.append(time.perf_counter() - t0)
        best[name] = (min(times), n)
    print('%d compounds, %d records (%d bytes)' % (len(data), counts, sum(map(len, data))))
    for name, (t, n) in best.items():
        print('%-14s %10.0f records/s  (%d records in %.4f s)' % (name, n / t, n, t))
    ratio = (best['InfoBytesIter'][1] / best['InfoBytesIter'][0]) / (best['csv.reader'][1] / best['csv.reader'][0])
    print('InfoBytesIter / csv.reader: %.2fx' % ratio)


if __name__ == '__main__':
    main()
