// Scope names of tervan.namefacts: the dotted scope-name format, its part
// operations, index and subscript suffixes, normal forms and matching, and the
// fully scoped name class.
#include "tervan/namefacts/nf_nonnested.h"

#include <cstring>

namespace namefacts {

using namespace scopetext;
using quickreach::CStringTokenizer;

// Gives a new reference, which the caller must release or hand on; the length and highest
// character of zero ask for the empty str.
static inline PyObject *EmptyStr() { return PyUnicode_New(0, 0); }

// Accepts only a str, so None, bytes and other empty objects answer false and go on to the
// caller's own type or length checks.
static inline bool IsEmptyStr(PyObject *o) {
  return PyUnicode_Check(o) && PyUnicode_GET_LENGTH(o) == 0;
}

// Whether the str `s` ends (or starts) with the ASCII text `t`.
static bool StrEndsWith(PyObject *s, const char *t) {
  // The macros here don't check the type, so `s` must already be known to be a str; callers run
  // NeedStr first or pass a part they have just split off.
  Py_ssize_t n = PyUnicode_GET_LENGTH(s), k = static_cast<Py_ssize_t>(strlen(t));
  if (n < k) return false;
  for (Py_ssize_t i = 0; i < k; i++)
    if (PyUnicode_READ_CHAR(s, n - k + i) != static_cast<unsigned char>(t[i])) return false;
  return true;
}
// As in StrEndsWith, the length test comes first, so no character past the end of a short `s` is
// read; `t` must be ASCII because its bytes are compared with whole characters.
static bool StrStartsWith(PyObject *s, const char *t) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(s), k = static_cast<Py_ssize_t>(strlen(t));
  if (n < k) return false;
  for (Py_ssize_t i = 0; i < k; i++)
    if (PyUnicode_READ_CHAR(s, i) != static_cast<unsigned char>(t[i])) return false;
  return true;
}

// len() with the interpreter's message for None; -1 with the exception set.
static Py_ssize_t Len(PyObject *o) {
  // None is singled out only for its message; other objects without a length get the ordinary
  // error of PyObject_Length, which is also -1 with the exception set.
  if (o == Py_None) {
    NoneHasNoLen();
    return -1;
  }
  return PyObject_Length(o);
}

// ---------------------------------------------------------------------------
// Scope-name format and part operations

// The names joined last, by the identity of their two parts. A definition's
// full name is asked for again with the very objects its span holds (by the
// change finder twice, by the body finder and by the scanner of the scope
// around it): one str then serves them all, and its hash is computed once.
// Only exact str parts, whose texts cannot change, are kept; a slot holds its
// parts and the result.
namespace {
// A slot owns all three references. Holding the two parts keeps their addresses from being reused
// by other objects, and the comparison by identity depends on that.
struct JoinedSlot {
  PyObject *first, *second, *joined;
};
// Ten bits give 1024 slots. Each pair of parts maps to exactly one slot, so a newer pair simply
// replaces the older one and the table never grows.
constexpr unsigned kJoinedBits = 10;
JoinedSlot gJoined[1u << kJoinedBits];

PyObject *JoinTwo(PyObject *first, PyObject *second);
}  // namespace

// Looks the pair up by address and lets JoinTwo build the text on a miss. Parts that aren't exact
// str go straight to JoinTwo and are never kept, because a subclass instance could behave
// differently between calls.
PyObject *JoinTwoScopeNames(PyObject *first, PyObject *second, int) {
  if (!PyUnicode_CheckExact(first) || !PyUnicode_CheckExact(second)) return JoinTwo(first, second);
  // Only one of the addresses is multiplied before the xor, so (a, b) and (b, a) normally give
  // different values. The second multiplication spreads the bits upwards, and the slot number is
  // then taken from the top ten of the 64 bits.
  uint64_t h = (reinterpret_cast<uintptr_t>(first) ^ (reinterpret_cast<uintptr_t>(second) * 0x9E3779B97F4A7C15ull)) *
               0xFF51AFD7ED558CCDull;
  JoinedSlot &slot = gJoined[h >> (64 - kJoinedBits)];
  // An unused slot holds null pointers and can't equal real parts, so no separate test for an
  // empty slot is needed.
  if (slot.first == first && slot.second == second) return NewRef(slot.joined);
  PyObject *r = JoinTwo(first, second);
  if (r) {
    // The old contents are copied out and the slot is refilled before anything is released, so the
    // slot never points at an object that has been freed. A failed join leaves the slot as it was.
    JoinedSlot old = slot;
    slot = JoinedSlot{NewRef(first), NewRef(second), NewRef(r)};
    Py_XDECREF(old.first);
    Py_XDECREF(old.second);
    Py_XDECREF(old.joined);
  }
  return r;
}

namespace {
PyObject *JoinTwo(PyObject *first, PyObject *second) {
  // The second part is measured first: when it is empty, the first is returned without its length
  // being asked for. An empty part adds no dot, so ("", "b") gives "b" and ("a", "") gives "a".
  Py_ssize_t n2 = Len(second);
  if (n2 < 0) return nullptr;
  if (n2 == 0) return tk::AsStr(first);
  Py_ssize_t n1 = Len(first);
  if (n1 < 0) return nullptr;
  if (n1 == 0) return tk::AsStr(second);
  PyObject *a = tk::AsStr(first);
  if (!a) return nullptr;
  PyObject *b = tk::AsStr(second);
  if (!b) {
    Py_DECREF(a);
    return nullptr;
  }
  PyObject *r;
  // Two ASCII texts are copied straight into a new ASCII str. For "ab" and "c" the length is 2 + 1
  // + 1 = 4: the dot goes to position 2 and the second part starts at position 3.
  if (PyUnicode_IS_COMPACT_ASCII(a) && PyUnicode_IS_COMPACT_ASCII(b)) {
    Py_ssize_t la = PyUnicode_GET_LENGTH(a), lb = PyUnicode_GET_LENGTH(b);
    r = PyUnicode_New(la + 1 + lb, 127);
    if (r) {
      char *d = static_cast<char *>(PyUnicode_DATA(r));
      memcpy(d, PyUnicode_DATA(a), static_cast<size_t>(la));
      d[la] = '.';
      memcpy(d + la + 1, PyUnicode_DATA(b), static_cast<size_t>(lb));
    }
  } else {
    // Wider texts may use different storage widths, so the interpreter's formatter does the
    // joining instead of a byte copy.
    r = PyUnicode_FromFormat("%U.%U", a, b);
  }
  Py_DECREF(a);
  Py_DECREF(b);
  return r;
}
}  // namespace

// Distinguishes three answers: None for the empty name, which has no parent, "" for a name of one
// part, and otherwise the text before the last outer dot. In "a|0|.b|0|" that dot is at position
// 4, so the parent is "a|0|".
static PyObject *FindParentScopeName(PyObject *scope_name) {
  Py_ssize_t n = Len(scope_name);
  if (n < 0) return nullptr;
  if (n == 0) Py_RETURN_NONE;
  if (PyUnicode_CheckExact(scope_name) && PyUnicode_IS_COMPACT_ASCII(scope_name)) {
    // An ASCII str is its own UTF-8: scanned in place, its offsets are
    // character offsets.
    // Without quotes or brackets (nearly every name) nothing nests: the last
    // dot outside them is the last dot. A NUL takes the scan below, which
    // refuses it while assertions are on.
    const char *p = static_cast<const char *>(PyUnicode_DATA(scope_name));
    Py_ssize_t last = -1;
    bool nests = false;
    // The loop stops at the first character that could nest, so `last` is final only when `nests`
    // stays false; otherwise the value gathered so far is thrown away and the full scan decides.
    for (Py_ssize_t i = 0; i < n && !nests; i++) {
      const char c = p[i];
      if (c == '.') last = i;
      nests = c == '\'' || c == '"' || c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '}' ||
              c == '\0';
    }
    static PyObject *dot = nullptr;
    // Made on first need and held for the life of the process, so it is never released on the way
    // out.
    if (nests && !dot && !(dot = PyBytes_FromStringAndSize(".", 1))) return nullptr;
    if (nests) last = LastScanOnce(p, n, dot, 0, n);
    // -2 means an exception is set, while any other negative value means there is no outer dot.
    // The error must be tested first, or it would be returned as an empty parent.
    if (last == -2) return nullptr;
    if (last < 0) return EmptyStr();
    return PyUnicode_Substring(scope_name, 0, last);
  }
  PyObject *b = tk::AsUtf8(scope_name);
  if (!b) return nullptr;
  if (!PyBytes_Check(b)) {
    Py_DECREF(b);
    return ExpectedType("bytes", scope_name);
  }
  PyObject *dot = PyBytes_FromStringAndSize(".", 1);
  if (!dot) {
    Py_DECREF(b);
    return nullptr;
  }
  // The last dot outside brackets and strings, found in one pass.
  NonNestedFindOpt opt{3, 0, -1, 1};
  // The offset found counts bytes of the UTF-8 text, so the parent below is cut from the bytes `b`
  // and not from the str, where the same number could fall at another character.
  Py_ssize_t last = NonNestedFindBytes(b, dot, 0, &opt);
  Py_DECREF(dot);
  PyObject *r = nullptr;
  if (last == -2)
    r = nullptr;
  else if (last < 0)
    r = EmptyStr();
  else
    r = tk::AsStr(b, 0, last);
  Py_DECREF(b);
  return r;
}

// Parents of names asked for before. A name lookup walks from a scope out
// through every enclosing one, each step asking for the parent of the name
// the step before gave: with the answers kept, a step is one dictionary
// look-up instead of a scan and a copy of the whole name, so a lookup from
// deep inside many nested scopes no longer costs the square of the depth.
// Each name is kept as one object, and an answer is that object: the next
// step finds it by identity (a str keeps its hash), with no comparison of
// the texts. Exact str names and answers only, and only names long enough
// for the scan to cost more than the look-up (the few steps of a walk below
// that length scan short names); both tables are emptied when they grow
// past their bounds.
static PyObject *gKnownParents = nullptr;  // name -> parent
// The keys and values of gKnownParents are objects taken from this table, which is why the two are
// created together and emptied together.
static PyObject *gKnownNames = nullptr;    // name -> the same name: the object kept for it
// Grows when KnownName hands back the very object it was given and returns to zero when the tables
// are emptied. It is an upper bound on the characters held, and that is all the limit in
// RememberParent needs.
static Py_ssize_t gKnownNamesChars = 0;
static constexpr Py_ssize_t kKnownNamesMinChars = 128;
// At most 65536 names and 33554432 characters are held; whichever limit would be passed first
// empties the tables.
static constexpr Py_ssize_t kKnownNamesMax = Py_ssize_t(1) << 16;
static constexpr Py_ssize_t kKnownNamesMaxChars = Py_ssize_t(1) << 25;

// The object kept for `name` (borrowed), keeping `name` when there is none;
// nullptr with an exception set.
static PyObject *KnownName(PyObject *name) {
  // PyDict_SetDefault returns a borrowed reference: the object stored earlier for an equal text,
  // or `name` itself when it has just been stored. The caller must take its own reference before
  // passing it on.
  PyObject *kept = PyDict_SetDefault(gKnownNames, name, name);
  if (kept == name) gKnownNamesChars += PyUnicode_GET_LENGTH(name);
  return kept;
}

