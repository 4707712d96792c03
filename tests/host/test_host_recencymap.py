"""tervan.recencymap: CRecencyMap order, operations, native slots and safety."""

import collections
import gc
import os
import pickle
import random
import weakref

import pytest

from tervan import recencymap
import _tvtest_derived as native

CRecencyMap = recencymap.CRecencyMap


def make(*keys):
    """A map holding keys in the given front-to-back order (values key*10)."""
    m = CRecencyMap()
    for k in keys:
        m.Set(k, k * 10, False)
    return m


def test_order_with_explicit_flags():
    m = make(1, 2, 3)
    assert m.keys() == [1, 2, 3]
    assert m.get(3, None, False) == 30 and m.keys() == [1, 2, 3]
    assert m.get(3, None, True) == 30 and m.keys() == [3, 1, 2]
    m.Set(4, 40, True)
    m.Set(5, 50, False)
    assert m.keys() == [4, 3, 1, 2, 5]
    m.Set(1, 11, False)  # an existing key keeps its place
    assert m.keys() == [4, 3, 1, 2, 5] and m.get(1, None, False) == 11
    m.Set(2, 22, True)
    assert m.items() == [(2, 22), (4, 40), (3, 30), (1, 11), (5, 50)]
    assert m.values() == [22, 40, 30, 11, 50]


def test_defaults_move_to_front():
    m = make(1, 2, 3)
    assert m.get(2) == 20 and m.keys() == [2, 1, 3]
    m.Set(9, 90)
    assert m.keys() == [9, 2, 1, 3]
    assert m.get('missing') is None and m.get('missing', 'd') == 'd'
    assert m.keys() == [9, 2, 1, 3]


def test_first_and_last_items():
    m = CRecencyMap()
    assert m._fFirst is None and m._fLast is None
    m.Set('a', [1])
    first = m._fFirst
    assert (first.key, first.value) == ('a', [1]) and m._fLast is first
    assert first._fNext is None and first._fPrev is None
    m.Set('b', 2, False)
    assert m._fFirst.key == 'a' and m._fLast.key == 'b'
    assert m._fFirst._fNext is m._fLast and m._fLast._fPrev is m._fFirst
    m.get('b', None, True)
    assert m._fFirst.key == 'b'


def test_values_are_the_stored_objects():
    m = CRecencyMap()
    value = ['scope']
    m.Set('loc', value)
    m.get('loc', None, True).append('other')  # callers change the list in place
    assert m.get('loc') is value and value == ['scope', 'other']
    assert m.pop('loc', None) is value


def test_pop_poplastitem_and_difference_update():
    m = make(1, 2, 3, 4, 5)
    assert m.pop(3, 'd') == 30 and m.pop(3, 'd') == 'd'
    with pytest.raises(KeyError):
        m.pop(3)
    assert m.PopLastItem() == (5, 50)
    assert m.keys() == [1, 2, 4]
    m._DifferenceUpdate({2, 99})
    assert m.keys() == [1, 4] and m._fLast.key == 4
    m._DifferenceUpdate([1, 4])
    assert len(m) == 0 and m._fFirst is None and m._fLast is None
    with pytest.raises(KeyError, match='empty'):
        m.PopLastItem()


def test_python_protocol():
    m = make('a', 'b', 'c')
    assert len(m) == 3 == m.length()
    assert 'b' in m and 'z' not in m
    assert m['b'] == 'b' * 10 and m.keys() == ['a', 'b', 'c']  # indexing does not move
    del m['b']
    with pytest.raises(KeyError):
        del m['b']
    with pytest.raises(KeyError):
        m['b']
    m['d'] = 1
    assert list(m) == ['d', 'a', 'c']
    assert list(m.iteritems()) == [('d', 1), ('a', 'aaaaaaaaaa'), ('c', 'cccccccccc')]
    m.clear()
    assert len(m) == 0 and m.keys() == [] and m._fFirst is None
    with pytest.raises(TypeError):
        m.Set([], 1)
    with pytest.raises(TypeError):
        hash(m)
    with pytest.raises(TypeError):
        CRecencyMap(1)


def test_argument_errors():
    m = CRecencyMap()
    with pytest.raises(TypeError, match=r'get\(\) takes at least 1 positional argument \(0 given\)'):
        m.get()
    with pytest.raises(TypeError, match="unexpected keyword argument 'bad'"):
        m.Set(1, 2, bad=True)
    m.Set(key=1, value=2, first=False)
    assert m.get(key=1, default=None, move_to_first=False) == 2


