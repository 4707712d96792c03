"""The main road reads records back in idle slices of the main loop: the
merged-record cache trims itself between them and never holds more than
twice its trim count, and the read counts every record."""
import json
import os
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get('TV_BUILD_DIR', os.path.join(ROOT, 'build'))

# The main road's module over the project, with a small trim count for the
# merged-record cache of every info cache made.
kPrelude = r'''
import ctypes, gc, io, contextlib, json, os, sys
sys.path.insert(0, %(tools)r)
import tervan.blockfact as bf
gc.get_referents(bf.CInfoCacheImpl.__dict__)[0]['kMergedInfoTrimCount'] = %(trim)d
ctypes.pythonapi.PyType_Modified(ctypes.py_object(bf.CInfoCacheImpl))
import mainroad

proj, db = %(proj)r, %(db)r
files = mainroad.project_files(proj)
'''

kScript = kPrelude + r'''
from screenkit import widgetglue
state = {'host': None, 'sizes': []}
loop = widgetglue.GetMainLoop()
dispatch = loop._Dispatch

def checked_dispatch(src, now):
    r = dispatch(src, now)
    host = state['host']
    if host is not None:
        state['sizes'].append(len(host.ic._fMergedInfoCache._fCache))
    return r

loop._Dispatch = checked_dispatch
result = {}
for step in ('first', 'second'):
    host = mainroad.Host(proj, db)
    assert host.ic.kMergedInfoTrimCount == %(trim)d
    with contextlib.redirect_stdout(io.StringIO()):
        host.Queue(files)
        host.RunUntilEnd()
    out = io.StringIO()
    state['host'], state['sizes'] = host, []
    with contextlib.redirect_stdout(out):
        count = host.ReadBack(files)
    state['host'] = None
    at_end = len(host.ic._fMergedInfoCache._fCache)
    # The same records, asked one by one.
    from vornbase import location
    plain = 0
    with contextlib.redirect_stdout(io.StringIO()):
        for path in files:
            loc = location.CreateFromName(path)
            for scope in host.mgr.fFactBase.ReadScopeNames(loc, mainroad.PRIMARY, os.stat(path).st_mtime):
                plain += host.ic.GetBlockFact(loc, scope) is not None
    result[step] = {'count': count, 'plain': plain, 'idle_calls': len(state['sizes']),
                    'max_after_idle': max(state['sizes'] or [0]), 'at_end': at_end,
                    'lines': out.getvalue().splitlines(), 'sizes': state['sizes']}
    host.close()
print('RESULT ' + json.dumps(result))
'''


def _run(script, tmp_path, proj, trim):
    """Runs `script` on the project in a child process; its RESULT."""
    code = script % {'tools': os.path.join(ROOT, 'tools'), 'trim': trim, 'proj': str(proj),
                     'db': str(tmp_path / 'analysis.db')}
    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, 'py'))
    proc = subprocess.run([sys.executable, '-c', code], capture_output=True, text=True, env=env, timeout=600,
                          cwd=str(tmp_path))
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads([l for l in proc.stdout.splitlines() if l.startswith('RESULT ')][-1][7:])


def test_read_back_keeps_merged_cache_bounded(tmp_path):
    import json as json_pkg
    proj = tmp_path / 'project'
    libdir = os.path.dirname(os.path.dirname(json_pkg.__file__))
    for pkg in ('json', 'logging'):
        shutil.copytree(os.path.join(libdir, pkg), str(proj / pkg), ignore=shutil.ignore_patterns('__pycache__'))
    trim = 25
    result = _run(kScript, tmp_path, proj, trim)
    for step, r in result.items():
        assert r['count'] == r['plain'] > 8 * trim, (step, r['count'], r['plain'])
        assert r['idle_calls'] > r['count'] // trim, (step, r['idle_calls'])
        assert r['max_after_idle'] <= 2 * trim, (step, r['max_after_idle'], r['sizes'][:40])
        assert r['at_end'] <= 2 * trim, (step, r['at_end'])
        assert not [l for l in r['lines'] if 'trim count items' in l], (step, r['lines'][:5])


kCompletionScript = kPrelude + r'''
result = {}
for step in ('first', 'second'):
    host = mainroad.Host(proj, db)
    with contextlib.redirect_stdout(io.StringIO()):
        host.Queue(files)
        host.RunUntilEnd()
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        mainroad.show_completions(host, files)
    result[step] = {'lines': out.getvalue().splitlines(), 'at_end': len(host.ic._fMergedInfoCache._fCache)}
    host.close()
print('RESULT ' + json.dumps(result))
'''


def test_completion_search_keeps_merged_cache_bounded(tmp_path):
    # Every position of a module of many functions is looked at (no local of
    # a builtin type is ever found), each loading its scope's record.
    proj = tmp_path / 'project'
    proj.mkdir()
    funcs = ''.join('def f%d(p):\n    return os.path.join(p)\n\n' % i for i in range(600))
    (proj / 'many.py').write_text('import os\n\n' + funcs)
    # (one completion at `os.` alone brings some tens of records in)
    trim = 100
    result = _run(kCompletionScript, tmp_path, proj, trim)
    for step, r in result.items():
        assert any(l.startswith('  module attribute: ') for l in r['lines']), (step, r['lines'][:5])
        assert not [l for l in r['lines'] if 'trim count items' in l], (step, len(r['lines']), r['lines'][:5])
        assert r['at_end'] <= 2 * trim, (step, r['at_end'])


kCyclesScript = kPrelude + r'''
import tervan.blockreader as br
from screenkit import widgetglue
plain = (widgetglue.idle_add, br.CWholeFilePrimaryScanner)
for step in range(3):
    host = mainroad.Host(proj, db)
    with contextlib.redirect_stdout(io.StringIO()):
        host.Queue(files)
        host.RunUntilEnd()
        mainroad.show_completions(host, files)
    host.close()
del host
gc.collect()
left = {'hosts': sum(1 for o in gc.get_objects() if isinstance(o, mainroad.Host)),
        'resolve caches': sum(1 for o in gc.get_objects()
                              if type(o).__name__ == 'CScopeDependantCache' and o.fName == 'deducecore-resolve'),
        'wrapped': [a is not b for a, b in zip(plain, (widgetglue.idle_add, br.CWholeFilePrimaryScanner))]}
print('RESULT ' + json.dumps(left))
'''


def test_closed_hosts_leave_nothing_behind(tmp_path):
    # Scan, complete, close, three times in one process: a closed host is
    # let go whole (nothing it wrapped still holds it) and its engine's
    # caches leave the class-wide signal tables.
    import json as json_pkg
    proj = tmp_path / 'project'
    shutil.copytree(os.path.dirname(json_pkg.__file__), str(proj / 'json'),
                    ignore=shutil.ignore_patterns('__pycache__'))
    left = _run(kCyclesScript, tmp_path, proj, 1000)
    assert left == {'hosts': 0, 'resolve caches': 0, 'wrapped': [False, False]}, left
