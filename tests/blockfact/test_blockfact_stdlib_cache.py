"""Records of every class and function scope of the standard library through
the info cache: stored, written, read back by a new process."""

import os

import pytest

from conftest import run_python

STDLIB = '/usr/lib/python3.11'

CODE = r'''
import ast, glob, os, sys
import tervan.blockfact as bf
from tervan import factbase
from vornbase import analysis, location
from vornutils import savable
from screenkit import widgetglue
savable.InstallFileManagers()
mgr = analysis.InstallAnalysisManager()
mgr.fFactBase = factbase.CFactBase(sys.argv[1], poll_interval_ms=0)
ic = bf.CInfoCacheImpl(mgr, None)
mgr.fInfoCache = ic
ic.SetScanNames([':p', ':s'])

def scopes(tree):
    out = []
    def walk(body, prefix):
        for node in body:
            if isinstance(node, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                name = prefix + node.name
                out.append((name, sorted(n.id for n in ast.walk(node) if isinstance(n, ast.Name))[:20]))
                walk(node.body, name + '.')
    walk(tree.body, '')
    return out

files = []
for path in sorted(glob.glob(os.path.join(%(stdlib)r, '*.py'))):
    try:
        tree = ast.parse(open(path, encoding='utf-8').read())
    except (SyntaxError, UnicodeDecodeError):
        continue
    # A name defined twice in one scope is one scope: the last definition holds.
    files.append((location.CreateFromName(path), list(dict(scopes(tree)).items())))
mode = sys.argv[2]
n = 0
for loc, items in files:
    for scope, names in items:
        body = {nm: (':n%%d' %% i).encode() for i, nm in enumerate(names)}
        if mode == 'write':
            r = bf.CBlockFact(bf.BlockFactKey(loc, scope, ':p', loc, scope), b'', ic.GetDiskMTime(loc), False)
            r.type_equivs = body
            ic.AddBlockFact(r)
        else:
            got = ic.GetBlockFact(loc, scope)
            assert got is not None and got.type_equivs == body, (loc, scope)
        n += 1
ic._ScheduleIdle()  # the idle work that follows lookups and stores
widgetglue.pump()
if mode == 'write':
    ic.destroy()
else:
    sizes = (len(ic._fMergedInfoCache._fCache), ic._fSerializedStore._fRecordsByForScope.Length(),
             ic._fCrossFileData._fInfoDictByScope.Length())
    assert max(sizes) < 2000, sizes
print(n)
'''


@pytest.mark.skipif(not os.path.isdir(STDLIB), reason='needs the 3.11 standard library')
def test_stdlib_scopes_survive_a_restart(tmp_path):
    db = str(tmp_path / 'facts.db')
    code = CODE % {'stdlib': STDLIB}
    w = run_python('import sys; sys.argv = ["x", %r, "write"]\n' % db + code, timeout=300)
    assert w.returncode == 0, w.stderr[-2000:]
    r = run_python('import sys; sys.argv = ["x", %r, "read"]\n' % db + code, timeout=300)
    assert r.returncode == 0, r.stderr[-2000:]
    # (Reading more than twice the merged-record cache's size before any idle
    # call makes the cache print its oversize warning: only the counts matter.)
    assert r.stdout.split()[-1] == w.stdout.split()[-1] and int(w.stdout.split()[-1]) > 5000
