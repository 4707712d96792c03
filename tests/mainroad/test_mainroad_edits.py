"""Files edited while the main road scans them: the records and completions
follow the files' current text, within the session and after a restart."""
import json
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get('TV_BUILD_DIR', os.path.join(ROOT, 'build'))

kPrelude = r'''
import contextlib, io, json, os, sqlite3, sys
sys.path.insert(0, %(tools)r)
import mainroad
from vornbase import location

proj, db = %(proj)r, %(db)r
mod, user = os.path.join(proj, 'mod.py'), os.path.join(proj, 'user.py')
mod_loc, user_loc = location.CreateFromName(mod), location.CreateFromName(user)


def module(prefix, count):
    return 'import os\n\n\n' + ''.join('def %%s%%d(x):\n    y = x + %%d\n    return y\n\n\n' %% (prefix, i, i)
                                       for i in range(count))


def write_project(count):
    """The module of `count` functions and a user of it; the module's text."""
    text = module('f', count)
    with open(mod, 'w') as f:
        f.write(text)
    with open(user, 'w') as f:
        f.write('import mod\n\n\ndef use():\n    return mod.f1(1)\n')
    return text


def rewrite(text):
    """The file's new text, two seconds later than its old one."""
    old = os.stat(mod).st_mtime
    with open(mod, 'w') as f:
        f.write(text)
    os.utime(mod, (old + 2, old + 2))


def run(host, paths):
    """As an editor does: the watched files are checked, the changed ones
    queued again, and the planner runs until it is done."""
    host.smgr.CheckForChanges()
    host.ends = 0
    with contextlib.redirect_stdout(io.StringIO()):
        host.Queue(paths)
        ok, _ = host.RunUntilEnd(timeout=120)
    assert ok


def state(host):
    names = sorted(n for n in host.ic.GetAllScopeNames(mod_loc, True) or () if n)
    eng = host.engine
    found = eng.GetCompletions(user_loc, 'use|0|', 'mod.', eng.NewContext()) or {}
    host.ic.WriteToDatabase()
    conn = sqlite3.connect(db)
    rows = [r[0] for r in conn.execute("SELECT for_scope FROM records WHERE url = ? AND scan_key = '=:p'",
                                       (mod_loc.fUrl,)) if r[0]]
    conn.close()
    # (a scope asked for that the text does not have is stored as such, and
    # read back as no record)
    stored = sorted(sc for sc in rows if host.ic.GetBlockFact(mod_loc, sc) is not None)
    return {'names': names, 'completions': sorted(n for n in found if not n.startswith('_')), 'stored': stored}


def users_records(host):
    """The derived records that user.py's scans stored into the module, and
    user.py's scans done."""
    host.ic.WriteToDatabase()
    conn = sqlite3.connect(db)
    rows = sorted(conn.execute("SELECT for_scope, scanned_scope_key FROM records WHERE url = ? AND "
                               "scan_key = '=:d' AND scanned_scope_key = '=use|0|'", (mod_loc.fUrl,)))
    done = conn.execute('SELECT scans_done FROM files WHERE url = ?', (user_loc.fUrl,)).fetchone()[0]
    conn.close()
    return [rows, done]


def open_module(host, text):
    """The module open in an editor: its buffer, the text shown and its
    analysis, and a function that puts a new text into all three."""
    from cache import glyphstash
    buf = host.cmgr.OpenBuffer(mod_loc)
    shown = glyphstash.CGlyphStash(mod_loc, text)
    ana = host.cmgr.GetAnalysis(mod_loc, True)

    def edit(new):
        buf.SetText(new)
        shown.SetText(new)
        ana.fLogicalCache.SetText(new)
    return buf, shown, ana, edit


def scan_under_way(host):
    """Runs the main loop until the module's whole-file scan has read the
    file and is not yet done."""
    glue = host.widgetglue
    active = host.planner._CPassPlanner__fActivePrimaryWholeFileScanners
    for _ in range(100000):
        glue.iteration(block=False)
        scanner = active.get(mod_loc)
        if scanner is not None and scanner.GetMatchedDiskMTime() is not None:
            return
    raise AssertionError('the scan of the module never was under way')
'''

