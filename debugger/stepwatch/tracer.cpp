// Tracer state and life cycle, per-thread records, server mutex, idle
// thread, frame trace flags, step decisions and the trace dispatch.
#include "tracer.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "pyaccess.h"

static XPy_C_API_Data &D = global_XPy_C_API_Data;

TracerState gSelf;

#define DP(domain, ...)                                  \
  do {                                                   \
    if (gDPrintfFile) do_dprintf(domain, __VA_ARGS__);   \
  } while (0)
#define DP_EXC(domain, msg)                              \
  do {                                                   \
    if (gDPrintfFile) {                                  \
      do_dprintf(domain, "%s", msg);                     \
      do_dlogexception();                                \
    }                                                    \
  } while (0)

static PyObject *None() { return D._Py_NoneStruct; }

// Store a new reference in an object field, releasing the old value.
static void set_field(PyObject *&field, PyObject *value) {
  xpy_xincref(value);
  PyObject *old = field;
  field = value;
  xpy_xdecref(old);
}

int64_t get_ticks(void) { return (int64_t)time(nullptr); }

// Seconds to whole ticks, truncated; a negative, not-a-number or huge period
// (which has no tick count) is taken as 0 or as the largest sane period.
uint64_t idle_period_ticks(float seconds) {
  float ticks = (float)1 * seconds;
  if (!(ticks >= 1.0f)) return 0;
  if (ticks > 1.0e12f) return (uint64_t)1000000000000ULL;
  return (uint64_t)ticks;
}

// The process id, kept up to date across fork: every trace event compares
// it, and asking the system each time would dominate the cost of an event.
static volatile int32_t gCachedPid = 0;
static void refresh_cached_pid(void) { gCachedPid = (int32_t)getpid(); }
static int32_t current_pid(void) { return gCachedPid ? gCachedPid : (int32_t)getpid(); }

// The thread that forked, noted in the child (only it lives on there), and
// the process the server mutex's state belongs to.
static volatile unsigned long gForkingThread = 0;
static int32_t gMutexPid = 0;
static int64_t get_ticks_per_second(void) { return 1; }

// ---- thread primitives ------------------------------------------------------------

static unsigned long (*gThreadIdentFunc)(void) = nullptr;

void init_threadops(void) {
  gThreadIdentFunc = reinterpret_cast<unsigned long (*)(void)>(lookup_python_function("PyThread_get_thread_ident"));
  DP(kLogCore, "Thread ident function is %p\n", reinterpret_cast<void *>(gThreadIdentFunc));
  if (!gThreadIdentFunc) D.PyErr_Clear();
}

unsigned long get_thread_ident(void) { return gThreadIdentFunc ? gThreadIdentFunc() : 1; }

static int acquire_thread_mutex(void *lock, int wait) {
  if (!lock) return 1;
  int saved = errno;
  int ok = D.PyThread_acquire_lock(lock, 0);
  if (!ok && wait) {
    PyThreadState *ts = D.PyEval_SaveThread();
    ok = D.PyThread_acquire_lock(lock, 1);
    D.PyEval_RestoreThread(ts);
  }
  errno = saved;
  return ok ? 1 : 0;
}

static void release_thread_mutex(void *lock) {
  if (!lock) return;
  int saved = errno;
  D.PyThread_release_lock(lock);
  errno = saved;
}

// ---- per-thread records --------------------------------------------------------------

// The record of the thread state that was looked up last: most events of a
// program come from one thread, and the trace dispatch's quick paths read
// the record from here without a table lookup.  Forgotten whenever a record
// leaves the table or is re-initialised.
static PyThreadState *gLastTstate = nullptr;
static thread_data *gLastRecord = nullptr;

static void forget_last_record(void) {
  gLastTstate = nullptr;
  gLastRecord = nullptr;
}

static void init_fields(thread_data *td, PyThreadState *ts) {
  memset(td, 0, sizeof *td);
  td->tstate = ts;
  td->thread_id = ts ? get_thread_state_thread_id(ts) : 0;
  td->debug_policy = -1;
  td->bot_frame = xpy_new_none();
  td->return_frame = xpy_new_none();
  td->curr_frame = xpy_new_none();
  td->first_line = td->last_line = -1;
  td->f_trace_refresh_pending = 1;
}

static bool tstate_runs_c_dispatch(PyThreadState *ts);

// A thread state that runs the native trace function already (its record
// was dropped by reset, init or thread_exiting while tracing had put it
// there) gets a record that knows it: the thread drops it when tracing has
// stopped, which it would otherwise keep for good.
static thread_data *new_thread_data(PyThreadState *ts) {
  thread_data *td = static_cast<thread_data *>(malloc(sizeof(thread_data)));
  if (td) {
    init_fields(td, ts);
    td->trace_func_installed = ts && tstate_runs_c_dispatch(ts);
  }
  return td;
}

// The record's deferred refresh of its frame trace flags is no longer
// counted: it was done, or the record is cleared or leaves the table.
static inline void uncount_f_trace_refresh(thread_data *td) {
  if (!td->f_trace_refresh_counted) return;
  td->f_trace_refresh_counted = 0;
  gSelf.f_trace_refresh_count--;
}

static void clear_thread_data(thread_data *td) {
  uncount_f_trace_refresh(td);
  td->tracing = td->trace_func_installed = 0;
  td->debug_policy = -1;
  xpy_clear(td->bot_frame);
  xpy_clear(td->stop_frame);
  xpy_clear(td->return_frame);
  xpy_clear(td->yielded_to);
  xpy_clear(td->curr_frame);
  xpy_clear(td->marker_frame);
  xpy_clear(td->sub_language_hook);
  xpy_clear(td->thread_name);
  if (td->pending_exception) {
    xpy_clear(td->pending_exception);
    gSelf.pending_exception_count--;
  }
  td->frame_only = 0;
  td->first_line = td->last_line = -1;
  td->tstate = nullptr;
  td->exiting_on_exception = 0;
  td->mutex_count = 0;
  td->f_trace_refresh_pending = 1;
}

void reinit_thread_data_for_tstate(thread_data *td, PyThreadState *ts) {
  forget_last_record();
  PyThreadState *own = td->tstate;
  int32_t policy = td->debug_policy;
  uint64_t owner = td->owner;
  DispatchCtx *ctx = td->dispatch_ctx;
  int32_t users = td->users, removed = td->removed_from_table;
  // A thread that holds the server mutex keeps its count: dropping it would
  // leave the mutex held with nobody to release it, and the thread's next
  // acquire would wait on itself.
  int32_t held = (ts == own && td->mutex_count > 0 && debughub_mutex_held(td)) ? td->mutex_count : 0;
  clear_thread_data(td);
  xpy_clear(td->bot_frame);
  init_fields(td, own);
  td->dispatch_ctx = ctx;
  td->owner = owner;
  // Still in use, and (when dropped from the table) freed at the end of
  // that use: a dropped record marked as in the table would never be.
  td->users = users;
  td->removed_from_table = removed;
  td->thread_id = get_thread_state_thread_id(ts);
  td->debug_policy = (ts == own) ? policy : -1;
  td->mutex_count = held;
}

static void free_thread_data(thread_data *td) {
  clear_thread_data(td);
  free(td);
}

static void init_thread_table(void) { CU_InitHashTable(&gSelf.thread_table, 8); }

thread_data *find_thread_data(PyThreadState *ts) {
  if (!gSelf.thread_table.findProc) return nullptr;
  CU_HashEntry *e = CU_FindHashEntry(&gSelf.thread_table, &ts);
  return e ? static_cast<thread_data *>(e->value) : nullptr;
}

thread_data *get_other_thread_data(PyThreadState *ts) {
  if (!gSelf.thread_table.findProc) init_thread_table();
  thread_data *td = find_thread_data(ts);
  if (td) return td;
  td = new_thread_data(ts);
  int is_new;
  CU_HashEntry *e = td ? CU_CreateHashEntry(&gSelf.thread_table, &ts, &is_new) : nullptr;
  if (!e) {
    if (td) free_thread_data(td);
    D.PyErr_SetString(D.PyExc_MemoryError, "Out of memory");
    return nullptr;
  }
  e->value = td;
  return td;
}

// Every system thread that looks a record up as its own gets a mark that no
// other thread of the process gets.  A record remembers the mark of the
// thread it serves: when a thread ends, its thread state is freed, and a
// later thread's state is often made at the same address, with the same
// thread id too (the system hands out ended threads' ids again).  Without
// the mark the later thread would take the ended one's record for its own,
// with its debug verdict, step, name and pending exception.
static thread_local uint64_t tOwnThreadMark = 0;
static uint64_t gLastThreadMark = 0;

static inline uint64_t own_thread_mark(void) {
  uint64_t mark = tOwnThreadMark;
  if (!mark) mark = tOwnThreadMark = ++gLastThreadMark;  // under the interpreter lock
  return mark;
}

static bool tstate_has_our_trace_func(PyThreadState *ts);

static bool is_frame_of_thread(PyObject *frame, PyThreadState *ts) {
  if (!frame || frame == None()) return false;
  PyObject *et, *ev, *etb;
  D.PyErr_Fetch(&et, &ev, &etb);
  bool found = false;
  PyObject *f = get_thread_state_frame(ts);
  while (f && !found) {
    found = f == frame;
    PyObject *b = get_frame_back(f);
    xpy_decref(f);
    f = b;
  }
  xpy_xdecref(f);
  D.PyErr_Clear();
  D.PyErr_Restore(et, ev, etb);
  return found;
}

// The calling thread found the record of an ended thread at its thread
// state: the record starts afresh for it, as if the ended thread had
// forgotten it.  What was done for this thread state since it was made
// stays: the trace function that tracing put into it, and the tracer in its
// frames (the record's bottom frame is then one of this thread's own).
static void renew_thread_data(thread_data *td, PyThreadState *ts) {
  forget_last_record();
  PyObject *bot = td->tracing && is_frame_of_thread(td->bot_frame, ts) ? td->bot_frame : nullptr;
  xpy_xincref(bot);
  int32_t users = td->users;
  clear_thread_data(td);
  init_fields(td, ts);
  td->users = users;
  td->trace_func_installed = tstate_runs_c_dispatch(ts);
  if (bot) {
    td->tracing = 1;
    set_field(td->bot_frame, bot);
    xpy_decref(bot);
  }
}

// The record becomes the calling thread's; one that served another thread
// starts afresh.
static inline void claim_thread_data(thread_data *td, PyThreadState *ts) {
  uint64_t mark = own_thread_mark();
  if (td->owner == mark) return;
  if (td->owner != 0) renew_thread_data(td, ts);
  td->owner = mark;
}

thread_data *find_current_thread_data(void) {
  PyThreadState *ts = D.PyThreadState_Get();
  thread_data *td = find_thread_data(ts);
  if (td) claim_thread_data(td, ts);
  return td;
}

thread_data *get_current_thread_data(void) {
  PyThreadState *ts = D.PyThreadState_Get();
  thread_data *td = get_other_thread_data(ts);
  if (td) {
    claim_thread_data(td, ts);
    td->thread_id = get_thread_state_thread_id(ts);
    if (td->tstate == ts && !td->removed_from_table) {
      gLastTstate = ts;
      gLastRecord = td;
    }
  }
  return td;
}

// A record dropped from the table is freed at once unless its thread still
// holds the server mutex or is in the middle of a call that uses it (an
// event waiting for the mutex or calling into Python while another thread
// resets the tracer): it is then freed when the last of these ends.
static void drop_thread_data(thread_data *td) {
  uncount_f_trace_refresh(td);
  if (td->mutex_count != 0 || td->users != 0) td->removed_from_table = 1;
  else free_thread_data(td);
}

static inline void free_if_dropped_and_unused(thread_data *td) {
  if (td->removed_from_table && td->mutex_count == 0 && td->users == 0) free_thread_data(td);
}

void use_thread_data(thread_data *td) { td->users++; }

void done_with_thread_data(thread_data *td) {
  if (td->users > 0) td->users--;
  free_if_dropped_and_unused(td);
}

void remove_thread_data(PyThreadState *ts) {
  if (!gSelf.thread_table.findProc) return;
  CU_HashEntry *e = CU_FindHashEntry(&gSelf.thread_table, &ts);
  if (!e) return;
  thread_data *td = static_cast<thread_data *>(e->value);
  forget_last_record();
  CU_DeleteHashEntry(e);
  drop_thread_data(td);
}

static void clear_thread_table(void) {
  forget_last_record();
  if (!gSelf.thread_table.findProc) return;
  CU_HashSearch s;
  for (CU_HashEntry *e = CU_FirstHashEntry(&gSelf.thread_table, &s); e; e = CU_NextHashEntry(&s)) {
    thread_data *td = static_cast<thread_data *>(e->value);
    CU_DeleteHashEntry(e);
    drop_thread_data(td);
  }
  CU_DeleteHashTable(&gSelf.thread_table);
  init_thread_table();
}

PyObject *id_for_tstate_ptr(PyThreadState *ts) { return D.PyLong_FromVoidPtr(ts); }

PyThreadState *tstate_ptr_for_id(PyObject *id) {
  void *p = D.PyLong_AsVoidPtr(id);
  if (!p && D.PyErr_Occurred()) return reinterpret_cast<PyThreadState *>(-1);
  return static_cast<PyThreadState *>(p);
}

// Headroom over the recursion limit for server code called from an event.
// The limit is the interpreter's, shared by all threads, while loans are
// taken per event: a thread that has lent itself headroom may wait for the
// server mutex while other threads lend theirs, and the loans end in any
// order.  So the loans are counted together over the program's own limit,
// and each one that ends gives back only its own share; the limit returns
// to the program's once none is left.  A limit set anew in the meantime (the
// server, or program code that it ran at a stop, called
// sys.setrecursionlimit) is the program's from then on: the loans taken
// before it end without touching it.
struct HeadroomLoan {
  uint64_t epoch;
  int extra;
};
static int gProgramRecursionLimit = 0;
static int gLentHeadroom = 0;
static uint64_t gLoanEpoch = 0;

// The limit is still the one the loans made; else it was set anew.
static inline void check_recursion_limit_unchanged(void) {
  int limit = D.Py_GetRecursionLimit();
  if (gLentHeadroom != 0 && limit == gProgramRecursionLimit + gLentHeadroom) return;
  if (gLentHeadroom != 0) ++gLoanEpoch;  // the loans out now end without effect
  gProgramRecursionLimit = limit;
  gLentHeadroom = 0;
}

static inline HeadroomLoan lend_recursion_headroom(int extra) {
  check_recursion_limit_unchanged();
  gLentHeadroom += extra;
  D.Py_SetRecursionLimit(gProgramRecursionLimit + gLentHeadroom);
  return HeadroomLoan{gLoanEpoch, extra};
}

static inline void end_recursion_headroom(HeadroomLoan loan) {
  check_recursion_limit_unchanged();
  if (loan.epoch != gLoanEpoch || gLentHeadroom < loan.extra) return;
  gLentHeadroom -= loan.extra;
  D.Py_SetRecursionLimit(gProgramRecursionLimit + gLentHeadroom);
}

int thread_debug_policy(thread_data *td) {
  if (!td) return 0;
  if (!gSelf.debug_thread_cb || gSelf.debug_thread_cb == None()) return 1;
  if (td->debug_policy != -1) return td->debug_policy;
  PyThreadState *ts = D.PyThreadState_Get();
  int saved = errno;
  PyObject *id = id_for_tstate_ptr(td->tstate);
  PyObject *r = nullptr;
  if (id) {
    // Asked at the thread's next event, which may come at the program's
    // deepest frame: the callback gets the same headroom over the recursion
    // limit as the other server callbacks.  A RecursionError that it raised
    // and that is cleared below would otherwise leave 3.6 to 3.8 with the
    // stack marked overflowed, and the program's own recursion past the
    // limit would then end the process ("Cannot recover from stack
    // overflow") instead of raising RecursionError.
    HeadroomLoan loan = lend_recursion_headroom(50);
    increment_thread_state_tracing(ts);
    r = do_one_arg_call(gSelf.debug_thread_cb, id);
    decrement_thread_state_tracing(ts);
    end_recursion_headroom(loan);
    xpy_decref(id);
  }
  if (gSelf.save_and_restore_errno) errno = saved;
  long long v = r ? int_as_long_long(r) : -1;
  if (!r || (v == -1 && D.PyErr_Occurred())) {
    xpy_xdecref(r);
    DP(kLogCore, "ignoring failure to call debug_thread_cb");
    D.PyErr_Clear();
    td->debug_policy = 1;
    return 1;
  }
  xpy_decref(r);
  td->debug_policy = v ? 1 : 0;
  return (int)v;
}

// ---- code-object pathnames ----------------------------------------------------------------

