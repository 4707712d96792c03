"""Resource locations: one object per url.

A location names a resource by its url, a str such as 'file:/home/a/b.py'.
Locations compare, order and hash by their url, so they serve as dictionary
keys and sort stably. `CreateFromUrl` hands out the live location of a url
when there is one, so equal locations are usually also the same object.
"""

import os

# The location types and CreateFromUrl are native (vornbase._location): a
# location's hash is its url's, computed once, and locations are never
# tracked by the cyclic garbage collector.
#
# CResourceLocation(url): a resource named by a url (str or UTF-8 bytes);
#     fUrl, fScheme, DoesResourceExist(), IsReady(), GetParentDir(as_dir=True),
#     class attribute fInspectTime = 0.
# CLocalFileLocation: a file of the local file system ('file:' url); fPathname.
# CContainerFileLocation: a file inside a container ('container:' url). The
#     host inspects its tree branch asynchronously (the location data cache of
#     `vornbase.locationdata`) before its contents can be read; its
#     fInspectTime (a number) is 0 until that has happened.
# CreateFromUrl(url): the location of a url. 'file:' urls make a
#     CLocalFileLocation, 'container:' urls a CContainerFileLocation, others a
#     CResourceLocation; the url is kept exactly as given, so
#     `CreateFromUrl(u).fUrl == u`. The live location of the url is handed
#     out when there is one.
from vornbase._location import (CResourceLocation, CLocalFileLocation, CContainerFileLocation,  # noqa: F401
                                CreateFromUrl)

kFileScheme = 'file:'
# Files inside containers: their contents are inspected asynchronously before
# they can be read.
kContainerScheme = 'container:'


def CreateFromName(pathname):
    """The location of a local file given by path name (made absolute)."""
    if isinstance(pathname, bytes):
        pathname = os.fsdecode(pathname)
    return CreateFromUrl(kFileScheme + os.path.abspath(pathname))


def IsLocalFileLocation(loc):
    return isinstance(loc, CLocalFileLocation)


def IsAsyncInspectLocation(loc):
    """Whether a location must be inspected asynchronously before it can be
    read: true for files inside containers, whose tree branch the location
    data cache inspects; local files and plain urls never need it."""
    return bool(getattr(loc, 'fNeedsAsyncInspect', False))


def _WaitForInspectMultiple(loc_seq, callback, force=False):
    """Calls `callback(abort)` once the information of every location of
    `loc_seq` is available: at once when all of them are ready, else from
    the running analysis manager's location data cache once it reports
    their tree branches inspected (abort False) or their inspection failed
    (abort True). With `force`, inspections are asked for again."""
    waiting = set(loc for loc in loc_seq if not loc.IsReady())
    if not waiting:
        callback(False)
        return
    import singleton
    mgr = singleton.GetSingletons().fAnalysisMgr
    ldc = getattr(mgr, 'fLocationDataCache', None)
    if ldc is None:
        callback(True)
        return
    for loc in waiting:
        ldc.TreeBranchReady(loc, True)
    ids = []
    done = []

    def finish(abort):
        if done:
            return
        done.append(abort)
        for cid in ids:
            ldc.disconnect(cid)
        callback(abort)

    def on_ready(cache, ready):
        waiting.difference_update(ready)
        if not waiting:
            finish(False)

    def on_failed(cache, failed):
        if waiting & set(failed):
            finish(True)

    ids.append(ldc.connect('now-tree-branch-ready', on_ready))
    ids.append(ldc.connect('inspect-failed', on_failed))


def GetLocalName(loc):
    """The last part of a location's url (a directory's own name when the
    url ends with '/'): for 'file:/a/b/__init__.py' it is '__init__.py'."""
    url = loc if isinstance(loc, str) else loc.fUrl
    leaf = url.rstrip('/').rpartition('/')[2]
    return leaf if '/' in url else leaf.partition(':')[2] or leaf
