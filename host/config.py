"""Configuration of the host application: where its installation lies.

The installation is the importable tree this module was copied into; its data
files (the grammar files under resources/pgen-grammars/, ...) are copied there
by the build.
"""

import os

_kInstallDir = os.path.dirname(os.path.abspath(__file__))


def GetInstallDir():
    """The absolute folder of the installation."""
    return _kInstallDir


def GetVornFilename(relpath):
    """The absolute file name of `relpath`, a path relative to the installation
    written with "/" separators. An absolute path comes back normalised."""
    if not isinstance(relpath, str):
        raise TypeError("Expected str, got %.200s" % type(relpath).__name__)
    if os.path.isabs(relpath):
        return os.path.normpath(relpath)
    return os.path.normpath(os.path.join(_kInstallDir, *relpath.split("/")))

# Whether the host offers remote hosts and containers. This host does not.
kAvailRemoteSupport = False
