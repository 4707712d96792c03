"""The host's singleton registry.

`GetSingletons()` returns the one registry object of the process. Its
members name the host's long-lived managers (`fAnalysisMgr`, `fSavableMgr`,
`fCacheMgr`, `fGuiMgr`, `fPrefs`), None until the host sets them, and the
preference and file attribute managers (`fPrefMgr`, `fFileAttribMgr`). Setting a
member emits the registry's "changed" signal with (registry, member name).
"""

from vornbase import destroyable


class CPrefManager(object):
    """The host's preferences: values by name."""

    def __init__(self):
        self._fValues = {}

    def GetPref(self, name, default=None):
        return self._fValues.get(name, default)

    def SetPref(self, name, value):
        self._fValues[name] = value

    def __getitem__(self, key):
        """The value of a preference by key; one never set has the engine's
        default (tervan.prefs.kDefaults); an unknown key raises KeyError."""
        if key in self._fValues:
            return self._fValues[key]
        from tervan import prefs
        return prefs.kDefaults[key]

    def __setitem__(self, key, value):
        self._fValues[key] = value


class CSingletons(destroyable.CDestroyable):
    kSignals = ('changed',)
    kMemberNames = ('fAnalysisMgr', 'fSavableMgr', 'fCacheMgr', 'fGuiMgr', 'fPrefs', 'fPrefMgr',
                    'fFileAttribMgr')

    def __init__(self):
        destroyable.CDestroyable.__init__(self)
        for name in self.kMemberNames:
            object.__setattr__(self, name, None)
        # The preference manager and the file attribute manager are always there.
        from vornbase import mime
        object.__setattr__(self, 'fPrefMgr', CPrefManager())
        object.__setattr__(self, 'fFileAttribMgr', mime.CFileAttribMgr())

    def __setattr__(self, name, value):
        object.__setattr__(self, name, value)
        if name in self.kMemberNames:
            self.emit('changed', self, name)

    def Set(self, name, value):
        """Sets a member (any attribute name); emits "changed"."""
        object.__setattr__(self, name, value)
        self.emit('changed', self, name)

    def __repr__(self):
        return '<CSingletons %s>' % ', '.join(
            '%s=%s' % (n, 'set' if getattr(self, n) is not None else 'None')
            for n in self.kMemberNames)


_gSingletons = None


def GetSingletons():
    """The registry of the process (created on first use)."""
    global _gSingletons
    if _gSingletons is None:
        _gSingletons = CSingletons()
    return _gSingletons


def SetSingleton(name, value):
    """Sets one member of the registry; emits "changed"."""
    GetSingletons().Set(name, value)


def ResetSingletons():
    """Replaces the registry with an empty one (the old one is destroyed)."""
    global _gSingletons
    old, _gSingletons = _gSingletons, None
    if old is not None:
        old.destroy()
    return GetSingletons()