// The parent to return for `name`, kept for the next call: the kept object
// of that text. Steals `parent`.
static PyObject *RememberParent(PyObject *name, PyObject *parent) {
  // A name of more than 2097152 characters, a sixteenth of the whole budget, is not kept, so a few
  // huge names can't push everything else out. The parent then goes back with the reference that
  // came in.
  if (PyUnicode_GET_LENGTH(name) > kKnownNamesMaxChars / 16) return parent;
  if (!gKnownParents) {
    gKnownParents = PyDict_New();
    // Either both tables exist or neither does. ParentScopeName tests only gKnownParents, so that
    // pointer must not stay set when the second table could not be made.
    gKnownNames = gKnownParents ? PyDict_New() : nullptr;
    if (!gKnownNames) {
      Py_CLEAR(gKnownParents);
      PyErr_Clear();  // nothing kept: the next call finds the parent again
      return parent;
    }
  }
  // The 2 stands for the parent and the name, both of which may be new. Room is tested before
  // anything is added, so the pair about to be stored is not swept away by its own insertion.
  if (PyDict_GET_SIZE(gKnownNames) + 2 > kKnownNamesMax ||
      gKnownNamesChars + PyUnicode_GET_LENGTH(name) + PyUnicode_GET_LENGTH(parent) > kKnownNamesMaxChars) {
    // Clearing both at once keeps every answer in gKnownParents the same object as the one in
    // gKnownNames, which lets the next step of a walk find it by identity.
    PyDict_Clear(gKnownParents);
    PyDict_Clear(gKnownNames);
    gKnownNamesChars = 0;
  }
  // The parent is kept before the name, so the answer returned is the object the next step will
  // use as its key. Both results are borrowed from gKnownNames.
  PyObject *kept_parent = KnownName(parent);
  PyObject *kept_name = kept_parent ? KnownName(name) : nullptr;
  if (!kept_name || PyDict_SetItem(gKnownParents, kept_name, kept_parent) < 0) {
    // Failing to store costs only speed. The parent is already correct, so the error is dropped
    // and the caller's own object is returned.
    PyErr_Clear();
    return parent;
  }
  // The new reference is taken before the old one is released, because `kept_parent` and `parent`
  // may be the same object.
  Py_INCREF(kept_parent);
  Py_DECREF(parent);
  return kept_parent;
}

// Tries the table, then FindParentScopeName, and stores the answer only for exact str names of 128
// or more characters. Shorter names, subclasses and other types are worked out anew on each call.
PyObject *ParentScopeName(PyObject *scope_name, int) {
  // The order of the tests matters: the type is checked before the str macros are used, and
  // readiness before the length is read.
  const bool plain = PyUnicode_CheckExact(scope_name) && PyUnicode_IS_READY(scope_name) &&
                     PyUnicode_GET_LENGTH(scope_name) >= kKnownNamesMinChars;
  if (plain && gKnownParents) {
    PyObject *known = PyDict_GetItemWithError(gKnownParents, scope_name);
    // The dictionary lends its value, so a reference of its own must be made for the caller.
    if (known) return NewRef(known);
    // A null result can mean a missing key or a failure, and only the exception tells them apart;
    // a miss goes on to the scan.
    if (PyErr_Occurred()) return nullptr;
  }
  PyObject *r = FindParentScopeName(scope_name);
  // A name with a NUL in it is not kept: whether it is refused depends on
  // the assertion mode of the moment.
  if (r && plain && PyUnicode_CheckExact(r)) {
    // The search gives a position, -1 for no NUL or -2 for an error. Only -1 lets the pair be
    // stored. The error is cleared because `r` is a valid answer whatever the search did.
    Py_ssize_t nul = PyUnicode_FindChar(scope_name, 0, 0, PyUnicode_GET_LENGTH(scope_name), 1);
    if (nul == -1)
      r = RememberParent(scope_name, r);
    else if (nul == -2)
      PyErr_Clear();
  }
  return r;
}

// The dots that separate parts are found by Split, so a dot inside brackets or quotes stays within
// its part: "a.f[x.y]" has the parts "a" and "f[x.y]". Items that aren't exact str are converted,
// so callers may use the str macros on each part.
PyObject *SplitScopeNames(PyObject *scope_name, int) {
  PyObject *parts = Split(scope_name, S("."));
  if (!parts) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts); i++) {
    PyObject *item = PyList_GET_ITEM(parts, i);
    if (PyUnicode_CheckExact(item)) continue;
    PyObject *s = tk::AsStr(item);
    if (!s) {
      Py_DECREF(parts);
      return nullptr;
    }
    // PyList_SetItem takes over the reference to `s` and releases the item it replaces, so neither
    // needs a release here.
    PyList_SetItem(parts, i, s);
  }
  return parts;
}

PyObject *LeafScopeName(PyObject *scope_name, int) {
  Py_ssize_t n = Len(scope_name);
  if (n < 0) return nullptr;
  if (n == 0) return EmptyStr();
  PyObject *parts = SplitScopeNames(scope_name, 0);
  if (!parts) return nullptr;
  Py_ssize_t k = PyList_GET_SIZE(parts);
  // The list only lends its items, so the leaf gets its own reference before the list is released.
  // An empty list gives the empty str.
  PyObject *r = k ? NewRef(PyList_GET_ITEM(parts, k - 1)) : EmptyStr();
  Py_DECREF(parts);
  return r;
}

// Splits once for both answers. "a.b.c" gives ("a.b", "c"), "a" gives ("", "a") and the empty name
// gives (None, ""), the same distinction between None and "" that ParentScopeName makes.
PyObject *ParentAndLeafScopeNames(PyObject *scope_name, int) {
  Py_ssize_t n = Len(scope_name);
  if (n < 0) return nullptr;
  if (n == 0) {
    PyObject *e = EmptyStr();
    // "N" hands the reference to `e` over to the tuple, while "O" makes the tuple take its own
    // reference to None.
    return e ? Py_BuildValue("(ON)", Py_None, e) : nullptr;
  }
  PyObject *parts = SplitScopeNames(scope_name, 0);
  if (!parts) return nullptr;
  Py_ssize_t k = PyList_GET_SIZE(parts);
  PyObject *leaf = k ? NewRef(PyList_GET_ITEM(parts, k - 1)) : EmptyStr();
  // Stays null both when there is no parent to join and when the slice fails, so `k` is tested
  // again below to tell the two apart.
  PyObject *head = k > 1 ? PyList_GetSlice(parts, 0, k - 1) : nullptr;
  PyObject *parent = nullptr;
  if (k > 1) {
    if (head) parent = PyUnicode_Join(S("."), head);
    Py_XDECREF(head);
  } else {
    parent = EmptyStr();
  }
  Py_DECREF(parts);
  if (!parent || !leaf) {
    Py_XDECREF(parent);
    Py_XDECREF(leaf);
    return nullptr;
  }
  // Both references pass to the tuple, so nothing may be released after this line.
  return Py_BuildValue("(NN)", parent, leaf);
}

// Walks the tokens and checks that each begins exactly where the part before it ended.
// "f|12|[int]" passes: the name ends at 1, the number spans 2 to 4, the second bar is at 4 and the
// bracket at 5. Returns 1, 0, or -2 with an exception.
int IsSingleScopeName(PyObject *s, int) {
  PyObject *b = tk::AsUtf8(s);
  if (!b) return -2;
  CStringTokenizer *tok = NewTokenizer(b);
  Py_DECREF(b);
  if (!tok) return -2;
  bool in_index = false, index_closed = false, in_subscript = false, subscript_closed = false;
  Py_ssize_t name_end = 0, number_end = 0;
  // -1 means undecided. A token in the wrong place sets 0 and leaves the loop, a tokenizer failure
  // sets -2, and only an undecided walk reaches the tests for closed suffixes at the end.
  int result = -1;
  for (int i = 0; !tok->fDone; i++) {
    int id = tok->fTokenID;
    Py_ssize_t st = tok->fStartPos, en = tok->fEndPos;
    if (i == 0) {
      if (id != quickreach::kTokenId_NAME) {
        result = 0;
        break;
      }
      name_end = en;
    } else if (i == 1) {
      // Comparing offsets refuses blanks, which the tokenizer would otherwise skip: in "f |0|" the
      // bar starts at 2 but the name ends at 1.
      if (st != name_end || (id != quickreach::kTokenId_LSQB && id != quickreach::kTokenId_VBAR)) {
        result = 0;
        break;
      }
      if (id == quickreach::kTokenId_VBAR)
        in_index = true;
      else
        in_subscript = true;
    } else if (in_index && i == 2) {
      // The kind of token is not enough, since a number can be written in other ways; each
      // character must be a decimal digit, so "f|0x1|" is refused.
      bool digits = id == quickreach::kTokenId_NUMBER && en > st;
      for (Py_ssize_t k = st; digits && k < en; k++) {
        char c = tok->_fSrcBuffer.start[k];
        digits = c >= '0' && c <= '9';
      }
      if (st != name_end + 1 || !digits) {
        result = 0;
        break;
      }
      number_end = en;
    } else if (in_index && i == 3) {
      if (st != number_end || id != quickreach::kTokenId_VBAR) {
        result = 0;
        break;
      }
      index_closed = true;
    } else if (in_index && i == 4) {
      // The closing bar takes one character after the number, so a bracket must start at
      // number_end + 1. Nothing but a subscript may follow the index here.
      if (st != number_end + 1 || id != quickreach::kTokenId_LSQB) {
        result = 0;
        break;
      }
      in_subscript = true;
    } else {
      // The depth before the token tells where it stands. Inside the subscript it is at least 1,
      // and the bracket that closes the subscript still sees 1. A token that sees 0 comes after
      // that bracket, so "f[a][b]" and "f[a]:" are refused.
      int depth = tok->fPriorNestingCount;
      if (!in_subscript || depth == 0) {
        result = 0;
        break;
      }
      if (depth == 1 && id == quickreach::kTokenId_RSQB) subscript_closed = true;
    }
    if (TokNext(tok) < 0) {
      result = -2;
      break;
    }
  }
  Py_DECREF(reinterpret_cast<PyObject *>(tok));
  if (result != -1) return result;
  // The text may end too early without any token being wrong, so an index without its second bar,
  // as in "f|0", and a subscript left open, as in "f[a", are caught here.
  if (in_index && !index_closed) return 0;
  if (in_subscript) return subscript_closed;
  return 1;
}

// Accepts two spellings, a colon at the end as in "a.C:" and ":i" at the start as in ":iC". The
// whole text is tested, not its last part, so a caller that wants to know about one part must pass
// that part alone.
int IsInstanceScope(PyObject *scope_name, int) {
  if (scope_name == Py_None) {
    NoneHasNoAttr("endswith");
    return -2;
  }
  // Looking at single bytes is enough for any UTF-8 text, because ':' and 'i' are ASCII and such
  // bytes never occur inside a longer character.
  auto test = [](const char *d, Py_ssize_t n) -> int {
    return (n >= 1 && d[n - 1] == ':') || (n >= 2 && d[0] == ':' && d[1] == 'i');
  };
  // An ASCII str is its own UTF-8: read in place.
  if (PyUnicode_CheckExact(scope_name) && PyUnicode_IS_COMPACT_ASCII(scope_name))
    return test(static_cast<const char *>(PyUnicode_DATA(scope_name)), PyUnicode_GET_LENGTH(scope_name));
  PyObject *b = tk::AsUtf8(scope_name);
  if (!b) return -2;
  int r = test(PyBytes_AS_STRING(b), PyBytes_GET_SIZE(b));
  Py_DECREF(b);
  return r;
}

// Builds the trailing form only: "C" becomes "C:". A name in the ":i" form that goes through
// GetClassForInstanceName and back here therefore ends up in the trailing form.
PyObject *GetInstanceNameForClass(PyObject *cls_name, int) {
  PyObject *s = tk::AsStr(cls_name);
  if (!s) return nullptr;
  PyObject *r = PyNumber_Add(s, S(":"));
  Py_DECREF(s);
  return r;
}

// Takes ":i" off the front or else the last character off the end: ":iC" and "C:" both give "C".
// The last character is not examined, so ask IsInstanceScope first, as EnsureScopeNameIndicies
// does.
PyObject *GetClassForInstanceName(PyObject *inst_name, int) {
  PyObject *s = tk::AsStr(inst_name);
  if (!s) return nullptr;
  if (NeedStr(s, "startswith") < 0) {
    Py_DECREF(s);
    return nullptr;
  }
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  PyObject *r;
  if (StrStartsWith(s, ":i"))
    r = PyUnicode_Substring(s, 2, n);
  else
    r = PyUnicode_Substring(s, 0, n > 0 ? n - 1 : 0);
  Py_DECREF(s);
  return r;
}

// "__x" is private and "__x__" is not. The length test covers names made of underscores alone:
// "__", "___" and "____" begin and end with the same pair but have fewer than 5 characters, so
// they count as private.
int IsPrivateName(PyObject *name, int) {
  PyObject *s = tk::AsStr(name);
  if (!s) return -2;
  if (NeedStr(s, "startswith") < 0) {
    Py_DECREF(s);
    return -2;
  }
  int r;
  if (!StrStartsWith(s, "__"))
    r = 0;
  else if (StrEndsWith(s, "__"))
    r = PyUnicode_GET_LENGTH(s) < 5;
  else
    r = 1;
  Py_DECREF(s);
  return r;
}

