"""What a first scan stores does not hang on the hash seed of the process."""
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get('TV_BUILD_DIR', os.path.join(ROOT, 'build'))
sys.path.insert(0, os.path.join(ROOT, 'bench'))

import dbdump  # noqa: E402

# The first step of the main road on a project whose files are offered in
# the order given (forward or reversed).
FIRST_STEP = r'''
import sys
sys.path.insert(0, %r)
import mainroad
order, db, proj = sys.argv[1:]
listed = mainroad.project_files
mainroad.project_files = lambda p: listed(p)[::-1] if order == 'reverse' else listed(p)
sys.exit(mainroad.main(['--step', 'first', '--db', db, '--frozen-clock', proj]))
''' % os.path.join(ROOT, 'tools')


def first_scan_dump(tmp_path, proj, order, seed='0'):
    db = str(tmp_path / ('%s-%s.db' % (order, seed)))
    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, 'py'), PYTHONHASHSEED=seed)
    proc = subprocess.run([sys.executable, '-c', FIRST_STEP, order, db, str(proj)], capture_output=True, text=True,
                          env=env, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert 'did not reach "end"' not in proc.stdout and 'Reported exception' not in proc.stderr
    return list(dbdump.DumpLines(db, root=str(proj)))


def derived_keys(lines):
    return sorted(tuple(line.split('\t')[1:6]) for line in lines if line.split('\t')[3:4] == ['t:"=:d"'])


@pytest.fixture
def boxes(tmp_path):
    # Box.go calls run on self.w, whose type only the call in user.py gives
    # (the argument of Box.__init__).
    proj = tmp_path / 'proj'
    proj.mkdir()
    (proj / 'boxes.py').write_text(
        'class Worker:\n    def run(self, n):\n        return n\n\n\n'
        'class Box:\n    def __init__(self, w):\n        self.w = w\n\n    def go(self):\n        self.w.run(3)\n')
    (proj / 'user.py').write_text('from boxes import Box, Worker\n\n\ndef make():\n    return Box(Worker())\n')
    return proj


def test_the_scopes_a_derived_record_was_read_from_are_stored_in_one_order_whatever_the_hash_seed(tmp_path, boxes):
    # They were stored in the order of a set of (location, scope) pairs.
    dumps = [first_scan_dump(tmp_path, boxes, 'forward', seed) for seed in ('0', '1', '2')]
    seen = [line for line in dumps[0] if line.split('\t')[3:4] == ['t:"=:d"']]
    assert seen and all(line.split('\t')[6].count('<root>') > 1 for line in seen)
    assert dumps[1] == dumps[0] and dumps[2] == dumps[0]
