"""Instance-scope records built from class and method records, and the line
containment test of statement spans."""

import pytest

import tervan.blockfact as bf
import tervan.blockreader as br
from tervan.stmtspan import CStmtSpan
from vornbase import location


@pytest.fixture
def L(tmp_path):
    return location.CreateFromName(str(tmp_path / 'mod.py'))


def rec(loc, scope, ibytes=b'', mtime=2.0, incomplete=False, scan=':p', te=None, ite=None):
    r = bf.CBlockFact(bf.BlockFactKey(loc, scope, scan, loc, scope), ibytes, mtime, incomplete)
    if te is not None:
        r.type_equivs = te
    if ite is not None:
        r.inst_type_equivs = ite
    return r


def span(first, count):
    return CStmtSpan(0, first, count, ['x'], [1], [(0, 0)], 0, 0, 0, 'x')


# ---------------------------------------------------------------------------
# LogicalContainsLineno

@pytest.mark.parametrize('first,count,lineno,expected', [
    (10, 3, 9, False), (10, 3, 10, True), (10, 3, 11, True), (10, 3, 12, True), (10, 3, 13, False),
    (10, 0, 10, False), (0, 1, -1, False), (2147483647, 2147483647, 2147483648, True),
])
def test_logical_contains_lineno(first, count, lineno, expected):
    assert br.LogicalContainsLineno(span(first, count), lineno) is expected


def test_logical_contains_lineno_errors():
    with pytest.raises(AttributeError, match='fFirstLine'):
        br.LogicalContainsLineno(None, 1)
    with pytest.raises(TypeError):
        br.LogicalContainsLineno('not a span', 1)
    with pytest.raises(TypeError):
        br.LogicalContainsLineno(span(1, 1))
    with pytest.raises(TypeError):
        br.LogicalContainsLineno(logical=span(1, 1), lineno=1)
    with pytest.raises(TypeError):
        br.LogicalContainsLineno(span(1, 1), 'x')


def test_module_function_order():
    names = [k for k in vars(br) if k in ('CreateClassInstInfo', '_MethodInfoSortKey', 'FindDecoratorLogicals',
                                          'IsAsyncDef', 'LogicalContainsLineno')]
    assert names == ['CreateClassInstInfo', '_MethodInfoSortKey', 'FindDecoratorLogicals', 'IsAsyncDef',
                     'LogicalContainsLineno']


# ---------------------------------------------------------------------------
# CreateClassInstInfo

def test_class_without_methods(L):
    cls = rec(L, 'C|0|', b':cC|0|(B)', mtime=5.0, te={'m': b':n0'}, scan=':old')
    r = br.CreateClassInstInfo(cls, [], ':p')
    assert isinstance(r, bf.CBlockFact)
    assert (r.for_scope, r.key.for_scope, r.key.scanned_scope) == ('C|0|:', 'C|0|:', 'C|0|:')
    assert r.key.for_loc is L and r.key.scanned_loc is L
    assert r.key.scan_name == ':p'
    assert r.scope_ibytes == b':iC|0|(B)'
    assert r.disk_mtime == 5.0 and not r.incomplete
    assert r.inst_type_equivs['__class__'] == b':n;:s :y().Type[C|0|]'
    assert set(r.merged_keys) == {r.key, cls.key}
    assert r.scope_seen_dict == {(L, 'C|0|'): 5.0}
    assert r.type_equivs.get('m') is not None  # the class record is merged in full


def test_methods_sorted_in_place_and_merged(L):
    cls = rec(L, 'A|0|.C|0|', b':cA|0|.C|0|', mtime=1.0)
    f = rec(L, 'A|0|.C|0|.f|0|', mtime=3.0, ite={'v': b':n1'}, te={'local': b':n0'})
    a = rec(L, 'A|0|.C|0|.a|0|', mtime=4.0, ite={'w': b':n2'})
    methods = [f, a]
    r = br.CreateClassInstInfo(cls_info=cls, method_info_list=methods, scan_name=':s')
    assert methods == [a, f]
    assert set(r.merged_keys) == {r.key, cls.key, a.key, f.key}
    assert r.key.scan_name == ':s'
    assert r.inst_type_equivs['__class__'] == b':n;:sA|0| :y().Type[A|0|.C|0|]'
    assert set(r.inst_type_equivs) == {'__class__', 'v', 'w'}
    assert 'local' not in r.type_equivs  # methods give their instance attributes only
    assert r.scope_seen_dict == {(L, 'A|0|.C|0|'): 1.0, (L, 'A|0|.C|0|.f|0|'): 3.0, (L, 'A|0|.C|0|.a|0|'): 4.0}


def test_equal_scope_names_keep_order_and_later_mtime_wins(L):
    cls = rec(L, 'C|0|', b':cC|0|')
    m1 = rec(L, 'C|0|.m|0|', mtime=7.0)
    m2 = rec(L, 'C|0|.m|0|', mtime=8.0)
    z = rec(L, 'C|0|.z|0|')
    methods = [z, m1, m2]
    r = br.CreateClassInstInfo(cls, methods, ':p')
    assert methods[0] is m1 and methods[1] is m2 and methods[2] is z
    assert r.scope_seen_dict[(L, 'C|0|.m|0|')] == 8.0


