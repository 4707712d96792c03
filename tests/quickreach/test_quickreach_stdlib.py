"""The tokenizer on real code: the interpreter's own standard library.

Compared with the standard library's `tokenize` module on every file both can
read. Deliberate differences, normalised before comparing:
  - line breaks, INDENT/DEDENT/ENDMARKER and backslash continuations are not
    compared (our tokenizer reports every line break as NEWLINE, no
    indentation tokens, and the backslash as a token of its own);
  - a comment includes its line break here;
  - there is no token "@=": it reads as "@" followed by "=";
  - split f-strings (compared with the `tokenize` of Python 3.12+ where one is
    installed): 3.12 shows a doubled brace in literal text as one brace and
    ends the FSTRING_MIDDLE there, and yields empty FSTRING_MIDDLE tokens; our
    FSTRING_MIDDLE keeps the doubled braces and never is empty.
"""
import glob
import io
import json
import os
import subprocess
import sys
import tokenize

import pytest

import tervan._quickreach as qr

STDLIB = "/usr/lib/python3.11"
BLANKS = b" \t\x0b\x0c"
KINDS = {1: "NAME", 2: "NUMBER", 3: "STRING", 202: "COMMENT", 61: "FSTRING_START", 62: "FSTRING_MIDDLE",
         63: "FSTRING_END"}


def stdlib_files():
    out = []
    for d, _, files in os.walk(STDLIB):
        out.extend(os.path.join(d, f) for f in files if f.endswith(".py"))
    return sorted(out)


def read_text(path):
    try:
        with tokenize.open(path) as fh:
            return fh.read()
    except (SyntaxError, UnicodeDecodeError):
        return None


def ours(text, split):
    st, ids = [], []
    toks = qr.Tokenize(text, st, ids, split)
    data = text.encode()
    char_at = None
    if len(data) != len(text):
        # UTF-8 offset -> character offset, built in one pass.
        char_at, pos = {}, 0
        for ci, ch in enumerate(text):
            char_at[pos] = ci
            pos += len(ch.encode())
        char_at[pos] = len(text)
    out = []
    for t, s, i in zip(toks, st, ids):
        if i in (4, 203):
            continue
        kind = KINDS.get(i, "OP" if 7 <= i <= 59 else "ERRORTOKEN")
        if kind == "FSTRING_MIDDLE":
            t = t.replace("{{", "{").replace("}}", "}")
        out.append((kind, s if char_at is None else char_at[s], t.rstrip("\r\n") if i == 202 else t))
    return out


# Tokens of the standard library's tokenizer, normalised; the same source
# runs in this interpreter and, for the newer tokenizer, in a subprocess.
STD_SOURCE = r"""
import io, token, tokenize

KEEP = {"NAME", "NUMBER", "STRING", "OP", "COMMENT", "ERRORTOKEN", "FSTRING_START", "FSTRING_MIDDLE", "FSTRING_END"}


def std_tokens_of(path):
    try:
        with tokenize.open(path) as fh:
            text = fh.read()
        starts = [0]
        for line in io.StringIO(text).readlines():
            starts.append(starts[-1] + len(line))
        out = []
        for tk in tokenize.generate_tokens(io.StringIO(text).readline):
            kind = token.tok_name[tk.type]
            if kind not in KEEP:
                continue
            pos = starts[tk.start[0] - 1] + tk.start[1]
            if kind == "OP" and tk.string == "@=":
                out += [("OP", pos, "@"), ("OP", pos + 1, "=")]
            elif kind == "FSTRING_MIDDLE" and out and out[-1][0] == "FSTRING_MIDDLE":
                out[-1] = ("FSTRING_MIDDLE", out[-1][1], out[-1][2] + tk.string)
            elif not (kind == "FSTRING_MIDDLE" and tk.string == ""):
                out.append((kind, pos, tk.string))
    except Exception:
        return None
    return out
"""
exec(STD_SOURCE)

STD_DUMP = STD_SOURCE + r"""
import json, sys
res = {p: std_tokens_of(p) for p in json.load(sys.stdin)}
sys.stdout.write(json.dumps({p: t for p, t in res.items() if t is not None}))
"""


def std_tokens(python, paths):
    # Under the sanitizer run (runtime preloaded) the reference tokens come
    # from a plain interpreter: the standard tokenize needs no checking there.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    if python is None and "LD_PRELOAD" in os.environ:
        python = sys.executable
    if python is None:
        return {p: t for p in paths if (t := std_tokens_of(p)) is not None}
    r = subprocess.run([python, "-c", STD_DUMP], input=json.dumps(paths), capture_output=True, text=True,
                       timeout=600, env=env)
    assert r.returncode == 0, r.stderr
    return {p: [tuple(t) for t in toks] for p, toks in json.loads(r.stdout).items()}


def first_difference(a, b):
    for k, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return k, x, y
    return len(a), a[len(b):len(b) + 1], b[len(a):len(a) + 1]


def test_every_stdlib_file_tokenizes_covering_its_text():
    """Raw bytes, both modes: tokens are in order, inside the text, and only blanks lie between them."""
    files = stdlib_files()
    assert len(files) > 300
    for path in files:
        with open(path, "rb") as fh:
            data = fh.read()
        for split in (False, True):
            tok = qr.CStringTokenizer(data, split)
            pos = 0
            while not tok.fDone:
                s, e = tok.fStartPos, tok.fEndPos
                assert pos <= s < e <= len(data), (path, split, pos, s, e)
                assert data[pos:s].strip(BLANKS) == b"", (path, split, s)
                pos = e
                tok.Next()
            assert data[pos:].strip(BLANKS) == b"", (path, split, pos)


def test_agrees_with_stdlib_tokenize():
    paths = stdlib_files()
    std = std_tokens(None, paths)
    assert len(std) > 300
    bad = []
    for path, expected in std.items():
        got = ours(read_text(path), False)
        if got != expected:
            bad.append((path, first_difference(got, expected)))
    assert bad == []


NEWER = sorted(glob.glob("/root/.pyenv/versions/3.1[2-9]*/bin/python3"))


@pytest.mark.skipif(not NEWER, reason="no Python 3.12+ installed")
def test_split_fstrings_agree_with_newer_tokenize():
    paths = [p for p in stdlib_files() if (t := read_text(p)) is not None and ("f'" in t or 'f"' in t)]
    std = std_tokens(NEWER[0], paths)
    assert len(std) > 100
    bad = []
    for path, expected in std.items():
        got = ours(read_text(path), True)
        if got != expected:
            bad.append((path, first_difference(got, expected)))
    assert bad == []
