"""Info builders (CInfoBytesBuilder and the Build* functions) and the info
unpackers of tervan.namefacts."""
import ctypes
import pickle

import pytest

import _tvtest
import tervan.namefacts as nf
from conftest import run_python

B = nf.gInfoBytesBuilder


def test_builder_methods():
    assert B.SetInfo(0) == b":n0" and B.SetInfo(-1) == b":n-1" and B.SetInfo(True) == b":n1"
    assert B.ArgInfo(7) == b":a7"
    assert B.FromImportInfo(".", "sub") == b":f. sub"
    assert B.FromImportInfo(b"os.path", "j\u00e9") == b":fos.path j\xc3\xa9"
    assert B.UnpackFromImport(b":f. sub") == (".", "sub")
    assert B.UnpackFromImport(ibytes=b":fa b c") == ("a", "b c")
    assert B.UnpackFromImport(b":f x") == ("", "x")
    for info in (b":fmod", b":nmod x", b"", b":", b":I(x) :fa b"):
        assert B.UnpackFromImport(info) == (None, None)


def test_builder_errors():
    with pytest.raises(TypeError):
        B.SetInfo("3")
    with pytest.raises(OverflowError):
        B.SetInfo(2 ** 64)
    with pytest.raises(TypeError, match="can't concat NoneType to bytes"):
        B.FromImportInfo(None, "x")
    with pytest.raises(ValueError, match=r"Not bytes or unicode: 5"):
        B.FromImportInfo(5, "x")
    with pytest.raises(TypeError, match=r"Argument 'ibytes' has incorrect type \(expected bytes, got str\)"):
        B.UnpackFromImport(":fa b")
    with pytest.raises(TypeError, match="expected bytes, NoneType found"):
        B.UnpackFromImport(None)
    with pytest.raises(TypeError, match=r"SetInfo\(\) takes exactly 1 positional argument \(0 given\)"):
        B.SetInfo()


class StrBuilder(nf.CInfoBytesBuilder):
    def SetInfo(self, index):
        return "n%d" % index

    def UnpackFromImport(self, ibytes):
        return ["not", "a tuple"]


class FineBuilder(nf.CInfoBytesBuilder):
    def FromImportInfo(self, from_name, import_name):
        return b"<" + from_name.encode() + b">"


def slot(index, restype, *argtypes):
    return ctypes.PYFUNCTYPE(restype, ctypes.py_object, *argtypes, ctypes.c_int)(
        _tvtest.vtable_slot(nf.CInfoBytesBuilder, index))


def test_native_table_reaches_overrides():
    set_info = slot(0, ctypes.py_object, ctypes.py_object)
    from_import = slot(1, ctypes.py_object, ctypes.py_object, ctypes.py_object)
    unpack = slot(2, ctypes.py_object, ctypes.py_object)
    assert set_info(B, 5, 0) == b":n5"
    with pytest.raises(TypeError, match="Expected bytes, got str"):
        set_info(StrBuilder(), 5, 0)
    with pytest.raises(TypeError, match="Expected tuple, got list"):
        unpack(StrBuilder(), b":fa b", 0)
    fine = FineBuilder()
    assert from_import(fine, "m", "n", 0) == b"<m>"
    assert set_info(fine, 2, 0) == b":n2"  # not overridden: native body
    assert from_import(fine, "m", "n", 1) == b":fm n"  # skip_dispatch set
    assert fine.SetInfo(3) == b":n3" and StrBuilder().SetInfo(3) == "n3"


def test_builder_pickles_without_state():
    b = pickle.loads(pickle.dumps(B))
    assert type(b) is nf.CInfoBytesBuilder and b is not B and b.SetInfo(1) == b":n1"
    with pytest.raises(TypeError):
        nf.CInfoBytesBuilder(1)


def test_arg_decorator_literal_builders():
    assert nf.BuildArgInfo(2, None) == b":a2"
    assert nf.BuildArgInfo(2, "") == b":a2 "
    assert nf.BuildArgInfo(arg_i=2, callable_name=b"f") == b":a2 f"
    assert nf.BuildDecoratorInfo(0, "property") == b":@0 property"
    assert nf.BuildDecoratorInfo(-1, b"x") == b":@-1 x"
    assert nf.BuildLiteralInfo("int", "5") == b":tint|0|: 5"
    assert nf.BuildLiteralInfo("int|1|", None) == b":tint|1|:"
    assert nf.BuildLiteralInfo("int", "") == b":tint|0|:"
    assert nf.BuildLiteralInfo(b"mod.C|1|.D", b"x y") == b":tmod.C|1|.D: x y"
    assert nf.BuildLiteralInfo("str", "'\u00e9'") == ":tstr|0|: '\u00e9'".encode()
    assert nf.BuildLiteralInfo("\u00e9", None) == ":t\u00e9|0|:".encode()
    with pytest.raises(TypeError):
        nf.BuildLiteralInfo(None, "5")
    with pytest.raises(TypeError):
        nf.BuildLiteralInfo("int", 5)
    with pytest.raises(TypeError, match="can't concat NoneType to bytes"):
        nf.BuildDecoratorInfo(0, None)
    with pytest.raises(TypeError):
        nf.BuildArgInfo("2", None)


