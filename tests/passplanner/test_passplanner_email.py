"""The scan planner on real code: the standard library's email package queued
as parseable files and scanned by the real whole-file primary scanner in the
idle calls of the host's main loop."""

import glob
import os
import time

from passplanner_support import PRIMARY, host, new_planner  # noqa: F401
from screenkit import widgetglue
from vornbase import location

EMAIL = '/usr/lib/python3.11/email'


def test_email_package_through_the_main_loop(host):
    p = new_planner(host)
    loop = widgetglue.GetMainLoop()
    calls, updates, ends = [], [], []
    p.connect('scan-status-update', lambda planner, status: updates.append((time.monotonic(), status)))
    p.connect('end', lambda: ends.append(time.monotonic()))
    dispatch = loop._Dispatch

    def counted(src, now):
        cb = src.fCallback
        if getattr(cb, '__self__', None) is p and getattr(cb, '__name__', '') == '_CB_DoIdleAnalysis':
            calls.append(now)
        return dispatch(src, now)
    loop._Dispatch = counted
    try:
        locs = [location.CreateFromName(f) for f in sorted(glob.glob(EMAIL + '/*.py'))]
        start = time.monotonic()
        p.AddParseablesToQueue(locs)
        assert widgetglue.run_until(lambda: ends, timeout=240), p.GetStatus()
        # The status timer reports once more after the queues ran dry.
        assert widgetglue.run_until(lambda: p._CPassPlanner__fStatusTimeout is None, timeout=3)
    finally:
        loop._Dispatch = dispatch
    # (A later idle call, scheduled when the queue announces the locations it
    # took in, may find everything done and end a run of its own.)
    assert p.QueuesEmpty() and ends and p._fActiveIdleStart == -1.0 and len(calls) > 1
    done = [triple for triple in p._fScanTripleCompletedCount]
    files = [t[0] for t in done]
    # The builtins and typing modules first, then the package and what it imports.
    basics = {host.mgr.fLocCache.GetBuiltinLoc()} | set(host.mgr.fAnalysisFactory.GetTypingLocations())
    assert set(files[:len(basics)]) == basics
    assert set(locs) <= set(files)
    for name in ('re', 'base64', 'quopri', 'calendar', 'datetime'):
        assert any(f.fUrl.endswith(('/%s.py' % name, '/%s.pyi' % name)) for f in files), name
    assert all(t[1] == '*' and t[2] == PRIMARY for t in done)
    # Every scanned file's scans-done text names the primary scan.
    mtimes = {f: os.stat(f.fPathname).st_mtime for f in files}
    scans_done = host.ic.GetScansDoneForMultipleFiles(mtimes)
    assert sorted(scans_done, key=str) == sorted(files, key=str)
    assert all(PRIMARY in text for text in scans_done.values())
    # (How long idle calls take against their slice is measured by
    # bench/bench_passplanner_email.py.)
    # Status about once a second, and once at the end.
    stamps = [u[0] for u in updates]
    duration = ends[0] - start
    assert abs(len(updates) - (int(duration) + 1)) <= 2, (len(updates), duration)
    assert all(0.9 <= b - a <= 3.0 for a, b in zip(stamps, stamps[1:])), stamps
    assert updates[-1][1].queue_status_list == [] and updates[-1][0] >= ends[0]
    p.destroy()
