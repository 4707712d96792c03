"""The native location types of vornbase.location: what the Python host
relied on (hash of the url, order, pickling by name, the live registry,
the parent directory), the url fixed once made, and nothing in a location
that the cyclic garbage collector would have to track."""

import gc
import pickle
import weakref

import pytest

from vornbase import location
import vornbase._location as native


def test_hash_is_the_urls_and_fixed():
    loc = location.CreateFromUrl('file:/w/hash.py')
    assert hash(loc) == hash('file:/w/hash.py')
    with pytest.raises(AttributeError):
        loc.fUrl = 'file:/w/other.py'
    # A str subclass is kept as the plain str it holds.
    class Url(str):
        pass
    sub = location.CResourceLocation(Url('x:sub'))
    assert type(sub.fUrl) is str and sub == location.CResourceLocation('x:sub')
    assert location.CResourceLocation(b'x:caf\xc3\xa9').fUrl == 'x:caf\u00e9'
    with pytest.raises(UnicodeDecodeError):
        location.CreateFromUrl(b'x:\xff')


def test_locations_are_never_tracked_by_the_collector():
    for url in ('file:/w/a.py', 'container:/w/z.zip/a.py', 'https://h/a.py'):
        assert not gc.is_tracked(location.CreateFromUrl(url))
    boxed = location.CreateFromUrl('container:/w/z.zip/b.py')
    boxed.fInspectTime = 2.5
    assert boxed.fInspectTime == 2.5 and boxed.IsReady()
    boxed.fInspectTime = 0
    assert boxed.fInspectTime == 0 and not boxed.IsReady()
    # Only numbers: a location never holds what could lead back to it.
    for bad in (boxed, [], None, '1'):
        with pytest.raises(TypeError):
            boxed.fInspectTime = bad
    with pytest.raises(AttributeError):
        del boxed.fInspectTime
    plain = location.CreateFromUrl('file:/w/c.py')
    assert plain.fInspectTime == 0 and plain.IsReady()
    with pytest.raises(AttributeError):
        plain.fInspectTime = 1


@pytest.mark.parametrize('url, as_dir, parent', [
    ('file:/a/b/c.py', True, 'file:/a/b/'),
    ('file:/a/b/c.py', False, 'file:/a/b'),
    ('file:/a/b/', True, 'file:/a/'),
    ('file:/a', False, 'file:'),
    ('/a', False, '/'),
    ('/a', True, '/'),
    ('x:abc', True, 'x:/'),
    ('x:abc', False, 'x:'),
    ('abc', True, './'),
    ('///', False, '.'),
])
def test_parent_dir(url, as_dir, parent):
    got = location.CreateFromUrl(url).GetParentDir(as_dir)
    assert got.fUrl == parent and got is location.CreateFromUrl(parent)
    assert location.CreateFromUrl(url).GetParentDir(as_dir=as_dir) is got


def test_registry_and_pickles():
    loc = location.CreateFromUrl('file:/w/live.py')
    data = pickle.dumps(loc)
    assert b'vornbase.location' in data and b'CreateFromUrl' in data
    assert pickle.loads(data) is loc
    # A location made by its constructor is not the live one, and leaves the
    # registry alone when it goes.
    other = location.CLocalFileLocation('file:/w/live.py')
    assert other == loc and other is not loc
    del other
    assert location.CreateFromUrl('file:/w/live.py') is loc
    count = native._LiveCount()
    ref = weakref.ref(loc)
    del loc
    assert ref() is None and native._LiveCount() == count - 1
    fresh = location.CreateFromUrl('file:/w/live.py')
    assert type(fresh) is location.CLocalFileLocation and native._LiveCount() == count


def test_python_subclass():
    class Special(location.CResourceLocation):
        __slots__ = ('fExtra',)

    s = Special('x:special')
    s.fExtra = s  # a subclass may hold anything: it is tracked
    assert gc.is_tracked(s) and repr(s) == "Special('x:special')"
    assert s == location.CResourceLocation('x:special') and hash(s) == hash('x:special')
    ref = weakref.ref(s)
    del s
    gc.collect()
    assert ref() is None


def test_comparisons_with_other_types():
    a = location.CreateFromUrl('x:a')
    assert (a == 'x:a') is False and (a != 'x:a') is True
    for op in (lambda: a < 'x:b', lambda: a >= 1):
        with pytest.raises(TypeError):
            op()
    assert sorted([location.CreateFromUrl('x:c'), a, location.CreateFromUrl('x:b')])[0] is a
