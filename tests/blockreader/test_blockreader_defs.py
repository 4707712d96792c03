"""The single-scope primary scanner's own definition line (decorators,
parameters, self name, scope info bytes), type-comment pairs, nested
definitions of a body, and the simple conditionals of stub files."""

import ast
import glob
import os
import textwrap

import pytest

import _brimporter
import singleton
from vornbase import analysis as vanalysis
from vornbase import location
from vornutils import savable
import tervan.blockreader as br
import tervan.stmtspan as ss
from tervan import spanstore

SCAN_DEF = '_CSingleScopePrimaryScanner__ScanDefiningScopeDef'


@pytest.fixture
def host(monkeypatch):
    reg = singleton.GetSingletons()
    mgr = vanalysis.CAnalysisManager()
    monkeypatch.setattr(reg, 'fAnalysisMgr', mgr)
    monkeypatch.setattr(reg, 'fCacheMgr', savable.CCacheManager())
    yield mgr
    mgr.DestroyBlockTextStore()


class Scopes:
    """Scanners made from the body finder's stack items for every scope of a
    text, as the whole-file scan makes them (no analysis object); a def line
    directly in a class body gets its class line as containing class."""

    def __init__(self, tmp_path, text, suffix='.py', per_file=None):
        text = textwrap.dedent(text)
        path = tmp_path / ('mod' + suffix)
        path.write_text(text)
        self.loc = location.CreateFromName(str(path))
        self.spans = spanstore.CStmtSpanCache(text)._fLogicalList
        self.finder = br._CScopeBodyFinder(self.spans, -1, False)
        self.finder.ProcessUntilEnd()
        self.per_file = per_file or br._CPerFileInfo(self.loc, None)
        self.items = {it.scope_name: it for it in self.finder.fCompletedScopeList}
        class_lines = {}
        for sp in self.spans:
            if sp.fType == ss.kClassDef:
                full = sp.fLocalScopeName if not sp.fScopeName else sp.fScopeName + '.' + sp.fLocalScopeName
                class_lines[full] = sp
        for it in self.items.values():
            d = _brimporter.item_fields(it)['scope_def']
            if d is not None and d.fType == ss.kFunctionDef and d.fScopeName in class_lines:
                _brimporter.set_item_fields(it, containing_class_def=class_lines[d.fScopeName])

    def scanner(self, name, cls=br.CSingleScopePrimaryScanner):
        return cls(self.loc, name, None, self.per_file, self.items[name])

    def body(self, name):
        return _brimporter.item_fields(self.items[name])['body']


def fields(s):
    return _brimporter.primary_fields(s)


def first_span(text):
    return spanstore.CStmtSpanCache(textwrap.dedent(text))._fLogicalList[0]


# ---------------------------------------------------------------------------
# Dotted names of decorators

@pytest.mark.parametrize('line,expected', [
    ('@staticmethod', 'staticmethod'),
    ('@a.b', 'a.b'),
    ('@_x.y_.z', '_x.y_.z'),
    ('@staticmethod  # keeps the method static', 'staticmethod'),
    ('@a.b(x)', None),
    ('@x[0]', None),
    ('@', None),
    ('@functools.lru_cache()', None),
])
def test_decorator_dotted_name(host, tmp_path, line, expected):
    s = Scopes(tmp_path, 'x = 1\n').scanner('')
    assert s._FindDecoratorDottedName(first_span(line + '\ndef f(): pass\n')) == expected


def test_decorator_dotted_name_errors(host, tmp_path):
    s = Scopes(tmp_path, 'x = 1\n').scanner('')
    with pytest.raises(AttributeError):
        s._FindDecoratorDottedName(None)


# ---------------------------------------------------------------------------
# Scope info bytes

