// The node walker CNodeWalker: construction and options, Walk and the
// dispatch, the recording primitives, and the module functions
// GetTokenEndIndex and the walker's Python-visible methods.
#include "tervan/stmtspan/stmtspan_api.h"
#include "tervan/treeprobe/tp_walker.h"

#include <algorithm>
#include <unordered_map>

namespace treeprobe {

CNodeWalkerVtab gCNodeWalkerVtab;
uint64_t gWalkReports = 0;
int gQuietWalkReports = 0;
uint64_t gQuietNotes = 0;
uint64_t gOpTextMeasures = 0;

namespace walker {

// ---------------------------------------------------------------------------
// Small helpers.

PyObject *ModuleConst(const char *name) {
  // Looked up by the interned name (no str made per lookup); a failed lookup
  // reads as an absent name.
  PyObject *key = S(name);
  PyObject *v = key ? PyDict_GetItemWithError(PyModule_GetDict(gModule), key) : nullptr;
  if (!v) {
    PyErr_Clear();
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
  }
  return v;
}

PyObject *Utf8(PyObject *s) { return Utf8Name(s); }

PyObject *Concat(PyObject *a, PyObject *b) {
  if (!PyBytes_Check(a) || !PyBytes_Check(b)) return PyNumber_Add(a, b);
  Py_ssize_t la = PyBytes_GET_SIZE(a), lb = PyBytes_GET_SIZE(b);
  PyObject *r = PyBytes_FromStringAndSize(nullptr, la + lb);
  if (!r) return nullptr;
  memcpy(PyBytes_AS_STRING(r), PyBytes_AS_STRING(a), la);
  memcpy(PyBytes_AS_STRING(r) + la, PyBytes_AS_STRING(b), lb);
  return r;
}

PyObject *ConcatC(PyObject *a, const char *b) {
  PyObject *bb = PyBytes_FromString(b);
  if (!bb) return nullptr;
  PyObject *r = Concat(a, bb);
  Py_DECREF(bb);
  return r;
}

PyObject *Text(CNodeWalkerObject *self, PyObject *node, int dno, int dsp, int lo, int addp) {
  return ConvertNode(Conv(self), node, dno, dsp, lo, addp);
}

int IsTrueCall(PyObject *obj, PyTypeObject *type, const char *method, PyObject *(*native)(PyObject *)) {
  PyObject *r = CallOrNative(obj, type, method, native);
  if (!r) return -1;
  int t = PyObject_IsTrue(r);
  Py_DECREF(r);
  return t;
}

// AppendToSpan for any other span, name or info.
[[gnu::noinline]] static PyObject *AppendToSpanSlow(CNodeWalkerObject *self, PyObject *name, PyObject *info, bool arg_list) {
  PyObject *span = self->_fLogical;
  const char *op = arg_list ? "AppendArgTypeEquiv" : "AppendTypeEquiv";
  if (span == Py_None) return NoneHasNoAttr(op);
  // Names and infos are bytes nearly always: taken as they are.
  PyObject *n = PyBytes_CheckExact(name) ? NewRef(name) : Utf8(name);
  if (!n) return nullptr;
  PyObject *i = PyBytes_CheckExact(info) ? NewRef(info) : Utf8(info);
  if (!i) {
    Py_DECREF(n);
    return nullptr;
  }
  PyObject *r;
  if (stmtspan::api.CStmtSpanType && PyObject_TypeCheck(span, stmtspan::api.CStmtSpanType)) {
    auto *s = reinterpret_cast<stmtspan::CStmtSpan *>(span);
    r = arg_list ? s->vtab->AppendArgTypeEquiv(s, n, i, 0) : s->vtab->AppendTypeEquiv(s, n, i, 0);
  } else {
    PyObject *args[3] = {span, n, i};
    r = PyObject_VectorcallMethod(S(op), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  }
  Py_DECREF(n);
  Py_DECREF(i);
  return r;
}

// Appends (name, info) to the span's list through its native table.
PyObject *AppendToSpan(CNodeWalkerObject *self, PyObject *name, PyObject *info, bool arg_list) {
  PyObject *span = self->_fLogical;
  if (PyBytes_CheckExact(name) && PyBytes_CheckExact(info) && stmtspan::api.CStmtSpanType &&
      Py_IS_TYPE(span, stmtspan::api.CStmtSpanType)) {
    // The usual case: two bytes objects (the caller's, held through the
    // call) for the native span, taken as they are.
    auto *s = reinterpret_cast<stmtspan::CStmtSpan *>(span);
    return arg_list ? s->vtab->AppendArgTypeEquiv(s, name, info, 0) : s->vtab->AppendTypeEquiv(s, name, info, 0);
  }
  return AppendToSpanSlow(self, name, info, arg_list);
}

PyObject *SetPrefix() { return *gNf.kSetPrefix; }

// ---------------------------------------------------------------------------
// The names read during a walk.
//
// While Walk runs, the names read are gathered in a table of the walk's own
// (on Walk's stack) instead of the walker's dictionary: a line reads a few
// names, and a dictionary insert (hash, keys table made for the first name
// and freed by the clearing at the end), its iteration and its clearing cost
// several times the table's. The table holds exact str keys only, each once,
// in the order of first reading, as the dictionary would. Everything that
// looks at the dictionary while the walk runs (pickling, a new state,
// __init__, the collector's clear) first moves the table's names into it, or
// drops them where the dictionary is emptied; from then on the walk uses the
// dictionary. A key of another kind, or more names than the table holds, do
// the same.

namespace {

struct LoadedTable {
  static constexpr int kCap = 48;
  struct Entry {
    PyObject *key;     // owned: an exact str, or the ASCII bytes of a dotted name not yet made a str
    const char *data;  // the key's characters
    uint64_t head;     // their first 8 bytes, zeros past the end
    Py_ssize_t len;
    int kind;  // bytes 1, as an ASCII str
  };
  W *walker;
  LoadedTable *next;
  bool active;
  int count;
  Entry e[kCap];
};

// The tables of the walks under way (walks of other walkers may run inside
// one through callbacks into Python, on any thread holding the interpreter).
LoadedTable *gLoadedTables = nullptr;

LoadedTable *ActiveTable(W *self) {
  for (LoadedTable *t = gLoadedTables; t; t = t->next)
    if (t->walker == self) return t->active ? t : nullptr;
  return nullptr;
}

// 1 when the name (an exact str, or ASCII bytes that stand for the equal
// str) is found in the table or added to it, 0 when the table cannot take it
// (the caller moves the table into the dictionary). An ASCII str and its
// bytes have the same characters of kind 1.
int TableAdd(LoadedTable *t, PyObject *name, bool ascii_bytes) {
  const char *p;
  Py_ssize_t len;
  int kind;
  if (ascii_bytes) {
    p = PyBytes_AS_STRING(name);
    len = PyBytes_GET_SIZE(name);
    kind = 1;
  } else {
    if (!PyUnicode_CheckExact(name) || !PyUnicode_IS_READY(name)) return 0;
    p = static_cast<const char *>(PyUnicode_DATA(name));
    len = PyUnicode_GET_LENGTH(name);
    kind = PyUnicode_KIND(name);
  }
  // One pass, the key's address first; then its first 8 bytes, length and
  // kind, and the bytes past the 8th only when those agree.
  const size_t nbytes = static_cast<size_t>(len) * static_cast<size_t>(kind);
  uint64_t head = 0;
  memcpy(&head, p, nbytes < 8 ? nbytes : 8);
  for (int i = 0; i < t->count; i++) {
    const LoadedTable::Entry &x = t->e[i];
    if (x.key == name) return 1;
    if (x.head == head && x.len == len && x.kind == kind && (nbytes <= 8 || memcmp(x.data + 8, p + 8, nbytes - 8) == 0))
      return 1;
  }
  if (t->count == LoadedTable::kCap) return 0;
  t->e[t->count++] = LoadedTable::Entry{NewRef(name), p, head, len, kind};
  return 1;
}

bool AsciiBytes(PyObject *b) { return tvb::AllAscii(PyBytes_AS_STRING(b), PyBytes_GET_SIZE(b)); }

// The str that a table key stands for (new reference, or null).
PyObject *TableKeyStr(PyObject *key) {
  return PyBytes_CheckExact(key) ? textkit::api.AsStr(key, 0, nullptr) : NewRef(key);
}

// One bytes object per text for the dotted names recorded from the table,
// as the UTF-8 memo of a str name gives one (equal names on many lines then
// share their recorded pairs): a small table by the text's characters, the
// last name of a slot keeping it. New reference.
PyObject *SharedDottedName(PyObject *b) {
  constexpr unsigned kBits = 11;
  static PyObject *slots[size_t{1} << kBits];
  const char *p = PyBytes_AS_STRING(b);
  const Py_ssize_t n = PyBytes_GET_SIZE(b);
  PyObject *&slot = slots[tvb::memo::TextHash(p, n) >> (32 - kBits)];
  if (slot && (slot == b || (PyBytes_GET_SIZE(slot) == n && memcmp(PyBytes_AS_STRING(slot), p, n) == 0)))
    return NewRef(slot);
  Py_XSETREF(slot, NewRef(b));  // bytes: freeing the old one runs no code
  return NewRef(b);
}

}  // namespace

// The read of a name node whose text is an exact ASCII str other than
// "None", "True" and "False", put in the walk's table as VisitNameLiteral
// would put it: true when done so; else nothing is done and the caller
// visits the name as usual.
bool TablePlainName(W *self, PyObject *node) {
  PyObject *text = N(node)->fText;
  if (!PyUnicode_CheckExact(text) || !PyUnicode_IS_COMPACT_ASCII(text)) return false;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  if ((n == 4 || n == 5) && (TextIs(text, "None") || TextIs(text, "True") || TextIs(text, "False"))) return false;
  LoadedTable *t = ActiveTable(self);
  return t && TableAdd(t, text, false);
}

// Moves the names of the walk's table, if any, into the walker's dictionary
// (after what it holds), and leaves the dictionary in use for the rest of
// the walk: 0, or -1 with the exception set. The table keeps its keys until
// the walk ends (a loop over them may be under way).
int FlushLoadedNames(W *self) {
  LoadedTable *t = ActiveTable(self);
  if (!t) return 0;
  t->active = false;
  static PyObject *empty = nullptr;  // interned "", kept for the process
  if (!empty && !(empty = S(""))) return -1;
  for (int i = 0; i < t->count; i++) {
    PyObject *key = TableKeyStr(t->e[i].key);
    int rc = key ? PyDict_SetItem(self->_fLoadedNames, key, empty) : -1;
    Py_XDECREF(key);
    if (rc < 0) return -1;
  }
  return 0;
}

// Forgets the names of the walk's table, if any (the dictionary is emptied).
void DropLoadedNames(W *self) {
  if (LoadedTable *t = ActiveTable(self)) t->active = false;
}

// ---------------------------------------------------------------------------
// A def's parameters kept for the type-hint walk of the same line.
//
// The analyzer walks a line's tree with this walker and then with the
// type-hint walker, and both read the parameters of a def header the same
// way. When the walk is this class's own over plain nodes and a native span,
// nothing it runs can change the tree, and the records it read are kept,
// with the tree and the span once the walk ended well, for the hint walk of
// that very tree right after it, which takes them instead of reading the
// parameter node again. Every other walk of this class and every hint walk
// drop them.

KeptParams gKeptParams{};

namespace {

// The innermost walk of `self` under way (its table), or null.
const void *WalkOf(W *self) {
  for (LoadedTable *t = gLoadedTables; t; t = t->next)
    if (t->walker == self) return t;
  return nullptr;
}

}  // namespace

void DropKeptParamsNow() {
  KeptParams &k = gKeptParams;
  DefParams old;
  if (k.scan) old.Swap(*k.scan);
  PyObject *node = k.node, *root = k.root, *logical = k.logical;
  k.owner = nullptr;
  k.node = k.root = k.logical = nullptr;
  k.open = false;
  Py_XDECREF(node);
  Py_XDECREF(root);
  Py_XDECREF(logical);
}

void KeepDefParams(W *self, PyObject *node, DefParams &scan) {
  PyObject *span = self->_fLogical;
  if (!Py_IS_TYPE(self, &CNodeWalker_Type) || !stmtspan::api.CStmtSpanType ||
      !Py_IS_TYPE(span, stmtspan::api.CStmtSpanType) || PyType_HasFeature(Py_TYPE(node), Py_TPFLAGS_HEAPTYPE))
    return;
  const void *owner = WalkOf(self);
  if (!owner) return;
  DropKeptDefParams();
  KeptParams &k = gKeptParams;
  // Made once and never freed: nothing is released after the interpreter's end.
  if (!k.scan && !(k.scan = new (std::nothrow) DefParams())) return;
  k.owner = owner;
  k.node = NewRef(node);
  k.scan->Swap(scan);
}

void OpenKeptDefParams(PyObject *root, PyObject *logical) {
  KeptParams &k = gKeptParams;
  if (k.node && k.root == root && k.logical == logical) k.open = true;
  else DropKeptDefParams();
}

namespace {
DefParams *gSpareParams = nullptr;  // made once, never freed
}  // namespace

void ReuseDefParams(DefParams &p) {
  if (gSpareParams && gSpareParams->capacity()) p.Swap(*gSpareParams);
}

void RecycleDefParams(DefParams &p) {
  // A long list's room is let go.
  if (p.capacity() > 64) return;
  p.Clear();
  if (!gSpareParams && !(gSpareParams = new (std::nothrow) DefParams())) return;
  if (gSpareParams->capacity() < p.capacity()) p.Swap(*gSpareParams);
}

bool TakeKeptDefParams(PyObject *node, PyObject *logical, DefParams &into) {
  KeptParams &k = gKeptParams;
  if (!k.node || !k.open || k.node != node || k.logical != logical) return false;
  into.Swap(*k.scan);
  DropKeptParamsNow();
  return true;
}

// ---------------------------------------------------------------------------
// Recording primitives.

PyObject *AddTypeEquiv(CNodeWalkerObject *self, PyObject *name, PyObject *equiv) {
  return AppendToSpan(self, name, equiv, false);
}
PyObject *AddArgInfoBytes(CNodeWalkerObject *self, PyObject *name, PyObject *ibytes) {
  return AppendToSpan(self, name, ibytes, true);
}
PyObject *AddNameDefined(CNodeWalkerObject *self, PyObject *name) { return AddTypeEquiv(self, name, SetPrefix()); }
PyObject *AddArgNameDefined(CNodeWalkerObject *self, PyObject *name) {
  return AddArgInfoBytes(self, name, SetPrefix());
}

// Calls a recording primitive and drops its None result: 0, or -1.
int Done(PyObject *r) {
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

PyObject *ProcessNamesFound(CNodeWalkerObject *self, PyObject *node) {
  if (IsA(node, &CImportNamesStmt_Type) || IsA(node, &CFromImportStmt_Type)) Py_RETURN_NONE;
  PyObject *get = *gNf.kGetPrefix;
  PyObject *span = self->_fLogical;
  bool native_span = stmtspan::api.CStmtSpanType && Py_IS_TYPE(span, stmtspan::api.CStmtSpanType);
  if (LoadedTable *t = ActiveTable(self)) {
    if (native_span && PyDict_GET_SIZE(self->_fStoredNames) == 0) {
      // The names as the table holds them; the keys stay in it until the
      // walk ends.
      // The names are bytes; so is the prefix nearly always: each pair then
      // goes to the native span's own append.
      const int n = t->count;
      auto *s = reinterpret_cast<stmtspan::CStmtSpan *>(span);
      const bool direct = PyBytes_CheckExact(get);
      for (int i = 0; i < n; i++) {
        PyObject *key = t->e[i].key;
        PyObject *name = PyBytes_CheckExact(key) ? SharedDottedName(key) : Utf8Name(key);
        if (!name) return nullptr;
        int rc = Done(direct && PyBytes_CheckExact(name) ? s->vtab->AppendTypeEquiv(s, name, get, 0)
                                                         : AddTypeEquiv(self, name, get));
        Py_DECREF(name);
        if (rc < 0) return nullptr;
      }
      Py_RETURN_NONE;
    }
    if (FlushLoadedNames(self) < 0) return nullptr;
  }
  if (native_span && PyDict_GET_SIZE(self->_fStoredNames) == 0) {
    // The span's own append cannot reach this walker's dictionaries: no copy
    // of the keys is needed.
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(self->_fLoadedNames, &pos, &key, &value)) {
      PyObject *name = Utf8(key);
      if (!name) return nullptr;
      int rc = Done(AddTypeEquiv(self, name, get));
      Py_DECREF(name);
      if (rc < 0) return nullptr;
    }
    Py_RETURN_NONE;
  }
  PyObject *keys = PyDict_Keys(self->_fLoadedNames);
  if (!keys) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys); i++) {
    if (Done(AddTypeEquiv(self, PyList_GET_ITEM(keys, i), get)) < 0) {
      Py_DECREF(keys);
      return nullptr;
    }
  }
  Py_DECREF(keys);
  PyObject *items = PyDict_Items(self->_fStoredNames);
  if (!items) return nullptr;
  PyObject *sep = PyBytes_FromString(";");
  int rc = sep ? 0 : -1;
  for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(items); i++) {
    PyObject *item = PyList_GET_ITEM(items, i);
    PyObject *pieces = PyObject_CallMethodOneArg(PyTuple_GET_ITEM(item, 1), S("split"), sep);
    if (!pieces || !PyList_Check(pieces)) {
      if (pieces) PyErr_SetString(PyExc_TypeError, "stored name infos must be bytes");
      Py_XDECREF(pieces);
      rc = -1;
      break;
    }
    for (Py_ssize_t k = 0; rc == 0 && k < PyList_GET_SIZE(pieces); k++)
      rc = Done(AddTypeEquiv(self, PyTuple_GET_ITEM(item, 0), PyList_GET_ITEM(pieces, k)));
    Py_DECREF(pieces);
  }
  Py_XDECREF(sep);
  Py_DECREF(items);
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Walk and dispatch.

PyObject *PrintWalkError() {
  gWalkReports++;
  if (QuietNote()) {
    PyErr_Clear();
    return NoneRef();
  }
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyObject *repr = value ? PyObject_Repr(value) : nullptr;
  PyObject *line = repr ? PyUnicode_FromFormat("RuntimeError raised in CNodeWalker.Walk: %U", repr) : nullptr;
  PyObject *builtins = line ? PyEval_GetBuiltins() : nullptr;  // borrowed
  PyObject *print = builtins ? PyDict_GetItemString(builtins, "print") : nullptr;
  PyObject *r = print ? PyObject_CallOneArg(print, line) : nullptr;
  Py_XDECREF(repr);
  Py_XDECREF(line);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return r;
}

PyObject *Walk(CNodeWalkerObject *self, PyObject *node, PyObject *logical) {
  if (self->_fLogical != Py_None) {
    PyErr_SetString(PyExc_ValueError, "Only one logical may be walked at a time");
    return nullptr;
  }
  if (node == Py_None) Py_RETURN_NONE;
  Py_SETREF(self->_fLogical, NewRef(logical));
  self->_fLoadNameContext = 1;
  self->_fStoreWithinSubExpr = 0;
  // The names read go to a table of this walk while the dictionary is empty
  // (a restored walker may hold names from before).
  LoadedTable table;
  table.walker = self;
  table.active = PyDict_GET_SIZE(self->_fLoadedNames) == 0;
  table.count = 0;
  table.next = gLoadedTables;
  gLoadedTables = &table;
  DropKeptDefParams();
  PyObject *r = VisitNode(self, node);
  if (r) {
    Py_DECREF(r);
    r = ProcessNamesFound(self, node);
  }
  {
    // Parameters read by this walk are kept for the tree's hint walk only
    // when the walk ended well (the error report below runs code).
    KeptParams &k = gKeptParams;
    if (k.node && k.owner == &table && r) {
      k.owner = nullptr;
      k.root = NewRef(node);
      k.logical = NewRef(logical);
    } else if (k.node) {
      DropKeptDefParams();
    }
  }
  if (!r && PyErr_ExceptionMatches(PyExc_RuntimeError)) r = PrintWalkError();
  for (LoadedTable **at = &gLoadedTables; *at; at = &(*at)->next)
    if (*at == &table) {
      *at = table.next;
      break;
    }
  Py_SETREF(self->_fLogical, NoneRef());
  self->_fVisitCount = 0;
  self->_fRecurseCount = 0;
  // Exact str keys: their release runs no code.
  for (int i = 0; i < table.count; i++) Py_DECREF(table.e[i].key);
  if (PyDict_GET_SIZE(self->_fLoadedNames)) PyDict_Clear(self->_fLoadedNames);
  if (PyDict_GET_SIZE(self->_fStoredNames)) PyDict_Clear(self->_fStoredNames);
  if (!r) return nullptr;
  Py_DECREF(r);
  Py_RETURN_NONE;
}

PyObject *RaiseIfNotInstance(CNodeWalkerObject *, PyObject *node, PyObject *cls) {
  int ok = PyObject_IsInstance(node, cls);
  if (ok < 0) return nullptr;
  if (ok) Py_RETURN_NONE;
  PyErr_Format(PyExc_ValueError, "Node is not a %R: %R", cls, node);
  return nullptr;
}

// The dispatch rows, tested in this order (instance tests).
enum Row : int8_t {
  kWithItem, kImportNames, kFromImport, kExprStmt, kForStmt, kFuncdef, kReturn, kClassdef, kLambda, kGlobal,
  kNonlocal, kPower, kAtomExpr, kNameLiteral, kCompFor, kDecorator, kDottedName, kExcept, kYield, kNamedExpr,
  kMatch, kCase, kUsedArgument, kTypeParameter, kOther
};

Row RowOf(PyTypeObject *type) {
  static PyTypeObject *const kTests[] = {
      &CWithItem_Type,      &CImportNamesStmt_Type, &CFromImportStmt_Type, &CExprStmt_Type,
      &CForStmt_Type,       &CFuncdefStmt_Type,     &CReturnStmt_Type,     &CClassdefStmt_Type,
      &CLambdaExpr_Type,    &CGlobalStmt_Type,      &CNonlocalStmt_Type,   &CPower_Type,
      &CAtomExpr_Type,      &CNameLiteral_Type,     &CCompForNode_Type,    &CSingleDecorator_Type,
      &CDottedName_Type,    &CExceptClause_Type,    &CYieldExpr_Type,      &CNamedExpr_Type,
      &CMatchStmt_Type,     &CCaseStmt_Type,        &CSingleUsedArgumentNode_Type, &CTypeParameter_Type};
  for (size_t i = 0; i < sizeof kTests / sizeof kTests[0]; i++)
    if (PyType_IsSubtype(type, kTests[i])) return static_cast<Row>(i);
  return kOther;
}

// The row of a node's class: computed once per native class (a Python
// subclass is tested every time, its bases can change). The native classes
// are few: a small table by address, a clash only computes the row again.
[[gnu::always_inline]] inline Row CachedRowOf(PyTypeObject *type) {
  if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) return RowOf(type);
  struct Slot {
    PyTypeObject *type;
    Row row;
  };
  static Slot cache[256];
  Slot &slot = cache[(reinterpret_cast<uintptr_t>(type) * 0x9E3779B97F4A7C15ull) >> 56];
  if (slot.type == type) return slot.row;
  Row r = RowOf(type);
  slot = Slot{type, r};
  return r;
}

