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
An edit of a text (a str) is split only around the change: from the start
of the span that holds its first character (where nothing is open) to the
first span start after it from which the rest is the old text, seen the
same way; the spans kept, put in and taken out are those the whole new
text's spans give.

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

import collections
import functools
import io
import itertools
import operator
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


def _SameContent(old, new, shift=0):
    """True when two spans hold the same statement at the same indentation,
    `old` moved `shift` lines down (the first lines of the two are known to
    match then).

    A span with nested spans (f-string fields, type comments) counts as the
    same only on the same first line, as its nested spans carry absolute line
    numbers."""
    if old.fToks != new.fToks or old.fType != new.fType:
        return False
    if old.fIndentLevel != new.fIndentLevel or old.fLineCount != new.fLineCount:
        return False
    if old.fLineText != new.fLineText:
        return False
    if old._fEmbeddedExpInfo is not None and old.fFirstLine != new.fFirstLine + shift:
        return False
    return True


# -- where an edit lies in a text ----------------------------------------------
# Rows end at "\n", "\r\n" or a lone "\r", as the splitter reads them. `cr`
# tells whether the text holds a "\r" at all (without one a row ends at "\n"
# only). Offsets are those of the str.

_kCompareStep = 1 << 17

_kNestedOf = operator.attrgetter('_fEmbeddedExpInfo')
_kSetLineRangeOf = operator.attrgetter('SetLineRange')
_kFirstLineOf = operator.attrgetter('fFirstLine')
_kLineCountOf = operator.attrgetter('fLineCount')


def _CommonPrefixLen(a, b):
    """The length of the longest common prefix of two strs."""
    n = min(len(a), len(b))
    i = 0
    while i < n:
        j = min(n, i + _kCompareStep)
        if a.startswith(b[i:j], i):
            i = j
            continue
        lo, hi = i, j    # a[:lo] == b[:lo]; a[lo:hi] != b[lo:hi]
        while hi - lo > 1:
            mid = (lo + hi) // 2
            if a.startswith(b[lo:mid], lo):
                lo = mid
            else:
                hi = mid
        return lo
    return n


def _CommonSuffixLen(a, b, limit):
    """The length of the longest common suffix of two strs, at most `limit`."""
    na, nb = len(a), len(b)
    i = 0
    while i < limit:
        j = min(limit, i + _kCompareStep)
        if a.endswith(b[nb - j:nb - i], 0, na - i):
            i = j
            continue
        lo, hi = i, j    # the last lo chars match; those of [hi-lo] more do not
        while hi - lo > 1:
            mid = (lo + hi) // 2
            if a.endswith(b[nb - mid:nb - lo], 0, na - lo):
                lo = mid
            else:
                hi = mid
        return lo
    return limit


def _RowStartsIn(text, a, b, cr):
    """How many rows begin at an offset p with a < p <= b."""
    n = text.count('\n', a, b)
    if cr:
        n += text.count('\r', a, b) - text.count('\r\n', a, b + 1)
    return n


def _RowStartAt(text, q, cr):
    """The offset where the row holding offset `q` begins."""
    i = text.rfind('\n', 0, q)
    if cr:
        j = text.rfind('\r', 0, q)
        # the "\r" of a "\r\n" whose "\n" is at q ends no row
        while j > i and j + 1 < len(text) and text[j + 1] == '\n':
            j = text.rfind('\r', 0, j)
        i = max(i, j)
    return i + 1


