"""The main road on a project holding names that cannot be read: a pipe
named like a module from the start, a module replaced by a pipe between the
two processes, and, for a user other than the owner, a file and folders
that user may not read or list. A pipe has no writer here: reading it would
wait for ever, so no step reads it. Each counts as no file (never scanned, so the
restart scans nothing), the other files are scanned, and the completion step
names each as skipped."""
import json
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get('TV_BUILD_DIR', os.path.join(ROOT, 'build'))


def _step(step, proj, db, **kwargs):
    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, 'py'))
    proc = subprocess.run([sys.executable, os.path.join(ROOT, 'tools', 'mainroad.py'), '--step', step, '--db', db,
                           proj], env=env, capture_output=True, text=True, errors='replace', timeout=240, **kwargs)
    assert proc.returncode == 0 and 'Traceback' not in proc.stdout + proc.stderr, proc.stdout + proc.stderr
    return json.loads(re.search(r'^RESULT (.*)$', proc.stdout, re.M).group(1)), proc.stdout


def test_pipes_named_like_modules(tmp_path):
    proj = tmp_path / 'proj'
    proj.mkdir()
    (proj / 'a.py').write_text('import os\nclass A(object):\n    def f(self):\n        self.x = os.sep\n')
    (proj / 'b.py').write_text('import a\nclass B(a.A):\n    def g(self):\n        return self.f()\n')
    os.mkfifo(str(proj / 'pipe.py'))
    db = str(tmp_path / 'analysis.db')
    first, _ = _step('first', str(proj), db)
    second, out = _step('second', str(proj), db)
    assert second['scans'] == 0 and second['records'] == first['records'] > 0
    assert re.search(r'^  skipped \S+pipe\.py \(completion positions\): OSError', out, re.M), out
    # a.py becomes a pipe: its records are gone, b.py's stay, nothing is scanned.
    os.remove(str(proj / 'a.py'))
    os.mkfifo(str(proj / 'a.py'))
    third, out = _step('second', str(proj), db)
    assert third['scans'] == 0 and 0 < third['records'] < first['records']
    assert re.search(r'^  skipped \S+a\.py \(completion positions\): OSError', out, re.M), out


def _user(name):
    try:
        return pwd.getpwnam(name)
    except KeyError:
        return None


@pytest.mark.skipif(os.geteuid() != 0 or _user('nobody') is None, reason='needs root to run a step as nobody')
def test_files_the_user_may_not_read():
    top = tempfile.mkdtemp(dir='/tmp')
    try:
        os.chmod(top, 0o755)
        proj = os.path.join(top, 'proj')
        os.makedirs(os.path.join(proj, 'shut'))
        os.makedirs(os.path.join(proj, 'closed'))
        with open(os.path.join(proj, 'a.py'), 'w') as f:
            f.write('import os\nclass A(object):\n    def f(self):\n        self.x = os.sep\n')
        for name in ('secret.py', os.path.join('shut', 'c.py'), os.path.join('closed', 'd.py')):
            with open(os.path.join(proj, name), 'w') as f:
                f.write('z = 1\n')
        os.chmod(os.path.join(proj, 'secret.py'), 0)
        os.chmod(os.path.join(proj, 'shut'), 0o744)    # listed, but not entered
        os.chmod(os.path.join(proj, 'closed'), 0o700)  # not even listed
        db = os.path.join(top, 'db')
        os.mkdir(db)
        os.chmod(db, 0o777)
        db = os.path.join(db, 'analysis.db')
        first, _ = _step('first', proj, db, user='nobody', cwd=top)
        second, out = _step('second', proj, db, user='nobody', cwd=top)
        assert second['scans'] == 0 and second['records'] == first['records'] > 0
        for name in ('secret.py', 'c.py'):
            assert re.search(r'^  skipped \S+%s \(completion positions\): PermissionError' % name, out, re.M), out
        assert re.search(r'^  skipped \S+/closed \(listing\): PermissionError', out, re.M), out
    finally:
        shutil.rmtree(top, ignore_errors=True)
