"""A small debugger server for the native tracer core.

It hands the tracer its callbacks, runs a script under it, and at every stop
asks a controller what to do next.  The controller is a callable
``controller(hub, stop)`` returning a command name (``'step_into'``,
``'step_over'``, ``'step_out'``, ``'continue'``, ``('step_over_line_range',
first, last)``, ``('raise', exc)``) or None for continue.  Without a
controller the hub reads commands from its command list, then continues.

Runs on Python 2.7 and 3.x.
"""
from __future__ import print_function

import dis
import os
import sys
import threading
import time
import types
import weakref

try:
    import builtins as _builtins
except ImportError:  # Python 2
    import __builtin__ as _builtins

import stepwatch

_HERE = os.path.abspath(__file__)
if _HERE.endswith(('.pyc', '.pyo')):
    _HERE = _HERE[:-1]

_get_ident = getattr(threading, 'get_ident', None) or threading._get_ident  # 2.7: _get_ident

# The interpreter's own import function, kept before any hook replaces it.
_DEFAULT_IMPORT = _builtins.__import__

# sys's own, kept before the program runs: the program may replace them (a
# shim of exc_clear on 3.x, a wrapper), and the server needs the real ones
# while the program's exception leaves it
_exc_info = sys.exc_info
_exc_clear = getattr(sys, 'exc_clear', None)  # 2.7

COMMANDS = ('step_into', 'step_over', 'step_out', 'continue', 'stop', 'step_over_line')

# Steps that stay in the stopped frame: at the frame's last event they have
# no line of it left to stop at.
_STEPS_OVER = ('step_over', 'step_over_line', 'step_over_line_range')
_CO_SUSPENDS = 0x20 | 0x80 | 0x200  # generator, coroutine, async generator
_RETURN_OPS = frozenset(dis.opmap[name] for name in ('RETURN_VALUE', 'RETURN_CONST') if name in dis.opmap)
_YIELD_OP = dis.opmap.get('YIELD_VALUE')
_YIELD_FROM_OP = dis.opmap.get('YIELD_FROM')  # 3.x before 3.11: "yield from" and "await"
_RESUME_OP = dis.opmap.get('RESUME')


class Stop(object):
    """One stop of a debugged thread.  Its frame and `arg` (the value
    returned, or the exception's (type, value, traceback)) are there while
    the stop is handled; when the program runs on the hub lets go of them
    (`release`), and the stop keeps where it was, the thread and, for an
    exception, the exception's type."""

    def __init__(self, event, frame, arg=None):
        self.event = event
        self.frame = frame
        self.arg = arg
        self.filename = stepwatch.get_frame_file(frame)
        self.lineno = frame.f_lineno
        self.name = frame.f_code.co_name
        self.thread = _get_ident()
        self.exc_type = arg[0] if event == 'exception' and arg else None
        self.after_exception_here = False  # the thread's stop before was an exception stop in this frame

    def release(self):
        """Drop the frame and what came with it: a stop kept after it was
        handled would keep the program's locals alive."""
        self.frame = self.arg = None

    def where(self):
        return '%s:%d (%s)' % (self.filename, self.lineno, self.name)

    def __repr__(self):
        return 'Stop(%s, %s)' % (self.event, self.where())


class DebuggerHook(object):
    """The hook object the server puts into the debugged process as
    ``sys._vorn_debugger``: code of the program (the analysis engine among
    it) asks ``DebugActive()`` whether it runs under the debugger."""

    def __init__(self, hub):
        self._hub = hub

    def DebugActive(self):
        """True while the server debugs a program in this process."""
        return bool(self._hub.started)


