"""The host's per-file cache of statement spans.

`CStmtSpanCache` keeps the statement spans of one file's text in file order,
split by the host's logical-line splitter (comments and blank lines kept),
together with the change finder and the scope body store of module
`tervan.blocktextstore` over that very list. The finder names every span
(scope name, indexed local name of class and def spans); the store answers
def spans and bodies of scopes.

On `SetText` the cache splits the new text, keeps the spans that did not
change at the start and at the end of the file as the same objects (the
trailing ones renumbered), replaces the others in place (the removed ones
moved to the line where the kept ones go on), lets the finder name what
changed, adds the definitions whose decorators changed, and clears the
store's entries for every scope reported, and its bodies with comments.

The cache of a file on disk, `CStmtSpanCache(cache_mgr, loc, 300)`, starts
empty and reads the file on `Update()` (or, in deferred mode, in a main-loop
idle call that `Update()` schedules). Every load and every `SetText` emits
"modified" with (cache, delta), where `delta.added` and `delta.removed` are
the spans put in and taken out. `fMatchedDiskMTime` is the modification time
of the file content the spans were built from (0 for a file that does not
exist, -1.0 once the buffer was edited with `SetText`). `fFutureFeatures`
holds the names the file imports from __future__ at its top; an edit that
changes those that change how 2.x code reads (print_function,
unicode_literals) keeps no span.
"""

import functools
import io
import os
import re
import stat
import tokenize

from vornbase import destroyable
from vornbase import dlog

import tervan._quickreach as _quickreach
import tervan.blocktextstore as _bts
import tervan.stmtspan as _stmtspan
from screenkit import widgetglue as _widgetglue
from vornutils import savable as _savable


def _FileBytes(text):
    """The bytes of a text that holds lone surrogates: those of a file that
    is no UTF-8 as the host's buffers read it (`surrogateescape`) are its
    bytes again; any other is kept as the interpreter stores it."""
    try:
        return text.encode('utf-8', 'surrogateescape')
    except UnicodeEncodeError:
        return text.encode('utf-8', 'surrogatepass')


_kLineEnd = re.compile(rb'\r\n|\r|\n')


def _FirstLines(data, count):
    """The first `count` lines of `data` (fewer when it holds fewer), each
    with its end: lines end at "\r\n", "\r" or "\n", as the interpreter
    reads a source file."""
    lines = []
    start = 0
    while len(lines) < count and start < len(data):
        m = _kLineEnd.search(data, start)
        end = m.end() if m else len(data)
        lines.append(data[start:end])
        start = end
    return lines


def _SourceBytes(data):
    """A source file's bytes as the UTF-8 text the splitter reads: a file
    whose coding declaration (a `coding:` comment on one of its first two
    lines) names another encoding is decoded with it, as the interpreter
    reads it. Anything else, or a file that its declared encoding does not
    decode, is kept as it is."""
    if data.isascii():
        return data
    head = _FirstLines(data, 2)
    if not any(b'coding' in line for line in head):
        return data
    lines = iter(head)
    try:
        encoding = tokenize.detect_encoding(lambda: next(lines, b''))[0]
    except (SyntaxError, LookupError):
        return data
    if encoding in ('utf-8', 'utf-8-sig'):
        return data
    try:
        return data.decode(encoding).encode('utf-8')
    except (UnicodeError, LookupError):
        return data


def _SplitText(text, first_lineno):
    """The statement spans of `text` (str or bytes)."""
    try:
        return _stmtspan.LogicalsForText(text, first_lineno)
    except UnicodeEncodeError:
        if text.__class__ is not str:
            raise
        return _stmtspan.LogicalsForText(_FileBytes(text), first_lineno)


# The splitter of _SplitFileText (it holds its options only), made once by
# the splitter module it is kept with: (module, parser).
_gFileParser = (None, None)


