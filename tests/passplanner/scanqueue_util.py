"""Shared helpers of the scan queue tests: a fresh queue on a real location
data cache, locations, and a checker of the queue's bookkeeping."""

import collections

import pytest

from screenkit import widgetglue
from tervan import passplanner as pp
from vornbase import location, locationdata


def loc(name):
    return location.CreateFromUrl('file:/proj/%s.py' % name)


_gContainerCount = [0]


def cloc(name):
    """A new location inspected asynchronously (a file inside a container);
    each call makes another one, so no inspection state is shared."""
    _gContainerCount[0] += 1
    return location.CreateFromUrl('container:/box%d/%s.py' % (_gContainerCount[0], name))


def item(l, scope, scan, prio):
    return pp.CScanItem(l, scope, scan, prio)


def new_queue(data_cache=None):
    """A queue on a fresh location data cache; every scan name the tests use
    has an order number (so nothing is printed) unless a test changes that."""
    queue = pp._CScanQueue(locationdata.CLocationDataCache() if data_cache is None else data_cache)
    queue.SetScansToOrder({'s': 0, 't': 0, 'P': 0, 'D': 1})
    return queue


@pytest.fixture
def q():
    """A new queue, destroyed afterwards (which also cancels its pending
    signal idle call). The process-wide registry and main loop are left as
    they are: other tests rely on them."""
    queue = new_queue()
    yield queue
    queue.destroy()
    widgetglue.pump()


class PlainDataCache(object):
    """A location data cache that can be pickled: every location is ready
    and it has no signals to connect."""

    def connect_while_alive(self, signal, handler, owner):
        return 0

    def TreeBranchReady(self, loc, request_inspect=False):
        return True


def queues(q):
    """{(scan name, priority): [(location, scope list), ...]} of the
    non-empty single queues, each map front to back."""
    out = {}
    for sq in q._fOrderedQueues:
        items = [(l, list(names)) for l, names in sq.fOrderedDict.items()]
        if items:
            out[(sq.fScanName, sq.fPriority)] = items
    return out


def take_all(q, limit=100000):
    """Takes every queued scan with First/ScanCompleted; the items in order."""
    out = []
    while True:
        it = q.First()
        if it.loc is None:
            return out
        out.append(it)
        q.ScanCompleted(it)
        assert len(out) <= limit, 'the queue keeps handing out scans'


def check_bookkeeping(q):
    """The invariants of the per-location map and the counts."""
    orders = [(sq.fPriority, sq.fOrder, sq.fScanName) for sq in q._fOrderedQueues]
    assert orders == sorted(orders) and len(set(orders)) == len(orders)
    in_queues = {}
    for sq in q._fOrderedQueues:
        for l, names in sq.fOrderedDict.items():
            assert names and names == sorted(set(names))
            assert names == ['*'] or '*' not in names
            for n in names:
                assert (l, n, sq.fScanName) not in in_queues
                in_queues[(l, n, sq.fScanName)] = sq.fPriority
    pending = {}
    per_name = collections.defaultdict(lambda: [0, 0])
    for l, (counts, pend) in q._fPerLocationInfo.items():
        assert pend, 'a location without pending scans stays in the map'
        for (n, s), p in pend.items():
            pending[(l, n, s)] = p
        assert dict(counts) == dict(collections.Counter(s for (_, s) in pend))
        for s, c in counts.items():
            per_name[s][0] += c
            per_name[s][1] += 1
    assert pending == in_queues
    assert q._fPerScanNameCounts == {s: tuple(v) for s, v in per_name.items()}
