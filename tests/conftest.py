import os
import subprocess
import sys
import tempfile

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("TV_BUILD_DIR", os.path.join(ROOT, "build"))
PYTREE = os.path.join(BUILD, "py")

if PYTREE not in sys.path:
    sys.path.insert(0, PYTREE)

# Each module's tests live in a folder of their own (tests/<module>/); a few
# import another module's tests or support code, so every folder is importable.
TESTS = os.path.dirname(os.path.abspath(__file__))
TEST_DIRS = [os.path.join(TESTS, d) for d in sorted(os.listdir(TESTS))
             if d not in ("debugger", "__pycache__") and os.path.isdir(os.path.join(TESTS, d))]
for _d in TEST_DIRS:
    if _d not in sys.path:
        sys.path.append(_d)


@pytest.fixture(autouse=True, scope="session")
def _user_cache_dir(tmp_path_factory):
    """Files the analysis keeps in the user's cache directory (the builtins of
    a 2.x interpreter) go to one of the test session's."""
    old = os.environ.get("XDG_CACHE_HOME")
    os.environ["XDG_CACHE_HOME"] = str(tmp_path_factory.mktemp("user-cache"))
    yield
    if old is None:
        os.environ.pop("XDG_CACHE_HOME", None)
    else:
        os.environ["XDG_CACHE_HOME"] = old


def run_python(code, optimize=False, timeout=120):
    """Runs `code` in a fresh interpreter that imports the built tree.

    Returns the CompletedProcess (text mode). With optimize=True the child runs
    under -O, for results that depend on the assertion mode.
    """
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([PYTREE, TESTS] + TEST_DIRS + [env.get("PYTHONPATH", "")])
    args = [sys.executable]
    if optimize:
        args.append("-O")
    args += ["-c", code]
    # Run outside the source tree so that the sources never shadow the build.
    return subprocess.run(args, capture_output=True, text=True, env=env, timeout=timeout,
                          cwd=tempfile.gettempdir())


def fake_interpreter(folder, version):
    """An executable in `folder` that answers the analysis factory's question
    as an interpreter of `version` (a triple) with an empty path does."""
    path = os.path.join(str(folder), "python%d.%d" % tuple(version[:2]))
    with open(path, "w") as f:
        f.write("#!/bin/sh\necho '{\"version\": [%d, %d, %d], \"path\": [\"\"]}'\n" % tuple(version))
    os.chmod(path, 0o755)
    return path


@pytest.fixture
def pyrun():
    return run_python


@pytest.fixture
def logged_texts():
    """The host's log kept from the terminal for the test: the function it
    gives lists the texts logged since the test began that hold a text."""
    from vornbase import dlog
    dlog.ClearRecentRecords()
    old = dlog.SetLogStream(None)
    yield lambda text: [t for _k, t in dlog.GetRecentRecords() if text in t]
    dlog.SetLogStream(old)
