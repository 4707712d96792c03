// The node factory CNodeFactory: raw parser nodes to node trees, per-record
// free lists, and the release of trees.
#include "tervan/treeprobe/tp_parser.h"
#include "tervan/treeprobe/tp_walker.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace treeprobe {

CNodeFactoryVtab gCNodeFactoryVtab;

// ---------------------------------------------------------------------------
// Release.

namespace {

// Release of a leaf node (no children list) that is not too deep: onto its
// record's free list, its text and context let go.
inline void ReleaseLeaf(PyObject *c) {
  CNodeObject *leaf = N(c);
  if (leaf->fClsInfo != Py_None) {
    auto *rec = reinterpret_cast<CNodeClassInfoObject *>(leaf->fClsInfo);
    PyObject *old_next = leaf->fNextFree;
    leaf->fNextFree = rec->fFirstFree;
    Py_INCREF(c);
    rec->fFirstFree = c;
    Py_DECREF(old_next);
  }
  Py_SETREF(leaf->fText, NoneRef());
  Py_SETREF(leaf->fContext, NoneRef());
}

// ReleaseNode's work: 0, or -1 with an exception set.
int Release(PyObject *node, Py_ssize_t depth) {
  if (depth > kMaxReleaseDepth) {
    if (!QuietNote()) PySys_WriteStdout("depth too great\n");
    return 0;
  }
  if (node == Py_None) {
    NoneHasNoAttr("fClsInfo");
    return -1;
  }
  if (!IsNode(node)) {
    CannotConvert(node, &CNode_Type);
    return -1;
  }
  CNodeObject *n = N(node);
  if (n->fClsInfo != Py_None) {
    auto *rec = reinterpret_cast<CNodeClassInfoObject *>(n->fClsInfo);
    PyObject *old_next = n->fNextFree;
    n->fNextFree = rec->fFirstFree;  // the record's reference moves to the node
    Py_INCREF(node);
    rec->fFirstFree = node;
    Py_DECREF(old_next);
  }
  if (n->fChildren != Py_None) {
    Py_ssize_t len = PyList_GET_SIZE(n->fChildren);
    for (Py_ssize_t i = 0; i < len; i++) {
      // Read again each time: releasing a child can run code (a context's
      // finalizer) that changes this list.
      PyObject *ch = n->fChildren;
      if (ch == Py_None || i >= PyList_GET_SIZE(ch)) {
        IndexOutOfRange();
        return -1;
      }
      PyObject *c = PyList_GET_ITEM(ch, i);
      if (depth < kMaxReleaseDepth && Py_TYPE(c)->tp_traverse == CNode_Type.tp_traverse &&
          N(c)->fChildren == Py_None && N(c)->fClsInfo != Py_None) {
        // A leaf of a record: Release(c) without the call. The free list's
        // reference, taken before anything is let go, keeps it meanwhile.
        ReleaseLeaf(c);
        continue;
      }
      Py_INCREF(c);
      int rc = Release(c, depth + 1);
      Py_DECREF(c);
      if (rc < 0) return -1;
    }
    Py_SETREF(n->fChildren, NoneRef());
  }
  Py_SETREF(n->fText, NoneRef());
  Py_SETREF(n->fContext, NoneRef());
  return 0;
}

}  // namespace

