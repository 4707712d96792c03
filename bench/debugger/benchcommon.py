"""Command-line handling and interpreter discovery shared by the debugger
benchmarks."""
from __future__ import print_function

import glob
import os

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, '..', '..'))
PYENV = '/root/.pyenv/versions'


def parse_args(argv):
    """Return (build dir, repeat count, interpreters named on the line) from
    ``[--build BUILD_DIR] [--repeat N] [python ...]``."""
    argv = list(argv)
    build = os.path.join(ROOT, 'build')
    repeat = 3
    rest = []
    while argv:
        a = argv.pop(0)
        if a == '--build':
            build = os.path.abspath(argv.pop(0))
        elif a == '--repeat':
            repeat = int(argv.pop(0))
        else:
            rest.append(a)
    return build, repeat, rest


def newest_interpreters(versions):
    """The newest installed build of each of the given X.Y versions."""
    found = []
    for v in versions:
        hits = sorted(glob.glob(os.path.join(PYENV, '%s.*' % v, 'bin', 'python')))
        if hits:
            found.append(hits[-1])
    return found