kMidScanScript = kPrelude + r'''
write_project(3000)
host = mainroad.Host(proj, db)
host.ends = 0
host.Queue([mod, user])
scan_under_way(host)
rewrite(module('g', 10))
run(host, [mod])
result = {'session': state(host)}
host.close()
host = mainroad.Host(proj, db)
run(host, [mod, user])
result['restart'] = state(host)
result['restart']['scans'] = host.scans_started
host.close()
print('RESULT ' + json.dumps(result))
'''


kInMemoryScript = kPrelude + r'''
text = write_project(3000)
host = mainroad.Host(proj, db)
buf, shown, ana, edit = open_module(host, text)
host.ends = 0
host.Queue([mod, user])
scan_under_way(host)
text = text.replace('def f0(x)', 'def g0(x)') + 'def late():\n    pass\n'
edit(text)
host.ends = 0
assert host.widgetglue.run_until(lambda: host.ends > 0, timeout=120)
eng = host.engine
found = eng.GetCompletions(user_loc, 'use|0|', 'mod.', eng.NewContext()) or {}
print('RESULT ' + json.dumps(sorted(n for n in found if not n.startswith('_'))))
host.close()
'''


kSaveScript = kPrelude + r'''
text = write_project(3)
host = mainroad.Host(proj, db)
run(host, [mod, user])
buf, shown, ana, edit = open_module(host, text)
result = {}
for step, new in (('edited', module('g', 2)), ('saved', None), ('edited again', module('h', 2)), ('reverted', None)):
    if new is None:
        old = os.stat(mod).st_mtime
        buf.Save() if step == 'saved' else buf.Revert()
        if step == 'saved' and os.stat(mod).st_mtime == old:
            os.utime(mod, (old + 2, old + 2))
            buf.Revert()
        # The editor shows the buffer's text.
        shown.SetText(buf.GetText())
    else:
        edit(new)
    run(host, [mod])
    result[step] = state(host)
host.close()
print('RESULT ' + json.dumps(result))
'''


def _run(tmp_path, script, mkdir=True):
    proj = tmp_path / 'project'
    if mkdir:
        proj.mkdir()
    code = script % {'tools': os.path.join(ROOT, 'tools'), 'proj': str(proj), 'db': str(tmp_path / 'analysis.db')}
    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, 'py'))
    proc = subprocess.run([sys.executable, '-c', code], capture_output=True, text=True, env=env, timeout=600,
                          cwd=str(tmp_path))
    assert proc.returncode == 0 and 'Traceback' not in proc.stderr, proc.stderr[-3000:]
    return json.loads([l for l in proc.stdout.splitlines() if l.startswith('RESULT ')][-1][7:])


def test_file_rewritten_while_its_scan_runs_is_scanned_again(tmp_path):
    # The scan under way finishes on the old text, which the info cache does
    # not take as the file's: the file queued again must then be scanned
    # again, not dropped with the finished scan.
    result = _run(tmp_path, kMidScanScript)
    new = ['g%d' % i for i in range(10)]
    for step in ('session', 'restart'):
        got = result[step]
        assert got['names'] == got['stored'] == sorted(n + '|0|' for n in new), (step, got['names'][:5])
        assert set(new) <= set(got['completions']) and 'f1' not in got['completions'], (step, got['completions'][:5])
    assert result['restart']['scans'] == 0


def test_file_edited_in_memory_while_its_scan_runs_is_scanned_again(tmp_path):
    # The edit abandons the scan under way; the names of the scopes it had
    # not reached yet (the module's among them) must still be found.
    got = _run(tmp_path, kInMemoryScript)
    expected = {'os', 'g0', 'late'} | {'f%d' % i for i in range(1, 3000)}
    assert set(got) == expected, (sorted(expected - set(got))[:5], sorted(set(got) - expected)[:5])


def test_edits_in_memory_saved_or_reverted(tmp_path):
    # Once the buffer is saved (or reverted), the file on disk holds the
    # text: its scan and its stored records are those of that text.
    result = _run(tmp_path, kSaveScript)
    for step, names in (('edited', ['g0', 'g1']), ('saved', ['g0', 'g1']), ('edited again', ['h0', 'h1']),
                        ('reverted', ['g0', 'g1'])):
        got = result[step]
        assert [n for n in got['completions'] if n != 'os'] == names, (step, got)
        if step in ('saved', 'reverted'):
            assert got['stored'] == [n + '|0|' for n in names], (step, got)


