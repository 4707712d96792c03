"""Resolved-symbol records, the location cache and definition infos of
tervan.namefacts."""
import ctypes
import pickle

import pytest

import _tvtest
import tervan.namefacts as nf
from conftest import run_python
from scripted_factory import CScriptedAnalysisFactory
from vornbase import analysis, location

R = nf.CSingleResolvedInfo
LOC = location.CreateFromUrl("file:/w/a.py")
LOC2 = location.CreateFromUrl("file:/w/b.py")


# ---------------------------------------------------------------------------
# CSingleResolvedInfo

TESTS = ["IsDef", "IsClass", "IsMethod", "IsBoundMethod", "IsUnboundMethod", "IsFunction", "IsDefLineScope",
         "IsInstance", "IsModule", "IsLiteral", "IsTypeHint", "IsPlainEquiv", "IsDecorator", "IsImportInfo"]


@pytest.mark.parametrize("ibytes, scope, kind, prefix, true_tests", [
    (b"", "", "!", b":M", {"IsModule", "IsPlainEquiv"}),
    (b"", "C|0|", "!", b":!", {"IsPlainEquiv"}),
    (b":", "", "!", b":", set()),
    (b":!a.y", "", "!", b":!", {"IsPlainEquiv"}),
    (b"Foo|0|:", "", "!", b":!", {"IsPlainEquiv", "IsInstance"}),
    (b"Foo|0|", "", "!", b":!", {"IsPlainEquiv"}),
    (b":cFoo|0|", "", "c", b":c", {"IsClass"}),
    (b":dFoo|0|(a)", "", "d", b":d", {"IsDef", "IsFunction"}),
    (b":mC.f(self)", "C", "m", b":m", {"IsDef", "IsMethod", "IsBoundMethod"}),
    (b":UC.f(self)", "C", "U", b":U", {"IsDef", "IsMethod", "IsUnboundMethod"}),
    (b":iX", "X", "i", b":i", {"IsInstance"}),
    (b":tint|0|: 5", "", "t", b":t", {"IsLiteral"}),
    (b":yList[int]", "", "y", b":y", {"IsTypeHint"}),
    (b":Y().Any", "", "Y", b":Y", {"IsTypeHint"}),
    (b":@0 property", "", "@", b":@", {"IsDecorator"}),
    (b":pos", "", "p", b":p", {"IsImportInfo"}),
    (b":fos path", "", "f", b":f", {"IsImportInfo"}),
    (b":DC.f.<def>", "", "D", b":D", {"IsDefLineScope"}),
])
def test_kind_tests(ibytes, scope, kind, prefix, true_tests):
    r = R(ibytes, LOC, scope, None)
    assert r.kind == ord(kind) and r.Prefix() == prefix
    assert {t for t in TESTS if getattr(r, t)()} == true_tests


def test_fields_and_factories():
    r = nf.SingleResolvedInfo(b":cFoo|0|", LOC, b"", None)
    assert (r.ibytes, r.loc, r.scope_name, r.conditional) == (b":cFoo|0|", LOC, "", None)
    assert r == R(b":cFoo|0|", LOC, "", None) and hash(r) == hash(R(b":cFoo|0|", LOC, "", None))
    assert len({r, R(b":cFoo|0|", LOC, "", None), nf.SingleResolvedInfo(b":cFoo|0|", LOC, "", b"x")}) == 2
    assert repr(r) == "CSingleResolvedInfo(b':cFoo|0|', CLocalFileLocation('file:/w/a.py'), '', None)"
    assert r != (b":cFoo|0|", LOC, "", None) and not (r == 5)
    assert not (r < 5)
    a, b = R(b":a", LOC, "", None), R(b":b", LOC, "", None)
    assert a < b and b > a and not (b < a)
    with pytest.raises(TypeError):
        a <= b
    for attr in ("ibytes", "kind", "loc"):
        with pytest.raises(AttributeError):
            setattr(r, attr, None)
    inst = nf.CreateSingleResolvedForInstance(LOC, "Foo|0|")
    assert (inst.ibytes, inst.scope_name, inst.conditional) == (b":i", "Foo|0|", None) and inst.IsInstance()
    cls = nf.CreateSingleResolvedForClass(LOC, "Outer|0|.Inner|1|")
    assert (cls.ibytes, cls.scope_name) == (b":cOuter|0|.Inner|1|", "Outer|0|") and cls.IsClass()
    assert nf.CreateSingleResolvedForClass(LOC, "Foo|0|").scope_name == ""
    assert nf.CreateSingleResolvedForClass(LOC, "").scope_name is None