// True for one underscore followed by something else, read from `start_pos`: in "a._b" with
// position 2 the two characters are '_' and 'b'. "_" alone is too short and "__b" has a second
// underscore, so both give 0.
int IsSemiPrivateName(PyObject *name, int, IsSemiPrivateNameOpt *opt) {
  // The position counts only when `n` says that the option was given; otherwise the name is read
  // from its start.
  Py_ssize_t start_pos = (opt && opt->n > 0) ? opt->start_pos : 0;
  Py_ssize_t n = Len(name);
  if (n < 0) return -2;
  if (start_pos > n - 2) return 0;  // len(name) - start_pos < 2, without overflow
  Py_ssize_t c0 = textkit::OrdAt(name, start_pos);
  if (c0 < 0) return -2;
  if (c0 != '_') return 0;
  Py_ssize_t c1 = textkit::OrdAt(name, start_pos + 1);
  if (c1 < 0) return -2;
  return c1 != '_';
}

// ---------------------------------------------------------------------------
// Index and subscript suffixes

// The integer of an index text, or fail_value (new reference).
static PyObject *AsInt(PyObject *digits, PyObject *fail_value) {
  if (digits == Py_None) return NoneHasNoLen();
  PyObject *b = tk::AsUtf8(digits);
  if (!b) return nullptr;
  // A single byte is answered without the general conversion. That includes refusal: one byte that
  // is no digit goes straight to fail_value.
  if (PyBytes_GET_SIZE(b) == 1) {
    char c = PyBytes_AS_STRING(b)[0];
    Py_DECREF(b);
    if (c >= '0' && c <= '9') return PyLong_FromLong(c - '0');
    return NewRef(fail_value);
  }
  // This takes what int() takes from bytes, so a sign, surrounding blanks and single underscores
  // between digits are accepted, as in "1_0" for 10. An empty text fails and gives fail_value.
  PyObject *v = PyNumber_Long(b);
  Py_DECREF(b);
  if (!v) {
    // Every failure of the conversion becomes fail_value, so the caller sees an exception only
    // when `digits` was None or could not be turned into UTF-8.
    PyErr_Clear();
    return NewRef(fail_value);
  }
  return v;
}

static int PrintInvalidName(PyObject *scope_name) {
  PyObject *text = PyObject_Format(scope_name, nullptr);
  if (!text) return -1;
  PyObject *line = PyUnicode_FromFormat("Invalid name passed to SplitScopeNameFromSuffixes: %U", text);
  Py_DECREF(text);
  if (!line) return -1;
  // The function is looked up at each call, so a replaced builtin print receives the message. The
  // reference is borrowed and isn't released.
  PyObject *print = PyDict_GetItemString(PyEval_GetBuiltins(), "print");
  PyObject *r = print ? PyObject_CallOneArg(print, line) : nullptr;
  Py_DECREF(line);
  if (!r) {
    // A missing print leaves no exception behind, but -1 promises one, so it is set here.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "builtin print is missing");
    return -1;
  }
  Py_DECREF(r);
  return 0;
}

// The split of a scope name part of the usual form "<name>|<digits>|" (an
// exact ASCII str, up to 18 digits): the same (name, index, None) as the
// general path below, read in place without the texts it cuts out.
// Null without an exception when the name has another form.
static PyObject *SplitPlainIndexedName(PyObject *scope_name) {
  if (!PyUnicode_CheckExact(scope_name) || !PyUnicode_IS_COMPACT_ASCII(scope_name)) return nullptr;
  const char *p = static_cast<const char *>(PyUnicode_DATA(scope_name));
  const Py_ssize_t n = PyUnicode_GET_LENGTH(scope_name);
  if (n < 3 || p[n - 1] != '|') return nullptr;
  Py_ssize_t q = n - 2;
  long long v = 0;
  while (q >= 0 && p[q] >= '0' && p[q] <= '9') q--;
  const Py_ssize_t nd = n - 2 - q;
  // Eighteen digits reach at most 999999999999999999, which fits a signed 64-bit number, so the
  // sum below can't overflow. Longer indices are left to the general path, which has no such
  // limit.
  if (q < 0 || p[q] != '|' || nd < 1 || nd > 18) return nullptr;
  for (Py_ssize_t k = q + 1; k < n - 1; k++) v = v * 10 + (p[k] - '0');
  PyObject *index = PyLong_FromLongLong(v);
  if (!index) return nullptr;
  // The interned name: the same few names come again and again, so the last
  // interned str of each slot of a table by the name's characters is kept
  // (a held interned str is the one the interpreter's table gives for its
  // text) and a name found there is neither cut out nor hashed again.
  constexpr unsigned kBits = 10;
  static PyObject *kept[1u << kBits];
  // The reference to the slot is used again further down, where a newly interned name replaces the
  // old one.
  PyObject *&slot = kept[tvb::memo::TextHash(p, q) >> (32 - kBits)];
  PyObject *name;
  // Only compact ASCII names are put in a slot, so its data is one byte per character and can be
  // compared directly with the ASCII text at `p`.
  if (slot && PyUnicode_GET_LENGTH(slot) == q && memcmp(PyUnicode_DATA(slot), p, static_cast<size_t>(q)) == 0) {
    name = Py_NewRef(slot);
  } else {
    name = PyUnicode_Substring(scope_name, 0, q);
    if (!name) {
      Py_DECREF(index);
      return nullptr;
    }
    PyUnicode_InternInPlace(&name);  // as sys.intern does for an exact str
    // The slot is filled only when these conditions hold after interning, because the comparison
    // above relies on the storage form. A name that fails them is still returned, just not kept.
    if (PyUnicode_CheckExact(name) && PyUnicode_IS_COMPACT_ASCII(name) && PyUnicode_CHECK_INTERNED(name))
      Py_XSETREF(slot, Py_NewRef(name));
  }
  PyObject *result = PyTuple_Pack(3, name, index, Py_None);
  Py_DECREF(name);
  Py_DECREF(index);
  return result;
}

// Peels the suffixes from the right: colon, subscripts, then index. For "C|2|[int]:" the colon
// comes off, then "[int]", then the index 2, and the colon goes back on the name, giving ("C:", 2,
// "[int]").
PyObject *SplitScopeNameFromSuffixes(PyObject *scope_name, int) {
  if (PyObject *quick = SplitPlainIndexedName(scope_name)) return quick;
  // A null from the quick path means either another form or a failure, so the exception has to be
  // tested before the general path starts.
  if (PyErr_Occurred()) return nullptr;
  PyObject *s = tk::AsStr(scope_name);
  if (!s) return nullptr;
  if (NeedStr(s, "endswith") < 0) {
    Py_DECREF(s);
    return nullptr;
  }
  const char *suffix = "";
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  // The colon stands last and would hide the ']' or '|' that the next steps look for, so it is set
  // aside first.
  if (n > 0 && PyUnicode_READ_CHAR(s, n - 1) == ':') {
    suffix = ":";
    n--;
  }
  // Declared before the first jump to `done` and null until set, so that exit can release whatever
  // exists at any point.
  PyObject *subscripts = nullptr;
  PyObject *index = nullptr;
  PyObject *name = nullptr;
  PyObject *result = nullptr;
  Py_SETREF(s, PyUnicode_Substring(s, 0, n));
  if (!s) return nullptr;
  if (n > 0 && PyUnicode_READ_CHAR(s, n - 1) == ']') {
    // Only the last part is searched for '[', so subscripts of earlier parts stay in the name. In
    // "a[x].b[p.q]" the last part is "b[p.q]" and the subscripts are "[p.q]".
    PyObject *parts = Split(s, S("."));
    if (!parts) goto done;
    Py_ssize_t k = PyList_GET_SIZE(parts);
    PyObject *leaf = k ? tk::AsStr(PyList_GET_ITEM(parts, k - 1)) : EmptyStr();
    Py_DECREF(parts);
    if (!leaf) goto done;
    // The first '[' is taken, so subscripts that follow one another stay together as one text:
    // "f[a][b]" gives "[a][b]".
    Py_ssize_t q = PyUnicode_FindChar(leaf, '[', 0, PyUnicode_GET_LENGTH(leaf), 1);
    if (q >= 0) {
      subscripts = PyUnicode_Substring(leaf, q, PyUnicode_GET_LENGTH(leaf));
      if (!subscripts) {
        Py_DECREF(leaf);
        goto done;
      }
      // The subscripts are the tail of `s`, so taking their length from `n` leaves `n` at the end
      // of the name and index. `n` and `s` must change together because later steps read `s` at n
      // - 1.
      n -= PyUnicode_GET_LENGTH(subscripts);
      Py_SETREF(s, PyUnicode_Substring(s, 0, n));
    }
    Py_DECREF(leaf);
    if (!s) goto done;
  }
  if (n > 0 && PyUnicode_READ_CHAR(s, n - 1) == '|') {
    Py_ssize_t q = PyUnicode_FindChar(s, '|', 0, n - 1, -1);
    // A dot between the two bars means that the first belongs to an earlier part. In "a|0|.b|" the
    // nearest bar is at 3 and a dot follows at 4, so no index is cut and the whole text stays the
    // name.
    if (q >= 0 && PyUnicode_FindChar(s, '.', q, n, 1) < 0) {
      PyObject *t = PyUnicode_Substring(s, q + 1, n - 1);
      if (!t) goto done;
      if (PyUnicode_GET_LENGTH(t) == 1 && Py_UNICODE_ISDIGIT(PyUnicode_READ_CHAR(t, 0))) {
        index = PyLong_FromLong(static_cast<long>(PyUnicode_READ_CHAR(t, 0)) - 48);
      } else {
        index = AsInt(t, Py_None);
        // Text between the bars that is no number is reported and not refused: the index becomes 0
        // and the name is still cut before the bars. Only a failure to print turns this into an
        // exception.
        if (index == Py_None) {
          Py_SETREF(index, PyLong_FromLong(0));
          if (index && PrintInvalidName(scope_name) < 0) Py_CLEAR(index);
        }
      }
      Py_DECREF(t);
      if (!index) goto done;
      name = PyUnicode_Substring(s, 0, q);
      if (!name) goto done;
    }
  }
  // Without an index suffix the index is 0, so "f" and "f|0|" give the same result. A caller that
  // must tell them apart has to look for the bar, as LeafScopeNameHasIndex does.
  if (!index) {
    index = PyLong_FromLong(0);
    if (!index) goto done;
    name = NewRef(s);
  }
  if (*suffix) {
    Py_SETREF(name, PyUnicode_FromFormat("%U%s", name, suffix));
    if (!name) goto done;
  }
  // The name is interned here as on the quick path, so both ways of splitting give interned names.
  Py_SETREF(name, tk::Intern(name));
  if (!name) goto done;
  result = PyTuple_Pack(3, name, index, subscripts ? subscripts : Py_None);
done:
  Py_XDECREF(s);
  Py_XDECREF(subscripts);
  Py_XDECREF(index);
  Py_XDECREF(name);
  return result;
}

// Quotes and brackets: a text holding one takes the full non-nested split.
static inline bool NeedsNestedSplit(unsigned char c) {
  return c == '\'' || c == '"' || c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '}';
}

// For an ASCII str without quotes or brackets the non-nested split is the
// plain split at "." (an empty part after a last "." is no part): the answer
// is whether the last part holds "|". 0 or 1, or -1 when the text needs the
// full split.
static int PlainLeafHasIndex(PyObject *s) {
  if (!PyUnicode_CheckExact(s) || !PyUnicode_IS_ASCII(s)) return -1;
  const unsigned char *p = PyUnicode_1BYTE_DATA(s);
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  int cur = 0, prev = 0;  // "|" in the current part, in the one before
  for (Py_ssize_t i = 0; i < n; i++) {
    unsigned char c = p[i];
    if (NeedsNestedSplit(c)) return -1;
    if (c == '.') {
      prev = cur;
      cur = 0;
    } else if (c == '|') {
      cur = 1;
    }
  }
  // After a final dot the current part is empty and doesn't count, so "a.b|0|." is answered from
  // the flag of "b|0|".
  return n > 0 && p[n - 1] == '.' ? prev : cur;
}

