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

import os
import sys
import threading
import types

try:
    import builtins as _builtins
except ImportError:  # Python 2
    import __builtin__ as _builtins

import stepwatch

_HERE = os.path.abspath(__file__)
if _HERE.endswith(('.pyc', '.pyo')):
    _HERE = _HERE[:-1]

# The interpreter's own import function, kept before any hook replaces it.
_DEFAULT_IMPORT = _builtins.__import__

COMMANDS = ('step_into', 'step_over', 'step_out', 'continue', 'stop', 'step_over_line')


class Stop(object):
    """One stop of a debugged thread."""

    def __init__(self, event, frame, arg=None):
        self.event = event
        self.frame = frame
        self.arg = arg
        self.filename = stepwatch.get_frame_file(frame)
        self.lineno = frame.f_lineno
        self.name = frame.f_code.co_name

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

    # ---- set-up -------------------------------------------------------------------------

    def internal_files(self):
        return {_HERE: 1}

    def init(self):
        stepwatch.init(self.idle_period, self.exception_mode, self._install_thread_hooks, self._checksum,
                       self._idle, self._line, self._return, self._exception, self._quit, None,
                       _DEFAULT_IMPORT, self.internal_files())

    def start(self):
        self.init()
        sys._vorn_debugger = DebuggerHook(self)
        for b in self.breaks:
            cond = b[2] if len(b) > 2 else None
            stepwatch.set_break(os.path.abspath(b[0]), '', int(b[1]), 1, 0, cond, 0)
        if self.stop_at is not None:
            # run to the line: a temporary breakpoint
            stepwatch.set_break(os.path.abspath(self.stop_at[0]), '', int(self.stop_at[1]), 1, 1, None, 0)
        stepwatch.start_trace()
        self.started = True

    def stop_tracing(self):
        if self.started:
            stepwatch.stop_trace()
            self.started = False

    # ---- callbacks ------------------------------------------------------------------------

    def _install_thread_hooks(self, flag):
        threading.settrace(stepwatch.bootstrap_new_thread if flag else None)

    def _checksum(self, filename):
        return None

    def _idle(self):
        self.idle_calls += 1
        if self.user_idle_cb is not None:
            self.user_idle_cb(self)

    def _quit(self):
        self.quit_calls += 1

    def _line(self, frame):
        self._stopped(Stop('line', frame))

    def _return(self, frame, value):
        self._stopped(Stop('return', frame, value))

    def _exception(self, frame, exc_info):
        self._stopped(Stop('exception', frame, exc_info))

    def _is_own(self, stop):
        return stop.filename == _HERE or stop.frame.f_code.co_filename in (_HERE, __file__)

    def _stopped(self, stop):
        if self._is_own(stop):
            # the server's own frames are stepped through
            stepwatch.step_into()
            return
        self.stops.append(stop)
        if self.out is not None:
            print('stopped at %s [%s]' % (stop.where(), stop.event), file=self.out)
        if self.max_stops is not None and len(self.stops) >= self.max_stops:
            stepwatch.clear_all_breaks()
            command = 'continue'
        elif self.controller is not None:
            command = self.controller(self, stop)
        elif self.commands:
            command = self.commands.pop(0)
        else:
            command = 'continue'
        try:
            self.apply(command)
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

    def run_script(self, path, argv=()):
        path = os.path.abspath(path)
        self.script = path
        with open(path) as f:
            source = f.read()
        code = compile(source, path, 'exec')
        # the script runs as the __main__ module, as it would on its own
        main_module = types.ModuleType('__main__')
        main_module.__file__ = path
        main_module.__builtins__ = _builtins
        globs = main_module.__dict__
        old_main = sys.modules.get('__main__')
        sys.modules['__main__'] = main_module
        old_argv = sys.argv
        sys.argv = [path] + list(argv)
        sys.path.insert(0, os.path.dirname(path))
        try:
            if not self.started:
                self.start()
            exec(code, globs)
        finally:
            sys.argv = old_argv
            if old_main is not None:
                sys.modules['__main__'] = old_main
            self.stop_tracing()
        return globs


_MAX_LINE = 2 ** 31 - 1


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
    hub = DebugHub(commands=commands, stop_at=stop_at, out=sys.stdout, breaks=breaks, max_stops=max_stops)
    try:
        hub.run_script(argv[0], argv[1:])
    except SystemExit:
        pass
    if (stop_at is not None or breaks) and not hub.stops:
        print('never stopped')
        return 1
    return 0
