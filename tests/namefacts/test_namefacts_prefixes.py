"""Text escapes for info bytes and the leading prefixes of infos."""
import pytest

import tervan.namefacts as nf
from conftest import run_python
from scripted_factory import CScriptedAnalysisFactory
from vornbase import analysis, location


# ---------------------------------------------------------------------------
# String-literal escape

def test_string_literal_escape():
    enc = nf.EncodeStringLiteral("a:b;c")
    assert enc == b"a\\x3ab\\x3bc" and len(enc) == 11
    assert nf.EncodeStringLiteral(b"") == b""
    assert nf.DecodeStringLiteral(enc) == b"a:b;c"
    assert nf.DecodeStringLiteral(enc.decode()) == "a:b;c"
    assert nf.DecodeStringLiteral(b"x\\x3Ay") == b"x\\x3Ay"
    assert nf.DecodeStringLiteral("\u00e9\\x3b") == "\u00e9;"
    for text in ("", "plain", ":;::;;", "\u00e9:\u20ac;"):
        assert nf.DecodeStringLiteral(nf.EncodeStringLiteral(text).decode()) == text
    with pytest.raises(TypeError):
        nf.EncodeStringLiteral(None)
    with pytest.raises(ValueError, match="Not bytes or unicode: 5"):
        nf.DecodeStringLiteral(5)


# ---------------------------------------------------------------------------
# Url escape

@pytest.mark.parametrize("url, encoded", [
    ("file:/home/u/x y.py", b"/home/u/x+y.py"), ("file:C:/w/a.py", b"file!C!/w/a.py"),
    ("file:", b""), ("", b""), ("/a+b!%", b"/a%2bb%21%25"), ("\u00e9", b"%c3%a9"),
    ("http://h/a(b)'c\"", b"http!//h/a%28b%29%27c%22"), ("a\nb", b"a%0ab"), ("x_-.~/", b"x_-.~/"),
])
def test_encode_url(url, encoded):
    assert nf.EncodeUrl(url) == encoded


def test_encode_url_identity_and_errors():
    b = b"/a/b.py"
    assert nf.EncodeUrl(b) is b
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'startswith'"):
        nf.EncodeUrl(None)
    with pytest.raises(UnicodeEncodeError):
        nf.EncodeUrl("\ud800")


@pytest.mark.parametrize("encoded, url", [
    ("/home/u/x+y.py", b"file:/home/u/x y.py"), ("file!C!/w/a.py", b"file:C:/w/a.py"), ("", b"file:"),
    ("/a%2bb%21%25", b"file:/a+b!%"), ("%C3%A9:", b"\xc3\xa9:"), ("x%4", b"file:x\x04"), (b"/p", b"file:/p"),
])
def test_decode_url(encoded, url):
    assert nf.DecodeUrl(encoded) == url


@pytest.mark.parametrize("bad", ["x%", "x%%41", "%zz", "%4/", "%-1"])
def test_decode_url_refuses_bad_escapes(bad):
    with pytest.raises(ValueError):
        nf.DecodeUrl(bad)


def test_decode_url_none():
    with pytest.raises(AttributeError, match="'replace'"):
        nf.DecodeUrl(None)


def test_url_round_trip():
    for u in ("file:/a b/c+d!e%f.py", "file:C:/x/\u00e9.py", "http://h:80/p?q=1&r=(2)", "file:/plain.py"):
        assert nf.DecodeUrl(nf.EncodeUrl(u)) == u.encode()
        assert b" " not in nf.EncodeUrl(u) and b":" not in nf.EncodeUrl(u)
    assert nf.DecodeUrl(nf.EncodeUrl("rel/path")) == b"file:rel/path"


# ---------------------------------------------------------------------------
# Prefixing and popping

LOC = location.CreateFromUrl("file:/w/a b.py")


