"""vornbase.destroyable: signals, connections and the destroy protocol, for
Python subclasses and for a class derived natively (module _tvtest_derived)."""

import gc
import threading
import weakref

import pytest

from vornbase import destroyable
import _tvtest_derived as native

CDestroyable = destroyable.CDestroyable
CDerivedProbe = native.CDerivedProbe


class CPySignals(CDestroyable):
    kSignals = ['changed', 'closed']

    def __init__(self, signals=None):
        CDestroyable.__init__(self, signals)
        self.impl_calls = 0

    def _destroy_impl(self):
        self.impl_calls += 1


class COwner(CDestroyable):
    """A weakly referenceable owner (Python subclasses carry __weakref__)."""


@pytest.fixture
def record():
    calls = []

    def handler(*args):
        calls.append(args)

    handler.calls = calls
    return handler


def _class_connections_cleanup(cls, ids):
    for i in ids:
        cls.class_disconnect(i)


# --- the native derivation ---------------------------------------------------

def test_native_derived_emits_to_instance_and_class_handlers():
    probe = CDerivedProbe()
    got = []
    probe.connect('changed', lambda *a: got.append(('inst',) + a))
    cid = CDerivedProbe.class_connect('changed', lambda *a: got.append(('cls',) + a))
    try:
        probe.Fire(42)  # emitted natively through slot 2 with (self, 42)
        native.SlotEmit(probe, 'changed', probe, 'x')
    finally:
        CDerivedProbe.class_disconnect(cid)
    assert got == [('inst', probe, 42), ('cls', probe, 42), ('inst', probe, 'x'), ('cls', probe, 'x')]
    assert probe.fLastValue == 42


@pytest.mark.parametrize('how', ['python', 'slot'])
def test_native_derived_refuses_undeclared_signal(how):
    probe = CDerivedProbe()
    with pytest.raises(ValueError, match="no signal named 'no-such'"):
        if how == 'python':
            probe.emit('no-such', probe)
        else:
            native.SlotEmit(probe, 'no-such', probe)
    with pytest.raises(ValueError, match='no signal named'):
        probe.connect('no-such', lambda *a: None)


def test_native_derived_destroy_runs_destroy_impl_once(record):
    probe = CDerivedProbe()
    probe.connect('changed', record)
    probe.connect('destroy', record)
    assert native.SlotDestroyed(probe) == 0
    native.SlotDestroy(probe)
    assert probe.fDestroyImplCount == 1
    assert record.calls == [(probe,)]  # "destroy" emitted with the object
    probe.destroy()
    native.SlotDestroy(probe)
    assert probe.fDestroyImplCount == 1
    assert probe.destroyed() and native.SlotDestroyed(probe) == 1
    probe.Fire(1)  # connections were dropped
    assert record.calls == [(probe,)]


def test_native_derived_layout_and_slots():
    probe = CDerivedProbe()
    assert native.SharesBaseSlots()
    always, destroyed, catchers = native.BaseFields(probe)
    assert (always, destroyed) == (0, 0)
    assert set(catchers) == {'destroy', 'changed', 'closed'}
    assert catchers is probe._CDestroyable__fSignalCatchers
    probe.destroy()
    assert native.BaseFields(probe)[1] == 1 == probe._CDestroyable__fDestroyed


def test_native_derived_signals_from_initializer_and_python_subclass(record):
    probe = CDerivedProbe(('only',))
    assert probe._GetSignalNames() == {'only', 'destroy'}

    class CSub(CDerivedProbe):
        kSignals = ('sub-signal',)

        def _destroy_impl(self):
            self.sub_destroyed = True
            CDerivedProbe._destroy_impl(self)

    sub = CSub()
    sub.connect('sub-signal', record)
    sub.emit('sub-signal', sub, 1)
    sub.destroy()
    assert record.calls == [(sub, 1)]
    assert sub.sub_destroyed and sub.fDestroyImplCount == 1


# --- declaring signals --------------------------------------------------------

@pytest.mark.parametrize('signals, expected', [
    (None, {'changed', 'closed'}),          # the class attribute kSignals
    (('one',), {'one'}),                    # a one-element tuple
    (['a', 'b'], {'a', 'b'}),               # a list
    ('single', {'single'}),                  # a lone name is one signal, not letters
    ((), set()),
])
def test_signal_declaration(signals, expected):
    obj = CPySignals(signals)
    assert obj._GetSignalNames() == expected | {'destroy'}


