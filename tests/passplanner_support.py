"""Shared set-up of the scan planner tests: a host with file managers, an
analysis manager whose factory resolves modules for /usr/bin/python3, an info
cache over a real SQLite database, and the planner made on it."""

import pytest

import singleton
from screenkit import widgetglue
from tervan import factbase
from tervan import passplanner as pp
from vornbase import analysis, location
from vornutils import savable
import tervan.blockfact as bf

PRIMARY, DERIVED = ':p', ':d'

_gFactory = []


def factory():
    """One analysis factory for the whole run (asking the interpreter for
    its configuration takes a subprocess)."""
    if not _gFactory:
        _gFactory.append(analysis.CAnalysisFactory())
    return _gFactory[0]


class Host(object):
    def __init__(self, tmp_path):
        self.smgr, self.cmgr = savable.InstallFileManagers(poll_interval_ms=0)
        self.mgr = analysis.InstallAnalysisManager(analysis.CAnalysisManager(factory()))
        self.mgr.fFactBase = factbase.CFactBase(str(tmp_path / 'facts.db'), poll_interval_ms=0)
        self.ic = bf.CInfoCacheImpl(self.mgr, self.mgr.fLocCache)
        self.mgr.fInfoCache = self.ic
        self.mgr.fPrimaryScanName, self.mgr.fDerivedScanName = PRIMARY, DERIVED
        self.ic.SetScanNames([PRIMARY, DERIVED])
        self.reg = singleton.GetSingletons()

    def close(self):
        for obj in (self.ic, self.mgr.fFactBase, self.smgr):
            if not obj.destroyed():
                obj.destroy()
        self.mgr.DestroyBlockTextStore()
        widgetglue.clear()


@pytest.fixture
def host(tmp_path):
    h = Host(tmp_path)
    yield h
    h.close()


class Emitted(object):
    """Records the planner's signals."""

    def __init__(self, planner):
        self.seen = []
        for name in ('scheduled', 'end', 'scan-status-update', 'modtimes-updated'):
            planner.connect(name, lambda *args, _n=name: self.seen.append((_n,) + args))

    def names(self):
        return [s[0] for s in self.seen]


def new_planner(host, idle_priority=3):
    """A planner on the host; the host gives its scan names their order."""
    p = pp.CPassPlanner(idle_priority, host.mgr)
    p._fScanQueue.SetScansToOrder({PRIMARY: 0, DERIVED: 1})
    return p


@pytest.fixture
def planner(host):
    p = new_planner(host)
    yield p
    if not p.destroyed():
        p.destroy()


def write(tmp_path, name, text='x = 1\n'):
    path = tmp_path / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return location.CreateFromName(str(path))
