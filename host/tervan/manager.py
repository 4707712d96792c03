"""The host's analysis manager module under the package name the engine
imports: its analysis factory is the one of `vornbase.analysis`."""

from vornbase.analysis import CAnalysisFactory, CAnalysisManager, InstallAnalysisManager  # noqa: F401
