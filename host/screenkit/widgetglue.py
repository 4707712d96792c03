"""The host's main loop: idle calls, timers and callback adapters.

One loop per process (`GetMainLoop()`); the module functions act on it.
Sources are idle calls (run whenever the loop is idle) and timers (run once
their interval has passed). Each iteration dispatches the ready sources of
the most urgent priority (lower numbers first; timers default to
PRIORITY_DEFAULT, idle calls to PRIORITY_DEFAULT_IDLE). A callback that
returns a true value stays registered (a timer is rearmed); one that returns
a false value (None included) or raises is removed. An exception leaving a
callback is handed to the loop's exception reporter, which prints it.

Nothing runs by itself: the host's driver (or a test) pumps the loop with
`pump`, `iteration`, `run_for` or `run_until`. Registering and removing are
thread safe; dispatching happens on the thread that pumps.
"""

import gc
import heapq
import itertools
import sys
import threading
import time
import traceback
import weakref

PRIORITY_HIGH = -100
PRIORITY_DEFAULT = 0
PRIORITY_HIGH_IDLE = 100
PRIORITY_DEFAULT_IDLE = 200
PRIORITY_LOW_IDLE = 300

# While the loop runs, the cyclic garbage collector never runs inside a
# callback (a collection over a large heap takes tens of milliseconds, which
# would overrun an idle call's time slice); the loop collects between
# callbacks instead, once this many container objects were made since the
# last collection (the interpreter's own default is 700: collecting less
# often costs less, as most young objects are gone by then), and before it
# waits for a timer or a source, once the interpreter's own threshold is
# passed. Older generations are collected as the interpreter would:
# generation 1 after more than threshold-1 young collections, generation 2
# after more than threshold-2 collections of generation 1.
kYoungObjectsPerCollection = 10000


class NoArgCallback(object):
    """Wraps a callable so that it is called without arguments, whatever a
    signal or the loop passes."""

    __slots__ = ('fCallable',)

    def __init__(self, callable_):
        if not callable(callable_):
            raise TypeError('NoArgCallback needs a callable, got %s' % type(callable_).__name__)
        self.fCallable = callable_

    def __call__(self, *args, **kwargs):
        return self.fCallable()

    def __eq__(self, other):
        return isinstance(other, NoArgCallback) and self.fCallable == other.fCallable

    def __ne__(self, other):
        return not self.__eq__(other)

    def __hash__(self):
        return hash(self.fCallable)

    def __repr__(self):
        return 'NoArgCallback(%r)' % (self.fCallable,)


class NoObjCallback(object):
    """Wraps a callable so that the first argument a signal passes (the
    emitting object) is dropped and the rest is passed on."""

    __slots__ = ('fCallable',)

    def __init__(self, callable_):
        if not callable(callable_):
            raise TypeError('NoObjCallback needs a callable, got %s' % type(callable_).__name__)
        self.fCallable = callable_

    def __call__(self, obj, *args, **kwargs):
        return self.fCallable(*args, **kwargs)

    def __eq__(self, other):
        return isinstance(other, NoObjCallback) and self.fCallable == other.fCallable

    def __ne__(self, other):
        return not self.__eq__(other)

    def __hash__(self):
        return hash(self.fCallable)

    def __repr__(self):
        return 'NoObjCallback(%r)' % (self.fCallable,)


def _PrintException(exc_type, exc_value, exc_tb):
    sys.stderr.write('Exception in main-loop callback:\n')
    traceback.print_exception(exc_type, exc_value, exc_tb, file=sys.stderr)


class _CSource(object):
    __slots__ = ('fId', 'fPriority', 'fCallback', 'fArgs', 'fInterval', 'fOwner', 'fOwnerIsWeak',
                 'fRemoved', 'fOrder')

    def OwnerGone(self):
        owner = self.fOwner
        if owner is None:
            return False
        if self.fOwnerIsWeak:
            owner = owner()
            if owner is None:
                return True
        destroyed = getattr(owner, 'destroyed', None)
        return callable(destroyed) and bool(destroyed())


class _CGcHold(object):
    """Holds the automatic cyclic garbage collector off while the loop runs
    (nested uses included); the loop then collects between callbacks. When
    the process turned the collector off itself, it stays off and the loop
    collects nothing."""

    def __init__(self):
        self._fDepth = 0
        self.fHolding = False

    def __enter__(self):
        if self._fDepth == 0:
            self.fHolding = gc.isenabled()
            if self.fHolding:
                gc.disable()
        self._fDepth += 1
        return self

    def __exit__(self, *exc):
        self._fDepth -= 1
        if self._fDepth == 0 and self.fHolding:
            self.fHolding = False
            gc.enable()
        return False


