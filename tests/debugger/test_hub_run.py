"""The debughub server runs a script as the interpreter would: the script's
bytes decide its encoding, its exit status and message come out of the
command line, its threads are still traced after its last line, an
exception leaving it is reported, and Ctrl-C or an exit asked for while it
is stopped reaches it.  Every scenario runs in a fresh interpreter process."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from dbgtest import ScenarioTest, communicate, host_dir, module_dir

SETUP = '''
import tempfile, threading
import debughub
d = tempfile.mkdtemp()
def write(name, text, mode='w'):
    path = os.path.join(d, name)
    with open(path, mode) as f:
        f.write(text)
    return path
def where(stop):
    return (stop.event, os.path.basename(stop.filename), stop.name, stop.lineno)
'''


class CommandLineTest(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir, True)

    def hub(self, text, *options, **kw):
        """Run python -m debughub [options] script; (status, stdout, stderr).
        With plain=True the script runs by itself instead."""
        script = os.path.join(self.dir, kw.get('name', 's.py'))
        with open(script, 'w') as f:
            f.write(text)
        env = dict(os.environ)
        env['PYTHONPATH'] = os.pathsep.join([host_dir(), module_dir()])
        env['PYTHONDONTWRITEBYTECODE'] = '1'
        env.update(kw.get('env', {}))
        args = [a.replace('SCRIPT', script) for a in options]
        server = [] if kw.get('plain') else ['-m', 'debughub']
        script = kw.get('run', script)  # another name of the script
        if kw.get('relative'):  # named from its folder
            script = os.path.basename(script)
        proc = subprocess.Popen([sys.executable] + server + args + [script] + list(kw.get('args', ())),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                cwd=kw.get('cwd', self.dir if kw.get('relative') else None))
        if kw.get('no_reader'):  # the reader of the output is gone from the start
            proc.stdout.close()
            proc.stdout = None
        out, err = communicate(proc, 60)
        return proc.returncode, (out or b'').decode('utf-8', 'replace'), err.decode('utf-8', 'replace')

    def test_exit_status_and_message_of_the_script(self):
        # (script, options, status, text on stdout, text on stderr)
        cases = [
            ('import sys\nsys.exit(3)\n', (), 3, '', ''),
            ('import sys\nsys.exit()\n', (), 0, '', ''),
            ('import sys\nx = 1\nsys.exit("fatal message")\n', ('--break', 'SCRIPT:2'), 1,
             'stopped at', 'fatal message'),
            ('raise SystemExit(None)\n', (), 0, '', ''),
            # a run that never stops where asked fails, unless its own status says more
            ('import sys\nsys.exit(0)\nx = 1\n', ('--break', 'SCRIPT:3'), 1, 'never stopped', ''),
            ('import sys\nsys.exit(5)\nx = 1\n', ('--break', 'SCRIPT:3'), 5, 'never stopped', ''),
            ('x = 1\n', ('--break', 'SCRIPT:1'), 0, 'stopped at', ''),
            # the atexit handlers run while the script is still traced, once
            ('import atexit\ndef bye():\n    print("bye ran")\natexit.register(bye)\n', ('--break', 'SCRIPT:3'),
             0, 'stopped at %s:3 (bye)' % os.path.join(self.dir, 's.py'), ''),
        ]
        for text, options, status, out_text, err_text in cases:
            rc, out, err = self.hub(text, *options)
            self.assertEqual((rc, out_text in out, err_text in err), (status, True, True), (text, out, err))
            if not err_text:
                self.assertEqual(err, '', text)


    def test_a_script_that_cannot_be_opened_is_named_as_without_the_server(self):
        # (it ended with the server's traceback and status 1)
        os.symlink('loop.py', os.path.join(self.dir, 'loop.py'))
        for name in ('missing.py', 'loop.py'):
            run = os.path.join(self.dir, name)
            want = self.hub('', run=run, plain=True)
            self.assertEqual(self.hub('', '--break', 'SCRIPT:1', run=run), want, name)
            self.assertEqual(want[0], 2, want)

    def test_a_reader_of_the_output_that_goes_away_ends_the_program_as_without_the_server(self):
        # The program's write fails; the stop at the exception leaving it
        # could not be written either, and that failure of the server's
        # replaced the program's.
        text = 'for i in range(100000):\n    print(i)\n'
        want = self.hub(text, plain=True, no_reader=True)
        for options in ((), ('--break', 'SCRIPT:2', '--max-stops', '3')):
            self.assertEqual(self.hub(text, *options, no_reader=True), want, options)
        self.assertTrue(want[0] != 0 and 'Broken pipe' in want[2] and 'debughub' not in want[2], want)

    def test_the_end_of_the_program_is_written_as_without_the_server(self):
        # What the interpreter writes when the script ends by an exception:
        # the traceback from the script's frame on, through the program's
        # own excepthook, the exit message, before the atexit handlers.
        end = ('import atexit, sys\n'
               'def bye():\n'
               '    sys.stderr.write("bye %s\\n" % (getattr(sys, "last_type", None),))\n'
               'atexit.register(bye)\n')
        hook = ('def hook(t, v, tb):\n'
                '    import traceback\n'
                '    sys.stderr.write("hook: %s\\n" % "".join(traceback.format_exception(t, v, tb)))\n'
                'sys.excepthook = hook\n')
        fail = 'def f():\n    raise ValueError("boom")\nf()\n'
        bad_hook = 'def hook(t, v, tb):\n    raise KeyError(t)\nsys.excepthook = hook\n'
        cases = [
            end + fail,
            end + hook + fail,
            end + bad_hook + fail,
            end + 'sys.excepthook = None\n' + fail,
            end + 'del sys.excepthook\n' + fail,
            end + 'sys.exit("fatal message")\n',
            end + 'raise KeyboardInterrupt\n',
            end + 'class Old:\n    def __str__(self):\n        return "old"\nraise Old()\n',  # 2.7: no BaseException
            'x = 1 +\n',
        ]
        for text in cases:
            want = self.hub(text, plain=True)
            rc, out, err = self.hub(text)
            out = ''.join(line for line in out.splitlines(True) if not line.startswith('stopped at'))
            self.assertEqual((rc, out, err), want, text)

    def test_the_script_sees_its_name_and_main_module_as_without_the_server(self):
        text = ('import sys\n'
                'print(sys.argv)\n'
                'if sys.version_info[0] >= 3:\n'
                '    print(type(__loader__).__name__, __loader__.name, __cached__, __annotations__)\n')
        # and imports from where it would: its own folder, not the working one
        text += 'print(sys.path)\n'
        for relative in (False, True):
            want = self.hub(text, plain=True, relative=relative, args=['-x', 'y'])
            got = self.hub(text, relative=relative, args=['-x', 'y'])
            self.assertEqual(got, want)

    def test_what_the_script_leaves_is_finalised_as_the_process_ends(self):
        # the interpreter clears the __main__ module as it ends: finalisers of
        # the objects it holds and of suspended generators run while the
        # module's globals are still there (on 2.7 after they are gone)
        text = ('import sys\n'
                'class A(object):\n'
                '    def __del__(self):\n'
                '        sys.stdout.write("del A\\n")\n'
                'def gen():\n'
                '    try:\n'
                '        yield 1\n'
                '    finally:\n'
                '        sys.stdout.write("generator closed\\n")\n'
                'a = A()\n'
                'g = gen()\n'
                'next(g)\n')
        for end in ('', 'raise ValueError("boom")\n'):
            self.assert_as_without_the_server(text + end)

    def test_failing_atexit_handlers_are_written_as_without_the_server(self):
        self.assert_as_without_the_server(
            'import atexit, sys\n'
            'def one():\n'
            '    sys.stdout.write("one\\n")\n'
            'def bad():\n'
            '    raise ValueError("in atexit")\n'
            'def leave():\n'
            '    sys.exit(9)\n'
            'for f in (one, bad, leave):\n'
            '    atexit.register(f)\n')

    @unittest.skipUnless(hasattr(os, 'fork'), 'no fork')
    def test_a_forked_child_that_ends_with_the_script_keeps_its_status(self):
        text = ('import os, sys\n'
                'pid = os.fork()\n'
                'if pid == 0:\n'
                '    sys.stdout.write("child\\n")\n'
                'else:\n'
                '    _, status = os.waitpid(pid, 0)\n'
                '    sys.stdout.write("child status %d\\n" % (status >> 8))\n'
                '    x = 1\n')
        rc, out, err = self.hub(text, '--break', 'SCRIPT:8')
        self.assertEqual((rc, sorted(out.splitlines()), err),
                         (0, ['child', 'child status 0', 'stopped at %s:8 (<module>)' % os.path.join(self.dir, 's.py')
                              + ' [line]'], ''))

    def test_a_thread_pool_left_running_ends_with_the_script(self):
        # its idle workers stop when the interpreter ends (on 3.9 and later
        # before it waits for the threads): the server waited for them
        # without end
        self.assert_as_without_the_server(
            'from concurrent.futures import ThreadPoolExecutor\n'
            'pool = ThreadPoolExecutor(2)\n'
            'print(pool.submit(pow, 2, 5).result())\n'
            if sys.version_info[0] >= 3 else 'print(32)\n')

    def test_stops_in_a_file_whose_name_the_output_cannot_write(self):
        # An ASCII output could not write the stop line of a file named in
        # other letters: that stop and every later one went unreported, as
        # if the program had never stopped.
        name = u'pr\xf6g.py' if sys.version_info[0] >= 3 else 'pr\xc3\xb6g.py'
        rc, out, err = self.hub('x = 1\ny = 2\n', '--break', 'SCRIPT:1', '--break', 'SCRIPT:2', name=name,
                                env={'PYTHONIOENCODING': 'ascii'})
        self.assertEqual((rc, out.count('stopped at'), err), (0, 2, ''), out)
        if sys.version_info[0] >= 3:
            self.assertIn('pr\\xf6g.py:2 (<module>) [line]', out)

    def test_a_program_that_replaces_what_the_server_uses_runs_as_without_it(self):
        # The server's wait for the script's threads at its end called
        # threading's enumerate, current_thread and the threads' join (which
        # calls current_thread) as the program had left them: replaced, they
        # ended the run with the server's traceback.
        replaced = ['threading.enumerate = lambda: 1 / 0']
        if sys.version_info >= (3, 7):  # 2.7 and 3.6 call them themselves as they end
            replaced += ['threading.current_thread = threading.currentThread = None',
                         'threading.Thread.join = threading.Thread.is_alive = None']
        for line in replaced:
            self.assert_as_without_the_server(
                'import sys, threading, time\n'
                'threading.Thread(target=time.sleep, args=(0.2,)).start()\n'
                '%s\n'
                'print("patched")\n' % line)
        # sys.exc_info, and sys.exc_clear where the program set one on 3.x,
        # taken for the exception or exit that ends the script
        for line in ('sys.exc_info = lambda: 1 / 0', 'sys.exc_clear = None'):
            for end in ('raise ValueError("boom")', 'sys.exit(3)'):
                self.assert_as_without_the_server('import sys\n%s\nprint("patched")\n%s\n' % (line, end))

    @unittest.skipUnless(hasattr(signal, 'SIGINT') and hasattr(os, 'kill'), 'no SIGINT')
    def test_ctrl_c_while_the_end_waits_for_threads(self):
        # it ends the wait as the interpreter's: written as ignored, the
        # atexit handlers run, and the process ends with the script's status
        # (it went on to wait in the interpreter, for ever)
        rc, out, err = self.hub(
            'import atexit, os, signal, sys, threading, time\n'
            # (a process started in the background of a shell ignores SIGINT)
            'signal.signal(signal.SIGINT, signal.default_int_handler)\n'
            'atexit.register(lambda: sys.stdout.write("atexit\\n"))\n'
            'def forever():\n'
            '    while True:\n'
            '        time.sleep(0.05)\n'
            'threading.Thread(target=forever).start()\n'
            'threading.Timer(1.5, os.kill, (os.getpid(), signal.SIGINT)).start()\n'
            'print("main done")\n')
        self.assertEqual((rc, out), (0, 'main done\natexit\n'), err)
        self.assertTrue(err.startswith('Exception ignored in: <module \'threading\''), err)
        self.assertTrue('KeyboardInterrupt' in err and 'debughub' not in err, err)

    def assert_as_without_the_server(self, text):
        """The script's status, output (less the server's stop lines) and
        errors are those of a run without the server, object addresses
        apart."""
        address = re.compile('0x[0-9a-fA-F]+')
        want = self.hub(text, plain=True)
        got = self.hub(text)
        got = (got[0], ''.join(line for line in got[1].splitlines(True) if not line.startswith('stopped at')), got[2])
        self.assertEqual([address.sub('0x', str(x)) for x in got], [address.sub('0x', str(x)) for x in want], text)

    @unittest.skipUnless(hasattr(os, 'symlink'), 'no symbolic links')
    def test_a_script_run_through_a_symbolic_link_imports_from_its_own_folder(self):
        for sub in ('real', 'link'):
            os.mkdir(os.path.join(self.dir, sub))
        with open(os.path.join(self.dir, 'real', 'helpermod.py'), 'w') as f:
            f.write('X = 5\n')
        link = os.path.join(self.dir, 'link', 'tool.py')
        os.symlink(os.path.join('..', 'real', 'tool.py'), link)
        text = 'import helpermod\nprint(helpermod.X)\n'
        name = os.path.join('real', 'tool.py')
        self.assertEqual(self.hub(text, name=name, run=link), self.hub(text, name=name, run=link, plain=True))

    def test_a_module_saved_over_while_the_script_runs_leaves_its_old_file_alone(self):
        # mod.py is saved by writing a new file and renaming it over the old
        # one; the old file, now keep.py alone, is not mod.py any more: its
        # frames are not reported as mod.py's, nor stopped at by mod.py's
        # breakpoints (the same holds for a new file given the old inode).
        text = ('import os, sys\n'
                'here = os.path.dirname(os.path.abspath(__file__))\n'
                'import mod\n'
                'mod.f()\n'
                'os.link(os.path.join(here, "mod.py"), os.path.join(here, "keep.py"))\n'
                'open(os.path.join(here, "mod.tmp"), "w").write("def f():\\n    a = 2\\n    return a\\n")\n'
                'os.rename(os.path.join(here, "mod.tmp"), os.path.join(here, "mod.py"))\n'
                'import keep\n'
                'keep.f()\n'
                'keep.f()\n')
        with open(os.path.join(self.dir, 'mod.py'), 'w') as f:
            f.write('def f():\n    a = 1\n    return a\n')
        mod = os.path.join(self.dir, 'mod.py')
        rc, out, err = self.hub(text, '--break', mod + ':2', '--break', 'SCRIPT:9', '--commands', 'continue,step_into')
        self.assertEqual((rc, err), (0, ''), out)
        self.assertEqual([line.split()[2].replace(self.dir + os.sep, '') for line in out.splitlines()],
                         ['mod.py:2', 's.py:9', 'keep.py:2'], out)

    def test_a_script_named_through_dot_dot_after_a_symbolic_link_is_the_one_the_interpreter_runs(self):
        # w/lnk is a link to real: lnk/../s.py is s.py beside real for the
        # system, but os.path.abspath made it w/s.py, and the server ran
        # that other file (and set breakpoints there)
        w = os.path.join(self.dir, 'w')
        os.mkdir(w)
        os.mkdir(os.path.join(self.dir, 'real'))
        os.symlink(os.path.join('..', 'real'), os.path.join(w, 'lnk'))
        with open(os.path.join(w, 's.py'), 'w') as f:
            f.write('print("the other file")\n')
        text = 'def f():\n    return 1\nprint(f())\n'
        run = os.path.join('lnk', '..', 's.py')
        self.assertEqual(self.hub(text, run=run, cwd=w), self.hub(text, run=run, cwd=w, plain=True))
        rc, out, err = self.hub(text, '--break', run + ':2', run=run, cwd=w)
        self.assertEqual((rc, err, out.count('(f) [line]'), out.splitlines()[-1]), (0, '', 1, '1'), out)

    def test_a_script_name_that_is_not_utf8(self):
        # Linux takes any bytes in a file name; the tracer takes UTF-8 names
        # only (2.x takes the bytes as they are).
        name = b'x\xff.py'
        if sys.version_info[0] >= 3:
            name = os.fsdecode(name)
        for option in ('--break', '--stop-at'):
            rc, out, err = self.hub('print("ran")\nx = 1\n', option, 'SCRIPT:2', name=name)
            if sys.version_info[0] < 3:
                self.assertEqual((rc, 'ran' in out, 'stopped at' in out, err), (0, True, True, ''), (out, err))
                continue
            self.assertEqual((rc, out.split('\n')), (1, ['ran', 'never stopped', '']), (out, err))
            self.assertEqual(err.splitlines(), ['no breakpoint can be set at %s:2: the file name is not valid UTF-8' %
                                                os.path.join(self.dir, 'x\\xff.py')], err)


class ScriptSourceTest(ScenarioTest):

    def test_script_bytes_decide_the_encoding(self):
        # a coding declaration, a UTF-8 BOM with CRLF line ends and plain
        # UTF-8 read under the C locale; a 2.7 print statement compiles, since
        # the server's own __future__ features do not reach the script
        out, err = self.scenario(setup=SETUP, env={'LC_ALL': 'C', 'LANG': 'C'}, code=r'''
            paths = [
                write('latin.py', b'# -*- coding: latin-1 -*-\ns = "caf\xe9"\nresult = len(s)\n', 'wb'),
                write('bom.py', b'\xef\xbb\xbfs = 1\r\nresult = s + 3\r\n', 'wb'),
            ]
            if sys.version_info[0] > 2:
                paths.append(write('utf8.py', b's = "\xc3\xa9t\xc3\xa9"\nresult = len(s) + 1\n', 'wb'))
            else:
                paths.append(write('stmt.py', b'print "two"\nresult = 4\n', 'wb'))
            results = [debughub.DebugHub().run_script(p)['result'] for p in paths]
            assert results == [4, 4, 4], results
        ''')


class RunEndTest(ScenarioTest):

    def test_threads_left_running_are_traced_to_their_end(self):
        self.scenario(setup=SETUP, code='''
            script = write('s.py', """import threading, time
            def inner():
                time.sleep(0.2)
                y = 2
            def later():
                time.sleep(0.2)
                threading.Thread(target=inner).start()
                x = 1
            threading.Thread(target=later).start()
            t = threading.Thread(target=time.sleep, args=(30,))
            t.daemon = True
            t.start()
            """)
            # neither the daemon thread nor the driver's own thread is waited for
            go = threading.Event()
            own = threading.Thread(target=go.wait)
            own.start()
            hub = debughub.DebugHub(breaks=[(script, 4), (script, 8)])
            hub.run_script(script)
            go.set()
            own.join()
            got = sorted(where(s) for s in hub.stops)
            assert got == [('line', 's.py', 'inner', 4), ('line', 's.py', 'later', 8)], got
        ''', timeout=60)

    def test_an_exception_leaving_the_script_is_reported_once(self):
        self.scenario(setup=SETUP, code='''
            script = write('s.py', "def f():\\n    raise ValueError('boom')\\nx = 1\\nf()\\n")
            caught = write('c.py', "try:\\n    raise KeyError(1)\\nexcept KeyError:\\n    pass\\n")
            leave = write('e.py', "import sys\\nsys.exit(2)\\n")
            def run(path, mode, commands=()):
                commands = list(commands)
                hub = debughub.DebugHub(exception_mode=mode,
                                        controller=lambda hub, stop: commands.pop(0) if commands else None)
                try:
                    hub.run_script(path)
                except:  # on 2.7 also an instance of an old-style class
                    error = sys.exc_info()[0].__name__
                else:
                    error = None
                return error, [where(s) for s in hub.stops], hub
            error, stops, hub = run(script, 2)
            assert error == 'ValueError', error
            assert stops == [('exception', 's.py', '<module>', 4)], stops
            assert hub.stops[0].exc_type is ValueError, hub.stops[0].exc_type
            # a step asked for at that stop does not stop in the server
            assert run(script, 2, ['step_into', 'step_over'])[1] == stops
            # mode 1 stops where it is raised and on its way; not once more at the end
            error, stops, hub = run(script, 1)
            assert stops == [('exception', 's.py', 'f', 2), ('exception', 's.py', '<module>', 4)], stops
            assert run(caught, 2)[:2] == (None, [])
            assert run(leave, 2)[:2] == ('SystemExit', [])
            # an exception of the program's own class too (known by a weak reference)
            mine = write('m.py', "class E(Exception):\\n    pass\\ndef f():\\n    raise E('boom')\\nf()\\n")
            assert run(mine, 2)[:2] == ('E', [('exception', 'm.py', '<module>', 5)])
            assert run(mine, 1)[:2] == ('E', [('exception', 'm.py', 'f', 4), ('exception', 'm.py', '<module>', 5)])
            # 2.7 raises an instance of an old-style class, which is no
            # BaseException (3.x raises a TypeError there)
            old = write("o.py", "class Old:\\n    pass\\nx = 1\\nraise Old()\\n")
            want = 'Old' if sys.version_info[0] < 3 else 'TypeError'
            assert run(old, 2)[:2] == (want, [('exception', 'o.py', '<module>', 4)]), run(old, 2)
        ''')

    def test_every_exception_reported_and_the_end_written_with_no_step(self):
        # With every exception reported, the exception also passes the
        # server's own frames as it leaves the script; that must not turn
        # the run into a step, which stopped at the first line run after it:
        # the program's excepthook, or the interpreter's own code writing
        # the traceback.
        self.scenario(setup=SETUP, code='''
            script = write('s.py', """import sys
            def hook(t, v, tb):
                sys.stderr.write('hook: %s\\\\n' % t.__name__)
            def f():
                raise ValueError('boom')
            if len(sys.argv) > 1:
                sys.excepthook = hook
            f()
            """)
            for argv in ((), ('hook',)):
                hub = debughub.DebugHub(exception_mode=1, controller=lambda hub, stop: 'continue')
                try:
                    hub.run_script(script, argv, exit_handlers=True)
                except ValueError:
                    pass
                got = [where(s) for s in hub.stops if s.event != 'exception' or s.filename == script]
                assert got == [('exception', 's.py', 'f', 5), ('exception', 's.py', '<module>', 8)], (argv, got)
                assert hub.exit_status == 1, hub.exit_status
        ''')


class StopLifetimeTest(ScenarioTest):

    def test_a_handled_stop_keeps_no_frame_alive(self):
        # The program's locals go when it would let go of them without a
        # debugger: finalisers and weak reference callbacks run, and a
        # breakpoint in a finaliser stops.  So do those of a frame that an
        # exception stop's traceback held.
        self.scenario(setup=SETUP, code='''
            script = write('s.py', """import gc, sys, weakref
            class D(object):
                def __del__(self):
                    w = 1
            class Res(object):
                pass
            gone, refs = [], []
            def use(i):
                r = Res()
                refs.append(weakref.ref(r, lambda _: gone.append(i)))
                return i
            def gen():
                d = D()
                yield 1
                yield 2
            def run_gen():
                g = gen()
                next(g)
                del g
                return 0
            for i in range(50):
                use(i)
            run_gen()
            try:
                raise KeyError(use(50))
            except KeyError:
                pass
            gc.collect()
            def fail():
                r = Res()
                refs.append(weakref.ref(r, lambda _: gone.append('fail')))
                raise ValueError('x')
            try:
                fail()
            except ValueError:
                pass
            getattr(sys, 'exc_clear', lambda: None)()
            failed_freed = 'fail' in gone
            """)
            seen = []
            def controller(hub, stop):
                seen.append((stop.event, stop.frame is not None, stop.arg is not None))
                return 'continue'
            hub = debughub.DebugHub(controller=controller, exception_mode=1,
                                    breaks=[(script, 4), (script, 11), (script, 14)])
            g = hub.run_script(script)
            assert g['gone'] == list(range(51)) + ['fail'] and g['failed_freed'], g['gone']
            # not the other exceptions mode 1 stops at: the import system's, GeneratorExit
            got = [where(s) for s in hub.stops
                   if s.filename == script and (s.event != 'exception' or s.exc_type is KeyError)]
            assert got == [('line', 's.py', 'use', 11)] * 50 + [('line', 's.py', 'gen', 14),
                ('line', 's.py', '__del__', 4), ('line', 's.py', 'use', 11),
                ('exception', 's.py', '<module>', 25)], got
            assert seen[-1] == ('exception', True, True) and all(f for e, f, a in seen), seen
            assert all(s.frame is None and s.arg is None for s in hub.stops), hub.stops
            assert [s.exc_type for s in hub.stops[-2:]] == [ValueError, ValueError], hub.stops[-2:]
            assert set(s.thread for s in hub.stops) == set([threading.current_thread().ident])
        ''')


class FileNameTest(ScenarioTest):

    def test_breakpoint_in_a_file_named_in_unicode(self):
        # a file name with a letter beyond ASCII given as text (on 2.x: a
        # unicode object) sets its breakpoint, whatever the locale (a 3.x
        # before 3.7 cannot name such a file in the C locale at all)
        for locale in ('C.UTF-8', 'C') if sys.version_info[0] == 2 else ('C.UTF-8',):
            self.scenario(setup=SETUP, env={'LANG': locale, 'LC_ALL': locale}, code='''
                name = u'm\\xf6dule.py'
                script = write(name if sys.version_info[0] > 2 else name.encode('utf-8'), "x = 1\\ny = 2\\n")
                text = script if sys.version_info[0] > 2 else script.decode('utf-8')
                hub = debughub.DebugHub(breaks=[(text, 2)])
                hub.run_script(script)
                assert [(s.event, s.name, s.lineno) for s in hub.stops] == [('line', '<module>', 2)], hub.stops
            ''')


class NewImportsTest(ScenarioTest):

    def test_the_list_of_module_runs_is_taken_as_the_program_runs(self):
        # The tracer lists every module file run until the server takes the
        # list: the server takes it whenever the tracer calls in (an import,
        # a stop) and when the run ends, so it never piles up.
        self.scenario(setup=SETUP, code='''
            import stepwatch
            write('plain.py', "x = 1\\n")
            write('fresh.py', "y = 2\\n")
            script = write('s.py', """import sys
            try:
                from importlib import reload
            except ImportError:
                pass
            import stepwatch
            sys.path.insert(0, %r)
            import plain
            for i in range(300):
                reload(plain)
            import fresh
            after_import = len(stepwatch.get_new_imports())
            for i in range(300):
                reload(plain)
            done = 1
            for i in range(300):
                reload(plain)
            """ % d)
            at_stop = []
            def controller(hub, stop):
                at_stop.append(len(stepwatch.get_new_imports()))
                return 'continue'
            hub = debughub.DebugHub(controller=controller, breaks=[(script, 15)])
            g = hub.run_script(script)
            assert g['after_import'] < 3, g['after_import']
            assert at_stop == [0], at_stop
            left = stepwatch.get_new_imports()
            assert left == [], len(left)
        ''')


@unittest.skipIf(sys.version_info[:2] < (3, 7), 'no breakpoint() before 3.7')
class BreakpointCallTest(ScenarioTest):

    def test_breakpoint_call_stops_where_it_is(self):
        # breakpoint() stops as a breakpoint at its line would, and the
        # program's breakpoints go on stopping; a hook the program sets is
        # its own, and the interpreter's hook is back after the run.
        self.scenario(setup=SETUP, code='''
            import io
            sys.stdin = io.StringIO('c\\n' * 10)  # another debugger would read its commands here
            script = write('s.py', """import sys
            def f():
                a = 1
                breakpoint()
                return a
            f()
            calls = []
            sys.breakpointhook = lambda: calls.append(1)
            f()
            x = 2
            """)
            hub = debughub.DebugHub(breaks=[(script, 10)])
            g = hub.run_script(script)
            assert [where(s) for s in hub.stops] == [('line', 's.py', 'f', 4), ('line', 's.py', '<module>', 10)], \\
                hub.stops
            assert g['calls'] == [1], g['calls']
            sys.breakpointhook = sys.__breakpointhook__
            hub = debughub.DebugHub()
            hub.run_script(write('t.py', "breakpoint()\\nbreakpoint()\\n"))
            assert [where(s) for s in hub.stops] == [('line', 't.py', '<module>', 1), ('line', 't.py', '<module>', 2)], \\
                hub.stops
            assert sys.breakpointhook is sys.__breakpointhook__
        ''')


class ControllerThreadsTest(ScenarioTest):

    def test_threads_the_controller_starts_at_a_stop_run(self):
        # a helper joined at once, and one that lives on and does work at
        # later stops; the program's own threads are still debugged
        self.scenario(setup=SETUP, timeout=60, code='''
            script = write('s.py', """import threading
            def f(i):
                a = i
                return a
            out = [f(i) for i in range(3)]
            t = threading.Thread(target=f, args=(5,))
            t.start()
            t.join()
            """)
            try:
                import queue
            except ImportError:
                import Queue as queue
            jobs, done = queue.Queue(), queue.Queue()
            def serve():
                while True:
                    job = jobs.get()
                    if job is None:
                        return
                    done.put(job * 2)
            seen = []
            def controller(hub, stop):
                seen.append((threading.current_thread().name, stop.frame.f_locals['i']))
                got = []
                t = threading.Thread(target=got.append, args=(1,))
                t.start()
                t.join()
                if len(hub.stops) == 1:
                    threading.Thread(target=serve).start()
                jobs.put(len(hub.stops))
                return ('raise', AssertionError('no answer')) if done.get(timeout=20) is None else 'continue'
            hub = debughub.DebugHub(controller=controller, breaks=[(script, 3)])
            hub.run_script(script)
            jobs.put(None)
            assert [i for name, i in seen] == [0, 1, 2, 5], seen
            assert len(hub.stops) == 4 and hub.stops[3].thread != hub.stops[0].thread, hub.stops
        ''')


    @unittest.skipUnless((3, 6) <= sys.version_info[:2] <= (3, 11),
                         'threads of the low-level API are traced from their first frame on 3.6 to 3.11')
    def test_a_low_level_thread_first_running_while_the_program_is_stopped(self):
        # started by the program just before it stopped: it is the program's,
        # not the controller's, and is traced once the stop ends
        self.scenario(setup=SETUP, timeout=60, code='''
            import time, stepwatch
            script = write('s.py', """import time
            try:
                import _thread as thread
            except ImportError:
                import thread
            done = []
            def work():
                x = 1
                done.append(x)
            thread.start_new_thread(work, ())
            y = 2
            while not done:
                time.sleep(0.01)
            """)
            def controller(hub, stop):
                if stop.name == '<module>':
                    # until the thread waits at its first event (or a while)
                    before = set(stepwatch.get_threads())
                    end = time.time() + 10
                    while time.time() < end and not [t for t in stepwatch.get_threads()
                                                     if t not in before and stepwatch.get_curr_frame(t) is not None]:
                        time.sleep(0.01)
                return 'continue'
            hub = debughub.DebugHub(controller=controller, breaks=[(script, 8), (script, 11)])
            hub.run_script(script)
            got = [where(s)[2:] for s in hub.stops]
            assert got == [('<module>', 11), ('work', 8)], got
        ''')

    def test_a_thread_of_the_program_starting_at_a_stop_is_debugged(self):
        # The main thread starts b's thread while a's thread is stopped: b
        # is still being started (threading gave it no ident yet) when the
        # stop begins and first runs during the stop, released by the
        # controller.  It is the program's thread, and stops at its
        # breakpoint once the stop is over.
        self.scenario(setup=SETUP, timeout=60, code='''
            script = write('s.py', """import threading, time
            gate = threading.Lock()
            gate.acquire()
            def a():
                while tb not in threading._limbo:
                    time.sleep(0.01)
                time.sleep(0.2)
                x = 1
            def b():
                y = 2
            class Late(threading.Thread):
                def start_late(self):
                    gate.acquire()
                    self.boot()
            boot = '_bootstrap' if hasattr(threading.Thread, '_bootstrap') else '_Thread__bootstrap'
            Late.boot = getattr(threading.Thread, boot)
            setattr(Late, boot, Late.start_late)
            ta = threading.Thread(target=a)
            tb = Late(target=b)
            ta.start()
            tb.start()
            ta.join()
            tb.join()
            """)
            import time
            def controller(hub, stop):
                if stop.name == 'a':
                    hub.main_module.gate.release()
                    time.sleep(0.3)
            hub = debughub.DebugHub(controller=controller, breaks=[(script, 8), (script, 10)])
            hub.run_script(script)
            got = [where(s) for s in hub.stops]
            assert got == [('line', 's.py', 'a', 8), ('line', 's.py', 'b', 10)], got
        ''')

    def test_a_stop_while_a_thread_holds_the_thread_list(self):
        # threading holds its list's lock while a thread starts or ends; a
        # thread that waits for the stop to end while it holds it must not
        # keep the stop from being handled
        self.scenario(setup=SETUP, timeout=60, code='''
            script = write('s.py', """import threading, time
            held = threading.Event()
            def touch():
                return 1
            def holder():
                with threading._active_limbo_lock:
                    held.set()
                    time.sleep(0.5)
                    touch()
            def worker():
                held.wait()
                x = 1
                return x
            w = threading.Thread(target=worker)
            h = threading.Thread(target=holder)
            w.start(); h.start()
            h.join(); w.join()
            """)
            hub = debughub.DebugHub(controller=lambda hub, stop: 'continue', breaks=[(script, 12)])
            hub.run_script(script)
            assert [where(s) for s in hub.stops] == [('line', 's.py', 'worker', 12)], hub.stops
        ''')


class ThreadRecordTest(ScenarioTest):

    def test_a_thread_started_after_another_ended_gets_its_own_verdict(self):
        # Each thread ends before the next starts, so the next one's thread
        # state is often made where the ended one's was; a policy that
        # ignores some threads by name must still see each thread as itself,
        # also where the program hands the tracer's function to threading.
        for first_line in ('import threading', 'import sys, threading; threading.settrace(sys.gettrace())'):
            self.scenario(setup=SETUP, timeout=90, code='''
            script = write('s.py', """%s
            def work(name):
                x = name
            for i in range(15):
                for name in ('skip-%%d' %% i, 'keep-%%d' %% i):
                    t = threading.Thread(target=work, args=(name,), name=name)
                    t.start()
                    t.join()
            """)
            class Hub(debughub.DebugHub):
                def _debug_thread(self, tstate_id):
                    if any(t.name.startswith('skip') for t in debughub._calling_threads(debughub._get_ident())):
                        return 0
                    return debughub.DebugHub._debug_thread(self, tstate_id)
            seen = []
            def controller(hub, stop):
                seen.append(threading.current_thread().name)
            Hub(controller=controller, breaks=[(script, 3)]).run_script(script)
            assert seen == ['keep-%%d' %% i for i in range(15)], seen
            ''' % first_line)

    def test_threads_that_ended_leave_no_record(self):
        # ten threads alive together, so ten thread states; once they have
        # ended the tracer knows none of them
        self.scenario(setup=SETUP, timeout=60, code='''
            import stepwatch
            script = write('s.py', """import threading, stepwatch
            IDS = []
            def work(go):
                IDS.append(stepwatch.get_current_tstate_id())
                go.wait()
            go = threading.Event()
            threads = [threading.Thread(target=work, args=(go,)) for i in range(10)]
            for t in threads:
                t.start()
            go.set()
            for t in threads:
                t.join()
            """)
            hub = debughub.DebugHub()
            hub.run_script(script)
            ids = hub.main_module.IDS
            assert len(set(ids)) == 10, ids
            assert not set(ids) & set(stepwatch.get_threads()), (ids, stepwatch.get_threads())
            for i in ids:
                try:
                    stepwatch.raise_exception(i, ValueError('to an ended thread'))
                except ValueError as e:
                    assert 'terminated thread' in str(e), e
                else:
                    raise AssertionError('an exception accepted for an ended thread')
        ''')


class InterruptWhileStoppedTest(ScenarioTest):

    def test_ctrl_c_or_exit_at_a_stop_reaches_the_program(self):
        self.scenario(setup=SETUP, code='''
            script = write('s.py', """def f(i):
                a = i
                return a
            out = []
            try:
                for i in range(3):
                    out.append(f(i))
            except KeyboardInterrupt:
                out.append('interrupted')
            for i in range(2):
                out.append(f(i))
            """)
            def run(error):
                seen = []
                def controller(hub, stop):
                    seen.append(stop.lineno)
                    if len(seen) == 1:
                        raise error
                hub = debughub.DebugHub(controller=controller, breaks=[(script, 2)])
                try:
                    globs = hub.run_script(script)
                except SystemExit as e:
                    return e.code, seen
                return globs['out'], seen
            # the program handles the interrupt and is still traced afterwards
            assert run(KeyboardInterrupt) == (['interrupted', 0, 1], [2, 2, 2]), run(KeyboardInterrupt)
            assert run(SystemExit(4)) == (4, [2]), run(SystemExit(4))
            # a controller failing otherwise is reported and the program goes on
            assert run(ValueError('bad'))[0] == [0, 1, 2, 0, 1]
        ''')

    @unittest.skipUnless(hasattr(signal, 'SIGUSR1'), 'no SIGUSR1')
    def test_what_a_signal_handler_raises_at_a_stop_reaches_the_program(self):
        # A signal that comes while the program is stopped runs the
        # program's handler in the middle of the controller: what it raises
        # (a timeout) is the program's, while the same exception raised by
        # the controller itself is the controller's failure.
        out, err = self.scenario(setup=SETUP, code='''
            import signal
            script = write('s.py', """import signal
            class Timeout(Exception):
                pass
            def on_signal(signum, frame):
                raise Timeout()
            signal.signal(signal.SIGUSR1, on_signal)
            def f(i):
                a = i
                return a
            out = []
            try:
                for i in range(3):
                    out.append(f(i))
            except Timeout:
                out.append('timed out')
            out.append(f(9))
            """)
            def signal_at_stop(g):
                os.kill(os.getpid(), signal.SIGUSR1)
            def raise_at_stop(g):
                raise g['Timeout']()
            def run(at_stop):
                seen = []
                def controller(hub, stop):
                    seen.append(stop.lineno)
                    if len(seen) == 1:
                        at_stop(hub.main_module.__dict__)
                hub = debughub.DebugHub(controller=controller, breaks=[(script, 8)])
                return hub.run_script(script)['out'], seen
            assert run(signal_at_stop) == (['timed out', 9], [8, 8]), run(signal_at_stop)
            sys.stderr.write('--\\n')
            assert run(raise_at_stop) == ([0, 1, 2, 9], [8] * 4), run(raise_at_stop)
        ''')
        self.assertEqual(err.splitlines(), ['--', 'controller failed: Timeout: '], err)

    def test_what_a_signal_handler_raises_during_idle_work_reaches_the_program(self):
        # The server's idle work runs between the program's events; a signal
        # that comes then runs the program's handler in the middle of it.
        # What the handler raised, or Ctrl-C, was dropped with the idle
        # callback's failures: the program's timeout never came.
        out, err = self.scenario(setup=SETUP, timeout=90, code='''
            import signal, time
            script = write('s.py', """import signal, time
            class Timeout(Exception):
                pass
            def on_signal(signum, frame):
                raise Timeout()
            signal.signal(signal.SIGUSR1, on_signal)
            # (a process started in the background of a shell ignores SIGINT)
            signal.signal(signal.SIGINT, signal.default_int_handler)
            got = 'nothing'
            try:
                end = time.time() + 4
                while time.time() < end:
                    time.sleep(0.01)
            except (Timeout, KeyboardInterrupt) as e:
                got = type(e).__name__
            """)
            def run(at_idle):
                done = []
                def idle(hub):
                    if not done and 'end' in hub.main_module.__dict__:  # the program waits
                        done.append(1)
                        at_idle()
                hub = debughub.DebugHub(idle_period=1.0, idle_cb=idle)
                got = hub.run_script(script)['got']
                return got, bool(done)
            def fail():
                raise ValueError('the server fails')
            cases = [(lambda: os.kill(os.getpid(), signal.SIGUSR1), 'Timeout'),
                     (lambda: os.kill(os.getpid(), signal.SIGINT), 'KeyboardInterrupt'),
                     (fail, 'nothing')]
            for at_idle, want in cases:
                assert run(at_idle) == (want, True), (want, run(at_idle))
        ''')
        self.assertEqual(err, '')


class RecursionLimitTest(ScenarioTest):

    def test_stops_near_the_recursion_limit(self):
        # The program recurses without end and catches the RecursionError;
        # it stops on its way down, where the server's calls (the thread's
        # verdict asked again after each stop among them) come close to the
        # limit.  It ends as it would without a debugger.
        self.scenario(setup=SETUP, code='''
            script = write('s.py', """import sys
            limit = sys.getrecursionlimit()
            def down(n):
                x = n
                return down(n + 1)
            try:
                down(0)
            except RecursionError if sys.version_info[0] > 2 else RuntimeError:
                outcome = 'caught'
            """)
            depths = []
            def controller(hub, stop):
                depths.append(stop.frame.f_locals['n'])
                return 'continue'
            hub = debughub.DebugHub(controller=controller, breaks=[(script, 4, 'n > limit - 40')])
            globs = hub.run_script(script)
            assert globs['outcome'] == 'caught'
            limit = sys.getrecursionlimit()
            assert len(depths) > 20 and depths == list(range(limit - 39, depths[-1] + 1)), depths
        ''')


    def test_a_limit_set_at_a_stop_holds(self):
        # code run at a line stop and at an exception stop (as a console
        # would run it in the stopped frame) sets the program's limit
        self.scenario(setup=SETUP, code='''
            script = write('s.py', """import sys
            x = 1
            at_line = sys.getrecursionlimit()
            try:
                raise KeyError(1)
            except KeyError:
                pass
            at_exception = sys.getrecursionlimit()
            """)
            def controller(hub, stop):
                limit = 4321 if stop.event == 'line' else 4567
                exec('import sys; sys.setrecursionlimit(%d)' % limit, stop.frame.f_globals, stop.frame.f_locals)
            hub = debughub.DebugHub(controller=controller, breaks=[(script, 2)], exception_mode=1)
            globs = hub.run_script(script)
            assert [s.event for s in hub.stops] == ['line', 'exception'], hub.stops
            assert (globs['at_line'], globs['at_exception']) == (4321, 4567), (globs['at_line'], globs['at_exception'])
        ''')

    def test_threads_stopping_together_leave_the_limit_as_it_was(self):
        # While one thread is stopped, the others wait at their next event,
        # each with the headroom its event lent over the limit; the events
        # end in another order than they began.  Once they have ended, the
        # program's limit is the one it had.  A joined thread still has the
        # events of threading's own frames to come (the limit is shared, and
        # shows their loans meanwhile): the script gives them time to end.
        self.scenario(setup=SETUP, code='''
            script = write('s.py', """import sys, threading, time
            start = sys.getrecursionlimit()
            go = threading.Event()
            def work():
                go.wait()
                x = 1
            ts = [threading.Thread(target=work) for i in range(4)]
            for t in ts:
                t.start()
            go.set()
            for t in ts:
                t.join()
            deadline = time.time() + 10
            while sys.getrecursionlimit() != start and time.time() < deadline:
                time.sleep(0.01)
            end = sys.getrecursionlimit()
            """)
            import time
            def controller(hub, stop):
                time.sleep(0.2)  # the other threads come to their next event meanwhile
            hub = debughub.DebugHub(controller=controller, breaks=[(script, 6)])
            globs = hub.run_script(script)
            assert len(hub.stops) == 4, hub.stops
            assert globs['end'] == globs['start'], (globs['start'], globs['end'])
            assert sys.getrecursionlimit() == globs['start']
        ''')


class ProgramTracerTest(ScenarioTest):

    def test_the_programs_thread_trace_hook_outlives_the_run(self):
        self.scenario(setup=SETUP, code='''
            script = write('s.py', """import threading
            seen = []
            def mine(frame, event, arg):
                if event == 'call' and frame.f_code.co_name == 'work':
                    seen.append(threading.current_thread().name)
            def work():
                return 1
            threading.settrace(mine)
            """)
            globs = debughub.DebugHub().run_script(script)
            t = threading.Thread(target=globs['work'], name='later')
            t.start()
            t.join()
            assert globs['seen'] == ['later'], globs['seen']
        ''')


    def test_a_thread_trace_hook_set_before_the_run_comes_back_after_it(self):
        # tracing puts its own hook in its place while it runs; the threads
        # started after each run get the program's again
        self.scenario(setup=SETUP, code='''
            script = write('s.py', "x = 1\\n")
            seen = []
            def mine(frame, event, arg):
                if event == 'call' and frame.f_code.co_name == 'work':
                    seen.append(threading.current_thread().name)
            def work():
                return 1
            threading.settrace(mine)
            for run in ('first', 'second'):
                debughub.DebugHub(breaks=[(script, 1)]).run_script(script)
                assert threading._trace_hook is mine, (run, threading._trace_hook)
                t = threading.Thread(target=work, name=run)
                t.start()
                t.join()
            assert seen == ['first', 'second'], seen
        ''')


    def test_the_import_hook_is_there_only_while_tracing(self):
        # it stayed in builtins after the run, every later import of the
        # program passing through the tracer
        self.scenario(setup=SETUP, code='''
            import stepwatch
            try:
                import builtins
            except ImportError:
                import __builtin__ as builtins
            orig = builtins.__import__
            script = write('s.py', "import sys\\nhook = sys.modules['__main__'].__builtins__.__import__\\n")
            for run in ('first', 'second'):
                globs = debughub.DebugHub(breaks=[(script, 2)]).run_script(script)
                assert globs['hook'] is stepwatch.__import__, (run, globs['hook'])
                assert builtins.__import__ is orig, (run, builtins.__import__)
        ''')


    def test_threads_handed_the_tracers_own_function_stop(self):
        # a new thread's first trace function is the one sys.gettrace()
        # showed the program: the thread is debugged like the others
        self.scenario(setup=SETUP, code='''
            script = write('s.py', """import sys, threading, time
            try:
                import _thread
            except ImportError:
                import thread as _thread
            def work(i):
                a = i
                return a
            hook = sys.gettrace()
            threading.settrace(hook)
            t = threading.Thread(target=work, args=(1,))
            t.start()
            t.join()
            threading.settrace(None)
            done = []
            def raw():
                sys.settrace(hook)
                done.append(work(2))
            _thread.start_new_thread(raw, ())
            while not done:
                time.sleep(0.01)
            """)
            hub = debughub.DebugHub(breaks=[(script, 7)])
            hub.run_script(script)
            assert [where(s) for s in hub.stops] == [('line', 's.py', 'work', 7)] * 2, hub.stops
        ''')

if __name__ == '__main__':
    unittest.main()