static bool match_py_c_or_o(const char *a, const char *b) {
  size_t la = strlen(a), lb = strlen(b);
  if (la < 3 || lb < 3) return false;
  if (la == lb) return strcmp(a, b) == 0;
  const char *s = la < lb ? a : b, *l = la < lb ? b : a;
  size_t ls = la < lb ? la : lb, ll = la < lb ? lb : la;
  if (ll != ls + 1 || strncmp(s, l, ls) != 0) return false;
  char c = l[ll - 1];
  return c == 'c' || c == 'C' || c == 'o' || c == 'O';
}

static const char *base_name(const char *p) {
  const char *b = p;
  for (const char *q = p; *q; ++q)
    if (*q == '/' || *q == '\\') b = q + 1;
  return b;
}

static bool prefer_module_file(const char *module_file, const char *co_filename) {
  if (!module_file) return false;
  if (!co_filename) return true;
  if (strncmp(co_filename, "<frozen ", 8) == 0 && strlen(co_filename) > 7) return true;
  if (strncmp(co_filename, "x-vornide-python-shell://", 25) == 0) return false;
  size_t n = strlen(co_filename);
  if (n == 0 || (co_filename[0] == '<' && co_filename[n - 1] == '>')) return false;
  if (match_py_c_or_o(module_file, co_filename)) return false;
  if (access(co_filename, R_OK) != 0) return true;
  size_t m = strlen(module_file);
  if (m == 0 || m > 31999) return false;
  char last = module_file[m - 1];
  if (!(last == 'c' || last == 'C' || last == 'o' || last == 'O')) return false;
  if (!match_py_c_or_o(base_name(module_file), base_name(co_filename))) return false;
  std::string src = module_file;
  std::vector<char> buf(src.begin(), src.end());
  buf.push_back(0);
  prune_py_c_or_o(buf.data());
  struct stat s1, s2;
  if (stat(buf.data(), &s1) != 0 || stat(co_filename, &s2) != 0) return false;
  return s1.st_mtime == s2.st_mtime && s1.st_size == s2.st_size;
}

static bool exact_str(PyObject *o) {
  return o && (xpy_is_py2() ? xpy_type_check_exact(o, D.PyString_Type) : xpy_type_check_exact(o, D.PyUnicode_Type));
}

// The file name to use for code with this co_filename running in globals.
static std::string relative_path(PyObject *globals, PyObject *co_filename) {
  const char *module_file = nullptr;
  if (globals && xpy_type_check(globals, D.PyDict_Type)) {
    PyObject *f = D.PyDict_GetItemString(globals, "__file__");
    if (exact_str(f)) module_file = _pystring_to_c_string(f);
  }
  std::string result;
  const char *co = exact_str(co_filename) ? _pystring_to_c_string(co_filename) : nullptr;
  if (co && co[0]) {
    if (strcmp(co, "<string>") == 0) result = "<string>";
    else result = prefer_module_file(module_file, co) ? module_file : co;
  } else {
    result = module_file ? module_file : "<string>";
  }
  if (result.size() > 32000) {
    DP(kLogFilenames, "FAILURE: File name too long: %s", dp_printable(result.substr(0, 200).c_str()));
    result = "<filename too long>";
  }
  std::vector<char> buf(result.begin(), result.end());
  buf.push_back(0);
  prune_py_c_or_o(buf.data());
  return buf.data();
}

static bool is_pseudo_name(const char *n) {
  if (!n) return false;
  if (strncmp(n, "<frozen ", 8) == 0) return false;
  size_t len = strlen(n);
  return len == 0 || strncmp(n, "x-vornide-python-shell://", 25) == 0 || (n[0] == '<' && n[len - 1] == '>');
}

// Code-object pathname entries: [pathname bytes or None, in-implementation
// value of sub-language hooks or None, any-breakpoint
// flag, generation].  From 3.7 on they live in a code-object extra slot; on
// older interpreters in a dictionary keyed by the code object's address,
// which then also holds the code object so that the address stays valid.
static Py_ssize_t gCOExtraIndex = -1;  // -1 not decided, -2 no extra slot
static PyObject *gCOTable = nullptr;   // address -> entry (dictionary mode)
static PyObject *gCORefs = nullptr;    // address -> code object (dictionary mode)
static int32_t gCOCallCount = 0;

static void FreeCOEntry(void *entry) {
  if (entry) D.Py_DecRef(static_cast<PyObject *>(entry));
}

static PyObject *CreateNewEntry(void) {
  PyObject *e = D.PyList_New(4);
  if (!e) {
    DP(kLogInternalFailures, "Failure: CreateNewEntry()");
    return nullptr;
  }
  for (int i = 0; i < 4; ++i) D.PyList_SetItem(e, i, xpy_new_none());
  return e;
}

void invalidate_code_verdicts(void);

static void CollectGarbage(void) {
  gCOCallCount = 0;
  if (!gCORefs) return;
  for (;;) {
    PyObject *dead[100];
    int n = 0;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (n < 100 && D.PyDict_Next(gCORefs, &pos, &k, &v))
      if (xpy_refcnt(v) == 1) dead[n++] = k;
    if (n > 0) invalidate_code_verdicts();
    for (int i = 0; i < n; ++i) {
      xpy_incref(dead[i]);
      if (D.PyDict_DelItem(gCORefs, dead[i]) != 0 || D.PyDict_DelItem(gCOTable, dead[i]) != 0) {
        DP(kLogFilenames, "FATAL ERROR: UNEXPECTED EXCEPTION in conames, CollectGarbage (PyDict_DelItem)");
        D.PyErr_Clear();
      }
      xpy_decref(dead[i]);
    }
    if (n < 100) break;
  }
}

static void count_call(void) {
  if (gCOTable && ++gCOCallCount >= 5000) CollectGarbage();
}

// New reference: the entry, None when there is none (and create is 0), NULL
// on failure.
PyObject *LookupCOEntry(PyObject *code, int create) {
  if (gCOExtraIndex == -1) {
    gCOExtraIndex = -2;
    if (xpy_at_least(3, 7)) {
      Py_ssize_t idx = D._PyEval_RequestCodeExtraIndex(FreeCOEntry);
      if (idx >= 0) gCOExtraIndex = idx;
      else D.PyErr_Clear();
    }
  }
  if (!code || code == None()) return xpy_new_none();
  if (gCOExtraIndex >= 0) {
    void *extra = nullptr;
    if (D._PyCode_GetExtra(code, gCOExtraIndex, &extra) != 0) return nullptr;
    if (extra) {
      xpy_incref(static_cast<PyObject *>(extra));
      return static_cast<PyObject *>(extra);
    }
    if (!create) return xpy_new_none();
    PyObject *e = CreateNewEntry();
    if (!e) return nullptr;
    if (D._PyCode_SetExtra(code, gCOExtraIndex, e) != 0) {
      xpy_decref(e);
      return nullptr;
    }
    xpy_incref(e);  // one reference for the slot, one for the caller
    return e;
  }
  if (gCOTable) count_call();
  if (!gCOTable) {
    if (!create) return xpy_new_none();
    if (!(gCOTable = D.PyDict_New()) || !(gCORefs = D.PyDict_New())) return nullptr;
  }
  PyObject *key = D.PyLong_FromVoidPtr(code);
  if (!key) return nullptr;
  PyObject *e = D.PyDict_GetItem(gCOTable, key);
  if (e) {
    xpy_decref(key);
    xpy_incref(e);
    return e;
  }
  if (!create) {
    xpy_decref(key);
    return xpy_new_none();
  }
  e = CreateNewEntry();
  if (!e || D.PyDict_SetItem(gCOTable, key, e) != 0 || D.PyDict_SetItem(gCORefs, key, code) != 0) {
    xpy_xdecref(e);
    xpy_decref(key);
    return nullptr;
  }
  xpy_decref(key);
  return e;
}

// ---- quiet code objects ------------------------------------------------------------------
// A code object is "quiet" when its frames cannot stop unless a step asks
// for it: it is not module code, it has its pathname, its any-breakpoint
// flag is False and its name is none of those the exception policy treats
// specially.  The trace dispatch learns this once, at a full call event, and
// then passes the call, return and exception events of such code through
// its quick paths without any lookup.  A verdict holds for one generation;
// the generation moves on whenever breakpoints are added or removed, a code
// object's pathname changes, or (without code-object extra slots) the
// pathname table drops dead code objects.  While sub-language hooks are
// registered every event takes the full path.
static uint64_t gVerdictGeneration = 1;
static Py_ssize_t gVerdictExtraIndex = -1;  // -1 not decided, -2 no extra slot

// Without extra slots: a direct-mapped table by code-object address.  An
// address stays valid while the pathname table holds the code object, and
// the table's garbage collection moves the generation on.
struct VerdictSlot {
  PyObject *code;
  uint64_t generation;
};
static const int kVerdictSlots = 4096;
static VerdictSlot gVerdictSlots[kVerdictSlots];

static inline size_t verdict_slot_index(PyObject *code) {
  return (size_t)(((uintptr_t)code >> 4) * 0x9E3779B97F4A7C15ull >> 52) & (kVerdictSlots - 1);
}

void invalidate_code_verdicts(void) { ++gVerdictGeneration; }

// The slot holds a tagged number, never a pointer: nothing to free.
static void FreeVerdict(void *) {}

static inline uintptr_t quiet_tag(uint64_t generation) { return (uintptr_t)((generation << 1) | 1); }

static inline bool code_is_quiet(PyObject *code) {
  if (gVerdictExtraIndex >= 0) {
    void *v = nullptr;
    if (D._PyCode_GetExtra(code, gVerdictExtraIndex, &v) != 0) {
      D.PyErr_Clear();
      return false;
    }
    return (uintptr_t)v == quiet_tag(gVerdictGeneration);
  }
  const VerdictSlot &slot = gVerdictSlots[verdict_slot_index(code)];
  return slot.code == code && slot.generation == gVerdictGeneration;
}

static void mark_code_quiet(PyObject *code, uint64_t generation) {
  if (generation != gVerdictGeneration) return;  // the verdict went stale while it was computed
  if (gVerdictExtraIndex == -1) {
    gVerdictExtraIndex = -2;
    if (xpy_at_least(3, 7)) {
      Py_ssize_t idx = D._PyEval_RequestCodeExtraIndex(FreeVerdict);
      if (idx >= 0) gVerdictExtraIndex = idx;
      else D.PyErr_Clear();
    }
  }
  if (gVerdictExtraIndex >= 0) {
    if (D._PyCode_SetExtra(code, gVerdictExtraIndex, reinterpret_cast<void *>(quiet_tag(generation))) != 0)
      D.PyErr_Clear();
    return;
  }
  if (!gCOTable) return;  // the address is only safe while the pathname table holds the code object
  VerdictSlot &slot = gVerdictSlots[verdict_slot_index(code)];
  slot.code = code;
  slot.generation = generation;
}

const char *lookup_co_pathname(PyObject *code) {
  PyObject *e = LookupCOEntry(code, 0);
  if (!e) {
    DP_EXC(kLogInternalFailures, "failure in LookupCOPathname()");
    D.PyErr_Clear();
    return nullptr;
  }
  const char *r = nullptr;
  if (e == None()) {
    DP(kLogFilenames, "None entry in CO pathname table");
  } else {
    PyObject *name = D.PyList_GetItem(e, 0);
    if (name && name != None()) r = D.PyBytes_AsString(name);  // owned by the entry, which the code keeps
    else DP(kLogFilenames, "None pathname in CO pathname table entry");
  }
  xpy_decref(e);
  return r;
}

// Register the pathname for the code object and its nested code objects.
int register_code(PyObject *code, const char *pathname, int overwrite, int depth) {
  if (depth > 100) return 0;
  if (gCOTable) count_call();
  DP(kLogFilenames, "Registering %s as pathname for code object %p", dp_printable(pathname), code);
  PyObject *e = LookupCOEntry(code, 1);
  if (!e) {
    D.PyErr_Clear();
    return -1;
  }
  PyObject *old = D.PyList_GetItem(e, 0);
  if (!overwrite && old && old != None()) {
    xpy_decref(e);
    return 0;
  }
  if (old && old != None()) {
    const char *was = D.PyBytes_AsString(old);
    if (!was || strcmp(was, pathname) != 0) invalidate_code_verdicts();
    D.PyErr_Clear();
  }
  PyObject *name = D.PyBytes_FromString(pathname);
  if (!name || D.PyList_SetItem(e, 0, name) != 0) {
    xpy_decref(e);
    D.PyErr_Clear();
    return -1;
  }
  xpy_decref(e);
  PyObject *consts = D.PyObject_GetAttrString(code, "co_consts");
  if (!consts) {
    DP(kLogInternalFailures, "Exception in GetCodeConstants");
    D.PyErr_Clear();
    return 0;
  }
  int r = 0;
  if (xpy_type_check(consts, D.PyTuple_Type)) {
    Py_ssize_t n = D.PyTuple_Size(consts);
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject *c = D.PyTuple_GetItem(consts, i);
      if (c && xpy_type_check(c, D.PyCode_Type) && register_code(c, pathname, overwrite, depth + 1) != 0) r = -1;
    }
  }
  xpy_decref(consts);
  return r;
}

static PyObject *function_attr(PyObject *fn, const char *py3, const char *py2, const char *what) {
  PyObject *v = D.PyObject_GetAttrString(fn, xpy_is_py2() ? py2 : py3);
  if (!v) {
    DP(kLogInternalFailures, "%s", what);
    D.PyErr_Clear();
  }
  return v;
}

static void register_dict_values(PyObject *dict, PyObject *globals, const char *pathname, int overwrite, int depth,
                                 PyObject *seen);

static void register_function(PyObject *fn, PyObject *globals, const char *pathname, int overwrite, int depth) {
  if (depth >= 10) return;
  PyObject *code = function_attr(fn, "__code__", "func_code", "Exception in GetFunctionCode");
  PyObject *fglobals = function_attr(fn, "__globals__", "func_globals", "Exception in GetFunctionGlobals");
  if (code && xpy_type_check(code, D.PyCode_Type) && fglobals == globals)
    register_code(code, pathname, overwrite);
  xpy_xdecref(code);
  xpy_xdecref(fglobals);
}

static void register_dict_values(PyObject *dict, PyObject *globals, const char *pathname, int overwrite, int depth,
                                 PyObject *seen) {
  if (depth >= 10) return;
  PyObject *key = D.PyLong_FromVoidPtr(dict);
  if (!key) {
    D.PyErr_Clear();
    return;
  }
  if (D.PyDict_GetItem(seen, key)) {
    xpy_decref(key);
    return;
  }
  D.PyDict_SetItem(seen, key, None());
  xpy_decref(key);
  PyObject *values = D.PyDict_Values(dict);  // a snapshot: the walk may run Python code
  if (!values) {
    D.PyErr_Clear();
    return;
  }
  Py_ssize_t n = D.PyList_Size(values);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject *v = D.PyList_GetItem(values, i);
    if (xpy_type_check(v, D.PyFunction_Type)) {
      register_function(v, globals, pathname, overwrite, depth + 1);
    } else if (xpy_is_py2() && xpy_type_check(v, D.PyMethod_Type)) {
      PyObject *f = function_attr(v, "__func__", "im_func", "Exception in GetMethodFunction");
      if (f && xpy_type_check(f, D.PyFunction_Type)) register_function(f, globals, pathname, overwrite, depth + 1);
      xpy_xdecref(f);
    } else if (xpy_type_check(v, D.PyType_Type) || (D.PyClass_Type && xpy_type_check(v, D.PyClass_Type))) {
      PyObject **dp = D._PyObject_GetDictPtr(v);
      PyObject *cls_dict = nullptr;
      if (dp && *dp) {
        cls_dict = *dp;
        xpy_incref(cls_dict);
      } else {
        D.PyErr_Clear();
        cls_dict = D.PyObject_GetAttrString(v, "__dict__");
        if (!cls_dict) D.PyErr_Clear();
      }
      if (cls_dict && xpy_type_check(cls_dict, D.PyDict_Type))
        register_dict_values(cls_dict, globals, pathname, overwrite, depth + 1, seen);
      else if (cls_dict) {
        // A mapping proxy: walk a copy of it.
        PyObject *copy = D.PyObject_CallMethod(cls_dict, "copy", nullptr);
        if (copy && xpy_type_check(copy, D.PyDict_Type))
          register_dict_values(copy, globals, pathname, overwrite, depth + 1, seen);
        xpy_xdecref(copy);
        D.PyErr_Clear();
      }
      xpy_xdecref(cls_dict);
    }
  }
  xpy_decref(values);
}

int RegisterMatchingCodeValues(const char *pathname, PyObject *globals, int overwrite) {
  if (!globals || !xpy_type_check(globals, D.PyDict_Type)) return 0;
  PyObject *seen = D.PyDict_New();
  if (!seen) return -1;
  register_dict_values(globals, globals, pathname, overwrite, 0, seen);
  xpy_decref(seen);
  return 0;
}


