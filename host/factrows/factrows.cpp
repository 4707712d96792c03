// tervan._factrows: the analysis database's file writes in native code.
//
// A first scan saves tens of thousands of records; made into SQL parameters
// in Python and bound by the sqlite3 module, each column of each record
// costs a few interpreter steps, a conversion and a copy. Here the columns
// are made once per save (`PackRecords`, the same texts and blobs as the
// factbase's Python code makes) and written through SQLite's C API with
// prepared statements on the factbase's own connection (`CRowWriter`), so
// the writes stay in its transactions and savepoints.
//
// The connection is the sqlite3 module's: its SQLite handle is the first
// field of the connection object. A writer is only made for an object of the
// module's connection class, in an interpreter of the version this module is
// built for, when the sqlite3 module uses this very SQLite library; it reads
// the handle again at every write (a closed connection has none left).
// Anything `PackRecords` does not know how to write exactly as the Python
// code would (another type in a column) gives None: the caller then takes
// its Python path, which writes or fails as before.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace factrows {
namespace {

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error "built for CPython 3.11: the sqlite3 module's connection layout is read"
#endif

// The start of the sqlite3 module's connection object.
struct ConnectionHead {
  PyObject_HEAD
  sqlite3 *db;
};

PyObject *gConnectionType = nullptr;  // sqlite3.Connection
PyObject *gOperationalError = nullptr, *gIntegrityError = nullptr, *gProgrammingError = nullptr,
         *gDatabaseError = nullptr;
PyObject *gUrlAttr = nullptr;  // "fUrl"
PyObject *gInterfaceError = nullptr, *gInternalError = nullptr, *gDataError = nullptr;
// The sqlite3 module's names of result codes (its SQLITE_* constants that
// are result codes), by code.
std::unordered_map<int, PyObject *> *gCodeNames = nullptr;

// ---------------------------------------------------------------------------
// Packed records

enum ColType : uint8_t { kNull, kText, kBlob };

// One column's value: bytes at an offset of the pack's arena, or in an
// object the pack holds.
struct Col {
  ColType type;
  bool in_arena;
  size_t off;     // arena offset (in_arena)
  const char *p;  // bytes held by an object of `refs` (otherwise)
  size_t n;
};

constexpr int kRecordCols = 8;  // for_scope .. data; the url is the file's

struct Packed {
  PyObject_HEAD
  std::string *arena;
  std::vector<Col> *cols;  // kRecordCols per record
  std::vector<PyObject *> *refs;
};

void Packed_dealloc(PyObject *o) {
  Packed *self = reinterpret_cast<Packed *>(o);
  if (self->refs)
    for (PyObject *r : *self->refs) Py_DECREF(r);
  delete self->refs;
  delete self->cols;
  delete self->arena;
  Py_TYPE(o)->tp_free(o);
}

PyTypeObject Packed_Type = {
    PyVarObject_HEAD_INIT(nullptr, 0) "tervan._factrows.CPackedRecords",
    sizeof(Packed),
};

// The pieces of one save being packed.
struct Packer {
  std::string &arena;
  std::vector<Col> &cols;
  std::vector<PyObject *> &refs;

  // Takes a reference to `o` (stolen) that the pack keeps.
  void Keep(PyObject *o) { refs.push_back(o); }

  void Null() { cols.push_back({kNull, false, 0, nullptr, 0}); }

  void ArenaCol(ColType t, size_t off) { cols.push_back({t, true, off, nullptr, arena.size() - off}); }

  // A str column as its UTF-8 (0), or 1 when it is no str that converts.
  int Text(PyObject *s) {
    if (!PyUnicode_CheckExact(s)) return 1;
    Py_ssize_t n;
    const char *p = PyUnicode_AsUTF8AndSize(s, &n);
    if (!p) {
      PyErr_Clear();  // the Python path raises it
      return 1;
    }
    Py_INCREF(s);
    Keep(s);
    cols.push_back({kText, false, 0, p, static_cast<size_t>(n)});
    return 0;
  }

  // '' for None, '=' + text for a str; 1 for anything else.
  int OptKey(PyObject *s) {
    if (s == Py_None) {
      size_t off = arena.size();
      ArenaCol(kText, off);
      return 0;
    }
    if (!PyUnicode_CheckExact(s)) return 1;
    Py_ssize_t n;
    const char *p = PyUnicode_AsUTF8AndSize(s, &n);
    if (!p) {
      PyErr_Clear();
      return 1;
    }
    size_t off = arena.size();
    arena.push_back('=');
    arena.append(p, static_cast<size_t>(n));
    ArenaCol(kText, off);
    return 0;
  }

  // A blob column: None as NULL, bytes as they are, a buffer as bytes(value)
  // (b'' stays an empty blob). -1 on an error, 1 for another type.
  int Blob(PyObject *v) {
    if (v == Py_None) {
      Null();
      return 0;
    }
    PyObject *b;
    if (PyBytes_CheckExact(v)) {
      b = Py_NewRef(v);
    } else if (PyObject_CheckBuffer(v)) {
      b = PyBytes_FromObject(v);
      if (!b) return -1;
    } else {
      return 1;
    }
    Keep(b);
    cols.push_back({kBlob, false, 0, PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b))});
    return 0;
  }
};

// The url text of a location (its fUrl), as UTF-8; null with no exception
// when it is no str that converts, null with an exception on an error.
const char *UrlOf(PyObject *loc, Py_ssize_t *n, PyObject **hold) {
  PyObject *u = PyObject_GetAttr(loc, gUrlAttr);
  if (!u) return nullptr;
  *hold = u;
  if (!PyUnicode_CheckExact(u)) return nullptr;
  const char *p = PyUnicode_AsUTF8AndSize(u, n);
  if (!p) PyErr_Clear();
  return p;
}

const char kHex[] = "0123456789abcdef";

// Whether an ASCII byte goes into a JSON text as it is.
inline bool JsonPlain(unsigned char c) { return c >= ' ' && c <= '~' && c != '\\' && c != '"'; }

#if defined(__SSE2__)
// Bit i set when ASCII byte i of the sixteen at `q` is not JsonPlain (a
// control character, DEL, '"' or '\\'); the bytes are below 0x80.
inline unsigned NotJsonPlain16(const unsigned char *q) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
  __m128i bad = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f)));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  return static_cast<unsigned>(_mm_movemask_epi8(bad));
}
#endif

// A character's escape as the json module's ASCII encoder writes it.
void JsonEscape(std::string &out, Py_UCS4 c) {
  out.push_back('\\');
  switch (c) {
    case '\\': out.push_back('\\'); return;
    case '"': out.push_back('"'); return;
    case '\b': out.push_back('b'); return;
    case '\f': out.push_back('f'); return;
    case '\n': out.push_back('n'); return;
    case '\r': out.push_back('r'); return;
    case '\t': out.push_back('t'); return;
    default: break;
  }
  char u[12];
  if (c >= 0x10000) {
    Py_UCS4 v = c - 0x10000;
    Py_UCS4 hi = 0xd800 | ((v >> 10) & 0x3ff);
    u[0] = 'u';
    for (int k = 0; k < 4; k++) u[1 + k] = kHex[(hi >> (12 - 4 * k)) & 0xf];
    u[5] = '\\';
    out.append(u, 6);
    c = 0xdc00 | (v & 0x3ff);
  }
  u[0] = 'u';
  for (int k = 0; k < 4; k++) u[1 + k] = kHex[(c >> (12 - 4 * k)) & 0xf];
  out.append(u, 5);
}

// A str as the json module's ASCII encoder writes it, quotes included.
void JsonText(std::string &out, PyObject *s) {
  out.push_back('"');
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  if (PyUnicode_IS_COMPACT_ASCII(s)) {
    // Runs of plain characters go in whole; they are found sixteen bytes at
    // a time.
    const unsigned char *p = static_cast<const unsigned char *>(PyUnicode_DATA(s));
    Py_ssize_t start = 0, i = 0;
    for (;;) {
#if defined(__SSE2__)
      for (; i + 16 <= n; i += 16) {
        unsigned m = NotJsonPlain16(p + i);
        if (m) {
          i += __builtin_ctz(m);
          break;
        }
      }
#endif
      while (i < n && JsonPlain(p[i])) i++;
      if (i >= n) break;
      out.append(reinterpret_cast<const char *>(p) + start, static_cast<size_t>(i - start));
      JsonEscape(out, p[i]);
      start = ++i;
    }
    out.append(reinterpret_cast<const char *>(p) + start, static_cast<size_t>(n - start));
  } else {
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0; i < n; i++) {
      Py_UCS4 c = PyUnicode_READ(kind, data, i);
      if (c < 0x80 && JsonPlain(static_cast<unsigned char>(c)))
        out.push_back(static_cast<char>(c));
      else
        JsonEscape(out, c);
    }
  }
  out.push_back('"');
}

// A float as json.dumps writes it.
int JsonFloat(std::string &out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "Infinity" : "-Infinity";
  } else {
    char *t = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!t) return -1;
    out += t;
    PyMem_Free(t);
  }
  return 0;
}

// Texts made for the scopes-seen values of one pack: the JSON of a
// location's url (by location object, held while the pack is made: a dict
// may lose its items meanwhile) and of a time above zero (the same few
// recur).
struct SeenTexts {
  std::unordered_map<PyObject *, std::string> urls;
  std::unordered_map<double, std::string> times;
  SeenTexts() = default;
  SeenTexts(const SeenTexts &) = delete;
  SeenTexts &operator=(const SeenTexts &) = delete;
  ~SeenTexts() {
    for (auto &kv : urls) Py_DECREF(kv.first);
  }
};

// A new reference kept until the end of the scope.
struct Held {
  PyObject *o;
  explicit Held(PyObject *obj) : o(Py_NewRef(obj)) {}
  ~Held() { Py_DECREF(o); }
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;
};

// The scopes-seen text of a dict, as the factbase's _EncodeSeen writes it:
// appended to `out`. 1 (nothing usable written) for a key or time of a kind
// left to that function.
int EncodeSeen(std::string &out, PyObject *seen, SeenTexts &texts) {
  out.push_back('[');
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  bool first = true;
  const Py_ssize_t size = PyDict_GET_SIZE(seen);
  while (PyDict_Next(seen, &pos, &k, &v)) {
    // A location's url may be a property whose code changes the dict: the
    // item is held while it is written, and a dict that changed size is
    // left to the Python code (which fails on it as it iterates).
    Held hold_key(k);
    if (!PyTuple_CheckExact(k) || PyTuple_GET_SIZE(k) != 2) return 1;
    PyObject *loc = PyTuple_GET_ITEM(k, 0), *scope = PyTuple_GET_ITEM(k, 1);
    double t;
    if (PyFloat_CheckExact(v)) {
      t = PyFloat_AS_DOUBLE(v);
    } else if (PyLong_CheckExact(v) || PyBool_Check(v)) {
      t = PyLong_AsDouble(v);
      if (t == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return 1;
      }
    } else {
      return 1;
    }
    if (!first) out += ", ";
    first = false;
    out.push_back('[');
    auto u = texts.urls.find(loc);
    if (u == texts.urls.end()) {
      PyObject *url = PyObject_GetAttr(loc, gUrlAttr);
      if (!url) {
        PyErr_Clear();
        return 1;
      }
      if (!PyUnicode_CheckExact(url) || PyDict_GET_SIZE(seen) != size) {
        Py_DECREF(url);
        return 1;
      }
      std::string text;
      JsonText(text, url);
      Py_DECREF(url);
      u = texts.urls.emplace(Py_NewRef(loc), std::move(text)).first;
    }
    out += u->second;
    out += ", ";
    if (PyUnicode_CheckExact(scope)) {
      JsonText(out, scope);
      out += ", false, ";
    } else if (PyBytes_CheckExact(scope)) {
      PyObject *s = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(scope), PyBytes_GET_SIZE(scope), "surrogateescape");
      if (!s) {
        PyErr_Clear();
        return 1;
      }
      JsonText(out, s);
      Py_DECREF(s);
      out += ", true, ";
    } else {
      return 1;
    }
    if (t > 0.0) {
      // -0.0 and 0.0 are one key but two texts: only times above zero are
      // kept.
      auto tt = texts.times.find(t);
      if (tt == texts.times.end()) {
        std::string text;
        if (JsonFloat(text, t) < 0) {
          PyErr_Clear();
          return 1;
        }
        tt = texts.times.emplace(t, std::move(text)).first;
      }
      out += tt->second;
    } else if (JsonFloat(out, t) < 0) {
      PyErr_Clear();
      return 1;
    }
    out.push_back(']');
  }
  out.push_back(']');
  return 0;
}

// PackRecords(loc, url, tuples): the columns of a file's records, or None
// when a value is of a kind only the Python path writes. ValueError for a
// record of another file.
PyObject *PackRecords(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "PackRecords() takes exactly 3 arguments");
    return nullptr;
  }
  PyObject *loc = args[0], *url = args[1], *tuples = args[2];
  if (!PyUnicode_CheckExact(url)) {
    PyErr_SetString(PyExc_TypeError, "PackRecords(): the url must be a str");
    return nullptr;
  }
  if (!PyList_CheckExact(tuples) && !PyTuple_CheckExact(tuples)) Py_RETURN_NONE;
  Py_ssize_t url_n;
  const char *url_p = PyUnicode_AsUTF8AndSize(url, &url_n);
  if (!url_p) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  Packed *pk = PyObject_New(Packed, &Packed_Type);
  if (!pk) return nullptr;
  pk->arena = nullptr;
  pk->cols = nullptr;
  pk->refs = nullptr;
  try {
    pk->arena = new std::string();
    pk->cols = new std::vector<Col>();
    pk->refs = new std::vector<PyObject *>();
  } catch (...) {
    Py_DECREF(pk);
    return PyErr_NoMemory();
  }
  Packer w{*pk->arena, *pk->cols, *pk->refs};
  Py_ssize_t count = PySequence_Fast_GET_SIZE(tuples);
  w.cols.reserve(static_cast<size_t>(count) * kRecordCols);
  // The own key ('=' + url) is written once, first in the arena.
  w.arena.push_back('=');
  w.arena.append(url_p, static_cast<size_t>(url_n));
  const size_t own_n = w.arena.size();
  PyObject *res = nullptr;
  bool python_path = false;
  SeenTexts seen_texts;
  for (Py_ssize_t i = 0; i < count && !python_path; i++) {
    // The sequence may change while a location's url is read: an item is
    // held while it is packed, and the size is tested at every step.
    if (i >= PySequence_Fast_GET_SIZE(tuples)) break;
    PyObject *t = PySequence_Fast_ITEMS(tuples)[i];
    if (!PyTuple_CheckExact(t) || PyTuple_GET_SIZE(t) < 9) {
      python_path = true;
      break;
    }
    Py_INCREF(t);
    w.Keep(t);
    PyObject *for_loc = PyTuple_GET_ITEM(t, 0);
    if (for_loc != loc) {
      PyObject *u = PyObject_GetAttr(for_loc, gUrlAttr);
      if (!u) goto done;
      int eq = PyObject_RichCompareBool(u, url, Py_EQ);
      Py_DECREF(u);
      if (eq < 0) goto done;
      if (!eq) {
        PyErr_Format(PyExc_ValueError, "record for %R saved with file %R", for_loc, loc);
        goto done;
      }
    }
    int rc = w.Text(PyTuple_GET_ITEM(t, 1));
    if (rc == 0) rc = w.OptKey(PyTuple_GET_ITEM(t, 2));
    if (rc == 0) {
      PyObject *scanned = PyTuple_GET_ITEM(t, 3);
      if (scanned == Py_None) {
        w.ArenaCol(kText, w.arena.size());
      } else if (scanned == loc) {
        w.cols.push_back({kText, true, 0, nullptr, own_n});
      } else {
        PyObject *hold = nullptr;
        Py_ssize_t n;
        const char *p = UrlOf(scanned, &n, &hold);
        if (!p) {
          Py_XDECREF(hold);
          if (PyErr_Occurred()) PyErr_Clear();  // the Python path raises it
          rc = 1;
        } else {
          size_t off = w.arena.size();
          w.arena.push_back('=');
          w.arena.append(p, static_cast<size_t>(n));
          Py_DECREF(hold);
          w.ArenaCol(kText, off);
        }
      }
    }
    if (rc == 0) rc = w.OptKey(PyTuple_GET_ITEM(t, 4));
    if (rc == 0) {
      PyObject *seen = PyTuple_GET_ITEM(t, 5);
      if (seen == Py_None) {
        w.Null();
      } else if (!PyDict_CheckExact(seen)) {
        rc = 1;
      } else {
        size_t off = w.arena.size();
        rc = EncodeSeen(w.arena, seen, seen_texts);
        if (rc == 0) w.ArenaCol(kText, off);
      }
    }
    for (int c = 6; rc == 0 && c < 9; c++) rc = w.Blob(PyTuple_GET_ITEM(t, c));
    if (rc < 0) goto done;
    if (rc > 0) python_path = true;
  }
  if (python_path) {
    res = Py_NewRef(Py_None);
  } else if (static_cast<Py_ssize_t>(w.cols.size()) != PySequence_Fast_GET_SIZE(tuples) * kRecordCols) {
    res = Py_NewRef(Py_None);  // the list changed under the packing
  } else {
    res = Py_NewRef(reinterpret_cast<PyObject *>(pk));
  }
