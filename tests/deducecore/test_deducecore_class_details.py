"""The ancestors of classes whose bases meet each other again: every class's
base is read through a module-like object's __getattr__ that gives any of
the classes (as generated wrapper modules do). Where the engine's shared
cache holds no details (details read while another class was being built
are not kept there), one build of a class's details must still build each
class once and list each ancestor once."""
import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get('TV_BUILD_DIR', os.path.join(ROOT, 'build'))

kScript = r'''
import collections, contextlib, io, json, os, sys
sys.path.insert(0, %(tools)r)
import mainroad
from tervan import _deducecore_engine as engine_module
from vornbase import location

proj, db, count = %(proj)r, %(db)r, %(count)d
lines = ['class Holder(object):', '    def __getattr__(self, name):', '        return self.pytype']
for i in range(count):
    lines += ['    def set%%d(self):' %% i, '        self.pytype = K%%d' %% i]
lines.append('H = Holder()')
for i in range(count):
    lines += ['class K%%d(H.K%%d):' %% (i, i), '    pass']
path = os.path.join(proj, 'wrappers.py')
with open(path, 'w') as f:
    f.write('\n'.join(lines) + '\n')
host = mainroad.Host(proj, db)
with contextlib.redirect_stdout(io.StringIO()):
    host.Queue([path])
    ok, _ = host.RunUntilEnd(timeout=300)
assert ok

builds = collections.Counter()
build = engine_module._BuildClassDetails
def counted(support, engine, key, ctx):
    builds[key] += 1
    return build(support, engine, key, ctx)
engine_module._BuildClassDetails = counted
# Nothing kept in the shared cache, as for details read during another build.
def unshared(support, engine, key, ctx, cache, cache_key):
    return engine_module._BuildClassDetails(support, engine, key, ctx)
engine_module._SharedClassDetails = unshared

support = host.engine._fTypingGenericSupport
loc = location.CreateFromName(path)
details = engine_module.GetClassDetailsByName(support, loc, 'K%%d|0|' %% (count - 1), host.engine.NewContext())
print('RESULT ' + json.dumps({'bases': [str(d.fDefinedScopeName) for d in details.fBaseDetailsList],
                              'builds': sum(builds.values()), 'most': max(builds.values())}))
host.close()
'''


def test_each_class_is_built_and_listed_once_where_bases_meet_again(tmp_path):
    proj = tmp_path / 'project'
    proj.mkdir()
    count = 6
    code = kScript % {'tools': os.path.join(ROOT, 'tools'), 'proj': str(proj), 'db': str(tmp_path / 'analysis.db'),
                      'count': count}
    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, 'py'))
    proc = subprocess.run([sys.executable, '-c', code], capture_output=True, text=True, env=env, timeout=600)
    assert proc.returncode == 0 and 'Traceback' not in proc.stderr, proc.stderr[-3000:]
    got = json.loads([l for l in proc.stdout.splitlines() if l.startswith('RESULT ')][-1][7:])
    bases = got['bases']
    # The other classes, each once, then object.
    assert sorted(bases[:-1]) == ['K%d|0|' % i for i in range(count - 1)] and bases[-1] == 'object|0|', bases
    # Each class (the K's, Holder, object) built once for the one question.
    assert got['most'] == 1 and got['builds'] <= count + 2, got