@pytest.mark.parametrize('text,scope,expected', [
    ('x = 1\n', '', b''),
    ('def f(x) -> int:\n    pass\n', 'f|0|', b':df|0|(x)->int'),
    ('def f(a=(1, 2)) -> Dict[str, int]:\n    pass\n', 'f|0|', b':df|0|(a=(1,2))->Dict[str,int]'),
    ('def f():\n    def g(*a, **k):\n        pass\n', 'f|0|.g|0|', b':df|0|.g|0|(*a,**k)'),
    ('class C(B):\n    @a.b\n    @c\n    def m(self, x) -> int:\n        pass\n', 'C|0|.m|0|',
     b':UC|0|.m|0|(self,x)->int @c @a.b'),
    ('class C:\n    @staticmethod\n    def m(x):\n        pass\n', 'C|0|.m|0|', b':UC|0|.m|0|(x) @staticmethod'),
    ('@a(1)\n@b\ndef f():\n    pass\n', 'f|0|', b':df|0|() @b'),
    ('class C(B):\n    pass\n', 'C|0|', b':cC|0|(B)'),
    ('class C:\n    pass\n', 'C|0|', b':cC|0|()'),
    # The parameter list of an async def comes after its name as well.
    ('async def f(a) -> X:\n    pass\n', 'f|0|', b':df|0|(a)->X'),
    ('class C:\n    async def m(self):\n        pass\n', 'C|0|.m|0|', b':UC|0|.m|0|(self)'),
])
def test_scope_def_info_bytes(host, tmp_path, text, scope, expected):
    assert Scopes(tmp_path, text).scanner(scope)._GetScopeDefInfoBytes() == expected


# Signature texts of def and class lines, each also with a non-ASCII comment
# on the line (whose tokens then take the general joining path): both forms
# must give the same bytes, in the scope's own info and in its parent's.
@pytest.mark.parametrize('line,scope,expected', [
    ('def f(x) -> Callable[[int], Dict[str, int]]:', 'f|0|', b':df|0|(x)->Callable[[int],Dict[str,int]]'),
    ('def f(a=lambda x: x, *, b: int = 1) -> int:', 'f|0|', b':df|0|(a=lambda x: x,*,b: int=1)->int'),
    ('def f(a=not b, c=x if y else z):', 'f|0|', b':df|0|(a=not b,c=x if y else z)'),
    ('def f(a,  # first\n      b) -> "T":', 'f|0|', b':df|0|(a,b)->"T"'),
    ('def f(a) -> {1: 2}[1]:', 'f|0|', b':df|0|(a)->{1: 2}[1]'),
    ('async def f(a, *args, **kw) -> None:', 'f|0|', b':df|0|(a,*args,**kw)->None'),
    ('def f():', 'f|0|', b':df|0|()'),
    ('def f() -> X:', 'f|0|', b':df|0|()->X'),
    # Names outside ASCII keep their blanks next to keywords.
    ('def f(a=lambda \u00e9: \u00e9, b=not \u00e9, c=\u00e9 if \u00fc else 1) -> \u00e9 or \u00fc:', 'f|0|',
     ':df|0|(a=lambda \u00e9: \u00e9,b=not \u00e9,c=\u00e9 if \u00fc else 1)->\u00e9 or \u00fc'.encode()),
    ('class C(B, metaclass=M):', 'C|0|', b':cC|0|(B,metaclass=M)'),
    ('class C(Generic[T]) :', 'C|0|', b':cC|0|(Generic[T])'),
    ('class C():', 'C|0|', b':cC|0|()'),
    # Generic definitions: the parameter or base list follows the type parameters.
    ('class C[T](B):', 'C|0|', b':cC|0|(B)'),
    ('class C[T: (int, str), *Ts, **P](B[T], metaclass=M):', 'C|0|', b':cC|0|(B[T],metaclass=M)'),
    ('class C[T]:', 'C|0|', b':cC|0|()'),
    ('def f[T](x: T, *a) -> list[T]:', 'f|0|', b':df|0|(x: T,*a)->list[T]'),
    ('async def f[T: int](a) -> X:', 'f|0|', b':df|0|(a)->X'),
    # Lines continued with a backslash: the mark is no part of the text.
    ('def f(a, \\\n      file=None) -> \\\n        int:', 'f|0|', b':df|0|(a,file=None)->int'),
    ('def \\\n  f(a):', 'f|0|', b':df|0|(a)'),
    ('async \\\n  def f(x) \\\n  -> X:', 'f|0|', b':df|0|(x)->X'),
    ('class C(A, \\\n        B):', 'C|0|', b':cC|0|(A,B)'),
    ('class \\\n  C \\\n  (A):', 'C|0|', b':cC|0|(A)'),
])
@pytest.mark.parametrize('comment', ['', '  # caf\u00e9'])
def test_signature_text_forms(host, tmp_path, line, scope, expected, comment):
    head, _, rest = line.partition('\n')
    text = head + (comment if not rest else '') + ('\n' + rest if rest else '')
    text += (comment if rest else '') + '\n    pass\n'
    sc = Scopes(tmp_path, text)
    assert sc.scanner(scope)._GetScopeDefInfoBytes() == expected
    parent = sc.scanner('')
    parent.Scan(float('inf'))
    assert parent.fInfo.type_equivs[scope.split('|')[0]].split(b';')[0] == expected