class DebugHub(object):

    def __init__(self, controller=None, commands=(), stop_at=None, idle_period=0.0, exception_mode=2,
                 idle_cb=None, out=None, breaks=(), max_stops=None):
        self.controller = controller
        self.commands = list(commands)
        self.stop_at = stop_at  # (file, line) to run to, or None
        self.breaks = list(breaks)  # (file, line) or (file, line, condition)
        self.max_stops = max_stops  # after that many stops: clear the breakpoints and run on
        self.idle_period = idle_period
        self.exception_mode = exception_mode
        self.user_idle_cb = idle_cb
        self.out = out
        self.stops = []
        self.idle_calls = 0
        self.quit_calls = 0
        self.started = False
        self.script = None
        self.main_module = None
        self.exit_status = None  # of a run_script with exit_handlers that the script ended by an exception
        self._reported_exc = None  # the exception of the latest exception stop (an _ExceptionMark)
        self._controller_exc = None  # what the controller raised into the program (an _ExceptionMark)
        self._threads_at_stop = None  # the threads there were when the controller was called
        self._controller_threads = weakref.WeakSet()  # threads the controller started
        self._last_stop = {}  # thread ident -> (event, id of the frame) of its latest stop
        self._programs_thread_hook = None  # threading's trace hook that tracing took the place of

    # ---- set-up -------------------------------------------------------------------------

    def internal_files(self):
        return {_HERE: 1}

    def init(self):
        stepwatch.init(self.idle_period, self.exception_mode, self._install_thread_hooks, self._checksum,
                       self._idle, self._line, self._return, self._exception, self._quit, self._imported,
                       _DEFAULT_IMPORT, self.internal_files())

    def start(self):
        self.init()
        sys._vorn_debugger = DebuggerHook(self)
        for b in self.breaks:
            cond = b[2] if len(b) > 2 else None
            self._set_break(b[0], b[1], 0, cond)
        if self.stop_at is not None:
            # run to the line: a temporary breakpoint
            self._set_break(self.stop_at[0], self.stop_at[1], 1)
        stepwatch.set_debug_thread_cb(self._debug_thread)
        # before tracing starts: looking the environment up raises and
        # catches KeyError, which would be an exception stop
        self._install_breakpointhook()
        stepwatch.start_trace()
        self.started = True

    def _set_break(self, path, line, temporary, cond=None):
        """A breakpoint at a line of a file.  The tracer takes file names in
        UTF-8: one that is not (a name of bytes, as the system allows) gets
        no breakpoint; that is said on stderr and the program runs."""
        path = _absolute(_native_path(path))
        try:
            stepwatch.set_break(path, '', int(line), 1, temporary, cond, 0)
        except UnicodeEncodeError:
            if _is_utf8(path):
                raise
            print('no breakpoint can be set at %s:%d: the file name is not valid UTF-8' % (_printable(path), int(line)),
                  file=sys.stderr)

    def stop_tracing(self):
        self._remove_breakpointhook()
        if self.started:
            stepwatch.stop_trace()
            self.started = False
            self._drain_imports()
            if getattr(_builtins, '__import__', None) is stepwatch.__import__:
                # the tracer's import hook, put in by init (again at the next
                # start); one that the program put over it since stays
                _builtins.__import__ = _DEFAULT_IMPORT

    def _install_breakpointhook(self):
        """breakpoint() in the program stops it there, as a breakpoint
        would (3.7 and later).  Left to the interpreter's hook, it would start
        another debugger inside this one, which takes the trace function
        over (no breakpoint of ours stops after that) and reads the
        program's input.  A hook the program or PYTHONBREAKPOINT chose is
        left alone."""
        default = getattr(sys, '__breakpointhook__', None)
        if default is None or sys.breakpointhook is not default or os.environ.get('PYTHONBREAKPOINT'):
            return
        sys.breakpointhook = stepwatch.breakpointhook

    @staticmethod
    def _remove_breakpointhook():
        if getattr(sys, 'breakpointhook', None) is stepwatch.breakpointhook:
            sys.breakpointhook = sys.__breakpointhook__

    def _drain_imports(self):
        """Take the tracer's list of the module files run since it was last
        taken.  This server has no use for the names, but the tracer keeps
        them until they are taken: left there, they would pile up for every
        module run (an import, a reload, runpy) for the whole session.  The
        list is taken whenever the tracer calls in: at every import, stop,
        idle call and quit, and when tracing ends."""
        stepwatch.get_new_imports()

    # ---- callbacks ------------------------------------------------------------------------

    def _install_thread_hooks(self, flag):
        hook = getattr(threading, '_trace_hook', None)
        if flag:
            if hook is not stepwatch.bootstrap_new_thread:
                # the program's own, put back when tracing stops
                self._programs_thread_hook = hook
            threading.settrace(stepwatch.bootstrap_new_thread)
        elif hook is stepwatch.bootstrap_new_thread:
            # a hook that the program set since is the program's to keep
            threading.settrace(self._programs_thread_hook)
            self._programs_thread_hook = None

    def _debug_thread(self, tstate_id):
        """Threads of the threading module first seen while the program is
        stopped are the controller's (the program's traced threads wait at
        their next event): they are not debugged, or they would wait for the
        stop to end while the controller waits for them.  A thread of the
        program that was starting as the stop began (it had no ident yet) is
        the program's: not debugged, it would never be, as a thread's first
        verdict is kept.  So is a thread the program started with the
        low-level thread API (the controller starts none) whose first frame
        runs only now: it waits for the stop to end as the program's do."""
        ident = _get_ident()
        candidates = _calling_threads(ident)
        if self._threads_at_stop is not None and candidates:
            if not all(t in self._threads_at_stop for t in candidates):
                return 0
        # one started at a stop may first run after it
        return 0 if any(t in self._controller_threads for t in candidates) else 1

    def _checksum(self, filename):
        return None

    def _imported(self, module):
        self._drain_imports()

    def _idle(self):
        try:
            self._drain_imports()
            self.idle_calls += 1
            if self.user_idle_cb is not None:
                self.user_idle_cb(self)
        except BaseException as e:
            if isinstance(e, Exception) and not _raised_by_signal_handler(_exc_info()[2]):
                raise  # the server's failure: the tracer writes it and drops it
            # Ctrl-C, an exit, or what the program's own signal handler
            # raised when a signal came while the server did its idle work
            # (a SIGALRM timeout): it is the program's, and reaches it at its
            # next event, as at a stop; the tracer would drop it.
            stepwatch.raise_exception(stepwatch.get_current_tstate_id(), e)

    def _quit(self):
        self._drain_imports()
        self.quit_calls += 1
        returning = sys._getframe().f_back  # the thread's bottom frame
        if returning is not None and returning.f_back is None and returning.f_code in _THREAD_BOOTSTRAP_CODES:
            # The outermost frame of a thread that threading started has
            # returned: the thread ends, and the tracer lets go of its
            # record (else kept till the session ends, one for each thread
            # the program ever ran).  What the thread may still run as its
            # state is cleared gets a record of its own.
            stepwatch.thread_exiting()

    def _line(self, frame):
        self._stopped(Stop('line', frame))

    def _return(self, frame, value):
        self._stopped(Stop('return', frame, value))

    def _exception(self, frame, exc_info):
        if _ends_an_iteration(exc_info):
            # not the program's exception: the thread goes on with its step
            return
        self._reported_exc = _ExceptionMark.of(exc_info[1] if exc_info else None)
        self._stopped(Stop('exception', frame, exc_info))

    def _is_own(self, stop):
        return stop.filename == _HERE or stop.frame.f_code.co_filename in (_HERE, __file__)

    def _stopped(self, stop, deliver=True):
        self._drain_imports()
        if self._is_own(stop):
            # the server's own frames are stepped through.  An exception
            # passing them (reported when every exception is) leaves the
            # thread's step as it was: as a step, it would stop at whatever
            # line runs next, the program's excepthook or the interpreter's
            # code that writes the traceback.
            if stop.event != 'exception':
                stepwatch.step_into()
            return
        # the frame lives from that stop to this one: its id is still its own
        where = (stop.event, id(stop.frame))
        stop.after_exception_here = self._last_stop.get(stop.thread) == ('exception', where[1])
        self._last_stop[stop.thread] = where
        self.stops.append(stop)
        try:
            self._handle(stop, deliver)
        finally:
            stop.release()

    def _handle(self, stop, deliver):
        if self.out is not None:
            line = 'stopped at %s [%s]' % (stop.where(), stop.event)
            try:
                try:
                    print(line, file=self.out)
                except UnicodeEncodeError:
                    # an output that cannot write every letter of the file's
                    # name (an ASCII one, a name of bytes that are not
                    # UTF-8): the line is written with those escaped
                    print(_escaped(line, getattr(self.out, 'encoding', None)), file=self.out)
            except (IOError, OSError, ValueError):
                # The output went away (its reader stopped reading, the file
                # was closed): the stops are handled on without their lines,
                # and a failure of the program's own writes stays its own.
                self.out = None
        if self.max_stops is not None and len(self.stops) >= self.max_stops:
            stepwatch.clear_all_breaks()
            command = 'continue'
        elif self.controller is not None:
            threads = set(_current_threads())
            self._threads_at_stop = threads
            stepwatch.set_debug_thread_cb(self._debug_thread)  # the threads' verdicts are asked again
            try:
                command = self.controller(self, stop)
            except BaseException as e:
                if isinstance(e, Exception) and not _raised_by_signal_handler(_exc_info()[2]):
                    print('controller failed: %s: %s' % (type(e).__name__, e), file=sys.stderr)
                    command = 'continue'
                else:
                    if not deliver:
                        raise
                    # Ctrl-C or an exit while the program is stopped, or what
                    # the program's own signal handler raised when a signal
                    # came then (it ran in the middle of the controller): it
                    # reaches the program at its next event, as it would
                    # without a debugger, and tracing goes on.
                    self._controller_exc = _ExceptionMark.of(e)
                    stepwatch.raise_exception(stepwatch.get_current_tstate_id(), e)
                    stepwatch.continue_run()
                    return
            finally:
                self._threads_at_stop = None
                self._controller_threads.update(t for t in _current_threads() if t not in threads)
                # and again: the record of a helper that has ended may serve
                # a thread of the program next
                stepwatch.set_debug_thread_cb(self._debug_thread)
        elif self.commands:
            command = self.commands.pop(0)
        else:
            command = 'continue'
        try:
            self.apply(_step_at(stop, command))
        except Exception as e:
            # Raised into the tracer, the failure would end tracing of this
            # thread without a word: it is reported and the program goes on.
            print('command %r failed: %s: %s' % (command, type(e).__name__, e), file=sys.stderr)
            stepwatch.continue_run()

    def apply(self, command):
        if command is None or command == 'continue':
            stepwatch.continue_run()
        elif isinstance(command, tuple):
            if command[0] == 'raise':
                stepwatch.raise_exception(stepwatch.get_current_tstate_id(), command[1])
                stepwatch.continue_run()
            else:
                getattr(stepwatch, command[0])(*command[1:])
        elif command in COMMANDS:
            getattr(stepwatch, command)()
        else:
            raise ValueError('unknown command %r' % (command,))

    # ---- running a script ------------------------------------------------------------------

    def run_script(self, path, argv=(), exit_handlers=False):
        """Run a script as __main__ under the tracer; returns its globals.
        Tracing goes on until the threads that the script started and did
        not make daemons have ended, as the interpreter waits for them when
        a script ends; an exception leaving the script is first reported as
        an exception stop at the script's frame.  With `exit_handlers`, the
        process's atexit handlers run then too, still traced (for a process
        that ends with the script; the script's module then stays
        sys.modules['__main__'] and sys.argv stays the script's)."""
        given = path
        path = _absolute(path)
        self.script = path
        self.exit_status = None
        try:
            code = compile_script(path)
        except SyntaxError:
            if exit_handlers:
                self.exit_status = _report_exit(None, _exc_info())
            raise
        # the script runs as the __main__ module, as it would on its own
        main_module = types.ModuleType('__main__')
        main_module.__file__ = path
        main_module.__builtins__ = _builtins
        if sys.version_info[0] >= 3:
            # what the interpreter's own __main__ holds when it runs a script
            from importlib.machinery import SourceFileLoader
            main_module.__loader__ = SourceFileLoader('__main__', path)
            main_module.__cached__ = None
            main_module.__annotations__ = {}
        globs = main_module.__dict__
        # kept: on 2.7 a module that goes away sets its globals to None
        self.main_module = main_module
        old_main = sys.modules.get('__main__')
        sys.modules['__main__'] = main_module
        old_argv = sys.argv
        # the script's name as it was given, as the interpreter leaves it
        sys.argv = [given] + list(argv)
        # the folder of the file itself when the name is a symbolic link, as
        # the interpreter puts first
        sys.path.insert(0, os.path.dirname(os.path.realpath(path)))
        threads_before = set(_current_threads())
        try:
            if not self.started:
                self.start()
            failure = None
            try:
                try:
                    exec(code, globs)
                except:  # noqa: E722 -- on 2.7 also an instance of an old-style class
                    self._report_uncaught(code, _exc_info())
                    if not exit_handlers:
                        raise
                    failure = _exc_info()
                if failure is not None:
                    # The process ends with the script: its exception (or
                    # its exit message) is written as the interpreter does,
                    # with no exception being handled, before the wait for
                    # its threads and its atexit handlers.
                    if _exc_clear is not None:
                        _exc_clear()  # 2.7
                    self.exit_status = _report_exit(code, failure)
                    raise failure[1]
            finally:
                # a step that leaves the script would stop in the wait below
                self._end_step()
                if exit_handlers:
                    _wait_at_the_end(threads_before, self._controller_threads)
                else:
                    _join_new_threads(threads_before, self._controller_threads)
                if exit_handlers:
                    _run_exit_handlers()
        finally:
            if not exit_handlers:
                sys.argv = old_argv
                if old_main is not None:
                    sys.modules['__main__'] = old_main
            # else the process ends with the script: its module stays the
            # __main__ module, which the interpreter clears as it ends, so
            # that finalisers of what it holds (objects, suspended
            # generators) run as they do without a debugger; the hub lives
            # on in sys._vorn_debugger and lets go of the module
            if exit_handlers:
                self.main_module = None
            self.stop_tracing()
            # a later run starts with no exception marked
            self._reported_exc = self._controller_exc = None
        return globs

    def _report_uncaught(self, code, exc_info):
        """An exception leaving the script stops at the script's frame, as an
        exception stop, unless it ends the program on purpose (SystemExit),
        came from the controller, or was reported on its way out already."""
        exc = exc_info[1]
        if not self.started or isinstance(exc, SystemExit) or _ExceptionMark.marks(self._controller_exc, exc) or \
                _ExceptionMark.marks(self._reported_exc, exc):
            return
        tb = exc_info[2]
        while tb is not None and tb.tb_frame.f_code is not code:
            tb = tb.tb_next
        if tb is None:
            return
        stepwatch.acquire_debughub_mutex()
        try:
            self._reported_exc = _ExceptionMark.of(exc)
            self._stopped(Stop('exception', tb.tb_frame, exc_info), deliver=False)
        finally:
            stepwatch.release_debughub_mutex()

    def _end_step(self):
        """The calling thread runs on without a step request."""
        if self.started:
            stepwatch.acquire_debughub_mutex()
            try:
                stepwatch.continue_run()
            finally:
                stepwatch.release_debughub_mutex()


