"""Scope naming per second: tervan.blocktextstore's change finder against
ast.parse plus a walk that collects the same names.

Over every .py file of the interpreter's standard library (default
/usr/lib/python3.11) that ast parses, measures in one run:
  - whole-list naming: CChangeFinder.FindChanges on a freshly split file
    (every span gets its scope name, every class and def its indexed local
    name), over spans split beforehand; and the whole road of a first read
    through the span cache tervan.spanstore.CStmtSpanCache (split + naming);
  - one-line edits: one statement span of each file replaced by a new span of
    the same text (what the host does when a line is retyped), FindChanges with
    the added and the removed span, then back again; and SetText of the span
    cache with the edited text (re-split, diff and naming);
  - the baseline: ast.parse of the file and a walk that collects the indexed
    full name of every class and def (the same names), once per file for the
    whole-file figure and once per edit for the edit figure.
Prints files/s, logical lines/s and edits/s of each, and the ratios.

Run:  python3 bench/bench_blocktextstore.py [--root DIR] [--repeat N]
(the build tree must be importable: it is added to sys.path from build/py).
"""
import argparse
import ast
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.environ.get("TV_PYTREE", os.path.join(os.path.dirname(HERE), "build", "py")))

import tervan.blocktextstore as bts  # noqa: E402
import tervan.stmtspan as ss  # noqa: E402
from tervan import spanstore  # noqa: E402

DEFS = (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)


def load_texts(root):
    texts = []
    for d, dirs, files in os.walk(root):
        dirs.sort()
        for f in sorted(files):
            if not f.endswith(".py"):
                continue
            with open(os.path.join(d, f), "rb") as fh:
                text = fh.read()
            try:
                ast.parse(text)
            except (SyntaxError, ValueError):
                continue
            texts.append(text)
    return texts


def best_of(repeat, fn, setup=None):
    best, result = None, None
    for _ in range(repeat):
        if setup:
            setup()
        t0 = time.perf_counter()
        result = fn()
        dt = time.perf_counter() - t0
        best = dt if best is None else min(best, dt)
    return result, best


def ast_names(text):
    """The indexed full names of every class and def of a file, by ast."""
    names = []

    def walk(node, parent, counts):
        for child in ast.iter_child_nodes(node):
            if isinstance(child, DEFS):
                key = child.name
                n = counts.get(key, -1) + 1
                counts[key] = n
                leaf = "%s|%d|" % (child.name, n)
                full = parent + "." + leaf if parent else leaf
                names.append(full)
                walk(child, full, {})
            else:
                walk(child, parent, counts)

    walk(ast.parse(text), "", {})
    return names


def run_ast(texts):
    return sum(len(ast_names(t)) for t in texts)


def unnamed(split):
    """Puts back the names the splitter gave (no scope names, bare local
    names of class and def spans)."""
    bare = [[(s, s.fLocalScopeName) for s in lst] for lst in split]

    def reset():
        for pairs in bare:
            for s, local in pairs:
                s.SetScopeName(None)
                s.SetLocalScopeName(local)
    return reset


def run_whole_list(split):
    n = 0
    for lst in split:
        r = bts.CChangeFinder(lst).FindChanges(list(lst), [])
        n += len(r[1]) + len(r[2])
    return n


def run_first_read(texts):
    n = 0
    for t in texts:
        n += len(spanstore.CStmtSpanCache(t)._fLogicalList)
    return n


def edit_sites(texts):
    """Per file: (named span list, index of a statement span in the middle,
    a new span of the same text)."""
    sites = []
    for t in texts:
        lst = ss.LogicalsForText(t)
        fresh = ss.LogicalsForText(t)
        bts.CChangeFinder(lst).FindChanges(list(lst), [])
        code = [i for i, s in enumerate(lst) if not ss.IsWhitespaceLogical(s) and s.fLineCount == 1]
        if code:
            i = code[len(code) // 2]
            sites.append((lst, i, fresh[i]))
    return sites


def run_edits(sites):
    n = 0
    for lst, i, other in sites:
        finder = bts.CChangeFinder(lst)
        for _ in range(2):
            old = lst[i]
            lst[i] = other
            finder.FindChanges([other], [old])
            other = old
            n += 1
    return n


def run_ast_edits(texts):
    n = 0
    for t in texts:
        for _ in range(2):
            ast_names(t)
            n += 1
    return n


def set_text_sites(texts):
    sites = []
    for t in texts:
        lines = t.split(b"\n")
        k = len(lines) // 2
        edited = b"\n".join(lines[:k] + [lines[k] + b"  # edited"] + lines[k + 1:])
        sites.append((spanstore.CStmtSpanCache(t), t, edited))
    return sites


def run_set_text(sites):
    n = 0
    for cache, t, edited in sites:
        cache.SetText(edited)
        cache.SetText(t)
        n += 2
    return n


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--root", default="/usr/lib/python3.11")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    texts = load_texts(args.root)
    split = [ss.LogicalsForText(t) for t in texts]
    nlines = sum(len(lst) for lst in split)
    print(f"{len(texts)} files, {sum(map(len, texts)) / 1e6:.1f} MB, {nlines} logical lines under {args.root}"
          f" (best of {args.repeat})")

    ndefs, t_whole = best_of(args.repeat, lambda: run_whole_list(split), unnamed(split))
    _, t_first = best_of(args.repeat, lambda: run_first_read(texts))
    ndefs_ast, t_ast = best_of(args.repeat, lambda: run_ast(texts))
    print(f"Whole-file naming ({ndefs} class and def scopes; ast finds {ndefs_ast}):")
    for name, t in [("CChangeFinder whole-list FindChanges (spans split before)", t_whole),
                    ("CStmtSpanCache first read (split + naming)", t_first),
                    ("ast.parse + walk collecting the same names", t_ast)]:
        print(f"  {name:58s} {t:7.3f} s {len(texts) / t:9,.0f} files/s {nlines / t:11,.0f} lines/s")
    print(f"  finder vs ast: {t_ast / t_whole:.1f}x faster; first read vs ast: {t_ast / t_first:.1f}x faster")

    sites = edit_sites(texts)
    nedits, t_edit = best_of(args.repeat, lambda: run_edits(sites))
    st_sites = set_text_sites(texts)
    nst, t_st = best_of(args.repeat, lambda: run_set_text(st_sites))
    nast, t_ast_edit = best_of(args.repeat, lambda: run_ast_edits(texts))
    print("One-line edits (one statement span replaced, and back):")
    for name, n, t in [("CChangeFinder FindChanges([new], [old])", nedits, t_edit),
                       ("CStmtSpanCache.SetText (re-split + diff + naming)", nst, t_st),
                       ("ast.parse + walk of the whole file per edit", nast, t_ast_edit)]:
        print(f"  {name:58s} {t:7.3f} s {n / t:11,.0f} edits/s")
    print(f"  finder vs ast: {(nedits / t_edit) / (nast / t_ast_edit):.0f}x more edits/s;"
          f" SetText vs ast: {(nst / t_st) / (nast / t_ast_edit):.1f}x")


if __name__ == "__main__":
    main()
