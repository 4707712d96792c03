"""Tokens per second of tervan._quickreach against the standard library's tokenize.

Tokenizes every .py file of the interpreter's standard library (default
/usr/lib/python3.11) with:
  - tervan._quickreach.Tokenize (f-strings whole, and split),
  - a CStringTokenizer walk that reads positions and ids only (no str per token),
  - tokenize.generate_tokens of this interpreter (3.11) and, in a subprocess,
    of every Python 3.12+ found under /root/.pyenv/versions (or given with --python),
and prints tokens per second of each and the ratio of ours to each tokenize;
last, the MB/s of a few 1 MB texts made of long brace, backslash and quote runs.

Run:  python3 bench/bench_tokenize.py [--root DIR] [--repeat N] [--python EXE ...]
(the build tree must be importable: it is added to sys.path from build/py).
"""
import argparse
import glob
import io
import json
import os
import subprocess
import sys
import time
import tokenize

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.environ.get("TV_PYTREE", os.path.join(os.path.dirname(HERE), "build", "py")))

import tervan._quickreach as qr  # noqa: E402

# Times tokenize.generate_tokens over the given texts; runs in this interpreter
# and, as a script, in the newer ones.
STD_BENCH = r"""
import io, json, sys, time, tokenize

def run_std(texts, repeat):
    best, count = None, 0
    for _ in range(repeat):
        n = 0
        t0 = time.perf_counter()
        for text in texts:
            for _tok in tokenize.generate_tokens(io.StringIO(text).readline):
                n += 1
        dt = time.perf_counter() - t0
        count = n
        best = dt if best is None else min(best, dt)
    return count, best
"""
STD_MAIN = STD_BENCH + r"""
if True:
    args = json.load(sys.stdin)
    texts = []
    for path in args["paths"]:
        try:
            with tokenize.open(path) as fh:
                texts.append(fh.read())
        except (SyntaxError, UnicodeDecodeError):
            pass
    ok = []
    for text in texts:   # keep the texts this tokenizer accepts
        try:
            for _ in tokenize.generate_tokens(io.StringIO(text).readline):
                pass
            ok.append(text)
        except Exception:
            pass
    n, dt = run_std(ok, args["repeat"])
    print(json.dumps({"version": sys.version.split()[0], "tokens": n, "seconds": dt, "files": len(ok)}))
"""
exec(STD_BENCH)


def load_texts(root):
    paths, texts = [], []
    for d, _, files in os.walk(root):
        for f in sorted(files):
            if f.endswith(".py"):
                p = os.path.join(d, f)
                try:
                    with tokenize.open(p) as fh:
                        text = fh.read()
                except (SyntaxError, UnicodeDecodeError):
                    continue
                try:
                    for _ in tokenize.generate_tokens(io.StringIO(text).readline):
                        pass
                except Exception:
                    continue
                paths.append(p)
                texts.append(text)
    return paths, texts


def best_of(repeat, fn):
    best, count = None, 0
    for _ in range(repeat):
        t0 = time.perf_counter()
        count = fn()
        dt = time.perf_counter() - t0
        best = dt if best is None else min(best, dt)
    return count, best


def ours_tokenize(texts, split):
    def fn():
        n = 0
        for text in texts:
            n += len(qr.Tokenize(text, None, None, split))
        return n
    return fn


def ours_walk(texts):
    def fn():
        n = 0
        tok = qr.CStringTokenizer(None)
        for text in texts:
            tok.InitWith(text)
            while not tok.fDone:
                n += 1
                tok.Next()
        return n
    return fn


# Texts of about 1 MB built to hit the scans' backward runs (braces, backslashes,
# quotes): their rate must stay near that of ordinary code; a scan that counts a
# run back from every byte of it would drop by orders of magnitude here.
def worst_case_texts(size=1_000_000):
    return [
        ("f-string literal of doubled braces", "f'" + "{" * size + "'"),
        ("format spec of doubled braces", "f'{x:" + "{" * size + "}'"),
        ("string of escaped quotes", "'" + "\\'" * (size // 2) + "'"),
        ("triple-quoted string of backslashes", "'''" + "\\" * size + "'''"),
        ("f-string literal of escaped quotes", "f'" + "\\'" * (size // 2) + "'"),
    ]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--root", default="/usr/lib/python3.11")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--python", action="append", default=None,
                    help="another interpreter whose tokenize to time (default: every 3.12+ found)")
    args = ap.parse_args()

    paths, texts = load_texts(args.root)
    mb = sum(len(t.encode()) for t in texts) / 1e6
    print(f"{len(texts)} files, {mb:.1f} MB of source under {args.root}; best of {args.repeat}")

    rows = []
    n, dt = best_of(args.repeat, ours_tokenize(texts, False))
    rows.append(("quickreach Tokenize", n, dt))
    ours_rate = n / dt
    n, dt = best_of(args.repeat, ours_tokenize(texts, True))
    rows.append(("quickreach Tokenize, split f-strings", n, dt))
    n, dt = best_of(args.repeat, ours_walk(texts))
    rows.append(("quickreach CStringTokenizer walk", n, dt))

    refs = []
    n, dt = run_std(texts, args.repeat)
    refs.append((f"tokenize {sys.version.split()[0]}", n, dt))
    others = args.python if args.python is not None else sorted(
        glob.glob("/root/.pyenv/versions/3.1[2-9]*/bin/python3"))
    for exe in others:
        r = subprocess.run([exe, "-c", STD_MAIN], input=json.dumps({"paths": paths, "repeat": args.repeat}),
                           capture_output=True, text=True)
        if r.returncode != 0:
            print(f"  ({exe}: failed: {r.stderr.strip().splitlines()[-1:]})")
            continue
        res = json.loads(r.stdout)
        refs.append((f"tokenize {res['version']} ({res['files']} files)", res["tokens"], res["seconds"]))

    width = max(len(name) for name, _, _ in rows + refs)
    print(f"{'':{width}}  {'tokens':>10}  {'seconds':>8}  {'tokens/s':>12}")
    for name, n, dt in rows + refs:
        print(f"{name:{width}}  {n:>10}  {dt:>8.3f}  {n / dt:>12,.0f}")
    for name, n, dt in refs:
        print(f"ratio quickreach Tokenize / {name}: {ours_rate / (n / dt):.1f}x")

    print(f"worst-case texts (split f-strings), MB/s; whole standard library: {mb / rows[1][2]:,.1f} MB/s")
    for name, text in worst_case_texts():
        _, dt = best_of(args.repeat, lambda: len(qr.Tokenize(text, None, None, True)))
        print(f"  {name:{width - 2}}  {len(text.encode()) / 1e6 / dt:>12,.1f}")


if __name__ == "__main__":
    main()
