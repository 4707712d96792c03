"""Files as the host's editor holds them: savables (a file's text buffer),
the savable manager that watches files on disk, and the cache manager that
hands out the buffers of open files.

- `CSavable(loc)`: reads the file; `IsModified()` tells whether the text
  differs from the file on disk; `SetText(text)` edits it (emitting
  "save-point" (savable, False) when it becomes modified); `Save()` writes
  the file and emits "save-point" (savable, True).
- `CSavableManager`: `AddFileLocToWatch`/`RemoveLocToWatch`/
  `RemoveFileLocsToWatch` keep a count per location (repeats allowed);
  `GetLastModTimes(locs, flag)` stats the files (0 when missing; within one
  callback of the main loop a file is stat'ed once, its own saves and
  reverts excepted, and the next callback stats it again; a file watched
  right after its time was asked, with no other call of the manager nor
  save or revert in between, is watched from that time, and the time of a
  file a span cache has just read, asked with nothing of the kind in
  between, is that of the content read); a timeout
  of the main loop stats the watched files and emits "external-files-changed"
  (manager, {loc: (old, new)}), new negative when the file is gone.
- `CCacheManager`: `OpenBuffer(loc)` makes (or returns) the file's savable;
  `DoesCacheBufferExist(loc, flag)` returns it, or None. `GetAnalysis(loc,
  create)` returns the file's analysis object (`tervan.analysis`), making it
  only when `create` is true; None for a file that does not exist. With
  `deferred_analyses` true, an analysis's spans arrive in a main-loop idle
  call after its first `UpdateFromCache` (which answers False until then).
`InstallFileManagers()` puts a savable manager and a cache manager into the
host's singleton registry (`fSavableMgr`, `fCacheMgr`).
"""

import os
import stat
import threading

import singleton
from screenkit import widgetglue
from vornbase import destroyable
from vornbase import dlog


class _CCallbackTimes(threading.local):
    """Modification times stat'ed during the main-loop callback now being
    dispatched on this thread (path -> time), or None outside a callback.
    The scan planner asks for the same few files' times many times in one
    idle call; within the call the first answer serves them all, and the
    next callback stats again.

    `fJustAsked`: (location, time) of the one file whose time the savable
    manager has just given, until the manager's next call or a save or
    revert of any file: the info cache asks for a new file's time and then
    watches the file, and the watch starts from the time just given
    instead of a second stat.

    `fJustRead`: (path, stat result) of the one regular file whose content a
    span cache has just read (`NoteFileRead`), until the manager's next call
    or a save or revert of any file: the info cache asks for the time of the
    file being scanned right after its spans were read from it, and is given
    the time of the content it was read with instead of a second stat."""
    fTimes = None
    fJustAsked = None
    fJustRead = None


_gCallbackTimes = _CCallbackTimes()


def _ForgetCallbackTimes():
    _gCallbackTimes.fTimes = None


def _ForgetTime(path):
    _gCallbackTimes.fJustAsked = _gCallbackTimes.fJustRead = None
    times = _gCallbackTimes.fTimes
    if times is not None:
        times.pop(path, None)


def _ForgetJustRead():
    _gCallbackTimes.fJustRead = None


def NoteFileRead(path, st):
    """A span cache has just read the regular file at `path`, whose stat
    (from its open descriptor) is `st`: the next time asked of that file,
    with no other call of the savable manager, save or revert in between
    (nor the end of the main-loop callback it was read in), is taken from
    `st`."""
    _gCallbackTimes.fJustRead = (path, st)
    widgetglue.call_at_dispatch_end(_ForgetJustRead)


def _StatTime(loc, just_read=None):
    try:
        path = loc.fPathname
    except AttributeError:
        return 0
    times = _gCallbackTimes.fTimes
    if times is None:
        if widgetglue.call_at_dispatch_end(_ForgetCallbackTimes):
            times = _gCallbackTimes.fTimes = {}
    elif path in times:
        return times[path]
    if just_read is not None and just_read[0] == path:
        st = just_read[1]
    else:
        try:
            st = os.stat(path)
        except OSError:
            st = None
    # A directory or a pipe in a file's place, or a file that may not be
    # read, counts as no file.
    t = st.st_mtime if st is not None and stat.S_ISREG(st.st_mode) and _Readable(path, st) else 0
    if times is not None:
        times[path] = t
    return t


# path -> (identity of the file when its readability was asked, readable).
# Whether a file may be read follows from its inode (owner, group, mode, ACL
# and security labels; changing any of them changes its change time), so the
# answer stands as long as the stat shows the same inode unchanged: the poll
# and the scans ask for the same files' times again and again.
_gReadable = {}