PyObject *Dispatch(CNodeWalkerObject *self, PyObject *node) {
  switch (CachedRowOf(Py_TYPE(node))) {
    case kWithItem: return VisitWithItem(self, node);
    case kImportNames: return VisitImportNames(self, node);
    case kFromImport: return VisitFromImport(self, node);
    case kExprStmt: return VisitExprStmt(self, node);
    case kForStmt: return VisitForStmt(self, node);
    case kFuncdef: return VisitFuncdef(self, node);
    case kReturn: return VisitReturn(self, node);
    case kClassdef: return VisitClassdef(self, node);
    case kLambda: return VisitLambdaExpr(self, node);
    case kGlobal: return VisitGlobalStmt(self, node);
    case kNonlocal: return VisitNonlocalStmt(self, node);
    case kPower: return VisitPower(self, node);
    case kAtomExpr: return VisitAtomExpr(self, node);
    case kNameLiteral:
      if (self->_fLoadNameContext && TablePlainName(self, node)) Py_RETURN_NONE;
      return VisitNameLiteral(self, node, Py_None, Py_None, -1);
    case kCompFor: return VisitCompForNode(self, node);
    case kDecorator: return VisitSingleDecorator(self, node);
    case kDottedName: return VisitDottedName(self, node);
    case kExcept: return VisitExceptClause(self, node);
    case kYield: return VisitYield(self, node);
    case kNamedExpr: return VisitNamedExpr(self, node);
    case kMatch: return VisitMatchStmt(self, node);
    case kCase: return VisitCaseStmt(self, node);
    case kUsedArgument: {
      CNodeObject *n = N(node);
      PyObject *assigned = Vt<CSingleUsedArgumentNodeVtab>(n)->GetNameAssigned(n, 0);
      if (!assigned) return nullptr;
      bool named = assigned != Py_None;
      Py_DECREF(assigned);
      if (named) return VisitNamedExpr(self, node);
      return VisitChildren(self, node);
    }
    case kTypeParameter: return VisitTypeParameter(self, node);
    default: return VisitChildren(self, node);
  }
}

