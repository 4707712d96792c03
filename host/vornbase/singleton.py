"""The host's singleton registry under its package name: the same registry
as the top-level module `singleton`."""

from singleton import CSingletons, GetSingletons, ResetSingletons, SetSingleton  # noqa: F401
