"""Logical lines walked per second: tervan.treeprobe's CNodeWalker against an
ast.NodeVisitor that collects bound and read names.

Over every .py file of the interpreter's standard library (default
/usr/lib/python3.11) that ast.parse accepts, the files are split into statement
spans (not timed); then, file by file, the spans are parsed into node trees
(timed apart as "parse") and CNodeWalker.Walk runs over every tree (timed as
"walk"), then CTypeHintWalker.Walk, as the analyzer runs it (timed apart);
the trees go back to the free lists untimed. For comparison, in the
same run, the same files are parsed with ast.parse (timed apart) and a
NodeVisitor that records every bound and read name (assignment and loop
targets, imports, def and class names, loaded names) walks the trees (timed).
Both walks are reported per logical line of the spans, so the numbers compare
the same source.

Run:  python3 bench/bench_treeprobe_walk.py [--root DIR] [--repeat N]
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


class NameCollector(ast.NodeVisitor):
    """Bound and read names of a module, the facts the node walker records."""

    def __init__(self):
        self.bound = []
        self.read = []

    def visit_Name(self, node):
        (self.read if isinstance(node.ctx, ast.Load) else self.bound).append(node.id)

    def visit_FunctionDef(self, node):
        self.bound.append(node.name)
        self.generic_visit(node)

    visit_AsyncFunctionDef = visit_FunctionDef
    visit_ClassDef = visit_FunctionDef

    def visit_alias(self, node):
        self.bound.append(node.asname or node.name.split(".")[0])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default="/usr/lib/python3.11")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    texts = load(args.root)
    parser = splitter.CreateStmtSpanParser()
    files = []
    for text in texts:
        spans = [s for s in parser.GetStmtSpanList(io.StringIO(text).readline, 0) if s.fToks]
        files.append(spans)
    n = sum(len(spans) for spans in files)
    analyzer = treeprobe.CPGenAnalyzerImpl((3, 11, 4))
    walker = treeprobe.CNodeWalker((3, 11, 4))
    release = treeprobe.FinishedWithNode
    parse = analyzer.ParseToNode
    walk = walker.Walk
    hint_walk = treeprobe.CTypeHintWalker((3, 11, 4), "Python-Grammar-3.8", walker).Walk
    rejected = [0]

    def treeprobe_run():
        t_parse = t_walk = t_hints = 0.0
        rejected[0] = 0
        for spans in files:
            for s in spans:
                s.ClearDerivedInfo()
            t0 = time.perf_counter()
            trees = []
            for s in spans:
                try:
                    node = parse(s, False)
                except quickgrammar.ParseError:
                    rejected[0] += 1
                    continue
                if node is not None:
                    trees.append((node, s))
            t1 = time.perf_counter()
            for node, s in trees:
                walk(node, s)
            t2 = time.perf_counter()
            for node, s in trees:
                hint_walk(node, s, False)
            t3 = time.perf_counter()
            for node, _ in trees:
                release(node)
            t_parse += t1 - t0
            t_walk += t2 - t1
            t_hints += t3 - t2
        return t_parse, t_walk, t_hints

    def ast_run():
        t0 = time.perf_counter()
        trees = [ast.parse(text) for text in texts]
        t1 = time.perf_counter()
        for tree in trees:
            NameCollector().visit(tree)
        t2 = time.perf_counter()
        return t1 - t0, t2 - t1

    tp_runs = [treeprobe_run() for _ in range(args.repeat)]
    ast_runs = [ast_run() for _ in range(args.repeat)]
    t_parse = min(r[0] for r in tp_runs)
    t_walk = min(r[1] for r in tp_runs)
    t_hints = min(r[2] for r in tp_runs)
    t_ast_parse = min(r[0] for r in ast_runs)
    t_ast_walk = min(r[1] for r in ast_runs)
    print("%d files, %d logical lines (%d rejected by the grammar parser)" % (len(texts), n, rejected[0]))
    print("treeprobe parse          %8.3f s  %10.0f lines/s" % (t_parse, n / t_parse))
    print("CNodeWalker.Walk         %8.3f s  %10.0f lines/s" % (t_walk, n / t_walk))
    print("CTypeHintWalker.Walk     %8.3f s  %10.0f lines/s" % (t_hints, n / t_hints))
    print("ast.parse                %8.3f s  %10.0f lines/s" % (t_ast_parse, n / t_ast_parse))
    print("ast.NodeVisitor (names)  %8.3f s  %10.0f lines/s" % (t_ast_walk, n / t_ast_walk))
    print("walk / NodeVisitor       %8.2fx" % (t_ast_walk / t_walk))


if __name__ == "__main__":
    main()
