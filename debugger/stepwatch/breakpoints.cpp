// Breakpoint table, binding of breakpoints to module files, the break
// decision and the any-breakpoint flag of code objects.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "pyaccess.h"
#include "tracer.h"

// Keeps breakpoints in a table keyed by line number and decides whether a frame must stop at one.
// A record starts with the file name the user gave and is bound to a module file either at once,
// if that module is known, or later, when a frame or module of that file turns up. Only bound
// records match ordinary frames. tracer_any_bps caches a flag per code object, and adding or
// removing breakpoints drops all those flags by changing one token. Hits and consumed temporary
// breakpoints gather on a second list until __tracer_get_changed_bps_lists reports them.
static XPy_C_API_Data &D = global_XPy_C_API_Data;

// The arguments are evaluated only while a log file is open, so they must have no side effects the
// code depends on. The do/while shell makes the macro a single statement, which lets it stand in
// an unbraced if.
#define DP(domain, ...)                                \
  do {                                                 \
    if (gDPrintfFile) do_dprintf(domain, __VA_ARGS__); \
  } while (0)

// One record can sit on two lists at once: its line's list in line_table and the changed list. It
// has to leave both before it is freed, or the other list keeps a dangling pointer. The record
// owns its four strings.
struct Breakpoint {
  int32_t id;
  // The name as given to __tracer_set_break. The editing calls and the queries find records by
  // exact comparison with it, so a different spelling of the same path finds nothing.
  char *user_filename;
  // Not null in any record that reaches the table; code tests its first character before using it.
  char *checksum;
  // Null until the breakpoint is bound to a module. An unbound record is skipped by
  // __tracer_bp_file_matches and by the ordinary branch of __tracer_break_here.
  char *module_filename;
  int32_t lineno;
  int16_t enabled;
  int16_t temporary;
  // Null means the breakpoint is unconditional.
  char *cond;
  int32_t ignore_count;
  int32_t hit_count;
  // Set when a temporary breakpoint has been consumed. The record is then off its line's list and
  // lives only on the changed list, whose clear_changed frees it.
  int32_t deleted;
  int32_t on_changed_list;
  Breakpoint *next_at_line;
  Breakpoint *next_changed;
};

// An entry of line_table whose list becomes empty is deleted, so numEntries == 0 reliably means
// that no breakpoint exists. The decision functions use this as their quick way out.
struct BpOpsData {
  CU_HashTable line_table;     // lineno -> newest-first list of breakpoints
  Breakpoint *changed_head;
  int32_t next_bp_id;
  CU_HashTable synonym_table;  // file name as seen -> owned module file name
  bool tables_ready;
  PyObject *checksum_cb;
  int32_t checksums_enabled;
};

static BpOpsData B;
static PyObject *gGeneration = nullptr;  // current token of the any-breakpoint cache

static PyObject *None() { return D._Py_NoneStruct; }

static char *dup_or_null(const char *s) { return s ? strdup(s) : nullptr; }

// Grows whenever a breakpoint record is freed: a condition runs Python code,
// which may clear breakpoints while the decision walks a line's list.
static uint64_t gBpFreeCount = 0;

// Frees the record without unlinking it; callers must have taken it off both lists first. The
// counter is how __tracer_break_here notices that a condition freed records under its feet.
static void free_bp(Breakpoint *bp) {
  if (!bp) return;
  gBpFreeCount++;
  free(bp->user_filename);
  free(bp->checksum);
  free(bp->module_filename);
  free(bp->cond);
  free(bp);
}

// Goes up once for each module name that __tracer_resolve_bp_filenames newly enters. Aliases
// entered through put_synonym are not counted.
int32_t gRegisteredModuleCount = 0;

// Lets the entry points work before __tracer_init_bp_ops_data has been called. Later calls return
// at once, so existing breakpoints and the id counter stay as they are.
static void ensure_tables(void) {
  if (B.tables_ready) return;
  CU_InitHashTable(&B.line_table, 4);
  CU_InitHashTable(&B.synonym_table, CU_STRING_KEYS);
  B.next_bp_id = 1;
  B.tables_ready = true;
}

// Starts with fresh tables and does not free what they held, which is why
// __tracer_clear_bp_ops_data empties them before calling here. Ids start again at 1.
void __tracer_init_bp_ops_data(PyObject *checksum_cb, int checksums_enabled) {
  CU_InitHashTable(&B.line_table, 4);
  CU_InitHashTable(&B.synonym_table, CU_STRING_KEYS);
  B.tables_ready = true;
  B.changed_head = nullptr;
  B.next_bp_id = 1;
  // The new reference is taken before the old one is dropped, because both may be the same object.
  // The old one is released only after the field has been replaced, as a release can run arbitrary
  // Python code.
  xpy_xincref(checksum_cb);
  PyObject *old = B.checksum_cb;
  B.checksum_cb = checksum_cb;
  xpy_xdecref(old);
  B.checksums_enabled = checksums_enabled;
  gSelf.checksums_enabled = (uint16_t)checksums_enabled;
}

void __tracer_enable_checksums(int flag) {
  B.checksums_enabled = flag;
  gSelf.checksums_enabled = (uint16_t)flag;
}

// ---- the any-breakpoint cache -------------------------------------------------------

