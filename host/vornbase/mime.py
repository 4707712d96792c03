"""Probable mime types of files, guessed from their names, and the file
attribute manager of the host's singleton registry."""

import mimetypes
import os

kPythonMimeType = 'text/x-python'
kPythonStubMimeType = 'text/x-python-interface'

# The types whose files the analysis engine scans.
kAnalyzableMimeTypes = frozenset((kPythonMimeType, kPythonStubMimeType))

_kBySuffix = {
    '.py': kPythonMimeType,
    '.pyw': kPythonMimeType,
    '.pyi': kPythonStubMimeType,
    '.pi': kPythonStubMimeType,
}


def _Name(loc):
    name = getattr(loc, 'fPathname', None)
    if name is None:
        name = getattr(loc, 'fUrl', loc)
    if not isinstance(name, str):
        name = str(name)
    return name


def GetProbableMimeType(loc):
    """The mime type of a file judged by its name; 'application/octet-stream'
    when the name tells nothing."""
    name = _Name(loc)
    suffix = os.path.splitext(name)[1].lower()
    known = _kBySuffix.get(suffix)
    if known is not None:
        return known
    guessed, _ = mimetypes.guess_type(name, strict=False)
    return guessed or 'application/octet-stream'


class CFileAttribMgr(object):
    """File attributes the host keeps per location."""

    def GetProbableMimeType(self, loc):
        return GetProbableMimeType(loc)

    def GetMultipleProbableMimeTypes(self, loc_dict):
        """Sets each value of `loc_dict` (location -> anything) to the
        location's probable mime type, in place."""
        for loc in list(loc_dict):
            loc_dict[loc] = GetProbableMimeType(loc)