def test_conditional_and_typing_builders():
    assert nf.BuildConditionalInfo("x", b":n1") == b":I(x) :n1"
    assert nf.BuildConditionalInfo(b"a;b", b":n1;:g2") == b":I(a;b) :n1;:g2"
    with pytest.raises(TypeError):
        nf.BuildConditionalInfo("x", ":n1")
    assert nf.BuildTypingExprForInferredTypeHint(b"Any") == b"().Any"
    with pytest.raises(TypeError):
        nf.BuildTypingExprForInferredTypeHint("Any")


@pytest.mark.parametrize("args, expected", [
    (("C", 0, None, "(Base)"), b":cC|0|(Base)"),
    (("a.C", 2, "[int]", ""), b":ca|0|.C|2|[int]"),
    (("C|2|", 0, "[int]", None), b":cC|2|"),
    (("a.C", None, "[int]", None), b":ca.C"),
    ((b"a.C", None, None, None), b":ca.C"),
])
def test_build_class_info(args, expected):
    assert nf.BuildClassInfo(*args) == expected


@pytest.mark.parametrize("optimize, out", [(False, "AssertionError"), (True, ":cCBase")])
def test_build_class_info_base_text_check(optimize, out):
    r = run_python("import tervan.namefacts as nf\n"
                   "try:\n    print(nf.BuildClassInfo('C', None, None, 'Base').decode())\n"
                   "except AssertionError:\n    print('AssertionError')", optimize=optimize)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == out


def test_build_class_info_bytes_base_text():
    with pytest.raises(TypeError):
        nf.BuildClassInfo("C", None, None, b"(B)")


def test_build_class_info_base_text_ends():
    # The base text must start with "(" and end with ")"; a str subclass is
    # asked through its own methods.
    assert nf.BuildClassInfo("C", None, None, "()") == b":cC()"
    assert nf.BuildClassInfo("C", None, None, "(\u00e9)") == b":cC(\xc3\xa9)"
    for bad in ("(", ")", "(B", "B)", " (B)"):
        with pytest.raises(AssertionError):
            nf.BuildClassInfo("C", None, None, bad)

    class Loose(str):
        def startswith(self, *a):
            return True

        def endswith(self, *a):
            return True

    assert nf.BuildClassInfo("C", None, None, Loose("B")) == b":cCB"


# ---------------------------------------------------------------------------
# Unpackers

@pytest.mark.parametrize("info, expected", [
    (b":cC|0|(Base, object)", ("C", 0, None, "(Base, object)")),
    (b":ca|0|.C|2|[int]", ("a|0|.C", 2, "[int]", "")),
    (b":cC", ("C", 0, None, "")),
    (b":cC[f(x)]", ("C", 0, "[f(x)]", "")),
    (b":cC(Base", ("C(Base", 0, None, "")),
])
def test_unpack_class_info(info, expected):
    assert nf.UnpackClassInfo(info) == expected


@pytest.mark.parametrize("optimize, out", [
    (False, ["AssertionError", "AttributeError"]),
    (True, ["('C', 0, None, '')", "TypeError"]),
])
def test_unpack_class_info_checks(optimize, out):
    code = ("import tervan.namefacts as nf\n"
            "for arg in (b':nC', None):\n"
            "    try:\n        print(nf.UnpackClassInfo(arg))\n"
            "    except Exception as e:\n        print(type(e).__name__)")
    r = run_python(code, optimize=optimize)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == out


def test_scope_name_defined_by_info():
    assert nf.ScopeNameDefinedByInfo(b":cC(Base)") == "C|0|"
    assert nf.ScopeNameDefinedByInfo(b":ca.C[int]") == "a|0|.C|0|[int]"
    assert nf.ScopeNameDefinedByInfo(b":dC|0|.f|1|(self) @property") == "C|0|.f|1|"
    assert nf.ScopeNameDefinedByInfo(b":U().cast|0|(t,v)") == "().cast|0|"
    for info in (b":n1", b":tint|0|:", b"", b"C"):
        assert nf.ScopeNameDefinedByInfo(info) is None
    with pytest.raises(TypeError, match="expected bytes, NoneType found"):
        nf.ScopeNameDefinedByInfo(None)
    with pytest.raises(TypeError, match="Argument 'ibytes' has incorrect type"):
        nf.ScopeNameDefinedByInfo(":cC")