def _leaves_frame(stop):
    """True when the stop is its frame's last event: a return stop of a frame
    that finishes (returns, or exits by an exception), not a generator's or
    coroutine's yield, after which the frame runs again."""
    if stop.event != 'return' or stop.frame is None:
        return False
    code = stop.frame.f_code
    if not code.co_flags & _CO_SUSPENDS:
        return True
    # A suspending frame finishes at a return instruction, or when an
    # exception leaves it: it then returns None right after it stopped for
    # that exception (where the frame stands then tells nothing: a failed
    # "await" leaves it where it waits, as a suspension does).
    if stop.arg is None and stop.after_exception_here:
        return True
    lasti = stop.frame.f_lasti
    co_code = code.co_code
    if not 0 <= lasti < len(co_code):
        return False
    op = _byte(co_code[lasti])
    if op in _RETURN_OPS:
        return True
    if stop.arg is not None:
        return False
    if sys.version_info < (3, 11):
        # A suspension is reported at its YIELD_VALUE, or, for "yield from"
        # and "await", at the instruction before YIELD_FROM, which the frame
        # runs again as it resumes.  A frame that returns None anywhere else
        # leaves by an exception: one raised or thrown in (a close) whose
        # finally block ran lines since, or that no stop saw.
        if op == _YIELD_OP:
            return False
        after = lasti + 2
        if _YIELD_FROM_OP is not None and after < len(co_code):
            return _byte(co_code[after]) != _YIELD_FROM_OP
        return True
    # From 3.11 on a suspension is reported at its yield instruction (3.13:
    # at the resumption right after it): a frame that returns None anywhere
    # else leaves by an exception, whatever stopped in it since the
    # exception's stop (3.13 gives the clean-up of a closed "await" a line
    # event of its own).
    if op == _RESUME_OP and lasti >= 2:
        op = co_code[lasti - 2]
    return op != _YIELD_OP


