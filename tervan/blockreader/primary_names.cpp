// The per-name dictionaries of a single-scope scan (the record's type,
// instance and domain dictionaries and the four first-position
// dictionaries) held in one native table while a Scan call walks the whole
// body. A name is hashed once per use instead of once per dictionary, a
// name's infos are listed instead of collected in a set, and a position
// leaves its dictionary without a deletion: the finalisation reads every
// dictionary of a name from its one entry and writes each dictionary once.
// Nothing outside the scan can read the dictionaries meanwhile (no Python
// code takes a step of the scanner's own class); at every exit of the walk
// and the scan, and before any call that is not for the table, the table is
// written back into the dictionaries as the calls would have left them.
#include "tervan/blockreader/primary_names.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "tervan/blockreader/br_internal.h"
#include "tervan/blockreader/primary_internal.h"

namespace blockreader::impl::names {

SP *gOwner = nullptr;

namespace {

// The dictionaries, by field: three by name, then the four positions.
enum Which { kTypes, kInst, kDomains, kSet, kGet, kAttr, kHint, kCount };
PyObject *SP::*const kFields[kCount] = {&SP::__fTypeEquivs,  &SP::__fInstTypeEquivs, &SP::__fDomains,
                                        &SP::__fFirstNameSet, &SP::__fFirstNameGet,   &SP::__fFirstAttribSet,
                                        &SP::__fFirstTypeHintSet};
inline bool ByName(int w) { return w < kSet; }

// One key of a dictionary, in the dictionary's order.
struct Slot {
  int32_t entry;
  int32_t more;  // by name: the first later info in Table::more, or -1
  int32_t last;  // by name: the last one, or -1
  bool removed;  // taken by a finalisation (popped)
  bool is_set;   // by name: the dictionary would hold a set; by position: a
                 // value read by Begin was replaced
  PyObject *value;  // the position text, or the first info (owned)
};

// A later info of a name, repeats kept (owned).
struct More {
  PyObject *info;
  int32_t next;
};

struct Entry {
  PyObject *name;  // exact, ready str (owned)
  Py_hash_t hash;
  int32_t at[kCount];  // slot in each dictionary, or -1
};

// A finished entry of a record dictionary.
struct Out {
  PyObject *name, *value;  // owned
  Py_hash_t hash;          // of the name, or -1 when it is to be asked
};

struct Table {
  PyObject *dicts[kCount] = {};  // the scanner's dictionaries (owned while active)
  bool live[kCount] = {};        // not yet finalised
  size_t loaded[kCount] = {};    // slots read from the dictionary by Begin (its keys, first)
  std::vector<Entry> entries;
  std::vector<Slot> slots[kCount];
  std::vector<More> more;
  std::vector<int32_t> index;  // entry + 1 by hash, 0 free
  size_t mask = 0;
  // The entry Find gave last, by the str asked for (held by the entry).
  PyObject *last_name = nullptr;
  int32_t last_entry = -1;
  std::vector<Out> out;  // scratch of the finalisation
  std::vector<int32_t> out_at;

  // Drops everything (no code runs: str and bytes values).
  void Reset() {
    for (int w = 0; w < kCount; w++) {
      for (Slot &sl : slots[w]) Py_XDECREF(sl.value);
      slots[w].clear();
      Py_CLEAR(dicts[w]);
      live[w] = false;
      loaded[w] = 0;
    }
    for (More &m : more) Py_DECREF(m.info);
    more.clear();
    for (Entry &e : entries) Py_DECREF(e.name);
    last_name = nullptr;
    last_entry = -1;
    if (index.size() > 1024 && entries.size() * 8 < index.size()) {
      index.assign(256, 0);
    } else if (!entries.empty()) {
      std::fill(index.begin(), index.end(), 0);
    }
    if (index.empty()) index.assign(256, 0);
    mask = index.size() - 1;
    entries.clear();
    gOwner = nullptr;
  }

  static bool SameText(PyObject *a, PyObject *b) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    int kind = PyUnicode_KIND(a);
    return n == PyUnicode_GET_LENGTH(b) && kind == PyUnicode_KIND(b) &&
           memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(n) * kind) == 0;
  }