done:
  Py_DECREF(pk);
  return res;
}

// ---------------------------------------------------------------------------
// Row writer

// A file's records are inserted by one statement that reads them from the
// pack through the virtual table below (the url as ?1): a column handed over
// by the table costs SQLite less than a bound parameter, which takes and
// leaves the connection's mutex at every bind. The statement inserts OR
// FAIL: under OR REPLACE a key column's NOT NULL conflict aborts, so a
// statement of many rows kept a copy of every page it changed, to take its
// rows back should one of them abort; OR FAIL keeps the rows inserted
// before a failure and needs no copy. A record whose key is stored already
// stops the statement at its row, which a one-row OR REPLACE then writes
// (deleting the stored row first, as OR REPLACE did), and the rows after it
// go on: the rows and their order are those of OR REPLACE statements.
enum Stmt {
  kSelectTime,
  kDeleteRecords,
  kUpsertFile,
  kNoteChange,
  kBegin,
  kCommit,
  kReplaceOne,
  kInsertPacked,
  kStmtCount
};

const char *const kSql[kReplaceOne] = {
    "SELECT mtime FROM files WHERE url = ?1",
    "DELETE FROM records WHERE url = ?1",
    "INSERT INTO files (url, mtime, scans_done) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(url) DO UPDATE SET mtime = excluded.mtime, scans_done = excluded.scans_done",
    "INSERT INTO changes (url, writer) VALUES (?1, ?2)",
    "BEGIN IMMEDIATE",
    "COMMIT",
};

// The records of a pack as an eponymous virtual table of the writer's
// connection (nothing of it is stored in the database): the rows `first`
// .. `first` + `count` of the pack `pack` (a pointer bound as
// kPackedPointer), eight columns each. A pack missing, or rows past its
// end, give no rows.
constexpr const char *kPackedModule = "tervan_packed_records";
constexpr const char *kPackedPointer = "tervan-packed-records";

// The inserts of records from a pack: `first` (?3) on, `count` (?4) of them.
#define TV_INSERT_PACKED(conflict)                                                                            \
  "INSERT OR " conflict " INTO records (url, for_scope, scan_key, scanned_url_key, scanned_scope_key, "      \
  "scopes_seen, class_ibytes, import_ibytes, data) SELECT ?1, c0, c1, c2, c3, c4, c5, c6, c7 "              \
  "FROM tervan_packed_records(?2, ?3, ?4)"
const char kInsertPackedSql[] = TV_INSERT_PACKED("FAIL");
const char kReplacePackedSql[] = TV_INSERT_PACKED("REPLACE");
#undef TV_INSERT_PACKED

struct PackedCursor {
  sqlite3_vtab_cursor base;
  const std::vector<Col> *cols;
  const char *arena;
  sqlite3_int64 row, end;
};

int PackedConnect(sqlite3 *db, void *, int, const char *const *, sqlite3_vtab **out, char **) {
  int rc = sqlite3_declare_vtab(
      db, "CREATE TABLE x(c0, c1, c2, c3, c4, c5, c6, c7, pack HIDDEN, first HIDDEN, count HIDDEN)");
  if (rc != SQLITE_OK) return rc;
  sqlite3_vtab *v = static_cast<sqlite3_vtab *>(sqlite3_malloc(sizeof(sqlite3_vtab)));
  if (!v) return SQLITE_NOMEM;
  memset(v, 0, sizeof *v);
  *out = v;
  return SQLITE_OK;
}

int PackedDisconnect(sqlite3_vtab *v) {
  sqlite3_free(v);
  return SQLITE_OK;
}

// The three hidden columns, equal to the table function's arguments, are
// the only plan.
int PackedBestIndex(sqlite3_vtab *, sqlite3_index_info *info) {
  int at[3] = {-1, -1, -1};
  for (int i = 0; i < info->nConstraint; i++) {
    const sqlite3_index_info::sqlite3_index_constraint &c = info->aConstraint[i];
    if (c.iColumn < kRecordCols || c.iColumn >= kRecordCols + 3) continue;
    if (c.op != SQLITE_INDEX_CONSTRAINT_EQ) continue;
    if (!c.usable) return SQLITE_CONSTRAINT;
    at[c.iColumn - kRecordCols] = i;
  }
  if (at[0] < 0 || at[1] < 0 || at[2] < 0) {
    info->idxNum = 0;
    info->estimatedCost = 1e300;
    return SQLITE_OK;
  }
  for (int k = 0; k < 3; k++) {
    info->aConstraintUsage[at[k]].argvIndex = k + 1;
    info->aConstraintUsage[at[k]].omit = 1;
  }
  info->idxNum = 1;
  info->estimatedCost = 1;
  return SQLITE_OK;
}

int PackedOpen(sqlite3_vtab *, sqlite3_vtab_cursor **out) {
  PackedCursor *c = static_cast<PackedCursor *>(sqlite3_malloc(sizeof(PackedCursor)));
  if (!c) return SQLITE_NOMEM;
  memset(c, 0, sizeof *c);
  *out = &c->base;
  return SQLITE_OK;
}

int PackedClose(sqlite3_vtab_cursor *c) {
  sqlite3_free(c);
  return SQLITE_OK;
}

int PackedFilter(sqlite3_vtab_cursor *cur, int idx_num, const char *, int argc, sqlite3_value **argv) {
  PackedCursor *c = reinterpret_cast<PackedCursor *>(cur);
  c->cols = nullptr;
  c->row = c->end = 0;
  if (idx_num != 1 || argc != 3) return SQLITE_OK;
  const Packed *pk = static_cast<const Packed *>(sqlite3_value_pointer(argv[0], kPackedPointer));
  if (!pk || !pk->cols || !pk->arena || sqlite3_value_type(argv[1]) != SQLITE_INTEGER ||
      sqlite3_value_type(argv[2]) != SQLITE_INTEGER)
    return SQLITE_OK;
  const sqlite3_int64 rows = static_cast<sqlite3_int64>(pk->cols->size() / kRecordCols);
  const sqlite3_int64 first = sqlite3_value_int64(argv[1]), count = sqlite3_value_int64(argv[2]);
  if (first < 0 || count < 0 || first > rows || count > rows - first) return SQLITE_OK;
  c->cols = pk->cols;
  c->arena = pk->arena->data();
  c->row = first;
  c->end = first + count;
  return SQLITE_OK;
}

int PackedNext(sqlite3_vtab_cursor *cur) {
  reinterpret_cast<PackedCursor *>(cur)->row++;
  return SQLITE_OK;
}

int PackedEof(sqlite3_vtab_cursor *cur) {
  const PackedCursor *c = reinterpret_cast<const PackedCursor *>(cur);
  return c->row >= c->end;
}

// A column's value: null, text or blob as its type says.
int PackedColumn(sqlite3_vtab_cursor *cur, sqlite3_context *ctx, int i) {
  const PackedCursor *c = reinterpret_cast<const PackedCursor *>(cur);
  if (i < 0 || i >= kRecordCols || !c->cols || c->row >= c->end) {
    sqlite3_result_null(ctx);
    return SQLITE_OK;
  }
  const Col &col = (*c->cols)[static_cast<size_t>(c->row) * kRecordCols + static_cast<size_t>(i)];
  static const char kEmpty[1] = {0};
  const char *p = col.in_arena ? c->arena + col.off : col.p;
  if (!p) p = kEmpty;
  if (col.n > static_cast<size_t>(INT32_MAX)) {
    sqlite3_result_error_toobig(ctx);
  } else if (col.type == kNull) {
    sqlite3_result_null(ctx);
  } else if (col.type == kText) {
    sqlite3_result_text(ctx, p, static_cast<int>(col.n), SQLITE_STATIC);
  } else {
    // A non-null pointer: an empty blob stays a blob.
    sqlite3_result_blob(ctx, p, static_cast<int>(col.n), SQLITE_STATIC);
  }
  return SQLITE_OK;
}

int PackedRowid(sqlite3_vtab_cursor *cur, sqlite3_int64 *out) {
  *out = reinterpret_cast<const PackedCursor *>(cur)->row;
  return SQLITE_OK;
}

sqlite3_module MakePackedModule() {
  sqlite3_module m;
  memset(&m, 0, sizeof m);
  m.xConnect = PackedConnect;  // no xCreate: eponymous only
  m.xBestIndex = PackedBestIndex;
  m.xDisconnect = PackedDisconnect;
  m.xOpen = PackedOpen;
  m.xClose = PackedClose;
  m.xFilter = PackedFilter;
  m.xNext = PackedNext;
  m.xEof = PackedEof;
  m.xColumn = PackedColumn;
  m.xRowid = PackedRowid;
  return m;
}

const sqlite3_module kPackedModuleMethods = MakePackedModule();

struct Writer {
  PyObject_HEAD
  PyObject *conn;  // the sqlite3 connection (held)
  sqlite3 *db;     // its handle when the statements were made
  sqlite3_stmt *stmts[kStmtCount];
  bool busy;  // a begin waits without the interpreter lock
};

void FinalizeAll(Writer *self) {
  for (sqlite3_stmt *&s : self->stmts) {
    if (s) sqlite3_finalize(s);
    s = nullptr;
  }
  self->db = nullptr;
}

void Writer_dealloc(PyObject *o) {
  Writer *self = reinterpret_cast<Writer *>(o);
  FinalizeAll(self);
  Py_CLEAR(self->conn);
  Py_TYPE(o)->tp_free(o);
}

