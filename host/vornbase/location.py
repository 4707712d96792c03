"""Resource locations: one object per url.

A location names a resource by its url, a str such as 'file:/home/a/b.py'.
Locations compare, order and hash by their url, so they serve as dictionary
keys and sort stably. `CreateFromUrl` hands out the live location of a url
when there is one, so equal locations are usually also the same object.
"""

import os
import weakref

kFileScheme = 'file:'
# Files inside containers: their contents are inspected asynchronously before
# they can be read.
kContainerScheme = 'container:'

# url -> live location made by CreateFromUrl.
_gLocationsByUrl = weakref.WeakValueDictionary()


class CResourceLocation(object):
    """A resource named by a url."""

    __slots__ = ('fUrl', '__weakref__')

    # Set (by the host) on locations whose contents must be inspected
    # asynchronously before they can be read; 0 until that has happened.
    fInspectTime = 0

    def __init__(self, url):
        if isinstance(url, bytes):
            url = url.decode('utf-8')
        if not isinstance(url, str):
            raise TypeError('Expected str, got %s' % type(url).__name__)
        if not url:
            raise ValueError('A location needs a non-empty url')
        self.fUrl = url

    def __eq__(self, other):
        if not isinstance(other, CResourceLocation):
            return NotImplemented
        return self.fUrl == other.fUrl

    def __ne__(self, other):
        if not isinstance(other, CResourceLocation):
            return NotImplemented
        return self.fUrl != other.fUrl

    def __lt__(self, other):
        if not isinstance(other, CResourceLocation):
            return NotImplemented
        return self.fUrl < other.fUrl

    def __le__(self, other):
        if not isinstance(other, CResourceLocation):
            return NotImplemented
        return self.fUrl <= other.fUrl

    def __gt__(self, other):
        if not isinstance(other, CResourceLocation):
            return NotImplemented
        return self.fUrl > other.fUrl

    def __ge__(self, other):
        if not isinstance(other, CResourceLocation):
            return NotImplemented
        return self.fUrl >= other.fUrl

    def __hash__(self):
        return hash(self.fUrl)

    def __repr__(self):
        return '%s(%r)' % (type(self).__name__, self.fUrl)

    def __str__(self):
        return self.fUrl

    def __reduce__(self):
        return (CreateFromUrl, (self.fUrl,))

    @property
    def fScheme(self):
        """The url's scheme without its ':' ('' when it has none)."""
        head, sep, _rest = self.fUrl.partition(':')
        return head if sep else ''

    def DoesResourceExist(self):
        """Whether the resource can be found; unknown schemes answer False."""
        return False

    def IsReady(self):
        """Whether the location's information is available: always, unless
        it must be inspected asynchronously and has not been yet."""
        return not getattr(self, 'fNeedsAsyncInspect', False) or bool(getattr(self, 'fInspectTime', 0))

    def GetParentDir(self, as_dir=True):
        """The location of the directory that holds the resource; its url
        ends with '/' when `as_dir` is true."""
        head, sep, _leaf = self.fUrl.rstrip('/').rpartition('/')
        if not sep:
            head = self.fScheme + ':' if self.fScheme else '.'
            return CreateFromUrl(head + '/' if as_dir else head)
        return CreateFromUrl(head + '/' if as_dir else (head or '/'))


class CLocalFileLocation(CResourceLocation):
    """A file of the local file system ('file:' url)."""

    __slots__ = ()

    @property
    def fPathname(self):
        """The file's path name."""
        return self.fUrl[len(kFileScheme):]

    def DoesResourceExist(self):
        return os.path.exists(self.fPathname)


class CContainerFileLocation(CResourceLocation):
    """A file inside a container ('container:' url). The host inspects its
    tree branch asynchronously (the location data cache of
    `vornbase.locationdata`) before its contents can be read; `fInspectTime`
    is 0 until that has happened."""

    __slots__ = ('fInspectTime',)

    fNeedsAsyncInspect = True

    def __init__(self, url):
        CResourceLocation.__init__(self, url)
        self.fInspectTime = 0


def CreateFromUrl(url):
    """The location of a url (str or UTF-8 bytes).

    'file:' urls make a CLocalFileLocation, 'container:' urls a
    CContainerFileLocation, others a CResourceLocation; the url is kept
    exactly as given, so `CreateFromUrl(u).fUrl == u`.
    """
    if isinstance(url, bytes):
        url = url.decode('utf-8')
    if not isinstance(url, str):
        raise TypeError('Expected str, got %s' % type(url).__name__)
    loc = _gLocationsByUrl.get(url)
    if loc is None:
        if url.startswith(kFileScheme):
            cls = CLocalFileLocation
        elif url.startswith(kContainerScheme):
            cls = CContainerFileLocation
        else:
            cls = CResourceLocation
        loc = cls(url)
        _gLocationsByUrl[url] = loc
    return loc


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