def test_instances_of_a_class_declare_separately(record):
    # Instances made through the same kSignals never share their tables, and
    # follow a change of the class's cached names.
    class CTwo(CDestroyable):
        kSignals = ('changed', 'destroy', 'changed')

    names = ['changed', 'destroy', 'changed']
    for make in (CTwo, lambda: CPySignals(names), lambda: CPySignals(list(names))):
        first, second = make(), make()
        assert list(first._CDestroyable__fSignalCatchers) == ['destroy', 'changed']
        assert first._CDestroyable__fSignalCatchers is not second._CDestroyable__fSignalCatchers
        first.connect('changed', record)
        second.emit('changed', second)
        first.emit('changed', first)
        assert record.calls == [(first,)] and second._GetHandlerCount('changed') == 0
        del record.calls[:]
    destroyable._gSignalsForCls[CTwo] = ('other',)
    assert CTwo()._GetSignalNames() == {'other', 'destroy'}

    class CBadNames(CDestroyable):
        kSignals = ('fine', 7)

    for _ in range(2):
        with pytest.raises(TypeError, match='signal names must be str'):
            CBadNames()


def test_signal_declaration_errors():
    with pytest.raises(TypeError):
        CPySignals([1])
    with pytest.raises(TypeError):
        CPySignals(5)
    with pytest.raises(TypeError):
        CDestroyable(('a',), 'extra')
    bare = CDestroyable.__new__(CDestroyable)  # initializer never ran
    with pytest.raises(ValueError):
        bare.emit('destroy', bare)
    bare.destroy()
    assert bare.destroyed()


# --- emitting and connecting ---------------------------------------------------

def test_emit_passes_values_unchanged_and_extra_values(record):
    obj = CPySignals()
    obj.connect('changed', record)
    obj.connect('changed', record, 'extra1', 'extra2')
    obj.emit('changed', obj, 1, None)
    obj.emit('changed')
    assert record.calls == [(obj, 1, None), (obj, 1, None, 'extra1', 'extra2'), (), ('extra1', 'extra2')]


def test_handler_exception_propagates_and_stops_emission(record):
    obj = CPySignals()

    def bad(*args):
        raise KeyError('boom')

    obj.connect('changed', bad)
    obj.connect('changed', record)
    with pytest.raises(KeyError):
        obj.emit('changed', obj)
    assert record.calls == []
    assert destroyable.GetCurrentEmission() is None
    assert destroyable._gEmissionStack == []


def test_disconnect_and_changes_during_emission(record):
    obj = CPySignals()
    ids = {}

    def first(*args):
        obj.disconnect(ids['second'])       # a later handler disconnected now is not called
        ids['late'] = obj.connect('changed', record)  # a new handler waits for the next emission

    ids['first'] = obj.connect('changed', first)
    ids['second'] = obj.connect('changed', record)
    obj.emit('changed', 'a')
    assert record.calls == []
    obj.disconnect(ids['first'])
    obj.disconnect(ids['first'])  # unknown ids are passed over
    obj.emit('changed', 'b')
    assert record.calls == [('b',)]
    assert obj._GetHandlerCount('changed') == 1


def test_emission_stack_during_emission():
    obj = CPySignals()
    seen = []
    obj.connect('changed', lambda *a: seen.append(
        (destroyable.GetCurrentEmission().fEmitter, destroyable.GetCurrentEmission().fSignal,
         len(destroyable._gEmissionStack))))
    obj.emit('changed')
    assert seen == [(obj, 'changed', 1)]
    assert destroyable._gEmissionStack == []


