"""The eventhooks module: loading, module functions, argument matching and
pathname kinds, and the per-file, per-code-object and per-thread records.
Every scenario runs in a fresh interpreter process."""
import os
import sys
import unittest

from dbgtest import ScenarioTest, module_dir

HAS_MONITORING = sys.version_info[:2] >= (3, 12)
needs_monitoring = unittest.skipUnless(HAS_MONITORING, 'interpreter without sys.monitoring')

SETUP = '''
import eventhooks as eh
def raises(exc, text, fn, *a, **k):
    try:
        fn(*a, **k)
    except exc as e:
        assert text is None or str(e) == text, (str(e), text)
        return e
    raise AssertionError('no %s from %r' % (exc.__name__, fn))
'''


class LoadingTest(ScenarioTest):

    @unittest.skipIf(HAS_MONITORING, 'interpreter with sys.monitoring')
    def test_import_fails_without_monitoring(self):
        # 2.x finds no entry point of its own kind; 3.x before 3.12 stops at
        # the missing sys.monitoring.
        expected = 'ImportError' if sys.version_info[0] == 2 else 'AttributeError'
        out, err = self.scenario('''
            try:
                import eventhooks
            except Exception as e:
                print(type(e).__name__)
                print(str(e))
            assert 'eventhooks' not in sys.modules
        ''')
        lines = out.strip().splitlines()
        self.assertEqual(lines[0], expected)
        if expected == 'AttributeError':
            self.assertEqual(lines[1], 'No sys.monitoring attribute')

    @needs_monitoring
    def test_import_constants_and_classes(self):
        out, err = self.scenario('''
            ev = sys.monitoring.events
            assert (eh.kPyStartEventId, eh.kPyReturnEventId, eh.kPyYieldEventId, eh.kPyResumeEventId) == \\
                (ev.PY_START, ev.PY_RETURN, ev.PY_YIELD, ev.PY_RESUME)
            logs = [eh.kLogOther, eh.kLogFilenames, eh.kLogCore, eh.kLogBreakpoints, eh.kLogExceptions, eh.kLogIO,
                    eh.kLogInternalFailures, eh.kLogThreading, eh.kLogInitialMonitoringCallbacks,
                    eh.kLogSecondMonitoringCallbacks]
            assert logs == [1 << i for i in range(10)], logs
            assert (eh.kRegularPathname, eh.kFrozenImportLibPathname, eh.kPseudoPathname, eh.kVornShellPathname) == \\
                (0, 3, 4, 5)
            for name in ('CInitialCallback', 'CPerCodeObject', 'CPerFile', 'CPerThread'):
                cls = getattr(eh, name)
                assert cls.__module__ == 'eventhooks' and cls.__name__ == name, cls
                type(name + 'Sub', (cls,), {})   # subclassable
            assert eh.get_dprintf_mask() == 84
            assert eh.get_checksum_callback() is None
            # a fresh import makes a fresh module with its own classes
            del sys.modules['eventhooks']
            import eventhooks as eh2
            assert eh2 is not eh and eh2.CPerFile is not eh.CPerFile
            assert eh2.CPerThread.GetPerThread() is eh2.CPerThread.GetPerThread()
            print('ok')
        ''', setup=SETUP)
        self.assertEqual(err, '')
        self.assertEqual(out.strip(), 'ok')

    @needs_monitoring
    def test_binary_exports_and_links(self):
        so = os.path.join(module_dir(), 'eventhooks.so')
        try:
            import subprocess
            undefined = subprocess.check_output(['nm', '-D', '--undefined-only', so]).decode()
            defined = subprocess.check_output(['nm', '-D', '--defined-only', so]).decode()
            needed = subprocess.check_output(['readelf', '-d', so]).decode()
        except (OSError, subprocess.CalledProcessError):
            self.skipTest('binutils not available')
        names = [line.split()[-1] for line in undefined.splitlines() if line.strip()]
        self.assertEqual([n for n in names if n.startswith(('Py', '_Py'))], [])
        exported = sorted(line.split()[-1] for line in defined.splitlines() if ' T ' in line)
        self.assertEqual(exported, ['PyInit_eventhooks', 'eventhooks_exec'])
        self.assertNotIn('libpython', needed)