def test_scope_def_info_bytes_of_other_span_types(host, tmp_path):
    sc = Scopes(tmp_path, 'def f():\n    pass\nx = 1\n')
    _brimporter.set_item_fields(sc.items['f|0|'], scope_def=sc.spans[2])
    s = sc.scanner('f|0|')
    assert s._GetScopeDefInfoBytes() == b''  # no local scope name
    _brimporter.set_item_fields(sc.items['f|0|'], scope_def=None)
    with pytest.raises(AttributeError):
        sc.scanner('f|0|')._GetScopeDefInfoBytes()


# ---------------------------------------------------------------------------
# Def-line scan

METHOD = """\
class C(B):
    def m(self, a=1, b: int = 2):
        self.v = b
"""


def test_method_def_line(host, tmp_path):
    s = Scopes(tmp_path, METHOD).scanner('C|0|.m|0|')
    assert getattr(s, SCAN_DEF)(0.0) is False
    f = fields(s)
    te = f['type_equivs']
    assert te['self'] == {b':a0', b':l'}
    assert b':a1' in te['a'] and b':a2' in te['b']
    assert b':sC|0| :yint' in te['b']
    assert f['domains'] == {'self': b'argument', 'a': b'argument', 'b': b'argument'}
    assert f['first_name_set'] == {'self': '-1', 'a': '-1', 'b': '-1'}
    assert f['self_dot_name'] == 'self.' and f['scope_def_scanned'] == 1
    # A second scan adds nothing.
    before = {k: (set(v) if isinstance(v, set) else v) for k, v in te.items()}
    assert getattr(s, SCAN_DEF)(0.0) is False
    assert {k: (set(v) if isinstance(v, set) else v) for k, v in te.items()} == before


@pytest.mark.parametrize('decorators,name,first_info,self_dot', [
    (['@staticmethod'], 'm', None, None),
    (['@classmethod'], 'm', b'A|0|.C|0|', None),
    ([], '__new__', b'A|0|.C|0|', None),
    (['@property'], 'm', b':l', 'self.'),
    # A decorator that calls takes its position; the trailing comment of a
    # decorator line does not hide the decorator.
    (['@deco(1)', '@staticmethod  # static'], 'm', None, None),
])
def test_method_decorators(host, tmp_path, decorators, name, first_info, self_dot):
    text = 'class A:\n    class C:\n' + ''.join('        %s\n' % d for d in decorators)
    text += '        def %s(self, x):\n            pass\n' % name
    s = Scopes(tmp_path, text).scanner('A|0|.C|0|.%s|0|' % name)
    getattr(s, SCAN_DEF)(0.0)
    f = fields(s)
    te = f['type_equivs']
    expected_self = {b':a0'} | ({first_info} if first_info else set())
    assert (te['self'] if isinstance(te['self'], set) else {te['self']}) == expected_self
    assert te['x'] == b':a1'
    assert f['self_dot_name'] == self_dot
    dotted = [(i, d[1:].split()[0]) for i, d in enumerate(decorators) if '(' not in d]
    infos = {b':@%d %s' % (i, n.encode()) for i, n in dotted}
    got = te.get('', set())
    assert (got if isinstance(got, set) else {got}) == infos


def test_property_setter_decorator_and_function_without_parameters(host, tmp_path):
    sc = Scopes(tmp_path, """\
        class C:
            @x.setter
            def x(self, v):
                pass
        @register
        def f():
            pass
        """)
    s = sc.scanner('C|0|.x|0|')
    getattr(s, SCAN_DEF)(0.0)
    assert fields(s)['type_equivs'][''] == b':@0 x.setter'
    f = sc.scanner('f|0|')
    getattr(f, SCAN_DEF)(0.0)
    assert fields(f)['type_equivs'] == {'': b':@0 register'}
    assert fields(f)['domains'] == {} and fields(f)['self_dot_name'] is None


