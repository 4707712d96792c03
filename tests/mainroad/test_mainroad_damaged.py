"""The main road on a project whose every file is damaged: random bytes,
invalid UTF-8, NUL bytes, brackets 5,000 deep, 300 nested defs, strings cut
short. Every step goes on past what it cannot read and names each skipped
file once; both runs count the same records. A damaged row of the analysis
database costs its file's records until the file is scanned again."""
import json
import os
import random
import re
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get('TV_BUILD_DIR', os.path.join(ROOT, 'build'))
sys.path.insert(0, os.path.join(ROOT, 'tools'))

import mainroad  # noqa: E402


def _nested_defs(rng):
    return b''.join(b'    ' * i + b'def f%d(a):\n' % i for i in range(300)) + b'    ' * 300 + b'return a.b\n'


kDamages = (
    lambda rng: bytes(rng.randrange(256) for _ in range(rng.randrange(1, 300))),      # random bytes
    lambda rng: b'x = "\xff\xfe\xc3\x28 \xed\xa0\x80 \xf4\x90\x80\x80"\n\x80\xbf\n',   # invalid UTF-8
    lambda rng: b'\x00' * rng.randrange(1, 4) + b'y = 1\x00\nz.\x00w\n',               # NUL
    lambda rng: b'z = ' + b'([{' * 1667 + b'(\n',                                      # 5,000 open brackets
    lambda rng: b']' * 5000 + b'\n',                                                   # 5,000 closing ones
    _nested_defs,                                                                      # 300 nested defs
    lambda rng: b's = """never closed\n',                                              # truncated strings
    lambda rng: b"t = 'cut",
)


def damage_project(proj, seed):
    """Damages every file of the project; every kind of damage occurs."""
    rng = random.Random(seed)
    for i, path in enumerate(mainroad.project_files(proj)):
        with open(path, 'rb') as f:
            data = bytearray(f.read())
        kinds = [i % len(kDamages)] + [rng.randrange(len(kDamages)) for _ in range(rng.randrange(3))]
        for k in kinds:
            pos = rng.randrange(len(data) + 1)
            data[pos:pos] = kDamages[k](rng)
        if rng.random() < 0.25:
            del data[rng.randrange(len(data) + 1):]       # the file ends mid-way
        with open(path, 'wb') as f:
            f.write(bytes(data))


def test_main_road_on_damaged_project(tmp_path):
    seeds = (1, 2, 3)
    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, 'py'))
    procs = []
    for seed in seeds:
        top = tmp_path / ('seed%d' % seed)
        top.mkdir()
        proj = mainroad.default_project(str(top))
        damage_project(proj, seed)
        # The runs share the machine: side by side they take the time of one.
        procs.append((seed, proj, subprocess.Popen(
            [sys.executable, os.path.join(ROOT, 'tools', 'mainroad.py'), proj], env=env,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=str(top))))
    for seed, proj, proc in procs:
        out = proc.communicate(timeout=900)[0].decode('utf-8', 'replace')
        tail = '\n'.join(out.splitlines()[-30:])
        assert proc.returncode == 0, 'seed %d:\n%s' % (seed, tail)
        assert 'Traceback' not in out and 'process failed' not in out, 'seed %d:\n%s' % (seed, out[-3000:])
        m = re.search(r'records: first run (\d+), second run (\d+) \(equal\)', out)
        assert m and m.group(1) == m.group(2) and int(m.group(1)) > 0, 'seed %d:\n%s' % (seed, tail)
        # Each process names a skipped file once, with the step and the reason.
        for part in out.split('-- second process'):
            skipped = re.findall(r'^  skipped (\S+) \(([^)]*)\): (\w+)', part, re.M)
            names = [s[0] for s in skipped]
            assert len(names) == len(set(names)), 'seed %d: %s' % (seed, names)
            assert all(n.startswith(proj) for n in names)
        assert re.search(r'^  skipped \S+ \(completion positions\): (UnicodeDecodeError|TokenError|'
                         r'IndentationError|SyntaxError)', out, re.M), 'seed %d:\n%s' % (seed, tail)


def _step(step, proj, db, env, *extra):
    proc = subprocess.run([sys.executable, os.path.join(ROOT, 'tools', 'mainroad.py'), '--step', step, '--db', db,
                           proj] + list(extra), env=env, capture_output=True, text=True, errors='replace', timeout=600)
    assert proc.returncode == 0 and 'Traceback' not in proc.stdout + proc.stderr, proc.stdout + proc.stderr
    m = re.search(r'^RESULT (.*)$', proc.stdout, re.M)
    return json.loads(m.group(1)), proc.stderr


def test_restart_on_a_database_with_a_damaged_row(tmp_path):
    """A stored row that cannot be read costs its file's records only: the
    restart reads every other file back (and the raw read of the database
    works), and the next restart scans that file again."""
    import sqlite3
    proj = tmp_path / 'proj'
    proj.mkdir()
    for name, text in (('a.py', 'import b\nclass A(b.B):\n    def f(self):\n        self.x = b.g()\n'),
                       ('b.py', 'class B(object):\n    y = 1\ndef g():\n    return B()\n')):
        (proj / name).write_text(text)
    db = str(tmp_path / 'analysis.db')
    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, 'py'))
    first, _ = _step('first', str(proj), db, env)
    conn = sqlite3.connect(db)
    a_url = 'file:' + str(proj / 'a.py')
    a_records = conn.execute('SELECT count(*) FROM records WHERE url = ? AND scan_key = ?',
                             (a_url, '=:p')).fetchone()[0]
    assert a_records > 1
    conn.execute("UPDATE records SET scopes_seen = CAST(x'5b5b22ff' AS TEXT) WHERE url = ? AND for_scope = ''",
                 (a_url,))
    conn.commit()
    conn.close()
    second, log = _step('second', str(proj), db, env)
    assert second['scans'] == 0 and 0 < second['records'] < first['records']
    assert 'a.py cannot be read' in log
    third, _ = _step('second', str(proj), db, env)
    assert third['scans'] == 1 and third['records'] == first['records']