class _OddLoc:
    """A location whose hash and equality are chosen by the test."""

    def __init__(self, h, eq=True):
        self.h, self.eq = h, eq

    def __hash__(self):
        if isinstance(self.h, Exception):
            raise self.h
        return self.h

    def __eq__(self, other):
        if isinstance(self.eq, Exception):
            raise self.eq
        return self.eq


@pytest.mark.parametrize("loc", [LOC, None, _OddLoc(-1), _OddLoc(-2), _OddLoc(2 ** 62), _OddLoc(0)])
def test_hash_is_that_of_the_field_tuple(loc):
    # Sets of records and names iterate in hash order, which shapes what the
    # scans store: the hash must stay the one of the tuple of the fields.
    for sn, name in (("", ""), ("C|0|", "f"), ("a.b", "\u00e9")):
        f = nf.CFullyScopedName(None, sn, name) if loc is None else nf.FullyScopedName(loc, sn, name)
        assert hash(f) == hash((f.loc, f.scope_name, f.name))
    for ibytes, cond in ((b"", None), (b":cFoo|0|", b"x == 1"), (b":dC.f(a)", None)):
        r = R(ibytes, loc or LOC2, "C|0|", cond)
        assert hash(r) == hash((r.ibytes, r.loc, r.scope_name, r.conditional))


def test_hash_and_equality_pass_on_field_errors():
    bad = _OddLoc(ValueError("no hash"), ValueError("no eq"))
    with pytest.raises(ValueError, match="no hash"):
        hash(nf.FullyScopedName(bad, "C", "f"))
    with pytest.raises(ValueError, match="no hash"):
        hash(R(b":i", bad, "C|0|", None))
    with pytest.raises(ValueError, match="no eq"):
        R(b":i", bad, "C|0|", None) == R(b":i", _OddLoc(1), "C|0|", None)
    # Fields compare in order: unequal info bytes decide before the location.
    assert R(b":i", bad, "", None) != R(b":c", _OddLoc(1), "", None)
    same = _OddLoc(1, eq=False)
    assert R(b":i", same, "", None) == R(b":i", same, "", None)  # identity first, as tuples compare


def test_construction_errors():
    with pytest.raises(TypeError, match=r"Argument 'ibytes' has incorrect type \(expected bytes, got str\)"):
        R(":c", LOC, "", None)
    with pytest.raises(TypeError, match=r"Argument 'conditional' has incorrect type"):
        nf.SingleResolvedInfo(b":c", LOC, "", "x")
    with pytest.raises(TypeError, match="Expected bytes, got str"):
        R(b":c", LOC, "", "x")
    with pytest.raises(TypeError, match=r"__init__\(\) takes exactly 4 positional arguments \(3 given\)"):
        R(b":c", LOC, "")
    with pytest.raises(AssertionError, match="Invalid scope: 5"):
        R(b":c", LOC, 5, None)
    with pytest.raises(AssertionError):
        R(b":c", None, "", None)
    for bad in ("", "Foo|0|:", ":iFoo"):
        with pytest.raises(AssertionError):
            nf.CreateSingleResolvedForInstance(LOC, bad)
    uninit = R.__new__(R)
    assert uninit.kind == 0 and uninit.ibytes is None
    with pytest.raises(TypeError):
        uninit.IsMethod()
    with pytest.raises(TypeError, match="not subscriptable"):
        uninit.Prefix()


@pytest.mark.parametrize("optimize, out", [
    (False, ["AssertionError", "AssertionError"]),
    (True, ["TypeError expected bytes, NoneType found", "None"]),
])
def test_init_checks_depend_on_assertions(optimize, out):
    code = ("import tervan.namefacts as nf\n"
            "for args in ((None, 1, '', None), (b':c', None, '', None)):\n"
            "    try:\n        print(nf.CSingleResolvedInfo(*args).loc)\n"
            "    except Exception as e:\n        print(type(e).__name__, *e.args)")
    r = run_python(code, optimize=optimize)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == out


def test_plain_equiv_bytes_and_has_prefix():
    assert R(b"a.b", LOC, "", None).GetPlainEquivBytes() == b"a.b"
    info = b"a.b"
    assert R(info, LOC, "", None).GetPlainEquivBytes() is info
    assert R(b":!a.b", LOC, "", None).GetPlainEquivBytes() == b"a.b"
    assert R(b":cFoo|0|", LOC, "", None).GetPlainEquivBytes() is None
    assert R(b"", LOC, "", None).GetPlainEquivBytes() == b""
    r = R(b":cX", LOC, "", None)
    assert r._HasPrefix(b":c") is True and r._HasPrefix((b":d", bytearray(b":c"))) is True
    assert r._HasPrefix(b":d") is False


