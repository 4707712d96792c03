"""Scan queue adds and takes per second: tervan.passplanner's _CScanQueue
against a heapq queue of the same items.

The items are (file, scope) pairs of every module scope, class and def of the
standard library (default /usr/lib/python3.11), each at a priority 0-2 drawn
with a fixed seed, for one scan name. Measured:
  - adds: every pair queued with AddScanPairs, one call per file and priority
    (the way the planner queues a file's scopes), and one call per pair;
  - takes: First + ScanCompleted until the queue is empty;
  - heapq: heappush of (priority, file number, scope name, item) for every
    item, then heappop until empty -- ordering only, with none of the queue's
    bookkeeping (no duplicate or priority checks, no per-location map, no
    completion counts, no location signals).

Run:  python3 bench/bench_passplanner_queue.py [--root DIR] [--repeat N]
(the build tree must be importable: it is added to sys.path from build/py).
"""
import argparse
import heapq
import os
import random
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.environ.get("TV_PYTREE", os.path.join(os.path.dirname(HERE), "build", "py")))

import singleton  # noqa: E402
from screenkit import widgetglue  # noqa: E402
from tervan import passplanner as pp  # noqa: E402
from vornbase import location, locationdata  # noqa: E402


def stdlib_pairs(root):
    pairs = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in ("site-packages", "dist-packages", "__pycache__"))
        for fn in sorted(filenames):
            if not fn.endswith(".py"):
                continue
            path = os.path.join(dirpath, fn)
            loc = location.CreateFromName(path)
            pairs.append((loc, ""))
            stack = []
            try:
                with open(path, encoding="utf-8", errors="replace") as f:
                    for line in f:
                        s = line.lstrip()
                        if not (s.startswith("def ") or s.startswith("class ") or s.startswith("async def ")):
                            continue
                        indent = len(line) - len(s)
                        name = s.split("(")[0].split(":")[0].split()[-1]
                        while stack and stack[-1][0] >= indent:
                            stack.pop()
                        stack.append((indent, name))
                        pairs.append((loc, ".".join(n for _, n in stack)))
            except OSError:
                continue
    return list(dict.fromkeys(pairs))


def new_queue():
    singleton.ResetSingletons()
    widgetglue.clear()
    q = pp._CScanQueue(locationdata.CLocationDataCache())
    q.SetScansToOrder({"s": 0})
    return q


def queue_run(batches, per_pair):
    q = new_queue()
    t0 = time.perf_counter()
    if per_pair:
        for prio, pairs in batches:
            for p in pairs:
                q.AddScanPairs([p], "s", prio)
    else:
        for prio, pairs in batches:
            q.AddScanPairs(pairs, "s", prio)
    t1 = time.perf_counter()
    n = 0
    first, done = q.First, q.ScanCompleted
    while True:
        it = first()
        if it.loc is None:
            break
        done(it)
        n += 1
    t2 = time.perf_counter()
    q.destroy()
    widgetglue.clear()
    return n, t1 - t0, t2 - t1


def heap_run(entries):
    heap = []
    push, pop = heapq.heappush, heapq.heappop
    t0 = time.perf_counter()
    for e in entries:
        push(heap, e)
    t1 = time.perf_counter()
    n = 0
    while heap:
        pop(heap)
        n += 1
    t2 = time.perf_counter()
    return n, t1 - t0, t2 - t1


def best(repeat, fn, *args):
    runs = [fn(*args) for _ in range(repeat)]
    return runs[0][0], min(r[1] for r in runs), min(r[2] for r in runs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default="/usr/lib/python3.11")
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    pairs = stdlib_pairs(args.root)
    rnd = random.Random(7)
    prio = {p: rnd.choice((0, 1, 2)) for p in pairs}
    # One batch per file and priority, files in order.
    batches, index = {}, {}
    for p in pairs:
        batches.setdefault((p[0], prio[p]), []).append(p)
        index.setdefault(p[0], len(index))
    batch_list = [(k[1], v) for k, v in batches.items()]
    entries = [(prio[p], index[p[0]], p[1], pp.CScanItem(p[0], p[1], "s", prio[p])) for p in pairs]
    rnd.shuffle(entries)

    n_b, add_b, take_b = best(args.repeat, queue_run, batch_list, False)
    n_p, add_p, take_p = best(args.repeat, queue_run, batch_list, True)
    n_h, add_h, take_h = best(args.repeat, heap_run, entries)
    assert n_b == n_p == n_h == len(pairs), (n_b, n_p, n_h, len(pairs))
    print("%d scans of %d files, priorities 0-2, best of %d" % (len(pairs), len(index), args.repeat))
    rows = [("_CScanQueue adds, one call per file+priority", add_b), ("_CScanQueue adds, one call per pair", add_p),
            ("_CScanQueue First+ScanCompleted", take_b), ("heapq heappush", add_h), ("heapq heappop", take_h)]
    for name, t in rows:
        print("  %-46s %8.0f k/s  (%.3f s)" % (name, len(pairs) / t / 1000.0, t))
    print("  ratio adds (batched) / heappush:  %.1fx the time" % (add_b / add_h))
    print("  ratio takes / heappop:            %.1fx the time" % (take_b / take_h))
    print("  ratio add+take / push+pop:        %.1fx the time" % ((add_b + take_b) / (add_h + take_h)))


if __name__ == "__main__":
    main()