int ClearAnyBpsInAllCodeObjects(void) {
  // An empty list serves as token because only its identity matters. Replacing it makes every
  // stored flag stale in one step, without visiting the code objects. Cache entries hold a
  // reference to the token they were stored with, so the address of an old token cannot come back
  // as a new one while an entry still names it.
  PyObject *token = D.PyList_New(0);
  if (!token) {
    if (gDPrintfFile) {
      do_dprintf(kLogInternalFailures, "Failure: ClearAnyBpsInAllCodeObjects()\n");
      do_dlogexception();
    }
    D.PyErr_Clear();
    return -1;
  }
  PyObject *old = gGeneration;
  gGeneration = token;
  xpy_xdecref(old);
  invalidate_code_verdicts();
  return 0;
}

// Returns a new reference: the stored flag if it was stored under the current token, None if there
// is no valid flag, or null if the lookup failed. Callers must treat None as "compute it again",
// not as false.
static PyObject *GetAnyBpsInCodeObject(PyObject *code) {
  PyObject *e = LookupCOEntry(code, 0);
  if (!e) return nullptr;
  if (e == None()) return e;
  PyObject *flag = D.PyList_GetItem(e, 2);
  PyObject *token = D.PyList_GetItem(e, 3);
  PyObject *r = (flag && flag != None() && gGeneration && token == gGeneration) ? flag : None();
  xpy_incref(r);
  xpy_decref(e);
  return r;
}

static int SetAnyBpsInCodeObject(PyObject *code, bool value) {
  PyObject *e = LookupCOEntry(code, 1);
  if (!e || e == None()) {
    xpy_xdecref(e);
    DP(kLogInternalFailures, "SetAnyBpsInCodeObject failed");
    return -1;
  }
  // The first flag ever stored needs a token to be stored with; without one GetAnyBpsInCodeObject
  // would never accept it.
  if (!gGeneration && ClearAnyBpsInAllCodeObjects() != 0) {
    xpy_decref(e);
    return -1;
  }
  int r = D.PyList_SetItem(e, 2, xpy_new_bool(value));
  // PyList_SetItem takes over the reference it is given, so the entry needs one of its own beside
  // the one held by gGeneration.
  xpy_incref(gGeneration);
  if (r == 0) r = D.PyList_SetItem(e, 3, gGeneration);
  xpy_decref(e);
  if (r != 0) DP(kLogInternalFailures, "SetAnyBpsInCodeObject failed");
  return r;
}

// ---- file names ---------------------------------------------------------------------------

static int __tracer_checksum_matches(const char *checksum, const char *filename) {
  // A missing result, None, a value that is no string or text that cannot be read all count as no
  // match, and the error is cleared.
  PyObject *sum = call_get_checksum_cb(filename);
  int r = 0;
  if (sum && sum != None() && is_string_object(sum)) {
    const char *text = _pystring_to_c_string(sum);
    r = text && strcmp(text, checksum) == 0;
  }
  xpy_xdecref(sum);
  D.PyErr_Clear();
  return r;
}

// With replace false, a name already in the table keeps its value. The new text is copied before
// the old is freed, so running out of memory leaves the old mapping in place.
static void put_synonym(const char *name, const char *value, bool replace) {
  int is_new;
  CU_HashEntry *e = CU_CreateHashEntry(&B.synonym_table, name, &is_new);
  if (!e) return;
  if (!is_new && !replace) return;
  char *copy = strdup(value);
  if (!copy) {
    // A new entry without a value would look like a known name, so it is taken out again.
    if (is_new) CU_DeleteHashEntry(e);
    return;
  }
  free(e->value);
  e->value = copy;
}

// Maps a file name to the name under which its module was registered, or returns null if no such
// module is known. The result belongs to synonym_table: copy it before anything that may replace
// that entry.
static const char *__tracer_find_module_filename(const char *filename, const char *checksum) {
  ensure_tables();
  DP(kLogBreakpoints, "Finding module for %s", dp_printable(filename));
  // In this mode the table holds canonical names only, so one lookup settles it and no aliases are
  // searched for or entered.
  if (gUseCanonicalPathnames) {
    const char *canonical = lookup_canonical_pathname(gSelf.file_ops_data, filename, checksum);
    if (!canonical) return nullptr;
    CU_HashEntry *e = CU_FindHashEntry(&B.synonym_table, canonical);
    return e ? static_cast<const char *>(e->value) : nullptr;
  }
  if (CU_HashEntry *e = CU_FindHashEntry(&B.synonym_table, filename)) return static_cast<const char *>(e->value);
  DP(kLogBreakpoints, "Nothing found... searching for synonyms");
  CU_HashSearch s;
  // The slow path compares the name with each registered value, by file identity first and by
  // checksum only when one was given and checksums are on. A match is entered as a synonym, so the
  // next lookup of the same name ends at the direct hit above.
  for (CU_HashEntry *e = CU_FirstHashEntry(&B.synonym_table, &s); e; e = CU_NextHashEntry(&s)) {
    const char *value = static_cast<const char *>(e->value);
    if (!value) continue;
    if (samefile(gSelf.file_ops_data, filename, value) ||
        (checksum && checksum[0] && B.checksums_enabled && __tracer_checksum_matches(checksum, value))) {
      DP(kLogBreakpoints, "Found synonym %s", dp_printable(value));
      std::string keep = value;  // the table may grow while the synonym is entered
      put_synonym(filename, keep.c_str(), false);
      CU_HashEntry *n = CU_FindHashEntry(&B.synonym_table, filename);
      if (n && n->value) return static_cast<const char *>(n->value);
    }
  }
  DP(kLogBreakpoints, "No synonyms found");
  return nullptr;
}

static int __tracer_bp_file_matches(Breakpoint *bp, const char *filename) {
  if (!bp->module_filename) return 0;
  // Both sides are reduced to the registered module name, so a plain string comparison is enough
  // even when the frame's path is an alias.
  const char *mod = __tracer_find_module_filename(filename, nullptr);
  return mod && strcmp(mod, bp->module_filename) == 0;
}

