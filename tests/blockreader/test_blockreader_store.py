"""Per-file scan data, the block-reader body store, and the host services
they call (analysis objects, span caches over files, the cache manager)."""

import os
import textwrap

import pytest

import singleton
from screenkit import widgetglue
from tervan import analysis
from tervan import spanstore
from tervan import utils
from vornbase import analysis as vanalysis
from vornbase import location
from vornutils import savable
import tervan.blockfact as bf
import tervan.blocktextstore as bts
import tervan.blockreader as br
import tervan.stmtspan as ss
import tervan.treeprobe as tp

SOURCE = textwrap.dedent("""\
    import os
    # top comment
    class C:
        # in C
        @staticmethod
        def m():
            return 1
        x = 2
    def last(): pass
    """)


@pytest.fixture
def host(monkeypatch):
    """A fresh analysis manager and cache manager in the registry."""
    reg = singleton.GetSingletons()
    mgr = vanalysis.CAnalysisManager()
    monkeypatch.setattr(reg, 'fAnalysisMgr', mgr)
    cache_mgr = savable.CCacheManager()
    monkeypatch.setattr(reg, 'fCacheMgr', cache_mgr)
    yield mgr
    mgr.DestroyBlockTextStore()


@pytest.fixture
def src(tmp_path):
    path = tmp_path / 'mod.py'
    path.write_text(SOURCE)
    return location.CreateFromName(str(path))


def counting(monkeypatch, result=None):
    calls = []

    def get(loc):
        calls.append(loc)
        return result

    monkeypatch.setattr(utils, 'GetAnalysisForLoc', get)
    return calls


# ---------------------------------------------------------------------------
# _CPerFileInfo

def test_per_file_info_takes_the_managers_references(host, src, tmp_path):
    incomplete = set()
    pf = br._CPerFileInfo(src, incomplete)
    assert pf.fIncompleteScopeSet is incomplete and pf.fPyiFile is False
    assert br._CPerFileInfo(loc=src).fIncompleteScopeSet is None
    stub = location.CreateFromName(str(tmp_path / 'MOD.PYI'))
    host.fPyiLogicalAnalyzer = None
    assert br._CPerFileInfo(stub).fPyiFile is True
    assert isinstance(host.fLogicalAnalyzer, tp.CPGenAnalyzerImpl)


@pytest.mark.parametrize('attr,value', [
    ('fInfoCache', 'not a cache'),
    ('fBlockTextStore', 'not a store'),
])
def test_per_file_info_type_errors(host, src, attr, value):
    setattr(host, attr, value)
    with pytest.raises(TypeError):
        br._CPerFileInfo(src)


def test_per_file_info_refuses_other_body_stores_and_set_subclasses(host, src):
    host.fBlockTextStore = bts.CBlockTextStore([])
    with pytest.raises(TypeError):
        br._CPerFileInfo(src)
    host.fBlockTextStore = None

    class S(set):
        pass

    with pytest.raises(TypeError):
        br._CPerFileInfo(src, S())
    with pytest.raises(TypeError):
        br._CPerFileInfo(src, frozenset())


def test_active_edit_lineno_without_analysis_asks_once(host, src, monkeypatch):
    calls = counting(monkeypatch)
    pf = br._CPerFileInfo(src)
    assert pf.GetActiveEditLineno() == -1 and pf.GetActiveEditLineno() == -1
    assert calls == [src] and pf.GetAnalysis() is None


def test_active_edit_lineno_follows_the_signal(host, src):
    pf = br._CPerFileInfo(src)
    ana = pf.GetAnalysis()
    assert isinstance(ana, analysis.CTervanAnalysis) and pf.GetAnalysis() is ana
    ana.SetActiveEditLineno(7)
    assert pf.GetActiveEditLineno() == 7
    ana.fActiveEditLineno = 99  # no longer read
    ana.emit('active-edit-lineno-changed', ana, 42)
    assert pf.GetActiveEditLineno() == 42
    with pytest.raises(OverflowError):
        pf._CB_ActiveEditLinenoChanged(ana, 2 ** 40)
    with pytest.raises(TypeError):
        pf._CB_ActiveEditLinenoChanged(ana, 'x')


