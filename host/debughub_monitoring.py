"""Monitoring-driven part of the debugger server, for interpreters that have
`sys.monitoring` (3.12 and later).

The native module `eventhooks` supplies the first-level callbacks: one
`CInitialCallback` per monitored event, registered with `sys.monitoring`,
which filters events natively from the per-code-object and per-thread
records and calls this server's second-level callbacks only for events that
can matter.  This module keeps the breakpoints in the per-file records
(`CPerFile.fBpSetByLineno`) and asks for events only where a stop can
happen:

- while nothing is stepped, no event is monitored globally.  The code
  objects of files that have breakpoints get their function start,
  resumption, return and yield events locally, and line events where their
  lines hold a breakpoint.  Those code objects are found when the module's
  code runs (the interpreter's "exec" audit event hands its code object,
  whose constants hold every nested code object), when a function is made
  from a code object at run time or given another one (the audit events
  "function.__new__" and "object.__setattr__" of `__code__`: a copy made by
  `code.replace`, say), and, for modules already
  loaded when a breakpoint is set, by a walk of the module's functions and
  classes and of the running frames;
- while a thread steps, line events and the four call events are monitored
  globally, so that a step stops in any code;
- what the callbacks switch off (events in the server's own code, jumps
  that cannot enter a line again) is the same whatever the breakpoints and
  steps, and stays off: `sys.monitoring.restart_events` is never called, as
  it would turn back on what the program's own tools switched off too.

`fAnyBp` of a code record is settled the first time its code starts.

Usage:

    session = MonitoringSession(stop_handler)
    session.set_break('/path/to/file.py', 12)
    session.start()
    ... run the debugged program ...
    session.stop()

`stop_handler(session, frame, reason, thread_record)` runs in the stopped
thread (reason is 'breakpoint' or 'step', or 'exception' for an exception
leaving a script that `run_file` runs) and returns 'continue' or 'step'.
While the session runs, the program's breakpoint() stops as a breakpoint
does, in the frame that called it.
"""
import gc
import os
import sys
import threading
import time
import types
import weakref

import eventhooks

_mon = getattr(sys, 'monitoring', None)
# sys's own, kept before the program runs, which may replace it
_exc_info = sys.exc_info

kContinue = 'continue'
kStep = 'step'


def available():
    """True when this interpreter can be debugged through this module."""
    return _mon is not None


def _base_events():
    """The call events of code that can stop: monitored locally on code of
    files with breakpoints, and globally while a thread steps."""
    ev = _mon.events
    return ev.PY_START | ev.PY_RESUME | ev.PY_RETURN | ev.PY_YIELD


def _nested_codes(code, found):
    """Add the code object and every code object among its constants (at
    any depth) to `found` (id -> code)."""
    todo = [code]
    while todo:
        c = todo.pop()
        if id(c) in found:
            continue
        found[id(c)] = c
        for const in c.co_consts:
            if isinstance(const, types.CodeType):
                todo.append(const)


def _codes_of_namespace(namespace, found, depth=0, seen=None):
    """Code objects of the functions and classes found in a module's or a
    class's namespace."""
    if seen is None:
        seen = set()
    if depth > 8 or id(namespace) in seen:
        return
    seen.add(id(namespace))
    for value in list(namespace.values()):
        if isinstance(value, property):
            for f in (value.fget, value.fset, value.fdel):
                _function_codes(f, found)
        elif isinstance(value, type):
            _codes_of_namespace(dict(vars(value)), found, depth + 1, seen)
        else:
            _function_codes(value, found)


def _function_codes(value, found):
    """Code objects of a function and of the functions it wraps: a decorated
    function's name holds the decorator's wrapper, whose code is another
    one; the function itself is in the wrapper's closure or its
    `__wrapped__` (functools.wraps, lru_cache)."""
    for _ in range(8):
        if isinstance(value, (staticmethod, classmethod)):
            value = value.__func__
        if isinstance(value, types.FunctionType):
            _nested_codes(value.__code__, found)
            for cell in value.__closure__ or ():
                try:
                    inner = cell.cell_contents
                except ValueError:  # an empty cell
                    continue
                if isinstance(inner, types.FunctionType):
                    _nested_codes(inner.__code__, found)
        try:
            attrs = object.__getattribute__(value, '__dict__')  # no __getattr__ of the program runs
        except Exception:
            return
        value = attrs.get('__wrapped__') if isinstance(attrs, dict) else None
        if value is None:
            return