// The frame's file, binding waiting breakpoints to its module on the way.
static bool __tracer_get_bp_code_file(PyObject *frame, std::string &out) {
  PyObject *et, *ev, *etb;
  // Path lookup and binding may raise and clear errors. The exception already pending in the
  // traced program is set aside here and put back at the end, so that tracing does not swallow it.
  D.PyErr_Fetch(&et, &ev, &etb);
  PyObject *path = __tracer_get_full_path(frame);
  bool ok = false;
  if (path) {
    const char *text = _pystring_to_c_string(path);
    if (text) {
      out = text;
      ok = true;
    }
    xpy_decref(path);
  }
  D.PyErr_Clear();
  if (ok) {
    DP(kLogBreakpoints, "CODE FILE %s", dp_printable(out.c_str()));
    // Binding comes before any matching: callers compare against module_filename, which this call
    // fills in the first time a file is seen.
    __tracer_resolve_bp_filenames(out.c_str());
  }
  D.PyErr_Restore(et, ev, etb);
  return ok;
}

static Breakpoint *line_list(int32_t lineno) {
  CU_HashEntry *e = CU_FindHashEntry(&B.line_table, &lineno);
  return e ? static_cast<Breakpoint *>(e->value) : nullptr;
}

// 1: a breakpoint of the frame's file is at the line; 0: none; -1: the
// frame's file could not be found.
static int __tracer_any_bp_at_line(int32_t lineno, std::string &path, bool &have_path, PyObject *frame) {
  Breakpoint *bp = line_list(lineno);
  // Most lines have no breakpoint, and leaving here spares them the path lookup. The path is then
  // fetched once and shared through have_path by later calls for the same frame.
  if (!bp) return 0;
  if (!have_path) {
    if (!__tracer_get_bp_code_file(frame, path)) return -1;
    have_path = true;
  }
  // The list is read again because finding the path can call the checksum callback, and the head
  // read earlier may be out of date by then.
  for (bp = line_list(lineno); bp; bp = bp->next_at_line)
    if (__tracer_bp_file_matches(bp, path.c_str())) return 1;
  return 0;
}

// ---- binding ---------------------------------------------------------------------------------

void __tracer_resolve_bp_filenames(const char *module_filename) {
  if (!module_filename) return;
  ensure_tables();
  DP(kLogBreakpoints, "__tracer_resolve_bp_filenames(module_filename = %s)", dp_printable(module_filename));
  // The name is copied whole: a long module file name is never cut.
  std::vector<char> buf(module_filename, module_filename + strlen(module_filename) + 1);
  // Works in place, which is why the name was copied into a writable buffer first.
  prune_py_c_or_o(buf.data());
  const char *name = buf.data();
  if (__tracer_find_module_filename(name, nullptr)) return;
  if (!gUseCanonicalPathnames) {
    int is_new;
    CU_HashEntry *e = CU_CreateHashEntry(&B.synonym_table, name, &is_new);
    if (!e || !is_new) return;
    e->value = strdup(name);
    if (!e->value) {
      CU_DeleteHashEntry(e);
      return;
    }
    gRegisteredModuleCount++;
    CU_HashSearch s;
    for (CU_HashEntry *le = CU_FirstHashEntry(&B.line_table, &s); le; le = CU_NextHashEntry(&s)) {
      for (Breakpoint *bp = static_cast<Breakpoint *>(le->value); bp; bp = bp->next_at_line) {
        if (bp->module_filename) continue;
        if (samefile(gSelf.file_ops_data, bp->user_filename, name) ||
            (bp->checksum[0] && B.checksums_enabled && __tracer_checksum_matches(bp->checksum, name))) {
          // An earlier mapping for the user's name is overwritten here, so that the name now leads
          // to this module. The text comes from the local buffer and not from the table, so
          // freeing the old value cannot hurt it.
          put_synonym(bp->user_filename, name, true);
          bp->module_filename = strdup(name);
          DP(kLogBreakpoints, "lineno = %d, user_filename = %s, module_filename = %s", bp->lineno,
             dp_printable(bp->user_filename), dp_printable(bp->module_filename));
        }
      }
    }
  } else {
    PyObject *sum = call_get_checksum_cb(name);
    std::string sum_text;
    bool have_sum = false;
    if (sum && sum != None() && is_string_object(sum)) {
      const char *t = _pystring_to_c_string(sum);
      if (t) {
        sum_text = t;
        have_sum = true;
      }
    }
    xpy_xdecref(sum);
    D.PyErr_Clear();
    // The module is registered under its canonical name before the waiting breakpoints are looked
    // at, since the loop below asks the same file data for the canonical form of each user name.
    const char *canonical =
        register_canonical_pathname(gSelf.file_ops_data, name, have_sum ? sum_text.c_str() : nullptr, nullptr);
    if (!canonical) {
      DP(kLogInternalFailures, "register_canonical_pathname() failed");
      return;
    }
    int is_new;
    CU_HashEntry *e = CU_CreateHashEntry(&B.synonym_table, canonical, &is_new);
    if (!e || !is_new) return;
    e->value = strdup(canonical);
    if (!e->value) {
      CU_DeleteHashEntry(e);
      return;
    }
    gRegisteredModuleCount++;
    CU_HashSearch s;
    for (CU_HashEntry *le = CU_FirstHashEntry(&B.line_table, &s); le; le = CU_NextHashEntry(&s)) {
      for (Breakpoint *bp = static_cast<Breakpoint *>(le->value); bp; bp = bp->next_at_line) {
        if (bp->module_filename) continue;
        // Each waiting breakpoint gets whatever canonical name its own user name leads to, which
        // need not be the module just registered.
        const char *c = lookup_canonical_pathname(gSelf.file_ops_data, bp->user_filename,
                                                  bp->checksum[0] ? bp->checksum : nullptr);
        if (c) bp->module_filename = strdup(c);
      }
    }
  }
  DP(kLogBreakpoints, "Done resolving");
}

