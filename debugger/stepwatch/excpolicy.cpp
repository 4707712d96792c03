// Exception stop policy: ignored exception locations, the built-in filter
// of the regular-expression parser, and the catch-info list of functions
// that report exceptions themselves.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "pyaccess.h"
#include "tracer.h"

// Answers two questions about an exception: whether its file and line are on an ignore list, and
// whether a frame's function is listed as one that prints exceptions. The ignore list is gFilters,
// a hash table whose key is computed from the location and whose values are chains of ExcFilter
// records; adding, testing and deleting all convert the Python line object to an ExcLocation
// first. The function list is gCatchInfo, which set_catch_info_list replaces as a whole and both
// frame queries search through find_catch_info. Python errors raised during a frame query are
// cleared, so a failed match reads as no match.
static XPy_C_API_Data &D = global_XPy_C_API_Data;

// The arguments are evaluated only while gDPrintfFile is set, so they must not carry side effects
// that other code needs. The do/while form makes a call a single statement, which keeps it valid
// in an unbraced if/else.
#define DP(domain, ...)                                \
  do {                                                 \
    if (gDPrintfFile) do_dprintf(domain, __VA_ARGS__); \
  } while (0)

static PyObject *None() { return D._Py_NoneStruct; }

// ---- exception filters ----------------------------------------------------------------

struct ExcFilter {
  char *filename;
  PyObject *line;  // an int, or a tuple whose first two items are ints
  // Links records whose locations produce the same table key.
  ExcFilter *next;
};

static CU_HashTable gFilters;
static bool gFiltersReady = false;

// A location: the line and, for a (line, column) tuple, the column.
struct ExcLocation {
  long long line;
  long long column;
  bool has_column;
  // False when the object could not be read as a location; same_location then matches it with
  // nothing.
  bool ok;
};

// Tuple items after the second are ignored, and a tuple shorter than two gives ok == false.
static ExcLocation location_of(PyObject *line) {
  ExcLocation loc = {0, 0, false, false};
  if (xpy_type_check(line, D.PyTuple_Type)) {
    if (D.PyTuple_Size(line) < 2) return loc;
    loc.line = int_as_long_long(D.PyTuple_GetItem(line, 0));
    loc.column = int_as_long_long(D.PyTuple_GetItem(line, 1));
    loc.has_column = true;
  } else {
    loc.line = int_as_long_long(line);
  }
  // Conversion failures show up only as a pending Python error. An error already pending on entry
  // would also make ok false and be cleared here, so call this with no error set.
  loc.ok = !D.PyErr_Occurred();
  D.PyErr_Clear();
  return loc;
}

static int32_t filter_key(const ExcLocation &loc) {
  return (int32_t)(loc.has_column ? loc.line + loc.column : loc.line);
}

// The stored location itself must match, line and column both.
static bool same_location(const ExcLocation &a, const ExcLocation &b) {
  return a.ok && b.ok && a.line == b.line && a.has_column == b.has_column && (!a.has_column || a.column == b.column);
}

// Does not release records already in the table; __tracer_clear_exception_filters does that before
// calling it.
void __tracer_init_exception_filters(void) {
  CU_InitHashTable(&gFilters, 4);
  gFiltersReady = true;
}

static void free_filter(ExcFilter *f) {
  xpy_xdecref(f->line);
  free(f->filename);
  free(f);
}

void __tracer_clear_exception_filters(void) {
  if (gFiltersReady) {
    CU_HashSearch s;
    for (CU_HashEntry *e = CU_FirstHashEntry(&gFilters, &s); e; e = CU_NextHashEntry(&s)) {
      ExcFilter *f = static_cast<ExcFilter *>(e->value);
      while (f) {
        // Read the link before the record that holds it is freed.
        ExcFilter *n = f->next;
        free_filter(f);
        f = n;
      }
    }
    CU_DeleteHashTable(&gFilters);
  }
  // Leaves an empty, usable table, also when none had been set up before.
  __tracer_init_exception_filters();
}