  void Grow() {
    std::vector<int32_t> bigger(index.size() * 2, 0);
    size_t m = bigger.size() - 1;
    for (size_t k = 0; k < entries.size(); k++) {
      size_t i = static_cast<size_t>(entries[k].hash) & m;
      while (bigger[i]) i = (i + 1) & m;
      bigger[i] = static_cast<int32_t>(k + 1);
    }
    index.swap(bigger);
    mask = m;
  }

  // The entry of an exact str, added when `add`: its number, -1 when absent,
  // -2 with an exception.
  int32_t Find(PyObject *name, bool add) {
    // The name just converted for a pair is looked for again by its step.
    if (name == last_name) return last_entry;
    int32_t e = FindText(name, add);
    if (e >= 0) {
      last_name = entries[static_cast<size_t>(e)].name == name ? name : nullptr;
      last_entry = e;
    }
    return e;
  }

  int32_t FindText(PyObject *name, bool add) {
    if (PyUnicode_READY(name) < 0) return -2;
    Py_hash_t h = reinterpret_cast<PyASCIIObject *>(name)->hash;  // kept by the str once computed
    if (h == -1 && (h = PyObject_Hash(name)) == -1) return -2;
    size_t i = static_cast<size_t>(h) & mask;
    for (;; i = (i + 1) & mask) {
      int32_t e = index[i];
      if (!e) break;
      Entry &en = entries[static_cast<size_t>(e - 1)];
      if (en.name == name || (en.hash == h && SameText(en.name, name))) return e - 1;
    }
    if (!add) return -1;
    Entry en;
    en.name = name;
    en.hash = h;
    std::fill(std::begin(en.at), std::end(en.at), -1);
    entries.push_back(en);  // may throw: the reference is taken after it
    Py_INCREF(name);
    index[i] = static_cast<int32_t>(entries.size());
    if (entries.size() * 2 > index.size()) Grow();
    return static_cast<int32_t>(entries.size() - 1);
  }

  // A new slot of `w` for entry `e` holding `value` (the reference is taken).
  void NewSlot(int w, int32_t e, PyObject *value, bool is_set) {
    try {
      slots[w].push_back(Slot{e, -1, -1, false, is_set, value});
    } catch (...) {
      Py_DECREF(value);
      throw;
    }
    entries[static_cast<size_t>(e)].at[w] = static_cast<int32_t>(slots[w].size() - 1);
  }

  // Appends a later info to a by-name slot (the reference is taken).
  void AddMore(Slot &sl, PyObject *info) {
    try {
      more.push_back(More{info, -1});
    } catch (...) {
      Py_DECREF(info);
      throw;
    }
    int32_t k = static_cast<int32_t>(more.size() - 1);
    if (sl.last < 0) sl.more = k;
    else more[static_cast<size_t>(sl.last)].next = k;
    sl.last = k;
    sl.is_set = true;
  }

  // The dictionary value of a slot (new reference).
  PyObject *ValueOf(int w, const Slot &sl) {
    if (!ByName(w) || !sl.is_set) return NewRef(sl.value);
    PyObject *set = PySet_New(nullptr);
    if (!set) return nullptr;
    if (PySet_Add(set, sl.value) < 0) {
      Py_DECREF(set);
      return nullptr;
    }
    for (int32_t k = sl.more; k >= 0; k = more[static_cast<size_t>(k)].next)
      if (PySet_Add(set, more[static_cast<size_t>(k)].info) < 0) {
        Py_DECREF(set);
        return nullptr;
      }
    return set;
  }

  // Writes the slots of `w` not taken into its dictionary, in order.
  int WriteBack(int w) {
    PyObject *d = dicts[w];
    live[w] = false;
    PyDict_Clear(d);
    for (const Slot &sl : slots[w]) {
      if (sl.removed) continue;
      PyObject *v = ValueOf(w, sl);
      int rc = v ? PyDict_SetItem(d, entries[static_cast<size_t>(sl.entry)].name, v) : -1;
      Py_XDECREF(v);
      if (rc < 0) return -1;
    }
    return 0;
  }

