"""Files that change between two sessions of the main road and keep their
modification time: what the next session reads back, and the completions it
gives, are those of a first scan of the files as they are now."""
import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get('TV_BUILD_DIR', os.path.join(ROOT, 'build'))

kScript = r'''
import contextlib, io, json, os, sys
sys.path.insert(0, %(tools)r)
import mainroad
from vornbase import location

proj, work = %(proj)r, %(work)r


def write(name, text):
    with open(os.path.join(proj, name), 'w') as f:
        f.write(text)


def module(attr, func):
    return ('class K:\n    def __init__(self):\n        self.%%s = 1\n\n\ndef %%s(x):\n    return x\n\n\n'
            'def make():\n    return K()\n' %% (attr, func))


def user(mod, attr='dyn'):
    return 'import %%s\n\n\ndef use():\n    k = %%s.make()\n    k.%%s = 3\n    return k\n' %% (mod, mod, attr)


def keep_times(name, st):
    os.utime(os.path.join(proj, name), ns=(st.st_atime_ns, st.st_mtime_ns))


def session(db):
    files = mainroad.project_files(proj)
    host = mainroad.Host(proj, db)
    with contextlib.redirect_stdout(io.StringIO()):
        host.Queue(files)
        ok, _ = host.RunUntilEnd(timeout=300)
    assert ok
    got = {'records': {}, 'completions': {}}
    for path in files:
        loc = location.CreateFromName(path)
        recs = {}
        for scope in host.ic.GetAllScopeNames(loc, True) or ():
            rec = host.ic.GetBlockFact(loc, scope)
            if rec is not None:
                recs[scope] = sorted(rec.type_equivs or ())
        got['records'][os.path.basename(path)] = recs
    eng = host.engine
    for name, expr in (('user_a.py', 'a.'), ('user_a.py', 'k.'), ('user_s.py', 's1.'), ('user_s.py', 'k.'),
                       ('user_d.py', 'k.')):
        found = eng.GetCompletions(location.CreateFromName(os.path.join(proj, name)), 'use|0|', expr,
                                   eng.NewContext()) or {}
        got['completions'][name + ' ' + expr] = sorted(n for n in found if not n.startswith('_'))
    host.close()
    return got


# a.py: edited and its times set back (same size); s1.py and s2.py: of one
# time, swapped by renames; user_d.py: its derived scan stored an attribute
# into d.py's class, then it was edited and its times set back.
write('a.py', module('fa', 'f0'))
write('user_a.py', user('a'))
write('s1.py', module('fs', 'f1'))
write('s2.py', module('gs', 'g1'))
keep_times('s2.py', os.stat(os.path.join(proj, 's1.py')))
write('user_s.py', user('s1'))
write('d.py', module('fd', 'f2'))
write('user_d.py', user('d'))
db = os.path.join(work, 'analysis.db')
result = {'first': session(db)}
st = os.stat(os.path.join(proj, 'a.py'))
write('a.py', module('ga', 'g0'))
keep_times('a.py', st)
os.rename(os.path.join(proj, 's1.py'), os.path.join(proj, 'tmp.py'))
os.rename(os.path.join(proj, 's2.py'), os.path.join(proj, 's1.py'))
os.rename(os.path.join(proj, 'tmp.py'), os.path.join(proj, 's2.py'))
st = os.stat(os.path.join(proj, 'user_d.py'))
write('user_d.py', user('d', 'dzz'))
keep_times('user_d.py', st)
result['restart'] = session(db)
result['fresh'] = session(os.path.join(work, 'fresh.db'))
print('RESULT ' + json.dumps(result))
'''


def test_files_changed_in_place_are_read_back_as_they_are_now(tmp_path):
    proj = tmp_path / 'project'
    proj.mkdir()
    code = kScript % {'tools': os.path.join(ROOT, 'tools'), 'proj': str(proj), 'work': str(tmp_path)}
    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, 'py'))
    proc = subprocess.run([sys.executable, '-c', code], capture_output=True, text=True, env=env, timeout=900,
                          cwd=str(tmp_path))
    assert proc.returncode == 0 and 'Traceback' not in proc.stderr, proc.stderr[-3000:]
    result = json.loads([l for l in proc.stdout.splitlines() if l.startswith('RESULT ')][-1][7:])
    first, restart, fresh = result['first'], result['restart'], result['fresh']
    assert first['completions'] == {
        'user_a.py a.': ['K', 'f0', 'make'], 'user_a.py k.': ['dyn', 'fa'],
        'user_s.py s1.': ['K', 'f1', 'make'], 'user_s.py k.': ['dyn', 'fs'], 'user_d.py k.': ['dyn', 'fd']}
    assert fresh['completions'] == {
        'user_a.py a.': ['K', 'g0', 'make'], 'user_a.py k.': ['dyn', 'ga'],
        'user_s.py s1.': ['K', 'g1', 'make'], 'user_s.py k.': ['dyn', 'gs'], 'user_d.py k.': ['dzz', 'fd']}
    assert restart['completions'] == fresh['completions']
    assert restart['records'] == fresh['records']