def test_emission_items_kept_by_handlers_and_nested_emissions():
    # Items a handler keeps stay as they were; nested emissions stack up and
    # unwind, also when a nested handler raises.
    obj, other = CPySignals(), CPySignals()
    kept, seen = [], []

    def outer(*args):
        kept.append(destroyable.GetCurrentEmission())
        other.emit('closed', other)
        seen.append([(i.fEmitter, i.fSignal) for i in destroyable._gEmissionStack])

    def inner(*args):
        kept.append(destroyable.GetCurrentEmission())
        seen.append([(i.fEmitter, i.fSignal) for i in destroyable._gEmissionStack])

    obj.connect('changed', outer)
    other.connect('closed', inner)
    for _ in range(3):
        obj.emit('changed', obj)
    assert seen == [[(obj, 'changed'), (other, 'closed')], [(obj, 'changed')]] * 3
    assert [(i.fEmitter, i.fSignal) for i in kept] == [(obj, 'changed'), (other, 'closed')] * 3
    assert len(set(map(id, kept))) == len(kept)
    assert destroyable._gEmissionStack == []

    def failing(*args):
        raise KeyError('inner')

    other.connect('closed', failing)
    with pytest.raises(KeyError):
        obj.emit('changed', obj)
    assert destroyable._gEmissionStack == [] and destroyable.GetCurrentEmission() is None
    # Once nothing holds them, no emission item is left for the collector to hand out.
    del kept[:]
    gc.collect()
    assert not [o for o in gc.get_objects() if type(o).__name__ == '_CEmissionStackItem']


def test_handler_tables_changed_in_place_between_emissions(record):
    # Emissions see every change of the tables made from Python, also when the
    # same names were emitted before.
    class CLocal(CPySignals):
        pass

    obj = CLocal()
    name = 'changed'
    for _ in range(2):
        obj.emit(name, obj)
    catchers = obj._CDestroyable__fSignalCatchers
    del catchers[name]
    with pytest.raises(ValueError, match='no signal named'):
        obj.emit(name, obj)
    catchers[name] = None
    obj.emit(name, obj)
    obj.connect(name, record)
    obj.emit(name, obj, 1)
    cid = CLocal.class_connect(name, record)
    try:
        obj.emit(name, obj, 2)
        by_name = destroyable._gClassSignalHandlers[CLocal]
        kept = by_name[name]
        by_name[name] = None
        obj.emit(name, obj, 3)
        by_name[name] = [42]
        with pytest.raises(TypeError, match='signal catchers map names'):
            obj.emit(name, obj, 4)
        by_name[name] = kept
        obj.emit(name, obj, 5)
    finally:
        CLocal.class_disconnect(cid)
    assert record.calls == [(obj, 1), (obj, 2), (obj, 2), (obj, 3), (obj, 5), (obj, 5)]


def test_handler_must_be_callable():
    obj = CPySignals()
    with pytest.raises(TypeError):
        obj.connect('changed', 3)
    with pytest.raises(TypeError):
        CPySignals.class_connect('changed', None)


# --- owner-bound connections ---------------------------------------------------

def test_connect_while_alive_ends_when_owner_destroyed(record):
    obj, owner = CPySignals(), COwner()
    obj.connect_while_alive('changed', record, owner)
    obj.emit('changed', 1)
    owner.destroy()
    obj.emit('changed', 2)
    assert record.calls == [(1,)]
    assert obj._GetHandlerCount('changed') == 0


def test_connect_while_alive_holds_owner_weakly(record):
    obj, owner = CPySignals(), COwner()
    obj.connect_while_alive('changed', record, owner)
    ref = weakref.ref(owner)
    del owner
    gc.collect()
    assert ref() is None
    obj.emit('changed', 1)
    assert record.calls == []
    assert obj._GetHandlerCount('changed') == 0


def test_connect_while_alive_owner_without_weakrefs(record):
    obj = CPySignals()
    owner = CDerivedProbe()  # the native class has no weak reference slot
    obj.connect_while_alive('changed', record, owner)
    obj.emit('changed', 1)
    owner.destroy()
    obj.emit('changed', 2)
    assert record.calls == [(1,)]


# --- class-wide connections ----------------------------------------------------

def test_class_connect_reaches_subclasses_not_siblings(record):
    class CBase(CPySignals):
        pass

    class CChild(CBase):
        pass

    class CSibling(CPySignals):
        pass

    cid = CBase.class_connect('changed', record)
    base, child, sibling = CBase(), CChild(), CSibling()
    for obj in (base, child, sibling):
        obj.emit('changed', obj, 'v')
    assert record.calls == [(base, 'v'), (child, 'v')]
    CBase.class_disconnect(cid)
    child.emit('changed', child, 'w')
    assert len(record.calls) == 2