def test_methods_sorted_by_code_points_of_their_scope_names(L):
    cls = rec(L, 'C|0|', b':cC|0|')
    names = ['C|0|.\u20ac|0|', 'C|0|.z|0|', 'C|0|.\u00e9|0|', 'C|0|.a|0|', 'C|0|.Z|0|', 'C|0|.\U0001d49c|0|']
    methods = [rec(L, n) for n in names]
    br.CreateClassInstInfo(cls, methods, ':p')
    assert [m.for_scope for m in methods] == sorted(names)


def test_incomplete_class_gives_incomplete_instance_record(L):
    r = br.CreateClassInstInfo(rec(L, 'C|0|', b':cC|0|', incomplete=True), [], ':p')
    assert r.incomplete


def test_errors(L):
    cls = rec(L, 'C|0|', b':cC|0|')
    with pytest.raises(TypeError, match='cls_info'):
        br.CreateClassInstInfo('x', [], ':p')
    with pytest.raises(TypeError, match='method_info_list'):
        br.CreateClassInstInfo(cls, (), ':p')
    with pytest.raises(AttributeError, match='for_scope'):
        br.CreateClassInstInfo(None, [], ':p')
    with pytest.raises(AttributeError, match='sort'):
        br.CreateClassInstInfo(cls, None, ':p')
    with pytest.raises(AttributeError, match='key'):
        br.CreateClassInstInfo(cls, [None], ':p')
    with pytest.raises(TypeError):
        br.CreateClassInstInfo(cls, [rec(L, 'C|0|.f|0|'), 3], ':p')
    with pytest.raises(TypeError):
        br.CreateClassInstInfo(cls, [])


def test_method_info_sort_key(L):
    assert br._MethodInfoSortKey(rec(L, 'C|0|.f|0|')) == 'C|0|.f|0|'
    assert br._MethodInfoSortKey(method_info=rec(L, 'g|0|')) == 'g|0|'
    with pytest.raises(AttributeError, match='key'):
        br._MethodInfoSortKey(None)
    with pytest.raises(TypeError, match='method_info'):
        br._MethodInfoSortKey('C|0|')


class Name(str):
    """An attribute name that is no plain str."""


def test_many_methods_merge_as_one_by_one(L):
    # Instance attributes of eight methods: names new and already set on the
    # class, infos repeated across methods, typed and scoped ones, texts the
    # in-place split leaves to the general one (triple-quoted, f-strings), a
    # name that is no plain str: the record is what merging the methods one
    # at a time gives, values and name order alike.
    cls = rec(L, 'C|0|', b':cC|0|', ite={'old': b':n0;:s :x', 'v': b':n9'})
    ites = [
        {'v': b':n1', 'w': b':tint', 'old': b':n0'},
        {'v': b':n1;:n2', 'x': b"'a;b'", 'w': b':tint;:sC|0| :n3'},
        {'lit': b":n'''q;r''';:n1", 'v': b':n2'},
        {'v': b"f'{a}';:n4", 'y': b':n5'},
        {Name('z'): b':n6', 'v': b':n7'},
        {'w': b':n8;:n(1;2)', 'new': b':n0'},
        {'lit': b':n1', 'v': b':n1'},
        {'old': b':n10', 'late': b':n11'},
    ]
    methods = [rec(L, 'C|0|.m%d|0|' % i, ite=ite) for i, ite in enumerate(ites)]
    r = br.CreateClassInstInfo(cls, list(methods), ':p')
    want = rec(L, 'C|0|:', ite={'__class__': r.inst_type_equivs['__class__']})
    want.Merge(cls, False)
    for m in methods:
        want.Merge(m, True)
    assert list(r.inst_type_equivs.items()) == list(want.inst_type_equivs.items())
    assert r.inst_type_equivs['v'] == (b":sC|0| :n9;:sC|0|.m0|0| :n1;:sC|0|.m1|0| :n1;:sC|0|.m1|0| :n2;:sC|0|.m2|0| :n2;"
                                       b":sC|0|.m3|0| :n4;:sC|0|.m3|0| f'{a}';:sC|0|.m4|0| :n7;:sC|0|.m6|0| :n1")


def test_many_methods_cost_no_join_each(pyrun):
    # 20,000 methods that each assign the same attribute: joining the
    # attribute's infos again at each method took tens of seconds here;
    # joined once, the merge stays well inside two seconds of CPU time past
    # the set-up.
    code = '''if 1:
        import resource, time
        import tervan.blockfact as bf, tervan.blockreader as br
        from vornbase import location
        L = location.CreateFromName('/nowhere/mod.py')
        def rec(scope, ite=None):
            r = bf.CBlockFact(bf.BlockFactKey(L, scope, ':p', L, scope), b':c' + scope.encode(), 1.0, False)
            if ite is not None:
                r.inst_type_equivs = ite
            return r
        n = 20000
        methods = [rec('C|0|.m%d|0|' % i, {'common': b':n%d' % i, 'self_%d' % i: b':n1'}) for i in range(n)]
        limit = int(time.process_time()) + 2
        resource.setrlimit(resource.RLIMIT_CPU, (limit, limit + 1))
        r = br.CreateClassInstInfo(rec('C|0|'), methods, ':p')
        print(r.inst_type_equivs['common'].count(b';') + 1, len(r.inst_type_equivs))
        '''
    r = pyrun(code)
    assert r.returncode == 0 and r.stdout.split() == ['20000', '20002'], (r.returncode, r.stderr[-500:])
