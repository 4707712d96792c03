"""The single-scope primary scanner: construction and its per-name
dictionaries (adding infos, first positions, finalisation, module names)."""

import gc
import re
import subprocess
import sys
import textwrap

import pytest

import singleton
from vornbase import analysis as vanalysis
from vornbase import location
from vornutils import savable
import tervan.blockreader as br
import tervan.treeprobe as tp
from tervan.stmtspan import CStmtSpan

P = '_CSingleScopePrimaryScanner__'


@pytest.fixture
def host(monkeypatch):
    reg = singleton.GetSingletons()
    mgr = vanalysis.CAnalysisManager()
    monkeypatch.setattr(reg, 'fAnalysisMgr', mgr)
    monkeypatch.setattr(reg, 'fCacheMgr', savable.CCacheManager())
    yield mgr
    mgr.DestroyBlockTextStore()


@pytest.fixture
def L(tmp_path):
    path = tmp_path / 'mod.py'
    path.write_text('x = 1\n')
    return location.CreateFromName(str(path))


@pytest.fixture
def sc(host, L):
    return br.CSingleScopePrimaryScanner(L, 'C.f', per_file_info=br._CPerFileInfo(L, None), ana=None)


def add(s, d, name, info):
    getattr(s, P + 'AddPerName')(d, name, info)


def finalize(s, d, defined=None, used=None, hinted=None):
    getattr(s, P + 'FinalizeNameDict')(d, defined, used, hinted)
    return d


# ---------------------------------------------------------------------------
# Construction

def test_construction_without_stack_item(host, L):
    incomplete = set()
    s = br.CSingleScopePrimaryScanner(L, 'C.f', incomplete_scope_set=incomplete)
    assert s.fScopeName == 'C|0|.f|0|' and s.fLocation is L
    assert s.fScanState is br.kReadyToScan and s.fInfo is None and s._fInSimpleConditional is None
    assert s.fScanName == host.fPrimaryScanName
    assert s.fFileDoesntExist is False and s._fNotFound is False
    assert s.fScopeDef is s.fContainingClassDef  # the not-looked-up marker
    assert s.fScopeDef is not None


def per_file_of(s):
    return [o for o in gc.get_referents(s) if isinstance(o, br._CPerFileInfo)][0]


def test_own_per_file_data_is_destroyed_with_the_scanner(host, L):
    own = br.CSingleScopePrimaryScanner(L, '')
    pf = per_file_of(own)
    own.destroy()
    assert pf.destroyed()
    given = br._CPerFileInfo(L, None)
    s = br.CSingleScopePrimaryScanner(L, '', per_file_info=given)
    assert per_file_of(s) is given
    s.destroy()
    assert not given.destroyed()


def test_construction_errors(host, L):
    with pytest.raises(TypeError, match='per_file_info'):
        br.CSingleScopePrimaryScanner(L, '', per_file_info=object())
    with pytest.raises(TypeError, match='stack_item'):
        br.CSingleScopePrimaryScanner(L, '', stack_item=object())
    with pytest.raises(AssertionError):
        br.CSingleScopePrimaryScanner(L, b'C')
    # Ill-formed calls get the interpreter's own argument messages.
    cases = [((), {}, "missing required argument 'loc' (pos 1)"),
             ((L,), {}, "missing required argument 'scope_name' (pos 2)"),
             ((L, '', None, None, None, None, None, 8), {}, 'takes at most 7 arguments (8 given)'),
             ((L, ''), {'bogus': 1}, "'bogus' is an invalid keyword argument"),
             ((L, ''), {'loc': L}, "given by name ('loc') and position (1)")]
    for args, kw, msg in cases:
        with pytest.raises(TypeError, match=re.escape(msg)):
            br.CSingleScopePrimaryScanner(*args, **kw)


def test_construction_from_stack_item(host, L):
    item = br._NewStackItem()
    pf = br._CPerFileInfo(L, None)
    s = br.CSingleScopePrimaryScanner(L, 'f|0|', None, pf, item)
    assert s.fScopeDef is None and s.fContainingClassDef is None  # as the new item holds them


# ---------------------------------------------------------------------------
# Adding infos

def test_add_per_name_bytes_then_set(sc):
    d = {}
    add(sc, d, 'a', b':y1')
    assert d == {'a': b':y1'}
    add(sc, d, 'a', b':y1')
    assert d == {'a': {b':y1'}}
    add(sc, d, 'a', b':t2')
    assert d == {'a': {b':y1', b':t2'}}
    assert finalize(sc, d) == {'a': b':t2;:y1'}


@pytest.mark.parametrize('name,expected', [
    ("a[0]", {'a[0]': b'I', 'a[]': b'I'}),
    ("a['k]']", {"a['k]']": b'I', 'a[]': b'I'}),
    ("a[]", {'a[]': b'I'}),
    ("a[0][1]", {}),
    ("a[0].b", {}),
    ("a[0", {}),
])
def test_add_per_name_subscripts(sc, name, expected):
    d = {}
    add(sc, d, name, b'I')
    assert d == expected