void __tracer_xfer_module_bps(PyObject *module) {
  if (!module || !xpy_type_check(module, D.PyModule_Type)) return;
  PyObject *dict = D.PyModule_GetDict(module);
  if (!dict) {
    D.PyErr_Clear();
    return;
  }
  // The module dictionary and this item are borrowed references. The text is therefore copied
  // before resolving, which can call back into Python and might replace __file__.
  PyObject *file = D.PyDict_GetItemString(dict, "__file__");
  if (!file || !is_string_object(file)) return;
  const char *text = _pystring_to_c_string(file);
  if (!text) return;
  DP(kLogBreakpoints, "XFER %s", dp_printable(text));
  std::string keep = text;
  __tracer_resolve_bp_filenames(keep.c_str());
}

// ---- changed list ----------------------------------------------------------------------------

static void add_changed(Breakpoint *bp) {
  // The flag keeps a record from being linked twice, which would overwrite next_changed and lose
  // or loop the list. Several hits between two reports thus give one item with the latest counts.
  if (bp->on_changed_list) return;
  bp->next_changed = B.changed_head;
  B.changed_head = bp;
  bp->on_changed_list = 1;
}

static void remove_from_changed(Breakpoint *bp) {
  if (!bp->on_changed_list) return;
  // Walks the address of each link instead of the nodes, so removing the head needs no special
  // case.
  for (Breakpoint **link = &B.changed_head; *link; link = &(*link)->next_changed)
    if (*link == bp) {
      *link = bp->next_changed;
      break;
    }
  bp->next_changed = nullptr;
  bp->on_changed_list = 0;
}

static void clear_changed(void) {
  Breakpoint *bp = B.changed_head;
  B.changed_head = nullptr;
  while (bp) {
    // The successor is saved first because free_bp may release the record. Records not marked
    // deleted are still owned by their line's list and only lose their place here.
    Breakpoint *next = bp->next_changed;
    bp->next_changed = nullptr;
    bp->on_changed_list = 0;
    if (bp->deleted) free_bp(bp);
    bp = next;
  }
}

// ---- table operations ------------------------------------------------------------------------

static void unlink_from_line(Breakpoint *bp) {
  CU_HashEntry *e = CU_FindHashEntry(&B.line_table, &bp->lineno);
  if (!e) return;
  // The entry's value slot is treated as the first link, so unlinking the head updates the table
  // directly.
  for (Breakpoint **link = reinterpret_cast<Breakpoint **>(&e->value); *link; link = &(*link)->next_at_line)
    if (*link == bp) {
      *link = bp->next_at_line;
      break;
    }
  bp->next_at_line = nullptr;
  if (!e->value) CU_DeleteHashEntry(e);
}

int __tracer_set_break(const char *user_filename, const char *checksum, int lineno, int enabled, int temporary,
                       PyObject *cond, int ignore_count) {
  ensure_tables();
  // The id is used up even if a later step fails, so a failed call leaves a gap in the numbers but
  // no id is given out twice.
  int32_t id = B.next_bp_id++;
  Breakpoint *bp = static_cast<Breakpoint *>(calloc(1, sizeof(Breakpoint)));
  if (!bp) return -1;
  bp->id = id;
  bp->user_filename = strdup(user_filename);
  bp->checksum = strdup(checksum ? checksum : "");
  bp->lineno = lineno;
  bp->enabled = (int16_t)enabled;
  bp->temporary = (int16_t)temporary;
  bp->ignore_count = ignore_count;
  if (cond && cond != None()) {
    const char *c = is_string_object(cond) ? _pystring_to_c_string(cond) : nullptr;
    bp->cond = c ? strdup(c) : nullptr;
    if (!bp->cond) {
      free_bp(bp);
      return -1;
    }
  }
  if (!bp->user_filename || !bp->checksum) {
    free_bp(bp);
    return -1;
  }
  int32_t key = lineno;
  int is_new;
  CU_HashEntry *e = CU_CreateHashEntry(&B.line_table, &key, &is_new);
  if (!e) {
    free_bp(bp);
    return -1;
  }
  bp->next_at_line = static_cast<Breakpoint *>(e->value);
  e->value = bp;
  DP(kLogBreakpoints, "Added bp %s, %i", dp_printable(user_filename), lineno);
  // Code objects that were cached as having no breakpoint may now have one. If the cache cannot be
  // dropped, the record is taken back, since those code objects would go on hiding it.
  if (ClearAnyBpsInAllCodeObjects() != 0) {
    unlink_from_line(bp);
    free_bp(bp);
    return -1;
  }
  DP(kLogBreakpoints, "FINDING BP FILENAME SYNONYMS");
  const char *mod = __tracer_find_module_filename(user_filename, bp->checksum[0] ? bp->checksum : nullptr);
  DP(kLogBreakpoints, "  modfile = %s", dp_printable(mod));
  // Not an error: the breakpoint stays unbound, and __tracer_resolve_bp_filenames binds it once
  // its module appears.
  if (!mod) {
    DP(kLogBreakpoints, "No loaded module for the bp... exiting find_bp_filename_synonyms");
    return id;
  }
  bp->module_filename = strdup(mod);
  if (!bp->module_filename) {
    D.PyErr_SetString(D.PyExc_MemoryError, "Out of memory");
    unlink_from_line(bp);
    free_bp(bp);
    return -1;
  }
  DP(kLogBreakpoints, "bp->module_filename = %s", dp_printable(bp->module_filename));
  return id;
}

