"""Completions hold the names the interpreter has at run time: a stub's own
helpers (what it imports for its annotations, its private type variables)
are no attributes of its module, an enum class has not the attributes of
its members, a fallback import that the interpreter never runs gives no
attributes, and what a base's __init_subclass__ sets on each subclass is
an attribute of that subclass."""

import pytest

from test_suggestmaker_everyday import Scanned

kRuntimeSource = '''\
import abc
import enum
import json
import re
import sys
from typing import Any, Protocol

import onlystub

own_name = 1


def func():
    pass


class Abstract(abc.ABC):
    @abc.abstractmethod
    def am(self):
        pass


class Proto(Protocol):
    def pm(self) -> int:
        ...


class Color(enum.Enum):
    RED = 1
    GREEN = 2


class Field(enum.Enum):
    name = 1
    size = 2


class Registry:
    def __init_subclass__(cls, **kw):
        super().__init_subclass__(**kw)
        cls.registered = True


class Plugin(Registry):
    def run(self):
        pass


class SubPlugin(Plugin):
    pass
'''

# A module that only a stub describes: what it imports for its annotations
# is not exported, unless imported as itself or listed in __all__.
kOnlyStub = '''\
from typing import Any, Sequence
from os import path as path
from collections import OrderedDict, ChainMap
import sys

__all__ = ["OrderedDict", "path", "public"]
if sys.version_info >= (3, 9):
    __all__ += ["ChainMap"]

public: int
'''


@pytest.fixture(scope='module')
def runtime(tmp_path_factory):
    w = Scanned(str(tmp_path_factory.mktemp('runtime')), {'runtime.py': kRuntimeSource, 'onlystub.pyi': kOnlyStub})
    yield w
    w.close()


# What the builtins stub imports from typing and its other modules, its
# private type variables, and the classes it declares for functions and
# for the Ellipsis object: dir(builtins) has none of them.
kBuiltinsStubOnly = {'Any', 'Callable', 'Sequence', 'Iterable', 'TypeVar', 'dict_keys', 'types', '_T', '_KT', '_VT',
                     'function', 'ellipsis'}
kBuiltins = {'len', 'print', 'Ellipsis', 'ValueError', 'object', 'super', 'NotImplemented'}


@pytest.mark.parametrize('text, scope, expected, not_expected', [
    # Names visible in a module and in a function: the module's own names
    # (Any imported by the module itself among them) and the builtins.
    ('', '', kBuiltins | {'own_name', 'func', 'Any', 'sys'}, kBuiltinsStubOnly - {'Any'}),
    ('', 'func|0|', kBuiltins | {'own_name', 'Any'}, kBuiltinsStubOnly - {'Any'}),
    # A stub-only module's imports for its annotations are not its attributes.
    ('sys.', '', {'argv', 'path', 'modules', '_getframe', 'version_info'}, {'Any', 'Callable', 'TextIO', 'TypeVar'}),
    # A module with a source: what the source binds stays, private names included.
    ('json.', '', {'dumps', 'loads', 'JSONDecoder', 'codecs', 'decoder'}, {'Any', 'Callable'}),
    ('re.', '', {'compile', 'match', '_compile', '_cache', 'enum', 'functools'}, {'Any', 'TypeVar', '_T', 'Generic'}),
    ('abc.', '', {'ABC', 'ABCMeta', 'abstractmethod', 'get_cache_token'}, {'Any', 'Callable', '_T', 'TypeVar'}),
    # Imported as itself or listed in __all__: exported.
    ('onlystub.', '', {'path', 'OrderedDict', 'ChainMap', 'public'}, {'Any', 'Sequence', 'sys'}),
])
def test_names_a_stub_only_uses_for_itself_are_not_offered(runtime, text, scope, expected, not_expected):
    offered = runtime.Complete(text, scope)
    assert expected <= offered and not offered & not_expected, (
        text, scope, sorted(expected - offered), sorted(offered & not_expected))


# Attributes of the pure-Python ABCMeta that abc imports only when its
# accelerated module is missing.
kPyAbcOnly = {'_abc_negative_cache', '_abc_invalidation_counter', '_abc_negative_cache_version', '_abc_registry',
              '_abc_cache'}


@pytest.mark.parametrize('text, expected, not_expected', [
    ('Abstract.', {'am', 'register', '_abc_registry_clear', '_abc_caches_clear', '_dump_registry', 'mro'}, kPyAbcOnly),
    ('Proto.', {'pm', 'register', '_abc_registry_clear', '_is_protocol'}, kPyAbcOnly),
    # The members of an enum class, not the attributes of its members.
    ('Color.', {'RED', 'GREEN', '__members__'}, {'name', 'value'}),
    ('Color.RED.', {'name', 'value'}, set()),
    # A member named like a member attribute is a member.
    ('Field.', {'name', 'size'}, {'value'}),
    # Set on each subclass by the base's __init_subclass__.
    ('Plugin.', {'registered', 'run'}, set()),
    ('SubPlugin.', {'registered', 'run'}, set()),
    ('Plugin().', {'registered', 'run'}, set()),
    ('Registry.', set(), {'registered'}),
])
def test_class_attributes_as_the_interpreter_has_them(runtime, text, expected, not_expected):
    offered = runtime.Complete(text)
    assert expected <= offered and not offered & not_expected, (
        text, sorted(expected - offered), sorted(offered & not_expected))


# Run last: a project of its own replaces the analysis manager the fixture uses.
def test_a_stub_being_edited_offers_what_it_imports(tmp_path):
    w = Scanned(str(tmp_path), {'edited.pyi': kOnlyStub})
    try:
        offered = w.Complete('')
        assert {'Any', 'Sequence', 'sys', 'OrderedDict', 'path', 'public', 'len'} <= offered
        assert not offered & {'_T', 'function', 'Callable'}
    finally:
        w.close()