PyObject *ReleaseNode(PyObject *node, Py_ssize_t depth) {
  if (Release(node, depth) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject *__FinishedWithNode(CNodeObject *node, Py_ssize_t depth, int) {
  return ReleaseNode(reinterpret_cast<PyObject *>(node), depth);
}

namespace {

CNodeFactoryObject *F(PyObject *o) { return reinterpret_cast<CNodeFactoryObject *>(o); }

// The record at `nodetype` of the class record list (list indexing rules).
[[gnu::noinline]] CNodeClassInfoObject *RecordAtSlow(CNodeFactoryObject *self, int32_t nodetype) {
  PyObject *list = self->_fClassInfoList;
  Py_ssize_t len = PyList_GET_SIZE(list);
  Py_ssize_t i = nodetype < 0 ? nodetype + len : nodetype;
  if (i < 0 || i >= len) {
    IndexOutOfRange();
    return nullptr;
  }
  PyObject *rec = PyList_GET_ITEM(list, i);
  if (CheckTyped(rec, &CNodeClassInfo_Type) < 0) return nullptr;
  return reinterpret_cast<CNodeClassInfoObject *>(rec);
}

inline CNodeClassInfoObject *RecordAt(CNodeFactoryObject *self, int32_t nodetype) {
  PyObject *list = self->_fClassInfoList;
  if (nodetype >= 0 && nodetype < PyList_GET_SIZE(list)) {
    PyObject *rec = PyList_GET_ITEM(list, nodetype);
    if (Py_IS_TYPE(rec, &CNodeClassInfo_Type)) return reinterpret_cast<CNodeClassInfoObject *>(rec);
  }
  return RecordAtSlow(self, nodetype);
}

// Membership in a factory's keyword dict. While the dict is the same object
// with the same version tag (a dict gets a new tag on every change, and a new
// dict never reuses one), its keys are known here: when they are all short
// ASCII str, a str text is looked up among them by its characters, without
// hashing it.
constexpr int kMaxKeywordLen = 16;

struct KeywordSet {
  PyObject *dict = nullptr;  // compared only, never dereferenced
  uint64_t version = 0;
  bool native = false;
  // The keys, bucketed by length and first character: a text is compared
  // only with the keys that share both, mostly none.
  struct Key {
    char text[kMaxKeywordLen];
  };
  std::vector<Key> keys;
  uint8_t begin[kMaxKeywordLen + 1][128] = {};
  uint8_t end[kMaxKeywordLen + 1][128] = {};

  bool Has(PyObject *text) const {
    Py_ssize_t len = PyUnicode_GET_LENGTH(text);
    if (len < 1 || len > kMaxKeywordLen) return false;
    const char *d = static_cast<const char *>(PyUnicode_DATA(text));
    unsigned char c = static_cast<unsigned char>(d[0]);
    if (c >= 128) return false;
    for (int i = begin[len][c], e = end[len][c]; i < e; i++)
      if (memcmp(keys[i].text, d, static_cast<size_t>(len)) == 0) return true;
    return false;
  }

  void Load(PyObject *d) {
    dict = d;
    version = reinterpret_cast<PyDictObject *>(d)->ma_version_tag;
    keys.clear();
    memset(begin, 0, sizeof begin);
    memset(end, 0, sizeof end);
    native = true;
    std::vector<std::pair<int, Key>> found;  // (length, key)
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v)) {
      if (!PyUnicode_CheckExact(k) || !PyUnicode_IS_COMPACT_ASCII(k) || PyUnicode_GET_LENGTH(k) < 1 ||
          PyUnicode_GET_LENGTH(k) > kMaxKeywordLen || found.size() >= 255) {
        native = false;
        return;
      }
      Key key{};
      memcpy(key.text, PyUnicode_DATA(k), static_cast<size_t>(PyUnicode_GET_LENGTH(k)));
      found.emplace_back(static_cast<int>(PyUnicode_GET_LENGTH(k)), key);
    }
    std::sort(found.begin(), found.end(), [](const std::pair<int, Key> &a, const std::pair<int, Key> &b) {
      if (a.first != b.first) return a.first < b.first;
      return static_cast<unsigned char>(a.second.text[0]) < static_cast<unsigned char>(b.second.text[0]);
    });
    for (size_t i = 0; i < found.size(); i++) {
      int len = found[i].first;
      unsigned char c = static_cast<unsigned char>(found[i].second.text[0]);
      if (begin[len][c] == end[len][c]) begin[len][c] = static_cast<uint8_t>(i);
      end[len][c] = static_cast<uint8_t>(i + 1);
      keys.push_back(found[i].second);
    }
  }
};

constexpr int kKeywordSets = 4;
KeywordSet *gKeywordSets = nullptr;  // kKeywordSets entries, made on first use
int gKeywordSetNext = 0;

// The answers for recently seen texts, by object. A slot holds a reference
// to its text, so an object found there is that very text; the answer stands
// while the dict is the one (same object, same version tag) it was given for.
struct KeywordMemoSlot {
  PyObject *text;
  PyObject *dict;  // compared only, never dereferenced
  uint64_t version;
  int answer;
};
constexpr size_t kKeywordMemoSlots = 1024;
KeywordMemoSlot gKeywordMemo[kKeywordMemoSlots];

[[gnu::noinline]] int IsKeywordLookup(PyObject *keywords, PyObject *text, uint64_t version, KeywordMemoSlot &memo);

// 1 / 0, -1 with an exception set.
inline int IsKeyword(PyObject *keywords, PyObject *text) {
  if (!PyDict_CheckExact(keywords) || !PyUnicode_CheckExact(text)) return PyDict_Contains(keywords, text);
  uint64_t version = reinterpret_cast<PyDictObject *>(keywords)->ma_version_tag;
  uintptr_t a = reinterpret_cast<uintptr_t>(text);
  KeywordMemoSlot &memo = gKeywordMemo[((a >> 4) ^ (a >> 16)) & (kKeywordMemoSlots - 1)];
  if (memo.text == text && memo.dict == keywords && memo.version == version) return memo.answer;
  return IsKeywordLookup(keywords, text, version, memo);
}

// IsKeyword for a text not in its memo slot.
int IsKeywordLookup(PyObject *keywords, PyObject *text, uint64_t version, KeywordMemoSlot &memo) {
  if (!gKeywordSets) gKeywordSets = new KeywordSet[kKeywordSets];
  KeywordSet *set = nullptr;
  for (int i = 0; i < kKeywordSets; i++)
    if (gKeywordSets[i].dict == keywords && gKeywordSets[i].version == version) {
      set = &gKeywordSets[i];
      break;
    }
  if (!set) {
    set = &gKeywordSets[gKeywordSetNext];
    gKeywordSetNext = (gKeywordSetNext + 1) % kKeywordSets;
    set->Load(keywords);
  }
  if (!set->native) return PyDict_Contains(keywords, text);
  int answer = PyUnicode_IS_COMPACT_ASCII(text) && set->Has(text) ? 1 : 0;
  Py_INCREF(text);
  Py_XSETREF(memo.text, text);
  memo.dict = keywords;
  memo.version = version;
  memo.answer = answer;
  return answer;
}

// A node's text is None or a str; anything else fails as NewNode's check does.
inline bool NodeTextOk(PyObject *text) {
  if (text == Py_None || PyUnicode_Check(text)) return true;
  if (tvb::AssertionsEnabled())
    tvb::RaiseAssertion();
  else
    tvb::RaiseExpected("unicode", text);
  return false;
}

// NewNode once the record is known to be a class record.
[[gnu::always_inline]] inline CNodeObject *NewNodeOf(CNodeClassInfoObject *rec, PyObject *text, PyObject *context, PyObject *children) {
  if (!NodeTextOk(text)) return nullptr;
  PyObject *node;
  if (rec->fFirstFree == Py_None) {
    node = PyObject_CallOneArg(rec->fCls, reinterpret_cast<PyObject *>(rec));
    if (!node) return nullptr;
    if (node == Py_None) {
      Py_DECREF(node);
      NoneHasNoAttr("fText");
      return nullptr;
    }
    if (!IsNode(node)) {
      CannotConvert(node, &CNode_Type);
      Py_DECREF(node);
      return nullptr;
    }
  } else {
    node = rec->fFirstFree;  // the record's reference moves to the caller
    rec->fFirstFree = NewRef(N(node)->fNextFree);
  }
  CNodeObject *n = N(node);
  Py_SETREF(n->fText, NewRef(text));
  Py_SETREF(n->fContext, NewRef(context));
  Py_SETREF(n->fChildren, NewRef(children));
  return n;
}

CNodeObject *NewNodeImpl(CNodeFactoryObject *, CNodeClassInfoObject *rec, int32_t, PyObject *text,
                         PyObject *context, PyObject *children) {
  if (!NodeTextOk(text)) return nullptr;
  if (children != Py_None && !PyList_Check(children)) {
    tvb::RaiseExpected("list", children);
    return nullptr;
  }
  if (reinterpret_cast<PyObject *>(rec) == Py_None) {
    NoneHasNoAttr("fFirstFree");
    return nullptr;
  }
  if (CheckTyped(reinterpret_cast<PyObject *>(rec), &CNodeClassInfo_Type) < 0) return nullptr;
  return NewNodeOf(rec, text, context, children);
}

// The class record of a node of `nodetype`: a name token that is a keyword
// and await/async take the keyword record. Null with an exception on failure.
[[gnu::always_inline]] inline CNodeClassInfoObject *ClassInfoFor(CNodeFactoryObject *self, int32_t nodetype,
                                                                 PyObject *text) {
  if (nodetype == kNameTokenType) {
    int kw = IsKeyword(self->_fKeywords, text);
    if (kw < 0) return nullptr;
    return kw ? reinterpret_cast<CNodeClassInfoObject *>(self->_fKeywordClassInfo) : RecordAt(self, 1);
  }
  if (nodetype == kAwaitTokenType || nodetype == kAsyncTokenType)
    return reinterpret_cast<CNodeClassInfoObject *>(self->_fKeywordClassInfo);
  return RecordAt(self, nodetype);
}

[[gnu::always_inline]] inline CNodeObject *ConvertSingle(CNodeFactoryObject *self, int32_t nodetype, PyObject *text,
                                                         PyObject *context, PyObject *children) {
  if (children != Py_None) {
    if (!PyList_Check(children)) {
      tvb::RaiseExpected("list", children);
      return nullptr;
    }
    if (PyList_GET_SIZE(children) <= 1 && tvb::AssertionsEnabled()) {
      tvb::RaiseAssertion();
      return nullptr;
    }
  }
  CNodeClassInfoObject *rec = ClassInfoFor(self, nodetype, text);
  if (!rec) return nullptr;
  if (text == Py_None && children != Py_None && PyList_GET_SIZE(children) == 2) {
    PyObject *last = PyList_GET_ITEM(children, 1);
    if (IsNode(last) && N(last)->fClsInfo != Py_None &&
        reinterpret_cast<CNodeClassInfoObject *>(N(last)->fClsInfo)->fNodeType == kNewlineTokenType) {
      PyObject *first = NewRef(PyList_GET_ITEM(children, 0));
      Py_INCREF(last);
      PyObject *r;
      if (PyList_CheckExact(children)) {
        // Dropping the last item in place keeps the list's storage (its
        // reference to the item is given up below, with ours).
        Py_SET_SIZE(children, 1);
        Py_DECREF(last);
        r = ReleaseNode(last, 0);
      } else {
        r = PyList_SetSlice(children, 1, 2, nullptr) < 0 ? nullptr : ReleaseNode(last, 0);
      }
      Py_DECREF(last);
      if (!r) {
        Py_DECREF(first);
        return nullptr;
      }
      Py_DECREF(r);
      if (!IsNode(first)) {
        CannotConvert(first, &CNode_Type);
        Py_DECREF(first);
        return nullptr;
      }
      return N(first);
    }
  }
  if (Py_IS_TYPE(rec, &CNodeClassInfo_Type)) return NewNodeOf(rec, text, context, children);
  return NewNodeImpl(self, rec, nodetype, text, context, children);
}

CNodeObject *ConvertSingleNodeImpl(CNodeFactoryObject *self, int32_t nodetype, PyObject *text, PyObject *context,
                                   PyObject *children) {
  return ConvertSingle(self, nodetype, text, context, children);
}

CNodeObject *NewKeywordNodeImpl(CNodeFactoryObject *self, PyObject *text, PyObject *context) {
  return NewNodeImpl(self, reinterpret_cast<CNodeClassInfoObject *>(self->_fKeywordClassInfo), kNameTokenType,
                     text, context, Py_None);
}

CNodeObject *NewNameNodeImpl(CNodeFactoryObject *self, PyObject *text, PyObject *context) {
  CNodeClassInfoObject *rec = RecordAt(self, kNameTokenType);
  if (!rec) return nullptr;
  return NewNodeImpl(self, rec, kNameTokenType, text, context, Py_None);
}

PyObject *CreateOperatorNodeImpl(CNodeFactoryObject *self, PyObject *text, PyObject *context) {
  PyObject *num = PyDict_GetItemWithError(self->_fOperatorStrToNumber, text);
  if (!num) {
    if (PyErr_Occurred()) return nullptr;
    return NoneRef();
  }
  if (num == Py_None) return NoneRef();
  int nodetype;
  if (tvb::AsInt(num, &nodetype) < 0) return nullptr;
  CNodeClassInfoObject *rec = RecordAt(self, nodetype);
  if (!rec) return nullptr;
  return O(NewNodeImpl(self, rec, nodetype, text, context, Py_None));
}

PyObject *DiscardNodesImpl(CNodeFactoryObject *, CNodeObject *node) {
  return ReleaseNode(reinterpret_cast<PyObject *>(node), 0);
}

CNodeObject *RecursiveConvertImpl(CNodeFactoryObject *self, PyObject *raw) {
  if (!PyTuple_Check(raw)) {
    tvb::RaiseExpected("tuple", raw);
    return nullptr;
  }
  Py_ssize_t len = PyTuple_GET_SIZE(raw);
  if (len != 4) {
    if (len < 4)
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 4, got %zd)", len);
    else
      PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 4)");
    return nullptr;
  }
  int nodetype;
  if (tvb::AsInt(PyTuple_GET_ITEM(raw, 0), &nodetype) < 0) return nullptr;
  PyObject *text = PyTuple_GET_ITEM(raw, 1), *context = PyTuple_GET_ITEM(raw, 2);
  PyObject *raw_children = PyTuple_GET_ITEM(raw, 3);
  PyObject *children;
  if (raw_children == Py_None) {
    children = NoneRef();
  } else if (!PyList_Check(raw_children)) {
    tvb::RaiseExpected("list", raw_children);
    return nullptr;
  } else {
    if (EnterDeepCall(" while converting a parse tree")) return nullptr;
    children = PyList_New(0);
    for (Py_ssize_t i = 0; children && i < PyList_GET_SIZE(raw_children); i++) {
      PyObject *c = NewRef(PyList_GET_ITEM(raw_children, i));
      CNodeObject *conv = RecursiveConvertImpl(self, c);
      Py_DECREF(c);
      if (!conv || tvb::AppendNew(children, O(conv)) < 0) Py_CLEAR(children);
    }
    Py_LeaveRecursiveCall();
    if (!children) return nullptr;
  }
  CNodeObject *r = ConvertSingleNodeImpl(self, nodetype, text, context, children);
  Py_DECREF(children);
  return r;
}