def test_pickle_and_subclass_overrides():
    r = R(b":cFoo|0|", LOC, "", b"x")
    s = pickle.loads(pickle.dumps(r))
    assert s == r and s.kind == r.kind and type(s) is R

    class Sub(R):
        def Prefix(self):
            return b":d"
    sub = Sub(b":cX", LOC, "", None)
    assert sub.IsDef() is True  # IsDef goes through the table and reaches the override
    is_def = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.c_int)(_tvtest.vtable_slot(R, 4))
    assert is_def(sub, 0) == 1 and is_def(R(b":cX", LOC, "", None), 0) == 0
    # Corrupt states are refused, among them a kind that does not follow from the info bytes.
    for state in [(99, ":c", LOC, "", None), (99, b"", LOC, "", None), (110, b":c", LOC, "", None),
                  (0, b":c", LOC, "", None), (99, None, LOC, "", None), (99, b":c", LOC, b"", None)]:
        with pytest.raises(ValueError):
            nf._RestoreCSingleResolvedInfo(R, state)
    assert nf._RestoreCSingleResolvedInfo(R, (33, b"", LOC, "", None)).IsModule() is True


def test_native_factory_and_slots():
    sig = repr(nf.__tv_capi__["SingleResolvedInfo"]).split('"')[1]
    make = ctypes.PYFUNCTYPE(ctypes.py_object, *[ctypes.py_object] * 4, ctypes.c_int)(
        _tvtest.bind_function("tervan.namefacts", "SingleResolvedInfo", sig))
    r = make(b":dF|0|(a)", LOC, "", None, 0)
    assert type(r) is R and r.IsFunction()
    as_tuple = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object)(_tvtest.vtable_slot(R, 1))
    assert as_tuple(r) == (b":dF|0|(a)", LOC, "", None)


# ---------------------------------------------------------------------------
# CLocationCache

@pytest.fixture
def factory():
    f = CScriptedAnalysisFactory(version_triple=(3, 11, 4), stdlib_dirs=["file:/lib"],
                                  site_dirs=["file:/site"])
    f.SetModule("typing", ["file:/lib/typing.py", "file:/lib/typing.pyi"])
    return f


def test_location_cache_module_locations(factory):
    lc = nf.CLocationCache(analysis.CAnalysisManager(factory))
    assert lc.GetBuiltinLoc() is None and lc.IsBuiltinLoc(LOC) is False
    factory.SetModule("builtins", ["file:/lib/builtins.pyi", "file:/lib/builtins2.pyi"])
    b = location.CreateFromUrl("file:/lib/builtins.pyi")
    assert lc.GetBuiltinLoc() == b and lc._NonInlineGetBuiltinLoc() == b
    assert lc.IsBuiltinLoc(location.CreateFromUrl("file:/lib/builtins2.pyi")) is True
    typing_py, typing_pyi = (location.CreateFromUrl("file:/lib/typing.py" + s) for s in ("", "i"))
    assert lc.GetTypingLoc() == typing_py and lc.GetTypingPyiLoc() == typing_pyi
    assert lc.IsTypingLoc(typing_py) and lc.IsTypingLoc(typing_pyi)
    assert lc.IsTypingPyiLoc(typing_pyi) and not lc.IsTypingPyiLoc(typing_py)
    assert lc.GetTypesLoc() is None and lc.IsTypesLoc(LOC) is False
    assert factory.fQuestions.count(("GetAllLocsForName", "types")) == 2  # asked again while unknown


def test_location_cache_tests_and_version(factory):
    lc = nf.CLocationCache(analysis.CAnalysisManager(factory))
    pyi = location.CreateFromUrl("file:/w/a.pyi")
    std = location.CreateFromUrl("file:/lib/os.py")
    site = location.CreateFromUrl("file:/site/x.py")
    before = len(factory.fQuestions)
    assert lc.WantDerivedInfo(pyi) is False and len(factory.fQuestions) == before
    assert lc.WantDerivedInfo(LOC) is True and lc.WantDerivedInfo(LOC) is True
    assert factory.fQuestions.count(("IsStdlibModule", LOC)) == 1
    assert lc.IsStdlibModule(std) is True and lc.WantDerivedInfo(std) is False
    assert lc.IsSitePackagesModule(site) is True and lc.WantDerivedInfo(site) is False
    assert lc.IsPyiLocation(pyi) is True and lc.IsPyiLocation(LOC) is False
    assert nf.IsPyiFileloc(pyi) is True
    assert lc.GetPythonMajorVersion() == 3 and lc.GetPythonVersionTriple() == (3, 11, 4)
    factory.SetVersion(None)
    assert lc.GetPythonVersionTriple() == (3, 11, 4)  # read once until cleared
    factory.ImportResolutionChanged()
    assert lc._fPythonVersionTriple is None and lc.GetPythonMajorVersion() == 0
    assert lc._fImportNameForLoc == {} and lc.fNoneSingleResolved is None
    factory.SetVersion([3, 1])
    with pytest.raises(TypeError, match="Expected tuple, got list"):
        lc.GetPythonVersionTriple()