def test_prefix_with_location_and_scope():
    info = b":nx"
    assert nf.PrefixWithLocationAndScope(info, None, None) is info
    assert nf.PrefixWithLocationAndScope(info, None, "C") == b":sC :nx"
    assert nf.PrefixWithLocationAndScope(info, LOC, "C") == b":u/w/a+b.py :sC :nx"
    assert nf.PrefixWithLocationAndScope(info, LOC, None) == b":u/w/a+b.py :nx"
    # Every form of scope name is written as its UTF-8.
    assert nf.PrefixWithLocationAndScope(info, None, "C|0|.f|0|") == b":sC|0|.f|0| :nx"
    assert nf.PrefixWithLocationAndScope(info, None, "\u00e9") == ":s\u00e9 :nx".encode()
    assert nf.PrefixWithLocationAndScope(info, None, b"C") == b":sC :nx"
    for unchanged in (b":bint", b":T", b":tint|0|:", b":B:nlen"):
        assert nf.PrefixWithLocationAndScope(unchanged, LOC, "C") is unchanged
    assert nf.PrefixWithLocationAndScope(b"x;:sY :nz", None, "C") == b"x;:sY :nz"
    assert nf.PrefixWithLocationAndScope(b"x;:uq :nz", LOC, None) == b"x;:uq :nz"


def test_prefix_with_location_and_scope_errors():
    with pytest.raises(AttributeError, match="'startswith'"):
        nf.PrefixWithLocationAndScope(None, None, None)
    with pytest.raises(TypeError, match=r"Argument 'info_bytes' has incorrect type \(expected bytes, got str\)"):
        nf.PrefixWithLocationAndScope(":nx", None, None)
    with pytest.raises(AttributeError):
        nf.PrefixWithLocationAndScope(b":nx", object(), None)
    with pytest.raises(TypeError, match=r"takes exactly 3 positional arguments \(2 given\)"):
        nf.PrefixWithLocationAndScope(b":nx", None)


@pytest.mark.parametrize("info, expected", [
    (b"", (None, b"")),
    (b":u/a.py :sC.f :nx", ([b":u/a.py", b":sC.f"], b":nx")),
    (b":B:nx", ([b":B"], b":nx")),
    (b":I(a and b) :nx", ([b":I(a and b)"], b":nx")),
    (b":sC", ([b":sC"], b"")),
    (b":sC  :nx", ([b":sC"], b" :nx")),
    (b":sA :sB :nx", ([b":sA", b":sB"], b":nx")),
    (b":sA['x y'] :T:B", ([b":sA['x y']", b":T", b":B"], b"")),
    (b":T", ([b":T"], b"")),
])
def test_pop_leading_prefixes(info, expected):
    assert nf.PopLeadingPrefixes(info) == expected


def test_pop_leading_prefixes_identity_and_errors():
    info = b":nx"
    prefixes, rest = nf.PopLeadingPrefixes(info)
    assert prefixes is None and rest is info
    with pytest.raises(AttributeError):
        nf.PopLeadingPrefixes(None)
    with pytest.raises(TypeError, match="Argument 'ibytes' has incorrect type"):
        nf.PopLeadingPrefixes(":nx")


class Sym(object):
    def __init__(self, ibytes, loc, scope_name, conditional=None):
        self.ibytes, self.loc, self.scope_name, self.conditional = ibytes, loc, scope_name, conditional


def test_build_info_bytes_for_info_list():
    other = location.CreateFromUrl("file:/o.py")
    f = nf.BuildInfoBytesForInfoList
    assert f([], LOC, "S") == b""
    one = b":cX"
    assert f([Sym(one, LOC, "S")], LOC, "S") is one
    assert f([Sym(b":nb", LOC, "S"), Sym(b":na", LOC, "S")], LOC, "S") == b":nb;:na"
    assert f([Sym(b":nx", LOC, "S", b"x > 1")], LOC, "S") == b":I(x > 1) :nx"
    assert f([Sym(b":nx", LOC, "Other", b"x > 1")], LOC, "S") == b":I(x > 1) :sOther :nx"
    assert f(iter([Sym(b":nx", other, "S")]), LOC, "S") == b":u/o.py :nx"
    with pytest.raises(TypeError, match="Expected bytes, got str"):
        f([Sym(":nx", other, "S")], LOC, "S")

    class Unequal(object):  # differs from everything, itself included
        fUrl = "file:/u.py"

        def __ne__(self, other):
            return True
    u = Unequal()
    assert f([Sym(b":nx", u, "S")], u, "S") == b":u/u.py :nx"
    with pytest.raises(AttributeError):
        f([object()], LOC, "S")
    with pytest.raises(TypeError):
        f(5, LOC, "S")