@needs_monitoring
class ModuleFunctionTest(ScenarioTest):

    def test_pathname_kinds(self):
        self.scenario('''
            cases = [('', 4), ('<frozen importlib._bootstrap>', 3), ('<frozen', 0), ('<string>', 4), ('<abc', 0),
                     ('<frozen>', 3), ('x-vornide-python-shell://1/a', 5), ('x-vornide-python-shell:/', 0),
                     ('/usr/lib/a.py', 0), ('rel/a.py', 0), ('<>', 4)]
            for text, kind in cases:
                assert eh.GetPathnameKind(text) == kind, (text, eh.GetPathnameKind(text), kind)
                assert eh.GetPathnameKind(pathname=text) == kind
            raises(TypeError, None, eh.GetPathnameKind, 5)
        ''', setup=SETUP)

    def test_argument_matching(self):
        self.scenario('''
            raises(TypeError, 'Excess positional arguments passed to function', eh.UpdateThisProcessPid, 1)
            raises(TypeError, 'Excess keyword arguments passed to function', eh.UpdateThisProcessPid, x=1)
            raises(TypeError, 'argument is missing', eh.IsInternalFrame)
            raises(TypeError, 'argument is missing', eh.CPerFile.SetNewPerFileCreatedCallback)
            raises(TypeError, 'argument has both a positional value and a keyword value',
                   eh.GetPathnameKind, 'a', pathname='b')
            raises(TypeError, 'Excess keyword arguments passed to function', eh.GetPathnameKind, 'a', other=1)
            raises(TypeError, 'Excess positional arguments passed to function', eh.GetPathnameKind, 'a', 'b')
            raises(TypeError, 'Excess positional arguments passed to function', eh.CPerThread.GetAllPerThreads, 1)
            raises(TypeError, 'Excess positional arguments passed to function',
                   eh.CPerCodeObject.GetPerCodeObject, compile('1', 'f', 'eval'), True, None, 4)
            assert eh.IsInternalFrame(5) is False
            assert eh.IsInternalFrame(frame=7) is False
            assert eh.UpdateThisProcessPid() is None
            # classic argument parsing names the function
            e = raises(TypeError, None, eh.set_dprintf_mask)
            assert 'set_dprintf_mask' in str(e), str(e)
            raises(TypeError, None, eh.set_dprintf_file, None, 'x', 0)
            raises(TypeError, None, eh.AddToThreadStateTracing, 'x')
            raises(ValueError, None, eh.AddToThreadStateTracing, -1)
            # constructors take their arguments by position only
            code = compile('1', '<string>', 'eval')
            for cls, args in ((eh.CPerFile, ('/a.py',)), (eh.CPerThread, (1,)), (eh.CPerCodeObject, (code, None)),
                              (eh.CInitialCallback, (1, None, 0))):
                raises(TypeError, cls.__name__ + '.__init__() takes no keyword arguments', cls, *args, extra=1)
            assert eh.CPerThread.GetAllPerThreads() == [] and eh.CPerCodeObject._fPerCodeObjectDict == {}
        ''', setup=SETUP)

    def test_canonical_pathnames(self):
        self.scenario('''
            import tempfile
            d = tempfile.mkdtemp()
            path = os.path.join(d, 'mod.py')
            open(path, 'w').close()
            assert eh.get_canonical_pathname('<string>') is None
            assert eh.get_canonical_pathname('<frozen zipimport>') == '<frozen zipimport>'
            assert eh.get_canonical_pathname('x-vornide-python-shell://3') == 'x-vornide-python-shell://3'
            raises(TypeError, None, eh.get_canonical_pathname, 5)
            assert eh.lookup_canonical_pathname(path) is None
            assert eh.get_canonical_pathname(path) == path
            assert eh.lookup_canonical_pathname(path) == path
            assert eh.lookup_canonical_pathname('<stdin>') == '<stdin>'
            # another spelling of the same file resolves to the registered name
            os.chdir(d)
            assert eh.get_canonical_pathname('mod.py') == path
            assert eh.register_canonical_pathname(os.path.join(d, '.', 'mod.py')) == path
            cb = lambda p: 'sum'
            eh.set_checksum_callback(cb)
            assert eh.get_checksum_callback() is cb
        ''', setup=SETUP)

    def test_debug_output(self):
        self.scenario('''
            import io
            calls = []
            def text():
                calls.append(1)
                return 'from callable\\n'
            # no file set: nothing is looked at
            assert eh.dprintf(eh.kLogOther, text) is None and calls == []
            assert eh.dprintf(eh.kLogOther, 5) is None
            buf = io.StringIO()
            raises(OverflowError, None, eh.set_dprintf_file, buf, (1 << 32) + 1, 0)
            eh.set_dprintf_file(buf, -1, 0)
            assert eh.dprintf(eh.kLogOther, text) is None and calls == []     # domain not in mask 84
            eh.set_dprintf_mask(eh.kLogCore | eh.kLogThreading)
            assert eh.get_dprintf_mask() == 132
            eh.set_dprintf_mask(eh.kLogOther)
            eh.dprintf(eh.kLogOther, 'plain ')
            eh.dprintf(domain=eh.kLogOther, s=text)
            assert buf.getvalue() == 'plain from callable\\n', repr(buf.getvalue())
            e = raises(TypeError, None, eh.dprintf, eh.kLogOther, 5)
            assert 'not callable' in str(e), str(e)
            raises(TypeError, 's must be a string or a callable that returns a string', eh.dprintf, eh.kLogOther,
                   lambda: 5)
            raises(ZeroDivisionError, None, eh.dprintf, eh.kLogOther, lambda: 1 / 0)
            eh.set_dprintf_mask(eh.kLogCore)
            assert eh.dprintf(eh.kLogOther, 5) is None and eh.dprintf(eh.kLogOther, lambda: 5) is None
        ''', setup=SETUP)

    def test_internal_frames(self):
        self.scenario('''
            import tempfile
            d = tempfile.mkdtemp()
            internal = os.path.join(d, 'internal_helper.py')
            with open(internal, 'w') as f:
                f.write('import eventhooks\\n'
                        'def probe(n=None):\\n'
                        '    return eventhooks.GetNonInternalFrame(n)\\n'
                        'def is_internal(fr):\\n'
                        '    return eventhooks.IsInternalFrame(fr)\\n'
                        'def me():\\n'
                        '    import sys\\n'
                        '    return sys._getframe()\\n')
            sys.path.insert(0, d)
            import internal_helper
            eh.SetInternalPathnameDict({eh.get_canonical_pathname(internal): 1})
            def outer():
                return inner()
            def inner():
                return internal_helper.probe(), internal_helper.probe(1), internal_helper.probe(1000)
            f0, f1, none = outer()
            assert f0.f_code is inner.__code__, f0
            assert f1.f_code is outer.__code__, f1
            assert none is None
            assert eh.IsInternalFrame(internal_helper.me()) is True
            assert eh.IsInternalFrame(sys._getframe()) is False
            # the records the test created know their kind
            rec = eh.CPerCodeObject.GetPerCodeObject(internal_helper.probe.__code__, False)
            assert rec is not None and rec.fIsInternal is True
            raises(TypeError, None, eh.GetNonInternalFrame, 'x')
        ''', setup=SETUP)

    def test_thread_state_tracing_holds_off_events(self):
        self.scenario('''
            mon = sys.monitoring
            seen = []
            def f():
                return 1
            mon.use_tool_id(3, 'probe')
            mon.register_callback(3, mon.events.PY_START, lambda code, off: seen.append(code.co_name))
            mon.set_events(3, mon.events.PY_START)
            eh.AddToThreadStateTracing(1)
            f()
            eh.AddToThreadStateTracing(count=-1)
            assert 'f' not in seen, seen
            f()
            mon.set_events(3, 0)
            assert 'f' in seen, seen
        ''', setup=SETUP)