// The exception of an SQLite failure, as the sqlite3 module raises it. The
// connection's message is the failure's only when the connection holds that
// failure's code: a code found here (a value longer than a bind takes) left
// the connection's error as it was, so the code's own text names it.
void RaiseSqlite(sqlite3 *db, int rc) {
  PyObject *type = gOperationalError;
  if ((rc & 0xff) == SQLITE_CONSTRAINT) type = gIntegrityError;
  else if ((rc & 0xff) == SQLITE_MISUSE || (rc & 0xff) == SQLITE_RANGE) type = gProgrammingError;
  else if ((rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB) type = gDatabaseError;
  bool own = db && (sqlite3_errcode(db) == rc || sqlite3_extended_errcode(db) == rc);
  PyErr_SetString(type, own ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

// The exception the sqlite3 module raises for the connection's failure of
// a statement it runs: the class its primary code calls for, the
// connection's message, the extended code and its name as attributes.
void RaiseLikeModule(sqlite3 *db) {
  const int code = sqlite3_errcode(db), ext = sqlite3_extended_errcode(db);
  PyObject *type;
  switch (code) {
    case SQLITE_INTERNAL:
    case SQLITE_NOTFOUND:
      type = gInternalError;
      break;
    case SQLITE_NOMEM:
      PyErr_NoMemory();
      return;
    case SQLITE_ERROR:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_EMPTY:
    case SQLITE_SCHEMA:
      type = gOperationalError;
      break;
    case SQLITE_TOOBIG:
      type = gDataError;
      break;
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
      type = gIntegrityError;
      break;
    case SQLITE_MISUSE:
    case SQLITE_RANGE:
      type = gInterfaceError;
      break;
    default:
      type = gDatabaseError;
  }
  PyObject *msg = PyUnicode_FromString(sqlite3_errmsg(db));
  if (!msg) return;
  PyObject *exc = PyObject_CallOneArg(type, msg);
  Py_DECREF(msg);
  if (!exc) return;
  auto at = gCodeNames->find(ext);
  PyObject *code_o = PyLong_FromLong(ext);
  if (!code_o || PyObject_SetAttrString(exc, "sqlite_errorcode", code_o) < 0 ||
      PyObject_SetAttrString(exc, "sqlite_errorname", at == gCodeNames->end() ? Py_None : at->second) < 0) {
    Py_XDECREF(code_o);
    Py_DECREF(exc);
    return;
  }
  Py_DECREF(code_o);
  PyErr_SetObject(type, exc);
  Py_DECREF(exc);
}

// Whether the sqlite3 module uses the SQLite library linked here.
bool SameLibrary(PyObject *sqlite_module_file) {
  const char *path = PyUnicode_AsUTF8(sqlite_module_file);
  if (!path) {
    PyErr_Clear();
    return false;
  }
  void *h = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
  if (!h) return false;
  void *theirs = dlsym(h, "sqlite3_libversion");
  dlclose(h);
  return theirs == reinterpret_cast<void *>(&sqlite3_libversion);
}

// The connection a row writer or reader is made on: a sqlite3.Connection
// whose module is linked with this SQLite library. 0, or -1 with an error.
// The one positional argument of a writer's or reader's constructor
// (`format` "O:<class name>"); no keyword arguments.
int ConnectionArg(PyObject *args, PyObject *kwds, const char *format, PyObject **conn) {
  if (kwds && PyDict_GET_SIZE(kwds)) {
    PyErr_Format(PyExc_TypeError, "%s() takes no keyword arguments", format + 2);
    return -1;
  }
  return PyArg_ParseTuple(args, format, conn) ? 0 : -1;
}

// 0 when the sqlite3 module uses the SQLite library linked here; else -1
// with an exception set.
int RequireSameLibrary() {
  PyObject *mod = PyImport_ImportModule("_sqlite3");
  PyObject *file = mod ? PyObject_GetAttrString(mod, "__file__") : nullptr;
  Py_XDECREF(mod);
  if (!file) return -1;
  bool same = PyUnicode_Check(file) && SameLibrary(file);
  Py_DECREF(file);
  if (!same) {
    PyErr_SetString(PyExc_RuntimeError, "the sqlite3 module uses another SQLite library");
    return -1;
  }
  return 0;
}

int CheckConnection(PyObject *conn, const char *who) {
  if (!PyObject_TypeCheck(conn, reinterpret_cast<PyTypeObject *>(gConnectionType))) {
    PyErr_Format(PyExc_TypeError, "%s() needs a sqlite3.Connection, not %.200s", who, Py_TYPE(conn)->tp_name);
    return -1;
  }
  return RequireSameLibrary();
}

// The collector's slots of a writer or reader: it holds its connection.
template <class T>
int ConnTraverse(PyObject *o, visitproc visit, void *arg) {
  Py_VISIT(reinterpret_cast<T *>(o)->conn);
  return 0;
}

template <class T, void (*Finalize)(T *)>
int ConnClear(PyObject *o) {
  T *self = reinterpret_cast<T *>(o);
  Finalize(self);
  Py_CLEAR(self->conn);
  return 0;
}

int Writer_init(PyObject *o, PyObject *args, PyObject *kwds) {
  Writer *self = reinterpret_cast<Writer *>(o);
  PyObject *conn;
  if (ConnectionArg(args, kwds, "O:CRowWriter", &conn) < 0) return -1;
  if (CheckConnection(conn, "CRowWriter") < 0) return -1;
  if (self->busy) {
    PyErr_SetString(PyExc_RuntimeError, "the row writer is in use");
    return -1;
  }
  FinalizeAll(self);
  Py_INCREF(conn);
  Py_XSETREF(self->conn, conn);
  return 0;
}

// The connection's handle of a writer or reader, read again at every use:
// the statements made for an earlier handle are finalized first. Null with
// an exception once the object or the connection is closed.
template <class T>
sqlite3 *ConnHandle(T *self, const char *closed, void (*finalize)(T *)) {
  if (!self->conn) {
    PyErr_SetString(gProgrammingError, closed);
    return nullptr;
  }
  sqlite3 *db = reinterpret_cast<ConnectionHead *>(self->conn)->db;
  if (db != self->db) finalize(self);
  if (!db) {
    PyErr_SetString(gProgrammingError, "Cannot operate on a closed database.");
    return nullptr;
  }
  self->db = db;
  return db;
}

sqlite3 *Handle(Writer *self) {
  if (self->busy) {
    PyErr_SetString(PyExc_RuntimeError, "the row writer is in use");
    return nullptr;
  }
  return ConnHandle(self, "the row writer is closed", FinalizeAll);
}

sqlite3_stmt *Prepared(Writer *self, sqlite3 *db, Stmt which) {
  sqlite3_stmt *&s = self->stmts[which];
  if (!s) {
    const char *sql = which < kReplaceOne ? kSql[which] : which == kReplaceOne ? kReplacePackedSql : kInsertPackedSql;
    if (which == kInsertPacked) {
      // The statements are made anew for each handle: so is the table (the
      // one-row replace is only made after this insert, on the same handle).
      int rc = sqlite3_create_module_v2(db, kPackedModule, &kPackedModuleMethods, nullptr, nullptr);
      if (rc != SQLITE_OK) {
        RaiseSqlite(db, rc);
        return nullptr;
      }
    }
    int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    if (rc != SQLITE_OK) {
      RaiseSqlite(db, rc);
      s = nullptr;
      return nullptr;
    }
  }
  return s;
}

// Runs a bound statement to its end; 1 when it gave a row first.
int Run(sqlite3 *db, sqlite3_stmt *s) {
  // The interpreter lock stays held: the file's writes run inside the
  // factbase's write transaction and never wait for another connection.
  int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) return 1;
  if (rc == SQLITE_DONE) return 0;
  // The statement's error is the handle's after the reset.
  sqlite3_reset(s);
  RaiseSqlite(db, rc);
  return -1;
}

int Bind(sqlite3 *db, int rc) {
  if (rc == SQLITE_OK) return 0;
  RaiseSqlite(db, rc);
  return -1;
}

// The statement back to its start, its parameters unbound.
void Done(sqlite3_stmt *s) {
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
}

// Runs a statement of the transaction (BEGIN IMMEDIATE, COMMIT), a failure
// raised as the sqlite3 module's execute raises it; a begin, which may wait
// for another connection's write lock, runs without the interpreter lock
// (the writer refuses other calls meanwhile). 0, or -1 with the exception.
int RunTransactionStmt(Writer *self, sqlite3 *db, Stmt which) {
  sqlite3_stmt *s = Prepared(self, db, which);
  if (!s) return -1;
  int rc;
  if (which == kBegin) {
    self->busy = true;
    Py_BEGIN_ALLOW_THREADS
    rc = sqlite3_step(s);
    Py_END_ALLOW_THREADS
    self->busy = false;
  } else {
    rc = sqlite3_step(s);
  }
  if (rc == SQLITE_DONE) {
    sqlite3_reset(s);
    return 0;
  }
  sqlite3_reset(s);
  if (rc == SQLITE_ROW) {
    PyErr_SetString(gProgrammingError, "a transaction statement gave a row");
    return -1;
  }
  RaiseLikeModule(db);
  return -1;
}

// Begin(): begins the write transaction of the connection (BEGIN IMMEDIATE),
// failing as the connection's execute of it fails.
PyObject *Writer_Begin(PyObject *o, PyObject *) {
  Writer *self = reinterpret_cast<Writer *>(o);
  sqlite3 *db = Handle(self);
  if (!db || RunTransactionStmt(self, db, kBegin) < 0) return nullptr;
  Py_RETURN_NONE;
}

// Binds the url and the pack's records `first` .. `first` + `rows` to an
// insert from the pack.
int BindPacked(sqlite3 *db, sqlite3_stmt *s, const char *url_p, Py_ssize_t url_n, const Packed *pk, size_t first,
               size_t rows) {
  return Bind(db, sqlite3_bind_text(s, 1, url_p, static_cast<int>(url_n), SQLITE_STATIC)) < 0 ||
                 Bind(db, sqlite3_bind_pointer(s, 2, const_cast<Packed *>(pk), kPackedPointer, nullptr)) < 0 ||
                 Bind(db, sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(first))) < 0 ||
                 Bind(db, sqlite3_bind_int64(s, 4, static_cast<sqlite3_int64>(rows))) < 0
             ? -1
             : 0;
}

// WriteFile(url, mtime, scans_done, writer, packed[, commit]): the file's
// write of a save, as the factbase's Python path makes it: records of another
// time are deleted, the file's time and scans done set, the records upserted
// by key (in their order) and the change noted for other connections. With
// `commit` true the transaction is then committed (see Begin): a failure of
// the commit is raised as the connection's execute of COMMIT raises it.
PyObject *Writer_WriteFile(PyObject *o, PyObject *const *args, Py_ssize_t nargs) {
  Writer *self = reinterpret_cast<Writer *>(o);
  if (nargs != 5 && nargs != 6) {
    PyErr_SetString(PyExc_TypeError, "WriteFile() takes 5 or 6 arguments");
    return nullptr;
  }
  int commit = nargs == 6 ? PyObject_IsTrue(args[5]) : 0;
  if (commit < 0) return nullptr;
  PyObject *url = args[0], *mtime_o = args[1], *scans = args[2], *writer = args[3], *packed = args[4];
  if (!PyUnicode_CheckExact(url) || !PyFloat_CheckExact(mtime_o) || !PyUnicode_CheckExact(scans) ||
      !PyUnicode_CheckExact(writer) || !Py_IS_TYPE(packed, &Packed_Type)) {
    PyErr_SetString(PyExc_TypeError, "WriteFile(url: str, mtime: float, scans_done: str, writer: str, packed)");
    return nullptr;
  }
  Py_ssize_t url_n, scans_n, writer_n;
  const char *url_p = PyUnicode_AsUTF8AndSize(url, &url_n);
  const char *scans_p = url_p ? PyUnicode_AsUTF8AndSize(scans, &scans_n) : nullptr;
  const char *writer_p = scans_p ? PyUnicode_AsUTF8AndSize(writer, &writer_n) : nullptr;
  if (!writer_p) return nullptr;
  double mtime = PyFloat_AS_DOUBLE(mtime_o);
  sqlite3 *db = Handle(self);
  if (!db) return nullptr;
  Packed *pk = reinterpret_cast<Packed *>(packed);
  Py_INCREF(packed);
  PyObject *res = nullptr;
  sqlite3_stmt *s = nullptr;
  int got;

  if (!(s = Prepared(self, db, kSelectTime))) goto done;
  if (Bind(db, sqlite3_bind_text(s, 1, url_p, static_cast<int>(url_n), SQLITE_STATIC)) < 0) goto done;
  got = Run(db, s);
  if (got < 0) goto done;
  {
    bool other_time = got == 1 && sqlite3_column_double(s, 0) != mtime;
    Done(s);
    if (other_time) {
      if (!(s = Prepared(self, db, kDeleteRecords))) goto done;
      if (Bind(db, sqlite3_bind_text(s, 1, url_p, static_cast<int>(url_n), SQLITE_STATIC)) < 0 ||
          Run(db, s) < 0)
        goto done;
      Done(s);
    }
  }
  if (!(s = Prepared(self, db, kUpsertFile))) goto done;
  if (Bind(db, sqlite3_bind_text(s, 1, url_p, static_cast<int>(url_n), SQLITE_STATIC)) < 0 ||
      Bind(db, sqlite3_bind_double(s, 2, mtime)) < 0 ||
      Bind(db, sqlite3_bind_text(s, 3, scans_p, static_cast<int>(scans_n), SQLITE_STATIC)) < 0 || Run(db, s) < 0)
    goto done;
  Done(s);
  {
    // The records in their order, from the first not written yet on.
    const size_t count = pk->cols->size() / kRecordCols;
    size_t done_rows = 0;
    while (done_rows < count) {
      const size_t rows = count - done_rows;
      if (!(s = Prepared(self, db, kInsertPacked)) || BindPacked(db, s, url_p, url_n, pk, done_rows, rows) < 0)
        goto done;
      int rc = sqlite3_step(s);
      const int in = rc == SQLITE_DONE ? 0 : sqlite3_changes(db);
      // The pack is not read again through the statement.
      Done(s);
      if (rc == SQLITE_DONE) {
        done_rows = count;
        break;
      }
      if ((rc & 0xff) != SQLITE_CONSTRAINT) {
        if (rc == SQLITE_ROW) rc = SQLITE_MISUSE;  // an INSERT gives no rows
        RaiseSqlite(db, rc);
        goto done;
      }
      // The rows before the one in conflict are in; that one is replaced.
      if (in < 0 || static_cast<size_t>(in) >= rows) {
        RaiseSqlite(db, rc);
        goto done;
      }
      done_rows += static_cast<size_t>(in);
      if (!(s = Prepared(self, db, kReplaceOne)) || BindPacked(db, s, url_p, url_n, pk, done_rows, 1) < 0 ||
          Run(db, s) < 0)
        goto done;
      Done(s);
      done_rows++;
    }
    s = nullptr;
  }
  if (!(s = Prepared(self, db, kNoteChange))) goto done;
  if (Bind(db, sqlite3_bind_text(s, 1, url_p, static_cast<int>(url_n), SQLITE_STATIC)) < 0 ||
      Bind(db, sqlite3_bind_text(s, 2, writer_p, static_cast<int>(writer_n), SQLITE_STATIC)) < 0 ||
      Run(db, s) < 0)
    goto done;
  Done(s);
  s = nullptr;
  if (commit && RunTransactionStmt(self, db, kCommit) < 0) goto done;
  res = Py_NewRef(Py_None);
done:
  if (!res && s) Done(s);
  Py_DECREF(packed);
  return res;
}

// Close(): finalizes the statements (before the connection closes) and lets
// the connection go; the writer writes nothing more.
PyObject *Writer_Close(PyObject *o, PyObject *) {
  Writer *self = reinterpret_cast<Writer *>(o);
  if (self->busy) {
    PyErr_SetString(PyExc_RuntimeError, "the row writer is in use");
    return nullptr;
  }
  FinalizeAll(self);
  Py_CLEAR(self->conn);
  Py_RETURN_NONE;
}

void Writer_gc_dealloc(PyObject *o) {
  PyObject_GC_UnTrack(o);
  Writer_dealloc(o);
}

PyMethodDef kWriterMethods[] = {
    {"WriteFile", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Writer_WriteFile)), METH_FASTCALL,
     "WriteFile(url, mtime, scans_done, writer, packed): a save's write of one file."},
    {"Begin", Writer_Begin, METH_NOARGS, "Begin(): begins the connection's write transaction (BEGIN IMMEDIATE)."},
    {"Close", Writer_Close, METH_NOARGS, "Finalizes the statements; nothing is written afterwards."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject Writer_Type = {
    PyVarObject_HEAD_INIT(nullptr, 0) "tervan._factrows.CRowWriter",
    sizeof(Writer),
};

// ---------------------------------------------------------------------------
// Row reader
//
// A file's records, read back after a restart, come as the factbase's
// ten-item tuples: made here from the columns as SQLite hands them over, with
// no row tuple of the sqlite3 module in between and the scopes-seen JSON of
// the texts the factbase writes decoded in place. A text of another form goes
// to the factbase's own decoder. The interpreter lock stays held: reads on
// this connection never wait for another one (WAL mode).

// Values of one read made once: times and locations of the scopes-seen
// texts, scanned locations.
struct TextCache {
  std::deque<std::string> keys;  // the texts the maps' keys view
  std::unordered_map<std::string_view, PyObject *> nums;
  std::unordered_map<std::string_view, PyObject *> locs;       // scanned location key -> location
  std::unordered_map<std::string_view, PyObject *> seen_locs;  // url text -> location
  std::string_view last_url;                                    // of seen_locs: the url seen last
  PyObject *last_loc = nullptr;
  ~TextCache() {
    for (auto &kv : nums) Py_DECREF(kv.second);
    for (auto &kv : locs) Py_DECREF(kv.second);
    for (auto &kv : seen_locs) Py_DECREF(kv.second);
  }

  // A lasting copy of a text, to be a key.
  std::string_view Key(std::string_view text) {
    keys.emplace_back(text);
    return keys.back();
  }
};

// A text column's bytes as a str, failing as the sqlite3 module does.
PyObject *TextValue(sqlite3_stmt *s, int i, const char *p, int n) {
  PyObject *r = PyUnicode_DecodeUTF8(p, n, nullptr);
  if (!r && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
    PyErr_Clear();
    PyErr_Format(gOperationalError, "Could not decode to UTF-8 column '%s' with text '%.200s'",
                 sqlite3_column_name(s, i), p);
  }
  return r;
}

// A column's value as the sqlite3 module makes it (str for text). Null with
// an exception.
PyObject *ColumnValue(sqlite3_stmt *s, int i) {
  sqlite3_value *v = sqlite3_column_value(s, i);
  switch (sqlite3_value_type(v)) {
    case SQLITE_NULL:
      return Py_NewRef(Py_None);
    case SQLITE_INTEGER:
      return PyLong_FromLongLong(sqlite3_value_int64(v));
    case SQLITE_FLOAT:
      return PyFloat_FromDouble(sqlite3_value_double(v));
    case SQLITE_TEXT: {
      const char *p = reinterpret_cast<const char *>(sqlite3_value_text(v));
      int n = sqlite3_value_bytes(v);
      if (!p) return n ? PyErr_NoMemory() : PyUnicode_FromStringAndSize("", 0);
      return TextValue(s, i, p, n);
    }
    default: {
      const void *p = sqlite3_value_blob(v);
      int n = sqlite3_value_bytes(v);
      if (!p && n) return PyErr_NoMemory();
      return PyBytes_FromStringAndSize(static_cast<const char *>(p), n);
    }
  }
}

// An optional key column decoded as SQL's
// CASE key WHEN '' THEN NULL ELSE substr(key, 2) END would give it: None
// for '' (and NULL), the text after the first character otherwise (bytes
// after the first byte of a blob). `same` (a str or null) is handed back
// when the text after '=' is its text.
PyObject *OptKeyValue(sqlite3_stmt *s, int i, PyObject *same) {
  sqlite3_value *v = sqlite3_column_value(s, i);
  int type = sqlite3_value_type(v);
  if (type == SQLITE_NULL) return Py_NewRef(Py_None);
  if (type == SQLITE_BLOB) {
    const char *p = static_cast<const char *>(sqlite3_value_blob(v));
    int n = sqlite3_value_bytes(v);
    if (!p && n) return PyErr_NoMemory();
    if (n == 0) return Py_NewRef(Py_None);  // substr() of an empty blob is NULL
    return PyBytes_FromStringAndSize(p + 1, n - 1);
  }
  const char *p = reinterpret_cast<const char *>(sqlite3_value_text(v));
  int n = sqlite3_value_bytes(v);
  if (!p) return n ? PyErr_NoMemory() : Py_NewRef(Py_None);
  if (type == SQLITE_TEXT && n == 0) return Py_NewRef(Py_None);
  if (type == SQLITE_TEXT && p[0] == '=') {
    if (same && PyUnicode_CheckExact(same) && PyUnicode_IS_COMPACT_ASCII(same) && PyUnicode_GET_LENGTH(same) == n - 1 &&
        memcmp(PyUnicode_DATA(same), p + 1, static_cast<size_t>(n - 1)) == 0)
      return Py_NewRef(same);
    return TextValue(s, i, p + 1, n - 1);
  }
  // A number as its text, or a text whose first character is no '='.
  PyObject *t = TextValue(s, i, p, n);
  if (!t) return nullptr;
  PyObject *r = PyUnicode_Substring(t, 1, PyUnicode_GET_LENGTH(t) > 1 ? PyUnicode_GET_LENGTH(t) : 1);
  Py_DECREF(t);
  return r;
}

// The scopes-seen JSON the factbase writes: a list of
// [url, scope, scope is bytes, time] lists. The parser takes that form only
// (ASCII texts with the json module's escapes, numbers of JSON's grammar);
// anything else makes it give up (`kOther`) for the json module to decide.
enum SeenResult { kSeenError = -1, kSeenDone = 0, kSeenOther = 1 };

struct SeenParser {
  const char *p, *end;
  TextCache &texts;
  PyObject *make_loc;

  void Ws() {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) p++;
  }
  bool Take(char c) {
    Ws();
    if (p < end && *p == c) {
      p++;
      return true;
    }
    return false;
  }
  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool Hex4(const char *q, Py_UCS4 *out) {
    if (end - q < 4) return false;
    Py_UCS4 v = 0;
    for (int k = 0; k < 4; k++) {
      int h = Hex(q[k]);
      if (h < 0) return false;
      v = (v << 4) | static_cast<Py_UCS4>(h);
    }
    *out = v;
    return true;
  }

  // A JSON string: its raw ASCII bytes (no escapes) in [*a, *b), or its
  // characters in `chars` (escapes). False when not of the taken form.
  bool String(const char **a, const char **b, std::vector<Py_UCS4> &chars, bool *escaped) {
    if (!Take('"')) return false;
    *a = p;
    *escaped = false;
    // Plain ASCII up to the closing quote (the usual text) first.
    while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20 &&
           static_cast<unsigned char>(*p) < 0x80)
      p++;
    while (p < end && *p != '"') {
      unsigned char c = static_cast<unsigned char>(*p);
      if (c < 0x20 || c >= 0x80) return false;
      if (c == '\\') {
        if (!*escaped) {
          chars.assign(*a, p);
          *escaped = true;
        }
        if (end - p < 2) return false;
        char e = p[1];
        p += 2;
        Py_UCS4 v;
        switch (e) {
          case '"': v = '"'; break;
          case '\\': v = '\\'; break;
          case '/': v = '/'; break;
          case 'b': v = '\b'; break;
          case 'f': v = '\f'; break;
          case 'n': v = '\n'; break;
          case 'r': v = '\r'; break;
          case 't': v = '\t'; break;
          case 'u': {
            if (!Hex4(p, &v)) return false;
            p += 4;
            // A high surrogate and a low one escaped next are one character.
            Py_UCS4 lo;
            if (v >= 0xd800 && v <= 0xdbff && end - p >= 6 && p[0] == '\\' && p[1] == 'u' && Hex4(p + 2, &lo) &&
                lo >= 0xdc00 && lo <= 0xdfff) {
              v = 0x10000 + (((v - 0xd800) << 10) | (lo - 0xdc00));
              p += 6;
            }
            break;
          }
          default: return false;
        }
        chars.push_back(v);
        continue;
      }
      if (*escaped) chars.push_back(c);
      p++;
    }
    if (p >= end) return false;
    *b = p;
    p++;
    return true;
  }

  // A str of a JSON string; null with kOther/kError in *res.
  PyObject *StrValue(SeenResult *res) {
    const char *a, *b;
    std::vector<Py_UCS4> chars;
    bool escaped;
    if (!String(&a, &b, chars, &escaped)) {
      *res = kSeenOther;
      return nullptr;
    }
    PyObject *s = escaped ? PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars.data(),
                                                      static_cast<Py_ssize_t>(chars.size()))
                          : PyUnicode_FromStringAndSize(a, b - a);
    if (!s) *res = kSeenError;
    return s;
  }

  bool Bool(bool *v) {
    Ws();
    if (end - p >= 4 && memcmp(p, "true", 4) == 0) {
      *v = true;
      p += 4;
      return true;
    }
    if (end - p >= 5 && memcmp(p, "false", 5) == 0) {
      *v = false;
      p += 5;
      return true;
    }
    return false;
  }

  // A number or one of the json module's constants; new reference.
  PyObject *Number(SeenResult *res) {
    Ws();
    const char *a = p;
    static const char *const kConst[] = {"NaN", "Infinity", "-Infinity"};
    for (const char *k : kConst) {
      size_t n = strlen(k);
      if (static_cast<size_t>(end - p) >= n && memcmp(p, k, n) == 0) {
        p += n;
        double v = k[0] == 'N' ? Py_NAN : k[0] == 'I' ? Py_HUGE_VAL : -Py_HUGE_VAL;
        PyObject *r = PyFloat_FromDouble(v);
        if (!r) *res = kSeenError;
        return r;
      }
    }
    if (p < end && *p == '-') p++;
    if (p < end && *p == '0') {
      p++;
    } else if (p < end && *p >= '1' && *p <= '9') {
      while (p < end && *p >= '0' && *p <= '9') p++;
    } else {
      *res = kSeenOther;
      return nullptr;
    }
    bool is_float = false;
    if (end - p >= 2 && *p == '.' && p[1] >= '0' && p[1] <= '9') {
      is_float = true;
      p += 2;
      while (p < end && *p >= '0' && *p <= '9') p++;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      const char *q = p + 1;
      if (q < end && (*q == '+' || *q == '-')) q++;
      if (q < end && *q >= '0' && *q <= '9') {
        while (q < end && *q >= '0' && *q <= '9') q++;
        is_float = true;
        p = q;
      }
    }
    std::string_view view(a, static_cast<size_t>(p - a));
    auto it = texts.nums.find(view);
    if (it != texts.nums.end()) return Py_NewRef(it->second);
    std::string text(view);
    PyObject *r;
    if (is_float) {
      double v = PyOS_string_to_double(text.c_str(), nullptr, nullptr);
      r = v == -1.0 && PyErr_Occurred() ? nullptr : PyFloat_FromDouble(v);
    } else {
      r = PyLong_FromString(text.c_str(), nullptr, 10);
    }
    if (!r) {
      // A number the interpreter refuses (an integer of more digits than it
      // converts) is left to the json module's decoding, as other texts.
      if (PyErr_ExceptionMatches(PyExc_ValueError)) {
        PyErr_Clear();
        *res = kSeenOther;
      } else {
        *res = kSeenError;
      }
      return nullptr;
    }
    texts.nums.emplace(texts.Key(view), Py_NewRef(r));
    return r;
  }

  // make_loc(url). A url it refuses leaves the text to the json module's
  // decoding: the rest of the text may be of no form it reads, and that
  // failure comes first there.
  PyObject *MakeLoc(PyObject *url, SeenResult *res) {
    PyObject *loc = PyObject_CallOneArg(make_loc, url);
    if (!loc) {
      if (PyErr_ExceptionMatches(PyExc_Exception)) {
        PyErr_Clear();
        *res = kSeenOther;
      } else {
        *res = kSeenError;
      }
    }
    return loc;
  }

  // The location of a url text (quoted JSON string); new reference.
  PyObject *Loc(SeenResult *res) {
    // Most items name the url of the item before.
    Ws();
    size_t last_n = texts.last_url.size();
    if (texts.last_loc && static_cast<size_t>(end - p) > last_n + 1 && p[0] == '"' && p[last_n + 1] == '"' &&
        memcmp(p + 1, texts.last_url.data(), last_n) == 0) {
      p += last_n + 2;
      return Py_NewRef(texts.last_loc);
    }
    const char *a, *b;
    std::vector<Py_UCS4> chars;
    bool escaped;
    if (!String(&a, &b, chars, &escaped)) {
      *res = kSeenOther;
      return nullptr;
    }
    if (escaped) {
      // A url with escapes (not ASCII, or a quote): made each time.
      PyObject *url = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars.data(),
                                                static_cast<Py_ssize_t>(chars.size()));
      PyObject *loc = url ? MakeLoc(url, res) : nullptr;
      if (!url) *res = kSeenError;
      Py_XDECREF(url);
      return loc;
    }
    std::string_view key(a, static_cast<size_t>(b - a));
    auto it = texts.seen_locs.find(key);
    if (it != texts.seen_locs.end()) {
      texts.last_url = it->first;
      texts.last_loc = it->second;
      return Py_NewRef(it->second);
    }
    PyObject *url = PyUnicode_FromStringAndSize(a, b - a);
    PyObject *loc = url ? MakeLoc(url, res) : nullptr;
    if (!url) *res = kSeenError;
    Py_XDECREF(url);
    if (!loc) return nullptr;
    auto added = texts.seen_locs.emplace(texts.Key(key), Py_NewRef(loc)).first;
    texts.last_url = added->first;
    texts.last_loc = added->second;
    return loc;
  }

  // Fills `seen` (an empty dict).
  SeenResult Parse(PyObject *seen) {
    if (!Take('[')) return kSeenOther;
    if (Take(']')) {
      Ws();
      return p == end ? kSeenDone : kSeenOther;
    }
    for (;;) {
      // res stays kOther unless a part fails with an exception.
      SeenResult res = kSeenOther;
      if (!Take('[')) return kSeenOther;
      PyObject *loc = Loc(&res);
      if (!loc) return res;
      PyObject *scope = Take(',') ? StrValue(&res) : nullptr;
      PyObject *time = nullptr;
      bool is_bytes = false;
      if (scope && Take(',') && Bool(&is_bytes) && Take(',')) time = Number(&res);
      if (!time || !Take(']')) {
        Py_DECREF(loc);
        Py_XDECREF(scope);
        Py_XDECREF(time);
        return time ? kSeenOther : res;
      }
      if (is_bytes) {
        PyObject *b = PyUnicode_AsEncodedString(scope, "utf-8", "surrogateescape");
        if (!b && PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
          // No bytes scope: the json module's decoding decides (as above).
          PyErr_Clear();
          Py_DECREF(loc);
          Py_DECREF(scope);
          Py_DECREF(time);
          return kSeenOther;
        }
        Py_SETREF(scope, b);
      }
      PyObject *key = scope ? PyTuple_Pack(2, loc, scope) : nullptr;
      int rc = key ? PyDict_SetItem(seen, key, time) : -1;
      Py_XDECREF(key);
      Py_DECREF(loc);
      Py_XDECREF(scope);
      Py_DECREF(time);
      if (rc < 0) return kSeenError;
      if (Take(',')) continue;
      if (!Take(']')) return kSeenOther;
      Ws();
      return p == end ? kSeenDone : kSeenOther;
    }
  }
};

