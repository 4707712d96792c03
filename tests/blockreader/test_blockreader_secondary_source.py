"""Secondary scans of small sources, scanned whole (primary, then secondary)
through the real scanners, info cache and engine: what the derived records
say about a call or a name against what the code does when it runs."""

from tervan import blockreader as br
from tervan import namefacts as nf

from secondary_support import Logger, make_world  # noqa: F401  (fixture)


def _Run(scanner):
    """Scans until the scanner is done (an item left unfinished waits for
    the next call), then ends it."""
    for _ in range(1000):
        if scanner.Scan(1e18) is br.kFinishedScanning:
            break
    assert scanner.fScanState is br.kFinishedScanning
    scanner.destroy()


def _Scanned(w, name, text):
    """The location of a new file of the project, scanned whole."""
    loc = w.File(name, text)
    w.mgr.fAnalysisFactory.SetPrimaryLocation(loc, loc)
    primary = br.CWholeFilePrimaryScanner(loc, ':p')
    assert primary.Scan(1e18) is br.kFinishedScanning
    primary.destroy()
    whole = br.CWholeFileSecondaryScanner(loc, ':d', Logger()[0])
    # As the planner does while the file is scanned whole.
    conn = w.real.connect('needs-scan-added', lambda cache, needs, *rest: whole.FilterNeedsScan(needs))
    _Run(whole)
    w.real.disconnect(conn)
    return loc


def _Args(w, loc, scope):
    return {k: v for k, v in w.cache.GetBlockFact(loc, scope).type_equivs.items() if k.startswith(':a')}


CALLED_INSTANCES = '''
class Base:
    def __call__(self, arg):
        return arg


class Child(Base):
    pass


def use():
    b = Base()
    b(1)
    c = Child()
    c('s')
'''


def test_calling_an_instance_passes_its_arguments_after_the_receiver(make_world):
    # b(1) and c('s') run Base.__call__ with self the instance and arg the
    # argument; the call through the subclass finds the inherited method.
    w = make_world()
    loc = _Scanned(w, 'called.py', CALLED_INSTANCES)
    assert _Args(w, loc, 'Base|0|.__call__|0|') == {':a1': b':tint|0|:;:tstr|0|:'}


NONLOCAL_PAST_A_CLASS = '''
def outer():
    x = 1

    class C:
        x = 2

        def m(self):
            nonlocal x
            x = 3
    return C
'''


def test_nonlocal_name_of_a_method_belongs_to_the_function_around_the_class(make_world):
    # m's x is outer's x; C.x stays 2 whatever m does.
    w = make_world()
    loc = _Scanned(w, 'nested.py', NONLOCAL_PAST_A_CLASS)
    same = b':souter|0|.C|0|.m|0| :!x'
    assert same in w.cache.GetBlockFact(loc, 'outer|0|').type_equivs['x'].split(b';')
    assert same not in w.cache.GetBlockFact(loc, 'outer|0|.C|0|').type_equivs['x'].split(b';')


GENERIC_BOX = '''
from typing import Generic, TypeVar

T = TypeVar('T')


class Box(Generic[T]):
    def put(self, item: T):
        pass

    def get(self) -> T:
        pass
'''

BOX_USER = '''
from box import Box


def fill():
    b = Box()
    b.put(1)
    return b.get()
'''


def test_object_of_a_generic_class_of_another_file_is_specialised_there(make_world):
    # b.put(1) makes b a Box of int, so b.get() returns an int, whichever
    # file the class is in.
    w = make_world()
    box = w.File('box.py', GENERIC_BOX)
    w.mgr.fAnalysisFactory.SetModule('box', [box])
    w.mgr.fAnalysisFactory.SetPrimaryLocation(box, box)
    _Scanned(w, 'box.py', GENERIC_BOX)
    user = _Scanned(w, 'user.py', BOX_USER)
    eng = w.mgr.fDeduceCore
    got = eng.ReduceResolved(eng.Resolve(nf.FullyScopedName(user, 'fill|0|', 'b.get()'), ctx=eng.NewContext()), True)
    assert [v.GetClassNameOfInstance() for v in got if v.IsInstance()] == ['int|0|']


BOX_LABELLER = '''
from box import Box


def label():
    b = Box()
    b.put(1)
    b.label = 'x'
'''


def test_attribute_set_on_a_specialised_object_stays_with_its_class(make_world):
    # b.label = 'x' sets an attribute of a Box object, whatever b.put(1)
    # taught about b. A later scan of label() (its callees changed, say)
    # sees b as a Box of int and must still find the class.
    w = make_world()
    box = w.File('box.py', GENERIC_BOX)
    w.mgr.fAnalysisFactory.SetModule('box', [box])
    _Scanned(w, 'box.py', GENERIC_BOX)
    user = _Scanned(w, 'user.py', BOX_LABELLER)
    assert 'label' in w.cache.GetBlockFact(box, 'Box|0|:').inst_type_equivs
    _Run(br.CSingleScopeSecondaryScanner(w.cache.GetBlockFact(user, 'label|0|'), Logger()[0]))
    assert 'label' in w.cache.GetBlockFact(box, 'Box|0|:').inst_type_equivs


