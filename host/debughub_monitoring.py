"""Monitoring-driven part of the debugger server, for interpreters that have
`sys.monitoring` (3.12 and later).

The native module `eventhooks` supplies the first-level callbacks: one
`CInitialCallback` per monitored event, registered with `sys.monitoring`,
which filters events natively from the per-code-object and per-thread
records and calls this server's second-level callbacks only for events that
can matter.  This module keeps the breakpoints in the per-file records
(`CPerFile.fBpSetByLineno`), settles each code object's `fAnyBp` the first
time it starts, turns line events on only for code that has breakpoints (or
while a thread steps), and stops the debugged thread by calling the stop
handler given by the rest of the server.

Usage:

    session = MonitoringSession(stop_handler)
    session.set_break('/path/to/file.py', 12)
    session.start()
    ... run the debugged program ...
    session.stop()

`stop_handler(session, frame, reason, thread_record)` runs in the stopped
thread (reason is 'breakpoint' or 'step') and returns 'continue' or 'step'.
"""
import os
import sys
import threading

import eventhooks

_mon = getattr(sys, 'monitoring', None)

kContinue = 'continue'
kStep = 'step'


def available():
    """True when this interpreter can be debugged through this module."""
    return _mon is not None


def _base_events():
    """The events monitored globally whenever a session runs."""
    ev = _mon.events
    return ev.PY_START | ev.PY_RESUME | ev.PY_RETURN | ev.PY_YIELD


def _code_lines(code):
    """The set of line numbers that the code object's own instructions have."""
    lines = set()
    for _start, _end, line in code.co_lines():
        if line is not None:
            lines.add(line)
    return lines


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
        self._lock = threading.RLock()
        self.stops = 0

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
        return eventhooks.get_canonical_pathname(os.path.abspath(filename))

    def set_break(self, filename, lineno, condition=None, temporary=False):
        """Set a breakpoint; returns it.  Code of the file that already has a
        record is re-examined at once, so code already running stops too."""
        canonical = self.canonical(filename)
        per_file = eventhooks.CPerFile.GetPerFile(canonical)
        bp = Breakpoint(canonical, lineno, condition, temporary)
        per_file.fBpSetByLineno[lineno] = bp
        for rec in list(per_file.fKnownPerCodeObjects):
            self._settle_code_record(rec)
        return bp

    def clear_break(self, filename, lineno):
        canonical = self.canonical(filename)
        per_file = eventhooks.CPerFile.GetPerFile(canonical, False)
        if per_file is None or per_file.fBpSetByLineno.pop(lineno, None) is None:
            return False
        for rec in list(per_file.fKnownPerCodeObjects):
            self._settle_code_record(rec)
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
            events = _mon.events.LINE if any_bp else _mon.events.NO_EVENTS
            _mon.set_local_events(self.tool_id, code, events)

    # ---- start and stop ---------------------------------------------------------------

    def start(self):
        with self._lock:
            if self.started:
                return
            _mon.use_tool_id(self.tool_id, self.tool_name)
            eventhooks.SetInternalPathnameDict(self.internal_pathnames())
            if self.debug_policy is not None:
                eventhooks.CPerThread.SetDebugPolicyCallback(self.debug_policy)
            eventhooks.CPerThread.SetGetThreadNameCallback(self._thread_name)
            ev = _mon.events
            seconds = {
                ev.PY_START: self._on_start,
                ev.PY_RESUME: self._on_start,
                ev.PY_RETURN: self._on_return,
                ev.PY_YIELD: self._on_return,
                ev.LINE: self._on_line,
            }
            for event, second in seconds.items():
                cb = eventhooks.CInitialCallback(event, second, 1)
                self.callbacks[event] = cb
                _mon.register_callback(self.tool_id, event, cb.Callback)
            self.started = True
            _mon.set_events(self.tool_id, _base_events())
            # Code that already has a record keeps it: settle it for the
            # breakpoints known now.
            for per_file in eventhooks.CPerFile.GetAllPerFiles():
                for rec in list(per_file.fKnownPerCodeObjects):
                    self._settle_code_record(rec)

    def stop(self):
        with self._lock:
            if not self.started:
                return
            self.started = False
            _mon.set_events(self.tool_id, _mon.events.NO_EVENTS)
            for event in self.callbacks:
                _mon.register_callback(self.tool_id, event, None)
            self.callbacks.clear()
            clear = getattr(_mon, 'clear_tool_id', None)   # 3.13: also drops local events
            if clear is not None:
                clear(self.tool_id)
            _mon.free_tool_id(self.tool_id)

    def run_file(self, path, argv=None):
        """Run a script under the session, as `__main__`-like module
        `__debugged__`; returns its globals."""
        path = os.path.abspath(path)
        with open(path, 'rb') as f:
            source = f.read()
        code = compile(source, path, 'exec')
        globs = {'__name__': '__main__', '__file__': path, '__builtins__': __builtins__}
        old_argv = sys.argv
        sys.argv = [path] + list(argv or [])
        self.start()
        try:
            exec(code, globs)
        finally:
            self.stop()
            sys.argv = old_argv
        return globs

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

    def _on_line(self, code, lineno):
        thread = eventhooks.CPerThread.GetPerThread()
        if thread.fStopAtNextLine:
            return self._stop(thread, 'step')
        rec = eventhooks.CPerCodeObject.GetPerCodeObject(code)
        if rec.fCanonicalPathname is None:
            return None
        per_file = eventhooks.CPerFile.GetPerFile(rec.fCanonicalPathname, False)
        bp = per_file.fBpSetByLineno.get(lineno) if per_file is not None else None
        if bp is None:
            return None
        frame = eventhooks.GetNonInternalFrame()
        if bp.condition is not None and frame is not None:
            try:
                if not eval(bp.condition, frame.f_globals, frame.f_locals):
                    return None
            except Exception:
                pass  # a failing condition stops, so the user sees it
        bp.hits += 1
        if bp.temporary:
            self.clear_break(rec.fCanonicalPathname, lineno)
        return self._stop(thread, 'breakpoint', frame)

    # ---- stopping and stepping -------------------------------------------------------------

    def _stop(self, thread, reason, frame=None):
        if frame is None:
            frame = eventhooks.GetNonInternalFrame()
        was_stepping = bool(thread.fStopAtNextLine)
        thread.fStopAtNextLine = False
        self.stops += 1
        action = self.stop_handler(self, frame, reason, thread)
        if action == kStep:
            thread.fStopAtNextLine = True
            thread.fCallSecondCallbackForEveryLine = True
            if not was_stepping:
                self._set_stepping(+1)
        elif was_stepping:
            thread.fCallSecondCallbackForEveryLine = False
            self._set_stepping(-1)
        return None

    def _set_stepping(self, delta):
        with self._lock:
            self._stepping += delta
            if not self.started:
                return
            line = _mon.events.LINE if self._stepping > 0 else 0
            _mon.set_events(self.tool_id, _base_events() | line)