def test_iteration_detects_changes_and_survives_removal():
    m = make(1, 2, 3)
    it = iter(m)
    assert next(it) == 1
    m.pop(2)
    with pytest.raises(RuntimeError, match='changed during iteration'):
        next(it)
    it = iter(m)
    m.get(3, None, True)
    with pytest.raises(RuntimeError):
        list(it)
    for k in m.keys():  # keys() is a copy: removing while looping is fine
        del m[k]
    assert len(m) == 0


def test_removed_item_keeps_key_and_value():
    m = make(1, 2)
    first = m._fFirst
    m.pop(1)
    assert (first.key, first.value, first._fNext) == (1, 10, None)
    m.clear()
    assert first.key == 1


def test_pickle_keeps_order():
    m = make('x', 'y', 'z')
    m.get('z', None, True)
    copy = pickle.loads(pickle.dumps(m))
    assert isinstance(copy, CRecencyMap) and copy.items() == m.items()


def test_cycles_are_collected():
    class CHolder(object):
        pass

    m = CRecencyMap()
    holder = CHolder()
    holder.map = m
    m.Set('self', m)
    m.Set('holder', holder)
    ref = weakref.ref(holder)
    del m, holder
    gc.collect()
    assert ref() is None


def test_matches_reference_model():
    """Random operations against an OrderedDict kept in the same order."""
    rnd = random.Random(1234)
    m = CRecencyMap()
    ref = collections.OrderedDict()  # front = first
    for step in range(4000):
        op = rnd.randrange(7)
        k = rnd.randrange(40)
        if op == 0:
            flag = rnd.random() < 0.5
            got = m.get(k, 'none', flag)
            assert got == ref.get(k, 'none')
            if flag and k in ref:
                ref.move_to_end(k, last=False)
        elif op == 1:
            first = rnd.random() < 0.5
            m.Set(k, step, first)
            had = k in ref
            ref[k] = step
            if first:
                ref.move_to_end(k, last=False)
            elif not had:
                ref.move_to_end(k, last=True)
        elif op == 2:
            assert m.pop(k, None) == ref.pop(k, None)
        elif op == 3 and ref:
            assert m.PopLastItem() == ref.popitem(last=True)
        elif op == 4:
            keys = {rnd.randrange(40) for _ in range(3)}
            m._DifferenceUpdate(keys)
            for key in keys:
                ref.pop(key, None)
        elif op == 5 and rnd.random() < 0.02:
            m.clear()
            ref.clear()
        assert len(m) == len(ref)
        if step % 97 == 0:
            assert m.items() == list(ref.items())
            assert (m._fFirst.key if ref else None) == (next(iter(ref)) if ref else None)
            assert (m._fLast.key if ref else None) == (next(reversed(ref)) if ref else None)
    assert m.items() == list(ref.items())


# --- native method table -------------------------------------------------------

def test_native_slots():
    m = CRecencyMap()
    assert native.MapLength(m) == 0 and native.MapFirstKey(m) is None
    native.MapSet(m, 'a', 1)                # no option record: default, front
    native.MapSet(m, 'b', 2, False)         # back
    native.MapSet(m, 'c', 3, True)          # front
    assert native.MapKeys(m) == ['c', 'a', 'b']
    assert native.MapGet(m, 'b', None, False) == 2 and native.MapFirstKey(m) == 'c'
    assert native.MapGet(m, 'b', None) == 2 and native.MapFirstKey(m) == 'b'  # default moves
    assert native.MapGet(m, 'zz', 'dflt', True) == 'dflt'
    assert native.MapItems(m) == [('b', 2), ('c', 3), ('a', 1)]
    assert native.MapPop(m, 'c', None) == 3 and native.MapPop(m, 'c', 'd') == 'd'
    assert native.MapPopLastItem(m) == ('a', 1)
    assert native.MapLength(m) == 1 == len(m)
    native.MapClear(m)
    assert native.MapLength(m) == 0 and native.MapFirstKey(m) is None
    with pytest.raises(KeyError):
        native.MapPopLastItem(m)
    with pytest.raises(TypeError):
        native.MapGet({}, 'a', None)


def test_classes_published_with_table():
    assert recencymap._CRecencyMapItem.__name__ == '_CRecencyMapItem'
    assert recencymap._CRecencyMapIter.__name__ == '_CRecencyMapIter'
    assert '__tv_vtable__' in CRecencyMap.__dict__
    with pytest.raises(TypeError):
        recencymap._CRecencyMapItem()