def _byte(b):
    """A byte of code: an int on 3.x, a one-letter str on 2.7."""
    return b if isinstance(b, int) else ord(b)


def _signal_handler_codes():
    """The code objects of the Python functions installed as signal handlers."""
    import signal  # here: the program may never have imported it
    codes = set()
    for signum in range(1, getattr(signal, 'NSIG', 65)):
        try:
            handler = signal.getsignal(signum)
        except (ValueError, OSError, RuntimeError):
            continue
        code = getattr(getattr(handler, '__func__', handler), '__code__', None)
        if code is not None:
            codes.add(code)
    return codes


def _raised_by_signal_handler(tb):
    """True when a traceback passes through a signal handler of the program:
    a signal that came while the program was stopped ran its handler in the
    middle of the controller, and what the handler raised is the program's
    (a SIGALRM timeout, say), not a failure of the controller's."""
    codes = None
    while tb is not None:
        if codes is None:
            codes = _signal_handler_codes()
            if not codes:
                return False
        if tb.tb_frame.f_code in codes:
            return True
        tb = tb.tb_next
    return False


def _ends_an_iteration(exc_info):
    """True for the exception event by which the interpreter tells a tracer
    that an iterator ended under it: a generator run by a for loop or by
    "yield from", an awaited coroutine that returned.  It comes as a
    StopIteration without a traceback (one the program raises has one by the
    time its frame sees it), only while a step stops in that frame, and is
    no stop of the program's."""
    return bool(exc_info) and exc_info[0] is StopIteration and exc_info[2] is None


