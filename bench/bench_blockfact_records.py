"""Per-scope records written and read per second: tervan.blockfact's
serializer against pickle of the same dictionaries.

For every top-level module of the standard library (default
/usr/lib/python3.11) a record of its top-level names is built (info bytes made
from their source with ast, as a primary scan would record them). Measures:
  - WriteBlockFact (record -> serialized bytes) and ReadBlockFact (bytes ->
    record, through the native slot) per second;
  - pickle.dumps / pickle.loads (highest protocol) of the tuple of the record's
    scope info bytes, four dictionaries and flag, the same content;
and prints records per second, bytes per record of both and the ratios.

Run:  python3 bench/bench_blockfact_records.py [--root DIR] [--repeat N]
"""
import argparse
import ast
import glob
import os
import pickle
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.environ.get("TV_PYTREE", os.path.join(os.path.dirname(HERE), "build", "py")))

import _bfimporter  # noqa: E402
import tervan.blockfact as bf  # noqa: E402
from vornbase import location  # noqa: E402


def names_of(tree, text):
    lines = text.splitlines(True)

    def seg(node):
        if node is None or not hasattr(node, 'lineno'):
            return ''
        if node.lineno == node.end_lineno:
            return lines[node.lineno - 1].encode()[node.col_offset:node.end_col_offset].decode('utf-8', 'replace')
        return ast.unparse(node)

    out = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            out[node.name] = (':c%s(%s)' % (node.name, ', '.join(seg(b) for b in node.bases))).encode()
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            out[node.name] = (':d(%s)' % ast.unparse(node.args)).encode()
        elif isinstance(node, ast.Import):
            for a in node.names:
                out[(a.asname or a.name).split('.')[0]] = (':p' + a.name).encode()
        elif isinstance(node, ast.ImportFrom):
            for a in node.names:
                out[a.asname or a.name] = (':f%s%s %s' % ('.' * node.level, node.module or '', a.name)).encode()
        elif isinstance(node, ast.Assign):
            for t in node.targets:
                if isinstance(t, ast.Name):
                    out[t.id] = (':n%d;%s' % (node.lineno, seg(node.value)[:200])).encode()
    return out


def build_records(root):
    recs = []
    for path in sorted(glob.glob(os.path.join(root, '*.py'))):
        try:
            with open(path, encoding='utf-8') as f:
                text = f.read()
            tree = ast.parse(text)
        except (SyntaxError, UnicodeDecodeError):
            continue
        loc = location.CreateFromName(path)
        r = bf.CBlockFact(bf.BlockFactKey(loc, '', ':p', loc, ''), b'', 2.0, False)
        r.type_equivs = names_of(tree, text)
        recs.append(r)
    return recs


def best_of(repeat, fn):
    best = None
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        dt = time.perf_counter() - t
        best = dt if best is None or dt < best else best
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--root', default='/usr/lib/python3.11')
    ap.add_argument('--repeat', type=int, default=5)
    args = ap.parse_args()
    recs = build_records(args.root)
    ser = bf.CBlockFactSerializer()
    datas = [ser.WriteBlockFact(r) for r in recs]
    pickles = [pickle.dumps((r.scope_ibytes, r.type_equivs, r._domains, r.inst_type_equivs, r._inst_domains,
                             r.does_not_exist), pickle.HIGHEST_PROTOCOL) for r in recs]
    keys = [r.key for r in recs]
    read = _bfimporter.ser
    n = len(recs)

    t_write = best_of(args.repeat, lambda: [ser.WriteBlockFact(r) for r in recs])
    t_read = best_of(args.repeat, lambda: [read(ser, 'ReadBlockFact', k, 2.0, False, d) for k, d in zip(keys, datas)])
    t_pdump = best_of(args.repeat, lambda: [pickle.dumps((r.scope_ibytes, r.type_equivs, r._domains,
                                                          r.inst_type_equivs, r._inst_domains, r.does_not_exist),
                                                         pickle.HIGHEST_PROTOCOL) for r in recs])
    t_pload = best_of(args.repeat, lambda: [pickle.loads(p) for p in pickles])
    names = sum(len(r.type_equivs) for r in recs)
    print('%d records, %d names' % (n, names))
    print('write: blockfact %8.0f rec/s   pickle %8.0f rec/s   ratio %.2f' % (n / t_write, n / t_pdump,
                                                                            t_pdump / t_write))
    print('read:  blockfact %8.0f rec/s   pickle %8.0f rec/s   ratio %.2f' % (n / t_read, n / t_pload,
                                                                            t_pload / t_read))
    print('bytes per record: blockfact %.0f   pickle %.0f' % (sum(map(len, datas)) / n, sum(map(len, pickles)) / n))


if __name__ == '__main__':
    main()
