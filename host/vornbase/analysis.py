"""The host's analysis manager and analysis factory, as far as the analysis
engine asks them about module locations.

The factory (`CAnalysisFactory`) is made for a project directory and an
interpreter (by default /usr/bin/python3). It asks that interpreter once, in
a subprocess, for its module search path, version and library directories,
puts the project directory first on the path, and resolves module names to
files by the interpreter's own import rules (built-in and frozen modules,
packages with `__init__`, namespace packages, extension modules, sourceless
bytecode), without ever importing or running what it resolves. Stub files
(.pyi) take precedence as a module's primary location: one beside the
module, a `<name>-stubs` package on the path, or the typeshed stubs of the
standard library (found in Debian's python3-mypy; python3-typeshed adds
stub packages for third-party modules). What it finds is cached per
directory and per name; the caches are dropped when the factory emits
"import-resolution-changed" (the project, the interpreter or the files on the
path changed). A name that cannot be resolved gives no location, never an
exception.

The manager holds the factory and the location cache (`fLocCache`) of module
`tervan.namefacts`; `InstallAnalysisManager` makes a manager the running one
(`singleton.GetSingletons().fAnalysisMgr`). The scans that its analysis
database announces as no longer done ("scans-undone") are taken off the info
cache's scans done and queued with its scan planner.
"""

import json
import os
import subprocess

import singleton
from vornbase import destroyable
from vornbase import location


class CModuleRecord(object):
    """What `FindBuiltinMod` answers: the module's primary location and its
    import name."""

    __slots__ = ('fLocation', 'fLocalName')

    def __init__(self, loc, local_name):
        self.fLocation = loc
        self.fLocalName = local_name


class CPyConfig(object):
    """The configuration of the analysed interpreter.

    `version_triple` is a tuple such as (3, 11, 2), or None when the
    interpreter could not be asked; `python_path` the module search path
    (directories, the project directory first) and `python_path_locs` their
    locations.
    """

    def __init__(self, version_triple=None):
        self.version_triple = version_triple
        self.interpreter = None
        self.python_path = []
        self.python_path_locs = []
        self.stdlib_dirs = []
        self.site_dirs = []
        self.builtin_module_names = frozenset()
        # Frozen module name -> the file it was frozen from (or None).
        self.frozen_modules = {}
        self.extension_suffixes = []
        self.source_suffixes = ['.py']
        self.bytecode_suffixes = ['.pyc']


# Run in the analysed interpreter (any version from 2.7 on): prints what the
# factory needs to know as JSON. It imports nothing but the interpreter's own
# start-up modules.
_kConfigScript = r"""
import json, os, sys
out = {'path': list(sys.path), 'version': list(sys.version_info[:3]),
       'builtins': list(sys.builtin_module_names)}
stdlib = []
try:
    import sysconfig
    paths = sysconfig.get_paths()
    stdlib = [paths.get('stdlib'), paths.get('platstdlib')]
except Exception:
    pass
stdlib.append(getattr(sys, '_stdlib_dir', None))
out['stdlib'] = [d for d in stdlib if d]
site_dirs = []
try:
    import site
    if hasattr(site, 'getsitepackages'):
        site_dirs.extend(site.getsitepackages())
    if getattr(site, 'ENABLE_USER_SITE', False) and hasattr(site, 'getusersitepackages'):
        site_dirs.append(site.getusersitepackages())
except Exception:
    pass
out['site'] = site_dirs
try:
    import importlib.machinery as m
    out['ext'] = list(m.EXTENSION_SUFFIXES)
    out['src'] = list(m.SOURCE_SUFFIXES)
    out['byc'] = list(m.BYTECODE_SUFFIXES)
except Exception:
    import imp
    out['ext'] = [s for s, _, t in imp.get_suffixes() if t == imp.C_EXTENSION]
    out['src'] = ['.py']
    out['byc'] = ['.pyc']
frozen = {}
try:
    import _imp
    from importlib.machinery import FrozenImporter
    for name in _imp._frozen_module_names():
        spec = FrozenImporter.find_spec(name)
        if spec is not None:
            frozen[name] = getattr(getattr(spec, 'loader_state', None), 'filename', None)
except Exception:
    pass
out['frozen'] = frozen
sys.stdout.write('\n' + json.dumps(out) + '\n')
"""

# Where typeshed's standard-library stubs are looked for, inside the
# interpreter's site directories and Debian's shared one.
_kTypeshedSubdirs = ('typeshed/stdlib', 'mypy/typeshed/stdlib')
_kDebianSharedSite = '/usr/lib/python3/dist-packages'

_kStubSuffix = '.pyi'


def _Under(path, dirname):
    """Whether `path` is `dirname` or inside it."""
    dirname = dirname.rstrip('/') or '/'
    return path == dirname or path.startswith(dirname if dirname == '/' else dirname + '/')


def _PathOfLoc(loc):
    """The file system path of a local file location (trailing '/' of a
    directory removed), else None."""
    url = getattr(loc, 'fUrl', None)
    if not isinstance(url, str) or not url.startswith(location.kFileScheme):
        return None
    path = url[len(location.kFileScheme):]
    if len(path) > 1:
        path = path.rstrip('/') or '/'
    return path if path.startswith('/') else None


def _LocOfPath(path):
    return location.CreateFromUrl(location.kFileScheme + path)


class CModFileCache(destroyable.CDestroyable):
    """The directory listings the factory resolves names with, one per
    directory, kept until the cache is cleared. Emits "suspend" before and
    "unsuspend" after the factory asks the interpreter for its configuration
    (the resolution is not usable in between)."""

    kSignals = ('suspend', 'unsuspend')

    def __init__(self):
        destroyable.CDestroyable.__init__(self)
        self._fListings = {}

    def GetListing(self, dirname):
        """(file names, directory names) of a directory, as frozensets, or
        None when it cannot be listed."""
        try:
            return self._fListings[dirname]
        except KeyError:
            pass
        files, dirs = set(), set()
        try:
            with os.scandir(dirname) as it:
                for entry in it:
                    try:
                        if entry.is_dir():
                            dirs.add(entry.name)
                        elif entry.is_file():
                            files.add(entry.name)
                    except OSError:
                        pass
            listing = (frozenset(files), frozenset(dirs))
        except (OSError, ValueError):
            listing = None
        self._fListings[dirname] = listing
        return listing

    def HasFile(self, path):
        dirname, _, name = path.rpartition('/')
        listing = self.GetListing(dirname or '/')
        return listing is not None and name in listing[0]

    def Clear(self):
        self._fListings.clear()