def _step_at(stop, command):
    """The step request for a command given at a stop.  Stepping over the
    last event of a frame goes on in its caller, as a step out does: the
    frame has no line left to stop at, and its step would otherwise stop
    only at the thread's outermost frame (for the script, after it ended)."""
    name = command[0] if isinstance(command, tuple) else command
    if name in _STEPS_OVER and _leaves_frame(stop):
        return 'step_out'
    return command


try:
    _UNICODE_2 = unicode  # 2.x
except NameError:
    _UNICODE_2 = None


def _native_path(path):
    """2.x: a file name given as unicode, as the bytes the file system
    knows it by (its code objects' file names are those bytes); the tracer
    would read the unicode in ASCII and fail on any other letter."""
    if _UNICODE_2 is None or not isinstance(path, _UNICODE_2):
        return path
    try:
        return path.encode(sys.getfilesystemencoding() or 'utf-8')
    except UnicodeError:
        return path.encode('utf-8')


def _absolute(path):
    """The absolute name of a file, naming the file the system opens by
    `path`.  '..' after a symbolic link to a folder leads out of the link's
    target, while os.path.abspath drops it with the link's name, and so
    names another file (or none): then the name is only joined to the
    working folder.  Otherwise the tidy name is kept (a file inside a zip
    archive, say, has no status to compare)."""
    tidy = os.path.abspath(path)
    joined = os.path.join(os.getcwd(), path)
    if joined != tidy and os.path.exists(joined):
        try:
            same = os.path.exists(tidy) and os.path.samefile(tidy, joined)
        except OSError:
            same = False
        if not same:
            return joined
    return tidy


