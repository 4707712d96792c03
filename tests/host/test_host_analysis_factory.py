"""The host's analysis factory: module names resolved to files over the
interpreter's sys.path and the typeshed stubs, and the location cache of
tervan.namefacts asking it."""
import glob
import os

import pytest

import singleton
import tervan.namefacts as nf
from vornbase import analysis, location
from conftest import fake_interpreter

PY311 = "/usr/lib/python3.11"
EXT = ".cpython-311-x86_64-linux-gnu.so"
TYPESHED = analysis.CAnalysisFactory().fTypeshedDir

needs_typeshed = pytest.mark.skipif(TYPESHED is None, reason="typeshed stubs not installed")


def loc(path):
    return location.CreateFromName(str(path))


def dirloc(path):
    return location.CreateFromUrl("file:%s/" % path)


def make_tree(root, files):
    for rel, text in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)


# Resolving any of these must never run them.
BOOM = "open(%r, 'w').write('ran')\nraise SystemExit(3)\n"


@pytest.fixture
def project(tmp_path):
    marker = tmp_path / "ran"
    boom = BOOM % str(marker)
    make_tree(tmp_path / "proj", {
        "pkg/__init__.py": boom, "pkg/mod.py": boom, "pkg/mod.pyi": "x: int\n",
        "pkg/sub/__init__.py": "", "pkg/sub/leaf.py": "",
        "dup/__init__.py": "", "dup.py": "",             # a package wins over a module
        "plain.py": "", "plain.pyi": "",
        "ns/part.py": "",                                # namespace package
        "only.pyi": "",                                  # stub alone
        "stubpkg/__init__.pyi": "", "stubpkg/inner.pyi": "",
        "old.pyc": "", "fast" + EXT: "", "fast.pyi": "", "bare" + EXT: "",
        "sys.py": "",                                    # never shadows a built-in module
        "not-a-name/x.py": "", "notes.txt": "",
    })
    # Another portion of the namespace package, off the project.
    make_tree(tmp_path / "more", {"ns/other.py": "", "elsewhere/m.py": ""})
    make_tree(tmp_path, {"beside.py": ""})
    f = analysis.CAnalysisFactory(tmp_path / "proj")
    f.fPyConfig.python_path.append(str(tmp_path / "more"))
    yield f, tmp_path / "proj", tmp_path / "more"
    assert not marker.exists(), "resolution ran module code"


def test_project_modules_follow_the_import_rules(project):
    f, proj, more = project
    P = str(proj)
    cases = [
        ("pkg", [P + "/pkg/__init__.py"]),
        ("pkg.mod", [P + "/pkg/mod.pyi", P + "/pkg/mod.py"]),
        ("pkg.sub.leaf", [P + "/pkg/sub/leaf.py"]),
        ("dup", [P + "/dup/__init__.py"]),
        ("plain", [P + "/plain.pyi", P + "/plain.py"]),
        ("ns.part", [P + "/ns/part.py"]),
        ("ns.other", [str(more) + "/ns/other.py"]),
        ("ns", []),                                      # a namespace package has no file
        ("only", [P + "/only.pyi"]),
        ("stubpkg.inner", [P + "/stubpkg/inner.pyi"]),
        ("fast", [P + "/fast.pyi"]),
        ("old", []), ("bare", []),                       # no source to parse
        ("not-a-name.x", []), ("notes", []), ("pkg.nosuch", []), ("nosuch", []), ("pkg.mod.x", []),
        ("", []), ("a..b", []), (".", []), ("1x", []),
    ]
    for name, expected in cases:
        assert [l.fUrl for l in f.GetAllLocsForName(name, None, False)] == ["file:" + p for p in expected], name
    # Files without source are locations too when asked for.
    assert f.GetAllLocsForName("fast", None, True) == [loc(proj / "fast.pyi"), loc(proj / ("fast" + EXT))]
    assert f.GetAllLocsForName("old", None, True) == [loc(proj / "old.pyc")]
    assert f.GetAllLocsForName("bare", None, True) == [loc(proj / ("bare" + EXT))]
    assert f.GetAllLocsForName(None) == [] and f.GetAllLocsForName(42) == []
    sys_locs = f.GetAllLocsForName("sys", None, True)
    assert loc(proj / "sys.py") not in sys_locs
    # Locations are the live ones, so equal answers are the same objects.
    assert f.GetAllLocsForName("pkg.mod")[0] is f.GetAllLocsForName("pkg.mod")[0]


