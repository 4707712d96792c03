"""Record keys and per-scope records of tervan.blockfact: construction,
accessors, merging, copying, comparison and the implicit package record."""

import gc
import pickle
import weakref

import pytest

import tervan.blockfact as bf
from tervan import namefacts
from vornbase import location


@pytest.fixture
def L(tmp_path):
    return location.CreateFromName(str(tmp_path / 'mod.py'))


@pytest.fixture
def M(tmp_path):
    return location.CreateFromName(str(tmp_path / 'other.py'))


def rec(loc, scope='', scan=':p', sscope=None, ibytes=b'', mtime=2.0, incomplete=False, **kw):
    key = bf.BlockFactKey(loc, scope, scan, loc if scan else None, scope if sscope is None and scan else sscope)
    return bf.CBlockFact(key, ibytes, mtime, incomplete, **kw)


# ---------------------------------------------------------------------------
# Keys

def test_key_equality_is_by_identity_of_fields(L):
    a = bf.CBlockFactKey(L, ''.join(['A', 'b']), ':p', L, 'Ab')
    b = bf.BlockFactKey(L, 'Ab', ':p', L, 'Ab')
    assert a == b and not (a != b) and hash(a) == hash(b)
    assert a.for_scope is b.for_scope  # interned
    same_file = type(L)(L.fUrl)
    assert same_file == L and same_file is not L
    assert bf.BlockFactKey(same_file, 'Ab', ':p', L, 'Ab') != a
    merged = bf.BlockFactKey(L, 'Ab', None, None, None)
    assert merged != a
    # A key hashes as the tuple of its fields (sets of keys keep the order they had).
    assert hash(a) == hash((L, 'Ab', ':p', L, 'Ab')) and hash(merged) == hash((L, 'Ab', None, None, None))
    assert repr(merged).endswith("'Ab', None, None, None)")
    assert (a == 5, a != 5, a != a) == (False, True, False)
    with pytest.raises(TypeError):
        sorted([a, b])
    assert bf.BlockFactKey(L, '', None, None, None).for_scope == ''


def test_key_fields_read_only_and_pickle(L):
    k = bf.BlockFactKey(L, 'A', ':p', L, 'A')
    with pytest.raises(AttributeError):
        k.for_scope = 'B'
    back = pickle.loads(pickle.dumps(k))
    assert (back.for_loc, back.for_scope, back.scan_name, back.scanned_loc, back.scanned_scope) == \
        (L, 'A', ':p', L, 'A')


@pytest.mark.parametrize('args', [
    ("L", 'A', 'p', None, None),        # scan name without ':'
    ("L", ':A', None, None, None),      # scope name starting with ':'
    ("x", 'A', None, None, None),       # not a location
])
def test_key_assertions(L, args, pyrun):
    args = tuple(L if a == "L" else a for a in args)
    with pytest.raises(AssertionError):
        bf.BlockFactKey(*args)
    # Under -O the checks are the caller's duty: the key is made.
    code = ("import tervan.blockfact as bf\n"
            "from vornbase import location\n"
            "L = location.CreateFromName('/tmp/x.py')\n"
            "args = %r\n"
            "args = tuple(L if a == 'L' else a for a in args)\n"
            "print(bf.BlockFactKey(*args).for_scope)\n" % (tuple("L" if a is L else a for a in args),))
    r = pyrun(code, optimize=True)
    assert r.returncode == 0 and r.stdout.strip() == args[1], r.stderr


@pytest.mark.parametrize('setup', ['new', 'again', 'restored'])
def test_key_cycle_through_location_is_collected(L, setup):
    # A key is left out of the collector only while its locations cannot
    # reach it back: one whose location refers to it is collected.
    class Loc(type(L)):
        pass

    loc = Loc(L.fUrl)
    if setup == 'new':
        key = bf.BlockFactKey(loc, 'A', ':p', None, None)
    elif setup == 'again':  # set up again, first with plain locations only
        key = bf.CBlockFactKey(L, 'A', ':p', L, 'A')
        key.__init__(L, 'A', ':p', loc, 'A')
    else:  # a state restored over a key of plain locations
        key = bf.CBlockFactKey(L, 'A', ':p', L, 'A')
        key.__setstate__((loc, 'A', ':p', None, None))
    loc.key = key
    gone = weakref.ref(loc)
    del loc, key
    gc.collect()
    assert gone() is None