// ---------------------------------------------------------------------------
// Type slots.

PyObject *FactoryNew(PyTypeObject *type, PyObject *, PyObject *) {
  PyObject *o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  CNodeFactoryObject *f = F(o);
  f->vtab = &gCNodeFactoryVtab;
  f->_fClassInfoList = PyList_New(0);
  f->_fKeywordClassInfo = NoneRef();
  f->_fKeywords = PyDict_New();
  f->_fOperatorStrToNumber = PyDict_New();
  if (!f->_fClassInfoList || !f->_fKeywords || !f->_fOperatorStrToNumber) {
    Py_DECREF(o);
    return nullptr;
  }
  return o;
}

// mapping[key], None when it holds no such key.
PyObject *LookupOrNone(PyObject *mapping, PyObject *key) {
  if (PyDict_Check(mapping)) {
    PyObject *v = PyDict_GetItemWithError(mapping, key);
    if (v) return NewRef(v);
    return PyErr_Occurred() ? nullptr : NoneRef();
  }
  PyObject *v = PyObject_GetItem(mapping, key);
  if (v) return v;
  if (!PyErr_ExceptionMatches(PyExc_LookupError)) return nullptr;
  PyErr_Clear();
  return NoneRef();
}

PyObject *MakeRecord(PyObject *cls, long nodetype, PyObject *name) {
  return PyObject_CallFunction(reinterpret_cast<PyObject *>(&CNodeClassInfo_Type), "OlO", cls, nodetype, name);
}

