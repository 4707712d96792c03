"""Breakpoints, the exception policy, the import and frame-evaluation hooks and
the module interface of stepwatch."""
import sys
import textwrap
import unittest

from dbgtest import ScenarioTest
from test_tracer import INIT_ARGS

# Two files with code at the same line numbers.
FILES = '''
import tempfile
tmp = tempfile.mkdtemp()
sys.path.insert(0, tmp)
A_SRC = """\\
def f(n):
    total = 0
    for i in range(n):
        total += i
    return total

def g():
    return f(3)
"""
B_SRC = A_SRC
def write(name, src):
    path = os.path.join(tmp, name)
    with open(path, 'w') as fh:
        fh.write(src)
    return os.path.realpath(path)
A = write('mod_a.py', A_SRC)
B = write('mod_b.py', B_SRC)
stops = []
def on_line(frame):
    stops.append((os.path.basename(frame.f_code.co_filename), frame.f_lineno))
    stepwatch.continue_run()
'''


class BreakpointTableTest(ScenarioTest):

    def run_bp(self, code):
        return self.scenario(setup=INIT_ARGS + FILES, code=code)

    def test_ids_listing_and_other_file(self):
        self.run_bp('''
            stepwatch.init(*init_args(line_cb=on_line))
            assert stepwatch.set_break(A, '', 4, 1, 0, None, 0) == 1
            assert stepwatch.set_break(A, '', 4, 1, 0, None, 0) == 2
            ids = [b[0] for b in stepwatch.get_breaks(A, 4)]
            assert ids == [2, 1], ids
            assert stepwatch.get_breaks(A, 4)[0] == (2, 1, 0, None, 0, 0)
            assert stepwatch.get_file_breaks(A) == [(4, 2, 1, 0, None, 0, 0), (4, 1, 1, 0, None, 0, 0)]
            stepwatch.clear_breaks(A, 4)
            assert stepwatch.get_breaks(A, 4) == []
            stepwatch.set_break(A, '', 4, 1, 0, None, 0)
            stepwatch.start_trace()
            import mod_a, mod_b
            mod_b.g()
            assert stops == [], stops        # same line, another file
            mod_a.g()
            stepwatch.stop_trace()
            assert stops == [('mod_a.py', 4)] * 3, stops
        ''')

    def test_unbound_until_loaded_and_disabled(self):
        self.run_bp('''
            stepwatch.init(*init_args(line_cb=on_line))
            stepwatch.start_trace()
            stepwatch.set_break(B, '', 4, 0, 0, None, 0)   # disabled
            import mod_b
            mod_b.g()
            assert stops == []
            stepwatch.enable_breaks(B, 4, 1)
            mod_b.g()
            stepwatch.stop_trace()
            assert len(stops) == 3, stops
            assert stepwatch.get_registered_module_count() > 0
        ''')

    def test_ignore_count(self):
        self.run_bp('''
            stepwatch.init(*init_args(line_cb=on_line))
            bp = stepwatch.set_break(A, '', 4, 1, 0, None, 2)
            stepwatch.start_trace()
            import mod_a
            mod_a.f(3)
            stepwatch.stop_trace()
            assert stops == [('mod_a.py', 4)], stops   # the third hit
            deleted, changed = stepwatch.get_changed_bps_lists()
            assert deleted == [] and changed == [(A, 4, bp, 1, 0, None, 0, 3)], changed
            assert stepwatch.get_changed_bps_lists() == ([], [])
        ''')

    def test_temporary_breakpoint(self):
        self.run_bp('''
            stepwatch.init(*init_args(line_cb=on_line))
            bp = stepwatch.set_break(A, '', 4, 1, 1, None, 0)
            stepwatch.start_trace()
            import mod_a
            mod_a.f(3)
            stepwatch.stop_trace()
            assert stops == [('mod_a.py', 4)], stops
            assert stepwatch.get_breaks(A, 4) == []
            deleted, changed = stepwatch.get_changed_bps_lists()
            assert deleted == [bp] and changed == [], (deleted, changed)
        ''')

    def test_conditions(self):
        self.run_bp('''
            stepwatch.init(*init_args(line_cb=on_line))
            stepwatch.set_break(A, '', 4, 1, 0, 'i == 1', 0)
            stepwatch.start_trace()
            import mod_a
            try:
                raise KeyError('pending')
            except KeyError:
                mod_a.f(3)
                assert sys.exc_info()[0] is KeyError
            assert stops == [('mod_a.py', 4)], stops
            # a condition that raises stops and does not consume a temporary breakpoint
            del stops[:]
            stepwatch.clear_all_breaks()
            bp = stepwatch.set_break(A, '', 4, 1, 1, 'undefined_name > 0', 0)
            mod_a.f(2)
            stepwatch.stop_trace()
            assert stops == [('mod_a.py', 4)] * 2, stops
            assert [b[0] for b in stepwatch.get_breaks(A, 4)] == [bp]
            # an empty condition is a condition
            stepwatch.set_breaks_cond(A, 4, '')
            assert stepwatch.get_breaks(A, 4)[0][3] == ''
            stepwatch.set_breaks_cond(A, 4, None)
            assert stepwatch.get_breaks(A, 4)[0][3] is None
            # a condition the breakpoint cannot keep is refused as such, not as a lack of memory
            for cond, exc in [('a\\0b', ValueError), (5, TypeError), (b'x' if str is not bytes else 5, TypeError)]:
                try:
                    stepwatch.set_break(A, '', 2, 1, 0, cond, 0)
                except exc:
                    pass
                else:
                    raise AssertionError(repr(cond))
            assert [b[0] for b in stepwatch.get_breaks(A, 2)] == []
        ''')

    def test_ctrl_c_while_a_condition_runs_reaches_the_program(self):
        # The program's signal handler may run while a condition is being
        # evaluated (the condition runs at every pass of a loop): Ctrl-C, or
        # an exit it raises, is the program's and reaches it, after the stop
        # that a failed condition makes.  An ordinary failure of the
        # condition stays the debugger's.
        for raised, caught in (('KeyboardInterrupt', 'KeyboardInterrupt'), ('SystemExit', 'SystemExit'),
                               ('ValueError', 'nothing')):
            out, _ = self.run_bp('''
                import signal
                def handler(signum, frame):
                    raise %s('from the handler')
                signal.signal(signal.SIGUSR1, handler)
                sent = []
                def signal_once():
                    if not sent:
                        sent.append(1)
                        os.kill(os.getpid(), signal.SIGUSR1)
                    return False
                builtins.signal_once = signal_once
                stepwatch.init(*init_args(line_cb=on_line))
                stepwatch.set_break(A, '', 4, 1, 0, 'signal_once()', 0)
                stepwatch.start_trace()
                import mod_a
                try:
                    mod_a.f(3)
                    caught = 'nothing'
                except BaseException as e:
                    caught = type(e).__name__
                stepwatch.stop_trace()
                print(caught)
                print(stops)
            ''' % raised)
            self.assertEqual(out.splitlines(), [caught, "[('mod_a.py', 4)]"], raised)

    def test_condition_that_changes_the_breakpoints(self):
        # a condition runs Python code, which may take the changed lists (freeing
        # a temporary breakpoint just consumed) or clear every breakpoint
        self.run_bp('''
            stepwatch.init(*init_args(line_cb=on_line))
            taken = []
            sys.modules['__main__'].taken = taken
            stepwatch.set_break(A, '', 4, 1, 0, '__import__("__main__").taken.append(__import__("stepwatch").get_changed_bps_lists()) or 0', 0)
            stepwatch.set_break(A, '', 4, 1, 1, None, 0)
            stepwatch.set_break(A, '', 2, 1, 0, '__import__("stepwatch").clear_all_breaks() or 1', 0)
            stepwatch.set_break(A, '', 2, 1, 0, None, 0)
            stepwatch.start_trace()
            import mod_a
            mod_a.f(2)
            stepwatch.stop_trace()
            assert stops == [('mod_a.py', 2)], stops
            assert taken == [], taken   # line 2 cleared the line-4 breakpoints first
            stepwatch.set_break(A, '', 4, 1, 0, '__import__("__main__").taken.append(__import__("stepwatch").get_changed_bps_lists()) or 0', 0)
            tmp_id = stepwatch.set_break(A, '', 4, 1, 1, None, 0)
            stepwatch.start_trace()
            mod_a.f(2)
            stepwatch.stop_trace()
            assert stops == [('mod_a.py', 2), ('mod_a.py', 4)], stops
            assert taken[0][0] == [tmp_id], taken
            assert stepwatch.get_file_breaks(A)[0][1] == tmp_id - 1
            assert len(stepwatch.get_file_breaks(A)) == 1
        ''')

    def test_thread_policy_callback(self):
        self.run_bp('''
            import threading
            asked = []
            main_id = [None]
            def policy(tid):
                asked.append(tid)
                return 2 if tid == main_id[0] else 0    # 2 counts as "debug"
            def line(frame):
                stops.append(threading.current_thread().name)
                stepwatch.continue_run()
            stepwatch.init(*init_args(line_cb=line))
            main_id[0] = stepwatch.get_current_tstate_id()
            stepwatch.set_debug_thread_cb(policy)
            threading.settrace(stepwatch.bootstrap_new_thread)
            stepwatch.set_break(A, '', 4, 1, 0, None, 0)
            stepwatch.start_trace()
            import mod_a
            t = threading.Thread(target=mod_a.f, args=(2,), name='ignored')
            t.start()
            t.join()
            mod_a.f(1)
            stepwatch.set_debug_thread_cb(None)   # no callback: every thread is debugged
            t = threading.Thread(target=mod_a.f, args=(1,), name='debugged')
            t.start()
            t.join()
            stepwatch.stop_trace()
            assert stops == ['MainThread', 'debugged'], stops
            assert main_id[0] in asked
        ''')

    def test_step_over_passes_breakpoint_in_callee(self):
        self.run_bp('''
            events = []
            def line(frame):
                events.append((frame.f_code.co_name, frame.f_lineno))
                if len(events) == 1:
                    stepwatch.step_over()
                else:
                    stepwatch.continue_run()
            stepwatch.init(*init_args(line_cb=line))
            stepwatch.set_break(A, '', 8, 1, 0, None, 0)
            stepwatch.set_break(A, '', 2, 1, 0, None, 0)
            stepwatch.start_trace()
            import mod_a
            mod_a.g()
            stepwatch.stop_trace()
            # the breakpoint inside f still stops while stepping over g's line
            assert events[:2] == [('g', 8), ('f', 2)], events
        ''')


