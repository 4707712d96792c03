"""The scanner base: construction, state changes, the abstract Scan."""

import pytest

import tervan._quickreach as qr
import tervan.blockreader as br


class Out:
    def __init__(self):
        self.lines = []

    def write(self, s):
        self.lines.append(s)


def logged(name='S'):
    lg = qr.CLogger(name)
    out = Out()
    lg.SetOutputFile(out)
    return lg, out.lines


@pytest.mark.parametrize('given,stored', [
    ('C.f', 'C|0|.f|0|'),
    ('C|2|.f', 'C|2|.f|0|'),
    ('*', '*'),
    ('', ''),
    (None, None),
])
def test_scope_name_normalised(given, stored):
    assert br._CScannerBase('L', given, 's', None).fScopeName == stored


def test_construction_fields_and_initial_log_line():
    lg, lines = logged()
    s = br._CScannerBase(loc='L', scope_name='C.f', scan_name='scan', log=lg)
    assert (s.fScanState, s._fScanCalled, s._fLog, s.fLocation, s.fScanName) == (
        br.kReadyToScan, False, lg, 'L', 'scan')
    assert lines == ["S: Scan state changed to ready-to-scan for 'L' scope: 'C|0|.f|0|' scan: 'scan'\n"]
    for attr in ('fScanState', 'fScopeName', '_fLog', '_fScanCalled'):
        with pytest.raises(AttributeError):
            setattr(s, attr, None)


def test_own_logger_writes_nothing():
    s = br._CScannerBase('L', 'f', 's', None)
    assert type(s._fLog) is qr.CLogger and s._fLog.fOutputFile is None
    s._SetScanState(br.kFinishedScanning)


@pytest.mark.parametrize('args', [
    ('L', 'f', 's', 'not a logger'),
    ('L', 5, 's', None),
    ('L', 'f', b's', None),
])
def test_constructor_type_errors(args):
    with pytest.raises(TypeError):
        br._CScannerBase(*args)


def test_constructor_takes_exactly_four_arguments():
    with pytest.raises(TypeError):
        br._CScannerBase('L', 'f', 's')
    with pytest.raises(TypeError):
        br._CScannerBase('L', 'f', 's', None, None)


def test_set_scan_state_logs_stores_then_emits_once():
    lg, lines = logged()
    s = br._CScannerBase('L', '*', None, lg)
    seen = []
    s.connect('scan-state-changed', lambda sc: seen.append((sc, sc.fScanState)))
    del lines[:]
    s._SetScanState(br.kReadyToScan)
    assert lines == [] and seen == []
    s._SetScanState(state=br.kWaitingForData)
    assert seen == [(s, br.kWaitingForData)]
    assert lines == ["S: Scan state changed to waiting-for-data for 'L' scope: '*' scan: None\n"]
    s._SetScanState(br.kWaitingForData)
    assert len(seen) == 1 and len(lines) == 1


def test_scan_is_abstract_and_python_overrides_keep_the_state():
    s = br._CScannerBase('L', '', 's', None)
    with pytest.raises(NotImplementedError) as e:
        s.Scan(1.0)
    assert str(e.value) == ''
    with pytest.raises(TypeError):
        s.Scan('soon')
    with pytest.raises(NotImplementedError):
        br.CScanner().Scan(end_time=1)

    class TimesOut(br._CScannerBase):
        def Scan(self, end_time):
            return br.kTimedOut

    seen = []
    t = TimesOut('L', '', 's', None)
    t.connect('scan-state-changed', seen.append)
    assert t.Scan(0.0) is br.kTimedOut
    assert t.fScanState is br.kReadyToScan and seen == []


def test_failing_log_formatting_does_not_reach_the_scanner():
    class BadRepr:
        def __repr__(self):
            raise ValueError('no repr')

    lg, lines = logged()
    s = br._CScannerBase(BadRepr(), '', 's', lg)
    s._SetScanState(br.kFinishedScanning)
    assert s.fScanState is br.kFinishedScanning
    assert len(lines) == 2 and all('Exception occurred while logging' in l for l in lines)