def test_location_cache_clear_and_native_inline(factory):
    factory.SetModule("builtins", ["file:/lib/builtins.pyi"])
    lc = nf.CLocationCache(analysis.CAnalysisManager(factory))
    assert lc.GetBuiltinLoc() is not None
    lc.Clear()
    n = factory.fQuestions.count(("FindBuiltinMod", None))
    get = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_int)(
        _tvtest.vtable_slot(nf.CLocationCache, 6))
    assert get(lc, 0) == location.CreateFromUrl("file:/lib/builtins.pyi")
    assert factory.fQuestions.count(("FindBuiltinMod", None)) == n + 1
    with pytest.raises(TypeError):
        nf.CLocationCache()
    bare = nf.CLocationCache.__new__(nf.CLocationCache)  # never initialised: refuses, never crashes
    for call in (lambda: bare.IsPyiLocation(LOC), lambda: bare.GetImportNameForLoc(LOC),
                 lambda: bare.GetBuiltinLoc(), lambda: bare.FetchSingleResolveds()):
        with pytest.raises((TypeError, AttributeError)):
            call()


def test_location_cache_subclass_override(factory):
    class Sub(nf.CLocationCache):
        def IsPyiLocation(self, loc):
            return True
    lc = Sub(analysis.CAnalysisManager(factory))
    assert lc.WantDerivedInfo(LOC) is False


def test_location_cache_is_destroyable(factory):
    lc = nf.CLocationCache(analysis.CAnalysisManager(factory))
    assert lc.destroyed() is False
    lc.destroy()
    assert lc.destroyed() is True
    factory.ImportResolutionChanged()  # the handler still runs safely on a destroyed cache


# ---------------------------------------------------------------------------
# Definition infos and argument text

def test_build_def_info_checks(monkeypatch):
    # The leaf-index check is the module's attribute of that name, looked up
    # at each call; a signature must start with "(" (also for a str subclass).
    with pytest.raises(AssertionError):
        nf.BuildDefInfoStr(b":d", "f", "()", ())
    with pytest.raises(AssertionError):
        nf.BuildDefInfoStr(b":d", "f|0|", "x)", ())

    class Sig(str):
        def startswith(self, prefix):
            return True

    assert nf.BuildDefInfoStr(b":d", "f|0|", Sig("x)"), ()) == b":df|0|x)"
    monkeypatch.setattr(nf, "LeafScopeNameHasIndex", lambda s: True)
    assert nf.BuildDefInfoStr(b":d", "f", "()", ()) == b":df()"
    # Each rebinding (or removal) of the name is seen at the next call.
    monkeypatch.undo()
    with pytest.raises(AssertionError):
        nf.BuildDefInfoStr(b":d", "f", "()", ())
    monkeypatch.delattr(nf, "LeafScopeNameHasIndex")
    with pytest.raises(AttributeError):
        nf.BuildDefInfoStr(b":d", "f|0|", "()", ())
    monkeypatch.undo()
    assert nf.BuildDefInfoStr(b":d", "f|0|", "()", ()) == b":df|0|()"


def test_build_and_unpack_def_info():
    info = nf.BuildDefInfoStr(b":m", "C|0|.f|0|", "(self,x: int=1)->str", ["property", b"x.setter"])
    assert info == b":mC|0|.f|0|(self,x: int=1)->str @property @x.setter"
    for names in (["property", "x.setter"], ("property", "x.setter")):
        assert nf.BuildDefInfoStr(b":m", "C|0|.f|0|", "(self,x: int=1)->str", names) == info
    assert nf.BuildDefInfoStr(b":d", "f|0|", "(\u00e9)", ["a", "b.c"]) == ":df|0|(\u00e9) @a @b.c".encode()
    assert nf.BuildDefInfoStr(b":d", "f|0|", "()", ()) == b":df|0|()"
    d = nf.UnpackDefInfoStr(info)
    assert (d.prefix, d.scope_name, d.signature, d.decorators, d.arg_info_list, d.return_hint) == (
        b":m", "C|0|.f|0|", "(self,x: int=1)->str", ["property", "x.setter"], None, None)
    assert repr(nf.UnpackDefInfoStr(b":mC|0|.f|0|(self) @property")) == \
        "CDefInfo(b':m', 'C|0|.f|0|', '(self)', ['property'], None, None)"
    assert nf.UnpackDefInfoStr(b":df|0|(a)").decorators == ()
    d = nf.UnpackDefInfoStr(b":d().cast|0|(typ,val)")
    assert (d.scope_name, d.signature) == ("().cast|0|", "(typ,val)")
    assert pickle.loads(pickle.dumps(d)).signature == "(typ,val)"