def test_key_argument_types(L):
    with pytest.raises(TypeError, match='^Expected unicode, got bytes$'):
        bf.CBlockFactKey(L, b'A', None, None, None)
    with pytest.raises(TypeError, match=r"^Argument 'for_scope' has incorrect type \(expected str, got bytes\)$"):
        bf.BlockFactKey(L, b'A', None, None, None)
    with pytest.raises(TypeError):
        bf.CBlockFactKey(L, 'A', None, None)


# ---------------------------------------------------------------------------
# Records

def test_new_record_defaults(L):
    r = rec(L, 'C', ibytes=b':cC')
    assert r.type_equivs == {} and r.loc is L and r.for_scope == 'C' and r.scanned_scope == 'C'
    for f in ('_domains', 'inst_type_equivs', '_inst_domains', 'scope_seen_dict', 'specialized_cls_name',
              '_serialized_data', '_merged_info_list', 'import_all_set'):
        assert getattr(r, f) is None, f
    assert r.merged_keys is bf.kEmptyFrozenset and r.from_import_star is False
    assert r.does_not_exist is False and r.incomplete is False
    assert rec(L, 'C', does_not_exist=7).does_not_exist is True
    assert repr(r) == "CBlockFact(%s, 'C', 'C', 2.0, False)" % L


@pytest.mark.parametrize('scope,ibytes,kind', [
    ('', b':cX', 'kModuleKind'),
    ('C:', b':cX', 'kInstanceKind'),
    ('C', b'', None),
    ('C', b':cC', 'kClassKind'),
    ('f', b':d(x)', 'kFunctionKind'),
    ('C.m', b':m(self)', 'kMethodKind'),
    ('C', b':iC', None),
    ('C', b':', None),
    ('C', b'plain', None),
])
def test_scope_kind(L, scope, ibytes, kind):
    expect = 0 if kind is None else ord(getattr(namefacts, kind)) if isinstance(getattr(namefacts, kind), str) \
        else getattr(namefacts, kind)
    assert rec(L, scope, ibytes=ibytes).scope_kind == expect


def test_constructor_errors(L, pyrun):
    k = bf.BlockFactKey(L, 'A', None, None, None)
    with pytest.raises(AssertionError):
        bf.CBlockFact(k, 'str', 1.0, False)
    with pytest.raises(TypeError):
        bf.CBlockFact(42, b'', 1.0, False)
    with pytest.raises(AttributeError):
        bf.CBlockFact(None, b'', 1.0, False)
    with pytest.raises(TypeError):
        bf.CBlockFact(k, b'', 1.0)
    r = pyrun("import tervan.blockfact as bf\nfrom vornbase import location\n"
              "k = bf.BlockFactKey(location.CreateFromName('/tmp/x.py'), 'A', None, None, None)\n"
              "try:\n    bf.CBlockFact(k, 'str', 1.0, False)\nexcept TypeError as e:\n    print('TypeError')\n",
              optimize=True)
    assert r.stdout.strip() == 'TypeError', r.stderr


def test_attribute_writes(L):
    r = rec(L, 'A')
    r.type_equivs = {'x': b'1'}
    with pytest.raises(TypeError):
        r._domains = []
    with pytest.raises(TypeError):
        r.type_equivs = type('D', (dict,), {})()
    with pytest.raises(AttributeError):
        r.scope_ibytes = b''
    del r.type_equivs
    assert r.type_equivs is None
    with pytest.raises(AttributeError):
        r.GetInfoBytes('x')
    r.specialized_cls_name = 'List[int]'
    with pytest.raises(TypeError):
        r.specialized_cls_name = b'x'