int FactoryInit(PyObject *self, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"gram", "cls_for_nodetype", "keywords", "tok_number2name", "op_text2number",
                                   nullptr};
  PyObject *a[5];
  if (tvb::ParseTupleArgs("__init__", args, kwds, kw, 5, 5, a) < 0) return -1;
  CNodeFactoryObject *f = F(self);
  PyObject *list = PyList_New(0), *kwdict = PyDict_New();
  PyObject *ops = PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), a[4]);
  PyObject *n2s = PyObject_GetAttrString(a[0], "number2symbol");
  PyObject *it = n2s ? PyObject_GetIter(a[1]) : nullptr;
  int rc = (list && kwdict && ops && it) ? 0 : -1;
  for (long i = 0; rc == 0; i++) {
    PyObject *cls = PyIter_Next(it);
    if (!cls) {
      if (PyErr_Occurred()) rc = -1;
      break;
    }
    PyObject *key = PyLong_FromLong(i);
    PyObject *name = key ? LookupOrNone(n2s, key) : nullptr;
    if (name == Py_None) Py_SETREF(name, LookupOrNone(a[3], key));
    PyObject *rec = name ? MakeRecord(cls, i, name) : nullptr;
    if (tvb::AppendNew(list, rec) < 0) rc = -1;
    Py_XDECREF(name);
    Py_XDECREF(key);
    Py_DECREF(cls);
  }
  Py_XDECREF(it);
  Py_XDECREF(n2s);
  PyObject *kwinfo = nullptr;
  if (rc == 0) {
    int truth = PyObject_IsTrue(a[2]);
    if (truth < 0) {
      rc = -1;
    } else if (truth) {
      PyObject *name = PyUnicode_FromString("KEYWORD");
      kwinfo = name ? MakeRecord(reinterpret_cast<PyObject *>(&CKeywordLiteral_Type), 1, name) : nullptr;
      Py_XDECREF(name);
      if (!kwinfo) {
        rc = -1;
      } else if (!PyDict_Check(a[2])) {
        tvb::RaiseExpected("dict", a[2]);
        rc = -1;
      } else {
        Py_SETREF(kwdict, NewRef(a[2]));
      }
    }
  }
  if (rc < 0) {
    Py_XDECREF(list);
    Py_XDECREF(kwdict);
    Py_XDECREF(ops);
    Py_XDECREF(kwinfo);
    return -1;
  }
  Py_SETREF(f->_fClassInfoList, list);
  Py_SETREF(f->_fKeywordClassInfo, kwinfo ? kwinfo : NoneRef());
  Py_SETREF(f->_fKeywords, kwdict);
  Py_SETREF(f->_fOperatorStrToNumber, ops);
  return 0;
}

