"""The host's analysis of one file, as far as the analysis engine listens to it.

`CTervanAnalysis(loc)` holds the file's location (`fLocation`) and declares
the class-wide signals the engine connects: "scope-logicals-modified" (the
logical lines of some scopes changed), "modified", "active-edit-lineno-changed"
and "etherealized". Every signal is emitted with the analysis first.
"""

from vornbase import destroyable


class CLogicalCache(object):
    """The analysis's cache of logical lines: the disk modification time
    the lines were matched with (`fMatchedDiskMTime`)."""

    def __init__(self, matched_disk_mtime=None):
        self.fMatchedDiskMTime = matched_disk_mtime


class CTervanAnalysis(destroyable.CDestroyable):
    kSignals = ('scope-logicals-modified', 'modified', 'active-edit-lineno-changed', 'etherealized')

    def __init__(self, loc):
        destroyable.CDestroyable.__init__(self)
        self.fLocation = loc
        self.fLogicalCache = CLogicalCache()

    def ScopeLogicalsModified(self, scope_names):
        """Tells the listeners that the logical lines of the given scopes
        (a set of scope names, '*' for the whole file) changed."""
        self.emit('scope-logicals-modified', self, set(scope_names))

    def __repr__(self):
        return '<CTervanAnalysis %r>' % (self.fLocation,)
