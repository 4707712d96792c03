"""Diagnostic log of the host: plain messages and exception reports.

Records go to a stream (standard error unless `SetLogStream` chose another
one, `None` silences it) and the most recent ones are also kept in memory so
that callers and tests can inspect them with `GetRecentRecords`.
"""
import sys
import threading
import traceback

_kKeep = 200
_lock = threading.Lock()
_records = []
_stream = [sys.stderr]


def SetLogStream(stream):
    """Write future records to `stream` (None: keep them in memory only);
    the previous stream is returned."""
    with _lock:
        old = _stream[0]
        _stream[0] = stream
    return old


def GetRecentRecords():
    """The most recent records (oldest first) as (kind, text) tuples."""
    with _lock:
        return list(_records)


def ClearRecentRecords():
    with _lock:
        del _records[:]


def _emit(kind, text):
    with _lock:
        _records.append((kind, text))
        if len(_records) > _kKeep:
            del _records[:len(_records) - _kKeep]
        stream = _stream[0]
    if stream is None:
        return
    try:
        stream.write(text if text.endswith('\n') else text + '\n')
        stream.flush()
    except Exception:
        pass  # logging never fails its caller


def Log(*args):
    """Log a message made of the str() of each argument."""
    _emit('log', ' '.join(str(a) for a in args))


def LogException(msg=None, show_traceback=True):
    """Log the exception being handled in the calling thread (as given by
    sys.exc_info()), preceded by `msg` when one is given.  Without a handled
    exception only the message (or a note) is logged."""
    exc_type, exc_value, tb = sys.exc_info()
    lines = []
    if msg is not None:
        lines.append(str(msg))
    if exc_type is None:
        lines.append('LogException called without a handled exception')
    elif show_traceback:
        lines.extend(l.rstrip('\n') for l in traceback.format_exception(exc_type, exc_value, tb))
    else:
        lines.extend(l.rstrip('\n') for l in traceback.format_exception_only(exc_type, exc_value))
    _emit('exception', '\n'.join(lines))
