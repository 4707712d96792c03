"""The serialized record format, scopes-seen bytes, stored records and
database tuples of tervan.blockfact."""

import pickle
import random

import pytest

import _bfimporter as n
import tervan.blockfact as bf
from vornbase import location


@pytest.fixture
def L(tmp_path):
    return location.CreateFromName(str(tmp_path / 'mod.py'))


@pytest.fixture
def S():
    return bf.CBlockFactSerializer()


def rec(loc, scope='', scan=':p', ibytes=b'', mtime=2.0, incomplete=False):
    key = bf.BlockFactKey(loc, scope, scan, loc if scan else None, scope if scan else None)
    return bf.CBlockFact(key, ibytes, mtime, incomplete)


def body(S):
    return n.ser(S, 'Buffer')


@pytest.mark.parametrize('value,hexbytes', [
    (0, '80'), (127, 'ff'), (128, '40 c2'), (300, '6c c4'), (4095, '7f ff'), (4096, '40 40 c1'),
])
def test_write_int(S, value, hexbytes):
    S.WriteInt(value)
    assert body(S) == bytes.fromhex(hexbytes)


def test_write_int_large_and_negative(S):
    S.WriteInt(2 ** 64 - 2)
    b = body(S)
    assert len(b) == 11 and b[-1] == 0xcf
    n.ser(S, 'Clear')
    S.WriteInt(2 ** 70)  # beyond 64 bits: the same groups on the unbounded integer
    assert len(body(S)) == 12
    with pytest.raises(AssertionError):
        S.WriteInt(-1)


@pytest.mark.parametrize('text,tokens,refs', [
    ('', [b''], [1]),
    ('.', [b'.'], [1]),
    ('a.', [b'a', b'.'], [0, 3]),
    ('.a', [b'.', b'a'], [0, 3]),
    ('a..b', [b'a', b'.', b'b'], [0, 2, 2, 5]),
    ('f(a, b)', [b'f', b'(', b'a', b',', b' ', b'b', b')'], [0, 2, 4, 6, 8, 10, 13]),
    ('é[x]', ['é'.encode(), b'[', b'x', b']'], [0, 2, 4, 7]),
])
def test_write_str_tokens(S, text, tokens, refs):
    n.ser(S, 'WriteStr', text)
    assert body(S) == bytes(0x80 + r for r in refs)
    assert S.fTokens == {t: i for i, t in enumerate(tokens)}


def test_token_table_and_examples(S):
    n.ser(S, 'WriteStr', 'a.b')
    S.WriteTokens()
    assert body(S) == bytes.fromhex('80 82 85 83 81 61 81 2e 81 62')
    assert n.ser(S, 'GetTokenIndex', b'a') == 0 and n.ser(S, 'GetTokenIndex', b'zz') == 3
    n.ser(S, 'Clear')
    assert body(S) == b'' and S.fTokens == {}
    # Dicts: None and empty both give 80, entries in key order.
    n.ser(S, 'WriteStrDict', None)
    n.ser(S, 'WriteStrDict', {})
    assert body(S) == b'\x80\x80'
    n.ser(S, 'Clear')
    n.ser(S, 'WriteStrDict', {'b': b'2', 'a': b'1'})
    assert body(S) == bytes([0x82, 0x81, 0x83, 0x85, 0x87])  # a, 1, b, 2 as tokens 0..3
    with pytest.raises(TypeError):
        n.ser(S, 'WriteStrDict', {'a': b'1', b'b': b'2'})
    with pytest.raises(TypeError):
        n.ser(S, 'WriteStr', None)


