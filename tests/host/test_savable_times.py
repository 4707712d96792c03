"""The savable manager's modification times: within one main-loop callback a
file is stat'ed once; the next callback, and the host's own saves and
reverts, see the file as it is now."""

import os

import pytest

from screenkit import widgetglue
from vornbase import location
from vornutils import savable


@pytest.fixture
def files(tmp_path, monkeypatch):
    widgetglue.clear()
    paths = [tmp_path / 'a.py', tmp_path / 'b.py']
    for i, p in enumerate(paths):
        p.write_text('x = %d\n' % i)
        os.utime(p, (1000000 + i, 1000000 + i))
    stats = []
    real_stat = os.stat

    def counting_stat(path, *args, **kwargs):
        stats.append(path)
        return real_stat(path, *args, **kwargs)

    monkeypatch.setattr(savable.os, 'stat', counting_stat)
    mgr = savable.CSavableManager()
    yield mgr, [location.CreateFromName(str(p)) for p in paths], paths, stats
    mgr.destroy()
    widgetglue.clear()


def run_callback(fn):
    out = []
    widgetglue.idle_add(lambda: out.append(fn()))
    widgetglue.pump()
    return out[0]


def test_one_stat_per_file_and_callback(files):
    mgr, locs, paths, stats = files
    gone = location.CreateFromName(str(paths[0]) + '.missing')

    def ask():
        return [mgr.GetLastModTimes([loc], True)[0] for loc in locs + [gone] + locs + [gone]]

    assert run_callback(ask) == [1000000, 1000001, 0] * 2
    assert len(stats) == 3
    # A change on disk shows in the next callback.
    os.utime(paths[0], (2000000, 2000000))
    assert run_callback(ask) == [2000000, 1000001, 0] * 2
    assert len(stats) == 6
    # Outside a callback every call stats.
    assert mgr.GetLastModTimes(locs) == [2000000, 1000001] and mgr.GetLastModTimes(locs) == [2000000, 1000001]
    assert len(stats) == 10


def test_save_and_revert_in_the_same_callback(files):
    mgr, locs, paths, stats = files
    buf = savable.CSavable(locs[0])

    def edit():
        before = mgr.GetLastModTimes([locs[0]])[0]
        buf.SetText('x = 5\n')
        buf.Save()
        saved = buf._GetLastKnownModTime()
        os.utime(paths[0], (3000000, 3000000))
        buf.Revert()
        return before, saved, buf._GetLastKnownModTime(), mgr.GetLastModTimes([locs[0]])[0]

    before, saved, reverted, after = run_callback(edit)
    assert before == 1000000 and saved > 1000000 and saved != 3000000
    assert reverted == after == 3000000
    buf.destroy()


def test_readability_is_asked_again_only_when_the_file_changes(files, monkeypatch):
    mgr, locs, paths, stats = files
    savable._gReadable.clear()
    asked, denied = [], set()
    monkeypatch.setattr(savable.os, 'access', lambda path, mode: asked.append(path) or path not in denied)

    def ask():
        return mgr.GetLastModTimes(locs)

    assert run_callback(ask) == [1000000, 1000001]
    assert run_callback(ask) == [1000000, 1000001] and len(asked) == 2
    # Its permissions changed: the file is asked about again, and a file that
    # may no longer be read counts as no file.
    denied.add(str(paths[0]))
    os.chmod(paths[0], 0o600)
    assert run_callback(ask) == [0, 1000001] and asked[2:] == [str(paths[0])]
    # Replaced by another file of the same name (a new inode).
    other = paths[1].with_name('other.py')
    other.write_text('y = 1\n')
    os.utime(other, (1000001, 1000001))
    os.replace(other, paths[1])
    denied.add(str(paths[1]))
    assert run_callback(ask) == [0, 0] and asked[3:] == [str(paths[1])]


