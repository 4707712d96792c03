"""The monitoring-driven debugger server on eventhooks: real scripts stop at
their breakpoints, step, and code without breakpoints stays out of the
server's callbacks.  Every scenario runs in a fresh interpreter process."""
import sys
import unittest

from dbgtest import ScenarioTest

needs_monitoring = unittest.skipUnless(sys.version_info[:2] >= (3, 12), 'interpreter without sys.monitoring')

SETUP = '''
import tempfile, threading
import debughub_monitoring as dm
d = tempfile.mkdtemp()
def write(name, text):
    path = os.path.join(d, name)
    with open(path, 'w') as f:
        f.write(text)
    return path
helper = write('helper.py', """\\
def mul(a, b):
    r = a * b
    return r

def unused():
    return 0
""")
script = write('script.py', """\\
import helper

def work(n):
    total = 0
    for i in range(n):
        total += helper.mul(i, 2)
    done = True
    return total

result = work(3)
""")
sys.path.insert(0, d)
stops = []
def record(frame, reason):
    keep = dict((k, v) for k, v in frame.f_locals.items() if k in ('i', 'total', 'a', 'r', 'done'))
    stops.append((reason, os.path.basename(frame.f_code.co_filename), frame.f_lineno, keep))
'''

# A loop that calls helper.mul, or only counts, for a bounded time.
SPIN = """import time
import helper
def spin(done, seconds, calls):
    n = 0
    end = time.time() + seconds
    while not done and time.time() < end:
        n += 1
        if calls:
            helper.mul(n, 2)
    return n
"""