// Full pathname of the module that runs code with co_filename in globals.
std::string resolve_module_full_path(PyObject *globals, PyObject *co_filename, PyObject *code, bool register_all,
                                            bool &ok) {
  ok = false;
  std::string rel = relative_path(globals, co_filename);
  DP(kLogFilenames, "resolving '%s'", dp_printable(rel.c_str()));
  if (rel.empty() || (rel[0] == '<' && rel.back() == '>')) return std::string();
  // Code whose own file name is a pseudo name (the IDE's shell, no name at
  // all) is known by that name: it is no file to make absolute or to
  // register, and the module it runs in does not lend it its file.
  if (co_filename && is_string_object(co_filename)) {
    bool pending = D.PyErr_Occurred() != nullptr;
    const char *co = _pystring_to_c_string(co_filename);
    if (co && is_pseudo_name(co)) {
      ok = true;
      return co;
    }
    if (!co && !pending) D.PyErr_Clear();
  }
  std::string full;
  if (!gUseCanonicalPathnames) {
    const char *abs = get_absname(gSelf.file_ops_data, rel.c_str());
    if (!abs) return std::string();
    full = abs;
  } else {
    const char *c = lookup_canonical_pathname(gSelf.file_ops_data, rel.c_str(), nullptr);
    if (!c) {
      PyObject *sum = call_get_checksum_cb(rel.c_str());
      const char *sum_text = (sum && sum != None() && is_string_object(sum)) ? _pystring_to_c_string(sum) : nullptr;
      c = register_canonical_pathname(gSelf.file_ops_data, rel.c_str(), sum_text, nullptr);
      xpy_xdecref(sum);
    }
    if (!c) return std::string();
    full = c;
  }
  DP(kLogFilenames, "fullname = %s", dp_printable(full.c_str()));
  if (code) register_code(code, full.c_str(), 1);
  if (register_all) RegisterMatchingCodeValues(full.c_str(), globals, 0);
  ok = true;
  return full;
}

bool resolve_full_path_for_frame(PyObject *frame, std::string &out, bool register_all) {
  PyObject *globals = get_frame_globals(frame);
  PyObject *code = get_frame_code(frame);
  PyObject *co_filename = code ? get_code_filename(code) : nullptr;
  bool ok = false;
  if (globals && code && co_filename) {
    out = resolve_module_full_path(globals, co_filename, code, register_all, ok);
  } else {
    DP(kLogInternalFailures, "Failure in __resolve_full_path_for_frame()");
    D.PyErr_Clear();
  }
  xpy_xdecref(globals);
  xpy_xdecref(code);
  xpy_xdecref(co_filename);
  return ok;
}

PyObject *__tracer_get_full_path(PyObject *frame) {
  if (!is_frame(frame)) return new_str_from_utf8("<cframe>");
  if (gUseCanonicalPathnames) {
    std::string ignored;
    resolve_full_path_for_frame(frame, ignored);
  }
  PyObject *code = get_frame_code(frame);
  if (!code) return nullptr;
  const char *registered = lookup_co_pathname(code);
  if (registered) {
    xpy_decref(code);
    return new_str_from_utf8(registered);
  }
  if (D.PyErr_Occurred()) {
    DP_EXC(kLogInternalFailures, "Failure in __tracer_get_full_path()");
    D.PyErr_Clear();
    xpy_decref(code);
    return nullptr;
  }
  PyObject *co_filename = get_code_filename(code);
  xpy_decref(code);
  if (!co_filename) return nullptr;
  const char *co = is_string_object(co_filename) ? _pystring_to_c_string(co_filename) : nullptr;
  if (co && is_pseudo_name(co)) {
    PyObject *r = new_str_from_utf8(co);
    xpy_decref(co_filename);
    return r;
  }
  PyObject *globals = get_frame_globals(frame);
  std::string rel = relative_path(globals, co_filename);
  xpy_xdecref(globals);
  xpy_decref(co_filename);
  if (is_pseudo_name(rel.c_str())) return new_str_from_utf8(rel.c_str());  // "<string>", "<filename too long>"
  const char *found = nullptr;
  if (gUseCanonicalPathnames) found = lookup_canonical_pathname(gSelf.file_ops_data, rel.c_str(), nullptr);
  if (!found) found = get_absname(gSelf.file_ops_data, rel.c_str());
  if (!found) {
    DP(kLogFilenames, "No full name found for relative name %s", dp_printable(rel.c_str()));
    return new_str_from_utf8(rel.c_str());
  }
  return new_str_from_utf8(found);
}

// Frames of the server's own files.
int is_internal_frame(PyObject *frame) {
  if (!gSelf.internal_modules_map || !is_frame(frame)) return 0;
  PyObject *path = __tracer_get_full_path(frame);
  if (!path) {
    D.PyErr_Clear();
    return 0;
  }
  const char *text = _pystring_to_c_string(path);
  int r = 0;
  if (text && text[0]) {
    std::vector<char> buf(text, text + strlen(text) + 1);
    prune_py_c_or_o(buf.data());
    PyObject *key = new_str_from_utf8(buf.data());
    if (key) {
      r = D.PyDict_GetItem(gSelf.internal_modules_map, key) != nullptr;
      xpy_decref(key);
    }
  }
  xpy_decref(path);
  D.PyErr_Clear();
  return r;
}

// ---- server mutex -----------------------------------------------------------------------

static void update_trace_lines_in_other_leaf_frames(void);
// Where the interpreter can switch line events off per frame (3.7+), frames
// that cannot stop get no line events while the idle thread is in use, and
// also when no idle callback is wanted at all: the idle callback is then
// never due at a line event.  Frames that can stop, every frame of a thread
// with a pending exception, and the innermost frames of other threads while
// a thread owns the server mutex keep their line events.
static bool trace_lines_managed() {
  return (gSelf.idle_thread_data.use || gSelf.idle_period == 0) && is_frame_trace_lines_supported();
}
// Other threads' leaf frames need line events only where another thread can
// run traced code.
static bool other_threads_traced() { return gSelf.thread_table.numEntries > 1; }

// In a forked child, the server mutex as the fork left it: held by a thread
// that is not in the child, it would never be released and the child's first
// event would wait for it for ever.  It is made afresh (free, no owner), and
// the records of the threads left behind hold no count.  When the thread that
// forked held it, that thread owns it in the child too and keeps its count.
static void renew_debughub_mutex_after_fork(void) {
  int32_t pid = current_pid();
  if (gMutexPid == pid) return;
  gMutexPid = pid;
  int64_t forker = (int64_t)gForkingThread;
  if (gSelf.mutex_thread_id != -1 && gSelf.mutex_thread_id != forker) {
    // The old lock is left as it is (not freed): a thread of the parent may
    // have been in the middle of an operation on it.
    void *fresh = D.PyThread_allocate_lock();
    if (fresh) gSelf.debughub_mutex = fresh;
    else release_thread_mutex(gSelf.debughub_mutex);
    gSelf.mutex_thread_id = -1;
    gSelf.idling = 0;  // an idle callback running in another thread ended with it
  }
  if (!gSelf.thread_table.findProc) return;
  CU_HashSearch s;
  for (CU_HashEntry *e = CU_FirstHashEntry(&gSelf.thread_table, &s); e; e = CU_NextHashEntry(&s)) {
    thread_data *td = static_cast<thread_data *>(e->value);
    if ((int64_t)td->thread_id != forker) td->mutex_count = 0;
  }
}

int acquire_debughub_mutex(thread_data *td) {
  if (gMutexPid != current_pid()) renew_debughub_mutex_after_fork();
  if (td->mutex_count != 0) {
    td->mutex_count++;
    return 1;
  }
  // The thread may own the mutex through a record already dropped from the
  // table (thread_exiting while holding it): waiting would wait on itself.
  if (gSelf.mutex_thread_id == (int64_t)td->thread_id) {
    td->mutex_count = 1;
    return 1;
  }
  // The wait lets other threads run, and one of them may drop the record
  // from the table (reset): it stays allocated for this thread meanwhile.
  td->users++;
  int acquired = acquire_thread_mutex(gSelf.debughub_mutex, 1);
  td->users--;
  if (!acquired) return 0;
  gSelf.mutex_thread_id = (int64_t)td->thread_id;
  td->mutex_count = 1;
  if (trace_lines_managed() && other_threads_traced()) update_trace_lines_in_other_leaf_frames();
  return 1;
}

void release_debughub_mutex(thread_data *td) {
  if (td->mutex_count <= 0) return;
  if (--td->mutex_count != 0) return;
  if (gSelf.mutex_thread_id == (int64_t)td->thread_id) {
    gSelf.mutex_thread_id = -1;
    release_thread_mutex(gSelf.debughub_mutex);
    if (trace_lines_managed() && other_threads_traced()) update_trace_lines_in_other_leaf_frames();
  }
  free_if_dropped_and_unused(td);
}

int debughub_mutex_held(thread_data *td) { return gSelf.mutex_thread_id == (int64_t)td->thread_id; }

int dispatch_ctx_acquire_mutex(DispatchCtx *ctx) {
  if (ctx->mutex_acquired) return 1;
  if (!acquire_debughub_mutex(ctx->td)) {
    DP(kLogCore, "acquire_debughub_mutex failed: probable OS mutex error\n");
    return 0;
  }
  thread_data *td = ctx->td;
  if (td->tracing && !td->removed_from_table && td->tstate == D.PyThreadState_Get()) {
    ctx->mutex_acquired = 1;
    return 1;
  }
  DP(kLogCore, "Releasing acquired mutex in dispatch_ctx_acquire_mutex because callback should not be made\n");
  DP(kLogCore, "  ->tracing = %d, ->removed_from_table = %d\n", td->tracing, td->removed_from_table);
  release_debughub_mutex(td);
  return 0;
}

// ---- idle callback ---------------------------------------------------------------------------

static inline int time_for_idle_call(int count) {
  if (!gSelf.tracing || gSelf.idling || gSelf.idle_period == 0) return 0;
  if (count & 0xffff) {
    if (++gSelf.idle_event_count <= gSelf.idle_event_threshold) return 0;
  }
  return get_ticks() >= gSelf.next_idle_time;
}

static void call_idle_cb(void) {
  gSelf.idling = 1;
  DP(kLogCore, "Calling idle cb\n");
  PyObject *r = D.PyObject_CallObject(gSelf.idle_cb, nullptr);
  if (r) xpy_decref(r);
  else {
    DP_EXC(kLogInternalFailures, "Exception raised by idle callback\n");
    D.PyErr_Clear();
  }
  gSelf.idling = 0;
  gSelf.idle_event_count = 0;
  gSelf.next_idle_time = get_ticks() + (int64_t)gSelf.idle_period;
}

static void check_and_call_debughub_idle_callback(void) {
  DP(kLogCore, "Entering check_and_call_debughub_idle_callback()\n");
  PyThreadState *ts = D.PyThreadState_Get();
  if (gSelf.idling || gSelf.mutex_thread_id != -1 || get_thread_state_tracing(ts) > 0) {
    DP(kLogCore, "Leaving check_and_call_debughub_idle_callback(): gSelf.idling = %d, gSelf.mutex_thread_id = %d\n",
       gSelf.idling, (int)gSelf.mutex_thread_id);
    return;
  }
  if (!time_for_idle_call(0)) {
    DP(kLogCore, "Leaving check_and_call_debughub_idle_callback(): time_for_idle_call() is false\n");
    return;
  }
  thread_data *td = get_current_thread_data();
  if (!td || !acquire_debughub_mutex(td)) {
    D.PyErr_Clear();
    DP(kLogCore, "acquire_debughub_mutex failed: probable OS mutex error\n");
    return;
  }
  increment_thread_state_tracing(ts);
  call_idle_cb();
  decrement_thread_state_tracing(ts);
  release_debughub_mutex(td);
  DP(kLogCore, "Leaving check_and_call_debughub_idle_callback()\n");
}

// ---- idle thread --------------------------------------------------------------------------------

static IdleThreadData &IT = gSelf.idle_thread_data;
// How long stopping waits for an idle thread to finish.
static const long long kIdleJoinMicroseconds = 2000000;
// The longest single wait of the idle thread between two wake-ups.
static const double kIdleLongestWaitSeconds = 3600.0;

static bool lock_data(void) { return IT.data_lock && D.PyThread_acquire_lock(IT.data_lock, 1); }
static void unlock_data(void) { D.PyThread_release_lock(IT.data_lock); }

static void low_level_py_at_exit_func(void);

// Idle threads still running (counted from their start until they no longer
// touch the interpreter), so that stopping can wait for them: an idle thread
// left behind would race the interpreter's finalization for its thread state.
static pthread_mutex_t idle_live_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t idle_live_cv = PTHREAD_COND_INITIALIZER;
static int idle_live_count = 0;
static thread_local bool on_idle_thread = false;

static void idle_live_add(int delta) {
  pthread_mutex_lock(&idle_live_mu);
  idle_live_count += delta;
  if (idle_live_count <= 0) {
    idle_live_count = 0;
    pthread_cond_broadcast(&idle_live_cv);
  }
  pthread_mutex_unlock(&idle_live_mu);
}

// Wait (with the interpreter lock given up) until no idle thread is left, at
// most `usec` microseconds.  Never waits on an idle thread itself (its own
// idle callback may stop tracing).  The interpreter lock must be held.
static void wait_for_idle_threads(long long usec) {
  if (on_idle_thread) return;
  pthread_mutex_lock(&idle_live_mu);
  int live = idle_live_count;
  pthread_mutex_unlock(&idle_live_mu);
  if (live == 0) return;
  PyThreadState *ts = D.PyEval_SaveThread();
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += (time_t)(usec / 1000000);
  until.tv_nsec += (long)(usec % 1000000) * 1000;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&idle_live_mu);
  while (idle_live_count > 0) {
    if (pthread_cond_timedwait(&idle_live_cv, &idle_live_mu, &until) == ETIMEDOUT) break;
  }
  pthread_mutex_unlock(&idle_live_mu);
  D.PyEval_RestoreThread(ts);
}

static bool interpreter_finalizing(void) { return D._Py_IsFinalizing && D._Py_IsFinalizing(); }

static int init_idle_thread_data(void) {
  IT.broken = 0;
  IT.thread = nullptr;
  IT.pid = current_pid();
  IT.use = 0;
  if (!IT.data_lock) IT.data_lock = D.PyThread_allocate_lock();
  if (IT.data_lock) {
    IT.exiting = 0;
    IT.shutdown = 0;
    IT.pending_call = 0;
    static bool registered = false;
    if (!registered) {
      if (D.Py_AtExit(low_level_py_at_exit_func) == 0) registered = true;
      else DP(kLogCore, "Unable to set PyAtExit function\n");
    }
    if (registered) return 0;
  }
  IT.broken = 1;
  return 1;
}

static void cleanup_at_end_of_idle_thread_func(IdleThreadRecord *rec) {
  dprint_no_tstate(kLogCore, "Entering cleanup_at_end_of_idle_thread_func()\n");
  if (IT.pid != current_pid()) {
    dprint_no_tstate(kLogCore, "Failure in cleanup_at_end_of_idle_thread_func()\n");
    return;
  }
  // Once the interpreter is finalizing, it deletes every other thread state
  // itself: ours is no longer ours to touch.
  bool keep = IT.exiting || IT.shutdown || interpreter_finalizing();
  if (!keep) {
    // Deleting our own thread state needs the interpreter lock.
    if (rec->tstate) {
      D.PyEval_AcquireThread(rec->tstate);
      D.PyThreadState_Clear(rec->tstate);
      D.PyEval_ReleaseThread(rec->tstate);
      D.PyThreadState_Delete(rec->tstate);
    }
    D.PyThread_free_lock(rec->stop_lock);
    D.PyThread_free_lock(rec->acquiring_gil_lock);
  }
  free(rec);
  dprint_no_tstate(kLogCore, "Leaving cleanup_at_end_of_idle_thread_func()\n");
}

// Take the interpreter lock on the idle thread, with its own thread state or
// through the GIL-state API.
static int acquire_gil_on_idle_thread(IdleThreadRecord *rec, PyThreadState *ts, int *gilstate) {
  if ((!ts && !gilstate) || IT.pid != current_pid()) return 0;
  if (!lock_data()) return 0;
  if (IT.exiting || IT.shutdown || interpreter_finalizing()) {
    rec->stop = 1;
    unlock_data();
    return 0;
  }
  if (!D.PyThread_acquire_lock(rec->acquiring_gil_lock, 0)) {
    unlock_data();
    return 0;
  }
  unlock_data();
  if (ts) D.PyEval_AcquireThread(ts);
  else *gilstate = D.PyGILState_Ensure();
  D.PyThread_release_lock(rec->acquiring_gil_lock);
  return 1;
}

static int pending_call_callback(void *) {
  if (IT.pid != current_pid()) return 0;
  // The data lock is not held while the server's idle callback runs: that
  // callback may stop tracing or switch the idle thread off, which takes it.
  if (lock_data()) {
    IT.pending_call = 0;
    unlock_data();
  }
  if (gSelf.tracing) check_and_call_debughub_idle_callback();
  return 0;
}

