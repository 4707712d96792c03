"""The Python host modules: locations, type tests, the singleton registry and
the main loop."""

import gc
import pickle
import sys
import threading
import time

import pytest

from vornbase import location, pyutils
import vornbase
import singleton
import vornbase.singleton as vsingleton
from screenkit import widgetglue
from vornbase import destroyable


# --- locations -------------------------------------------------------------------

def test_location_from_url_round_trip():
    loc = location.CreateFromUrl('file:/home/a/b.py')
    assert loc.fUrl == 'file:/home/a/b.py' and str(loc) == loc.fUrl
    assert isinstance(loc, location.CResourceLocation) and isinstance(loc, location.CLocalFileLocation)
    assert loc.fPathname == '/home/a/b.py'
    assert location.CreateFromUrl(b'file:/home/a/b.py') is loc  # the live location is shared
    other = location.CreateFromUrl('https://example.invalid/x.py')
    assert type(other) is location.CResourceLocation and other.fScheme == 'https'
    assert not other.DoesResourceExist()
    assert pickle.loads(pickle.dumps(loc)) is loc


def test_location_equality_order_hash():
    a1 = location.CResourceLocation('file:/a')
    a2 = location.CResourceLocation('file:/a')
    b = location.CResourceLocation('file:/b')
    assert a1 == a2 and a1 is not a2 and hash(a1) == hash(a2)
    assert a1 != b and a1 < b <= b and b > a1 >= a2
    assert sorted([b, a1]) == [a1, b]
    assert {a1: 1}[a2] == 1
    assert a1 != 'file:/a' and not (a1 == None)  # noqa: E711
    with pytest.raises(TypeError):
        a1 < 'file:/b'


def test_location_bad_urls():
    with pytest.raises(TypeError):
        location.CreateFromUrl(None)
    with pytest.raises(ValueError):
        location.CResourceLocation('')


def test_local_file_locations(tmp_path):
    path = tmp_path / 'mod.py'
    loc = location.CreateFromName(str(path))
    assert loc.fUrl == 'file:' + str(path)
    assert not loc.DoesResourceExist()
    path.write_text('x = 1\n')
    assert loc.DoesResourceExist()
    assert not location.IsAsyncInspectLocation(loc)
    assert location.IsLocalFileLocation(loc)


def test_locations_are_released():
    import weakref
    loc = location.CreateFromUrl('file:/tmp/released-location')
    ref = weakref.ref(loc)
    del loc
    gc.collect()
    assert ref() is None


# --- type tests ------------------------------------------------------------------

@pytest.mark.parametrize('value, is_base, is_int', [
    ('text', True, False),
    (b'bytes', True, False),
    (None, False, False),
    (3, False, True),
    (True, False, True),
    (2.5, False, False),
    (bytearray(b'x'), False, False),
])
def test_pyutils_type_tests(value, is_base, is_int):
    assert pyutils.isbasestring(value) is is_base
    assert pyutils.isinteger(value) is is_int


def test_pyutils_names():
    assert pyutils.long is int and pyutils.unicode is str
    assert isinstance(10 ** 30, pyutils.long)
    assert pyutils.isnumber(1.5) and not pyutils.isnumber('1')
    assert pyutils.AsText(b'\xc3\xa9') == '\xe9'
    with pytest.raises(TypeError):
        pyutils.AsText(1)


# --- singleton registry ------------------------------------------------------------

def test_one_registry_under_both_names():
    reg = singleton.GetSingletons()
    assert vsingleton.GetSingletons() is reg
    assert isinstance(reg, destroyable.CDestroyable)
    assert reg.fAnalysisMgr is None or reg.fAnalysisMgr is not None  # member exists
    assert vornbase.singleton is vsingleton