static ExcFilter *find_filter(const char *filename, const ExcLocation &loc) {
  if (!gFiltersReady || !loc.ok) return nullptr;
  int32_t key = filter_key(loc);
  CU_HashEntry *e = CU_FindHashEntry(&gFilters, &key);
  // The location test runs first because it needs only the stored objects, while samefile may have
  // to stat files.
  for (ExcFilter *f = e ? static_cast<ExcFilter *>(e->value) : nullptr; f; f = f->next)
    if (same_location(location_of(f->line), loc) && samefile(gSelf.file_ops_data, f->filename, filename)) return f;
  return nullptr;
}

int __tracer_exc_filtered(const char *filename, PyObject *line) {
  return find_filter(filename, location_of(line)) != nullptr;
}

int __tracer_add_exc_filter(const char *filename, PyObject *line) {
  if (!gFiltersReady) __tracer_init_exception_filters();
  ExcLocation loc = location_of(line);
  // A location already covered, even under another name for the same file, succeeds without
  // storing a second record.
  if (find_filter(filename, loc)) return 0;
  ExcFilter *f = static_cast<ExcFilter *>(calloc(1, sizeof(ExcFilter)));
  if (!f || !(f->filename = strdup(filename))) {
    free(f);
    return -1;
  }
  xpy_incref(line);
  f->line = line;
  int32_t key = filter_key(loc);
  int is_new;
  CU_HashEntry *e = CU_CreateHashEntry(&gFilters, &key, &is_new);
  if (!e) {
    free_filter(f);
    return -1;
  }
  // Push onto the front of the chain. A new entry has to start with a null value, which then ends
  // the chain.
  f->next = static_cast<ExcFilter *>(e->value);
  e->value = f;
  return 0;
}

// Unlike the lookup, this compares the filename as text, so it must be spelled as it was when
// added.
void __tracer_del_exc_filter(const char *filename, PyObject *line) {
  if (!gFiltersReady) return;
  ExcLocation loc = location_of(line);
  if (!loc.ok) return;
  int32_t key = filter_key(loc);
  CU_HashEntry *e = CU_FindHashEntry(&gFilters, &key);
  if (!e) return;
  // Walk the links rather than the records. The entry's value serves as the first link, so
  // removing the head and removing a later record take the same assignment.
  for (ExcFilter **link = reinterpret_cast<ExcFilter **>(&e->value); *link; link = &(*link)->next) {
    ExcFilter *f = *link;
    if (strcmp(f->filename, filename) == 0 && same_location(location_of(f->line), loc)) {
      *link = f->next;
      free_filter(f);
      break;
    }
  }
  // Drop the entry along with its last record, so that no empty chain stays in the table.
  if (!e->value) CU_DeleteHashEntry(e);
}

int __tracer_exc_filtered_hack(const char *filename, long lineno) {
  size_t n = filename ? strlen(filename) : 0;
  // The suffix is 12 characters long; the length test keeps the pointer from landing before the
  // start of the name.
  if (n < 12 || strcmp(filename + n - 12, "sre_parse.py") != 0) return 0;
  int major = D.version_major, minor = D.version_minor;
  long line = -1;
  if (major == 2) {
    if (minor <= 1) line = 132;
    else if (minor <= 3) line = 138;
    else if (minor == 4) line = 131;
    else if (minor == 5) line = 137;
    else if (minor <= 7) line = 139;
  } else if (major == 3 && minor <= 1) {
    line = 134;
  }
  return line != -1 && lineno == line;
}

// ---- catch info ------------------------------------------------------------------------------

static PyObject *gCatchInfo = nullptr;  // code name -> list of catch-info objects

// Groups the objects by co_name, so two entries for "run" share one bucket in list order. The old
// table is dropped first: an empty list, a non-list or a failure leaves no catch info at all. On
// -1 the Python error stays set for the caller.
int set_catch_info_list(PyObject *list) {
  xpy_clear(gCatchInfo);
  if (!xpy_type_check(list, D.PyList_Type) || D.PyList_Size(list) == 0) return 0;
  PyObject *dict = D.PyDict_New();
  if (!dict) return -1;
  Py_ssize_t n = D.PyList_Size(list);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject *item = D.PyList_GetItem(list, i);
    PyObject *name = D.PyObject_GetAttrString(item, "co_name");
    if (!name) {
      xpy_decref(dict);
      return -1;
    }
    PyObject *bucket = D.PyDict_GetItem(dict, name);
    if (!bucket) {
      bucket = D.PyList_New(0);
      if (!bucket || D.PyDict_SetItem(dict, name, bucket) != 0) {
        xpy_xdecref(bucket);
        xpy_decref(name);
        xpy_decref(dict);
        return -1;
      }
      // The dictionary now holds its own reference, which keeps the bucket alive for the append
      // below.
      xpy_decref(bucket);
    }
    xpy_decref(name);
    if (D.PyList_Append(bucket, item) != 0) {
      xpy_decref(dict);
      return -1;
    }
  }
  // Published only once complete, so a partly built table is never searched.
  gCatchInfo = dict;
  return 0;
}

