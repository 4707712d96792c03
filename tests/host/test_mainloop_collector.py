"""The main loop keeps the cyclic garbage collector out of its callbacks and
collects between them."""

import gc
import time

import pytest

from screenkit import widgetglue


@pytest.fixture
def loop():
    widgetglue.clear()
    errors = []
    old = widgetglue.set_exception_reporter(lambda t, v, tb: errors.append(v))
    collections = []
    state = {'inside': False}

    def watch(phase, info):
        if phase == 'start':
            collections.append((info['generation'], state['inside']))

    gc.callbacks.append(watch)
    loop = widgetglue.GetMainLoop()
    loop.errors, loop.collections, loop.state = errors, collections, state
    yield loop
    gc.callbacks.remove(watch)
    widgetglue.set_exception_reporter(old)
    widgetglue.clear()
    assert gc.isenabled()


def make_cycles(n):
    for _ in range(n):
        a = []
        a.append(a)


def test_collections_run_between_callbacks(loop):
    enabled = []

    def callback(fail=False):
        loop.state['inside'] = True
        try:
            enabled.append(gc.isenabled())
            make_cycles(3 * widgetglue.kYoungObjectsPerCollection)
            if fail:
                raise RuntimeError('boom')
        finally:
            loop.state['inside'] = False

    for fail in (False, True, False):
        widgetglue.idle_add(callback, fail)
    gc.collect()
    del loop.collections[:]
    widgetglue.pump()
    assert enabled == [False] * 3 and gc.isenabled() and len(loop.errors) == 1
    assert loop.collections and not any(inside for _gen, inside in loop.collections)
    # One collection after each callback, as each made more young objects
    # than the limit.
    assert len(loop.collections) == 3


def test_older_generations_follow_the_thresholds(loop):
    calls = []

    def callback():
        make_cycles(2 * widgetglue.kYoungObjectsPerCollection)
        calls.append(1)
        return len(calls) < 40

    widgetglue.idle_add(callback)
    gc.collect()
    del loop.collections[:]
    widgetglue.run_until(lambda: len(calls) >= 40, timeout=60)
    gens = [g for g, _inside in loop.collections]
    _t0, t1, _t2 = gc.get_threshold()
    # One collection after each callback; generation 1 once more than t1
    # young collections ran since its last one.
    assert len(gens) == 40 and gens.count(1) == 40 // (t1 + 2) and 2 not in gens
    assert gens[t1 + 1] == 1 and set(gens[:t1 + 1]) == {0}


def test_nested_pumping_and_a_collector_turned_off(loop):
    seen = []

    def inner():
        seen.append(('inner', gc.isenabled()))

    def outer():
        widgetglue.idle_add(inner, priority=widgetglue.PRIORITY_HIGH)
        widgetglue.iteration()
        seen.append(('outer', gc.isenabled()))

    widgetglue.idle_add(outer)
    widgetglue.pump()
    assert seen == [('inner', False), ('outer', False)] and gc.isenabled()
    # Turned off by the process: the loop neither turns it on nor collects.
    gc.disable()
    try:
        widgetglue.idle_add(lambda: seen.append(('off', gc.isenabled())) or make_cycles(50000))
        del loop.collections[:]
        widgetglue.pump()
        assert seen[-1] == ('off', False) and not gc.isenabled() and loop.collections == []
    finally:
        gc.enable()


def test_collections_while_the_loop_waits(loop):
    class Node(object):
        pass

    refs = []

    def callback():
        for _ in range(gc.get_threshold()[0] + 100):
            node = Node()
            node.me = node
        refs.append(__import__('weakref').ref(node))

    widgetglue.idle_add(callback)
    widgetglue.timeout_add(5000, lambda: None)
    t0 = time.monotonic()
    # The callback's cycles are too few for a collection between callbacks;
    # waiting for the timer, the loop collects them.
    assert widgetglue.run_until(lambda: refs and refs[0]() is None, timeout=3)
    assert time.monotonic() - t0 < 1
