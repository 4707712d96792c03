"""Idle calls of the scan planner against their time slice: the standard
library's email package queued with AddParseablesToQueue and scanned (with
every module it imports) by the real whole-file primary scanner in the idle
calls of the host's main loop.

Reported: the number of idle calls, their median and maximum length, how far
the planner's own work ran past the slice at most (the call's length minus
the slice minus what the scanners' Scan took past its end time), how far
the scanners' Scan ran past its end time at most, and that figure again
without the interpreter's cyclic garbage collections that ran inside the
call (a full collection over the heap of the run takes tens of ms). Goal: no idle call more
than 20 ms past its slice (0.05 s with the compiled engine).

Run:  python3 bench/bench_passplanner_email.py [--root DIR] [--repeat N]
(the build tree must be importable: it is added to sys.path from build/py).
"""
import argparse
import gc
import glob
import os
import statistics
import sys
import tempfile
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.environ.get("TV_PYTREE", os.path.join(os.path.dirname(HERE), "build", "py")))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

import pathlib  # noqa: E402

from passplanner_support import Host, new_planner  # noqa: E402
from screenkit import widgetglue  # noqa: E402
from tervan import passplanner as pp  # noqa: E402
from vornbase import location  # noqa: E402
import tervan.blockreader as br  # noqa: E402

kSlice = 0.05


class GcClock(object):
    """Time spent in cyclic garbage collections so far."""
    total = 0.0
    _start = 0.0

    @classmethod
    def callback(cls, phase, info):
        if phase == 'start':
            cls._start = time.perf_counter()
        else:
            cls.total += time.perf_counter() - cls._start


class TimedScanner(br.CWholeFilePrimaryScanner):
    past = [0.0, 0.0]

    def Scan(self, end_time):
        t0 = time.time()
        g0 = GcClock.total
        try:
            return br.CWholeFilePrimaryScanner.Scan(self, end_time)
        finally:
            past = max(0.0, time.time() - max(t0, end_time))
            self.past[0] += past
            self.past[1] += max(0.0, past - (GcClock.total - g0))


def run_once(root):
    host = Host(pathlib.Path(tempfile.mkdtemp()))
    pp.blockreader = types.SimpleNamespace(CWholeFilePrimaryScanner=TimedScanner)
    p = new_planner(host)
    loop = widgetglue.GetMainLoop()
    calls, ends = [], []
    p.connect('end', lambda: ends.append(1))
    dispatch = loop._Dispatch

    def timed(src, now):
        if getattr(src.fCallback, '__self__', None) is p:
            TimedScanner.past[:] = [0.0, 0.0]
            t0 = time.monotonic()
            r = dispatch(src, now)
            calls.append((time.monotonic() - t0, TimedScanner.past[0], TimedScanner.past[1]))
            return r
        return dispatch(src, now)
    loop._Dispatch = timed
    try:
        p.AddParseablesToQueue([location.CreateFromName(f) for f in sorted(glob.glob(root + '/*.py'))])
        widgetglue.run_until(lambda: ends, timeout=600)
    finally:
        loop._Dispatch = dispatch
    files = len(p._fScanTripleCompletedCount)
    p.destroy()
    host.close()
    return calls, files


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--root', default='/usr/lib/python3.11/email')
    ap.add_argument('--repeat', type=int, default=3)
    args = ap.parse_args()
    gc.callbacks.append(GcClock.callback)
    for _ in range(args.repeat):
        calls, files = run_once(args.root)
        spans = [c[0] for c in calls]
        own = [c[0] - kSlice - c[1] for c in calls]
        over = sum(s - kSlice > 0.020 for s in spans)
        print('%d files, %d idle calls: median %.1f ms, maximum %.1f ms, %d more than 20 ms past the slice; '
              'planner past the slice at most %.1f ms, scanners past their end time at most %.1f ms '
              '(%.1f ms without cyclic garbage collection)' % (
                  files, len(calls), statistics.median(spans) * 1000, max(spans) * 1000, over,
                  max(own) * 1000, max(c[1] for c in calls) * 1000, max(c[2] for c in calls) * 1000))


if __name__ == '__main__':
    main()
