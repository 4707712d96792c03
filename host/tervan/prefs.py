"""Preferences of the analysis engine: their keys and defaults, read through
the host's preference manager (the registry's `fPrefMgr`, which the analysis
manager also holds as its `fPrefMgr`)."""

import singleton

# Whether secondary scans follow called names and subscript targets.
kAnalyzeFunctionCalls = 'analyze-function-calls'

# The value of a preference the host never set.
kDefaults = {
    kAnalyzeFunctionCalls: True,
}


def GetPref(name, default=None):
    mgr = singleton.GetSingletons().fPrefMgr
    if mgr is None:
        return default
    return mgr.GetPref(name, default)
