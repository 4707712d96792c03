"""Logical lines parsed per second: tervan.treeprobe's grammar parser against ast.parse.

Over every .py file of the interpreter's standard library (default
/usr/lib/python3.11) that ast.parse accepts, the files are first split into
statement spans (not timed), then measured:
  - parse: CPGenAnalyzerImpl.ParseToNode of every span (special cases, synthetic
    context tokens, the grammar parser, the node factory) and the release of
    every tree to the free lists;
  - analyze: AnalyzeSingleLogical of every span (parse, walks, embedded
    expressions, release), the road a span takes through the engine;
  - ast.parse of the same files (source text to AST, the interpreter's own
    parser),
and prints logical lines per second of each (ast.parse over the same number of
logical lines) and the ratios.

Run:  python3 bench/bench_treeprobe_parse.py [--root DIR] [--repeat N]
(the build tree must be importable: it is added to sys.path from build/py).
"""
import argparse
import ast
import io
import os
import sys
import time
import tokenize

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.environ.get("TV_PYTREE", os.path.join(os.path.dirname(HERE), "build", "py")))

import syntaxshed.stmtspan as splitter  # noqa: E402
import tervan.quickgrammar as quickgrammar  # noqa: E402
import tervan.stmtspan  # noqa: E402,F401  (registers the span factory)
import tervan.treeprobe as treeprobe  # noqa: E402


def load(root):
    texts = []
    for d, dirs, files in os.walk(root):
        dirs.sort()
        for f in sorted(files):
            if not f.endswith(".py"):
                continue
            try:
                with tokenize.open(os.path.join(d, f)) as fh:
                    text = fh.read()
                ast.parse(text)
            except (SyntaxError, UnicodeDecodeError, ValueError):
                continue
            texts.append(text)
    return texts


def best_of(repeat, fn):
    best = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        dt = time.perf_counter() - t0
        best = dt if best is None else min(best, dt)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default="/usr/lib/python3.11")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    texts = load(args.root)
    parser = splitter.CreateStmtSpanParser()
    spans = []
    for text in texts:
        spans.extend(parser.GetStmtSpanList(io.StringIO(text).readline, 0))
    spans = [s for s in spans if s.fToks]
    analyzer = treeprobe.CPGenAnalyzerImpl((3, 11, 4))
    release = treeprobe.FinishedWithNode
    failures = [0]

    def parse_all():
        parse = analyzer.ParseToNode
        failures[0] = 0
        for s in spans:
            try:
                node = parse(s, False)
            except quickgrammar.ParseError:
                failures[0] += 1
                continue
            if node is not None:
                release(node)

    def analyze_all():
        for s in spans:
            s.SetParsed(False)
        t0 = time.perf_counter()
        for s in spans:
            analyzer.AnalyzeSingleLogical(s, False)
        return time.perf_counter() - t0

    def ast_all():
        for text in texts:
            ast.parse(text)

    n = len(spans)
    t_parse = best_of(args.repeat, parse_all)
    t_analyze = min(analyze_all() for _ in range(args.repeat))
    t_ast = best_of(args.repeat, ast_all)
    print("%d files, %d logical lines (%d rejected by the grammar parser)" % (len(texts), n, failures[0]))
    print("treeprobe parse      %8.3f s  %10.0f lines/s" % (t_parse, n / t_parse))
    print("treeprobe analyze    %8.3f s  %10.0f lines/s" % (t_analyze, n / t_analyze))
    print("ast.parse            %8.3f s  %10.0f lines/s" % (t_ast, n / t_ast))
    print("parse / ast.parse    %8.2fx" % (t_ast / t_parse))
    print("analyze / ast.parse  %8.2fx" % (t_ast / t_analyze))


if __name__ == "__main__":
    main()