def test_find_primary_locs_for_names(project):
    f, proj, more = project
    pkg = dirloc(proj / "pkg")
    got = f._FindPrimaryLocsForNames(["pkg.mod", ".mod", "nosuch", ".", "..plain", ".sub.leaf", "..pkg.mod",
                                      "...x", ".nosuch", "fast", "bare", "ns", "", None, 3], pkg, False)
    # Two dots from a top-level package go beyond the top level: nothing.
    assert got == [loc(proj / "pkg/mod.pyi"), loc(proj / "pkg/mod.pyi"), None, loc(proj / "pkg/__init__.py"),
                   None, loc(proj / "pkg/sub/leaf.py"), None,
                   None, None, loc(proj / "fast.pyi"), None, None, None, None, None]
    assert f._FindPrimaryLocsForNames(["bare"], pkg, True) == [loc(proj / ("bare" + EXT))]
    sub = dirloc(proj / "pkg/sub")
    assert f._FindPrimaryLocsForNames(["..mod", "..", ".leaf"], sub, False) == [
        loc(proj / "pkg/mod.pyi"), loc(proj / "pkg/__init__.py"), loc(proj / "pkg/sub/leaf.py")]
    # A top-level module has no package to import from relatively.
    assert f._FindPrimaryLocsForNames([".plain", "."], dirloc(proj), False) == [None, None]
    # Nor do more dots climb out of the project to a module beside it.
    assert f._FindPrimaryLocsForNames(["...beside", "...proj.plain"], pkg, False) == [None, None]
    assert f._FindPrimaryLocsForNames(["....beside", "...."], sub, False) == [None, None]
    # A directory off the path: names are looked up inside it.
    assert f._FindPrimaryLocsForNames([".m", ".x"], dirloc(more / "elsewhere"), False) == [
        loc(more / "elsewhere/m.py"), None]
    # Any iterable of names; a location that is no local directory resolves nothing relative.
    assert f._FindPrimaryLocsForNames({"pkg.mod"}, None, False) == [loc(proj / "pkg/mod.pyi")]
    assert f._FindPrimaryLocsForNames([".mod"], location.CreateFromUrl("http://x/pkg/"), False) == [None]


@needs_typeshed
def test_standard_library_and_stubs(project):
    f, proj, more = project
    stub = lambda rel: loc(os.path.join(TYPESHED, rel))
    assert f.GetAllLocsForName("json", None, False) == [stub("json/__init__.pyi"), loc(PY311 + "/json/__init__.py")]
    assert f.GetAllLocsForName("builtins", None, False) == [stub("builtins.pyi")]
    assert f.GetTypingLocations() == [stub("typing.pyi"), loc(PY311 + "/typing.py")]
    rec = f.FindBuiltinMod()
    assert (rec.fLocation, rec.fLocalName) == (stub("builtins.pyi"), "builtins")
    # Frozen and built-in modules, submodules of stub packages, extension modules.
    assert f.GetAllLocsForName("os.path") == [stub("os/path.pyi"), loc(PY311 + "/posixpath.py")]
    assert f.GetAllLocsForName("email.mime.text") == [stub("email/mime/text.pyi"),
                                                      loc(PY311 + "/email/mime/text.py")]
    json_ext = glob.glob(PY311 + "/lib-dynload/_json.*.so")
    assert f.GetAllLocsForName("_json", None, True) == [stub("_json.pyi")] + [loc(p) for p in json_ext]
    # Modules typeshed gives to other versions only get no stub.
    assert f.GetAllLocsForName("distutils.command.bdist_msi") == []
    json_py = loc(PY311 + "/json/__init__.py")
    assert f.IsStdlibModule(json_py) and f.IsStdlibModule(stub("json/__init__.pyi"))
    assert not f.IsStdlibModule(loc(proj / "pkg/mod.py")) and not f.IsSitePackagesModule(loc(proj / "pkg/mod.py"))
    assert not f.IsSitePackagesModule(json_py) and not f.IsSitePackagesModule(stub("json/__init__.pyi"))
    assert f.IsStdlibModule(location.CreateFromUrl("http://h" + PY311 + "/os.py")) is False
    site_mod = glob.glob("/usr/lib/python3/dist-packages/*.py")
    if site_mod:
        assert f.IsSitePackagesModule(loc(site_mod[0])) and not f.IsStdlibModule(loc(site_mod[0]))
    assert f.fPyConfig.version_triple[:2] == (3, 11)
    assert f.fPyConfig.python_path[0] == str(proj) and PY311 in f.fPyConfig.python_path
    assert f.fPyConfig.python_path_locs[0] == location.CreateFromUrl("file:" + str(proj))