  // What is left of position dictionary `w` after a finalisation took its
  // names: the keys read by Begin that were taken leave it, the names added
  // since and not taken join it, in order.
  int WriteLeft(int w) {
    PyObject *d = dicts[w];
    live[w] = false;
    for (size_t k = 0; k < slots[w].size(); k++) {
      const Slot &sl = slots[w][k];
      PyObject *name = entries[static_cast<size_t>(sl.entry)].name;
      int rc = 0;
      if (k < loaded[w]) {
        if (sl.removed) rc = PyDict_DelItem(d, name);
        else if (sl.is_set) rc = PyDict_SetItem(d, name, sl.value);
      } else if (!sl.removed) {
        rc = PyDict_SetItem(d, name, sl.value);
      }
      if (rc < 0) return -1;
    }
    return 0;
  }
};

Table gTable;

// What a position dictionary may hold for the table: the plain text of its
// digits (exact bytes, or exact ASCII str).
bool PlainPosition(PyObject *v) {
  const char *p;
  Py_ssize_t n;
  return tvb::memo::PlainText(v, &p, &n);
}

// Loads dictionary `w`: 1, 0 when it holds anything else, -1.
int Load(int w, PyObject *d) {
  Table &t = gTable;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(d, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return 0;
    bool is_set = PyAnySet_CheckExact(value);
    if (ByName(w) ? !(PyBytes_CheckExact(value) || (PySet_CheckExact(value) && PySet_GET_SIZE(value) > 0))
                  : !PlainPosition(value))
      return 0;
    int32_t e = t.Find(key, true);
    if (e < 0) return e == -1 ? 0 : -1;
    if (t.entries[static_cast<size_t>(e)].at[w] >= 0) return 0;  // two keys of one text
    if (!is_set) {
      t.NewSlot(w, e, NewRef(value), false);
      continue;
    }
    Py_ssize_t at = 0;
    PyObject *m;
    Py_hash_t h;
    bool first = true;
    while (_PySet_NextEntry(value, &at, &m, &h)) {
      if (!PyBytes_CheckExact(m)) return 0;
      if (first) t.NewSlot(w, e, NewRef(m), true);
      else t.AddMore(t.slots[w].back(), NewRef(m));
      first = false;
    }
  }
  t.loaded[w] = t.slots[w].size();
  return 1;
}

// The dictionary of `self` that `d` is while the table holds it, or -1.
inline int WhichOf(SP *self, PyObject *d) {
  if (!Active(self)) return -1;
  for (int w = 0; w < kCount; w++)
    if (gTable.dicts[w] == d) return gTable.live[w] ? w : -1;
  return -1;
}

// Ends the table for a call it cannot take on a dictionary it holds: 0
// (the caller goes on with the dictionaries), or -1.
int GiveUp(SP *self) { return Flush(self) < 0 ? -1 : 0; }

}  // namespace

int Begin(SP *self) {
  if (gOwner) return 0;  // another scanner's scan is under way
  for (PyObject *p : {*g.nf.kSetPrefix, *g.nf.kGetPrefix, *g.nf.kSetTypeHintPrefix})
    if (!p || !PyBytes_CheckExact(p)) return 0;
  if (self->_fInSimpleConditional != Py_None) return 0;
  for (int w = 0; w < kCount; w++) {
    PyObject *d = self->*kFields[w];
    if (!d || !PyDict_CheckExact(d)) return 0;
    for (int v = 0; v < w; v++)
      if (self->*kFields[v] == d) return 0;
  }
  Table &t = gTable;
  try {
    if (t.index.empty()) t.Reset();
    for (int w = 0; w < kCount; w++) {
      t.dicts[w] = NewRef(self->*kFields[w]);
      t.live[w] = true;
    }
    for (int w = 0; w < kCount; w++) {
      int r = Load(w, t.dicts[w]);
      if (r <= 0) {
        t.Reset();
        return r;
      }
    }
  } catch (const std::bad_alloc &) {
    t.Reset();
    PyErr_NoMemory();
    return -1;
  }
  gOwner = self;
  return 1;
}