void reset_exc_data(void) {}

// Gives a new reference, to None if the object is not a class or its name cannot be read.
// PyClass_Type is tested for null before use.
static PyObject *class_name(PyObject *cls) {
  if (!xpy_type_check(cls, D.PyType_Type) && !(D.PyClass_Type && xpy_type_check(cls, D.PyClass_Type)))
    return xpy_new_none();
  PyObject *n = D.PyObject_GetAttrString(cls, "__name__");
  if (!n) {
    DP(kLogInternalFailures, "Exception in GetPyClassName");
    D.PyErr_Clear();
    return xpy_new_none();
  }
  return n;
}

// Finds a class among the module's globals whose own __dict__ holds a plain function with this
// very code object. Methods wrapped in another object, such as a staticmethod, and classes nested
// in other classes are not found. No match gives None; NULL means the globals could not be listed.
PyObject *GetContainingClass(PyObject *code, PyObject *globals) {
  if (!globals || !xpy_type_check(globals, D.PyDict_Type)) return xpy_new_none();
  PyObject *values = D.PyDict_Values(globals);
  if (!values) return nullptr;
  PyObject *found = nullptr;
  Py_ssize_t n = D.PyList_Size(values);
  for (Py_ssize_t i = 0; i < n && !found; ++i) {
    PyObject *v = D.PyList_GetItem(values, i);
    if (!xpy_type_check(v, D.PyType_Type) && !(D.PyClass_Type && xpy_type_check(v, D.PyClass_Type))) continue;
    PyObject *dict = D.PyObject_GetAttrString(v, "__dict__");
    if (!dict) {
      D.PyErr_Clear();
      continue;
    }
    // Called as a method because the __dict__ of a new-style class is a proxy, not a real dict.
    // Python 2 may return a list here, hence the explicit __iter__ before PyIter_Next.
    PyObject *items = D.PyObject_CallMethod(dict, "values", nullptr);
    PyObject *it = items ? D.PyObject_CallMethod(items, "__iter__", nullptr) : nullptr;
    for (PyObject *f; it && !found && (f = D.PyIter_Next(it));) {
      if (xpy_type_check(f, D.PyFunction_Type)) {
        PyObject *fc = D.PyObject_GetAttrString(f, xpy_is_py2() ? "func_code" : "__code__");
        if (!fc) {
          DP(kLogInternalFailures, "Exception in GetFunctionCode");
          D.PyErr_Clear();
        }
        if (fc == code) found = v;
        xpy_xdecref(fc);
      }
      xpy_decref(f);
    }
    // A class that cannot be walked is skipped, and its error must not leak into the next one.
    D.PyErr_Clear();
    xpy_xdecref(it);
    xpy_xdecref(items);
    xpy_decref(dict);
  }
  xpy_decref(values);
  if (!found) return xpy_new_none();
  xpy_incref(found);
  return found;
}

static bool is_star(PyObject *s) {
  const char *t = is_string_object(s) ? _pystring_to_c_string(s) : nullptr;
  return t && strcmp(t, "*") == 0;
}