class _CModInfo(object):
    """What the factory found for one module name."""

    __slots__ = ('fName', 'fKind', 'fRuntimePath', 'fStubPath', 'fSearchDirs', 'fStubDirs',
                 'fPrimary', 'fSecondary')

    def __init__(self, name, kind, runtime_path, stub_path, search_dirs, stub_dirs):
        self.fName = name
        # 'source', 'extension', 'bytecode', 'stub', 'builtin', 'frozen' or 'namespace'
        self.fKind = kind
        self.fRuntimePath = runtime_path
        self.fStubPath = stub_path
        self.fSearchDirs = tuple(search_dirs)
        self.fStubDirs = tuple(stub_dirs)
        if stub_path is not None:
            self.fPrimary = _LocOfPath(stub_path)
            self.fSecondary = (_LocOfPath(runtime_path),) if runtime_path and runtime_path != stub_path else ()
        elif runtime_path is not None:
            self.fPrimary = _LocOfPath(runtime_path)
            self.fSecondary = ()
        else:
            self.fPrimary = None
            self.fSecondary = ()

    def AllLocs(self):
        return ([self.fPrimary] if self.fPrimary is not None else []) + list(self.fSecondary)


def _IsParsable(loc):
    url = loc.fUrl
    return url.endswith('.py') or url.endswith(_kStubSuffix)


def _ParseVersions(path):
    """typeshed's VERSIONS file: module name -> (first, last or None)."""
    ranges = {}
    try:
        with open(path, encoding='utf-8') as fh:
            for line in fh:
                line = line.split('#', 1)[0].strip()
                if ':' not in line:
                    continue
                name, _, rng = line.partition(':')
                first, _, last = rng.strip().partition('-')
                try:
                    lo = tuple(int(x) for x in first.split('.'))
                    hi = tuple(int(x) for x in last.split('.')) if last.strip() else None
                except ValueError:
                    continue
                ranges[name.strip()] = (lo, hi)
    except (OSError, UnicodeDecodeError):
        pass
    return ranges