def _is_utf8(text):
    try:
        text.encode('utf-8')
    except UnicodeError:
        return False
    return True


def _escaped(text, encoding):
    """The text with what the encoding cannot write escaped by backslashes."""
    try:
        return text.encode(encoding or 'ascii', 'backslashreplace').decode(encoding or 'ascii')
    except LookupError:
        return text.encode('ascii', 'backslashreplace').decode('ascii')


def _printable(path):
    """A file name as text any stream can write: its bytes, those that are
    not ASCII escaped."""
    if not isinstance(path, bytes) and hasattr(os, 'fsencode'):
        path = os.fsencode(path)
    if isinstance(path, bytes):
        path = path.decode('latin-1')
    return path.encode('ascii', 'backslashreplace').decode('ascii')


class _ExceptionMark(object):
    """Which exception it was, without keeping it: an exception holds its
    traceback, and that the program's frames with their locals, which would
    live on after the stop.  An exception of the interpreter's own types
    takes no weak reference; its address and type stand for it."""

    __slots__ = ('ref', 'ident', 'type')

    def __init__(self, exc):
        self.ident = id(exc)
        self.type = type(exc)
        try:
            self.ref = weakref.ref(exc)
        except TypeError:
            self.ref = None

    @classmethod
    def of(cls, exc):
        return None if exc is None else cls(exc)

    @staticmethod
    def marks(mark, exc):
        if mark is None:
            return False
        if mark.ref is not None:
            return mark.ref() is exc
        return id(exc) == mark.ident and type(exc) is mark.type


def compile_script(path):
    """The code of a script file, compiled from its bytes as the interpreter
    does (a coding declaration or a UTF-8 BOM decides the encoding, UTF-8
    without one) and without the __future__ features of this module."""
    with open(path, 'rb') as f:
        source = f.read()
    return compile(source, path, 'exec', 0, True)


def _current_threads():
    """The threads there are, as threading.enumerate() gives them, but
    read without threading's lock: at a stop, a thread of the program may
    hold that lock (threading takes it while a thread starts or ends) and
    wait at its next event for the stop to end, so taking the lock there
    would never return."""
    return list(threading._active.values()) + list(threading._limbo.values())


_BOOTSTRAP_CODE = getattr(getattr(threading.Thread, '_bootstrap', None), '__code__', None)
# threading's outermost frame in the threads it starts (2.7: __bootstrap)
_THREAD_BOOTSTRAP_CODES = frozenset(
    getattr(getattr(threading.Thread, name, None), '__code__', None) for name in ('_bootstrap', '_Thread__bootstrap'))
_THREAD_BOOTSTRAP_CODES -= frozenset([None])


def _calling_threads(ident):
    """The threading.Thread of the calling thread, as a list: empty for a
    thread that threading did not start.  A thread's first event can come
    before threading has registered it (where the tracer meets the thread's
    first frame): the thread is then the `self` of its outermost frame,
    threading's bootstrap of it, or, met before that frame, one of the
    threads being started that have no ident yet."""
    thread = threading._active.get(ident)
    if thread is not None:
        return [thread]
    frame = sys._getframe(1)
    while frame.f_back is not None:
        frame = frame.f_back
    if _BOOTSTRAP_CODE is not None and frame.f_code is _BOOTSTRAP_CODE:
        thread = frame.f_locals.get('self')
        if isinstance(thread, threading.Thread):
            return [thread]
    return [t for t in list(threading._limbo) if t.ident in (None, ident)]