class ExceptionPolicyTest(ScenarioTest):

    def test_mode_2_reports_only_uncaught(self):
        out, err = self.scenario(setup=INIT_ARGS, expect_rc=1, code='''
            def on_exc(frame, info):
                sys.stdout.write('REPORTED %s\\n' % info[0].__name__)
                sys.stdout.flush()
            stepwatch.init(*init_args(exception_cb=on_exc))
            stepwatch.start_trace()
            def inner():
                raise KeyError('caught')
            try:
                inner()
            except KeyError:
                pass
            raise ValueError('uncaught')
        ''')
        self.assertEqual(out.count('REPORTED'), 1, out)
        self.assertIn('REPORTED ValueError', out)
        self.assertIn('ValueError: uncaught', err)

    def test_exception_leaving_the_bottom_frame_is_reported_once_or_never(self):
        # An exception reported as it is raised in the bottom frame (every
        # exception is, or its type is always stopped at) is not reported
        # again as it leaves; one never stopped at is not reported as it
        # leaves either.  Whether the interpreter keeps a block stack (the
        # exception is then judged at its raise) or not (judged as the frame
        # exits) makes no difference, nor whether it passes a finally clause
        # on its way out or is raised while another is handled.
        cases = [
            # (mode, exception raised in f, reports as (type, frame))
            (2, 'ValueError', [('ValueError', '<module>')]),
            (1, 'ValueError', [('ValueError', 'f'), ('ValueError', '<module>')]),
            (2, 'IndexError', [('IndexError', 'f'), ('IndexError', '<module>')]),
            (2, 'KeyError', []),
            (1, 'KeyError', [('KeyError', 'f'), ('KeyError', '<module>')]),
            (2, 'SystemExit', []),
        ]
        cases += [(mode, exc, want, 'try:\n    f()\nfinally:\n    pass') for mode, exc, want in cases]
        cases.append((2, 'ValueError', [('ValueError', '<module>')], 'try:\n    {}[0]\nexcept KeyError:\n    f()'))
        for mode, exc, want, call in [case if len(case) == 4 else case + ('f()',) for case in cases]:
            out, err = self.scenario(setup=INIT_ARGS, expect_rc=1, code=textwrap.dedent('''
                def on_exc(frame, info):
                    if frame.f_code.co_filename == '<string>':
                        sys.stdout.write('REPORTED %%s %%s\\n' %% (info[0].__name__, frame.f_code.co_name))
                        sys.stdout.flush()
                stepwatch.init(*init_args(exception_mode=%d, exception_cb=on_exc))
                stepwatch.set_never_stop_excepts((KeyError, SystemExit))
                stepwatch.set_always_stop_excepts((IndexError,))
                stepwatch.start_trace()
                def f():
                    raise %s(1)
            ''') % (mode, exc) + call)
            got = [tuple(line.split()[1:]) for line in out.splitlines() if line.startswith('REPORTED')]
            self.assertEqual(got, want, (mode, exc, call, out))
            if exc != 'SystemExit':
                self.assertIn('%s: 1' % exc, err)

    def test_always_and_never_lists(self):
        self.scenario(setup=INIT_ARGS, code='''
            seen = []
            stepwatch.init(*init_args(exception_cb=lambda frame, info: seen.append(info[0])))
            stepwatch.set_always_stop_excepts((KeyError, IndexError))
            stepwatch.set_never_stop_excepts((IndexError,))
            stepwatch.start_trace()
            def raiser(exc):
                try:
                    raise exc
                except Exception:
                    pass
            raiser(KeyError('k'))
            raiser(IndexError('i'))     # in both lists: the never list wins
            stepwatch.set_exception_mode(1)
            raiser(IndexError('i'))     # mode 1 reports before the lists are looked at
            stepwatch.stop_trace()
            assert seen == [KeyError, IndexError], seen
        ''')

    def test_filters_match_line_and_column(self):
        self.scenario(setup=INIT_ARGS, code='''
            stepwatch.init(*init_args())
            stepwatch.ignore_exception_loc('/p/f.py', (10, 5), 1)
            assert stepwatch.exception_loc_ignored('/p/f.py', (10, 5)) == 1
            assert stepwatch.exception_loc_ignored('/p/f.py', (12, 3)) == 0
            stepwatch.ignore_exception_loc('/p/f.py', (12, 3), 1)
            stepwatch.ignore_exception_loc('/p/f.py', 15, 1)
            assert stepwatch.exception_loc_ignored('/p/f.py', 15) == 1
            assert stepwatch.exception_loc_ignored('/p/f.py', 16) == 0
            assert stepwatch.exception_loc_ignored('/p/g.py', 15) == 0
            stepwatch.ignore_exception_loc('/p/f.py', (10, 5), 0)
            assert stepwatch.exception_loc_ignored('/p/f.py', (10, 5)) == 0
            assert stepwatch.exception_loc_ignored('/p/f.py', (12, 3)) == 1
            stepwatch.clear_exception_ignores()
            assert stepwatch.exception_loc_ignored('/p/f.py', (12, 3)) == 0
            assert stepwatch.exception_loc_ignored('/p/f.py', 15) == 0
        ''')

    def test_ignored_location_is_not_reported(self):
        self.scenario(setup=INIT_ARGS, code='''
            seen = []
            stepwatch.init(*init_args(exception_cb=lambda frame, info: seen.append(info[0])))
            stepwatch.set_exception_mode(1)
            def raiser():
                try:
                    raise KeyError('k')
                except KeyError:
                    pass
            line = raiser.__code__.co_firstlineno + 2
            stepwatch.start_trace()
            raiser()
            stepwatch.ignore_exception_loc(os.path.abspath(__file__) if '__file__' in globals() else '<string>', line, 1)
            raiser()
            stepwatch.stop_trace()
            assert seen == [KeyError, KeyError] or seen == [KeyError], seen
        ''')

    def test_catch_info_attributes(self):
        self.scenario(setup=INIT_ARGS, code='''
            seen = []
            class Info(object):
                def __init__(self, co_name, mod_name='*', containing_class='*', prints=True, parent=False):
                    self.co_name = co_name
                    self.mod_name = mod_name
                    self.containing_class = containing_class
                    self.prints = prints
                    self.parent = parent
            stepwatch.init(*init_args(exception_cb=lambda frame, info: seen.append(frame.f_code.co_name)))
            stepwatch.set_exception_mode(4)
            stepwatch.set_exc_catch_info_list([Info('reporter'), Info('method_only', containing_class='K')])
            def reporter():
                try:
                    raise KeyError('k')
                except KeyError:
                    pass
            def method_only():
                try:
                    raise KeyError('k')
                except KeyError:
                    pass
            def quiet():
                try:
                    raise KeyError('k')
                except KeyError:
                    pass
            stepwatch.start_trace()
            reporter()
            method_only()   # a plain function never matches a class name
            quiet()
            stepwatch.stop_trace()
            assert seen == ['reporter'], seen
            stepwatch.set_exc_catch_info_list([])
            try:
                stepwatch.set_exc_catch_info_list((1,))
            except TypeError:
                pass
            else:
                raise AssertionError('tuple accepted')
        ''')


