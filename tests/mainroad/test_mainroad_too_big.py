"""The main road on a project holding a file whose records the analysis
database refuses for their size (chains of attribute reads so deep that
the record of their prefixes passes the database's length limit; here the
limit is lowered so that three chains of a thousand trailers pass it). The
first process reaches "end", stores the other files, logs the big file once
and leaves it unscanned in the database, so the second process scans it
again."""
import json
import os
import re
import sqlite3
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get('TV_BUILD_DIR', os.path.join(ROOT, 'build'))

kLimit = 300000

# A step of the main road whose database connection takes values of at most
# kLimit bytes; the planner gets a minute to reach "end".
kStep = r'''
import sqlite3, sys
sys.path.insert(0, %(tools)r)
import mainroad
from tervan import factbase
set_up = factbase.CFactBase._SetUp
def limited(self, conn):
    conn.setlimit(sqlite3.SQLITE_LIMIT_LENGTH, %(limit)d)
    return set_up(self, conn)
factbase.CFactBase._SetUp = limited
run = mainroad.Host.RunUntilEnd
mainroad.Host.RunUntilEnd = lambda self, timeout=60.0: run(self, timeout)
sys.exit(mainroad.main(sys.argv[1:]))
'''


def _step(step, proj, db):
    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, 'py'))
    code = kStep % {'tools': os.path.join(ROOT, 'tools'), 'limit': kLimit}
    proc = subprocess.run([sys.executable, '-c', code, '--step', step, '--db', db, proj], env=env,
                          capture_output=True, text=True, errors='replace', timeout=240)
    out = proc.stdout + proc.stderr
    assert proc.returncode == 0 and 'Traceback' not in out, out[-3000:]
    assert 'did not reach "end"' not in out, out[-3000:]
    return json.loads(re.search(r'^RESULT (.*)$', proc.stdout, re.M).group(1)), out


def _stored(db):
    conn = sqlite3.connect(db)
    try:
        return {os.path.basename(url): (scans, count) for url, scans, count in conn.execute(
            'SELECT f.url, f.scans_done, (SELECT count(*) FROM records r WHERE r.url = f.url) FROM files f')}
    finally:
        conn.close()


def test_file_too_big_to_store(tmp_path):
    proj = tmp_path / 'proj'
    proj.mkdir()
    (proj / 'a.py').write_text('import os\nclass A(object):\n    def f(self):\n        self.x = os.sep\n')
    (proj / 'b.py').write_text('import a\nclass B(a.A):\n    def g(self):\n        return self.f()\n')
    (proj / 'big.py').write_text(''.join('x%d = a%d%s\n' % (i, i, '.b' * 1000) for i in range(3)))
    db = str(tmp_path / 'analysis.db')
    first, out = _step('first', str(proj), db)
    logged = re.findall(r'^.*too big to store.*$', out, re.M)
    assert len(logged) == 1 and 'big.py' in logged[0], out[-3000:]
    stored = _stored(db)
    assert 'big.py' not in stored and {'a.py', 'b.py'} <= set(stored), stored
    assert all(scans and count for scans, count in stored.values()), stored
    second, out = _step('second', str(proj), db)
    assert second['scans'] == 1 and 'too big to store' in out, out[-3000:]
    assert _stored(db) == stored
