"""bench/dbdump.py: canonical dumps of analysis databases and their comparison."""
import importlib.util
import io
import os
import sqlite3
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOL = os.path.join(ROOT, 'bench', 'dbdump.py')


@pytest.fixture(scope='module')
def dbdump():
    spec = importlib.util.spec_from_file_location('dbdump_under_test', TOOL)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def make_db(path, root, order, blob=b'\x00\xffdata', writer='w1'):
    """A database with the analysis database's tables; rows inserted in `order`."""
    from tervan import factbase
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute('PRAGMA journal_mode=WAL')
    conn.executescript(factbase._SCHEMA)
    files = [('file:%s/a.py' % root, 1.5, ':p'), ('file:%s/b.py' % root, 2.0, ':d,:p')]
    recs = [('file:%s/a.py' % root, 'f', '=:p', '=file:%s/a.py' % root, '=f',
             '[["file:%s/b.py", "", false, 2.0]]' % root, None, b'', blob),
            ('file:%s/a.py' % root, '', '=:p', '', '', None, b'C', None, b'file:' + root.encode() + b'/b.py'),
            ('file:%s/b.py' % root, '', '=:d', '', '', None, None, None, b'')]
    for i in order:
        if i < len(files):
            conn.execute('INSERT INTO files VALUES (?, ?, ?)', files[i])
    for i in order:
        conn.execute('INSERT INTO records VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)', recs[i])
    conn.execute("INSERT INTO changes (url, writer) VALUES ('x', ?)", (writer,))
    # The identity of a file on the disk it was read from (another in a copy).
    conn.execute('INSERT INTO file_ids VALUES (?, 1.5, ?)', ('file:%s/a.py' % root, writer))
    conn.close()
    return path


def test_dump_is_canonical_and_compares(tmp_path, dbdump):
    a = make_db(str(tmp_path / 'a.db'), '/p/one', [0, 1, 2], writer='w1')
    # Other insertion order, other place of the project, other change log.
    b = make_db(str(tmp_path / 'b.db'), '/p/two', [2, 1, 0], writer='w2')
    c = make_db(str(tmp_path / 'c.db'), '/p/one', [0, 1, 2], blob=b'\x00\xfedata')
    lines = list(dbdump.DumpLines(a, '/p/one'))
    assert not any(l.startswith(('changes', 'file_ids')) for l in lines)
    assert 'records\tt:"file:<root>/a.py"\tt:""\tt:"=:p"\tt:""\tt:""\t-\tb:43\t-\tb:' \
        + b'file:<root>/b.py'.hex() in lines
    assert lines.index('count\tt:"files"\ti:2') < lines.index('count\tt:"records"\ti:3')

    assert dbdump.Compare(a, b, '/p/one', '/p/two', out=io.StringIO()) == 0
    out = io.StringIO()
    assert dbdump.Compare(a, b, out=out) > 0  # paths differ without --root
    out = io.StringIO()
    assert dbdump.Compare(a, c, out=out) == 2  # one blob byte: one line each side
    assert 'only in A (1 lines)' in out.getvalue() and '00ff' in out.getvalue()
    assert 'only in B (1 lines)' in out.getvalue() and '00fe' in out.getvalue()

    # Command line: dump to a file, compare the file with a database.
    dump = str(tmp_path / 'a.dump')
    run = lambda *args: subprocess.run([sys.executable, TOOL] + list(args), capture_output=True, text=True)
    assert run('dump', a, '-o', dump, '--root', '/p/one').returncode == 0
    assert run('compare', dump, b, '--root-b', '/p/two').returncode == 0
    r = run('compare', c, dump, '--root-a', '/p/one')
    assert r.returncode == 1 and 'different' in r.stdout
    assert run('compare', dump, str(tmp_path / 'missing.db')).returncode == 2