// Calls fn for the records of one line whose user name matches exactly. The loop reads
// next_at_line after fn returns, so fn must not free or unlink the record; __tracer_clear_breaks
// has its own loop for that reason.
template <typename Fn>
static bool for_line_file(const char *user_filename, int32_t lineno, Fn fn) {
  ensure_tables();
  CU_HashEntry *e = CU_FindHashEntry(&B.line_table, &lineno);
  if (!e) return false;
  for (Breakpoint *bp = static_cast<Breakpoint *>(e->value); bp; bp = bp->next_at_line)
    if (strcmp(bp->user_filename, user_filename) == 0) fn(bp);
  return true;
}

void __tracer_clear_breaks(const char *user_filename, int32_t lineno) {
  ensure_tables();
  CU_HashEntry *e = CU_FindHashEntry(&B.line_table, &lineno);
  if (!e) return;
  Breakpoint **link = reinterpret_cast<Breakpoint **>(&e->value);
  while (*link) {
    Breakpoint *bp = *link;
    if (strcmp(bp->user_filename, user_filename) == 0) {
      *link = bp->next_at_line;
      // A hit record may still be waiting to be reported, so it leaves the changed list before it
      // is freed. It will then appear in neither list of the next report.
      remove_from_changed(bp);
      free_bp(bp);
    } else {
      link = &bp->next_at_line;
    }
  }
  if (!e->value) CU_DeleteHashEntry(e);
  ClearAnyBpsInAllCodeObjects();
}

// The any-breakpoint cache stays valid here, because it counts disabled breakpoints too; enabled
// is looked at only in __tracer_break_here.
void __tracer_enable_breaks(const char *f, int32_t lineno, int flag) {
  for_line_file(f, lineno, [&](Breakpoint *bp) { bp->enabled = flag ? 1 : 0; });
}
void __tracer_ignore_breaks(const char *f, int32_t lineno, int count) {
  for_line_file(f, lineno, [&](Breakpoint *bp) { bp->ignore_count = count; });
}
// A null condition makes the breakpoints unconditional.
void __tracer_set_breaks_cond(const char *f, int32_t lineno, const char *cond) {
  for_line_file(f, lineno, [&](Breakpoint *bp) {
    free(bp->cond);
    bp->cond = dup_or_null(cond);
  });
}

void __tracer_clear_all_breaks(void) {
  ensure_tables();
  CU_HashSearch s;
  for (CU_HashEntry *e = CU_FirstHashEntry(&B.line_table, &s); e; e = CU_NextHashEntry(&s)) {
    Breakpoint *bp = static_cast<Breakpoint *>(e->value);
    while (bp) {
      Breakpoint *next = bp->next_at_line;
      // Consumed temporary breakpoints are no longer on any line's list, so this loop does not
      // reach them and they remain to be reported.
      remove_from_changed(bp);
      free_bp(bp);
      bp = next;
    }
  }
  CU_DeleteHashTable(&B.line_table);
  CU_InitHashTable(&B.line_table, 4);
  ClearAnyBpsInAllCodeObjects();
}

void __tracer_clear_bp_ops_data(PyObject *checksum_cb) {
  __tracer_clear_all_breaks();
  CU_DeallocHashTable(&B.synonym_table);
  // Consumed temporary breakpoints still waiting to be reported go too.
  clear_changed();
  // Read before the reset so that the checksum setting survives it.
  int enabled = B.checksums_enabled;
  __tracer_init_bp_ops_data(checksum_cb, enabled);
}

static PyObject *text_or_none(const char *s) { return s ? new_str_from_utf8(s) : xpy_new_none(); }

// Releases the half-built result and replaces whatever error is pending with MemoryError. It
// returns null so that callers can return its result directly.
static PyObject *oom(PyObject *partial) {
  xpy_xdecref(partial);
  D.PyErr_Clear();
  D.PyErr_SetString(D.PyExc_MemoryError, "Out of memory");
  return nullptr;
}

// Takes ownership of every item, also on failure, and accepts null items so that callers can pass
// constructor results unchecked. One null item makes the whole call fail, and the other items are
// released with the tuple or one by one.
static PyObject *make_tuple(std::initializer_list<PyObject *> items) {
  PyObject *t = D.PyTuple_New((Py_ssize_t)items.size());
  Py_ssize_t i = 0;
  bool ok = t != nullptr;
  for (PyObject *o : items) {
    if (!o) ok = false;
    if (t && o) D.PyTuple_SetItem(t, i, o);
    else xpy_xdecref(o);
    ++i;
  }
  if (!ok) {
    xpy_xdecref(t);
    return nullptr;
  }
  return t;
}

static PyObject *flag(int v) { return new_int(v ? 1 : 0); }

PyObject *__tracer_get_breaks(const char *user_filename, int32_t lineno) {
  PyObject *list = D.PyList_New(0);
  if (!list) return oom(nullptr);
  bool failed = false;
  for_line_file(user_filename, lineno, [&](Breakpoint *bp) {
    // for_line_file cannot be stopped early, so after a failure the remaining records are passed
    // over.
    if (failed) return;
    PyObject *t = make_tuple({new_int(bp->id), flag(bp->enabled), flag(bp->temporary), text_or_none(bp->cond),
                              new_int(bp->ignore_count), new_int(bp->hit_count)});
    if (!t || D.PyList_Append(list, t) != 0) failed = true;
    xpy_xdecref(t);
  });
  return failed ? oom(list) : list;
}