@needs_monitoring
class PerCodeObjectTest(ScenarioTest):

    def test_pseudo_file_and_argument_errors(self):
        self.scenario('''
            code = compile('1', '<string>', 'eval')
            assert eh.CPerCodeObject.GetPerCodeObject(code, create=False) is None
            assert eh.CPerCodeObject._fPerCodeObjectDict == {}
            rec = eh.CPerCodeObject.GetPerCodeObject(code)
            assert rec.fCanonicalPathname is None and rec.fPathnameToReport == '<string>'
            assert rec.fIsInternal is False and rec.fAnyBp is None
            assert rec.fStopAtEveryLineCount == 0 and rec.fReturnEventsNeededCount == 0
            assert rec.fCodeObjectWeakRef() is code
            assert eh.CPerCodeObject.GetPerCodeObject(code) is rec
            assert eh.CPerFile.GetAllPerFiles() == []
            raises(TypeError, 'code_object must be a PyCodeObject', eh.CPerCodeObject.GetPerCodeObject, 5)
            raises(TypeError, 'code_object must be a PyCodeObject', eh.CPerCodeObject, 5, None)
            raises(RuntimeError, None, rec.__init__, code, None)
            rec.fAnyBp = True
            rec.fStopAtEveryLineCount = 3
            assert eh.CPerCodeObject.GetPerCodeObject(code).fStopAtEveryLineCount == 3
            raises(AttributeError, None, setattr, rec, 'fCanonicalPathname', 'x')
        ''', setup=SETUP)

    def test_records_by_identity_and_by_file(self):
        self.scenario('''
            import tempfile
            d = tempfile.mkdtemp()
            a, b = os.path.join(d, 'a.py'), os.path.join(d, 'b.py')
            src = 'def f():\\n    return 1\\ndef g():\\n    return 2\\n'
            for p in (a, b):
                open(p, 'w').write(src)
            ca = compile(src, a, 'exec')
            cb = compile(src, b, 'exec')
            assert ca == cb            # equal code objects, different files
            fa, ga = [c for c in ca.co_consts if hasattr(c, 'co_code')]
            fb = [c for c in cb.co_consts if hasattr(c, 'co_code')][0]
            assert fa == fb
            ra, rga, rb = [eh.CPerCodeObject.GetPerCodeObject(c) for c in (fa, ga, fb)]
            assert ra is not rb and rga is not ra
            assert (ra.fCanonicalPathname, rb.fCanonicalPathname) == (a, b)
            assert eh.CPerCodeObject.GetPerCodeObject(fa) is ra and eh.CPerCodeObject.GetPerCodeObject(fb) is rb
            pa = eh.CPerFile.GetPerFile(a, False)
            assert pa is not None and pa.fKnownPerCodeObjects == {ra, rga}
            assert eh.CPerFile.GetPerFile(b).fKnownPerCodeObjects == {rb}
            assert len(eh.CPerCodeObject._fPerCodeObjectDict) == 3
        ''', setup=SETUP)

    def test_record_goes_with_its_code_object(self):
        self.scenario('''
            import gc, tempfile
            d = tempfile.mkdtemp()
            p = os.path.join(d, 'gone.py')
            open(p, 'w').close()
            code = compile('x = 1\\ny = 2\\n', p, 'exec')
            other = compile('x = 1\\ny = 2\\n', p, 'exec')
            rec = eh.CPerCodeObject.GetPerCodeObject(code)
            keep = eh.CPerCodeObject.GetPerCodeObject(other)
            wr = rec.fCodeObjectWeakRef
            pf = eh.CPerFile.GetPerFile(p)
            assert pf.fKnownPerCodeObjects == {rec, keep}
            del code
            gc.collect()
            assert wr() is None
            assert pf.fKnownPerCodeObjects == {keep}, pf.fKnownPerCodeObjects
            assert list(eh.CPerCodeObject._fPerCodeObjectDict.values()) == [keep]
            # nothing but this test holds the record any more
            assert sys.getrefcount(rec) == 2, sys.getrefcount(rec)
            del rec
            # many short-lived code objects leave nothing behind
            for i in range(200):
                eh.CPerCodeObject.GetPerCodeObject(compile('%d' % i, p, 'eval'))
            gc.collect()
            assert len(eh.CPerCodeObject._fPerCodeObjectDict) == 1
            assert pf.fKnownPerCodeObjects == {keep}
            assert eh.CPerCodeObject.GetPerCodeObject(other) is keep
        ''', setup=SETUP)

    def test_record_made_again_replaces_the_old_one(self):
        # The interpreter releases the replaced value of the extra slot
        # itself; the old record is unlinked once and keeps every reference
        # that is not the slot's.
        self.scenario('''
            import gc, tempfile
            C = eh.CPerCodeObject
            d = tempfile.mkdtemp()
            p = os.path.join(d, 'twice.py')
            open(p, 'w').close()
            code = compile('x = 1', p, 'exec')
            a = C(code, None)
            b = C(code, None)
            # held by the name, by its weak reference's callback and by the call
            assert sys.getrefcount(a) == 3, sys.getrefcount(a)
            assert C.GetPerCodeObject(code) is b
            assert list(C._fPerCodeObjectDict.values()) == [b]
            pf = eh.CPerFile.GetPerFile(p)
            assert pf.fKnownPerCodeObjects == {b}, pf.fKnownPerCodeObjects
            # a replaced record outliving its code object, and one dropped first
            c = C(code, None)
            del b
            gc.collect()
            assert repr(c) and C.GetPerCodeObject(code) is c
            del code
            gc.collect()
            assert a.fCodeObjectWeakRef() is None and C._fPerCodeObjectDict == {}
            assert pf.fKnownPerCodeObjects == set()
            assert sys.getrefcount(a) == 2 and sys.getrefcount(c) == 2, (sys.getrefcount(a), sys.getrefcount(c))
            del a, c
            for i in range(2000):
                ns = {}
                exec('def h(): pass', ns)
                h = ns['h'].__code__
                x, y = C(h, 0), C(h, -1)
                del x, y, ns, h
            gc.collect()
            assert C._fPerCodeObjectDict == {}
        ''', setup=SETUP)

    def test_dead_code_object_leaves_no_entry_when_its_file_record_is_unreachable(self):
        # Records are keyed by the code object's address: an entry left
        # behind would be found for the next code object allocated there.
        self.scenario('''
            import gc, tempfile
            d = tempfile.mkdtemp()
            a, b = os.path.join(d, 'a.py'), os.path.join(d, 'b.py')
            for p in (a, b):
                open(p, 'w').close()
            C, F = eh.CPerCodeObject, eh.CPerFile
            code = compile('x = 1', a, 'exec')
            C.GetPerCodeObject(code)
            addr = id(code)
            saved = F._fPerFilesDict
            del F._fPerFilesDict
            from vornbase import dlog
            dlog.SetLogStream(None)
            sys.stderr, err = io.StringIO(), sys.stderr      # the weak reference callback's report
            del code
            gc.collect()
            sys.stderr = err
            F._fPerFilesDict = saved
            assert C._fPerCodeObjectDict == {}, C._fPerCodeObjectDict
            for i in range(5000):
                c = compile('y = %d' % i, b, 'exec')
                if id(c) == addr:
                    rec = C.GetPerCodeObject(c)
                    assert rec.fCodeObjectWeakRef() is c and rec.fCanonicalPathname == b
                    break
                del c
        ''', setup=SETUP + 'import io\n')

    def test_new_record_callback_and_frozen_pathnames(self):
        self.scenario('''
            import tempfile
            created = []
            eh.CPerCodeObject.SetNewPerCodeObjectCreatedCallback(created.append)
            code = compile('import sys\\nframe = sys._getframe()\\n', '<frozen fake>', 'exec')
            rec = eh.CPerCodeObject.GetPerCodeObject(code)
            assert created == [rec]
            assert rec.fCanonicalPathname == rec.fPathnameToReport == '<frozen fake>'
            assert eh.CPerFile.GetPerFile('<frozen fake>', False).fKnownPerCodeObjects == {rec}
            real = os.path.join(tempfile.mkdtemp(), 'fake.py')
            g = {'__file__': real}
            exec(code, g)
            assert eh.CPerCodeObject.GetPerCodeObject(code, frame=g['frame']) is rec
            assert rec.fCanonicalPathname == rec.fPathnameToReport == real
            assert eh.CPerFile.GetPerFile('<frozen fake>').fKnownPerCodeObjects == set()
            assert eh.CPerFile.GetPerFile(real).fKnownPerCodeObjects == {rec}
            assert created == [rec]
            eh.CPerCodeObject.SetNewPerCodeObjectCreatedCallback()
            assert eh.CPerCodeObject._fNewPerCodeObjectCreatedCallback is None
            # a failing callback fails the creation; the record stays registered
            def boom(r):
                raise KeyError('cb')
            eh.CPerCodeObject.SetNewPerCodeObjectCreatedCallback(boom)
            c2 = compile('2', '<string>', 'eval')
            raises(KeyError, None, eh.CPerCodeObject.GetPerCodeObject, c2)
            eh.CPerCodeObject.SetNewPerCodeObjectCreatedCallback(None)
            assert eh.CPerCodeObject.GetPerCodeObject(c2, False) is not None
        ''', setup=SETUP)


