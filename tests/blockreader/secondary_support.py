"""Shared fixtures of the secondary scanner tests: real files whose per-scope
records are stored directly in a real info cache, an inference engine over
them, and an info cache on the CInfoCache interface that records the calls
the scanners make before handing them to the real one."""

import ctypes
import os

import pytest

import singleton
from tervan import _quickreach as qr
from tervan import blockfact as bf
from tervan import factbase
from screenkit import widgetglue
from scripted_factory import CScriptedAnalysisFactory
from vornbase import analysis
from vornbase import location
from vornutils import savable

PRIMARY = ':p'
DERIVED = ':d'


def Loc(path):
    return location.CreateFromName(str(path))


class RecordingCache(bf.CInfoCache):
    """Hands every call to the real info cache; records the calls of the
    scanners' interface in fCalls as (method name, arguments)."""

    kRecorded = ('AddBlockFactListForSingleScan', 'FinishedWithScans', 'Trim', 'WriteToDatabase',
                 'ChangeScansDone')

    def __init__(self, real):
        bf.CInfoCache.__init__(self)
        self.fReal = real
        self.fCalls = []
        self.fLocCache = real.fLocCache
        self.fServed = {}  # (loc, scope name) -> record GetBlockFact gives in place of the real one's

    def __getattr__(self, name):
        return getattr(self.fReal, name)

    def Names(self):
        return [c[0] for c in self.fCalls]

    def GetBlockFact(self, loc, scope_name, merge_secondary=True, needs_scan_set=None):
        if (loc, scope_name) in self.fServed:
            return self.fServed[(loc, scope_name)]
        return self.fReal.GetBlockFact(loc, scope_name, merge_secondary, needs_scan_set)

    def AddBlockFact(self, block_fact, allow_write=False):
        return self.fReal.AddBlockFact(block_fact, allow_write)

    def GetDiskMTime(self, loc):
        return self.fReal.GetDiskMTime(loc)

    def GetDiskModTimeUsed(self, loc, read_if_needed=True):
        return self.fReal.GetDiskModTimeUsed(loc, read_if_needed)

    def AddBlockFactListForSingleScan(self, scanned_loc, scanned_scope, scan_name, block_fact_list,
                                      allow_write=False):
        self.fCalls.append(('AddBlockFactListForSingleScan',
                            (scanned_loc, scanned_scope, scan_name, list(block_fact_list), allow_write)))
        return self.fReal.AddBlockFactListForSingleScan(scanned_loc, scanned_scope, scan_name, block_fact_list,
                                                        allow_write)

    def FinishedWithScans(self, loc, scope_name, scan_name):
        self.fCalls.append(('FinishedWithScans', (loc, scope_name, scan_name)))
        return self.fReal.FinishedWithScans(loc, scope_name, scan_name)

    def Trim(self):
        self.fCalls.append(('Trim', ()))
        return self.fReal.Trim()

    def WriteToDatabase(self, loc_seq=None):
        self.fCalls.append(('WriteToDatabase', (loc_seq,)))
        return self.fReal.WriteToDatabase(loc_seq)

    def ChangeScansDone(self, loc, scan_name, done, mtime):
        self.fCalls.append(('ChangeScansDone', (loc, scan_name, done, mtime)))
        return self.fReal.ChangeScansDone(loc, scan_name, done, mtime)


class Out(object):
    def __init__(self):
        self.lines = []

    def write(self, s):
        self.lines.append(s)


def Logger(max_level=3):
    lg = qr.CLogger('')
    out = Out()
    lg.SetOutputFile(out)
    lg.SetMaxLevel(max_level)
    return lg, out.lines


class World(object):
    """Files of one project directory with records stored directly."""

    def __init__(self, tmp_path, mgr, real_cache):
        self.fDir = tmp_path
        self.mgr = mgr
        self.real = real_cache
        self.cache = mgr.fInfoCache

    def File(self, name, text=''):
        path = self.fDir / name
        path.write_text(text)
        return Loc(path)

    def Add(self, loc, scope, infos, inst_infos=None, mtime=None, scope_ibytes=b'', scan=PRIMARY):
        key = bf.BlockFactKey(loc, scope, scan, loc, scope)
        if mtime is None:
            mtime = os.stat(loc.fPathname).st_mtime
        rec = bf.CBlockFact(key, scope_ibytes, mtime, False)
        rec.type_equivs = dict(infos)
        if inst_infos is not None:
            rec.inst_type_equivs = dict(inst_infos)
        assert self.real.AddBlockFact(rec)
        return rec

    def Record(self, loc, scope, infos, mtime=1.0):
        """A record that is not stored."""
        rec = bf.CBlockFact(bf.BlockFactKey(loc, scope, PRIMARY, loc, scope), b'', mtime, False)
        rec.type_equivs = dict(infos)
        return rec


def MakeWorld(tmp_path, engine_class=None, calls=True):
    savable.InstallFileManagers()
    builtins_path = tmp_path / 'builtins.pyi'
    builtins_path.write_text('')
    factory = CScriptedAnalysisFactory(version_triple=(3, 11, 4))
    factory.SetModule('builtins', [Loc(builtins_path)])
    mgr = analysis.InstallAnalysisManager(analysis.CAnalysisManager(factory))
    if engine_class is not None:
        mgr.fDeduceCore.destroy()
        mgr.fDeduceCore = engine_class(mgr)
    mgr.fPrimaryScanName = PRIMARY
    mgr.fDerivedScanName = DERIVED
    from tervan import prefs
    mgr.fPrefMgr = singleton.CPrefManager()
    mgr.fPrefMgr[prefs.kAnalyzeFunctionCalls] = calls
    mgr.fFactBase = factbase.CFactBase(str(tmp_path / 'facts.db'), poll_interval_ms=0)
    real = bf.CInfoCacheImpl(mgr, mgr.fLocCache)
    real.SetScanNames([PRIMARY, DERIVED])
    mgr.fInfoCache = RecordingCache(real)
    return World(tmp_path, mgr, real)


@pytest.fixture
def make_world(tmp_path):
    old = singleton.GetSingletons().fAnalysisMgr
    made = []

    def Make(**kw):
        path = tmp_path / str(len(made))
        path.mkdir()
        made.append(MakeWorld(path, **kw))
        return made[-1]

    yield Make
    for w in made:
        w.real.destroy()
        w.mgr.fFactBase.destroy()
    widgetglue.clear()
    singleton.SetSingleton('fAnalysisMgr', old)


@pytest.fixture
def clock():
    """Sets the shared clock: clock(value) or clock(callable)."""
    import _tvtest

    cell = ctypes.py_object.from_address(_tvtest.bind_variable('tervan._quickreach', '__TimeFunc', 'PyObject *'))
    old = cell.value

    def set_clock(v):
        cell.value = v if callable(v) else (lambda: v)

    yield set_clock
    cell.value = old