class HooksTest(ScenarioTest):

    def test_register_module(self):
        self.scenario(setup=INIT_ARGS, code='''
            stepwatch.init(*init_args())
            try:
                stepwatch.register_module(42)
            except TypeError as e:
                assert str(e) == 'object is not a module instance', str(e)
            else:
                raise AssertionError('42 accepted')
            import json
            path = stepwatch.register_module(json)
            assert os.path.realpath(path) == os.path.realpath(json.__file__.replace('.pyc', '.py')), path
            assert stepwatch.register_module(sys) is None
        ''')

    def test_long_module_file_names(self):
        self.scenario(setup=INIT_ARGS, code='''
            import types
            stepwatch.init(*init_args())
            stepwatch.set_break('/q/' + 'b' * 40000 + '.py', '', 3, 1, 0, None, 0)
            stepwatch.start_trace()
            long_name = '/q/' + 'b' * 40000 + '.pyc'
            mod = types.ModuleType('longmod')
            mod.__file__ = long_name
            path = stepwatch.register_module(mod)
            assert path is None or path.startswith('/q/bbbb'), path[:20]
            g = {}
            exec(compile('import sys\\nF = sys._getframe()\\n', '/r/' + 'c' * 33000 + '.py', 'exec'), g)
            assert stepwatch.get_frame_file(g['F']) == '<filename too long>'
            stepwatch.stop_trace()
        ''')

    def test_code_runs_whatever_its_module_file_and_file_name_are(self):
        # Module code run with odd __file__ values and code file names: the
        # tracer names what it can and never fails the program (a __file__
        # holding a NUL raised TypeError into the program on 2.7).
        self.scenario(setup=INIT_ARGS, code='''
            stepwatch.init(*init_args())
            stepwatch.set_break(os.path.abspath('elsewhere.py'), '', 2, 1, 0, None, 0)
            stepwatch.start_trace()
            src = 'import sys\\ndef h():\\n    return sys._getframe()\\nF = h()\\n'
            files = ['/tmp/a\\0b.py', b'/tmp/x.py', None, 5, '/tmp/' + 'x' * 33000 + '.py']
            names = ['<string>', 'rel_fake.py', '/abs/fake.py', '', '<frozen fake>']
            failed = []
            for file in files:
                for name in names:
                    g = {'__file__': file}
                    try:
                        exec(compile(src, name, 'exec'), g)
                        assert isinstance(stepwatch.get_frame_file(g['F']), str)
                    except Exception as e:
                        failed.append((repr(file)[:20], name, repr(e)))
            stepwatch.stop_trace()
            assert not failed, failed
        ''')

    def test_import_errors_pass_through(self):
        self.scenario(setup=INIT_ARGS + FILES, code='''
            imported = []
            write('bad_mod.py', 'raise ValueError("boom")\\n')
            stepwatch.init(*init_args(import_cb=imported.append))
            stepwatch.start_trace()
            try:
                import bad_mod
            except ValueError as e:
                assert str(e) == 'boom'
            else:
                raise AssertionError('no error from the import')
            try:
                import no_such_module_here
            except ImportError as e:
                assert 'no_such_module_here' in str(e)
            else:
                raise AssertionError('missing module imported')
            import mod_a
            stepwatch.stop_trace()
            names = [m.__name__ for m in imported]
            assert 'mod_a' in names and 'bad_mod' not in names, names
        ''')

    @unittest.skipUnless((3, 6) <= sys.version_info[:2] <= (3, 11), 'frame-evaluation hook: 3.6 to 3.11')
    def test_new_thread_traced_from_first_frame(self):
        self.scenario(setup=INIT_ARGS, timeout=60, code='''
            import threading
            stepwatch.init(*init_args())   # no thread hooks: only the evaluation hook helps
            stepwatch.start_trace()
            seen = []
            def worker():
                seen.append(sys.gettrace() is stepwatch.trace_dispatch)
                seen.append(stepwatch.get_current_tstate_id() in stepwatch.get_threads())
            t = threading.Thread(target=worker)
            t.start()
            t.join()
            stepwatch.set_use_eval_frame(0)
            t = threading.Thread(target=worker)
            t.start()
            t.join()
            stepwatch.stop_trace()
            assert seen[:2] == [True, True], seen
            assert seen[2] is False, seen
        ''')