def test_module_scope_and_class_line(host, tmp_path):
    sc = Scopes(tmp_path, 'class C(B, metaclass=M):\n    pass\n')
    m = sc.scanner('')
    assert getattr(m, SCAN_DEF)(0.0) is False
    assert fields(m)['type_equivs'] == {} and fields(m)['scope_def_scanned'] == 1
    c = sc.scanner('C|0|')
    getattr(c, SCAN_DEF)(0.0)
    te = fields(c)['type_equivs']
    ret = te['return']
    assert ret == b':i' or b':i' in ret
    for name, info in sc.spans[0].fArgTypeEquivs or []:
        got = te[name.decode()]
        assert info == got or info in got


def test_function_in_function_has_no_self(host, tmp_path):
    s = Scopes(tmp_path, 'def f():\n    def g(self, h: T):\n        pass\n').scanner('f|0|.g|0|')
    getattr(s, SCAN_DEF)(0.0)
    te = fields(s)['type_equivs']
    assert te['self'] == b':a0' and fields(s)['self_dot_name'] is None
    assert b':sf|0| :yT' in te['h']


# ---------------------------------------------------------------------------
# Type-comment pairs

COMMENTS = """\
class C:
    def m(self, a):
        # type: (int) -> str
        # type: int
        pass
    @staticmethod
    def s(a):
        # type: (int) -> str
        pass
def f(a):
    # type: (int) -> str
    pass
# type: (int) -> str
"""


@pytest.mark.parametrize('scope,span_i,name,info,expected', [
    # Method, signature comment: shifted past self and read in the class.
    ('C|0|.m|0|', 2, ':a0', b':yint', (':a1', b':sC|0| :yint')),
    # Method, another type comment: the shift only.
    ('C|0|.m|0|', 3, ':a0', b':yint', (':a1', b':yint')),
    # Names that are no argument infos, infos that are no type hints.
    ('C|0|.m|0|', 3, 'x', b':yint', ('x', b':yint')),
    ('C|0|.m|0|', 3, ':a0', b':tint|0|:', (':a0', b':tint|0|:')),
    ('C|0|.m|0|', 3, ':a0', b':I(c) :yint', (':a1', b':I(c) :yint')),
    # Static method: no shift.
    ('C|0|.s|0|', 7, ':a0', b':yint', (':a0', b':sC|0| :yint')),
    # Function: no shift, read in the enclosing scope.
    ('f|0|', 10, ':a0', b':yint', (':a0', b':s :yint')),
    # Module: unchanged.
    ('', 12, ':a0', b':yint', (':a0', b':yint')),
    # Not a comment span: unchanged.
    ('C|0|.m|0|', 4, ':a0', b':yint', (':a0', b':yint')),
])
def test_rewrite_comment_info(host, tmp_path, scope, span_i, name, info, expected):
    sc = Scopes(tmp_path, COMMENTS)
    s = sc.scanner(scope)
    assert s._RewriteCommentInfo(sc.spans[span_i], name, info) == expected


def test_rewrite_comment_info_errors(host, tmp_path):
    sc = Scopes(tmp_path, COMMENTS)
    s = sc.scanner('C|0|.m|0|')
    with pytest.raises(TypeError):
        s._RewriteCommentInfoForMethod(sc.spans[3], ':a0', 'not bytes')
    with pytest.raises(TypeError):
        s._RewriteCommentInfo(sc.spans[2], 'x', 'not bytes')
    assert s._RewriteCommentInfoForMethod(None, 'x', 'anything') == ('x', 'anything')


# ---------------------------------------------------------------------------
# Nested definitions of a body

NESTED = """\
class C:
    @a.b
    @c
    def m(self, x) -> int:
        pass
    async def n(self) -> X:
        pass
    class D:
        pass
    x = 1
def f(*a):
    pass
def f(b):
    pass
class E(C, D):
    pass
"""


def test_nested_definitions(host, tmp_path):
    sc = Scopes(tmp_path, NESTED)
    c = sc.scanner('C|0|')
    body = sc.body('C|0|')
    for i, sp in enumerate(body):
        if sp.fType in (ss.kFunctionDef, ss.kClassDef):
            c._ScanSingleScopeDefInBody(sp, i)
        else:
            assert c._ScanSingleScopeDefInBody(sp, i) is None
    f = fields(c)
    assert f['type_equivs'] == {
        'm': b':UC|0|.m|0|(self,x)->int @c @a.b',
        'n': b':UC|0|.n|0|(self)->X',
        'D': b':cC|0|.D|0|()',
    }
    assert f['first_name_set'] == {'m': b'0', 'n': b'0', 'D': b'0'}
    m = sc.scanner('')
    for i, sp in enumerate(sc.body('')):
        if sp.fType in (ss.kFunctionDef, ss.kClassDef):
            m._ScanSingleScopeDefInBody(sp, i)
    assert fields(m)['type_equivs'] == {
        'C': b':cC|0|()', 'f': {b':df|0|(*a)', b':df|1|(b)'}, 'E': b':cE|0|(C,D)'}


