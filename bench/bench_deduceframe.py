"""Inference-context cycles per second: tervan.deduceframe against plain Python.

One cycle is what an inference operation does for every part it infers:
SubContext (a child context, recycled from the free list), AddScopeSeen (a
pair carried up to the parent) and Done (back to the free list). Measured in
the same run:
  - CInferContext called from Python (method calls through the class);
  - CInferContext called natively through its method table (the way the
    inference modules call it; through the test importer _dfimporter);
  - the same cycle on a Python class with __slots__ that keeps the same 22
    fields and follows the same steps (free list, _Init, walk up the chain).

Run:  python3 bench/bench_deduceframe.py [--cycles N] [--repeat N]
(the build tree must be importable: it is added to sys.path from build/py).
"""
import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.environ.get("TV_PYTREE", os.path.join(os.path.dirname(HERE), "build", "py")))

from tervan import deduceframe as df  # noqa: E402
from tervan import _quickreach as qr  # noqa: E402


_gUnused = []


class PyInferContext(object):
    """The context's fields and the three steps of the cycle, in Python."""

    __slots__ = ('fIncomplete', 'end_time', 'fScopesSeen', 'fTermsLookedFor', 'fMaxTermsToLookFor', 'abandoned',
                 'fParentCtx', 'fScopeStack', 'fWholeExpr', 'fReasonIncomplete', 'fIgnoreCache', 'fDontScan',
                 'fNeedsScan', 'fLog', 'fLoggingEnabled', 'fLoggingPrefix', '_fCurrentSubTerm',
                 '_fCurrentSubTermStepList', '_fResolutionStepList', '_fStartTime', '_fIsolatedCount',
                 '_fIsolatedFromReasons')

    def __init__(self, end_time=-1.0, fTermsLookedFor=(), parent_ctx=None, logger=None, ignore_cache=False,
                 dont_scan=False, max_terms_to_look_for=16, isolated=False, whole_expr=None):
        self._Init(end_time, fTermsLookedFor, parent_ctx, logger, ignore_cache, dont_scan, max_terms_to_look_for,
                   isolated, whole_expr)

    def _Init(self, end_time, fTermsLookedFor, parent_ctx, logger, ignore_cache, dont_scan, max_terms_to_look_for,
              isolated, whole_expr):
        self._fIsolatedCount = 1 if isolated else 0
        self._fIsolatedFromReasons = None
        now = time.time()
        self._fStartTime = now
        if end_time < 0.0:
            end_time = now + 0.5
        self.end_time = end_time
        self.fScopesSeen = set()
        self.fTermsLookedFor = set(fTermsLookedFor)
        if whole_expr is not None:
            self.fTermsLookedFor.add(whole_expr)
        self.fMaxTermsToLookFor = max_terms_to_look_for
        self.abandoned = False
        self.fParentCtx = parent_ctx
        self.fScopeStack = []
        self.fWholeExpr = whole_expr
        self.fIncomplete = False
        self.fReasonIncomplete = None
        self.fIgnoreCache = ignore_cache
        self.fDontScan = dont_scan
        self.fNeedsScan = None
        self.fLog = logger
        self.fLoggingEnabled = logger.fOutputFile is not None
        self.fLoggingPrefix = ''
        self._fCurrentSubTerm = None
        self._fCurrentSubTermStepList = None
        self._fResolutionStepList = []

    def SubContext(self, isolated=False):
        terms = () if isolated else self.fTermsLookedFor
        ctx = _gUnused.pop() if _gUnused else PyInferContext.__new__(PyInferContext)
        ctx._Init(self.end_time, terms, self, self.fLog, self.fIgnoreCache, self.fDontScan, self.fMaxTermsToLookFor,
                  isolated, None)
        if self.fLoggingEnabled:
            ctx.fLoggingPrefix = self.fLoggingPrefix + '  '
        return ctx

    def AddScopeSeen(self, loc, scope_name):
        pair = (loc, scope_name)
        ctx = self
        while ctx is not None:
            seen = ctx.fScopesSeen
            n = len(seen)
            seen.add(pair)
            if len(seen) == n:
                break
            ctx = ctx.fParentCtx

    def Done(self):
        for name in PyInferContext.__slots__:
            setattr(self, name, None)
        self.fIncomplete = self.abandoned = self.fIgnoreCache = self.fDontScan = self.fLoggingEnabled = False
        self.end_time = self._fStartTime = 0.0
        self.fMaxTermsToLookFor = self._fIsolatedCount = 0
        _gUnused.append(self)


def cycles(top, n):
    for i in range(n):
        sub = top.SubContext()
        sub.AddScopeSeen("loc", "f")
        sub.Done()


def best_of(repeat, fn):
    best = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        dt = time.perf_counter() - t0
        best = dt if best is None else min(best, dt)
    return best


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cycles", type=int, default=200000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    n = args.cycles
    logger = qr.CLogger("bench")

    top = df.CInferContext(logger=logger)
    t_native_py = best_of(args.repeat, lambda: cycles(top, n))
    rows = [("CInferContext from Python", t_native_py)]
    try:
        import _dfimporter
    except ImportError:
        _dfimporter = None
    if _dfimporter is not None:
        top2 = df.CInferContext(logger=logger)
        rows.append(("CInferContext native slots", best_of(args.repeat, lambda: _dfimporter.Cycles(top2, n, "loc"))))
    ptop = PyInferContext(logger=logger)
    t_py = best_of(args.repeat, lambda: cycles(ptop, n))
    rows.append(("Python class with __slots__", t_py))

    print("SubContext / AddScopeSeen / Done cycles per second (%d cycles, best of %d):" % (n, args.repeat))
    for name, t in rows:
        print("  %-30s %12.0f /s   %5.2fx the Python class" % (name, n / t, t_py / t))


if __name__ == "__main__":
    main()