def _report_exit(code, exc_info):
    """Write the exception that ends the program as the interpreter does
    when it leaves the main module, and return the exit status: the message
    of a SystemExit, or the exception through sys.excepthook with the
    traceback from the script's frame on (the server's frames are not the
    program's), kept in sys.last_type and its kin."""
    exc_type, exc, tb = exc_info
    if isinstance(exc, SystemExit):
        return exit_status(exc.code)
    t = tb
    while t is not None and t.tb_frame.f_code is not code:
        t = t.tb_next
    # a script that does not compile has no frame
    tb = t
    if hasattr(exc, 'with_traceback'):
        exc = exc.with_traceback(tb)
    sys.last_type, sys.last_value, sys.last_traceback = exc_type, exc, tb
    if sys.version_info >= (3, 12):
        sys.last_exc = exc
    try:
        sys.stdout.flush()
    except Exception:
        pass
    hook = getattr(sys, 'excepthook', _MISSING)
    if hook is _MISSING or (hook is None and sys.version_info[0] < 3):  # 2.7 takes None for none
        print('sys.excepthook is missing', file=sys.stderr)
        sys.__excepthook__(exc_type, exc, tb)
    else:
        try:
            hook(exc_type, exc, tb)
        except BaseException as e:
            if isinstance(e, SystemExit):
                return exit_status(e.code)
            print('Error in sys.excepthook:', file=sys.stderr)
            hook_tb = _exc_info()[2].tb_next  # from the hook's frame on
            if hasattr(e, 'with_traceback'):
                e = e.with_traceback(hook_tb)
            sys.__excepthook__(type(e), e, hook_tb)
            print('\nOriginal exception was:', file=sys.stderr)
            sys.__excepthook__(exc_type, exc, tb)
    return 1


_MISSING = object()


def _quiet_hook(exc_type, exc, tb):
    """The excepthook left for an exception already written."""


def _run_thread_exit_calls():
    """What the threading module runs as the interpreter ends, before it
    waits for the threads (3.9 and later; the thread pools of
    concurrent.futures stop their idle workers there, which would be
    waited for without end): each call once, and later registrations are
    refused as they are then."""
    calls = getattr(threading, '_threading_atexits', None)
    if calls is None:
        return
    threading._SHUTTING_DOWN = True
    while calls:
        try:
            calls.pop()()
        except Exception:
            # as the interpreter has it: written, and the wait goes on
            sys.stderr.write('Exception ignored in: %r\n' % (threading,))
            sys.excepthook(*_exc_info())


def _wait_at_the_end(before, controller_threads):
    """The wait for the script's threads as the process ends.  Ctrl-C ends
    it as it ends the interpreter's wait: the interruption is written as
    ignored, the atexit handlers still run, and the interpreter, as it
    ends, does not wait for the threads once more."""
    try:
        _run_thread_exit_calls()
        _join_new_threads(before, controller_threads)
    except KeyboardInterrupt:
        exc_type, exc, tb = _exc_info()
        while tb is not None and tb.tb_frame.f_code.co_filename in (_HERE, __file__):
            tb = tb.tb_next
        if hasattr(exc, 'with_traceback'):
            exc = exc.with_traceback(tb)
        sys.stderr.write('Exception ignored in: %r\n' % (threading,))
        sys.__excepthook__(exc_type, exc, tb)
        threading._shutdown = _no_second_wait


def _no_second_wait():
    """threading._shutdown once the wait at the end was interrupted."""


def _join_new_threads(before, controller_threads):
    """Wait for the threads not in `before` that are no daemons, as the
    interpreter does for a script's threads when it ends (threads those
    threads start are waited for too); the controller's are not the
    script's."""
    me = _get_ident()
    while True:
        pending = [t for t in _current_threads()
                   if t.ident != me and t not in before and t not in controller_threads and not t.daemon and
                   _THREAD_IS_ALIVE(t)]
        if not pending:
            return
        for t in pending:
            while _THREAD_IS_ALIVE(t):
                _sleep(0.01)


# threading's own, taken before the program runs: the program may replace
# what threading offers (enumerate, current_thread and the get_ident it
# calls, which Thread.join calls in turn), and the interpreter's wait for
# its threads as it ends uses none of those.  The wait looks at the threads
# by turns: a join would call current_thread.
_THREAD_IS_ALIVE = threading.Thread.is_alive
_sleep = time.sleep