def test_nested_definition_errors(host, tmp_path):
    sc = Scopes(tmp_path, NESTED)
    c = sc.scanner('C|0|')
    with pytest.raises(AttributeError):
        c._ScanSingleScopeDefInBody(None, 0)
    with pytest.raises(TypeError):
        c._ScanSingleScopeDefInBody(sc.spans[0], 'x')


# ---------------------------------------------------------------------------
# Simple conditionals of stub files

@pytest.mark.parametrize('toks,simple', [
    ('sys . version_info >= ( 3 , 8 )', True),
    ('sys . version_info [ : 2 ] >= ( 3 , 8 )', True),
    ('sys . version_info < [ 3 , 8 ]', True),
    ('sys . version_info [ 0 ] >= 3', False),
    ('sys . version_info >= 3', False),
    ('sys . version_info [ 0', False),
    ('sys . version_info is ( 3 , 8 )', False),
    ('sys . version_info >= ( 3 , 8 ) and ( x )', True),
    ('sys . version_info >= ( 3 , 8 ) ; ( x )', False),
    ('sys . version_info >= ( 3 , 8 ) and ( x', False),
    ("hasattr ( os , 'fork' )", True),
    ("not hasattr ( os , 'fork' )", False),
    ('hasattr ( os , fork )', False),
    ("hasattr ( 1 , 'fork' )", False),
    ('', False),
    ('x', False),
])
def test_is_simple_condition(host, tmp_path, toks, simple):
    s = Scopes(tmp_path, 'x = 1\n', '.pyi').scanner('')
    assert s._IsSimpleCondition(toks.split()) is simple


def test_condition_parse_check(host, tmp_path, monkeypatch):
    s = Scopes(tmp_path, 'x = 1\n', '.pyi').scanner('')
    assert s._IsSimpleConditionParsable(['x', '>=', '(', '3', ')']) is True
    assert s._IsSimpleConditionParsable(['x', ';', 'y']) is False
    assert s._IsSimpleConditionParsable(['x', '>=', '(']) is False
    assert s._IsSimpleConditionParsable(None) is False
    monkeypatch.setattr(type(host), 'fPyiLogicalAnalyzer', None)
    sc = Scopes(tmp_path, 'x = 1\n', '.pyi')
    bare = sc.scanner('')
    assert bare._IsSimpleConditionParsable(['x']) is False
    assert bare._IsSimpleCondition('sys . version_info >= ( 3 , 8 )'.split()) is False


V38 = b'sys.version_info>=(3,8)'


def states(sc, scope=''):
    """_fInSimpleConditional after each span of the scope's body."""
    s = sc.scanner(scope)
    out = []
    for sp in sc.body(scope):
        s._UpdateSimpleConditional(sp)
        out.append(s._fInSimpleConditional)
    return out


@pytest.mark.parametrize('text,expected', [
    # if / else at the same level, then a statement back at that level.
    ('import sys\nif sys.version_info >= (3, 8):  # c\n    def f(): ...\nelse:\n    def f(x): ...\ny = 1\n',
     [None, (V38, 0, ()), (V38, 0, ()), (b'not ' + V38, 0, ()), (b'not ' + V38, 0, ()), None]),
    # Comments and blank lines inside the body keep the condition.
    ('if sys.version_info >= (3, 8):\n    x = 1\n\n# c\n    y = 2\n',
     [(V38, 0, ()), (V38, 0, ()), (V38, 0, ()), (V38, 0, ()), (V38, 0, ())]),
    # An elif ends the tracking; a later else finds no state.
    ("if sys.version_info >= (3, 8):\n    x = 1\nelif hasattr(os, 'f'):\n    x = 2\nelse:\n    x = 3\n",
     [(V38, 0, ()), (V38, 0, ()), None, None, None, None]),
    # A nested simple if keeps the outer condition.
    ("if sys.version_info >= (3, 8):\n    if hasattr(os, 'f'):\n        x = 1\n    else:\n        x = 2\n",
     [(V38, 0, ())] * 5),
    # A one-line if at the level ends the tracking and starts none.
    ('if sys.version_info >= (3, 8):\n    x = 1\nif sys.version_info >= (3, 9): x = 2\nx = 3\n',
     [(V38, 0, ()), (V38, 0, ()), None, None]),
    # A condition that is not simple.
    ('if x:\n    y = 1\nelse:\n    y = 2\n', [None, None, None, None]),
    # A condition continued with a backslash.
    ('if sys.version_info >= \\\n   (3, 8):\n    x = 1\n', [(V38, 0, ()), (V38, 0, ())]),
    # An else without the tracked if's level starts nothing.
    ('if sys.version_info >= (3, 8):\n    x = 1\nelse: x = 2\n', [(V38, 0, ()), (V38, 0, ()), (V38, 0, ())]),
])
def test_simple_conditional_states(host, tmp_path, text, expected):
    assert states(Scopes(tmp_path, text, '.pyi')) == expected