# Two edits of the module, the second before the interval that keeps a scan
# from running again has passed since use()'s scan that the first one set
# off. With KILL the session is killed (SIGKILL) once that scan was put off
# and the database written; a second session runs on the same database.
kQuickEditsScript = kPrelude + r'''
import signal
kill = %(kill)r


class PutOff(object):
    count = 0

    def write(self, text):
        PutOff.count += 'too recent' in text


write_project(3)
host = mainroad.Host(proj, db)
run(host, [mod, user])
result = {'first': users_records(host)}
rewrite(module('f', 4))
run(host, [mod])
rewrite(module('f', 5))
if kill:
    host.planner.fLog.SetOutputFile(PutOff())
    host.smgr.CheckForChanges()
    host.Queue([mod])
    planner = host.planner
    assert host.widgetglue.run_until(lambda: PutOff.count and planner._fIdleProcId is None
                                     and planner._fIdleToWriteToDatabase is None, timeout=60)
    host.ic.WriteToDatabase()
    os.kill(os.getpid(), signal.SIGKILL)
run(host, [mod])
result['session'] = users_records(host)
host.close()
print('RESULT ' + json.dumps(result))
'''


kNewScopeScript = kPrelude + r'''
text = write_project(3)
host = mainroad.Host(proj, db)
run(host, [mod, user])
buf, shown, ana, edit = open_module(host, text)
eng = host.engine
result = {}
# The buffer's first edit, a line typed into a function whose record is in
# use, the completion asked at once (no idle call in between): the record
# waits for its new scan.
result['before'] = sorted(eng.GetCompletions(mod_loc, 'f0|0|', 'os.pa', eng.NewContext()) or {})
text = text.replace('    y = x + 0\n', '    y = x + 0\n    os.pa\n', 1)
ana.SetActiveEditLineno(text[:text.index('    os.pa')].count('\n'))
edit(text)
result['at once'] = sorted(eng.GetCompletions(mod_loc, 'f0|0|', 'os.pa', eng.NewContext()) or {})
# A function and a class typed into the open module, the caret in their
# bodies: no scan has seen their scopes yet.
for step, added, scope, at in (
        ('def', 'def late(p=0):\n    q = p\n    q', 'late|0|', 'q'),
        ('method', '\n\nclass Late(object):\n    def m(self):\n        self.x = 1\n        s', 'Late|0|.m|0|', 's')):
    text = text + added
    ana.SetActiveEditLineno(text.count('\n'))
    edit(text)
    host.widgetglue.run_for(0.2)
    result[step] = sorted(eng.GetCompletions(mod_loc, scope, at, eng.NewContext()) or {})
    result[step + ' all'] = sorted(eng.GetCompletions(mod_loc, scope, '', eng.NewContext()) or {})
    result[step + ' attr'] = sorted(eng.GetCompletions(mod_loc, scope, 'self.', eng.NewContext()) or {})
host.close()
print('RESULT ' + json.dumps(result))
'''


kRestartScript = kPrelude + r'''
host = mainroad.Host(proj, db)
run(host, [mod, user])
result = users_records(host)
host.close()
print('RESULT ' + json.dumps(result))
'''


@pytest.mark.parametrize('kill', [False, True])
def test_module_edited_twice_in_quick_succession_keeps_what_its_users_stored(tmp_path, kill):
    # The edits drop what user.py's derived scan stored into mod.f1 (the
    # argument of the call) and queue that scan again; queued again before
    # its interval has passed, it is put off, not dropped: the record comes
    # back in the session, and user.py is not stored as done before it has:
    # a session killed meanwhile leaves the next one to run it.
    code = kQuickEditsScript % {'tools': os.path.join(ROOT, 'tools'), 'proj': str(tmp_path / 'project'),
                                'db': str(tmp_path / 'analysis.db'), 'kill': kill}
    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, 'py'))
    (tmp_path / 'project').mkdir()
    proc = subprocess.run([sys.executable, '-c', code], capture_output=True, text=True, env=env, timeout=600)
    assert proc.returncode == (-9 if kill else 0) and 'Traceback' not in proc.stderr, proc.stderr[-3000:]
    expected = [[['f1|0|', '=use|0|']], ':d,:p']
    if not kill:
        result = json.loads([l for l in proc.stdout.splitlines() if l.startswith('RESULT ')][-1][7:])
        assert result == {'first': expected, 'session': expected}
    assert _run(tmp_path, kRestartScript, mkdir=False) == expected