def test_project_shadows_the_standard_library(tmp_path):
    make_tree(tmp_path, {"json.py": "", "string/__init__.py": ""})
    f = analysis.CAnalysisFactory(tmp_path)
    assert f.GetAllLocsForName("json") == [loc(tmp_path / "json.py")]
    assert f.GetAllLocsForName("string") == [loc(tmp_path / "string/__init__.py")]
    assert f.GetImportNameForLocation(loc(PY311 + "/json/__init__.py")) is None


def test_locations_to_names_and_primaries(project):
    f, proj, more = project
    mod_py, mod_pyi = loc(proj / "pkg/mod.py"), loc(proj / "pkg/mod.pyi")
    for l, name in [(mod_py, "pkg.mod"), (mod_pyi, "pkg.mod"), (loc(proj / "pkg/__init__.py"), "pkg"),
                    (loc(proj / "ns/part.py"), "ns.part"), (loc(proj / "dup.py"), None),
                    (loc(proj / "notes.txt"), None), (loc(proj / "not-a-name/x.py"), None),
                    (loc("/nowhere/x.py"), None), (location.CreateFromUrl("http://h/x.py"), None)]:
        assert f.GetImportNameForLocation(l) == name, l
    assert f.GetPrimaryLocation(mod_py) is mod_pyi and f.GetPrimaryLocation(mod_pyi) is mod_pyi
    assert f.GetSecondaryLocations(mod_pyi) == [mod_py] and f.GetSecondaryLocations(mod_py) == []
    # Off the path: a file is its own primary location, or has its stub beside it.
    assert f.GetPrimaryLocation(loc(proj / "not-a-name/x.py")) == loc(proj / "not-a-name/x.py")
    assert f.GetPrimaryLocation(loc(proj / "dup.py")) == loc(proj / "dup.py")
    assert f.GetPrimaryLocation(loc("/nowhere/x.py")) is None
    assert f.GetPrimaryLocation(location.CreateFromUrl("http://h/x.py")) is None
    assert f.GetSecondaryLocations(location.CreateFromUrl("http://h/x.py")) == []


def test_secondary_locations_are_files_a_scan_reads(project):
    # A stub's extension module is no secondary location: no scan ever reads
    # it, and the records of a module are merged from all its locations, so
    # every look-up in the module would wait for that scan for good.
    f, proj, more = project
    assert f.GetSecondaryLocations(loc(proj / "fast.pyi")) == []
    assert f.GetSecondaryLocations(loc(proj / "plain.pyi")) == [loc(proj / "plain.py")]


def test_long_dotted_names_stay_within_the_recursion_limit(project):
    # One name part per directory of a deep tree, or as many as a source line holds.
    f, proj, more = project
    leaf = proj.joinpath(*["d"] * 600, "leaf.py")
    leaf.parent.mkdir(parents=True)
    leaf.write_text("")
    name = "d." * 600 + "leaf"
    assert f.GetAllLocsForName(name) == [loc(leaf)]
    assert f.GetImportNameForLocation(loc(leaf)) == name
    assert f.GetAllLocsForName("pkg" + ".pkg" * 2000) == []
    assert f._FindPrimaryLocsForNames(["pkg" + ".x" * 2000], None) == [None]