def _SplitFileText(text):
    """The statement spans of a file's text, lines numbered from 0: comment
    lines are kept, blank lines are not (a blank line has no indentation of
    its own). A file's bytes are read in the encoding it declares."""
    global _gFileParser
    if isinstance(text, bytes):
        text = _SourceBytes(text)
        # LogicalsForText's split, with the splitter leaving out the blank
        # lines (a line without tokens is not even made).
        splitter = _stmtspan._stmtspan
        made_by, parser = _gFileParser
        if made_by is not splitter:
            parser = splitter.CreateStmtSpanParser(
                copy_strings=True, skip_whitespace_lines=False, remove_comments=False, skip_blank_lines=True)
            _gFileParser = (splitter, parser)
        try:
            return parser.GetStmtSpanList(io.BytesIO(text).readline, 0)
        except ValueError:
            return []
    blank = _stmtspan.kBlankLine
    try:
        spans = _stmtspan.LogicalsForText(text, 0)
    except UnicodeEncodeError:
        if text.__class__ is not str:
            raise
        return _SplitFileText(_FileBytes(text))
    return [s for s in spans if s.fType != blank]


class _CWordCounts(object):
    """The (code, string, comment) word counts of a list of spans, counted
    at the first call: `spans` gives the list then (the spans made again
    from the text the cache made its spans from). Every call returns the
    same three dicts."""

    __slots__ = ('_fSpans', '_fDicts')

    def __init__(self, spans):
        self._fSpans = spans
        self._fDicts = None

    def __call__(self):
        if self._fDicts is None:
            dicts = ({}, {}, {})
            _stmtspan._stmtspan.UpdateWordDictsOfSpans(self._fSpans(), 1, *dicts)
            self._fDicts = dicts
            self._fSpans = None
        return self._fDicts


def _DiskTime(path):
    """Modification time of the file at `path`, as `_DiskState` reads it: 0
    when it does not exist, is no regular file or may not be read."""
    try:
        st = os.stat(path)
    except OSError:
        return 0
    return st.st_mtime if stat.S_ISREG(st.st_mode) and os.access(path, os.R_OK) else 0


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


# The __future__ features that change how the statements of 2.x code read
# (print as a name, string literals as unicode).
_kReadingFeatures = frozenset(('print_function', 'unicode_literals'))


def _FutureFeatures(spans):
    """The names a module imports from __future__ (a frozenset): those of
    the from-imports of __future__ it begins with, after comments and a
    docstring, as the interpreter takes them. An import of __future__
    further down is an error there, and counts for nothing."""
    features = set()
    whitespace = _stmtspan.IsWhitespaceLogical
    seen_statement = False
    for span in spans:
        if whitespace(span):
            continue
        toks = span.fToks
        if not seen_statement and span.fType == _stmtspan.kStringExpression:
            seen_statement = True
            continue
        seen_statement = True
        if toks[:3] != ('from', '__future__', 'import'):
            break
        skip = False
        for tok in toks[3:]:
            if tok == ';':
                # A statement after it on the line ends the imports.
                return frozenset(features)
            if skip:
                skip = False
            elif tok == 'as':
                skip = True
            elif tok not in ('(', ')', ','):
                features.add(tok)
    return frozenset(features)


def _IsDecorator(span):
    toks = span.fToks
    return bool(toks) and toks[0] == '@'


class CSpanDelta(object):
    """What changed in a load or an edit: the spans put in and taken out."""

    __slots__ = ('added', 'removed')

    def __init__(self, added, removed):
        self.added = added
        self.removed = removed

    def __repr__(self):
        return '<CSpanDelta +%d -%d>' % (len(self.added), len(self.removed))


def _PathOf(loc):
    path = getattr(loc, 'fPathname', None)
    if path is None:
        url = loc.fUrl
        path = url[len('file://'):] if url.startswith('file://') else url
    return path