@needs_monitoring
class PerFileTest(ScenarioTest):

    def test_checksum_index(self):
        self.scenario('''
            sums = {'value': 'c1'}
            eh.set_checksum_callback(lambda p: sums['value'])
            rec = eh.CPerFile.GetPerFile('/no/such/dir/f.py')
            assert rec.fChecksum == 'c1' and rec.fBpSetByLineno == {} and rec.fKnownPerCodeObjects == set()
            assert eh.CPerFile.GetPerFileSetForChecksum('c1') == {rec}
            sums['value'] = 'c2'
            rec.UpdateChecksum()
            assert 'c1' not in eh.CPerFile._fByChecksum
            assert eh.CPerFile.GetPerFileSetForChecksum('c2') == {rec} and rec.fChecksum == 'c2'
            before = dict(eh.CPerFile._fByChecksum)
            rec.UpdateChecksum()
            assert eh.CPerFile._fByChecksum == before
            empty = eh.CPerFile.GetPerFileSetForChecksum('zz')
            assert empty == set() and 'zz' not in eh.CPerFile._fByChecksum
            # a failing checksum callback gives no checksum
            eh.set_checksum_callback(lambda p: 1 / 0)
            other = eh.CPerFile.GetPerFile('/no/such/dir/g.py')
            assert other.fChecksum is None
        ''', setup=SETUP)

    def test_registry_and_callbacks(self):
        self.scenario('''
            assert eh.CPerFile.GetPerFile('/x/none.py', create=False) is None
            assert eh.CPerFile._fPerFilesDict == {}
            rec = eh.CPerFile('/x/free.py')        # constructing does not register
            assert rec.fChecksum is None and eh.CPerFile._fByChecksum == {}
            assert eh.CPerFile.GetAllPerFiles() == []
            seen = []
            eh.CPerFile.SetNewPerFileCreatedCallback(seen.append)
            a = eh.CPerFile.GetPerFile('/x/a.py')
            assert eh.CPerFile.GetPerFile('/x/a.py') is a and seen == [a]
            assert eh.CPerFile.GetAllPerFiles() == [a]
            eh.CPerFile.SetNewPerFileCreatedCallback(lambda r: 1 / 0)
            raises(ZeroDivisionError, None, eh.CPerFile.GetPerFile, '/x/b.py')
            assert '/x/b.py' in eh.CPerFile._fPerFilesDict
        ''', setup=SETUP)


