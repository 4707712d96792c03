"""Helpers of the debugger tests: every scenario runs in a fresh interpreter
process, because the tracer's state is process-wide."""
import os
import subprocess
import sys
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def module_dir():
    d = os.environ.get('STEPWATCH_DIR')
    if d:
        return d
    return os.path.join(HERE, '..', '..', 'build', 'dbg')


def host_dir():
    d = os.environ.get('DEBUGHUB_DIR')
    if d:
        return d
    return os.path.join(HERE, '..', '..', 'host')


PRELUDE = '''
import sys, os
sys.path.insert(0, %r)
sys.path.insert(0, %r)
sys.path.insert(0, %r)
''' % (HERE, host_dir(), module_dir())


def run_script(code, args=(), cwd=None, timeout=120, env=None, optimize=False, setup=''):
    """Run `code` in a fresh interpreter; return (returncode, stdout, stderr)."""
    source = PRELUDE + textwrap.dedent(setup) + textwrap.dedent(code)
    cmd = [sys.executable]
    if optimize:
        cmd.append('-O')
    cmd += ['-c', source] + list(args)
    full_env = dict(os.environ)
    full_env['PYTHONDONTWRITEBYTECODE'] = '1'
    # the scenarios check with assert: never let an inherited setting strip them
    full_env.pop('PYTHONOPTIMIZE', None)
    if env:
        full_env.update(env)
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd, env=full_env)
    try:
        out, err = communicate(proc, timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return proc.returncode, out.decode('utf-8', 'replace'), err.decode('utf-8', 'replace')


def communicate(proc, timeout):
    if sys.version_info[0] >= 3:
        try:
            return proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            return out, err + b'\n*** scenario timed out ***\n'
    import threading
    timer = threading.Timer(timeout, proc.kill)
    timer.start()
    try:
        return proc.communicate()
    finally:
        timer.cancel()


class ScenarioTest(unittest.TestCase):
    """Base class: `scenario` runs code in a fresh process and fails with the
    child's output when it exits non-zero."""

    def scenario(self, code, args=(), cwd=None, env=None, expect_rc=0, optimize=False, timeout=120, setup=''):
        rc, out, err = run_script(code, args=args, cwd=cwd, env=env, optimize=optimize, timeout=timeout,
                                  setup=setup)
        if rc != expect_rc:
            self.fail('scenario exited with %r (wanted %r)\n--- stdout\n%s\n--- stderr\n%s' % (rc, expect_rc, out, err))
        return out, err