def test_registry_changed_signal():
    reg = singleton.ResetSingletons()
    calls = []
    owner = type('COwner', (destroyable.CDestroyable,), {})()
    reg.connect_while_alive('changed', widgetglue.NoArgCallback(lambda: calls.append('no-args')), owner)
    reg.connect('changed', lambda *args: calls.append(args))
    manager = object()
    reg.fAnalysisMgr = manager
    vsingleton.SetSingleton('fPrefs', 'prefs')
    assert singleton.GetSingletons().fAnalysisMgr is manager
    assert calls == ['no-args', (reg, 'fAnalysisMgr'), 'no-args', (reg, 'fPrefs')]
    new = vsingleton.ResetSingletons()
    assert new is not reg and reg.destroyed() and new.fAnalysisMgr is None


# --- main loop -------------------------------------------------------------------

@pytest.fixture
def loop():
    widgetglue.clear()
    errors = []
    old = widgetglue.set_exception_reporter(lambda t, v, tb: errors.append(v))
    loop = widgetglue.GetMainLoop()
    loop.errors = errors
    yield loop
    widgetglue.set_exception_reporter(old)
    widgetglue.clear()


def test_idle_priorities_and_repeats(loop):
    order = []
    widgetglue.idle_add(order.append, 'low', priority=widgetglue.PRIORITY_LOW_IDLE)
    widgetglue.idle_add(order.append, 'default')
    widgetglue.idle_add(order.append, 'default-2')
    count = [0]

    def repeat():
        count[0] += 1
        order.append('high-%d' % count[0])
        return count[0] < 3  # true keeps it registered

    widgetglue.idle_add(repeat, priority=widgetglue.PRIORITY_HIGH_IDLE)
    assert widgetglue.pending()
    widgetglue.pump()
    assert order == ['high-1', 'high-2', 'high-3', 'default', 'default-2', 'low']
    assert not widgetglue.pending()


def test_idle_remove(loop):
    called = []
    tag = widgetglue.idle_add(lambda: called.append(1))
    assert tag is not None
    assert widgetglue.idle_remove(tag) is True
    assert widgetglue.idle_remove(tag) is False  # already gone: harmless
    widgetglue.pump()
    assert called == []
    done = widgetglue.idle_add(lambda: None)
    widgetglue.pump()
    assert widgetglue.idle_remove(done) is False


def test_callback_removing_other_source(loop):
    order = []
    tags = {}

    def first():
        order.append('first')
        widgetglue.idle_remove(tags['second'])

    tags['first'] = widgetglue.idle_add(first)
    tags['second'] = widgetglue.idle_add(order.append, 'second')
    widgetglue.pump()
    assert order == ['first']


def test_timeouts(loop):
    fired = []
    start = time.monotonic()
    widgetglue.timeout_add(30, lambda: fired.append(time.monotonic() - start))
    cancelled = widgetglue.timeout_add(10, fired.append, 'cancelled')
    assert widgetglue.timeout_remove(cancelled)
    widgetglue.pump()
    assert fired == []  # not due yet
    assert widgetglue.run_until(lambda: fired, timeout=5)
    assert fired[0] >= 0.03
    widgetglue.run_for(0.05)
    assert len(fired) == 1  # returned None: called once


def test_repeating_timeout_and_priority_over_idle(loop):
    order = []
    ticks = [0]

    def tick():
        ticks[0] += 1
        order.append('tick')
        return ticks[0] < 3

    widgetglue.timeout_add(0, tick)
    widgetglue.idle_add(order.append, 'idle')
    time.sleep(0.001)
    widgetglue.iteration()
    assert order == ['tick']  # a due timer (default priority) before idle calls
    assert widgetglue.run_until(lambda: ticks[0] == 3, timeout=5)
    widgetglue.pump()
    assert order.count('tick') == 3 and 'idle' in order


def test_exception_is_reported_and_source_removed(loop):
    calls = []

    def bad():
        calls.append(1)
        raise ValueError('in callback')

    widgetglue.idle_add(bad)
    widgetglue.idle_add(calls.append, 2)
    widgetglue.pump()
    widgetglue.pump()
    assert calls == [1, 2]
    assert [str(e) for e in loop.errors] == ['in callback']