int Flush(SP *self) {
  if (!Active(self)) return 0;
  Table &t = gTable;
  int rc = 0;
  for (int w = 0; w < kCount && rc == 0; w++)
    if (t.live[w]) rc = t.WriteBack(w);
  t.Reset();
  return rc;
}

void FlushOnExit(SP *self) {
  if (!Active(self)) return;
  PyObject *et, *ev, *tb;
  PyErr_Fetch(&et, &ev, &tb);
  if (Flush(self) < 0) {
    Py_XDECREF(et);
    Py_XDECREF(ev);
    Py_XDECREF(tb);
    return;
  }
  PyErr_Restore(et, ev, tb);
}

namespace {

// The common road of the calls below: `step(w, e)` on the entry `e` of
// `name` in dictionary `w` when the table holds `d` as a dictionary by name
// (`by_name`) or of positions and `value_ok`; 1 when done, 0 when the table
// does not hold `d` or gave up (the caller goes on with the dictionaries), -1.
template <class Step>
int OnEntry(SP *self, PyObject *d, PyObject *name, bool by_name, bool value_ok, Step step) {
  int w = WhichOf(self, d);
  if (w < 0 || ByName(w) != by_name) return w < 0 ? 0 : GiveUp(self);
  if (!PyUnicode_CheckExact(name) || !value_ok) return GiveUp(self);
  try {
    int32_t e = gTable.Find(name, true);
    if (e < 0) return -1;
    step(w, e);
  } catch (const std::bad_alloc &) {
    PyErr_NoMemory();
    return -1;
  }
  return 1;
}

}  // namespace

int AddFirst(SP *self, PyObject *d, PyObject *name, PyObject *pos) {
  return OnEntry(self, d, name, false, PlainPosition(pos), [&](int w, int32_t e) {
    Table &t = gTable;
    if (t.entries[static_cast<size_t>(e)].at[w] < 0) t.NewSlot(w, e, NewRef(pos), false);
  });
}

int SetPosition(SP *self, PyObject *d, PyObject *name, PyObject *pos) {
  return OnEntry(self, d, name, false, PlainPosition(pos), [&](int w, int32_t e) {
    Table &t = gTable;
    int32_t at = t.entries[static_cast<size_t>(e)].at[w];
    if (at < 0) {
      t.NewSlot(w, e, NewRef(pos), false);
    } else {
      Slot &sl = t.slots[w][static_cast<size_t>(at)];
      Py_SETREF(sl.value, NewRef(pos));
      sl.is_set = true;
    }
  });
}

int AddInfo(SP *self, PyObject *d, PyObject *name, PyObject *info) {
  return OnEntry(self, d, name, true, PyBytes_CheckExact(info), [&](int w, int32_t e) {
    Table &t = gTable;
    int32_t at = t.entries[static_cast<size_t>(e)].at[w];
    if (at < 0) t.NewSlot(w, e, NewRef(info), false);
    else t.AddMore(t.slots[w][static_cast<size_t>(at)], NewRef(info));
  });
}

int Contains(SP *self, PyObject *d, PyObject *name, int *out) {
  int w = WhichOf(self, d);
  if (w < 0) return 0;
  if (!PyUnicode_CheckExact(name)) return GiveUp(self);
  int32_t e = gTable.Find(name, false);
  if (e == -2) return -1;
  *out = e >= 0 && gTable.entries[static_cast<size_t>(e)].at[w] >= 0;
  return 1;
}

