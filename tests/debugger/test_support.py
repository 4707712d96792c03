"""The stepwatch module's support layer seen from Python: loading, thread
state counters, debug output, the pathname registry and the file helpers."""
import os
import sys
import unittest

from dbgtest import ScenarioTest, module_dir

PY2 = sys.version_info[0] == 2


class LoadingTest(ScenarioTest):

    def test_imports_silently_and_exports_only_entry_points(self):
        out, err = self.scenario('''
            import stepwatch
            assert stepwatch.kUsesSysMonitoring is False
            print(stepwatch.__name__)
        ''')
        self.assertEqual(err, '')
        self.assertEqual(out.strip(), 'stepwatch')

    def test_binary_links_no_interpreter(self):
        so = os.path.join(module_dir(), 'stepwatch.so')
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
        self.assertEqual(exported, ['PyInit_stepwatch', 'initstepwatch'])
        self.assertNotIn('libpython', needed)

    def test_argument_errors_name_the_function(self):
        self.scenario('''
            import stepwatch
            for call, name in [(lambda: stepwatch.set_dprintf_mask(), 'set_dprintf_mask'),
                               (lambda: stepwatch.add_to_tstate_tracing(), 'add_to_tstate_tracing'),
                               (lambda: stepwatch.get_tstate_tracing(1), 'get_tstate_tracing')]:
                try:
                    call()
                except TypeError as e:
                    assert name in str(e), (name, str(e))
                else:
                    raise AssertionError(name)
            for call in [lambda: stepwatch.set_dprintf_mask('x'),
                         lambda: stepwatch.PyFrame_LocalsToFast(3, 0),
                         lambda: stepwatch.set_dprintf_file(None, 'a', 0)]:
                try:
                    call()
                except TypeError:
                    pass
                else:
                    raise AssertionError('wrong argument type accepted')
            # functions that ignore their arguments
            assert stepwatch.getpid(1, 2) == os.getpid()
        ''')


class TstateCountersTest(ScenarioTest):

    def test_tracing_counter_and_use_tracing(self):
        self.scenario('''
            import stepwatch
            assert stepwatch.get_tstate_tracing() == 0
            stepwatch.add_to_tstate_tracing(2)
            assert stepwatch.get_tstate_tracing() == 2, stepwatch.get_tstate_tracing()
            stepwatch.add_to_tstate_tracing(-2)
            assert stepwatch.get_tstate_tracing() == 0
            stepwatch.add_to_tstate_tracing(0)
            assert stepwatch.get_tstate_tracing() == 0
            for bad in (-1, 10 ** 7):
                try:
                    stepwatch.add_to_tstate_tracing(bad)
                except ValueError:
                    pass
                else:
                    raise AssertionError('accepted %d' % bad)
            assert stepwatch.get_tstate_tracing() == 0
            if sys.version_info >= (3, 10):
                # the flag lives elsewhere there and always reads as on
                assert stepwatch.get_tstate_use_tracing() == 1
        ''')

    def test_tracing_counter_holds_off_trace_function(self):
        self.scenario('''
            import stepwatch
            seen = []
            def tracer(frame, event, arg):
                seen.append((frame.f_code.co_name, event))
                return None
            def f():
                return 1
            stepwatch.add_to_tstate_tracing(1)
            sys.settrace(tracer)
            f()
            sys.settrace(None)
            stepwatch.add_to_tstate_tracing(-1)
            assert ('f', 'call') not in seen, seen
            sys.settrace(tracer)
            f()
            sys.settrace(None)
            assert ('f', 'call') in seen, seen
        ''')