// Whether the last part of `scope_name` has "|" outside brackets and literals.
static int LeafScopeNameHasIndex(PyObject *scope_name) {
  int plain = PlainLeafHasIndex(scope_name);
  if (plain >= 0) return plain;
  PyObject *leaf = LeafScopeName(scope_name, 0);
  if (!leaf) return -2;
  PyObject *bar = PyBytes_FromStringAndSize("|", 1);
  if (!bar) {
    Py_DECREF(leaf);
    return -2;
  }
  // The search passes over brackets, so a bar inside a subscript, as in "f[a|b]", is not taken for
  // an index.
  Py_ssize_t p = Find(leaf, bar, 0, -1);
  Py_DECREF(bar);
  Py_DECREF(leaf);
  if (p == -2) return -2;
  return p >= 0;
}

// Declared ahead of its definition because the function below compares against its address.
TV_FAST(Py_LeafScopeNameHasIndex);

// Goes through the module attribute so that a replacement set on the module is used. Returns 1 or
// 0, or -1 with an exception, unlike the -2 of the native tests.
int ModuleLeafScopeNameHasIndex(PyObject *s) {
  PyObject *fn = ModuleAttr("LeafScopeNameHasIndex");
  if (!fn) return -1;
  // Compares the C function behind the attribute with this module's own. When they match, the
  // native test gives the same answer without packing arguments or making a result object.
  if (PyCFunction_Check(fn) && PyCFunction_GET_FUNCTION(fn) == tvb::Fast<&Py_LeafScopeNameHasIndex>()) {
    // The module's own function: its test, without the call.
    Py_DECREF(fn);
    int r = LeafScopeNameHasIndex(s);
    if (r < 0) return PyErr_Occurred() ? -1 : 1;
    return r;
  }
  PyObject *args[1] = {s};
  PyObject *r = PyObject_Vectorcall(fn, args, 1, nullptr);
  Py_DECREF(fn);
  if (!r) return -1;
  int t = PyObject_IsTrue(r);
  Py_DECREF(r);
  return t;
}

// Truth of the module's LeafScopeNameHasIndex (looked up by name) on s.
static int ModuleLeafHasIndex(PyObject *s) {
  // Changes the failure value from -1 to the -2 that the other tests here use.
  int t = ModuleLeafScopeNameHasIndex(s);
  return t < 0 ? -2 : t;
}

// Builds the name as base, index, subscripts and colon, in that order. ("a.C:", 2, "[int]")
// becomes "a.C", then "a.C|2|", then "a|0|.C|2|" once the outer parts are indexed, and finally
// "a|0|.C|2|[int]:".
PyObject *AppendScopeSuffixes(PyObject *scope_name, PyObject *index, PyObject *subscripts, int) {
  PyObject *s = tk::AsStr(scope_name);
  if (!s) return nullptr;
  PyObject *subs = tk::AsStr(subscripts);
  PyObject *t = nullptr;
  PyObject *r = nullptr;
  const char *suffix = "";
  if (!subs) goto done;
  // While assertions are on, a name whose last part already has an index is refused, with the name
  // as the value of the exception. Otherwise a second index would be put after the first.
  if (AssertOn()) {
    int has = ModuleLeafHasIndex(s);
    if (has < 0) goto done;
    if (has) {
      PyErr_SetObject(PyExc_AssertionError, s);
      goto done;
    }
  }
  if (NeedStr(s, "endswith") < 0) goto done;
  // The empty name has no part that could take an index, so it stays empty and the index and
  // subscripts are dropped.
  if (PyUnicode_GET_LENGTH(s) == 0) {
    r = EmptyStr();
    goto done;
  }
  if (StrEndsWith(s, ":")) {
    suffix = ":";
    // The colon must end up behind the index and the subscripts, so it is removed here and added
    // in the last format.
    Py_SETREF(s, PyUnicode_Substring(s, 0, PyUnicode_GET_LENGTH(s) - 1));
    if (!s) goto done;
  }
  t = PyUnicode_Check(index) ? NewRef(index) : PyObject_Str(index);
  if (!t) goto done;
  Py_SETREF(s, PyUnicode_FromFormat("%U|%U|", s, t));
  if (!s) goto done;
  // EnsureScopeNameIndicies calls this function for parts without an index. The two don't call
  // each other forever: that call passes a single part, which has its bars by the time it gets
  // here, so it comes back unchanged.
  Py_SETREF(s, EnsureScopeNameIndicies(s, 0));
  if (!s) goto done;
  if (subs == Py_None) {
    r = PyUnicode_FromFormat("%U%s", s, suffix);
  } else {
    if (!PyUnicode_Check(subs)) {
      ExpectedType("unicode", subs);
      goto done;
    }
    r = PyUnicode_FromFormat("%U%U%s", s, subs, suffix);
    if (r) Py_SETREF(r, tk::Intern(r));
  }
done:
  Py_XDECREF(s);
  Py_XDECREF(subs);
  Py_XDECREF(t);
  return r;
}

// Differs from AppendScopeSuffixes in that the last part may already have subscripts; the index
// goes in front of them. ("a.f[int]", 1) gives the leaf "f|1|[int]" and, after the outer part is
// indexed, "a|0|.f|1|[int]".
static PyObject *AppendScopeIndex(PyObject *scope_name, PyObject *index) {
  if (AssertOn()) {
    int has = ModuleLeafHasIndex(scope_name);
    if (has < 0) return nullptr;
    if (has) {
      tvb::RaiseAssertion();
      return nullptr;
    }
  }
  if (IsEmptyStr(scope_name)) return EmptyStr();
  PyObject *pl = ParentAndLeafScopeNames(scope_name, 0);
  if (!pl) return nullptr;
  PyObject *parent = PyTuple_GET_ITEM(pl, 0);
  // The tuple is released at the end, but `leaf` is replaced several times on the way, so it needs
  // a reference of its own; `parent` is only borrowed and must not be used after that release.
  PyObject *leaf = NewRef(PyTuple_GET_ITEM(pl, 1));
  PyObject *t = nullptr, *joined = nullptr, *r = nullptr;
  const char *suffix = "";
  Py_ssize_t p;
  if (StrEndsWith(leaf, ":")) {
    suffix = ":";
    Py_SETREF(leaf, PyUnicode_Substring(leaf, 0, PyUnicode_GET_LENGTH(leaf) - 1));
    if (!leaf) goto done;
  }
  t = PyObject_Str(index);
  if (!t) goto done;
  p = Find(leaf, S("["), 0, -1);
  if (p == -2) goto done;
  if (p == -1) {
    // Without subscripts the index goes at the end, before the colon that was set aside: "C:" with
    // index 2 becomes "C|2|:".
    Py_SETREF(leaf, PyUnicode_FromFormat("%U|%U|%s", leaf, t, suffix));
  } else {
    PyObject *head = PyUnicode_Substring(leaf, 0, p);
    PyObject *tail = head ? PyUnicode_Substring(leaf, p, PyUnicode_GET_LENGTH(leaf)) : nullptr;
    // Each step runs only if the one before it worked, so `nl` is null after any failure and the
    // test after this block catches them all.
    PyObject *nl = tail ? PyUnicode_FromFormat("%U|%U|%U%s", head, t, tail, suffix) : nullptr;
    Py_XDECREF(head);
    Py_XDECREF(tail);
    Py_SETREF(leaf, nl);
  }
  if (!leaf) goto done;
  joined = JoinTwoScopeNames(parent, leaf, 0);
  if (!joined) goto done;
  r = EnsureScopeNameIndicies(joined, 0);
done:
  Py_DECREF(pl);
  Py_XDECREF(leaf);
  Py_XDECREF(t);
  Py_XDECREF(joined);
  return r;
}

// Puts the specialized class in place of the same class at the start of the scope name. With
// "C|0|.m|0|" and "C|0|[int]", the text before the bracket has 4 characters and matches, so the
// result is "C|0|[int]" plus ".m|0|".
PyObject *SpecializeScopeName(PyObject *scope_name, PyObject *specialized_cls_name, int) {
  // While assertions are on, the class name must contain '[' and the last part of the scope name
  // must not have subscripts already.
  if (AssertOn()) {
    if (specialized_cls_name == Py_None) {
      tvb::RaiseAssertion();
      return nullptr;
    }
    int has = PySequence_Contains(specialized_cls_name, S("["));
    if (has < 0) return nullptr;
    if (!has) {
      tvb::RaiseAssertion();
      return nullptr;
    }
    PyObject *split = SplitScopeNameFromSuffixes(scope_name, 0);
    if (!split) return nullptr;
    bool subs = PyTuple_GET_ITEM(split, 2) != Py_None;
    Py_DECREF(split);
    if (subs) {
      tvb::RaiseAssertion();
      return nullptr;
    }
  }
  Py_ssize_t p = Find(specialized_cls_name, S("["), 0, -1);
  if (p == -2) return nullptr;
  // Without a bracket there is nothing to specialize, and a scope name that doesn't start with the
  // class text is not inside it; both return the scope name object unchanged.
  if (p == -1) return NewRef(scope_name);
  if (!PyUnicode_Check(scope_name)) return ExpectedType("unicode", scope_name);
  if (!PyUnicode_Check(specialized_cls_name)) return ExpectedType("unicode", specialized_cls_name);
  PyObject *prefix = PyUnicode_Substring(specialized_cls_name, 0, p);
  if (!prefix) return nullptr;
  // The direction -1 asks for a match at the start; a result below zero is an error and not a
  // mismatch.
  Py_ssize_t m = PyUnicode_Tailmatch(scope_name, prefix, 0, PY_SSIZE_T_MAX, -1);
  Py_DECREF(prefix);
  if (m < 0) return nullptr;
  if (!m) return NewRef(scope_name);
  Py_ssize_t n = PyUnicode_GET_LENGTH(scope_name);
  // The scope is the class itself, so the specialized name is the whole answer and nothing needs
  // joining.
  if (n == p) return NewRef(specialized_cls_name);
  PyObject *tail = PyUnicode_Substring(scope_name, p, n);
  if (!tail) return nullptr;
  PyObject *r = PyUnicode_Concat(specialized_cls_name, tail);
  Py_DECREF(tail);
  return r;
}

// Keeps the parts up to and including the first one with a '['. "a.C[int]:.m" gives "a.C[int]":
// the method is dropped, and so is the colon of the instance form. A name without '[' and the
// empty name give None.
PyObject *GetSpecializedClassName(PyObject *scope_name, int) {
  if (scope_name == Py_None) return NoneHasNoLen();
  PyObject *b = tk::AsUtf8(scope_name);
  if (!b) return nullptr;
  if (PyBytes_GET_SIZE(b) == 0) {
    Py_DECREF(b);
    Py_RETURN_NONE;
  }
  PyObject *dot = PyBytes_FromStringAndSize(".", 1);
  // Splitting bytes gives bytes parts, which the PyBytes macros below rely on.
  PyObject *parts = dot ? Split(b, dot) : nullptr;
  Py_DECREF(b);
  PyObject *r = nullptr;
  if (!parts) {
    Py_XDECREF(dot);
    return nullptr;
  }
  Py_ssize_t k = PyList_GET_SIZE(parts), found = -1;
  for (Py_ssize_t i = 0; i < k; i++) {
    PyObject *part = PyList_GET_ITEM(parts, i);
    if (memchr(PyBytes_AS_STRING(part), '[', PyBytes_GET_SIZE(part))) {
      found = i;
      break;
    }
  }
  if (found < 0) {
    r = NewRef(Py_None);
  } else {
    // The end of the slice is exclusive, so found + 1 keeps the specialized part itself.
    PyObject *head = PyList_GetSlice(parts, 0, found + 1);
    PyObject *name = head ? _PyBytes_Join(dot, head) : nullptr;
    Py_XDECREF(head);
    if (name) {
      Py_ssize_t n = PyBytes_GET_SIZE(name);
      if (n > 0 && PyBytes_AS_STRING(name)[n - 1] == ':')
        r = tk::AsStr(name, 0, n - 1);
      else
        r = tk::AsStr(name);
      Py_DECREF(name);
    }
  }
  Py_DECREF(parts);
  Py_DECREF(dot);
  return r;
}

