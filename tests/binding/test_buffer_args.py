"""Python-visible forms that take a buffer and offsets, across modules.

A later argument's conversion (__index__, __bool__) may run Python code that
resizes a bytearray; the forms must take the buffer's data only after that,
and never read outside it.
"""
import pytest


class Shrinker:
    """An index that empties the bytearray it is given when converted."""

    def __init__(self, buf, value):
        self.buf = buf
        self.value = value

    def __index__(self):
        del self.buf[:]
        return self.value


def _forms():
    import tervan._quickreach as qr
    import tervan.namefacts as nf

    return [
        (qr.GetTokenTypeFromUtf8Ptr, lambda b: (b, 0, Shrinker(b, 3), False)),
        (qr.GetTokenEndUtf8PtrAndLen, lambda b: (b, Shrinker(b, 3), 0, False)),
        (nf.NextNonNestedUtf8PtrIndex, lambda b: (b, 0, Shrinker(b, 3))),
    ]


@pytest.mark.parametrize("index", range(3))
def test_buffer_taken_after_conversions(index):
    fn, make_args = _forms()[index]
    buf = bytearray(b"abc")
    # The buffer is empty by the time it is read: the positions are now outside it.
    with pytest.raises(ValueError):
        fn(*make_args(buf))


@pytest.mark.parametrize(
    "args",
    [(b"abc", 0, 4, False), (b"abc", 0, -1, False)],
)
def test_token_type_positions_checked(args):
    import tervan._quickreach as qr

    with pytest.raises(ValueError):
        qr.GetTokenTypeFromUtf8Ptr(*args)


def test_token_type_start_is_clamped():
    import tervan._quickreach as qr

    assert qr.GetTokenTypeFromUtf8Ptr(b"abc", -1, 3, False) == 1
    assert qr.GetTokenTypeFromUtf8Ptr(b"abc", 9, 3, False) == 201