INIT = '''
import stepwatch
try:
    import builtins
except ImportError:
    import __builtin__ as builtins
def cb(*a):
    return None
def init_args(**over):
    args = dict(idle_period=0.0, exception_mode=2, install_thread_hooks_cb=cb, get_checksum_cb=cb, idle_cb=cb,
                line_cb=cb, return_cb=cb, exception_cb=cb, quit_cb=cb, import_cb=None,
                default_import=builtins.__import__, internal_modules_map={})
    args.update(over)
    return [args[k] for k in ('idle_period', 'exception_mode', 'install_thread_hooks_cb', 'get_checksum_cb',
                              'idle_cb', 'line_cb', 'return_cb', 'exception_cb', 'quit_cb', 'import_cb',
                              'default_import', 'internal_modules_map')]
'''

COLLECTOR = '''
class Collect(object):
    def __init__(self):
        self.parts = []
        self.flushes = 0
    def write(self, s):
        self.parts.append(s)
    def flush(self):
        self.flushes += 1
    def text(self):
        return ''.join(self.parts)
'''


class DebugOutputTest(ScenarioTest):

    def test_mask_filters_domains(self):
        self.scenario(setup=COLLECTOR, code='''
            import stepwatch
            assert stepwatch.get_dprintf_mask() == 84
            f = Collect()
            stepwatch.set_dprintf_file(f, -1, 0)
            stepwatch.GetFileBufferCount(sys.stdin)          # core-domain line
            assert 'Entering WrapGetFileBufferCount\\n' in f.text(), f.text()
            assert f.flushes >= 1
            stepwatch.register_canonical_pathname('x_one.py')  # file-name domain, off by default
            assert 'resolv' not in f.text() and 'canonical' not in f.text(), f.text()
            stepwatch.set_dprintf_mask(84 | 2)
            assert stepwatch.get_dprintf_mask() == 86
            stepwatch.register_canonical_pathname('x_two.py')
            assert 'Registered canonical in register_canonical_pathname_pystr()' in f.text() or \\
                   'resolved x_two.py to ' in f.text(), f.text()
            stepwatch.set_dprintf_mask(84 & ~4)
            n = len(f.parts)
            stepwatch.GetFileBufferCount(sys.stdin)
            assert len(f.parts) == n, f.parts[n:]
        ''')

    def test_breakpoint_domain_needs_its_bit(self):
        self.scenario(setup=COLLECTOR + INIT, code='''
            f = Collect()
            stepwatch.set_dprintf_file(f, -1, 0)
            stepwatch.init(*init_args())
            stepwatch.set_break('/nowhere/bp_a.py', '', 3, 1, 0, None, 0)
            assert 'SETTING BREAK\\n' in f.text(), f.text()        # core domain
            assert 'Added bp' not in f.text(), f.text()              # breakpoint domain, off
            stepwatch.set_dprintf_mask(84 | 8)
            stepwatch.set_break('/nowhere/bp_b.py', '', 3, 1, 0, None, 0)
            assert 'Added bp /nowhere/bp_b.py, 3' in f.text(), f.text()
        ''')

    def test_failure_reports_stay_in_the_debug_file(self):
        # A failing server callback is reported with the exception's
        # traceback in the debug file; a debug file that cannot be written
        # to leaves the process's stderr untouched.
        code = '''
            def hooks_fail(*a):
                raise KeyError('hooks failed')
            stepwatch.set_dprintf_file(DEBUG_FILE, -1, 0)
            stepwatch.init(*init_args(install_thread_hooks_cb=hooks_fail))
            stepwatch.start_trace()
            stepwatch.stop_trace()
            try:
                raise ValueError('pending')
            except ValueError:
                stepwatch.GetFileBufferCount(sys.stdin)
                assert sys.exc_info()[0] is ValueError
            print('finished')
        '''
        bad_files = {
            'int': 'DEBUG_FILE = 5',
            'raising write': '''
class Raising(object):
    def write(self, s):
        raise ValueError('cannot write')
    def flush(self):
        raise ValueError('cannot flush')
DEBUG_FILE = Raising()
''',
            'no flush': '''
class NoFlush(object):
    def write(self, s):
        pass
DEBUG_FILE = NoFlush()
''',
        }
        for label, setup in sorted(bad_files.items()):
            out, err = self.scenario(setup=INIT + setup, code=code)
            self.assertEqual(err, '', label)
            self.assertEqual(out.strip(), 'finished', label)
        out, err = self.scenario(setup=COLLECTOR + INIT + 'DEBUG_FILE = Collect()\n', code=code + '''
            text = DEBUG_FILE.text()
            assert 'Failure in install_thread_hooks_cb' in text, text
            assert 'EXCEPTION IN DEBUG TRACER:\\n' in text, text
            assert "KeyError: 'hooks failed'" in text, text
        ''')
        self.assertEqual(err, '')
        # Without sys.stderr only the header is written, and output goes on.
        out, err = self.scenario(setup=COLLECTOR + INIT + 'DEBUG_FILE = Collect()\nsys.stderr = None\n',
                                 code=code + '''
            text = DEBUG_FILE.text()
            assert 'EXCEPTION IN DEBUG TRACER:\\n' in text, text
            assert 'hooks failed' not in text, text
            assert 'Entering WrapGetFileBufferCount' in text.split('EXCEPTION IN DEBUG TRACER:')[-1], text
        ''')
        self.assertEqual(err, '')

    def test_frame_text(self):
        self.scenario(setup=COLLECTOR + INIT, code='''
            f = Collect()
            stepwatch.set_dprintf_file(f, -1, 0)
            stepwatch.init(*init_args())
            stepwatch.start_trace()
            def run():
                x = 1
                return x
            run()
            stepwatch.stop_trace()
            first = run.__code__.co_firstlineno if sys.version_info[0] >= 3 else run.func_code.co_firstlineno
            want = 'line %d of run (%s: %d)' % (first + 2, run.__code__.co_filename if sys.version_info[0] >= 3
                                                 else run.func_code.co_filename, first)
            assert want in f.text(), (want, f.text()[-2000:])
        ''')

    def test_none_turns_output_off(self):
        self.scenario(setup=COLLECTOR, code='''
            import stepwatch
            f = Collect()
            stepwatch.set_dprintf_file(f, -1, 0)
            stepwatch.set_dprintf_file(None, -1, 0)
            stepwatch.GetFileBufferCount(sys.stdin)
            assert f.parts == [], f.parts
        ''')

    def test_failing_write_does_not_propagate(self):
        self.scenario('''
            import stepwatch
            class Bad(object):
                calls = 0
                def write(self, s):
                    Bad.calls += 1
                    if Bad.calls == 1:
                        raise ValueError('boom')
                    self.got.append(s)
                def flush(self):
                    raise IOError('flush failed')
            b = Bad()
            b.got = []
            stepwatch.set_dprintf_file(b, -1, 0)
            try:
                raise KeyError('pending')
            except KeyError:
                r = stepwatch.GetFileBufferCount(sys.stdin)
                # the program's own exception state is untouched
                assert sys.exc_info()[0] is KeyError
            assert Bad.calls >= 1
            r = stepwatch.GetFileBufferCount(sys.stdin)
            assert Bad.calls >= 2 and 'Entering WrapGetFileBufferCount\\n' in b.got, b.got
            print('ok')
        ''')

    def test_repr_lines_and_print_guard(self):
        self.scenario(setup=COLLECTOR, code='''
            import stepwatch, types
            f = Collect()
            stepwatch.set_dprintf_file(f, -1, 0)
            class Mod(types.ModuleType):
                text = 'plain'
                def __repr__(self):
                    stepwatch.GetFileBufferCount(sys.stdin)   # a nested debug line: dropped
                    if self.text is None:
                        raise ValueError('no repr')
                    return self.text
            m = Mod('m')
            stepwatch.register_module(m)
            assert 'mod = plain\\n' in f.text(), f.text()
            assert 'WrapGetFileBufferCount' not in f.text(), f.text()
            Mod.text = None
            try:
                raise KeyError('pending')
            except KeyError:
                stepwatch.register_module(m)
                assert sys.exc_info()[0] is KeyError
            assert 'exception getting repr in DPRINTF_REPR\\n' in f.text(), f.text()
            Mod.text = u'caf\\xe9' if sys.version_info[0] >= 3 else 'caf\\xc3\\xa9'
            stepwatch.register_module(m)
            assert 'mod = (non-ascii string)\\n' in f.text(), f.text()
            # printing works normally afterwards
            stepwatch.GetFileBufferCount(sys.stdin)
            assert 'Entering WrapGetFileBufferCount' in f.text()
        ''')

    def test_output_is_not_traced(self):
        self.scenario(setup=COLLECTOR, code='''
            import stepwatch
            events = []
            class Traced(Collect):
                def write(self, s):
                    Collect.write(self, s)
            def tracer(frame, event, arg):
                events.append(frame.f_code.co_name)
                return tracer
            f = Traced()
            stepwatch.set_dprintf_file(f, -1, 0)
            sys.settrace(tracer)
            stepwatch.GetFileBufferCount(sys.stdin)
            sys.settrace(None)
            assert f.parts, 'nothing written'
            assert 'write' not in events and 'flush' not in events, events
        ''')