class CStmtSpanCache(destroyable.CDestroyable):
    """The statement spans of one file, with their change finder and scope
    body store.

    CStmtSpanCache(text, first_lineno=0): over a text (str or bytes);
    `first_lineno` is the number given to its first line.

    CStmtSpanCache(cache_mgr, loc, size, deferred=False): over the file at
    `loc`, read by `Update()`; lines are numbered from 0. `size` is passed
    by the callers and not used here.
    """

    kSignals = ('modified',)

    def __init__(self, *args, **kwargs):
        destroyable.CDestroyable.__init__(self)
        self.fCacheMgr = None
        self.fLocation = None
        self.fAnalysis = None
        self.fMatchedDiskMTime = None
        self._fSavedWords = None
        self._fText = None    # the text the spans were made from (None: no text yet)
        self._fDeferred = False
        self._fLoaded = False
        self._fIdleId = None
        self._fLoadRetryDelay = 0.0   # wait (s) before a deferred load that failed is tried again
        if 'text' in kwargs or (args and isinstance(args[0], (str, bytes))):
            self._InitWithText(*args, **kwargs)
        else:
            self._InitForFile(*args, **kwargs)

    def _InitWithText(self, text, first_lineno=0):
        self._fFirstLineno = first_lineno
        self._fLogicalList = _SplitText(text, first_lineno)
        self._fText = text
        self.fFutureFeatures = _FutureFeatures(self._fLogicalList)
        self._fChangeFinder = _bts.CChangeFinder(self._fLogicalList)
        self._fBlockTextStore = _bts.CBlockTextStore(self._fLogicalList)
        # The first read names every span (whole-list path).
        self.fLastChanges = self._fChangeFinder.FindChanges(list(self._fLogicalList), [])
        self._fLoaded = True

    def _InitForFile(self, cache_mgr, loc, size=300, deferred=False):
        self.fCacheMgr = cache_mgr
        self.fLocation = loc
        self._fSize = size
        self._fDeferred = bool(deferred)
        self._fFirstLineno = 0
        self._fLogicalList = []
        self.fFutureFeatures = frozenset()
        self._fChangeFinder = _bts.CChangeFinder(self._fLogicalList)
        self._fBlockTextStore = _bts.CBlockTextStore(self._fLogicalList)
        self.fLastChanges = (set(), set(), set())

    # -- the file on disk ----------------------------------------------------

    def _DiskState(self):
        """(content bytes, modification time) of the file; (b'', 0) when it
        does not exist, is no regular file (a directory, a pipe: nothing to
        read, and reading a pipe would wait for a writer) or cannot be
        opened for reading (not allowed, a loop of symbolic links, a name
        too long), as `_DiskTime` tells."""
        loc = self.fLocation
        path = getattr(loc, 'fPathname', None)
        if path is None:
            path = _PathOf(loc)
        try:
            fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError:
            return b'', 0
        try:
            st = os.fstat(fd)
            if not stat.S_ISREG(st.st_mode):
                return b'', 0
            # Read straight from the descriptor (a buffered file object costs
            # five more system calls per file): one read of the size the file
            # has plus one byte gives the whole content when it comes back
            # with that size; otherwise (the file changed meanwhile, or a read
            # was cut short) the reads go on to the end of the file.
            data = os.read(fd, st.st_size + 1)
            if len(data) != st.st_size:
                parts = [data]
                while True:
                    more = os.read(fd, 65536)
                    if not more:
                        break
                    parts.append(more)
                data = b''.join(parts)
            # The info cache asks the savable manager for this file's time
            # next: it takes it from this stat.
            _savable.NoteFileRead(path, st)
            return data, st.st_mtime
        finally:
            os.close(fd)

    def _Load(self):
        data, mtime = self._DiskState()
        # Set before "modified" goes out: its handlers read the time of the
        # content they are told about.
        self.fMatchedDiskMTime = mtime
        self._fLoaded = True
        self._ReplaceText(data)

    def Update(self):
        """True when the spans are in memory and current. A file changed on
        disk (and not edited here) is read again, and so is a file whose
        edits here were saved or reverted since (its buffer is no longer
        modified: the file on disk holds the text)."""
        if self._fChangeFinder is None:
            raise RuntimeError('CStmtSpanCache used after destroy')
        if self.fLocation is None:
            return True
        if self._fLoaded:
            if self.fMatchedDiskMTime == -1.0:
                if not self._EditsSavedOrReverted():
                    return True
            elif _DiskTime(_PathOf(self.fLocation)) == self.fMatchedDiskMTime:
                return True
        if self._fDeferred:
            if self._fIdleId is None:
                self._fIdleId = _widgetglue.idle_add_while_alive(self._CB_DeferredLoad, self)
            return False
        self._Load()
        return True

    def _EditsSavedOrReverted(self):
        """True when the file has a buffer that is not modified: the text
        edited here was saved (or thrown away by a revert). Without a buffer
        the edits stay."""
        find = getattr(self.fCacheMgr, 'DoesCacheBufferExist', None)
        buf = find(self.fLocation, True) if find is not None else None
        return buf is not None and not buf.IsModified()

    def _CB_DeferredLoad(self):
        self._fIdleId = None
        if self._fChangeFinder is None:
            return False
        try:
            self._Load()
        except Exception:
            # The file could not be read this time (an I/O error, no memory).
            # Whoever got False from Update() waits for "modified": the load
            # is tried again, 1 s later and twice as long after each further
            # failure (at most a minute), and logged at its first failure.
            if not self._fLoadRetryDelay:
                dlog.LogException('Statement spans of %s: the file could not be read; trying again'
                                  % getattr(self.fLocation, 'fUrl', self.fLocation))
            self._fLoadRetryDelay = min(self._fLoadRetryDelay * 2 or 1.0, 60.0)
            self._fIdleId = _widgetglue.timeout_add_while_alive(int(self._fLoadRetryDelay * 1000),
                                                                self._CB_DeferredLoad, self)
        else:
            self._fLoadRetryDelay = 0.0
        return False

    def SaveWordsToDb(self):
        """Hands the code, string and comment word counts of the file's spans
        to the cache manager (kept on the cache, `fSavedWords`, when the
        manager takes none). Nothing reads them while files are scanned: a
        manager that takes them to be counted later (`SaveWordsLater`) gets
        them counted when they are first read, from spans made again from
        the text the cache made its spans from, which hold the same words."""
        if self._fText is None:
            spans = self._fLogicalList    # no text read: no spans
            words = _CWordCounts(lambda: spans)
        elif self.fLocation is None:
            words = _CWordCounts(functools.partial(_SplitText, self._fText, self._fFirstLineno))
        else:
            words = _CWordCounts(functools.partial(_SplitFileText, self._fText))
        self._fSavedWords = words
        later = getattr(self.fCacheMgr, 'SaveWordsLater', None)
        if later is not None:
            later(self.fLocation, words)
            return
        save = getattr(self.fCacheMgr, 'SaveWords', None)
        if save is not None:
            save(self.fLocation, words())

    @property
    def fSavedWords(self):
        """The (code, string, comment) word dicts of the last SaveWordsToDb,
        or None."""
        words = self._fSavedWords
        return words() if isinstance(words, _CWordCounts) else words

    @fSavedWords.setter
    def fSavedWords(self, value):
        self._fSavedWords = value

    def _IndexForLineno(self, lineno):
        """The index of the span that begins at `lineno` (as the tokenizer
        module's IndexForLineno finds it)."""
        return _quickreach.IndexForLineno(self._fLogicalList, lineno)

    def _destroy_impl(self):
        for obj in (self._fChangeFinder, self._fBlockTextStore):
            if obj is not None:
                obj.destroy()
        self._fChangeFinder = None
        self._fBlockTextStore = None

    # -- content -------------------------------------------------------------

    def SetText(self, new_text):
        """Replaces the file's content (the buffer now differs from the disk:
        `fMatchedDiskMTime` -1.0 for a file's cache); returns the finder's
        (contents, class, function) change sets."""
        if self._fChangeFinder is None:
            raise RuntimeError('CStmtSpanCache used after destroy')
        if self.fLocation is not None:
            self.fMatchedDiskMTime = -1.0
            self._fLoaded = True
            # A deferred read of the file still to come would put the
            # file's text back over this one.
            if self._fIdleId is not None:
                _widgetglue.idle_remove(self._fIdleId)
                self._fIdleId = None
                self._fLoadRetryDelay = 0.0
        changes = self._ReplaceText(new_text)
        if self.fLocation is not None:
            names = set()
            for part in changes:
                names.update(part)
            if self.fAnalysis is not None and names:
                self.fAnalysis.ScopeLogicalsModified(names)
        return changes

    def _ReplaceText(self, new_text):
        old = self._fLogicalList
        if self.fLocation is None:
            new = _SplitText(new_text, self._fFirstLineno)
        else:
            new = _SplitFileText(new_text)
        self._fText = new_text
        # Some __future__ features change how every statement of the file
        # reads: when they change, no span is kept.
        features = _FutureFeatures(new)
        keep = features & _kReadingFeatures == self.fFutureFeatures & _kReadingFeatures
        self.fFutureFeatures = features
        if not old:
            # No spans before (a file's first load): every span is new.
            added = new
            removed = []
            old.extend(new)
            lead = None
        else:
            n_old = len(old)
            n_new = len(new)
            lead = 0
            limit = min(n_old, n_new) if keep else 0
            while (lead < limit and old[lead].fFirstLine == new[lead].fFirstLine
                   and _SameContent(old[lead], new[lead])):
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
            # The finder looks the removed spans up by their first line in
            # the edited list, to check again the span that now stands where
            # they stood. Their lines are those of the old text: past a
            # deletion of more lines than the removed spans cover (blank
            # lines have no span), they name a span further down, and the
            # one that follows the edit kept the scope it had (the body of a
            # def whose def line was deleted with the blank lines above it
            # stayed in that def). They go to the line of that span.
            if removed:
                if trail:
                    where = new[n_new - trail].fFirstLine
                else:
                    last = new[-1] if new else None
                    where = last.fFirstLine + max(last.fLineCount, 1) if last is not None else 0
                for sp in removed:
                    if sp.fFirstLine != where:
                        sp.SetLineRange(where, sp.fLineCount)
        changes = self._fChangeFinder.FindChanges(added, removed)
        if lead is not None:
            self._AddDecoratedDefs(changes[0], added, removed, lead)
        self._ClearScopes(changes, added, removed)
        self.fLastChanges = changes
        self.emit('modified', self, CSpanDelta(added, removed))
        return changes

    def _AddDecoratedDefs(self, contents, added, removed, first):
        """Adds to `contents` the full name of every definition whose
        decorator lines came or went (the spans from `first` on are the
        added ones): the finder reports a decorator span for the scope that
        holds it, while the definition's own scan reads its decorators."""
        spans = self._fLogicalList
        end = first + len(added)
        starts = [first + i + 1 for i, sp in enumerate(added) if _IsDecorator(sp)]
        if any(_IsDecorator(sp) for sp in removed):
            starts.append(end)
        if added or removed:
            # An edit right under decorators: they go to another definition.
            i = first - 1
            while i >= 0 and _stmtspan.IsWhitespaceLogical(spans[i]):
                i -= 1
            if i >= 0 and _IsDecorator(spans[i]):
                starts += [first, end]
        for i in starts:
            while i < len(spans) and (_IsDecorator(spans[i]) or _stmtspan.IsWhitespaceLogical(spans[i])):
                i += 1
            if i < len(spans) and _stmtspan.IsScopeStartLogical(spans[i]):
                contents.add(_bts.GetFullNameForScopeDef(spans[i]))

    def _ClearScopes(self, changes, added=(), removed=()):
        store = self._fBlockTextStore
        if (type(store._fBlockTextStore) is dict and not store._fBlockTextStore
                and type(store._fScopeBodyWithCommentsCache) is dict and not store._fScopeBodyWithCommentsCache
                and type(store._fScopeDefCache) is dict and not store._fScopeDefCache):
            # Nothing cached (a file's first load): nothing to drop.
            return
        names = set()
        for s in changes:
            names.update(s)
        # A body with comments holds the comments and blank lines of the
        # scopes nested in it too, and those after its last statement up to
        # the next statement out of it, while the finder reports a comment
        # for the one scope it names: a comment that came or went, or one
        # that a statement put in or taken out before it moved into or out
        # of such a range, changes bodies the finder does not report. Every
        # body with comments goes at each edit (no scanner asks for them).
        with_comments = store._fScopeBodyWithCommentsCache
        if with_comments and (added or removed):
            names.update(with_comments)
        if names:
            self._fBlockTextStore.Clear(list(names))

    # -- queries -------------------------------------------------------------

    def GetBodyOfScope(self, scope_name, include_comments=False):
        return self._fBlockTextStore.GetBodyOfScope(scope_name, include_comments)

    def GetScopeDef(self, scope_name):
        return self._fBlockTextStore.GetScopeDef(scope_name)

    def GetFullNameForScopeDef(self, logical):
        return _bts.GetFullNameForScopeDef(logical)