class SubLanguageTest(ScenarioTest):

    def test_hook_marks_frames_and_stops_in_key_frames(self):
        self.scenario(setup=INIT_ARGS, code='''
            calls = []
            stops = []
            def render(n):                 # marker: running it activates the hook
                total = 0
                for i in range(n):
                    total += template_line(i)
                return total
            def template_line(i):          # key frame of the sub-language
                return helper(i)
            def helper(i):                 # part of the implementation: hidden
                return i
            class Hook(object):
                def _GetMarkerFrames(self):
                    return [render.__code__]
                def _GetModulePaths(self):
                    return [('/no/such/impl/', 1)]
                def _GetSubLanguageFrames(self):
                    return [template_line.__code__]
                def _StopHere(self, frame, event, step_kind):
                    calls.append(('stop_here', frame.f_code.co_name, event, step_kind))
                    # a call of the key frame for i == 1; any breakpoint query (kind 1)
                    return (event == 0 and frame.f_locals.get('i') == 1) or step_kind == 1
                def _TranslateFrame(self, frame, flag):
                    return ('page.tmpl', 40 + frame.f_locals.get('i', 0))
                def _Eval(self, cond, frame):
                    return eval(cond, {}, {'i': frame.f_locals['i']})
                def _GetStepOutFrame(self, frame):
                    return None
            def line(frame):
                stops.append((frame.f_code.co_name, frame.f_locals.get('i')))
                tid = stepwatch.get_current_tstate_id()
                hook = stepwatch.sub_language_get_active_hook(tid)
                assert isinstance(hook, Hook), hook
                assert stepwatch.sub_language_get_frame_category(tid, frame) == 1
                stepwatch.continue_run()
            stepwatch.init(*init_args(line_cb=line))
            stepwatch.register_sub_language_hook(Hook())
            stepwatch.set_break('page.tmpl', '', 42, 1, 0, 'i == 2', 0)
            stepwatch.start_trace()
            render(4)
            stepwatch.stop_trace()
            # stopped by _StopHere at the call of the key frame for i == 1, and by the
            # translated breakpoint (page.tmpl:42, condition through _Eval) for i == 2
            assert ('template_line', 1) in stops, stops
            assert ('template_line', 2) in stops, stops
            assert all(name == 'template_line' for name, i in stops), stops
            assert any(c[0] == 'stop_here' for c in calls)
            assert stepwatch.sub_language_get_active_hook(stepwatch.get_current_tstate_id()) is None
        ''')


    def test_frames_of_code_made_again_and_again_keep_their_own_side(self):
        # While the hook is active, code of its implementation and code of
        # the program are made and dropped by turns: a new code object often
        # takes the place of one just dropped, and must not inherit whether
        # that one belonged to the implementation.  Stepping stops at every
        # line of the program's code and at none of the implementation's.
        self.scenario(setup=INIT_ARGS, code='''
            stops = []
            def line(frame):
                stops.append(frame.f_code.co_filename)
                stepwatch.step_into()
            IMPL, USER = 'def f():\\n    return 1\\n', 'def u():\\n    return 2\\n'
            def render(rounds):
                for i in range(rounds):
                    ns = {}
                    exec(compile(IMPL, '/no/such/impl/x.py', 'exec'), ns)
                    ns['f']()
                    ns = {}
                    exec(compile(USER, '/no/such/user/y.py', 'exec'), ns)
                    ns['u']()
            class Hook(object):
                def _GetMarkerFrames(self):
                    return [render.__code__]
                def _GetModulePaths(self):
                    return [('/no/such/impl/', 1)]
                def _GetSubLanguageFrames(self):
                    return [render.__code__]
                def _StopHere(self, frame, event, step_kind):
                    return False
                def _GetStepOutFrame(self, frame):
                    return None
            stepwatch.init(*init_args(line_cb=line))
            stepwatch.register_sub_language_hook(Hook())
            stepwatch.start_trace()
            stepwatch.acquire_debughub_mutex()
            stepwatch.step_into()
            stepwatch.release_debughub_mutex()
            render(200)
            stepwatch.stop_trace()
            # each round: the line of the program's module and the one of u
            assert stops.count('/no/such/user/y.py') == 400, stops.count('/no/such/user/y.py')
            assert '/no/such/impl/x.py' not in stops, stops.count('/no/such/impl/x.py')
        ''')