class CAnalysisFactory(destroyable.CDestroyable):
    """Resolves module names to files for the analysis engine (see the
    module's docstring)."""

    kSignals = ('import-resolution-changed',)

    kDefaultInterpreter = '/usr/bin/python3'

    def __init__(self, project_dir=None, interpreter=None, typeshed_dir=None):
        destroyable.CDestroyable.__init__(self)
        self._fModFileCache = CModFileCache()
        self._fProjectDir = self._NormDir(project_dir)
        self._fInterpreter = interpreter or self.kDefaultInterpreter
        self._fTypeshedArg = typeshed_dir
        self._fPyConfig = None
        self._fRawPath = []
        self._fTypeshedDir = None
        self._fPy2BuiltinsPath = None  # the file of a 2.x interpreter's __builtin__, once made
        # {path of a stub made from one of typeshed's: the directory of that
        # one}: such a stub imports the modules beside the stub it was made
        # from, as that stub does (asked by the engine).
        self.fMadeStubDirs = {}
        self._fTypeshedVersions = {}
        self._fByName = {}

    # ---- set-up by the host -------------------------------------------------
    @staticmethod
    def _NormDir(d):
        if d is None:
            return None
        if isinstance(d, location.CResourceLocation):
            path = _PathOfLoc(d)
            if path is None:
                raise ValueError('Not a local directory: %r' % (d,))
            d = path
        return os.path.abspath(os.fsdecode(d))

    @property
    def fProjectDir(self):
        return self._fProjectDir

    @property
    def fInterpreter(self):
        return self._fInterpreter

    def SetProjectDir(self, project_dir):
        """Makes `project_dir` (a path, a directory location or None) the
        first directory of the module search path."""
        project_dir = self._NormDir(project_dir)
        if project_dir == self._fProjectDir:
            return
        self._fProjectDir = project_dir
        if self._fPyConfig is not None:
            self._SetPath(self._fPyConfig, self._fRawPath)
        self.ImportResolutionChanged()

    def SetInterpreter(self, interpreter):
        """Analyses for another interpreter: its configuration is asked anew."""
        interpreter = interpreter or self.kDefaultInterpreter
        if interpreter == self._fInterpreter:
            return
        self._fInterpreter = interpreter
        self._fPyConfig = None
        self.ImportResolutionChanged()

    def ImportResolutionChanged(self):
        """Drops everything found so far (directory listings and resolved
        names) and tells the listeners that import resolution has changed.
        The host calls it when files on the path were added or removed."""
        self._fModFileCache.Clear()
        self._fByName.clear()
        self.emit('import-resolution-changed', self)

    # ---- the interpreter's configuration ------------------------------------
    @property
    def fPyConfig(self):
        if self._fPyConfig is None:
            self._LoadConfig()
        return self._fPyConfig

    def _AskInterpreter(self):
        try:
            r = subprocess.run([self._fInterpreter, '-E', '-c', _kConfigScript], stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=120, cwd='/')
            if r.returncode != 0:
                return None
            # The last line: start-up code (.pth files) may print before it.
            lines = r.stdout.decode('utf-8', 'replace').strip().splitlines()
            data = json.loads(lines[-1]) if lines else None
            return data if isinstance(data, dict) else None
        except (OSError, ValueError, subprocess.SubprocessError):
            return None

    def _LoadConfig(self):
        mfc = self._fModFileCache
        mfc.emit('suspend', mfc)
        try:
            data = self._AskInterpreter() or {}
            cfg = CPyConfig()
            cfg.interpreter = self._fInterpreter

            def strs(key):
                v = data.get(key)
                return [x for x in v if isinstance(x, str)] if isinstance(v, list) else []

            version = data.get('version')
            if isinstance(version, list) and len(version) == 3 and all(isinstance(x, int) for x in version):
                cfg.version_triple = tuple(version)
            # The first entry is the directory of the script (empty for -c);
            # the project directory takes its place.
            raw = strs('path')[1:]
            cfg.stdlib_dirs = [os.path.normpath(d) for d in strs('stdlib')]
            site_dirs = [os.path.normpath(d) for d in strs('site')]
            site_dirs += [os.path.normpath(d) for d in raw
                          if os.path.basename(os.path.normpath(d)) in ('site-packages', 'dist-packages')]
            cfg.site_dirs = list(dict.fromkeys(site_dirs))
            cfg.builtin_module_names = frozenset(strs('builtins'))
            frozen = data.get('frozen')
            if isinstance(frozen, dict):
                cfg.frozen_modules = {k: (v if isinstance(v, str) else None) for k, v in frozen.items()
                                      if isinstance(k, str)}
            if 'ext' in data:
                cfg.extension_suffixes = strs('ext')
                cfg.source_suffixes = strs('src')
                cfg.bytecode_suffixes = strs('byc')
            self._fRawPath = raw
            self._SetPath(cfg, raw)
            self._fPyConfig = cfg
            self._FindTypeshed(cfg)
        finally:
            mfc.emit('unsuspend', mfc)

    def _SetPath(self, cfg, raw):
        path = [self._fProjectDir] if self._fProjectDir else []
        for d in raw:
            if d and os.path.isabs(d):
                path.append(os.path.normpath(d))
        cfg.python_path = list(dict.fromkeys(path))
        cfg.python_path_locs = [_LocOfPath(d) for d in cfg.python_path]
        self._fByName.clear()

    def _FindTypeshed(self, cfg):
        candidates = []
        if self._fTypeshedArg is not None:
            candidates.append(os.path.abspath(os.fsdecode(self._fTypeshedArg)))
        else:
            for site_dir in cfg.site_dirs + [_kDebianSharedSite]:
                candidates.extend(os.path.join(site_dir, sub) for sub in _kTypeshedSubdirs)
        self._fTypeshedDir = None
        self._fTypeshedVersions = {}
        self._fPy2BuiltinsPath = None
        self.fMadeStubDirs = {}
        for d in candidates:
            if os.path.isfile(os.path.join(d, 'builtins.pyi')):
                self._fTypeshedDir = os.path.normpath(d)
                self._fTypeshedVersions = _ParseVersions(os.path.join(d, 'VERSIONS'))
                break

    @property
    def fTypeshedDir(self):
        """The directory of typeshed's standard-library stubs, or None."""
        self.fPyConfig
        return self._fTypeshedDir

    # ---- resolution ---------------------------------------------------------
    def _RuntimeSuffixes(self, cfg):
        # The order of the interpreter's path finder: extension modules,
        # sources, bytecode.
        return ([(s, 'extension') for s in cfg.extension_suffixes]
                + [(s, 'source') for s in cfg.source_suffixes]
                + [(s, 'bytecode') for s in cfg.bytecode_suffixes])

    def _FindIn(self, dirs, leaf, cfg):
        """Finds module `leaf` in the directories `dirs` as the path finder
        does: in each directory a package (a directory with an `__init__`)
        comes before a module file, and a directory without `__init__` is
        a portion of a namespace package, used only when no directory holds
        the module itself. A stub alone (`leaf.pyi`, or a directory with only
        `__init__.pyi`) counts as a module where the interpreter would find
        nothing in that directory. Returns (kind, file, search dirs) or None."""
        mfc = self._fModFileCache
        suffixes = self._RuntimeSuffixes(cfg)
        portions = []
        namespaces_ok = cfg.version_triple is None or cfg.version_triple[0] >= 3
        for d in dirs:
            listing = mfc.GetListing(d)
            if listing is None:
                continue
            files, subdirs = listing
            sub = None
            if leaf in subdirs:
                pkg = os.path.join(d, leaf)
                sub = mfc.GetListing(pkg)
                if sub is not None:
                    for suffix, kind in suffixes:
                        if '__init__' + suffix in sub[0]:
                            return (kind, os.path.join(pkg, '__init__' + suffix), [pkg])
            for suffix, kind in suffixes:
                if leaf + suffix in files:
                    return (kind, os.path.join(d, leaf + suffix), [])
            if sub is not None and '__init__' + _kStubSuffix in sub[0]:
                return ('stub', os.path.join(pkg, '__init__' + _kStubSuffix), [pkg])
            if leaf + _kStubSuffix in files:
                return ('stub', os.path.join(d, leaf + _kStubSuffix), [])
            if sub is not None and namespaces_ok:
                portions.append(pkg)
        if portions:
            return ('namespace', None, portions)
        return None

    def _StubBeside(self, runtime):
        """The stub beside a module's file (x.pyi beside x.py or an extension
        module, __init__.pyi beside __init__.py), or None."""
        base, _, fname = runtime.rpartition('/')
        side = os.path.join(base, fname.partition('.')[0] + _kStubSuffix)
        return side if side != runtime and self._fModFileCache.HasFile(side) else None

    def _StubIn(self, dirs, leaf):
        """A stub module `leaf` in the stub directories `dirs`:
        (file, stub dirs of its children) or None."""
        mfc = self._fModFileCache
        for d in dirs:
            listing = mfc.GetListing(d)
            if listing is None:
                continue
            if leaf in listing[1]:
                pkg = os.path.join(d, leaf)
                if mfc.HasFile(os.path.join(pkg, '__init__' + _kStubSuffix)):
                    return (os.path.join(pkg, '__init__' + _kStubSuffix), [pkg])
            if leaf + _kStubSuffix in listing[0]:
                return (os.path.join(d, leaf + _kStubSuffix), [])
        return None

    # typeshed's stubs, the builtins' first, are written against these
    # modules whatever the version they describe: an older interpreter
    # without them would leave the stubs' Iterator, Generator, dict_keys ...
    # (and so every iterator and generator) without a class.
    _kStubSupportModules = frozenset(('typing', '_collections_abc', 'collections.abc'))

    def _TypeshedAdmits(self, name, cfg):
        """Whether typeshed's VERSIONS gives module `name` to the analysed
        interpreter's version (the nearest listed parent decides)."""
        version = cfg.version_triple
        if version is None or name in self._kStubSupportModules:
            return True
        probe = name
        while True:
            rng = self._fTypeshedVersions.get(probe)
            if rng is not None:
                lo, hi = rng
                v = tuple(version[:2])
                return lo <= v and (hi is None or v <= hi)
            if '.' not in probe:
                return True
            probe = probe.rpartition('.')[0]

    def IsStdlibPath(self, path):
        cfg = self.fPyConfig
        if self._fTypeshedDir is not None and _Under(path, self._fTypeshedDir):
            return True
        if path == self._fPy2BuiltinsPath:
            return True
        if any(_Under(path, d) for d in cfg.site_dirs):
            return False
        return any(_Under(path, d) for d in cfg.stdlib_dirs)

    def IsSitePath(self, path):
        cfg = self.fPyConfig
        if self._fTypeshedDir is not None and _Under(path, self._fTypeshedDir):
            return False
        return any(_Under(path, d) for d in cfg.site_dirs)

    def _Resolve(self, name):
        """The _CModInfo of an absolute module name, or None."""
        try:
            return self._fByName[name]
        except KeyError:
            pass
        cfg = self.fPyConfig
        info = None
        parts = name.split('.') if isinstance(name, str) else ()
        if parts and all(p.isidentifier() for p in parts):
            # The parents first, from the top (each child asks for its
            # parent): a long dotted name recurses no deeper than one level.
            # A child of a name without a module has none either.
            prefix = parts[0]
            for i in range(1, len(parts) + 1):
                if i > 1:
                    prefix += '.' + parts[i - 1]
                try:
                    info = self._fByName[prefix]
                except KeyError:
                    info = self._fByName[prefix] = self._Compute(prefix, parts[:i], cfg)
                if info is None:
                    break
        self._fByName[name] = info
        return info

    def _Compute(self, name, parts, cfg):
        leaf = parts[-1]
        if len(parts) == 1:
            parent = None
            search = cfg.python_path
        else:
            parent = self._Resolve('.'.join(parts[:-1]))
            if parent is None:
                return None
            search = parent.fSearchDirs
        # Built-in and frozen modules come before the path, as the
        # interpreter's finders do.
        if name in cfg.builtin_module_names:
            found = ('builtin', None, [])
        elif name in cfg.frozen_modules:
            path = cfg.frozen_modules[name]
            found = ('frozen', path if path and os.path.isfile(path) else None, [])
        else:
            found = self._FindIn(search, leaf, cfg)
        kind, runtime, search_dirs = found if found else (None, None, [])
        stub, stub_dirs = None, []
        if kind == 'stub':
            stub, runtime = runtime, None
            stub_dirs = search_dirs
        elif runtime is not None:
            side = self._StubBeside(runtime)
            if side is not None:
                stub = side
                stub_dirs = search_dirs
        if stub is None:
            stub, stub_dirs = self._StubFromPackages(name, parts, parent, cfg, kind, runtime)
        if kind is None and stub is None:
            return None
        if kind == 'namespace' and not stub_dirs and parent is not None:
            stub_dirs = [os.path.join(d, leaf) for d in parent.fStubDirs]
        return _CModInfo(name, kind or 'stub', runtime, stub, search_dirs, stub_dirs)

    def _StubFromPackages(self, name, parts, parent, cfg, kind, runtime):
        """A stub from a `<name>-stubs` package or from typeshed."""
        leaf = parts[-1]
        if parent is not None:
            if parent.fStubDirs:
                found = self._StubIn(parent.fStubDirs, leaf)
                if found is not None and (not self._InTypeshed(found[0]) or self._TypeshedAdmits(name, cfg)):
                    return found
            return (None, [])
        # A stub-only distribution of a top-level package.
        for d in cfg.python_path:
            listing = self._fModFileCache.GetListing(d)
            if listing is not None and leaf + '-stubs' in listing[1]:
                pkg = os.path.join(d, leaf + '-stubs')
                init = os.path.join(pkg, '__init__' + _kStubSuffix)
                if self._fModFileCache.HasFile(init):
                    return (init, [pkg])
        # typeshed, for the standard library's modules: built in, frozen,
        # found in the standard library's directories, or found nowhere.
        if self._fTypeshedDir is not None and self._TypeshedAdmits(name, cfg):
            if kind != 'namespace' and (kind in ('builtin', 'frozen') or runtime is None
                                        or self.IsStdlibPath(runtime)):
                found = self._StubIn([self._fTypeshedDir], leaf)
                if found is not None:
                    return found
        # typeshed keeps no stub of 2.x's `__builtin__`, only of the 3.x
        # `builtins`, which the other 2.x modules' stubs are read beside:
        # without it a 2.x project would have no builtins at all (not even
        # the methods of a list). Its version tests still hold against the
        # analysed interpreter, and the names 2.x has otherwise (unicode,
        # long, a str of bytes, ...) are laid over it.
        if name == '__builtin__' and self._fTypeshedDir is not None and kind in ('builtin', None) \
                and cfg.version_triple is not None and cfg.version_triple[0] == 2:
            found = self._StubIn([self._fTypeshedDir], 'builtins')
            if found is not None:
                layered = self._Py2Builtins(found[0])
                return (layered, []) if layered is not None else found
        return (None, [])

    # The top-level names of the 3.x builtins stub that 2.x's __builtin__
    # defines otherwise: the stub's own definitions are renamed `_py3_<name>`
    # and the 2.x text after it defines them.
    _kPy2Redefined = ('str', 'bytes', 'dict', 'range', 'open', 'input', 'map', 'filter', 'zip')
    _kPy2BuiltinsText = 'resources/py2/builtins-2x.pyi'

    def _Py2Builtins(self, stub):
        """The file of a 2.x interpreter's `__builtin__`: typeshed's builtins
        stub `stub` followed by the 2.x names. It is kept in the user's cache
        directory under a name made from its text, so that the same stubs
        always give the same file (and time). None when it cannot be made."""
        import hashlib
        import re
        import config
        try:
            with open(stub, 'r', encoding='utf-8') as f:
                text = f.read()
            with open(config.GetVornFilename(self._kPy2BuiltinsText), 'r', encoding='utf-8') as f:
                extra = f.read()
        except (OSError, UnicodeDecodeError):
            return None
        names = '|'.join(self._kPy2Redefined)
        text = re.sub(r'^(class|def) (%s)\b' % names, r'\1 _py3_\2', text, flags=re.M)
        text = text.rstrip('\n') + '\n\n\n' + extra
        data = text.encode('utf-8')
        digest = hashlib.sha256(data).hexdigest()[:24]
        root = os.environ.get('XDG_CACHE_HOME') or ''
        if not os.path.isabs(root):
            root = os.path.join(os.path.expanduser('~'), '.cache')
        folder = os.path.join(os.path.abspath(root), 'tervan', 'py2-builtins', digest)
        path = os.path.join(folder, '__builtin__.pyi')
        try:
            with open(path, 'rb') as f:
                if f.read() == data:
                    self._fPy2BuiltinsPath = path
                    self.fMadeStubDirs = {path: os.path.dirname(stub)}
                    return path
        except OSError:
            pass
        import tempfile
        tmp = None
        try:
            os.makedirs(folder, mode=0o700, exist_ok=True)
            fd, tmp = tempfile.mkstemp(prefix='.__builtin__', dir=folder)
            with open(fd, 'wb') as f:
                f.write(data)
            # Another process may have made it meanwhile: its file (and
            # time) is kept when it is whole.
            try:
                os.link(tmp, path)
            except FileExistsError:
                with open(path, 'rb') as f:
                    whole = f.read() == data
                if not whole:
                    os.replace(tmp, path)
                    tmp = None
            except OSError:  # a file system without links
                os.replace(tmp, path)
                tmp = None
            if tmp is not None:
                os.unlink(tmp)
                tmp = None
        except OSError:
            if tmp is not None:
                try:
                    os.unlink(tmp)
                except OSError:
                    pass
            return None
        self._fPy2BuiltinsPath = path
        self.fMadeStubDirs = {path: os.path.dirname(stub)}
        return path

    def _InTypeshed(self, path):
        return self._fTypeshedDir is not None and _Under(path, self._fTypeshedDir)

    def _PackageNameOfDir(self, dirname):
        """The import name of the package whose directory is `dirname`, when
        resolving that name leads back to it; else None. Kept with the
        resolved names (it follows from them and the search path)."""
        key = ('package', dirname)
        try:
            return self._fByName[key]
        except KeyError:
            pass
        found = self._fByName[key] = self._PackageNameOfDirOf(dirname)
        return found

    def _PackageNameOfDirOf(self, dirname):
        cfg = self.fPyConfig
        for entry in cfg.python_path:
            if dirname != entry and _Under(dirname, entry):
                rel = dirname[len(entry.rstrip('/')) + 1:]
                parts = rel.split('/')
                if all(p.isidentifier() for p in parts):
                    name = '.'.join(parts)
                    info = self._Resolve(name)
                    if info is not None and dirname in info.fSearchDirs:
                        return name
        return None

    def _ResolveRelative(self, name, dirloc):
        """The _CModInfo of a relative name ('.x', '..pkg.y', '.') imported
        by a file of the directory `dirloc`, or None."""
        dirname = _PathOfLoc(dirloc) if dirloc is not None else None
        if dirname is None:
            return None
        dots = len(name) - len(name.lstrip('.'))
        rest = name[dots:]
        start = dirname
        for _ in range(dots - 1):
            if dirname == '/':
                return None
            dirname = os.path.dirname(dirname)
        if rest and not all(p.isidentifier() for p in rest.split('.')):
            return None
        pkg = self._PackageNameOfDir(dirname)
        if pkg is not None:
            return self._Resolve(pkg + '.' + rest if rest else pkg)
        # A top-level module has no package to be relative to, and no name
        # reaches beyond the top-level package: from a file on the path, a
        # directory at or above its path entry names nothing.
        for entry in self.fPyConfig.python_path:
            if _Under(start, entry) and (dirname == entry or not _Under(dirname, entry)):
                return None
        # A directory off the path: resolve inside it.
        key = ('relative', dirname, rest)
        try:
            return self._fByName[key]
        except KeyError:
            pass
        info = self._ResolveInDir(dirname, rest)
        self._fByName[key] = info
        return info

    def _ResolveInDir(self, dirname, rest):
        cfg = self.fPyConfig
        if not rest:
            found = self._FindIn([os.path.dirname(dirname)], os.path.basename(dirname), cfg) \
                if os.path.basename(dirname).isidentifier() else None
            if found is None or dirname not in found[2]:
                return None
            kind, runtime, search = found
        else:
            search = [dirname]
            kind = runtime = None
            for part in rest.split('.'):
                found = self._FindIn(search, part, cfg)
                if found is None:
                    return None
                kind, runtime, search = found
        stub = None
        if kind == 'stub':
            stub, runtime = runtime, None
        elif runtime is not None:
            stub = self._StubBeside(runtime)
        if runtime is None and stub is None:
            return None
        return _CModInfo(rest, kind, runtime, stub, search, search if stub else [])

    # The names of 2.7's __builtin__ module (its dir()): those a 2.x module
    # sees as builtins. The stub read for it has more, of 3.x or its own
    # (ascii, FileNotFoundError, the typing names it imports, _T ...).
    kPy2BuiltinNames = frozenset((
        'ArithmeticError AssertionError AttributeError BaseException BufferError BytesWarning '
        'DeprecationWarning EOFError Ellipsis EnvironmentError Exception False FloatingPointError '
        'FutureWarning GeneratorExit IOError ImportError ImportWarning IndentationError IndexError '
        'KeyError KeyboardInterrupt LookupError MemoryError NameError None NotImplemented '
        'NotImplementedError OSError OverflowError PendingDeprecationWarning ReferenceError '
        'RuntimeError RuntimeWarning StandardError StopIteration SyntaxError SyntaxWarning '
        'SystemError SystemExit TabError True TypeError UnboundLocalError UnicodeDecodeError '
        'UnicodeEncodeError UnicodeError UnicodeTranslateError UnicodeWarning UserWarning '
        'ValueError Warning ZeroDivisionError __debug__ __doc__ __import__ __name__ __package__ '
        'abs all any apply basestring bin bool buffer bytearray bytes callable chr classmethod '
        'cmp coerce compile complex copyright credits delattr dict dir divmod enumerate eval '
        'execfile exit file filter float format frozenset getattr globals hasattr hash help hex '
        'id input int intern isinstance issubclass iter len license list locals long map max '
        'memoryview min next object oct open ord pow print property quit range raw_input reduce '
        'reload repr reversed round set setattr slice sorted staticmethod str sum super tuple '
        'type unichr unicode vars xrange zip').split())

    def GetPy2BuiltinNames(self):
        """The names a 2.x interpreter's builtins module has (a frozenset),
        or None for any other interpreter."""
        version = self.fPyConfig.version_triple
        return self.kPy2BuiltinNames if version is not None and version[0] == 2 else None

    # ---- questions of the analysis engine -----------------------------------
    def FindBuiltinMod(self):
        """The builtins module's record (primary location, name), or None
        while it has no location."""
        cfg = self.fPyConfig
        name = '__builtin__' if cfg.version_triple is not None and cfg.version_triple[0] == 2 else 'builtins'
        info = self._Resolve(name)
        if info is None or info.fPrimary is None:
            return None
        return CModuleRecord(info.fPrimary, name)

    def GetAllLocsForName(self, import_name, parent_loc=None, include_unparsed=False):
        """The locations of a module, primary first: its stub, then its
        source. A relative name is resolved from the directory `parent_loc`.
        Files the engine cannot parse (extension modules, bytecode) are
        listed only with `include_unparsed`. Empty when the name has no
        file."""
        if not isinstance(import_name, str) or not import_name:
            return []
        if import_name.startswith('.'):
            info = self._ResolveRelative(import_name, parent_loc)
        else:
            info = self._Resolve(import_name)
        if info is None:
            return []
        locs = info.AllLocs()
        if not include_unparsed:
            locs = [l for l in locs if _IsParsable(l)]
        return locs

    def GetNamespacePackage(self, import_name, parent_loc=None):
        """(import name, directories) of a namespace package (a package
        without an `__init__`, maybe spread over several directories of the
        path; they are in the order the interpreter searches them), or None
        for any other name. A relative name is resolved from the directory
        `parent_loc`."""
        if not isinstance(import_name, str) or not import_name:
            return None
        if import_name.startswith('.'):
            info = self._ResolveRelative(import_name, parent_loc)
        else:
            info = self._Resolve(import_name)
        if info is None or info.fKind != 'namespace' or not info.fSearchDirs:
            return None
        return info.fName, list(info.fSearchDirs)

    def GetTypingLocations(self):
        return self.GetAllLocsForName('typing', None, False)

    def _FindPrimaryLocsForNames(self, names, dirloc, include_unparsed=False):
        """The primary location of each module name (absolute, or relative to
        the directory `dirloc` of the importing file), in the names' order;
        None for a name without a file."""
        out = []
        for name in names:
            loc = None
            if isinstance(name, str) and name:
                info = self._ResolveRelative(name, dirloc) if name.startswith('.') else self._Resolve(name)
                if info is not None and info.fPrimary is not None:
                    if include_unparsed or _IsParsable(info.fPrimary):
                        loc = info.fPrimary
            out.append(loc)
        return out

    def _InfoForPath(self, path):
        """(import name, _CModInfo) of the module one of whose files is
        `path`, or (None, None). Kept with the resolved names (it follows
        from them and the search path, and goes with them)."""
        cfg = self.fPyConfig
        key = ('path', path)
        try:
            return self._fByName[key]
        except KeyError:
            pass
        except TypeError:
            return self._InfoForPathOf(path, cfg)
        found = self._fByName[key] = self._InfoForPathOf(path, cfg)
        return found

    def _InfoForPathOf(self, path, cfg):
        if not path.endswith('/'):
            roots = list(cfg.python_path)
            if self._fTypeshedDir is not None and _Under(path, self._fTypeshedDir):
                roots.insert(0, self._fTypeshedDir)
            for root in roots:
                if not _Under(path, root) or path == root:
                    continue
                rel = path[len(root.rstrip('/')) + 1:]
                parts = rel.split('/')
                fname = parts.pop()
                stem = fname.partition('.')[0]
                if stem != '__init__':
                    parts.append(stem)
                if parts and root != self._fTypeshedDir and parts[0].endswith('-stubs'):
                    parts[0] = parts[0][:-len('-stubs')]
                if not parts or not all(p.isidentifier() for p in parts):
                    continue
                name = '.'.join(parts)
                info = self._Resolve(name)
                if info is not None and path in (info.fRuntimePath, info.fStubPath):
                    return name, info
        return None, None

    def GetImportNameForLocation(self, loc):
        """The import name under which the file `loc` is found, or None."""
        path = _PathOfLoc(loc)
        if path is None:
            return None
        return self._InfoForPath(path)[0]

    def GetPrimaryLocation(self, loc):
        """The primary location of the module that the file `loc` belongs
        to (its stub when it has one); a file off the module search path is
        its own primary location, or has its stub beside it. None when the
        file does not exist."""
        path = _PathOfLoc(loc)
        if path is None:
            return None
        info = self._InfoForPath(path)[1]
        if info is not None:
            return info.fPrimary
        if not self._fModFileCache.HasFile(path):
            return None
        if not path.endswith(_kStubSuffix):
            stem = path.rpartition('/')[2].partition('.')[0]
            side = os.path.join(os.path.dirname(path), stem + _kStubSuffix)
            if stem and self._fModFileCache.HasFile(side):
                return _LocOfPath(side)
        return _LocOfPath(path)

    def GetSecondaryLocations(self, primary_loc):
        """The module's other files (its source beside a stub), or []. An
        extension module or bytecode beside a stub is none: no scan reads
        it, and a file of the module that is never scanned would leave
        every look-up in the module waiting for its scan."""
        path = _PathOfLoc(primary_loc)
        if path is None:
            return []
        info = self._InfoForPath(path)[1]
        if info is not None:
            return [l for l in info.fSecondary if _IsParsable(l)] if info.fPrimary == primary_loc else []
        if path.endswith(_kStubSuffix) and self._fModFileCache.HasFile(path):
            side = path[:-len(_kStubSuffix)] + '.py'
            if self._fModFileCache.HasFile(side):
                return [_LocOfPath(side)]
        return []

    def ListAllModuleNamesInDir(self, dir_loc):
        """Two sets: the names of the modules (files) and of the packages
        (directories) that can be imported from a directory. For a directory
        of a namespace package, those of all its directories."""
        dirname = _PathOfLoc(dir_loc)
        modules, packages = set(), set()
        if dirname is None:
            return modules, packages
        dirs = [dirname]
        listing = self._fModFileCache.GetListing(dirname)
        inits = sorted((f for f in listing[0] if f.startswith('__init__.')), key=lambda f: f != '__init__.pyi') \
            if listing is not None else []
        if listing is not None and not inits:
            name = self._PackageNameOfDir(dirname)
            info = self._Resolve(name) if name is not None else None
            if info is not None and info.fKind == 'namespace':
                dirs = info.fSearchDirs
        elif inits:
            # A package whose stubs lie apart from its files (typeshed, a
            # -stubs package): the import finds the modules of its own
            # directory too, those the stubs leave out included.
            info = self._InfoForPath(os.path.join(dirname, inits[0]))[1]
            if info is not None and (dirname in info.fStubDirs or dirname in info.fSearchDirs):
                dirs = list(dict.fromkeys([dirname] + list(info.fStubDirs) + list(info.fSearchDirs)))
        for d in dirs:
            self._AddModuleNamesInDir(d, modules, packages)
        return modules, packages

    def _AddModuleNamesInDir(self, dirname, modules, packages):
        cfg = self.fPyConfig
        mfc = self._fModFileCache
        listing = mfc.GetListing(dirname)
        if listing is None:
            return
        suffixes = [s for s, _ in self._RuntimeSuffixes(cfg)] + [_kStubSuffix]
        namespaces_ok = cfg.version_triple is None or cfg.version_triple[0] >= 3

        def module_stems(files):
            for f in files:
                for suffix in suffixes:
                    if f.endswith(suffix) and f[:-len(suffix)].isidentifier():
                        yield f[:-len(suffix)]
                        break

        modules.update(module_stems(listing[0]))
        for sub in listing[1]:
            if not sub.isidentifier() or sub == '__pycache__':
                continue
            sub_listing = mfc.GetListing(os.path.join(dirname, sub))
            if sub_listing is None:
                continue
            stems = set(module_stems(sub_listing[0]))
            if '__init__' in stems or (namespaces_ok and stems):
                packages.add(sub)

    def IsStdlibModule(self, loc):
        """Whether the file belongs to the standard library (its typeshed
        stubs included)."""
        path = _PathOfLoc(loc)
        return path is not None and self.IsStdlibPath(path)

    def IsSitePackagesModule(self, loc):
        """Whether the file lies in a site-packages directory."""
        path = _PathOfLoc(loc)
        return path is not None and self.IsSitePath(path)