@pytest.mark.parametrize("info, expected", [
    (b":tint|0|: 5", ("int|0|", "5")), (b":tint|0|:", ("int|0|", None)), (b":t", ("", None)),
    (b":tstring:", ("str", None)), (b":tstr|0|: a b  c", ("str|0|", "a b  c")),
    (b":I(x) :tint|0|:", (None, None)), (b"", (None, None)), (b":t\xc3: x", ("\ufffd", "x")),
])
def test_unpack_literal_info(info, expected):
    assert nf.UnpackLiteralInfo(info) == expected


def test_unpack_literal_info_errors():
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'startswith'"):
        nf.UnpackLiteralInfo(None)
    with pytest.raises(TypeError, match="Argument 'info' has incorrect type"):
        nf.UnpackLiteralInfo(":t")


def test_unpack_arg_info():
    assert nf.UnpackArgInfo(b":a3") == (3, None)
    assert nf.UnpackArgInfo(":a3 f g") == (3, "f g")
    assert nf.UnpackArgInfo(b":ax") == (None, None)
    assert nf.UnpackArgInfo(b":a12 ") == (12, "")


@pytest.mark.parametrize("optimize, out", [(False, "AssertionError"), (True, "(3, 'f')")])
def test_unpack_arg_info_check(optimize, out):
    r = run_python("import tervan.namefacts as nf\n"
                   "try:\n    print(nf.UnpackArgInfo(b':n3 f'))\n"
                   "except AssertionError:\n    print('AssertionError')", optimize=optimize)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == out


@pytest.mark.parametrize("info, expected", [
    (b":n12", 12), (b":n-1", -1), (b":H0", 0), (b":g 1_0 ", 10), (b":n", None), (b":a1", None),
    (b":n3 x", None), (b"", None),
])
def test_get_logical_index(info, expected):
    assert nf.GetLogicalIndexFromInfoBytes(info) == expected


def test_get_logical_index_errors():
    with pytest.raises(AttributeError):
        nf.GetLogicalIndexFromInfoBytes(None)
    with pytest.raises(TypeError):
        nf.GetLogicalIndexFromInfoBytes(":n1")


@pytest.mark.parametrize("text, expected", [
    (b"f(a, [b, c], 'x,y')", [b"a", b" [b, c]", b" 'x,y'"]),
    (b"f()", []), (b"f", None), (b"a.b(x)(y)", [b"x"]), (b"f(a,)", [b"a"]), (b"(a)", None),
])
def test_get_first_arg_list(text, expected):
    assert nf.GetFirstArgList(text) == expected


def test_get_first_arg_list_errors():
    with pytest.raises(TypeError, match="Expected bytes, got str"):
        nf.GetFirstArgList("f(x)")
    with pytest.raises(TypeError, match="object of type 'NoneType' has no len"):
        nf.GetFirstArgList(None)


@pytest.mark.parametrize("name, expected", [
    ("mod", ("mod", None)), ("a.", ("a", ".")), ("...", ("...", ".")), ("a.b.c", ("a.b", ".c")),
    ("..mod", ("..", ".mod")), (".mod", (".", ".mod")),
])
def test_split_import_mod_from_attrib(name, expected):
    assert nf.SplitImportModFromAttrib(name) == expected


def test_split_import_and_typing_expr_errors():
    with pytest.raises(TypeError):
        nf.SplitImportModFromAttrib(b"a.b")
    with pytest.raises(AttributeError):
        nf.SplitImportModFromAttrib(None)
    assert nf.UnpackTypingExprFromInferredTypeHint(b"().Any") == b"Any"
    assert nf.UnpackTypingExprFromInferredTypeHint(b"().") == b""
    assert nf.UnpackTypingExprFromInferredTypeHint(b"Any") is None
    with pytest.raises(TypeError):
        nf.UnpackTypingExprFromInferredTypeHint("().Any")
    with pytest.raises(AttributeError):
        nf.UnpackTypingExprFromInferredTypeHint(None)


def test_round_trips():
    for scope, index, subs, base in (("C", 0, None, "(B)"), ("a.C", 3, "[int, str]", ""), ("X", 1, None, None)):
        info = nf.BuildClassInfo(scope, index, subs, base)
        name, idx, got_subs, got_base = nf.UnpackClassInfo(info)
        assert (idx, got_subs, got_base) == (index, subs, base or "")
    for type_name, lit in (("int", "5"), ("str|0|", "'a b'"), ("x.Y", None)):
        t, l = nf.UnpackLiteralInfo(nf.BuildLiteralInfo(type_name, lit))
        assert l == lit and t.startswith(type_name.split("|")[0])
    for i, name in ((0, None), (4, "open")):
        assert nf.UnpackArgInfo(nf.BuildArgInfo(i, name)) == (i, name)
