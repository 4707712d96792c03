"""Callback helpers of the host."""

import functools

from vornutils import reflect


def log_exceptions(reraise=False):
    """Decorator: an exception raised by the decorated callable is reported
    through `reflect.ReportCurrentException` and, unless `reraise`, swallowed
    (the call then returns None). Meant for callbacks of the main loop and of
    signals, which must not let exceptions escape."""

    def decorate(fn):
        @functools.wraps(fn)
        def wrapper(*args, **kwargs):
            try:
                return fn(*args, **kwargs)
            except Exception:
                reflect.ReportCurrentException(suppress_gui=True)
                if reraise:
                    raise
                return None

        return wrapper

    return decorate
