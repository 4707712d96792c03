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