// The statements of a reader: the record reads by their shape (scan keys,
// scopes in the statement: 0 for every scope), then the scope-name read.
struct Reader {
  PyObject_HEAD
  PyObject *conn;
  sqlite3 *db;
  std::unordered_map<int, sqlite3_stmt *> *records;
  sqlite3_stmt *scope_names;
  sqlite3_stmt *file;
  bool busy;  // a read runs (its callables may call back into Python)
};

// Marks a read of the reader as running; a second read started meanwhile
// (from the read's callables) is refused, as it would reset the statement
// whose row is being read.
struct ReadGuard {
  Reader *r;
  explicit ReadGuard(Reader *reader) : r(reader->busy ? nullptr : reader) {
    if (r) r->busy = true;
    else PyErr_SetString(PyExc_RuntimeError, "the row reader is already reading");
  }
  ~ReadGuard() {
    if (r) r->busy = false;
  }
  ReadGuard(const ReadGuard &) = delete;
  ReadGuard &operator=(const ReadGuard &) = delete;
};

constexpr int kMaxInList = 256;

void ReaderFinalizeAll(Reader *self) {
  if (self->records) {
    for (auto &kv : *self->records) sqlite3_finalize(kv.second);
    self->records->clear();
  }
  if (self->scope_names) sqlite3_finalize(self->scope_names);
  if (self->file) sqlite3_finalize(self->file);
  self->scope_names = self->file = nullptr;
  self->db = nullptr;
}

sqlite3 *ReaderHandle(Reader *self) { return ConnHandle(self, "the row reader is closed", ReaderFinalizeAll); }

// The record read of `scopes` scope names (0: every scope). Parameters:
// ?1 url, ?2 mtime, then the scopes. The scan keys are tested on the rows
// (they are few, and a key list in SQL is a temporary table per run); the
// rows come in the order of the key index and are sorted by rowid after.
sqlite3_stmt *RecordsStmt(Reader *self, sqlite3 *db, int scopes) {
  auto it = self->records->find(scopes);
  if (it != self->records->end()) return it->second;
  std::string sql =
      "SELECT rowid, for_scope, scan_key, scanned_url_key, scanned_scope_key, scopes_seen, class_ibytes, "
      "import_ibytes, data FROM records WHERE url = ?1";
  if (scopes) {
    sql += " AND for_scope IN (";
    for (int i = 0; i < scopes; i++) sql += (i ? ", ?" : "?") + std::to_string(3 + i);
    sql += ")";
  }
  sql += " AND EXISTS (SELECT 1 FROM files WHERE files.url = ?1 AND files.mtime = ?2)";
  sqlite3_stmt *s = nullptr;
  int rc = sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) {
    RaiseSqlite(db, rc);
    return nullptr;
  }
  self->records->emplace(scopes, s);
  return s;
}

int BindStr(sqlite3 *db, sqlite3_stmt *s, int i, PyObject *str) {
  Py_ssize_t n;
  const char *p = PyUnicode_AsUTF8AndSize(str, &n);
  if (!p) return -1;
  return Bind(db, sqlite3_bind_text(s, i, p, static_cast<int>(n), SQLITE_STATIC));
}

bool AllStr(PyObject *list) {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); i++)
    if (!PyUnicode_CheckExact(PyList_GET_ITEM(list, i))) return false;
  return true;
}

struct RowOut {
  int64_t rowid;
  PyObject *tuple;
};

// A scan key asked for: its UTF-8 text and the scan name it stands for.
struct ScanKey {
  std::string text;
  PyObject *name;
};

// The rows of one read, with what they hold.
struct ReadState {
  std::vector<RowOut> rows;
  std::vector<ScanKey> keys;
  TextCache texts;
  ~ReadState() {
    for (RowOut &r : rows) Py_DECREF(r.tuple);
    for (ScanKey &k : keys) Py_XDECREF(k.name);
  }
};