def test_unpack_def_info_parsing():
    d = nf.UnpackDefInfoStr(b":df|0|()", parse_args=True)
    assert d.arg_info_list == [] and d.return_hint is None
    assert nf.UnpackDefInfoStr(b":df|0|(a)->'List[int]'", parse_args=True).return_hint == "List[int]"
    assert nf.UnpackDefInfoStr(b":df|0|(a)->", parse_args=True).return_hint is None
    args = nf.UnpackDefInfoStr(b":dset|0|.__new__|0|(cls,a,*b)", True, False, True).arg_info_list
    assert [a.pos_only for a in args] == [True, True, True]
    args = nf.UnpackDefInfoStr(b":dset|0|.add|0|(self,a)", parse_args=True, is_builtins=True).arg_info_list
    assert [a.pos_only for a in args] == [False, False]


@pytest.mark.parametrize("optimize, out", [
    (False, ["AssertionError No signature in: b':dfoo'", "AssertionError"]),
    (True, ["'foo' '()' ()", "'x' '()' ()"]),
])
def test_unpack_def_info_checks(optimize, out):
    code = ("import tervan.namefacts as nf\n"
            "for info in (b':dfoo', b':cx'):\n"
            "    try:\n        d = nf.UnpackDefInfoStr(info)\n"
            "        print(repr(d.scope_name), repr(d.signature), d.decorators)\n"
            "    except AssertionError as e:\n        print('AssertionError', *e.args)")
    r = run_python(code, optimize=optimize)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == out


def test_unpack_def_info_errors():
    with pytest.raises(AttributeError, match="'startswith'"):
        nf.UnpackDefInfoStr(None)
    with pytest.raises(TypeError, match="Argument 'info' has incorrect type"):
        nf.UnpackDefInfoStr(":df()")


def test_split_def_signature():
    assert nf.SplitDefSignature("(a,b)->int") == ("(a,b)", "->int")
    assert nf.SplitDefSignature(b"(a,b)") == ("(a,b)", None)
    assert nf.SplitDefSignature("a,b") == (None, None)
    assert nf.SplitDefSignature("(a,b") is nf.SplitDefSignature("x")


def args_of(sig, pyi=False, all_pos=False):
    return [(a.name, a.pos_index, a.prefix, a.type_hint, a.value, a.pos_only, a.kw_only)
            for a in nf._TextArgInfoListForSignature(sig, pyi, all_pos)]


def test_text_arg_info_list():
    assert args_of(b"(self,x: int=1,*args,y=2,**kw)") == [
        ("self", 0, None, None, None, False, False), ("x", 1, None, "int", "1", False, False),
        ("args", -1, "*", None, None, False, True), ("y", -1, None, None, "2", False, True),
        ("kw", -1, "**", None, None, False, True)]
    assert args_of(b"(a,b,/,c,*,d)") == [
        ("a", 0, None, None, None, True, False), ("b", 1, None, None, None, True, False),
        (None, -1, "/", None, None, False, False), ("c", 2, None, None, None, False, False),
        (None, -1, "*", None, None, False, False), ("d", -1, None, None, None, False, True)]
    assert args_of(b"()") == [] and args_of(b"(a") == [] and len(args_of(b"(a,)")) == 1
    assert args_of(b"(self,__x,y)", pyi=True)[1][0::5] == ("x", True)
    assert args_of(b"(__init__)", pyi=True)[0][0] == "__init__"
    assert all(a[5] for a in args_of(b"(a,b)", all_pos=True))
    assert args_of(b"(x: 'List[int]')")[0][3] == "List[int]"
    assert args_of(b"(x: b'abc')")[0][3] is None
    assert args_of(b"(x:)")[0][3] is None and args_of(b"(x=)")[0][4] is None


