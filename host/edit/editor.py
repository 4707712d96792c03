"""Documents of the host's GUI. A source editor shows one file; its text
buffer `fCache` knows the file's location (`fCache.fLocation`)."""


class CEditorBuffer(object):
    """The text of a file as an editor holds it."""

    def __init__(self, loc, text=''):
        self.fLocation = loc
        self.fText = text
        # Modification time of the file the text was read from; -1.0 once
        # the text has been changed in the editor.
        self.fModTime = 0.0

    def SetText(self, text):
        self.fText = text
        self.fModTime = -1.0


class CDocument(object):
    """A document of the GUI; `fIsHelp` marks documentation pages."""

    fIsHelp = False

    def GetLocation(self):
        raise NotImplementedError


class CSourceEditor(CDocument):
    """An editor of one source file."""

    def __init__(self, loc, text=''):
        self.fCache = CEditorBuffer(loc, text)

    def GetLocation(self):
        return self.fCache.fLocation

    def __repr__(self):
        return 'CSourceEditor(%r)' % (self.fCache.fLocation,)


class CHelpDocument(CDocument):
    """A documentation page."""

    fIsHelp = True

    def __init__(self, loc):
        self.fLocation = loc

    def GetLocation(self):
        return self.fLocation


class CBrowserDocument(CDocument):
    """Any other page shown at a location (not a source editor)."""

    def __init__(self, loc):
        self.fLocation = loc

    def GetLocation(self):
        return self.fLocation
