"""The main road's first scan killed part-way and run again on the same
database ends where an uninterrupted first scan ends."""
import os
import sqlite3
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAINROAD = os.path.join(ROOT, 'tools', 'mainroad.py')
BUILD = os.environ.get('TV_BUILD_DIR', os.path.join(ROOT, 'build'))

# Runs the main road's first step and kills the process (SIGKILL, nothing is
# cleaned up) when it is about to start whole-file scan number LIMIT + 1.
KILLER = '''
import os, signal, sys
sys.path.insert(0, os.path.dirname(%(mainroad)r))
import tervan.blockreader as br
base = br.CWholeFilePrimaryScanner
made = [0]

class Killing(base):
    def __init__(self, *args, **kwargs):
        made[0] += 1
        if made[0] > %(limit)d:
            os.kill(os.getpid(), signal.SIGKILL)
        base.__init__(self, *args, **kwargs)

br.CWholeFilePrimaryScanner = Killing
import mainroad
sys.exit(mainroad.main(['--step', 'first', '--db', %(db)r, %(proj)r]))
'''


def env():
    e = dict(os.environ)
    e['PYTHONPATH'] = os.path.join(BUILD, 'py') + os.pathsep + e.get('PYTHONPATH', '')
    return e


def first_step(proj, db, kill_after=None):
    """Starts the first step; with `kill_after`, one killed after that many
    whole-file scans."""
    if kill_after is None:
        args = [sys.executable, MAINROAD, '--step', 'first', '--db', db, proj]
    else:
        args = [sys.executable, '-c', KILLER % dict(mainroad=MAINROAD, limit=kill_after, db=db, proj=proj)]
    return subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env(), text=True)


def finish(proc, killed=False):
    out, err = proc.communicate(timeout=300)
    if killed:
        assert proc.returncode == -9, err[-3000:]
    else:
        assert proc.returncode == 0, err[-3000:]


def contents(db):
    conn = sqlite3.connect(db)
    try:
        assert conn.execute('PRAGMA integrity_check').fetchone()[0] == 'ok'
        files = {r[0] for r in conn.execute('SELECT url FROM files')}
        records = conn.execute('SELECT COUNT(*) FROM records').fetchone()[0]
    finally:
        conn.close()
    return files, records


@pytest.fixture
def project(tmp_path):
    proj = tmp_path / 'project'
    proj.mkdir()
    (proj / 'app.py').write_text('import json\n\n\ndef dump(x):\n    return json.dumps(x)\n')
    return str(proj)


def test_killed_first_scan_completes_after_a_restart(project, tmp_path):
    # The kills fall among the builtins' and typing's modules, among the
    # stubs the project's import leads to, and near the end.
    kills = (40, 200, 400)
    full = str(tmp_path / 'full.db')
    procs = [(first_step(project, full), None)]
    procs += [(first_step(project, str(tmp_path / ('k%d.db' % n)), n), n) for n in kills]
    for proc, n in procs:
        finish(proc, killed=n is not None)
    files, records = contents(full)
    assert len(files) > 400
    restarts = [(n, first_step(project, str(tmp_path / ('k%d.db' % n)))) for n in kills]
    for n, proc in restarts:
        finish(proc)
        got_files, got_records = contents(str(tmp_path / ('k%d.db' % n)))
        assert (n, sorted(files - got_files), sorted(got_files - files)) == (n, [], [])
        assert got_records >= records, n


def test_derived_scans_run_again_leave_a_specialised_object_as_it_was(tmp_path):
    """A method with type variables called on an object gives the object's
    specialised class; the derived scan run again over the stored records,
    where the object is of that specialised class already, gives the same
    record, not one that grows with every run."""
    import sqlite3
    proj = tmp_path / 'proj'
    proj.mkdir()
    (proj / 'm.py').write_text(
        "from typing import Generic, TypeVar\nK = TypeVar('K')\nV = TypeVar('V')\n\n\n"
        "class M(Generic[K, V]):\n    def put(self, k: K, v: V):\n        pass\n\n\n"
        "def f():\n    d = M()\n    d.put(1, 's')\n    return d\n")
    db = str(tmp_path / 'analysis.db')
    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, 'py'), PYTHONHASHSEED='0')
    stored = []
    for run in range(3):
        if run:
            conn = sqlite3.connect(db)
            conn.execute("UPDATE files SET scans_done = ':p' WHERE scans_done LIKE '%:d%'")
            conn.commit()
            conn.close()
        proc = subprocess.run([sys.executable, os.path.join(ROOT, 'tools', 'mainroad.py'), '--step', 'first',
                               '--db', db, '--frozen-clock', str(proj)], env=env, capture_output=True, text=True,
                              timeout=600)
        assert proc.returncode == 0 and 'Traceback' not in proc.stdout + proc.stderr, proc.stdout + proc.stderr
        conn = sqlite3.connect(db)
        stored.append(sorted(bytes(r[0]) for r in conn.execute(
            "SELECT data FROM records WHERE url LIKE '%/m.py' AND scan_key = '=:d'")))
        conn.close()
    assert any(b':YM|0|' in data for data in stored[0])
    assert stored[0] == stored[1] == stored[2]


