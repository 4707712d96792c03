"""The host's GUI manager: the open documents in their order, which of them
are visible and which one is active. It emits "active-document-changed"
(manager, active document or None) whenever the active document or the set
of visible documents changes. `InstallGuiManager` makes a manager the
registry's `fGuiMgr`."""

import singleton
from vornbase import destroyable


class CGuiManager(destroyable.CDestroyable):
    kSignals = ('active-document-changed',)

    def __init__(self):
        destroyable.CDestroyable.__init__(self)
        self._fDocuments = []       # open documents, in opening order
        self._fVisible = []         # the visible ones, same order
        self._fActive = None

    def OpenDocument(self, doc, visible=True, activate=True):
        if doc not in self._fDocuments:
            self._fDocuments.append(doc)
        changed = self._SetVisible(doc, visible)
        if activate:
            changed = self._SetActive(doc) or changed
        if changed:
            self._Changed()

    def CloseDocument(self, doc):
        if doc not in self._fDocuments:
            return
        self._fDocuments.remove(doc)
        self._SetVisible(doc, False)
        if self._fActive is doc:
            self._fActive = self._fVisible[-1] if self._fVisible else None
        self._Changed()

    def SetVisible(self, doc, visible):
        if doc not in self._fDocuments:
            raise ValueError('document is not open: %r' % (doc,))
        if self._SetVisible(doc, visible):
            self._Changed()

    def SetActiveDocument(self, doc):
        if doc is not None and doc not in self._fDocuments:
            raise ValueError('document is not open: %r' % (doc,))
        changed = self._SetActive(doc)
        if doc is not None:
            changed = self._SetVisible(doc, True) or changed
        if changed:
            self._Changed()

    # ---- queries ---------------------------------------------------------
    def GetActiveDocument(self):
        return self._fActive

    def GetDocuments(self, visible_only=False, include_help=True):
        """The locations of the open documents (of the visible ones with
        `visible_only`), documentation pages only with `include_help`."""
        docs = self._fVisible if visible_only else self._fDocuments
        return [d.GetLocation() for d in docs if include_help or not d.fIsHelp]

    # ---- internals -------------------------------------------------------
    def _SetVisible(self, doc, visible):
        if visible and doc not in self._fVisible:
            self._fVisible.append(doc)
            return True
        if not visible and doc in self._fVisible:
            self._fVisible.remove(doc)
            return True
        return False

    def _SetActive(self, doc):
        if self._fActive is doc:
            return False
        self._fActive = doc
        return True

    def _Changed(self):
        self.emit('active-document-changed', self, self._fActive)


def InstallGuiManager(mgr=None):
    """Makes `mgr` (a new manager when None) the registry's GUI manager and
    returns it."""
    if mgr is None:
        mgr = CGuiManager()
    singleton.SetSingleton('fGuiMgr', mgr)
    return mgr
