"""Names that come through long chains of star imports (`from m import *` in
module after module, closed into a cycle), resolved over the records that
the scan planner stores for real files."""
import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get('TV_BUILD_DIR', os.path.join(ROOT, 'build'))

kScript = r'''
import contextlib, io, json, os, sys
sys.path.insert(0, %(tools)r)
import mainroad
from tervan import namefacts as nf
from vornbase import location

proj, db, count = %(proj)r, %(db)r, %(count)d
paths = []
for i in range(count):
    path = os.path.join(proj, 's%%03d.py' %% i)
    # s000 defines Root; each module stars the one before it, s000 the last.
    with open(path, 'w') as f:
        f.write('from s%%03d import *\n' %% ((i - 1) %% count) + ('class Root(object):\n    pass\n' if i == 0 else ''))
    paths.append(path)
host = mainroad.Host(proj, db)
with contextlib.redirect_stdout(io.StringIO()):
    host.Queue(paths)
    ok, _ = host.RunUntilEnd(timeout=300)
assert ok
# The chain is longer than the interpreter lets calls nest: the search
# through it must not take a level per module.
sys.setrecursionlimit(%(limit)d)
eng = host.engine
last = location.CreateFromName(paths[-1])
found = eng.Resolve(nf.FullyScopedName(last, '', 'Root'), ctx=eng.NewContext()) or set()
missing = eng.Resolve(nf.FullyScopedName(last, '', 'Nowhere'), ctx=eng.NewContext()) or set()
print('RESULT ' + json.dumps({'found': sorted((v.kind == nf.kClassKind, os.path.basename(v.loc.fPathname)) for v in found),
                              'missing': len(missing)}))
host.close()
'''


def test_name_found_through_a_star_chain_longer_than_the_recursion_limit(tmp_path):
    proj = tmp_path / 'project'
    proj.mkdir()
    code = kScript % {'tools': os.path.join(ROOT, 'tools'), 'proj': str(proj), 'db': str(tmp_path / 'analysis.db'),
                      'count': 150, 'limit': 100}
    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, 'py'))
    proc = subprocess.run([sys.executable, '-c', code], capture_output=True, text=True, env=env, timeout=600)
    assert proc.returncode == 0 and 'Traceback' not in proc.stderr, proc.stderr[-3000:]
    got = json.loads([l for l in proc.stdout.splitlines() if l.startswith('RESULT ')][-1][7:])
    assert got == {'found': [[True, 's000.py']], 'missing': 0}, got