def test_list_module_names_in_dir(project):
    f, proj, more = project
    mods, pkgs = f.ListAllModuleNamesInDir(dirloc(proj))
    assert mods == {"dup", "plain", "only", "old", "fast", "bare", "sys"}
    assert pkgs == {"pkg", "dup", "ns", "stubpkg"}
    assert f.ListAllModuleNamesInDir(dirloc(proj / "pkg")) == ({"__init__", "mod"}, {"sub"})
    assert f.ListAllModuleNamesInDir(dirloc(proj / "nosuch")) == (set(), set())
    assert f.ListAllModuleNamesInDir(location.CreateFromUrl("http://h/d/")) == (set(), set())


def test_namespace_package_spans_its_directories(project):
    f, proj, more = project
    portions = [str(proj / "ns"), str(more / "ns")]
    assert f.GetNamespacePackage("ns") == ("ns", portions)
    assert f.GetNamespacePackage(".ns", dirloc(proj / "pkg" / "sub")) is None     # pkg.ns: none
    for name in ("pkg", "pkg.mod", "nosuch", "ns.part", "", None, "."):
        assert f.GetNamespacePackage(name) is None, name
    # The modules of a namespace package are those of all its directories.
    for d in portions:
        assert f.ListAllModuleNamesInDir(dirloc(d)) == ({"part", "other"}, set())
    assert f.ListAllModuleNamesInDir(dirloc(more / "elsewhere")) == ({"m"}, set())


def test_package_with_stubs_apart_lists_the_modules_of_its_files_too(tmp_path):
    # A -stubs package that leaves a module out: the import still finds it.
    make_tree(tmp_path, {"lib/__init__.py": "", "lib/a.py": "", "lib/b.py": "", "lib/sub/__init__.py": "",
                         "lib-stubs/__init__.pyi": "", "lib-stubs/a.pyi": "", "lib-stubs/typed.pyi": ""})
    f = analysis.CAnalysisFactory(tmp_path)
    stub_init = loc(tmp_path / "lib-stubs/__init__.pyi")
    assert f.GetAllLocsForName("lib") == [stub_init, loc(tmp_path / "lib/__init__.py")]
    assert f.GetAllLocsForName("lib.b") == [loc(tmp_path / "lib/b.py")]
    listing = ({"__init__", "a", "b", "typed"}, {"sub"})
    assert f.ListAllModuleNamesInDir(dirloc(tmp_path / "lib-stubs")) == listing
    assert f.ListAllModuleNamesInDir(dirloc(tmp_path / "lib")) == listing
    lc = nf.CLocationCache(analysis.CAnalysisManager(f))
    assert sorted(lc.GetImportNamesInPackage(stub_init)) == ["a", "b", "sub", "typed"]
    if TYPESHED is not None:
        # json.scanner has no stub; json imports it all the same.
        assert "scanner" in lc.GetImportNamesInPackage(loc(os.path.join(TYPESHED, "json/__init__.pyi")))