# One session on the project (in-process host): with KILL, the process is
# killed (SIGKILL) at the end of the main-loop callback in which the derived
# scan of the project's file WATCHED was written as done; otherwise it prints
# the names offered at EXPR in scope SCOPE of the project's file AT, and the
# project's files whose whole-file derived scan ran.
kDerivedScript = r'''
import contextlib, io, os, signal, sys
sys.path.insert(0, %(tools)r)
import mainroad
from screenkit import widgetglue
from vornbase import location
proj, db, kill = %(proj)r, %(db)r, %(kill)r
user = location.CreateFromName(os.path.join(proj, %(watched)r))
at = location.CreateFromName(os.path.join(proj, %(at)r))
host = mainroad.Host(proj, db)
if kill:
    base = host.mgr.fFactBase.SaveDataForFile

    def save(loc, tuples, scans_done, mtime):
        ok = base(loc, tuples, scans_done, mtime)
        if ok and loc == user and ':d' in (scans_done or '').split(','):
            widgetglue.call_at_dispatch_end(lambda: os.kill(os.getpid(), signal.SIGKILL))
        return ok

    host.mgr.fFactBase.SaveDataForFile = save
with contextlib.redirect_stdout(io.StringIO()):
    host.Queue(mainroad.project_files(proj))
    assert host.RunUntilEnd(timeout=300)[0]
eng = host.engine
found = eng.GetCompletions(at, %(scope)r, %(expr)r, eng.NewContext()) or {}
print('RESULT %%d %%s' %% (host.scans_started, ' '.join(sorted(n for n in found if not n.startswith('_')))))
ran = host.planner._fScanTripleCompletedCount
print('DERIVED %%s' %% ' '.join(sorted(os.path.basename(loc.fUrl) for (loc, scope, scan) in ran
                                      if scope == '*' and scan == ':d' and loc.fUrl.startswith('file:' + proj))))
host.close()
'''


def test_session_killed_after_a_derived_scan_was_written_as_done(tmp_path):
    """The attribute that user.py's derived scan sets on mod.py's instances
    is a record of mod.py. A session killed once the scan was written as
    done leaves that record written too: the next session, which does not
    run the scan again, still offers the attribute."""
    proj = tmp_path / 'project'
    proj.mkdir()
    (proj / 'mod.py').write_text('class K:\n    def __init__(self):\n        self.fa = 1\n\n\ndef make():\n'
                                 '    return K()\n')
    (proj / 'user.py').write_text('import mod\n\n\ndef setter():\n    k = mod.make()\n    k.dyn = 3\n    return k\n')
    db = str(tmp_path / 'analysis.db')
    outs = []
    for kill in (True, False):
        outs.append(derived_session(proj, db, kill))
    assert outs == [[], ['RESULT 0 dyn fa']]


def derived_session(proj, db, kill, watched='user.py', at='user.py', scope='setter|0|', expr='k.', shown=('RESULT',)):
    """Runs kDerivedScript; its lines that start with one of `shown`."""
    code = kDerivedScript % dict(tools=os.path.dirname(MAINROAD), proj=str(proj), db=db, kill=kill, watched=watched,
                                 at=at, scope=scope, expr=expr)
    proc = subprocess.run([sys.executable, '-c', code], capture_output=True, text=True, env=env(), timeout=300)
    assert proc.returncode == (-9 if kill else 0), proc.stderr[-3000:]
    return [l for l in proc.stdout.splitlines() if l.startswith(shown)]