PyObject *__tracer_get_file_breaks(const char *user_filename) {
  ensure_tables();
  PyObject *list = D.PyList_New(0);
  if (!list) return oom(nullptr);
  CU_HashSearch s;
  for (CU_HashEntry *e = CU_FirstHashEntry(&B.line_table, &s); e; e = CU_NextHashEntry(&s)) {
    for (Breakpoint *bp = static_cast<Breakpoint *>(e->value); bp; bp = bp->next_at_line) {
      if (strcmp(bp->user_filename, user_filename) != 0) continue;
      PyObject *t = make_tuple({new_int(bp->lineno), new_int(bp->id), flag(bp->enabled), flag(bp->temporary),
                                text_or_none(bp->cond), new_int(bp->ignore_count), new_int(bp->hit_count)});
      if (!t || D.PyList_Append(list, t) != 0) {
        xpy_xdecref(t);
        return oom(list);
      }
      xpy_decref(t);
    }
  }
  return list;
}

// Returns a pair: the ids of consumed temporary breakpoints, and full tuples for the other changed
// records. Reporting empties the list, so each change is handed out once.
PyObject *__tracer_get_changed_bps_lists(void) {
  PyObject *deleted = D.PyList_New(0);
  PyObject *changed = D.PyList_New(0);
  if (!deleted || !changed) {
    xpy_xdecref(deleted);
    return oom(changed);
  }
  for (Breakpoint *bp = B.changed_head; bp; bp = bp->next_changed) {
    PyObject *item;
    PyObject *target;
    if (bp->deleted) {
      item = new_int(bp->id);
      target = deleted;
    } else {
      item = make_tuple({new_str_from_utf8(bp->user_filename), new_int(bp->lineno), new_int(bp->id),
                         flag(bp->enabled), flag(bp->temporary), text_or_none(bp->cond), new_int(bp->ignore_count),
                         new_int(bp->hit_count)});
      target = changed;
    }
    if (!item || D.PyList_Append(target, item) != 0) {
      xpy_xdecref(item);
      xpy_decref(deleted);
      return oom(changed);
    }
    xpy_decref(item);
  }
  // make_tuple has taken over both lists whether or not it succeeds, so the failure path must not
  // release them again.
  PyObject *r = make_tuple({deleted, changed});
  if (!r) return oom(nullptr);
  // Comes last: if building the result fails earlier, the changes stay on the list for the next
  // call.
  clear_changed();
  return r;
}

// ---- decisions ---------------------------------------------------------------------------------------

int tracer_maybe_break_here_without_mutex(thread_data *td, PyObject *frame) {
  // A cheap first test that may say yes too often, since it looks at neither the enabled state nor
  // conditions. With a sub-language hook the Python line number says nothing certain, so the
  // answer is yes straight away.
  if (td && td->sub_language_hook) return 1;
  ensure_tables();
  if (B.line_table.numEntries == 0) return 0;
  std::string path;
  bool have = false;
  return __tracer_any_bp_at_line(get_frame_lineno(frame), path, have, frame);
}

// What the program's own signal handler raised while a condition ran (Ctrl-C,
// an exit: anything that is no Exception) is the program's, not a failure of
// the condition.
static bool programs_exception_pending(void) {
  PyObject *builtins = D.PyEval_GetBuiltins();
  PyObject *exception = builtins ? D.PyDict_GetItemString(builtins, "Exception") : nullptr;
  PyObject *type = D.PyErr_Occurred();
  return type && exception && !D.PyErr_GivenExceptionMatches(type, exception);
}

// The program's exception is raised in the thread at its next event, as at
// a stop.
static void keep_programs_exception(thread_data *td) {
  // Has to run before PyErr_Fetch, which empties the error indicator it examines.
  bool programs = programs_exception_pending();
  PyObject *type, *value, *tb;
  D.PyErr_Fetch(&type, &value, &tb);
  // An exception already waiting in the thread is not overwritten; the later one is dropped.
  if (type && programs && !td->pending_exception) {
    D.PyErr_NormalizeException(&type, &value, &tb);
    PyObject *exc = value && value != None() ? value : type;
    // pending_exception needs its own reference, because the three fetched ones are released
    // below.
    xpy_incref(exc);
    td->pending_exception = exc;
    gSelf.pending_exception_count++;
  }
  xpy_xdecref(type);
  xpy_xdecref(value);
  xpy_xdecref(tb);
  D.PyErr_Clear();
}

