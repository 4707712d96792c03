"""tervan.blockreader: the secondary scanners under code that runs while they
work -- an info cache or engine of Python's own, an override of an
operation, a scope name of a str subclass -- and that constructs or restores
the scanner or its bundle again, dropping what the scanner held. The scanner
keeps working on what it holds, and never reads a dropped object.

Each case runs in a fresh interpreter in which reading a freed object fails
at once: the ASan runtime is preloaded (the interpreter allocating through
malloc) and fills freed blocks, on the plain build as on the sanitizer one."""

import os
import subprocess
import sys
import tempfile

import pytest

from conftest import PYTREE, TESTS, TEST_DIRS


def _AsanRuntime():
    preloaded = os.environ.get('LD_PRELOAD', '')
    if 'libasan' in preloaded:
        return preloaded
    try:
        out = subprocess.run(['gcc', '-print-file-name=libasan.so'], capture_output=True, text=True).stdout.strip()
    except OSError:
        return None
    return out if os.path.isabs(out) and os.path.exists(out) else None


def RunHostile(code, timeout=300):
    env = dict(os.environ)
    env['PYTHONPATH'] = os.pathsep.join([PYTREE, TESTS] + TEST_DIRS + [env.get('PYTHONPATH', '')])
    lib = _AsanRuntime()
    if lib:
        env['LD_PRELOAD'] = lib
        env['PYTHONMALLOC'] = 'malloc'
        opts = [env.get('ASAN_OPTIONS', ''), 'detect_leaks=0', 'allocator_may_return_null=1',
                'max_free_fill_size=65536', 'free_fill_byte=190']
        env['ASAN_OPTIONS'] = ':'.join(o for o in opts if o)
    return subprocess.run([sys.executable, '-c', _PRELUDE + code], capture_output=True, text=True, env=env,
                          timeout=timeout, cwd=tempfile.gettempdir())


def Check(r, expected):
    assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-4000:]
    assert r.stdout.split('\n')[:-1] == expected, r.stdout + r.stderr[-2000:]


_PRELUDE = r'''
import gc, pathlib, sys, tempfile
from secondary_support import MakeWorld, Logger, RecordingCache, DERIVED
from tervan import blockreader as br, deducecore as dc, namefacts as nf
SS = br.CSingleScopeSecondaryScanner
WS = br.CWholeFileSecondaryScanner
Shared = br._CSharedObjectsForSecondaryScanners
FAR = 1e18


def Out(*a):
    print(*a, flush=True)


class Armed(object):
    """Runs `action` at the k-th call of Hit() (no k: never)."""

    def __init__(self):
        self.k, self.count, self.action = None, 0, None

    def Hit(self):
        self.count += 1
        if self.count == self.k:
            self.action()
            gc.collect()


armed = Armed()
'''


# ---------------------------------------------------------------------------
# The scan of a whole file

_WHOLE_WORLD = r'''
class Cache(RecordingCache):
    def GetBlockFact(self, *a):
        if a[1] == 'f|0|':
            armed.Hit()
        return RecordingCache.GetBlockFact(self, *a)

    def ChangeScansDone(self, *a):
        armed.Hit()
        return RecordingCache.ChangeScansDone(self, *a)


w = MakeWorld(pathlib.Path(tempfile.mkdtemp()))
w.mgr.fInfoCache = w.cache = Cache(w.real)
f = w.File('f.py', 'def f(): pass\n')
w.Add(f, '', {'f': b':df|0|()'})
w.Add(f, 'f|0|', {})
'''


@pytest.mark.parametrize('how', ['init', 'setstate'])
def test_whole_scan_keeps_the_bundle_the_info_cache_dropped(how):
    # The info cache, asked for a scope's record and told that the file's
    # scans are done, constructs (or restores) the scanner again, which drops
    # its bundle: the old build read the dropped bundle when it made the scope
    # scanner, and again when it wrote the file to the database.
    code = _WHOLE_WORLD + r'''
for k in (1, 2):
    ws = WS(f, DERIVED, None)
    if %r == 'init':
        armed.action = lambda: ws.__init__(f, DERIVED, None)
    else:
        def Restore():
            state = list(ws.__reduce__()[1][1])
            state[9] = Shared(w.mgr)
            ws.__setstate__(tuple(state))
        armed.action = Restore
    armed.k, armed.count = k, 0
    Out(ws.Scan(FAR))
''' % how
    Check(RunHostile(code), ['finished', 'finished'])