class CAnalysisManager(object):
    """The running analysis manager: its factory, its location cache, its info
    cache and its inference engine."""

    def __init__(self, factory=None):
        self.fAnalysisFactory = factory if factory is not None else CAnalysisFactory()
        from tervan import namefacts
        self.fLocCache = namefacts.CLocationCache(self)
        # The info cache of module tervan.blockfact, the analysis database
        # (tervan.factbase.CFactBase) and the primary scan's name, set by
        # whoever creates them.
        self.fInfoCache = None
        self._fFactBase = None
        self.fPrimaryScanName = None
        # The scan name of the records that secondary scans derive, and the
        # host's preferences (indexed by key) that the scanners read.
        self.fDerivedScanName = ':d'
        import singleton
        self.fPrefMgr = singleton.GetSingletons().fPrefMgr
        # No helper process runs in this host: whole-file scans stay with the
        # scan planner.
        self.fHelperProcessProxy = None
        self._fHelperProcessSupport = None
        # The scan planner, set by whoever creates it: the engine has it scan
        # at once what a request cannot do without.
        self.fPassPlanner = None
        from vornbase import locationdata
        self.fLocationDataCache = locationdata.CLocationDataCache()
        # The inference engine, reading records through fInfoCache.
        from tervan import deducecore
        self.fDeduceCore = deducecore.CDeduceCore(self)
        # The statement-span analyzers for ordinary and stub files and the
        # scanners' store of scope bodies, made at first use (or set).
        self._fLogicalAnalyzer = None
        self._fPyiLogicalAnalyzer = None
        # The interpreter versions the analyzers were made for (None: set
        # from outside).
        self._fLogicalVersion = None
        self._fPyiLogicalVersion = None
        # The analyzers of 2.x modules that import __future__ features which
        # change how the module reads, by the features (made at first use,
        # for the version in _fLogicalVersion).
        self._fFeatureAnalyzers = {}
        self._fBlockTextStore = None

    @property
    def fPyConfig(self):
        """The configuration of the analysed interpreter (its path, version
        and library folders), as the factory found it."""
        return self.fAnalysisFactory.fPyConfig

    @property
    def fFactBase(self):
        return self._fFactBase

    @fFactBase.setter
    def fFactBase(self, db):
        self._fFactBase = db
        if db is not None and 'scans-undone' in getattr(db, 'kSignals', ()):
            db.connect('scans-undone', self._CB_ScansUndone)

    def _CB_ScansUndone(self, db, undone):
        """The analysis database no longer holds the scans `undone`
        (location -> (modification time of the file's data, scan names)) as
        done for their files: what they stored into another file went with
        that file's records (replaced by its records of a new time, say).
        They are not done in the info cache either (its next write of the
        file would store them as done again), and the files' whole-file
        scans are queued behind the work queued already, the scans of the
        file that changed among them, so that this session has what they
        store, not only the next one."""
        if db is not self._fFactBase:
            return
        ic, planner = self.fInfoCache, self.fPassPlanner
        primary, derived = [], []
        for loc in sorted(undone, key=lambda l: l.fUrl):
            mtime, scans = undone[loc]
            if ic is not None:
                for scan in sorted(scans):
                    # (Done again for a new time of the file, it stays so.)
                    ic.ChangeScansDone(loc, scan, False, mtime)
            if self.fPrimaryScanName in scans:
                primary.append((loc, '*'))
            elif self.fDerivedScanName in scans:
                derived.append((loc, '*'))
        if planner is None:
            return
        from tervan import passplanner
        if primary:
            planner.AddPairsToPrimaryQueue(primary, False, passplanner.kBackgroundPriority)
        if derived:
            planner.AddPairsToSecondaryQueue(derived, False, passplanner.kBackgroundPriority)

    @property
    def fLogicalAnalyzer(self):
        # An analyzer made here follows the factory's interpreter: one made
        # for another version (the interpreter was changed) is made anew.
        version = self._ConfiguredVersion()
        if self._fLogicalAnalyzer is None or self._fLogicalVersion not in (None, version):
            self._fLogicalAnalyzer = self._NewAnalyzer(version)
            self._fLogicalVersion = version
            self._fFeatureAnalyzers = {}
        return self._fLogicalAnalyzer

    # The __future__ features that change how 2.x code is read: print is the
    # builtin function (no statement), and string literals without a prefix
    # are unicode.
    kPy2ParseFeatures = frozenset(('print_function', 'unicode_literals'))

    def GetLogicalAnalyzerForFeatures(self, features):
        """The statement-span analyzer of a source file that imports the
        `__future__` features `features` (names): `fLogicalAnalyzer`, or for
        2.x code that imports print_function or unicode_literals, one that
        reads the file as the interpreter does under those features."""
        analyzer = self.fLogicalAnalyzer
        version = self._fLogicalVersion
        if version is None or version[0] != 2 or not features:
            return analyzer
        key = self.kPy2ParseFeatures.intersection(features)
        if not key:
            return analyzer
        try:
            return self._fFeatureAnalyzers[key]
        except KeyError:
            pass
        analyzer = self._fFeatureAnalyzers[key] = self._NewAnalyzer(version, features=key)
        return analyzer

    # The keywords of the 2.x language (print and exec are statements there;
    # None, True and False are plain names).
    kPy2Keywords = ('and', 'as', 'assert', 'break', 'class', 'continue', 'def', 'del', 'elif', 'else',
                    'except', 'exec', 'finally', 'for', 'from', 'global', 'if', 'import', 'in', 'is',
                    'lambda', 'not', 'or', 'pass', 'print', 'raise', 'return', 'try', 'while', 'with',
                    'yield')

    def _ConfiguredVersion(self):
        import sys
        config = getattr(self.fAnalysisFactory, 'fPyConfig', None)
        return tuple(getattr(config, 'version_triple', None) or tuple(sys.version_info[:3]))

    # The 2.x grammar without the print statement.
    kPy2PrintFunctionGrammar = 'Python-Grammar-2.7-print-function'

    def _NewAnalyzer(self, version, stubs=False, features=frozenset()):
        # A statement-span analyzer for the interpreter version: source files
        # of a 2.x interpreter are read by the 2.x grammar (with print as a
        # name where the file imports print_function). Stub files, and the
        # hint and info texts parsed by the stub analyzer, are written in 3.x
        # syntax whatever the interpreter.
        from tervan import treeprobe
        if not stubs and version[0] == 2:
            if 'print_function' in features:
                keywords = tuple(k for k in self.kPy2Keywords if k != 'print')
                analyzer = treeprobe.CPGenAnalyzerImpl(version, self.kPy2PrintFunctionGrammar, keywords, False)
            else:
                analyzer = treeprobe.CPGenAnalyzerImpl(version, treeprobe.kPy2DefaultGrammar, self.kPy2Keywords,
                                                       False)
            analyzer._fNodeWalker._fUnicodeLiterals = 'unicode_literals' in features
            return analyzer
        return treeprobe.CPGenAnalyzerImpl(version)

    @fLogicalAnalyzer.setter
    def fLogicalAnalyzer(self, value):
        # One set from outside is kept whatever the interpreter.
        self._fLogicalAnalyzer = value
        self._fLogicalVersion = None

    @property
    def fPyiLogicalAnalyzer(self):
        version = self._ConfiguredVersion()
        if self._fPyiLogicalAnalyzer is None or self._fPyiLogicalVersion not in (None, version):
            # The parser of expression and statement texts taken from hints
            # and info bytes.
            self._fPyiLogicalAnalyzer = self._NewAnalyzer(version, stubs=True)
            self._fPyiLogicalVersion = version
        return self._fPyiLogicalAnalyzer

    @fPyiLogicalAnalyzer.setter
    def fPyiLogicalAnalyzer(self, value):
        self._fPyiLogicalAnalyzer = value
        self._fPyiLogicalVersion = None

    @property
    def fBlockTextStore(self):
        if self._fBlockTextStore is None:
            from tervan import blockreader
            self._fBlockTextStore = blockreader.CBlockTextStore()
        return self._fBlockTextStore

    @fBlockTextStore.setter
    def fBlockTextStore(self, value):
        self._fBlockTextStore = value

    def DestroyBlockTextStore(self):
        """Destroys the manager's store of scope bodies (a new one is made at
        the next use)."""
        store, self._fBlockTextStore = self._fBlockTextStore, None
        destroy = getattr(store, 'destroy', None)
        if destroy is not None:
            destroy()


def InstallAnalysisManager(mgr=None, project_dir=None, interpreter=None):
    """Makes `mgr` the running analysis manager and returns it. When `mgr`
    is None, a new manager is made with a factory for `project_dir` and
    `interpreter` (default /usr/bin/python3)."""
    if mgr is None:
        mgr = CAnalysisManager(CAnalysisFactory(project_dir, interpreter))
    singleton.SetSingleton('fAnalysisMgr', mgr)
    return mgr
