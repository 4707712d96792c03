"""The host's analysis of one file, and the cache manager that holds them.

`CTervanAnalysis(loc, cache_mgr=None, deferred=False)` holds the file's
location (`fLocation`), its statement-span cache (`fLogicalCache`, a
`tervan.spanstore.CStmtSpanCache` over the file on disk), the line being
edited (`fActiveEditLineno`, -1 for none) and whether it was given up
(`fEthereal`). It declares the class-wide signals the engine connects:
"scope-logicals-modified" (the logical lines of some scopes changed),
"modified", "active-edit-lineno-changed" and "etherealized". Every signal is
emitted with the analysis first.

The host's cache manager (`vornutils.savable.CCacheManager`) keeps one
analysis per file (`GetAnalysis(loc, create)`).
"""

from vornbase import destroyable


class CTervanAnalysis(destroyable.CDestroyable):
    kSignals = ('scope-logicals-modified', 'modified', 'active-edit-lineno-changed', 'etherealized')

    def __init__(self, loc, cache_mgr=None, deferred=False):
        destroyable.CDestroyable.__init__(self)
        self.fLocation = loc
        self.fCacheMgr = cache_mgr
        self.fEthereal = False
        self.fActiveEditLineno = -1
        self.fParseErrors = []
        self._fDeferred = deferred
        self._fLogicalCache = None

    @property
    def fLogicalCache(self):
        """The file's statement-span cache (made at first use)."""
        if self._fLogicalCache is None:
            from tervan import spanstore
            cache = spanstore.CStmtSpanCache(self.fCacheMgr, self.fLocation, 300, self._fDeferred)
            cache.fAnalysis = self
            self._fLogicalCache = cache
        return self._fLogicalCache

    def _destroy_impl(self):
        if self._fLogicalCache is not None:
            self._fLogicalCache.destroy()
            self._fLogicalCache = None

    def ScopeLogicalsModified(self, scope_names):
        """Tells the listeners that the logical lines of the given scopes
        (a set of scope names, '*' for the whole file) changed."""
        self.emit('scope-logicals-modified', self, set(scope_names))

    def UpdateFromCache(self):
        """True when the file's statement spans are in memory and current;
        False while they are being read (the cache's "modified" tells when
        they arrive)."""
        return self.fLogicalCache.Update()

    def _GetScopeDefForFullName(self, scope_name):
        """The class or def span of a scope; None for the module scope and
        for a scope the file does not have."""
        if not scope_name:
            return None
        try:
            return self.fLogicalCache.GetScopeDef(scope_name)
        except KeyError:
            return None

    def FindScopeContainingLine(self, lineno):
        """The scope name holding line `lineno` (0-based): the scope of the
        statement span on that line, else of the last span before it; ''
        (the module) before the first span."""
        cache = self.fLogicalCache
        cache.Update()
        scope = ''
        for span in cache._fLogicalList:
            if span.fFirstLine > lineno:
                break
            scope = span.fScopeName if span.fScopeName is not None else ''
        return scope

    def SaveParseErrors(self, errors):
        """Keeps the (span, parse-error result) pairs of the last scan."""
        self.fParseErrors = list(errors)

    def SetActiveEditLineno(self, lineno):
        """Sets the line being edited; emits "active-edit-lineno-changed"
        when it changes."""
        if lineno != self.fActiveEditLineno:
            self.fActiveEditLineno = lineno
            self.emit('active-edit-lineno-changed', self, lineno)

    def Etherealize(self):
        """Gives the analysis up: it must not be used any more."""
        if not self.fEthereal:
            self.fEthereal = True
            self.emit('etherealized', self)

    def __repr__(self):
        return '<CTervanAnalysis %r>' % (self.fLocation,)
