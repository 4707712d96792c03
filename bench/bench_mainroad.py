"""The main road, timed: first scan, read-back after a restart, a raw read of
the same database and, where installed, a full Pyright check of the same
copy of the project, all in one run.

Projects: the main road's default project (a fresh copy of the standard
library's `json`, `email` and `logging`), and every PROJECT given: a
directory, or several joined by commas, copied side by side into one project
folder (modification times kept), e.g. the jedi and parso packages:
/usr/lib/python3/dist-packages/jedi,/usr/lib/python3/dist-packages/parso

For each project:
- first scan: `tools/mainroad.py --step first` on an empty database: the CPU
  time of the scans from the empty database to the last record, as the main
  road measures it (a helper process's CPU included when --helper), the
  whole-file scans run, the files in the database and the records of the
  project's own files;
- read-back: `tools/mainroad.py --step second` on the same database: the
  planner finds everything current, then every record of the project is read
  back through the info cache (CPU time), and in the same process a raw
  `SELECT * FROM records` of the database (CPU time, rows);
- Pyright: the CPU time (user + system of the child) of `pyright` checking
  the same copy. The path comes from --pyright or the environment variable
  PYRIGHT, else `pyright` on PATH; without one the column is skipped. The
  benchmark installs nothing.

Goals: first-scan CPU at most 0.25 times Pyright's; read-back at most 3
times the raw read.

Run:  python3 bench/bench_mainroad.py [PROJECT ...] [--no-default]
          [--pyright PATH] [--helper] [--dump DIR] [--deterministic]

With --dump DIR the database of each project is written to DIR/<name>.dump
in the canonical order of bench/dbdump.py (project root replaced by
`<root>`), for comparing runs before and after a change.

With --deterministic both processes run with the engine's clock stopped
(`tools/mainroad.py --frozen-clock`: no idle slice, scan or inference
context ends for lack of time, so each idle call does all the work it can)
with PYTHONHASHSEED=0, and the projects are copied to the same folder every
time (/tmp/bench_mainroad_deterministic whatever TMPDIR says, emptied first; a run waits for
the lock file beside it, so runs of several checkouts take turns): the
order of sets and dicts of texts, urls included, which the derived records
follow, is then the same in every run. Two runs of the same
code then store the same bytes; use it with --dump to compare code before
and after a change. Its CPU times are not those of a normal run.
"""
import argparse
import fcntl
import json
import os
import resource
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PYTREE = os.environ.get('TV_PYTREE', os.path.join(os.environ.get('TV_BUILD_DIR', os.path.join(ROOT, 'build')), 'py'))
MAINROAD = os.path.join(ROOT, 'tools', 'mainroad.py')
sys.path.insert(0, os.path.join(ROOT, 'tools'))
sys.path.insert(0, HERE)

import dbdump  # noqa: E402
import mainroad  # noqa: E402


def children_cpu():
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    return ru.ru_utime + ru.ru_stime


def run_step(step, proj, dbpath, helper=False, deterministic=False):
    """RESULT dict of one main-road process, with its output lines."""
    args = [sys.executable, MAINROAD, '--step', step, '--db', dbpath, proj]
    if helper:
        args.append('--helper')
    env = dict(os.environ, PYTHONPATH=PYTREE + os.pathsep + os.environ.get('PYTHONPATH', ''))
    if deterministic:
        args.append('--frozen-clock')
        env['PYTHONHASHSEED'] = '0'
    cpu0 = children_cpu()
    proc = subprocess.run(args, capture_output=True, text=True, errors='replace', env=env, timeout=3600)
    cpu = children_cpu() - cpu0
    result = None
    lines = proc.stdout.splitlines()
    for line in lines:
        if line.startswith('RESULT '):
            result = json.loads(line[len('RESULT '):])
    if proc.returncode != 0 or result is None:
        sys.stderr.write('%s step failed (exit %d):\n%s\n' % (step, proc.returncode, proc.stderr[-3000:]))
        return None
    result['process_cpu'] = cpu
    result['lines'] = len(lines)
    return result


def pyright_path(option):
    path = option or os.environ.get('PYRIGHT') or shutil.which('pyright')
    if path and os.path.isfile(path) and os.access(path, os.X_OK):
        return path
    return None


def run_pyright(path, proj):
    """(CPU seconds of the whole check, exit status)."""
    cpu0 = children_cpu()
    proc = subprocess.run([path, proj], cwd=proj, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          timeout=3600)
    return children_cpu() - cpu0, proc.returncode


def db_files(dbpath):
    conn = sqlite3.connect('file:%s?mode=ro' % dbpath, uri=True)
    try:
        return conn.execute('SELECT COUNT(*) FROM files').fetchone()[0]
    finally:
        conn.close()


