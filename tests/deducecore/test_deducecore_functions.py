"""What calls of functions give, as the interpreter would: a module scanned
by the whole-file primary scanner through the real analysis factory, with
the engine."""

import pytest

from test_suggestmaker_everyday import Scanned

kSource = '''\
import contextlib
from typing import Iterator


class A:
    def am(self):
        pass


class B:
    def bm(self):
        pass


def gen():
    yield A()
    return "done"


def gen_from():
    yield from gen()
    yield B()


def gen_self():
    yield from gen_self()
    yield 1


def ping():
    yield from pong()
    yield A()


def pong():
    yield from ping()


class Walk:
    def __iter__(self):
        yield B()


def hinted() -> Iterator[A]:
    yield A()


@contextlib.contextmanager
def opened():
    yield A()
    return B()


g = gen()
for from_gen in gen():
    pass
for from_gen_from in gen_from():
    pass
for from_gen_self in gen_self():
    pass
for from_pong in pong():
    pass
for from_walk in Walk():
    pass
for from_hinted in hinted():
    pass
with opened() as held:
    pass


def four():
    return A(), B(), 'text', 1.5


def tagged() -> tuple[A, B, str]:
    pass


head, *body, tail = four()
*before, after = tagged()


class Registry:
    def __init__(self, fn):
        self.fn = fn

    def __call__(self, *args):
        return self.fn(*args)

    def entries(self):
        pass


class Lazy:
    def __init__(self, fn):
        self.fn = fn

    def __get__(self, obj, owner):
        return self.fn(obj)


def passthrough(fn):
    return fn


@Registry
def registered():
    return A()


@passthrough
def passed():
    return A()


class Host:
    @Registry
    def reg_m(self):
        return A()

    @Lazy
    def lazy(self):
        return A()
'''


@pytest.fixture(scope='module')
def functions(tmp_path_factory):
    w = Scanned(str(tmp_path_factory.mktemp('functions')), {'functions.py': kSource})
    yield w
    w.close()


def _Classes(values):
    return sorted(v.GetClassNameOfInstance() or chr(v.kind) for v in values)


@pytest.mark.parametrize('name, classes', [
    # A call of a generator function is a generator, whatever it returns.
    ('g', ['Generator|0|']),
    # Iterating it meets what its yields give, a yield from what iterating
    # its operand gives; a generator met again within its own yields (itself,
    # or through another) adds nothing more.
    ('from_gen', ['A|0|']),
    ('from_gen_from', ['A|0|', 'B|0|']),
    ('from_gen_self', ['int|0|']),
    ('from_pong', ['A|0|']),
    # A class whose __iter__ is a generator.
    ('from_walk', ['B|0|']),
    # A return hint says more than the body.
    ('from_hinted', ['A|0|']),
    # contextlib's decorator makes a factory of context managers of it:
    # entering one gives what the generator yields, neither the generator
    # nor its return.
    ('held', ['A|0|']),
])
def test_generator_calls(functions, name, classes):
    assert _Classes(functions.Resolve(name)) == classes


def test_a_generator_offers_what_generators_have(functions):
    offered = functions.Complete('g.')
    assert {'send', 'throw', 'close', '__next__'} <= offered
    assert not {'upper', 'am'} & offered
    assert 'am' in functions.Complete('from_gen.')


@pytest.mark.parametrize('name, classes', [
    # The targets after a starred one take the last items, whatever the
    # number of items.
    ('head', ['A|0|']),
    ('body', ['list|0|']),
    ('tail', ['float|0|']),
    ('before', ['list|0|']),
    ('after', ['str|0|']),
])
def test_unpacking_around_a_starred_target(functions, name, classes):
    assert _Classes(functions.Resolve(name)) == classes


def test_a_def_decorated_by_a_class_has_the_attributes_of_its_instance(functions):
    # The name is bound to an instance of the class: its attributes, not a
    # function's; a call still gives what the function returns.
    for text in ('registered.', 'Host().reg_m.'):
        offered = functions.Complete(text)
        assert {'entries', 'fn', '__call__'} <= offered, text
        assert not {'__code__', '__closure__'} & offered, text
    assert _Classes(functions.Resolve('registered()')) == ['A|0|']
    assert [chr(v.kind) for v in functions.Resolve('registered.entries')] == ['m']
    # A function decorator, or a class of descriptors, leaves the def as it is.
    assert '__code__' in functions.Complete('passed.')
    assert not {'entries', 'fn'} & functions.Complete('Host().lazy.')
