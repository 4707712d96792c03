"""The host's singleton registry under its package name: the same registry
as the top-level module `singleton`."""

import singleton as _registry
from singleton import CSingletons  # noqa: F401


def GetSingletons():
    return _registry.GetSingletons()


def SetSingleton(name, value):
    _registry.SetSingleton(name, value)


def ResetSingletons():
    return _registry.ResetSingletons()