def test_add_per_name_none_name(sc):
    with pytest.raises(AssertionError, match=r"name is None for b'I' in .*mod.py.* C\|0\|\.f\|0\|"):
        add(sc, {}, None, b'I')


def scanner_dicts(s):
    """The scanner's own dictionaries, in field order: type equivalences,
    instance ones, domains, then first set, read, attribute set, type hint."""
    return [o for o in gc.get_referents(s) if type(o) is dict][:7]


def test_first_dict_first_writer_wins_and_type_hints(sc):
    first = {}
    sc._AddToFirstDict('a', first)
    sc._AddToFirstDict('a', first)
    assert first == {'a': b'0'}
    getattr(sc, P + 'ProcessSingleInfoStr')('h', b':yint')
    getattr(sc, P + 'ProcessSingleInfoStr')('p', b':!plain')
    getattr(sc, P + 'ProcessSingleInfoStr')('q', b':')
    te, ite, dom, fset, fget, fattr, fhint = scanner_dicts(sc)
    assert te == {'h': b':yint', 'p': b':!plain', 'q': b':'}
    assert fhint == {'h': b'0'} and fset == fget == fattr == ite == dom == {}


# ---------------------------------------------------------------------------
# Finalisation

@pytest.mark.parametrize('count', [0, 1, 16, 17, 40])
def test_finalize_joins_info_sets_in_byte_order(sc, count):
    infos = {(':t%d' % (i * 7 % 41)).encode() for i in range(count)} | ({b':\xc3\xa9', b''} if count else set())
    d = {'a': set(infos), 'b': frozenset(infos)}
    finalize(sc, d, {'a': b'3'})
    joined = b';'.join(sorted(infos))
    assert d == {'a': joined + b';:n3', 'b': joined}


def test_finalize_markers(sc):
    d = {'a': b'I', 'b': {b'Z', b'B'}, 'hinted': b':yint'}
    defined = {'a': b'2', 'only_set': b'7', 'hinted': b'3'}
    used = {'a': b'5', 'only_read': b'4', 'only_set': b'8'}
    hints = {'hinted': b'3'}
    finalize(sc, d, defined, used, hints)
    assert d == {
        'a': b'I;:n2;:g5',
        'b': b'B;Z',
        'hinted': b':yint;:n3;:H3',
        'only_set': b':n7;:g8',
        'only_read': b':g4',
    }
    assert defined == {'only_set': b'7'} and used == {'only_read': b'4', 'only_set': b'8'} and hints == {}


def test_finalize_parameter_positions_and_dropped_hinted_name(sc):
    d = {'p': b':a0'}
    finalize(sc, d, {'p': '-1', 'q': '-1'}, {}, {'x[0][1]': b'2'})
    assert d == {'p': b':a0;:n-1', 'q': b':n-1', 'x[0][1]': b':H2'}
    d = {}
    finalize(sc, d, {'x': b'1'}, {}, {'x': b'1'})
    assert d == {'x': b':n1;:H1'}
    # A merged position text is appended as its UTF-8, whatever its characters.
    d = {'p': b':a0', 'q': b':a1'}
    finalize(sc, d, {'p': '\u0661', 'q': '-1'}, {'q': b'4'})
    assert d == {'p': b':a0;:n\xd9\xa1', 'q': b':a1;:n-1;:g4'}
    # Plain and other position texts of one entry, after a set or a bytes
    # subclass, keep their order.
    class B(bytes):
        pass
    d = {'s': {b'Z', b'B'}, 'b': B(b'I')}
    hints = {'s': b'9', 'b': '\u0662'}
    finalize(sc, d, {'s': b'1', 'b': '-1'}, {'s': '\u0661', 'b': b'3'}, hints)
    assert d == {'s': b'B;Z;:n1;:g\xd9\xa1;:H9', 'b': b'I;:n-1;:g3;:H\xd9\xa2'} and hints == {}