def test_no_tracking_in_source_files(host, tmp_path):
    text = 'if sys.version_info >= (3, 8):\n    x = 1\nelse:\n    x = 2\n'
    assert states(Scopes(tmp_path, text, '.py')) == [None] * 4


def test_conditional_state_in_a_class_body(host, tmp_path):
    text = 'class C:\n    if sys.version_info >= (3, 8):\n        def f(self): ...\n    x = 1\n'
    assert states(Scopes(tmp_path, text, '.pyi'), 'C|0|') == [(V38, 4, ()), (V38, 4, ()), None]


def test_stub_branches_wrap_the_nested_definitions(host, tmp_path):
    sc = Scopes(tmp_path, 'import sys\nif sys.version_info >= (3, 8):  # c\n    def f(): ...\n'
                          'else:\n    def f(x): ...\n', '.pyi')
    s = sc.scanner('')
    for i, sp in enumerate(sc.body('')):
        s._UpdateSimpleConditional(sp)
        if sp.fType == ss.kFunctionDef:
            s._ScanSingleScopeDefInBody(sp, i)
    assert fields(s)['type_equivs'] == {'f': {b':I(' + V38 + b') :df|0|()', b':I(not ' + V38 + b') :df|1|(x)'}}


def test_conditional_errors(host, tmp_path):
    s = Scopes(tmp_path, 'x = 1\n', '.pyi').scanner('')
    with pytest.raises(AttributeError):
        s._UpdateSimpleConditional(None)


# ---------------------------------------------------------------------------
# Native table slots and Python overrides

class Renaming(br.CSingleScopePrimaryScanner):
    def _FindDecoratorDottedName(self, logical):
        return 'renamed'

    def _IsSimpleCondition(self, tok_list):
        return True

    def _IsSimpleConditionParsable(self, tok_list):
        return False


def test_native_slots_reach_python_overrides(host, tmp_path):
    sc = Scopes(tmp_path, 'import sys\n@a.b\ndef f(x):\n    pass\nif anything:\n    pass\n', '.pyi')
    s = sc.scanner('f|0|', Renaming)
    assert s._GetScopeDefInfoBytes() == b':df|0|(x) @renamed'
    assert _brimporter.call_slot(s, 'FindDecoratorDottedName', sc.spans[1]) == 'renamed'
    assert _brimporter.call_slot(s, 'IsSimpleCondition', ['x']) is True
    assert _brimporter.call_slot(s, 'IsSimpleConditionParsable', ['x']) is False
    m = sc.scanner('', Renaming)
    _brimporter.call_slot(m, 'UpdateSimpleConditional', sc.spans[4])
    assert m._fInSimpleConditional == (b'anything', 0, ())
    plain = sc.scanner('f|0|')
    assert _brimporter.call_slot(plain, 'GetScopeDefInfoBytes') == b':df|0|(x) @a.b'
    assert _brimporter.call_slot(plain, 'ScanDefiningScopeDef', 0.0) is False
    assert fields(plain)['type_equivs']['x'] == b':a0'
    assert _brimporter.call_slot(plain, 'RewriteCommentInfo', sc.spans[0], 'n', b'i') == ('n', b'i')
    assert _brimporter.call_slot(plain, 'RewriteCommentInfoForMethod', sc.spans[0], 'n', b'i') == ('n', b'i')
    assert _brimporter.call_slot(plain, 'ScanSingleScopeDefInBody', sc.spans[0], 0) is None