@pytest.mark.parametrize("sig, expected", [
    # The commas of a lambda written as a default are the lambda's own.
    (b"(key=lambda a,b: a,c=1)", [("key", 0, None, "lambda a,b: a"), ("c", 1, None, "1")]),
    (b"(a=lambda*a,**k: 0,b=2)", [("a", 0, None, "lambda*a,**k: 0"), ("b", 1, None, "2")]),
    (b"(a=lambda x,y=lambda p,q: p: x,*,b: int=lambda: 0,c=lambda u,: u)",
     [("a", 0, None, "lambda x,y=lambda p,q: p: x"), (None, -1, None, None),
      ("b", -1, "int", "lambda: 0"), ("c", -1, None, "lambda u,: u")]),
    # A lambda inside brackets or a string, and a name that only holds the word.
    (b"(a=(lambda x,y: x),b='lambda',lambdas=[lambda p,q: p],c: 'lambda x'=1)",
     [("a", 0, None, "(lambda x,y: x)"), ("b", 1, None, "'lambda'"), ("lambdas", 2, None, "[lambda p,q: p]"),
      ("c", 3, "lambda x", "1")]),
])
def test_text_arg_info_list_with_lambda_defaults(sig, expected):
    assert [(a[0], a[1], a[3], a[4]) for a in args_of(sig)] == expected
    info = nf.UnpackDefInfoStr(b":df|0|" + sig + b"->int @d", parse_args=True)
    assert [a.name for a in info.arg_info_list] == [e[0] for e in expected]
    assert (info.return_hint, info.decorators) == ("int", ["d"])


def test_join_lambda_pieces():
    # str pieces (a call's arguments) come back as str, bytes as bytes.
    assert nf._JoinLambdaPieces(["f(lambda a", "b: a", "c"]) == ["f(lambda a", "b: a", "c"]
    assert nf._JoinLambdaPieces(["lambda a", "b: a", "c"]) == ["lambda a,b: a", "c"]
    assert nf._JoinLambdaPieces([b"k=lambda a", b"b: a"]) == [b"k=lambda a,b: a"]
    assert nf._JoinLambdaPieces([]) == []
    with pytest.raises(TypeError):
        nf._JoinLambdaPieces(("lambda a", "b: a"))
    with pytest.raises(TypeError):
        nf._JoinLambdaPieces(["lambda a", 5])


def test_arg_text_info_record():
    a = nf.CArgTextInfo("x", 0)
    assert (a.prefix, a.type_hint, a.value, a.pos_only, a.kw_only) == (None, None, None, False, False)
    b = a._replace(pos_only=True)
    assert b is not a and b.pos_only is True and a.pos_only is False and b.name == "x"
    c = a._replace()
    assert c is not a and (c.name, c.pos_index) == ("x", 0)
    with pytest.raises(AssertionError):
        a._replace(value="*x")
    assert pickle.loads(pickle.dumps(b)).pos_only is True
    with pytest.raises(TypeError):
        nf.CArgTextInfo("x")


def test_type_hint_from_def_bytes():
    f = nf._TypeHintStrFromDefBytes
    assert f(b"x:  int ", 2, 8) == "int"
    assert f(b"   ", 0, 3) is None
    with pytest.raises(TypeError, match="object of type 'NoneType' has no len"):
        f(None, 0, 0)
    with pytest.raises(ValueError):
        f(b"abc", -5, 2)
    with pytest.raises(ValueError):
        f(b"abc", 10, 12)


# ---------------------------------------------------------------------------
# Queries of resolved infos

def rec(ibytes, scope=""):
    return R(ibytes, LOC, scope, None)


def test_class_and_instance_names():
    inst = nf.CreateSingleResolvedForInstance(LOC, "Foo|0|")
    assert inst.GetClassNameOfInstance() == "Foo|0|" and inst.GetInstanceName() == "Foo|0|:"
    plain = rec(b"a.B|1|:")
    assert plain.GetClassNameOfInstance() == "a.B|1|" and plain.GetInstanceName() == "a.B|1|:"
    lit = rec(b":tstr|0|: abc")
    assert lit.GetClassNameOfInstance() == "str|0|" and lit.GetInstanceName() == "str|0|:"
    assert rec(b":tstr: abc").GetClassNameOfInstance() == "str|0|"
    for r in (rec(b":cFoo|0|"), rec(b":dF|0|(a)"), rec(b"")):
        assert r.GetClassNameOfInstance() is None and r.GetInstanceName() is None


@pytest.mark.parametrize("ibytes, expected", [
    (b":cFoo|0|(Base)", "Foo|0|"), (b":dFoo|0|.f|2|(self, a=(1, 2))", "Foo|0|.f|2|"), (b":cA|0|.B|1|", "A|0|.B|1|"),
    (b":iFoo", None), (b":nx", None),
])
def test_defined_scope_name(ibytes, expected):
    assert rec(ibytes).GetDefinedScopeName() == expected