// The idle thread's own thread state is made on the idle thread: a thread
// state belongs to the thread that makes it (its thread id is that thread's,
// and from 3.12 on the interpreter binds it to the thread that first runs it
// for the GIL-state calls).  Made by the starting thread, it carried that
// thread's id into the idle callback's record, and the starting thread then
// took the server mutex as its own while the idle callback held it.
static bool make_idle_thread_state(IdleThreadRecord *rec) {
  if (!lock_data()) return false;
  if (!IT.exiting && !IT.shutdown && !interpreter_finalizing() && IT.pid == current_pid())
    rec->tstate = D.PyThreadState_New(rec->interp);
  unlock_data();
  return rec->tstate != nullptr;
}

static void idle_thread_func(void *arg) {
  IdleThreadRecord *rec = static_cast<IdleThreadRecord *>(arg);
  on_idle_thread = true;
  dprint_no_tstate(kLogCore, "entering idle_thread_func())\n");
  if (!make_idle_thread_state(rec)) rec->stop = 1;
  while (!rec->stop) {
    // A period below one tick would make this loop spin: wait at least 0.1 s.
    double seconds = (double)(gSelf.idle_period / (uint64_t)get_ticks_per_second()) / 10.0;
    if (seconds < 0.1) seconds = 0.1;
    // A very long period (a server's "never") is waited for an hour at a
    // time: up to 3.10 the interpreter's timed lock aborts the process for a
    // wait beyond its limit (a period of about 10^11 seconds and more).
    if (seconds > kIdleLongestWaitSeconds) seconds = kIdleLongestWaitSeconds;
    long long usec = (long long)(seconds * 1000000.0);
    if (D.PyThread_acquire_lock_timed(rec->stop_lock, usec, 0) == 1) {
      rec->stop = 1;
      break;
    }
    if (IT.pid != current_pid()) {
      dprint_no_tstate(kLogCore, "failure in idle_thread_func())\n");
      break;
    }
    if (!lock_data()) break;
    if (IT.exiting || IT.shutdown || rec != IT.thread) {
      rec->stop = 1;
      unlock_data();
      break;
    }
    if (gSelf.tracing && !gSelf.idling && gSelf.mutex_thread_id == -1) {
      if (IT.pending_call) {
        bool overdue = gSelf.pending_call_time + 2 * (int64_t)gSelf.idle_period < get_ticks();
        unlock_data();
        if (overdue && gSelf.thread_table.numEntries > 1) {
          int gilstate;
          if (acquire_gil_on_idle_thread(rec, nullptr, &gilstate)) {
            if (gSelf.tracing) {
              check_and_call_debughub_idle_callback();
              remove_thread_data(D.PyThreadState_Get());
            }
            D.PyGILState_Release(gilstate);
          }
        }
      } else if (D.Py_AddPendingCall && D.Py_AddPendingCall(pending_call_callback, nullptr) == 0) {
        IT.pending_call = 1;
        gSelf.pending_call_time = get_ticks();
        unlock_data();
        // Taking and giving back the interpreter lock makes the interpreter
        // switch threads and run the pending call soon.
        if (acquire_gil_on_idle_thread(rec, rec->tstate, nullptr)) D.PyEval_ReleaseThread(rec->tstate);
      } else {
        unlock_data();
      }
    } else {
      unlock_data();
    }
  }
  cleanup_at_end_of_idle_thread_func(rec);
  dprint_no_tstate(kLogCore, "leaving idle_thread_func())\n");
  idle_live_add(-1);
}

static int start_idle_thread(void) {
  if (!IT.use || IT.thread) return 0;
  if (IT.pid != current_pid()) return -1;
  if (!lock_data()) return -1;
  IdleThreadRecord *rec = static_cast<IdleThreadRecord *>(calloc(1, sizeof(IdleThreadRecord)));
  int result = -1;
  if (rec) {
    rec->ident = -1;
    rec->interp = borrow_thread_state_interp(D.PyThreadState_Get());
    rec->stop_lock = D.PyThread_allocate_lock();
    rec->acquiring_gil_lock = D.PyThread_allocate_lock();
    if (rec->interp && rec->stop_lock && rec->acquiring_gil_lock && D.PyThread_acquire_lock(rec->stop_lock, 0)) {
      IT.thread = rec;
      idle_live_add(1);
      unsigned long ident = D.PyThread_start_new_thread(idle_thread_func, rec);
      if (ident != (unsigned long)-1) {
        rec->ident = (int64_t)ident;
        result = 0;
      } else {
        IT.thread = nullptr;
        idle_live_add(-1);
      }
    }
    if (result != 0) {
      if (rec->stop_lock) D.PyThread_free_lock(rec->stop_lock);
      if (rec->acquiring_gil_lock) D.PyThread_free_lock(rec->acquiring_gil_lock);
      free(rec);
    }
  }
  unlock_data();
  return result;
}

static void signal_idle_thread_stop(int wait) {
  IdleThreadRecord *rec = IT.thread;
  if (!rec) return;
  IT.thread = nullptr;
  D.PyThread_release_lock(rec->stop_lock);
  if (D.PyThread_acquire_lock(rec->acquiring_gil_lock, 0)) {
    D.PyThread_release_lock(rec->acquiring_gil_lock);
  } else if (wait) {
    PyThreadState *ts = D.PyEval_SaveThread();
    int got = D.PyThread_acquire_lock_timed(rec->acquiring_gil_lock, 100000, 0);
    D.PyEval_RestoreThread(ts);
    if (got == 1) D.PyThread_release_lock(rec->acquiring_gil_lock);
  }
}

static int stop_idle_thread(void) {
  if (!IT.use) return 0;
  if (IT.pid != current_pid()) return -1;
  // Never wait for the data lock with the interpreter lock held: the idle
  // thread may hold it while it waits for the interpreter lock.
  if (!acquire_thread_mutex(IT.data_lock, 1)) return -1;
  signal_idle_thread_stop(0);
  unlock_data();
  // Let the stopped thread finish with its thread state before going on: the
  // program may end right after tracing stops.
  wait_for_idle_threads(kIdleJoinMicroseconds);
  return 0;
}

// Without the idle thread, frames that cannot stop have their line events
// off only while no idle callback is wanted (a period of 0): a period given
// or taken away while tracing refreshes the frames, so that a loop already
// running brings the idle callback at its lines.
void tracer_set_idle_period(float seconds) {
  bool managed = trace_lines_managed();
  gSelf.idle_period = idle_period_ticks(seconds);
  if (gSelf.tracing && managed != trace_lines_managed() && schedule_f_trace_update() != 0) D.PyErr_Clear();
}

int tracer_set_use_idle_thread(uint16_t flag) {
  if (!xpy_at_least(3, 7) || IT.broken || !IT.data_lock) {
    if (IT.use) {
      stop_idle_thread();
      IT.use = 0;
    }
    return 0;
  }
  if (flag == IT.use) return 0;
  int r = 0;
  if (flag) {
    IT.use = flag;
    if (gSelf.tracing) {
      r = start_idle_thread();
      schedule_f_trace_update();
    }
  } else {
    r = stop_idle_thread();
    IT.use = 0;
    if (gSelf.tracing) schedule_f_trace_update();
  }
  if (r != 0) DP(kLogCore, "tracer_set_use_idle_thread() failed\n");
  return r;
}

void idle_thread_atexit_func(void) {
  DP(kLogCore, "Entering idle_thread_atexit_func()\n");
  if (IT.pid != current_pid()) {
    DP(kLogCore, "Failure in idle_thread_atexit_func()\n");
    return;
  }
  if (!IT.data_lock || !acquire_thread_mutex(IT.data_lock, 1)) return;
  IT.exiting = 1;
  signal_idle_thread_stop(1);
  unlock_data();
  wait_for_idle_threads(kIdleJoinMicroseconds);
  DP(kLogCore, "Leaving idle_thread_atexit_func()\n");
}

static void low_level_py_at_exit_func(void) {
  dprint_no_tstate(kLogCore, "Entering low_level_py_at_exit_func()\n");
  if (IT.pid != current_pid() || !IT.data_lock) {
    dprint_no_tstate(kLogCore, "Failure in low_level_py_at_exit_func()\n");
    return;
  }
  // The interpreter lock is held here; the idle thread never holds the
  // data lock while it waits for the interpreter lock.
  D.PyThread_acquire_lock(IT.data_lock, 1);
  IT.shutdown = 1;
  signal_idle_thread_stop(0);
  D.PyThread_release_lock(IT.data_lock);
  dprint_no_tstate(kLogCore, "Leaving low_level_py_at_exit_func()\n");
}

static int update_idle_thread_maybe_after_fork(void) {
  int32_t pid = current_pid();
  if (IT.pid == pid) return 0;
  IT.pid = pid;
  if (IT.broken) return 0;
  // The parent's idle thread may have held the data lock at the fork (it
  // takes it at every wake-up); it is not in the child to release it, and
  // the new idle thread below, like every later stop, would wait on it for
  // ever.  The child gets a lock of its own; the old one is left as it is.
  if (IT.data_lock) {
    void *fresh = D.PyThread_allocate_lock();
    if (fresh) {
      IT.data_lock = fresh;
    } else {
      // Free it in place: taken here when free, or held by a thread that is
      // gone; either way this thread may release it.
      D.PyThread_acquire_lock(IT.data_lock, 0);
      D.PyThread_release_lock(IT.data_lock);
    }
  }
  IdleThreadRecord *rec = IT.thread;
  IT.thread = nullptr;
  IT.pending_call = 0;
  // No idle thread survives a fork; the count's lock may have been held.
  pthread_mutex_t fresh_mu = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t fresh_cv = PTHREAD_COND_INITIALIZER;
  idle_live_mu = fresh_mu;
  idle_live_cv = fresh_cv;
  idle_live_count = 0;
  if (rec) {
    if (!IT.shutdown) {
      D.PyThread_free_lock(rec->stop_lock);
      D.PyThread_free_lock(rec->acquiring_gil_lock);
    }
    free(rec);
  }
  return gSelf.tracing ? start_idle_thread() : 0;
}

// ---- frame trace flags and installation -----------------------------------------------


// The thread state's trace function is this module's: the native one with
// its object, or trace_dispatch itself given to sys.settrace.
static bool tstate_has_our_trace_func(PyThreadState *ts) {
  PyObject *obj = borrow_thread_state_traceobj(ts);
  return obj && obj == gSelf.trace_dispatch_obj;
}

// The thread state's trace function is the native one (not trace_dispatch
// given to sys.settrace).
static bool tstate_runs_c_dispatch(PyThreadState *ts) {
  return tstate_has_our_trace_func(ts) && D.tstate_c_tracefunc_offset >= 0 &&
         xpy_field<Py_tracefunc>(ts, D.tstate_c_tracefunc_offset) == c_dispatch;
}

static void set_trace_func_in_tstate(PyThreadState *ts, int flag) {
  thread_data *td = get_other_thread_data(ts);
  if (!td) {
    D.PyErr_Clear();
    return;
  }
  if (td->trace_func_installed && !flag && !tstate_has_our_trace_func(ts)) {
    // The program has put its own trace function (or none) in place of
    // ours since: it is the program's to keep.
    td->trace_func_installed = 0;
  } else if (td->trace_func_installed && !flag) {
    if (set_thread_state_trace_cfunc(ts, nullptr, nullptr) == 0) td->trace_func_installed = 0;
    else DP(kLogCore, "Unable to set tracer in tstate %p, current tstate is %p\n", ts, D.PyThreadState_Get());
  } else if (!td->trace_func_installed && flag) {
    if (set_thread_state_trace_cfunc(ts, c_dispatch, gSelf.trace_dispatch_obj) == 0) {
      td->trace_func_installed = 1;
    } else {
      td->trace_func_installed = 0;
      DP(kLogCore, "Unable to set tracer in tstate %p, current tstate is %p\n", ts, D.PyThreadState_Get());
    }
  }
}

void install_trace_func_in_tstate(PyThreadState *ts) { set_trace_func_in_tstate(ts, 1); }

static void remove_tracer_from_thread(PyThreadState *ts) {
  if (thread_data *td = find_thread_data(ts)) {
    DP(kLogCore, "Setting thread_data->tracing to FALSE\n");
    td->tracing = 0;
  }
  PyObject *f = get_thread_state_frame(ts);
  bool lines = is_frame_trace_lines_supported();
  while (f) {
    if (is_frame(f) && gSelf.trace_dispatch_obj && borrow_frame_trace(f) == gSelf.trace_dispatch_obj) {
      DP(kLogCore, "\tremoving from thread state; frame = %p\n", f);
      set_frame_trace(f, nullptr);
    }
    // Frames whose line events were switched off get them back, so that a
    // tracer installed later sees their lines.
    if (lines && is_frame(f) && !borrow_frame_trace(f) && set_frame_trace_lines(f, 1) != 0) D.PyErr_Clear();
    PyObject *b = get_frame_back(f);
    xpy_decref(f);
    f = b;
  }
  D.PyErr_Clear();
}

// Set once a frame's line events were switched off; the frames of suspended
// generators and coroutines then need them back when tracing stops.
static bool gLinesSwitchedOff = false;

// Suspended generators and coroutines are on no thread's stack, so removing
// the tracer from the threads misses their frames: they would resume with
// our trace function and with line events off, and a tracer that the
// program installs later would never see their lines.  They are found among
// the collector's objects, once per stop of tracing that follows a switch.
static void release_suspended_frames(void) {
  if (!gLinesSwitchedOff || !is_frame_trace_lines_supported()) return;
  gLinesSwitchedOff = false;
  static const char *const kKinds[3][2] = {
      {"GeneratorType", "gi_frame"}, {"CoroutineType", "cr_frame"}, {"AsyncGeneratorType", "ag_frame"}};
  PyObject *kinds[3] = {nullptr, nullptr, nullptr};
  PyObject *types = D.PyImport_ImportModule("types");
  PyObject *gc = types ? D.PyImport_ImportModule("gc") : nullptr;
  PyObject *objects = gc ? D.PyObject_CallMethod(gc, "get_objects", nullptr) : nullptr;
  if (objects && xpy_type_check(objects, D.PyList_Type)) {
    for (int k = 0; k < 3; k++) {
      kinds[k] = D.PyObject_GetAttrString(types, kKinds[k][0]);
      if (!kinds[k]) D.PyErr_Clear();
    }
    Py_ssize_t n = D.PyList_Size(objects);
    for (Py_ssize_t i = 0; i < n; i++) {
      PyObject *o = D.PyList_GetItem(objects, i);
      if (!o) break;
      for (int k = 0; k < 3; k++) {
        if (!kinds[k] || xpy_type(o) != kinds[k]) continue;
        PyObject *f = D.PyObject_GetAttrString(o, kKinds[k][1]);
        if (f && is_frame(f)) {
          if (gSelf.trace_dispatch_obj && borrow_frame_trace(f) == gSelf.trace_dispatch_obj) set_frame_trace(f, nullptr);
          if (!borrow_frame_trace(f) && set_frame_trace_lines(f, 1) != 0) D.PyErr_Clear();
        }
        xpy_xdecref(f);
        D.PyErr_Clear();
        break;
      }
    }
  }
  if (D.PyErr_Occurred()) {
    DP_EXC(kLogInternalFailures, "Failure in release_suspended_frames()\n");
    D.PyErr_Clear();
  }
  for (PyObject *k : kinds) xpy_xdecref(k);
  xpy_xdecref(objects);
  xpy_xdecref(gc);
  xpy_xdecref(types);
}

int update_f_trace_in_frame(PyObject *frame, thread_data *td) {
  PyObject *value = nullptr;
  PyObject *marker = gSelf.trace_dispatch_obj;
  if (marker && (td->stop_frame == frame || td->stop_frame == None() || td->yielded_to == frame)) value = marker;
  if (!value) {
    int any = tracer_any_bps(frame);
    if (any < 0) return -1;
    if (any && marker) value = marker;
  }
  if (!value && marker && td->sub_language_hook) {
    int cat = __tracer_sub_language_get_frame_category(td, frame);
    if (cat == 0 || cat == 1) value = marker;
  }
  DP(kLogCore, "Setting f_trace in frame %p to %p -- %s\n", frame, value, get_dprintf_frame_str1(frame));
  set_frame_trace(frame, value);
  if (trace_lines_managed()) {
    bool other_owner = gSelf.mutex_thread_id != -1 && gSelf.mutex_thread_id != (int64_t)td->thread_id;
    bool on = value || other_owner || td->pending_exception;
    if (!on) gLinesSwitchedOff = true;
    if (set_frame_trace_lines(frame, on ? 1 : 0) != 0) D.PyErr_Clear();
  } else if (is_frame_trace_lines_supported()) {
    // Not managed (any more): the frame has its line events, as the
    // interpreter gives them.  A frame whose line events were switched off
    // while the idle thread was in use would otherwise never see a line
    // again, not even for a breakpoint set in it later.
    if (set_frame_trace_lines(frame, 1) != 0) D.PyErr_Clear();
  }
  return 0;
}

