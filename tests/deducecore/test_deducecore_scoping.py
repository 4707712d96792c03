"""What a name resolves to, against the interpreter's own scoping rules: a
module scanned by the whole-file primary scanner through the real analysis
factory, and the scope each name read in it binds to as `symtable` tells."""

import builtins
import collections
import symtable

import pytest

from tervan import namefacts as nf
from test_suggestmaker_everyday import Scanned

kSource = '''\
import os.path
len = 5
gx = 1
ca = 'module ca'


class K:
    ca = 1
    cb = [ca for _ in range(2)]

    def meth(self, arg=ca):
        return ca, arg, len, os

    class Inner:
        def im(self):
            return ca


def outer():
    ox = 1
    gy = 2
    gz = 3
    inner_class_v = 4

    def inner():
        global gy
        return gy, ox

    def assigns():
        global gz
        gz = 'assigned in assigns'
        return gz

    def nl():
        nonlocal ox
        ox = 3
        return ox

    class InFunc:
        inner_class_v = 5

        def m(self):
            return inner_class_v, gy

    return inner, assigns, nl, InFunc


gy = 'module gy'
gz = 'module gz'


def unbound():
    print(gx)
    gx = 2


def walrus(data):
    ys = [(w := d) for d in data]
    return ys, w


def declares_only():
    global gx
    return gx


def handler():
    try:
        pass
    except ValueError as err:
        return err


def matcher(v):
    match v:
        case [first, *rest]:
            return first, rest
        case whole:
            return whole
'''

# Names declared global or nonlocal and assigned in the scope itself
# resolve to that scope's own assignments (the derived records carry them to
# the scope they bind in): (scope, name).
kOwnAssignments = {('outer|0|.assigns|0|', 'gz'), ('outer|0|.nl|0|', 'ox')}


@pytest.fixture(scope='module')
def scanned(tmp_path_factory):
    w = Scanned(str(tmp_path_factory.mktemp('scoping')), {'scoping.py': kSource})
    yield w
    w.close()


def _EngineScopes(top):
    """The chain of enclosing defs and classes of each def and class
    ((symbol table, scope name) pairs, outermost first), each named with the
    index of its name among the definitions of that name in the same scope;
    lambdas, comprehensions and what they hold are left out."""
    out = []

    def walk(table, chain):
        counts = collections.Counter()
        for child in table.get_children():
            name = child.get_name()
            if child.get_type() not in ('function', 'class') or name in (
                    'lambda', 'listcomp', 'setcomp', 'dictcomp', 'genexpr'):
                continue
            scope = '%s%s|%d|' % (chain[-1][1] + '.' if chain else '', name, counts[name])
            counts[name] += 1
            out.append(chain + [(child, scope)])
            walk(child, out[-1])

    walk(top, [])
    return out


def _Binding(top, chain, sym):
    """The scope name a name read in the innermost table of `chain` binds
    to: '' for the module, '<builtins>', a function's scope name, or None."""
    name = sym.get_name()
    if sym.is_global():
        if any(s.get_name() == name and (s.is_assigned() or s.is_imported()) for s in top.get_symbols()):
            return ''
        return '<builtins>' if hasattr(builtins, name) else None
    if sym.is_free() or sym.is_nonlocal():
        for table, scope in reversed(chain[:-1]):
            if table.get_type() == 'function':
                s = table.lookup(name)
                if s.is_local() and not s.is_free():
                    return scope
        return None
    return chain[-1][1]


def test_names_bind_where_the_interpreter_binds_them(scanned):
    top = symtable.symtable(kSource, 'scoping.py', 'exec')
    chains = _EngineScopes(top)
    differences = []
    for chain in chains:
        table, scope = chain[-1]
        assert scanned.engine.GetBlockFact(scanned.loc, scope, scanned.engine.NewContext()) is not None, scope
        for sym in table.get_symbols():
            if not sym.is_referenced():
                continue
            name = sym.get_name()
            expected = scope if (scope, name) in kOwnAssignments else _Binding(top, chain, sym)
            ctx = scanned.engine.NewContext()
            found = scanned.engine.LookupName(nf.FullyScopedName(scanned.loc, scope, name), ctx, True)
            got = None
            if found:
                where = found[0][0]
                got = '<builtins>' if scanned.mgr.fLocCache.IsBuiltinLoc(where.loc) else where.scope_name
            if got != expected:
                differences.append((scope, name, expected, got))
    assert differences == []