def test_accessors(L):
    r = rec(L, 'A')
    r._SetInfoBytes(b'x', b':n1')
    assert r.GetInfoBytes(b'x') == b':n1' and r.GetInfoBytes('y', b'd') == b'd'
    assert r.GetInfoBytes('x', inst=True) is None
    r.type_equivs['bad'] = 5
    with pytest.raises(TypeError):
        r.GetInfoBytes('bad')
    with pytest.raises(TypeError, match='not subscriptable'):
        r._SetDomainSeq('x', [b'a'])
    r._domains = {}
    r._SetDomainSeq('x', [b'b', b'a'])
    assert r._domains == {'x': b'b;a'}
    assert r.GetDomainSeq('x') == ['b', 'a'] and r.GetDomainSeq('z') == ()
    assert r.GetInstDomainSeq('x') == ()
    r.MergeScopesSeen({(L, 'A'): 3.0})
    r.MergeScopesSeen({(L, 'B'): 4.0})
    assert r.scope_seen_dict == {(L, 'A'): 3.0, (L, 'B'): 4.0}
    assert r.FinishedBuilding() is None


def test_inline_lookup_matches_slot(L):
    import _bfimporter as n
    r = rec(L, 'A')
    r._SetInfoBytes('x', b':n1')
    assert n.info_bytes(r, 'x', None, False) == b':n1'
    assert n.info_bytes(r, b'x', None, False) == b':n1'
    assert n.info_bytes(r, 'y', b'd', False) == b'd'
    assert n.info_bytes(r, 'x', None, True) is None
    r.type_equivs['bad'] = 1
    with pytest.raises(TypeError):
        n.info_bytes(r, 'bad', None, False)
    r.type_equivs = None
    with pytest.raises(AttributeError):
        n.info_bytes(r, 'x', None, False)


def test_name_filter(L):
    r = rec(L, '')
    assert r._IsNameFilteredOut('_x') is False
    star = r.Copy(from_import_star=True)
    assert star._IsNameFilteredOut('_x') is True and star._IsNameFilteredOut('x') is False
    listed = r.Copy(from_import_star=True, import_all_set={'_x'})
    assert listed._IsNameFilteredOut('_x') is False and listed._IsNameFilteredOut('y') is True
    with pytest.raises(TypeError,
                       match=r"Argument 'import_all_set' has incorrect type \(expected set, got frozenset\)"):
        r.Copy(import_all_set=frozenset())


@pytest.mark.parametrize('mtime,seen,transient', [
    (1.0, None, True), (0.0, None, True), (-1.0, None, True), (2.0, None, False),
    (2.0, {'a': 5.0}, False), (2.0, {'a': 5.0, 'b': -1.0}, True),
    # times of other types, and a time that is no number after a transient one
    (2.0, {'a': 5.0, 'b': 7}, False), (2.0, {'a': 5.0, 'b': True}, True), (2.0, {'a': 0.5, 'b': 'x'}, True),
])
def test_is_transient(L, mtime, seen, transient):
    r = rec(L, 'A', mtime=mtime)
    r.scope_seen_dict = seen
    assert r.IsTransient() is transient


def test_is_transient_with_a_time_that_is_no_number(L):
    r = rec(L, 'A', mtime=2.0)
    r.scope_seen_dict = {'a': 5.0, 'b': 'x', 'c': -1.0}
    with pytest.raises(TypeError):
        r.IsTransient()


# ---------------------------------------------------------------------------
# Merging, copying, comparing

def test_merge_flags(L):
    for a, b, inc in [(False, True, True), (True, False, True), (False, False, False)]:
        r = rec(L, 'A', incomplete=a)
        r.Merge(rec(L, 'A', incomplete=b), False)
        assert r.incomplete is inc
    for a, b, dne in [(True, False, False), (True, True, True), (False, True, False)]:
        r = rec(L, 'A', does_not_exist=a)
        r.Merge(rec(L, 'A', does_not_exist=b), False)
        assert r.does_not_exist is dne


def test_merge_same_scope_joins(L):
    r, s = rec(L, 'A'), rec(L, 'A', scan=':s')
    r.type_equivs = {'x': b':c1'}
    s.type_equivs = {'x': b':c1;:c2', 'y': b'y1'}
    r.Merge(s, False)
    assert r.type_equivs == {'x': b':c1;:c2', 'y': b'y1'}