// The tuple of the statement's row; null with an exception.
PyObject *RecordTuple(sqlite3_stmt *s, ReadState &st, PyObject *for_loc, PyObject *scope, PyObject *scan_name,
                      const std::string &own_key, PyObject *url, PyObject *make_loc, PyObject *decode_seen) {
  PyObject *t = PyTuple_New(10);
  if (!t) return nullptr;
  PyTuple_SET_ITEM(t, 0, Py_NewRef(for_loc));
  PyTuple_SET_ITEM(t, 1, Py_NewRef(scope));
  PyTuple_SET_ITEM(t, 2, Py_NewRef(scan_name));
  PyTuple_SET_ITEM(t, 9, PyLong_FromLong(-1));
  // The scanned location: '' none, '=' + url a location made once a read.
  PyObject *v = nullptr;
  sqlite3_value *surl = sqlite3_column_value(s, 3);
  if (sqlite3_value_type(surl) == SQLITE_TEXT) {
    const char *p = reinterpret_cast<const char *>(sqlite3_value_text(surl));
    size_t n = static_cast<size_t>(sqlite3_value_bytes(surl));
    if (!p) {
      PyErr_NoMemory();
    } else if (n == 0) {
      v = Py_NewRef(Py_None);
    } else if (n == own_key.size() && memcmp(p, own_key.data(), n) == 0) {
      v = Py_NewRef(for_loc);
    } else {
      std::string_view key(p, n);
      auto it = st.texts.locs.find(key);
      if (it != st.texts.locs.end()) {
        v = Py_NewRef(it->second);
      } else {
        PyObject *k = TextValue(s, 3, p, static_cast<int>(n));
        PyObject *u = k ? PyUnicode_Substring(k, 1, PyUnicode_GET_LENGTH(k)) : nullptr;
        Py_XDECREF(k);
        v = u ? PyObject_CallOneArg(make_loc, u) : nullptr;
        Py_XDECREF(u);
        if (v) st.texts.locs.emplace(st.texts.Key(key), Py_NewRef(v));
      }
    }
  } else {
    PyErr_Format(PyExc_TypeError, "a record of %U has a scanned location key of SQLite type %d", url,
                 sqlite3_value_type(surl));
  }
  if (!v) goto fail;
  PyTuple_SET_ITEM(t, 3, v);
  // Keys are written as texts: a blob there is a damaged row.
  if (sqlite3_column_type(s, 4) == SQLITE_BLOB && sqlite3_column_bytes(s, 4) > 0) {
    PyErr_Format(PyExc_TypeError, "a record of %U has a scanned scope key of another type", url);
    goto fail;
  }
  if (!(v = OptKeyValue(s, 4, scope))) goto fail;
  PyTuple_SET_ITEM(t, 4, v);
  {
    // Scopes seen: None, a dict decoded here, or what decode_seen makes.
    sqlite3_value *seen = sqlite3_column_value(s, 5);
    int seen_type = sqlite3_value_type(seen);
    SeenResult sr = kSeenOther;
    v = nullptr;
    if (seen_type == SQLITE_NULL) {
      v = Py_NewRef(Py_None);
      sr = kSeenDone;
    } else if (seen_type == SQLITE_TEXT) {
      const char *p = reinterpret_cast<const char *>(sqlite3_value_text(seen));
      int n = sqlite3_value_bytes(seen);
      if (p) {
        if (!(v = PyDict_New())) goto fail;
        SeenParser parser{p, p + n, st.texts, make_loc};
        sr = parser.Parse(v);
        if (sr != kSeenDone) Py_CLEAR(v);
      }
    }
    if (sr == kSeenError) goto fail;
    if (sr == kSeenOther) {
      PyObject *text = ColumnValue(s, 5);
      v = text ? PyObject_CallOneArg(decode_seen, text) : nullptr;
      Py_XDECREF(text);
    }
    if (!v) goto fail;
    PyTuple_SET_ITEM(t, 5, v);
  }
  // Class and import info bytes and data: blobs (or NULL), info bytes
  // without a NUL byte.
  for (int c = 6; c < 9; c++) {
    sqlite3_value *col = sqlite3_column_value(s, c);
    int type = sqlite3_value_type(col);
    if (type == SQLITE_NULL) {
      v = Py_NewRef(Py_None);
    } else if (type == SQLITE_BLOB) {
      const char *p = static_cast<const char *>(sqlite3_value_blob(col));
      int n = sqlite3_value_bytes(col);
      if (!p && n) {
        PyErr_NoMemory();
        goto fail;
      }
      if (c < 8 && n && memchr(p, 0, static_cast<size_t>(n))) {
        PyErr_Format(PyExc_TypeError, "a record of %U has a %s with a NUL byte", url, sqlite3_column_name(s, c));
        goto fail;
      }
      if (!(v = PyBytes_FromStringAndSize(p, n))) goto fail;
    } else {
      PyErr_Format(PyExc_TypeError, "a record of %U has a %s of SQLite type %d", url, sqlite3_column_name(s, c),
                   type);
      goto fail;
    }
    PyTuple_SET_ITEM(t, c, v);
  }
  if (!PyTuple_GET_ITEM(t, 9)) goto fail;
  return t;
fail:
  Py_DECREF(t);
  return nullptr;
}

// ReadRecords(for_loc, url, mtime, scan_keys, scopes, wanted, make_loc,
// decode_seen): the factbase's tuples of the file's records of the scan keys
// (and the scopes: a list, or None for all), in the order they were stored,
// when the file's time is `mtime`. `wanted` (a set or None) keeps the rows of
// its scopes only; locations are made by make_loc(url), scopes-seen texts of
// another form decoded by decode_seen(text).
PyObject *Reader_ReadRecords(PyObject *o, PyObject *const *args, Py_ssize_t nargs) {
  Reader *self = reinterpret_cast<Reader *>(o);
  if (nargs != 8) {
    PyErr_SetString(PyExc_TypeError, "ReadRecords() takes exactly 8 arguments");
    return nullptr;
  }
  PyObject *for_loc = args[0], *url = args[1], *mtime_o = args[2], *scan_keys = args[3], *scopes = args[4],
           *wanted = args[5], *make_loc = args[6], *decode_seen = args[7];
  if (!PyUnicode_CheckExact(url) || !PyFloat_CheckExact(mtime_o) || !PyList_CheckExact(scan_keys) ||
      !AllStr(scan_keys) || (scopes != Py_None && (!PyList_CheckExact(scopes) || !AllStr(scopes))) ||
      (wanted != Py_None && !PyAnySet_Check(wanted)) || !PyCallable_Check(make_loc) ||
      !PyCallable_Check(decode_seen)) {
    PyErr_SetString(PyExc_TypeError,
                    "ReadRecords(for_loc, url: str, mtime: float, scan_keys: [str], scopes: [str] | None, "
                    "wanted: set | None, make_loc, decode_seen)");
    return nullptr;
  }
  Py_ssize_t nscopes = scopes == Py_None ? 0 : PyList_GET_SIZE(scopes);
  if (nscopes > kMaxInList || (scopes != Py_None && nscopes == 0)) {
    PyErr_SetString(PyExc_ValueError, "ReadRecords(): 1 to 256 scopes, or None");
    return nullptr;
  }
  Py_ssize_t url_n;
  const char *url_p = PyUnicode_AsUTF8AndSize(url, &url_n);
  if (!url_p) return nullptr;
  ReadState st;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(scan_keys); i++) {
    PyObject *key = PyList_GET_ITEM(scan_keys, i);
    Py_ssize_t n;
    const char *p = PyUnicode_AsUTF8AndSize(key, &n);
    if (!p) return nullptr;
    PyObject *name = n == 0 ? Py_NewRef(Py_None) : PyUnicode_Substring(key, 1, PyUnicode_GET_LENGTH(key));
    if (!name) return nullptr;
    st.keys.push_back({std::string(p, static_cast<size_t>(n)), name});
  }
  ReadGuard guard(self);
  if (!guard.r) return nullptr;
  sqlite3 *db = ReaderHandle(self);
  if (!db) return nullptr;
  sqlite3_stmt *s = RecordsStmt(self, db, static_cast<int>(nscopes));
  if (!s) return nullptr;
  // The arguments are held while the statement has their texts bound.
  PyObject *held = PyTuple_Pack(2, url, scopes);
  if (!held) return nullptr;
  std::string own_key("=");
  own_key.append(url_p, static_cast<size_t>(url_n));
  int rc = Bind(db, sqlite3_bind_text(s, 1, url_p, static_cast<int>(url_n), SQLITE_STATIC));
  if (rc == 0) rc = Bind(db, sqlite3_bind_double(s, 2, PyFloat_AS_DOUBLE(mtime_o)));
  for (Py_ssize_t i = 0; rc == 0 && i < nscopes; i++)
    rc = BindStr(db, s, 3 + static_cast<int>(i), PyList_GET_ITEM(scopes, i));
  if (rc == 0)
    st.texts.seen_locs.emplace(st.texts.Key(std::string_view(url_p, static_cast<size_t>(url_n))),
                               Py_NewRef(for_loc));
  while (rc == 0) {
    int step = sqlite3_step(s);
    if (step == SQLITE_DONE) break;
    if (step != SQLITE_ROW) {
      sqlite3_reset(s);
      RaiseSqlite(db, step);
      rc = -1;
      break;
    }
    // The scan keys asked for: a text key equal to one of theirs.
    PyObject *scan_name = nullptr;
    sqlite3_value *key = sqlite3_column_value(s, 2);
    if (sqlite3_value_type(key) == SQLITE_TEXT) {
      const char *p = reinterpret_cast<const char *>(sqlite3_value_text(key));
      size_t n = static_cast<size_t>(sqlite3_value_bytes(key));
      for (const ScanKey &k : st.keys)
        if (p && k.text.size() == n && memcmp(k.text.data(), p, n) == 0) {
          scan_name = k.name;
          break;
        }
    }
    if (!scan_name) continue;
    PyObject *scope = ColumnValue(s, 1);
    if (!scope) {
      rc = -1;
      break;
    }
    if (wanted != Py_None) {
      int has = PySet_Contains(wanted, scope);
      if (has <= 0) {
        Py_DECREF(scope);
        if (has < 0) rc = -1;
        continue;
      }
    }
    PyObject *t = RecordTuple(s, st, for_loc, scope, scan_name, own_key, url, make_loc, decode_seen);
    Py_DECREF(scope);
    if (!t) {
      rc = -1;
      break;
    }
    st.rows.push_back({sqlite3_column_int64(s, 0), t});
  }
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  Py_DECREF(held);
  if (rc) return nullptr;
  std::sort(st.rows.begin(), st.rows.end(), [](const RowOut &a, const RowOut &b) { return a.rowid < b.rowid; });
  PyObject *res = PyList_New(static_cast<Py_ssize_t>(st.rows.size()));
  if (!res) return nullptr;
  for (size_t i = 0; i < st.rows.size(); i++) PyList_SET_ITEM(res, static_cast<Py_ssize_t>(i), st.rows[i].tuple);
  st.rows.clear();
  return res;
}

// ReadScopeNames(url, scan_key, mtime): the distinct scope names of the
// file's records of the scan key, when the file's time is `mtime`.
PyObject *Reader_ReadScopeNames(PyObject *o, PyObject *const *args, Py_ssize_t nargs) {
  Reader *self = reinterpret_cast<Reader *>(o);
  if (nargs != 3 || !PyUnicode_CheckExact(args[0]) || !PyUnicode_CheckExact(args[1]) ||
      !PyFloat_CheckExact(args[2])) {
    PyErr_SetString(PyExc_TypeError, "ReadScopeNames(url: str, scan_key: str, mtime: float)");
    return nullptr;
  }
  ReadGuard guard(self);
  if (!guard.r) return nullptr;
  sqlite3 *db = ReaderHandle(self);
  if (!db) return nullptr;
  if (!self->scope_names) {
    int rc = sqlite3_prepare_v3(db,
                                "SELECT DISTINCT for_scope FROM records WHERE url = ?1 AND scan_key = ?2 AND "
                                "EXISTS (SELECT 1 FROM files WHERE files.url = ?1 AND files.mtime = ?3)",
                                -1, SQLITE_PREPARE_PERSISTENT, &self->scope_names, nullptr);
    if (rc != SQLITE_OK) {
      RaiseSqlite(db, rc);
      self->scope_names = nullptr;
      return nullptr;
    }
  }
  sqlite3_stmt *s = self->scope_names;
  PyObject *held = PyTuple_Pack(2, args[0], args[1]);
  if (!held) return nullptr;
  PyObject *out = PyList_New(0);
  int rc = out ? 0 : -1;
  if (rc == 0) rc = BindStr(db, s, 1, args[0]);
  if (rc == 0) rc = BindStr(db, s, 2, args[1]);
  if (rc == 0) rc = Bind(db, sqlite3_bind_double(s, 3, PyFloat_AS_DOUBLE(args[2])));
  while (rc == 0) {
    int step = sqlite3_step(s);
    if (step == SQLITE_DONE) break;
    if (step != SQLITE_ROW) {
      sqlite3_reset(s);
      RaiseSqlite(db, step);
      rc = -1;
      break;
    }
    PyObject *v = ColumnValue(s, 0);
    if (!v || PyList_Append(out, v) < 0) rc = -1;
    Py_XDECREF(v);
  }
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  Py_DECREF(held);
  if (rc) Py_CLEAR(out);
  return out;
}

// ReadFile(url): (mtime, scans done) of the file's entry, or None.
PyObject *Reader_ReadFile(PyObject *o, PyObject *const *args, Py_ssize_t nargs) {
  Reader *self = reinterpret_cast<Reader *>(o);
  if (nargs != 1 || !PyUnicode_CheckExact(args[0])) {
    PyErr_SetString(PyExc_TypeError, "ReadFile(url: str)");
    return nullptr;
  }
  ReadGuard guard(self);
  if (!guard.r) return nullptr;
  sqlite3 *db = ReaderHandle(self);
  if (!db) return nullptr;
  if (!self->file) {
    int rc = sqlite3_prepare_v3(db, "SELECT mtime, scans_done FROM files WHERE url = ?1", -1,
                                SQLITE_PREPARE_PERSISTENT, &self->file, nullptr);
    if (rc != SQLITE_OK) {
      RaiseSqlite(db, rc);
      self->file = nullptr;
      return nullptr;
    }
  }
  sqlite3_stmt *s = self->file;
  PyObject *url = Py_NewRef(args[0]);
  PyObject *res = nullptr;
  if (BindStr(db, s, 1, url) == 0) {
    int step = sqlite3_step(s);
    if (step == SQLITE_DONE) {
      res = Py_NewRef(Py_None);
    } else if (step == SQLITE_ROW) {
      PyObject *mtime = ColumnValue(s, 0);
      PyObject *scans = mtime ? ColumnValue(s, 1) : nullptr;
      if (scans) res = PyTuple_Pack(2, mtime, scans);
      Py_XDECREF(mtime);
      Py_XDECREF(scans);
    } else {
      sqlite3_reset(s);
      RaiseSqlite(db, step);
    }
  }
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  Py_DECREF(url);
  return res;
}

PyObject *Reader_Close(PyObject *o, PyObject *) {
  Reader *self = reinterpret_cast<Reader *>(o);
  if (self->busy) {
    PyErr_SetString(PyExc_RuntimeError, "the row reader is reading");
    return nullptr;
  }
  ReaderFinalizeAll(self);
  Py_CLEAR(self->conn);
  Py_RETURN_NONE;
}

