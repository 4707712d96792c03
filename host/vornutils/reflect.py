"""Exception reporting of the host.

`ReportCurrentException` reports the exception being handled through the
current reporter (printing to standard error unless the host installs one
with `SetExceptionReporter`); it never raises for the report itself.
"""

import sys
import traceback


def _PrintReport(exc_type, exc_value, exc_tb, suppress_gui):
    sys.stderr.write('Reported exception:\n')
    traceback.print_exception(exc_type, exc_value, exc_tb, file=sys.stderr)


_gReporter = _PrintReport


def SetExceptionReporter(reporter):
    """Sets the function called with (type, value, traceback, suppress_gui);
    returns the previous one. None restores printing."""
    global _gReporter
    old = _gReporter
    _gReporter = reporter if reporter is not None else _PrintReport
    return old


def ReportCurrentException(suppress_gui=False):
    """Reports the exception being handled (nothing when there is none).
    With `suppress_gui`, no user interface is involved in the report."""
    exc_type, exc_value, exc_tb = sys.exc_info()
    if exc_type is None:
        return
    try:
        _gReporter(exc_type, exc_value, exc_tb, suppress_gui)
    except Exception:
        # A failing reporter must not replace the exception being reported.
        _PrintReport(exc_type, exc_value, exc_tb, suppress_gui)


def RaiseWithTraceback(exception, tb):
    """Raises `exception` carrying the traceback `tb`."""
    raise exception.with_traceback(tb)