@needs_monitoring
class PerThreadTest(ScenarioTest):

    def test_lookup_and_lifetime(self):
        self.scenario('''
            import threading, time
            T = eh.CPerThread
            created = []
            T.SetNewPerThreadCreatedCallback(created.append)
            me = T.GetPerThread()
            assert me is T.GetPerThread() and me is T.GetPerThread(threading.get_ident())
            assert me.fThreadId == threading.get_ident() and created == [me]
            assert me.fDebugPolicy == -1 and me.fThreadName is None and me.fStopAtNextLine is False
            assert me.fCallSecondCallbackForEveryLine is False and me.fSteppingCodeObjects == set()
            assert T.GetPerThread(12345, False) is None
            other = T.GetPerThread(12345, True)
            assert other.fThreadId == 12345 and T.GetPerThread(12345) is other
            assert set(T.GetAllPerThreads()) == {me, other}
            box = {}
            def run():
                box['rec'] = T.GetPerThread()
                box['again'] = T.GetPerThread() is box['rec']
                box['ok'] = box['rec'].fThreadId == threading.get_ident()
            t = threading.Thread(target=run)
            t.start(); t.join()
            assert box['again'] and box['ok']
            assert len(created) == 3
            for i in range(100):
                if box['rec'] not in T.GetAllPerThreads():
                    break
                time.sleep(0.01)
            assert box['rec'] not in T.GetAllPerThreads()
            assert set(T.GetAllPerThreads()) == {me, other}
            # the ended thread's record was cleared with its thread state
            raises(AttributeError, None, getattr, box['rec'], 'fThreadId')
            assert box['rec'].fDebugPolicy == -1
            # many threads leave no records behind
            ts = [threading.Thread(target=T.GetPerThread) for i in range(20)]
            for t in ts: t.start()
            for t in ts: t.join()
            time.sleep(0.1)
            assert set(T.GetAllPerThreads()) == {me, other}
            raises(TypeError, None, T, 'abc')
        ''', setup=SETUP)

    def test_debug_policy_and_name(self):
        self.scenario('''
            T = eh.CPerThread
            me = T.GetPerThread()
            assert me.GetDebugPolicy() == 1
            calls = []
            def policy(tid):
                calls.append(tid)
                return 0 if len(calls) == 1 else 'x'
            T.SetDebugPolicyCallback(policy)
            assert me.fDebugPolicy == -1
            assert me.GetDebugPolicy() == 0 and me.GetDebugPolicy() == 0 and calls == [me.fThreadId]
            T.SetDebugPolicyCallback(policy)
            raises(TypeError, None, me.GetDebugPolicy)
            assert me.fDebugPolicy == -1
            raises(TypeError, None, me.GetDebugPolicy)
            assert len(calls) == 3
            T.SetDebugPolicyCallback(lambda tid: 1 << 32)     # no int: not taken for 0
            raises(OverflowError, None, me.GetDebugPolicy)
            assert me.fDebugPolicy == -1
            T.SetDebugPolicyCallback()
            assert me.GetDebugPolicy() == 1
            assert me.FindThreadName() == 0 and me.fThreadName is None
            T.SetGetThreadNameCallback(lambda rec: 'main-%d' % (rec is me))
            assert me.FindThreadName() == 0 and me.fThreadName == 'main-1'
        ''', setup=SETUP)