static int update_all_f_trace_in_stack(PyObject *frame, thread_data *td) {
  int result = 0;
  xpy_xincref(frame);
  while (frame) {
    if (is_frame(frame) && update_f_trace_in_frame(frame, td) != 0) result = 1;
    PyObject *b = get_frame_back(frame);
    xpy_decref(frame);
    frame = b;
  }
  D.PyErr_Clear();
  td->f_trace_refresh_pending = 0;
  uncount_f_trace_refresh(td);
  return result;
}

int update_all_f_trace_in_thread(PyThreadState *ts, thread_data *td) {
  PyObject *f = get_thread_state_frame(ts);
  int r = update_all_f_trace_in_stack(f, td);
  xpy_xdecref(f);
  return r;
}

void install_tracer_into_frames(PyThreadState *ts) {
  thread_data *td = get_other_thread_data(ts);
  if (!td) {
    D.PyErr_Clear();
    return;
  }
  set_field(td->curr_frame, None());
  set_field(td->bot_frame, None());
  xpy_clear(td->thread_name);
  PyObject *f = get_thread_state_frame(ts);
  while (f) {
    if (is_frame(f)) set_field(td->bot_frame, f);
    PyObject *b = get_frame_back(f);
    xpy_decref(f);
    f = b;
  }
  D.PyErr_Clear();
  DP(kLogCore, "install_tracer_into_frames(): thread_data->bot_frame = %p (Py_None is %p)\n", td->bot_frame, None());
  update_all_f_trace_in_thread(ts, td);
  td->tracing = 1;
}

PyObject *current_frames(void) {
  PyObject *sys = get_imported_module("sys");
  if (!sys) return nullptr;
  PyObject *r = D.PyObject_CallMethod(sys, "_current_frames", nullptr);
  xpy_decref(sys);
  return r;
}

int schedule_f_trace_update(void) {
  thread_data *me = get_current_thread_data();
  if (!me) return 1;
  bool done = false;
  PyObject *frames = current_frames();
  if (frames) {
    // bot_frame address -> record
    bool failed = false;
    CU_HashSearch s;
    Py_ssize_t pos = 0;
    PyObject *key, *frame;
    while (D.PyDict_Next(frames, &pos, &key, &frame)) {
      thread_data *owner = nullptr;
      PyObject *f = frame;
      xpy_incref(f);
      while (f && !owner) {
        for (CU_HashEntry *e = CU_FirstHashEntry(&gSelf.thread_table, &s); e; e = CU_NextHashEntry(&s)) {
          thread_data *td = static_cast<thread_data *>(e->value);
          if (td->bot_frame && td->bot_frame != None() && td->bot_frame == f) {
            owner = td;
            break;
          }
        }
        if (!owner) {
          PyObject *b = get_frame_back(f);
          xpy_decref(f);
          f = b;
        }
      }
      xpy_xdecref(f);
      if (owner && update_all_f_trace_in_stack(frame, owner) != 0) failed = true;
    }
    xpy_decref(frames);
    done = !failed;
  } else {
    DP_EXC(kLogInternalFailures, "Failure in sync_update_f_trace_in_all_threads()\n");
    D.PyErr_Clear();
  }
  if (done) return 0;
  int r = update_all_f_trace_in_thread(D.PyThreadState_Get(), me);
  CU_HashSearch s;
  for (CU_HashEntry *e = CU_FirstHashEntry(&gSelf.thread_table, &s); e; e = CU_NextHashEntry(&s)) {
    thread_data *td = static_cast<thread_data *>(e->value);
    if (td != me && !td->removed_from_table && !td->f_trace_refresh_counted) {
      td->f_trace_refresh_pending = 1;
      td->f_trace_refresh_counted = 1;
      gSelf.f_trace_refresh_count++;
    }
  }
  return r ? 1 : 0;
}

static void update_trace_lines_in_other_leaf_frames(void) {
  PyObject *frames = current_frames();
  if (!frames) {
    DP_EXC(kLogInternalFailures, "Failure in update_trace_lines_in_other_leaf_frames()\n");
    D.PyErr_Clear();
    return;
  }
  PyObject *mine = get_thread_state_frame(D.PyThreadState_Get());
  Py_ssize_t pos = 0;
  PyObject *key, *frame;
  while (D.PyDict_Next(frames, &pos, &key, &frame)) {
    if (frame == mine || !is_frame(frame)) continue;
    int on = gSelf.mutex_thread_id != -1 ? 1 : (borrow_frame_trace(frame) != nullptr);
    if (!on) gLinesSwitchedOff = true;
    if (set_frame_trace_lines(frame, on) != 0) {
      DP_EXC(kLogInternalFailures, "Failure in update_trace_lines_in_other_leaf_frames()\n");
      D.PyErr_Clear();
      break;
    }
  }
  xpy_xdecref(mine);
  xpy_decref(frames);
}

// ---- stop decisions ---------------------------------------------------------------------------

// True when the step's frame is a generator's or coroutine's that has ended:
// its generator is gone or has no frame any more.
static bool step_frame_closed(PyObject *frame) {
  if (!is_frame(frame)) return false;
  PyObject *gen = get_frame_generator(frame);
  if (!gen) {
    D.PyErr_Clear();
    return true;
  }
  const char *attr = nullptr;
  if (D.PyGen_Type && xpy_type_check(gen, D.PyGen_Type)) attr = "gi_frame";
  else if (D.PyCoro_Type && xpy_type_check(gen, D.PyCoro_Type)) attr = "cr_frame";
  else if (D.PyAsyncGen_Type && xpy_type_check(gen, D.PyAsyncGen_Type)) attr = "ag_frame";
  bool closed = false;
  if (attr) {
    PyObject *f = D.PyObject_GetAttrString(gen, attr);
    if (f) closed = f == None();
    else D.PyErr_Clear();
    xpy_xdecref(f);
  }
  xpy_decref(gen);
  return closed;
}

// The frame a stepped generator yields to gets the frame's line events
// (3.13 and later, see yielded_to); none for a frame at the thread's bottom
// edge.
static void set_yielded_to(thread_data *td, PyObject *frame) {
  PyObject *old = td->yielded_to;
  td->yielded_to = frame;  // the reference is handed over
  xpy_xdecref(old);
  if (frame) update_f_trace_in_frame(frame, td);
  D.PyErr_Clear();
}


int __tracer_stop_here(DispatchCtx *ctx, int code) {
  if (gSelf.import_cb_active) {
    DP(kLogCore, "Not stopping here because import callback is active\n");
    return 0;
  }
  if (!gSelf.tracing) {
    DP(kLogCore, "Not stopping here because no longer tracing\n");
    return 0;
  }
  thread_data *td = ctx->td;
  if (!td) {
    DP(kLogCore, "ERROR: UNEXPECTED thread_data == NULL (while still tracing)!\n");
    return 0;
  }
  PyObject *frame = ctx->frame;
  if (td->sub_language_hook) {
    if (__tracer_sub_language_stop_here(ctx, code)) {
      DP(kLogCore, "Stopping here for sub-language\n");
      return 1;
    }
    if (!dispatch_ctx_acquire_mutex(ctx)) return 0;
    if (__tracer_sub_language_in_impl(td, frame) != 0) return 0;
  }
  if (!td->stop_frame) {
    DP(kLogCore, "Not stopping here because stop_frame == NULL\n");
    return 0;
  }
  if (td->stop_frame == None()) {
    __tracer_break_here(code, td, frame, 1);
    DP(kLogCore, "Stopping here because stop_frame == None\n");
    return 1;
  }
  if (td->stop_frame == frame) {
    bool in_range = false;
    if (td->first_line != -1) {
      int line = get_frame_lineno(frame);
      in_range = line >= td->first_line && line <= td->last_line;
    }
    if (!in_range) {
      __tracer_break_here(code, td, frame, 1);
      DP(kLogCore, "Stopping here because stop_frame == current frame\n");
      return 1;
    }
  }
  if (td->yielded_to == frame && step_frame_closed(td->stop_frame)) {
    __tracer_break_here(code, td, frame, 1);
    DP(kLogCore, "Stopping here because the stop frame was closed after it yielded here\n");
    return 1;
  }
  if (!td->frame_only) return 0;
  if (!xpy_at_least(3, 11) && get_frame_suspended_generator(frame)) {
    td->frame_only = 0;
    return 0;
  }
  if (td->stop_frame == frame) return 0;
  if (td->bot_frame == frame) {
    __tracer_break_here(code, td, frame, 1);
    DP(kLogCore, "Stopping because bot_frame is found before the stop frame\n");
    return 1;
  }
  return 0;
}

PyObject *find_inner_frame(PyObject *tb) {
  if (!tb || tb == None()) return xpy_new_none();
  PyObject *last = tb;
  for (PyObject *n = borrow_traceback_next(tb); n; n = borrow_traceback_next(n)) last = n;
  PyObject *f = get_traceback_frame(last);
  return f ? f : xpy_new_none();
}

static int with_recursion_headroom(int extra, int (*fn)(void *), void *arg) {
  HeadroomLoan loan = lend_recursion_headroom(extra);
  int r = fn(arg);
  end_recursion_headroom(loan);
  return r;
}

struct ExcCall {
  PyObject *frame, *tuple;
};
static int call_exception_cb(void *p) {
  ExcCall *c = static_cast<ExcCall *>(p);
  PyObject *r = c->tuple ? do_two_arg_call(gSelf.exception_cb, c->frame, c->tuple)
                         : do_one_arg_call(gSelf.exception_cb, c->frame);
  if (!r) return -1;
  xpy_decref(r);
  return 0;
}

static int __tracer_report_exception(DispatchCtx *ctx, PyObject *frame, PyObject *tuple) {
  PyObject *tb = (tuple && D.PyTuple_Size(tuple) > 2) ? D.PyTuple_GetItem(tuple, 2) : None();
  PyObject *inner;
  if (!tb || tb == None()) {
    xpy_incref(frame);
    inner = frame;
  } else {
    inner = find_inner_frame(tb);
  }
  if (!inner || inner == None()) {
    xpy_xdecref(inner);
    return 0;
  }
  thread_data *td = ctx->td;
  std::string file;
  bool have_file = false;
  long long line = -1;
  int cat = __tracer_sub_language_get_frame_category(td, inner);
  if (cat == 1) {
    PyObject *et, *ev, *etb;
    D.PyErr_Fetch(&et, &ev, &etb);
    PyObject *stop = D.PyObject_CallMethod(td->sub_language_hook, "_StopHere", "Oii", inner, -1, -1);
    int truth = stop ? D.PyObject_IsTrue(stop) : -1;
    xpy_xdecref(stop);
    if (truth < 0) DP(kLogCore, "Exception from _StopHere in __tracer_sub_language_get_frame_category\n");
    if (truth <= 0) {
      D.PyErr_Clear();
      D.PyErr_Restore(et, ev, etb);
      xpy_decref(inner);
      return 0;
    }
    PyObject *tr = D.PyObject_CallMethod(td->sub_language_hook, "_TranslateFrame", "Oi", inner, 1);
    if (tr && xpy_type_check(tr, D.PyTuple_Type) && D.PyTuple_Size(tr) >= 2) {
      PyObject *f = D.PyTuple_GetItem(tr, 0);
      const char *ft = is_string_object(f) ? _pystring_to_c_string(f) : nullptr;
      if (ft) {
        file = ft;
        have_file = true;
        line = int_as_long_long(D.PyTuple_GetItem(tr, 1));
      }
    } else {
      DP(kLogCore, "Exception from _TranslateFrame in __tracer_sub_language_get_frame_category\n");
    }
    xpy_xdecref(tr);
    D.PyErr_Clear();
    D.PyErr_Restore(et, ev, etb);
  } else if (cat == 0) {
    xpy_decref(inner);
    return 0;
  } else {
    PyObject *type = tuple ? D.PyTuple_GetItem(tuple, 0) : nullptr;
    if (!td->frame_only && type && D.PyErr_GivenExceptionMatches(type, D.PyExc_StopIteration)) {
      xpy_decref(inner);
      return 0;
    }
  }
  if (!have_file) {
    PyObject *path = __tracer_get_full_path(inner);
    const char *text = path ? _pystring_to_c_string(path) : nullptr;
    if (text) file = text;
    xpy_xdecref(path);
    D.PyErr_Clear();
    if (!tb || tb == None()) {
      line = get_frame_lineno(inner);
    } else {
      PyObject *last = tb;
      for (PyObject *n = borrow_traceback_next(tb); n; n = borrow_traceback_next(n)) last = n;
      PyObject *l = D.PyObject_GetAttrString(last, "tb_lineno");
      if (!l) {
        D.PyErr_Clear();
        xpy_decref(inner);
        return -1;
      }
      line = int_as_long_long(l);
      xpy_decref(l);
      D.PyErr_Clear();
    }
  }
  int inner_line = get_frame_lineno(inner);
  xpy_decref(inner);
  PyObject *line_obj = new_int(line);
  bool filtered = line_obj && __tracer_exc_filtered(file.c_str(), line_obj);
  xpy_xdecref(line_obj);
  if (filtered || __tracer_exc_filtered_hack(file.c_str(), inner_line)) return 0;
  ExcCall c = {frame, tuple};
  return with_recursion_headroom(100, call_exception_cb, &c);
}

static int __tracer_exception_leaves_bottom(DispatchCtx *ctx, int32_t *out) {
  if (!is_frame(ctx->frame)) return 0;
  int r = (gSelf.exception_mode == 4 || gSelf.exception_mode == 5) ? parent_frame_prints_exc(ctx->frame) : 0;
  // An exception in the bottom frame is remembered at its exception event
  // and reported as the frame exits through it, unless the event settled it.
  // Without a block stack (3.11 on) the event cannot tell whether the frame
  // handles the exception; with one, an active try or with block cannot
  // tell either (the event's own test takes only a frame without one).
  if (ctx->frame == ctx->td->bot_frame) {
    r = 1;
    if (out) *out = 1;
  }
  return r;
}

// Exception remembered per frame until the frame is left.  The dictionary
// holds the frame itself; entries whose frame nobody else holds any more
// (apart from the remembered traceback) are dropped as new ones come.
static int gc_exc_info_for_frame(void) {
  PyObject *dict = gSelf.frame_exc_info;
  if (!dict) return 0;
  PyObject *dead[100];
  int n = 0;
  Py_ssize_t pos = 0;
  PyObject *frame, *info;
  while (n < 100 && D.PyDict_Next(dict, &pos, &frame, &info)) {
    Py_ssize_t refs = xpy_refcnt(frame);
    if (refs > 1 && xpy_type_check_exact(info, D.PyTuple_Type) && D.PyTuple_Size(info) > 2) {
      PyObject *tb = D.PyTuple_GetItem(info, 2);
      int seen = 0;
      for (int i = 0; tb && xpy_type_check(tb, D.PyTraceBack_Type) && i < 1001; ++i) {
        PyObject *f = get_traceback_frame(tb);
        for (PyObject *g = f; g;) {
          if (g == frame) ++seen;
          PyObject *b = get_frame_back(g);
          xpy_decref(g);
          g = b;
        }
        tb = borrow_traceback_next(tb);
      }
      D.PyErr_Clear();
      refs -= seen;
    }
    if (refs <= 1) dead[n++] = frame;
  }
  int r = 0;
  for (int i = 0; i < n; ++i) {
    if (D.PyDict_DelItem(dict, dead[i]) != 0) {
      DP(kLogExceptions, "PyDict_DelItem failed in gc_exc_info_for_frame()");
      D.PyErr_Clear();
      r = -1;
    }
  }
  return r;
}

static int set_frame_exc_info(PyObject *frame, PyObject *info) {
  if (gSelf.frame_exc_info) {
    if (gc_exc_info_for_frame() != 0) DP(kLogExceptions, "  set_frame_exc_info cleared exception");
    D.PyErr_Clear();
  } else if (!(gSelf.frame_exc_info = D.PyDict_New())) {
    return -1;
  }
  return D.PyDict_SetItem(gSelf.frame_exc_info, frame, info);
}

static PyObject *find_frame_exc_info(PyObject *frame) {
  if (!gSelf.frame_exc_info) return nullptr;
  return D.PyDict_GetItem(gSelf.frame_exc_info, frame);
}

static int forget_frame_exc_info(PyObject *frame) {
  if (!gSelf.frame_exc_info) return 0;
  PyObject *et, *ev, *etb;
  D.PyErr_Fetch(&et, &ev, &etb);
  if (D.PyDict_GetItem(gSelf.frame_exc_info, frame) && D.PyDict_DelItem(gSelf.frame_exc_info, frame) != 0)
    D.PyErr_Clear();
  gc_exc_info_for_frame();
  D.PyErr_Clear();
  if (D.PyDict_Size(gSelf.frame_exc_info) == 0) xpy_clear(gSelf.frame_exc_info);
  D.PyErr_Restore(et, ev, etb);
  return 0;
}