int Reader_init(PyObject *o, PyObject *args, PyObject *kwds) {
  Reader *self = reinterpret_cast<Reader *>(o);
  PyObject *conn;
  if (ConnectionArg(args, kwds, "O:CRowReader", &conn) < 0) return -1;
  if (self->busy) {
    PyErr_SetString(PyExc_RuntimeError, "the row reader is reading");
    return -1;
  }
  if (CheckConnection(conn, "CRowReader") < 0) return -1;
  if (!self->records) {
    try {
      self->records = new std::unordered_map<int, sqlite3_stmt *>();
    } catch (...) {
      PyErr_NoMemory();
      return -1;
    }
  }
  ReaderFinalizeAll(self);
  Py_INCREF(conn);
  Py_XSETREF(self->conn, conn);
  return 0;
}

void Reader_dealloc(PyObject *o) {
  PyObject_GC_UnTrack(o);
  Reader *self = reinterpret_cast<Reader *>(o);
  ReaderFinalizeAll(self);
  delete self->records;
  self->records = nullptr;
  Py_CLEAR(self->conn);
  Py_TYPE(o)->tp_free(o);
}

PyMethodDef kReaderMethods[] = {
    {"ReadRecords", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Reader_ReadRecords)), METH_FASTCALL,
     "ReadRecords(for_loc, url, mtime, scan_keys, scopes, wanted, make_loc, decode_seen): a file's record tuples."},
    {"ReadScopeNames", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Reader_ReadScopeNames)),
     METH_FASTCALL, "ReadScopeNames(url, scan_key, mtime): the scope names of a file's records of a scan."},
    {"ReadFile", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Reader_ReadFile)), METH_FASTCALL,
     "ReadFile(url): (mtime, scans done) of a file, or None."},
    {"Close", Reader_Close, METH_NOARGS, "Finalizes the statements; nothing is read afterwards."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject Reader_Type = {
    PyVarObject_HEAD_INIT(nullptr, 0) "tervan._factrows.CRowReader",
    sizeof(Reader),
};

// ---------------------------------------------------------------------------
// Write-ahead log frames in one system call per commit; a checkpoint's log reads in few
//
// SQLite writes each frame of a write-ahead log with two calls: the frame's
// 24-byte header (page number; the database's size in pages for the frame
// that commits, 0 for any other; two salts; two checksums), then the page
// right behind it; a commit of one file's records writes some twenty
// frames. The VFS "tervan-wal" is the default VFS, except that a log file
// holds a transaction's frames back and writes them with its commit frame
// in one call, before that frame's write returns: nothing later makes the
// commit's bytes reach the file (SQLite then lists the frames in the log's
// shared index, in memory, and other connections read them from the file).
// A held run of frames starts with a frame header written past everything
// this file wrote since the log began anew (at offset 0, the log's header,
// written at once), and takes the writes that follow right behind it.
// Every other use of the file (a read, a sync, its size, a truncation, a
// file control, a write elsewhere, closing it) writes the held bytes first,
// in their place, and so does a frame that would take them past the most
// the default file writes in one call (kWriteMax): a large transaction, or
// one that spills pages into the log before its commit, is written in
// pieces of whole frames. Frames not committed are read by nobody but the
// connection that writes them, through this file. A write over frames
// written before (a page written again, then the checksums SQLite writes
// anew up to the commit frame) is never held: it reaches the file when
// SQLite makes it. A failed write of held bytes fails the write that
// writes them: a failed commit, when it is the commit frame's page.
//
// A checkpoint copies frames into the database file one page at a time, a
// read of the log and a write each (a first scan's one checkpoint copies the
// whole database: thousands of each). Between the CKPT_START and CKPT_DONE
// file controls SQLite sends the database file around that copy, its log
// reads ahead: a read past a piece read so far but close to it reads a
// longer piece from there, any other read a short piece (within the log's
// size, taken once per checkpoint), and the next reads are served from the
// pieces. The frames a checkpoint copies stay as they are while it runs (no
// connection starts the log over before they are copied); the pieces are
// dropped when the next checkpoint begins and at a write. A read that fails
// or comes short is made again as asked, and reports what that one gives.
// The database writes stay one call each: SQLite takes the checkpoint as
// done right after CKPT_DONE, whose result it does not look at, so a held
// write failing there would be lost. A database file passes every call on
// as it is, noting the start and end of a checkpoint; other files are the
// default VFS's files, untouched.

constexpr int kLogHeader = 32;          // the log's header, at offset 0
constexpr int kFrameHeader = 24;        // a frame's header, before its page
constexpr int kWriteMax = 0x1ffff;      // the most bytes the default file writes in one call
constexpr int kAheadMax = 256 * 1024;  // a checkpoint's log read at most in one call
constexpr int kAheadFirst = 16 * 1024;
constexpr int kAheadPieces = 4;  // pieces of the log held at once

struct WalFile {
  sqlite3_file base;   // its methods: kWalMethods or kDbMethods
  sqlite3_file *real;  // the default VFS's file, in the same allocation
  // A log's frames held back (a database file holds none): held_n bytes
  // at held_at, in room for kWriteMax; `held_frame` while they end with a
  // frame header (its page comes next), `held_commit` when that is the
  // commit frame's; `page`: the size of the last page held.
  sqlite3_int64 held_at;
  char *held;
  int held_n, page;
  bool held_frame, held_commit;
  // Past the last byte this file wrote (or holds) since the log began anew.
  sqlite3_int64 log_end;
  // A database file: whether a checkpoint copies pages into it, and the
  // number of checkpoints begun (a log's read-ahead is of one of them).
  bool in_ckpt;
  unsigned ckpt_gen;
  // A database file whose checkpoints copy pages only while guard(guard_arg)
  // answers true, asked as each checkpoint begins copying and before the
  // file is cut short: `ckpt_refused` while the answer of this checkpoint
  // was false (its page writes then fail, and so does the checkpoint).
  bool (*guard)(void *);
  void *guard_arg;
  bool ckpt_refused;
  // A log file: its database file (when that is one of this VFS's) and the
  // pieces read ahead in the database's checkpoint `ahead_gen`.
  WalFile *db;
  unsigned ahead_gen, ahead_tick;
  sqlite3_int64 ahead_size;
  struct Ahead {
    sqlite3_int64 at;
    int n, want;    // bytes held; bytes its next read takes
    unsigned used;  // tick of its last use
    char *p;        // kAheadMax bytes, or null
  } ahead[kAheadPieces];
};

constexpr int kWalHead = static_cast<int>((sizeof(WalFile) + 15) & ~static_cast<size_t>(15));

sqlite3_vfs gWalVfs;
bool gWalVfsMade = false;
extern const sqlite3_io_methods kWalMethods, kDbMethods;

inline WalFile *Wal(sqlite3_file *p) { return reinterpret_cast<WalFile *>(p); }
inline sqlite3_vfs *RealVfs(sqlite3_vfs *v) { return static_cast<sqlite3_vfs *>(v->pAppData); }
#define TV_REAL(p) (Wal(p)->real)
#define TV_RM(p) (Wal(p)->real->pMethods)

// Writes the held bytes in their place.
int WalFlush(WalFile *f) {
  if (!f->held_n) return SQLITE_OK;
  const int n = f->held_n;
  f->held_n = 0;
  f->held_frame = f->held_commit = false;
  return f->real->pMethods->xWrite(f->real, f->held, n, f->held_at);
}

void DropAhead(WalFile *f) {
  for (WalFile::Ahead &a : f->ahead) a.n = 0;
}

int WalClose(sqlite3_file *p) {
  WalFile *f = Wal(p);
  int rc = WalFlush(f);
  int rc2 = f->real->pMethods ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
  sqlite3_free(f->held);
  f->held = nullptr;
  for (WalFile::Ahead &a : f->ahead) {
    sqlite3_free(a.p);
    a.p = nullptr;
    a.n = 0;
  }
  return rc != SQLITE_OK ? rc : rc2;
}

// The default file's method `kMethod`, called once the held bytes are
// written in their place.
template <auto kMethod, typename... Args>
int FlushThen(sqlite3_file *p, Args... args) {
  int rc = WalFlush(Wal(p));
  return rc != SQLITE_OK ? rc : (TV_RM(p)->*kMethod)(TV_REAL(p), args...);
}

// Holds `amt` more bytes behind the held ones (at most kWriteMax in all);
// false (nothing held) when there is no room for them.
bool Hold(WalFile *f, const void *buf, int amt) {
  if (amt > kWriteMax - f->held_n) return false;
  if (!f->held && !(f->held = static_cast<char *>(sqlite3_malloc(kWriteMax)))) return false;
  memcpy(f->held + f->held_n, buf, static_cast<size_t>(amt));
  f->held_n += amt;
  return true;
}

// Notes a frame header just held: its page comes next.
void HeldHeader(WalFile *f, const void *buf) {
  const unsigned char *h = static_cast<const unsigned char *>(buf);
  f->held_frame = true;
  f->held_commit = (h[4] | h[5] | h[6] | h[7]) != 0;
}

// Writes the held bytes but the last frame header, which stays held.
int WriteAllButHeader(WalFile *f) {
  const int n = f->held_n - kFrameHeader;
  int rc = f->real->pMethods->xWrite(f->real, f->held, n, f->held_at);
  if (rc != SQLITE_OK) {
    f->held_n = 0;
    f->held_frame = f->held_commit = false;
    return rc;
  }
  memmove(f->held, f->held + n, kFrameHeader);
  f->held_at += n;
  f->held_n = kFrameHeader;
  return SQLITE_OK;
}

int WalWrite(sqlite3_file *p, const void *buf, int amt, sqlite3_int64 off) {
  WalFile *f = Wal(p);
  DropAhead(f);  // what was read ahead is read again after a write
  if (amt > 0 && f->held_n && off == f->held_at + f->held_n) {
    if (f->held_frame) {
      // The held frame header's page; with the commit frame's, the
      // transaction's frames are written.
      const bool commit = f->held_commit;
      if (amt > kWriteMax - f->held_n && f->held_n > kFrameHeader) {
        int rc = WriteAllButHeader(f);
        if (rc != SQLITE_OK) return rc;
      }
      if (Hold(f, buf, amt)) {
        f->held_frame = f->held_commit = false;
        f->page = amt;
        f->log_end = std::max(f->log_end, off + amt);
        return commit ? WalFlush(f) : SQLITE_OK;
      }
    } else if (amt == kFrameHeader && f->page <= kWriteMax - kFrameHeader - f->held_n && Hold(f, buf, amt)) {
      f->log_end = std::max(f->log_end, off + amt);
      HeldHeader(f, buf);
      return SQLITE_OK;
    }
  }
  int rc = WalFlush(f);
  if (rc != SQLITE_OK) return rc;
  if (off == 0) f->log_end = 0;  // the log's header: the log begins anew
  if (amt == kFrameHeader && off >= kLogHeader && off >= f->log_end && Hold(f, buf, amt)) {
    f->held_at = off;
    f->log_end = off + amt;
    HeldHeader(f, buf);
    return SQLITE_OK;
  }
  if (amt > 0 && off >= 0) f->log_end = std::max(f->log_end, off + amt);
  return f->real->pMethods->xWrite(f->real, buf, amt, off);
}

// A log read: in a checkpoint of its database, served from the pieces read
// ahead. A read past a piece but within its reach reads on from there, in
// a piece twice as long (a checkpoint copies frames by page number, so its
// reads go forward through the frames of each commit); any other read
// starts a short piece of its own in the piece used longest ago.
int WalRead(sqlite3_file *p, void *buf, int amt, sqlite3_int64 off) {
  WalFile *f = Wal(p);
  int rc = WalFlush(f);
  if (rc != SQLITE_OK) return rc;
  WalFile *db = f->db;
  if (!db || !db->in_ckpt || amt <= 0 || amt > kAheadMax / 4 || off < 0)
    return f->real->pMethods->xRead(f->real, buf, amt, off);
  if (f->ahead_gen != db->ckpt_gen) {
    // The first read of this checkpoint: the log's size bounds the reads.
    f->ahead_gen = db->ckpt_gen;
    DropAhead(f);
    if (f->real->pMethods->xFileSize(f->real, &f->ahead_size) != SQLITE_OK) f->ahead_size = -1;
  }
  WalFile::Ahead *pick = nullptr;
  for (WalFile::Ahead &a : f->ahead) {
    if (a.n && off >= a.at && off + amt <= a.at + a.n) {
      memcpy(buf, a.p + (off - a.at), static_cast<size_t>(amt));
      a.used = ++f->ahead_tick;
      return SQLITE_OK;
    }
    if (a.n && !pick && off >= a.at && off <= a.at + a.n + a.want) pick = &a;
  }
  if (f->ahead_size <= 0 || off + amt > f->ahead_size) return f->real->pMethods->xRead(f->real, buf, amt, off);
  if (pick) {
    pick->want = std::min(pick->want * 2, kAheadMax);
  } else {
    pick = &f->ahead[0];
    for (WalFile::Ahead &a : f->ahead)
      if (!a.n || a.used < pick->used) {
        pick = &a;
        if (!a.n) break;
      }
    pick->want = kAheadFirst;
  }
  if (!pick->p && !(pick->p = static_cast<char *>(sqlite3_malloc(kAheadMax))))
    return f->real->pMethods->xRead(f->real, buf, amt, off);
  const int n = static_cast<int>(std::max<sqlite3_int64>(amt, std::min<sqlite3_int64>(pick->want, f->ahead_size - off)));
  pick->n = 0;
  rc = f->real->pMethods->xRead(f->real, pick->p, n, off);
  // A short read or a failure: the read itself tells.
  if (rc != SQLITE_OK) return f->real->pMethods->xRead(f->real, buf, amt, off);
  pick->at = off;
  pick->n = n;
  pick->used = ++f->ahead_tick;
  memcpy(buf, pick->p, static_cast<size_t>(amt));
  return SQLITE_OK;
}

int DbFileControl(sqlite3_file *p, int op, void *arg) {
  WalFile *f = Wal(p);
  int rc = WalFlush(f);
  if (rc != SQLITE_OK) return rc;
  if (op == SQLITE_FCNTL_CKPT_START) {
    f->in_ckpt = true;
    f->ckpt_gen++;
    // Asked here, after the log's sync (which can take long) and right
    // before the pages are copied.
    f->ckpt_refused = f->guard && !f->guard(f->guard_arg);
  } else if (op == SQLITE_FCNTL_CKPT_DONE) {
    f->in_ckpt = false;
  } else if (op == SQLITE_FCNTL_SIZE_HINT && f->in_ckpt && f->ckpt_refused) {
    return SQLITE_OK;  // the file is not grown either
  }
  return f->real->pMethods->xFileControl(f->real, op, arg);
}

int DbWrite(sqlite3_file *p, const void *buf, int amt, sqlite3_int64 off) {
  if (Wal(p)->in_ckpt && Wal(p)->ckpt_refused) return SQLITE_IOERR_WRITE;
  return FlushThen<&sqlite3_io_methods::xWrite>(p, buf, amt, off);
}

int DbTruncate(sqlite3_file *p, sqlite3_int64 size) {
  WalFile *f = Wal(p);
  if (f->guard && !f->guard(f->guard_arg)) return SQLITE_IOERR_TRUNCATE;
  return FlushThen<&sqlite3_io_methods::xTruncate>(p, size);
}

int WalTruncate(sqlite3_file *p, sqlite3_int64 size) {
  DropAhead(Wal(p));
  Wal(p)->log_end = std::min(Wal(p)->log_end, size);
  return FlushThen<&sqlite3_io_methods::xTruncate>(p, size);
}

int WalSectorSize(sqlite3_file *p) { return TV_RM(p)->xSectorSize(TV_REAL(p)); }

int WalDeviceCharacteristics(sqlite3_file *p) { return TV_RM(p)->xDeviceCharacteristics(TV_REAL(p)); }

int WalShmMap(sqlite3_file *p, int pg, int pgsz, int extend, void volatile **out) {
  if (TV_RM(p)->iVersion < 2 || !TV_RM(p)->xShmMap) return SQLITE_IOERR_SHMMAP;
  return FlushThen<&sqlite3_io_methods::xShmMap>(p, pg, pgsz, extend, out);
}

int WalShmLock(sqlite3_file *p, int offset, int n, int flags) {
  if (TV_RM(p)->iVersion < 2 || !TV_RM(p)->xShmLock) return SQLITE_IOERR_SHMLOCK;
  return FlushThen<&sqlite3_io_methods::xShmLock>(p, offset, n, flags);
}

void WalShmBarrier(sqlite3_file *p) {
  WalFlush(Wal(p));  // a barrier reports nothing: a failed write fails again at the next use
  if (TV_RM(p)->iVersion >= 2 && TV_RM(p)->xShmBarrier) TV_RM(p)->xShmBarrier(TV_REAL(p));
}

int WalShmUnmap(sqlite3_file *p, int del) {
  if (TV_RM(p)->iVersion < 2 || !TV_RM(p)->xShmUnmap) return SQLITE_OK;
  return FlushThen<&sqlite3_io_methods::xShmUnmap>(p, del);
}

int WalFetch(sqlite3_file *p, sqlite3_int64 off, int amt, void **out) {
  *out = nullptr;
  if (TV_RM(p)->iVersion < 3 || !TV_RM(p)->xFetch) return SQLITE_OK;
  return FlushThen<&sqlite3_io_methods::xFetch>(p, off, amt, out);
}

int WalUnfetch(sqlite3_file *p, sqlite3_int64 off, void *page) {
  if (TV_RM(p)->iVersion < 3 || !TV_RM(p)->xUnfetch) return SQLITE_OK;
  return TV_RM(p)->xUnfetch(TV_REAL(p), off, page);
}

#undef TV_REAL
#undef TV_RM

const sqlite3_io_methods kWalMethods = {
    3,
    WalClose,
    WalRead,
    WalWrite,
    WalTruncate,
    FlushThen<&sqlite3_io_methods::xSync, int>,
    FlushThen<&sqlite3_io_methods::xFileSize, sqlite3_int64 *>,
    FlushThen<&sqlite3_io_methods::xLock, int>,
    FlushThen<&sqlite3_io_methods::xUnlock, int>,
    FlushThen<&sqlite3_io_methods::xCheckReservedLock, int *>,
    FlushThen<&sqlite3_io_methods::xFileControl, int, void *>,
    WalSectorSize,
    WalDeviceCharacteristics,
    WalShmMap,
    WalShmLock,
    WalShmBarrier,
    WalShmUnmap,
    WalFetch,
    WalUnfetch,
};

const sqlite3_io_methods kDbMethods = {
    3,
    WalClose,
    FlushThen<&sqlite3_io_methods::xRead, void *, int, sqlite3_int64>,
    DbWrite,
    DbTruncate,
    FlushThen<&sqlite3_io_methods::xSync, int>,
    FlushThen<&sqlite3_io_methods::xFileSize, sqlite3_int64 *>,
    FlushThen<&sqlite3_io_methods::xLock, int>,
    FlushThen<&sqlite3_io_methods::xUnlock, int>,
    FlushThen<&sqlite3_io_methods::xCheckReservedLock, int *>,
    DbFileControl,
    WalSectorSize,
    WalDeviceCharacteristics,
    WalShmMap,
    WalShmLock,
    WalShmBarrier,
    WalShmUnmap,
    WalFetch,
    WalUnfetch,
};

int VfsOpen(sqlite3_vfs *vfs, sqlite3_filename name, sqlite3_file *p, int flags, int *out_flags) {
  sqlite3_vfs *real = RealVfs(vfs);
  const bool wal = flags & SQLITE_OPEN_WAL, main_db = flags & SQLITE_OPEN_MAIN_DB;
  if (!wal && !main_db) return real->xOpen(real, name, p, flags, out_flags);
  WalFile *f = Wal(p);
  memset(f, 0, sizeof *f);
  f->real = reinterpret_cast<sqlite3_file *>(reinterpret_cast<char *>(p) + kWalHead);
  f->real->pMethods = nullptr;
  if (wal && name) {
    // The log's database file, when it is one of this VFS's.
    sqlite3_file *db = sqlite3_database_file_object(name);
    if (db && db->pMethods == &kDbMethods) f->db = Wal(db);
  }
  int rc = real->xOpen(real, name, f->real, flags, out_flags);
  // A file the default VFS gave methods is closed through them, opened or not.
  if (f->real->pMethods) f->base.pMethods = wal ? &kWalMethods : &kDbMethods;
  return rc;
}

int VfsDelete(sqlite3_vfs *v, const char *name, int sync_dir) { return RealVfs(v)->xDelete(RealVfs(v), name, sync_dir); }
int VfsAccess(sqlite3_vfs *v, const char *name, int flags, int *out) {
  return RealVfs(v)->xAccess(RealVfs(v), name, flags, out);
}
int VfsFullPathname(sqlite3_vfs *v, const char *name, int n, char *out) {
  return RealVfs(v)->xFullPathname(RealVfs(v), name, n, out);
}
void *VfsDlOpen(sqlite3_vfs *v, const char *name) { return RealVfs(v)->xDlOpen(RealVfs(v), name); }
void VfsDlError(sqlite3_vfs *v, int n, char *out) { RealVfs(v)->xDlError(RealVfs(v), n, out); }
void (*VfsDlSym(sqlite3_vfs *v, void *h, const char *sym))(void) { return RealVfs(v)->xDlSym(RealVfs(v), h, sym); }
void VfsDlClose(sqlite3_vfs *v, void *h) { RealVfs(v)->xDlClose(RealVfs(v), h); }
int VfsRandomness(sqlite3_vfs *v, int n, char *out) { return RealVfs(v)->xRandomness(RealVfs(v), n, out); }
int VfsSleep(sqlite3_vfs *v, int us) { return RealVfs(v)->xSleep(RealVfs(v), us); }
int VfsCurrentTime(sqlite3_vfs *v, double *out) { return RealVfs(v)->xCurrentTime(RealVfs(v), out); }
int VfsGetLastError(sqlite3_vfs *v, int n, char *out) {
  return RealVfs(v)->xGetLastError ? RealVfs(v)->xGetLastError(RealVfs(v), n, out) : 0;
}
int VfsCurrentTimeInt64(sqlite3_vfs *v, sqlite3_int64 *out) {
  return RealVfs(v)->xCurrentTimeInt64(RealVfs(v), out);
}
int VfsSetSystemCall(sqlite3_vfs *v, const char *name, sqlite3_syscall_ptr fn) {
  return RealVfs(v)->xSetSystemCall(RealVfs(v), name, fn);
}
sqlite3_syscall_ptr VfsGetSystemCall(sqlite3_vfs *v, const char *name) {
  return RealVfs(v)->xGetSystemCall(RealVfs(v), name);
}
const char *VfsNextSystemCall(sqlite3_vfs *v, const char *name) {
  return RealVfs(v)->xNextSystemCall(RealVfs(v), name);
}

// WalVfs(): the name of the VFS that writes a transaction's log frames in one call
// (registered with SQLite at the first call), or None when the sqlite3
// module uses another SQLite library or the default VFS is not one that
// can be wrapped.
PyObject *WalVfs(PyObject *, PyObject *) {
  if (!gWalVfsMade) {
    PyObject *mod = PyImport_ImportModule("_sqlite3");
    PyObject *file = mod ? PyObject_GetAttrString(mod, "__file__") : nullptr;
    Py_XDECREF(mod);
    if (!file) return nullptr;
    bool same = PyUnicode_Check(file) && SameLibrary(file);
    Py_DECREF(file);
    sqlite3_vfs *real = same ? sqlite3_vfs_find(nullptr) : nullptr;
    if (!real || real->iVersion < 3 || !real->xCurrentTimeInt64 || !real->xSetSystemCall || !real->xGetSystemCall ||
        !real->xNextSystemCall || real->szOsFile > INT32_MAX / 2)
      Py_RETURN_NONE;
    sqlite3_vfs &v = gWalVfs;
    memset(&v, 0, sizeof v);
    v.iVersion = 3;
    v.szOsFile = kWalHead + real->szOsFile;
    v.mxPathname = real->mxPathname;
    v.zName = "tervan-wal";
    v.pAppData = real;
    v.xOpen = VfsOpen;
    v.xDelete = VfsDelete;
    v.xAccess = VfsAccess;
    v.xFullPathname = VfsFullPathname;
    v.xDlOpen = VfsDlOpen;
    v.xDlError = VfsDlError;
    v.xDlSym = VfsDlSym;
    v.xDlClose = VfsDlClose;
    v.xRandomness = VfsRandomness;
    v.xSleep = VfsSleep;
    v.xCurrentTime = VfsCurrentTime;
    v.xGetLastError = VfsGetLastError;
    v.xCurrentTimeInt64 = VfsCurrentTimeInt64;
    v.xSetSystemCall = VfsSetSystemCall;
    v.xGetSystemCall = VfsGetSystemCall;
    v.xNextSystemCall = VfsNextSystemCall;
    if (sqlite3_vfs_register(&v, 0) != SQLITE_OK) Py_RETURN_NONE;
    gWalVfsMade = true;
  }
  return PyUnicode_FromString(gWalVfs.zName);
}

// KeepLogOnClose(conn): the connection's close leaves the file and its log
// files as they are. A close that finds no other connection of the file
// would copy the log into the file and delete the log files by their names:
// for a session that leaves a file another process deleted, replaced or
// took the log files of, those names are another database's now, and the
// file another connection's.
PyObject *KeepLogOnClose(PyObject *, PyObject *conn) {
  if (CheckConnection(conn, "KeepLogOnClose") < 0) return nullptr;
  sqlite3 *db = reinterpret_cast<ConnectionHead *>(conn)->db;
  if (!db) {
    PyErr_SetString(gProgrammingError, "Cannot operate on a closed database.");
    return nullptr;
  }
  const int rc = sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  if (rc != SQLITE_OK) {
    RaiseSqlite(db, rc);
    return nullptr;
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Passive checkpoints in a thread of their own
//
// A checkpoint copies the log's frames into the database file and syncs the
// disk; it runs beside the main loop on a connection of its own. A thread of
// the interpreter waking for it, and again after each of its SQLite calls,
// took the interpreter lock from the main thread several times a checkpoint
// (each time after the main thread's switch interval); this thread never
// takes it. The connection is made by the constructor, on the calling
// thread, while the file at the path is the one the session opened, and it
// is only made when the sqlite3 module uses the SQLite library linked here
// (two copies of the library in one process would not see each other's
// file locks).
//
// The files the session opened (the database file and its two log files)
// are given by their identities: as each checkpoint begins copying pages
// (through the guard of this VFS's database file; without this VFS, before
// each checkpoint) the thread looks at the files at those paths, and once
// one of them is another file (or gone) it copies and cuts nothing more. Another process that deleted the log files
// uses the database file with logs of its own, and a checkpoint of the
// session's log would write its older pages into that file.

// A file's identity: device and inode; `known` false when the session
// opened no such file (nothing is compared).
struct FileIdent {
  bool known;
  dev_t dev;
  ino_t ino;
};

constexpr const char *kIdentSuffixes[] = {"", "-wal", "-shm"};
constexpr int kIdents = 3;

struct Checkpointer {
  PyObject_HEAD
  sqlite3 *db;  // the thread's connection (null when none could be made)
  pthread_t thread;
  pthread_mutex_t mu;
  pthread_cond_t cv;
  pid_t pid;           // the process that started the thread
  bool made;           // initialised once (a second __init__ is refused)
  bool sync_made;      // mu and cv are initialised
  bool started;        // the thread runs (or ran and was not joined yet)
  bool wanted, stop;   // under mu
  unsigned long served;  // requests taken up and ended, under mu
  bool left;             // a file at the paths was found to be another one (thread only)
  bool guarded;          // the connection's database file has CheckpointerGuard
  std::string *path;     // the database path (owned)
  FileIdent idents[kIdents];  // of the path + kIdentSuffixes[i]
};

// True while every file the session opened is still the file at its path.
bool SameFiles(Checkpointer *c) {
  for (int i = 0; i < kIdents; i++) {
    if (!c->idents[i].known) continue;
    struct stat st;
    const std::string name = *c->path + kIdentSuffixes[i];
    if (stat(name.c_str(), &st) != 0 || st.st_dev != c->idents[i].dev || st.st_ino != c->idents[i].ino)
      return false;
  }
  return true;
}

// The guard of the thread connection's database file (see WalFile): its
// checkpoints copy pages only while the files are still the session's,
// looked at right before the copy. A look before the checkpoint would come
// before the log's sync, which can take long on a busy disk: another
// process may delete the log files and write the database file with logs
// of its own meanwhile.
bool CheckpointerGuard(void *arg) {
  Checkpointer *c = static_cast<Checkpointer *>(arg);
  if (!c->left && !SameFiles(c)) c->left = true;
  return !c->left;
}

// Checkpoints run one after the other for one request at most: while the
// main loop writes, each of them copies what was committed during the last.
constexpr int kCheckpointsPerRequest = 8;
// The log's frames from which a request's checkpoints go on (4 MiB of
// pages): a shorter log is left to grow, as a checkpoint's work is much the
// same for a few frames as for many.
constexpr int kCatchUpFrames = 1024;

// One passive checkpoint: false when it failed or was kept from copying
// all frames of the log (another checkpoint running, a reader's snapshot);
// else true, with the log's frames in `*frames`. The statement, not
// sqlite3_wal_checkpoint_v2: it reads the schema first, which opens the log
// of a connection that read nothing yet.
bool PassiveCheckpoint(sqlite3 *db, int *frames) {
  sqlite3_stmt *s = nullptr;
  bool all = false;
  if (sqlite3_prepare_v2(db, "PRAGMA wal_checkpoint(PASSIVE)", -1, &s, nullptr) == SQLITE_OK && s &&
      sqlite3_step(s) == SQLITE_ROW) {
    *frames = sqlite3_column_int(s, 1);
    all = sqlite3_column_int(s, 0) == 0 && sqlite3_column_int(s, 2) == *frames;
  }
  sqlite3_finalize(s);
  return all;
}

// A request's checkpoints: once the log is long, they go on while each one
// finds frames committed since the one before (at most
// kCheckpointsPerRequest), so that the log is often copied whole when the
// main loop next writes; a write then starts the log over from its
// beginning (pages of the file written again) instead of making it longer.
// One that fails is tried again at the next request.
void *CheckpointerRun(void *arg) {
  Checkpointer *c = static_cast<Checkpointer *>(arg);
  pthread_mutex_lock(&c->mu);
  for (;;) {
    while (!c->wanted && !c->stop) pthread_cond_wait(&c->cv, &c->mu);
    if (c->stop) break;
    c->wanted = false;
    pthread_mutex_unlock(&c->mu);
    int last = -1;
    for (int i = 0; i < kCheckpointsPerRequest; i++) {
      int frames = 0;
      // A connection without the guard looks at the files here.
      if (!c->left && !c->guarded && !SameFiles(c)) c->left = true;
      if (c->left) break;
      if (!PassiveCheckpoint(c->db, &frames) || frames < kCatchUpFrames || frames == last) break;
      last = frames;
      pthread_mutex_lock(&c->mu);
      const bool stop = c->stop;
      pthread_mutex_unlock(&c->mu);
      if (stop) break;
    }
    pthread_mutex_lock(&c->mu);
    c->served++;
  }
  pthread_mutex_unlock(&c->mu);
  return nullptr;
}

// Ends the thread after the checkpoint it may be running and closes its
// connection. In a child process made by fork the thread does not exist:
// the connection, a copy of the parent's, is left alone.
void CheckpointerEnd(Checkpointer *c) {
  const bool own = c->pid == getpid();
  if (c->started) {
    c->started = false;
    if (own) {
      pthread_mutex_lock(&c->mu);
      c->stop = true;
      pthread_cond_signal(&c->cv);
      pthread_mutex_unlock(&c->mu);
      Py_BEGIN_ALLOW_THREADS
      pthread_join(c->thread, nullptr);
      Py_END_ALLOW_THREADS
    }
  }
  if (c->db && own) {
    // Files that are no longer the session's are neither checkpointed nor
    // deleted by their names, should this close be the last of the file.
    if (c->left || !SameFiles(c)) sqlite3_db_config(c->db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close_v2(c->db);
  }
  c->db = nullptr;
}

// The identities of the files the session opened: None, or a sequence of
// one item per path suffix of kIdentSuffixes, each None (no such file) or
// (device, inode).
int ParseIdents(Checkpointer *c, PyObject *idents) {
  for (auto &ident : c->idents) ident.known = false;
  if (!idents || idents == Py_None) return 0;
  PyObject *seq = PySequence_Fast(idents, "CCheckpointer(): the files' identities must be a sequence");
  if (!seq) return -1;
  int rc = 0;
  if (PySequence_Fast_GET_SIZE(seq) != kIdents) {
    PyErr_Format(PyExc_ValueError, "CCheckpointer(): %d files' identities are wanted", kIdents);
    rc = -1;
  }
  for (int i = 0; rc == 0 && i < kIdents; i++) {
    PyObject *item = PySequence_Fast_GET_ITEM(seq, i);
    if (item == Py_None) continue;
    unsigned long long dev, ino;
    if (!PyTuple_Check(item) || !PyArg_ParseTuple(item, "KK", &dev, &ino)) {
      if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "CCheckpointer(): a file's identity is None or (device, inode)");
      }
      rc = -1;
      break;
    }
    c->idents[i].known = true;
    c->idents[i].dev = static_cast<dev_t>(dev);
    c->idents[i].ino = static_cast<ino_t>(ino);
  }
  Py_DECREF(seq);
  return rc;
}

int Checkpointer_init(PyObject *o, PyObject *args, PyObject *kwds) {
  Checkpointer *c = reinterpret_cast<Checkpointer *>(o);
  const char *path, *vfs = nullptr;
  PyObject *idents = nullptr;
  if (kwds && PyDict_GET_SIZE(kwds)) {
    PyErr_SetString(PyExc_TypeError, "CCheckpointer() takes no keyword arguments");
    return -1;
  }
  if (!PyArg_ParseTuple(args, "yz|O:CCheckpointer", &path, &vfs, &idents)) return -1;
  if (c->made) {
    PyErr_SetString(PyExc_RuntimeError, "the checkpointer is made already");
    return -1;
  }
  if (ParseIdents(c, idents) < 0) return -1;
  if (RequireSameLibrary() < 0) return -1;
  if (vfs && !sqlite3_vfs_find(vfs)) {
    PyErr_Format(PyExc_ValueError, "no VFS named %.200s", vfs);
    return -1;
  }
  if (!c->sync_made) {
    if (pthread_mutex_init(&c->mu, nullptr) != 0) {
      PyErr_SetString(PyExc_RuntimeError, "the checkpointer's lock cannot be made");
      return -1;
    }
    if (pthread_cond_init(&c->cv, nullptr) != 0) {
      pthread_mutex_destroy(&c->mu);
      PyErr_SetString(PyExc_RuntimeError, "the checkpointer's lock cannot be made");
      return -1;
    }
    c->sync_made = true;
    c->pid = getpid();
  }
  c->made = true;
  c->path = new std::string(path);
  sqlite3 *db = nullptr;
  int rc = sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs);
  if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(db, 5000);
  if (rc == SQLITE_OK) rc = sqlite3_wal_autocheckpoint(db, 0);
  if (rc != SQLITE_OK) {
    // As a connection that cannot be made: no checkpoints.
    sqlite3_close_v2(db);
    return 0;
  }
  c->guarded = false;
  sqlite3_file *file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK && file &&
      file->pMethods == &kDbMethods) {
    Wal(file)->guard = CheckpointerGuard;
    Wal(file)->guard_arg = c;
    c->guarded = true;
  }
  c->db = db;
  c->wanted = c->stop = c->left = false;
  c->served = 0;
  c->pid = getpid();
  if (pthread_create(&c->thread, nullptr, CheckpointerRun, c) != 0) {
    sqlite3_close_v2(db);
    c->db = nullptr;
    PyErr_SetString(PyExc_RuntimeError, "the checkpointer's thread cannot be started");
    return -1;
  }
  c->started = true;
  return 0;
}

