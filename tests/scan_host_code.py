"""The opening of a script run in a subprocess that scans a file: an analysis
manager with an info cache over a fresh database in a temporary folder `d`."""

kScanHostPrelude = r'''
import os, sys, tempfile
import singleton
import tervan.blockfact as bf
import tervan.blockreader as br
from tervan import factbase
from vornbase import analysis, location
from vornutils import savable
reg = singleton.GetSingletons()
reg.fSavableMgr = savable.CSavableManager(1000)
reg.fCacheMgr = savable.CCacheManager()
mgr = analysis.CAnalysisManager()
reg.fAnalysisMgr = mgr
d = tempfile.mkdtemp()
mgr.fFactBase = factbase.CFactBase(os.path.join(d, 'f.db'), poll_interval_ms=0)
mgr.fPrimaryScanName = ':p'
mgr.fInfoCache = bf.CInfoCacheImpl(mgr, None)
'''