// Expects `pos` on the opening bar and works in byte offsets. In "foo|12| x" with position 3 the
// digits are at 4 and 5, the closing bar is at 6 and the result is 7. Returns -1 when there is no
// suffix and -2 with an exception.
Py_ssize_t FindEndOfPossibleIndexSuffix(const char *utf8_ptr, Py_ssize_t pos, Py_ssize_t end_pos, int) {
  if (pos < 0 || pos >= end_pos || utf8_ptr[pos] != '|') return -1;
  int after = IsAfterNameTok(utf8_ptr, pos, end_pos, 0);
  if (after < 0 && PyErr_Occurred()) return -2;
  if (!after) return -1;
  Py_ssize_t i = pos + 1;
  if (i >= end_pos) return -1;
  Py_ssize_t digits = 0;
  for (;;) {
    int d = textkit::IsDigitAtUtf8Pos(utf8_ptr, i, end_pos);
    // The digit test answers 0 for both no digit and a failure, so the exception has to be looked
    // at before the loop ends.
    if (!d && PyErr_Occurred()) return -2;
    if (!d) break;
    digits++;
    // Over the whole character: a digit may take several bytes.
    do {
      i++;
    } while (i < end_pos && (static_cast<unsigned char>(utf8_ptr[i]) & 0xC0) == 0x80);
    // The closing bar must lie before end_pos. Leaving here also guarantees that `i` is in range
    // for the read after the loop.
    if (i >= end_pos) return -1;
  }
  if (digits == 0 || utf8_ptr[i] != '|') return -1;
  return i + 1;
}

// Moves `e` over the name, an optional index, one optional subscript and an optional final colon,
// and answers whether that uses up the text. In "f|0|[int]:" `e` goes from 1 to 4 to 9, and the
// colon at 9 is the last of 10 bytes.
int IsSingleNameWithSuffixes(PyObject *b, Py_ssize_t start_pos, int) {
  const char *base;
  Py_ssize_t len;
  // A bytearray is read directly, while other objects go through the conversion that gives a
  // pointer to their UTF-8 text. `start_pos` counts bytes in either case.
  if (PyByteArray_Check(b)) {
    base = PyByteArray_AS_STRING(b);
    len = PyByteArray_GET_SIZE(b);
  } else {
    base = textkit::GetUtf8PtrAndSize(b, &len);
    if (!base) return -2;
  }
  // Offsets outside the text are refused instead of read.
  if (start_pos < 0 || start_pos > len) {
    PyErr_Format(PyExc_ValueError, "start_pos %zd out of range for a text of %zd bytes", start_pos,
                 len);
    return -2;
  }
  const char *p = base + start_pos;
  Py_ssize_t n = len - start_pos;
  int first = qr::GetTokenTypeFromUtf8Ptr(p, 0, n, 0);
  if (first < 0 && PyErr_Occurred()) return -2;
  if (first != quickreach::kTokenId_NAME) return 0;
  Py_ssize_t e = qr::GetTokenEndUtf8PtrAndLen(p, n, 0, 0);
  if (e < 0) return -2;
  if (e >= n) return 1;
  if (p[e] == '|') {
    Py_ssize_t j = e + 1;
    while (j < n && p[j] >= '0' && p[j] <= '9') j++;
    // Refuses an index with no closing bar, as in "f|1", and one without digits, as in "f||".
    if (j >= n || j == e + 1 || p[j] != '|') return 0;
    e = j + 1;
  }
  if (e >= n) return 1;
  if (p[e] == '[') {
    PyObject *closer = PyBytes_FromStringAndSize("]", 1);
    if (!closer) return -2;
    // Looks for the matching bracket, passing over nested ones. -2 is an error and must be told
    // apart from a bracket that is never closed, which makes the text no single name.
    Py_ssize_t f = ScanOnce(p, n, closer, e + 1, n);
    Py_DECREF(closer);
    if (f == -2) return -2;
    if (f < 0) return 0;
    e = f + 1;
    if (e >= n) return 1;
  }
  // Only one colon, and only as the last byte, may follow the suffixes, so a second subscript
  // group or a further part gives 0.
  return p[e] == ':' && e + 1 == n;
}

// ---------------------------------------------------------------------------
// Scope-name normalisation and matching

// True for an ASCII str without quotes or brackets (its parts are the plain
// split at "."; an empty part after a last "." is no part) whose every part
// holds "|": no part needs an index.
static bool PlainPartsAllIndexed(PyObject *s) {
  if (!PyUnicode_CheckExact(s) || !PyUnicode_IS_ASCII(s)) return false;
  const unsigned char *p = PyUnicode_1BYTE_DATA(s);
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  // The empty str has no parts; it is refused here before its last character is read below.
  if (n == 0) return false;
  bool bar = false;
  for (Py_ssize_t i = 0; i < n; i++) {
    unsigned char c = p[i];
    if (NeedsNestedSplit(c)) return false;
    if (c == '.') {
      if (!bar) return false;
      bar = false;
    } else if (c == '|') {
      bar = true;
    }
  }
  // Parts before a dot were tested when the dot was reached, so only the last is open. It must
  // have a bar or be the empty text after a final dot: "a|0|." passes and "a|0|.b" does not.
  return bar || p[n - 1] == '.';
}

// Gives index 0 to each part without a bar and leaves the others as they are: "a.C:.f|2|" becomes
// "a|0|.C|0|:.f|2|". A name that needs no change comes back as the same object, so its identity
// and hash are kept.
PyObject *EnsureScopeNameIndicies(PyObject *scope_name, int) {
  if (IsEmptyStr(scope_name)) return NewRef(scope_name);
  if (PlainPartsAllIndexed(scope_name)) return NewRef(scope_name);
  PyObject *parts = SplitScopeNames(scope_name, 0);
  if (!parts) return nullptr;
  bool changed = false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts); i++) {
    PyObject *part = PyList_GET_ITEM(parts, i);
    if (PyUnicode_FindChar(part, '|', 0, PyUnicode_GET_LENGTH(part), 1) >= 0) continue;
    int inst = IsInstanceScope(part, 0);
    if (inst < 0) goto fail;
    {
      // The instance marker is taken off before the index is added and put back afterwards, so the
      // colon ends up behind the index. The ":i" spelling changes on the way: ":iC" becomes
      // "C|0|:".
      PyObject *cls = inst ? GetClassForInstanceName(part, 0) : NewRef(part);
      if (!cls) goto fail;
      PyObject *split = SplitScopeNameFromSuffixes(cls, 0);
      Py_DECREF(cls);
      if (!split) goto fail;
      PyObject *zero = PyLong_FromLong(0);
      // The part is taken apart first because the index has to stand between the name and its
      // subscripts: "C[int]" is split into "C" and "[int]" and built again as "C|0|[int]".
      PyObject *np = zero ? AppendScopeSuffixes(PyTuple_GET_ITEM(split, 0), zero,
                                                PyTuple_GET_ITEM(split, 2), 0)
                          : nullptr;
      Py_XDECREF(zero);
      Py_DECREF(split);
      if (!np) goto fail;
      if (inst) {
        Py_SETREF(np, GetInstanceNameForClass(np, 0));
        if (!np) goto fail;
      }
      PyList_SetItem(parts, i, np);
      changed = true;
    }
  }
  if (!changed) {
    Py_DECREF(parts);
    return NewRef(scope_name);
  }
  {
    // The braces end the scope of `joined` before the label: C++ doesn't allow a jump into the
    // scope of a variable past its initialisation.
    PyObject *joined = PyUnicode_Join(S("."), parts);
    Py_DECREF(parts);
    if (!joined) return nullptr;
    Py_SETREF(joined, tk::Intern(joined));
    return joined;
  }
fail:
  Py_DECREF(parts);
  return nullptr;
}

// Joins parts as JoinScopeNames does: one part itself, two through
// JoinTwoScopeNames, more with "." (a leading empty part dropped).
static PyObject *JoinParts(PyObject *const *parts, Py_ssize_t n) {
  if (n == 0) {
    if (AssertOn()) {
      tvb::RaiseAssertion();
      return nullptr;
    }
    return EmptyStr();
  }
  // A single part is returned as it is, without a check of its type.
  if (n == 1) return NewRef(parts[0]);
  if (n == 2) return JoinTwoScopeNames(parts[0], parts[1], 0);
  Py_ssize_t first = IsEmptyStr(parts[0]) ? 1 : 0;
  PyObject *t = PyTuple_New(n - first);
  if (!t) return nullptr;
  // The tuple takes over the references stored in it, so each borrowed part needs a new one.
  for (Py_ssize_t i = first; i < n; i++) PyTuple_SET_ITEM(t, i - first, NewRef(parts[i]));
  PyObject *r = PyUnicode_Join(S("."), t);
  Py_DECREF(t);
  return r;
}

// Shared steps of RemoveAllScopeIndicies / RemoveAllScopeSuffixes: the text
// and its parts, or the text itself when it is to be returned unchanged.
static PyObject *RemovePrepare(PyObject *scope_name, RemoveAllScopeOpt *opt, PyObject **parts_out) {
  *parts_out = nullptr;
  // There are three outcomes. Null is an error; a text with no parts is the final answer; a text
  // with parts means there is work to do, and the caller then owns both and must release both.
  PyObject *s = tk::AsStr(scope_name);
  if (!s) return nullptr;
  if (IsEmptyStr(s)) return s;
  PyObject *parts = Split(s, S("."));
  if (!parts) {
    Py_DECREF(s);
    return nullptr;
  }
  // With validation on, one part that isn't a plain name with suffixes makes the whole text come
  // back unchanged, so an expression is never partly rewritten.
  if (opt && opt->n > 0 && opt->validate) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts); i++) {
      int single = IsSingleScopeName(PyList_GET_ITEM(parts, i), 0);
      if (single < 0) {
        Py_DECREF(parts);
        Py_DECREF(s);
        return nullptr;
      }
      if (!single) {
        Py_DECREF(parts);
        return s;
      }
    }
  }
  *parts_out = parts;
  return s;
}

// Rebuilds each part without its index but with its subscripts: "a|1|.C|2|[int]:" becomes
// "a.C[int]:".
PyObject *RemoveAllScopeIndicies(PyObject *scope_name, int, RemoveAllScopeOpt *opt) {
  PyObject *parts;
  PyObject *s = RemovePrepare(scope_name, opt, &parts);
  if (!s || !parts) return s;
  Py_DECREF(s);
  Py_ssize_t n = PyList_GET_SIZE(parts);
  PyObject *r = nullptr;
  for (Py_ssize_t i = 0; i < n; i++) {
    PyObject *split = SplitScopeNameFromSuffixes(PyList_GET_ITEM(parts, i), 0);
    if (!split) goto done;
    PyObject *name = PyTuple_GET_ITEM(split, 0);
    PyObject *subs = PyTuple_GET_ITEM(split, 2);
    // SplitScopeNameFromSuffixes leaves the colon on the name, where it would land in front of the
    // subscripts. It is cut off and added again behind them.
    bool inst = StrEndsWith(name, ":");
    PyObject *base = PyUnicode_Substring(name, 0, PyUnicode_GET_LENGTH(name) - (inst ? 1 : 0));
    PyObject *np = base ? PyUnicode_FromFormat("%U%U%s", base, subs == Py_None ? S("") : subs,
                                               inst ? ":" : "")
                        : nullptr;
    Py_XDECREF(base);
    // `name` and `subs` are borrowed from this tuple, so it can be released only after the new
    // text has been made.
    Py_DECREF(split);
    if (!np) goto done;
    PyList_SetItem(parts, i, np);
  }
  r = JoinParts(&PyList_GET_ITEM(parts, 0), n);
done:
  Py_DECREF(parts);
  return r;
}

// Keeps only the name of each part, dropping index and subscripts. The colon stays because it
// belongs to the split name: "a|1|.C|2|[int]:" becomes "a.C:".
PyObject *RemoveAllScopeSuffixes(PyObject *scope_name, int, RemoveAllScopeOpt *opt) {
  PyObject *parts;
  PyObject *s = RemovePrepare(scope_name, opt, &parts);
  if (!s || !parts) return s;
  Py_DECREF(s);
  Py_ssize_t n = PyList_GET_SIZE(parts);
  PyObject *r = nullptr;
  for (Py_ssize_t i = 0; i < n; i++) {
    PyObject *split = SplitScopeNameFromSuffixes(PyList_GET_ITEM(parts, i), 0);
    if (!split) goto done;
    // The tuple lends the name and the list takes ownership, so a new reference is made before the
    // tuple is released.
    PyList_SetItem(parts, i, NewRef(PyTuple_GET_ITEM(split, 0)));
    Py_DECREF(split);
  }
  r = n == 1 ? NewRef(PyList_GET_ITEM(parts, 0)) : PyUnicode_Join(S("."), parts);
done:
  Py_DECREF(parts);
  return r;
}