class Colliding:
    """Keys with one hash; `hook` runs from inside the `at`-th comparison."""
    hook = None
    at = 0

    def __init__(self, n):
        self.n = n

    def __hash__(self):
        return 1

    def __eq__(self, other):
        Colliding.at -= 1
        if Colliding.at == 0 and Colliding.hook:
            Colliding.hook()
        return isinstance(other, Colliding) and other.n == self.n


def chain(m):
    """The keys along the item links, front to back (what the list really holds)."""
    keys, it = [], m._fFirst
    while it is not None:
        keys.append(it.key)
        it = it._fNext
    return keys


@pytest.mark.parametrize('at', [1, 2])
@pytest.mark.parametrize('op, hook', [
    ('Set', 'Set'), ('Set', 'pop'), ('pop', 'pop'), ('PopLastItem', 'pop'), ('_DifferenceUpdate', 'pop'),
    ('pop', 'clear')])
def test_key_comparisons_that_change_the_map(op, hook, at):
    k0, k1 = Colliding(0), Colliding(1)
    m = CRecencyMap()
    m.Set(k0, 'a')
    if op != 'Set':
        m.Set(k1, 'b', False)
    hooks = {'Set': lambda: m.Set(k1, 'inner'), 'pop': lambda: m.pop(k1, None), 'clear': m.clear}
    calls = {'Set': lambda: m.Set(k1, 'outer'), 'pop': lambda: m.pop(k1, None),
             'PopLastItem': m.PopLastItem, 'get': lambda: m.get(k1),
             '_DifferenceUpdate': lambda: m._DifferenceUpdate([k1])}
    Colliding.hook, Colliding.at = hooks[hook], at
    try:
        calls[op]()
    except KeyError:
        pass
    finally:
        Colliding.hook = None
    # The links hold exactly the entries, and later changes stay sound.
    assert chain(m) == m.keys() and len(m) == len(m.keys())
    for i in range(8):
        m.Set(i, i)
    gc.collect()
    assert chain(m) == m.keys() and len(m) == len(set(map(id, m.keys())))
    if (op, hook, at) == ('Set', 'Set', 2):
        assert m.get(k1) == 'outer' and m.keys()[-1] is k0


def test_finalizer_that_empties_the_map_during_listing():
    # A collection run by an allocation inside items() calls a finalizer
    # that frees every entry: the listing must notice instead of following
    # freed links. Collections are made frequent; tries until one lands inside.
    m = CRecencyMap()
    state = {'inside': False, 'hit': 0}

    class Clears:
        def __del__(self):
            if state['inside']:
                state['hit'] += 1
            m.clear()

    old = gc.get_threshold()
    try:
        for attempt in range(200):
            for i in range(30):
                m.Set(i, (i,))
            junk = Clears()
            junk.cycle = junk
            del junk
            items = m.items
            gc.set_threshold(1 + attempt % 7)
            state['inside'] = True
            try:
                items()
            except RuntimeError as e:
                assert str(e) == 'CRecencyMap changed during iteration'
            finally:
                state['inside'] = False
                gc.set_threshold(*old)
            gc.collect()
    finally:
        gc.set_threshold(*old)
    assert state['hit'] > 0
    assert chain(m) == m.keys()


def test_map_whose_dict_was_cleared_before_it(pyrun, monkeypatch):
    # The collector may clear a map's dict before the map itself (a map in a
    # cycle), which frees the items between the ends; the map's own clear and
    # its release then leave those items alone (they followed the links into
    # freed memory: a crash under the debug allocator).
    monkeypatch.setenv('PYTHONMALLOC', os.environ.get('PYTHONMALLOC') or 'debug')
    r = pyrun(
        "import gc\n"
        "from tervan import recencymap as rm\n"
        "def emptied():\n"
        "    m = rm.CRecencyMap()\n"
        "    for i in range(8):\n"
        "        m[i] = [i]\n"
        "    [d] = [r for r in gc.get_referents(m) if type(r) is dict]\n"
        "    d.clear()\n"
        "    return m\n"
        "m = emptied()\n"
        "m.clear()\n"
        "m['a'] = 1\n"
        "m['b'] = 2\n"
        "print(list(m.keys()), m._fFirst.key, m._fLast.key)\n"
        "del m\n"
        "m = emptied()\n"
        "del m\n"
        "cycle = rm.CRecencyMap()\n"
        "for i in range(8):\n"
        "    cycle[i] = [cycle]\n"
        "del cycle\n"
        "print(gc.collect() > 0)\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.split('\n')[:2] == ["['b', 'a'] b a", 'True'], r.stdout
