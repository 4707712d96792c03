"""Names that no module of a chain of star imports binds (a builtin, a name
nowhere), looked up from modules along the chain: the engine keeps what it
found per module and name, and must give each look-up the same answer and
the same scopes read as a search through the chain, also once a module in
the middle of the chain is edited."""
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
from tervan import deducecore
from tervan import namefacts as nf
from vornbase import location

proj, db, count = %(proj)r, %(db)r, %(count)d

def source(i, extra=''):
    # s000 defines Root; each module stars the one before it; s010 also
    # stars s020, closing a cycle.
    lines = ['from s%%03d import *' %% (i - 1)] if i else ['class Root(object):', '    pass']
    if i == 10:
        lines.append('from s020 import *')
    lines.append('Own%%d = %%d' %% (i, i))
    return '\n'.join(lines) + '\n' + extra

paths = []
for i in range(count):
    path = os.path.join(proj, 's%%03d.py' %% i)
    with open(path, 'w') as f:
        f.write(source(i))
    paths.append(path)
host = mainroad.Host(proj, db)
eng = host.engine

def scan(files):
    # The file managers look at the disk, as an editor does between runs.
    host.smgr.CheckForChanges()
    host.ends = 0
    with contextlib.redirect_stdout(io.StringIO()):
        host.Queue(files)
        ok, _ = host.RunUntilEnd(timeout=300)
    assert ok

def look(i, name):
    """What the name gives in module i: (kind, file) of each value, and the
    project modules whose top level the look-up read."""
    loc = location.CreateFromName(paths[i])
    ctx = eng.NewContext()
    found = eng.Resolve(nf.FullyScopedName(loc, '', name), ctx=ctx) or set()
    read = sorted(os.path.basename(l.fPathname) for l, s in ctx.fScopesSeen
                  if s == '' and os.path.dirname(l.fPathname) == proj)
    return sorted((v.kind == nf.kClassKind, os.path.basename(v.loc.fPathname)) for v in found), read

scan(paths)
out = {}
# Asked twice: the second look-up is answered from what the first kept.
for round_ in ('first', 'again'):
    out[round_] = {'%%s@%%d' %% (n, i): look(i, n) for n in ('Nowhere', 'Root', 'object') for i in (5, 12, 25, count - 1)}
out['kept'] = deducecore._StarMemoSize()

# s015 now binds Nowhere: the modules after it in the chain (and those of the
# cycle through s020) see it, those before it do not.
st = os.stat(paths[15])
with open(paths[15], 'w') as f:
    f.write(source(15, 'Nowhere = Root()\n'))
os.utime(paths[15], (st.st_atime + 10, st.st_mtime + 10))
scan([paths[15]])
out['edited'] = {'Nowhere@%%d' %% i: look(i, 'Nowhere')[0] for i in (5, 12, 25, count - 1)}
print('RESULT ' + json.dumps(out))
host.close()
'''


def test_names_no_star_binds_are_answered_as_the_chain_says_before_and_after_an_edit(tmp_path):
    proj = tmp_path / 'project'
    proj.mkdir()
    count = 30
    code = kScript % {'tools': os.path.join(ROOT, 'tools'), 'proj': str(proj), 'db': str(tmp_path / 'analysis.db'),
                      'count': count}
    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, 'py'))
    proc = subprocess.run([sys.executable, '-c', code], capture_output=True, text=True, env=env, timeout=600)
    assert proc.returncode == 0 and 'Traceback' not in proc.stderr, proc.stderr[-3000:]
    got = json.loads([l for l in proc.stdout.splitlines() if l.startswith('RESULT ')][-1][7:])

    def chain(i):
        # The modules a look-up from module i goes through: those before it,
        # and from s010 on the cycle's s011..s020 too.
        reach = set(range(i + 1))
        if i >= 10:
            reach |= set(range(21))
        return sorted('s%03d.py' % k for k in reach)

    for round_ in ('first', 'again'):
        answers = got[round_]
        for i in (5, 12, 25, count - 1):
            # Nothing binds it: every module of the chain was read.
            assert answers['Nowhere@%d' % i] == [[], chain(i)], (round_, i)
            # A builtin class, and the same modules read for it.
            values, read = answers['object@%d' % i]
            assert [v[0] for v in values] == [True] and values[0][1].startswith('builtins'), (round_, i, values)
            assert read == chain(i), (round_, i)
            # s000's class, found at the end of the chain.
            assert answers['Root@%d' % i][0] == [[True, 's000.py']], (round_, i)
    entries, pairs = got['kept']
    assert entries > 0 and pairs > 0
    assert got['edited'] == {'Nowhere@5': [], 'Nowhere@12': [[False, 's000.py']],
                             'Nowhere@25': [[False, 's000.py']], 'Nowhere@%d' % (count - 1): [[False, 's000.py']]}
