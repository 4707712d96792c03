"""The shared publish/import layer, through two test modules that import each other."""
import ctypes
import warnings

import pytest

from conftest import run_python

OBJ_FN = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_int)
SIG_ECHO = "PyObject * (PyObject *, int)"


@pytest.mark.parametrize("first,second", [("_tvpair_a", "_tvpair_b"), ("_tvpair_b", "_tvpair_a")])
def test_mutual_import_in_either_order(first, second):
    code = (
        f"import {first} as x, {second} as y\n"
        "assert x.call_other_echo(1)[0] == y.__name__\n"
        "assert y.call_other_echo(2)[0] == x.__name__\n"
        "assert x.other_twice(21) == 42\n"
        "assert x.other_counter() == 1 and y.other_counter() == 1\n"
        "assert x.other_thing_value() == 7\n"
        "print('ok')\n"
    )
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"
    assert r.stderr == ""


def test_function_bound_by_name_and_called_natively():
    import _tvpair_a
    import _tvtest

    addr = _tvtest.bind_function("_tvpair_a", "Echo", SIG_ECHO)
    assert OBJ_FN(addr)("hi", 0) == ("_tvpair_a", "hi")
    assert "PyObject * (PyObject *, int)" in repr(_tvpair_a.__tv_capi__["Echo"])


def test_variable_bound_by_address_sees_later_values():
    import _tvpair_b
    import _tvtest

    addr = _tvtest.bind_variable("_tvpair_a", "gCounter", "Py_ssize_t")
    before = ctypes.c_ssize_t.from_address(addr).value
    _tvpair_b.call_other_echo(None)
    assert ctypes.c_ssize_t.from_address(addr).value == before + 1


@pytest.mark.parametrize(
    "call,exc,msg",
    [
        (("bind_function", "_tvpair_a", "Echo", "int (int)"), TypeError,
         "C function _tvpair_a.Echo has wrong signature (expected int (int), got PyObject * (PyObject *, int))"),
        (("bind_function", "_tvpair_a", "Missing", SIG_ECHO), ImportError,
         "_tvpair_a does not export expected C function Missing"),
        (("bind_variable", "_tvpair_a", "gCounter", "int"), TypeError,
         "C variable _tvpair_a.gCounter has wrong signature (expected int, got Py_ssize_t)"),
        (("bind_variable", "_tvpair_a", "gNothing", "int"), ImportError,
         "_tvpair_a does not export expected C variable gNothing"),
        (("bind_function", "sys", "f", SIG_ECHO), ImportError,
         "sys does not export expected C function f"),
        (("import_type", "_tvpair_a", "call_other_echo", 16), TypeError,
         "_tvpair_a.call_other_echo is not a type object"),
    ],
)
def test_binding_failures(call, exc, msg):
    import _tvtest

    with pytest.raises(exc) as ei:
        getattr(_tvtest, call[0])(*call[1:])
    assert str(ei.value) == msg


def test_class_size_checks():
    import _tvpair_a
    import _tvtest

    size = _tvtest.basicsize(_tvpair_a.Thing)
    assert _tvtest.import_type("_tvpair_a", "Thing", size) is _tvpair_a.Thing
    with pytest.raises(ValueError) as ei:
        _tvtest.import_type("_tvpair_a", "Thing", size + 8)
    assert str(ei.value) == (
        f"_tvpair_a.Thing size changed, may indicate binary incompatibility. "
        f"Expected {size + 8} from C header, got {size} from PyObject")
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        assert _tvtest.import_type("_tvpair_a", "Thing", size - 8) is _tvpair_a.Thing
    assert len(w) == 1 and "size changed" in str(w[0].message)
    # The exact check refuses a larger class too; the lax one takes it silently.
    with pytest.raises(ValueError, match="size changed"):
        _tvtest.import_type("_tvpair_a", "Thing", size - 8, 0)
    assert _tvtest.import_type("_tvpair_a", "Thing", size - 8, 2) is _tvpair_a.Thing


def test_vtables():
    import _tvpair_a
    import _tvpair_b
    import _tvtest

    assert _tvtest.vtable_address(_tvpair_a.Thing) != _tvtest.vtable_address(_tvpair_b.Thing)
    with pytest.raises(RuntimeError, match="^invalid vtable found for imported type$"):
        _tvtest.vtable_address(int)
    # A Python subclass inherits its base's table.
    sub = type("Sub", (_tvpair_a.Thing,), {})
    assert _tvtest.ready_with_bases((sub,)) is not None
    left = _tvtest.with_own_vtable(_tvpair_a.Thing, "Left")
    right = _tvtest.with_own_vtable(_tvpair_a.Thing, "Right")
    with pytest.raises(TypeError) as ei:
        _tvtest.ready_with_bases((left, right))
    assert str(ei.value) == "multiple bases have vtable conflict: 'Left' and 'Right'"
    # A second base whose table is one of the first base's is fine.
    below = _tvtest.with_own_vtable(left, "Below")
    assert _tvtest.ready_with_bases((below, left)) is not None