def test_whole_scan_holds_its_queue_while_a_scope_name_is_hashed():
    # A scope name of a str subclass whose hash constructs the scanner again
    # at its k-th call, for every call made: the old build looked the name up
    # in the dropped set of waiting scopes (FilterNeedsScan, Scan) and in the
    # dropped completion counts.
    code = _WHOLE_WORLD + r'''
class Name(str):
    def __hash__(self):
        armed.Hit()
        return str.__hash__(self)

    def __eq__(self, other):
        return str.__eq__(self, other)


total = None
k = 1
while total is None or k <= total:
    ws = WS(f, DERIVED, None)
    armed.action = lambda: ws.__init__(f, DERIVED, None)
    armed.k, armed.count = k, 0
    ws._CWholeFileSecondaryScanner__ScanOneScope(Name('f|0|'), FAR)
    ws.FilterNeedsScan({(f, Name('f|0|'), DERIVED)})
    ws.Scan(FAR)
    if total is None:
        total = armed.count
    k += 1
Out(total > 20)
'''
    Check(RunHostile(code), ['True'])


# ---------------------------------------------------------------------------
# The scan of one scope

_SCOPE_WORLD = r'''
import test_blockreader_secondary_items as T


class Engine(dc.CDeduceCore):
    def Resolve(self, term, ctx=None):
        armed.Hit()
        return dc.CDeduceCore.Resolve(self, term, ctx)


class Cache(RecordingCache):
    pass


for name in ('GetBlockFact', 'GetDiskModTimeUsed', 'AddBlockFactListForSingleScan', 'FinishedWithScans'):
    def Make(base):
        def Call(self, *a):
            armed.Hit()
            return base(self, *a)
        return Call
    setattr(Cache, name, Make(getattr(RecordingCache, name)))


class Scanner(SS):
    def _GetHintFromResolved(self, resolved):
        armed.Hit()
        return SS._GetHintFromResolved(self, resolved)

    def _AddDerivedFor(self, loc):
        armed.Hit()
        return SS._AddDerivedFor(self, loc)


w = MakeWorld(pathlib.Path(tempfile.mkdtemp()), engine_class=Engine)
w.mgr.fInfoCache = w.cache = Cache(w.real)
p = T.Project(w)
T._CallWorld(p)
T._GenericWorld(p, get=b':mM|0|.get|0|(self,k:K)')
m = p.m
p.Add(m, 'f|0|', {'d': b':n;M()', 'd.get': b':C(1)', 'f': b':C(1, 2, 3)', 'x': b':G;:n;1'})
rec = w.cache.GetBlockFact(m, 'f|0|')


class Mgr(object):
    """A manager whose info cache and engine only the bundle made from it holds."""


def OwnBundle():
    mgr = Mgr()
    mgr.fInfoCache, mgr.fDeduceCore = Cache(w.real), Engine(w.mgr)
    mgr.fPrefMgr, mgr.fDerivedScanName = w.mgr.fPrefMgr, DERIVED
    sh = Shared(mgr)
    del mgr.fInfoCache, mgr.fDeduceCore
    return sh
'''


def test_scope_operations_hold_the_bundle():
    # The operations of a scope scanner called one by one (not under Scan,
    # which holds the bundle), with the scanner constructed again at the k-th
    # call of the engine, the info cache or an override, for every call made:
    # the old build read the dropped bundle (the derived record of a target,
    # the callables of a name, the type variables of a generic method).
    code = _SCOPE_WORLD + r'''
total = None
k = 1
while total is None or k <= total:
    s = Scanner(rec, Logger()[0])
    armed.action = lambda: s.__init__(rec, Logger()[0])
    armed.k, armed.count = k, 0
    ctx = w.mgr.fDeduceCore.NewContext(FAR, 1)
    s._ScanCalledName('d.get', b':C(1)', ctx)
    s._ScanCalledName('f', b':C(1, 2, 3)', ctx)
    s._AddInfoForGlobal('x', ctx)
    if total is None:
        total = armed.count
    k += 1
Out(total > 20)
'''
    Check(RunHostile(code), ['True'])


def test_scope_scan_save_holds_the_info_cache():
    # While the derived records are stored, the info cache restores the
    # bundle with the manager's services, which drops the cache that only the
    # bundle held: the old build went on calling the dropped cache.
    code = _SCOPE_WORLD + r'''
for k in (1, 2):
    s = Scanner(rec, Logger()[0], OwnBundle())

    def Restore():
        s._fSharedObjects.__setstate__(Shared(w.mgr).__reduce__()[1][1])

    armed.action = Restore
    armed.k, armed.count = None, 0
    target = nf.FullyScopedForScopeName(m, 'f|0|')
    derived, _ = s._CSingleScopeSecondaryScanner__DerivedInfo(target, w.mgr.fDeduceCore.NewContext(FAR, 1))
    s._AddDerivedInfoForName(derived, False, 'n%d' % k, b'1')
    armed.k, armed.count = k, 0
    Out(sorted(key[1] for key in s.fDerivedInfoDict), s._SaveDerivedInfoDict())
'''
    Check(RunHostile(code), ["['f|0|'] None"] * 2)