PyObject *RemoveAllScopeNameSubscripts(PyObject *scope_name, int) {
  Py_ssize_t n = Len(scope_name);
  if (n < 0) return nullptr;
  if (n == 0) return NewRef(scope_name);
  if (!PyUnicode_Check(scope_name)) return ExpectedType("unicode", scope_name);
  // Most of the work is avoided here: a text without any '[' is returned as the same object and is
  // never split.
  if (PyUnicode_FindChar(scope_name, '[', 0, n, 1) < 0) return NewRef(scope_name);
  PyObject *parts = Split(scope_name, S("."));
  if (!parts) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts); i++) {
    PyObject *part = PyList_GET_ITEM(parts, i);
    Py_ssize_t q = PyUnicode_FindChar(part, '[', 0, PyUnicode_GET_LENGTH(part), 1);
    if (q < 0) continue;
    // Everything from the first '[' on goes, including a colon behind the subscripts, while an
    // index in front of them stays: "C|0|[int]:.m|1|" becomes "C|0|.m|1|".
    PyObject *cut = PyUnicode_Substring(part, 0, q);
    if (!cut) {
      Py_DECREF(parts);
      return nullptr;
    }
    PyList_SetItem(parts, i, cut);
  }
  PyObject *r = PyUnicode_Join(S("."), parts);
  Py_DECREF(parts);
  return r;
}

// `maybe` must be scope_name itself or scope_name followed by exactly one index. "f|12|" matches
// "f": the digits run from 2 to 4 and the bar at 4 is the last character. "f|12|.g" and "fg" don't
// match.
int ScopeNameMatches(PyObject *maybe, PyObject *scope_name, int) {
  if (AssertOn()) {
    int has = PySequence_Contains(scope_name, S("|"));
    if (has < 0) return -2;
    // RaiseAssertion gives -1, as its use in FsnInit shows, so taking 1 away gives the -2 that
    // means failure here.
    if (has) return tvb::RaiseAssertion() - 1;
  }
  if (NeedStr(maybe, "startswith") < 0) return -2;
  if (!PyUnicode_Check(scope_name)) {
    if (scope_name == Py_None)
      NoneHasNoLen();
    else
      ExpectedType("unicode", scope_name);
    return -2;
  }
  Py_ssize_t m = PyUnicode_Tailmatch(maybe, scope_name, 0, PY_SSIZE_T_MAX, -1);
  if (m < 0) return -2;
  if (!m) return 0;
  Py_ssize_t i = PyUnicode_GET_LENGTH(scope_name), n = PyUnicode_GET_LENGTH(maybe);
  if (n == i) return 1;
  if (PyUnicode_READ_CHAR(maybe, i) != '|') return 0;
  Py_ssize_t j = i + 1;
  while (j < n) {
    Py_UCS4 c = PyUnicode_READ_CHAR(maybe, j);
    if (c < '0' || c > '9') break;
    j++;
  }
  // Requires at least one digit and the closing bar as the last character. Testing that `j` is n -
  // 1 before the read also keeps the read within the text when the digits run to the end.
  return j > i + 1 && j == n - 1 && PyUnicode_READ_CHAR(maybe, j) == '|';
}

// ---------------------------------------------------------------------------
// Fully scoped names

static inline CFullyScopedNameObject *Fsn(PyObject *o) {
  return reinterpret_cast<CFullyScopedNameObject *>(o);
}

// The fields start as None and not null, because hash, repr and comparison read them without a
// test, and an instance may be used before __init__ has run.
static PyObject *FsnNew(PyTypeObject *type, PyObject *, PyObject *) {
  PyObject *self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  CFullyScopedNameObject *o = Fsn(self);
  o->loc = NewRef(Py_None);
  o->scope_name = NewRef(Py_None);
  o->name = NewRef(Py_None);
  return self;
}

// Truth of module_attr.attr(arg) (the checks of the constructor).
static int CallModuleTest(const char *module_attr, const char *attr, PyObject *arg) {
  PyObject *mod = ModuleAttr(module_attr);
  if (!mod) return -1;
  int t = MethodTruth(mod, attr, arg);
  Py_DECREF(mod);
  return t;
}

// The type checks run only while assertions are on. A location must be None or a
// CResourceLocation, the scope name a string, and the name a string or None.
static int FsnInit(PyObject *self, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"loc", "scope_name", "name", nullptr};
  PyObject *v[3];
  if (tvb::ParseTupleArgs("__init__", args, kwds, kw, 3, 3, v) < 0) return -1;
  if (AssertOn()) {
    if (v[0] != Py_None) {
      PyObject *mod = ModuleAttr("location");
      if (!mod) return -1;
      PyObject *cls = PyObject_GetAttrString(mod, "CResourceLocation");
      Py_DECREF(mod);
      if (!cls) return -1;
      int ok = PyObject_IsInstance(v[0], cls);
      Py_DECREF(cls);
      if (ok < 0) return -1;
      if (!ok) return tvb::RaiseAssertion();
    }
    int ok = CallModuleTest("pyutils", "isbasestring", v[1]);
    if (ok < 0) return -1;
    if (!ok) return tvb::RaiseAssertion();
    if (v[2] != Py_None) {
      ok = CallModuleTest("pyutils", "isbasestring", v[2]);
      if (ok < 0) return -1;
      if (!ok) return tvb::RaiseAssertion();
    }
  }
  // Both texts are converted before any field changes, so a failing __init__ leaves the instance
  // as it was. The fields are then replaced and their former values released, which also covers a
  // second call of __init__.
  PyObject *sn = tk::AsStr(v[1]);
  if (!sn) return -1;
  PyObject *nm = tk::AsStr(v[2]);
  if (!nm) {
    Py_DECREF(sn);
    return -1;
  }
  CFullyScopedNameObject *o = Fsn(self);
  Py_XSETREF(o->loc, NewRef(v[0]));
  Py_XSETREF(o->scope_name, sn);
  Py_XSETREF(o->name, nm);
  return 0;
}

static int FsnTraverse(PyObject *self, visitproc visit, void *arg) {
  // Only the location can be part of a reference cycle; the two names are str or None, which refer
  // to no other object.
  Py_VISIT(Fsn(self)->loc);
  return 0;
}

static int FsnClear(PyObject *self) {
  // None replaces the location instead of null, because the object can still be reached while the
  // collector breaks a cycle, and the other methods expect a valid pointer.
  Py_XSETREF(Fsn(self)->loc, NewRef(Py_None));
  return 0;
}

static void FsnDealloc(PyObject *self) {
  // The collector must let go of the object first, so that it never visits one whose fields are
  // being taken down.
  PyObject_GC_UnTrack(self);
  CFullyScopedNameObject *o = Fsn(self);
  Py_CLEAR(o->loc);
  Py_CLEAR(o->scope_name);
  Py_CLEAR(o->name);
  Py_TYPE(self)->tp_free(self);
}

namespace {

// The interpreter's tuple hash (xxHash-based lanes; 64-bit form), kept only
// while it gives what hash() of a real tuple gives: checked once on a sample,
// and a real tuple is hashed otherwise.
constexpr Py_uhash_t kXXPrime1 = 11400714785074694791ULL;
constexpr Py_uhash_t kXXPrime2 = 14029467366897019727ULL;
constexpr Py_uhash_t kXXPrime5 = 2870177450012600261ULL;

// Mixes in each item in turn by a multiplication, a rotation by 31 bits (31 + 33 = 64) and a
// second multiplication, so the order of the items matters. Unsigned arithmetic wraps without
// undefined behaviour.
Py_hash_t LaneHash(PyObject *const *items, Py_ssize_t n) {
  Py_uhash_t acc = kXXPrime5;
  for (Py_ssize_t i = 0; i < n; i++) {
    Py_uhash_t lane = static_cast<Py_uhash_t>(PyObject_Hash(items[i]));
    if (lane == static_cast<Py_uhash_t>(-1)) return -1;
    acc += lane * kXXPrime2;
    acc = (acc << 31) | (acc >> 33);
    acc *= kXXPrime1;
  }
  acc += static_cast<Py_uhash_t>(n) ^ (kXXPrime5 ^ 3527539UL);
  // -1 is how a hash function reports an exception, so a sum that happens to be -1 is replaced by
  // a fixed value.
  if (acc == static_cast<Py_uhash_t>(-1)) return 1546275796;
  return static_cast<Py_hash_t>(acc);
}

Py_hash_t RealTupleHash(PyObject *const *items, Py_ssize_t n) {
  PyObject *t = PyTuple_New(n);
  if (!t) return -1;
  for (Py_ssize_t i = 0; i < n; i++) PyTuple_SET_ITEM(t, i, NewRef(items[i]));
  Py_hash_t h = PyObject_Hash(t);
  Py_DECREF(t);
  return h;
}

// 1 when the lanes match the interpreter's tuples, 0 when not, -1 unknown yet.
int gLanesMatch = -1;

// Compares both ways of hashing on three items and on none, which tests the mixing steps and the
// final step separately.
int CheckLanes() {
  PyObject *sample[3] = {PyLong_FromLong(-1), PyUnicode_FromString("scope|0|"), Py_None};
  int match = 0;
  if (sample[0] && sample[1]) {
    Py_hash_t a = LaneHash(sample, 3), b = RealTupleHash(sample, 3);
    Py_hash_t c = LaneHash(sample, 0), d = RealTupleHash(sample, 0);
    match = a != -1 && a == b && c == d;
  }
  Py_XDECREF(sample[0]);
  Py_XDECREF(sample[1]);
  // After an exception the result stays unknown, so the next call repeats the check instead of
  // settling on a wrong answer.
  if (PyErr_Occurred()) return -1;
  gLanesMatch = match;
  return match;
}

}  // namespace

// Gives the hash of a tuple with these items without building one when the lanes are known to
// match. Returns -1 with an exception when an item can't be hashed.
Py_hash_t TupleHashOf(PyObject *const *items, Py_ssize_t n) {
  int match = gLanesMatch;
  if (match < 0 && (match = CheckLanes()) < 0) return -1;
  if (!match) return RealTupleHash(items, n);
  // Held while hashing, as a tuple would hold them: an item's __hash__ may
  // replace the fields they were read from.
  for (Py_ssize_t i = 0; i < n; i++) Py_INCREF(items[i]);
  Py_hash_t h = LaneHash(items, n);
  for (Py_ssize_t i = 0; i < n; i++) Py_DECREF(items[i]);
  return h;
}

static PyObject *FsnTuple(PyObject *self) {
  CFullyScopedNameObject *o = Fsn(self);
  return PyTuple_Pack(3, o->loc, o->scope_name, o->name);
}

// Uses the same three fields that equality compares, so equal instances have equal hashes as long
// as their fields do.
static Py_hash_t FsnHash(PyObject *self) {
  CFullyScopedNameObject *o = Fsn(self);
  PyObject *items[3] = {o->loc, o->scope_name, o->name};
  return TupleHashOf(items, 3);
}

static PyObject *FsnRepr(PyObject *self) {
  CFullyScopedNameObject *o = Fsn(self);
  return PyUnicode_FromFormat("CFullyScopedName(%R, %R, %R)", o->loc, o->scope_name, o->name);
}

// One step of the order: 1 a first, 0 b first or unordered, 2 equal; -1 error.
static int OrderStep(PyObject *a, PyObject *b) {
  // Identity counts as equality, so a field shared by both sides is never asked to compare itself.
  if (a == b) return 2;
  int eq = CompareTruth(a, b, Py_EQ);
  if (eq < 0) return -1;
  if (eq) return 2;
  // A false answer means that `b` comes first or that the two have no order; the caller treats
  // both as not less.
  return CompareTruth(a, b, Py_LT);
}