KEYED_STACK = '''
from typing import Generic, TypeVar

T = TypeVar('T')
K = TypeVar('K')


class Stack(Generic[T]):
    def top(self) -> T:
        pass


class Keyed(Stack[T], Generic[K, T]):
    def key(self, k: K):
        pass


def use():
    kd = Keyed()
    kd.key('k')
    return kd.top()
'''


def test_type_variables_of_a_class_in_the_order_its_generic_base_declares(make_world):
    # Keyed's parameters are (K, T), as Generic[K, T] declares: kd.key('k')
    # binds K to str and says nothing of T, so kd.top() has no known type.
    w = make_world()
    loc = _Scanned(w, 'keyed.py', KEYED_STACK)
    assert w.cache.GetBlockFact(loc, 'use|0|').type_equivs['kd'].split(b';')[0] == b':YKeyed|0|[str|0|,().Any]'
    eng = w.mgr.fDeduceCore
    assert not eng.ReduceResolved(eng.Resolve(nf.FullyScopedName(loc, 'use|0|', 'kd.top()'), ctx=eng.NewContext()),
                                  True)


SELF_CALLING_PARSER = '''
def parse(value):
    while value:
        token, value = parse(value[1:])
        check(value)
    return 'x', value


def check(text):
    pass


def main():
    parse('abc')
'''


def test_argument_whose_resolution_meets_itself_is_still_passed(make_world):
    # value is a str wherever check(value) runs; finding that, the engine
    # meets value again through parse's own return and reports the answer
    # cut short. What it found still reaches check.
    w = make_world()
    loc = _Scanned(w, 'parser.py', SELF_CALLING_PARSER)
    assert _Args(w, loc, 'check|0|') == {':a0': b':s str|0|:'}


INHERITED_GENERIC_METHODS = '''
from typing import Generic, TypeVar

T = TypeVar('T')
U = TypeVar('U')
K = TypeVar('K')
V = TypeVar('V')


class Stack(Generic[T]):
    def push(self, item: T):
        pass


class IntStack(Stack[int]):
    pass


class Plain(Stack):
    pass


class Sub(Stack[T], Generic[T]):
    pass


class Renamed(Stack[U], Generic[U]):
    pass


class Keyed(Stack[T], Generic[K, T]):
    pass


class Pair(Generic[K, V]):
    def put(self, key: K, value: V):
        pass

    def key(self) -> K:
        pass


class IntKeyed(Pair[int, V], Generic[V]):
    pass


class Swapped(Pair[V, K], Generic[K, V]):
    pass


class Deeper(Swapped[T, bytes], Generic[T]):
    pass


def fill():
    st = Stack()
    st.push(1)
    ints = IntStack()
    ints.push('x')
    plain = Plain()
    plain.push('x')
    sub = Sub()
    sub.push(b'x')
    ren = Renamed()
    ren.push(1.5)
    kd = Keyed()
    kd.push(1.5)
    ik = IntKeyed()
    ik.put(1, 'v')
    sw = Swapped()
    sw.put(1, 'v')
    deep = Deeper()
    deep.put(b'k', 1.5)
    return sw.key()
'''


def test_inherited_generic_method_binds_the_type_variables_of_the_object_class(make_world):
    # What push or put binds are the base's type variables; written on the
    # object's class, each of its own type variables gets what the call
    # bound to the base's variable it stands for. A class that fixes them
    # (IntStack) or does not pass them on (Plain) gets nothing.
    w = make_world()
    loc = _Scanned(w, 'inherited.py', INHERITED_GENERIC_METHODS)
    hints = {k: v.split(b';')[0] for k, v in w.cache.GetBlockFact(loc, 'fill|0|').type_equivs.items()
             if v.startswith(b':Y')}
    assert hints == {
        'st': b':YStack|0|[int|0|]',
        'sub': b':YSub|0|[bytes|0|]',
        'ren': b':YRenamed|0|[float|0|]',
        'kd': b':YKeyed|0|[().Any,float|0|]',
        'ik': b':YIntKeyed|0|[str|0|]',
        'sw': b':YSwapped|0|[str|0|,int|0|]',
        'deep': b':YDeeper|0|[float|0|]',
    }
    eng = w.mgr.fDeduceCore
    key = eng.ReduceResolved(eng.Resolve(nf.FullyScopedName(loc, 'fill|0|', 'sw.key()'), ctx=eng.NewContext()), True)
    assert [v.GetClassNameOfInstance() for v in key if v.IsInstance()] == ['int|0|']