class PathnameRegistryTest(ScenarioTest):

    def test_register_and_lookup(self):
        self.scenario('''
            import stepwatch, tempfile
            d = tempfile.mkdtemp()
            os.chdir(d)
            d = os.getcwd()
            os.makedirs('a/b')
            open('a/c.py', 'w').close()
            want = d + '/a/c.py'
            assert stepwatch.register_canonical_pathname('a/./b/../c.py') == (want, 1)
            assert stepwatch.register_canonical_pathname('a/./b/../c.py') == (want, 0)
            assert stepwatch.register_canonical_pathname(want) == (want, 0)  # the same absolute name
            os.symlink(d + '/a/c.py', d + '/link.py')
            assert stepwatch.register_canonical_pathname(d + '/link.py') == (want, 1)
            assert stepwatch.lookup_canonical_pathname(d + '/link.py') == want
            assert stepwatch.lookup_canonical_pathname('<string>') == '<string>'
            assert stepwatch.register_canonical_pathname('<string>')[0] == '<string>'
            assert stepwatch.lookup_canonical_pathname(d + '/unknown.py') is None
            # compiled-file names map to their source
            assert stepwatch.lookup_canonical_pathname(d + '/a/c.pyc') == want
            # a missing file is its own canonical name
            assert stepwatch.register_canonical_pathname('gone.py') == (d + '/gone.py', 1)
            # checksums are the last resort of a lookup, and a lookup adds nothing
            assert stepwatch.register_canonical_pathname('a/c.py', 'sum-1')[0] == want
            assert stepwatch.lookup_canonical_pathname('/elsewhere/copy.py', 'sum-1') == want
            assert stepwatch.lookup_canonical_pathname('/elsewhere/copy.py') is None
            assert stepwatch.lookup_canonical_pathname('/elsewhere/copy.py', None) is None
        ''')

    def test_a_name_saved_over_by_another_file_stops_naming_its_old_file(self):
        # An editor saves mod.py by writing a new file and renaming it over
        # the old name: the old file (here still reachable through a hard
        # link, as a freed inode is through the next file that gets it) is
        # no longer mod.py, while a symbolic link to a file saved so still
        # names it.
        # (module, the name in what its registration answers)
        modules = [('stepwatch', 'r[0]')]
        if sys.version_info >= (3, 12):
            modules.append(('eventhooks', 'r'))
        for module, name in modules:
            self.scenario('''
                import tempfile
                reg = __import__(%r).register_canonical_pathname
                look = __import__(%r).lookup_canonical_pathname
                name_of = lambda r: %s
                os.chdir(tempfile.mkdtemp())
                d = os.getcwd()
                def write(name, text):
                    with open(name, 'w') as f:
                        f.write(text)
                write('mod.py', 'old = 1\\n')
                write('real.py', 'x = 1\\n')
                os.symlink('real.py', 'alias.py')
                assert name_of(reg('mod.py')) == d + '/mod.py'
                assert name_of(reg('real.py')) == d + '/real.py'
                assert look(d + '/alias.py') == d + '/real.py'
                os.link('mod.py', 'keep.py')
                for name in ('mod.py', 'real.py'):
                    write(name + '.tmp', 'new = 1\\n')
                    os.rename(name + '.tmp', name)
                # the link follows the file saved under the name
                assert look(d + '/alias.py') == d + '/real.py'
                assert look(d + '/keep.py') is None, look(d + '/keep.py')
                assert name_of(reg('keep.py')) == d + '/keep.py', reg('keep.py')
                os.symlink('keep.py', 'keep_alias.py')
                assert look(d + '/keep_alias.py') == d + '/keep.py'
                assert name_of(reg('mod.py')) == d + '/mod.py'
                assert name_of(reg('alias.py')) == d + '/real.py'
            ''' % (module, module, name))

    def test_dot_dot_above_root_stays_absolute(self):
        self.scenario('''
            import stepwatch, tempfile
            os.chdir(tempfile.mkdtemp())
            name, new = stepwatch.register_canonical_pathname('../' * 64 + 'top_level_x.py')
            assert name == '/top_level_x.py', name
        ''')

    def test_duplicate_checksum_is_reported(self):
        self.scenario(setup=COLLECTOR, code='''
            import stepwatch, tempfile
            f = Collect()
            stepwatch.set_dprintf_file(f, -1, 0)
            stepwatch.set_dprintf_mask(84 | 2)
            stepwatch.register_canonical_pathname('/nowhere/p.py', 'abc')
            stepwatch.register_canonical_pathname('/nowhere/p.py', 'abc')
            line = "Duplicate files for checksum: canonical = '/nowhere/p.py'; other = '/nowhere/p.py'\\n"
            assert line in f.text(), f.text()
        ''')

    def test_names_with_nul_are_refused(self):
        self.scenario('''
            import stepwatch
            calls = [(stepwatch.register_canonical_pathname, ('/tmp/a\\0b.py',)),
                     (stepwatch.register_canonical_pathname, ('/tmp/ab.py', 'sum\\0')),
                     (stepwatch.lookup_canonical_pathname, ('/tmp/a\\0b.py',)),
                     (stepwatch.lookup_canonical_pathname, ('/tmp/ab.py', 'sum\\0'))]
            for f, args in calls:
                try:
                    f(*args)
                except (ValueError, TypeError):   # the argument parser's error
                    pass
                else:
                    raise AssertionError((f, args))
            assert stepwatch.lookup_canonical_pathname('/tmp/a') is None
        ''')

    def test_texts_with_nul_are_not_cut(self):
        # A condition given as an object: its text is never the part before a NUL.
        self.scenario(setup=INIT, code='''
            stepwatch.init(*init_args())
            stepwatch.set_break('/nowhere/c.py', '', 3, 1, 0, 'x == 1', 0)
            try:
                stepwatch.set_breaks_cond('/nowhere/c.py', 3, 'x\\0y')
            except ValueError:
                pass
            else:
                raise AssertionError('condition with NUL accepted')
            assert 'x == 1' in repr(stepwatch.get_breaks('/nowhere/c.py', 3))
        ''')

    @unittest.skipUnless(sys.version_info >= (3, 12), 'eventhooks needs sys.monitoring')
    def test_object_forms_refuse_what_they_cannot_name(self):
        # The registry's object forms (used by the monitoring back end).
        self.scenario('''
            import eventhooks as eh
            for f in (eh.register_canonical_pathname, eh.lookup_canonical_pathname):
                for args, exc in [(('/tmp/a\\0b.py',), ValueError), (('/tmp/ab.py', 'sum\\0'), ValueError),
                                  ((5,), TypeError), ((b'/tmp/ab.py',), TypeError),
                                  (('/tmp/\\udcff.py',), UnicodeEncodeError)]:
                    try:
                        f(*args)
                    except exc:
                        pass
                    else:
                        raise AssertionError((f.__name__, args))
            assert eh.lookup_canonical_pathname('/tmp/a') is None
            assert eh.register_canonical_pathname('/tmp/ab.py', 5) == '/tmp/ab.py'   # no usable checksum
            assert eh.lookup_canonical_pathname('<x>') == '<x>'
        ''')

    def test_switch_and_argument_forms(self):
        self.scenario('''
            import stepwatch
            assert stepwatch.get_use_canonical_pathnames() == 1
            stepwatch.set_use_canonical_pathnames(0)
            assert stepwatch.get_use_canonical_pathnames() == 0
            try:
                stepwatch.register_canonical_pathname(5)
            except TypeError as e:
                assert 'register_canonical_pathname' in str(e)
            else:
                raise AssertionError('int pathname accepted')
            r = stepwatch.register_canonical_pathname('/q/r.py', None)
            assert isinstance(r, tuple) and len(r) == 2
        ''')