static int eval_condition(thread_data *td, PyObject *frame, const char *cond, bool sub_language) {
  PyObject *et, *ev, *etb;
  // The condition must run without a pending exception, and the program's own one must be there
  // unchanged afterwards, so it is saved here and restored on the way out.
  D.PyErr_Fetch(&et, &ev, &etb);
  // Copies the fast locals into the frame's dictionary, so that the condition sees the current
  // values of local variables.
  D.PyFrame_FastToLocals(reinterpret_cast<PyFrameObject *>(frame));
  D.PyErr_Clear();
  int outcome;  // -1 error, 0 false, 1 true
  PyObject *result = nullptr;
  if (sub_language && td->sub_language_hook) {
    PyObject *text = new_str_from_utf8(cond);
    result = text ? D.PyObject_CallMethod(td->sub_language_hook, "_Eval", "OO", text, frame) : nullptr;
    xpy_xdecref(text);
  } else {
    PyObject *globals = get_frame_globals(frame);
    PyObject *locals = globals ? get_frame_locals(frame) : nullptr;
    if (globals && locals) result = D.PyRun_String(cond, 258, globals, locals);
    if (!result && globals && locals && programs_exception_pending()) {
      // PyRun_String takes a KeyboardInterrupt that ends its code for one
      // that ends the program (3.8 and later: the process then leaves by
      // SIGINT once the program is done), while the program gets it here
      // and may handle it.  Another run through it forgets that.
      PyObject *et2, *ev2, *etb2;
      D.PyErr_Fetch(&et2, &ev2, &etb2);
      xpy_xdecref(D.PyRun_String("None", 258, globals, locals));
      D.PyErr_Clear();
      D.PyErr_Restore(et2, ev2, etb2);
    }
    xpy_xdecref(globals);
    xpy_xdecref(locals);
  }
  if (!result || D.PyErr_Occurred()) {
    outcome = -1;
    if (td && D.PyErr_Occurred()) keep_programs_exception(td);
  } else {
    outcome = D.PyObject_IsTrue(result);
    if (outcome < 0) outcome = -1;
  }
  xpy_xdecref(result);
  D.PyErr_Clear();
  D.PyErr_Restore(et, ev, etb);
  return outcome;
}

// Returns 1 to stop and 0 to go on. With count_hits zero, hit counts, ignore counts and the
// changed list stay untouched and no temporary breakpoint is consumed, though conditions are still
// evaluated.
int __tracer_break_here(int event, thread_data *td, PyObject *frame, int count_hits) {
  if (!is_frame(frame)) return 0;
  ensure_tables();
  bool sub_language = false;
  std::string file;
  int32_t lineno;
  // For a sub-language frame the hook first says whether this is a place to stop and then
  // translates the frame into file and line. Any failure or unusable answer means no stop.
  if (td && td->sub_language_hook && __tracer_sub_language_get_frame_category(td, frame) == 1) {
    PyObject *et, *ev, *etb;
    D.PyErr_Fetch(&et, &ev, &etb);
    PyObject *stop = D.PyObject_CallMethod(td->sub_language_hook, "_StopHere", "Oii", frame, event, 1);
    int truth = stop ? D.PyObject_IsTrue(stop) : -1;
    xpy_xdecref(stop);
    PyObject *tr = truth > 0 ? D.PyObject_CallMethod(td->sub_language_hook, "_TranslateFrame", "Oi", frame, 0) : nullptr;
    bool ok = false;
    if (tr && xpy_type_check(tr, D.PyTuple_Type) && D.PyTuple_Size(tr) >= 2) {
      PyObject *f = D.PyTuple_GetItem(tr, 0);
      PyObject *l = D.PyTuple_GetItem(tr, 1);
      const char *ft = is_string_object(f) ? _pystring_to_c_string(f) : nullptr;
      long long lv = int_as_long_long(l);
      if (ft && !(lv == -1 && D.PyErr_Occurred())) {
        file = ft;
        lineno = (int32_t)lv;
        ok = true;
      }
    }
    xpy_xdecref(tr);
    D.PyErr_Clear();
    D.PyErr_Restore(et, ev, etb);
    if (!ok) return 0;
    sub_language = true;
  } else {
    lineno = get_frame_lineno(frame);
  }
  if (!line_list(lineno)) return 0;
  DP(kLogBreakpoints, "Found bp table entry for lineno %d", lineno);
  Breakpoint *changed_before = B.changed_head;
  (void)changed_before;
  bool have_file = sub_language;
  if (!sub_language) have_file = __tracer_get_bp_code_file(frame, file);
  int result = 0;
  bool consumed = false;
  Breakpoint *next = nullptr;
  for (Breakpoint *bp = line_list(lineno); bp; bp = next) {
    // Saved up front because consuming a temporary breakpoint clears its next_at_line.
    next = bp->next_at_line;
    bool match;
    if (!have_file) match = false;
    else if (sub_language)
      match = strcmp(file.c_str(), bp->user_filename) == 0 ||
              (B.checksums_enabled && bp->checksum[0] && __tracer_checksum_matches(bp->checksum, file.c_str()));
    else {
      const char *mod = bp->module_filename ? __tracer_find_module_filename(file.c_str(), nullptr) : nullptr;
      DP(kLogBreakpoints, "modfile = %s, bp->module_filename = %s", dp_printable(mod), dp_printable(bp->module_filename));
      match = mod && strcmp(mod, bp->module_filename) == 0;
    }
    DP(kLogBreakpoints, "files_match = %d", (int)match);
    if (!match || !bp->enabled) continue;
    // The hit is counted before the condition is tried, so hit_count also includes visits where
    // the condition is false.
    if (count_hits) {
      bp->hit_count++;
      add_changed(bp);
    }
    if (bp->cond) {
      uint64_t frees = gBpFreeCount;
      int c = eval_condition(td, frame, bp->cond, sub_language);
      if (frees != gBpFreeCount) {
        // The condition freed breakpoints: neither this record nor the rest
        // of the list can be trusted any more.
        if (c != 0) result = 1;
        break;
      }
      if (c < 0) {
        result = 1;  // a failing condition stops, nothing consumed
        continue;
      }
      if (c == 0) continue;
    }
    // Reached only when the condition holds, so only such visits use up the count. With
    // ignore_count 2 and count_hits set, the first two visits lower it to 1 and 0 and go on, and
    // the third stops.
    if (bp->ignore_count > 0) {
      if (count_hits) {
        bp->ignore_count--;
        add_changed(bp);
        continue;
      }
      result = 1;
      continue;
    }
    result = 1;
    if (bp->temporary && count_hits && !bp->deleted) {
      bp->deleted = 1;
      // The record goes on the changed list before it leaves its line's list, so one list always
      // holds it. Its id is reported as deleted later, and clear_changed then frees it.
      add_changed(bp);
      unlink_from_line(bp);  // the walk goes on from the saved successor
      consumed = true;
    }
  }
  if (consumed) ClearAnyBpsInAllCodeObjects();
  return result;
}