def _Readable(path, st):
    ident = (st.st_dev, st.st_ino, st.st_mode, st.st_uid, st.st_gid, st.st_ctime_ns)
    known = _gReadable.get(path)
    if known is not None and known[0] == ident:
        return known[1]
    readable = os.access(path, os.R_OK)
    _gReadable[path] = (ident, readable)
    return readable


class CSavable(destroyable.CDestroyable):
    kSignals = ('save-point',)

    def __init__(self, loc):
        destroyable.CDestroyable.__init__(self)
        self.fLocation = loc
        self._fModified = False
        self._fReadCompleted = False
        self._fText = ''
        self._fLastKnownModTime = 0
        self.Revert()

    def Revert(self):
        """Reads the file again; the text is then not modified."""
        try:
            # Opened without waiting: a pipe in the file's place has no
            # writer, and only a regular file's content is read.
            fd = os.open(self.fLocation.fPathname, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
            # Line ends are kept as the file has them ("\r\n", "\r"): the
            # text is the file's, and saving it writes them back.
            with open(fd, encoding='utf-8', errors='surrogateescape', newline='') as f:
                self._fText = f.read() if stat.S_ISREG(os.fstat(fd).st_mode) else ''
        except OSError:
            self._fText = ''
        _ForgetTime(self.fLocation.fPathname)
        self._fLastKnownModTime = _StatTime(self.fLocation)
        self._fReadCompleted = True
        was = self._fModified
        self._fModified = False
        if was:
            self.emit('save-point', self, True)

    def GetText(self):
        return self._fText

    def SetText(self, text):
        self._fText = text
        if not self._fModified:
            self._fModified = True
            self.emit('save-point', self, False)

    def Save(self):
        with open(self.fLocation.fPathname, 'w', encoding='utf-8', errors='surrogateescape', newline='') as f:
            f.write(self._fText)
        _ForgetTime(self.fLocation.fPathname)
        self._fLastKnownModTime = _StatTime(self.fLocation)
        self._fModified = False
        self.emit('save-point', self, True)

    def IsModified(self):
        return self._fModified

    def _GetLastKnownModTime(self):
        return self._fLastKnownModTime

    def _GetInitialReadCompleted(self):
        return self._fReadCompleted


class CSavableManager(destroyable.CDestroyable):
    kSignals = ('external-files-changed',)

    def __init__(self, poll_interval_ms=0):
        destroyable.CDestroyable.__init__(self)
        self._fWatched = {}   # loc -> count
        self._fTimes = {}     # loc -> last stat time
        self.fCalls = []      # (name, argument) of every watch call, in order
        self._fToAnnounce = {}     # changes whose announcement did not reach every handler
        self._fPollFailure = None  # (type, text) of the failure of the last poll, once logged
        self._fPollTag = None
        if poll_interval_ms:
            from screenkit import widgetglue
            self._fPollTag = widgetglue.timeout_add(poll_interval_ms, self._CB_Poll)

    def AddFileLocToWatch(self, loc):
        asked, _gCallbackTimes.fJustAsked = _gCallbackTimes.fJustAsked, None
        _gCallbackTimes.fJustRead = None
        self.fCalls.append(('AddFileLocToWatch', loc))
        self._fWatched[loc] = self._fWatched.get(loc, 0) + 1
        if loc not in self._fTimes:
            self._fTimes[loc] = asked[1] if asked is not None and asked[0] is loc else _StatTime(loc)

    def RemoveLocToWatch(self, loc):
        _gCallbackTimes.fJustAsked = _gCallbackTimes.fJustRead = None
        self.fCalls.append(('RemoveLocToWatch', loc))
        self._Unwatch(loc)

    def RemoveFileLocsToWatch(self, locs):
        _gCallbackTimes.fJustAsked = _gCallbackTimes.fJustRead = None
        self.fCalls.append(('RemoveFileLocsToWatch', list(locs)))
        for loc in locs:
            self._Unwatch(loc)

    def _Unwatch(self, loc):
        n = self._fWatched.get(loc, 0) - 1
        if n > 0:
            self._fWatched[loc] = n
        else:
            self._fWatched.pop(loc, None)
            self._fTimes.pop(loc, None)

    def IsWatched(self, loc):
        _gCallbackTimes.fJustAsked = _gCallbackTimes.fJustRead = None
        return loc in self._fWatched

    def GetLastModTimes(self, locs, flag=True):
        state = _gCallbackTimes
        state.fJustAsked = None
        just_read, state.fJustRead = state.fJustRead, None
        times = []
        for loc in locs:
            times.append(_StatTime(loc, just_read))
        if len(times) == 1:
            state.fJustAsked = (loc, times[0])
        return times

    def CheckForChanges(self):
        """Stats the watched files; emits "external-files-changed" for those
        whose time changed. Returns the changes. When a handler raises, the
        changes are announced again with the next check (the handlers after
        it never heard of them), from the time first announced."""
        _gCallbackTimes.fJustAsked = _gCallbackTimes.fJustRead = None
        changes = self._fToAnnounce
        self._fToAnnounce = {}
        for loc in list(self._fWatched):
            old = self._fTimes.get(loc, 0)
            new = _StatTime(loc)
            if new != old:
                self._fTimes[loc] = new
                if loc in changes:
                    old = changes[loc][0]
                changes[loc] = (old, new if new else -1)
        if changes:
            self._fToAnnounce = changes
            self.emit('external-files-changed', self, changes)
            self._fToAnnounce = {}
        return changes

    def _CB_Poll(self):
        if self.destroyed():
            return False
        try:
            self.CheckForChanges()
        except Exception as exc:
            # A failure (a handler of the announcement that raised) passes
            # with its poll: the polls go on, or files changed on disk would
            # never be noticed again in this session. Logged once for as long
            # as it repeats.
            failure = (type(exc), str(exc))
            if failure != self._fPollFailure:
                dlog.LogException('Watched files: a check for changes on disk failed; the checks go on')
            self._fPollFailure = failure
        else:
            self._fPollFailure = None
        return True

    def _destroy_impl(self):
        if self._fPollTag is not None:
            from screenkit import widgetglue
            widgetglue.timeout_remove(self._fPollTag)
            self._fPollTag = None


def _FileExists(loc):
    path = getattr(loc, 'fPathname', None)
    if path is None:
        url = loc.fUrl
        path = url[len('file://'):] if url.startswith('file://') else url
    return os.path.isfile(path)


class CCacheManager(object):
    def __init__(self, deferred_analyses=False):
        self._fBuffers = {}
        self.fDeferredAnalyses = deferred_analyses
        self._fAnalyses = {}
        # Word counts handed over by private span caches (loc -> dicts), and
        # those handed over to be counted when first read (loc -> callable).
        self._fSavedWords = {}
        self._fWordsToCount = {}

    def GetAnalysis(self, loc, create=False):
        ana = self._fAnalyses.get(loc)
        if ana is not None and not ana.fEthereal:
            return ana
        if not create or not _FileExists(loc):
            return None
        # Python analyses are made only for the files the host counts as
        # Python source.
        from tervan import utils
        if not utils.IsPythonSource(loc):
            return None
        from tervan import analysis
        ana = analysis.CTervanAnalysis(loc, self, self.fDeferredAnalyses)
        self._fAnalyses[loc] = ana
        return ana

    def DropAnalysis(self, loc):
        """Gives up the analysis of a file (it emits "etherealized")."""
        ana = self._fAnalyses.pop(loc, None)
        if ana is not None:
            ana.Etherealize()
            ana.destroy()

    @property
    def fSavedWords(self):
        """Word counts handed over by private span caches (loc -> dicts)."""
        saved = self._fSavedWords
        pending = self._fWordsToCount
        while pending:
            loc = next(iter(pending))
            saved[loc] = pending[loc]()
            del pending[loc]
        return saved

    @fSavedWords.setter
    def fSavedWords(self, value):
        # the words given before went into the dict being replaced
        self._fWordsToCount = {}
        self._fSavedWords = value

    def SaveWords(self, loc, word_dicts):
        self.fSavedWords[loc] = word_dicts

    def SaveWordsLater(self, loc, count):
        """SaveWords(loc, count()), with count called when the words are
        first read (the entries come in the order SaveWords would have
        given them)."""
        self._fWordsToCount[loc] = count

    def OpenBuffer(self, loc):
        buf = self._fBuffers.get(loc)
        if buf is None:
            buf = self._fBuffers[loc] = CSavable(loc)
        return buf

    def CloseBuffer(self, loc):
        buf = self._fBuffers.pop(loc, None)
        if buf is not None:
            buf.destroy()

    def DoesCacheBufferExist(self, loc, flag=True):
        return self._fBuffers.get(loc)

    def _ClearEOLBlindCacheAndScans(self):
        """Forgets the analyses of files that no buffer holds, so that they
        are made again from the files when next asked for."""
        for loc in [l for l in self._fAnalyses if l not in self._fBuffers]:
            self.DropAnalysis(loc)


def InstallFileManagers(poll_interval_ms=1000):
    """Makes a new savable manager and cache manager the host's ones and
    returns them."""
    smgr = CSavableManager(poll_interval_ms)
    cmgr = CCacheManager()
    singleton.SetSingleton('fSavableMgr', smgr)
    singleton.SetSingleton('fCacheMgr', cmgr)
    return smgr, cmgr