def test_write_block_fact_examples(S, L):
    r = rec(L, 'A')
    assert S.WriteBlockFact(r) == bytes.fromhex('81 80 81 80 80 80 80 80')
    r._SetInfoBytes('x', b'os.path')
    assert S.WriteBlockFact(r) == bytes.fromhex(
        '85 80 81 78 82 6F 73 81 2E 84 70 61 74 68 81 81 83 84 86 89 80 80 80 80')
    assert body(S) == b'' and S.fTokens == {}
    d = rec(L, 'A')
    d2 = bf.CBlockFact(d.key, b'', 2.0, False, True)
    assert S.WriteBlockFact(d2)[-1] == 0x81
    with pytest.raises(AssertionError):
        S.WriteBlockFact('x')


def varint(v):
    if v < 128:
        return bytes([v + 128])
    out = []
    while v:
        bits, v = v & 63, v >> 6
        out.append(bits + (64 if v else 192))
    return bytes(out)


@pytest.mark.parametrize('d', [
    {'b': b'2', 'a': b'1', 'ab': b'x.y', 'a.b': b'(z)', '': b''},
    {'\u00e9': b'e', 'z': b'z', '\U0001f600': b'smile', '\uffff': b'max', 'Z': 'text value'},
    {b'b.c': b'1', b'a': b'', b'\xff': b'[x]', b'\x80(': b'2'},
    {'k%d' % i: ('v.%d' % (i % 7)).encode() for i in range(300)},
    # Texts longer than a 16-byte block: delimiters on and beside block
    # edges, runs of delimiters, NUL bytes, long pieces repeated or nearly.
    {'x' * 16: b'a' * 15 + b'.', 'y' * 33: b'(' + b'b' * 14 + b')' + b'[[[' + b'c' * 20 + b', ' + b'c' * 20 + b'.',
     'z': b'\x00abc.def\x00' * 5, '.lead': b'.' + b'seg_' * 9 + b'.' + b'seg_' * 9 + b'.' + b'seg_' * 8 + b'sef_',
     'same': b'abcdefghijklmnopq abcdefghijklmnopq abcdefghijklmnopr ' + b'q' * 17 + b'] ' + b'q' * 16 + b'x',
     '\u00e9' * 20: '\u00e9t\u00e9 (\u00e0 la plage)' * 3},
    # Pieces of every length up to 20 met again, and pieces that differ
    # from an earlier one in their first or last byte only.
    {'p%02d' % k: (('t' * k + '.') * 2 + 'u' + 't' * (k - 1) + ' ' + 't' * (k - 1) + 'u').encode()
     for k in range(1, 21)},
    # Pieces that differ from another of their length in a middle byte only.
    {'m%02d' % k: b' '.join(b'q' * (k // 2) + c + b'q' * (k - k // 2 - 1) for c in (b'x', b'y', b'x'))
     for k in range(1, 13)},
    # Tokens whose lengths take one, two and three bytes to write.
    {'long': b'a' * 127 + b'.' + b'b' * 128 + b' ' + b'c' * 4095 + b'(' + b'd' * 4096 + b')' + b'e' * 70000,
     'b' * 128: b'c' * 4095},
    # Texts of every length up to one past a 16-byte block, half of them
    # ending in a delimiter.
    {'d%02d' % k: b'w' * (k - 1) + (b'.' if k % 2 else b'w') for k in range(1, 18)},
    # Keys that agree on their first bytes, of lengths on both sides of 4 and 8.
    {k: b'v' for k in ('abc', 'abcd', 'abcde', 'abcdf', 'abce', 'abcdefg', 'abcdefg\x00', 'abcdefgh',
                       'abcdefghi', 'abcdefgg', 'abcdefgh\xe9', 'b', '')},
])
def test_record_write_matches_slot_writes(S, L, d):
    # The record write keeps its token table natively and orders plain keys
    # by their bytes: the same bytes as the slot-by-slot writers.
    n.ser(S, 'Clear')
    n.ser(S, 'WriteStr', b':m')
    n.ser(S, 'WriteStrDict', d)
    for _ in range(3):
        n.ser(S, 'WriteStrDict', None)
    S.WriteInt(0)
    tokens = sorted(S.fTokens, key=S.fTokens.get)
    expected = varint(len(tokens)) + b''.join(varint(len(t)) + t for t in tokens) + body(S)
    n.ser(S, 'Clear')
    r = rec(L, 'A', ibytes=b':m')
    r.type_equivs = d
    assert S.WriteBlockFact(r) == expected


@pytest.mark.parametrize('d,error', [
    ({'a': b'1', b'b': b'2'}, TypeError),       # keys that do not sort
    ({'a': b'1', '\ud800': b'2'}, UnicodeEncodeError),
    ({'a': b'1', 'b': None}, TypeError),
])
def test_record_write_errors_of_keys_and_values(S, L, d, error):
    r = rec(L, 'A')
    r.type_equivs = d
    with pytest.raises(error):
        S.WriteBlockFact(r)
    assert S.WriteBlockFact(rec(L, 'A')) == bytes.fromhex('81 80 81 80 80 80 80 80')


def test_failed_write_leaves_nothing_behind(S, L):
    r = rec(L, 'A')
    r.type_equivs = {'a': b'1', 'b': None}
    with pytest.raises(TypeError):
        S.WriteBlockFact(r)
    good = rec(L, 'A')
    assert S.WriteBlockFact(good) == bytes.fromhex('81 80 81 80 80 80 80 80')
    # A write started by hand and never finished does not leak either.
    n.ser(S, 'WriteStr', 'junk')
    assert S.WriteBlockFact(good) == bytes.fromhex('81 80 81 80 80 80 80 80')


def full_record(L):
    r = rec(L, 'C', ibytes=b':cC(object)')
    r.type_equivs = {'x': b':n1;os.path', 'y': b':cY', 'é': b'[1, 2]'}
    r._domains = {'x': b'module'}
    r.inst_type_equivs = {'a': b':t|0|int: 1'}
    return r


def test_read_back(S, L):
    r = full_record(L)
    data = S.WriteBlockFact(r)
    assert b'\x00' not in data
    back = n.ser(S, 'ReadBlockFact', r.key, 5.0, True, data)
    assert back.IsEquivalent(r) == 2  # only the incomplete flag differs
    assert back.scope_ibytes == r.scope_ibytes and back.scope_kind == r.scope_kind
    assert back.disk_mtime == 5.0 and back.does_not_exist is False and back._inst_domains is None
    assert list(back.type_equivs) == sorted(r.type_equivs)
    empty = n.ser(S, 'ReadBlockFact', r.key, 5.0, False, S.WriteBlockFact(rec(L, 'C')))
    assert empty.type_equivs == {} and empty._domains is None and empty.inst_type_equivs is None
    # does_not_exist stored as 2 reads back true; later bytes are not looked at.
    raw = bytes.fromhex('81 80 81 80 80 80 80 82 ff ff')
    assert n.ser(S, 'ReadBlockFact', r.key, 1.0, False, raw).does_not_exist is True


def test_corrupt_bytes_give_none(S, L):
    r = full_record(L)
    data = S.WriteBlockFact(r)
    for i in range(len(data)):
        assert n.ser(S, 'ReadBlockFact', r.key, 1.0, False, data[:i]) is None, i
    bad_ref = bytes.fromhex('81 80 85')  # token 2 of a one-token table
    assert n.ser(S, 'ReadBlockFact', r.key, 1.0, False, bad_ref) is None
    rnd = random.Random(7)
    for _ in range(300):
        b = bytearray(data)
        for _ in range(rnd.randint(1, 4)):
            b[rnd.randrange(len(b))] = rnd.randrange(256)
        got = n.ser(S, 'ReadBlockFact', r.key, 1.0, False, bytes(b))
        assert got is None or isinstance(got, bf.CBlockFact)
    with pytest.raises(TypeError):
        n.ser(S, 'ReadBlockFact', r.key, 1.0, False, None)
    # Each read uses its own token table.
    other = rec(L, 'C')
    other._SetInfoBytes('q', b'z')
    assert n.ser(S, 'ReadBlockFact', r.key, 1.0, False, S.WriteBlockFact(other)).type_equivs == {'q': b'z'}


def test_get_serialized_data_uses_the_info_cache_serializer(L, monkeypatch):
    import singleton
    real = bf.CBlockFactSerializer()

    class Cache:
        fInfoSerializer = real

    class Mgr:
        fInfoCache = Cache()

    monkeypatch.setattr(singleton.GetSingletons(), 'fAnalysisMgr', Mgr(), raising=False)
    r = full_record(L)
    d1 = r.GetSerializedData()
    assert d1 == real.WriteBlockFact(r) and r._serialized_data is d1
    Cache.fInfoSerializer = None
    assert r.GetSerializedData() is d1  # cached: no second call
    with pytest.raises(AttributeError):
        full_record(L).GetSerializedData()
    Cache.fInfoSerializer = 'not a serializer'
    with pytest.raises(TypeError):
        full_record(L).GetSerializedData()


# ---------------------------------------------------------------------------
# Scopes seen

def test_scopes_seen_example(S, L):
    calls = []
    data = S.SerializeScopesSeenDict(L, 5, {(L, 'x'): 1.7e9}, lambda loc: calls.append(loc))
    assert data == bytes.fromhex('81 81 2A 81 85 81 40 40 40 40 40 71 4F 55 59 47 C4') and calls == []
    back = S.DeserializeScopesSeenDict(L, 5, data, lambda i: calls.append(i))
    assert back == {(L, b'*'): 1.7e9} and calls == []


def test_scopes_seen_cases(S, L, tmp_path, capsys):
    assert S.SerializeScopesSeenDict(L, 1, None, None) == b''
    assert S.DeserializeScopesSeenDict(L, 1, b'', None) is None
    assert S.DeserializeScopesSeenDict(L, 1, None, None) is None
    assert S.SerializeScopesSeenDict(L, 1, {}, None) == b'\x80\x80'
    assert S.DeserializeScopesSeenDict(L, 1, b'\x80\x80', None) == {}
    M = location.CreateFromName(str(tmp_path / 'm.py'))
    R = location.CResourceLocation('ssh://h/x.py')  # another location class: never written
    ids = {M: 9}
    d = {(L, 'a'): 5.0, (M, 'b'): -1.0, (L, 'c'): 7.0, (R, 'z'): 3.0, (M, 'q'): '12.5'}
    data = S.SerializeScopesSeenDict(L, 1, d, ids.__getitem__)
    back = S.DeserializeScopesSeenDict(L, 1, data, {9: M}.get)
    assert back == {(L, b'*'): 7.0, (M, b'*'): 12.5}
    assert list(back) == [(L, b'*'), (M, b'*')]
    out = S.DeserializeScopesSeenDict(L, 1, data, lambda i: None)
    assert out == {(L, b'*'): 7.0}
    assert capsys.readouterr().out == 'The loc is None when Deserializing seen dict: 9\n'
    with pytest.raises(AssertionError):
        S.SerializeScopesSeenDict(L, 1, {(M, 'b'): 1.0}, lambda loc: None)
    with pytest.raises(OverflowError):
        S.SerializeScopesSeenDict(L, -1, {}, None)
    with pytest.raises(TypeError):
        S.SerializeScopesSeenDict(L, 1, [], None)
    with pytest.raises(TypeError):
        S.SerializeScopesSeenDict(L, 1, {'x': 1.0}, None)
    with pytest.raises(ValueError):
        S.SerializeScopesSeenDict(L, 1, {(L, 'a', 'b'): 1.0}, None)
    with pytest.raises(ValueError):
        S.SerializeScopesSeenDict(L, 1, {(L, 'a'): 'soon'}, None)
    # Corrupt bytes raise the reader's ValueError (never read past the end).
    for i in range(1, len(data)):
        with pytest.raises(ValueError):
            S.DeserializeScopesSeenDict(L, 1, data[:i], {9: M}.get)


# ---------------------------------------------------------------------------
# Stored records and database tuples

def sr(key, data=b'd', inc=False, **kw):
    args = dict(class_ibytes=b'', import_ibytes=b'', scopes_seen=None, modified=True, disk_mtime=2.0)
    args.update(kw)
    return bf._SerializedRecord(key, data, args['class_ibytes'], args['import_ibytes'], args['scopes_seen'], inc,
                                args['modified'], args['disk_mtime'])


def test_serialized_record_fields_and_compare(L):
    k = bf.BlockFactKey(L, 'A', ':p', L, 'A')
    a = sr(k, b'x', scopes_seen={(L, 'A'): 3.0})
    assert (a.key, a.serialized_data, a.incomplete, a.to_write, a.disk_mtime) == (k, b'x', False, True, 2.0)
    with pytest.raises(AttributeError):
        a.to_write = False
    assert a.IsEquivalent(None) == 1
    assert a.IsEquivalent(sr(k, b'x', inc=True)) == 2
    assert a.IsEquivalent(sr(k, b'x', class_ibytes=b':cQ', modified=False)) == 0
    assert a.IsEquivalent(sr(k, b'y')) == 1
    assert a.IsEquivalent(sr(bf.BlockFactKey(L, 'A', ':s', L, 'A'), b'x')) == 1
    assert sr(k, b'').IsEquivalent(sr(k, b'')) == 0
    assert sr(k, None).IsEquivalent(sr(k, b'')) == 1
    with pytest.raises(TypeError, match="Argument 'other'"):
        a.IsEquivalent(5)
    empty = bf._CSerializedRecord()
    assert (empty.key, empty.serialized_data, empty.to_write, empty.disk_mtime) == (None, None, False, 0.0)
    back = pickle.loads(pickle.dumps(a))
    assert back.IsEquivalent(a) == 0 and back.scopes_seen == a.scopes_seen and back.to_write is True


@pytest.mark.parametrize('mtime,seen,transient', [
    (1.0, None, True), (2.0, None, False), (2.0, {'x': -1.0}, True), (2.0, {'x': 3.0}, False), (0.0, None, True),
])
def test_serialized_record_transient(L, mtime, seen, transient):
    assert sr(None, disk_mtime=mtime, scopes_seen=seen).IsTransient() is transient


def test_serialized_record_type_errors(L):
    with pytest.raises(TypeError, match='^Cannot convert str to CBlockFactKey$'):
        sr('k')
    with pytest.raises(TypeError, match='^Expected bytes, got str$'):
        sr(None, 'data')
    with pytest.raises(TypeError, match='^Expected dict, got list$'):
        sr(None, scopes_seen=[])
    with pytest.raises(TypeError):
        sr(None, disk_mtime='x')


def test_serialized_records_are_reused():
    import gc
    made = [bf._CSerializedRecord() for _ in range(50)]
    ids = {id(o) for o in made}
    del made
    gc.collect()
    again = [bf._CSerializedRecord() for _ in range(50)]
    assert {id(o) for o in again} == ids
    assert all(o.key is None and o.disk_mtime == 0.0 for o in again)


def test_extract_classes_and_imports(S, L):
    r = rec(L, 'A')
    r.type_equivs = {
        'C': b':cC(object)',
        'D': b':I(x) :cD',
        'm': b':pos',
        'mix': b':cE;:pq',
        'f': b'1;:fos path;x',
        'z': b'plain',
    }
    assert S._ExtractClassesAndImports(r) == (b':cC(object);:I(x) :cD;:cE', b':pos;:fos path')
    S.WriteBlockFact(r)  # the write looks for the prefixes as it goes
    assert S._ExtractClassesAndImports(r) == (b':cC(object);:I(x) :cD;:cE', b':pos;:fos path')
    other = rec(L, 'A.f')
    other.type_equivs = {'C': b':cC'}
    k = bf.BlockFactKey(L, 'A', ':p', L, 'B')
    foreign = bf.CBlockFact(k, b'', 2.0, False)
    foreign.type_equivs = {'C': b':cC'}
    merged = bf.CBlockFact(bf.BlockFactKey(L, 'A', None, None, None), b'', 2.0, False)
    merged.type_equivs = {'C': b':cC'}
    assert S._ExtractClassesAndImports(foreign) == (b'', b'')
    assert S._ExtractClassesAndImports(merged) == (b'', b'')
    r.type_equivs = {'a': b'x:y;:z', 'b': b'1;2', 'c': b'::', 'd': b'', 'e': b'ends:'}
    assert S._ExtractClassesAndImports(r) == (b'', b'')
    r.type_equivs = {'a': b'x:y', 'b': b'x;:c', 'bad': 'str'}
    with pytest.raises(TypeError, match='Both sub and whole must be strings'):
        S._ExtractClassesAndImports(r)
    r.type_equivs = {'bad': 'str'}
    with pytest.raises(TypeError, match='Both sub and whole must be strings'):
        S._ExtractClassesAndImports(r)



def test_extract_classes_and_imports_after_writes(S, L):
    # A write looks at the values for the prefixes as it goes; what the
    # extraction finds is still that of the values as they are when asked.
    r = rec(L, 'A')
    r.type_equivs = {'x': b':n1', 'y': b'plain'}
    S.WriteBlockFact(r)
    assert S._ExtractClassesAndImports(r) == (b'', b'')
    S.WriteBlockFact(r)
    r.type_equivs['y'] = b':cY'
    assert S._ExtractClassesAndImports(r) == (b':cY', b'')
    S.WriteBlockFact(r)
    assert S._ExtractClassesAndImports(r) == (b':cY', b'')
    del r.type_equivs['y']
    assert S._ExtractClassesAndImports(r) == (b'', b'')
    r.type_equivs = {'z': b':pm'}
    other = rec(L, 'B')
    other.type_equivs = {'a': b'plain'}
    S.WriteBlockFact(r)
    S.WriteBlockFact(other)
    assert S._ExtractClassesAndImports(r) == (b'', b':pm')
    assert S._ExtractClassesAndImports(other) == (b'', b'')
    S.WriteBlockFact(other)
    other.type_equivs['bad'] = 'str'
    with pytest.raises(TypeError, match='Both sub and whole must be strings'):
        S._ExtractClassesAndImports(other)


def test_extract_classes_and_imports_of_nested_parts(S, L):
    # The parts are those of a split on ';' outside brackets and strings
    # (empty parts and a last ';' included), as tervan.namefacts splits.
    from tervan import namefacts
    values = [b':cA(x;y);:cB"a;b";;:pq;', b'[;];:cC[1;2];(', b':fm (a;b);:cD;\'x;y\';:pz', b';;:c;', b':cE(;']
    for v in values:
        r = rec(L, 'A')
        r.type_equivs = {'v': v}
        parts = namefacts.NonNestedSplit(v, b';')
        classes = [p for p in parts if p.startswith(b':c')]
        imports = [p for p in parts if p.startswith((b':p', b':f'))]
        want = (b';'.join(classes), b';'.join(imports) if not classes else b'')
        assert S._ExtractClassesAndImports(r) == want, v
    r.type_equivs = {'v': values[0], 'w': values[2]}
    assert S._ExtractClassesAndImports(r) == (b':cA(x;y);:cB"a;b";:cD', b'')


@pytest.mark.parametrize('at', [0, 14, 15, 16, 17, 31, 32, 38])
@pytest.mark.parametrize('mark,found', [(b':c', 0), (b':p', 1), (b':f', 1), (b':x', None)])
def test_extract_classes_and_imports_of_long_values(S, L, at, mark, found):
    # A marker at any place of a value longer than a 16-byte block, after
    # colons that mark nothing; a colon as the last byte marks nothing.
    value = (b'x:y' * 14)[:at] + mark + b'z' * (40 - at) + b':'
    r = rec(L, 'A')
    r.type_equivs = {'a': b'q:r' * 12 + b':', 'v': value}
    expected = [b'', b'']
    if found is not None:
        expected[found] = value
    assert S._ExtractClassesAndImports(r) == tuple(expected)
    S.WriteBlockFact(r)  # the write looks for the prefixes as it goes
    assert S._ExtractClassesAndImports(r) == tuple(expected)

@pytest.mark.parametrize('n', range(2, 19))
def test_extract_classes_and_imports_of_short_values(S, L, n):
    # A marker in the last two bytes of a value of every length up to past a
    # 16-byte block; a colon as the last byte marks nothing.
    for value, found in ((b'y' * (n - 2) + b':c', 0), (b'y' * (n - 2) + b':p', 1), (b'y' * (n - 1) + b':', None)):
        r = rec(L, 'A')
        r.type_equivs = {'v': value}
        expected = [b'', b'']
        if found is not None:
            expected[found] = value
        assert S._ExtractClassesAndImports(r) == tuple(expected), value
        S.WriteBlockFact(r)  # the write looks for the prefixes as it goes
        assert S._ExtractClassesAndImports(r) == tuple(expected), value


def test_database_tuples(S, L, monkeypatch):
    import singleton

    class Cache:
        fInfoSerializer = S

    class Mgr:
        fInfoCache = Cache()

    monkeypatch.setattr(singleton.GetSingletons(), 'fAnalysisMgr', Mgr(), raising=False)
    r = rec(L, 'A', incomplete=True)
    r.type_equivs = {'C': b':cC', 'os': b':pos'}
    r.scope_seen_dict = {(L, 'A'): 4.0}
    t = S.DatabaseRecordForInfo(r)
    assert t == (L, 'A', ':p', L, 'A', r.scope_seen_dict, b':cC', b':pos', r.GetSerializedData(), -1)
    s = S.SerializedRecordForInfo(r)
    assert (s.key, s.incomplete, s.to_write, s.disk_mtime, s.scopes_seen) == (r.key, True, True, 2.0,
                                                                             r.scope_seen_dict)
    t2 = S.DatabaseTupleForSerializedRecord(s)
    assert t2 == t
    back = S.SerializedRecordForDatabaseTuple(t2, 9.0)
    assert back.key == r.key and back.IsEquivalent(s) == 2
    assert (back.incomplete, back.to_write, back.disk_mtime) == (False, False, 9.0)
    assert back.class_ibytes == b':cC' and back.scopes_seen is r.scope_seen_dict
    # Item 9 is never read; nine items are enough, more are ignored.
    assert S.SerializedRecordForDatabaseTuple(t2[:9], 1.0).key == r.key
    assert S.SerializedRecordForDatabaseTuple(t2 + ('x',), 1.0).key == r.key
    with pytest.raises(TypeError, match='^Expected unicode, got bytes$'):
        S.SerializedRecordForDatabaseTuple((L, b'A') + t2[2:], 1.0)
    with pytest.raises(ValueError):
        S.SerializedRecordForDatabaseTuple(t2[:4], 1.0)
    with pytest.raises(TypeError):
        S.SerializedRecordForDatabaseTuple(5, 1.0)
    merged = S._CreateDatabaseRecord(bf.BlockFactKey(L, 'A', None, None, None), None, b'', b'', b'd')
    assert merged[2:5] == (None, None, None) and merged[9] == -1
    with pytest.raises(AttributeError):
        S._CreateDatabaseRecord(object(), None, b'', b'', b'')
    with pytest.raises(AttributeError):
        S.DatabaseTupleForSerializedRecord(bf._CSerializedRecord())
    with pytest.raises(TypeError, match="Argument 'info'"):
        S.SerializedRecordForInfo('x')
    other = location.CreateFromName('/tmp/elsewhere.py')
    assert S._LocationTypesMatch(L, other) is True and S._LocationTypesMatch(L, 'x') is False