PyObject *Checkpointer_Request(PyObject *o, PyObject *) {
  Checkpointer *c = reinterpret_cast<Checkpointer *>(o);
  // In a child made by fork the lock may have been copied held.
  if (c->started && c->pid == getpid()) {
    pthread_mutex_lock(&c->mu);
    c->wanted = true;
    pthread_cond_signal(&c->cv);
    pthread_mutex_unlock(&c->mu);
  }
  Py_RETURN_NONE;
}

PyObject *Checkpointer_Stop(PyObject *o, PyObject *) {
  CheckpointerEnd(reinterpret_cast<Checkpointer *>(o));
  Py_RETURN_NONE;
}

PyObject *Checkpointer_Served(PyObject *o, PyObject *) {
  Checkpointer *c = reinterpret_cast<Checkpointer *>(o);
  unsigned long served = 0;
  if (c->started && c->pid == getpid()) {
    pthread_mutex_lock(&c->mu);
    served = c->served;
    pthread_mutex_unlock(&c->mu);
  }
  return PyLong_FromUnsignedLong(served);
}

PyObject *Checkpointer_IsRunning(PyObject *o, PyObject *) {
  const Checkpointer *c = reinterpret_cast<Checkpointer *>(o);
  return PyBool_FromLong(c->started && c->pid == getpid());
}