@needs_monitoring
class ServerTest(ScenarioTest):

    def test_breakpoints_stop_at_their_lines(self):
        out, err = self.scenario('''
            def handler(session, frame, reason, thread):
                record(frame, reason)
                assert thread is eventhooks.CPerThread.GetPerThread()
                return 'continue'
            import eventhooks
            s = dm.MonitoringSession(handler)
            s.set_break(script, 6)
            s.set_break(helper, 3, condition='a == 1')
            g = s.run_file(script)
            assert g['result'] == 6
            assert stops == [('breakpoint', 'script.py', 6, {'total': 0, 'i': 0}),
                             ('breakpoint', 'script.py', 6, {'total': 0, 'i': 1}),
                             ('breakpoint', 'helper.py', 3, {'a': 1, 'r': 2}),
                             ('breakpoint', 'script.py', 6, {'total': 2, 'i': 2})], stops
            assert [bp.hits for bp in sorted(s.breakpoints(), key=lambda b: b.lineno)] == [1, 3]
            print('ok')
        ''', setup=SETUP)
        self.assertEqual(out.strip(), 'ok')

    def test_a_condition_that_fails_stops_at_every_hit(self):
        # whatever the condition raises (an error, its syntax, an exit), the
        # breakpoint stops and nothing reaches the program or its output
        conds = ['1/0', 'i ==', '__import__("sys").exit(3)']
        out, err = self.scenario('''
            for cond in %r:
                del stops[:]
                s = dm.MonitoringSession(lambda session, frame, reason, thread: record(frame, reason))
                s.set_break(script, 6, condition=cond)
                assert s.run_file(script)['result'] == 6
                assert [(r, line, v['i']) for r, f, line, v in stops] == [('breakpoint', 6, i) for i in range(3)], \\
                    (cond, stops)
                assert [bp.hits for bp in s.breakpoints()] == [3], cond
                s.clear_break(script, 6)
            print('ok')
        ''' % conds, setup=SETUP)
        self.assertEqual((out.strip(), err), ('ok', ''))

    def test_step_temporary_and_breakpoint_set_while_stopped(self):
        self.scenario('''
            def handler(session, frame, reason, thread):
                record(frame, reason)
                if len(stops) == 1:
                    # set while stopped in the running frame: it stops there too
                    session.set_break(script, 7)
                    return 'step'
                return 'continue'
            s = dm.MonitoringSession(handler)
            s.set_break(helper, 2, temporary=True)
            s.run_file(script)
            assert stops == [('breakpoint', 'helper.py', 2, {'a': 0}),
                             ('step', 'helper.py', 3, {'a': 0, 'r': 0}),
                             ('breakpoint', 'script.py', 7, {'total': 6, 'i': 2})], stops
            assert [bp.lineno for bp in s.breakpoints()] == [7]
        ''', setup=SETUP)

    def test_a_step_onto_a_breakpoints_line_counts_its_hit(self):
        # as a breakpoint that stops: a temporary one is used up and does not
        # stop again when the line comes round
        self.scenario('''
            def handler(session, frame, reason, thread):
                record(frame, reason)
                return 'step' if len(stops) == 1 else 'continue'
            s = dm.MonitoringSession(handler)
            always = s.set_break(helper, 2)
            s.set_break(helper, 3, temporary=True)
            s.run_file(script)
            assert [st[:3] for st in stops] == [('breakpoint', 'helper.py', 2), ('step', 'helper.py', 3),
                                                ('breakpoint', 'helper.py', 2), ('breakpoint', 'helper.py', 2)], stops
            assert s.breakpoints() == [always] and always.hits == 3, s.breakpoints()
        ''', setup=SETUP)

    def test_breakpoint_in_the_program_stops_there(self):
        # The interpreter's hook started its own debugger inside the program,
        # which read the program's input (and waited there); the session's
        # stops never came.  A step from it goes on at the next line, in a
        # thread too; once the session ends the hook is the interpreter's.
        out, err = self.scenario('''
            bp_script = write('bp.py', """\\
            import threading
            def f():
                a = 1
                breakpoint()
                b = 2
                return a + b
            def g():
                c = 3
                breakpoint()
                return c
            t = threading.Thread(target=g)
            t.start()
            t.join()
            r = f()
            """)
            def handler(session, frame, reason, thread):
                record(frame, reason)
                return 'step' if frame.f_code.co_name == 'f' and reason == 'breakpoint' else 'continue'
            s = dm.MonitoringSession(handler)
            g = s.run_file(bp_script)
            assert g['r'] == 3
            assert [st[:3] for st in stops] == [('breakpoint', 'bp.py', 9), ('breakpoint', 'bp.py', 4),
                                                ('step', 'bp.py', 5)], stops
            assert sys.breakpointhook is sys.__breakpointhook__
            print('ok')
        ''', setup=SETUP)
        self.assertEqual((out.strip(), err), ('ok', ''))

    def test_a_loop_on_one_line_and_a_module_beside_the_script(self):
        # Each pass of a loop written on one line stops (a jump back within
        # the line), and the script imports what lies beside it.
        self.scenario('''
            d2 = tempfile.mkdtemp()
            with open(os.path.join(d2, 'side.py'), 'w') as f:
                f.write("def loop(n):\\n    total = 0\\n    for i in range(n): total += i\\n    return total\\n")
            main = os.path.join(d2, 'main.py')
            with open(main, 'w') as f:
                f.write("import side\\nresult = side.loop(3)\\n")
            seen = []
            def handler(session, frame, reason, thread):
                seen.append((reason, frame.f_lineno, frame.f_locals.get('total')))
                return 'continue'
            s = dm.MonitoringSession(handler)
            s.set_break(os.path.join(d2, 'side.py'), 3)
            g = s.run_file(main)
            assert g['result'] == 3
            assert seen == [('breakpoint', 3, 0), ('breakpoint', 3, 0), ('breakpoint', 3, 1), ('breakpoint', 3, 3)], seen
        ''', setup=SETUP)

    def test_the_run_ends_with_the_scripts_threads_and_reports_its_exception(self):
        # A thread still running when the script's last line is done stops
        # at its breakpoint; an exception leaving the script goes to the
        # handler at the script's frame, and a step asked for there does
        # not stop in the server; SystemExit is no such exception.
        self.scenario('''
            main = write('threads.py', """import threading, time
            def later():
                time.sleep(0.2)
                x = 1
            threading.Thread(target=later).start()
            def f():
                raise ValueError('boom')
            f()
            """)
            leave = write('leave.py', "import sys\\nsys.exit(3)\\n")
            seen = []
            def handler(session, frame, reason, thread):
                seen.append((reason, threading.current_thread().name == 'MainThread', frame.f_code.co_name,
                             frame.f_lineno))
                return 'step' if reason == 'exception' else 'continue'
            s = dm.MonitoringSession(handler)
            s.set_break(main, 4)
            try:
                s.run_file(main)
            except ValueError:
                pass
            else:
                raise AssertionError('the exception did not leave run_file')
            assert sorted(seen) == [('breakpoint', False, 'later', 4), ('exception', True, '<module>', 8)], seen
            assert s.exception[0] is ValueError, s.exception
            del seen[:]
            s = dm.MonitoringSession(handler)
            s.set_break(leave, 2)
            try:
                s.run_file(leave)
            except SystemExit as e:
                assert e.code == 3
            assert seen == [('breakpoint', True, '<module>', 2)], seen
        ''', setup=SETUP, timeout=60)

    def test_a_step_under_way_when_the_script_raises_does_not_stop_in_the_handler(self):
        # the exception report runs the handler outside a callback: a step
        # asked for before must not stop at the handler's own lines
        self.scenario('''
            main = write('raises.py', "def f():\\n    raise ValueError('boom')\\nx = 1\\nf()\\n")
            seen = []
            def handler(session, frame, reason, thread):
                seen.append((reason, os.path.basename(frame.f_code.co_filename), frame.f_code.co_name))
                return 'step'
            s = dm.MonitoringSession(handler)
            s.set_break(main, 3)
            try:
                s.run_file(main)
            except ValueError:
                pass
            assert seen == [('breakpoint', 'raises.py', '<module>'), ('step', 'raises.py', '<module>'),
                            ('step', 'raises.py', 'f'), ('exception', 'raises.py', '<module>')], seen
        ''', setup=SETUP, timeout=60)

    def test_the_script_runs_as_the_main_module(self):
        # what needs the script's module in sys.modules works as without
        # the debugger: its classes pickle, its globals are __main__'s
        self.scenario(r'''
            script = write('main.py', """import pickle, sys
            class C(object):
                pass
            same = sys.modules['__main__'].__dict__ is globals()
            r = type(pickle.loads(pickle.dumps(C()))).__name__
            """)
            before = sys.modules['__main__']
            g = dm.MonitoringSession(lambda *a: 'continue').run_file(script)
            assert (g['same'], g['r'], g['__name__']) == (True, 'C', '__main__'), g
            assert sys.modules['__main__'] is before
        ''', setup=SETUP)

    def test_a_script_run_through_a_symbolic_link_imports_from_its_own_folder(self):
        self.scenario('''
            for sub in ('real', 'link'):
                os.mkdir(os.path.join(d, sub))
            write(os.path.join('real', 'helpermod2.py'), 'X = 5\\n')
            write(os.path.join('real', 'tool.py'), 'import helpermod2\\nr = helpermod2.X\\n')
            link = os.path.join(d, 'link', 'tool.py')
            os.symlink(os.path.join('..', 'real', 'tool.py'), link)
            assert dm.MonitoringSession(lambda *a: 'continue').run_file(link)['r'] == 5
        ''', setup=SETUP)

    def test_a_script_named_through_dot_dot_after_a_symbolic_link(self):
        # w/lnk is a link to real: lnk/../s.py is d/s.py for the system;
        # os.path.abspath made it w/s.py, another file, which was run and
        # given the breakpoint
        self.scenario('''
            w = os.path.join(d, 'w')
            os.mkdir(w)
            os.mkdir(os.path.join(d, 'real'))
            os.symlink(os.path.join('..', 'real'), os.path.join(w, 'lnk'))
            write(os.path.join('w', 's.py'), 'x = "the other file"\\n')
            write('s.py', 'def f():\\n    return 1\\nx = f()\\n')
            os.chdir(w)
            name = os.path.join('lnk', '..', 's.py')
            seen = []
            def handler(session, frame, reason, thread):
                seen.append((frame.f_code.co_name, frame.f_lineno))
                return 'continue'
            s = dm.MonitoringSession(handler)
            s.set_break(name, 2)
            assert s.run_file(name)['x'] == 1
            assert seen == [('f', 2)], seen
        ''', setup=SETUP)

    def test_a_thread_pool_left_running_ends_with_the_script(self):
        # the run that ends the process stops the pool's idle workers, as
        # the interpreter does before it waits for the threads
        self.scenario('''
            script = write('pool.py', "from concurrent.futures import ThreadPoolExecutor\\n"
                                      "pool = ThreadPoolExecutor(2)\\n"
                                      "r = pool.submit(pow, 2, 5).result()\\n")
            g = dm.MonitoringSession(lambda *a: 'continue').run_file(script, exit_handlers=True)
            assert g['r'] == 32
        ''', setup=SETUP, timeout=60)

    def test_a_script_that_replaces_threadings_functions_ends(self):
        # the wait for its threads called what the script had replaced
        self.scenario('''
            script = write('patch.py', "import threading, time\\n"
                                       "threading.Thread(target=time.sleep, args=(0.2,)).start()\\n"
                                       "threading.enumerate = threading.current_thread = None\\n"
                                       "threading.Thread.join = threading.Thread.is_alive = None\\n"
                                       "r = 1\\n")
            g = dm.MonitoringSession(lambda *a: 'continue').run_file(script, exit_handlers=True)
            assert g['r'] == 1
            # and sys.exc_info, for the exception that leaves it
            script = write('patch_exc.py', "import sys\\nsys.exc_info = None\\nraise KeyError('left')\\n")
            try:
                dm.MonitoringSession(lambda *a: 'continue').run_file(script)
            except KeyError as e:
                assert e.args == ('left',), e
            else:
                raise AssertionError('the exception did not leave run_file')
        ''', setup=SETUP, timeout=60)

    def test_breakpoint_in_a_frozen_module(self):
        # posixpath's code is frozen ('<frozen posixpath>'): a breakpoint in
        # its file stops as in any other file
        self.scenario('''
            import posixpath
            seen = []
            def handler(session, frame, reason, thread):
                seen.append((reason, frame.f_code.co_name, frame.f_lineno))
                return 'continue'
            source = posixpath.__file__
            lines = open(source).read().splitlines()
            start = [i for i, t in enumerate(lines, 1) if t.startswith('def join(')][0]
            line = [i for i, t in enumerate(lines, 1) if i > start and t.strip().startswith('sep = _get_sep(')][0]
            script = write('usejoin.py', "import os\\nr = os.path.join('a', 'b')\\n")
            s = dm.MonitoringSession(handler)
            s.set_break(source, line)
            assert s.run_file(script)['r'] == 'a/b'
            assert seen == [('breakpoint', 'join', line)], (seen, posixpath.join.__code__.co_filename)
        ''', setup=SETUP)

    def test_breakpoint_in_code_of_the_ides_shell(self):
        # The shell names its code 'x-vornide-python-shell://...': the
        # breakpoint was filed under that name made a file of the working
        # folder, which no code record has, and never stopped (the tracer
        # of older interpreters stops there).
        self.scenario('''
            seen = []
            def handler(session, frame, reason, thread):
                seen.append((reason, frame.f_code.co_filename, frame.f_code.co_name, frame.f_lineno))
                return 'continue'
            name = 'x-vornide-python-shell://7'
            s = dm.MonitoringSession(handler)
            s.set_break(name, 4)
            s.start()
            try:
                exec(compile('x = 1\\ndef h():\\n    y = 2\\n    return y\\nh()\\n', name, 'exec'), {})
            finally:
                s.stop()
            assert seen == [('breakpoint', name, 'h', 4)], seen
        ''', setup=SETUP)

    def test_breakpoints_in_decorated_functions_of_a_loaded_module(self):
        # set after the module was loaded and before its functions ran: the
        # names hold the decorators' wrappers, the functions are found
        # through them
        self.scenario('''
            write('deco.py', """import functools
            def plain(fn):
                def wrapper(*a):
                    return fn(*a)
                return wrapper
            def wrapping(fn):
                @functools.wraps(fn)
                def wrapper(*a):
                    return fn(*a)
                return wrapper
            @plain
            def f(x):
                return x + 1
            @wrapping
            def g(x):
                return x + 2
            @functools.lru_cache(maxsize=None)
            def h(x):
                return x + 3
            class C(object):
                @staticmethod
                @wrapping
                def m(x):
                    return x + 4
            """)
            main = write('main.py', "import deco\\nx = 1\\nr = [deco.f(1), deco.g(1), deco.h(1), deco.C.m(1)]\\n")
            seen = []
            def handler(session, frame, reason, thread):
                seen.append((frame.f_code.co_name, frame.f_lineno))
                if len(seen) == 1:
                    for line in (13, 16, 19, 24):
                        session.set_break(os.path.join(d, 'deco.py'), line)
                return 'continue'
            s = dm.MonitoringSession(handler)
            s.set_break(main, 2)
            assert s.run_file(main)['r'] == [2, 3, 4, 5]
            assert seen == [('<module>', 2), ('f', 13), ('g', 16), ('h', 19), ('m', 24)], seen
        ''', setup=SETUP)

    def test_breakpoints_in_functions_only_a_container_holds(self):
        # set after the module was loaded: functions that no name of the
        # module holds (a registry, a lambda in a table) and a suspended
        # generator stop too
        self.scenario('''
            write('reg.py', """HANDLERS = {}
            def register(name):
                def deco(fn):
                    HANDLERS[name] = fn
                return deco
            @register('x')
            def handle_x():
                return 1
            OPS = {'inc': lambda v: v + 1}
            def _make():
                for v in range(3):
                    yield v
            GEN = _make()
            next(GEN)
            del _make
            """)
            main = write('main.py', "import reg\\nx = 1\\nr = [reg.HANDLERS['x'](), reg.OPS['inc'](1), next(reg.GEN)]\\n")
            seen = []
            def handler(session, frame, reason, thread):
                seen.append((frame.f_code.co_name, frame.f_lineno))
                if len(seen) == 1:
                    for line in (8, 9, 12):
                        session.set_break(os.path.join(d, 'reg.py'), line)
                return 'continue'
            s = dm.MonitoringSession(handler)
            s.set_break(main, 2)
            assert s.run_file(main)['r'] == [1, 2, 1]
            assert seen == [('<module>', 2), ('handle_x', 8), ('<lambda>', 9), ('_make', 12)], seen
        ''', setup=SETUP)

    def test_breakpoints_in_code_made_while_the_script_runs(self):
        # A copy of a function's code made by code.replace after the module
        # ran (another first line, another file name), given to the function
        # or made into a new one, runs under that line and file: it stops
        # there as the trace-function server stops.
        self.scenario('''
            main = write('main.py', """import types
            def f():
                a = 1
                return a
            def g():
                b = 2
                return b
            f.__code__ = f.__code__.replace(co_firstlineno=102)
            h = types.FunctionType(g.__code__.replace(co_filename=HELPER), {})
            r = [f(), h()]
            """.replace('HELPER', repr(helper)))
            seen = []
            def handler(session, frame, reason, thread):
                seen.append((os.path.basename(frame.f_code.co_filename), frame.f_code.co_name, frame.f_lineno))
                return 'continue'
            s = dm.MonitoringSession(handler)
            s.set_break(main, 103)
            s.set_break(helper, 6)
            assert s.run_file(main)['r'] == [1, 2]
            assert seen == [('main.py', 'f', 103), ('helper.py', 'g', 6)], seen
        ''', setup=SETUP)

    def test_code_without_breakpoints_is_filtered_natively(self):
        self.scenario('''
            import eventhooks
            class Counting(dm.MonitoringSession):
                starts = 0
                def _on_start(self, code, offset):
                    if code.co_name == 'mul':
                        Counting.starts += 1
                    return dm.MonitoringSession._on_start(self, code, offset)
            s = Counting(lambda *a: stops.append(a) or 'continue')
            s.set_break(helper, 6)          # a breakpoint in a function that never runs
            import helper
            s.start()
            for i in range(500):
                helper.mul(i, i)
            s.stop()
            assert Counting.starts == 1, Counting.starts
            assert stops == []
            rec = eventhooks.CPerCodeObject.GetPerCodeObject(helper.mul.__code__, False)
            assert rec.fAnyBp is False
            assert rec in eventhooks.CPerFile.GetPerFile(helper_path, False).fKnownPerCodeObjects
        ''', setup=SETUP + "helper_path = helper\n")

    def test_breakpoint_in_another_thread(self):
        self.scenario('''
            names = []
            def handler(session, frame, reason, thread):
                record(frame, reason)
                names.append(thread.fThreadName)
                return 'continue'
            s = dm.MonitoringSession(handler)
            s.set_break(helper, 3)
            import helper as h
            s.start()
            t = threading.Thread(target=h.mul, args=(4, 5), name='worker-1')
            t.start(); t.join()
            s.stop()
            assert stops == [('breakpoint', 'helper.py', 3, {'a': 4, 'r': 20})], stops
            assert names == ['worker-1'], names
        ''', setup=SETUP)

    def test_breakpoint_set_while_a_loop_runs(self):
        # A function of another file that the loop has called many times, and
        # the loop's own body: both stop at their next reach.
        for target, line, calls in (('helper', 2, True), ('spin', 7, False)):
            self.scenario(setup=SETUP, timeout=60, code='''
                import time
                target, line, calls = %r, %d, %r
                spin = write('spin.py', %r)
                import helper as h, spin as sp
                done = []
                def handler(session, frame, reason, thread):
                    record(frame, reason)
                    session.clear_break(helper if target == 'helper' else spin, line)
                    done.append(1)
                    return 'continue'
                s = dm.MonitoringSession(handler)
                s.start()
                for i in range(200):
                    h.mul(i, 2)
                def setter():
                    time.sleep(0.3)
                    s.set_break(helper if target == 'helper' else spin, line)
                t = threading.Thread(target=setter)
                t.start()
                n = sp.spin(done, 20, calls)
                t.join()
                s.stop()
                assert [x[:3] for x in stops] == [('breakpoint', target + '.py', line)], (stops, n)
                assert n > 1000, n
            ''' % (target, line, calls, SPIN))

    def test_step_into_function_of_file_without_breakpoints(self):
        self.scenario(setup=SETUP, code='''
            import eventhooks
            def handler(session, frame, reason, thread):
                record(frame, reason)
                return 'step' if len(stops) == 1 else 'continue'
            s = dm.MonitoringSession(handler)
            s.set_break(script, 6)
            import helper
            s.start()
            for i in range(50):
                helper.mul(i, 2)      # no breakpoint in helper: no event at all
            assert eventhooks.CPerCodeObject.GetPerCodeObject(helper.mul.__code__, False) is None
            s.run_file(script)
            assert [x[:3] for x in stops[:2]] == [('breakpoint', 'script.py', 6), ('step', 'helper.py', 2)], stops
        ''')

    def test_step_into_code_whose_file_name_is_not_utf8(self):
        # compile() takes a file name of bytes as Linux allows it; the code
        # gets a record as a pseudo file and the step stops in it, with
        # nothing written for its events
        out, err = self.scenario(setup=SETUP, code=r'''
            body = 'def f():\n    a = 1\n    return a\nv = f()\n'
            main = write('exec_bytes.py', 'code = compile(%r, %r, "exec")\nns = {}\nexec(code, ns)\ndone = ns["v"]\n'
                         % (body, b'/tmp/x\xff.py'))
            seen = []
            def handler(session, frame, reason, thread):
                seen.append((frame.f_code.co_name, frame.f_lineno))
                return 'step' if len(seen) < 6 else 'continue'
            s = dm.MonitoringSession(handler)
            s.set_break(main, 3)
            assert s.run_file(main)['done'] == 1
            assert seen == [('<module>', 3), ('<module>', 1), ('<module>', 4), ('f', 2), ('f', 3), ('<module>', 4)], seen
        ''')
        self.assertEqual(err, '')

    def test_a_step_under_way_ends_with_the_session(self):
        # A thread stepped onto a blocking call when the session stopped: a
        # session started later, which asked for no step, stopped it at its
        # next line.  Likewise for a step asked by a handler that stopped
        # the session itself.
        self.scenario(setup=SETUP, timeout=60, code='''
            import time
            path = write('waits.py', """import threading
            go = threading.Event()
            def work():
                a = 1
                go.wait()
                b = 2
                return a + b
            """)
            import waits
            ending = []
            def handler(session, frame, reason, thread):
                record(frame, reason)
                if ending:
                    session.stop()
                return 'step'
            s = dm.MonitoringSession(handler)
            s.set_break(path, 4)
            s.start()
            t = threading.Thread(target=waits.work)
            t.start()
            while len(stops) < 2:
                time.sleep(0.01)
            s.stop()
            s.clear_break(path, 4)
            s.set_break(path, 7)
            s.start()
            waits.go.set()
            t.join()
            ending.append(1)
            waits.work()   # its stop ends the session
            s.clear_break(path, 7)
            s.start()
            waits.work()
            s.stop()
            assert [st[:3] for st in stops] == [('breakpoint', 'waits.py', 4), ('step', 'waits.py', 5),
                                                ('breakpoint', 'waits.py', 7), ('breakpoint', 'waits.py', 7)], stops
        ''')

    def test_a_debug_policy_ends_with_its_session(self):
        # A later session without a policy debugs every thread: the policy
        # of the one before stayed with the thread records, and nothing
        # stopped any more.
        self.scenario(setup=SETUP, code='''
            handler = lambda session, frame, reason, thread: record(frame, reason)
            ignore_all = dm.MonitoringSession(handler, debug_policy=lambda thread_id: 0)
            ignore_all.set_break(helper, 2)
            assert ignore_all.run_file(script)['result'] == 6
            assert stops == [], stops
            s = dm.MonitoringSession(handler)
            s.run_file(script)
            assert [st[:3] for st in stops] == [('breakpoint', 'helper.py', 2)] * 3, stops
        ''')

    def test_a_signal_or_ctrl_c_while_stopped_reaches_the_program(self):
        # What the program's SIGALRM handler raises, or Ctrl-C, while the
        # program is stopped: it reaches the program at its next line.  It
        # was kept from the program (its timeout never came) and written
        # with the server's frames.
        out, err = self.scenario(setup=SETUP, timeout=60, code='''
            import signal, time
            prog = write('timeouts.py', """import signal, time, traceback
            class Timeout(Exception):
                pass
            def on_alarm(signum, frame):
                raise Timeout()
            signal.signal(signal.SIGALRM, on_alarm)
            # (a process started in the background of a shell ignores SIGINT)
            signal.signal(signal.SIGINT, signal.default_int_handler)
            got = []
            for kind in (Timeout, KeyboardInterrupt):
                try:
                    for i in range(50):
                        x = i
                except kind as e:
                    got.append((kind.__name__, i, [f[2] for f in traceback.extract_tb(e.__traceback__)]))
            """)
            def handler(session, frame, reason, thread):
                record(frame, reason)
                if frame.f_locals['i'] == 0:
                    if frame.f_locals['kind'] is KeyboardInterrupt:
                        os.kill(os.getpid(), signal.SIGINT)
                    signal.setitimer(signal.ITIMER_REAL, 0.05)
                    time.sleep(0.5)
                return 'continue'
            s = dm.MonitoringSession(handler)
            s.set_break(prog, 13)
            got = s.run_file(prog)['got']
            assert [g[:2] for g in got] == [('Timeout', 0), ('KeyboardInterrupt', 0)], got
            assert got[0][2][0] == '<module>' and got[0][2][-1] == 'on_alarm', got
            assert not set(got[0][2] + got[1][2]) & {'handler', '_stop', '_on_line'}, got
            print('ok')
        ''')
        self.assertEqual((out.strip(), err), ('ok', ''))

    def test_ctrl_c_while_a_condition_runs_reaches_the_program(self):
        # What the program's signal handler raises while a breakpoint's
        # condition runs (Ctrl-C, an exit) is the program's: the breakpoint
        # stops as for a failed condition, and the exception then reaches the
        # program at its next line.  An ordinary error stays the condition's.
        out, err = self.scenario(setup=SETUP, timeout=60, code='''
            for kind, caught in (('KeyboardInterrupt', ['KeyboardInterrupt', 0, '<module>', 'handler', False]),
                                 ('SystemExit', ['SystemExit', 0, '<module>', 'handler', False]),
                                 ('ValueError', None)):
                del stops[:]
                prog = write('once_%s.py' % kind, """import os, signal, traceback
            def handler(signum, frame):
                raise %s('from the handler')
            signal.signal(signal.SIGUSR1, handler)
            sent = []
            def signal_once():
                if not sent:
                    sent.append(1)
                    os.kill(os.getpid(), signal.SIGUSR1)
                return False
            caught = None
            try:
                for i in range(3):
                    x = i
            except BaseException as e:
                names = [f[2] for f in traceback.extract_tb(e.__traceback__)]
                # from the program's line to its handler, without the condition's frames
                caught = [type(e).__name__, i, names[0], names[-1], 'signal_once' in names]
            """ % kind)
                s = dm.MonitoringSession(lambda session, frame, reason, thread: record(frame, reason))
                s.set_break(prog, 14, condition='signal_once()')
                got = s.run_file(prog)['caught']
                assert got == caught, (kind, got)
                assert [(st[2], st[3]) for st in stops] == [(14, {'i': 0})], (kind, stops)
            print('ok')
        ''')
        self.assertEqual((out.strip(), err), ('ok', ''))

    def test_ctrl_c_at_every_pass_of_a_condition_stops_each_time(self):
        # A condition during which Ctrl-C comes at every hit: each hit
        # stops, and the program gets one KeyboardInterrupt for each,
        # with nothing written out.
        out, err = self.scenario(setup=SETUP, timeout=60, code='''
            import signal
            prog = write('every.py', """import os, signal
            # (a process started in the background of a shell ignores SIGINT)
            signal.signal(signal.SIGINT, signal.default_int_handler)
            got = []
            for i in range(3):
                try:
                    x = i
                    y = i
                except KeyboardInterrupt:
                    got.append(i)
            """)
            s = dm.MonitoringSession(lambda session, frame, reason, thread: record(frame, reason))
            s.set_break(prog, 7, condition='os.kill(os.getpid(), signal.SIGINT)')
            got = s.run_file(prog)['got']
            assert got == [0, 1, 2], got
            assert [st[2] for st in stops] == [7] * 3, stops
            print('ok')
        ''')
        self.assertEqual((out.strip(), err), ('ok', ''))