def test_get_analysis_error_leaves_it_unfetched(host, src, monkeypatch):
    def fails(loc):
        raise RuntimeError('host down')

    monkeypatch.setattr(utils, 'GetAnalysisForLoc', fails)
    pf = br._CPerFileInfo(src)
    with pytest.raises(RuntimeError):
        pf.GetActiveEditLineno()
    counting(monkeypatch)
    assert pf.GetAnalysis() is None


def test_per_file_info_pyi_uses_the_stub_analyzer(host, tmp_path):
    host.fPyiLogicalAnalyzer = 'not a parser'
    pf = br._CPerFileInfo(location.CreateFromName(str(tmp_path / 'x.Pyi')))
    assert pf.fPyiFile is True


# ---------------------------------------------------------------------------
# The body store

def firsts(body):
    return [(s.fFirstLine, s.fType) for s in body]


def test_module_body_holds_top_level_spans_and_nested_def_lines(host, src):
    store = host.fBlockTextStore
    body = store.GetBody(src, '')
    assert firsts(body) == [(0, 'import'), (1, 'comment'), (2, 'class definition'), (8, 'function definition')]
    assert store.GetBody(src, '') is body
    assert firsts(store.GetBody(src, '', include_comments=False)) == [
        (0, 'import'), (2, 'class definition'), (8, 'function definition')]
    assert len(store.GetBody(src, '')) == 4
    cls = store.GetBody(src, 'C|0|')
    # Decorator and def lines of the method, not its body.
    assert firsts(cls) == [(3, 'comment'), (4, 'unknown'), (5, 'function definition'), (7, 'assignment')]
    # A definition on the last line has an empty body, stored as such.
    assert store.GetBody(src, 'last|0|') == []
    assert store.GetBody(src, 'last|0|', create=False) == []


def test_unknown_scope_is_not_stored(host, src, monkeypatch):
    store = host.fBlockTextStore
    assert store.GetBody(src, 'nope|0|') is None
    calls = counting(monkeypatch)
    assert store.GetBody(src, 'nope|0|') is None and calls == [src]
    assert store.GetBody(src, 'nope|0|', create=False) is None and len(calls) == 1


def test_create_false_never_asks_the_host(host, src, monkeypatch):
    calls = counting(monkeypatch)
    assert br.CBlockTextStore().GetBody(src, '', True, False) is None
    assert calls == []


def test_missing_file_and_no_cache_manager(host, tmp_path, monkeypatch):
    gone = location.CreateFromName(str(tmp_path / 'gone.py'))
    assert host.fBlockTextStore.GetBody(gone, '') is None
    monkeypatch.setattr(singleton.GetSingletons(), 'fCacheMgr', None)
    assert utils.GetAnalysisForLoc(gone) is None


def test_body_is_computed_anew_after_set_text(host, src):
    store = host.fBlockTextStore
    ana = utils.GetAnalysisForLoc(src)
    old = store.GetBody(src, 'C|0|')
    seen = []
    ana.connect('scope-logicals-modified', lambda a, names: seen.append(names))
    cache = ana.fLogicalCache
    deltas = []
    cache.connect('modified', lambda c, d: deltas.append((c, d)))
    cache.SetText(SOURCE.replace('x = 2', 'x = 3\n    y = 4'))
    assert cache.fMatchedDiskMTime == -1.0
    assert seen and 'C|0|' in set().union(*seen)
    assert deltas and deltas[0][0] is cache and len(deltas[0][1].added) == 2 and len(deltas[0][1].removed) == 1
    new = store.GetBody(src, 'C|0|')
    assert new is not old and [s.fFirstLine for s in new][-2:] == [7, 8]
    # Unchanged scopes keep their stored body.
    assert store.GetBody(src, '') is store.GetBody(src, '')


