"""Typing in a large open file: the cost of one keystroke in the host's
statement-span cache (tervan.spanstore.CStmtSpanCache.SetText).

A file of --lines lines (default 50,000) is made from the interpreter's
standard library sources (default /usr/lib/python3.11), put in a file's span
cache as the editor does (SetText of the buffer's text), and then typed into,
one character per keystroke: a statement and a line break at a line in the
middle, then at the end of the file (--keys keystrokes each, default 200).
Measures in one run, in ms per keystroke (median, mean and max):
  - edit: SetText of the cache with the text after the keystroke;
  - whole: the same keystrokes on a cache that splits and compares the whole
    text at every edit (the road before edits were split apart);
  - fresh: SetText of the same text on a fresh cache (a first read: the whole
    text split and every span named), the floor of any whole-text road.
Checks at the end that the edited caches hold the spans a fresh read gives.

Run:  python3 bench/bench_spancache_typing.py [--root DIR] [--lines N] [--keys N]
(the build tree must be importable: it is added to sys.path from build/py,
or TV_PYTREE).
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.environ.get("TV_PYTREE", os.path.join(os.path.dirname(HERE), "build", "py")))

from screenkit import widgetglue  # noqa: E402
from tervan import spanstore  # noqa: E402
from vornbase import location  # noqa: E402


class WholeText(spanstore.CStmtSpanCache):
    """Splits and compares the whole text at every edit."""

    def _SplitEdit(self, new_text):
        return None


def make_text(root, lines):
    out = []
    for d, dirs, files in os.walk(root):
        dirs.sort()
        for f in sorted(files):
            if not f.endswith(".py"):
                continue
            try:
                with open(os.path.join(d, f), encoding="utf-8") as fh:
                    out.extend(fh.read().splitlines(True))
            except (UnicodeDecodeError, OSError):
                continue
            if len(out) >= lines:
                return "".join(out[:lines])
    return "".join(out)


def new_cache(cls, folder, name, text):
    cache = cls(None, location.CreateFromName(os.path.join(folder, name)), 300)
    cache.SetText(text)
    return cache


def keystrokes(text, at, typed):
    """The texts after each keystroke typing `typed` at offset `at`."""
    for i in range(1, len(typed) + 1):
        yield text[:at] + typed[:i] + text[at:]


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return (time.perf_counter() - t0) * 1000.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default="/usr/lib/python3.11")
    ap.add_argument("--lines", type=int, default=50000)
    ap.add_argument("--keys", type=int, default=200)
    args = ap.parse_args()
    widgetglue.clear()
    text = make_text(args.root, args.lines)
    nlines = text.count("\n")
    line = "    value = compute(first, second)  # typed\n"
    typed = (line * (args.keys // len(line) + 1))[:args.keys]
    folder = tempfile.mkdtemp(prefix="spancache-typing-")
    lines = text.splitlines(True)
    middle = len("".join(lines[:len(lines) // 2]))
    print("file: %d lines, %d characters; %d keystrokes at each place" % (nlines, len(text), args.keys))
    print("%-8s %-6s %10s %10s %10s" % ("where", "road", "median ms", "mean ms", "max ms"))
    results = {}
    for where, at in (("middle", middle), ("end", len(text))):
        caches = {"edit": new_cache(spanstore.CStmtSpanCache, folder, "a.py", text),
                  "whole": new_cache(WholeText, folder, "b.py", text)}
        times = {"edit": [], "whole": [], "fresh": []}
        last = text
        for new in keystrokes(text, at, typed):
            for road in ("edit", "whole"):
                times[road].append(timed(lambda: caches[road].SetText(new)))
            last = new
        for new in list(keystrokes(text, at, typed))[::max(1, args.keys // 20)]:
            fresh = spanstore.CStmtSpanCache(None, location.CreateFromName(os.path.join(folder, "c.py")), 300)
            times["fresh"].append(timed(lambda: fresh.SetText(new)))
            fresh.destroy()
        check = new_cache(spanstore.CStmtSpanCache, folder, "d.py", last)
        want = [(sp.fFirstLine, sp.fToks, sp.fLineText) for sp in check._fLogicalList]
        for road, cache in caches.items():
            got = [(sp.fFirstLine, sp.fToks, sp.fLineText) for sp in cache._fLogicalList]
            if got != want:
                print("MISMATCH: the %s cache does not hold the spans of the text" % road)
                shutil.rmtree(folder, ignore_errors=True)
                return 1
            cache.destroy()
        check.destroy()
        for road in ("edit", "whole", "fresh"):
            t = times[road]
            results[where, road] = statistics.median(t)
            print("%-8s %-6s %10.3f %10.3f %10.3f" % (where, road, statistics.median(t), statistics.mean(t), max(t)))
    for where in ("middle", "end"):
        print("%s: edit %.1fx faster than whole, %.1fx faster than fresh" % (
            where, results[where, "whole"] / results[where, "edit"], results[where, "fresh"] / results[where, "edit"]))
    widgetglue.clear()
    shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