def test_while_alive_sources(loop):
    called = []
    owner = type('COwner', (destroyable.CDestroyable,), {})()
    widgetglue.idle_add_while_alive(lambda: called.append('idle') or True, owner)
    widgetglue.timeout_add_while_alive(5, lambda: called.append('timer') or True, owner)
    assert widgetglue.run_until(lambda: 'idle' in called and 'timer' in called, timeout=5)
    owner.destroy()
    n = len(called)
    widgetglue.run_for(0.01)
    assert len(called) == n and not widgetglue.pending()


def test_arguments_and_errors(loop):
    got = []
    widgetglue.idle_add(lambda *a: got.append(a), 1, 2)
    widgetglue.pump()
    assert got == [(1, 2)]
    with pytest.raises(TypeError):
        widgetglue.idle_add(None)
    with pytest.raises(TypeError):
        widgetglue.idle_add(print, bad=1)
    with pytest.raises(ValueError):
        widgetglue.timeout_add(-1, print)


def test_blocking_iteration_woken_from_another_thread(loop):
    got = []
    timer = threading.Timer(0.05, lambda: widgetglue.idle_add(got.append, 'from-thread'))
    timer.start()
    try:
        assert widgetglue.iteration(block=True, max_wait=5)
    finally:
        timer.join()
    assert got == ['from-thread']


def test_callback_adapters():
    calls = []
    no_arg = widgetglue.NoArgCallback(lambda: calls.append('none') or 'r')
    assert no_arg('emitter', 1, key=2) == 'r'
    no_obj = widgetglue.NoObjCallback(lambda *a: calls.append(a))
    no_obj('emitter', 1, 2)
    assert calls == ['none', (1, 2)]
    assert widgetglue.NoArgCallback(print) == widgetglue.NoArgCallback(print)
    with pytest.raises(TypeError):
        widgetglue.NoArgCallback(3)
    # As signal handlers
    obj = destroyable.CDestroyable(('changed',))
    obj.connect('changed', no_arg)
    obj.connect('changed', no_obj)
    obj.emit('changed', obj, 'v')
    assert calls[-2:] == ['none', ('v',)]


# --- exception reporting and callback helpers ----------------------------------------

@pytest.fixture
def reports():
    from vornutils import reflect
    got = []
    old = reflect.SetExceptionReporter(lambda t, v, tb, suppress: got.append((v, suppress)))
    yield got
    reflect.SetExceptionReporter(old)


def test_report_and_raise_with_traceback(reports):
    from vornutils import reflect
    reflect.ReportCurrentException()  # nothing being handled: no report
    try:
        raise KeyError('k')
    except KeyError:
        reflect.ReportCurrentException(suppress_gui=True)
        tb = sys.exc_info()[2]
    assert [(type(v), s) for v, s in reports] == [(KeyError, True)]
    with pytest.raises(ValueError) as info:
        reflect.RaiseWithTraceback(ValueError('wrapped'), tb)
    lines = []
    entry = info.value.__traceback__
    while entry is not None:
        lines.append(entry.tb_lineno)
        entry = entry.tb_next
    assert lines[-1] == tb.tb_lineno  # ends where the caught exception was raised


@pytest.mark.parametrize('reraise', [False, True])
def test_log_exceptions(reports, reraise):
    from vornutils import callutils

    @callutils.log_exceptions(reraise)
    def callback(x):
        if x:
            raise RuntimeError('in callback')
        return 'fine'

    assert callback(0) == 'fine' and callback.__name__ == 'callback'
    if reraise:
        with pytest.raises(RuntimeError):
            callback(1)
    else:
        assert callback(1) is None
    assert len(reports) == 1


def test_remote_server_manager_signal():
    from vornbase import remoteclient
    got = []
    owner = type('COwner', (destroyable.CDestroyable,), {})()
    remoteclient.CRemoteServerManager.class_connect_while_alive(
        'server-stopped', widgetglue.NoArgCallback(lambda: got.append('stopped')), owner)
    mgr = remoteclient.CRemoteServerManager()
    mgr.ServerStopped('srv')
    owner.destroy()
    mgr.ServerStopped('srv')
    assert got == ['stopped']
    assert not remoteclient.IsRemoteLocation(location.CreateFromUrl('file:/x'))