namespace {

// A marker: ";" (unless first), prefix, digits.
struct Mark {
  const char *digits;
  Py_ssize_t len;
  PyObject *prefix;
};

// The finished value of a by-name slot with its markers (new reference).
PyObject *Joined(const Slot &s, const Mark *marks, int nm) {
  if (!s.is_set && nm == 0) return NewRef(s.value);
  Table &t = gTable;
  constexpr size_t kFew = 16;
  PyObject *few[kFew];
  std::vector<PyObject *> many;
  PyObject **members = few;
  size_t k = 1;
  for (int32_t x = s.more; x >= 0; x = t.more[static_cast<size_t>(x)].next) k++;
  if (k > kFew) {
    many.resize(k);
    members = many.data();
  }
  members[0] = s.value;
  k = 1;
  for (int32_t x = s.more; x >= 0; x = t.more[static_cast<size_t>(x)].next) members[k++] = t.more[static_cast<size_t>(x)].info;
  if (s.is_set) {
    auto less = [](PyObject *a, PyObject *b) {
      Py_ssize_t la = PyBytes_GET_SIZE(a), lb = PyBytes_GET_SIZE(b);
      int c = memcmp(PyBytes_AS_STRING(a), PyBytes_AS_STRING(b), static_cast<size_t>(std::min(la, lb)));
      return c < 0 || (c == 0 && la < lb);
    };
    if (k > 1) {
      std::sort(members, members + k, less);
      // The set's members: each text once.
      k = static_cast<size_t>(
          std::unique(members, members + k, [&](PyObject *a, PyObject *b) { return !less(a, b) && !less(b, a); }) -
          members);
    }
  }
  Py_ssize_t size = 0;
  for (size_t x = 0; x < k; x++) size += PyBytes_GET_SIZE(members[x]) + (x ? 1 : 0);
  for (int x = 0; x < nm; x++) size += 1 + PyBytes_GET_SIZE(marks[x].prefix) + marks[x].len;
  return JoinWithMarks(members, k, marks, nm, size);
}

// prefix + digits (exact bytes both; new reference).
PyObject *Concat2(PyObject *a, PyObject *b) {
  Py_ssize_t na = PyBytes_GET_SIZE(a), nb = PyBytes_GET_SIZE(b);
  PyObject *r = PyBytes_FromStringAndSize(nullptr, na + nb);
  if (r) {
    memcpy(PyBytes_AS_STRING(r), PyBytes_AS_STRING(a), static_cast<size_t>(na));
    memcpy(PyBytes_AS_STRING(r) + na, PyBytes_AS_STRING(b), static_cast<size_t>(nb));
  }
  return r;
}

// The finalisation of record dictionary `r` (see __FinalizeNameDict): the
// finished entries are made first, then written into the dictionary, whose
// keys are those Begin read (their values replaced in place where they
// changed) followed by the new names in order. 0, or -1.
int FinalizeIn(SP *self, int r) {
  Table &t = gTable;
  int pos_of[3] = {-1, -1, -1};
  if (r == kTypes) pos_of[0] = kSet, pos_of[1] = kGet, pos_of[2] = kHint;
  if (r == kInst) pos_of[0] = kAttr;
  PyObject *const prefixes[3] = {*g.nf.kSetPrefix, *g.nf.kGetPrefix, *g.nf.kSetTypeHintPrefix};
  std::vector<Out> &out = t.out;
  out.clear();
  int rc = -1;
  // Pass 1: each entry with its markers; its positions leave their
  // dictionaries.
  out.reserve(t.slots[r].size());
  for (const Slot &s : t.slots[r]) {
    Entry &e = t.entries[static_cast<size_t>(s.entry)];
    Mark marks[3];
    int nm = 0;
    for (int w = 0; w < 3; w++) {
      if (pos_of[w] < 0 || e.at[pos_of[w]] < 0) continue;
      Slot &p = t.slots[pos_of[w]][static_cast<size_t>(e.at[pos_of[w]])];
      if (p.removed) continue;
      p.removed = true;
      Mark &mk = marks[nm++];
      tvb::memo::PlainText(p.value, &mk.digits, &mk.len);
      mk.prefix = prefixes[w];
    }
    PyObject *value = Joined(s, marks, nm);
    if (!value) goto done;
    out.push_back(Out{NewRef(e.name), value, e.hash});
  }
  // Passes 2-4: the names with markers only.
  if (pos_of[0] >= 0) {
    t.out_at.assign(t.entries.size(), -1);
    for (size_t k = 0; k < out.size(); k++) t.out_at[static_cast<size_t>(t.slots[r][k].entry)] = static_cast<int32_t>(k);
  }
  for (int w = 0; w < 3; w++) {
    if (pos_of[w] < 0) continue;
    for (const Slot &p : t.slots[pos_of[w]]) {
      if (p.removed) continue;
      Entry &e = t.entries[static_cast<size_t>(p.entry)];
      PyObject *name = w == 0 ? textkit::api.AsStr(e.name, 0, nullptr) : NewRef(e.name);
      PyObject *digits = name ? PositionDigits(p.value) : nullptr;
      PyObject *marker = digits && PyBytes_CheckExact(digits) ? Concat2(prefixes[w], digits) : nullptr;
      if (digits && !marker && !PyErr_Occurred())
        PyErr_Format(PyExc_TypeError, "Expected bytes, got %.200s", Py_TYPE(digits)->tp_name);
      Py_XDECREF(digits);
      if (!marker) {
        Py_XDECREF(name);
        goto done;
      }
      int32_t at = t.out_at[static_cast<size_t>(p.entry)];
      if (at < 0) {
        try {
          out.push_back(Out{name, marker, name == e.name ? e.hash : -1});
        } catch (...) {
          Py_DECREF(name);
          Py_DECREF(marker);
          throw;
        }
        t.out_at[static_cast<size_t>(p.entry)] = static_cast<int32_t>(out.size() - 1);
        continue;
      }
      Py_DECREF(name);
      Out &o = out[static_cast<size_t>(at)];
      PyObject *v = w == 0 ? NewRef(marker) : tvb::JoinBytes(o.value, ';', marker);
      Py_DECREF(marker);
      if (!v) goto done;
      Py_SETREF(o.value, v);
    }
  }
  {
    PyObject *d = t.dicts[r];
    t.live[r] = false;
#if PY_VERSION_HEX < 0x030E0000
    // A dictionary Begin found empty that only the scanner's field, the
    // table and the caller (HandOver) hold is replaced by one made at its
    // final size, which is filled without growing step by step; nobody else
    // can tell the two apart.
    if (t.loaded[r] == 0 && out.size() > 5 && PyDict_CheckExact(d) && PyDict_GET_SIZE(d) == 0 &&
        Py_REFCNT(d) == 3 && self->*kFields[r] == d) {
      PyObject *nd = _PyDict_NewPresized(static_cast<Py_ssize_t>(out.size()));
      if (!nd) goto done;
      t.dicts[r] = nd;
      Py_DECREF(d);  // the table's reference: the field and the caller hold it still
      self->*kFields[r] = NewRef(nd);
      Py_DECREF(d);  // the field's
      d = nd;
    }
#else
    (void)self;
#endif
    for (size_t k = 0; k < out.size(); k++) {
      // A key read by Begin keeps its place; its value is replaced when it
      // changed.
      if (k < t.loaded[r] && out[k].value == t.slots[r][k].value) continue;
      int rc = out[k].hash != -1 ? _PyDict_SetItem_KnownHash(d, out[k].name, out[k].value, out[k].hash)
                                 : PyDict_SetItem(d, out[k].name, out[k].value);
      if (rc < 0) goto done;
    }
    for (int w = 0; w < 3; w++)
      if (pos_of[w] >= 0 && t.WriteLeft(pos_of[w]) < 0) goto done;
  }
  rc = 0;
done:
  for (Out &o : out) {
    Py_DECREF(o.name);
    Py_XDECREF(o.value);
  }
  out.clear();
  return rc;
}

}  // namespace

int Finalize(SP *self, PyObject *d) {
  int r = WhichOf(self, d);
  if (r < 0) return 0;
  if (!ByName(r) || (r == kTypes && !(gTable.live[kSet] && gTable.live[kGet] && gTable.live[kHint])) ||
      (r == kInst && !gTable.live[kAttr]))
    return GiveUp(self);
  try {
    if (FinalizeIn(self, r) < 0) {
      FlushOnExit(self);
      return -1;
    }
  } catch (const std::bad_alloc &) {
    PyErr_NoMemory();
    FlushOnExit(self);
    return -1;
  }
  return 1;
}

}  // namespace blockreader::impl::names