def test_merge_same_scope_into_itself_and_bad_source_value(L):
    # A record merged into itself keeps its values (each joined with itself).
    r = rec(L, 'A')
    r.type_equivs = {'x': b':c1;:c2', 'y': b'y1'}
    r._domains = {'x': b'a;b'}
    r.Merge(r, False)
    assert r.type_equivs == {'x': b':c1;:c2', 'y': b'y1'}
    assert r._domains == {'x': b'a;b'}
    # A source value that is not bytes fails; the names before it are joined.
    t, s = rec(L, 'A'), rec(L, 'A', scan=':s')
    t.type_equivs = {'x': b'a'}
    s.type_equivs = {'x': b'b', 'y': 'not bytes', 'z': b'c'}
    with pytest.raises(TypeError):
        t.Merge(s, False)
    assert t.type_equivs == {'x': b'a;b'}

def test_merge_into_empty_takes_source_values_in_order(L):
    # Into an empty record every value is the source's own, in its order,
    # also from a dict that had a name removed; a value that is not bytes
    # still fails with the names before it in place.
    s = rec(L, 'A', scan=':s')
    d = {'a': b'1', 'gone': b'x', 'b': b'2;3'}
    del d['gone']
    d['c'] = b''
    s.type_equivs = d
    t = rec(L, 'A')
    t.Merge(s, False)
    assert list(t.type_equivs.items()) == [('a', b'1'), ('b', b'2;3'), ('c', b'')]
    assert t.type_equivs is not d and all(t.type_equivs[k] is d[k] for k in d)
    s.type_equivs = {'x': b'b', 'y': 'not bytes', 'z': b'c'}
    t = rec(L, 'A')
    with pytest.raises(TypeError):
        t.Merge(s, False)
    assert t.type_equivs == {'x': b'b'}


def test_merge_other_scope_and_file(L, M):
    target = rec(L, 'A', scan=':p')
    target.type_equivs = {'x': b'y'}
    src = rec(L, 'A.f', scan=':p')
    src.type_equivs = {'x': b'x', 'k': b':sB z;:t|0|int;:bint;:ufoo bar'}
    target.Merge(src, False)
    assert target.type_equivs['x'] == b':sA.f x;y'
    assert target.type_equivs['k'] == b':bint;:sB z;:t|0|int;:ufoo bar'
    other = rec(L, '', scan=':p')
    far = rec(M, 'A.f', scan=':p')
    far.type_equivs = {'x': b'x', 'z': b':sB z'}
    other.Merge(far, False)
    url = namefacts.EncodeUrl(M.fUrl)
    assert other.type_equivs['x'] == b':u' + url + b' :sA.f x'
    assert other.type_equivs['z'] == b':u' + url + b' :sB z'
    # A target entry equal to a rewritten info keeps one copy.
    again = rec(L, 'A', scan=':p')
    again.type_equivs = {'x': b':sA.f x'}
    again.Merge(src, False)
    assert again.type_equivs['x'] == b':sA.f x'


def test_merge_other_scope_sorts_and_dedupes_infos(L):
    # Infos of both sides are split outside brackets and literals, kept once
    # and joined in bytes order (shorter prefix first).
    target = rec(L, 'A', scan=':p')
    target.type_equivs = {'x': b'b;ab;a;:t|0|int', 'n': b':c(p;q)', 's': b"'u;v'"}
    src = rec(L, 'A.f', scan=':p')
    src.type_equivs = {'x': b':bint;:t|0|int;:sA.f a;b', 'n': b':c(p;q);:bint',
                       's': b":s'u;v' w", 'e': b'', 'w': b'v;v',
                       'd': b':c[a;(b;c)];;:bint;', 'u': b';)a;(b;c', 'c': b'q:sr;:Tx;:Bz;:'}
    target.Merge(src, False)
    assert target.type_equivs == {
        'x': b':bint;:sA.f a;:sA.f b;:t|0|int;a;ab;b',
        'n': b':bint;:c(p;q);:sA.f :c(p;q)',
        's': b"'u;v';:s'u;v' w",
        'e': b':sA.f ',
        'w': b':sA.f v',
        'd': b':bint;:sA.f ;:sA.f :c[a;(b;c)]',
        'u': b':sA.f ;:sA.f )a;(b;:sA.f c',
        'c': b':Bz;:Tx;:sA.f :;q:sr',
    }
    # A value that is not bytes on the target side fails as before.
    bad = rec(L, 'A', scan=':p')
    bad.type_equivs = {'x': 'a'}
    with pytest.raises(TypeError):
        bad.Merge(src, False)