def test_caches_per_directory_until_resolution_changes(project):
    f, proj, more = project
    seen = []
    f.connect("import-resolution-changed", lambda *a: seen.append(a))
    assert f.GetAllLocsForName("pkg.late") == []
    assert f.GetImportNameForLocation(loc(proj / "pkg/late.py")) is None
    (proj / "pkg/late.py").write_text("")
    assert f.GetAllLocsForName("pkg.late") == []        # the listing is cached
    assert f.GetImportNameForLocation(loc(proj / "pkg/late.py")) is None
    f.ImportResolutionChanged()
    assert seen == [(f,)]
    assert f.GetAllLocsForName("pkg.late") == [loc(proj / "pkg/late.py")]
    assert f.GetImportNameForLocation(loc(proj / "pkg/late.py")) == "pkg.late"
    assert f.GetPrimaryLocation(loc(proj / "pkg/late.py")) == loc(proj / "pkg/late.py")
    # The package of an importing directory is kept with the names, and goes with them.
    pkg = dirloc(proj / "pkg")
    assert f._FindPrimaryLocsForNames([".mod", ".late"], pkg, False) == [loc(proj / "pkg/mod.pyi"),
                                                                          loc(proj / "pkg/late.py")]
    # Another project directory: the path changes and listeners are told.
    f.SetProjectDir(more)
    assert len(seen) == 2 and f.fPyConfig.python_path[0] == str(more)
    # Off the path now, the directory resolves relative names inside itself.
    assert f._FindPrimaryLocsForNames([".mod", "..plain"], pkg, False) == [loc(proj / "pkg/mod.pyi"),
                                                                            loc(proj / "plain.pyi")]
    assert f.GetImportNameForLocation(loc(proj / "pkg/late.py")) is None
    assert f.GetImportNameForLocation(loc(more / "elsewhere/m.py")) == "elsewhere.m"
    assert f.GetAllLocsForName("pkg.mod") == [] and f.GetAllLocsForName("elsewhere.m") == [loc(more / "elsewhere/m.py")]
    f.SetProjectDir(dirloc(more))                        # unchanged: nothing emitted
    assert len(seen) == 2


def test_configuration_is_asked_once_between_suspend_and_unsuspend(tmp_path):
    f = analysis.CAnalysisFactory(tmp_path)
    events = []
    f._fModFileCache.connect("suspend", lambda *a: events.append("suspend"))
    f._fModFileCache.connect("unsuspend", lambda *a: events.append("unsuspend"))
    asked = []
    real = f._AskInterpreter
    f._AskInterpreter = lambda: asked.append(1) or real()
    f.GetAllLocsForName("json")
    f.FindBuiltinMod()
    f.fPyConfig.version_triple
    assert asked == [1] and events == ["suspend", "unsuspend"]
    f.SetInterpreter("/usr/bin/python3")                 # the same interpreter: kept
    f.GetAllLocsForName("json")
    assert asked == [1]


@pytest.mark.parametrize("interpreter", ["/nonexistent/python", "/bin/false"])
def test_unusable_interpreter_leaves_the_project_only(tmp_path, interpreter):
    make_tree(tmp_path, {"a.py": ""})
    f = analysis.CAnalysisFactory(tmp_path, interpreter)
    assert f.fPyConfig.version_triple is None and f.fPyConfig.python_path == [str(tmp_path)]
    assert f.GetAllLocsForName("a") == [loc(tmp_path / "a.py")]
    assert f.GetAllLocsForName("json") == [] or f.fTypeshedDir is not None
    assert f._FindPrimaryLocsForNames(["nosuch"], None, False) == [None]


OTHER = sorted(glob.glob("/root/.pyenv/versions/2.7*/bin/python")) + \
    sorted(glob.glob("/root/.pyenv/versions/3.12*/bin/python3"))


@pytest.mark.parametrize("interpreter", OTHER)
def test_other_interpreters(tmp_path, interpreter):
    f = analysis.CAnalysisFactory(tmp_path)
    seen = []
    f.connect("import-resolution-changed", lambda *a: seen.append(a))
    f.SetInterpreter(interpreter)
    assert len(seen) == 1
    version = f.fPyConfig.version_triple
    prefix = os.path.dirname(os.path.dirname(interpreter))
    assert version[0] in (2, 3) and prefix in interpreter
    found = f.GetAllLocsForName("json", None, False)
    assert found and found[-1].fUrl.startswith("file:" + prefix) and found[-1].fUrl.endswith("json/__init__.py")
    assert f.IsStdlibModule(found[-1]) and not f.IsSitePackagesModule(found[-1])
    builtin = f.FindBuiltinMod()
    if version[0] == 2:
        # typeshed has no stub of 2.x's __builtin__: its 3.x builtins stands
        # in, with the 2.x names laid over it
        if f.fTypeshedDir is None:
            assert builtin is None
        else:
            assert builtin.fLocalName == "__builtin__"
            assert builtin.fLocation.fUrl.endswith("/__builtin__.pyi")
            assert f.IsStdlibModule(builtin.fLocation) and not f.IsSitePackagesModule(builtin.fLocation)
        assert f.GetAllLocsForName("tomllib") == []
    else:
        assert builtin.fLocalName == "builtins"