def test_scope_def_out_of_step_with_the_span_list(host, src, monkeypatch):
    store = host.fBlockTextStore
    ana = utils.GetAnalysisForLoc(src)
    assert ana.UpdateFromCache()
    other = spanstore.CStmtSpanCache('class C:\n    pass\n')._fLogicalList[0]
    monkeypatch.setattr(ana, '_GetScopeDefForFullName', lambda name: other, raising=False)
    assert store._FindScope(src, 'C|0|') is None


def test_strip_comments_and_destroy(host, src):
    store = br.CBlockTextStore()
    body = store.GetBody(src, '')
    assert store._StripComments(body) == [s for s in body if s.fType != 'comment']
    assert store._StripComments(body) is not store._StripComments(body)
    store.SetScopeBodyInCache(src, 'k', ['x'])
    assert store.GetBody(src, 'k') == ['x']
    cache = store._fScopeDependantCache
    assert isinstance(cache, bf.CScopeDependantCache)
    store.destroy()
    assert cache.LookupInCache((src, 'k'))[0] is None


def test_deferred_content_arrives_in_an_idle_call(host, src, monkeypatch):
    monkeypatch.setattr(singleton.GetSingletons(), 'fCacheMgr', savable.CCacheManager(deferred_analyses=True))
    store = host.fBlockTextStore
    assert store.GetBody(src, '') is None
    ana = utils.GetAnalysisForLoc(src)
    seen = []
    ana.fLogicalCache.connect('modified', lambda c, d: seen.append(len(d.added)))
    widgetglue.GetMainLoop().Pump()
    assert seen == [9]
    assert len(store.GetBody(src, '')) == 4


# ---------------------------------------------------------------------------
# The span cache over a file

def test_span_cache_over_a_file(tmp_path):
    path = tmp_path / 'f.py'
    loc = location.CreateFromName(str(path))
    cache = spanstore.CStmtSpanCache(None, loc, 300)
    deltas = []
    cache.connect('modified', lambda c, d: deltas.append(d))
    assert cache.Update() and cache.fMatchedDiskMTime == 0 and cache._fLogicalList == []
    path.write_text('a = 1\n\n# c\nb = 2\n')
    os.utime(path, (1000, 1000))
    assert cache.Update() and cache.fMatchedDiskMTime == 1000
    assert [s.fFirstLine for s in cache._fLogicalList] == [0, 2, 3]
    assert cache._IndexForLineno(3) == 2 and cache._IndexForLineno(0) == 0
    assert len(deltas) == 2 and len(deltas[1].added) == 3 and deltas[1].removed == []
    assert cache.Update() and len(deltas) == 2
    cache.SaveWordsToDb()
    code_words = cache.fSavedWords[0]
    assert code_words.get('a') == 1 and code_words.get('b') == 1
    cache.destroy()


WORDY = '''\
# -*- coding: utf-8 -*- a "comment" with words
import os, sys  # trailing note
def f(a, b: 'List[int]', *args) -> "Dict[str, Widget]":
    x = 1  # type: Optional[Thing]
    s = f"{a!r} and {b:>{width}} \\u00e9t\\u00e9 {os.sep}" + 'caf\u00e9 na\u00efve words' + """doc
    string words"""
    return x, s, b'raw bytes here', r'\\w+ pattern'
class C(Base):
    name: "Alias" = None
    def m(self):  # note m
        return self.name + 'text ' 'joined'
def f(a, b: 'List[int]', *args) -> "Dict[str, Widget]":
    pass
'''


def eager_counts(spans):
    dicts = ({}, {}, {})
    ss._stmtspan.UpdateWordDictsOfSpans(spans, 1, *dicts)
    return [list(d.items()) for d in dicts]