def test_class_handlers_run_after_instance_handlers(record):
    class CLocal(CPySignals):
        pass

    order = []
    obj = CLocal()
    cid = CLocal.class_connect('changed', lambda *a: order.append('class'))
    obj.connect('changed', lambda *a: order.append('instance'))
    obj.emit('changed', obj)
    CLocal.class_disconnect(cid)
    assert order == ['instance', 'class']


class CMetaEq(type):
    """A metaclass with its own equality and hash, which the registry lookups go through."""

    def __eq__(cls, other):
        return cls is other

    def __hash__(cls):
        return id(cls) >> 4


@pytest.mark.parametrize('meta', [type, CMetaEq], ids=['type', 'metaclass-eq'])
def test_class_handlers_follow_the_class_order(meta):
    # Handlers connected in another order than the class order, beside
    # unrelated classes with handlers of their own.
    CTop = meta('CTop', (CPySignals,), {})
    CMid = meta('CMid', (CTop,), {})
    CLeaf = meta('CLeaf', (CMid,), {})
    COther = meta('COther', (CPySignals,), {})
    order = []
    conns = [(cls, cls.class_connect('changed', lambda *a, n=cls.__name__: order.append(n)))
             for cls in [CLeaf, CTop, COther, CMid, CPySignals]]
    try:
        leaf = CLeaf()
        leaf.emit('changed', leaf)
        assert order == ['CLeaf', 'CMid', 'CTop', 'CPySignals']
        del order[:]
        CMid.class_disconnect(conns[-2][1])
        mid = CMid()
        mid.emit('changed', None)
        assert order == ['CTop', 'CPySignals']
        # The registry changed behind the signal code's back is seen at once.
        registry = destroyable._gClassSignalHandlers
        kept = registry[CTop]
        registry[CTop] = {'changed': [1]}
        with pytest.raises(TypeError, match='signal catchers map names'):
            mid.emit('changed', None)
        del registry[CTop]
        mid.emit('changed', None)
        assert order == ['CTop', 'CPySignals', 'CPySignals']
        registry[CTop] = kept
    finally:
        for cls, cid in conns:
            cls.class_disconnect(cid)


def test_class_handlers_of_many_classes_emitting_in_turn():
    # More classes than the signal code keeps handler lists for, several of
    # them sharing a place in its memory: each emission reaches its own
    # class's handlers, before and after a connection changes.
    classes = [type('CTurn%d' % i, (CPySignals,), {}) for i in range(150)]
    got = []
    conns = [(cls, cls.class_connect('changed', lambda obj, n=i: got.append(n))) for i, cls in enumerate(classes)]
    try:
        objs = [cls() for cls in classes]
        for _ in range(2):
            for obj in objs:
                obj.emit('changed', obj)
        assert got == list(range(150)) * 2
        del got[:]
        classes[7].class_disconnect(conns[7][1])
        extra = classes[9].class_connect('changed', lambda obj: got.append('extra'))
        conns.append((classes[9], extra))
        for obj in objs[5:11]:
            obj.emit('changed', obj)
        assert got == [5, 6, 8, 9, 'extra', 10]
    finally:
        for cls, cid in conns:
            if cid != conns[7][1] or cls is not classes[7]:
                cls.class_disconnect(cid)


def test_class_handlers_follow_a_reassigned_class_order(record):
    # A class's bases changed after it has emitted: its next emission reaches
    # the handlers of its new bases only, and so does a subclass's.
    class COld(CPySignals):
        pass

    class CNew(CPySignals):
        pass

    class CMovable(COld):
        pass

    class CLeaf(CMovable):
        pass

    conns = [(COld, COld.class_connect('changed', lambda *a: record('old'))),
             (CNew, CNew.class_connect('changed', lambda *a: record('new')))]
    try:
        obj, leaf = CMovable(), CLeaf()
        obj.emit('changed', obj)
        leaf.emit('changed', leaf)
        assert record.calls == [('old',), ('old',)]
        CMovable.__bases__ = (CNew,)
        obj.emit('changed', obj)
        leaf.emit('changed', leaf)
        assert record.calls == [('old',), ('old',), ('new',), ('new',)]
    finally:
        for cls, cid in conns:
            cls.class_disconnect(cid)