int FactoryTraverse(PyObject *self, visitproc visit, void *arg) {
  CNodeFactoryObject *f = F(self);
  Py_VISIT(f->_fClassInfoList);
  Py_VISIT(f->_fKeywordClassInfo);
  Py_VISIT(f->_fKeywords);
  Py_VISIT(f->_fOperatorStrToNumber);
  return 0;
}

// Clearing leaves empty containers so the native methods never meet a null.
int FactoryClear(PyObject *self) {
  CNodeFactoryObject *f = F(self);
  PyObject *list = PyList_New(0), *kw = PyDict_New(), *ops = PyDict_New();
  if (!list || !kw || !ops) {
    Py_XDECREF(list);
    Py_XDECREF(kw);
    Py_XDECREF(ops);
    PyErr_Clear();
    return 0;
  }
  Py_XSETREF(f->_fClassInfoList, list);
  Py_XSETREF(f->_fKeywordClassInfo, NoneRef());
  Py_XSETREF(f->_fKeywords, kw);
  Py_XSETREF(f->_fOperatorStrToNumber, ops);
  return 0;
}

void FactoryDealloc(PyObject *self) {
  PyObject_GC_UnTrack(self);
  CNodeFactoryObject *f = F(self);
  Py_CLEAR(f->_fClassInfoList);
  Py_CLEAR(f->_fKeywordClassInfo);
  Py_CLEAR(f->_fKeywords);
  Py_CLEAR(f->_fOperatorStrToNumber);
  Py_TYPE(self)->tp_free(self);
}

PyObject *FactoryReduce(PyObject *self, PyObject *) {
  CNodeFactoryObject *f = F(self);
  return Reduce(self, "_RestoreCNodeFactory",
                PyTuple_Pack(4, f->_fClassInfoList, f->_fKeywordClassInfo, f->_fKeywords, f->_fOperatorStrToNumber));
}

PyObject *FactorySetState(PyObject *self, PyObject *state) {
  if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != 4 || !PyList_Check(PyTuple_GET_ITEM(state, 0)) ||
      !PyDict_Check(PyTuple_GET_ITEM(state, 2)) || !PyDict_Check(PyTuple_GET_ITEM(state, 3))) {
    PyErr_SetString(PyExc_TypeError, "invalid state of a node factory");
    return nullptr;
  }
  if (CheckTyped(PyTuple_GET_ITEM(state, 1), &CNodeClassInfo_Type) < 0) return nullptr;
  CNodeFactoryObject *f = F(self);
  Py_SETREF(f->_fClassInfoList, NewRef(PyTuple_GET_ITEM(state, 0)));
  Py_SETREF(f->_fKeywordClassInfo, NewRef(PyTuple_GET_ITEM(state, 1)));
  Py_SETREF(f->_fKeywords, NewRef(PyTuple_GET_ITEM(state, 2)));
  Py_SETREF(f->_fOperatorStrToNumber, NewRef(PyTuple_GET_ITEM(state, 3)));
  Py_RETURN_NONE;
}