static bool type_matches(PyObject *type, PyObject *tuple) {
  return tuple && type && D.PyErr_GivenExceptionMatches(type, tuple);
}

// ---- server calls -----------------------------------------------------------------------------

PyObject *call_get_checksum_cb(const char *filename) {
  if (!gSelf.checksums_enabled || !gSelf.get_checksum_cb || gSelf.get_checksum_cb == None()) return xpy_new_none();
  DP(kLogBreakpoints, "Getting checksum for %s\n", dp_printable(filename));
  thread_data *td = get_current_thread_data();
  if (!td) {
    D.PyErr_Clear();
    return xpy_new_none();
  }
  bool release = false;
  if (td->dispatch_ctx) {
    if (!dispatch_ctx_acquire_mutex(td->dispatch_ctx)) return xpy_new_none();
  } else {
    if (!acquire_debughub_mutex(td)) return xpy_new_none();
    release = true;
  }
  PyObject *name = new_str_from_utf8(filename);
  PyObject *r = name ? do_one_arg_call(gSelf.get_checksum_cb, name) : nullptr;
  xpy_xdecref(name);
  if (release) release_debughub_mutex(td);
  if (!r) {
    DP_EXC(kLogInternalFailures, "Failure: get_file_checksum()\n");
    D.PyErr_Clear();
    return xpy_new_none();
  }
  return r;
}

PyObject *code_name_of(PyObject *frame) {
  PyObject *n = get_frame_code_name(frame);
  if (!n) D.PyErr_Clear();
  return n;
}

bool name_is(PyObject *name, const char *text) {
  if (!name || !is_string_object(name)) return false;
  const char *s = _pystring_to_c_string(name);
  return s && strcmp(s, text) == 0;
}

// Name of a thread's main function: Class.method when the code belongs to a
// class of the frame's module, else the code name.
static PyObject *get_thread_name_for(PyObject *frame) {
  PyObject *name = code_name_of(frame);
  PyObject *globals = get_frame_globals(frame);
  PyObject *code = get_frame_code(frame);
  if (name && globals && code && xpy_type_check(globals, D.PyDict_Type)) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    PyObject *found = nullptr;
    while (!found && D.PyDict_Next(globals, &pos, &k, &v)) {
      if (!xpy_type_check(v, D.PyType_Type) && !(D.PyClass_Type && xpy_type_check(v, D.PyClass_Type))) continue;
      PyObject *dict = D.PyObject_GetAttrString(v, "__dict__");
      if (!dict) {
        D.PyErr_Clear();
        continue;
      }
      PyObject *values = D.PyObject_CallMethod(dict, "values", nullptr);
      PyObject *it = values ? D.PyObject_CallMethod(values, "__iter__", nullptr) : nullptr;
      for (PyObject *item; it && !found && (item = D.PyIter_Next(it));) {
        if (xpy_type_check(item, D.PyFunction_Type)) {
          PyObject *fc = D.PyObject_GetAttrString(item, xpy_is_py2() ? "func_code" : "__code__");
          if (fc == code) found = v;
          xpy_xdecref(fc);
        }
        xpy_decref(item);
      }
      D.PyErr_Clear();
      xpy_xdecref(it);
      xpy_xdecref(values);
      xpy_decref(dict);
    }
    if (found) {
      PyObject *cls = D.PyObject_GetAttrString(found, "__name__");
      if (cls && is_string_object(cls)) {
        std::string joined = std::string(_pystring_to_c_string(cls)) + "." + _pystring_to_c_string(name);
        PyObject *n = new_str_from_utf8(joined.c_str());
        if (n) {
          xpy_decref(name);
          name = n;
        }
      }
      xpy_xdecref(cls);
      D.PyErr_Clear();
    }
  }
  xpy_xdecref(globals);
  xpy_xdecref(code);
  return name;
}

static void name_thread(thread_data *td, PyObject *frame) {
  PyObject *parent = get_frame_back(frame);
  if (!parent || !is_frame(parent)) {
    xpy_xdecref(parent);
    D.PyErr_Clear();
    return;
  }
  PyObject *grand = get_frame_back(parent);
  PyObject *pname = code_name_of(parent);
  PyObject *gname = grand ? code_name_of(grand) : nullptr;
  PyObject *name = nullptr;
  if (name_is(pname, "run") && name_is(gname, xpy_is_py2() ? "__bootstrap_inner" : "_bootstrap_inner")) {
    PyObject *file = get_frame_filename(parent);
    const char *f = (file && is_string_object(file)) ? _pystring_to_c_string(file) : nullptr;
    std::string path = f ? f : "";
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back(0);
    prune_py_c_or_o(buf.data());
    path = buf.data();
    bool in_threading = path.size() >= 12 && path.compare(path.size() - 12, 12, "threading.py") == 0;
    name = get_thread_name_for(in_threading ? frame : parent);
    xpy_xdecref(file);
  } else {
    int count = 1;
    PyObject *outer = frame;
    xpy_incref(outer);
    PyObject *f = parent;
    xpy_incref(f);
    while (f) {
      if (is_internal_frame(f) != 1) {
        count++;
        set_field(outer, f);
      }
      PyObject *b = get_frame_back(f);
      xpy_decref(f);
      f = b;
    }
    if (count > 4) {
      PyObject *oname = code_name_of(outer);
      if (oname && !name_is(oname, "_bootstrap") && !name_is(oname, "__bootstrap")) name = oname;
      else xpy_xdecref(oname);
    }
    xpy_decref(outer);
  }
  D.PyErr_Clear();
  if (name) {
    DP(kLogCore, "SET THREAD NAME %s\n", dp_printable_obj(name));
    set_field(td->thread_name, name);
    xpy_decref(name);
  }
  xpy_xdecref(pname);
  xpy_xdecref(gname);
  xpy_xdecref(grand);
  xpy_decref(parent);
}

// ---- module reload detection -------------------------------------------------------------------

bool is_module_toplevel_frame(PyObject *frame) {
  PyObject *globals = get_frame_globals(frame);
  PyObject *locals = globals ? get_frame_locals(frame) : nullptr;
  bool r = globals && locals && globals == locals;
  xpy_xdecref(globals);
  xpy_xdecref(locals);
  D.PyErr_Clear();
  return r;
}

static bool is_special_filename(const char *name) {
  return name && strlen(name) > 24 && strncmp(name, "x-vornide-python-shell://", 25) == 0;
}

// 1 when the list holds an item equal to the object, 0 when not, -1 on failure.
static int listed_in(PyObject *list, PyObject *o) {
  Py_ssize_t n = D.PyList_Size(list);
  for (Py_ssize_t i = n - 1; i >= 0; --i) {
    PyObject *item = D.PyList_GetItem(list, i);
    if (!item) return -1;
    int eq = item == o ? 1 : D.PyObject_RichCompareBool(item, o, 2 /* Py_EQ */);
    if (eq != 0) return eq;
  }
  return n < 0 ? -1 : 0;
}

static int __tracer_detect_module_reloads(PyObject *frame) {
  if (!is_frame(frame)) return 0;
  PyObject *code = get_frame_code(frame);
  if (!code) return -1;
  const char *path = lookup_co_pathname(code);
  if (!path) {
    if (D.PyErr_Occurred()) {
      DP(kLogCore, "Exception occurred in __tracer_detect_module_reloads\n");
      xpy_decref(code);
      return -1;
    }
    std::string ignored;
    resolve_full_path_for_frame(frame, ignored, true);
    path = lookup_co_pathname(code);
  }
  DP(kLogCore, "MODULE RELOAD DETECTION: %s\n", dp_printable(path));
  PyObject *name = get_code_name(code);
  xpy_decref(code);
  int result = 0;
  if (!path) {
    if (D.PyErr_Occurred()) result = -1;
    else if (name_is(name, "<module>")) DP(kLogCore, "NULL FILE NAME\n");
  } else if (!name_is(name, "<module>") && !name_is(name, "?")) {
    DP(kLogCore, "NON-BLANK/UNKNOWN CODE NAME: %s\n", dp_printable_obj(name));
  } else if (path[0] == 0 || is_pseudo_filename(path)) {
    DP(kLogCore, "PSEUDO FILE NAME\n");
  } else if (is_special_filename(path)) {
    DP(kLogCore, "SPECIAL FILE NAME\n");
  } else if (gSelf.new_imports) {
    // A file run again before the server took the list is listed once: the
    // list says which files ran since then, and a program that runs one
    // file over and over (exec of its code, a reload loop) between two of
    // the server's calls would otherwise grow it by an entry each time.
    PyObject *p = new_str_from_utf8(path);
    int listed = p ? listed_in(gSelf.new_imports, p) : -1;
    if (listed == 1) DP(kLogCore, "ALREADY IN MODULE LIST\n");
    else if (listed == 0 && D.PyList_Append(gSelf.new_imports, p) == 0) DP(kLogCore, "ADDED TO MODULE LIST\n");
    else result = -1;
    xpy_xdecref(p);
  }
  xpy_xdecref(name);
  return result;
}

// ---- dispatch ---------------------------------------------------------------------------------------

// Code names that the exception policy looks at (ignored top-level
// exceptions): their code never takes the quick paths.
static bool is_special_code_name(PyObject *name) {
  return name_is(name, "<frozen zipimport>") || name_is(name, "path_hook_for_FileFinder") ||
         name_is(name, "execusercustomize");
}

static void stop_tracing_thread(DispatchCtx *ctx, const char *why) {
  DP(kLogCore, "%s", why);
  ctx->stop_tracing_thread = 1;
}

static int call_frame_cb(PyObject *cb, PyObject *frame, PyObject *arg2, bool two) {
  PyObject *r = two ? do_two_arg_call(cb, frame, arg2) : do_one_arg_call(cb, frame);
  if (!r) return -1;
  xpy_decref(r);
  return 0;
}

static void dispatch_line(DispatchCtx *ctx) {
  if (!gSelf.tracing) return stop_tracing_thread(ctx, "TRACER LINE STOPPED TRACER\n");
  PyObject *frame = ctx->frame;
  if (!is_frame(frame)) return;
  PyObject *et, *ev, *etb;
  D.PyErr_Fetch(&et, &ev, &etb);
  DP(kLogCore, "in dispatch_line: lineno=%d\n", get_frame_lineno(frame));
  bool stop = __tracer_stop_here(ctx, 1);
  if (!stop && tracer_maybe_break_here_without_mutex(ctx->td, frame) && dispatch_ctx_acquire_mutex(ctx) &&
      __tracer_break_here(1, ctx->td, frame, 1)) {
    DP(kLogCore, "Stopping here for breakpoint\n");
    stop = true;
  }
  if (stop && dispatch_ctx_acquire_mutex(ctx)) {
    if (call_frame_cb(gSelf.line_cb, frame, nullptr, false) != 0) {
      D.PyErr_Clear();
      D.PyErr_Restore(et, ev, etb);
      stop_tracing_thread(ctx, "TRACER LINE STOPPED TRACER\n");
      D.PyErr_Clear();
      return;
    }
  }
  D.PyErr_Restore(et, ev, etb);
}

static void dispatch_call(DispatchCtx *ctx) {
  PyObject *frame = ctx->frame;
  if (!gSelf.tracing) return stop_tracing_thread(ctx, "TRACER CALL STOPPED TRACER\n");
  if (!is_frame(frame)) return;
  PyObject *code = get_frame_code(frame);
  if (!code) {
    D.PyErr_Clear();
    return stop_tracing_thread(ctx, "TRACER CALL STOPPED TRACER\n");
  }
  thread_data *td = ctx->td;
  uint64_t generation = gVerdictGeneration;
  if (!td->thread_name && is_internal_frame(frame) == 0) name_thread(td, frame);
  bool failed = false;
  // Only module code ("<module>", "?" on 2.x) can run with its globals as
  // locals; asking other frames for their locals would build a dictionary
  // at every call.
  PyObject *co_name = borrow_code_name(code);
  bool module_code = name_is(co_name, "<module>") || name_is(co_name, "?");
  if (module_code && is_module_toplevel_frame(frame)) {
    if (__tracer_detect_module_reloads(frame) != 0) {
      DP(kLogCore, "Exiting dispatch_call on error in __tracer_top_level_call\n");
      failed = true;
    }
  } else if (!lookup_co_pathname(code)) {
    // Make sure the code object has a pathname.
    std::string ignored;
    resolve_full_path_for_frame(frame, ignored);
  }
  if (failed || D.PyErr_Occurred()) {
    xpy_decref(code);
    DP_EXC(kLogInternalFailures, "Failure: dispatch_call_without_mutex()\n");
    DP(kLogCore, "PROPAGATING EXCEPTION INTO USER CODE\n");
    ctx->error = 1;
    return;
  }
  if (td->bot_frame == None()) {
    DP(kLogCore, "********************** SET BOT FRAME = %p\n", frame);
    set_field(td->bot_frame, frame);
  }
  if (gSubLanguageHooksRegistered) {
    sub_language_call_event(ctx);
    if (td->sub_language_hook && gSelf.tracing && __tracer_sub_language_stop_here(ctx, 0) &&
        dispatch_ctx_acquire_mutex(ctx) && call_frame_cb(gSelf.line_cb, frame, nullptr, false) != 0) {
      D.PyErr_Clear();
      DP(kLogCore, "Failure: dispatch_call_without_mutex()\n");
      return stop_tracing_thread(ctx, "TRACER CALL STOPPED TRACER\n");
    }
  }
  if (borrow_thread_state_traceobj(D.PyThreadState_Get()) == gSelf.trace_dispatch_obj &&
      update_f_trace_in_frame(frame, td) != 0) {
    xpy_decref(code);
    D.PyErr_Clear();
    DP(kLogCore, "Failure: dispatch_call_without_mutex()\n");
    return stop_tracing_thread(ctx, "TRACER CALL STOPPED TRACER\n");
  }
  // Remember code that cannot stop, for the quick paths of later events.
  if (!module_code && !is_special_code_name(co_name) && lookup_co_pathname(code) && tracer_any_bps(frame) == 0)
    mark_code_quiet(code, generation);
  D.PyErr_Clear();
  xpy_decref(code);
}

static void bottom_frame_exit(DispatchCtx *ctx, bool on_exception) {
  thread_data *td = ctx->td;
  set_field(td->bot_frame, None());
  if (gSelf.autoquit && !gSelf.top_level_exception_ignored) {
    DP(kLogCore, on_exception ? "QUIT_CB 1\n" : "QUIT_CB 2\n");
    if (dispatch_ctx_acquire_mutex(ctx)) {
      PyObject *r = D.PyObject_CallObject(gSelf.quit_cb, nullptr);
      if (r) xpy_decref(r);
      else D.PyErr_Clear();
    }
  }
  if (!on_exception) gSelf.top_level_exception_ignored = 0;
  td->debug_policy = -1;
}

static void return_failure(DispatchCtx *ctx) {
  forget_frame_exc_info(ctx->frame);
  D.PyErr_Clear();
  xpy_clear(ctx->td->marker_frame);
  xpy_clear(ctx->td->sub_language_hook);
  stop_tracing_thread(ctx, "TRACER RETURN STOPPED TRACER\n");
}

// 3.12 reports a frame that exits through an exception as a return of None.
// Such a frame's last instruction is not a return or a yield.
static bool frame_exits_through_exception_312(PyObject *frame) {
  static int ops[3] = {-1, -1, -1};
  if (ops[0] == -1) {
    PyObject *opcode = D.PyImport_ImportModule("opcode");
    PyObject *opmap = opcode ? D.PyObject_GetAttrString(opcode, "opmap") : nullptr;
    const char *names[3] = {"RETURN_VALUE", "RETURN_CONST", "YIELD_VALUE"};
    for (int i = 0; opmap && i < 3; ++i) {
      PyObject *v = D.PyDict_GetItemString(opmap, names[i]);
      ops[i] = v ? (int)int_as_long_long(v) : -2;
    }
    xpy_xdecref(opmap);
    xpy_xdecref(opcode);
    D.PyErr_Clear();
    if (ops[0] == -1) return false;
  }
  PyObject *lasti = D.PyObject_GetAttrString(frame, "f_lasti");
  PyObject *code = lasti ? get_frame_code(frame) : nullptr;
  PyObject *bytes = code ? D.PyObject_GetAttrString(code, "co_code") : nullptr;
  bool unwinding = false;
  if (bytes) {
    long long at = int_as_long_long(lasti);
    Py_ssize_t n = D.PyBytes_Size(bytes);
    const unsigned char *b = reinterpret_cast<const unsigned char *>(D.PyBytes_AsString(bytes));
    if (b && at >= 0 && at < n) {
      int op = b[at];
      unwinding = op != ops[0] && op != ops[1] && op != ops[2];
    }
  }
  xpy_xdecref(bytes);
  xpy_xdecref(code);
  xpy_xdecref(lasti);
  D.PyErr_Clear();
  return unwinding;
}

