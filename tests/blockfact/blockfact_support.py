"""Shared fixtures of the record store tests: an info cache written in Python
on the CInfoCache interface that owns a serialized record store and a
cross-file data, over the SQLite analysis database."""

import tervan.blockfact as bf
from tervan import factbase


class CAnaMgr(object):
    def __init__(self, db):
        self.fFactBase = db
        self.fPrimaryScanName = ':p'


class CTestInfoCache(bf.CInfoCache):
    """The parts of the info cache the store and the cross-file data call."""

    def __init__(self, db=None, mtime=5.0, record_trim=2000, read_max=50, active_trim=2000):
        bf.CInfoCache.__init__(self)
        self.fScanNames = [':p', ':s']
        self.fInfoSerializer = bf.CBlockFactSerializer()
        self._fAnaMgr = CAnaMgr(db)
        self._fPerFileDict = {}
        self.fMtime = mtime
        self.fDiscardAsked = []
        self._fSerializedStore = bf._CSerializedRecordStore(self, record_trim, read_max)
        self._fCrossFileData = bf._CCrossFileData(self, active_trim)

    def _GetPerFile(self, loc, create):
        e = self._fPerFileDict.get(loc)
        if e is None and create:
            e = self._fPerFileDict[loc] = bf._CPerFileEntry(self, loc, self.fMtime)
        return e

    def MaybeDiscardPerFile(self, loc):
        self.fDiscardAsked.append((loc, self._fSerializedStore.GetScopesForLoc(loc, True),
                                   self._fCrossFileData.GetInfoCountForScope(loc, '*')))


def key(loc, scope, scan=':p', scanned_scope=None):
    return bf.BlockFactKey(loc, scope, scan, loc, scope if scanned_scope is None else scanned_scope)


def record(k, data=b'd', incomplete=False, to_write=True, mtime=5.0, seen=None):
    return bf._SerializedRecord(k, data, b'', b'', seen, incomplete, to_write, mtime)
