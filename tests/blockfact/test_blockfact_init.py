"""Module initialisation of tervan.blockfact and the native binding of its
layouts and exports."""

import pytest

import tervan.blockfact as bf

CLASS_ORDER = ['CBlockFactKey', 'CBlockFact', 'CScopeDependantCache', 'CInfoCache', 'CBlockFactSerializer',
               '_CSerializedRecord', '_CKeyedUsageDictByLocScope', '_CSerializedRecordStore', '_CCrossFileData',
               '_CPerFileEntry', 'CInfoCacheImpl']


def test_classes_in_order_and_constants():
    names = [n for n in vars(bf) if n in CLASS_ORDER]
    assert names == CLASS_ORDER
    assert bf.kFileDoesNotExistMtime == 0.0 and bf.kFileModifiedInMemoryMtime == -1.0
    assert bf.kClassInstSuffix == ':' and bf.kVerifyScopesWritten is False
    assert bf.kEmptyFrozenset == frozenset()
    for n in ('kNoChange', 'kInfoChanged', 'kIncompleteChanged'):
        assert not hasattr(bf, n)
    assert bf.CInfoCache.kSignals == ['scopes-modified', 'needs-scan-added']
    assert bf.CInfoCacheImpl.kSignals == bf.CInfoCache.kSignals
    assert bf.CInfoCacheImpl.kSignals is not bf.CInfoCache.kSignals
    assert (bf.CInfoCacheImpl.kMergedInfoTrimCount, bf.CInfoCacheImpl.kSerializeRecordScopeTrimCount,
            bf.CInfoCacheImpl.kCrossDataScopeTrimCount, bf.CInfoCacheImpl.kMaxForAllScopeRead) == (2000, 2000, 2000, 50)
    assert bf._CKeyedUsageDictByLocScope.kSignals == ['loc-added', 'loc-removed']
    assert bf._CSerializedRecordStore.kSignals == ['loc-added', 'loc-removed']
    assert issubclass(bf.CInfoCacheImpl, bf.CInfoCache)


def test_native_importer_binds_layouts_and_exports(tmp_path):
    import _bfimporter as n
    from vornbase import location
    got = n.bound()
    assert got['CBlockFact'] is bf.CBlockFact and got['CInfoCache'] is bf.CInfoCache
    assert got['kEmptyFrozenset'] is bf.kEmptyFrozenset
    loc = location.CreateFromName(str(tmp_path / 'a.py'))
    # Native callers may pass UTF-8 bytes: the key holds the interned str.
    k = n.make_key(loc, b'A', b':scan', loc, b'A')
    assert k.for_scope == 'A' and k.scan_name == ':scan' and k == bf.BlockFactKey(loc, 'A', ':scan', loc, 'A')


def test_second_initialisation_refused(pyrun):
    code = (
        "import sys, importlib.util\n"
        "import tervan.blockfact as bf\n"
        "spec = importlib.util.find_spec('tervan.blockfact')\n"
        "m = importlib.util.module_from_spec(spec)\n"
        "try:\n"
        "    spec.loader.exec_module(m)\n"
        "except RuntimeError as e:\n"
        "    print(e)\n")
    r = pyrun(code)
    assert "Module 'blockfact' has already been imported. Re-initialisation is not supported." in r.stdout, r.stderr


def test_empty_frozenset_is_none_while_the_module_initialises(pyrun):
    # An importer binding kEmptyFrozenset from inside the module's own imports
    # sees None: the variable is published before anything is imported.
    code = (
        "import sys, types\n"
        "seen = []\n"
        "class Finder:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name == 'tervan.factbase' and 'tervan.blockfact' in sys.modules:\n"
        "            import _bfimporter\n"
        "            seen.append(_bfimporter.bound()['kEmptyFrozenset'])\n"
        "        return None\n"
        "sys.meta_path.insert(0, Finder())\n"
        "import tervan.blockfact as bf\n"
        "import _bfimporter\n"
        "print(seen, _bfimporter.bound()['kEmptyFrozenset'])\n")
    r = pyrun(code)
    assert r.stdout.strip() == '[None] frozenset()', r.stderr
