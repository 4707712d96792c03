"""Preferences of the analysis engine, read through the host's preference
manager (the registry's `fPrefMgr`)."""

import singleton


def GetPref(name, default=None):
    mgr = singleton.GetSingletons().fPrefMgr
    if mgr is None:
        return default
    return mgr.GetPref(name, default)