def test_saved_words_counted_when_read_are_those_of_the_spans(tmp_path, monkeypatch):
    # Word counts are made when first read, from spans made again from the
    # cache's text: the same entries, in the same order, as counting the
    # cache's own spans when it saved them, for a file cache (also after an
    # edit) and for a text cache.
    path = tmp_path / 'w.py'
    path.write_bytes(WORDY.encode('utf-8'))
    mgr = savable.CCacheManager()
    caches = []
    for edit in (None, WORDY.replace('pass', 'return a  # édité more words')):
        cache = spanstore.CStmtSpanCache(mgr, location.CreateFromName(str(path)), 300)
        assert cache.Update()
        if edit is not None:
            cache.SetText(edit)
        caches.append((cache, eager_counts(cache._fLogicalList)))
    text_cache = spanstore.CStmtSpanCache(WORDY, 7)
    caches.append((text_cache, eager_counts(text_cache._fLogicalList)))
    counted = []
    monkeypatch.setattr(spanstore._stmtspan._stmtspan, 'UpdateWordDictsOfSpans',
                        lambda *a, real=ss._stmtspan.UpdateWordDictsOfSpans: counted.append(1) or real(*a))
    for cache, _ in caches:
        cache.SaveWordsToDb()
        cache.destroy()
    assert counted == []
    for cache, expected in caches:
        assert [list(d.items()) for d in cache.fSavedWords] == expected
        assert cache.fSavedWords is cache.fSavedWords
    assert len(counted) == 3
    # (the text's words: nested spans' too, non-ASCII ones, all three kinds)
    assert expected[0][:5] == [('import', 1), ('os', 2), ('sys', 1), ('def', 3), ('f', 2)]
    assert ('Widget', 2) in expected[0] and ('Thing', 1) in expected[0] and ('Alias', 1) in expected[0]
    assert ('naïve', 1) in expected[1] and ('coding', 1) in expected[2]


def test_cache_manager_files_later_counted_words_in_the_order_of_saving():
    mgr = savable.CCacheManager()
    calls = []

    def later(name):
        return lambda: calls.append(name) or (name,)

    mgr.SaveWordsLater('a', later('a1'))
    mgr.SaveWordsLater('b', later('b1'))
    mgr.SaveWordsLater('a', later('a2'))
    assert calls == []
    mgr.SaveWords('c', ('c1',))          # the words given before are filed first
    assert calls == ['a2', 'b1']
    mgr.SaveWordsLater('d', later('d1'))
    mgr.SaveWordsLater('b', later('b2'))
    assert list(mgr.fSavedWords.items()) == [('a', ('a2',)), ('b', ('b2',)), ('c', ('c1',)), ('d', ('d1',))]
    assert calls == ['a2', 'b1', 'd1', 'b2'] and mgr.fSavedWords['b'] == ('b2',)


def test_span_cache_reads_a_file_whole_and_a_folder_in_its_place_as_no_file(tmp_path):
    path = tmp_path / 'f.py'
    text = ''.join('name_%d = %d\n' % (i, i) for i in range(20000))   # more than one read buffer
    path.write_text(text)
    cache = spanstore.CStmtSpanCache(None, location.CreateFromName(str(path)), 300)
    assert cache.Update() and len(cache._fLogicalList) == 20000
    assert cache._fLogicalList[-1].fToks == ('name_19999', '=', '19999')
    os.remove(path)
    path.mkdir()
    os.utime(path, (2000, 2000))
    assert cache.Update() and cache.fMatchedDiskMTime == 0 and cache._fLogicalList == []
    cache.destroy()


def test_cache_manager_makes_one_analysis_per_file_on_request(host, src, tmp_path):
    mgr = singleton.GetSingletons().fCacheMgr
    assert mgr.GetAnalysis(src, False) is None
    ana = mgr.GetAnalysis(src, create=True)
    assert mgr.GetAnalysis(src, False) is ana and utils.GetAnalysisForLoc(src) is ana
    assert mgr.GetAnalysis(location.CreateFromName(str(tmp_path / 'gone.py')), create=True) is None
    gone = []
    ana.connect('etherealized', gone.append)
    mgr.DropAnalysis(src)
    assert gone == [ana] and ana.fEthereal
    assert mgr.GetAnalysis(src, True) is not ana
    assert ana._GetScopeDefForFullName('') is None