def test_scanner_whose_constructor_never_ran(host, tmp_path):
    sc = Scopes(tmp_path, 'class C:\n    @staticmethod\n    def m(self, a): ...\nif hasattr(os, "x"):\n    pass\n'
                          '# type: (int) -> str\n')
    b = br.CSingleScopePrimaryScanner.__new__(br.CSingleScopePrimaryScanner)
    assert b._FindDecoratorDottedName(sc.spans[1]) == 'staticmethod'
    assert b._GetScopeDefInfoBytes() == b''
    assert getattr(b, SCAN_DEF)(0.0) is False
    assert b._IsSimpleConditionParsable(['x']) is False
    for call in (lambda: b._RewriteCommentInfo(sc.spans[5], ':a0', b':yint'),
                 lambda: b._ScanSingleScopeDefInBody(sc.spans[2], 2)):
        with pytest.raises(TypeError):
            call()
    with pytest.raises(AttributeError, match='fPyiFile'):
        b._UpdateSimpleConditional(sc.spans[3])


# ---------------------------------------------------------------------------
# Real sources

TYPESHED = '/usr/lib/python3/dist-packages/mypy/typeshed/stdlib'


def file_scopes(tmp_path, path):
    """Scopes of a real file, its spans split as the file span cache splits
    them (blank lines left out)."""
    with open(path, encoding='utf-8') as f:
        text = f.read()
    sc = Scopes.__new__(Scopes)
    sc.loc = location.CreateFromName(path)
    sc.spans = [s for s in spanstore.CStmtSpanCache(text)._fLogicalList if s.fType != ss.kBlankLine]
    sc.finder = br._CScopeBodyFinder(sc.spans, -1, False)
    sc.finder.ProcessUntilEnd()
    sc.per_file = br._CPerFileInfo(sc.loc, None)
    sc.items = {it.scope_name: it for it in sc.finder.fCompletedScopeList}
    class_lines = {}
    for sp in sc.spans:
        if sp.fType == ss.kClassDef:
            class_lines[sp.fScopeName + '.' + sp.fLocalScopeName if sp.fScopeName else sp.fLocalScopeName] = sp
    for it in sc.items.values():
        d = _brimporter.item_fields(it)['scope_def']
        if d is not None and d.fType == ss.kFunctionDef and d.fScopeName in class_lines:
            _brimporter.set_item_fields(it, containing_class_def=class_lines[d.fScopeName])
    return sc, text


def _simple_test(t):
    """The conditions a stub's simple `if` accepts, judged on the syntax tree."""
    if isinstance(t, ast.Compare) and len(t.ops) == 1 and isinstance(t.comparators[0], (ast.Tuple, ast.List)):
        left = t.left.value if isinstance(t.left, ast.Subscript) else t.left
        return (isinstance(left, ast.Attribute) and left.attr == 'version_info' and isinstance(left.value, ast.Name)
                and left.value.id == 'sys' and not isinstance(t.ops[0], (ast.Is, ast.IsNot, ast.In, ast.NotIn)))
    if isinstance(t, ast.Call) and isinstance(t.func, ast.Name) and t.func.id == 'hasattr' and len(t.args) == 2:
        return (isinstance(t.args[0], ast.Name) and isinstance(t.args[1], ast.Constant)
                and isinstance(t.args[1].value, str))
    return False


def _is_elif(st):
    return len(st.orelse) == 1 and isinstance(st.orelse[0], ast.If) and st.orelse[0].col_offset == st.col_offset