@pytest.mark.parametrize('value', [
    # separators and brackets on both sides of sixteen-byte steps
    b'abcdefghijklmno;(pqr;stu)vwxyz;abcdefghijklmnopqrstuvwxyz[a;b]{c;d};e',
    b'0123456789abcde(' + b';' * 20 + b')' + b'x;' * 9 + b'end',
    b')))' + b'a;' * 10 + b'(((;b;c' + b'z' * 30,
    b';' * 17 + b'x' * 15 + b';',
    b'[' * 16 + b';' + b']' * 16 + b';tail',
    b'long;info;without;brackets;and;many;short;parts;here;x',
    # string literals past the first steps, stepped over or left to the
    # general splitter (f-strings, triple quotes, unclosed literals)
    b'abcdefghijklmnopqrstuvwxyz0123456789;x;y"a;b";z',
    b'abcdefghijklmnopqrstuvwxyz0123456789;x;y\'a;b\';z',
    b""":C('a;b',"(;");:n3;x'\\';'\\\\';y;'';z""",
    b"""a'b\\\\\\';c';d\"\"\"e;f\"\"\";g'''h;i''';j""",
    b"""f'{a;b}';rf'c;d';Rf"x;y";br'e;f';u"g;h";k""",
    b"""a'b;c\nd';e;'unclosed;f""",
    b"""x"a;b"'c;d'"";e('f;)';g)h;i""",
])
def test_merge_other_scope_splits_long_values_as_the_general_splitter(L, value):
    parts = namefacts.NonNestedSplit(value, b';')
    target = rec(L, 'A', scan=':p')
    target.type_equivs = {'x': value}
    src = rec(L, 'A.f', scan=':p')
    src.type_equivs = {'x': value}
    target.Merge(src, False)
    assert target.type_equivs['x'] == b';'.join(sorted(set(parts) | {b':sA.f ' + p for p in parts}))


def test_merge_same_scanned_scope_asserts(L):
    a = rec(L, 'A', scan=':p', sscope='S')
    b = rec(L, 'B', scan=':p', sscope='S')
    b.type_equivs = {'x': b'x'}
    with pytest.raises(AssertionError):
        a.Merge(b, False)


def test_merge_inst_only_and_domains(L):
    r = rec(L, 'A')
    r._domains = {'x': b'a'}
    s = rec(L, 'A', scan=':s')
    s.type_equivs = {'q': b'1'}
    s._domains = {'x': b'b'}
    s._inst_domains = {'x': b'c;a'}
    s.inst_type_equivs = {'i': b'2'}
    r.Merge(s, True)
    assert r.type_equivs == {} and r._domains == {'x': b'a'}
    assert r._inst_domains == {'x': b'c;a'} and r.inst_type_equivs == {'i': b'2'}
    r.Merge(s, False)
    assert r._domains == {'x': b'a;b'} and r.type_equivs == {'q': b'1'}


def test_merge_errors(L):
    r = rec(L, 'A')
    with pytest.raises(TypeError, match="Argument 'to_merge' has incorrect type"):
        r.Merge(None, 0)
    with pytest.raises(TypeError):
        r.Merge(5, 0)
    bad = rec(L, 'A', scan=':s')
    bad.type_equivs = {'x': 'str'}
    with pytest.raises(TypeError):
        r.Merge(bad, False)