void Checkpointer_dealloc(PyObject *o) {
  Checkpointer *c = reinterpret_cast<Checkpointer *>(o);
  CheckpointerEnd(c);
  if (c->sync_made && c->pid == getpid()) {
    pthread_cond_destroy(&c->cv);
    pthread_mutex_destroy(&c->mu);
  }
  delete c->path;
  c->path = nullptr;
  Py_TYPE(o)->tp_free(o);
}

PyMethodDef kCheckpointerMethods[] = {
    {"Request", Checkpointer_Request, METH_NOARGS, "Asks the thread for a passive checkpoint."},
    {"Stop", Checkpointer_Stop, METH_NOARGS, "Ends the thread after the checkpoint it may be running."},
    {"IsRunning", Checkpointer_IsRunning, METH_NOARGS, "True while the thread runs."},
    {"Served", Checkpointer_Served, METH_NOARGS, "The number of requests the thread has taken up and ended."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject Checkpointer_Type = {
    PyVarObject_HEAD_INIT(nullptr, 0) "tervan._factrows.CCheckpointer",
    sizeof(Checkpointer),
};

PyMethodDef kModuleMethods[] = {
    {"WalVfs", WalVfs, METH_NOARGS,
     "WalVfs(): the name of the VFS that writes a transaction's log frames in one call, or None."},
    {"PackRecords", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(PackRecords)), METH_FASTCALL,
     "PackRecords(loc, url, tuples): the columns of a file's records, or None."},
    {"KeepLogOnClose", KeepLogOnClose, METH_O,
     "KeepLogOnClose(conn): the connection's close neither copies its log into the file nor deletes the log files."},
    {nullptr, nullptr, 0, nullptr},
};

// The primary result codes; an extended code is one of them with more bits
// above the lowest eight.
constexpr struct {
  const char *name;
  int code;
} kPrimaryCodes[] = {
    {"SQLITE_OK", SQLITE_OK},         {"SQLITE_ERROR", SQLITE_ERROR},       {"SQLITE_INTERNAL", SQLITE_INTERNAL},
    {"SQLITE_PERM", SQLITE_PERM},     {"SQLITE_ABORT", SQLITE_ABORT},       {"SQLITE_BUSY", SQLITE_BUSY},
    {"SQLITE_LOCKED", SQLITE_LOCKED}, {"SQLITE_NOMEM", SQLITE_NOMEM},       {"SQLITE_READONLY", SQLITE_READONLY},
    {"SQLITE_INTERRUPT", SQLITE_INTERRUPT}, {"SQLITE_IOERR", SQLITE_IOERR}, {"SQLITE_CORRUPT", SQLITE_CORRUPT},
    {"SQLITE_NOTFOUND", SQLITE_NOTFOUND}, {"SQLITE_FULL", SQLITE_FULL},     {"SQLITE_CANTOPEN", SQLITE_CANTOPEN},
    {"SQLITE_PROTOCOL", SQLITE_PROTOCOL}, {"SQLITE_EMPTY", SQLITE_EMPTY},   {"SQLITE_SCHEMA", SQLITE_SCHEMA},
    {"SQLITE_TOOBIG", SQLITE_TOOBIG}, {"SQLITE_CONSTRAINT", SQLITE_CONSTRAINT}, {"SQLITE_MISMATCH", SQLITE_MISMATCH},
    {"SQLITE_MISUSE", SQLITE_MISUSE}, {"SQLITE_NOLFS", SQLITE_NOLFS},       {"SQLITE_AUTH", SQLITE_AUTH},
    {"SQLITE_FORMAT", SQLITE_FORMAT}, {"SQLITE_RANGE", SQLITE_RANGE},       {"SQLITE_NOTADB", SQLITE_NOTADB},
    {"SQLITE_NOTICE", SQLITE_NOTICE}, {"SQLITE_WARNING", SQLITE_WARNING},   {"SQLITE_ROW", SQLITE_ROW},
    {"SQLITE_DONE", SQLITE_DONE},
};

// gCodeNames from the sqlite3 module's constants: a primary code's name,
// and a name that begins with a primary code's name and "_" whose value is
// that code with more bits (its extended codes), as the module names the
// code of a failure.
int MakeCodeNames(PyObject *sq) {
  gCodeNames = new std::unordered_map<int, PyObject *>();
  PyObject *dict = PyModule_GetDict(sq);  // borrowed
  if (!dict) return -1;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_Check(key) || !PyLong_CheckExact(value)) continue;
    const char *name = PyUnicode_AsUTF8(key);
    if (!name) return -1;
    const long code = PyLong_AsLong(value);
    if (code == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      continue;
    }
    for (const auto &p : kPrimaryCodes) {
      const size_t n = strlen(p.name);
      if (strncmp(name, p.name, n) != 0) continue;
      const bool primary = name[n] == 0 && code == p.code;
      const bool extended = name[n] == '_' && code > 0xff && (code & 0xff) == p.code;
      if (primary || extended) {
        Py_INCREF(key);
        (*gCodeNames)[static_cast<int>(code)] = key;
      }
    }
  }
  return 0;
}

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "tervan._factrows", nullptr, -1, kModuleMethods};

}  // namespace
}  // namespace factrows

PyMODINIT_FUNC PyInit__factrows() {
  using namespace factrows;
  PyObject *sq = PyImport_ImportModule("sqlite3");
  if (!sq) return nullptr;
  gConnectionType = PyObject_GetAttrString(sq, "Connection");
  gOperationalError = gConnectionType ? PyObject_GetAttrString(sq, "OperationalError") : nullptr;
  gIntegrityError = gOperationalError ? PyObject_GetAttrString(sq, "IntegrityError") : nullptr;
  gProgrammingError = gIntegrityError ? PyObject_GetAttrString(sq, "ProgrammingError") : nullptr;
  gDatabaseError = gProgrammingError ? PyObject_GetAttrString(sq, "DatabaseError") : nullptr;
  gInterfaceError = gDatabaseError ? PyObject_GetAttrString(sq, "InterfaceError") : nullptr;
  gInternalError = gInterfaceError ? PyObject_GetAttrString(sq, "InternalError") : nullptr;
  gDataError = gInternalError ? PyObject_GetAttrString(sq, "DataError") : nullptr;
  if (!gDataError || MakeCodeNames(sq) < 0) {
    Py_DECREF(sq);
    return nullptr;
  }
  Py_DECREF(sq);
  if (!PyType_Check(gConnectionType)) {
    PyErr_SetString(PyExc_ImportError, "sqlite3.Connection is no class");
    return nullptr;
  }
  gUrlAttr = PyUnicode_InternFromString("fUrl");
  if (!gUrlAttr) return nullptr;
  Packed_Type.tp_flags = Py_TPFLAGS_DEFAULT;
  Packed_Type.tp_dealloc = Packed_dealloc;
  Packed_Type.tp_doc = "The columns of one save's records.";
  Writer_Type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  Writer_Type.tp_dealloc = Writer_gc_dealloc;
  Writer_Type.tp_traverse = ConnTraverse<Writer>;
  Writer_Type.tp_clear = ConnClear<Writer, FinalizeAll>;
  Writer_Type.tp_init = Writer_init;
  Writer_Type.tp_new = PyType_GenericNew;
  Writer_Type.tp_methods = kWriterMethods;
  Writer_Type.tp_doc = "CRowWriter(connection): file writes through prepared statements of the connection.";
  Reader_Type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  Reader_Type.tp_dealloc = Reader_dealloc;
  Reader_Type.tp_traverse = ConnTraverse<Reader>;
  Reader_Type.tp_clear = ConnClear<Reader, ReaderFinalizeAll>;
  Reader_Type.tp_init = Reader_init;
  Reader_Type.tp_new = PyType_GenericNew;
  Reader_Type.tp_methods = kReaderMethods;
  Reader_Type.tp_doc = "CRowReader(connection): file reads through prepared statements of the connection.";
  Checkpointer_Type.tp_flags = Py_TPFLAGS_DEFAULT;
  Checkpointer_Type.tp_dealloc = Checkpointer_dealloc;
  Checkpointer_Type.tp_init = Checkpointer_init;
  Checkpointer_Type.tp_new = PyType_GenericNew;
  Checkpointer_Type.tp_methods = kCheckpointerMethods;
  Checkpointer_Type.tp_doc =
      "CCheckpointer(path: bytes, vfs: str or None, idents=None): passive checkpoints of the database file in a thread "
      "of its own, while the files at the path and its log paths have the identities given.";
  if (PyType_Ready(&Packed_Type) < 0 || PyType_Ready(&Writer_Type) < 0 || PyType_Ready(&Reader_Type) < 0 ||
      PyType_Ready(&Checkpointer_Type) < 0)
    return nullptr;
  PyObject *m = PyModule_Create(&kModule);
  if (!m) return nullptr;
  if (PyModule_AddObjectRef(m, "CRowWriter", reinterpret_cast<PyObject *>(&Writer_Type)) < 0 ||
      PyModule_AddObjectRef(m, "CPackedRecords", reinterpret_cast<PyObject *>(&Packed_Type)) < 0 ||
      PyModule_AddObjectRef(m, "CRowReader", reinterpret_cast<PyObject *>(&Reader_Type)) < 0 ||
      PyModule_AddObjectRef(m, "CCheckpointer", reinterpret_cast<PyObject *>(&Checkpointer_Type)) < 0) {
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}
