"""Loading of tervan.namefacts: published tables, constants, classes and the
binding of its variables and functions by a native importer."""
import ctypes
import re

import pytest

import _tvtest
import tervan.namefacts as nf
from conftest import run_python

VARIABLES = """kSetPrefix kSetKind kGetPrefix kGetKind kSetTypeHintPrefix kSetTypeHintKind
kNonlocalPrefix kNonlocalKind kGlobalPrefix kGlobalKind kWithinExprPrefix kWithinExprKind
kImportPrefix kImportKind kFromImportPrefix kFromImportKind kImportAsNamePrefix kImportAsNameKind
kDecoratorPrefix kDecoratorKind kClassInstanceSuffix kSpecificScopePrefix kSpecificScopeKind
kSpecificUrlPrefix kSpecificUrlKind kBuiltinModulePrefix kBuiltinModuleKind kTypingModulePrefix
kTypingModuleKind kBuiltinClassPrefix kBuiltinClassKind kTypedLiteralPrefix kTypedLiteralKind
kArgPrefix kArgKind kTypeHintPrefix kTypeHintKind kPlainEquivSpec kPlainEquivKind
kExpressionEquivPrefix kExpressionEquivKind kMethodPrefix kMethodKind kUnboundMethodPrefix
kUnboundMethodKind kFunctionPrefix kFunctionKind kClassPrefix kClassKind kSelfPrefix kSelfKind
kInstancePrefix kInstanceKind kModulePrefix kModuleKind kInferredTypeHintPrefix
kInferredTypeHintKind kConditionalPrefix kConditionalKind kCalledPrefix kCalledKind
kTypeParameterPrefix kTypeParameterKind kGenericTypeAliasPrefix kGenericTypeAliasKind
kDefLineScopePrefix kDefLineScopeKind kIterationSubscript kTypingModuleSymbol
kTypingModuleSymbolDot kTypingModuleSymbolDotAny kTypingModuleSymbolStr
kTypingModuleSymbolDotAnyStr kTypingModuleSymbolDotStr kPrefixLen kScopeIndexSep
kModuleScopeName kWildcardScope kDefLineScopeName _kDotLineScopeName gInfoBytesBuilder""".split()

FUNCTIONS = """EncodeUrl PrefixWithLocationAndScope InfoDefinesScope InfoContains
ScopeNameDefinedByInfo UnpackDefInfoStr UnpackClassInfo EncodeStringLiteral DecodeStringLiteral
IsFloat IsDictLiteral BuildLiteralInfo JoinTwoScopeNames GetSpecializedClassName ParentScopeName
LeafScopeName ParentAndLeafScopeNames IsInstanceScope SplitScopeNameFromSuffixes SplitScopeNames
AppendScopeSuffixes RemoveAllScopeSuffixes RemoveAllScopeIndicies RemoveAllScopeNameSubscripts
EnsureScopeNameIndicies SpecializeScopeName IsSingleScopeName ScopeNameMatches
GetInstanceNameForClass GetClassForInstanceName UnpackLiteralInfo NonNestedFind
NonNestedFindBytes NonNestedSplit NonNestedSplitBytes NonNestedSplitUnicode PopLeadingPrefixes
SplitTrailers CreateSingleResolvedForInstance CreateSingleResolvedForClass SingleResolvedInfo
FullyScopedName FullyScopedForScopeName JoinInfoBytes IsSingleNameWithSuffixes IsPrivateName
IsSemiPrivateName ObjectForStringLiteral AllDotsInSlice IsTupleLiteral BuildDecoratorInfo
BuildArgInfo NextMatchingTokTypeIndex _NonInlineNextNonNestedUtf8PtrIndex IsAfterNameTok
FindEndOfPossibleIndexSuffix""".split()

OBJ2 = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.c_int)


def sig(name):
    """The signature text a published entry carries (its capsule name)."""
    m = re.search(r'capsule object "(.*)" at', repr(nf.__tv_capi__[name]))
    return m.group(1)