def _NextRowStart(text, q, cr):
    """The offset of the first row that begins after offset `q` (the length
    of the text when none does)."""
    i = text.find('\n', q)
    if cr:
        j = text.find('\r', q)
        if j != -1 and (i == -1 or j < i):
            i = j + 1 if text.startswith('\n', j + 1) else j
    return len(text) if i == -1 else i + 1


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
        # That text is a str the splitter reads as it is (no lone surrogates,
        # no NUL): an edit of it may be split from where it begins. `_fTextHasCR`:
        # it holds a "\r".
        self._fPlainText = False
        self._fTextHasCR = False
        self._fRowMark = (0, 0)    # (offset, row) of a row start of that text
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
        self._NoteText(text)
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

    def _NoteText(self, text):
        """Notes what an edit of `text` (the text the spans are now made
        from) needs to know of it."""
        plain = text.__class__ is str and '\0' not in text
        if plain and not text.isascii():
            try:
                text.encode('utf-8')
            except UnicodeEncodeError:
                plain = False
        self._fPlainText = plain
        self._fTextHasCR = plain and '\r' in text
        self._fRowMark = (0, 0)

    def _SplitRows(self, text, start, end, first_row):
        """The spans of the rows of text[start:end] (blank lines too), its
        first row numbered `first_row` from the text's first."""
        if start or end < len(text):
            text = text[start:end]
        return _stmtspan.LogicalsForText(text, self._fFirstLineno + first_row)

    def _KeptSpans(self, spans):
        if self.fLocation is None:
            return spans
        blank = _stmtspan.kBlankLine
        return [s for s in spans if s.fType != blank]

    def _SplitEdit(self, new_text):
        """The spans of `new_text` told as an edit of the text the spans were
        made from, split from the last row before the first changed character
        where the splitter starts afresh (nothing open there: every row that
        begins a statement span is such a row) up to the first such row after
        the change from which the text is the old one: (k, mid, j, shift,
        tail_at, tail_row, mark), for the spans old[:k] + mid + old[j:] (the
        latter `shift` lines further down; tail_at and tail_row are the
        offset and the row where they begin in the new text; mark, the
        offset and row of the row the split began at). None when the whole
        text is to be split."""
        old = self._fLogicalList
        old_text = self._fText
        if not old or not self._fPlainText or new_text.__class__ is not str:
            return None
        n_o, n_n = len(old_text), len(new_text)
        c = _CommonPrefixLen(old_text, new_text)
        e = _CommonSuffixLen(old_text, new_text, min(n_o, n_n) - c)
        end_o = n_o - e
        changed = new_text[c:n_n - e]
        if '\0' in changed:
            return None
        if not changed.isascii():
            try:
                changed.encode('utf-8')
            except UnicodeEncodeError:
                return None
        cr = self._fTextHasCR or '\r' in changed
        base = self._fFirstLineno
        # The row of the first changed character (of the one before it after
        # a "\r": a "\n" put after it joins the two rows).
        q = c - 1 if c and old_text[c - 1] == '\r' else c
        # rows counted from the row of the last edit (typing goes on there)
        mark, mark_row = self._fRowMark
        if q >= mark:
            row = mark_row + _RowStartsIn(old_text, mark, q, cr)
        else:
            row = mark_row - _RowStartsIn(old_text, q, mark, cr)
        start = _RowStartAt(old_text, q, cr)
        k = _quickreach.IndexForLineno(old, base + row)
        if k == len(old):
            # after the last span: from that one (it may have ended with the
            # text, open)
            k -= 1
        # A span left open (by a statement keyword that begins the next
        # row inside brackets, say) may have ended for what follows it.
        while k > 0 and old[k - 1].fIncomplete:
            k -= 1
        if old[k].fFirstLine <= base + row:
            # within a span of several rows: from its first
            while row > old[k].fFirstLine - base:
                start = _RowStartAt(old_text, start - 1, cr)
                row -= 1
        if start and new_text.startswith('\ufeff', start):
            return None    # (read as a byte-order mark at the start of a text)
        # The first row after the change (its line break too) and the rows
        # after it: the same in both texts, `shift` rows further down in the
        # new one.
        after = _NextRowStart(old_text, end_o, cr) if end_o < n_o else n_o
        offset = n_n - n_o
        after_row = row + _RowStartsIn(old_text, start, after, cr)
        shift = row + _RowStartsIn(new_text, start, after + offset, cr) - after_row
        j0 = _quickreach.IndexForLineno(old, base + after_row)
        if j0 < len(old) and old[j0].fFirstLine < base + after_row:
            j0 += 1
        # Split up to a few spans after the change, further when the edit
        # left something open there.
        end, end_row = after, after_row
        for more in (8, 256, None):
            jw = j0 + more if more is not None else len(old)
            if jw < len(old):
                while end_row < old[jw].fFirstLine - base:
                    end = _NextRowStart(old_text, end, cr)
                    end_row += 1
                w = end + offset
            else:
                w = n_n
            spans = self._SplitRows(new_text, start, w, row)
            at = start + (1 if not start and new_text.startswith('\ufeff') else 0)
            at += len(spans[0].fLineText) if spans else 0
            for i in range(1, len(spans)):
                sp = spans[i]
                first = sp.fFirstLine
                if first >= base + after_row + shift and after < n_o and not new_text.startswith('\ufeff', at):
                    # A row where the new text starts afresh, in the part
                    # that is the old one: when the old one started afresh
                    # there too (a span of its own or a blank line begins
                    # there), all that follows is as it was.
                    j = _quickreach.IndexForLineno(old, first - shift)
                    if j == len(old) or old[j].fFirstLine >= first - shift:
                        return (k, self._KeptSpans(spans[:i]), j, shift, at, first - base, (start, row))
                at += len(sp.fLineText)
            if w == n_n:
                return (k, self._KeptSpans(spans), len(old), shift, n_n, None, (start, row))
        return None

    def _ReplaceText(self, new_text):
        edit = self._SplitEdit(new_text)
        if edit is not None:
            changes = self._ReplaceEdited(new_text, edit)
            if changes is not None:
                return changes
        old = self._fLogicalList
        if self.fLocation is None:
            new = _SplitText(new_text, self._fFirstLineno)
        else:
            new = _SplitFileText(new_text)
        self._fText = new_text
        self._NoteText(new_text)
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
                self._MoveRemoved(removed, trail)
        return self._Changed(added, removed, lead)

    def _Changed(self, added, removed, lead):
        """Lets the finder name the spans put in (at `lead`, None on a first
        load) and taken out, drops what the store keeps of the scopes they
        changed and tells of it."""
        changes = self._fChangeFinder.FindChanges(added, removed)
        if lead is not None:
            self._AddDecoratedDefs(changes[0], added, removed, lead)
        self._ClearScopes(changes, added, removed)
        self.fLastChanges = changes
        self.emit('modified', self, CSpanDelta(added, removed))
        return changes

    def _ReplaceEdited(self, new_text, edit):
        """`_ReplaceText` for the spans of an edit (`_SplitEdit`): the same
        spans kept, put in and taken out as when the new text is split whole,
        found without going over the spans that did not move. None (nothing
        changed) when the whole text is to be split after all."""
        k, mid, j_tail, shift, tail_at, tail_row, mark = edit
        old = self._fLogicalList
        n_old = len(old)
        n_mid = len(mid)
        end_mid = k + n_mid
        n_tail = n_old - j_tail
        n_new = end_mid + n_tail
        features = _FutureFeatures(itertools.chain(itertools.islice(old, k), mid,
                                                   itertools.islice(old, j_tail, None)))
        if features & _kReadingFeatures != self.fFutureFeatures & _kReadingFeatures:
            return None
        # The new list is old[:k] + mid + old[j_tail:] moved `shift` lines:
        # the spans before k are the same; compare from there on, as the
        # whole text's spans are compared.
        limit = min(n_old, n_new)
        lead = k
        stop = min(end_mid, limit)
        while (lead < stop and old[lead].fFirstLine == mid[lead - k].fFirstLine
               and _SameContent(old[lead], mid[lead - k])):
            lead += 1
        if lead == end_mid:
            s = j_tail - end_mid
            if not s and not shift:
                lead = limit
            else:
                while (lead < limit and old[lead].fFirstLine == old[lead + s].fFirstLine + shift
                       and _SameContent(old[lead], old[lead + s], shift)):
                    lead += 1
        room = limit - lead
        top = min(n_tail, room)
        if not shift:
            trail = top
        else:
            # a span with nested spans is the same on its first line only
            nested = map(_kNestedOf, itertools.islice(reversed(old), top))
            trail = next(itertools.compress(itertools.count(), map(operator.is_not, nested, itertools.repeat(None))),
                         top)
        if trail == n_tail:
            while trail < room and _SameContent(old[n_old - 1 - trail], mid[n_new - 1 - trail - k]):
                trail += 1
        hi = n_new - trail
        added = mid[lead - k:hi - k] if lead < end_mid else []
        if hi > end_mid:
            # Spans after the split part put in anew: split from there on.
            tail = self._KeptSpans(self._SplitRows(new_text, tail_at, len(new_text), tail_row))
            if len(tail) != n_tail:
                return None
            added += tail[max(lead, end_mid) - end_mid:hi - end_mid]
        self._fText = new_text
        self._fPlainText = True
        self._fTextHasCR = self._fTextHasCR or '\r' in new_text
        self._fRowMark = mark
        self.fFutureFeatures = features
        # The kept trailing spans move to the lines of their new counterparts.
        if trail:
            if shift:
                # (one call a span, over many: each step is the interpreter's own)
                moved = old[max(n_old - trail, j_tail):]
                collections.deque(map(operator.call, map(_kSetLineRangeOf, moved),
                                      map(operator.add, map(_kFirstLineOf, moved), itertools.repeat(shift)),
                                      map(_kLineCountOf, moved)), 0)
            for x in range(n_old - trail, j_tail):
                kept = old[x]
                fresh = mid[x - n_old + n_new - k]
                if kept.fFirstLine != fresh.fFirstLine:
                    kept.SetLineRange(fresh.fFirstLine, fresh.fLineCount)
        removed = old[lead:n_old - trail]
        old[lead:n_old - trail] = added
        if removed:
            self._MoveRemoved(removed, trail)
        return self._Changed(added, removed, lead)

    def _MoveRemoved(self, removed, trail):
        """Moves the removed spans to the line where the `trail` kept
        trailing spans of the edited list begin (to its end when none is)."""
        spans = self._fLogicalList
        n = len(spans)
        last = spans[-1] if spans else None
        end = last.fFirstLine + max(last.fLineCount, 1) if last is not None else 0
        where = code = spans[n - trail].fFirstLine if trail else end
        # The finder looks on from a checked span only when its scope changed:
        # a comment or blank line that keeps its scope after the edit (the
        # blank line under a def line whose "def" was deleted) would leave
        # the statements below in the scope that is gone. The last removed
        # span goes to the first statement that follows the edit.
        i = n - trail
        while i < n and _stmtspan.IsWhitespaceLogical(spans[i]):
            i += 1
        if i > n - trail:
            code = spans[i].fFirstLine if i < n else end
        for k, sp in enumerate(removed):
            line = code if k == len(removed) - 1 else where
            if sp.fFirstLine != line:
                sp.SetLineRange(line, sp.fLineCount)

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