def test_finalize_keeps_the_infos_of_a_set_emptied_by_a_position_lookup(sc):
    # A position key's __eq__ empties the info set being finalised and
    # reuses its members' memory: the value is still made of the infos.
    infos = [bytes([66 + i]) * (3 + i) for i in range(20)]
    d = {'s': set(infos)}

    class K(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            d['s'].clear()
            junk.extend(bytes([120]) * (3 + i % 20) for i in range(400))
            return str.__eq__(self, other)

    junk = []
    expected = b';'.join(sorted(infos)) + b';:n1'
    del infos
    finalize(sc, d, {K('s'): b'1'})
    assert d == {'s': expected} and junk


def test_finalize_position_texts_read_as_integers(sc):
    # Positions only in a position dictionary are written as int() reads them.
    texts = {'a': b'12', 'b': '12', 'c': b'007', 'd': '-0', 'e': ' 5 ', 'f': b'-3', 'g': '0', 'h': '1_0',
             'i': '9' * 18, 'j': '-', 'k': '\u0661', 'l': '9' * 19}
    expect = {'a': b':n12', 'b': b':n12', 'c': b':n7', 'd': b':n0', 'e': b':n5', 'f': b':n-3', 'g': b':n0',
              'h': b':n10', 'i': b':n' + b'9' * 18, 'k': b':n1'}
    for name, text in texts.items():
        d = {}
        if name in expect:
            finalize(sc, d, {}, {name: text})
            assert d == {name: expect[name].replace(b':n', b':g')}, name
        else:
            with pytest.raises((ValueError, OverflowError)):
                finalize(sc, d, {}, {name: text})


def test_finalize_rejects_bad_position(sc):
    with pytest.raises(ValueError):
        finalize(sc, {}, {'a': b'x'})


def test_standard_module_names(host, L):
    s = br.CSingleScopePrimaryScanner(L, '', per_file_info=br._CPerFileInfo(L, None), ana=None)
    te, _, _, fset, _, _, _ = scanner_dicts(s)
    fset['__doc__'] = b'3'
    s._AddStandardModuleNames()
    s._AddStandardModuleNames()  # names now marked set: nothing added twice
    assert te == {'__name__': b':tstr|0|:', '__builtins__': b':tdict|0|:', '__file__': b':tstr|0|:',
                  '__package__': b':tstr|0|:'}
    finalize(s, te, fset)
    assert te['__name__'] == b':tstr|0|:;:n-1' and te['__doc__'] == b':n3'


def test_no_scope_name_check_when_optimised(tmp_path):
    code = textwrap.dedent("""
        import singleton
        from vornbase import analysis as vanalysis, location
        from vornutils import savable
        import tervan.blockreader as br
        reg = singleton.GetSingletons()
        reg.fAnalysisMgr = vanalysis.CAnalysisManager()
        reg.fCacheMgr = savable.CCacheManager()
        L = location.CreateFromName(%r)
        try:
            br.CSingleScopePrimaryScanner(L, b'C', ana=None)
        except AssertionError:
            print('asserted')
        except Exception as e:
            print('other', type(e).__name__)
        else:
            print('accepted')
    """ % str(tmp_path / 'm.py'))
    out = subprocess.run([sys.executable, '-O', '-c', code], capture_output=True, text=True)
    assert 'asserted' not in out.stdout, out.stderr


# ---------------------------------------------------------------------------
# Parse attempt of one span

class Recorder(tp.CPGenAnalyzer):
    """A statement-span parser that records its calls."""

    def __init__(self, version):
        self.calls = []
        self.impl = tp.CPGenAnalyzerImpl(version)

    def AnalyzeSingleLogical(self, logical, in_async_def, first_in_def=False):
        self.calls.append((logical, in_async_def, first_in_def))
        return self.impl.AnalyzeSingleLogical(logical, in_async_def, first_in_def)


def file_spans(loc):
    """The statement spans of `loc` as its analysis object holds them."""
    ana = br._CPerFileInfo(loc, None).GetAnalysis()
    assert ana.UpdateFromCache()
    return [sp for sp in ana.fLogicalCache._fLogicalList if sp.fLineCount]


@pytest.fixture
def M(tmp_path):
    path = tmp_path / 'three.py'
    path.write_text('x = (1,\n     2,\n     3)\ny = 2\n')
    return location.CreateFromName(str(path))


@pytest.fixture
def recorder(host):
    r = Recorder((3, 11, 4))
    host._fLogicalAnalyzer = r
    return r


def test_parse_once_without_analysis(recorder, M):
    s = br.CSingleScopePrimaryScanner(M, '', per_file_info=br._CPerFileInfo(M, None), ana=None)
    sp = file_spans(M)[0]
    assert not sp.fParsed
    s._TryAnalyzeSingleLogical(sp)
    assert sp.fParsed and recorder.calls == [(sp, False, False)]
    s._TryAnalyzeSingleLogical(sp)
    assert len(recorder.calls) == 1


def test_edit_line_span_is_left_unparsed(recorder, M):
    pf = br._CPerFileInfo(M, None)
    ana = pf.GetAnalysis()
    inside, outside = file_spans(M)
    assert inside.fLineCount == 3
    ana.SetActiveEditLineno(inside.fFirstLine + 1)
    s = br.CSingleScopePrimaryScanner(M, '', ana=ana, per_file_info=pf)
    s._TryAnalyzeSingleLogical(inside)
    s._TryAnalyzeSingleLogical(outside)
    assert not inside.fParsed and outside.fParsed
    assert [c[0] for c in recorder.calls] == [outside]


def test_parse_attempt_errors(recorder, L):
    s = br.CSingleScopePrimaryScanner(L, '', per_file_info=br._CPerFileInfo(L, None), ana=None)
    with pytest.raises(AttributeError, match='fParsed'):
        s._TryAnalyzeSingleLogical(None)
    with pytest.raises((TypeError, AttributeError)):
        s._TryAnalyzeSingleLogical('x')


def test_native_slots(sc):
    import _brimporter
    first, by_name = {}, {}
    assert _brimporter.add_native(sc, 'a[1]', first, by_name, b'I') is None
    assert first == {'a[1]': b'0'} and by_name == {'a[1]': b'I', 'a[]': b'I'}