def test_published_tables_in_order():
    names = list(nf.__tv_capi__)
    assert len(VARIABLES) == 81 and len(FUNCTIONS) == 56
    assert names == VARIABLES + FUNCTIONS
    assert sig("kSetKind") == "char"
    assert sig("kPrefixLen") == "Py_ssize_t"
    assert sig("JoinInfoBytes") == "PyObject * (PyObject *, PyObject *, int)"
    assert sig("BuildArgInfo") == "PyObject * (Py_ssize_t, PyObject *, int)"


def test_constants():
    assert (nf.kSetKind, nf.kClassKind, nf.kPlainEquivKind) == (110, 99, 33)
    assert nf.kPrefixLen == 2 and type(nf.kPrefixLen) is int
    assert nf.kArgPrefixStr == ":a" and nf.kClassInstanceSuffixAsStr == ":"
    assert nf.kScopeNameSep == "." and nf.kScopeIndexSep == "|" and nf.kPackageDirScope == "<dir>"
    assert nf._kDotLineScopeName == ".<def>" and nf.kDefLineScopeName == "<def>"
    assert nf.kTypingModuleSymbolDotAny == b"().Any" and nf.kTypingModuleSymbolDotAnyStr == "().Any"
    assert nf.kIterationSubscriptStr == "[]" and nf.kModuleScopeName == "" and nf.kWildcardScope == "*"
    assert nf.kGlobalPrefix == b":G" and nf.kGlobalKind == 71
    for name in ("kGenericTypeAliasPrefix", "kGenericTypeAliasKind"):
        assert not hasattr(nf, name)
    assert nf.IsDefKind is nf._ByteCodeIsDefKind
    assert isinstance(nf.gInfoBytesBuilder, nf.CInfoBytesBuilder)
    # every prefix is two bytes and its kind is its second byte
    for name in VARIABLES:
        if name.endswith("Kind") and name != "kGenericTypeAliasKind":
            prefix = getattr(nf, name[:-4] + ("Spec" if name == "kPlainEquivKind" else "Prefix"))
            assert len(prefix) == 2 and prefix[1] == getattr(nf, name)


def test_import_is_clean_and_single():
    r = run_python("import warnings; warnings.simplefilter('error')\n"
                   "import tervan.namefacts as a, importlib, sys\n"
                   "b = importlib.import_module('tervan.namefacts')\n"
                   "print(a is b is sys.modules['tervan.namefacts'])")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "True" and r.stderr == ""


def test_native_importer_reads_the_same_objects():
    addr = _tvtest.bind_variable("tervan.namefacts", "kSetPrefix", sig("kSetPrefix"))
    assert ctypes.cast(addr, ctypes.POINTER(ctypes.py_object)).contents.value is nf.kSetPrefix
    addr = _tvtest.bind_variable("tervan.namefacts", "kSetKind", sig("kSetKind"))
    assert ctypes.c_char.from_address(addr).value == b"n"
    addr = _tvtest.bind_variable("tervan.namefacts", "gInfoBytesBuilder", sig("gInfoBytesBuilder"))
    assert ctypes.cast(addr, ctypes.POINTER(ctypes.py_object)).contents.value is nf.gInfoBytesBuilder


def test_binding_errors():
    with pytest.raises(TypeError, match=r"C variable tervan.namefacts.kSetKind has wrong signature "
                                        r"\(expected int, got char\)"):
        _tvtest.bind_variable("tervan.namefacts", "kSetKind", "int")
    with pytest.raises(TypeError, match="C function tervan.namefacts.JoinInfoBytes has wrong signature"):
        _tvtest.bind_function("tervan.namefacts", "JoinInfoBytes", "PyObject * (PyObject *, int)")
    with pytest.raises(ImportError, match="tervan.namefacts does not export expected C function Nope"):
        _tvtest.bind_function("tervan.namefacts", "Nope", "int (int)")


