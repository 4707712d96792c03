"""The host's text cache of one file: the text an editor shows for a
location. Every change of the text emits the class-wide "text-modified"
signal with the cache first."""

from vornbase import destroyable


class CGlyphStash(destroyable.CDestroyable):
    kSignals = ('text-modified',)

    def __init__(self, loc, text=''):
        destroyable.CDestroyable.__init__(self)
        self.fLocation = loc
        self._fText = text

    def GetText(self):
        return self._fText

    def SetText(self, text):
        """Replaces the text; emits "text-modified" when it changed."""
        if text == self._fText:
            return
        self._fText = text
        self.emit('text-modified', self)

    def InsertText(self, pos, text):
        self.SetText(self._fText[:pos] + text + self._fText[pos:])

    def __repr__(self):
        return '<CGlyphStash %r>' % (self.fLocation,)
