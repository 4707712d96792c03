"""A scripted analysis factory for tests: it answers what it was told,
records every question, and is a CAnalysisFactory (so class-wide
connections to the real factory's signals reach it)."""

from vornbase import analysis
from vornbase import location


def _AsLoc(loc_or_url):
    if isinstance(loc_or_url, location.CResourceLocation):
        return loc_or_url
    return location.CreateFromUrl(loc_or_url)


class CScriptedAnalysisFactory(analysis.CAnalysisFactory):
    # Shadows the real factory's configuration property.
    fPyConfig = None

    kBuiltinsName = 'builtins'
    kTypingName = 'typing'

    def __init__(self, version_triple=None, stdlib_dirs=(), site_dirs=()):
        analysis.CAnalysisFactory.__init__(self)
        self.fPyConfig = analysis.CPyConfig(version_triple)
        self._fModules = {}
        self._fStdlibDirs = tuple(stdlib_dirs)
        self._fSiteDirs = tuple(site_dirs)
        self._fImportNames = {}
        self._fPrimary = {}
        self._fSecondary = {}
        self._fDirModules = {}
        # Every question asked, as (method name, argument) pairs, in order.
        self.fQuestions = []

    # ---- set-up by the test -------------------------------------------------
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

    # ---- questions of the analysis engine -----------------------------------
    def FindBuiltinMod(self):
        self.fQuestions.append(('FindBuiltinMod', None))
        locs = self._fModules.get(self.kBuiltinsName)
        if not locs:
            return None
        return analysis.CModuleRecord(locs[0], self.kBuiltinsName)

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