@needs_typeshed
def test_location_cache_over_the_real_factory(project):
    f, proj, more = project
    lc = nf.CLocationCache(analysis.CAnalysisManager(f))
    builtins_pyi = loc(os.path.join(TYPESHED, "builtins.pyi"))
    typing_pyi = loc(os.path.join(TYPESHED, "typing.pyi"))
    assert lc.GetBuiltinLoc() == builtins_pyi and lc.GetTypingLoc() == typing_pyi
    assert lc.GetTypingPyiLoc() == typing_pyi and lc.IsTypingLoc(loc(PY311 + "/typing.py"))
    assert lc.FetchSingleResolveds() is True
    s, none = lc.fStrSingleResolved, lc.fNoneSingleResolved
    assert (s.ibytes, s.loc, s.scope_name, s.conditional) == (b":tstr|0|:", builtins_pyi, "", None)
    assert (none.ibytes, none.loc) == (b":tNone|0|:", builtins_pyi)
    assert lc.fAnyStrSingleResolved.loc == typing_pyi
    assert lc.fAnyStrSingleResolved.scope_name == "TypeVar|0|['AnyStr',bytes,str]"
    assert lc.GetPythonMajorVersion() == 3
    init = loc(proj / "pkg/__init__.py")
    assert sorted(lc.GetImportNamesInPackage(init)) == ["mod", "sub"]
    mod_py, mod_pyi = loc(proj / "pkg/mod.py"), loc(proj / "pkg/mod.pyi")
    assert lc.GetImportNameForLoc(mod_py) == "pkg.mod" and lc.GetPrimaryLocation(mod_py) == mod_pyi
    assert lc.ArePrimaryLocsEquivalent(mod_py, mod_pyi) and lc.GetSecondaryLocations(mod_pyi) == [mod_py]
    assert lc.GetPrimaryLocForImportName("json") == loc(os.path.join(TYPESHED, "json/__init__.pyi"))
    assert lc.WantDerivedInfo(mod_py) is True and lc.WantDerivedInfo(loc(PY311 + "/json/__init__.py")) is False
    # The factory's signal clears the cache.
    f.ImportResolutionChanged()
    assert lc._fImportNameForLoc == {} and lc.fStrSingleResolved is None and lc.fNoneSingleResolved is none
    assert lc.GetBuiltinLoc() == builtins_pyi


def test_analyzers_follow_the_interpreter(tmp_path):
    import tervan.quickgrammar as qg
    import tervan.treeprobe as tp
    f = analysis.CAnalysisFactory(tmp_path, fake_interpreter(tmp_path, (3, 11, 4)))
    mgr = analysis.CAnalysisManager(f)
    py2_print, py3_print = ["print", "x"], ["print", "(", "x", ",", "end", "=", "x", ")"]
    with pytest.raises(qg.ParseError):
        mgr.fLogicalAnalyzer.ParseTokenListToNode(py2_print, False)
    f.SetInterpreter(fake_interpreter(tmp_path, (2, 7, 18)))
    assert mgr.fLogicalAnalyzer.ParseTokenListToNode(py2_print, False) is not None
    # Stubs and hint texts are 3.x code.
    assert mgr.fPyiLogicalAnalyzer.ParseTokenListToNode(py3_print, False) is not None
    # An analyzer set by the host is kept.
    mine = tp.CPGenAnalyzerImpl((3, 11, 4))
    mgr.fLogicalAnalyzer = mine
    f.SetInterpreter(fake_interpreter(tmp_path, (3, 12, 1)))
    assert mgr.fLogicalAnalyzer is mine