def test_session_killed_while_a_done_file_waits_for_derived_scans_again(tmp_path):
    """b.py's derived scan sets a module attribute of a.py, whose derived
    scan was done before: f's derived scan, which passes that attribute to g,
    is queued again. A session killed once b.py was written as done, before
    f's scan ran again, must not leave a.py stored as done (no later session
    would scan it): the next session scans it and stores what an
    uninterrupted session stores."""
    proj = tmp_path / 'project'
    proj.mkdir()
    (proj / 'a.py').write_text('def g(a, b):\n    return a\n\n\ndef f():\n    return g(1, X)\n')
    (proj / 'b.py').write_text('import a\n\n\ndef use():\n    a.X = "s"\n')
    stored = {}
    for name, kills in (('full', (False,)), ('killed', (True, False))):
        db = str(tmp_path / (name + '.db'))
        for kill in kills:
            derived_session(proj, db, kill, watched='b.py')
        conn = sqlite3.connect(db)
        stored[name] = (sorted(conn.execute("SELECT url, scans_done FROM files WHERE url LIKE '%/project/%'")),
                        sorted(conn.execute('SELECT for_scope, scanned_scope_key, data FROM records '
                                            "WHERE url LIKE '%/a.py' AND scan_key = '=:d'")))
        conn.close()
    assert any(scope == 'g|0|' and b':a1' in data for scope, _, data in stored['full'][1])
    assert stored['killed'] == stored['full']


def test_session_that_finds_a_module_changed_runs_its_users_derived_scans_again(tmp_path):
    """a.py's derived scan sets b.registry, a record of b.py. b.py changed
    between two sessions: the session that scans it again drops that record
    with b.py's records of the old time, and runs a.py's derived scan again
    after b.py's scans, so that its own completions of `b.` offer registry,
    not only those of the session after; a.py is stored as done again. c.py,
    which only reads b.py, is not scanned again. A session killed once b.py
    was written as done leaves to the next session what it had not run
    again: every session stores the same in the end."""
    proj = tmp_path / 'project'
    proj.mkdir()
    (proj / 'a.py').write_text('import b\n\n\ndef setup():\n    b.registry = {}\n')
    (proj / 'c.py').write_text('import b\n\n\ndef read():\n    return b.x\n')
    done = {}
    for kills in ((False,), (True, False)):
        db = str(tmp_path / ('killed.db' if kills[0] else 'full.db'))
        (proj / 'b.py').write_text('x = 1\n')
        os.utime(proj / 'b.py', (1e9, 1e9))
        assert derived_session(proj, db, False, at='a.py', scope='', expr='b.')[0].endswith(' registry x')
        (proj / 'b.py').write_text('x = 1\ny = 2\n')
        outs = [derived_session(proj, db, kill, watched='b.py', at='a.py', scope='', expr='b.',
                                shown=('RESULT', 'DERIVED')) for kill in kills]
        if kills[0]:
            # a.py's scan runs again in the session after the kill, unless
            # it ran in the same idle call as b.py's (a slow machine's
            # timing): then nothing is left to it.
            assert outs[-1][0] == 'RESULT 0 registry x y'
            assert outs[-1][1] in ('DERIVED a.py', 'DERIVED ')
        else:
            assert outs[-1] == ['RESULT 1 registry x y', 'DERIVED a.py b.py']
        conn = sqlite3.connect(db)
        done[kills] = sorted(conn.execute("SELECT url, scans_done FROM files WHERE url LIKE '%/project/%'"))
        conn.close()
    assert [d for _url, d in done[(False,)]] == [':d,:p'] * 3
    assert done[(True, False)] == done[(False,)]


def test_a_module_turned_into_a_package_and_back_keeps_what_its_users_set_on_it(tmp_path):
    """a.py's derived scan sets b.registry, stored into b.py. b.py moved to
    b/__init__.py between two sessions, and back between two more: each
    session after a move offers registry at `b.`, as a.py's derived scan,
    run again, stores it into the module's file of now."""
    proj = tmp_path / 'project'
    proj.mkdir()
    (proj / 'a.py').write_text('import b\n\n\ndef setup():\n    b.registry = {}\n')
    (proj / 'b.py').write_text('x = 1\n')
    db = str(tmp_path / 'analysis.db')
    moves = [None, ('b.py', 'b/__init__.py'), ('b/__init__.py', 'b.py')]
    offered = []
    for move in moves:
        if move:
            (proj / 'b').mkdir(exist_ok=True)
            os.rename(proj / move[0], proj / move[1])
        offered += [derived_session(proj, db, False, at='a.py', scope='', expr='b.')[0].split()[2:]]
    assert offered == [['registry', 'x']] * 3
