"""The main road on a project holding names that are no regular files: a
pipe named like a module from the start, and a module replaced by a pipe
between the two processes. A pipe has no writer here: reading it would wait
for ever, so no step reads it, it counts as no file (never scanned, so the
restart scans nothing) and the completion step names it as skipped."""
import json
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get('TV_BUILD_DIR', os.path.join(ROOT, 'build'))


def _step(step, proj, db):
    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, 'py'))
    proc = subprocess.run([sys.executable, os.path.join(ROOT, 'tools', 'mainroad.py'), '--step', step, '--db', db,
                           proj], env=env, capture_output=True, text=True, errors='replace', timeout=240)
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