@pytest.mark.parametrize("ibytes, expected", [
    (b":pos.path", "os.path"), (b":fos path", "os.path"), (b":f.. x", "..x"), (b":f pkg", "pkg"),
    (b":f.pkg x", ".pkg.x"), (b":fos", None), (b":cFoo|0|", None),
])
def test_import_name(ibytes, expected):
    assert rec(ibytes).GetImportName() == expected


def test_hint_set_and_decorator_queries():
    assert rec(b":yList[int]").GetTypeHintBytes() == b"List[int]"
    assert rec(b":Y().Any").GetTypeHintBytes() == b"().Any"
    assert rec(b":cX").GetTypeHintBytes() is None
    assert rec(b":n7").UnpackSetInfo() == 7
    for info in (b":n", b":nx", b":cX"):
        assert rec(info).UnpackSetInfo() is None
    assert rec(nf.BuildDecoratorInfo(2, "staticmethod")).UnpackDecoratorInfo() == (2, b"staticmethod")
    assert rec(b":@x property").UnpackDecoratorInfo() == (None, b"property")
    assert rec(b":@0 a if b else c").UnpackDecoratorInfo() == (None, None)
    assert rec(b":dF|0|(a)").UnpackDecoratorInfo() == (None, None)


def test_class_name_matches():
    foo = rec(b":cFoo|0|")
    assert foo.ClassNameMatches(("Bar", "Foo")) is True and foo.ClassNameMatches(()) is False
    assert foo._SingleClassNameMatches("Foo") and foo.ClassNameMatches("Foo|0|")
    outer = rec(b":cOuter|0|.Inner|1|")
    assert outer.ClassNameMatches("Outer") is True
    assert outer.ClassNameMatches("Outer|0|") is False and outer.ClassNameMatches("Inner|1|") is False
    assert rec(b":cFoo[int]").ClassNameMatches("Foo") is True
    assert nf.CreateSingleResolvedForInstance(LOC, "Foo|0|").ClassNameMatches("Foo") is True
    assert rec(b":tint|0|: 1").ClassNameMatches("int") is True
    assert rec(b":nFoo").ClassNameMatches("Foo") is False
    with pytest.raises(TypeError):
        foo.ClassNameMatches(5)


# ---------------------------------------------------------------------------
# Location cache: import names, packages and ready-made records

def test_import_names_and_primary_locations(factory):
    lc = nf.CLocationCache(analysis.CAnalysisManager(factory))
    a, b, p = (location.CreateFromUrl("file:/w/%s.py" % n) for n in ("a", "b", "p"))
    assert lc.GetImportNameForLoc(a) is None and lc.GetImportNameForLoc(a) is None
    assert factory.fQuestions.count(("GetImportNameForLocation", a)) == 2  # None is asked again
    factory.SetImportName(a, "w.a")
    assert lc.GetImportNameForLoc(a) == "w.a" and lc.GetImportNameForLoc(loc=a) == "w.a"
    assert factory.fQuestions.count(("GetImportNameForLocation", a)) == 3
    assert lc.ArePrimaryLocsEquivalent(a, b) is True  # both without primary location
    factory.SetPrimaryLocation(a, p, ("file:/w/p2.py",))
    factory.SetPrimaryLocation(b, p)
    assert lc.GetPrimaryLocation(a) is p and lc.ArePrimaryLocsEquivalent(a, b) is True
    factory.SetPrimaryLocation(b, location.CResourceLocation("file:/w/p.py"))  # equal, not the same
    lc.Clear()
    assert lc.ArePrimaryLocsEquivalent(a, b) is False
    secondary = lc.GetSecondaryLocations(p)
    assert isinstance(secondary, list) and lc.GetSecondaryLocations(p) is secondary
    assert lc.GetPrimaryLocForImportName("nothing") is None and lc._fPrimaryLocForImportName == {}
    assert lc.GetPrimaryLocForImportName("typing") == location.CreateFromUrl("file:/lib/typing.py")
    assert "typing" in lc._fPrimaryLocForImportName


