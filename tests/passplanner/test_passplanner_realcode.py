"""The planner on real code: copies of the standard library's json and email
packages in a project folder, scanned to the end by the idle driver, with and
without the helper process."""

import os
import shutil
import sqlite3
import time
import types

import pytest

import tervan.blockfact as bf
from passplanner_support import DERIVED, PRIMARY
from screenkit import widgetglue
from tervan import factbase, helperprocess
from tervan import passplanner as pp
from vornbase import analysis, location
from vornutils import savable

STDLIB = os.path.dirname(os.__file__)


@pytest.fixture(scope='module')
def project(tmp_path_factory):
    root = tmp_path_factory.mktemp('realcode')
    for pkg in ('json', 'email'):
        shutil.copytree(os.path.join(STDLIB, pkg), str(root / 'proj' / pkg),
                        ignore=shutil.ignore_patterns('__pycache__'))
    factory = analysis.CAnalysisFactory(str(root / 'proj'))
    return root, factory


class Run(object):
    """A host over the project with its own database, a planner whose idle
    calls are timed, and optionally the helper process."""

    def __init__(self, root, factory, db_name, helper=False):
        self.smgr, self.cmgr = savable.InstallFileManagers(poll_interval_ms=0)
        self.mgr = analysis.InstallAnalysisManager(analysis.CAnalysisManager(factory))
        self.mgr.fFactBase = factbase.CFactBase(str(root / db_name), poll_interval_ms=0)
        self.mgr.fPrimaryScanName, self.mgr.fDerivedScanName = PRIMARY, DERIVED
        self.ic = self.mgr.fInfoCache = bf.CInfoCacheImpl(self.mgr, self.mgr.fLocCache)
        self.ic.SetScanNames([PRIMARY, DERIVED])
        self.planner = pp.CPassPlanner(widgetglue.PRIORITY_LOW_IDLE, self.mgr)
        self.planner._fScanQueue.SetScansToOrder({PRIMARY: 0, DERIVED: 1})
        self.mgr.fPassPlanner = self.planner
        self.durations = []
        self.support = None
        if helper:
            self.support = helperprocess.CHelperProcessSupport(self.mgr)
            self.support.Start()

    def timed_glue(self):
        # The planner reaches the main loop through its module's namespace:
        # its idle callback is timed on the way in.
        durations = self.durations

        def idle_add(callback, *args, **kwargs):
            def timed():
                start = time.time()
                try:
                    return callback()
                finally:
                    durations.append(time.time() - start)
            return widgetglue.idle_add(timed, *args, **kwargs)

        glue = types.SimpleNamespace(**{k: getattr(widgetglue, k) for k in dir(widgetglue) if not k.startswith('__')})
        glue.idle_add = idle_add
        return glue

    def scan(self, locs, timeout=600):
        self.planner.AddPairsToPrimaryQueue([(l, '*') for l in locs])
        done = lambda: self.planner.QueuesEmpty() and self.planner._fIdleProcId is None  # noqa: E731
        assert widgetglue.run_until(done, timeout), 'scanning did not end'
        widgetglue.pump()

    def records(self, locs):
        """The primary scan's own records of the files, as this process
        reads them from the database: (location, scope) -> serialized
        record; and the files whose module record the info cache lacks."""
        out, missing = {}, []
        db = self.mgr.fFactBase
        for loc in locs:
            mtime = self.ic.GetDiskMTime(loc)
            for t in db.ReadScopeDataRecords(loc, [PRIMARY], ['*'], mtime):
                if t[3] == loc and t[4] == t[1]:
                    out[(loc.fUrl, t[1])] = (t[5] and sorted((k[0].fUrl, k[1]) for k in t[5]), t[6], t[7], t[8])
            if self.ic.GetBlockFact(loc, '') is None:
                missing.append(loc)
        return out, missing

    def close(self):
        if self.support is not None:
            self.support.Stop()
        self.planner.destroy()
        for obj in (self.ic, self.mgr.fFactBase, self.smgr):
            if not obj.destroyed():
                obj.destroy()
        self.mgr.DestroyBlockTextStore()
        widgetglue.clear()


def py_files(root):
    locs = []
    for d, _dirs, files in os.walk(str(root / 'proj')):
        locs.extend(location.CreateFromName(os.path.join(d, f)) for f in sorted(files) if f.endswith('.py'))
    return sorted(locs)


def test_real_code_scans_to_the_end(project, monkeypatch):
    root, factory = project
    locs = py_files(root)
    run = Run(root, factory, 'plain.db')
    try:
        monkeypatch.setattr(pp, 'widgetglue', run.timed_glue())
        run.scan(locs)
        # Scanning took many idle calls (their lengths are measured by
        # bench/bench_passplanner_idle.py).
        assert len(run.durations) > 10
        recs, missing = run.records(locs)
        # Every file's module scope has its record, and the derived scans ran.
        assert missing == [] and all((l.fUrl, '') in recs for l in locs)
        assert run.ic.GetScansDoneForMultipleFiles({l: run.ic.GetDiskMTime(l) for l in locs[:3]})
    finally:
        run.close()
    monkeypatch.undo()
    helped = Run(root, factory, 'helped.db', helper=True)
    try:
        seen_empty = []
        helped.planner.AddPairsToPrimaryQueue([(l, '*') for l in locs])
        # Handed to the child: not empty until the child reports them.
        assert helped.planner._fLocsQueuedInHelper == set(locs) and helped.planner.QueuesEmpty() is False
        orig = helped.support.fHelperCallbackObj

        def removed(obj, removed_locs):
            seen_empty.append(helped.planner.QueuesEmpty())

        orig.connect('scan-queue-locs-removed', removed)
        helped.scan([])
        pids = {pid for _url, pid, _state in helped.support.fReports}
        assert pids == {helped.support.fPid} and helped.support.fPid != os.getpid()
        assert {u for u, _p, s in helped.support.fReports if s == 'finished'} >= {l.fUrl for l in locs}
        got, missing = helped.records(locs)
        assert missing == []
        assert got == recs, sorted(k for k in set(got) | set(recs) if got.get(k) != recs.get(k))[:5]
    finally:
        helped.close()
    # The modules the project imports were scanned in the child as well (it
    # reads every scope's imports from the database, so it may follow a few
    # more), and nothing that is not Python source.
    files = [{row[0] for row in sqlite3.connect(str(root / name)).execute('SELECT url FROM files')}
             for name in ('plain.db', 'helped.db')]
    assert files[0] <= files[1], sorted(files[0] - files[1])[:5]
    assert len(files[0]) > 2 * len(locs) and all(u.endswith(('.py', '.pyi')) for u in files[1])
