"""Literal values of real code: the `__all__` displays of the standard library.

Texts: for every top-level module of the standard library (default
/usr/lib/python3.11) whose `__all__` is assigned one list or tuple display of
string literals, the source text of that display. Per round, every text is
  - finder: parsed (ParseTextToNode, kept out of the timing) and evaluated
    with the value finder's FindValuesFromNode;
  - strings: read with GetLiteralStringSeqFromParseNode from the same nodes;
  - parse+finder: ParseTextToNode and FindValuesFromNode, from the text;
against ast.literal_eval of the text (which parses and evaluates). Prints
texts per second of each and the ratios to ast.literal_eval; results are
checked to be equal first.

Run:  python3 bench/bench_constfinder.py [--root DIR] [--rounds N]
"""
import argparse
import ast
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.environ.get("TV_PYTREE", os.path.join(os.path.dirname(HERE), "build", "py")))

import singleton  # noqa: E402
from tervan import constfinder as cf  # noqa: E402
from tervan import deducecore as dc  # noqa: E402
from vornbase import analysis, location  # noqa: E402


def all_displays(root):
    found = []
    for name in sorted(os.listdir(root)):
        if not name.endswith('.py'):
            continue
        try:
            with open(os.path.join(root, name), encoding='utf-8') as f:
                source = f.read()
            tree = ast.parse(source)
        except (SyntaxError, UnicodeDecodeError, ValueError):
            continue
        for stmt in tree.body:
            if (isinstance(stmt, ast.Assign) and len(stmt.targets) == 1 and isinstance(stmt.targets[0], ast.Name)
                    and stmt.targets[0].id == '__all__' and isinstance(stmt.value, (ast.List, ast.Tuple))
                    and all(isinstance(e, ast.Constant) and isinstance(e.value, str) for e in stmt.value.elts)):
                text = ast.get_source_segment(source, stmt.value)
                if text.startswith(('[', '(')):
                    found.append(text)
    return found


def rate(fn, items, rounds):
    best = None
    for _ in range(rounds):
        t0 = time.perf_counter()
        for item in items:
            fn(item)
        dt = time.perf_counter() - t0
        best = dt if best is None else min(best, dt)
    return len(items) / best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--root', default='/usr/lib/python3.11')
    ap.add_argument('--rounds', type=int, default=20)
    args = ap.parse_args()

    mgr = analysis.CAnalysisManager()
    singleton.GetSingletons().fAnalysisMgr = mgr
    engine = dc.CDeduceCore(mgr)
    vf = cf.ValueFinder(engine)
    ctx = engine.NewContext()
    loc = location.CreateFromUrl('file:///tmp/bench_constfinder.py')

    texts = all_displays(args.root)
    nodes = [cf.ParseTextToNode(t) for t in texts]
    for text, node in zip(texts, nodes):
        expected = ast.literal_eval(text)
        assert vf.FindValuesFromNode(node, loc, '', ctx) == [expected], text[:60]
        assert cf.GetLiteralStringSeqFromParseNode(node) == expected, text[:60]
    n_strings = sum(len(ast.literal_eval(t)) for t in texts)
    print('%d __all__ displays, %d strings, %d bytes of text' % (len(texts), n_strings,
                                                                  sum(len(t) for t in texts)))

    lit = rate(ast.literal_eval, texts, args.rounds)
    finder = rate(lambda n: vf.FindValuesFromNode(n, loc, '', ctx), nodes, args.rounds)
    strings = rate(cf.GetLiteralStringSeqFromParseNode, nodes, args.rounds)
    both = rate(lambda t: vf.FindValuesFromNode(cf.ParseTextToNode(t), loc, '', ctx), texts, args.rounds)
    print('ast.literal_eval (parse + evaluate)   %10.0f texts/s' % lit)
    print('FindValuesFromNode (parsed nodes)     %10.0f texts/s  %.2fx literal_eval' % (finder, finder / lit))
    print('GetLiteralStringSeqFromParseNode      %10.0f texts/s  %.2fx literal_eval' % (strings, strings / lit))
    print('ParseTextToNode + FindValuesFromNode  %10.0f texts/s  %.2fx literal_eval' % (both, both / lit))


if __name__ == '__main__':
    main()
