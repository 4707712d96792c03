"""The host's analysis manager and analysis factory, as far as the analysis
engine asks them about module locations.

The factory knows, per import name, the locations of a module (primary
first), which of them belong to the standard library or to site-packages,
and the version of the analysed interpreter. It emits
"import-resolution-changed" when that knowledge changes. The manager holds
the factory and the location cache (`fLocCache`) of module
`tervan.namefacts`; `InstallAnalysisManager` makes a manager the running one
(`singleton.GetSingletons().fAnalysisMgr`).
"""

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
    """The configuration of the analysed interpreter."""

    def __init__(self, version_triple=None):
        self.version_triple = version_triple


def _AsLoc(loc_or_url):
    if isinstance(loc_or_url, location.CResourceLocation):
        return loc_or_url
    return location.CreateFromUrl(loc_or_url)


class CAnalysisFactory(destroyable.CDestroyable):
    kSignals = ('import-resolution-changed',)

    kBuiltinsName = 'builtins'
    kTypingName = 'typing'

    def __init__(self, version_triple=None, stdlib_dirs=(), site_dirs=()):
        destroyable.CDestroyable.__init__(self)
        self._fModules = {}
        self.fPyConfig = CPyConfig(version_triple)
        self._fStdlibDirs = tuple(stdlib_dirs)
        self._fSiteDirs = tuple(site_dirs)
        self._fImportNames = {}
        self._fPrimary = {}
        self._fSecondary = {}
        self._fDirModules = {}
        # Every question asked, as (method name, argument) pairs, in order.
        self.fQuestions = []

    # ---- set-up by the host -------------------------------------------------
    def SetModule(self, import_name, locs):
        """Sets the locations (locations or urls, primary first) of a module;
        an empty sequence forgets the module."""
        locs = [_AsLoc(l) for l in locs]
        if locs:
            self._fModules[import_name] = locs
        else:
            self._fModules.pop(import_name, None)

    def SetImportName(self, loc, import_name):
        self._fImportNames[_AsLoc(loc)] = import_name

    def SetPrimaryLocation(self, loc, primary_loc, secondary_locs=()):
        """Records that `loc` has the primary location `primary_loc`, which
        has the given secondary locations."""
        primary = _AsLoc(primary_loc)
        self._fPrimary[_AsLoc(loc)] = primary
        self._fSecondary[primary] = tuple(_AsLoc(l) for l in secondary_locs)

    def SetDirModules(self, dir_loc, module_names, package_names=()):
        """The module and subpackage names found in a directory."""
        self._fDirModules[_AsLoc(dir_loc)] = (set(module_names), set(package_names))

    def SetVersion(self, version_triple):
        self.fPyConfig.version_triple = version_triple

    def ImportResolutionChanged(self):
        """Tells the listeners that import resolution has changed."""
        self.emit('import-resolution-changed', self)

    # ---- questions of the analysis engine -----------------------------------
    def FindBuiltinMod(self):
        self.fQuestions.append(('FindBuiltinMod', None))
        locs = self._fModules.get(self.kBuiltinsName)
        if not locs:
            return None
        return CModuleRecord(locs[0], self.kBuiltinsName)

    def GetAllLocsForName(self, import_name, parent_loc=None, include_unparsed=False):
        self.fQuestions.append(('GetAllLocsForName', import_name))
        return list(self._fModules.get(import_name, ()))

    def GetTypingLocations(self):
        self.fQuestions.append(('GetTypingLocations', None))
        return list(self._fModules.get(self.kTypingName, ()))

    def GetImportNameForLocation(self, loc):
        self.fQuestions.append(('GetImportNameForLocation', loc))
        return self._fImportNames.get(loc)

    def GetPrimaryLocation(self, loc):
        self.fQuestions.append(('GetPrimaryLocation', loc))
        return self._fPrimary.get(loc)

    def GetSecondaryLocations(self, primary_loc):
        self.fQuestions.append(('GetSecondaryLocations', primary_loc))
        return self._fSecondary.get(primary_loc, ())

    def ListAllModuleNamesInDir(self, dir_loc):
        """Two sets: the module names and the package names in a directory."""
        self.fQuestions.append(('ListAllModuleNamesInDir', dir_loc))
        modules, packages = self._fDirModules.get(dir_loc, (set(), set()))
        return set(modules), set(packages)

    def _UnderAny(self, loc, dirs):
        url = loc.fUrl
        return any(url.startswith(d.rstrip('/') + '/') for d in dirs)

    def IsStdlibModule(self, loc):
        self.fQuestions.append(('IsStdlibModule', loc))
        return self._UnderAny(loc, self._fStdlibDirs)

    def IsSitePackagesModule(self, loc):
        self.fQuestions.append(('IsSitePackagesModule', loc))
        return self._UnderAny(loc, self._fSiteDirs)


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
        self.fFactBase = None
        self.fPrimaryScanName = None
        from vornbase import locationdata
        self.fLocationDataCache = locationdata.CLocationDataCache()
        # The inference engine, reading records through fInfoCache.
        from tervan import deducecore
        self.fDeduceCore = deducecore.CDeduceCore(self)
        # The statement-span analyzers for ordinary and stub files and the
        # scanners' store of scope bodies, made at first use (or set).
        self._fLogicalAnalyzer = None
        self._fPyiLogicalAnalyzer = None
        self._fBlockTextStore = None

    @property
    def fLogicalAnalyzer(self):
        if self._fLogicalAnalyzer is None:
            from tervan import treeprobe
            self._fLogicalAnalyzer = treeprobe.CPGenAnalyzer()
        return self._fLogicalAnalyzer

    @fLogicalAnalyzer.setter
    def fLogicalAnalyzer(self, value):
        self._fLogicalAnalyzer = value

    @property
    def fPyiLogicalAnalyzer(self):
        if self._fPyiLogicalAnalyzer is None:
            from tervan import treeprobe
            self._fPyiLogicalAnalyzer = treeprobe.CPGenAnalyzer()
        return self._fPyiLogicalAnalyzer

    @fPyiLogicalAnalyzer.setter
    def fPyiLogicalAnalyzer(self, value):
        self._fPyiLogicalAnalyzer = value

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


def InstallAnalysisManager(mgr=None):
    """Makes `mgr` (a new manager when None) the running analysis manager and
    returns it."""
    if mgr is None:
        mgr = CAnalysisManager()
    singleton.SetSingleton('fAnalysisMgr', mgr)
    return mgr
