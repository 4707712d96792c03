"""Text helpers of the engine's host side, shared by the analysis modules,
and the lookup of a file's analysis object."""

import singleton
import tervan.stmtspan as _stmtspan
from tervan.namefacts import ObjectForStringLiteral  # noqa: F401  (parses the literal, never evaluates)


def GetLogicalsFromText(text):
    """The statement spans of `text` (str or bytes), split by the host's
    logical-line splitter with comments and blank lines kept.

    Rows count from 0 at the text's first row and token columns are UTF-8
    byte offsets on their row, leading blanks included, so a one-line hint
    with leading blanks gives one span whose positions are byte offsets into
    the hint text."""
    return _stmtspan.LogicalsForText(text, 0)


def GetAnalysisForLoc(loc):
    """The analysis object of the file at `loc` (made when needed), or None
    when the host has no cache manager or the file does not exist."""
    mgr = singleton.GetSingletons().fCacheMgr
    if mgr is None:
        return None
    return mgr.GetAnalysis(loc, create=True)


_kPythonSuffixes = ('.py', '.pyw', '.pyi', '.pi')


def IsPythonSource(loc):
    """Whether the host counts the file at `loc` as Python source: by its
    name, else by a first line that runs a Python interpreter."""
    url = getattr(loc, 'fUrl', None)
    if not isinstance(url, str):
        return False
    if url.lower().endswith(_kPythonSuffixes):
        return True
    path = getattr(loc, 'fPathname', None)
    if path is None:
        return False
    try:
        with open(path, 'rb') as f:
            first = f.readline(256)
    except (OSError, ValueError):
        return False
    return first.startswith(b'#!') and b'python' in first