_LIVE_CODE_ATTR = {
    types.FunctionType: '__code__',
    types.GeneratorType: 'gi_code',
    types.CoroutineType: 'cr_code',
    types.AsyncGeneratorType: 'ag_code',
}


def _live_code(obj):
    """The code object of a function, generator or coroutine, else None."""
    attr = _LIVE_CODE_ATTR.get(type(obj))
    return getattr(obj, attr) if attr is not None else None


# The "exec" audit event hands every module body (and every other code that
# exec runs) to the sessions that watch for code of files with breakpoints;
# code that runs as a function made at run time from a code object (a copy
# made by code.replace with another first line or file name, say) comes with
# the "function.__new__" event (types.FunctionType) or with the assignment to
# a function's __code__ ("object.__setattr__").
# Audit hooks stay for the life of the process: one hook serves them all.
_exec_watchers = []
_audit_hook_added = False


def _audit_hook(event, args):
    if not _exec_watchers or not args:
        return
    if event == 'exec' or event == 'function.__new__':
        code = args[0]
    elif event == 'object.__setattr__' and len(args) == 3 and args[1] == '__code__':
        code = args[2]
    else:
        return
    if not isinstance(code, types.CodeType):
        return
    for watcher in list(_exec_watchers):
        try:
            watcher(code)
        except Exception:
            pass  # the debugged program never sees the server's failures


def _watch_exec(watcher):
    global _audit_hook_added
    if not _audit_hook_added:
        sys.addaudithook(_audit_hook)
        _audit_hook_added = True
    _exec_watchers.append(watcher)


def _unwatch_exec(watcher):
    try:
        _exec_watchers.remove(watcher)
    except ValueError:
        pass


def _line_at(code, offset):
    """The line number of the instruction at byte `offset` of the code
    object, or None."""
    for start, end, line in code.co_lines():
        if start <= offset < end:
            return line
    return None


def _code_lines(code):
    """The set of line numbers that the code object's own instructions have."""
    lines = set()
    for _start, _end, line in code.co_lines():
        if line is not None:
            lines.add(line)
    return lines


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


def _signal_handler_traceback(tb):
    """The traceback from a signal handler of the program on, or None when
    it passes through none: a signal that came while the program was stopped
    ran its handler in the middle of the stop handler, and what the handler
    raised (a SIGALRM timeout, say) is the program's."""
    codes = _signal_handler_codes() if tb is not None else ()
    while tb is not None and codes:
        if tb.tb_frame.f_code in codes:
            return tb
        tb = tb.tb_next
    return None


def _join_new_threads(before):
    """Wait for the threads not in `before` that are no daemons, as the
    interpreter does for a script's threads when it ends (threads those
    threads start are waited for too)."""
    me = _get_ident()
    while True:
        pending = [t for t in _current_threads()
                   if t.ident != me and t not in before and not t.daemon and _THREAD_IS_ALIVE(t)]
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
_get_ident = threading.get_ident
# Code in which a pending exception of the program is not raised: the
# server's own, and threading's that runs it.
_OWN_FILES = frozenset(f[:-1] if f.endswith(('.pyc', '.pyo')) else f
                       for f in (os.path.abspath(__file__), threading.__file__) if f)
_THREAD_IS_ALIVE = threading.Thread.is_alive
_sleep = time.sleep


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


def _current_threads():
    """The threads there are, as threading.enumerate() gives them."""
    return list(threading._active.values()) + list(threading._limbo.values())


def _run_thread_exit_calls():
    """What the threading module runs as the interpreter ends, before it
    waits for the threads (the thread pools of concurrent.futures stop
    their idle workers there, which would be waited for without end): each
    call once, and later registrations are refused as they are then."""
    calls = threading._threading_atexits
    threading._SHUTTING_DOWN = True
    while calls:
        try:
            calls.pop()()
        except Exception:
            # as the interpreter has it: written, and the wait goes on
            sys.stderr.write('Exception ignored in: %r\n' % (threading,))
            sys.excepthook(*_exc_info())


def _run_exit_handlers():
    """Run the atexit handlers now, as the interpreter does when it ends
    (each once: they are dropped as they run)."""
    import atexit
    try:
        atexit._run_exitfuncs()
    except (Exception, SystemExit):
        pass