static void dispatch_return(DispatchCtx *ctx) {
  PyObject *frame = ctx->frame;
  thread_data *td = ctx->td;
  DP(kLogCore, "entering dispatch_return; frame = %s\n", get_dprintf_frame_str1(frame));
  if (!gSelf.tracing) return stop_tracing_thread(ctx, "TRACER RETURN STOPPED TRACER\n");
  if (!is_frame(frame)) return;
  bool bottom_exited = false;
  if (ctx->arg == None() && D.version_major == 3 && D.version_minor == 12 &&
      frame_exits_through_exception_312(frame))
    ctx->arg = nullptr;
  if (!ctx->arg) {
    // The frame exits through an exception.
    if (gSelf.top_level_exception_ignored) return;
    PyObject *remembered = find_frame_exc_info(frame);
    if (__tracer_exception_leaves_bottom(ctx, &td->exiting_on_exception)) {
      if (remembered == None()) {
        // settled at its exception event
        if (frame == td->bot_frame) bottom_frame_exit(ctx, true), bottom_exited = true;
      } else if (dispatch_ctx_acquire_mutex(ctx)) {
        PyObject *tuple = remembered;
        if (tuple) xpy_incref(tuple);
        else {
          PyObject *sys = get_imported_module("sys");
          tuple = sys ? D.PyObject_CallMethod(sys, "exc_info", nullptr) : nullptr;
          xpy_xdecref(sys);
        }
        if (!tuple) return return_failure(ctx);
        int r = __tracer_report_exception(ctx, frame, tuple);
        xpy_decref(tuple);
        if (frame == td->bot_frame) bottom_frame_exit(ctx, true), bottom_exited = true;
        if (r != 0) return return_failure(ctx);
      }
    } else if (frame == td->bot_frame) {
      bottom_frame_exit(ctx, true);
      bottom_exited = true;
    }
    if (!borrow_frame_trace(frame) && !gSelf.tracing) return;
  }
  bool stop = false;
  int category = td->sub_language_hook ? __tracer_sub_language_get_frame_category(td, frame) : -1;
  if (category == 0 || category == 1) {
    stop = __tracer_stop_here(ctx, 2);
  } else if (frame == td->return_frame) {
    if (get_frame_suspended_generator(frame)) {
      td->frame_only = 0;  // a generator yielding: the step goes on
      if (xpy_at_least(3, 13)) set_yielded_to(td, get_frame_back(frame));
    } else {
      DP(kLogCore, "Stopping here because frame is return_frame\n");
      stop = true;
    }
  } else if (__tracer_stop_here(ctx, 2)) {
    DP(kLogCore, "Stopping here on other stopping point\n");
    stop = true;
  } else if (frame == td->yielded_to) {
    // returns before the step's generator ended: it may end as this frame
    // lets go of it, so its caller takes the watch
    set_yielded_to(td, get_frame_back(frame));
  }
  if (stop) {
    if (dispatch_ctx_acquire_mutex(ctx) &&
        call_frame_cb(gSelf.return_cb, frame, ctx->arg ? ctx->arg : None(), true) != 0)
      return return_failure(ctx);
  } else if (frame == td->bot_frame && !bottom_exited) {
    bottom_frame_exit(ctx, false);
    if (!borrow_frame_trace(frame) && !gSelf.tracing) return;
  }
  if (forget_frame_exc_info(frame) != 0) return return_failure(ctx);
  if (td->marker_frame == frame) {
    xpy_clear(td->marker_frame);
    xpy_clear(td->sub_language_hook);
  }
}

static int ignored_top_level_exception(PyObject *frame) {
  DP(kLogExceptions, "entering ignored_top_level_exception()\n");
  PyObject *name = code_name_of(frame);
  int r = 0;
  if (is_outermost_frame(frame) && name_is(name, "<frozen zipimport>")) {
    DP(kLogExceptions, "  NOT STOPPING - single frame with <frozen zipimport>\n");
    r = 1;
  } else if ((is_outermost_frame(frame) && name_is(name, "path_hook_for_FileFinder")) ||
             name_is(name, "execusercustomize")) {
    DP(kLogExceptions, "  NOT STOPPING - single frame in path_hook_for_FileFinder\n");
    r = 1;
  }
  xpy_xdecref(name);
  return r;
}

static void dispatch_exception(DispatchCtx *ctx) {
  if (!dispatch_ctx_acquire_mutex(ctx)) return;
  DP(kLogCore, "---EXCEPTION---\n");
  if (!gSelf.tracing) return stop_tracing_thread(ctx, "TRACER EXC STOPPED TRACER\n");
  PyObject *frame = ctx->frame, *arg = ctx->arg;
  thread_data *td = ctx->td;
  if (!is_frame(frame) || !arg || !xpy_type_check(arg, D.PyTuple_Type) || D.PyTuple_Size(arg) < 1) {
    DP(kLogCore, "  exit 0\n");
    return;
  }
  gSelf.top_level_exception_ignored = ignored_top_level_exception(frame);
  PyObject *type = D.PyTuple_GetItem(arg, 0);
  bool report, never = false;
  if (__tracer_stop_here(ctx, -1)) {
    report = true;
  } else {
    DP(kLogExceptions, "entering stop_at_exception_no_filters()\n");
    if (gSelf.top_level_exception_ignored) {
      return;
    } else if (gSelf.exception_mode == 1) {
      report = true;
    } else if (type_matches(type, gSelf.never_stop_excepts)) {
      DP(kLogExceptions, "  never stop\n");
      report = false;
      never = true;
    } else if (frame == td->bot_frame && get_frame_iblock(frame) == 0) {
      DP(kLogExceptions, "  leaving bottom frame\n");
      td->exiting_on_exception = 1;
      report = true;
    } else if (type_matches(type, gSelf.always_stop_excepts)) {
      DP(kLogExceptions, "  always stop\n");
      report = true;
    } else if ((gSelf.exception_mode == 4 || gSelf.exception_mode == 5) && frame_prints_exc(frame)) {
      DP(kLogExceptions, "  frame prints\n");
      report = true;
    } else {
      report = false;
    }
  }
  if (report) {
    DP(kLogCore, "  dispatched=TRUE\n");
    if (__tracer_report_exception(ctx, frame, arg) != 0) {
      D.PyErr_Clear();
      DP(kLogCore, "  failure\n");
      return stop_tracing_thread(ctx, "TRACER EXC STOPPED TRACER\n");
    }
  }
  if (!gSelf.top_level_exception_ignored && __tracer_exception_leaves_bottom(ctx, nullptr)) {
    // An exception settled here, reported at this event or one never to
    // stop at, is remembered as None: the frame's exit through it is not
    // reported (again).
    if (set_frame_exc_info(frame, report || never ? None() : arg) != 0) {
      D.PyErr_Clear();
      DP(kLogCore, "  set_frame_exc_info failed\n");
    }
  }
}

// ---- quick paths ----------------------------------------------------------------------------------
// Call, return and exception events that cannot lead to a stop, a server
// call or a change of state are settled here, without the full event's
// bookkeeping: no lookup of the thread's record in the table, no code-object
// lookup beyond its quiet verdict, no Python call and no allocation.  Each
// test below mirrors a decision of the full path, which handles every event
// that fails one of them.

// The frame's own f_trace, read in place (the interpreter hands real frames).
static inline PyObject *quick_frame_trace(PyObject *frame) {
  int64_t off = D.frame_object_f_trace_offset;
  if (off < 0) return borrow_frame_trace(frame);
  PyObject *t = xpy_field<PyObject *>(frame, off);
  return t == D._Py_NoneStruct ? nullptr : t;
}

// The calling thread's record when no full event is needed for the thread as
// such: tracing on, this process, no pending exception, nobody owns the
// server mutex, no deferred refresh, the thread debugged by policy and
// already named, its bottom frame known, no sub-language hook.
static inline thread_data *quick_thread_record(PyThreadState *ts) {
  if (!gSelf.tracing || gSelf.pending_exception_count != 0 || gSelf.mutex_thread_id != -1 ||
      gSelf.f_trace_refresh_count != 0 || gSubLanguageHooksRegistered || ts != gLastTstate)
    return nullptr;
  thread_data *td = gLastRecord;
  if (td->tstate != ts || !td->tracing || td->dispatch_ctx || td->sub_language_hook || !td->thread_name ||
      td->bot_frame == None() || current_pid() != gSelf.traced_pid)
    return nullptr;
  if (gSelf.debug_thread_cb && gSelf.debug_thread_cb != None() && td->debug_policy != 1) return nullptr;
  return td;
}

// No step can stop in this frame: running freely, or a step whose frame is
// another one and that does not stop in frames it reaches.
static inline bool quick_step_passes(thread_data *td, PyObject *frame) {
  PyObject *stop = td->stop_frame;
  return !stop || (stop != None() && stop != frame && !td->frame_only);
}

static inline bool quick_code_is_quiet(PyObject *frame) {
  int64_t off = D.frame_f_code_offset;
  if (off >= 0) return code_is_quiet(xpy_field<PyObject *>(frame, off));
  PyObject *code = D.PyFrame_GetCode(reinterpret_cast<PyFrameObject *>(frame));
  if (!code) {
    D.PyErr_Clear();
    return false;
  }
  bool quiet = code_is_quiet(code);
  xpy_decref(code);
  return quiet;
}

// 1 when the event was settled, 0 when it needs the full path.
__attribute__((noinline)) static int quick_dispatch(PyObject *frame, int what, PyObject *arg) {
  PyThreadState *ts = D.PyThreadState_Get();
  thread_data *td = quick_thread_record(ts);
  if (!td) return 0;
  switch (what) {
    case XPY_TRACE_CALL: {
      // The full call event would only find the frame's trace flags empty.
      if (!quick_step_passes(td, frame) || !gSelf.trace_dispatch_obj ||
          borrow_thread_state_traceobj(ts) != gSelf.trace_dispatch_obj || !quick_code_is_quiet(frame))
        return 0;
      if (time_for_idle_call(1)) return 0;
      gSelf.event_count++;
      if (quick_frame_trace(frame)) set_frame_trace(frame, nullptr);
      if (trace_lines_managed()) {
        gLinesSwitchedOff = true;
        if (set_frame_trace_lines(frame, 0) != 0) D.PyErr_Clear();
      }
      return 1;
    }
    case XPY_TRACE_RETURN:
      // Neither the bottom frame, nor the step's return frame, nor an
      // exception to report on the way out: nothing happens.
      if (frame == td->bot_frame || frame == td->return_frame || frame == td->marker_frame || frame == td->yielded_to ||
          !quick_step_passes(td, frame) || gSelf.frame_exc_info || gSelf.exception_mode == 4 ||
          gSelf.exception_mode == 5 || gSelf.import_cb_active)
        return 0;
      if (time_for_idle_call(1)) return 0;
      gSelf.event_count++;
      return 1;
    case XPY_TRACE_EXCEPTION: {
      // An exception in quiet code outside the bottom frame that the policy
      // does not report and that is not remembered for the frame's exit.
      if (frame == td->bot_frame || !quick_step_passes(td, frame) || gSelf.exception_mode == 1 ||
          gSelf.exception_mode == 4 || gSelf.exception_mode == 5 || gSelf.import_cb_active || !arg ||
          !xpy_type_check_exact(arg, D.PyTuple_Type) || D.PyTuple_Size(arg) < 1 || !quick_code_is_quiet(frame))
        return 0;
      PyObject *type = D.PyTuple_GetItem(arg, 0);
      if (gSelf.always_stop_excepts && (!type || D.PyErr_GivenExceptionMatches(type, gSelf.always_stop_excepts)))
        return 0;
      if (time_for_idle_call(1)) return 0;
      gSelf.event_count++;
      gSelf.top_level_exception_ignored = 0;
      return 1;
    }
    default:
      return 0;
  }
}

static int c_dispatch_full(PyObject *frame, int what, PyObject *arg, bool line_checked);

int c_dispatch(PyObject *obj, PyFrameObject *pyframe, int what, PyObject *arg) {
  PyObject *frame = reinterpret_cast<PyObject *>(pyframe);
  if (what == XPY_TRACE_LINE) {
    // The line fast path, kept out of the full dispatch's frame set-up.
    if (gSelf.f_trace_refresh_count != 0) return c_dispatch_full(frame, what, arg, false);
    if (gSelf.pending_exception_count == 0 && !time_for_idle_call(1) && gSelf.mutex_thread_id == -1 &&
        !quick_frame_trace(frame))
      return 0;
    return c_dispatch_full(frame, what, arg, true);
  }
  if (quick_dispatch(frame, what, arg)) return 0;
  return c_dispatch_full(frame, what, arg, false);
}

__attribute__((noinline)) static int c_dispatch_full(PyObject *frame, int what, PyObject *arg, bool line_checked) {
  // A deferred refresh of this thread's frame trace flags runs at its next
  // event: at a line event, and also at other events where frames may have
  // their line events switched off.
  if ((what == XPY_TRACE_LINE && !line_checked) || trace_lines_managed()) {
    thread_data *quick = nullptr;
    if (gSelf.f_trace_refresh_count != 0 && (quick = find_current_thread_data()) &&
        quick->f_trace_refresh_pending) {
      HeadroomLoan loan = lend_recursion_headroom(50);
      int r = update_all_f_trace_in_thread(D.PyThreadState_Get(), quick);
      end_recursion_headroom(loan);
      if (r != 0 && D.PyErr_Occurred()) return -1;
    }
  }
  if (what == XPY_TRACE_LINE && !line_checked) {
    if (gSelf.pending_exception_count == 0 && !time_for_idle_call(1) && gSelf.mutex_thread_id == -1 &&
        !quick_frame_trace(frame))
      return 0;
  }
  if (current_pid() != gSelf.traced_pid) return 0;
  int saved_errno = errno;
  thread_data *td = get_current_thread_data();
  if (!td) {
    D.PyErr_Clear();
    if (gSelf.save_and_restore_errno) errno = saved_errno;
    return 0;
  }
  // Calls made for this event let other threads run (the mutex wait, the
  // server's callbacks), and one may reset the tracer: the record is then
  // freed when this event is done with it.
  ThreadDataUse use(td);
  DispatchCtx ctx = {frame, what, arg, td, 0, 0, 0};
  DispatchCtx *outer_ctx = td->dispatch_ctx;
  td->dispatch_ctx = &ctx;
  int result = 0;
  auto finish_early = [&](int r) {
    td->dispatch_ctx = outer_ctx;
    if (gSelf.save_and_restore_errno) errno = saved_errno;
    return r;
  };
  if (gSelf.pending_exception_count != 0 && td->pending_exception) {
    DP(kLogCore, "Raising pending exception: %p\n", td->pending_exception);
    PyObject *exc = td->pending_exception;
    td->pending_exception = nullptr;
    gSelf.pending_exception_count--;
    if (xpy_type_check(exc, D.PyType_Type)) D.PyErr_SetObject(exc, None());
    else D.PyErr_SetObject(XPy_BorrowType(exc), exc);
    xpy_decref(exc);
    return finish_early(-1);
  }
  if (debughub_mutex_held(td) && td->mutex_count > 0) {
    DP(kLogCore, "recursive c_dispatch\n");
    return finish_early(0);
  }
  if (!gSelf.debug_all_threads && gSelf.mutex_thread_id != -1) {
    DP(kLogCore, "ignoring thread in c_dispatch\n");
    return finish_early(0);
  }
  if (!thread_debug_policy(td)) {
    DP(kLogCore, "ignore thread by policy\n");
    return finish_early(0);
  }
  PyObject *saved_curr = td->curr_frame;
  td->curr_frame = frame;
  xpy_incref(frame);
  HeadroomLoan loan = lend_recursion_headroom(50);
  gSelf.event_count++;
  bool go_on = true;
  if (gSelf.mutex_thread_id != -1) {
    DP(kLogCore, "Aquiring debughub mutex to stop thread %d\n", (int)gSelf.mutex_thread_id);
    go_on = dispatch_ctx_acquire_mutex(&ctx);
  }
  if (go_on && !gSelf.tracing) {
    DP(kLogCore, "IDLE STOPPED TRACER\n");
    ctx.stop_tracing_thread = 1;
    go_on = false;
  }
  if (go_on && time_for_idle_call(1) && dispatch_ctx_acquire_mutex(&ctx)) call_idle_cb();
  if (go_on) {
    switch (what) {
      case XPY_TRACE_LINE: dispatch_line(&ctx); break;
      case XPY_TRACE_CALL: dispatch_call(&ctx); break;
      case XPY_TRACE_RETURN: dispatch_return(&ctx); break;
      case XPY_TRACE_EXCEPTION: dispatch_exception(&ctx); break;
      default: break;
    }
  }
  end_recursion_headroom(loan);
  if (ctx.stop_tracing_thread || !gSelf.tracing) {
    PyThreadState *ts = D.PyThreadState_Get();
    remove_tracer_from_thread(ts);
    set_trace_func_in_tstate(ts, 0);
  }
  PyObject *cur = td->curr_frame;
  td->curr_frame = saved_curr;
  xpy_xdecref(cur);
  td->dispatch_ctx = outer_ctx;
  if (ctx.mutex_acquired) release_debughub_mutex(td);
  if (gSelf.save_and_restore_errno) errno = saved_errno;
  result = ctx.error ? -1 : 0;
  if (!ctx.error && D.PyErr_Occurred()) D.PyErr_Clear();
  return result;
}