@pytest.mark.parametrize('scope, name, classes', [
    # A global declaration reaches past the enclosing function's binding.
    ('outer|0|.inner|0|', 'gy', ['str|0|']),
    ('outer|0|.InFunc|0|.m|0|', 'gy', ['int|0|']),
    ('outer|0|.assigns|0|', 'gz', ['str|0|']),
    # A class body sees its own names, its methods and nested classes do not.
    ('K|0|', 'ca', ['int|0|']),
    ('K|0|.meth|0|', 'ca', ['str|0|']),
    ('K|0|.Inner|0|.im|0|', 'ca', ['str|0|']),
    ('outer|0|.InFunc|0|.m|0|', 'inner_class_v', ['int|0|']),
    # A default value is evaluated in the class body.
    ('K|0|.meth|0|', 'arg', ['int|0|']),
    ('K|0|.meth|0|', 'len', ['int|0|']),
])
def test_values_come_from_the_binding_scope(scanned, scope, name, classes):
    values = scanned.Resolve(name, scope)
    assert sorted(v.GetClassNameOfInstance() for v in values) == classes


def test_completions_offer_the_names_visible_in_the_scope(scanned):
    in_method = set(scanned.Complete('', 'K|0|.meth|0|'))
    in_class = set(scanned.Complete('', 'K|0|'))
    in_nested = set(scanned.Complete('', 'outer|0|.InFunc|0|.m|0|'))
    assert {'self', 'arg', 'ca', 'gx', 'K', 'outer', 'os', 'print'} <= in_method
    assert not {'cb', 'meth', 'Inner'} & in_method
    assert {'cb', 'meth', 'Inner', 'ca'} <= in_class
    assert {'self', 'ox', 'gy', 'inner', 'inner_class_v'} <= in_nested
    assert 'InFunc' in in_nested and 'm' not in in_nested


# Type parameters (the interpreter's own symtable of this suite reads no
# such syntax): a class's are seen from its methods and what they nest,
# its other names are not.
kTypeParamSource = '''\
T = 'module T'
V = 'module V'


class C[T]:
    def m(self):
        return T

    class Nested:
        def nm(self):
            return T


class D[V]:
    V = 1

    def m(self):
        return V


def f[S]():
    def g():
        return S
'''


@pytest.fixture(scope='module')
def type_params(tmp_path_factory):
    w = Scanned(str(tmp_path_factory.mktemp('typeparams')), {'typeparams.py': kTypeParamSource})
    yield w
    w.close()


@pytest.mark.parametrize('scope, name, where, values', [
    ('C|0|.m|0|', 'T', 'C|0|', []),
    ('C|0|.Nested|0|.nm|0|', 'T', 'C|0|', []),
    ('D|0|.m|0|', 'V', 'D|0|', []),          # the parameter, not the class attribute
    ('D|0|', 'V', 'D|0|', ['int|0|']),       # the class body's own name
    ('f|0|.g|0|', 'S', 'f|0|', []),
    ('', 'T', '', ['str|0|']),
])
def test_type_parameters_of_a_class_are_seen_from_its_methods(type_params, scope, name, where, values):
    w = type_params
    found = w.engine.LookupName(nf.FullyScopedName(w.loc, scope, name), w.engine.NewContext(), True)
    assert [fs.scope_name for fs, _key, _ib in found] == [where]
    assert sorted(v.GetClassNameOfInstance() for v in w.Resolve(name, scope)) == values


# Class hierarchies whose attribute order the interpreter's method
# resolution order decides: diamonds, a mixin overriding the common base,
# and the order where depth first with duplicates kept last goes wrong too.
kHierarchySource = '''\
class O:
    who = 'O'


class F(O):
    who = 'F'


class E(O):
    who = 'E'


class D(O):
    pass


class C(D, F):
    pass


class B(D, E):
    pass


class A(B, C):
    pass


class DA:
    attr = 1


class DB(DA):
    pass


class DC(DA):
    attr = 'c'


class DD(DB, DC):
    pass


class Base:
    def save(self):
        return 1


class Mixin(Base):
    def save(self):
        return 'mixin'


class Model(Base):
    pass


class Mine(Model, Mixin):
    pass


mine = Mine()
'''

