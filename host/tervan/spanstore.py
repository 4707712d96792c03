"""The host's per-file cache of statement spans.

`CStmtSpanCache` keeps the statement spans of one file's text in file order,
split by the host's logical-line splitter (comments and blank lines kept),
together with the change finder and the scope body store of module
`tervan.blocktextstore` over that very list. The finder names every span
(scope name, indexed local name of class and def spans); the store answers
def spans and bodies of scopes.

On `SetText` the cache splits the new text, keeps the spans that did not
change at the start and at the end of the file as the same objects (the
trailing ones renumbered), replaces the others in place, lets the finder
name what changed and clears the store's entries for every scope the
finder reports.
"""

from vornbase import destroyable

import tervan.blocktextstore as _bts
import tervan.stmtspan as _stmtspan


def _SplitText(text, first_lineno):
    """The statement spans of `text` (str or bytes)."""
    return _stmtspan.LogicalsForText(text, first_lineno)


def _SameContent(old, new):
    """True when two spans hold the same statement at the same indentation.

    A span with nested spans (f-string fields, type comments) counts as the
    same only on the same first line, as its nested spans carry absolute line
    numbers."""
    if old.fToks != new.fToks or old.fType != new.fType:
        return False
    if old.fIndentLevel != new.fIndentLevel or old.fLineCount != new.fLineCount:
        return False
    if old.fLineText != new.fLineText:
        return False
    if old._fEmbeddedExpInfo is not None and old.fFirstLine != new.fFirstLine:
        return False
    return True


class CStmtSpanCache(destroyable.CDestroyable):
    """The statement spans of one file, with their change finder and scope
    body store.

    CStmtSpanCache(text, first_lineno=0): `text` is the file's content (str
    or bytes); `first_lineno` the number given to its first line.
    """

    def __init__(self, text, first_lineno=0):
        destroyable.CDestroyable.__init__(self)
        self._fFirstLineno = first_lineno
        self._fLogicalList = _SplitText(text, first_lineno)
        self._fChangeFinder = _bts.CChangeFinder(self._fLogicalList)
        self._fBlockTextStore = _bts.CBlockTextStore(self._fLogicalList)
        # The first read names every span (whole-list path).
        self.fLastChanges = self._fChangeFinder.FindChanges(list(self._fLogicalList), [])

    def _destroy_impl(self):
        for obj in (self._fChangeFinder, self._fBlockTextStore):
            if obj is not None:
                obj.destroy()
        self._fChangeFinder = None
        self._fBlockTextStore = None

    # -- content -------------------------------------------------------------

    def SetText(self, new_text):
        """Replaces the file's content; returns the finder's (contents, class,
        function) change sets."""
        if self._fChangeFinder is None:
            raise RuntimeError('CStmtSpanCache used after destroy')
        old = self._fLogicalList
        new = _SplitText(new_text, self._fFirstLineno)
        n_old = len(old)
        n_new = len(new)
        lead = 0
        limit = min(n_old, n_new)
        while lead < limit and old[lead].fFirstLine == new[lead].fFirstLine and _SameContent(old[lead], new[lead]):
            lead += 1
        trail = 0
        while (trail < limit - lead
               and _SameContent(old[n_old - 1 - trail], new[n_new - 1 - trail])):
            trail += 1
        # The kept trailing spans move to the lines of their new counterparts.
        for k in range(trail):
            kept = old[n_old - trail + k]
            fresh = new[n_new - trail + k]
            if kept.fFirstLine != fresh.fFirstLine:
                kept.SetLineRange(fresh.fFirstLine, fresh.fLineCount)
        removed = old[lead:n_old - trail]
        added = new[lead:n_new - trail]
        old[lead:n_old - trail] = added
        changes = self._fChangeFinder.FindChanges(added, removed)
        self._ClearScopes(changes)
        self.fLastChanges = changes
        return changes

    def _ClearScopes(self, changes):
        names = set()
        for s in changes:
            names.update(s)
        if names:
            self._fBlockTextStore.Clear(list(names))

    # -- queries -------------------------------------------------------------

    def GetBodyOfScope(self, scope_name, include_comments=False):
        return self._fBlockTextStore.GetBodyOfScope(scope_name, include_comments)

    def GetScopeDef(self, scope_name):
        return self._fBlockTextStore.GetScopeDef(scope_name)

    def GetFullNameForScopeDef(self, logical):
        return _bts.GetFullNameForScopeDef(logical)
