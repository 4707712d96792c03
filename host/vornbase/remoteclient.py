"""Remote file access of the host.

This host has no remote servers: `CRemoteServerManager` exists so that
callers can connect to its class-wide "server-stopped" signal, and no
location made here is remote.
"""

from vornbase import destroyable


class CRemoteServerManager(destroyable.CDestroyable):
    """Manages connections to remote servers; emits "server-stopped" with
    (manager, server id) when one stops."""

    kSignals = ('server-stopped',)

    def __init__(self):
        destroyable.CDestroyable.__init__(self)
        self.fServers = {}

    def ServerStopped(self, server_id):
        self.fServers.pop(server_id, None)
        self.emit('server-stopped', self, server_id)


def IsRemoteLocation(loc):
    """Whether a location is served by a remote server."""
    return bool(getattr(loc, 'fIsRemote', False))