class _CDispatching(threading.local):
    """Per thread: the lists of functions to call at the end of each
    dispatch in progress (None before the thread's first dispatch); a class
    default, as asking a thread-local object for a missing attribute raises
    and catches an AttributeError."""
    ends = None


class CMainLoop(object):
    """A small main loop of idle calls and timers."""

    def __init__(self, clock=time.monotonic):
        self._fClock = clock
        # Held through the lock itself (a condition's with-statement is a
        # Python call more); waking the loop is needed only while it waits.
        self._fMutex = threading.RLock()
        self._fLock = threading.Condition(self._fMutex)
        self._fWaiting = 0
        self._fSources = {}       # id -> _CSource
        self._fIdle = {}          # priority -> {id: _CSource} in registration order
        self._fTimers = []        # heap of (due, order, source)
        self._fIds = itertools.count(1)
        self._fOrder = itertools.count()
        self._fReporter = _PrintException
        # Per thread: functions to call when the callback now being
        # dispatched returns, one list per dispatch in progress (callbacks
        # may pump the loop).
        self._fDispatching = _CDispatching()
        self._fGcHold = _CGcHold()

    # -- registration ---------------------------------------------------

    def _NewSource(self, callback, args, priority, interval, owner):
        if not callable(callback):
            raise TypeError('callback must be callable, got %s' % type(callback).__name__)
        if not isinstance(priority, int):
            raise TypeError('priority must be an int, got %s' % type(priority).__name__)
        src = _CSource()
        src.fId = next(self._fIds)
        src.fPriority = priority
        src.fCallback = callback
        src.fArgs = tuple(args)
        src.fInterval = interval
        src.fRemoved = False
        src.fOrder = 0
        src.fOwnerIsWeak = False
        src.fOwner = None
        if owner is not None:
            try:
                src.fOwner = weakref.ref(owner)
                src.fOwnerIsWeak = True
            except TypeError:
                src.fOwner = owner
        return src

    def IdleAdd(self, callback, args=(), priority=PRIORITY_DEFAULT_IDLE, owner=None):
        src = self._NewSource(callback, args, priority, None, owner)
        with self._fMutex:
            self._fSources[src.fId] = src
            self._fIdle.setdefault(priority, {})[src.fId] = src
            if self._fWaiting:
                self._fLock.notify_all()
        return src.fId

    def TimeoutAdd(self, interval_ms, callback, args=(), priority=PRIORITY_DEFAULT, owner=None):
        if not isinstance(interval_ms, (int, float)) or isinstance(interval_ms, bool):
            raise TypeError('interval must be a number of milliseconds')
        if interval_ms < 0:
            raise ValueError('interval must not be negative')
        src = self._NewSource(callback, args, priority, interval_ms / 1000.0, owner)
        with self._fMutex:
            self._fSources[src.fId] = src
            src.fOrder = next(self._fOrder)
            heapq.heappush(self._fTimers, (self._fClock() + src.fInterval, src.fOrder, src))
            if self._fWaiting:
                self._fLock.notify_all()
        return src.fId

    def _Arm(self, src, now):
        src.fOrder = next(self._fOrder)
        heapq.heappush(self._fTimers, (now + src.fInterval, src.fOrder, src))

    def Remove(self, source_id):
        """Cancels a source; False when it is not (or no longer) registered."""
        with self._fMutex:
            src = self._fSources.pop(source_id, None)
            if src is None:
                return False
            self._Forget(src)
            return True

    def _Forget(self, src):
        src.fRemoved = True
        self._fSources.pop(src.fId, None)
        if src.fInterval is not None:
            # A timer removed right after it was added (most are) is the
            # heap's last entry: it goes at once instead of waiting to be
            # dropped as stale when it reaches the top.
            timers = self._fTimers
            if timers and timers[-1][2] is src:
                timers.pop()
        else:
            bucket = self._fIdle.get(src.fPriority)
            if bucket is not None:
                bucket.pop(src.fId, None)
                if not bucket:
                    del self._fIdle[src.fPriority]

    def IsRegistered(self, source_id):
        return source_id in self._fSources

    def Clear(self):
        """Cancels every source."""
        with self._fMutex:
            for src in list(self._fSources.values()):
                src.fRemoved = True
            self._fSources.clear()
            self._fIdle.clear()
            self._fTimers = []

    def SetExceptionReporter(self, reporter):
        """Sets the function called with (type, value, traceback) when a
        callback raises; returns the previous one. None restores printing."""
        old = self._fReporter
        self._fReporter = reporter if reporter is not None else _PrintException
        return old

    # -- dispatching ----------------------------------------------------

    def _DropStaleTimers(self):
        timers = self._fTimers
        while timers and (timers[0][2].fRemoved or timers[0][1] != timers[0][2].fOrder):
            heapq.heappop(timers)

    def _Ready(self, now):
        """The sources to dispatch now (most urgent priority), under the lock."""
        self._DropStaleTimers()
        best = min(self._fIdle) if self._fIdle else None
        timers = self._fTimers
        due = []
        # Due timers sorted by due time; all of them are candidates.
        while timers and timers[0][0] <= now:
            entry = heapq.heappop(timers)
            src = entry[2]
            if src.fRemoved or entry[1] != src.fOrder:
                continue
            due.append(entry)
        if due:
            tbest = min(e[2].fPriority for e in due)
            if best is None or tbest < best:
                best = tbest
        if best is None:
            return []
        ready = []
        for entry in due:
            if entry[2].fPriority == best:
                ready.append(entry[2])
            else:
                heapq.heappush(timers, entry)  # stays due for a later iteration
        bucket = self._fIdle.get(best)
        if bucket:
            ready.extend(bucket.values())
        return ready

    def CallAtDispatchEnd(self, fn):
        """Calls `fn()` once, when the callback the loop is dispatching on
        this thread returns. False (and `fn` is not kept) when no callback
        is being dispatched on this thread."""
        stack = self._fDispatching.ends
        if not stack:
            return False
        stack[-1].append(fn)
        return True

    def Dispatching(self):
        """True while the loop dispatches a callback on this thread."""
        return bool(self._fDispatching.ends)

    def _RunDispatchEnds(self, ends):
        for fn in ends:
            try:
                fn()
            except Exception:
                self._fReporter(*sys.exc_info())

    def _Dispatch(self, src, now):
        if src.fRemoved:
            return False
        if src.OwnerGone():
            with self._fMutex:
                self._Forget(src)
            return False
        ends = []
        stack = self._fDispatching.ends
        if stack is None:
            stack = self._fDispatching.ends = []
        stack.append(ends)
        try:
            keep = src.fCallback(*src.fArgs)
        except Exception:
            keep = False
            self._fReporter(*sys.exc_info())
        finally:
            stack.pop()
            if ends:
                self._RunDispatchEnds(ends)
        with self._fMutex:
            if src.fRemoved:
                return True
            if keep:
                if src.fInterval is not None:
                    self._Arm(src, now)
            else:
                self._Forget(src)
        return True

    def Pending(self):
        """True when an idle call is registered or a timer is due."""
        with self._fMutex:
            if self._fIdle:
                return True
            self._DropStaleTimers()
            return bool(self._fTimers) and self._fTimers[0][0] <= self._fClock()

    def NextTimeout(self):
        """Seconds until the next timer is due (0 when one is due, None when
        there is no timer)."""
        with self._fMutex:
            self._DropStaleTimers()
            if not self._fTimers:
                return None
            return max(0.0, self._fTimers[0][0] - self._fClock())

    def Iteration(self, block=False, max_wait=None):
        """Runs one iteration; returns True when something was dispatched.

        With `block`, waits (at most `max_wait` seconds, forever when None)
        until a source is ready.
        """
        deadline = None if max_wait is None else self._fClock() + max_wait
        with self._fMutex:
            while True:
                now = self._fClock()
                ready = self._Ready(now)
                if ready or not block:
                    break
                wait = self.NextTimeout()
                if deadline is not None:
                    left = deadline - now
                    if left <= 0:
                        return False
                    wait = left if wait is None else min(wait, left)
                if self._fGcHold.fHolding:
                    # Nothing to do for now: time to collect what the
                    # interpreter would have collected by itself.
                    self._Collect(gc.get_threshold()[0])
                self._fWaiting += 1
                try:
                    self._fLock.wait(wait)
                finally:
                    self._fWaiting -= 1
        if not ready:
            return False
        with self._fGcHold:
            collect = self._fGcHold.fHolding
            for src in ready:
                self._Dispatch(src, now)
                if collect:
                    self._Collect(kYoungObjectsPerCollection)
        return True

    @staticmethod
    def _Collect(young_limit):
        """Collects once `young_limit` container objects were made since the
        last collection; the generation as the interpreter would choose it."""
        young, young_collections, middle_collections = gc.get_count()
        if young < young_limit:
            return
        _t0, t1, t2 = gc.get_threshold()
        if middle_collections > t2:
            gc.collect(2)
        elif young_collections > t1:
            gc.collect(1)
        else:
            gc.collect(0)

    def Pump(self, max_iterations=10000):
        """Dispatches until nothing is ready (or `max_iterations` iterations
        ran); returns the number of iterations that dispatched something."""
        count = 0
        with self._fGcHold:
            while count < max_iterations and self.Iteration():
                count += 1
        return count

    def RunFor(self, seconds):
        """Runs the loop for about `seconds`, waiting for timers between."""
        end = self._fClock() + seconds
        with self._fGcHold:
            while True:
                left = end - self._fClock()
                if left <= 0:
                    return
                self.Iteration(block=True, max_wait=left)

    def RunUntil(self, predicate, timeout=5.0):
        """Runs the loop until `predicate()` is true; returns its last value
        (false when `timeout` seconds passed first)."""
        end = self._fClock() + timeout
        with self._fGcHold:
            while True:
                value = predicate()
                if value:
                    return value
                left = end - self._fClock()
                if left <= 0:
                    return value
                self.Iteration(block=True, max_wait=min(left, 0.05))