@needs_monitoring
class InitialCallbackTest(ScenarioTest):

    CB_SETUP = SETUP + '''
import tempfile
from vornbase import dlog
dlog.SetLogStream(None)
ev = sys.monitoring.events
calls = []
def second(*args):
    calls.append(args)
    return 'second-result'
def make(event, flag=1, cb=second):
    return eh.CInitialCallback(event, cb, flag)
src_dir = tempfile.mkdtemp()
path = os.path.join(src_dir, 'user.py')
open(path, 'w').write('def f():\\n    return 1\\n')
ns = {}
exec(compile(open(path).read(), path, 'exec'), ns)
code = ns['f'].__code__
'''

    def test_skip_decisions(self):
        self.scenario('''
            start, ret, resume, line = make(ev.PY_START), make(ev.PY_RETURN), make(ev.PY_RESUME), make(ev.LINE)
            assert start._fSecondCallback is second and start._fCanReturnDisable == 1
            # first event creates the code record and the file record
            assert start.Callback(code, 0) == 'second-result' and len(calls) == 1
            rec = eh.CPerCodeObject.GetPerCodeObject(code, False)
            assert rec is not None and eh.CPerFile.GetPerFile(path, False).fKnownPerCodeObjects == {rec}
            assert eh.CPerThread.GetPerThread(create=False) is not None
            rec.fAnyBp = False
            cases = [(start, (code, 0), None), (ret, (code, 0, 5), None), (resume, (code, 0), None),
                     (line, (code, 1), 'second-result')]
            for cb, args, want in cases:
                del calls[:]
                assert cb.Callback(*args) == want, (cb, want)
                assert len(calls) == (1 if want else 0)
            rec.fReturnEventsNeededCount = 1
            del calls[:]
            assert ret.Callback(code, 0, 5) == 'second-result' and calls == [(code, 0, 5)]
            assert resume.Callback(code, 0) is None
            rec.fReturnEventsNeededCount = 0
            for setup in [lambda: setattr(rec, 'fStopAtEveryLineCount', 1),
                          lambda: setattr(eh.CPerThread.GetPerThread(), 'fCallSecondCallbackForEveryLine', True),
                          lambda: setattr(rec, 'fAnyBp', True)]:
                setup()
                assert resume.Callback(code, 0) == 'second-result'
                rec.fStopAtEveryLineCount = 0
                eh.CPerThread.GetPerThread().fCallSecondCallbackForEveryLine = False
                rec.fAnyBp = False
            # a thread that is not debugged never gets through
            rec.fAnyBp = True
            eh.CPerThread.SetDebugPolicyCallback(lambda tid: 0)
            del calls[:]
            assert start.Callback(code, 0) is None and line.Callback(code, 3) is None and calls == []
        ''', setup=self.CB_SETUP)

    def test_internal_code_and_disable(self):
        self.scenario('''
            eh.SetInternalPathnameDict({path: True})
            assert make(ev.PY_START).Callback(code, 0) is sys.monitoring.DISABLE
            assert make(ev.PY_START, flag=0).Callback(code, 0) is None
            assert calls == []
        ''', setup=self.CB_SETUP)

    def test_failures_are_logged_not_raised(self):
        self.scenario('''
            def bad(*a):
                raise ValueError('second failed')
            cb = make(ev.PY_START, cb=bad)
            try:
                raise KeyError('program state')
            except KeyError as e:
                mine = e
                assert cb.Callback(code, 0) is None
                assert sys.exc_info()[1] is mine      # the program's own exception is untouched
            recs = dlog.GetRecentRecords()
            assert len(recs) == 1 and recs[0][0] == 'exception' and 'second failed' in recs[0][1], recs
            assert make(ev.PY_START).Callback(5, 0) is None
            assert 'code_object must be a PyCodeObject' in dlog.GetRecentRecords()[-1][1]
            assert make(ev.PY_START).Callback() is None
            assert len(dlog.GetRecentRecords()) == 3 and calls == []
            assert sys.exc_info() == (None, None, None)
            # a failing logger is suppressed too
            dlog.LogException = lambda *a: 1 / 0
            del sys.modules['eventhooks']
            import eventhooks as eh2
            assert eh2.CInitialCallback(ev.PY_START, bad, 1).Callback(code, 0) is None
        ''', setup=self.CB_SETUP)

    def test_forked_child_is_silent_until_pid_update(self):
        self.scenario('''
            cb = make(ev.PY_START)
            r, w = os.pipe()
            pid = os.fork()
            if pid == 0:
                out = [cb.Callback(code, 0), len(calls), eh.CPerCodeObject.GetPerCodeObject(code, False) is None]
                eh.UpdateThisProcessPid()
                out += [cb.Callback(code, 0), len(calls)]
                os.write(w, repr(out).encode())
                os._exit(0)
            os.close(w)
            data = os.read(r, 1000).decode()
            os.waitpid(pid, 0)
            assert data == "[None, 0, True, 'second-result', 1]", data
        ''', setup=self.CB_SETUP)

    @unittest.skipUnless(os.uname()[4] == 'x86_64' and sys.platform.startswith('linux'), 'x86_64 Linux fork number')
    def test_child_of_a_raw_fork_comes_back_after_pid_update(self):
        # A fork made by a direct system call runs no fork handlers.
        self.scenario('''
            import ctypes
            cb = make(ev.PY_START)
            r, w = os.pipe()
            pid = ctypes.CDLL(None).syscall(57)
            if pid == 0:
                eh.UpdateThisProcessPid()
                os.write(w, repr(cb.Callback(code, 0)).encode())
                os._exit(0)
            os.close(w)
            data = os.read(r, 1000).decode()
            os.waitpid(pid, 0)
            assert data == "'second-result'", data
        ''', setup=self.CB_SETUP)

    def test_events_while_an_ending_thread_is_cleared_leave_no_record(self):
        # Thread-local values die while the interpreter clears the ending
        # thread's state, after the record's capsule; their finalizers still
        # produce events.
        self.scenario('''
            import threading, time
            mon = sys.monitoring
            cb = make(ev.PY_START, flag=0)
            mon.use_tool_id(3, 'probe')
            mon.register_callback(3, ev.PY_START, cb.Callback)
            mon.set_events(3, ev.PY_START)
            class Closer(object):
                def __del__(self):
                    ns['f']()
            local = threading.local()
            def run():
                ns['f']()
                local.closer = Closer()
            t = threading.Thread(target=run)
            t.start(); t.join()
            time.sleep(0.05)
            mon.set_events(3, 0)
            assert [r for r in eh.CPerThread.GetAllPerThreads() if r.fThreadId == t.ident] == []
            assert dlog.GetRecentRecords() == []
        ''', setup=self.CB_SETUP)

    def test_suspend_lock_blocks_the_thread(self):
        self.scenario('''
            import threading, time
            cb = make(ev.LINE)
            box = {'count': 0}
            ready = threading.Event()
            stop = threading.Event()
            def run():
                box['rec'] = eh.CPerThread.GetPerThread()
                ready.set()
                while not stop.is_set():
                    cb.Callback(code, 1)
                    box['count'] += 1
                    time.sleep(0.001)
            t = threading.Thread(target=run)
            t.start()
            ready.wait()
            rec = box['rec']
            rec.fSuspendLock.acquire()
            rec.fCheckSuspendLock = 1
            time.sleep(0.05)
            held = box['count']
            time.sleep(0.3)
            assert box['count'] == held, (box['count'], held)
            rec.fSuspendLock.release()
            time.sleep(0.1)
            assert box['count'] > held
            rec.fCheckSuspendLock = 0
            stop.set()
            t.join()
        ''', setup=self.CB_SETUP)