static PyObject *FsnRichCompare(PyObject *self, PyObject *other, int op) {
  // The remaining operators aren't answered here. Python then tries the reflected one, so `a > b`
  // is still answered through `b < a`.
  if (op != Py_EQ && op != Py_NE && op != Py_LT) Py_RETURN_NOTIMPLEMENTED;
  bool same_kind = PyObject_TypeCheck(self, &CFullyScopedName_Type) &&
                   PyObject_TypeCheck(other, &CFullyScopedName_Type);
  if (!same_kind) {
    // Another type is absent: never equal (so != holds), and sorts after.
    if (op == Py_LT && PyObject_TypeCheck(self, &CFullyScopedName_Type)) Py_RETURN_TRUE;
    Py_RETURN_NOTIMPLEMENTED;
  }
  CFullyScopedNameObject *a = Fsn(self), *b = Fsn(other);
  if (op == Py_EQ || op == Py_NE) {
    PyObject *r = PyObject_RichCompare(a->loc, b->loc, Py_EQ);
    if (!r) return nullptr;
    int t = PyObject_IsTrue(r);
    if (t < 0) {
      Py_DECREF(r);
      return nullptr;
    }
    if (!t) {
      if (op == Py_EQ) return r;  // the locations' answer as returned
      Py_DECREF(r);
      Py_RETURN_TRUE;
    }
    Py_DECREF(r);
    int eq = CompareTruth(a->scope_name, b->scope_name, Py_EQ);
    // The names are compared only when the scope names are equal; an error from either comparison
    // stays below zero and is caught on the next line.
    if (eq > 0) eq = CompareTruth(a->name, b->name, Py_EQ);
    if (eq < 0) return nullptr;
    return PyBool_FromLong(op == Py_EQ ? eq : !eq);
  }
  // A strict order over (location, scope name, name).
  int step = OrderStep(a->loc, b->loc);
  // A later field is consulted only after equality in the one before. With the same location and
  // the scopes "a" and "b", the second step gives 1 and the names are never compared.
  if (step == 2) step = OrderStep(a->scope_name, b->scope_name);
  if (step == 2) step = OrderStep(a->name, b->name);
  if (step < 0) return nullptr;
  return PyBool_FromLong(step == 1);
}

static PyObject *FsnReduce(PyObject *self, PyObject *) {
  PyObject *state = FsnTuple(self);
  if (!state) return nullptr;
  // Pickling refers to the restore function by name, so that name must stay in the method table
  // with the same three-field state, or stored pickles can no longer be read.
  PyObject *r = tvb::ReduceWith(gModule, "_RestoreCFullyScopedName", self, state);
  Py_DECREF(state);
  return r;
}

static PyMethodDef kFsnMethods[] = {
    {"__reduce__", FsnReduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The fields can't be assigned from Python: the hash is computed from them, and a change would
// make an instance used as a dictionary key impossible to find.
static PyMemberDef kFsnMembers[] = {
    {"loc", T_OBJECT, offsetof(CFullyScopedNameObject, loc), READONLY, nullptr},
    {"scope_name", T_OBJECT, offsetof(CFullyScopedNameObject, scope_name), READONLY, nullptr},
    {"name", T_OBJECT, offsetof(CFullyScopedNameObject, name), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// No allocation or free function is named here, so PyType_Ready must have run, filling them in
// from the base type, before FsnNew or FullyScopedName makes an instance.
PyTypeObject CFullyScopedName_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tervan.namefacts.CFullyScopedName",
    .tp_basicsize = sizeof(CFullyScopedNameObject),
    .tp_dealloc = FsnDealloc,
    .tp_repr = FsnRepr,
    .tp_hash = FsnHash,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "A name or expression text, the scope it is looked up in, and that scope's file",
    .tp_traverse = FsnTraverse,
    .tp_clear = FsnClear,
    .tp_richcompare = FsnRichCompare,
    .tp_methods = kFsnMethods,
    .tp_members = kFsnMembers,
    .tp_init = FsnInit,
    .tp_new = FsnNew,
};

// Fills the instance directly without calling the type, so FsnInit and its checks don't run. The
// texts are converted first, and once the object exists nothing can fail and leave fields null.
PyObject *FullyScopedName(PyObject *loc, PyObject *scope_name, PyObject *name, int) {
  PyObject *sn = tk::AsStr(scope_name);
  if (!sn) return nullptr;
  PyObject *nm = tk::AsStr(name);
  if (!nm) {
    Py_DECREF(sn);
    return nullptr;
  }
  PyObject *self = CFullyScopedName_Type.tp_alloc(&CFullyScopedName_Type, 0);
  if (!self) {
    Py_DECREF(sn);
    Py_DECREF(nm);
    return nullptr;
  }
  CFullyScopedNameObject *o = Fsn(self);
  // `loc` is borrowed from the caller and needs a new reference, while `sn` and `nm` already
  // belong to this function and are handed over.
  o->loc = NewRef(loc);
  o->scope_name = sn;
  o->name = nm;
  return self;
}

// Stores a scope as a name looked up in its parent: "a|0|.b|0|" becomes the scope name "a|0|" and
// the name "b|0|". For the empty scope both are empty.
CFullyScopedNameObject *FullyScopedForScopeName(PyObject *loc, PyObject *scope_name, int) {
  PyObject *r;
  if (IsEmptyStr(scope_name)) {
    PyObject *e = EmptyStr();
    if (!e) return nullptr;
    // This case calls the type, so the constructor and its checks run, unlike in the branch below.
    r = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(&CFullyScopedName_Type), loc, e,
                                     e, nullptr);
    Py_DECREF(e);
  } else {
    PyObject *pl = ParentAndLeafScopeNames(scope_name, 0);
    if (!pl) return nullptr;
    r = FullyScopedName(loc, PyTuple_GET_ITEM(pl, 0), PyTuple_GET_ITEM(pl, 1), 0);
    Py_DECREF(pl);
  }
  return reinterpret_cast<CFullyScopedNameObject *>(r);
}

}  // namespace namefacts

// ---------------------------------------------------------------------------
// Python-visible forms

namespace namefacts {

// Declares `kw` and `a` in the function that uses it and may return from it, so it comes first and
// once per function. Arguments are borrowed, and an optional one that wasn't given is null in `a`.
#define TV_ARGS(fname, nreq, nmax, ...)                                               \
  static const char *const kw[] = {__VA_ARGS__, nullptr};                             \
  PyObject *a[nmax];                                                                  \
  if (tvb::ParseArgs(fname, args, nargs, kwnames, kw, nreq, nmax, a) < 0) return nullptr;

// Object result of a one-argument native.
#define TV_OBJ1(pyname, native, argname)    \
  TV_FAST(Py_##native) {                    \
    TV_ARGS(pyname, 1, 1, argname);         \
    return native(a[0], 0);                 \
  }
// Truth result of a one-argument native.
#define TV_TRUTH1(pyname, native, argname)  \
  TV_FAST(Py_##native) {                    \
    TV_ARGS(pyname, 1, 1, argname);         \
    return Truth(native(a[0], 0));          \
  }

// Each line defines a function named Py_ plus the native name, which is the name the method table
// refers to. The truth form also passes the native's failure value through Truth.
TV_OBJ1("ParentScopeName", ParentScopeName, "scope_name")
TV_OBJ1("LeafScopeName", LeafScopeName, "scope_name")
TV_OBJ1("ParentAndLeafScopeNames", ParentAndLeafScopeNames, "scope_name")
TV_OBJ1("SplitScopeNames", SplitScopeNames, "scope_name")
TV_OBJ1("GetInstanceNameForClass", GetInstanceNameForClass, "cls_name")
TV_OBJ1("GetClassForInstanceName", GetClassForInstanceName, "inst_name")
TV_OBJ1("SplitScopeNameFromSuffixes", SplitScopeNameFromSuffixes, "scope_name")
TV_OBJ1("GetSpecializedClassName", GetSpecializedClassName, "scope_name")
TV_OBJ1("EnsureScopeNameIndicies", EnsureScopeNameIndicies, "scope_name")
TV_OBJ1("RemoveAllScopeNameSubscripts", RemoveAllScopeNameSubscripts, "scope_name")
TV_TRUTH1("IsSingleScopeName", IsSingleScopeName, "s")
TV_TRUTH1("IsInstanceScope", IsInstanceScope, "scope_name")
TV_TRUTH1("IsPrivateName", IsPrivateName, "name")

TV_FAST(Py_JoinTwoScopeNames) {
  TV_ARGS("JoinTwoScopeNames", 2, 2, "first", "second");
  return JoinTwoScopeNames(a[0], a[1], 0);
}

TV_FAST(Py_JoinScopeNames) {
  // The parts are taken by position in any number, so there is no parameter name that a keyword
  // could match and each one is refused.
  if (kwnames && PyTuple_GET_SIZE(kwnames)) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", "JoinScopeNames",
                 PyTuple_GET_ITEM(kwnames, 0));
    return nullptr;
  }
  return JoinParts(args, nargs);
}

TV_FAST(Py_IsSemiPrivateName) {
  TV_ARGS("IsSemiPrivateName", 1, 2, "name", "start_pos");
  IsSemiPrivateNameOpt opt{0, 0};
  // Setting `n` tells the native function that a start position was given; without it the position
  // in `opt` is ignored.
  if (a[1]) {
    if (tvb::AsSsize(a[1], &opt.start_pos) < 0) return nullptr;
    opt.n = 1;
  }
  return Truth(IsSemiPrivateName(a[0], 0, &opt));
}

TV_FAST(Py_IsSpecializedScope) {
  TV_ARGS("IsSpecializedScope", 1, 1, "scope_name");
  // Looks for '[' anywhere in the text, so a plain method inside a specialized class also counts,
  // as in "C[int].m".
  int r = PySequence_Contains(a[0], S("["));
  if (r < 0) return nullptr;
  return PyBool_FromLong(r);
}

TV_FAST(Py_IsTopLevelModuleScope) {
  TV_ARGS("IsTopLevelModuleScope", 1, 1, "scope");
  if (a[0] == Py_None) return NoneHasNoLen();
  return Truth(IsTopLevelModuleScope(a[0]));
}

TV_FAST(Py_ByteCode_IsTopLevelModuleScope) {
  TV_ARGS("_ByteCode_IsTopLevelModuleScope", 1, 1, "scope");
  if (a[0] == Py_None) return NoneHasNoLen();
  return Truth(IsTopLevelModuleScope(a[0]));
}

TV_FAST(Py_IsDefLineScope) {
  TV_ARGS("IsDefLineScope", 1, 1, "scope");
  if (tvb::CheckArgType(a[0], &PyUnicode_Type, "scope") < 0) return nullptr;
  return Truth(IsDefLineScope(a[0]));
}

TV_FAST(Py_ByteCode_IsDefLineScope) {
  TV_ARGS("_ByteCode_IsDefLineScope", 1, 1, "scope");
  // The suffix is read from the module at each call and compared by the argument's own endswith
  // method, whose result is returned as it is.
  PyObject *tail = ModuleAttr("_kDotLineScopeName");
  if (!tail) return nullptr;
  PyObject *r = PyObject_CallMethod(a[0], "endswith", "O", tail);
  Py_DECREF(tail);
  return r;
}

TV_FAST(Py_IsParentOfDefLineScope) {
  TV_ARGS("IsParentOfDefLineScope", 2, 2, "maybe_parent", "def_line_scope");
  if (tvb::CheckArgType(a[0], &PyUnicode_Type, "maybe_parent") < 0 ||
      tvb::CheckArgType(a[1], &PyUnicode_Type, "def_line_scope") < 0)
    return nullptr;
  // None is answered with the message that len() gives, before the native function sees it.
  if (a[0] == Py_None || a[1] == Py_None) return NoneHasNoLen();
  return Truth(IsParentOfDefLineScope(a[0], a[1]));
}

TV_FAST(Py_ByteCode_IsParentOfDefLineScope) {
  TV_ARGS("_ByteCode_IsParentOfDefLineScope", 2, 2, "maybe_parent", "def_line_scope");
  if (a[0] == Py_None || a[1] == Py_None) return NoneHasNoLen();
  return Truth(IsParentOfDefLineScope(a[0], a[1]));
}

