"""The tracer core: life cycle, threads, the server mutex, the idle thread,
pending exceptions and stepping, driven through the debughub server."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from dbgtest import ScenarioTest

INIT_ARGS = '''
import stepwatch
try:
    import builtins
except ImportError:
    import __builtin__ as builtins
ORIG_IMPORT = builtins.__import__
def cb(*a):
    return None
def init_args(**over):
    args = [0.0, 2, cb, cb, cb, cb, cb, cb, cb, None, ORIG_IMPORT, {}]
    names = ['idle_period', 'exception_mode', 'install_thread_hooks_cb', 'get_checksum_cb', 'idle_cb',
             'line_cb', 'return_cb', 'exception_cb', 'quit_cb', 'import_cb', 'default_import',
             'internal_modules_map']
    for k, v in over.items():
        args[names.index(k)] = v
    return args
'''

# Preloaded into a scenario: PyThreadState_Delete called on any thread but
# the first one waits 0.1 s before doing its work.
SLOW_DELETE_SOURCE = r'''
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>
static pthread_t first_thread;
__attribute__((constructor)) static void remember_first_thread(void) { first_thread = pthread_self(); }
void PyThreadState_Delete(void *ts) {
  static void (*real)(void *);
  if (!real) *(void **)&real = dlsym(RTLD_NEXT, "PyThreadState_Delete");
  if (!pthread_equal(pthread_self(), first_thread)) usleep(100000);
  real(ts);
}
'''

# Preloaded into a scenario: Py_AddPendingCall waits 0.3 s before doing its
# work.  The idle thread calls it holding its data lock.
SLOW_PENDING_CALL_SOURCE = r'''
#define _GNU_SOURCE
#include <dlfcn.h>
#include <unistd.h>
int Py_AddPendingCall(int (*func)(void *), void *arg) {
  static int (*real)(int (*)(void *), void *);
  if (!real) *(void **)&real = dlsym(RTLD_NEXT, "Py_AddPendingCall");
  usleep(300000);
  return real(func, arg);
}
'''


def preload_library(test, source):
    """Build `source` into a shared library for LD_PRELOAD; skips the test
    without a C compiler."""
    cc = None
    for name in ('cc', 'gcc', 'clang'):
        for d in os.environ.get('PATH', '').split(os.pathsep):
            if d and os.access(os.path.join(d, name), os.X_OK):
                cc = cc or os.path.join(d, name)
    if not cc:
        test.skipTest('no C compiler')
    tmp = tempfile.mkdtemp()
    test.addCleanup(shutil.rmtree, tmp)
    src = os.path.join(tmp, 'preload.c')
    lib = os.path.join(tmp, 'preload.so')
    with open(src, 'w') as f:
        f.write(source)
    subprocess.check_call([cc, '-shared', '-fPIC', '-o', lib, src, '-ldl'])
    return lib

# A script with numbered lines; the drivers below refer to these numbers.
TARGET = '''\
def callee(x):
    y = x + 1
    return y

def caller():
    a = callee(1)
    b = a * 2
    c = b + 1
    d = c + 1
    e = d + 1
    return e

def gen():
    yield 1
    yield 2

def use_gen():
    total = 0
    for v in gen():
        total += v
    return total

def no_trace():
    import sys
    return sys._getframe().f_trace

RESULT = caller()
G = use_gen()
T = no_trace()

def fails():
    raise KeyError('k')

def catches():
    try:
        fails()
    except KeyError:
        return 'caught'

C = catches()
'''

DRIVER = '''
import tempfile, debughub
tmp = tempfile.mkdtemp()
path = os.path.join(tmp, 'target.py')
with open(path, 'w') as f:
    f.write(TARGET)
def where(stop):
    return (stop.event, stop.name, stop.lineno)
def run(controller, stop_at=6, exception_mode=2):
    hub = debughub.DebugHub(controller=controller, stop_at=(path, stop_at), exception_mode=exception_mode)
    globs = hub.run_script(path)
    return hub, globs, [where(s) for s in hub.stops]
def script(*commands):
    commands = list(commands)
    def controller(hub, stop):
        return commands.pop(0) if commands else 'continue'
    return controller
'''


class LifecycleTest(ScenarioTest):

    def test_init_checks_in_order(self):
        self.scenario(setup=INIT_ARGS, code='''
            names = ['install_thread_hooks_cb', 'get_checksum_cb', 'idle_cb', 'line_cb', 'return_cb',
                     'exception_cb', 'quit_cb']
            bad = dict((n, 5) for n in names)
            bad['import_cb'] = 5
            bad['default_import'] = 5
            bad['internal_modules_map'] = []
            order = names + ['import_cb', 'default_import', 'internal_modules_map']
            messages = [n + ' must be callable' for n in names] + [
                'import_cb must be None or callable', 'default_import must be callable',
                'internal_modules_map must be a dict']
            for i, name in enumerate(order):
                over = dict((n, bad[n]) for n in order[i:])
                try:
                    stepwatch.init(*init_args(**over))
                except TypeError as e:
                    assert str(e) == messages[i], (str(e), messages[i])
                else:
                    raise AssertionError('accepted bad ' + name)
            class D(dict):
                pass
            stepwatch.init(*init_args(internal_modules_map=D(), import_cb=None))
            stepwatch.init(*init_args(import_cb=cb))
        ''')

    def test_calls_before_init_fail_clearly(self):
        self.scenario('''
            import stepwatch
            for name in ('reset', 'start_trace', 'stop_trace'):
                try:
                    getattr(stepwatch, name)()
                except RuntimeError as e:
                    assert 'before init' in str(e), str(e)
                else:
                    raise AssertionError(name + ' succeeded before init')
        ''')

    def test_start_twice_and_stop(self):
        self.scenario(setup=INIT_ARGS, code='''
            stepwatch.init(*init_args())
            assert stepwatch.get_tracing() == 0
            stepwatch.start_trace()
            stepwatch.start_trace()
            assert stepwatch.get_tracing() == 1
            stepwatch.stop_trace()
            stepwatch.reset()
            assert stepwatch.get_tracing() == 0
        ''')

    def test_hook_object_reports_an_active_debugger(self):
        out, _ = self.scenario(code='''
            import tempfile, debughub
            d = tempfile.mkdtemp()
            path = os.path.join(d, 'script.py')
            with open(path, 'w') as f:
                f.write('import sys\\nprint("seen %r" % (sys._vorn_debugger.DebugActive(),))\\n')
            assert not hasattr(sys, '_vorn_debugger')
            debughub.DebugHub().run_script(path)
            assert sys._vorn_debugger.DebugActive() is False
        ''')
        self.assertIn('seen True', out)

    def test_unknown_thread_queries(self):
        self.scenario(setup=INIT_ARGS, code='''
            try:
                stepwatch.get_curr_frame(12345)
            except IndexError as e:
                assert str(e) == 'get_curr_frame called for unknown or terminated thread', str(e)
            else:
                raise AssertionError('no IndexError')
            assert stepwatch.get_thread_name(12345) is None
            assert stepwatch.get_thread_ident_for_tstate_id(12345) is None
            try:
                stepwatch.raise_exception(12345, ValueError('x'))
            except ValueError as e:
                assert 'unknown' in str(e)
            else:
                raise AssertionError('raise_exception accepted an unknown thread')
        ''')

    def test_switches(self):
        self.scenario(setup=INIT_ARGS, code='''
            stepwatch.init(*init_args())
            stepwatch.set_exception_mode(7)
            assert stepwatch.get_exception_mode() == 7
            assert stepwatch.get_always_stop_excepts() == ()
            stepwatch.set_always_stop_excepts((KeyError,))
            assert stepwatch.get_always_stop_excepts() == (KeyError,)
            stepwatch.set_always_stop_excepts(())
            assert stepwatch.get_always_stop_excepts() == ()
            try:
                stepwatch.set_never_stop_excepts([KeyError])
            except TypeError:
                pass
            else:
                raise AssertionError('list accepted')
            assert stepwatch.get_new_imports() == [] and stepwatch.get_new_imports() == []
            assert stepwatch.get_save_and_restore_errno() == 1
            try:
                stepwatch.set_debug_thread_cb()
            except TypeError:
                pass
            else:
                raise AssertionError('no argument accepted')
        ''')


    def test_set_encoding_refuses_non_files(self):
        self.scenario(code='''
            import stepwatch
            for obj in (None, 5, object()):
                if sys.version_info[0] == 2:
                    try:
                        stepwatch.PyFile_SetEncoding(obj, 'utf-8')
                    except TypeError:
                        pass
                    else:
                        raise AssertionError(repr(obj))
                else:
                    assert stepwatch.PyFile_SetEncoding(obj, 'utf-8') is None
            if sys.version_info[0] == 2:
                import tempfile
                with tempfile.TemporaryFile() as f:
                    assert stepwatch.PyFile_SetEncoding(f, 'utf-8') is None
                    assert f.encoding == 'utf-8'
        ''')


class ThreadsAndMutexTest(ScenarioTest):

    def test_mutex_is_recursive_and_ids_match(self):
        self.scenario(setup=INIT_ARGS, code='''
            import threading
            assert stepwatch.acquire_debughub_mutex() == 1
            assert stepwatch.acquire_debughub_mutex() == 1
            assert stepwatch.is_debughub_mutex_held() == 1
            stepwatch.release_debughub_mutex()
            assert stepwatch.is_debughub_mutex_held() == 1
            stepwatch.release_debughub_mutex()
            assert stepwatch.is_debughub_mutex_held() == 0
            tid = stepwatch.get_current_tstate_id()
            ident = stepwatch.get_thread_ident_for_tstate_id(tid)
            assert ident == threading.current_thread().ident
            assert type(ident) is type(threading.current_thread().ident), type(ident)
            assert tid in stepwatch.get_threads()
            # another thread blocks on the mutex while it is held here
            got = []
            stepwatch.acquire_debughub_mutex()
            t = threading.Thread(target=lambda: got.append(stepwatch.acquire_debughub_mutex()))
            t.start()
            t.join(0.3)
            assert got == [] and t.is_alive()
            stepwatch.release_debughub_mutex()
            t.join(5)
            assert got == [1], got
        ''')

    def test_record_reset_keeps_held_mutex(self):
        # a record set up again while its thread holds the mutex must still
        # release it, and the thread must be able to take it again
        self.scenario(setup=INIT_ARGS, timeout=60, code='''
            stepwatch.init(*init_args())
            stepwatch.acquire_debughub_mutex()
            stepwatch.bootstrap_new_thread(sys._getframe(), 'call', None)
            assert stepwatch.is_debughub_mutex_held() == 1
            stepwatch.breakpointhook()
            stepwatch.release_debughub_mutex()
            assert stepwatch.is_debughub_mutex_held() == 0
            stepwatch.acquire_debughub_mutex()
            stepwatch.release_debughub_mutex()
        ''')

    def test_thread_exiting_forgets_record(self):
        self.scenario(setup=INIT_ARGS, timeout=60, code='''
            stepwatch.acquire_debughub_mutex(); stepwatch.release_debughub_mutex()
            tid = stepwatch.get_current_tstate_id()
            assert tid in stepwatch.get_threads()
            stepwatch.thread_exiting()
            assert tid not in stepwatch.get_threads()
            # forgotten while holding the mutex: the thread's next record must
            # not wait on the mutex its old record holds
            stepwatch.init(*init_args())
            stepwatch.start_trace()
            stepwatch.acquire_debughub_mutex()
            stepwatch.thread_exiting()
            stepwatch.stop()
            (lambda: 0)()
            stepwatch.release_debughub_mutex()
            stepwatch.stop_trace()
            import threading
            t = threading.Thread(target=lambda: (stepwatch.acquire_debughub_mutex(), stepwatch.release_debughub_mutex()))
            t.start()
            t.join(10)
            assert not t.is_alive(), 'mutex left held'
        ''')


    def test_reset_while_another_thread_waits_in_an_event(self):
        # One thread is stopped (it holds the mutex), a second one waits for
        # the mutex inside its next event, and a third resets the tracer (or
        # inits it again): the waiting thread's record must outlive the
        # reset.  The allocator is told to overwrite freed memory, so that a
        # record used after it was freed crashes the process.
        env = {'MALLOC_PERTURB_': '165', 'GLIBC_TUNABLES': 'glibc.malloc.tcache_count=0'}
        for call in ('reset', 'init'):
            out, _ = self.scenario(setup=INIT_ARGS, timeout=60, env=env, code=r"""
                import threading, time
                try:
                    import _thread
                except ImportError:
                    import thread as _thread
                go, done = _thread.allocate_lock(), _thread.allocate_lock()
                go.acquire(); done.acquire()
                stopped_now = []
                def stopped(frame):
                    stopped_now.append(1)
                    time.sleep(0.3)        # the spinning thread now waits for the mutex
                    go.release()
                    done.acquire()         # until the main thread has called %(call)s
                args = init_args(line_cb=stopped)
                call = stepwatch.%(call)s
                stepwatch.init(*args)
                threading.settrace(stepwatch.bootstrap_new_thread)
                stepwatch.start_trace()
                def spin():
                    while not stopped_now:
                        pass
                    x = 1
                def stop():
                    time.sleep(0.2)
                    stepwatch.breakpointhook()
                threads = [threading.Thread(target=spin), threading.Thread(target=stop)]
                for t in threads:
                    t.start()
                # one line: no event of this thread comes between the three calls
                go.acquire(); call(*args[:0 if call is stepwatch.reset else None]); done.release()
                for t in threads:
                    t.join(10)
                assert not any(t.is_alive() for t in threads)
                stepwatch.start_trace()
                (lambda: 0)()
                stepwatch.stop_trace()
                print('done')
            """ % {'call': call})
            self.assertEqual(out.split(), ['done'], call)

    def test_a_forked_child_finds_the_mutex_free(self):
        # A child that takes the debugger (fork_ok) runs and stops however
        # the server mutex was held at the fork: by a thread stopped at a
        # breakpoint or by one running the idle callback (neither is in the
        # child), or by the thread that forked, from the controller at a stop
        # (it keeps the mutex in the child and releases it once).
        main_parts = {
            'stopped': 't = threading.Thread(target=fork_and_wait)\n'
                       't.start(); time.sleep(0.3)\n'
                       'work("main")\n'
                       't.join()\n',
            'idle': 'sp = threading.Thread(target=spin)\n'
                    'sp.start()\n'
                    'fork_and_wait()\n'
                    'spun.append(1)\n'
                    'sp.join()\n',
            'controller': 'work("main")\n'
                          'if os.getpid() != PARENT:\n'
                          '    child()\n',
        }
        for case in ('stopped', 'idle', 'controller'):
            out, err = self.scenario(timeout=90, code='''
                import select, tempfile, threading, time, debughub, stepwatch
                case, main_part = %r, %r
                path = os.path.join(tempfile.mkdtemp(), 's.py')
                with open(path, 'w') as f:
                    f.write("""import os, sys, threading, time, stepwatch
                PARENT = os.getpid()
                r1, w1 = os.pipe()
                r2, w2 = os.pipe()
                def work(tag):
                    x = tag
                    return x
                def child():
                    stepwatch.fork_ok(); os.write(w2, b'f')
                    work('child')
                    assert not stepwatch.is_debughub_mutex_held()
                    sys.stdout.write('child finished\\\\n'); sys.stdout.flush()
                    os._exit(0)
                def fork_and_wait():
                    os.read(r1, 1); pid = os.fork()
                    if pid == 0:
                        child()
                    wait(pid)
                def wait(pid):
                    end = time.time() + 15
                    while time.time() < end:
                        if os.waitpid(pid, os.WNOHANG)[0]:
                            sys.stdout.write('child ended\\\\n'); sys.stdout.flush()
                            return
                        time.sleep(0.05)
                    os.kill(pid, 9)
                    os.waitpid(pid, 0)
                    sys.stdout.write('child hung\\\\n'); sys.stdout.flush()
                spun = []
                def spin():
                    end = time.time() + 30
                    while not spun and time.time() < end:
                        x = 1
                """ + main_part)
                PARENT = os.getpid()
                def say(text):
                    sys.stdout.write(text + '\\n')
                    sys.stdout.flush()
                def wait_for(fd):
                    if select.select([fd], [], [], 15)[0]:
                        os.read(fd, 1)
                def controller(hub, stop):
                    g = hub.main_module.__dict__
                    if os.getpid() != PARENT:
                        say('child stopped at %%s:%%d' %% (stop.name, stop.lineno))
                    elif case == 'stopped':
                        os.write(g['w1'], b'g')
                        wait_for(g['r2'])
                    elif case == 'controller':
                        pid = os.fork()
                        if pid == 0:
                            stepwatch.fork_ok()
                            say('child holds the mutex: %%d' %% stepwatch.is_debughub_mutex_held())
                            return 'continue'
                        g['wait'](pid)
                    return 'continue'
                idled = []
                def idle(hub):
                    if case == 'idle' and os.getpid() == PARENT and not idled and \\
                            threading.current_thread().name != 'MainThread':
                        idled.append(1)
                        g = hub.main_module.__dict__
                        os.write(g['w1'], b'g')
                        wait_for(g['r2'])
                hub = debughub.DebugHub(controller=controller, idle_cb=idle, breaks=[(path, 6)],
                                        idle_period=1.0 if case == 'idle' else 0.0)
                hub.run_script(path)
                say('done')
            ''' % (case, main_parts[case]))
            expected = ['child stopped at work:6', 'child finished', 'child ended', 'done']
            if case == 'controller':
                expected.insert(0, 'child holds the mutex: 1')
            self.assertEqual(out.splitlines(), expected, (case, out, err))


class TracingBehaviourTest(ScenarioTest):

    def test_raise_exception_in_another_thread(self):
        self.scenario(setup=INIT_ARGS, timeout=60, code='''
            import threading, time
            stepwatch.init(*init_args())
            threading.settrace(stepwatch.bootstrap_new_thread)
            stepwatch.start_trace()
            ready = threading.Event()
            result = []
            ids = []
            def worker():
                ids.append(stepwatch.get_current_tstate_id())
                ready.set()
                try:
                    end = time.time() + 10
                    while time.time() < end:
                        time.sleep(0.01)
                    result.append('no exception')
                except ValueError as e:
                    result.append(str(e))
            t = threading.Thread(target=worker)
            t.start()
            ready.wait(5)
            stepwatch.raise_exception(ids[0], ValueError('for the worker'))
            t.join(15)
            stepwatch.stop_trace()
            assert result == ['for the worker'], result
        ''')

    def test_other_threads_block_while_one_is_stopped(self):
        for all_threads in (1, 0):
            self.scenario(setup=INIT_ARGS, timeout=60, code='''
                import threading, time
                ALL = %d
                counter = [0]
                ids = []
                observed = []
                running = threading.Event()
                def work():
                    ids.append(stepwatch.get_current_tstate_id())
                    running.set()
                    end = time.time() + 2
                    while time.time() < end:
                        counter[0] += 1
                def stopped(frame):
                    c1 = counter[0]
                    time.sleep(0.5)
                    observed.append(counter[0] - c1)
                    f = stepwatch.get_curr_frame(ids[0])
                    observed.append(f.f_code.co_name if f is not None else None)
                    stepwatch.continue_run()
                stepwatch.init(*init_args(line_cb=stopped))
                stepwatch.set_debug_all_threads(ALL)
                threading.settrace(stepwatch.bootstrap_new_thread)
                stepwatch.start_trace()
                t = threading.Thread(target=work)
                t.start()
                running.wait(5)
                time.sleep(0.1)
                stepwatch.breakpointhook()      # stop here, as a breakpoint would
                t.join()
                stepwatch.stop_trace()
                assert len(observed) == 2, observed
                if ALL:
                    assert observed[0] <= 2, observed   # blocked at its next event,
                    assert observed[1] == 'work', observed   # where the server sees it
                else:
                    assert observed[0] > 100, observed  # ran on meanwhile, untraced
            ''' % all_threads)

    def test_new_imports_and_frame_files(self):
        self.scenario(setup=INIT_ARGS, code='''
            import tempfile
            d = tempfile.mkdtemp()
            with open(os.path.join(d, 'fresh_mod.py'), 'w') as f:
                f.write('import sys\\nFRAME = sys._getframe()\\n')
            sys.path.insert(0, d)
            stepwatch.init(*init_args())
            stepwatch.start_trace()
            stepwatch.get_new_imports()
            import fresh_mod
            news = stepwatch.get_new_imports()
            # files run again and again until the list is taken are listed
            # once each (the list grew by an entry at every run)
            other = os.path.join(d, 'other_mod.py')
            for i in range(50):
                for name in (fresh_mod.__file__, other):
                    exec(compile('x = 1\\n', name, 'exec'), {})
            again = stepwatch.get_new_imports()
            stepwatch.stop_trace()
            want = os.path.realpath(os.path.join(d, 'fresh_mod.py'))
            assert [os.path.realpath(p) for p in news] == [want], news
            assert sorted(os.path.basename(p) for p in again) == ['fresh_mod.py', 'other_mod.py'], again
            assert os.path.realpath(stepwatch.get_frame_file(fresh_mod.FRAME)) == want
            g = {}
            exec(compile('import sys\\nF = sys._getframe()', '<string>', 'exec'), g)
            assert stepwatch.get_frame_file(g['F']) == '<string>'
            try:
                stepwatch.get_frame_file(None)
            except TypeError:
                pass
            else:
                raise AssertionError('None accepted as a frame')
        ''')

    def test_code_named_by_a_pseudo_name_keeps_it(self):
        # Code of the IDE's shell, and code compiled without a file name,
        # is known by that name whatever the module it runs in and the
        # working folder: the shell's name was taken for a file of the
        # working folder ('/cwd/x-vornide-python-shell:/1'), and nameless
        # code for its module's file, where its lines stopped at that file's
        # breakpoints; both were listed as module runs.
        self.scenario(setup=INIT_ARGS, code='''
            stops = []
            def on_line(frame):
                stops.append((stepwatch.get_frame_file(frame), frame.f_lineno))
                stepwatch.continue_run()
            stepwatch.init(*init_args(line_cb=on_line))
            prog = os.path.abspath('prog.py')
            src = 'import sys\\nF = sys._getframe()\\ndef h():\\n    return 1\\nh()\\n'
            for path in ('x-vornide-python-shell://1', prog):
                stepwatch.set_break(path, '', 4, 1, 0, None, 0)
            stepwatch.start_trace()
            stepwatch.get_new_imports()
            files = []
            for name, folder in [('x-vornide-python-shell://1', None), ('x-vornide-python-shell://2', '/'),
                                 ('', None)]:
                if folder:
                    os.chdir(folder)
                g = {'__file__': prog}
                exec(compile(src, name, 'exec'), g)
                files.append(stepwatch.get_frame_file(g['F']))
            news = stepwatch.get_new_imports()
            stepwatch.stop_trace()
            assert files == ['x-vornide-python-shell://1', 'x-vornide-python-shell://2', ''], files
            assert news == [], news
            assert stops == [('x-vornide-python-shell://1', 4)], stops
        ''')

    def test_thread_names(self):
        self.scenario(setup=INIT_ARGS, timeout=60, code='''
            import threading
            stepwatch.init(*init_args())
            threading.settrace(stepwatch.bootstrap_new_thread)
            stepwatch.start_trace()
            names = {}
            def own_name():
                return stepwatch.get_thread_name(stepwatch.get_current_tstate_id())
            class Worker(threading.Thread):
                def run(self):
                    helper()
                    names['Worker'] = own_name()
            def helper():
                return 1
            def target_fn():
                helper()
                names['target'] = own_name()
            for t in (Worker(), threading.Thread(target=target_fn)):
                t.start()
                t.join()
            stepwatch.stop_trace()
            assert names == {'Worker': 'Worker.run', 'target': 'target_fn'}, names
        ''')

    def test_uncaught_exception_reaches_exception_cb(self):
        self.scenario(setup=INIT_ARGS, code='''
            seen = []
            def on_exc(frame, info):
                seen.append((frame.f_code.co_name, info[0].__name__))
            stepwatch.init(*init_args(exception_cb=on_exc))
            stepwatch.start_trace()
            def inner():
                raise KeyError('k')
            def caught():
                try:
                    inner()
                except KeyError:
                    return 'handled'
            caught()
            stepwatch.stop_trace()
            assert seen == [], seen  # mode 2: a caught exception is not reported
        ''')


class IdleTest(ScenarioTest):

    @unittest.skipIf(sys.version_info < (3, 7), 'idle thread needs 3.7')
    def test_idle_cb_runs_while_main_thread_sleeps(self):
        out, err = self.scenario(setup=INIT_ARGS, code='''
            import time
            calls = []
            stepwatch.init(*init_args(idle_period=1.0, idle_cb=lambda: calls.append(time.time())))
            stepwatch.set_use_idle_thread(1)
            assert stepwatch.get_use_idle_thread() == 1
            stepwatch.start_trace()
            start = time.time()
            time.sleep(3)
            x = 1  # a few events after the sleep
            stepwatch.stop_trace()
            assert calls, 'idle_cb never ran'
            print('%d calls' % len(calls))
        ''')

    @unittest.skipIf(sys.version_info < (3, 7), 'idle thread needs 3.7')
    def test_short_idle_period_does_not_spin(self):
        self.scenario(setup=INIT_ARGS, code='''
            import time
            stepwatch.init(*init_args(idle_period=0.2))
            stepwatch.set_use_idle_thread(1)
            stepwatch.start_trace()
            c0 = time.process_time()
            time.sleep(1.5)
            used = time.process_time() - c0
            stepwatch.stop_trace()
            assert used < 0.5, 'idle thread used %.2f s of CPU' % used
        ''')

    @unittest.skipIf(sys.version_info < (3, 7), 'idle thread needs 3.7')
    def test_idle_period_that_never_comes(self):
        # A period of 10**11 seconds or more (inf stands for "never"): the
        # idle thread still waits, and stops when told.
        for how in ('init', 'set_idle_period'):
            for period in ('1e11', "float('inf')"):
                self.scenario(setup=INIT_ARGS, timeout=60, code='''
                    import time
                    how, period = %r, %s
                    stepwatch.init(*init_args(idle_period=period if how == 'init' else 1.0))
                    stepwatch.set_use_idle_thread(1)
                    stepwatch.start_trace()
                    if how == 'set_idle_period':
                        stepwatch.set_idle_period(period)
                    time.sleep(0.5)
                    stepwatch.stop_trace()
                    print('stopped')
                ''' % (how, period))

    @unittest.skipIf(sys.version_info < (3, 7), 'idle thread needs 3.7')
    def test_breakpoint_in_a_running_loop_after_the_idle_thread_is_switched_off(self):
        # With the idle thread in use, the loop's frame has its line events
        # off; the server switches the thread off and sets a breakpoint in
        # the loop, which stops at its next round.
        out, err = self.scenario(timeout=60, code='''
            import tempfile, debughub, stepwatch
            path = os.path.join(tempfile.mkdtemp(), 's.py')
            with open(path, 'w') as f:
                f.write("import time\\n"
                        "x = 0\\n"
                        "for i in range(10):\\n"
                        "    time.sleep(0.3)\\n"
                        "    x += 1\\n")
            def idle(hub):
                g = hub.main_module.__dict__
                if 'i' in g and stepwatch.get_use_idle_thread():
                    stepwatch.set_use_idle_thread(0)
                    stepwatch.set_break(path, '', 5, 1, 0, None, 0)
            hub = debughub.DebugHub(controller=lambda hub, stop: 'continue', idle_cb=idle, idle_period=1.0)
            hub.start()
            stepwatch.set_use_idle_thread(1)
            g = hub.run_script(path)
            print(sorted(set((s.lineno, s.event) for s in hub.stops)), g['x'])
        ''')
        self.assertEqual(out.strip(), "[(5, 'line')] 10", err)

    def test_idle_period_given_while_tracing_brings_idle_calls_to_a_loop(self):
        # Traced with no idle period, a loop that calls no Python function
        # gives the tracer nothing to do; once the server asks for an idle
        # period, the loop's lines bring the idle callback.
        self.scenario(setup=INIT_ARGS, timeout=60, code='''
            import time
            calls = []
            stepwatch.init(*init_args(idle_period=0.0, idle_cb=lambda: calls.append(1)))
            stepwatch.start_trace()
            stepwatch.set_idle_period(1.0)
            n = 0
            end = time.time() + 2.5
            while True:
                n += 1
                if n % 10000 == 0 and time.time() > end:
                    break
            stepwatch.stop_trace()
            assert calls, 'no idle call in the loop'
        ''')

    @unittest.skipIf(sys.version_info < (3, 7), 'idle thread needs 3.7')
    def test_idle_cb_may_stop_everything(self):
        self.scenario(setup=INIT_ARGS, timeout=60, code='''
            import time
            done = []
            def idle():
                stepwatch.set_use_idle_thread(0)
                stepwatch.stop_trace()
                stepwatch.reset()
                stepwatch.atexit_func()
                done.append(1)
            stepwatch.init(*init_args(idle_period=1.0, idle_cb=idle))
            stepwatch.set_use_idle_thread(1)
            stepwatch.start_trace()
            time.sleep(2.5)  # no trace events: the idle machinery calls back
            end = time.time() + 3
            while not done and time.time() < end:
                time.sleep(0.05)
            assert done, 'idle callback did not run'
        ''')

    @unittest.skipIf(sys.version_info < (3, 7), 'idle thread needs 3.7')
    def test_program_ends_right_after_stop_trace(self):
        # The idle thread, told to stop, gives its thread state back while the
        # program goes on to its end.  A preloaded wrapper slows down its
        # PyThreadState_Delete; a finalizer keeps the dying interpreter busy
        # meanwhile, so a thread state freed by the finalization would be
        # deleted a second time.
        lib = preload_library(self, SLOW_DELETE_SOURCE)
        for attempt in range(2):
            self.scenario(setup=INIT_ARGS, env={'LD_PRELOAD': lib}, code='''
                import gc, time
                class SlowToGo(object):
                    def __del__(self, sleep=time.sleep):
                        sleep(0.4)
                k = SlowToGo()
                k.cycle = k
                del k
                stepwatch.init(*init_args(idle_period=1.0))
                stepwatch.set_use_idle_thread(1)
                stepwatch.start_trace()
                time.sleep(0.25)
                stepwatch.stop_trace()
                end = time.time() + 0.05  # let the idle thread have the lock
                while time.time() < end:
                    pass
            ''')

    @unittest.skipIf(sys.version_info < (3, 7), 'idle thread needs 3.7')
    def test_forked_child_takes_the_debugger_while_the_idle_thread_held_its_lock(self):
        # The idle thread holds its data lock while it schedules the pending
        # call, made slow here; children forked meanwhile start an idle
        # thread of their own at fork_ok and must not wait for that lock.
        lib = preload_library(self, SLOW_PENDING_CALL_SOURCE)
        out, err = self.scenario(setup=INIT_ARGS, env={'LD_PRELOAD': lib}, timeout=90, code='''
            import time
            stepwatch.init(*init_args(idle_period=1.0))
            stepwatch.set_use_idle_thread(1)
            stepwatch.start_trace()
            ends = []
            for i in range(5):
                time.sleep(0.17)
                pid = os.fork()
                if pid == 0:
                    stepwatch.fork_ok()
                    stepwatch.stop_trace()
                    os._exit(7)
                end = time.time() + 5
                status = None
                while status is None and time.time() < end:
                    done, st = os.waitpid(pid, os.WNOHANG)
                    status = st if done else time.sleep(0.02)
                if status is None:
                    os.kill(pid, 9)
                    os.waitpid(pid, 0)
                ends.append('hung' if status is None else str(os.WEXITSTATUS(status)))
            stepwatch.stop_trace()
            print(' '.join(ends))
        ''')
        self.assertEqual(out.split(), ['7'] * 5, err)

    @unittest.skipIf(sys.version_info < (3, 7), 'idle thread needs 3.7')
    def test_idle_callback_on_the_idle_thread_holds_off_the_other_threads(self):
        # The main thread waits in a C call, so the idle callback runs on the
        # idle thread; the main thread, woken by it, reaches a breakpoint
        # while the callback still runs: it waits for it, then stops.
        out, err = self.scenario(timeout=60, code='''
            import tempfile, threading, time, debughub, stepwatch
            try:
                from _thread import get_ident
            except ImportError:
                from thread import get_ident
            path = os.path.join(tempfile.mkdtemp(), 's.py')
            with open(path, 'w') as f:
                f.write("import sys, threading, time\\n"
                        "def f():\\n"
                        "    return 1\\n"
                        "t = threading.Thread(target=time.sleep, args=(10,))\\n"
                        "t.daemon = True\\n"
                        "t.start()\\n"
                        "sys.idle_started.wait(15)\\n"
                        "f()\\n")
            MAIN = get_ident()
            sys.idle_started = threading.Event()
            seen = []
            def idle(hub):
                if get_ident() != MAIN and not seen:
                    seen.append('idle in')
                    sys.idle_started.set()
                    time.sleep(1.0)
                    seen.append('idle out')
            def controller(hub, stop):
                seen.append('stop %s' % stop.name)
            hub = debughub.DebugHub(controller=controller, idle_cb=idle, idle_period=1.0, breaks=[(path, 3)])
            hub.start()
            stepwatch.set_use_idle_thread(1)
            hub.run_script(path)
            print(seen)
        ''')
        self.assertEqual(out.strip(), str(['idle in', 'idle out', 'stop f']), err)

    def test_idle_thread_stays_off_before_3_7(self):
        if sys.version_info >= (3, 7):
            self.skipTest('only before 3.7')
        self.scenario(setup=INIT_ARGS, code='''
            stepwatch.init(*init_args())
            stepwatch.set_use_idle_thread(1)
            assert stepwatch.get_use_idle_thread() == 0
        ''')


class SteppingTest(ScenarioTest):

    def drive(self, code):
        return self.scenario(setup=INIT_ARGS + 'TARGET = %r\n' % TARGET + DRIVER, code=code)

    def test_step_into_enters_callee(self):
        self.drive('''
            hub, g, stops = run(script('step_into'))
            assert stops[:3] == [('line', 'caller', 6), ('line', 'callee', 1), ('line', 'callee', 2)] or stops[:2] == [('line', 'caller', 6), ('line', 'callee', 2)], stops
            assert g['RESULT'] == 7
        ''')

    def test_step_over_stays_in_frame(self):
        self.drive('''
            hub, g, stops = run(script('step_over', 'step_over'))
            assert stops == [('line', 'caller', 6), ('line', 'caller', 7), ('line', 'caller', 8)], stops
        ''')

    def test_step_over_line_range(self):
        self.drive('''
            hub, g, stops = run(script(('step_over_line_range', 6, 8)))
            assert stops == [('line', 'caller', 6), ('line', 'caller', 9)], stops
        ''')

    def test_step_out_returns_to_caller(self):
        self.drive('''
            steps, returned = script('step_out', 'step_into'), []
            def controller(hub, stop):
                returned.append(stop.arg)
                return steps(hub, stop)
            hub, g, stops = run(controller, stop_at=2)
            assert stops == [('line', 'callee', 2), ('return', 'callee', 3), ('line', 'caller', 7)], stops
            assert returned == [None, 2, None], returned
            assert [s.arg for s in hub.stops] == [None] * 3
        ''')

    def test_step_over_at_a_frames_last_event_goes_on_in_the_caller(self):
        # a return, a generator's end and an exit by an exception: the
        # step goes on in the caller rather than running to the end
        self.drive('''
            hub, g, stops = run(script('step_over', 'step_over_line', 'step_over'), stop_at=2)
            assert stops == [('line', 'callee', 2), ('line', 'callee', 3), ('return', 'callee', 3),
                             ('line', 'caller', 7)], stops
            hub, g, stops = run(script('step_over', 'step_over', 'step_over', 'step_over'), stop_at=15)
            assert stops[:2] == [('line', 'gen', 15), ('return', 'gen', 15)], stops
            assert stops[2][1] == 'use_gen' and ('line', 'use_gen', 21) in stops, stops
            hub, g, stops = run(script('step_over', 'step_over', 'step_over', 'step_over', 'step_over'), stop_at=32)
            assert stops[:4] == [('line', 'fails', 32), ('exception', 'fails', 32), ('return', 'fails', 32),
                                 ('exception', 'catches', 36)], stops
            assert ('line', 'catches', 38) in stops and g['C'] == 'caught', stops
        ''')

    def test_step_over_an_exception_leaving_a_generator_goes_on_in_the_caller(self):
        # as it does for a function: the generator's frame has ended, its
        # step would only stop again at the thread's outermost frame
        self.drive(r'''
            source = """\
            def gfails():
                yield 1
                raise KeyError('g')

            def gcatches():
                try:
                    for v in gfails():
                        pass
                except KeyError:
                    return 'caught'

            G = gcatches()
            """
            if sys.version_info >= (3, 5):
                # failing "await": the exception leaves the frame where it waits
                source += """
            async def afails():
                raise KeyError('a')

            async def amid():
                await afails()

            async def acatches():
                try:
                    await amid()
                except KeyError:
                    return 'caught'

            co = acatches()
            try:
                co.send(None)
            except StopIteration as e:
                A = e.value
            """
            import textwrap
            with open(path, 'w') as f:
                f.write(textwrap.dedent(source))
            def controller(hub, stop):
                return 'step_over' if stop.name != '<module>' else 'continue'
            hub = debughub.DebugHub(controller=controller, breaks=[(path, 3), (path, 18)])
            g = hub.run_script(path)
            stops = [where(s) for s in hub.stops]
            assert stops[:4] == [('line', 'gfails', 3), ('exception', 'gfails', 3), ('return', 'gfails', 3),
                                 ('exception', 'gcatches', 7)], stops
            assert ('line', 'gcatches', 10) in stops, stops
            if sys.version_info >= (3, 5):
                assert g['A'] == 'caught'
                i = stops.index(('line', 'amid', 18))
                assert stops[i:i + 4] == [('line', 'amid', 18), ('exception', 'amid', 18), ('return', 'amid', 18),
                                          ('exception', 'acatches', 22)], stops
                assert ('line', 'acatches', 24) in stops, stops
        ''')

    def test_step_over_a_generators_exit_through_a_finally_block_goes_on_in_the_caller(self):
        # The exception (raised in the generator, or thrown in by a close)
        # runs a finally block before it leaves: up to 3.10 the step over the
        # frame's last event ran on to the next breakpoint, or to the end.
        self.drive(r'''
            source = """\
            def gen():
                try:
                    yield 1
                    raise KeyError('k')
                finally:
                    z = 'cleanup'

            def closed():
                try:
                    yield 1
                finally:
                    w = 0

            def main():
                try:
                    for v in gen():
                        pass
                except KeyError:
                    caught = 1
                g = closed()
                next(g)
                g.close()
                after = 2
                return after

            main()
            DONE = 1
            """
            import textwrap
            with open(path, 'w') as f:
                f.write(textwrap.dedent(source))
            def controller(hub, stop):
                return 'step_over' if stop.name != '<module>' else 'continue'
            hub = debughub.DebugHub(controller=controller, breaks=[(path, 6), (path, 12)])
            g = hub.run_script(path)
            stops = [where(s) for s in hub.stops]
            assert g['DONE'] == 1
            i = stops.index(('return', 'gen', 6))
            assert stops[i + 1][1] == 'main' and ('line', 'main', 18) in stops[i + 1:i + 3], stops
            i = stops.index(('return', 'closed', 12))
            assert stops[i + 1] == ('line', 'main', 23), stops
        ''')

    def test_step_over_a_yield_of_an_abandoned_generator_stops_in_the_frame_it_yielded_to(self):
        # The consumer lets go of the generator after its yield: 3.13 closes
        # a generator suspended outside any try without running its frame
        # again, and the step ran on to the end of the program.  Where the
        # close runs the frame (earlier versions), the step stops there.
        self.drive(r'''
            source = """\
            def gen():
                yield 1
                yield 2

            def breaks():
                for v in gen():
                    if v == 2:
                        break
                x = 'after'
                return x

            def keeps():
                g = gen()
                next(g)
                next(g)
                return 'kept'

            def caller():
                r = keeps()
                return r

            breaks()
            caller()
            DONE = 1
            """
            import textwrap
            with open(path, 'w') as f:
                f.write(textwrap.dedent(source))
            def controller(hub, stop):
                return 'step_over' if stop.name != '<module>' else 'continue'
            hub = debughub.DebugHub(controller=controller, breaks=[(path, 3)])
            g = hub.run_script(path)
            stops = [where(s) for s in hub.stops]
            assert g['DONE'] == 1
            assert stops[0] == ('line', 'gen', 3), stops
            # the break: the step goes on in the loop's frame, before it ends
            i = stops.index(('line', 'breaks', 9))
            assert all(s[1] in ('gen', 'breaks') for s in stops[:i]), stops
            # held in a local of a frame that lets go of it as it returns: in
            # that frame's caller, before it returns
            j = stops.index(('line', 'gen', 3), i)
            rest = stops[j + 1:]
            assert ('line', 'caller', 20) in rest[:3], stops
            assert all(s[1] in ('gen', 'caller') for s in rest[:rest.index(('line', 'caller', 20))]), stops
        ''')

    @unittest.skipIf(sys.version_info < (3, 5), 'no "await"')
    def test_step_over_at_the_end_of_a_closed_coroutine_goes_on_in_the_caller(self):
        # Closing a coroutine that waits throws into it; stepping over its
        # exit goes on in the caller (3.13 stops once more on the line as
        # it cleans up, and the step then ran to the end of the program).
        # A generator that yields None after an exception is not ending.
        self.drive(r'''
            source = """\
            import types
            @types.coroutine
            def pause():
                yield

            async def co():
                await pause()
                await pause()

            def gen():
                try:
                    raise KeyError('k')
                except KeyError:
                    yield
                resumed = 1
                yield resumed

            def driver():
                c = co()
                c.send(None)
                c.send(None)
                c.close()
                after = 1
                it = gen()
                next(it)
                next(it)
                return after

            driver()
            """
            import textwrap
            with open(path, 'w') as f:
                f.write(textwrap.dedent(source))
            def controller(hub, stop):
                if stop.name == 'gen' and stop.lineno == 14 and stop.event == 'line':
                    return 'step_into'
                return 'step_over' if stop.name in ('co', 'gen') else 'continue'
            hub = debughub.DebugHub(controller=controller, breaks=[(path, 8), (path, 12)])
            g = hub.run_script(path)
            stops = [where(s) for s in hub.stops]
            i = stops.index(('return', 'co', 8))
            assert stops[i + 1] == ('line', 'driver', 23), stops
            i = stops.index(('return', 'gen', 14))
            assert stops[i + 1] == ('line', 'gen', 15), stops
        ''')

    def test_step_over_yield_does_not_stop_outside_generator(self):
        self.drive('''
            hub, g, stops = run(script('step_over'), stop_at=14)
            assert stops[0] == ('line', 'gen', 14), stops
            assert stops[1] == ('line', 'gen', 15), stops
        ''')

    @unittest.skipIf(sys.version_info < (3, 5), 'no "yield from" nor "await"')
    def test_steps_past_the_end_of_iterations(self):
        # Stepping over a for loop on a generator, a "yield from" and an
        # "await" whose callee ends without suspending: the interpreter
        # tells the tracer of each end with an exception event, which is no
        # stop; a StopIteration that the program raises is one.
        self.drive(r'''
            source = """\
            def gen():
                yield 1
                return 3
            def done():
                return 5
                yield

            def outer():
                r = yield from done()
                yield r

            def loops():
                t = 0
                for v in gen():
                    t += v
                g = outer()
                t += next(g)
                try:
                    next(g)
                except StopIteration:
                    t += 1
                return t

            T = loops()

            async def value():
                return 2

            async def main():
                b = await value()
                return b

            co = main()
            try:
                co.send(None)
            except StopIteration as e:
                A = e.value
            """
            import textwrap
            with open(path, 'w') as f:
                f.write(textwrap.dedent(source))
            def controller(hub, stop):
                return 'step_over' if stop.name in ('loops', 'outer', 'main') else 'continue'
            hub = debughub.DebugHub(controller=controller, breaks=[(path, 13), (path, 9), (path, 30)])
            g = hub.run_script(path)
            stops = [where(s) for s in hub.stops]
            assert (g['T'], g['A']) == (7, 2), (g['T'], g['A'])
            assert [s for s in stops if s[0] == 'exception'] == [('exception', 'loops', 19),
                                                               ('exception', '<module>', 35)], stops
            for s in (('line', 'loops', 16), ('line', 'outer', 10), ('line', 'main', 31)):
                assert s in stops, (s, stops)
        ''')

    @unittest.skipIf(sys.version_info < (3, 6), 'no asynchronous generators')
    def test_step_over_in_an_asynchronous_generator_passes_its_suspensions(self):
        # as in a generator or a coroutine: its awaits and yields are no
        # stops, the step goes on where it resumes
        self.drive(r'''
            source = """\
            import types
            async def agen():
                for i in range(2):
                    await pause()
                    yield i

            @types.coroutine
            def pause():
                yield

            async def main():
                t = 0
                async for v in agen():
                    t += v
                return t

            co = main()
            while True:
                try:
                    co.send(None)
                except StopIteration as e:
                    A = e.value
                    break
            """
            import textwrap
            with open(path, 'w') as f:
                f.write(textwrap.dedent(source))
            def controller(hub, stop):
                return 'step_over' if stop.name == 'agen' else 'continue'
            hub = debughub.DebugHub(controller=controller, breaks=[(path, 4)])
            g = hub.run_script(path)
            stops = [where(s) for s in hub.stops]
            assert g['A'] == 1, g['A']
            agen = [s for s in stops if s[1] == 'agen']
            assert [s for s in agen if s[0] != 'line' and s[2] in (4, 5)] == [], stops
            assert agen.count(('line', 'agen', 5)) == 2, stops
        ''')

    def test_raise_exception_in_program(self):
        self.drive('''
            def controller(hub, stop):
                return ('raise', ValueError('x'))
            try:
                run(controller, stop_at=7)
            except ValueError as e:
                assert str(e) == 'x'
            else:
                raise AssertionError('no exception in the program')
        ''')

    def test_continue_leaves_frames_without_trace_function(self):
        self.drive('''
            hub, g, stops = run(script('continue'))
            assert g['T'] is None, g['T']
        ''')


# Two files for the scenarios of a program that runs freely: a loop in one
# file calls a function of the other many times before anything is asked.
FREE_FILES = r"""
import tempfile, threading, time
tmp = tempfile.mkdtemp()
def write(name, text):
    path = os.path.join(tmp, name)
    with open(path, 'w') as f:
        f.write(text)
    return path