_gMainLoop = CMainLoop()


def GetMainLoop():
    return _gMainLoop


def _Priority(fname, kwargs, default):
    """The one keyword argument (priority) of the module's add functions."""
    priority = kwargs.pop('priority', default)
    if kwargs:
        raise TypeError('%s() got an unexpected keyword argument %r' % (fname, next(iter(kwargs))))
    return priority


def idle_add(callback, *args, **kwargs):
    """idle_add(callback, *args, priority=PRIORITY_DEFAULT_IDLE) -> id"""
    priority = _Priority('idle_add', kwargs, PRIORITY_DEFAULT_IDLE)
    return _gMainLoop.IdleAdd(callback, args, priority)


def idle_add_while_alive(callback, owner, *args, **kwargs):
    """As idle_add, but never called once `owner` is destroyed or gone."""
    priority = _Priority('idle_add_while_alive', kwargs, PRIORITY_DEFAULT_IDLE)
    return _gMainLoop.IdleAdd(callback, args, priority, owner)


def idle_remove(source_id):
    """Cancels an idle call; False when it is not registered (any more)."""
    return _gMainLoop.Remove(source_id)


def timeout_add(interval_ms, callback, *args, **kwargs):
    """timeout_add(interval_ms, callback, *args, priority=PRIORITY_DEFAULT) -> id"""
    priority = _Priority('timeout_add', kwargs, PRIORITY_DEFAULT) if kwargs else PRIORITY_DEFAULT
    return _gMainLoop.TimeoutAdd(interval_ms, callback, args, priority)


def timeout_add_while_alive(interval_ms, callback, owner, *args, **kwargs):
    """As timeout_add, but never called once `owner` is destroyed or gone."""
    priority = _Priority('timeout_add_while_alive', kwargs, PRIORITY_DEFAULT)
    return _gMainLoop.TimeoutAdd(interval_ms, callback, args, priority, owner)


# Cancels a timer; False when it is not registered (any more). The loop's
# own method (no call in between: timers are added and removed per file).
timeout_remove = _gMainLoop.Remove


def pending():
    return _gMainLoop.Pending()


def iteration(block=False, max_wait=None):
    return _gMainLoop.Iteration(block, max_wait)


def pump(max_iterations=10000):
    return _gMainLoop.Pump(max_iterations)


def run_for(seconds):
    _gMainLoop.RunFor(seconds)


def run_until(predicate, timeout=5.0):
    return _gMainLoop.RunUntil(predicate, timeout)


# The loop's own method (asked on every database write and file time).
call_at_dispatch_end = _gMainLoop.CallAtDispatchEnd
dispatching = _gMainLoop.Dispatching


def set_exception_reporter(reporter):
    return _gMainLoop.SetExceptionReporter(reporter)


def clear():
    _gMainLoop.Clear()