class InterfaceTest(ScenarioTest):

    def test_all_functions_and_formats(self):
        self.scenario(setup=INIT_ARGS, code='''
            names = """init reset destroy start_trace stop_trace set_autoquit set_idle_period
            set_debug_all_threads set_debug_thread_cb get_tracing fork_ok getpid atexit_func set_use_eval_frame
            get_use_eval_frame set_use_idle_thread get_use_idle_thread set_save_and_restore_errno
            get_save_and_restore_errno stop continue_run step_into step_over step_over_line step_over_line_range
            step_out step_out_to_frame get_threads get_curr_frame get_thread_name get_thread_ident_for_tstate_id
            get_current_tstate_id is_botframe exiting_on_exception raise_exception get_frame_file is_internal_frame
            add_to_tstate_tracing get_tstate_tracing set_tstate_use_tracing get_tstate_use_tracing
            PyFrame_LocalsToFast acquire_debughub_mutex release_debughub_mutex is_debughub_mutex_held set_break
            clear_breaks enable_breaks ignore_breaks set_breaks_cond clear_all_breaks get_breaks get_file_breaks
            get_changed_bps_lists enable_checksums set_exception_mode get_exception_mode ignore_exception_loc
            exception_loc_ignored clear_exception_ignores set_always_stop_excepts get_always_stop_excepts
            set_never_stop_excepts get_never_stop_excepts set_exc_catch_info_list get_new_imports register_module
            get_registered_module_count register_sub_language_hook sub_language_get_active_hook
            sub_language_get_frame_category lookup_canonical_pathname register_canonical_pathname
            set_use_canonical_pathnames get_use_canonical_pathnames set_dprintf_file set_dprintf_mask
            get_dprintf_mask PyFile_SetEncoding PyFile_WriteObject GetFileBufferCount CopyIntoBuffer breakpointhook
            trace_dispatch bootstrap_new_thread thread_exiting __import__""".split()
            assert len(names) == 87 and len(set(names)) == 87
            missing = [n for n in names if not callable(getattr(stepwatch, n, None))]
            assert not missing, missing
            stepwatch.init(*init_args())
            # argument formats: wrong counts name the function
            for call, name in [(lambda: stepwatch.set_break('f', '', 1), 'tracer_set_break'),
                               (lambda: stepwatch.get_breaks('f'), 'tracer_get_breaks'),
                               (lambda: stepwatch.ignore_exception_loc('f', 1), 'tracer_ignore_exception_loc'),
                               (lambda: stepwatch.set_idle_period(), 'tracer_set_idle_period'),
                               (lambda: stepwatch.register_module(), 'register_module')]:
                try:
                    call()
                except TypeError as e:
                    assert name in str(e), (name, str(e))
                else:
                    raise AssertionError(name)
            assert stepwatch.get_changed_bps_lists() == ([], [])
            stepwatch.enable_checksums(0)
            stepwatch.set_autoquit(0)
            assert stepwatch.exiting_on_exception() == 0
            assert stepwatch.sub_language_get_active_hook(stepwatch.get_current_tstate_id()) is None
            assert stepwatch.sub_language_get_frame_category(1, None) == -1
            stepwatch.register_sub_language_hook(object())
            stepwatch.breakpointhook()   # never raises
        ''')