namespace {

// The steps of a visit before its dispatch: the visit counted and the
// recursion entered within the walker's limits (0), else -1 with
// RuntimeError and the recursion count as it was. The caller leaves the
// recursion (the count lowered) once the visit is done.
int EnterVisit(CNodeWalkerObject *self) {
  if (++self->_fVisitCount > self->_fMaxVisits) {
    PyErr_SetString(PyExc_RuntimeError, "Maximum number of calls to _VisitNode exceeded");
    return -1;
  }
  if (++self->_fRecurseCount > self->_fMaxRecurseCount) {
    self->_fRecurseCount--;
    PyErr_SetString(PyExc_RuntimeError, "Maximum recurse count in _VisitNode exceeded");
    return -1;
  }
  // The limits may be restored from a saved walker with any values.
  if (StackCheck(" while walking a tree")) {
    self->_fRecurseCount--;
    return -1;
  }
  return 0;
}

}  // namespace

PyObject *VisitNode(CNodeWalkerObject *self, PyObject *node) {
  if (EnterVisit(self) < 0) return nullptr;
  PyObject *r = Dispatch(self, node);
  self->_fRecurseCount--;
  return r;
}

PyObject *VisitChildren(CNodeWalkerObject *self, PyObject *node) {
  if (node == Py_None) return NoneHasNoAttr("fChildren");
  if (!IsNode(node)) return CannotConvert(node, &CNode_Type);
  CNodeObject *n = N(node);
  for (Py_ssize_t i = 0; n->fChildren != Py_None && i < PyList_GET_SIZE(n->fChildren); i++) {
    PyObject *child = PyList_GET_ITEM(n->fChildren, i);
    if (child != Py_None && !IsNode(child)) return CannotConvert(child, &CNode_Type);
    if (child != Py_None && N(child)->fChildren == Py_None && CachedRowOf(Py_TYPE(child)) == kOther) {
      // A leaf of no row (an operator, a keyword, a literal): its visit
      // would only visit its no children. Its steps of VisitNode are taken
      // here, with the same limits and errors.
      if (EnterVisit(self) < 0) return nullptr;
      self->_fRecurseCount--;
      continue;
    }
    Py_INCREF(child);
    PyObject *r = VisitNode(self, child);
    Py_DECREF(child);
    if (!r) return nullptr;
    Py_DECREF(r);
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Names read and stored.

PyObject *ProcessLoadName(CNodeWalkerObject *self, PyObject *name) {
  if (LoadedTable *t = ActiveTable(self)) {
    if (TableAdd(t, name, false)) Py_RETURN_NONE;
    if (FlushLoadedNames(self) < 0) return nullptr;
  }
  static PyObject *empty = nullptr;  // interned "", kept for the process
  if (!empty && !(empty = S(""))) return nullptr;
  if (PyDict_SetItem(self->_fLoadedNames, name, empty) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject *VisitLoadContextNode(CNodeWalkerObject *self, PyObject *node) {
  int saved = self->_fLoadNameContext;
  self->_fLoadNameContext = 1;
  PyObject *r = VisitNode(self, node);
  self->_fLoadNameContext = saved;
  return r;
}

PyObject *VisitStoreContextNode(CNodeWalkerObject *self, PyObject *node, int within_sub_expr) {
  int load = self->_fLoadNameContext, within = self->_fStoreWithinSubExpr;
  self->_fLoadNameContext = 0;
  self->_fStoreWithinSubExpr = within_sub_expr;
  PyObject *r = VisitNode(self, node);
  self->_fLoadNameContext = load;
  self->_fStoreWithinSubExpr = within;
  return r;
}

PyObject *VisitDottedName(CNodeWalkerObject *self, PyObject *node) {
  CNodeObject *n = N(node);
  if (n->fChildren == Py_None) return NotIterable();
  PyObject *so_far = PyUnicode_New(0, 0);
  for (Py_ssize_t i = 0; so_far && n->fChildren != Py_None && i < PyList_GET_SIZE(n->fChildren); i++) {
    PyObject *t = ChildTextOf(PyList_GET_ITEM(n->fChildren, i));
    PyObject *next = t ? PyNumber_Add(so_far, t) : nullptr;
    Py_SETREF(so_far, next);
    // As for an attribute chain, no prefix past the length limit is read
    // (the longer ones after it are not made).
    if (so_far && PyUnicode_Check(so_far) && PyUnicode_GET_LENGTH(so_far) > kMaxReadChainText) break;
    if (so_far && i % 2 == 0 && Done(ProcessLoadName(self, so_far)) < 0) Py_CLEAR(so_far);
  }
  if (!so_far) return nullptr;
  Py_DECREF(so_far);
  Py_RETURN_NONE;
}

PyObject *VisitNameLiteral(CNodeWalkerObject *self, PyObject *node, PyObject *atom_node, PyObject *all_trailers,
                           int32_t trailer_i) {
  return VisitNameLiteralAt(self, node, atom_node, all_trailers, 0, trailer_i, nullptr, nullptr);
}

// `prev` (the text of an atom and '.' names) followed by the '.' name of
// `trailer`, as the text converter writes it.
static PyObject *ExtendDotted(PyObject *prev, PyObject *trailer) {
  PyObject *name = CallOrNative(trailer, &CTrailer_Type, "GetDotName", TrailerDotName);
  if (!name || name == Py_None) {
    Py_XDECREF(name);
    return name ? NewRef(prev) : nullptr;
  }
  PyObject *u = Utf8Name(name);
  Py_DECREF(name);
  if (!u) return nullptr;
  PyObject *r = tvb::JoinBytes(prev, '.', u);
  Py_DECREF(u);
  return r;
}

PyObject *VisitNameLiteralAt(CNodeWalkerObject *self, PyObject *node, PyObject *atom_node, PyObject *all_trailers,
                             Py_ssize_t start, int32_t trailer_i, PyObject *prev, PyObject **dotted) {
  if (node == Py_None) return NoneHasNoAttr("fText");
  PyObject *text = N(node)->fText;
  if (text == Py_None || TextIs(text, "None") || TextIs(text, "True") || TextIs(text, "False")) Py_RETURN_NONE;
  Py_INCREF(text);
  bool read = false;
  if (all_trailers != Py_None) {
    if (!PyList_Check(all_trailers)) {
      Py_DECREF(text);
      tvb::RaiseExpected("list", all_trailers);
      return nullptr;
    }
    Py_ssize_t size = PyList_GET_SIZE(all_trailers) - start;
    if (trailer_i >= 0) {
      Py_ssize_t count = std::min(static_cast<Py_ssize_t>(trailer_i) + 1, size);
      if (prev && PyBytes_CheckExact(prev) && count == static_cast<Py_ssize_t>(trailer_i) + 1)
        Py_SETREF(text, ExtendDotted(prev, PyList_GET_ITEM(all_trailers, start + trailer_i)));
      else
        Py_SETREF(text, ConvertAtomPlusTrailersAt(Conv(self), atom_node, all_trailers, start, count, 1, 1, 0));
      if (!text) return nullptr;
      if (text == Py_None) {
        Py_DECREF(text);
        Py_RETURN_NONE;
      }
      if (dotted) *dotted = NewRef(text);
      if (PyBytes_Check(text) ? PyBytes_GET_SIZE(text) > kMaxReadChainText
                              : PyUnicode_Check(text) && PyUnicode_GET_LENGTH(text) > kMaxReadChainText) {
        Py_DECREF(text);
        Py_RETURN_NONE;
      }
      read = static_cast<Py_ssize_t>(trailer_i) + 1 < size;
      // The text of ASCII bytes stands for its str where the str is not
      // needed: a name read goes to the walk's table as it is, a stored
      // name outside a sub-expression records nothing.
      if (PyBytes_CheckExact(text) && AsciiBytes(text)) {
        if (read || self->_fLoadNameContext) {
          LoadedTable *t = ActiveTable(self);
          if (t && TableAdd(t, text, true)) {
            Py_DECREF(text);
            Py_RETURN_NONE;
          }
        } else if (!self->_fStoreWithinSubExpr) {
          Py_DECREF(text);
          Py_RETURN_NONE;
        }
      }
      Py_SETREF(text, textkit::api.AsStr(text, 0, nullptr));
      if (!text) return nullptr;
    } else {
      read = static_cast<Py_ssize_t>(trailer_i) + 1 < size;
    }
  }
  PyObject *r = nullptr;
  if (read || self->_fLoadNameContext) {
    r = ProcessLoadName(self, text);
  } else if (self->_fStoreWithinSubExpr) {
    Py_ssize_t ctx = PyLong_Check(N(node)->fContext) ? PyLong_AsSsize_t(N(node)->fContext) : -1;
    if (!PyLong_Check(N(node)->fContext))
      tvb::RaiseExpected("int", N(node)->fContext);
    PyObject *digits = PyErr_Occurred() ? nullptr : textkit::api.BytesForInteger(ctx, 0);
    PyObject *info = digits ? Concat(*gNf.kWithinExprPrefix, digits) : nullptr;
    Py_XDECREF(digits);
    if (info) {
      PyObject *old = PyDict_GetItemWithError(self->_fStoredNames, text);
      PyObject *value = nullptr;
      if (old) {
        PyObject *with_sep = ConcatC(old, ";");
        value = with_sep ? Concat(with_sep, info) : nullptr;
        Py_XDECREF(with_sep);
      } else if (!PyErr_Occurred()) {
        value = NewRef(info);
      }
      if (value && PyDict_SetItem(self->_fStoredNames, text, value) == 0) r = NoneRef();
      Py_XDECREF(value);
      Py_DECREF(info);
    }
  } else {
    r = NoneRef();
  }
  Py_DECREF(text);
  return r;
}

PyObject *VisitGlobalLike(CNodeWalkerObject *self, PyObject *node, PyObject *prefix) {
  PyObject *names = Vt<CNameListStmtVtab>(N(node))->GetUtf8NameList(N(node), 0);
  if (!names) return nullptr;
  int rc = 0;
  for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(names); i++)
    rc = Done(AddTypeEquiv(self, PyList_GET_ITEM(names, i), prefix));
  Py_DECREF(names);
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject *VisitGlobalStmt(CNodeWalkerObject *self, PyObject *node) {
  return VisitGlobalLike(self, node, *gNf.kGlobalPrefix);
}
PyObject *VisitNonlocalStmt(CNodeWalkerObject *self, PyObject *node) {
  return VisitGlobalLike(self, node, *gNf.kNonlocalPrefix);
}

// ---------------------------------------------------------------------------
// Imports.

PyObject *AsNameField(PyObject *rec, bool module) {
  if (!IsA(rec, &CAsName_Type)) return CannotConvert(rec, &CAsName_Type);
  auto *a = reinterpret_cast<CAsNameObject *>(rec);
  return module ? a->module_name : a->as_name;
}

PyObject *VisitImportNames(CNodeWalkerObject *self, PyObject *node) {
  PyObject *list = CallOrNative(node, &CImportNamesStmt_Type, "GetAsNameList", ImportNamesAsNameList);
  if (!list) return nullptr;
  PyObject *it = PyObject_GetIter(list);
  Py_DECREF(list);
  if (!it) return nullptr;
  int rc = 0;
  for (PyObject *rec; rc == 0 && (rec = PyIter_Next(it));) {
    PyObject *module = AsNameField(rec, true), *as = module ? AsNameField(rec, false) : nullptr;
    PyObject *name = as ? Utf8(as != Py_None ? as : module) : nullptr;
    PyObject *info = nullptr;
    if (name && PyBytes_Check(name)) {
      const char *p = PyBytes_AS_STRING(name);
      const char *dot = static_cast<const char *>(memchr(p, '.', PyBytes_GET_SIZE(name)));
      if (dot) {
        Py_SETREF(name, PyBytes_FromStringAndSize(p, dot - p));
        info = name ? Concat(*gNf.kImportPrefix, name) : nullptr;
      } else {
        PyObject *mod = Utf8(module);
        info = mod ? Concat(*gNf.kImportPrefix, mod) : nullptr;
        Py_XDECREF(mod);
      }
    } else if (name) {
      tvb::RaiseExpected("bytes", name);
    }
    rc = info ? Done(AddNameDefined(self, name)) : -1;
    if (rc == 0) rc = Done(AddTypeEquiv(self, name, info));
    if (rc == 0 && as != Py_None) {
      PyObject *asb = Utf8(as);
      PyObject *alias = asb ? Concat(*gNf.kImportAsNamePrefix, asb) : nullptr;
      rc = alias ? Done(AddTypeEquiv(self, name, alias)) : -1;
      Py_XDECREF(asb);
      Py_XDECREF(alias);
    }
    Py_XDECREF(name);
    Py_XDECREF(info);
    Py_DECREF(rec);
  }
  Py_DECREF(it);
  if (rc < 0 || PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

PyObject *VisitFromImport(CNodeWalkerObject *self, PyObject *node) {
  PyObject *from = CallOrNative(node, &CFromImportStmt_Type, "GetFromString", FromImportFromString);
  PyObject *mod = from ? Utf8(from) : nullptr;
  Py_XDECREF(from);
  if (!mod) return nullptr;
  if (mod == Py_None) {
    Py_DECREF(mod);
    PyErr_SetString(PyExc_TypeError, "from-import without module text");
    return nullptr;
  }
  PyObject *head = Concat(*gNf.kFromImportPrefix, mod);  // ":f" + module text
  Py_DECREF(mod);
  if (!head) return nullptr;
  int star = IsTrueCall(node, &CFromImportStmt_Type, "GetImportStar", FromImportStar);
  if (star != 0) {
    PyObject *info = star > 0 ? ConcatC(head, " *") : nullptr;
    Py_DECREF(head);
    int rc = info ? Done(AddTypeEquiv(self, S("*"), info)) : -1;
    Py_XDECREF(info);
    if (rc < 0) return nullptr;
    Py_RETURN_NONE;
  }
  PyObject *list = CallOrNative(node, &CFromImportStmt_Type, "GetAsNameList", FromImportAsNameList);
  PyObject *it = list ? PyObject_GetIter(list) : nullptr;
  Py_XDECREF(list);
  int rc = it ? 0 : -1;
  PyObject *with_blank = rc == 0 ? ConcatC(head, " ") : nullptr;
  Py_DECREF(head);
  if (!with_blank) rc = -1;
  for (PyObject *rec; rc == 0 && (rec = PyIter_Next(it));) {
    PyObject *module = AsNameField(rec, true), *as = module ? AsNameField(rec, false) : nullptr;
    PyObject *name = as ? Utf8(as != Py_None ? as : module) : nullptr;
    PyObject *modb = name ? Utf8(module) : nullptr;
    PyObject *info = modb ? Concat(with_blank, modb) : nullptr;
    rc = info ? Done(AddNameDefined(self, name)) : -1;
    if (rc == 0) rc = Done(AddTypeEquiv(self, name, info));
    if (rc == 0 && as != Py_None) {
      PyObject *alias = Concat(*gNf.kImportAsNamePrefix, name);
      rc = alias ? Done(AddTypeEquiv(self, name, alias)) : -1;
      Py_XDECREF(alias);
    }
    Py_XDECREF(name);
    Py_XDECREF(modb);
    Py_XDECREF(info);
    Py_DECREF(rec);
  }
  Py_XDECREF(it);
  Py_XDECREF(with_blank);
  if (rc < 0 || PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

// Loops, with-items, comprehensions, except clauses, named expressions and
// match/case lines: walker_loops.cpp.

}  // namespace walker

// ---------------------------------------------------------------------------
// GetTokenEndIndex.

Py_ssize_t GetTokenEndIndex(PyObject *node) {
  Py_INCREF(node);
  for (;;) {
    if (node == Py_None) {
      Py_DECREF(node);
      NoneHasNoAttr("GetChildCount");
      return -2;
    }
    if (!IsNode(node)) {
      CannotConvert(node, &CNode_Type);
      Py_DECREF(node);
      return -2;
    }
    Py_ssize_t c = N(node)->vtab->GetChildCount(N(node), 0);
    if (c == 0 && PyErr_Occurred()) {
      Py_DECREF(node);
      return -2;
    }
    if (c == 0) break;
    PyObject *last = ChildAt(N(node), -1);
    Py_DECREF(node);
    if (!last) return -2;
    node = last;
  }
  PyObject *ctx = N(node)->fContext;
  Py_ssize_t r = -2;
  if (!PyLong_Check(ctx)) {
    tvb::RaiseExpected("int", ctx);
  } else {
    r = PyLong_AsSsize_t(ctx);
    r = (r == -1 && PyErr_Occurred()) ? -2 : r + 1;
  }
  Py_DECREF(node);
  return r;
}

}  // namespace treeprobe