def test_override_dispatch_and_result_check():
    import _tvtest

    assert _tvtest.native_name(_tvtest.Named()) == b"native"

    class Good(_tvtest.Named):
        def Name(self):
            return b"py"

    class Bad(_tvtest.Named):
        def Name(self):
            return "str"

    class Plain(_tvtest.Named):
        pass

    assert _tvtest.native_name(Good()) == b"py"
    assert _tvtest.native_name(Plain()) == b"native"
    with pytest.raises(TypeError, match="^Expected bytes, got str$"):
        _tvtest.native_name(Bad())


def test_override_lookup_follows_the_instance_and_the_class_as_they_change():
    import _tvtest

    class Plain(_tvtest.Named):
        pass

    class Looked(_tvtest.Named):
        def __getattribute__(self, name):
            if name == "Name":
                return lambda: b"getattribute"
            return object.__getattribute__(self, name)

    class Missing(_tvtest.Named):
        def __getattribute__(self, name):
            raise AttributeError(name)

    obj = Plain()
    assert _tvtest.native_name(obj) == b"native"
    # An instance attribute stands before the class's method.
    obj.Name = lambda: b"instance"
    assert _tvtest.native_name(obj) == b"instance"
    del obj.Name
    assert _tvtest.native_name(obj) == b"native"
    # The class gains and loses an override after instances were used.
    Plain.Name = lambda self: b"later"
    assert _tvtest.native_name(obj) == b"later"
    assert _tvtest.native_name(Plain()) == b"later"
    del Plain.Name
    assert _tvtest.native_name(obj) == b"native"
    # A staticmethod override is called as the instance's attribute gives it.
    Plain.Name = staticmethod(lambda: b"static")
    assert _tvtest.native_name(obj) == b"static"
    del Plain.Name
    assert _tvtest.native_name(Looked()) == b"getattribute"
    with pytest.raises(AttributeError, match="^Name$"):
        _tvtest.native_name(Missing())


@pytest.mark.parametrize(
    "args,kwargs,msg",
    [
        ((), {}, "parse() takes at least 1 positional argument (0 given)"),
        ((1, 2, 3, 4), {}, "parse() takes at most 3 positional arguments (4 given)"),
        ((1,), {"d": 1}, "parse() got an unexpected keyword argument 'd'"),
        ((1,), {"a": 1}, "parse() got multiple values for keyword argument 'a'"),
    ],
)
def test_argument_errors(args, kwargs, msg):
    import _tvpair_a

    with pytest.raises(TypeError) as ei:
        _tvpair_a.parse(*args, **kwargs)
    assert str(ei.value) == msg


def test_argument_parsing_by_keyword():
    import _tvpair_a

    assert _tvpair_a.parse(1, c=3) == (1, None, 3)
    assert _tvpair_a.parse(a=1, b=2) == (1, 2, None)


@pytest.mark.parametrize(
    "value,kind,exc,msg",
    [
        (128, "char", OverflowError, "value too large to convert to char"),
        (-129, "char", OverflowError, "value too large to convert to char"),
        (128, "int8", OverflowError, "value too large to convert to int8_t"),
        (1.5, "int", TypeError, "an integer is required"),
        ("1", "ssize", TypeError, "an integer is required"),
        (-1, "uint32", OverflowError, "can't convert negative value to uint32_t"),
        (2**80, "ssize", OverflowError, "value too large to convert to Py_ssize_t"),
    ],
)
def test_conversion_errors(value, kind, exc, msg):
    import _tvtest

    with pytest.raises(exc) as ei:
        _tvtest.convert(value, kind)
    assert str(ei.value) == msg


def test_conversions_accept_index_objects():
    import _tvtest

    class Idx:
        def __index__(self):
            return 5

    assert _tvtest.convert(Idx(), "int8") == 5
    assert _tvtest.convert(True, "int") == 1


def test_assertion_mode_is_read_at_run_time():
    code = "import _tvtest; print(_tvtest.assertions_enabled())"
    assert run_python(code).stdout.strip() == "True"
    assert run_python(code, optimize=True).stdout.strip() == "False"


def test_failed_init_names_the_module():
    # A module that cannot bind its peer fails with the binding error and an
    # 'init <name>' traceback entry.
    code = (
        "import sys, traceback\n"
        "import _tvtest\n"
        "class Fake: pass\n"
        "sys.modules['_tvpair_b'] = Fake()\n"
        "try:\n"
        "    import _tvpair_a\n"
        "except ImportError as e:\n"
        "    print(e)\n"
        "    print(any('init _tvpair_a' in l for l in traceback.format_exception(e)))\n"
    )
    r = run_python(code)
    assert r.stdout.splitlines() == ["_tvpair_b does not export expected C function Echo", "True"], r.stderr