class RobustnessTest(ScenarioTest):

    def test_odd_arguments_never_crash(self):
        self.scenario(setup=INIT_ARGS, code='''
            stepwatch.init(*init_args())
            tid = stepwatch.get_current_tstate_id()
            # a value that cannot be raised is refused and leaves the pending exception
            stepwatch.acquire_debughub_mutex(); stepwatch.release_debughub_mutex()
            stepwatch.raise_exception(tid, IndexError('pending'))
            try:
                stepwatch.raise_exception(tid, 5)
            except TypeError:
                pass
            try:
                stepwatch.start_trace()   # the server's thread hooks run untraced: nothing raised there
                (lambda: 0)()
                raise AssertionError('not raised')
            except IndexError:
                pass
            for call in [lambda: stepwatch.get_curr_frame('x'), lambda: stepwatch.get_curr_frame(),
                         lambda: stepwatch.raise_exception(tid, 5), lambda: stepwatch.trace_dispatch(1, 2),
                         lambda: stepwatch.ignore_exception_loc('f', 'abc', 1)]:
                try:
                    call()
                except (TypeError, IndexError, ValueError):
                    pass
            for period in (-1.0, float('nan'), float('inf'), 1e30, 0.5):
                stepwatch.set_idle_period(period)
            assert stepwatch.is_botframe(5) == 0
            assert stepwatch.sub_language_get_frame_category(5, 5) == -1
            assert stepwatch.trace_dispatch(1, 'call', None) is stepwatch.trace_dispatch
            stepwatch.raise_exception(tid, None)
            stepwatch.step_out_to_frame(5)
            stepwatch.continue_run()
            class Hook(object):
                pass
            stepwatch.register_sub_language_hook(Hook())   # lacks every method: stays pending
            def f(x):
                return x + 1
            assert f(1) == 2
            try:
                stepwatch.raise_exception(tid, KeyError)   # a class is raised too, at the next event
                f(2)
            except KeyError:
                pass
            else:
                raise AssertionError('no KeyError')
            stepwatch.stop_trace()
        ''')