# A hierarchy the interpreter refuses (no consistent order): its classes
# are taken depth first, each once.
kInconsistent = '''

class P(DA, O):
    pass


class Q(O, DA):
    pass


class PQ(P, Q):
    pass
'''


@pytest.fixture(scope='module')
def hierarchy(tmp_path_factory):
    w = Scanned(str(tmp_path_factory.mktemp('hierarchy')), {'hierarchy.py': kHierarchySource + kInconsistent})
    yield w
    w.close()


def test_class_attribute_order_is_the_method_resolution_order(hierarchy):
    from tervan import deducecore as dc
    w = hierarchy
    namespace = {}
    exec(kHierarchySource, namespace)
    expected = {name: [c.__name__ + '|0|' for c in cls.__mro__[:-1]] + ['object|0|']
                for name, cls in namespace.items() if isinstance(cls, type)}
    expected['PQ'] = ['PQ|0|', 'P|0|', 'DA|0|', 'O|0|', 'Q|0|', 'object|0|']
    for name, order in sorted(expected.items()):
        ctx = w.engine.NewContext()
        scopes = dc._ClassScopes(w.engine, w.loc, name + '|0|', ctx, False)
        assert [rec.for_scope for rec, _inst in scopes] == order, name
        details = w.engine._fTypingGenericSupport.GetClassDetailsByName(w.loc, name + '|0|', ctx)
        assert [b.fDefinedScopeName for b in details.fBaseDetailsList] == order[1:], name


@pytest.mark.parametrize('text, classes', [
    ('A.who', ["str|0|: 'E'"]),
    ('DD.attr', ["str|0|: 'c'"]),
    ('DD().attr', ["str|0|: 'c'"]),
    ('mine.save()', ["str|0|: 'mixin'"]),
])
def test_attributes_come_from_the_first_class_of_the_order(hierarchy, text, classes):
    assert sorted(v.ibytes.decode()[2:] for v in hierarchy.Resolve(text)) == classes


# What a base class's __init__ sets on the instance is read before a plain
# class attribute of an earlier class of the order, as the interpreter
# reads its instance's own attributes first; a property still comes first,
# and functools' cached_property, which the instance's own attribute hides,
# does not.
kInstanceFirstSource = '''\
import functools


class Init:
    def __init__(self):
        self.v = 1
        self.p = 1
        self.cp = 1


class Shadowed(Init):
    v = 'class'


class Left:
    v = 'left'


class Both(Left, Init):
    pass


class Own(Init):
    def __init__(self):
        super().__init__()
        self.v = b'own'


class Prop(Init):
    @property
    def p(self) -> str:
        return ''

    @p.setter
    def p(self, value):
        pass

    @functools.cached_property
    def cp(self) -> str:
        return ''


shadowed, both, own, prop = Shadowed(), Both(), Own(), Prop()
'''


@pytest.fixture(scope='module')
def instance_first(tmp_path_factory):
    w = Scanned(str(tmp_path_factory.mktemp('instance_first')), {'instfirst.py': kInstanceFirstSource})
    yield w
    w.close()


@pytest.mark.parametrize('text', ['shadowed.v', 'both.v', 'own.v', 'prop.p', 'prop.cp', 'Shadowed.v', 'Both.v'])
def test_an_instance_attribute_set_in_a_base_comes_before_a_class_attribute(instance_first, text):
    namespace = {}
    exec(kInstanceFirstSource, namespace)
    expected = [type(eval(text, namespace)).__name__ + '|0|']
    assert sorted(v.GetClassNameOfInstance() for v in instance_first.Resolve(text)) == expected, text


def test_python_2_keeps_the_depth_first_order(tmp_path):
    # Its classic classes look their attributes up depth first.
    w = Scanned(str(tmp_path), {'classic.py': kHierarchySource})
    try:
        w.mgr.fAnalysisFactory.fPyConfig.version_triple = (2, 7, 18)
        w.mgr.fLocCache.Clear()
        assert [v.ibytes for v in w.Resolve('DD().attr')] == [b':tint|0|: 1']
        assert [v.ibytes for v in w.Resolve('DD.attr')] == [b':tint|0|: 1']
    finally:
        w.close()
