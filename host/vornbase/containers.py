"""Containers whose files the host inspects. This host runs no container
inspectors: `CContainerInspectorManager` exists so that callers can connect
to its class-wide "server-stopped" signal."""

from vornbase import destroyable


class CContainerInspectorManager(destroyable.CDestroyable):
    """Manages container inspectors; emits "server-stopped" with (manager,
    inspector id) when one stops."""

    kSignals = ('server-stopped',)

    def __init__(self):
        destroyable.CDestroyable.__init__(self)
        self.fInspectors = {}

    def InspectorStopped(self, inspector_id):
        self.fInspectors.pop(inspector_id, None)
        self.emit('server-stopped', self, inspector_id)
