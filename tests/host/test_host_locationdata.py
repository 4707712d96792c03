"""The host's location data cache, container locations and GUI manager."""

from edit import editor, guimgr
from vornbase import location, locationdata


def test_location_data_cache_inspections():
    dc = locationdata.CLocationDataCache()
    seen = []
    for sig in ('now-tree-branch-ready', 'inspect-failed', 'cleared'):
        dc.connect(sig, lambda *a, sig=sig: seen.append((sig,) + a[1:]))
    local = location.CreateFromUrl('file:/x/a.py')
    boxed = location.CreateFromUrl('container:/hostdata/a.py')
    other = location.CreateFromUrl('container:/hostdata/b.py')
    assert location.IsAsyncInspectLocation(boxed) and not location.IsAsyncInspectLocation(local)
    assert dc.TreeBranchReady(local, True) and dc.fRequested == set()
    assert not dc.TreeBranchReady(boxed) and dc.fRequested == set()
    assert not dc.TreeBranchReady(boxed, True) and dc.fRequested == {boxed}
    assert dc.MarkInspected([boxed, local], inspect_time=5.0) == {boxed}
    assert dc.TreeBranchReady(boxed) and boxed.fInspectTime == 5.0 and dc.fRequested == set()
    assert dc.MarkInspected([boxed]) == set()  # already ready: no second signal
    dc.InspectFailed([other])
    dc.Clear()
    assert boxed.fInspectTime == 0 and not dc.TreeBranchReady(boxed)
    assert seen == [('now-tree-branch-ready', {boxed}), ('inspect-failed', {other}), ('cleared',)]


def test_gui_manager_documents():
    gui = guimgr.CGuiManager()
    changes = []
    gui.connect('active-document-changed', lambda mgr, doc: changes.append(doc))
    a = editor.CSourceEditor(location.CreateFromUrl('file:/x/a.py'))
    h = editor.CHelpDocument(location.CreateFromUrl('file:/x/help.html'))
    b = editor.CSourceEditor(location.CreateFromUrl('file:/x/b.py'))
    gui.OpenDocument(a)
    gui.OpenDocument(h, activate=False)
    gui.OpenDocument(b, visible=False, activate=False)
    assert gui.GetActiveDocument() is a and changes == [a, a]
    assert gui.GetDocuments() == [a.fCache.fLocation, h.fLocation, b.fCache.fLocation]
    assert gui.GetDocuments(visible_only=True, include_help=False) == [a.fCache.fLocation]
    gui.SetActiveDocument(b)
    assert gui.GetDocuments(visible_only=True) == [a.fCache.fLocation, h.fLocation, b.fCache.fLocation]
    gui.CloseDocument(b)
    assert gui.GetActiveDocument() is h and changes[-1] is h