@needs_monitoring
class ProgramToolsTest(ScenarioTest):

    def test_what_the_programs_own_tool_switched_off_stays_off(self):
        # A tool of the program's that answers DISABLE gets each event once
        # per place, as without the debugger, while breakpoints are set,
        # cleared and stepped over: the session re-armed every tool's
        # switched-off events each time, and the tool saw them again.
        self.scenario(setup=SETUP, code='''
            prog = write('prog.py', """import sys
            import helper
            mon = sys.monitoring
            starts, lines = [], []
            def on_start(code, offset):
                starts.append(code.co_name)
                return mon.DISABLE
            def on_line(code, line):
                if code is helper.mul.__code__:
                    lines.append(line)
                return mon.DISABLE
            mon.use_tool_id(mon.PROFILER_ID, 'firsts')
            mon.register_callback(mon.PROFILER_ID, mon.events.PY_START, on_start)
            mon.register_callback(mon.PROFILER_ID, mon.events.LINE, on_line)
            mon.set_events(mon.PROFILER_ID, mon.events.PY_START | mon.events.LINE)
            def work(n):
                total = 0
                for i in range(n):
                    total += helper.mul(i, 2)
                return total
            for k in range(3):
                work(3)
            mon.set_events(mon.PROFILER_ID, 0)
            mon.free_tool_id(mon.PROFILER_ID)
            """)
            def handler(session, frame, reason, thread):
                record(frame, reason)
                if len(stops) == 1:
                    session.set_break(helper, 3, temporary=True)
                    return 'step'
                return 'continue'
            s = dm.MonitoringSession(handler)
            s.set_break(helper, 2)
            g = s.run_file(prog)
            assert len(stops) == 10, stops
            assert (g['starts'], g['lines']) == (['work', 'mul'], [2, 3]), (g['starts'], g['lines'])
        ''')

if __name__ == '__main__':
    unittest.main()
