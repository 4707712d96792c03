"""A small world of per-scope records for the iterator tests: real files,
the real analysis factory and location cache, the real inference engine
reading records from an in-memory info cache, and a scriptable typing
support and value finder."""

from tervan import blockfact as bf
from tervan import deducecore as dc
from tervan import namefacts as nf
from vornbase import analysis
from vornbase import location
from scripted_factory import CScriptedAnalysisFactory


def Loc(path):
    return location.CreateFromUrl('file://' + str(path))


class InfoCache(object):
    """Records by (loc, scope), as the info cache's lookup serves them."""

    def __init__(self):
        self.fRecords = {}

    def Add(self, loc, scope, infos=None, scope_ibytes=b''):
        key = bf.BlockFactKey(loc, scope, ':primary', loc, scope)
        rec = bf.CBlockFact(key, scope_ibytes, 2.0, False)
        for name, ibytes in (infos or {}).items():
            rec._SetInfoBytes(name, ibytes)
        self.fRecords[(loc, scope)] = rec
        return rec

    def GetBlockFact(self, loc, scope_name, merge_secondary=True, needs_scan_set=None):
        return self.fRecords.get((loc, scope_name))


class ValueFinder(object):
    """FindValues answers from a dict of (loc, name) -> list of values."""

    def __init__(self):
        self.fValues = {}

    def FindValues(self, fs, ctx):
        return list(self.fValues.get((fs.loc, fs.name), []))


class TypingSupport(dc.CTypingGenericSupport):
    """Class details and special forms from dicts."""

    def __init__(self, engine):
        dc.CTypingGenericSupport.__init__(self, engine)
        self.fDetails = {}
        self.fForms = {}
        self.fAsked = []

    def GetClassDetailsByName(self, loc, class_name, ctx=None):
        self.fAsked.append((loc, class_name))
        return self.fDetails.get((loc, class_name))

    def IsSpecialForm(self, term):
        return isinstance(term, nf.CFullyScopedName) and term.name.lstrip('.') in self.fForms

    def GetSingleForSpecialFormName(self, name):
        return self.fForms[name]


class Engine(dc.CDeduceCore):
    """The engine with scripted instance scope lists and condition results."""

    def __init__(self, mgr):
        dc.CDeduceCore.__init__(self, mgr)
        self.fInstanceLists = {}
        self.fTypeHintResults = {}

    def _GetInstanceScopeList(self, loc, leaf_scope, fallback_leaf_loc=None, ctx=None):
        lst = self.fInstanceLists.get((loc, leaf_scope))
        return None if lst is None else list(lst)

    def _ResolveTypeHintSingle(self, single, ctx=None):
        return ('resolved', single.ibytes)


class Evaluator(dc.CSimpleConditionEvaluator):
    """Conditions are true unless listed as false; every call is recorded."""

    def __init__(self, engine, false_conditions=()):
        dc.CSimpleConditionEvaluator.__init__(self, engine)
        self.fFalse = set(false_conditions)
        self.fCalls = []

    def EvaluateSimpleCondition(self, loc, scope_name, condition, ctx=None):
        self.fCalls.append((loc, scope_name, condition))
        return 0 if condition in self.fFalse else 1


class World(object):
    """Files under `root`: mod.py, other.py, builtins.pyi, typing.pyi,
    types.pyi and a package pkg/ with __init__.py and sub.py."""

    def __init__(self, root, version=(3, 11, 4), stdlib_dirs=()):
        self.root = root
        files = {}
        for rel in ('mod.py', 'other.py', 'builtins.pyi', 'typing.pyi', 'types.pyi', 'pkg/__init__.py',
                    'pkg/sub.py'):
            path = root / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text('')
            files[rel] = Loc(path)
        self.files = files
        self.mod, self.other = files['mod.py'], files['other.py']
        self.builtins, self.typing, self.types = files['builtins.pyi'], files['typing.pyi'], files['types.pyi']
        self.pkg_init, self.pkg_sub = files['pkg/__init__.py'], files['pkg/sub.py']
        self.factory = CScriptedAnalysisFactory(version_triple=version, stdlib_dirs=stdlib_dirs)
        self.factory.SetModule('builtins', [self.builtins])
        self.factory.SetModule('typing', [self.typing])
        self.factory.SetModule('types', [self.types])
        self.factory.SetModule('other', [self.other])
        self.factory.SetModule('pkg', [self.pkg_init])
        self.factory.SetDirModules(self.pkg_init.GetParentDir(True), ['sub'])
        self.mgr = analysis.CAnalysisManager(self.factory)
        self.cache = InfoCache()
        self.mgr.fInfoCache = self.cache
        self.engine = Engine(self.mgr)
        self.typing_support = TypingSupport(self.engine)
        self.engine._fTypingGenericSupport = self.typing_support
        self.evaluator = Evaluator(self.engine)
        self.engine._fSimpleConditionEvaluator = self.evaluator
        self.values = ValueFinder()
        self.engine.fValueFinder = self.values

    def Add(self, loc, scope, infos=None, scope_ibytes=b''):
        return self.cache.Add(loc, scope, infos, scope_ibytes)

    def Ctx(self):
        return self.engine.NewContext()