// ---- Python-level entries --------------------------------------------------------------------

static int event_code(PyObject *event) {
  const char *e = is_string_object(event) ? _pystring_to_c_string(event) : nullptr;
  if (!e) return -1;
  switch (e[0]) {
    case 'c': return XPY_TRACE_CALL;
    case 'e': return XPY_TRACE_EXCEPTION;
    case 'l': return XPY_TRACE_LINE;
    case 'r': return XPY_TRACE_RETURN;
    default: return -1;
  }
}

static bool three_items(PyObject *args, PyObject **frame, PyObject **event, PyObject **arg) {
  if (!xpy_type_check(args, D.PyTuple_Type) || D.PyTuple_Size(args) < 3) {
    D.PyErr_SetString(D.PyExc_TypeError, "trace function takes frame, event and arg");
    return false;
  }
  *frame = D.PyTuple_GetItem(args, 0);
  *event = D.PyTuple_GetItem(args, 1);
  *arg = D.PyTuple_GetItem(args, 2);
  return true;
}

// A thread that the program gave this module's trace function through
// sys.settrace (threading.settrace(sys.gettrace()) carries the debugger into
// new threads) reaches trace_dispatch without bootstrap_new_thread: its
// record is set up the same way here.  Without it the record never counted
// as traced, and no stop could happen in the thread where no frame-evaluation
// hook had set it up (2.x, 3.12 and later).
static void adopt_thread_traced_by_settrace(void) {
  PyThreadState *ts = D.PyThreadState_Get();
  if (!gSelf.tracing || borrow_thread_state_traceobj(ts) != gSelf.trace_dispatch_obj) return;
  thread_data *td = find_current_thread_data();
  if (td && td->tracing && td->tstate == ts && !td->removed_from_table) return;
  td = get_current_thread_data();
  if (!td) {
    D.PyErr_Clear();
    return;
  }
  if (td->tracing && td->tstate == ts && !td->removed_from_table) return;
  ThreadDataUse use(td);
  reinit_thread_data_for_tstate(td, ts);
  if (thread_debug_policy(td)) install_tracer_into_frames(ts);
}

PyObject *_tracer_trace_dispatch(PyObject *self, PyObject *args) {
  PyObject *frame, *event, *arg;
  if (!three_items(args, &frame, &event, &arg)) return nullptr;
  if (!gSelf.trace_dispatch_obj) return xpy_new_none();
  adopt_thread_traced_by_settrace();
  int code = event_code(event);
  if (code >= 0 && is_frame(frame)) {
    int r = c_dispatch(gSelf.module_obj, reinterpret_cast<PyFrameObject *>(frame), code, arg);
    if (r != 0) {
      if (D.PyErr_Occurred()) return nullptr;
      return xpy_new_none();
    }
  }
  PyThreadState *ts = D.PyThreadState_Get();
  if (gSelf.tracing && borrow_thread_state_traceobj(ts) == gSelf.trace_dispatch_obj)
    D.PyEval_SetTrace(c_dispatch, gSelf.trace_dispatch_obj);
  xpy_incref(gSelf.trace_dispatch_obj);
  return gSelf.trace_dispatch_obj;
}

PyObject *_tracer_bootstrap_new_thread(PyObject *self, PyObject *args) {
  PyThreadState *ts = D.PyThreadState_Get();
  thread_data *td = get_current_thread_data();
  if (!td) return nullptr;
  ThreadDataUse use(td);
  reinit_thread_data_for_tstate(td, ts);
  if (gSelf.tracing && thread_debug_policy(td)) {
    install_tracer_into_frames(ts);
    install_trace_func_in_tstate(ts);
    return _tracer_trace_dispatch(self, args);
  }
  D.PyEval_SetTrace(nullptr, nullptr);
  return xpy_new_none();
}

PyObject *_tracer_thread_exiting(PyObject *self, PyObject *args) {
  remove_thread_data(D.PyThreadState_Get());
  return xpy_new_none();
}

int tracer_break_at_current_line(int take_mutex) {
  PyThreadState *ts = D.PyThreadState_Get();
  thread_data *td = get_current_thread_data();
  if (!td) return -1;
  if (!gSelf.line_cb) return 0;
  ThreadDataUse use(td);
  if (!borrow_thread_state_traceobj(ts) && gSelf.tracing && get_thread_state_tracing(ts) == 0 &&
      thread_debug_policy(td)) {
    reinit_thread_data_for_tstate(td, ts);
    install_tracer_into_frames(ts);
    install_trace_func_in_tstate(ts);
  }
  bool taken = false;
  if (take_mutex) {
    if (!acquire_debughub_mutex(td)) return -1;
    taken = true;
  }
  PyObject *frame = get_thread_state_frame(ts);
  int r = 0;
  if (frame) {
    increment_thread_state_tracing(ts);
    r = call_frame_cb(gSelf.line_cb, frame, nullptr, false);
    decrement_thread_state_tracing(ts);
    xpy_decref(frame);
  }
  if (taken) release_debughub_mutex(td);
  return r;
}

// ---- life cycle --------------------------------------------------------------------------------

static void note_fork_in_child(void) {
  refresh_cached_pid();
  gForkingThread = get_thread_ident();
}

int init_tracercore(void) {
  DP(kLogCore, "In init_tracercore()\n");
  refresh_cached_pid();
  gMutexPid = current_pid();
  pthread_atfork(nullptr, nullptr, note_fork_in_child);
  gSelf.file_ops_data = create_file_ops_data(&gUnsafeGlobalDPData);
  if (!gSelf.file_ops_data) return -1;
  gSelf.debughub_mutex = D.PyThread_allocate_lock();
  gSelf.mutex_thread_id = -1;
  gSelf.autoquit = 1;
  gSelf.debug_all_threads = 1;
  gSelf.use_eval_frame = 1;
  gSelf.save_and_restore_errno = 1;
  gSelf.checksums_enabled = 1;
  gSelf.traced_pid = current_pid();
  init_thread_table();
  return 0;
}

static void call_install_thread_hooks_cb(int flag) {
  if (!gSelf.install_thread_hooks_cb) return;
  PyObject *f = new_int(flag);
  // The server's code runs untraced: start_trace has already installed the
  // trace function in this thread.
  PyThreadState *ts = D.PyThreadState_Get();
  increment_thread_state_tracing(ts);
  PyObject *r = f ? do_one_arg_call(gSelf.install_thread_hooks_cb, f) : nullptr;
  decrement_thread_state_tracing(ts);
  xpy_xdecref(f);
  if (r) xpy_decref(r);
  else {
    DP_EXC(kLogInternalFailures, "Failure in install_thread_hooks_cb\n");
    D.PyErr_Clear();
  }
}

int __tracer_init(PyObject *module, int exception_mode, PyObject *objs[10], float idle_period) {
  DP(kLogCore, "INIT CORE\n");
  gSelf.tracing = 0;
  gSelf.idle_period = idle_period_ticks(idle_period);
  gSelf.exception_mode = exception_mode;
  gSelf.idling = 0;
  PyObject **fields[10] = {&gSelf.install_thread_hooks_cb, &gSelf.get_checksum_cb, &gSelf.idle_cb, &gSelf.line_cb,
                           &gSelf.return_cb, &gSelf.exception_cb, &gSelf.quit_cb, &gSelf.import_cb,
                           &gSelf.default_import, &gSelf.internal_modules_map};
  for (int i = 0; i < 10; ++i) set_field(*fields[i], objs[i]);
  clear_thread_table();
  set_field(gSelf.module_obj, module);
  PyObject *td_obj = D.PyObject_GetAttrString(module, "trace_dispatch");
  if (!td_obj) return 0;
  set_field(gSelf.trace_dispatch_obj, td_obj);
  xpy_decref(td_obj);
  PyObject *sys = get_imported_module("sys");
  PyObject *settrace = sys ? D.PyObject_GetAttrString(sys, "settrace") : nullptr;
  xpy_xdecref(sys);
  if (!settrace) {
    D.PyErr_Clear();
    D.PyErr_SetString(D.PyExc_RuntimeError, "Missing sys attribute: settrace");
    return 0;
  }
  set_field(gSelf.sys_settrace, settrace);
  xpy_decref(settrace);
  xpy_clear(gSelf.always_stop_excepts);
  xpy_clear(gSelf.never_stop_excepts);
  gSelf.autoquit = 1;
  gSelf.debug_all_threads = 1;
  gSelf.idle_event_count = 0;
  gSelf.idle_event_threshold = 10;
  xpy_clear(gSelf.debug_thread_cb);
  gSelf.next_idle_time = 0;
  __tracer_init_bp_ops_data(gSelf.get_checksum_cb, 1);
  __tracer_init_exception_filters();
  set_checksum_callback(gSelf.file_ops_data, gSelf.get_checksum_cb);
  PyObject *imports = D.PyList_New(0);
  if (!imports) return 0;
  set_field(gSelf.new_imports, imports);
  xpy_decref(imports);
  xpy_clear(gSelf.import_hook_obj);
  gSelf.import_cb_active = 0;
  int ok = 1;
  DP(kLogCore, "********************* INSTALLING TRACE HOOK ***********************\n");
  PyObject *hook = D.PyObject_GetAttrString(module, "__import__");
  if (hook) {
    PyObject *modname = new_str_from_utf8(xpy_is_py2() ? "__builtin__" : "builtins");
    if (modname) {
      D.PyObject_SetAttrString(hook, "__module__", modname);
      xpy_decref(modname);
    }
    D.PyErr_Clear();
    if (hook == gSelf.default_import || XPy_PyObjectsEqual(hook, gSelf.default_import) == 1) {
      ok = 0;
    } else {
      set_field(gSelf.import_hook_obj, hook);
      PyObject *f = get_thread_state_frame(D.PyThreadState_Get());
      PyObject *frame_found = nullptr;
      while (f && !frame_found) {
        if (is_frame(f)) {
          frame_found = f;
          break;
        }
        PyObject *b = get_frame_back(f);
        xpy_decref(f);
        f = b;
      }
      if (frame_found) {
        PyObject *builtins = get_frame_builtins(frame_found);
        if (builtins && xpy_type_check(builtins, D.PyDict_Type)) {
          D.PyDict_SetItemString(builtins, "__import__", hook);
          DP(kLogCore, "********************* DONE INSTALLING TRACE HOOK ***********************\n");
        }
        xpy_xdecref(builtins);
        xpy_decref(frame_found);
      } else {
        DP(kLogCore, "Did not install __import__ hook: no PyFrame found\n");
      }
    }
    xpy_decref(hook);
  }
  D.PyErr_Clear();
  gSelf.event_count = gSelf.import_hook_calls = 0;
  gSelf.traced_pid = current_pid();
  gSelf.top_level_exception_ignored = 0;
  gSelf.f_trace_refresh_count = 0;
  gSelf.use_eval_frame = 1;
  init_idle_thread_data();
  gSelf.save_and_restore_errno = 1;
  gSelf.initialized = 1;
  if (!ok) {
    D.PyErr_SetString(D.PyExc_AssertionError, "The default import hook cannot be equal to our import hook");
    return 0;
  }
  return 1;
}

// Every thread state of the calling thread's interpreter.
static std::vector<PyThreadState *> all_thread_states(void) {
  std::vector<PyThreadState *> out;
  PyInterpreterState *in = borrow_thread_state_interp(D.PyThreadState_Get());
  if (!in) return out;
  for (PyThreadState *t = D.PyInterpreterState_ThreadHead(in); t; t = D.PyThreadState_Next(t)) out.push_back(t);
  return out;
}

int __tracer_start_trace(void) {
  DP(kLogCore, "START TRACING\n");
  if (gSelf.tracing) return 1;
  gSelf.tracing = 1;
  gSelf.event_count = 0;
  // Tracing goes into the thread states of other threads, which may have
  // been made since at the address of the record looked up last: their
  // events take the full path until they have looked their records up.
  forget_last_record();
  PyThreadState *me = D.PyThreadState_Get();
  initial_module_scan();
  // The script's own name binds breakpoints set on it.
  PyObject *argv = D.PySys_GetObject("argv");
  if (argv && D.PySequence_Length(argv) > 0) {
    PyObject *first = D.PySequence_GetItem(argv, 0);
    const char *text = (first && is_string_object(first)) ? _pystring_to_c_string(first) : nullptr;
    if (text && text[0]) {
      bool ok = false;
      std::string full = resolve_module_full_path(nullptr, first, nullptr, false, ok);
      if (ok) __tracer_resolve_bp_filenames(full.c_str());
    }
    xpy_xdecref(first);
  }
  D.PyErr_Clear();
  // Initial frame scan: module top levels already running.
  bool scan_failed = false;
  for (PyThreadState *t : all_thread_states()) {
    PyObject *f = get_thread_state_frame(t);
    while (f && !scan_failed) {
      if (is_frame(f) && is_internal_frame(f) == 0 && is_module_toplevel_frame(f) &&
          __tracer_detect_module_reloads(f) != 0) {
        DP_EXC(kLogInternalFailures, "Failure in initial_frame_scan\n");
        D.PyErr_Clear();
        scan_failed = true;
      }
      PyObject *b = get_frame_back(f);
      xpy_decref(f);
      f = b;
    }
    xpy_xdecref(f);
    if (scan_failed) break;
  }
  D.PyErr_Clear();
  if (xpy_at_least(3, 12)) {
    D.PyEval_SetTraceAllThreads(c_dispatch, gSelf.trace_dispatch_obj);
    for (PyThreadState *t : all_thread_states()) {
      if (thread_data *td = get_other_thread_data(t)) td->trace_func_installed = 1;
      D.PyErr_Clear();
      install_tracer_into_frames(t);
    }
  } else {
    for (PyThreadState *t : all_thread_states()) {
      install_trace_func_in_tstate(t);
      install_tracer_into_frames(t);
    }
  }
  install_trace_func_in_tstate(me);
  call_install_thread_hooks_cb(1);
  sync_eval_frame_hook();
  start_idle_thread();
  return 1;
}

int __tracer_stop_trace(void) {
  DP(kLogCore, "in __tracer_stop_trace()\n");
  gSelf.tracing = 0;
  PyThreadState *me = D.PyThreadState_Get();
  bool foreign = false;  // a thread runs a trace function of the program's own
  if (xpy_at_least(3, 12)) {
    for (PyThreadState *t : all_thread_states()) {
      if (borrow_thread_state_traceobj(t) && !tstate_has_our_trace_func(t)) foreign = true;
    }
  }
  if (xpy_at_least(3, 12) && !foreign) {
    D.PyEval_SetTraceAllThreads(nullptr, nullptr);
    for (PyThreadState *t : all_thread_states()) {
      if (thread_data *td = find_thread_data(t)) td->trace_func_installed = 0;
      remove_tracer_from_thread(t);
    }
  } else if (foreign) {
    // Ours is taken out of each thread that has it and the program's own
    // trace functions stay; a thread whose trace function cannot be set from
    // here (3.13) drops ours itself at its next event, as before 3.12.
    for (PyThreadState *t : all_thread_states()) {
      if (t != me) set_trace_func_in_tstate(t, 0);
      remove_tracer_from_thread(t);
    }
  } else {
    for (PyThreadState *t : all_thread_states()) remove_tracer_from_thread(t);
  }
  set_trace_func_in_tstate(me, 0);
  release_suspended_frames();
  call_install_thread_hooks_cb(0);
  return stop_idle_thread();
}

void __tracer_reset(void) {
  __tracer_stop_trace();
  DP(kLogCore, "RESET THREAD TABLE\n");
  clear_thread_table();
  PyObject *imports = D.PyList_New(0);
  if (imports) {
    set_field(gSelf.new_imports, imports);
    xpy_decref(imports);
  }
  gSelf.autoquit = 1;
  gSelf.debug_all_threads = 1;
  xpy_clear(gSelf.debug_thread_cb);
  xpy_clear(gSelf.always_stop_excepts);
  xpy_clear(gSelf.never_stop_excepts);
  xpy_clear(gSelf.frame_exc_info);
  gSelf.top_level_exception_ignored = 0;
  __tracer_clear_exception_filters();
  __tracer_clear_bp_ops_data(gSelf.get_checksum_cb);
  sync_eval_frame_hook();
}

int __tracer_fork_ok(void) {
  renew_debughub_mutex_after_fork();
  gSelf.traced_pid = current_pid();
  gSelf.next_idle_time = 0;
  return update_idle_thread_maybe_after_fork();
}