def test_running_manager_reaches_the_factory(tmp_path):
    try:
        mgr = analysis.InstallAnalysisManager(project_dir=tmp_path)
        fac = singleton.GetSingletons().fAnalysisMgr.fAnalysisFactory
        assert isinstance(fac, analysis.CAnalysisFactory) and fac is mgr.fAnalysisFactory
        assert fac.fProjectDir == str(tmp_path) and fac.fInterpreter == "/usr/bin/python3"
    finally:
        analysis.InstallAnalysisManager()


@needs_typeshed
def test_2x_interpreter_reads_the_modules_the_stubs_are_written_against(tmp_path):
    """typeshed gives typing and collections.abc to 3.x interpreters only,
    but its builtins (read for a 2.x one too) and its other stubs import
    them: a 2.x interpreter is given them, and still not the 3.x modules
    the stubs are not written against."""
    os.makedirs(tmp_path / "proj")
    f = analysis.CAnalysisFactory(tmp_path / "proj")
    f.SetInterpreter(fake_interpreter(tmp_path, (2, 7, 18)))
    for name, stub in (("typing", "typing.pyi"), ("_collections_abc", "_collections_abc.pyi"),
                       ("collections.abc", "collections/abc.pyi"), ("types", "types.pyi")):
        assert [l.fPathname for l in f.GetAllLocsForName(name)] == [os.path.join(TYPESHED, stub)], name
    for name in ("asyncio", "enum", "pathlib"):
        assert f.GetAllLocsForName(name) == [], name


@needs_typeshed
def test_2x_builtins_file(tmp_path, monkeypatch):
    """A 2.x interpreter's __builtin__ is typeshed's builtins with the stub's
    own str, bytes, dict, range, open, input, map, filter and zip renamed
    and the 2.x names after them, kept in the user's cache directory: made
    once, then found again as it is by every factory (same file, same time),
    made anew when its text was damaged, and typeshed's own builtins stand
    in when the cache directory cannot be written."""
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    python2 = fake_interpreter(tmp_path, (2, 7, 18))

    def builtin_path():
        f = analysis.CAnalysisFactory(tmp_path / "proj")
        f.SetInterpreter(python2)
        return f.FindBuiltinMod().fLocation.fPathname

    os.makedirs(tmp_path / "proj")
    path = builtin_path()
    assert path.startswith(str(tmp_path / "cache" / "tervan" / "py2-builtins") + "/")
    with open(path) as fh:
        text = fh.read()
    for wanted in ("class _py3_str(", "class _py3_bytes(", "class _py3_dict(", "class _py3_range(",
                   "def _py3_open(", "def _py3_input(", "class unicode(basestring):", "class long(int):",
                   "\nclass bytes(str):", "def raw_input("):
        assert wanted in text, wanted
    # each redefined name is defined by the 2.x text only
    stub, _, ours = text.partition("\n# What a 2.x interpreter's __builtin__ module")
    for name in ("str", "bytes", "dict", "range", "open", "input", "map", "filter", "zip"):
        defs = ("\nclass %s(" % name, "\ndef %s(" % name, "\n%s = " % name)
        assert not any(d in stub for d in defs) and any(d in ours for d in defs), name
    mtime = os.stat(path).st_mtime_ns
    assert builtin_path() == path and os.stat(path).st_mtime_ns == mtime
    with open(path, "w") as fh:
        fh.write("damaged")
    assert builtin_path() == path
    with open(path) as fh:
        assert fh.read() == text
    assert os.listdir(os.path.dirname(path)) == ["__builtin__.pyi"]
    # a relative XDG_CACHE_HOME counts as none: ~/.cache
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.setenv("XDG_CACHE_HOME", "relative")
    assert builtin_path().startswith(str(tmp_path / "home" / ".cache" / "tervan" / "py2-builtins") + "/")
    # no cache directory to write in: typeshed's builtins as they are
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "a-file"))
    (tmp_path / "a-file").write_text("")
    assert builtin_path() == os.path.join(TYPESHED, "builtins.pyi")
