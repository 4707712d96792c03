"""Logical lines per second through tervan.treeprobe's CTypeHintWalker, next
to CNodeWalker on the same trees.

Two corpora: every .py file of the interpreter's standard library (default
/usr/lib/python3.11) that ast.parse accepts, where few lines carry hints, and
a generated module in which every line carries an annotation or a type
comment (assignments, for and with headers, def headers with signature and
per-parameter comments). The files are split into statement spans and
parsed into node trees untimed; then CNodeWalker.Walk and
CTypeHintWalker.Walk each run over every tree (timed apart), as the
analyzer calls them. For the type comments the hint walker parses the hint
text itself, so that corpus times hint parsing as well. As a yardstick, the
same annotated corpus goes through ast.parse with type_comments=True and a
NodeVisitor that collects the annotations and type comments.

Run:  python3 bench/bench_treeprobe_hintwalk.py [--root DIR] [--repeat N]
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

HINTED = '''\
x{i}: int = {i}
items{i}: List[Dict[str, int]] = []
a{i}, b{i} = f()  # type: int, str
for k{i}, v{i} in pairs:  # type: str, Optional[int]
    pass
with open(p) as fh{i}:  # type: IO[str]
    pass
def f{i}(a: int, *, b: str = None, **kw: Any) -> None:
    pass
def g{i}(a, b):  # type: (List[int], Dict[str, bytes]) -> bool
    pass
def h{i}(a,  # type: int
         b=1,  # type: str
         ):
    # type: (...) -> None
    pass
'''


def load_stdlib(root):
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


class HintCollector(ast.NodeVisitor):
    def __init__(self):
        self.hints = []

    def visit_arg(self, node):
        if node.annotation is not None or node.type_comment:
            self.hints.append(node.arg)

    def visit_AnnAssign(self, node):
        self.hints.append(node.annotation)

    def generic_visit(self, node):
        if getattr(node, "type_comment", None):
            self.hints.append(node.type_comment)
        super().generic_visit(node)


def prepare(texts, analyzer):
    parser = splitter.CreateStmtSpanParser()
    trees = []
    for text in texts:
        first = False
        for s in parser.GetStmtSpanList(io.StringIO(text).readline, 0):
            if not s.fToks:
                continue
            try:
                node = analyzer.ParseToNode(s, False)
            except quickgrammar.ParseError:
                continue
            trees.append((node, s, first))
            first = s.fToks[0] == "def" and s.fToks[-1] == ":"
    return trees


def run(trees, repeat):
    node_walker = treeprobe.CNodeWalker((3, 11, 4))
    hint_walker = treeprobe.CTypeHintWalker((3, 11, 4), "Python-Grammar-3.8", node_walker)
    best_node = best_hint = float("inf")
    for _ in range(repeat):
        for _, s, _ in trees:
            s.ClearDerivedInfo()
        t0 = time.perf_counter()
        for node, s, _ in trees:
            node_walker.Walk(node, s)
        t1 = time.perf_counter()
        for node, s, first in trees:
            hint_walker.Walk(node, s, first)
        t2 = time.perf_counter()
        best_node = min(best_node, t1 - t0)
        best_hint = min(best_hint, t2 - t1)
    return best_node, best_hint


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default="/usr/lib/python3.11")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    analyzer = treeprobe.CPGenAnalyzerImpl((3, 11, 4))
    hinted = "".join(HINTED.format(i=i) for i in range(2000))

    for label, texts in (("standard library", load_stdlib(args.root)), ("annotated module", [hinted])):
        trees = prepare(texts, analyzer)
        saved = sys.stdout
        sys.stdout = io.StringIO()  # the visit-limit report of huge data tables
        try:
            t_node, t_hint = run(trees, args.repeat)
        finally:
            sys.stdout = saved
        n = len(trees)
        print("%s: %d logical lines" % (label, n))
        print("  CNodeWalker.Walk       %8.3f s  %10.0f lines/s" % (t_node, n / t_node))
        print("  CTypeHintWalker.Walk   %8.3f s  %10.0f lines/s" % (t_hint, n / t_hint))
        for node, _, _ in trees:
            if node is not None:
                treeprobe.FinishedWithNode(node)

    best = float("inf")
    for _ in range(args.repeat):
        t0 = time.perf_counter()
        HintCollector().visit(ast.parse(hinted, type_comments=True))
        best = min(best, time.perf_counter() - t0)
    n = len(hinted_trees := prepare([hinted], analyzer))
    for node, _, _ in hinted_trees:
        if node is not None:
            treeprobe.FinishedWithNode(node)
    print("ast.parse(type_comments=True) + hint visitor on the annotated module: %8.3f s  %10.0f lines/s"
          % (best, n / best))


if __name__ == "__main__":
    main()