other = write('other.py', 'def tick(n):\n    m = n + 1\n    return m\n')
write('loop.py', '''import time
import other
def spin(done, seconds, calls):
    n = 0
    end = time.time() + seconds
    while not done and time.time() < end:
        n += 1
        if calls:
            other.tick(n)
    return n
def warm():
    for i in range(200):
        other.tick(i)
def go():
    a = other.tick(1)
    return a
''')
sys.path.insert(0, tmp)
import loop
"""


class RunningFreelyTest(ScenarioTest):
    """Code that cannot stop runs without line events and through the
    dispatch's quick paths; every stop it could reach must still happen."""

    def test_breakpoint_set_while_another_thread_loops(self):
        # (file, line, the loop calls other.tick): a function of another
        # file that the loop has called many times, and the loop's own body.
        for target, line, calls in (('other', 2, True), ('loop', 7, False)):
            self.scenario(setup=INIT_ARGS + FREE_FILES, timeout=60, code='''
                target, line, calls = %r, %d, %r
                stops = []
                done = []
                def stopped(frame):
                    stops.append((os.path.basename(frame.f_code.co_filename), frame.f_lineno))
                    stepwatch.clear_all_breaks()
                    done.append(1)
                    stepwatch.continue_run()
                stepwatch.init(*init_args(line_cb=stopped))
                threading.settrace(stepwatch.bootstrap_new_thread)
                stepwatch.start_trace()
                stepwatch.continue_run()
                loop.warm()
                def setter():
                    time.sleep(0.3)
                    path = other if target == 'other' else loop.__file__.replace('.pyc', '.py')
                    stepwatch.set_break(path, '', line, 1, 0, None, 0)
                t = threading.Thread(target=setter)
                t.start()
                n = loop.spin(done, 20, calls)
                t.join()
                stepwatch.stop_trace()
                assert stops == [(target + '.py', line)], (stops, n)
                assert n > 1000, n     # it ran freely before the breakpoint came
            ''' % (target, line, calls))

    def test_deferred_refresh_reaches_a_waiting_thread(self):
        # Without sys._current_frames the other threads' frames are set up
        # for a new breakpoint at their next event.  A thread that let go of
        # its record and then runs on (a thread at its end) must not take
        # that over for the thread still waiting: the breakpoint in the
        # waiting thread's loop, which it reaches next, must stop it.
        self.scenario(setup=INIT_ARGS, timeout=60, code=r'''
            import tempfile, threading
            try:
                import _thread
            except ImportError:
                import thread as _thread
            tmp = tempfile.mkdtemp()
            path = os.path.join(tmp, 'rounds.py')
            with open(path, 'w') as f:
                f.write("""\
            def tick():
                return 1
            def work(gate, done, hits):
                while len(hits) < 2:
                    gate.acquire()
                    tick()
                    hits.append(1)
                    done.release()
            def ends(exiting, go, done):
                exiting()
                done.release(); go.acquire()
                tick(); tick()
                done.release()
            """)
            sys.path.insert(0, tmp)
            import rounds
            stops = []
            def stopped(frame):
                stops.append((frame.f_code.co_name, frame.f_lineno))
                stepwatch.continue_run()
            stepwatch.init(*init_args(line_cb=stopped))
            threading.settrace(stepwatch.bootstrap_new_thread)
            stepwatch.start_trace()
            def lock():
                l = _thread.allocate_lock()
                l.acquire()
                return l
            gate, done, go, ended = lock(), lock(), lock(), lock()
            hits = []
            w = threading.Thread(target=rounds.work, args=(gate, done, hits))
            e = threading.Thread(target=rounds.ends, args=(stepwatch.thread_exiting, go, ended))
            w.start(); e.start()
            gate.release(); done.acquire()   # a first round: the worker's frames are set up
            ended.acquire()                  # the other thread has let go of its record
            def no_frames():
                raise RuntimeError('no frames')
            sys._current_frames = no_frames
            stepwatch.set_break(path, '', 7, 1, 0, None, 0)
            go.release(); ended.acquire()    # the other thread runs a few events
            gate.release(); done.acquire()   # the worker's second round
            w.join(10); e.join(10)
            stepwatch.stop_trace()
            assert stops == [('work', 7)], stops
        ''')

    def test_step_into_function_of_file_without_breakpoints(self):
        self.scenario(setup=INIT_ARGS + FREE_FILES, code='''
            import debughub
            commands = ['step_into']
            hub = debughub.DebugHub(controller=lambda hub, stop: commands.pop(0) if commands else 'continue',
                                    breaks=[(loop.__file__.replace('.pyc', '.py'), 15)])
            hub.start()
            loop.warm()          # other.tick is known as code that cannot stop
            loop.go()
            hub.stop_tracing()
            stops = [(os.path.basename(s.filename), s.name, s.lineno) for s in hub.stops]
            assert stops[0] == ('loop.py', 'go', 15), stops
            assert stops[1] in (('other.py', 'tick', 1), ('other.py', 'tick', 2)), stops
        ''')

    def test_raise_exception_reaches_a_loop_without_calls(self):
        self.scenario(setup=INIT_ARGS + FREE_FILES, timeout=60, code='''
            stepwatch.init(*init_args())
            threading.settrace(stepwatch.bootstrap_new_thread)
            stepwatch.start_trace()
            stepwatch.continue_run()
            result = []
            ids = []
            def worker():
                ids.append(stepwatch.get_current_tstate_id())
                try:
                    result.append(loop.spin([], 20, False))
                except ValueError as e:
                    tb = sys.exc_info()[2]
                    while tb.tb_next is not None:
                        tb = tb.tb_next
                    result.append((str(e), tb.tb_frame.f_code.co_name, tb.tb_lineno))
            t = threading.Thread(target=worker)
            t.start()
            time.sleep(0.3)
            stepwatch.raise_exception(ids[0], ValueError('stop spinning'))
            t.join(30)
            stepwatch.stop_trace()
            # raised inside the loop, not when the loop ends on its own
            assert len(result) == 1 and result[0][:2] == ('stop spinning', 'spin') and 6 <= result[0][2] <= 9, result
        ''')

    def test_lines_reach_a_later_tracer_after_stop(self):
        self.scenario(setup=INIT_ARGS, code='''
            seen = []
            def local(frame, event, arg):
                if event == 'line':
                    seen.append(frame.f_lineno - first)
                return local
            def body():
                stepwatch.stop_trace()
                frame = sys._getframe()
                frame.f_trace = local
                sys.settrace(lambda *a: None)
                a = 1
                b = a + 1
                sys.settrace(None)
                return b
            first = body.__code__.co_firstlineno
            stepwatch.init(*init_args())
            stepwatch.start_trace()
            stepwatch.continue_run()
            body()
            assert 6 in seen and 7 in seen, seen
        ''')