// ---- the any-breakpoint flag ---------------------------------------------------------------------------

static int lines_of_code_any(PyObject *code, std::string &path, bool &have_path, PyObject *frame) {
  // Each item of co_lines is a triple of start, end and line. Entries whose line is None belong to
  // no source line and are skipped.
  if (xpy_at_least(3, 11)) {
    PyObject *it = D.PyObject_CallMethod(code, "co_lines", nullptr);  // an iterator
    if (!it) {
      DP(kLogInternalFailures, "calculate_any_bps_using_co_lines failed");
      return -1;
    }
    int result = 0;
    for (PyObject *item; (item = D.PyIter_Next(it));) {
      PyObject *line = D.PySequence_GetItem(item, 2);
      xpy_decref(item);
      if (!line) {
        result = -1;
        break;
      }
      if (line == None()) {
        xpy_decref(line);
        continue;
      }
      long long n = int_as_long_long(line);
      xpy_decref(line);
      if (n == -1 && D.PyErr_Occurred()) {
        result = -1;
        break;
      }
      int r = __tracer_any_bp_at_line((int32_t)n, path, have_path, frame);
      if (r != 0) {
        if (r > 0) DP(kLogBreakpoints, "  bp found on line %d", (int)n);
        result = r;
        break;
      }
    }
    // PyIter_Next returns null both at the end and on failure; only the error indicator tells them
    // apart.
    if (result == 0 && D.PyErr_Occurred()) result = -1;
    xpy_decref(it);
    if (result < 0) DP(kLogInternalFailures, "calculate_any_bps_using_co_lines failed");
    return result;
  }
  PyObject *lnotab = D.PyObject_GetAttrString(code, "co_lnotab");
  int64_t line = get_code_firstlineno(code);
  if (!lnotab || line == -1) {
    xpy_xdecref(lnotab);
    DP(kLogInternalFailures, "calculate_any_bps_using_co_lnotab failed");
    return -1;
  }
  const char *bytes = D.PyBytes_AsString(lnotab);
  Py_ssize_t len = D.PyBytes_Size(lnotab);
  if (!bytes || len < 0) {
    xpy_decref(lnotab);
    DP(kLogInternalFailures, "calculate_any_bps_using_co_lnotab failed");
    return -1;
  }
  bool signed_lines = xpy_at_least(3, 8);
  int r = __tracer_any_bp_at_line((int32_t)line, path, have_path, frame);
  for (Py_ssize_t i = 0; r == 0 && i + 1 < len + 0 && i / 2 < len / 2; i += 2) {
    unsigned char b = (unsigned char)bytes[i + 1];
    line += signed_lines ? (int64_t)(signed char)b : (int64_t)b;
    r = __tracer_any_bp_at_line((int32_t)line, path, have_path, frame);
  }
  xpy_decref(lnotab);
  return r;
}

// Returns 1 or 0 for the frame's code object, or -1 on failure. A failure is not cached, so the
// next call tries again.
int tracer_any_bps(PyObject *frame) {
  ensure_tables();
  PyObject *code = get_frame_code(frame);
  if (!code) {
    D.PyErr_Clear();
    return 0;
  }
  PyObject *cached = GetAnyBpsInCodeObject(code);
  if (!cached) {
    xpy_decref(code);
    DP(kLogInternalFailures, "tracer_any_bps failed");
    D.PyErr_Clear();
    return -1;
  }
  if (cached != None()) {
    int r = cached == D._Py_TrueStruct;
    xpy_decref(cached);
    xpy_decref(code);
    return r;
  }
  xpy_decref(cached);
  DP(kLogBreakpoints, "  no cached value");
  int value = 0;
  if (B.line_table.numEntries > 0) {
    std::string path;
    if (!__tracer_get_bp_code_file(frame, path)) {
      value = -1;
    } else {
      bool any_file = false;
      CU_HashSearch s;
      // Asks first whether the file has any breakpoint at all. For files without one, this spares
      // the walk through the code object's line table.
      for (CU_HashEntry *e = CU_FirstHashEntry(&B.line_table, &s); e && !any_file; e = CU_NextHashEntry(&s))
        for (Breakpoint *bp = static_cast<Breakpoint *>(e->value); bp && !any_file; bp = bp->next_at_line)
          if (__tracer_bp_file_matches(bp, path.c_str())) any_file = true;
      if (any_file) {
        bool have = true;
        value = lines_of_code_any(code, path, have, frame);
      }
    }
  }
  if (value < 0) {
    if (gDPrintfFile) {
      do_dprintf(kLogInternalFailures, "calculate_any_bps failed");
      do_dlogexception();
    }
    DP(kLogInternalFailures, "tracer_any_bps failed");
    D.PyErr_Clear();
    xpy_decref(code);
    return -1;
  }
  // A zero is stored too, as it is the answer that saves work for code without breakpoints. It
  // holds until the next change of the token.
  if (SetAnyBpsInCodeObject(code, value != 0) != 0) {
    D.PyErr_Clear();
    xpy_decref(code);
    return -1;
  }
  DP(kLogBreakpoints, "  tracer_any_bps() returning %s", value ? "True" : "False");
  xpy_decref(code);
  return value;
}