class Breakpoint(object):
    """One breakpoint: file and line, optional condition text, hit count."""

    def __init__(self, canonical, lineno, condition=None, temporary=False):
        self.canonical = canonical
        self.lineno = lineno
        self.condition = condition
        self.temporary = temporary
        self.hits = 0

    def __repr__(self):
        return '<Breakpoint %s:%d hits=%d>' % (self.canonical, self.lineno, self.hits)


class MonitoringSession(object):
    """Drives `eventhooks` through `sys.monitoring` for one debugged process."""

    def __init__(self, stop_handler, tool_id=None, tool_name='debughub', debug_policy=None):
        if _mon is None:
            raise RuntimeError('sys.monitoring is not available in this interpreter')
        self.stop_handler = stop_handler
        self.tool_id = _mon.DEBUGGER_ID if tool_id is None else tool_id
        self.tool_name = tool_name
        self.debug_policy = debug_policy
        self.callbacks = {}
        self.started = False
        self._stepping = 0
        self._runs = 0  # starts so far: a stop handled across a stop and start belongs to the run before
        self._pending = {}  # thread ident -> the program's exception to raise at the thread's next line
        self._lock = threading.RLock()
        self.stops = 0
        # canonical pathname -> {id(code): weak reference} of the code
        # objects that have local events
        self._armed = {}
        self._canonical_names = {}
        self.exception = None  # (type, value, traceback) of an exception leaving the script
        self._hook = self._breakpointhook  # the one put into sys while the session runs

    # ---- internal files -----------------------------------------------------------

    def internal_pathnames(self):
        """Canonical pathnames of the server's own files: their code never
        reaches the second-level callbacks (the first level disables it)."""
        names = {}
        for path in (__file__, threading.__file__):
            if path:
                path = os.path.abspath(path)
                if path.endswith(('.pyc', '.pyo')):
                    path = path[:-1]
                canonical = eventhooks.get_canonical_pathname(path)
                if canonical is not None:
                    names[canonical] = True
        dlog = sys.modules.get('vornbase.dlog')
        if dlog is not None and getattr(dlog, '__file__', None):
            names[eventhooks.get_canonical_pathname(os.path.abspath(dlog.__file__))] = True
        return names

    # ---- breakpoints ------------------------------------------------------------------

    def canonical(self, filename):
        if eventhooks.GetPathnameKind(filename) == eventhooks.kVornShellPathname:
            # the IDE's shell names its code by a name that is no file: the
            # code records keep it as it is, and so do its breakpoints
            return eventhooks.get_canonical_pathname(filename)
        return eventhooks.get_canonical_pathname(_absolute(filename))

    def set_break(self, filename, lineno, condition=None, temporary=False):
        """Set a breakpoint; returns it.  Code of the file that already has a
        record is re-examined at once, so code already running stops too."""
        canonical = self.canonical(filename)
        per_file = eventhooks.CPerFile.GetPerFile(canonical)
        bp = Breakpoint(canonical, lineno, condition, temporary)
        # While a file has breakpoints, every code object of it that can be
        # found is armed, and code run later is armed as it runs: the live
        # objects are searched only for the file's first breakpoint.
        first = not per_file.fBpSetByLineno
        per_file.fBpSetByLineno[lineno] = bp
        for rec in list(per_file.fKnownPerCodeObjects):
            self._settle_code_record(rec)
        self._arm_file(canonical, search_live=first)
        return bp

    def clear_break(self, filename, lineno):
        canonical = self.canonical(filename)
        per_file = eventhooks.CPerFile.GetPerFile(canonical, False)
        if per_file is None or per_file.fBpSetByLineno.pop(lineno, None) is None:
            return False
        for rec in list(per_file.fKnownPerCodeObjects):
            self._settle_code_record(rec)
        self._arm_file(canonical)
        return True

    def breakpoints(self):
        result = []
        for per_file in eventhooks.CPerFile.GetAllPerFiles():
            result.extend(per_file.fBpSetByLineno.values())
        return result

    def _settle_code_record(self, rec, code=None):
        """Decide `fAnyBp` of a code record from its file's breakpoints and
        turn line events of its code on or off accordingly."""
        if code is None:
            code = rec.fCodeObjectWeakRef()
            if code is None:
                return
        per_file = None
        if rec.fCanonicalPathname is not None:
            per_file = eventhooks.CPerFile.GetPerFile(rec.fCanonicalPathname, False)
        bp_lines = per_file.fBpSetByLineno if per_file is not None else {}
        any_bp = bool(bp_lines) and not _code_lines(code).isdisjoint(bp_lines)
        rec.fAnyBp = any_bp
        if self.started:
            self._set_code_events(code, rec.fCanonicalPathname, bp_lines)

    # ---- local events ---------------------------------------------------------------------

    def _bp_lines(self, canonical):
        per_file = eventhooks.CPerFile.GetPerFile(canonical, False) if canonical is not None else None
        return per_file.fBpSetByLineno if per_file is not None else {}

    def _set_code_events(self, code, canonical, bp_lines):
        """Local events of one code object: the call events while its file
        has breakpoints, line events where its lines hold one."""
        if bp_lines:
            events = _base_events()
            if not _code_lines(code).isdisjoint(bp_lines):
                events |= _mon.events.LINE | _mon.events.JUMP
        else:
            events = _mon.events.NO_EVENTS
        try:
            _mon.set_local_events(self.tool_id, code, events)
        except ValueError:
            return
        armed = self._armed.setdefault(canonical, {})
        if events:
            armed[id(code)] = weakref.ref(code, lambda r, a=armed, k=id(code): a.pop(k, None))
        else:
            armed.pop(id(code), None)

    def _file_codes(self, canonical, search_live=False):
        """Code objects of the file that can be reached now: those already
        armed or recorded, those of its loaded modules' functions and
        classes, those running in any thread and those of its live
        functions and generators; each with its nested code objects."""
        found = {}
        for ref in list(self._armed.get(canonical, {}).values()):
            code = ref()
            if code is not None:
                _nested_codes(code, found)
        per_file = eventhooks.CPerFile.GetPerFile(canonical, False)
        if per_file is not None:
            for rec in list(per_file.fKnownPerCodeObjects):
                code = rec.fCodeObjectWeakRef()
                if code is not None:
                    _nested_codes(code, found)
        for module in list(sys.modules.values()):
            path = getattr(module, '__file__', None)
            if isinstance(path, str) and self._canonical_of(path) == canonical:
                try:
                    _codes_of_namespace(module.__dict__, found)
                except Exception:
                    pass
        for frame in list(sys._current_frames().values()):
            while frame is not None:
                if self._canonical_of(frame.f_code.co_filename) == canonical:
                    _nested_codes(frame.f_code, found)
                frame = frame.f_back
        # Functions that no module or class names (kept in a registry or a
        # table of callbacks, a lambda in a dict) and suspended generators
        # are found among the live objects.
        for obj in gc.get_objects() if search_live else ():
            code = _live_code(obj)
            if code is not None and id(code) not in found and self._canonical_of(code.co_filename) == canonical:
                _nested_codes(code, found)
        return [c for c in found.values() if self._canonical_of(c.co_filename) == canonical]

    def _canonical_of(self, filename):
        """Canonical pathname of a code object's file name, None for pseudo
        file names; remembered per name."""
        try:
            return self._canonical_names[filename]
        except (KeyError, TypeError):
            pass
        if not isinstance(filename, str) or not filename:
            return None
        path = filename
        if filename.startswith('<frozen ') and filename.endswith('>'):
            # a frozen module's code (posixpath on 3.12): its module's file,
            # as the first level records it from the frame's globals
            module = sys.modules.get(filename[8:-1])
            path = getattr(module, '__file__', None)
            if not isinstance(path, str) or not path.endswith('.py'):
                return None  # not remembered: the module may come later
        elif filename.startswith('<'):
            path = None
        canonical = None
        if path is not None:
            if path.endswith(('.pyc', '.pyo')):
                path = path[:-1]
            try:
                canonical = self.canonical(path)
            except Exception:
                canonical = None
        self._canonical_names[filename] = canonical
        return canonical

    def _arm_file(self, canonical, search_live=False):
        if not self.started:
            return
        bp_lines = self._bp_lines(canonical)
        for code in self._file_codes(canonical, search_live):
            self._set_code_events(code, canonical, bp_lines)

    def _on_exec(self, code):
        """A module body (or other code) is about to run through exec, or
        a function is made from the code or given it."""
        canonical = self._canonical_of(code.co_filename)
        if canonical is None:
            return
        bp_lines = self._bp_lines(canonical)
        if not bp_lines:
            return
        found = {}
        _nested_codes(code, found)
        for c in found.values():
            if c.co_filename == code.co_filename:
                self._set_code_events(c, canonical, bp_lines)

    # ---- start and stop ---------------------------------------------------------------

    def start(self):
        with self._lock:
            if self.started:
                return
            self._runs += 1
            _mon.use_tool_id(self.tool_id, self.tool_name)
            eventhooks.SetInternalPathnameDict(self.internal_pathnames())
            # None too: a policy left by an earlier session would still
            # decide which threads this one debugs (verdicts are asked again)
            eventhooks.CPerThread.SetDebugPolicyCallback(self.debug_policy)
            eventhooks.CPerThread.SetGetThreadNameCallback(self._thread_name)
            ev = _mon.events
            seconds = {
                ev.PY_START: self._on_start,
                ev.PY_RESUME: self._on_start,
                ev.PY_RETURN: self._on_return,
                ev.PY_YIELD: self._on_return,
                ev.LINE: self._on_line,
                ev.JUMP: self._on_jump,
            }
            for event, second in seconds.items():
                cb = eventhooks.CInitialCallback(event, second, 1)
                self.callbacks[event] = cb
                _mon.register_callback(self.tool_id, event, cb.Callback)
            self.started = True
            self._install_breakpointhook()
            _watch_exec(self._on_exec)
            self._apply_global_events()
            # Code that already has a record keeps it: settle it for the
            # breakpoints known now, and arm the code of every file that has
            # breakpoints.
            for per_file in eventhooks.CPerFile.GetAllPerFiles():
                for rec in list(per_file.fKnownPerCodeObjects):
                    self._settle_code_record(rec)
                if per_file.fBpSetByLineno:
                    self._arm_file(per_file.fCanonicalPathname, search_live=True)

    def stop(self):
        with self._lock:
            if not self.started:
                return
            self.started = False
            if getattr(sys, 'breakpointhook', None) is self._hook:
                sys.breakpointhook = sys.__breakpointhook__
            self._pending.clear()
            # Steps under way end with the session: one started later has
            # asked for none, and a thread would stop at its next line.
            for thread in eventhooks.CPerThread.GetAllPerThreads():
                thread.fStopAtNextLine = False
                thread.fCallSecondCallbackForEveryLine = False
            self._stepping = 0
            _unwatch_exec(self._on_exec)
            _mon.set_events(self.tool_id, _mon.events.NO_EVENTS)
            for armed in list(self._armed.values()):
                for ref in list(armed.values()):
                    code = ref()
                    if code is not None:
                        try:
                            _mon.set_local_events(self.tool_id, code, _mon.events.NO_EVENTS)
                        except ValueError:
                            pass
            self._armed.clear()
            for event in self.callbacks:
                _mon.register_callback(self.tool_id, event, None)
            self.callbacks.clear()
            eventhooks.CPerThread.SetDebugPolicyCallback(None)
            eventhooks.CPerThread.SetGetThreadNameCallback(None)
            clear = getattr(_mon, 'clear_tool_id', None)   # 3.13: also drops local events
            if clear is not None:
                clear(self.tool_id)
            _mon.free_tool_id(self.tool_id)

    def run_file(self, path, argv=None, exit_handlers=False):
        """Run a script under the session as the `__main__` module (in
        sys.modules while it runs, as when it runs by itself: its classes
        pickle, its functions find their module); returns its globals.  The session stays on until the
        threads that the script started and did not make daemons have ended
        (and, with `exit_handlers`, through the process's atexit handlers),
        as the interpreter waits for them; an exception leaving the script
        first goes to the stop handler with the reason 'exception' and the
        script's frame (`self.exception` holds its (type, value, traceback))."""
        path = _absolute(path)
        with open(path, 'rb') as f:
            source = f.read()
        code = compile(source, path, 'exec', 0, True)
        main_module = types.ModuleType('__main__')
        main_module.__file__ = path
        main_module.__builtins__ = sys.modules['builtins']
        from importlib.machinery import SourceFileLoader
        main_module.__loader__ = SourceFileLoader('__main__', path)
        main_module.__cached__ = None
        main_module.__annotations__ = {}
        globs = main_module.__dict__
        old_main = sys.modules.get('__main__')
        sys.modules['__main__'] = main_module
        old_argv = sys.argv
        sys.argv = [path] + list(argv or [])
        # Modules beside the script import as when it runs by itself.
        # the folder of the file itself when the name is a symbolic link, as
        # the interpreter puts first
        sys.path.insert(0, os.path.dirname(os.path.realpath(path)))
        threads_before = set(_current_threads())
        self.start()
        try:
            try:
                exec(code, globs)
            except BaseException:
                self._report_uncaught(code, _exc_info())
                raise
            finally:
                self._end_step()
                if exit_handlers:
                    _run_thread_exit_calls()
                _join_new_threads(threads_before)
                if exit_handlers:
                    _run_exit_handlers()
        finally:
            self.stop()
            sys.argv = old_argv
            if old_main is not None:
                sys.modules['__main__'] = old_main
        return globs

    def _report_uncaught(self, code, exc_info):
        """An exception leaving the script (but SystemExit, which ends it on
        purpose) stops at the script's frame."""
        if not self.started or isinstance(exc_info[1], SystemExit):
            return
        tb = exc_info[2]
        while tb is not None and tb.tb_frame.f_code is not code:
            tb = tb.tb_next
        if tb is None:
            return
        self.exception = exc_info
        self.stops += 1
        # The program is ending: the handler's answer has nothing to step in.
        # It runs outside any callback here, so the thread's events are held
        # off as inside one: a step still under way would stop at the
        # handler's own lines.
        eventhooks.AddToThreadStateTracing(1)
        try:
            self.stop_handler(self, tb.tb_frame, 'exception', eventhooks.CPerThread.GetPerThread())
        finally:
            eventhooks.AddToThreadStateTracing(-1)

    def _install_breakpointhook(self):
        """breakpoint() in the program stops it there, as a breakpoint
        would.  Left to the interpreter's hook, it would start another
        debugger inside this one, which reads the program's input and waits
        there.  A hook the program or PYTHONBREAKPOINT chose is left alone."""
        if sys.breakpointhook is not sys.__breakpointhook__ or os.environ.get('PYTHONBREAKPOINT'):
            return
        sys.breakpointhook = self._hook

    def _breakpointhook(self, *args, **kws):
        """The calling thread stops at the line that called breakpoint(),
        unless it is a thread that is not debugged."""
        if not self.started:
            return None
        thread = eventhooks.CPerThread.GetPerThread()
        if thread.GetDebugPolicy() == 0:
            return None
        self._stop(thread, 'breakpoint', sys._getframe(1))
        return None

    def _end_step(self):
        """The calling thread runs on without a step request."""
        thread = eventhooks.CPerThread.GetPerThread()
        if thread.fStopAtNextLine:
            thread.fStopAtNextLine = False
            thread.fCallSecondCallbackForEveryLine = False
            self._set_stepping(-1)

    # ---- second-level callbacks ----------------------------------------------------------

    def _thread_name(self, rec):
        t = threading._active.get(rec.fThreadId)
        return t.name if t is not None else None

    def _on_start(self, code, offset):
        rec = eventhooks.CPerCodeObject.GetPerCodeObject(code)
        if rec.fAnyBp is None:
            self._settle_code_record(rec, code)
        return None

    def _on_return(self, code, offset, retval):
        return None

    def _on_jump(self, code, offset, target):
        """A jump back to an instruction of the same line (a loop written on
        one line) enters that line again: a line event, as a trace function
        gets one; no line event comes for it. Other jumps are left alone
        (the line event at the target does the work)."""
        if target > offset:
            return _mon.DISABLE
        line = _line_at(code, target)
        if line is None or line != _line_at(code, offset):
            return _mon.DISABLE
        return self._on_line(code, line)

    def _on_line(self, code, lineno):
        thread = eventhooks.CPerThread.GetPerThread()
        # A step that stops on a breakpoint's line stops there for the
        # breakpoint too: its hit counts and a temporary one is used up.
        hit, frame = self._breakpoint_hit(code, lineno)
        if thread.fStopAtNextLine:
            return self._stop(thread, 'step')
        if not hit:
            return None
        return self._stop(thread, 'breakpoint', frame)

    def _breakpoint_hit(self, code, lineno):
        """(True, frame to stop in) when a breakpoint at this line of the
        code stops the program (its hit counted, a temporary one cleared),
        else (False, None)."""
        rec = eventhooks.CPerCodeObject.GetPerCodeObject(code)
        if rec.fCanonicalPathname is None:
            return False, None
        per_file = eventhooks.CPerFile.GetPerFile(rec.fCanonicalPathname, False)
        bp = per_file.fBpSetByLineno.get(lineno) if per_file is not None else None
        if bp is None:
            return False, None
        frame = eventhooks.GetNonInternalFrame()
        if bp.condition is not None and frame is not None:
            try:
                if not eval(bp.condition, frame.f_globals, frame.f_locals):
                    return False, None
            except BaseException as e:
                # A failing condition stops, so the user sees it.  Ctrl-C, or
                # an exit that the program's own signal handler raised while
                # the condition ran, is the program's: the breakpoint stops
                # as for a failure and the program gets it at the thread's
                # next line, as at a stop (let through from here, the first
                # level would write it out at every hit and the breakpoint
                # would never stop).
                if not isinstance(e, Exception):
                    tb = _signal_handler_traceback(_exc_info()[2])
                    if tb is not None or isinstance(e, KeyboardInterrupt):
                        # eval of a text takes a KeyboardInterrupt that ends
                        # it for one that ends the program (the process then
                        # leaves by SIGINT once the program is done), while
                        # the program gets it here and may handle it.
                        # Another run through it forgets that.
                        eval('None', {})
                        self._raise_at_next_line(e.with_traceback(tb))
        bp.hits += 1
        if bp.temporary:
            self.clear_break(rec.fCanonicalPathname, lineno)
        return True, frame

    # ---- stopping and stepping -------------------------------------------------------------

    def _stop(self, thread, reason, frame=None):
        if frame is None:
            frame = eventhooks.GetNonInternalFrame()
        was_stepping = bool(thread.fStopAtNextLine)
        thread.fStopAtNextLine = False
        self.stops += 1
        run = self._runs
        try:
            action = self.stop_handler(self, frame, reason, thread)
        except BaseException as e:
            tb = _signal_handler_traceback(_exc_info()[2])
            if tb is None and not isinstance(e, KeyboardInterrupt):
                raise
            # Ctrl-C, or what the program's own signal handler raised: it is
            # raised in the program at the thread's next line, as the
            # interpreter would have raised it there (the first level keeps
            # whatever a callback raises from the program), its traceback
            # taken from the signal handler on.
            self._raise_at_next_line(e.with_traceback(tb))
            action = kContinue
        if not self.started or run != self._runs:
            # the session stopped meanwhile, and with it the thread's step
            return None
        if action == kStep:
            thread.fStopAtNextLine = True
            thread.fCallSecondCallbackForEveryLine = True
            if not was_stepping:
                self._set_stepping(+1)
        elif was_stepping:
            thread.fCallSecondCallbackForEveryLine = False
            self._set_stepping(-1)
        return None

    def _raise_at_next_line(self, exc):
        """Line events reach `_line_raising` first, in every code, until the
        calling thread's next line of the program has raised `exc`."""
        with self._lock:
            if not self.started or _mon.events.LINE not in self.callbacks:
                return
            first = not self._pending
            self._pending[_get_ident()] = exc
            if first:
                _mon.register_callback(self.tool_id, _mon.events.LINE, self._line_raising)
                self._set_stepping(+1)

    def _line_raising(self, code, lineno):
        exc = self._pending.get(_get_ident())
        if exc is None or code.co_filename in _OWN_FILES:
            return self.callbacks[_mon.events.LINE].Callback(code, lineno)
        with self._lock:
            del self._pending[_get_ident()]
            if not self._pending:
                _mon.register_callback(self.tool_id, _mon.events.LINE, self.callbacks[_mon.events.LINE].Callback)
                self._set_stepping(-1)
        raise exc

    def _set_stepping(self, delta):
        with self._lock:
            self._stepping += delta
            if not self.started:
                return
            self._apply_global_events()

    def _apply_global_events(self):
        """Globally, events are monitored only while a thread steps."""
        if self._stepping > 0:
            _mon.set_events(self.tool_id, _base_events() | _mon.events.LINE | _mon.events.JUMP)
        else:
            _mon.set_events(self.tool_id, _mon.events.NO_EVENTS)