TV_FAST(Py_FindEndOfPossibleIndexSuffix) {
  TV_ARGS("FindEndOfPossibleIndexSuffix", 3, 3, "utf8_ptr", "pos", "end_pos");
  const char *p;
  Py_ssize_t n, pos, end_pos;
  if (tvb::AsSsize(a[1], &pos) < 0 || tvb::AsSsize(a[2], &end_pos) < 0) return nullptr;
  if (BufferArg(a[0], &p, &n) < 0) return nullptr;  // after the conversions, which may resize a bytearray
  // A negative pos, or one at or after end_pos, is answered -1 without a
  // read; otherwise the range must lie within the buffer.
  if (pos >= 0 && pos < end_pos && CheckPtrRange(n, pos, end_pos) < 0) return nullptr;
  Py_ssize_t r = FindEndOfPossibleIndexSuffix(p, pos, end_pos, 0);
  if (r == -2 && PyErr_Occurred()) return nullptr;
  return PyLong_FromSsize_t(r);
}

TV_FAST(Py_AppendScopeIndex) {
  TV_ARGS("AppendScopeIndex", 2, 2, "scope_name", "index");
  return AppendScopeIndex(a[0], a[1]);
}

TV_FAST(Py_AppendScopeSuffixes) {
  TV_ARGS("AppendScopeSuffixes", 3, 3, "scope_name", "index", "subscripts");
  return AppendScopeSuffixes(a[0], a[1], a[2], 0);
}

TV_FAST(Py_LeafScopeNameHasIndex) {
  TV_ARGS("LeafScopeNameHasIndex", 1, 1, "scope_name");
  return Truth(LeafScopeNameHasIndex(a[0]));
}

TV_FAST(Py_AsInt) {
  TV_ARGS("AsInt", 1, 2, "digits", "fail_value");
  // Leaving out fail_value makes None the answer for a text that is no number.
  return AsInt(a[0], a[1] ? a[1] : Py_None);
}

TV_FAST(Py_SpecializeScopeName) {
  TV_ARGS("SpecializeScopeName", 2, 2, "scope_name", "specialized_cls_name");
  return SpecializeScopeName(a[0], a[1], 0);
}

TV_FAST(Py_IsSingleNameWithSuffixes) {
  TV_ARGS("IsSingleNameWithSuffixes", 2, 2, "b", "start_pos");
  Py_ssize_t start_pos;
  if (tvb::AsSsize(a[1], &start_pos) < 0) return nullptr;
  return Truth(IsSingleNameWithSuffixes(a[0], start_pos, 0));
}

// The shared body of the two removal wrappers. Leaving out `validate` leaves `n` at 0, and
// RemovePrepare then skips the test of the single parts.
static PyObject *RemoveForm(const char *fname, bool suffixes, PyObject *const *args,
                            Py_ssize_t nargs, PyObject *kwnames) {
  TV_ARGS(fname, 1, 2, "scope_name", "validate");
  RemoveAllScopeOpt opt{0, 0};
  if (a[1]) {
    int v = tvb::AsBool(a[1]);
    if (v < 0) return nullptr;
    opt = {1, v};
  }
  return suffixes ? RemoveAllScopeSuffixes(a[0], 0, &opt) : RemoveAllScopeIndicies(a[0], 0, &opt);
}

TV_FAST(Py_RemoveAllScopeSuffixes) {
  return RemoveForm("RemoveAllScopeSuffixes", true, args, nargs, kwnames);
}
TV_FAST(Py_RemoveAllScopeIndicies) {
  return RemoveForm("RemoveAllScopeIndicies", false, args, nargs, kwnames);
}

TV_FAST(Py_ScopeNameMatches) {
  TV_ARGS("ScopeNameMatches", 2, 2, "maybe", "scope_name");
  if (tvb::CheckArgType(a[0], &PyUnicode_Type, "maybe") < 0 ||
      tvb::CheckArgType(a[1], &PyUnicode_Type, "scope_name") < 0)
    return nullptr;
  return Truth(ScopeNameMatches(a[0], a[1], 0));
}

TV_FAST(Py_FullyScopedName) {
  TV_ARGS("FullyScopedName", 3, 3, "loc", "scope_name", "name");
  return FullyScopedName(a[0], a[1], a[2], 0);
}

TV_FAST(Py_FullyScopedForScopeName) {
  TV_ARGS("FullyScopedForScopeName", 2, 2, "loc", "scope_name");
  return reinterpret_cast<PyObject *>(FullyScopedForScopeName(a[0], a[1], 0));
}

// Unpickling: a new instance of `cls` with the three fields of `state`.
TV_FAST(Py_RestoreCFullyScopedName) {
  TV_ARGS("_RestoreCFullyScopedName", 2, 2, "cls", "state");
  // The fields are written at fixed offsets below, so the class must have the layout of
  // CFullyScopedName; any other type has to be refused before an instance is made.
  if (!PyType_Check(a[0]) ||
      !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(a[0]), &CFullyScopedName_Type)) {
    PyErr_SetString(PyExc_TypeError, "cls must be CFullyScopedName or a subclass of it");
    return nullptr;
  }
  if (!PyTuple_Check(a[1]) || PyTuple_GET_SIZE(a[1]) != 3) {
    PyErr_SetString(PyExc_ValueError, "state must be a tuple (loc, scope_name, name)");
    return nullptr;
  }
  // The two names are str or None in every instance that this module makes.
  for (Py_ssize_t i = 1; i < 3; i++) {
    PyObject *v = PyTuple_GET_ITEM(a[1], i);
    if (v != Py_None && !PyUnicode_CheckExact(v)) return ExpectedType("unicode", v);
  }
  // Made by this class's own allocation step, as CFullyScopedName.__new__(cls)
  // does: a __new__ defined by a subclass is not run, so the result is always
  // an instance with the three fields.
  PyTypeObject *cls = reinterpret_cast<PyTypeObject *>(a[0]);
  PyObject *self = FsnNew(cls, nullptr, nullptr);
  if (!self) return nullptr;
  CFullyScopedNameObject *o = Fsn(self);
  // FsnNew has put None in the fields, so they are replaced with a release of the old value. The
  // state tuple only lends its items, hence the new references.
  Py_XSETREF(o->loc, NewRef(PyTuple_GET_ITEM(a[1], 0)));
  Py_XSETREF(o->scope_name, NewRef(PyTuple_GET_ITEM(a[1], 1)));
  Py_XSETREF(o->name, NewRef(PyTuple_GET_ITEM(a[1], 2)));
  return self;
}

// Some entries are also used from C by their text: ModuleLeafScopeNameHasIndex looks up
// "LeafScopeNameHasIndex", and FsnReduce names "_RestoreCFullyScopedName". Renaming an entry means
// changing that text as well.
PyMethodDef kScopeNameMethods[] = {
    {"IsTopLevelModuleScope", NF_FASTCALL(Py_IsTopLevelModuleScope), "True for the module's scope name ''"},
    {"IsDefLineScope", NF_FASTCALL(Py_IsDefLineScope), "True when scope ends with '.<def>'"},
    {"IsParentOfDefLineScope", NF_FASTCALL(Py_IsParentOfDefLineScope),
     "True when maybe_parent is as long as the scope in front of '.<def>' (lengths only)"},
    {"IsInstanceScope", NF_FASTCALL(Py_IsInstanceScope), "True for an instance scope name"},
    {"IsSingleScopeName", NF_FASTCALL(Py_IsSingleScopeName),
     "True when s is one part with optional index and subscripts"},
    {"GetInstanceNameForClass", NF_FASTCALL(Py_GetInstanceNameForClass), "The instance scope of a class"},
    {"GetClassForInstanceName", NF_FASTCALL(Py_GetClassForInstanceName), "The class of an instance scope"},
    {"IsSpecializedScope", NF_FASTCALL(Py_IsSpecializedScope), "True when '[' occurs in scope_name"},
    {"SplitScopeNames", NF_FASTCALL(Py_SplitScopeNames), "The parts of a scope name"},
    {"JoinTwoScopeNames", NF_FASTCALL(Py_JoinTwoScopeNames), "The scope name of second inside first"},
    {"JoinScopeNames", NF_FASTCALL(Py_JoinScopeNames), "Joins scope-name parts"},
    {"ParentScopeName", NF_FASTCALL(Py_ParentScopeName), "The enclosing scope's name, or None"},
    {"LeafScopeName", NF_FASTCALL(Py_LeafScopeName), "The last part of a scope name"},
    {"ParentAndLeafScopeNames", NF_FASTCALL(Py_ParentAndLeafScopeNames), "(parent, leaf) of a scope name"},
    {"IsPrivateName", NF_FASTCALL(Py_IsPrivateName), "True for a name private by a leading '__'"},
    {"IsSemiPrivateName", NF_FASTCALL(Py_IsSemiPrivateName), "True for a name with exactly one leading '_'"},
    {"_ByteCode_IsTopLevelModuleScope", NF_FASTCALL(Py_ByteCode_IsTopLevelModuleScope),
     "True when len(scope) is 0"},
    {"_ByteCode_IsDefLineScope", NF_FASTCALL(Py_ByteCode_IsDefLineScope),
     "scope.endswith('.<def>')"},
    {"_ByteCode_IsParentOfDefLineScope", NF_FASTCALL(Py_ByteCode_IsParentOfDefLineScope),
     "Length test of IsParentOfDefLineScope"},
    {"FindEndOfPossibleIndexSuffix", NF_FASTCALL(Py_FindEndOfPossibleIndexSuffix),
     "Position after an index suffix that starts at pos, or -1"},
    {"AppendScopeIndex", NF_FASTCALL(Py_AppendScopeIndex), "Adds an index to the last part"},
    {"AppendScopeSuffixes", NF_FASTCALL(Py_AppendScopeSuffixes),
     "Adds index and subscripts to the last part"},
    {"SplitScopeNameFromSuffixes", NF_FASTCALL(Py_SplitScopeNameFromSuffixes),
     "(name, index, subscripts) of a scope name"},
    {"LeafScopeNameHasIndex", NF_FASTCALL(Py_LeafScopeNameHasIndex),
     "True when the last part carries an index"},
    {"AsInt", NF_FASTCALL(Py_AsInt), "The integer of an index text, or fail_value"},
    {"GetSpecializedClassName", NF_FASTCALL(Py_GetSpecializedClassName),
     "The leading specialized class of a scope name, or None"},
    {"SpecializeScopeName", NF_FASTCALL(Py_SpecializeScopeName),
     "scope_name with its leading class replaced by the specialized class"},
    {"IsSingleNameWithSuffixes", NF_FASTCALL(Py_IsSingleNameWithSuffixes),
     "True when b from start_pos is exactly one scope-name part"},
    {"EnsureScopeNameIndicies", NF_FASTCALL(Py_EnsureScopeNameIndicies),
     "The scope name with an index in every part"},
    {"RemoveAllScopeSuffixes", NF_FASTCALL(Py_RemoveAllScopeSuffixes),
     "The scope name without indices and subscripts"},
    {"RemoveAllScopeIndicies", NF_FASTCALL(Py_RemoveAllScopeIndicies), "The scope name without indices"},
    {"RemoveAllScopeNameSubscripts", NF_FASTCALL(Py_RemoveAllScopeNameSubscripts),
     "The scope name with every part cut before its first '['"},
    {"ScopeNameMatches", NF_FASTCALL(Py_ScopeNameMatches),
     "True when maybe is scope_name, bare or with one index"},
    {"FullyScopedName", NF_FASTCALL(Py_FullyScopedName), "A new CFullyScopedName, made without checks"},
    {"FullyScopedForScopeName", NF_FASTCALL(Py_FullyScopedForScopeName),
     "The CFullyScopedName of a scope itself"},
    {"_RestoreCFullyScopedName", NF_FASTCALL(Py_RestoreCFullyScopedName),
     "Unpickles a CFullyScopedName"},
    {nullptr, nullptr, 0, nullptr},
};

// Module body step of the scope-name and expression-text code: the
// Python-visible forms of the other two files and the module-level spare
// objects. kScopeNameMethods is added by the exec step itself.
int ExecScopeNames(PyObject *m) {
  // A failing step returns at once with its exception set, and the steps after it don't run.
  if (scopetext::InitNonNested(m) < 0) return -1;
  if (scopetext::InitExprText(m) < 0) return -1;
  return 0;
}

}  // namespace namefacts