PyMethodDef kFactoryMethods[] = {
    {"__reduce__", FactoryReduce, METH_NOARGS, nullptr},
    {"__setstate__", FactorySetState, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef kFactoryMembers[] = {
    {"_fOperatorStrToNumber", T_OBJECT, offsetof(CNodeFactoryObject, _fOperatorStrToNumber), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Module functions.

PyObject *PyFinishedWithNode(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"node", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("FinishedWithNode", args, nargs, kwnames, kw, 1, 1, a) < 0 ||
      CheckArg(a[0], &CNode_Type, "node") < 0)
    return nullptr;
  return ReleaseNode(a[0], 0);
}

PyObject *PyNotCompiledFinishedWithNode(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"node", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("NotCompiledFinishedWithNode", args, nargs, kwnames, kw, 1, 1, a) < 0 ||
      CheckTyped(a[0], &CNode_Type) < 0)
    return nullptr;
  return ReleaseNode(a[0], 0);
}

}  // namespace

namespace {

// ConvertSingle of a token (children None), kept apart from the symbols' road
// so that the most frequent call stays short.
[[gnu::noinline]] PyObject *ConvertToken(CNodeFactoryObject *self, int32_t nodetype, PyObject *text,
                                         PyObject *context) {
  CNodeClassInfoObject *rec = ClassInfoFor(self, nodetype, text);
  if (!rec) return nullptr;
  if (Py_IS_TYPE(rec, &CNodeClassInfo_Type)) return O(NewNodeOf(rec, text, context, Py_None));
  return O(NewNodeImpl(self, rec, nodetype, text, context, Py_None));
}

[[gnu::noinline]] PyObject *ConvertSymbol(CNodeFactoryObject *self, int32_t nodetype, PyObject *text,
                                          PyObject *context, PyObject *children) {
  return O(ConvertSingle(self, nodetype, text, context, children));
}

}  // namespace

namespace {

inline PyObject *ConvertWith(CNodeFactoryObject *fac, int type, PyObject *value, PyObject *context,
                             PyObject *children) {
  if (!context) context = Py_None;
  if (!children || children == Py_None) return ConvertToken(fac, type, value ? value : Py_None, context);
  return ConvertSymbol(fac, type, value ? value : Py_None, context, children);
}

// The factory is of a subclass, or no factory.
[[gnu::noinline]] PyObject *ParserConvertChecked(PyObject *fo, int type, PyObject *value, PyObject *context,
                                                 PyObject *children) {
  if (!PyObject_TypeCheck(fo, &CNodeFactory_Type)) {
    CannotConvert(fo, &CNodeFactory_Type);
    return nullptr;
  }
  return ConvertWith(reinterpret_cast<CNodeFactoryObject *>(fo), type, value, context, children);
}

}  // namespace

namespace {

// A released node holds None in its text, context and children: taking it
// from its free list then costs no release of what it held.
inline bool HoldsNothing(const CNodeObject *n) {
  return n->fText == Py_None && n->fContext == Py_None && n->fChildren == Py_None;
}

// Gives up k references to None that were just overwritten. None has other
// holders for the life of the interpreter, so this never releases it (and
// needs no call).
inline void DropNoneRefs(Py_ssize_t k) { Py_SET_REFCNT(Py_None, Py_REFCNT(Py_None) - k); }

// The first node of the free list of class record `rec` when it holds
// nothing, taken off the list (the record's reference moves to the caller);
// null, with nothing done, for anything else.
[[gnu::always_inline]] inline PyObject *PopFreeNode(PyObject *rec) {
  if (!Py_IS_TYPE(rec, &CNodeClassInfo_Type)) return nullptr;
  auto *r = reinterpret_cast<CNodeClassInfoObject *>(rec);
  PyObject *node = r->fFirstFree;
  if (node == Py_None || !HoldsNothing(N(node))) return nullptr;
  PyObject *next = N(node)->fNextFree;
  r->fFirstFree = NewRef(next);
  // The new head is taken at the record's next turn, most often within the
  // same line: the rest of its fields are asked for now, while the count
  // just raised brings in its first line (a released node is most often out
  // of the cache by the time it is taken again).
  __builtin_prefetch(reinterpret_cast<const char *>(next) + offsetof(CNodeObject, fNextFree));
  return node;
}

// The usual token: a str text whose keyword answer is in its memo slot, a
// record of its own class whose free list holds a node. The node taken from
// that list (ConvertToken's result), or null, with nothing done, when any of
// it does not hold.
[[gnu::always_inline]] inline PyObject *TokenFromFreeList(CNodeFactoryObject *fac, int type, PyObject *text,
                                                          PyObject *context) {
  if (!PyUnicode_CheckExact(text)) return nullptr;
  PyObject *list = fac->_fClassInfoList;
  PyObject *rec;
  if (type == kNameTokenType) {
    PyObject *keywords = fac->_fKeywords;
    if (!PyDict_CheckExact(keywords)) return nullptr;
    uintptr_t a = reinterpret_cast<uintptr_t>(text);
    const KeywordMemoSlot &memo = gKeywordMemo[((a >> 4) ^ (a >> 16)) & (kKeywordMemoSlots - 1)];
    if (memo.text != text || memo.dict != keywords ||
        memo.version != reinterpret_cast<PyDictObject *>(keywords)->ma_version_tag)
      return nullptr;
    if (memo.answer) {
      rec = fac->_fKeywordClassInfo;
    } else {
      if (PyList_GET_SIZE(list) <= 1) return nullptr;
      rec = PyList_GET_ITEM(list, 1);
    }
  } else {
    if (type == kAwaitTokenType || type == kAsyncTokenType || type < 0 || type >= PyList_GET_SIZE(list))
      return nullptr;
    rec = PyList_GET_ITEM(list, type);
  }
  PyObject *node = PopFreeNode(rec);
  if (!node) return nullptr;
  CNodeObject *n = N(node);
  n->fText = NewRef(text);
  n->fContext = NewRef(context);
  DropNoneRefs(2);  // fChildren stays None
  return node;
}

// The usual symbol: no text, an exact list of two or more children (two not
// ending in a NEWLINE node, which ConvertSingle drops), a record of its own
// class whose free list holds a node. The node (ConvertSymbol's result), or
// null, with nothing done, when any of it does not hold.
[[gnu::always_inline]] inline PyObject *SymbolFromFreeList(CNodeFactoryObject *fac, int type, PyObject *context,
                                                           PyObject *children) {
  if (!PyList_CheckExact(children)) return nullptr;
  Py_ssize_t n = PyList_GET_SIZE(children);
  if (n < 2) return nullptr;
  if (n == 2) {
    PyObject *last = PyList_GET_ITEM(children, 1);
    if (Py_TYPE(last)->tp_traverse != CNode_Type.tp_traverse) return nullptr;
    if (N(last)->fClsInfo != Py_None &&
        reinterpret_cast<CNodeClassInfoObject *>(N(last)->fClsInfo)->fNodeType == kNewlineTokenType)
      return nullptr;
  }
  PyObject *list = fac->_fClassInfoList;
  if (type == kNameTokenType || type == kAwaitTokenType || type == kAsyncTokenType || type < 0 ||
      type >= PyList_GET_SIZE(list))
    return nullptr;
  PyObject *rec = PyList_GET_ITEM(list, type);
  PyObject *node = PopFreeNode(rec);
  if (!node) return nullptr;
  CNodeObject *nd = N(node);
  nd->fContext = NewRef(context);
  nd->fChildren = NewRef(children);
  DropNoneRefs(2);  // fText stays None
  return node;
}

// The usual statement: an exact list of two children, a node and a NEWLINE
// leaf, of a symbol with a class record of its own. ConvertSingle drops the
// NEWLINE (given back to its free list) and the symbol stands for its first
// child: that child (ConvertSymbol's result), or null, with nothing done,
// when any of it does not hold.
[[gnu::always_inline]] inline PyObject *StatementWithoutNewline(CNodeFactoryObject *fac, int type,
                                                                PyObject *children) {
  if (!PyList_CheckExact(children) || PyList_GET_SIZE(children) != 2) return nullptr;
  PyObject *list = fac->_fClassInfoList;
  if (type == kNameTokenType || type == kAwaitTokenType || type == kAsyncTokenType || type < 0 ||
      type >= PyList_GET_SIZE(list) || !Py_IS_TYPE(PyList_GET_ITEM(list, type), &CNodeClassInfo_Type))
    return nullptr;
  PyObject *first = PyList_GET_ITEM(children, 0);
  PyObject *last = PyList_GET_ITEM(children, 1);
  if (Py_TYPE(first)->tp_traverse != CNode_Type.tp_traverse || Py_TYPE(last)->tp_traverse != CNode_Type.tp_traverse)
    return nullptr;
  CNodeObject *nl = N(last);
  if (nl->fClsInfo == Py_None || nl->fChildren != Py_None ||
      reinterpret_cast<CNodeClassInfoObject *>(nl->fClsInfo)->fNodeType != kNewlineTokenType)
    return nullptr;
  Py_INCREF(first);
  // Dropping the last item in place keeps the list's storage; its reference
  // to the NEWLINE is let go once the node is back on its free list.
  Py_SET_SIZE(children, 1);
  ReleaseLeaf(last);
  Py_DECREF(last);
  return first;
}

}  // namespace

EndmarkerDrop *gEndmarkerDrop = nullptr;

namespace {

// ParserConvert's work for a native factory's parser.
[[gnu::always_inline]] inline PyObject *ConvertOf(PyObject *fo, int type, PyObject *value, PyObject *context,
                                                  PyObject *children) {
  if (!Py_IS_TYPE(fo, &CNodeFactory_Type)) return ParserConvertChecked(fo, type, value, context, children);
  if (value && context) {
    auto *fac = reinterpret_cast<CNodeFactoryObject *>(fo);
    if (children == Py_None) {
      if (PyObject *node = TokenFromFreeList(fac, type, value, context)) return node;
    } else if (children && value == Py_None) {
      if (PyObject *node = SymbolFromFreeList(fac, type, context, children)) return node;
      if (PyObject *node = StatementWithoutNewline(fac, type, children)) return node;
    }
  }
  return ConvertWith(reinterpret_cast<CNodeFactoryObject *>(fo), type, value, context, children);
}

// ConvertOf out of line: the one copy of its code that both ParserConvert
// and ConvertAtEnd go on to.
[[gnu::noinline]] PyObject *ConvertUsual(PyObject *fo, int type, PyObject *value, PyObject *context,
                                         PyObject *children) {
  return ConvertOf(fo, type, value, context, children);
}

// ParserConvert while the end marker is fed (see EndmarkerDrop): the end
// marker makes no node; file_input, left with its statement alone, is that
// statement (as when promoted); with more children it is a node of its own,
// which the caller drops. While a statement's closing NEWLINE is fed so, it
// makes no node; should its simple_stmt then come here with that one child
// (a parser that does not promote), it stands for the child, as it does
// when the NEWLINE is there and dropped.
[[gnu::noinline]] PyObject *ConvertAtEnd(EndmarkerDrop *drop, PyObject *fo, int type, PyObject *value,
                                         PyObject *context, PyObject *children) {
  if (!children || children == Py_None) {
    if (type == 0) {
      drop->dropped = true;
      return NoneRef();
    }
    if (drop->newline && type == kNewlineTokenType) {
      drop->newline = false;
      drop->newline_left = true;
      return NoneRef();
    }
  } else if (drop->newline_left) {
    drop->newline_left = false;
    if (PyList_CheckExact(children) && PyList_GET_SIZE(children) == 1 && IsNode(PyList_GET_ITEM(children, 0)))
      return NewRef(PyList_GET_ITEM(children, 0));
  }
  if (drop->dropped && type == drop->parser->_fFileInputNumber && children && PyList_CheckExact(children) &&
      PyList_GET_SIZE(children) >= 1) {
    if (PyList_GET_SIZE(children) == 1) return NewRef(PyList_GET_ITEM(children, 0));
    if (!PyObject_TypeCheck(fo, &CNodeFactory_Type)) {
      CannotConvert(fo, &CNodeFactory_Type);
      return nullptr;
    }
    CNodeFactoryObject *fac = reinterpret_cast<CNodeFactoryObject *>(fo);
    CNodeClassInfoObject *rec = RecordAt(fac, type);
    if (!rec) return nullptr;
    PyObject *node = O(NewNodeImpl(fac, rec, type, value ? value : Py_None, context ? context : Py_None, children));
    drop->multi = node;
    return node;
  }
  return ConvertUsual(fo, type, value, context, children);
}

}  // namespace

PyObject *ParserConvertUnrecorded(quickgrammar::NodeConverter *conv, PyObject *, int type, PyObject *value,
                                  PyObject *context, PyObject *children) {
  PyObject *fo = reinterpret_cast<CPGenParserImplObject *>(conv)->_fNodeFactory;
  if (gEndmarkerDrop && reinterpret_cast<P *>(conv) == gEndmarkerDrop->parser)
    return ConvertAtEnd(gEndmarkerDrop, fo, type, value, context, children);
  return ConvertUsual(fo, type, value, context, children);
}

PyObject *ParserConvert(quickgrammar::NodeConverter *conv, PyObject *first, int type, PyObject *value,
                        PyObject *context, PyObject *children, int) {
  if (gParseRecorder) [[unlikely]]
    return RecordConvert(gParseRecorder, conv, first, type, value, context, children);
  PyObject *fo = reinterpret_cast<CPGenParserImplObject *>(conv)->_fNodeFactory;
  if (gEndmarkerDrop && reinterpret_cast<P *>(conv) == gEndmarkerDrop->parser)
    return ConvertAtEnd(gEndmarkerDrop, fo, type, value, context, children);
  return ConvertUsual(fo, type, value, context, children);
}

PyMethodDef kFactoryFunctions[] = {
    {"FinishedWithNode", TVB_FAST(PyFinishedWithNode), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"NotCompiledFinishedWithNode", TVB_FAST(PyNotCompiledFinishedWithNode), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject CNodeFactory_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tervan.treeprobe.CNodeFactory",
    .tp_basicsize = sizeof(CNodeFactoryObject),
    .tp_dealloc = FactoryDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = FactoryTraverse,
    .tp_clear = FactoryClear,
    .tp_methods = kFactoryMethods,
    .tp_members = kFactoryMembers,
    .tp_init = FactoryInit,
    .tp_new = FactoryNew,
};

int InitFactoryTypes() {
  gCNodeFactoryVtab = CNodeFactoryVtab{ConvertSingleNodeImpl, NewNodeImpl,       NewKeywordNodeImpl,
                                       NewNameNodeImpl,       CreateOperatorNodeImpl, DiscardNodesImpl,
                                       RecursiveConvertImpl};
  return 0;
}

}  // namespace treeprobe