class FileHelpersTest(ScenarioTest):

    def test_copy_into_buffer(self):
        self.scenario('''
            import stepwatch
            buf = bytearray(b'.....')
            assert stepwatch.CopyIntoBuffer(buf, 3, b'abcdef') == 2
            assert bytes(buf) == b'...ab', buf
            assert stepwatch.CopyIntoBuffer(buf, 0, b'xy') == 2
            assert bytes(buf) == b'xy.ab'
            assert stepwatch.CopyIntoBuffer(buf, 5, b'zz') == 0
            assert stepwatch.CopyIntoBuffer(buf, 6, b'zz') == 0
            assert stepwatch.CopyIntoBuffer(buf, -1, b'zz') == 0
            assert bytes(buf) == b'xy.ab'
            # a buffer copied into itself, the regions overlapping
            buf = bytearray(b'abcdef')
            assert stepwatch.CopyIntoBuffer(buf, 1, buf) == 5
            assert bytes(buf) == b'aabcde', buf
            try:
                stepwatch.CopyIntoBuffer(b'readonly', 0, b'x')
            except TypeError:
                pass
            else:
                raise AssertionError('read-only buffer accepted')
        ''')

    def test_file_buffer_count_and_write_object(self):
        self.scenario(setup=COLLECTOR, code='''
            import stepwatch, tempfile
            fd, name = tempfile.mkstemp()
            os.write(fd, b'0123456789' * 10)
            os.close(fd)
            f = open(name)
            f.read(1) if sys.version_info[0] == 2 else None
            n = stepwatch.GetFileBufferCount(f)
            if sys.version_info[0] == 2:
                assert n == 99, n
            else:
                assert n == -1, n
            assert stepwatch.GetFileBufferCount(42) == -1
            c = Collect()
            stepwatch.PyFile_WriteObject('hello', c, 1)
            assert c.text() == 'hello', c.parts
            try:
                stepwatch.PyFile_WriteObject('x', 5, 1)
            except (AttributeError, TypeError):
                pass
            else:
                raise AssertionError('write to an int succeeded')
        ''')

    def test_locals_to_fast(self):
        self.scenario('''
            import stepwatch
            frame = sys._getframe()
            stepwatch.PyFrame_LocalsToFast(frame, 0)
            try:
                stepwatch.PyFrame_LocalsToFast(None, 0)
            except TypeError:
                pass
            else:
                raise AssertionError('None accepted as a frame')
        ''')


if __name__ == '__main__':
    unittest.main()
