"""The host's location data cache: what is known about locations whose
contents must be inspected asynchronously before they can be read (files
inside containers, `location.IsAsyncInspectLocation`).

The analysis manager holds one cache (`fLocationDataCache`). Readers ask
`TreeBranchReady(loc, request)`: true once the branch of the tree that holds
the location has been inspected (always true for locations that need no
inspection); with `request` true an inspection of a branch that is not ready
is asked for and kept in `fRequested` until the host reports its outcome.
The host reports outcomes with `MarkInspected` and `InspectFailed` and
forgets everything with `Clear`; the cache tells its listeners through its
signals:

- "now-tree-branch-ready" (cache, set of locations) once locations became
  ready,
- "inspect-failed" (cache, set of locations) when an inspection failed,
- "cleared" (cache) when everything was forgotten.
"""

import time

from vornbase import destroyable
from vornbase import location


class CLocationDataCache(destroyable.CDestroyable):
    kSignals = ('now-tree-branch-ready', 'inspect-failed', 'cleared')

    def __init__(self):
        destroyable.CDestroyable.__init__(self)
        # Locations whose inspection was asked for and has no outcome yet.
        self.fRequested = set()
        # Locations inspected so far (their fInspectTime is set).
        self._fInspected = set()

    def TreeBranchReady(self, loc, request_inspect=False):
        """Whether `loc` can be read now; asks for its inspection when it
        cannot and `request_inspect` is true."""
        if not location.IsAsyncInspectLocation(loc):
            return True
        if loc.fInspectTime:
            return True
        if request_inspect:
            self.fRequested.add(loc)
        return False

    def MarkInspected(self, locs, inspect_time=None):
        """Records that the branches of `locs` have been inspected and emits
        "now-tree-branch-ready" with the locations that became ready."""
        when = time.time() if inspect_time is None else inspect_time
        ready = set()
        for loc in locs:
            self.fRequested.discard(loc)
            if not location.IsAsyncInspectLocation(loc) or loc.fInspectTime:
                continue
            loc.fInspectTime = when
            self._fInspected.add(loc)
            ready.add(loc)
        if ready:
            self.emit('now-tree-branch-ready', self, ready)
        return ready

    def InspectFailed(self, locs):
        """Reports that inspecting `locs` failed ("inspect-failed")."""
        failed = set(locs)
        self.fRequested.difference_update(failed)
        if failed:
            self.emit('inspect-failed', self, failed)

    def Clear(self):
        """Forgets every inspection: the locations need inspecting again
        ("cleared")."""
        for loc in self._fInspected:
            loc.fInspectTime = 0
        self._fInspected.clear()
        self.fRequested.clear()
        self.emit('cleared', self)