def test_copy(L):
    r = rec(L, 'A', ibytes=b':cA', incomplete=True)
    r.type_equivs = {'x': b'1'}
    r._domains = {'x': b'w'}
    r.scope_seen_dict = {(L, 'A'): 5.0}
    r.specialized_cls_name = 'A[int]'
    c = r.Copy()
    assert c.key is r.key and c.type_equivs == r.type_equivs and c.type_equivs is not r.type_equivs
    assert c._domains == {'x': b'w'} and c.scope_seen_dict is None and c.incomplete is True
    assert c.specialized_cls_name == 'A[int]' and c.scope_kind == r.scope_kind
    m = r.Copy(keep_key=False)
    assert (m.key.scan_name, m.key.scanned_loc, m.key.scanned_scope) == (None, None, None)
    assert m.key.for_loc is L
    i = r.Copy(inst_only=True)
    assert i.type_equivs == {} and i._domains is None


def test_is_equivalent(L):
    a, b = rec(L, 'A'), rec(L, 'A')
    b.key  # same key values but a different key object is equal by identity of fields
    assert a.IsEquivalent(None) == 1
    assert a.IsEquivalent(b) == 0
    b2 = rec(L, 'A', incomplete=True)
    assert a.IsEquivalent(b2) == 2
    assert a.IsEquivalent(rec(L, 'A', does_not_exist=True)) == 0
    c = rec(L, 'A')
    c.type_equivs = {'x': b'1'}
    assert a.IsEquivalent(c) == 1
    assert a.IsEquivalent(rec(L, 'A', scan=':s')) == 1


def test_merge_block_fact_seq(L):
    import _bfimporter as n
    r = rec(L, 'A')
    assert bf.MergeBlockFactSeq(r, [], []) is r and r.merged_keys is bf.kEmptyFrozenset
    a = rec(L, 'A', scan=':s')
    a.type_equivs = {'x': b'1'}
    i = rec(L, 'A', scan=':i')
    i.inst_type_equivs = {'y': b'2'}
    i.type_equivs = {'z': b'3'}
    assert bf.MergeBlockFactSeq(r, [a], [i, None]) is r
    assert r.merged_keys == {r.key, a.key, i.key}
    assert r.type_equivs == {'x': b'1'} and r.inst_type_equivs == {'y': b'2'}
    same = rec(L, 'A')
    assert n.merge_seq(same, [same], []).merged_keys == frozenset([same.key])
    with pytest.raises(AssertionError):
        bf.MergeBlockFactSeq(rec(L, 'A'), [None], [])
    with pytest.raises(TypeError, match="Argument 'other_info_seq'"):
        bf.MergeBlockFactSeq(r, (a,), [])
    with pytest.raises(TypeError):
        n.merge_seq(rec(L, 'A'), [a], None)


def test_native_merge_type_equivs(L):
    import _bfimporter as n
    r, s = rec(L, 'A'), rec(L, 'A.g')
    dest = {}
    n.merge_type_equivs(r, s, dest, {'x': b'v'})
    assert dest == {'x': b':sA.g v'}


def test_record_pickles(L):
    r = rec(L, 'C', ibytes=b':cC', incomplete=True)
    r._SetInfoBytes('x', b'1')
    back = pickle.loads(pickle.dumps(r))
    assert back.IsEquivalent(r) == 0 and back.scope_kind == r.scope_kind and back.incomplete is True


def test_implicit_package_info(L):
    r = bf.CreateImplicitPackageInfo(L, ['a', b'b', 'a', 'é'])
    assert list(r.type_equivs) == ['a', 'b', 'é']
    assert r.type_equivs['a'] == b':n-1;:f. a'
    assert r.type_equivs['é'] == b':n-1;:f. ' + 'é'.encode()
    k = r.key
    assert (k.for_loc, k.for_scope, k.scan_name, k.scanned_loc, k.scanned_scope) == (L, '', None, L, '<dir>')
    assert r.disk_mtime == -1.0 and r.incomplete is False
    assert bf.CreateImplicitPackageInfo(L, []).type_equivs == {}
    with pytest.raises(TypeError):
        bf.CreateImplicitPackageInfo(L)
    with pytest.raises((TypeError, ValueError)):
        bf.CreateImplicitPackageInfo(L, [3])