# ---------------------------------------------------------------------------
# Unwrapping terms (uses the running analysis manager's location cache)

@pytest.fixture
def loc_cache():
    factory = CScriptedAnalysisFactory(version_triple=(3, 11, 0))
    factory.SetModule("builtins", ["file:/lib/builtins.pyi"])
    factory.SetModule("typing", ["file:/lib/typing.py", "file:/lib/typing.pyi"])
    mgr = analysis.InstallAnalysisManager(analysis.CAnalysisManager(factory))
    yield mgr.fLocCache
    analysis.InstallAnalysisManager()


BUILTINS = location.CreateFromUrl("file:/lib/builtins.pyi")
TYPING = location.CreateFromUrl("file:/lib/typing.py")


def term(name, loc=LOC, scope="S"):
    return nf.FullyScopedName(loc, scope, name)


def fields(t):
    return (t.loc, t.scope_name, t.name)


def test_unwrap_returns_the_term_itself(loc_cache):
    for name in ("x", ":a0 f", ":n"):
        t = term(name)
        assert nf.UnwrapTermAndPopPrefixes(t) is t
    t = term("(x)")
    assert fields(nf.UnwrapTermAndPopPrefixes(t, loc_cache)) == (LOC, "S", "x")


@pytest.mark.parametrize("name, loc, expected", [
    (":sC.f :nx", LOC, (LOC, "C.f", ":nx")),
    (":nx", LOC, (LOC, "S", ":nx")),
    (":y().List[int]", None, (TYPING, "", ":yList[int]")),
    (":Y().Any", None, (TYPING, "", ":YAny")),
    (":tint:", None, (BUILTINS, "", ":tint:")),
    (":tint:", LOC, (LOC, "S", ":tint:")),
    (":B:nlen", LOC, (BUILTINS, "", ":nlen")),
    (":T:nList", LOC, (TYPING, "", ":nList")),
    (":u/w/q+r.py :s\u00e9 :nx", None, (location.CreateFromUrl("file:/w/q r.py"), "\u00e9", ":nx")),
])
def test_unwrap_prefixes(loc_cache, name, loc, expected):
    t = term(name, loc)
    got = nf.UnwrapTermAndPopPrefixes(t)
    assert got is not t and fields(got) == expected
    assert type(got.name) is str and type(got.scope_name) is str


def test_unwrap_explicit_cache_and_errors(loc_cache):
    t = term(":B:nlen")
    assert fields(nf.UnwrapTermAndPopPrefixes(t, loc_cache=loc_cache))[0] == BUILTINS
    with pytest.raises(TypeError, match="Expected unicode, got bytes"):
        nf.UnwrapTermAndPopPrefixes(_Named(b":nx"))
    with pytest.raises(ValueError):
        nf.UnwrapTermAndPopPrefixes(term(":u% :nx"))


class _Named(object):
    def __init__(self, name):
        self.name, self.loc, self.scope_name = name, LOC, "S"


@pytest.mark.parametrize("optimize, out", [(False, "AssertionError"), (True, "'C' ':nx'")])
def test_unwrap_condition_check(optimize, out):
    code = ("from vornbase import analysis\nimport tervan.namefacts as nf\n"
            "analysis.InstallAnalysisManager()\n"
            "t = nf.FullyScopedName(None, 'S', ':I(x) :sC :nx')\n"
            "try:\n    r = nf.UnwrapTermAndPopPrefixes(t)\n    print(repr(r.scope_name), repr(r.name))\n"
            "except AssertionError:\n    print('AssertionError')")
    r = run_python(code, optimize=optimize)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == out


def test_unwrap_without_analysis_manager():
    code = ("import tervan.namefacts as nf\n"
            "try:\n    nf.UnwrapTermAndPopPrefixes(nf.FullyScopedName(None, '', 'x'))\n"
            "except AttributeError as e:\n    print('AttributeError')")
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "AttributeError"