// New reference to the first matching catch-info object, or NULL.
static PyObject *find_catch_info(PyObject *frame) {
  DP(kLogExceptions, "entering find_catch_info");
  if (!gCatchInfo || !is_frame(frame)) {
    DP(kLogExceptions, "  null dict or not frame");
    return nullptr;
  }
  PyObject *name = get_frame_code_name(frame);
  PyObject *list = name ? D.PyDict_GetItem(gCatchInfo, name) : nullptr;
  // The list is borrowed from gCatchInfo and does not depend on this reference to the name.
  xpy_xdecref(name);
  if (!list) {
    D.PyErr_Clear();
    return nullptr;
  }
  if (!xpy_type_check(list, D.PyList_Type)) {
    DP(kLogExceptions, "  not list");
    return nullptr;
  }
  PyObject *globals = get_frame_globals(frame);
  PyObject *code = get_frame_code(frame);
  PyObject *result = nullptr;
  bool failed = false;
  Py_ssize_t n = D.PyList_Size(list);
  for (Py_ssize_t i = 0; i < n && !result && !failed; ++i) {
    PyObject *info = D.PyList_GetItem(list, i);
    PyObject *mod = D.PyObject_GetAttrString(info, "mod_name");
    if (!mod) {
      // A missing attribute abandons the whole search, not just this entry.
      failed = true;
      break;
    }
    // A mod_name that is not a string only skips the entry, whereas a containing_class that is not
    // a string ends the search.
    if (!is_string_object(mod)) {
      xpy_decref(mod);
      continue;
    }
    bool mod_ok = is_star(mod);
    if (!mod_ok) {
      PyObject *modname = globals && xpy_type_check(globals, D.PyDict_Type)
                              ? D.PyDict_GetItemString(globals, "__name__") : nullptr;
      if (!modname) {
        xpy_decref(mod);
        failed = true;
        break;
      }
      mod_ok = string_objects_equal(mod, modname);
    }
    xpy_decref(mod);
    if (!mod_ok) continue;
    DP(kLogExceptions, "  match1");
    PyObject *cls = D.PyObject_GetAttrString(info, "containing_class");
    if (!cls || !is_string_object(cls)) {
      xpy_xdecref(cls);
      failed = true;
      break;
    }
    bool cls_ok = is_star(cls);
    if (!cls_ok) {
      PyObject *owner = GetContainingClass(code, globals);
      if (!owner) {
        xpy_decref(cls);
        failed = true;
        break;
      }
      // Code found in no class can match only an entry whose containing_class is "*".
      if (owner != None()) {
        PyObject *cname = class_name(owner);
        cls_ok = string_objects_equal(cname, cls);
        xpy_decref(cname);
      }
      xpy_decref(owner);
    }
    xpy_decref(cls);
    if (cls_ok) {
      DP(kLogExceptions, "  match2");
      xpy_incref(info);
      result = info;
    }
  }
  if (failed) {
    DP(kLogExceptions, "  failure");
    D.PyErr_Clear();
  }
  xpy_xdecref(globals);
  xpy_xdecref(code);
  return result;
}

// On -1 the outputs must not be used, and a Python error may be pending; both callers clear it.
static int get_prints_and_parent(PyObject *info, int *prints, int *parent) {
  PyObject *p = D.PyObject_GetAttrString(info, "prints");
  PyObject *q = p ? D.PyObject_GetAttrString(info, "parent") : nullptr;
  int r = -1;
  if (p && q) {
    *prints = D.PyObject_IsTrue(p);
    *parent = D.PyObject_IsTrue(q);
    r = (*prints < 0 || *parent < 0) ? -1 : 0;
  }
  xpy_xdecref(p);
  xpy_xdecref(q);
  return r;
}

// True only for prints without parent. With prints=1 and parent=1 this returns 0 and
// parent_frame_prints_exc returns 1 for the same frame.
int frame_prints_exc(PyObject *frame) {
  PyObject *info = find_catch_info(frame);
  if (!info) {
    DP(kLogExceptions, "catch_info == NULL");
    return 0;
  }
  int prints = 0, parent = 0;
  int r = get_prints_and_parent(info, &prints, &parent);
  xpy_decref(info);
  if (r != 0) {
    DP(kLogExceptions, "get_prints_and_parent failed");
    D.PyErr_Clear();
    return 0;
  }
  DP(kLogExceptions, "prints=%i, parent=%i", prints, parent);
  return prints && !parent;
}

int parent_frame_prints_exc(PyObject *frame) {
  // Tested before the lookup, so the outermost frame counts as printing even with no catch info
  // set.
  if (is_outermost_frame(frame)) return 1;
  PyObject *info = find_catch_info(frame);
  if (!info) return 0;
  int prints = 0, parent = 0;
  int r = get_prints_and_parent(info, &prints, &parent);
  xpy_decref(info);
  if (r != 0) {
    D.PyErr_Clear();
    return 0;
  }
  return prints && parent;
}
