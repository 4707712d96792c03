"""The main road's --frozen-clock: the engine's shared clock stands still for
the whole process (the clock stays alive after the call that set it), and a
first scan with it completes and stores the same bytes run after run."""
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get('TV_BUILD_DIR', os.path.join(ROOT, 'build'))
MAINROAD = os.path.join(ROOT, 'tools', 'mainroad.py')
sys.path.insert(0, os.path.join(ROOT, 'bench'))

import dbdump  # noqa: E402


def env():
    return dict(os.environ, PYTHONPATH=os.path.join(BUILD, 'py'), PYTHONHASHSEED='0')


def test_frozen_clock_stands_still_and_stays_alive():
    script = r'''
import gc, sys, time
sys.path.insert(0, %r)
import mainroad
from tervan import _quickreach as qr
mainroad.freeze_clock()
gc.collect()
junk = [lambda i=i: i for i in range(10000)]  # reuses the memory of anything freed
t1 = qr.GetNowTime()
time.sleep(0.05)
assert qr.GetNowTime() == t1 and isinstance(t1, float) and abs(t1 - time.time()) < 60, t1
assert qr.OutOfTime(t1 + 0.001) is False
print('ok')
''' % os.path.join(ROOT, 'tools')
    proc = subprocess.run([sys.executable, '-c', script], capture_output=True, text=True, env=env(), timeout=60)
    assert proc.returncode == 0 and proc.stdout.strip() == 'ok', proc.stderr[-2000:]


def test_first_scan_with_frozen_clock_stores_the_same_bytes(tmp_path):
    proj = tmp_path / 'proj'
    (proj / 'pkg').mkdir(parents=True)
    (proj / 'pkg' / '__init__.py').write_text('from .core import Box\n')
    (proj / 'pkg' / 'core.py').write_text(
        'import os\n\nclass Box:\n    def put(self, x):\n        self.x = os.path.join(x, "a")\n'
        '        return self.x\n\ndef make():\n    return Box()\n')
    (proj / 'main.py').write_text('from pkg import core\nb = core.make()\ny = b.put("z")\n')
    dumps = []
    for run in range(2):
        db = str(tmp_path / ('run%d.db' % run))
        proc = subprocess.run([sys.executable, MAINROAD, '--step', 'first', '--db', db, '--frozen-clock', str(proj)],
                              capture_output=True, text=True, env=env(), timeout=300)
        assert proc.returncode == 0, proc.stderr[-3000:]
        assert 'did not reach "end"' not in proc.stdout and 'Reported exception' not in proc.stderr
        dumps.append(tmp_path / ('run%d.dump' % run))
        with open(dumps[-1], 'w', encoding='utf-8', errors='surrogateescape') as f:
            dbdump.Dump(db, f, root=str(proj))
    text = dumps[0].read_text(errors='surrogateescape')
    assert '"=:d"' in text and '<root>/pkg/core.py' in text
    assert text == dumps[1].read_text(errors='surrogateescape')
