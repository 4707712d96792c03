"""The command lines of tools/main.py and tools/mainroad.py as a user meets
them: arguments that cannot work are refused before any work with a plain
message."""
import os
import re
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
