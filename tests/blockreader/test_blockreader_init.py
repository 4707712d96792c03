"""Module set-up of tervan.blockreader: what it loads, publishes and readies,
and the native binding of the states and CScanner."""

import types

import pytest

import tervan.blockreader as br
import tervan.blocktextstore as bts

CLASS_ORDER = ['CScanner', '_CScopeStackItem', 'CBlockTextStore', '_CPerFileInfo', '_CScannerBase',
               'CSingleScopePrimaryScanner', '_CScopeBodyFinder', 'CWholeFilePrimaryScanner',
               '_CSharedObjectsForSecondaryScanners', 'CSingleScopeSecondaryScanner', 'CWholeFileSecondaryScanner']
STATES = [('kReadyToScan', 'ready-to-scan'), ('kWaitingForData', 'waiting-for-data'),
          ('kFinishedScanning', 'finished'), ('kTimedOut', 'timed-out'), ('kScanAbandoned', 'scan-abandoned')]


def test_fresh_import_loads_the_analysis_modules_but_not_the_planner(pyrun):
    r = pyrun("import sys\n"
              "import tervan.blockreader as br\n"
              "print('tervan.blocktextstore' in sys.modules, 'tervan.passplanner' in sys.modules,\n"
              "      all(m in sys.modules for m in ('tervan.treeprobe', 'tervan.blockfact', 'tervan.deduceframe', 'tervan.deducecore',\n"
              "                                     'tervan.namefacts', 'tervan.utils', 'vornutils.callutils')))\n"
              "print(br.blocktextstore.__name__, br.utils.__name__, br.widgetglue.__name__, br.singleton.__name__)\n")
    assert r.returncode == 0, r.stderr
    assert r.stderr == ''
    assert r.stdout.split('\n')[:2] == ['True False True',
                                        'tervan.blocktextstore tervan.utils screenkit.widgetglue singleton']


def test_classes_bases_and_attributes():
    names = [n for n in vars(br) if n in CLASS_ORDER]
    assert names == CLASS_ORDER
    bases = {c: getattr(br, c).__base__.__name__ for c in CLASS_ORDER}
    assert bases['CScanner'] == 'CDestroyable' and bases['_CScannerBase'] == 'CScanner'
    assert bases['_CScopeStackItem'] == 'object' and bases['_CSharedObjectsForSecondaryScanners'] == 'object'
    for c in ('CSingleScopePrimaryScanner', 'CWholeFilePrimaryScanner', 'CSingleScopeSecondaryScanner',
              'CWholeFileSecondaryScanner'):
        assert bases[c] == '_CScannerBase'
    for c in ('CBlockTextStore', '_CPerFileInfo', '_CScopeBodyFinder'):
        assert bases[c] == 'CDestroyable'
    # The block-reader store is its own class, not the span-list store.
    assert br.CBlockTextStore is not bts.CBlockTextStore
    assert br.CBlockTextStore.kCacheSize == 500 and br.CBlockTextStore().kCacheSize == 500
    for name in ('IsScopeDef', 'ParentScope', 'FindDecoratorLogicals', 'IsAsyncDef', '_NewStackItem',
                 '_DelStackItem', 'CNamedConstant'):
        assert callable(getattr(br, name))
    for name in ('kNotFetched', 'kNotLookedUpSpan', '_gStackItemFreeList'):
        assert not hasattr(br, name)
    # IsScopeDef and ParentScope are Python-level functions.
    assert br.IsScopeDef.__code__.co_name == 'IsScopeDef' and br.ParentScope.__module__ == 'tervan.blockreader'


def test_states_are_named_constants_compared_by_identity():
    for attr, name in STATES:
        state = getattr(br, attr)
        assert type(state) is br.CNamedConstant
        assert repr(state) == name and str(state) == name and state._fName == name
    assert br.CNamedConstant('finished') != br.kFinishedScanning
    assert not (br.CNamedConstant('finished') == br.kFinishedScanning)
    assert br.CNamedConstant.__module__ == 'tervan.blockreader'


def test_native_importer_binds_states_and_scanner_by_layout():
    import _brimporter
    assert _brimporter.bind() is br.CScanner
    assert _brimporter.states() == tuple(getattr(br, a) for a, _ in STATES)
    for got, (attr, _) in zip(_brimporter.states(), STATES):
        assert got is getattr(br, attr)

    class Py(br._CScannerBase):
        def Scan(self, end_time):
            return ('scanned', end_time)

    assert _brimporter.scan(Py('L', '', 's', None), 2.5) == ('scanned', 2.5)
    with pytest.raises(NotImplementedError):
        _brimporter.scan(br._CScannerBase('L', '', 's', None), 1.0)


@pytest.mark.parametrize('cls', ['_CScannerBase', 'CSingleScopePrimaryScanner', 'CWholeFilePrimaryScanner',
                                 'CSingleScopeSecondaryScanner', 'CWholeFileSecondaryScanner'])
def test_native_scan_calls_a_python_override(cls):
    import _brimporter

    class Py(getattr(br, cls)):
        def Scan(self, end_time):
            if end_time < 0:
                raise KeyError(end_time)
            return ('scanned', end_time)

    s = Py.__new__(Py)
    assert _brimporter.scan(s, 2.5) == ('scanned', 2.5)
    with pytest.raises(KeyError):
        _brimporter.scan(s, -1.0)


def test_states_read_as_none_while_the_module_initialises(pyrun):
    # A module that binds the variables before the body has run reads None:
    # the variables are published before anything is imported.
    code = (
        "import sys, types\n"
        "seen = []\n"
        "class Finder:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name == 'tervan.blocktextstore' and not seen:\n"
        "            import _brimporter\n"
        "            _brimporter.bind()\n"
        "            seen.append(_brimporter.states())\n"
        "        return None\n"
        "sys.meta_path.insert(0, Finder())\n"
        "import tervan.blockreader as br, _brimporter\n"
        "print(seen[0], _brimporter.states()[0] is br.kReadyToScan)\n")
    r = pyrun(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == '(None, None, None, None, None) True'


def test_scanner_class_layouts_and_slots():
    # The scanners derive their construction from the base until their own
    # behaviour is built; their Python-visible attributes exist.
    s = br.CWholeFilePrimaryScanner.__new__(br.CWholeFilePrimaryScanner)
    assert s.fScopeName is None and s._fAllScopeNames is None
    p = br.CSingleScopePrimaryScanner.__new__(br.CSingleScopePrimaryScanner)
    assert (p.fScopeDef, p.fInfo, p.fFileDoesntExist, p._fNotFound) == (None, None, False, False)
    shared = br._CSharedObjectsForSecondaryScanners.__new__(br._CSharedObjectsForSecondaryScanners)
    assert (shared.fAnalysisMgr, shared.fScanFunctionCalls) == (None, False)
    # A span cache's signal reaching a scanner that was never constructed.
    cache = types.SimpleNamespace(fMatchedDiskMTime=1.0)
    with pytest.raises(TypeError, match='never constructed'):
        s._CB_LogicalCacheModified(cache, types.SimpleNamespace(added=[], removed=[]))
