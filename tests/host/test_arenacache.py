"""The host's caching arena allocator keeps freed frame-stack chunks and
arenas for reuse, hands back what does not fit, and is safe for blocks made
before it was installed. Each case runs in a fresh interpreter: the allocator
is process-wide."""

import textwrap

import pytest

CHUNK_CHURN = '''
def down(n):
    return n if n == 0 else down(n - 1)

def churn(depth, rounds):
    # Calls that go back and forth across the edge of a frame-stack chunk.
    for _ in range(rounds):
        for d in (depth - 3, depth + 3):
            down(d)
'''


def run(pyrun, code):
    proc = pyrun(textwrap.dedent(code))
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def test_chunks_are_reused_and_uninstall_gives_blocks_back(pyrun):
    out = run(pyrun, CHUNK_CHURN + '''
from vornbase import _arenacache as ac
assert not ac.IsInstalled()
assert ac.Install() is True and ac.Install() is False and ac.IsInstalled()
for depth in range(100, 900, 20):
    churn(depth, 50)
s = ac.Stats()
assert s['reused'] >= 100, s
assert s['released'] == 0 and 0 < s['blocks'] <= 64 and 0 < s['bytes'] <= 4 << 20, s
assert ac.Uninstall() is True and not ac.IsInstalled() and ac.Uninstall() is False
assert ac.Stats()['blocks'] == 0 and ac.Stats()['bytes'] == 0
churn(500, 20)      # the previous allocator serves again
print('ok')
''')
    assert out.strip() == 'ok'


@pytest.mark.parametrize('uninstall', [False, True])
def test_arenas_made_before_the_install(pyrun, uninstall):
    # Arenas filled before the install are freed through the cache after it:
    # up to its bound they are kept and reused, the rest goes back to the
    # previous allocator; the interpreter ends cleanly either way.
    out = run(pyrun, CHUNK_CHURN + '''
import gc
from vornbase import _arenacache as ac
gc.disable()
early = [(i, str(i)) for i in range(300000)]
ac.Install()
del early
s = ac.Stats()
assert s['kept'] >= 1 and s['released'] >= 1 and s['bytes'] <= 4 << 20, s
late = [(i, str(i)) for i in range(300000)]
assert ac.Stats()['reused'] >= 1
assert sum(t[0] for t in late) == sum(range(300000))
churn(700, 20)
if %r:
    assert ac.Uninstall()
del late
print('ok')
''' % uninstall)
    assert out.strip() == 'ok'


def test_fork_after_install(pyrun):
    out = run(pyrun, CHUNK_CHURN + '''
import os
from vornbase import _arenacache as ac
ac.Install()
churn(600, 20)
pid = os.fork()
if pid == 0:
    churn(600, 20)
    x = [str(i) for i in range(200000)]
    del x
    os._exit(0 if ac.IsInstalled() and ac.Stats()['reused'] > 0 else 3)
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status))
''')
    assert out.strip() == '0'


def test_new_arenas_come_from_huge_page_regions(pyrun):
    # New arenas are cut from regions advised for huge pages. Arenas freed
    # past the cache's bound are unmapped one by one inside their region,
    # before and after an uninstall (the fork case above fills region arenas
    # in the child).
    out = run(pyrun, '''
import gc
from vornbase import _arenacache as ac
gc.disable()
ac.Install()
big = [(i, str(i)) for i in range(300000)]      # about 35 arenas
s = ac.Stats()
assert s['region_arenas'] >= 20 and s['allocated'] == 0, s
del big
s = ac.Stats()
assert s['released'] >= 10 and s['bytes'] <= 4 << 20, s
again = [(i, str(i)) for i in range(300000)]
assert sum(t[0] for t in again) == sum(range(300000))
assert ac.Uninstall()
del again
late = [(i, str(i)) for i in range(300000)]
del late
print('ok')
''')
    assert out.strip() == 'ok'


def test_malloc_thresholds_and_heap_advice(pyrun):
    out = run(pyrun, '''
import os
from vornbase import _arenacache as ac
took = ac.SetMallocThresholds(32 << 20, 128 << 20)
# The sanitizer's allocator takes the C library's place and refuses them.
assert took is ('libasan' not in os.environ.get('LD_PRELOAD', '')), took
for args, exc in [(('1', 2), TypeError), ((1,), TypeError), ((-1, 2), ValueError), ((1, 1 << 40), ValueError)]:
    try:
        ac.SetMallocThresholds(*args)
    except exc:
        pass
    else:
        raise AssertionError(args)
blocks = [bytearray(1 << 20) for _ in range(40)]   # heap blocks now
del blocks
# The heap grows 32 MiB at a time, advised for huge pages as the cache
# sees it grow: blocks made on either side of an arena still work.
assert ac.AdviseHeap(32 << 20) is took
for bad, exc in [('1', TypeError), (-1, ValueError), (1 << 40, ValueError)]:
    try:
        ac.AdviseHeap(bad)
    except exc:
        pass
    else:
        raise AssertionError(bad)
ac.Install()
rounds = []
for r in range(3):
    heap = [bytearray(4000) for _ in range(20000)]      # about 80 MiB of heap blocks
    small = [(i, str(i)) for i in range(100000)]          # and new arenas in between
    rounds.append(sum(len(b) for b in heap) + len(small))
    del heap, small
assert rounds == [80100000] * 3, rounds
print('ok')
''')
    assert out.strip() == 'ok'
