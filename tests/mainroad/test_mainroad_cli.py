"""The command lines of tools/main.py and tools/mainroad.py as a user meets
them: arguments that cannot work are refused before any work with a plain
message, a signal stops a run between two idle calls with what it stored
intact, and a reader of the output that goes away ends the run quietly."""
import json
import os
import re
import signal
import sqlite3
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS = os.path.join(ROOT, 'tools')
BUILD = os.environ.get('TV_BUILD_DIR', os.path.join(ROOT, 'build'))


def env(**extra):
    e = dict(os.environ, PYTHONPATH=os.path.join(BUILD, 'py'), TV_BUILD_DIR=BUILD, PYTHONUNBUFFERED='1')
    e.update(extra)
    return e


@pytest.fixture
def project(tmp_path):
    proj = tmp_path / 'proj'
    proj.mkdir()
    (proj / 'a.py').write_text('import os\nclass A(object):\n    def f(self):\n        self.x = os.sep\n')
    (proj / 'b.py').write_text('import a\nclass B(a.A):\n    def g(self):\n        return self.f()\n')
    return str(proj)


@pytest.fixture
def odd_paths(tmp_path):
    (tmp_path / 'file.py').write_text('x = 1\n')
    os.symlink('loop', str(tmp_path / 'loop'))
    os.symlink('nowhere', str(tmp_path / 'dangling'))
    return tmp_path


@pytest.mark.parametrize('tool', ['main.py', 'mainroad.py'])
@pytest.mark.parametrize('args, message', [
    (['{tmp}/missing'], r'missing does not exist'),
    (['{tmp}/file.py'], r'file\.py is not a directory'),
    (['{tmp}/loop'], r'loop cannot be read: Too many levels of symbolic links'),
    (['{tmp}/dangling'], r'dangling is a symbolic link to nothing'),
    (['--hepler'], r'unrecognized arguments: --hepler'),
    (['{tmp}', 'second'], r'unrecognized arguments: second'),
])
def test_arguments_that_cannot_work_are_refused_before_any_step(tool, args, message, odd_paths):
    args = [a.format(tmp=odd_paths) for a in args]
    proc = subprocess.run([sys.executable, os.path.join(TOOLS, tool)] + args, env=env(), capture_output=True,
                          text=True, timeout=60)
    assert proc.returncode == 2, proc.stdout + proc.stderr
    assert re.search(r'^%s: error: .*%s' % (re.escape(tool), message), proc.stderr, re.M), proc.stderr
    assert proc.stdout == ''


@pytest.mark.parametrize('tool', ['main.py', 'mainroad.py'])
def test_help_is_usage_not_a_project(tool):
    proc = subprocess.run([sys.executable, os.path.join(TOOLS, tool), '--help'], env=env(), capture_output=True,
                          text=True, timeout=60)
    assert proc.returncode == 0 and proc.stdout.startswith('usage: %s' % tool), proc.stdout + proc.stderr
    assert '--helper' in proc.stdout and '== ' not in proc.stdout


# The first step, with a signal sent to the process by the host's module
# search (run from inside the scanners' idle calls) at its call number AT.
kSignalledStep = r'''
import os, signal, sys
sys.path.insert(0, %(tools)r)
import mainroad
from vornbase import analysis
base = analysis.CAnalysisFactory._Compute
calls = [0]
def compute(*args):
    calls[0] += 1
    if calls[0] == %(at)d:
        os.kill(os.getpid(), signal.%(sig)s)
    return base(*args)
analysis.CAnalysisFactory._Compute = compute
sys.exit(mainroad.main(['--step', 'first', '--db', %(db)r, %(proj)r]))
'''


def _stored(db):
    """{url: (scans done, sorted record keys)} of a database."""
    conn = sqlite3.connect(db)
    try:
        assert conn.execute('PRAGMA integrity_check').fetchone()[0] == 'ok'
        files = dict(conn.execute('SELECT url, scans_done FROM files'))
        keys = {}
        for url, scope, scan in conn.execute('SELECT url, for_scope, scan_key FROM records'):
            keys.setdefault(url, []).append((scope, scan))
    finally:
        conn.close()
    return {url: (scans, sorted(keys.get(url, []))) for url, scans in files.items()}