def test_completions_in_scopes_typed_into_an_open_file(tmp_path):
    # The scopes of a function typed into the buffer have no record until a
    # scan sees them, and an edited function's record waits for its new
    # scan: the request has them scanned instead of offering nothing (not
    # even the module's names or the builtins).
    got = _run(tmp_path, kNewScopeScript)
    assert {'q', 'quit'} == set(got['def']), got['def']
    assert {'p', 'q', 'late', 'f0', 'os', 'abs'} <= set(got['def all']), got['def all'][:10]
    assert {'self', 'set', 'str'} <= set(got['method']), got['method']
    assert {'x', 'm'} <= set(got['method attr']), got['method attr'][:10]
    assert {'pardir', 'path', 'pathsep'} <= set(got['before']) == set(got['at once']), got['at once']


# A class whose base changes: what the engine worked out about the classes
# (their bases, their attribute orders) before the edit must not outlive it.
kBaseEditScript = kPrelude + r'''
base = os.path.join(proj, 'base.py')
base_loc = location.CreateFromName(base)
classes = 'class A(object):\n    a_attr = 1\n\n\nclass B(object):\n    b_attr = 2\n\n\n'
with open(base, 'w') as f:
    f.write(classes + 'class Base(A):\n    pass\n')
with open(user, 'w') as f:
    f.write('import base\n\n\nclass D(base.Base):\n    pass\n\n\ndef use():\n    d = D()\n    return d\n')
host = mainroad.Host(proj, db)
run(host, [base, user])
eng = host.engine


def attrs():
    got = {}
    for text in ('D.', 'd.', 'base.Base.'):
        found = eng.GetCompletions(user_loc, 'use|0|', text, eng.NewContext()) or {}
        got[text] = sorted(n for n in found if n.endswith('_attr'))
    return got


result = {'before': attrs(), 'again': attrs()}
old = os.stat(base).st_mtime
with open(base, 'w') as f:
    f.write(classes + 'class Base(B):\n    pass\n')
os.utime(base, (old + 2, old + 2))
run(host, [base])
result['after'] = attrs()
host.close()
print('RESULT ' + json.dumps(result))
'''


kChainScript = kPrelude + r'''
text = write_project(3)
host = mainroad.Host(proj, db)
run(host, [mod, user])
buf, shown, ana, edit = open_module(host, text)
text += ('\n\nclass Kid(object):\n    def __init__(self):\n        self.kid_attr = [1]\n\n'
         '    def go(self):\n        return 1\n\n\ndef use_kid():\n    k = Kid()\n    k\n')
ana.SetActiveEditLineno(text.count('\n') - 1)
edit(text)
eng = host.engine
# Each request is asked once, as an editor asks when the user types the dot.
result = {at: sorted(n for n in eng.GetCompletions(mod_loc, scope, at, eng.NewContext()) or {}
                     if not n.startswith('_'))
          for scope, at in (('use_kid|0|', 'k.'), ('Kid|0|.go|0|', 'self.'))}
host.close()
print('RESULT ' + json.dumps(result))
'''


def test_class_attributes_follow_an_edited_base(tmp_path):
    result = _run(tmp_path, kBaseEditScript)
    for step, names in (('before', ['a_attr']), ('again', ['a_attr']), ('after', ['b_attr'])):
        assert result[step] == {'D.': names, 'd.': names, 'base.Base.': names}, (step, result)


def test_completion_at_an_instance_of_a_class_typed_into_an_open_file(tmp_path):
    # The local's class, then the method that sets the class's instance
    # attributes, have no record yet: each is found only once the record
    # before it was read, and the one request must see them all scanned.
    got = _run(tmp_path, kChainScript)
    assert got == {'k.': ['go', 'kid_attr'], 'self.': ['go', 'kid_attr']}, got