def test_completions_over_records_the_engine_cannot_read(tmp_path):
    """Records whose info texts are damaged but still of the stored form
    (here every scope index '|0|' made '|0Z'): the completions of that file
    are skipped and named, the step goes on."""
    import sqlite3
    proj = tmp_path / 'proj'
    proj.mkdir()
    (proj / 'a.py').write_text('import b\nclass A(b.B):\n    def f(self):\n        self.x = b.g()\n'
                               '        d = {}\n        d.keys()\n')
    (proj / 'b.py').write_text('class B(object):\n    y = 1\ndef g():\n    return B()\n')
    db = str(tmp_path / 'analysis.db')
    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, 'py'))
    first, _ = _step('first', str(proj), db, env)
    conn = sqlite3.connect(db)
    for rowid, data in conn.execute('SELECT rowid, data FROM records WHERE url = ?',
                                    ('file:' + str(proj / 'a.py'),)).fetchall():
        conn.execute('UPDATE records SET data = ? WHERE rowid = ?', (data.replace(b'|0|', b'|0Z'), rowid))
    conn.commit()
    conn.close()
    proc = subprocess.run([sys.executable, os.path.join(ROOT, 'tools', 'mainroad.py'), '--step', 'second', '--db', db,
                           str(proj)], env=env, capture_output=True, text=True, errors='replace', timeout=600)
    assert proc.returncode == 0 and 'Traceback' not in proc.stdout + proc.stderr, proc.stdout + proc.stderr
    assert re.search(r'^  skipped \S+a\.py \(completions\): AssertionError', proc.stdout, re.M), proc.stdout
    assert json.loads(re.search(r'^RESULT (.*)$', proc.stdout, re.M).group(1))['records'] == first['records']


@pytest.mark.parametrize('extra', [(), ('--helper',)], ids=['alone', 'helper'])
def test_first_run_with_a_database_that_cannot_be_opened(tmp_path, extra):
    """A database path whose directory does not exist: the run scans and
    reads back from a database in memory, and says so once; no helper
    process scans into a database of its own that this one never sees."""
    proj = tmp_path / 'proj'
    proj.mkdir()
    (proj / 'a.py').write_text('class A(object):\n    def f(self):\n        self.x = 1\n')
    db = str(tmp_path / 'gone' / 'analysis.db')
    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, 'py'))
    first, log = _step('first', str(proj), db, env, *extra)
    assert first['records'] > 0 and first['scans'] >= 1
    assert log.count('cannot be opened') == 1 and 'in memory only' in log
    assert not os.path.exists(os.path.dirname(db))
    # The second process too; the raw read it compares with says it cannot.
    second, log = _step('second', str(proj), db, env, *extra)
    assert second['records'] == first['records'] and second['raw_rows'] is None


@pytest.fixture
def immutable(tmp_path):
    """Makes a file that no process may write, root or not (the file's
    immutable attribute); undone at the end."""
    made = []

    def make(path):
        if subprocess.run(['chattr', '+i', path], capture_output=True).returncode != 0:
            pytest.skip('the file system cannot make a file immutable')
        made.append(path)
    yield make
    for path in made:
        subprocess.run(['chattr', '-i', path], capture_output=True)


def test_first_run_with_a_helper_on_a_database_that_cannot_be_written(tmp_path, immutable):
    """A database file that cannot be written: the run keeps its records in
    memory and says so once; the helper process does not wait on each file
    for writes that cannot be done (the files it scanned were lost), but
    ends and hands its files back."""
    extra = ('--helper',)
    proj = tmp_path / 'proj'
    proj.mkdir()
    (proj / 'a.py').write_text('import b\nclass A(b.B):\n    def f(self):\n        self.x = b.g()\n')
    (proj / 'b.py').write_text('class B(object):\n    y = 1\ndef g():\n    return B()\n')
    db = str(tmp_path / 'analysis.db')
    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, 'py'))
    proc = subprocess.run([sys.executable, '-c', 'import sys\nsys.path.insert(0, %r)\nfrom tervan import factbase\n'
                           'factbase.CFactBase(%r, poll_interval_ms=0).destroy()' % (os.path.join(BUILD, 'py'), db)],
                          capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    immutable(db)
    first, log = _step('first', str(proj), db, env, *extra)
    assert first['records'] > 0
    # Once by each process, and the records lost with the run once more as
    # the database closes.
    said = [line for line in log.splitlines() if line.startswith('Analysis database')]
    lost = [line for line in said if line.endswith('could not be written before it was closed')]
    said = [line for line in said if line not in lost]
    assert 1 <= len(said) <= 1 + len(extra) and all('cannot be written' in line for line in said), log
    counted = r': [1-9][0-9]* records of [1-9][0-9]* files could not'
    assert 1 <= len(lost) <= 1 + len(extra) and all(re.search(counted, line) for line in lost), log