@needs_monitoring
class RobustnessTest(ScenarioTest):

    def test_objects_never_initialised(self):
        self.scenario('''
            code = compile('1', '<string>', 'eval')
            cb = eh.CInitialCallback.__new__(eh.CInitialCallback)
            assert cb.Callback(code, 0) is None
            t = eh.CPerThread.__new__(eh.CPerThread)
            assert t.GetDebugPolicy() == 0 and t.FindThreadName() == 0   # zeroed: not debugged
            raises(AttributeError, None, getattr, t, 'fThreadId')
            f = eh.CPerFile.__new__(eh.CPerFile)
            raises(RuntimeError, None, f.UpdateChecksum)
            c = eh.CPerCodeObject.__new__(eh.CPerCodeObject)
            assert c._cb_code_object_dealloc(1, 2) is None
            del cb, t, f, c
            # class attributes removed by hand are recreated or reported
            del eh.CPerCodeObject._fPerCodeObjectDict
            assert eh.CPerCodeObject.GetPerCodeObject(code, False) is None
            del eh.CPerThread._fPerThreadDict
            assert eh.CPerThread.GetAllPerThreads() == []
            del eh.CPerFile._fPerFilesDict
            raises(AttributeError, None, eh.CPerFile.GetPerFile, '/a.py')
        ''', setup=SETUP)

    def test_debug_output_of_a_busy_session_and_exit_while_running(self):
        out, err = self.scenario('''
            import io, tempfile, threading
            import debughub_monitoring as dm
            log = io.StringIO()
            eh.set_dprintf_file(log, -1, 0)
            eh.set_dprintf_mask(0xffff)
            d = tempfile.mkdtemp()
            p = os.path.join(d, 'busy.py')
            with open(p, 'w') as fh:
                fh.write('def g(n):\\n    for i in range(n):\\n        yield i\\n'
                         'def f(n):\\n    return sum(g(n))\\n')
            sys.path.insert(0, d)
            import busy
            # each thread steps out of its last iteration: events are then
            # monitored globally and reach the server's own code too
            # (threading), which the first level switches off
            reasons = []
            def handler(session, frame, reason, thread):
                reasons.append(reason)
                return 'step' if frame.f_locals.get('i') == 49 else 'continue'
            s = dm.MonitoringSession(handler)
            s.set_break(p, 3)
            s.start()
            threads = [threading.Thread(target=busy.f, args=(50,)) for i in range(4)]
            for t in threads: t.start()
            for t in threads: t.join()
            text = log.getvalue()
            for fragment in ('Initial callback called for <code object', 'SkipSecondCallback(): event id',
                          'Disabling monitoring callbacks for'):
                assert fragment in text, fragment
            assert reasons.count('breakpoint') == 4 * 50, reasons
            # a failure inside the callback reaches the debug log and the host log
            from vornbase import dlog
            dlog.SetLogStream(None)
            eh.CInitialCallback(0, None, 1).Callback(5)
            assert 'CInitialCallback_Callback() failed and exception suppressed' in log.getvalue()
            # leave everything running: threads still in the debugged code at exit
            stop = []
            def spin():
                while not stop:
                    busy.f(3)
            for i in range(3):
                threading.Thread(target=spin, daemon=True).start()
            del sys.modules['eventhooks']
            print('ok')
        ''', setup=SETUP)
        self.assertEqual(out.strip(), 'ok')
        self.assertNotIn('Fatal', err)


if __name__ == '__main__':
    unittest.main()