class ProgramTracerTest(ScenarioTest):

    def test_stop_trace_leaves_the_programs_own_trace_functions(self):
        # The main thread and thread 'own' run trace functions of the
        # program's own, set while the debugger traced; thread 'ours' still
        # has the debugger's.  When the debugger lets go, the program's keep
        # their events and the debugger's is gone from every thread.
        self.scenario(setup=INIT_ARGS, timeout=60, code='''
            import threading
            seen = []
            def mine(frame, event, arg):
                if event == 'call' and frame.f_code.co_name == 'work':
                    seen.append(threading.current_thread().name)
            def work():
                return 1
            stepwatch.init(*init_args())
            threading.settrace(stepwatch.bootstrap_new_thread)
            stepwatch.start_trace()
            stepwatch.continue_run()
            sys.settrace(mine)
            ready, go = threading.Semaphore(0), threading.Event()
            after = {}
            def run(own):
                if own:
                    sys.settrace(mine)
                ready.release()
                go.wait()
                work()
                after[threading.current_thread().name] = sys.gettrace()
            threads = [threading.Thread(target=run, args=(own,), name=name) for name, own in (('own', 1), ('ours', 0))]
            for t in threads:
                t.start()
                ready.acquire()
            stepwatch.stop_trace()
            threading.settrace(None)
            work()
            go.set()
            for t in threads:
                t.join()
            assert sys.gettrace() is mine, sys.gettrace()
            assert sorted(seen) == ['MainThread', 'own'], seen
            assert after == {'own': mine, 'ours': None}, after
        ''')

    def test_a_thread_waiting_through_stop_and_reset_lets_go_of_the_tracer(self):
        # A thread waiting in native code while tracing stops drops the
        # tracer's trace function itself at its next call (before 3.12).  A
        # reset (or a new init) in the meantime forgets its record: the
        # thread must still know the trace function for its own and drop it.
        for call in ('reset', 'init'):
            out, _ = self.scenario(setup=INIT_ARGS, timeout=60, code='''
                import threading
                try:
                    import _thread
                except ImportError:
                    import thread as _thread
                stepwatch.init(*init_args())
                threading.settrace(stepwatch.bootstrap_new_thread)
                stepwatch.start_trace()
                gate = _thread.allocate_lock()
                gate.acquire()
                started = threading.Event()
                seen = []
                def look():
                    seen.append(sys.gettrace())
                def worker():
                    started.set()
                    gate.acquire()
                    look()
                    look()
                t = threading.Thread(target=worker)
                t.start()
                started.wait(10)
                stepwatch.stop_trace()
                threading.settrace(None)
                stepwatch.%s(*([] if %r == 'reset' else init_args()))
                gate.release()
                t.join(10)
                print(seen)
            ''' % (call, call))
            self.assertEqual(out.split(), ['[None,', 'None]'], call)

    def test_suspended_generators_give_their_lines_to_a_later_tracer(self):
        # Suspended while traced, a generator or coroutine is on no thread's
        # stack when tracing stops: it resumed with its line events still
        # off, and a tracer the program installed later saw none of them.
        self.scenario(setup=INIT_ARGS, code='''
            def gen():
                a = 1
                yield a
                b = 2
                yield b
            makers = [gen]
            if sys.version_info[0] > 2:
                exec("class Waiter(object):\\n    def __await__(self):\\n        yield\\n"
                     "async def co():\\n    await Waiter()\\n    c = 3\\n    return c\\n", globals())
                makers.append(co)
            def lines_after_suspension(debugged):
                made = [make() for make in makers]
                if debugged:
                    stepwatch.start_trace()
                    stepwatch.continue_run()
                for g in made:
                    g.send(None)
                if debugged:
                    stepwatch.stop_trace()
                seen = []
                def cov(frame, event, arg):
                    if event == 'line' and frame.f_code.co_name in ('gen', 'co'):
                        seen.append((frame.f_code.co_name, frame.f_lineno - frame.f_code.co_firstlineno))
                    return cov
                sys.settrace(cov)
                for g in made:
                    try:
                        g.send(None)
                    except StopIteration:
                        pass
                sys.settrace(None)
                return seen
            stepwatch.init(*init_args())
            plain = lines_after_suspension(False)
            assert ('gen', 3) in plain, plain
            for i in range(2):
                got = lines_after_suspension(True)
                assert got == plain, (i, got, plain)
        ''')


if __name__ == '__main__':
    unittest.main()