def _run_exit_handlers():
    """Run the atexit handlers now, as the interpreter does when it ends
    (each once: they are dropped as they run); their failures are written
    as the interpreter writes them and go no further."""
    import atexit
    try:
        atexit._run_exitfuncs()
    except SystemExit:
        pass
    except Exception:
        if sys.version_info[0] < 3:
            # 2.7 passes the last failure on, and the interpreter writes it
            # once more (from the atexit module's frame on)
            exc_type, exc, tb = _exc_info()
            print('Error in sys.exitfunc:', file=sys.stderr)
            sys.excepthook(exc_type, exc, tb.tb_next)


_MAX_LINE = 2 ** 31 - 1
_INTEGERS = (int, type(2 ** 64))  # long too on 2.7


def _file_line(option, value):
    """(file, line) of a FILE:LINE option value; ValueError with a message
    for another one."""
    fname, sep, line = value.rpartition(':')
    if not sep or not fname or not line.isdigit() or not 1 <= int(line) <= _MAX_LINE:
        raise ValueError('%s wants FILE:LINE with a line number from 1 to %d, not %r' % (option, _MAX_LINE, value))
    return fname, int(line)


def main(argv=None):
    """python -m debughub [--break FILE:LINE]... [--stop-at FILE:LINE] [--commands c1,c2,...]
                     [--max-stops N] script.py [args...]"""
    argv = list(sys.argv[1:] if argv is None else argv)
    stop_at = None
    commands = []
    breaks = []
    max_stops = None
    while argv and argv[0].startswith('--'):
        opt = argv.pop(0)
        if opt not in ('--stop-at', '--break', '--max-stops', '--commands'):
            print('unknown option %s' % opt, file=sys.stderr)
            return 2
        if not argv:
            print('%s wants a value' % opt, file=sys.stderr)
            return 2
        value = argv.pop(0)
        try:
            if opt == '--stop-at':
                stop_at = _file_line(opt, value)
            elif opt == '--break':
                breaks.append(_file_line(opt, value))
            elif opt == '--max-stops':
                if not value.isdigit() or int(value) < 1:
                    raise ValueError('--max-stops wants a whole number of at least 1, not %r' % value)
                max_stops = int(value)
            else:
                commands = [c for c in value.split(',') if c]
                unknown = [c for c in commands if c not in COMMANDS]
                if unknown:
                    raise ValueError('unknown command %r (known: %s)' % (unknown[0], ', '.join(COMMANDS)))
        except ValueError as e:
            print(str(e), file=sys.stderr)
            return 2
    if not argv:
        print(main.__doc__, file=sys.stderr)
        return 2
    problem = _cannot_open(argv[0])
    if problem is not None:
        # as the interpreter says it of a script it cannot open
        print("%s: can't open file '%s': [Errno %d] %s" % ((sys.executable or 'python',) + problem),
              file=sys.stderr)
        return 2
    if sys.path and sys.path[0] in ('', os.getcwd()) and not getattr(sys.flags, 'safe_path', 0) and \
            not getattr(sys.flags, 'isolated', 0):
        # the working folder that "-m" put first is the server's: the script
        # imports from its own folder (put there by run_script) as it does
        # when run by itself, and a module in the working folder shadows none
        del sys.path[0]
    hub = DebugHub(commands=commands, stop_at=stop_at, out=sys.stdout, breaks=breaks, max_stops=max_stops)
    status = 0
    pid = os.getpid()
    try:
        hub.run_script(argv[0], argv[1:], exit_handlers=True)
    except KeyboardInterrupt:
        if hub.exit_status is None:
            raise
        # written already; passed on, it ends the process as the
        # interpreter ends it on Ctrl-C (by the signal, where it does so)
        sys.excepthook = _quiet_hook
        raise
    except:  # noqa: E722 -- as in run_script
        if hub.exit_status is None:
            raise
        status = hub.exit_status
    # a child that the script forked and that ends here was not debugged:
    # it ends with its own status, as without the server
    if (stop_at is not None or breaks) and not hub.stops and os.getpid() == pid:
        print('never stopped')
        return status or 1
    return status


def _cannot_open(script):
    """(shown name, errno, reason) when the script cannot be opened for
    reading, else None."""
    try:
        open(script, 'rb').close()
    except (IOError, OSError) as e:
        return (_printable(os.path.abspath(script)), e.errno or 0, e.strerror or str(e))
    return None


def exit_status(code):
    """The exit status of a program that raised SystemExit(code), as the
    interpreter makes it: None is 0, an integer is itself, anything else
    is written to stderr and gives 1."""
    if code is None:
        return 0
    if isinstance(code, _INTEGERS):
        return code
    try:
        sys.stdout.flush()
    except Exception:
        pass
    print(code, file=sys.stderr)
    return 1
