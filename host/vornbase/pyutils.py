"""Type tests over strings and numbers, kept in one place so callers do not
spell out the string and integer types themselves."""

# Names under which callers find the basic types.
long = int
unicode = str
basestring = (str, bytes)
kIntegerTypes = (int,)
kNumberTypes = (int, float, complex)


def isbasestring(obj):
    """True for a text or byte string (str or bytes, subclasses included)."""
    return isinstance(obj, basestring)


def isstring(obj):
    """True for a text string (str)."""
    return isinstance(obj, str)


def isbytes(obj):
    """True for a byte string (bytes)."""
    return isinstance(obj, bytes)


def isinteger(obj):
    """True for an integer (bool included, as for int)."""
    return isinstance(obj, int)


def isnumber(obj):
    """True for an int, float or complex (bool included)."""
    return isinstance(obj, kNumberTypes)


def AsText(obj, encoding='utf-8'):
    """The text of a str, or of bytes decoded with `encoding`."""
    if isinstance(obj, bytes):
        return obj.decode(encoding)
    if isinstance(obj, str):
        return obj
    raise TypeError('Expected str or bytes, got %s' % type(obj).__name__)
