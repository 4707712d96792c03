"""Logical lines per second: tervan.stmtspan against the standard library's tokenize.

Over every .py file of the interpreter's standard library (default
/usr/lib/python3.11), measures:
  - LogicalsForText: tokenize + split into logical lines + build every
    CStmtSpan (token conversion, f-string joins, nested spans, line types),
    the whole road a file takes into the engine;
  - the splitter alone, with a factory that only returns its arguments;
  - tokenize.generate_tokens of this interpreter, tokens only (no spans),
and prints logical lines per second of each (the tokenize figure counts the
same number of logical lines over its time) and the ratios.

Run:  python3 bench/bench_stmtspan.py [--root DIR] [--repeat N]
(the build tree must be importable: it is added to sys.path from build/py).
"""
import argparse
import io
import os
import sys
import time
import tokenize

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.environ.get("TV_PYTREE", os.path.join(os.path.dirname(HERE), "build", "py")))

import tervan.stmtspan as ss  # noqa: E402
import syntaxshed.stmtspan as splitter  # noqa: E402


def load_texts(root):
    texts = []
    for d, dirs, files in os.walk(root):
        dirs.sort()
        for f in sorted(files):
            if not f.endswith(".py"):
                continue
            try:
                with tokenize.open(os.path.join(d, f)) as fh:
                    text = fh.read()
                for _ in tokenize.generate_tokens(io.StringIO(text).readline):
                    pass
            except (SyntaxError, UnicodeDecodeError, tokenize.TokenError, IndentationError):
                continue
            texts.append(text)
    return texts


def best_of(repeat, fn):
    best, result = None, None
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        dt = time.perf_counter() - t0
        best = dt if best is None else min(best, dt)
    return result, best


def run_spans(texts):
    n = 0
    for text in texts:
        n += len(ss.LogicalsForText(text, 1))
    return n


def run_split_only(texts):
    def factory(*args):
        return args

    splitter.SetLogicalCreateFunction(factory)
    try:
        n = 0
        for text in texts:
            parser = splitter.CreateStmtSpanParser(copy_strings=True, skip_whitespace_lines=False,
                                                   remove_comments=False)
            n += len(parser.GetStmtSpanList(io.BytesIO(text.encode()).readline, 1))
        return n
    finally:
        splitter.SetLogicalCreateFunction(ss.CreateLogical)


def run_tokenize(texts):
    n = 0
    for text in texts:
        for _ in tokenize.generate_tokens(io.StringIO(text).readline):
            n += 1
    return n


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--root", default="/usr/lib/python3.11")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    texts = load_texts(args.root)
    nbytes = sum(len(t.encode()) for t in texts)
    print(f"{len(texts)} files, {nbytes / 1e6:.1f} MB of source under {args.root}")
    lines, t_spans = best_of(args.repeat, lambda: run_spans(texts))
    lines2, t_split = best_of(args.repeat, lambda: run_split_only(texts))
    ntoks, t_tok = best_of(args.repeat, lambda: run_tokenize(texts))
    assert lines == lines2
    rows = [
        ("tervan.stmtspan LogicalsForText (tokenize+split+spans)", t_spans),
        ("syntaxshed.stmtspan splitter only (trivial factory)", t_split),
        (f"stdlib tokenize.generate_tokens ({ntoks} tokens, no spans)", t_tok),
    ]
    print(f"{lines} logical lines, best of {args.repeat}")
    for name, t in rows:
        print(f"  {name:62s} {t:7.3f} s  {lines / t:12,.0f} lines/s")
    print(f"  spans vs tokenize alone: {t_tok / t_spans:.1f}x faster;"
          f" splitter alone vs tokenize: {t_tok / t_split:.1f}x faster")


if __name__ == "__main__":
    main()