def test_class_connect_while_alive_and_refused_names(record):
    class CLocal(CPySignals):
        pass

    owner = COwner()
    CLocal.class_connect_while_alive('closed', record, owner)
    obj = CLocal()
    obj.emit('closed', obj)
    owner.destroy()
    obj.emit('closed', obj)
    assert record.calls == [(obj,)]
    with pytest.raises(ValueError, match='no signal named'):
        CLocal.class_connect('not-in-kSignals', record)
    cid = CLocal.class_connect('destroy', record)  # always accepted
    CLocal.class_disconnect(cid)


# --- destroy protocol ----------------------------------------------------------

def test_python_destroy_impl_runs_once_and_connections_drop(record):
    obj = CPySignals()
    obj.connect('changed', record)
    obj.destroy()
    obj.destroy()
    assert obj.impl_calls == 1 and obj.destroyed()
    obj.emit('changed', obj)  # still declared, nobody listens
    assert record.calls == []


def test_destroy_impl_exception_propagates():
    class CFailing(CDestroyable):
        def _destroy_impl(self):
            raise RuntimeError('cannot release')

    got = []
    obj = CFailing()
    obj.connect('destroy', lambda *a: got.append(a))
    with pytest.raises(RuntimeError, match='cannot release'):
        obj.destroy()
    assert obj.destroyed()
    obj.destroy()  # not run a second time
    assert got == []


def test_destroy_impl_lookup_through_getattr():
    # An AttributeError of the lookup means "no _destroy_impl"; any other
    # error of the lookup fails the destroy.
    class CLookup(CDestroyable):
        error = AttributeError

        def __getattr__(self, name):
            raise self.error(name)

    got = []
    quiet = CLookup()
    quiet.connect('destroy', lambda *a: got.append(a))
    quiet.destroy()
    assert quiet.destroyed() and len(got) == 1
    loud = CLookup()
    loud.error = KeyError
    with pytest.raises(KeyError, match='_destroy_impl'):
        loud.destroy()
    assert loud.destroyed()


def test_python_destroy_override_reached_through_native_slot():
    class COverride(CPySignals):
        def destroy(self):
            self.override_called = True
            CPySignals.destroy(self)

    obj = COverride()
    native.SlotDestroy(obj)
    assert obj.override_called and obj.impl_calls == 1


def test_destroy_off_main_thread_waits_for_main_loop():
    from screenkit import widgetglue
    widgetglue.clear()
    obj = CPySignals()
    obj._CDestroyable__fAlwaysDestroyOnMainThread = 1
    worker = threading.Thread(target=obj.destroy)
    worker.start()
    worker.join()
    assert not obj.destroyed()
    widgetglue.pump()
    assert obj.destroyed() and obj.impl_calls == 1


def test_cycles_through_handlers_are_collected():
    obj = CPySignals()
    obj.connect('changed', obj.emit)  # obj -> catchers -> bound method -> obj
    ref = weakref.ref(obj)
    del obj
    gc.collect()
    assert ref() is None


def test_signal_catchers_field_type_checked():
    obj = CPySignals()
    with pytest.raises(TypeError):
        obj._CDestroyable__fSignalCatchers = {'changed': [1]}
    with pytest.raises(TypeError):
        obj._CDestroyable__fSignalCatchers = ['changed']
    obj._CDestroyable__fSignalCatchers = {'changed': None}
    obj.emit('changed')
    with pytest.raises(ValueError):
        obj.emit('closed')


def test_signal_tables_changed_from_python_are_checked():
    # The tables are reachable from Python and can be filled with anything:
    # every use checks them instead of trusting them.
    msg = 'signal catchers map names to None or lists of _CHandlerRecord'
    obj = CPySignals()
    obj.connect('changed', print)
    obj._CDestroyable__fSignalCatchers['changed'].append(42)
    for call in (lambda: obj.emit('changed'), lambda: obj.connect('changed', print)):
        with pytest.raises(TypeError, match=msg):
            call()
    assert obj._GetHandlerCount('changed') == 1  # purging drops what is not a record
    obj.disconnect(12345)
    obj._CDestroyable__fSignalCatchers['changed'] = 5
    with pytest.raises(TypeError, match=msg):
        obj.emit('changed')
    obj.destroy()
    assert obj.destroyed()

    class CGarbled(CDestroyable):
        kSignals = ('changed',)

    destroyable._gClassSignalHandlers[CGarbled] = {'changed': [1]}
    destroyable._gSignalsForCls[CGarbled] = 5
    try:
        inst = CGarbled()  # a bad cached entry is rebuilt
        assert inst._GetSignalNames() == {'changed', 'destroy'}
        with pytest.raises(TypeError, match=msg):
            inst.emit('changed')
        CGarbled.class_disconnect(99999)
    finally:
        del destroyable._gClassSignalHandlers[CGarbled]


