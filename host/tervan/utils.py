"""Text helpers of the engine's host side, shared by the analysis modules,
and the lookup of a file's analysis object."""

import singleton
import tervan.stmtspan as _stmtspan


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