def _expected_conditions(stmts, cur, out):
    """Per name defined by def or class: the condition each definition sits
    under ('pos', 'neg' for the else branch, None), by the tracking rules: the
    outermost simple if counts, an elif ends the tracking and starts none."""
    for st in stmts:
        if isinstance(st, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            out.setdefault(st.name, []).append(cur)
        elif isinstance(st, ast.If):
            if cur is not None:
                _expected_conditions(st.body, cur, out)
                _expected_conditions(st.orelse, cur, out)
            elif _simple_test(st.test) and st.body[0].lineno != st.lineno:
                _expected_conditions(st.body, 'pos', out)
                if _is_elif(st):
                    branch = st.orelse[0]
                    while True:
                        _expected_conditions(branch.body, None, out)
                        if not _is_elif(branch):
                            _expected_conditions(branch.orelse, None, out)
                            break
                        branch = branch.orelse[0]
                else:
                    _expected_conditions(st.orelse, 'neg', out)
            else:
                _expected_conditions(st.body, None, out)
                _expected_conditions(st.orelse, None, out)
        elif isinstance(st, (ast.Try, ast.With, ast.For, ast.While)):
            for part in ('body', 'orelse', 'finalbody'):
                _expected_conditions(getattr(st, part, None) or [], cur, out)
            for h in getattr(st, 'handlers', []):
                _expected_conditions(h.body, cur, out)
    return out


@pytest.mark.skipif(not os.path.isdir(TYPESHED), reason='no typeshed stubs installed')
def test_stub_conditions_of_typeshed_match_the_syntax_tree(host, tmp_path):
    checked = 0
    for path in sorted(glob.glob(TYPESHED + '/**/*.pyi', recursive=True)):
        sc, text = file_scopes(tmp_path, path)
        want = _expected_conditions(ast.parse(text).body, None, {})
        s = sc.scanner('')
        for i, sp in enumerate(sc.body('')):
            s._UpdateSimpleConditional(sp)
            if sp.fType in (ss.kFunctionDef, ss.kClassDef):
                s._ScanSingleScopeDefInBody(sp, i)
        te = fields(s)['type_equivs']
        for name, kinds in want.items():
            entry = te.get(name)
            infos = [entry] if isinstance(entry, bytes) else sorted(entry or ())
            got = sorted('neg' if v.startswith(b':I(not ') else 'pos' if v.startswith(b':I(') else 'None'
                         for v in infos)
            assert got == sorted(str(k) for k in kinds), (path, name)
            checked += 1
        s.destroy()
    assert checked > 1000


def _params(fn):
    a = fn.args
    names = [p.arg for p in a.posonlyargs + a.args]
    names += [a.vararg.arg] if a.vararg else []
    names += [p.arg for p in a.kwonlyargs]
    names += [a.kwarg.arg] if a.kwarg else []
    return names


def _function_scopes(tree):
    """(scope name, def node, class node or None) of every def, by the
    naming rule of scope names (index by earlier same-named siblings)."""
    out = []

    def walk(stmts, prefix, cls):
        seen = {}
        for node in stmts:
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                i = seen.get(node.name, 0)
                seen[node.name] = i + 1
                name = '%s%s|%d|' % (prefix, node.name, i)
                if isinstance(node, ast.ClassDef):
                    walk(node.body, name + '.', node)
                else:
                    out.append((name, node, cls))
                    walk(node.body, name + '.', None)
            else:
                for field in ('body', 'orelse', 'finalbody'):
                    sub = getattr(node, field, None)
                    if isinstance(sub, list):
                        walk(sub, prefix, cls)
                for h in getattr(node, 'handlers', None) or []:
                    walk(h.body, prefix, cls)
    walk(tree.body, '', None)
    return out


@pytest.mark.parametrize('path', ['/usr/lib/python3.11/json/decoder.py', '/usr/lib/python3.11/argparse.py',
                                  '/usr/lib/python3.11/typing.py'])
def test_def_lines_of_real_modules(host, tmp_path, path):
    sc, text = file_scopes(tmp_path, path)
    checked = 0
    for scope, node, cls in _function_scopes(ast.parse(text)):
        if scope not in sc.items:
            continue
        s = sc.scanner(scope)
        getattr(s, SCAN_DEF)(0.0)
        f = fields(s)
        te = f['type_equivs']
        params = _params(node)
        for i, p in enumerate(params):
            entry = te[p]
            assert b':a%d' % i in ({entry} if isinstance(entry, bytes) else entry), (scope, p)
            assert f['domains'][p] == b'argument' and f['first_name_set'][p] == '-1'
        decos = {d.id for d in node.decorator_list if isinstance(d, ast.Name)}
        plain_method = cls is not None and params and not decos & {'staticmethod', 'classmethod'} \
            and node.name != '__new__'
        assert f['self_dot_name'] == (params[0] + '.' if plain_method else None), scope
        info = s._GetScopeDefInfoBytes()
        assert info.startswith((b':U' if cls is not None else b':d') + scope.encode() + b'(')
        checked += 1
        s.destroy()
    assert checked == len([1 for s, _, _ in _function_scopes(ast.parse(text))])