def test_released_handler_that_replaces_the_catchers():
    # An ended connection is dropped while connecting; the handler it held
    # runs code on release that swaps the object's catchers dict.
    obj = CPySignals()

    class Owner(CDestroyable):
        pass

    class Handler:
        def __call__(self, *args):
            pass

        def __del__(self):
            obj._CDestroyable__fSignalCatchers = {'changed': None, 'destroy': None}

    owner = Owner()
    obj.connect_while_alive('changed', Handler(), owner)
    owner.destroy()
    obj.connect('changed', print)  # must not touch the released dict
    assert obj._GetHandlerCount('changed') in (0, 1)
    obj.emit('changed')

    # The same through _GetHandlerCount, which purges too (the handler now
    # swaps the catchers of obj2).
    obj2 = CPySignals()
    owner2 = Owner()
    obj2.connect_while_alive('changed', Handler(), owner2)
    owner2.destroy()
    obj = obj2
    assert obj2._GetHandlerCount('changed') == 0


def test_signal_names_of_a_list_changed_by_a_collection_during_init(pyrun):
    # A finalizer run by a collection within __init__ empties and refills the
    # very list of signal names being declared. The names in effect are those
    # of the list when it was read; nothing freed is read (an AddressSanitizer
    # build, with PYTHONMALLOC=malloc, showed a read of the list's freed item
    # array on the old build).
    r = pyrun(r"""
import gc
from vornbase import destroyable

class Breaker:
    def __init__(self, lst):
        self.lst = lst
        self.me = self  # a cycle: only the collector frees it
    def __del__(self):
        self.lst.clear()
        self.lst.extend(str(i) * 3 for i in range(50))

class D(destroyable.CDestroyable):
    def __init__(self, lst):
        Breaker(lst)
        gc.set_threshold(1, 1000, 1000)
        try:
            destroyable.CDestroyable.__init__(self, signals=lst)
        finally:
            gc.set_threshold(700, 10, 10)

for round_ in range(50):
    names = [''.join(('sig', str(round_), '_', str(i))) for i in range(40)]
    lst = list(names)
    d = D(lst)
    for name in names:
        d.emit(name)
    d.destroy()
# A tuple of the same names, and the same list again, are declared alike.
names = [''.join(('again_', str(i))) for i in range(40)]
a = destroyable.CDestroyable(signals=tuple(names))
b = destroyable.CDestroyable(signals=list(names))
for name in names:
    a.emit(name)
    b.emit(name)
print('ok')
""")
    assert r.returncode == 0 and r.stdout.strip() == 'ok', (r.returncode, r.stdout, r.stderr[-3000:])


# --- published variables and logging -------------------------------------------

def test_published_variables():
    capi = destroyable.__tv_capi__
    expected = {
        '_gEmissionStack': 'PyObject *', '_gClassSignalHandlers': 'PyObject *',
        '_gSignalsForCls': 'PyObject *', '_kEmptyFrozenset': 'PyObject *',
        '_gLogAllEmissions': 'int', '_gGuiObjectClass': 'PyObject *',
        '_gTriedToImportGuiObject': 'int', '_gGuiMainloopMod': 'PyObject *',
        '_gTriedToImportGuiMainloopMod': 'int',
    }
    assert list(capi) == list(expected)
    for name, sig in expected.items():
        assert '"%s"' % sig in repr(capi[name])
    assert destroyable._kEmptyFrozenset == frozenset()
    assert isinstance(destroyable._gClassSignalHandlers, dict)


def test_log_all_emissions(capsys):
    obj = CPySignals()
    destroyable.SetLogAllEmissions(True)
    try:
        obj.emit('changed', obj, 1)
    finally:
        destroyable.SetLogAllEmissions(False)
    obj.emit('closed')
    err = capsys.readouterr().err
    assert "emit 'changed' from" in err and 'closed' not in err