def bench_project(name, proj, pyright, helper, dump_dir, deterministic=False):
    dbpath = os.path.join(os.path.dirname(proj), 'analysis.db')
    first = run_step('first', proj, dbpath, helper, deterministic)
    if first is None:
        return None
    files_in_db = db_files(dbpath)
    second = run_step('second', proj, dbpath, deterministic=deterministic)
    if second is None:
        return None
    row = {
        'project': name,
        'project_files': len(mainroad.project_files(proj)),
        'first_cpu': first['cpu'] + first.get('helper_cpu', 0.0),
        'scans': first['scans'],
        'files_in_db': files_in_db,
        'records': first['records'],
        'records_second': second['records'],
        'scans_second': second['scans'],
        'readback_cpu': second['cpu'],
        'raw_rows': second.get('raw_rows'),
        'raw_cpu': second.get('raw_cpu'),
        'lines': first['lines'] + second['lines'],
        'pyright_cpu': None,
    }
    if pyright:
        row['pyright_cpu'], row['pyright_exit'] = run_pyright(pyright, proj)
    if dump_dir:
        os.makedirs(dump_dir, exist_ok=True)
        with open(os.path.join(dump_dir, name + '.dump'), 'w', encoding='utf-8', errors='surrogateescape') as f:
            dbdump.Dump(dbpath, f, root=proj)
    return row


def report(row):
    print('== %s: %d project files' % (row['project'], row['project_files']))
    print('  first scan:  %.2f s CPU; %d whole-file scans, %d files in the database, %d records of the project'
          % (row['first_cpu'], row['scans'], row['files_in_db'], row['records']))
    if row['pyright_cpu'] is not None:
        print('  pyright:     %.2f s CPU (full check of the same copy, exit %d); first scan / pyright = %.2f '
              '(goal: at most 0.25)' % (row['pyright_cpu'], row['pyright_exit'], row['first_cpu'] / row['pyright_cpu']))
    else:
        print('  pyright:     not installed (--pyright PATH or PYRIGHT=PATH): skipped')
    ratio = row['readback_cpu'] / row['raw_cpu'] if row['raw_cpu'] else float('inf')
    print('  read-back:   %.3f s CPU for %d records (second process; %d whole-file scans there)'
          % (row['readback_cpu'], row['records_second'], row['scans_second']))
    print('  raw read:    %.3f s CPU for %d rows of the same database; read-back / raw = %.1f (goal: at most 3)'
          % (row['raw_cpu'], row['raw_rows'], ratio))
    print('  output:      %d lines from both processes' % row['lines'])
    if row['records'] != row['records_second']:
        print('  RECORDS DIFFER: first run %d, second run %d' % (row['records'], row['records_second']))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('projects', nargs='*', help='project directories (copied first); DIR1,DIR2 copies both '
                    'side by side into one project')
    ap.add_argument('--no-default', action='store_true', help='leave out the default project')
    ap.add_argument('--pyright', help='path of the pyright program (default: $PYRIGHT, then PATH)')
    ap.add_argument('--helper', action='store_true', help='whole-file primary scans in the helper process')
    ap.add_argument('--dump', metavar='DIR', help='write a canonical dump of each database into DIR')
    ap.add_argument('--deterministic', action='store_true', help='engine clock stopped and PYTHONHASHSEED=0, '
                    'so that two runs of the same code store the same bytes (for --dump; not for timing)')
    args = ap.parse_args(argv)
    for spec in args.projects:
        for p in spec.split(','):
            if not os.path.isdir(p):
                ap.error('%s is not a directory' % p)
    pyright = pyright_path(args.pyright)
    if args.pyright and not pyright:
        print('pyright not found at %s: skipped' % args.pyright)
    if args.deterministic:
        # Always the same folder, whatever TMPDIR says: the paths' texts
        # shape the order of sets, hence the derived records.
        tmp = os.path.join('/tmp', 'bench_mainroad_deterministic')
        # The folder is shared by every checkout: take turns.
        lock = open(tmp + '.lock', 'a')
        fcntl.flock(lock, fcntl.LOCK_EX)
        shutil.rmtree(tmp, ignore_errors=True)
        os.makedirs(tmp)
    else:
        tmp = tempfile.mkdtemp(prefix='bench_mainroad_')
    status = 0
    try:
        todo = []
        if not args.no_default:
            top = os.path.join(tmp, 'default')
            os.makedirs(top)
            todo.append(('default', mainroad.default_project(top)))
        for i, spec in enumerate(args.projects):
            dirs = [os.path.abspath(p).rstrip('/') for p in spec.split(',')]
            copy = os.path.join(tmp, 'p%d' % i, 'project')
            if len(dirs) == 1:
                shutil.copytree(dirs[0], copy, ignore=shutil.ignore_patterns('__pycache__', '.git'))
            else:
                for d in dirs:
                    shutil.copytree(d, os.path.join(copy, os.path.basename(d)),
                                    ignore=shutil.ignore_patterns('__pycache__', '.git'))
            name = '+'.join(os.path.basename(d) for d in dirs)
            todo.append((name if name != 'default' else 'project', copy))
        print('bench_mainroad: %s; pyright: %s' % (time.strftime('%Y-%m-%d %H:%M:%S'), pyright or 'not installed'))
        for name, proj in todo:
            row = bench_project(name, proj, pyright, args.helper, args.dump, args.deterministic)
            if row is None:
                status = 1
                continue
            report(row)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return status


if __name__ == '__main__':
    sys.exit(main())