@pytest.mark.parametrize("url, expected", [
    ("file:/p/pkg/__init__.py", ["a", "b", "sub"]), ("file:/p/pkg/__init__.pyi", ["a", "b", "sub"]),
    ("file:/p/pkg/__init__.cpython-311.so", []), ("file:/p/pkg/module.py", []),
    ("file:/p/pkg/__init__x.py", []), ("file:/p/__init__.d/file", []), ("file:/p/pkg/noext", []),
])
def test_import_names_in_package(factory, url, expected):
    factory.SetDirModules("file:/p/pkg/", ["a", "__init__", "b"], ["sub"])
    lc = nf.CLocationCache(analysis.CAnalysisManager(factory))
    loc = location.CreateFromUrl(url)
    names = lc.GetImportNamesInPackage(loc)
    assert sorted(names) == expected and lc.GetImportNamesInPackage(loc) is names


def test_implicit_package_info(factory, monkeypatch):
    import tervan
    made = []

    class FakeBlockfact(object):
        @staticmethod
        def CreateImplicitPackageInfo(init_loc, names):
            made.append((init_loc, sorted(names)))
            return object()
    monkeypatch.setattr(tervan, "blockfact", FakeBlockfact, raising=False)
    factory.SetDirModules("file:/p/pkg/", ["a"])
    lc = nf.CLocationCache(analysis.CAnalysisManager(factory))
    init = location.CreateFromUrl("file:/p/pkg/__init__.py")
    rec = lc.GetImplicitPackageInfo(init)
    assert rec is not None and lc.GetImplicitPackageInfo(init) is rec and made == [(init, ["a"])]
    assert lc.GetImplicitPackageInfo(location.CreateFromUrl("file:/p/other.py")) is None
    assert lc.GetImplicitPackageInfo(location.CreateFromUrl("file:/q/__init__.py")) is None
    assert len(made) == 1


def test_fetch_single_resolveds(factory):
    lc = nf.CLocationCache(analysis.CAnalysisManager(factory))
    assert lc.FetchSingleResolveds() is False and lc.fStrSingleResolved is None
    factory.SetModule("builtins", ["file:/lib/builtins.pyi"])
    b = location.CreateFromUrl("file:/lib/builtins.pyi")
    assert lc.FetchSingleResolveds() is True
    s = lc.fStrSingleResolved
    assert (s.ibytes, s.loc, s.scope_name, s.conditional) == (b":tstr|0|:", b, "", None)
    assert lc.fAllStringSingleResolveds == {lc.fBytesSingleResolved, s, lc.fUnicodeSingleResolved}
    assert lc.fAnyStrSingleResolved.scope_name == "TypeVar|0|['AnyStr',bytes,str]"
    assert lc.fAnyStrSingleResolved.loc == location.CreateFromUrl("file:/lib/typing.py")
    assert lc.fBaseStringSingleResolved is None and lc.fNoneSingleResolved.ibytes == b":tNone|0|:"
    none_rec = lc.fNoneSingleResolved
    factory.SetVersion((2, 7, 18))
    factory.ImportResolutionChanged()
    assert lc.FetchSingleResolveds() is True
    assert lc.fStrSingleResolved is not s and lc.fNoneSingleResolved is none_rec
    assert lc.fAnyStrSingleResolved.scope_name == "TypeVar|0|['AnyStr',str,unicode]"
    assert lc.fBaseStringSingleResolved.scope_name == "basestring|0|"


def test_builtin_type_instance_records(factory):
    lc = nf.CLocationCache(analysis.CAnalysisManager(factory))
    assert lc.GetBuiltinTypeInstanceSingleResolved("int") is None
    assert lc._fBuiltinTypeInstanceSingleResolvedCache == {}
    factory.SetModule("builtins", ["file:/lib/builtins.pyi"])
    r = lc.GetBuiltinTypeInstanceSingleResolved("int")
    assert r.ibytes == b":tint|0|:" and r.scope_name == ""
    assert lc.GetBuiltinTypeInstanceSingleResolved("int|0|") is r
    assert lc.GetBuiltinTypeInstanceSingleResolved(b"int") is r
    fetch = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.c_int)(
        _tvtest.vtable_slot(nf.CLocationCache, 27))
    assert fetch(lc, 0) == 1 and lc.fStrSingleResolved is not None


def test_overrides_never_crash_on_uninitialised_records():
    class Liar(R):
        def IsTypeHint(self):
            return True

        def Prefix(self):
            return 5
    liar = Liar.__new__(Liar)
    for query in ("GetTypeHintBytes", "GetInstanceHintFromClassHint", "GetFullyScopedSubscripts", "IsClassHint"):
        with pytest.raises(TypeError):
            getattr(liar, query)()
    short = Liar(b":", LOC, "", None)
    assert short.GetTypeHintBytes() == b"" and short.GetInstanceHintFromClassHint() is None
    assert short.IsDef() is False and short.UnpackSetInfo() is None