def test_watch_starts_from_the_time_just_asked(files):
    mgr, locs, paths, stats = files
    # Outside a callback: the watch takes the time just given, no second stat.
    assert mgr.GetLastModTimes([locs[0]]) == [1000000]
    mgr.AddFileLocToWatch(locs[0])
    assert len(stats) == 1
    # Watched already: no stat at all; the poll then sees the file as it is.
    mgr.AddFileLocToWatch(locs[0])
    assert len(stats) == 1 and mgr.CheckForChanges() == {}
    # Another call in between, a save or revert, or another file: a stat of its own.
    buf = savable.CSavable(locs[1])
    for between in (lambda: mgr.IsWatched(locs[1]), buf.Revert, lambda: mgr.GetLastModTimes([locs[0]])):
        mgr.RemoveLocToWatch(locs[1])
        mgr.GetLastModTimes([locs[1]])
        os.utime(paths[1], (1000005, 1000005))
        between()
        before = len(stats)
        mgr.AddFileLocToWatch(locs[1])
        assert len(stats) == before + 1 and mgr.CheckForChanges() == {}
        os.utime(paths[1], (1000001, 1000001))
    buf.destroy()


def test_time_of_a_file_a_span_cache_has_just_read(files):
    from tervan import spanstore
    mgr, locs, paths, stats = files

    def load(loc):
        cache = spanstore.CStmtSpanCache(None, loc, 300)
        assert cache.Update()
        return cache

    # Asked right after the read: the time of the content read, no stat.
    cache = load(locs[0])
    assert mgr.GetLastModTimes([locs[0]]) == [cache.fMatchedDiskMTime] == [1000000] and stats == []
    # Only once, and only for that file.
    assert mgr.GetLastModTimes([locs[0]]) == [1000000] and len(stats) == 1
    cache.destroy()
    cache = load(locs[0])
    assert mgr.GetLastModTimes([locs[1]]) == [1000001] and len(stats) == 2
    assert mgr.GetLastModTimes([locs[0]]) == [1000000] and len(stats) == 3
    cache.destroy()
    # A call of the manager, a save or a revert in between: the file is stat'ed.
    buf = savable.CSavable(locs[1])
    for between in (lambda: mgr.IsWatched(locs[0]), buf.Revert):
        cache = load(locs[0])
        os.utime(paths[0], (1000009, 1000009))
        between()
        before = len(stats)
        assert mgr.GetLastModTimes([locs[0]]) == [1000009] and len(stats) == before + 1
        os.utime(paths[0], (1000000, 1000000))
        cache.destroy()
    buf.destroy()


def test_a_file_read_in_one_callback_is_stat_ed_in_the_next(files):
    from tervan import spanstore
    mgr, locs, paths, stats = files
    caches = []
    run_callback(lambda: caches.append(spanstore.CStmtSpanCache(None, locs[0], 300)) or caches[0].Update())
    os.utime(paths[0], (1000007, 1000007))
    assert run_callback(lambda: mgr.GetLastModTimes([locs[0]])) == [1000007] and len(stats) == 1
    caches[0].destroy()


def test_checks_for_changes_go_on_after_a_handler_raised(tmp_path, logged_texts):
    """A handler of "external-files-changed" that raises (for a while) ends
    neither the polls nor the announcement: the changes it missed come again
    with the next poll, from the time first announced, and the failure is
    logged once for as long as it repeats."""
    widgetglue.clear()
    paths = [tmp_path / 'a.py', tmp_path / 'b.py']
    for p in paths:
        p.write_text('x = 1\n')
        os.utime(p, (1000, 1000))
    A, B = [location.CreateFromName(str(p)) for p in paths]
    mgr = savable.CSavableManager(poll_interval_ms=10)
    got, failing = [], [True]

    def handler(m, changes):
        got.append(dict(changes))
        if failing[0]:
            raise RuntimeError('listener failed')
    mgr.connect('external-files-changed', handler)
    try:
        mgr.AddFileLocToWatch(A)
        mgr.AddFileLocToWatch(B)
        os.utime(paths[0], (2000, 2000))
        assert widgetglue.run_until(lambda: len(got) >= 3, timeout=5.0)
        assert all(c == {A: (1000, 2000)} for c in got)
        failing[0] = False
        os.utime(paths[0], (3000, 3000))
        os.utime(paths[1], (3000, 3000))
        assert widgetglue.run_until(lambda: B in got[-1], timeout=5.0)
        assert got[-1] == {A: (1000, 3000), B: (1000, 3000)}
        n = len(got)
        widgetglue.run_for(0.1)
        assert len(got) == n
        logged = logged_texts('check for changes')
        assert len(logged) == 1 and 'RuntimeError: listener failed' in logged[0]
    finally:
        mgr.destroy()
        widgetglue.clear()