@pytest.mark.parametrize('sig, status', [('SIGINT', 130), ('SIGTERM', 143)])
def test_a_signal_stops_the_scans_between_idle_calls(project, tmp_path, sig, status):
    clean = str(tmp_path / 'clean.db')
    proc = subprocess.run([sys.executable, os.path.join(TOOLS, 'mainroad.py'), '--step', 'first', '--db', clean,
                           project], env=env(), capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    full = _stored(clean)
    # Calls 20 and 150 fall among the first modules' scans and among the
    # stubs the project's imports lead to.
    for at in (20, 150):
        db = str(tmp_path / ('%s%d.db' % (sig, at)))
        code = kSignalledStep % dict(tools=TOOLS, at=at, sig=sig, db=db, proj=project)
        proc = subprocess.run([sys.executable, '-c', code], env=env(), capture_output=True, text=True, timeout=300,
                              preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        out = proc.stdout + proc.stderr
        assert proc.returncode == status, (at, out[-3000:])
        assert 'interrupted (%s)' % sig in proc.stdout and 'Traceback' not in out, (at, out[-3000:])
        assert 'RESULT' not in proc.stdout, out[-3000:]
        # A file stored as scanned holds what an uninterrupted run stores for
        # it; the file whose scan was cut off is not stored as scanned.
        got = {url: v for url, v in _stored(db).items() if v[0]}
        assert got and len(got) < len(full), at
        assert {url: full[url] for url in got} == got, at


def test_sigterm_to_the_road_ends_its_step_and_removes_its_folder(project, tmp_path):
    tmp = tmp_path / 'tmp'
    tmp.mkdir()
    proc = subprocess.Popen([sys.executable, os.path.join(TOOLS, 'mainroad.py'), project], env=env(TMPDIR=str(tmp)),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    for line in proc.stdout:
        if line.startswith('-- first process'):
            break
    proc.send_signal(signal.SIGTERM)
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == 143, out + err
    assert 'interrupted (SIGTERM)' in out and 'Traceback' not in out + err, out + err
    assert os.listdir(str(tmp)) == []


def test_a_reader_that_goes_away_ends_the_road_quietly(project, tmp_path):
    tmp = tmp_path / 'tmp'
    tmp.mkdir()
    proc = subprocess.Popen([sys.executable, os.path.join(TOOLS, 'mainroad.py'), project],
                            env=dict(env(TMPDIR=str(tmp)), PYTHONUNBUFFERED=''),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    proc.stdout.close()
    err = proc.stderr.read().decode('utf-8', 'replace')
    proc.wait(timeout=300)
    assert proc.returncode == 128 + signal.SIGPIPE and err == '', err
    assert os.listdir(str(tmp)) == []


def test_what_a_step_logged_is_shown_without_a_line_per_file(project, tmp_path):
    # Names that are no UTF-8 are logged by the database (their data cannot
    # be stored), pipes are skipped by the completion step: a line each for
    # the first few, then their number.
    for i in range(15):
        with open(os.path.join(os.fsencode(project), b'n%d_\xe9.py' % i), 'w') as f:
            f.write('x = %d\n' % i)
        os.mkfifo(os.path.join(project, 'p%02d.py' % i))
    proc = subprocess.run([sys.executable, os.path.join(TOOLS, 'mainroad.py'), project],
                          env=env(TMPDIR=str(tmp_path)), capture_output=True, text=True, errors='replace', timeout=300)
    out = proc.stdout
    assert 'Traceback' not in out + proc.stderr, out + proc.stderr
    assert re.search(r'^  the process logged 15 lines:\n(    Analysis data of \S+n\d+_\\udce9\.py cannot be stored '
                     r'.*\n){10}    \.\.\. and 5 more$', out, re.M), out
    assert len(re.findall(r'^  skipped \S+p\d\d\.py ', out, re.M)) == 10, out
    assert '  ... and 5 more files skipped' in out, out
    # Progress lines come with time, more of them on a slow machine.
    assert len([line for line in out.splitlines() if not line.startswith('  progress')]) < 80, out


def test_what_the_engine_notes_while_it_scans_is_shown_bounded(project, tmp_path):
    # The engine writes a line for each statement too deep to walk: a
    # damaged file of such lines flooded the road's output.
    with open(os.path.join(project, 'deep.py'), 'w') as f:
        f.writelines('x%d = %s1%s\n' % (i, '[' * 50, ']' * 50) for i in range(60))
    proc = subprocess.run([sys.executable, os.path.join(TOOLS, 'mainroad.py'), project],
                          env=env(TMPDIR=str(tmp_path)), capture_output=True, text=True, errors='replace', timeout=300)
    out = proc.stdout
    assert proc.returncode == 0 and 'Traceback' not in out + proc.stderr, out + proc.stderr
    assert re.search(r"^  the process logged 60 lines:\n(    RuntimeError raised in CNodeWalker\.Walk: .*\n){10}"
                     r"    \.\.\. and 50 more$", out, re.M), out
    assert len([line for line in out.splitlines() if not line.startswith('  progress')]) < 80, out
    # the progress lines are output as before
    assert re.search(r'^  progress .* files scanned', out, re.M), out


def test_a_default_project_that_cannot_be_copied_is_said_plainly(tmp_path):
    # (a full disk: the road ended with shutil's traceback)
    code = ('import errno, os, shutil, sys\n'
            'sys.path.insert(0, %r)\n'
            'import mainroad\n'
            'def full(src, dst, **kwargs):\n'
            '    raise shutil.Error([(src, dst, "[Errno 28] No space left on device")])\n'
            'shutil.copytree = full\n'
            'sys.exit(mainroad.main([]))\n' % TOOLS)
    proc = subprocess.run([sys.executable, '-c', code], env=env(TMPDIR=str(tmp_path)), capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 1 and 'Traceback' not in proc.stderr, proc.stderr
    assert re.search(r'^== Main road: the default project cannot be copied into \S+: \[Errno 28\] No space left on '
                     r'device$', proc.stderr, re.M), proc.stderr
    assert os.listdir(str(tmp_path)) == []


def test_main_job_runs_on_its_build_without_a_python_path(project):
    # (the main road's processes found no engine to import)
    e = env()
    del e['PYTHONPATH']
    proc = subprocess.run([sys.executable, os.path.join(TOOLS, 'main.py'), project], env=e, capture_output=True,
                          text=True, timeout=600)
    assert 'process failed' not in proc.stdout and 'Traceback' not in proc.stdout + proc.stderr, proc.stdout
    assert re.search(r'^  records: first run (\d+), second run \1 \(equal\); scanners in the second run: 0$',
                     proc.stdout, re.M), proc.stdout


def test_main_job_without_a_build_fails(tmp_path):
    # (every step said "not built" and the job ended with status 0)
    proc = subprocess.run([sys.executable, os.path.join(TOOLS, 'main.py')],
                          env=env(TV_BUILD_DIR=str(tmp_path / 'nobuild')), capture_output=True, text=True, timeout=60)
    assert proc.returncode == 1 and proc.stdout == '', proc.stdout + proc.stderr
    assert 'no module is built in %s' % (tmp_path / 'nobuild' / 'py') in proc.stderr, proc.stderr


def test_main_job_scans_each_file_of_a_tree_once(project):
    # A link to the tree itself made the scan list the tree again at every
    # depth the system follows (41 times); one to a folder above it, without
    # end.
    os.symlink('.', os.path.join(project, 'again'))
    code = 'import sys\nsys.path.insert(0, %r)\nimport main\nmain.scan_tree(%r)\n' % (TOOLS, project)
    proc = subprocess.run([sys.executable, '-c', code], env=env(), capture_output=True, text=True, timeout=60)
    assert re.search(r'^  2 files, 8 physical lines, ', proc.stdout, re.M), proc.stdout + proc.stderr


def test_main_job_takes_a_project_whose_name_begins_with_a_dash(project, tmp_path):
    # (`main.py -- -proj` scanned the tree, then the main road took the
    # project's name for an option and refused it: status 2)
    os.rename(project, str(tmp_path / '-proj'))
    code = 'import sys\nsys.path.insert(0, %r)\nimport main\nsys.exit(main.run_main_road("-proj", False))\n' % TOOLS
    proc = subprocess.run([sys.executable, '-c', code], env=env(TMPDIR=str(tmp_path)), cwd=str(tmp_path),
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0 and 'error:' not in proc.stderr, proc.stdout + proc.stderr
    assert re.search(r'^== Main road: scan \S+/-proj, ', proc.stdout, re.M), proc.stdout


@pytest.mark.parametrize('encoding', ['latin-1', 'utf-16'])
def test_what_the_steps_print_reaches_the_output_in_its_encoding(tmp_path, encoding):
    # (the road read its steps' output as UTF-8 whatever PYTHONIOENCODING
    # made them write: the project's names came out as U+FFFD, or not at all)
    proj = tmp_path / 'pr\xf8j'
    proj.mkdir()
    (proj / 'caf\xe9.py').write_text('import os\nclass A(object):\n    def f(self):\n        self.x = os.sep\n')
    proc = subprocess.run([sys.executable, os.path.join(TOOLS, 'mainroad.py'), str(proj)],
                          env=env(TMPDIR=str(tmp_path), PYTHONIOENCODING=encoding), capture_output=True,
                          timeout=300)
    out = proc.stdout.decode(encoding)
    assert proc.returncode == 0, out + proc.stderr.decode(encoding, 'replace')
    assert re.search(r'^  self\.: pr\xf8j/caf\xe9\.py:4  self\. ', out, re.M), out
    assert '\ufffd' not in out, out


kNoteFlags = '''import json, os, sys
with open(os.environ['FLAGS_LOG'], 'a') as f:
    f.write(json.dumps([sys.argv, sys.flags.dev_mode, sys.flags.optimize, sys.warnoptions]) + '\\n')
'''


@pytest.mark.parametrize('options, helper, dev, optimize, warn', [
    (['-X', 'dev', '-W', 'error', '-O'], ['--helper'], 1, 1, 'error'),
    (['-I', '-OO'], [], 0, 2, None),
])
def test_the_steps_run_with_the_interpreter_options_of_the_road(project, tmp_path, options, helper, dev, optimize,
                                                                warn):
    # (the steps and the helper process ran without them: `-X dev`, `-W
    # error` or `-O` reached no scan; with -I or -E the steps must still
    # find the build, which the road hands them through PYTHONPATH)
    site = tmp_path / 'site'
    site.mkdir()
    (site / 'sitecustomize.py').write_text(kNoteFlags)
    log = tmp_path / 'flags.log'
    e = env(TMPDIR=str(tmp_path), FLAGS_LOG=str(log))
    e['PYTHONPATH'] += os.pathsep + str(site)
    for name in ('PYTHONWARNINGS', 'PYTHONDEVMODE', 'PYTHONOPTIMIZE'):
        e.pop(name, None)
    proc = subprocess.run([sys.executable] + options + [os.path.join(TOOLS, 'mainroad.py'), project] + helper,
                          env=e, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0 and 'Traceback' not in proc.stdout, proc.stdout + proc.stderr
    started = [json.loads(line) for line in log.read_text().splitlines()]
    # (a module run with -m has '-m' for its name while the site is set up)
    started = [s for s in started if '--step' in s[0] or s[0][0] == '-m']
    names = sorted(s[0][s[0].index('--step') + 1] if '--step' in s[0] else 'helper' for s in started)
    assert names == sorted(['first', 'second'] + (['helper'] if helper else [])), started
    for _argv, got_dev, got_optimize, warnoptions in started:
        assert (got_dev, got_optimize) == (dev, optimize)
        assert (warn in warnoptions) if warn else warnoptions == []