class MainCommandTest(ScenarioTest):

    def test_stdlib_test_script_stops_at_breakpoint(self):
        out, err = self.scenario(code='''
            import debughub, colorsys
            lib = os.path.dirname(os.path.abspath(colorsys.__file__))
            source = os.path.join(lib, 'colorsys.py')
            script = os.path.join(lib, 'test', 'test_colorsys.py')
            if not os.path.exists(script):
                print('SKIP no test files')
                sys.exit(0)
            with open(source) as f:
                text = f.read().splitlines()
            start = [i for i, t in enumerate(text, 1) if t.startswith('def rgb_to_hsv')][0]
            line = [i for i, t in enumerate(text, 1) if i > start and 'maxc = max(r, g, b)' in t][0]
            sys.argv = ['debughub', '--break', '%s:%d' % (source, line), script]
            rc = debughub.main()
            assert rc == 0, rc
        ''')
        if 'SKIP' in out:
            self.skipTest('the standard library test files are not installed')
        stops = [l for l in out.splitlines() if l.startswith('stopped at')]
        self.assertTrue(stops, out[-2000:])
        self.assertTrue(all('colorsys.py' in l and '(rgb_to_hsv)' in l for l in stops), stops[:5])

    def test_bad_options_and_a_failing_command(self):
        # Malformed options are refused with a message, before the script
        # runs; a command that fails at a stop is reported, and the program
        # goes on stopping at later breakpoints.
        out, err = self.scenario(code='''
            import debughub, tempfile
            d = tempfile.mkdtemp()
            script = os.path.join(d, 's.py')
            with open(script, 'w') as f:
                f.write("for i in range(3):\\n    x = i\\n")
            for bad in (['--break', script + ':99999999999'], ['--break', script], ['--break', script + ':0'],
                        ['--stop-at', 'x'], ['--max-stops', '0'], ['--commands', 'bogus'], ['--break']):
                assert debughub.main(bad + [script]) == 2, bad
            print('--')
            hub = debughub.DebugHub(commands=[('step_over_line_range', 'x', 'y')], breaks=[(script, 2)])
            hub.run_script(script)
            assert [s.lineno for s in hub.stops] == [2, 2, 2], hub.stops
        ''')
        self.assertEqual(len([l for l in err.splitlines() if l.strip()]), 8, err)
        self.assertIn('line number from 1', err)
        self.assertIn("unknown command 'bogus'", err)
        self.assertIn("command ('step_over_line_range', 'x', 'y') failed", err)


if __name__ == '__main__':
    unittest.main()