def test_classes_by_layout():
    # instance sizes as the shared declarations give them (64-bit)
    sizes = {"CSingleResolvedInfo": 16 + 8 + 8 + 4 * 8, "CFullyScopedName": 16 + 3 * 8,
             "CDefInfo": 16 + 6 * 8, "CArgTextInfo": 16 + 7 * 8, "CInfoBytesBuilder": 16 + 8,
             "CKindFilter": 16 + 8 + 8 + 4 + 256 * 4 + 4}
    for cls, size in sizes.items():
        assert _tvtest.basicsize(getattr(nf, cls)) == size, cls
    with pytest.raises(ValueError, match="size changed"):
        _tvtest.import_type("tervan.namefacts", "CKindFilter", sizes["CKindFilter"] + 8, 0)
    for cls in ("CSingleResolvedInfo", "CLocationCache", "CInfoBytesBuilder", "CKindFilter"):
        assert _tvtest.vtable_address(getattr(nf, cls))
    from vornbase import destroyable
    assert issubclass(nf.CLocationCache, destroyable.CDestroyable)
    assert not hasattr(nf, "MatchingInfo_generator")
    with pytest.raises(TypeError):
        type("Sub", (nf.CKindFilter,), {})


def test_published_functions_callable_natively():
    join = OBJ2(_tvtest.bind_function("tervan.namefacts", "JoinInfoBytes", sig("JoinInfoBytes")))
    assert join(b"ab", b"a", 0) == b"a;ab"
    first = b"a"
    assert join(first, b"", 0) is first
    with pytest.raises(TypeError, match="object of type 'NoneType' has no len"):
        join(None, b"a", 0)
    contains = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.py_object, ctypes.c_int)(
        _tvtest.bind_function("tervan.namefacts", "InfoContains", sig("InfoContains")))
    assert contains(b"x;:dY", [b":z", b":d"], 0) == 1
    build = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.c_ssize_t, ctypes.py_object, ctypes.c_int)(
        _tvtest.bind_function("tervan.namefacts", "BuildArgInfo", sig("BuildArgInfo")))
    assert build(3, None, 0) == b":a3" and build(-2, "f", 0) == b":a-2 f"


def test_fully_scoped_name_check_runs_only_with_assertions():
    code = ("import tervan.namefacts as nf\n"
            "print(nf.CFullyScopedName(None, '', '') == nf.CFullyScopedName(None, '', ''))")
    for optimize in (False, True):
        r = run_python(code, optimize=optimize)
        assert r.returncode == 0 and r.stdout.strip() == "True", r.stderr


@pytest.mark.parametrize("optimize, out", [(False, "AssertionError True"), (True, "loaded")])
def test_fully_scoped_name_check_can_fail_the_import(optimize, out):
    # The check builds two fully scoped names, whose constructor tests its
    # scope name with pyutils.isbasestring while assertions run.
    code = ("import traceback\n"
            "import vornbase.pyutils as p\n"
            "p.isbasestring = lambda s: False\n"
            "try:\n    import tervan.namefacts\n    print('loaded')\n"
            "except AssertionError as e:\n"
            "    print('AssertionError', any('init tervan.namefacts' in str(f)\n"
            "                                for f in traceback.extract_tb(e.__traceback__)))")
    r = run_python(code, optimize=optimize)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == out


def test_missing_function_below_fails_the_import():
    code = ("import traceback, sys\n"
            "import tervan._quickreach as q\n"
            "del q.__tv_capi__['JoinSortedInfoBytes']\n"
            "try:\n    import tervan.namefacts\n"
            "except ImportError as e:\n"
            "    print(e)\n"
            "    print(any('init tervan.namefacts' in str(f) for f in traceback.extract_tb(e.__traceback__)))\n"
            "    print('tervan.namefacts' in sys.modules)")
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "tervan._quickreach does not export expected C function JoinSortedInfoBytes", "True", "False"]
