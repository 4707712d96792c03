// Process-wide state of the tracer core, per-thread records, the server
// mutex, the idle thread, frame trace flags and the trace dispatch.
#pragma once

#include "cu_hash.h"
#include "dprint.h"
#include "fileops.h"
#include "xpy_c_api.h"

struct DispatchCtx;

struct thread_data {
  int32_t tracing;
  int32_t trace_func_installed;
  PyThreadState *tstate;
  uint64_t thread_id;
  int32_t debug_policy;
  PyObject *thread_name;
  PyObject *bot_frame;
  PyObject *stop_frame;  // NULL: stepping never stops; None: stop anywhere
  PyObject *return_frame;
  PyObject *curr_frame;
  int32_t first_line;
  int32_t last_line;
  int32_t frame_only;
  PyObject *marker_frame;
  PyObject *sub_language_hook;
  int32_t exiting_on_exception;
  PyObject *pending_exception;
  int32_t mutex_count;
  int32_t removed_from_table;
  int32_t f_trace_refresh_pending;
  DispatchCtx *dispatch_ctx;
  // The pending refresh is one of those that f_trace_refresh_count counts
  // (a record starts with a refresh pending that is not counted).
  int32_t f_trace_refresh_counted;
  // Calls on the record's thread that use the record across a wait or a
  // call into Python (an event, a wait for the server mutex, a policy
  // call): a record dropped from the table meanwhile is freed when the last
  // of them ends, not under them.
  int32_t users;
  // The system thread the record serves (its mark, see own_thread_mark), 0
  // while no thread has looked it up as its own.  A thread state's address
  // and thread id both come back for later threads.
  uint64_t owner;
  // 3.13 and later: the frame that a stepped generator or coroutine (the
  // step's frame) last yielded to.  The interpreter may close a suspended
  // generator without running its frame again, so no event of the step's
  // frame would ever come: the step then stops in this frame.
  PyObject *yielded_to;
};

struct DispatchCtx {
  PyObject *frame;
  int32_t event;
  PyObject *arg;
  thread_data *td;
  int32_t mutex_acquired;
  int32_t stop_tracing_thread;
  int32_t error;
};

struct IdleThreadRecord {
  int64_t ident;
  volatile int16_t stop;
  PyThreadState *tstate;
  PyInterpreterState *interp;  // of the starting thread; the thread makes its thread state for it
  void *stop_lock;
  void *acquiring_gil_lock;
};

struct IdleThreadData {
  uint16_t use;
  int32_t pid;
  uint16_t broken;
  volatile uint16_t exiting;
  volatile uint16_t shutdown;
  IdleThreadRecord *thread;
  void *data_lock;
  uint16_t pending_call;
};

struct TracerState {
  int32_t initialized;  // init has run (server objects are present)
  volatile int32_t tracing;
  uint64_t idle_period;
  volatile int32_t idling;
  int32_t exception_mode;
  int32_t autoquit;
  int32_t debug_all_threads;
  PyObject *debug_thread_cb;
  int32_t use_eval_frame;
  uint16_t save_and_restore_errno;

  PyObject *install_thread_hooks_cb, *get_checksum_cb, *idle_cb, *line_cb, *return_cb, *exception_cb, *quit_cb,
      *import_cb, *default_import, *internal_modules_map;
  PyObject *module_obj, *trace_dispatch_obj, *sys_settrace, *import_hook_obj;

  int32_t idle_event_count, idle_event_threshold;
  int64_t next_idle_time;
  int32_t event_count, import_hook_calls, pending_exception_count, f_trace_refresh_count;
  int32_t traced_pid;

  CU_HashTable thread_table;
  void *debughub_mutex;
  volatile int64_t mutex_thread_id;

  FileOps *file_ops_data;
  PyObject *always_stop_excepts, *never_stop_excepts;
  PyObject *new_imports;
  uint16_t import_cb_active;
  int32_t top_level_exception_ignored;
  PyObject *frame_exc_info;  // frame address -> exception tuple
  int32_t registered_module_count;
  uint16_t checksums_enabled;

  IdleThreadData idle_thread_data;
  int64_t pending_call_time;
};

extern TracerState gSelf;

int init_tracercore(void);
void init_threadops(void);
unsigned long get_thread_ident(void);
int64_t get_ticks(void);
uint64_t idle_period_ticks(float seconds);

int __tracer_init(PyObject *module, int exception_mode, PyObject *objs[10], float idle_period);
int __tracer_start_trace(void);
int __tracer_stop_trace(void);
void __tracer_reset(void);
int __tracer_fork_ok(void);

thread_data *find_thread_data(PyThreadState *ts);
thread_data *find_current_thread_data(void);
thread_data *get_current_thread_data(void);
thread_data *get_other_thread_data(PyThreadState *ts);
void remove_thread_data(PyThreadState *ts);
PyObject *id_for_tstate_ptr(PyThreadState *ts);
PyThreadState *tstate_ptr_for_id(PyObject *id);  // (PyThreadState*)-1 on a conversion error

// Keeps a record allocated while the calling thread uses it (see users).
void use_thread_data(thread_data *td);
void done_with_thread_data(thread_data *td);
struct ThreadDataUse {
  thread_data *td;
  explicit ThreadDataUse(thread_data *t) : td(t) {
    if (td) use_thread_data(td);
  }
  ~ThreadDataUse() {
    if (td) done_with_thread_data(td);
  }
  ThreadDataUse(const ThreadDataUse &) = delete;
  ThreadDataUse &operator=(const ThreadDataUse &) = delete;
};

int acquire_debughub_mutex(thread_data *td);
void release_debughub_mutex(thread_data *td);
int debughub_mutex_held(thread_data *td);

int tracer_set_use_idle_thread(uint16_t flag);
void tracer_set_idle_period(float seconds);
void idle_thread_atexit_func(void);

int update_all_f_trace_in_thread(PyThreadState *ts, thread_data *td);
void invalidate_code_verdicts(void);  // forget which code objects cannot stop
int schedule_f_trace_update(void);

int c_dispatch(PyObject *obj, PyFrameObject *frame, int what, PyObject *arg);
PyObject *_tracer_trace_dispatch(PyObject *self, PyObject *args);
PyObject *_tracer_bootstrap_new_thread(PyObject *self, PyObject *args);
PyObject *_tracer_thread_exiting(PyObject *self, PyObject *args);
PyObject *_tracer_import_hook(PyObject *self, PyObject *args, PyObject *kwargs);
int tracer_break_at_current_line(int take_mutex);

PyObject *__tracer_get_full_path(PyObject *frame);  // new str, or NULL

// ---- shared by the tracer's own units ----------------------------------------------
#include <string>
void reinit_thread_data_for_tstate(thread_data *td, PyThreadState *ts);
int thread_debug_policy(thread_data *td);
PyObject *LookupCOEntry(PyObject *code, int create);  // new reference, None, or NULL
const char *lookup_co_pathname(PyObject *code);
int register_code(PyObject *code, const char *pathname, int overwrite, int depth = 0);
int RegisterMatchingCodeValues(const char *pathname, PyObject *globals, int overwrite);
PyObject *call_get_checksum_cb(const char *filename);
std::string resolve_module_full_path(PyObject *globals, PyObject *co_filename, PyObject *code, bool register_all,
                                     bool &ok);
bool resolve_full_path_for_frame(PyObject *frame, std::string &out, bool register_all = false);
int dispatch_ctx_acquire_mutex(DispatchCtx *ctx);
void install_trace_func_in_tstate(PyThreadState *ts);
int update_f_trace_in_frame(PyObject *frame, thread_data *td);
void install_tracer_into_frames(PyThreadState *ts);
PyObject *current_frames(void);
PyObject *find_inner_frame(PyObject *tb);
PyObject *code_name_of(PyObject *frame);
bool name_is(PyObject *name, const char *text);
bool is_module_toplevel_frame(PyObject *frame);
int __tracer_stop_here(DispatchCtx *ctx, int code);

// Breakpoints (breakpoints.cpp).
void __tracer_init_bp_ops_data(PyObject *checksum_cb, int checksums_enabled);
void __tracer_clear_bp_ops_data(PyObject *checksum_cb);
int tracer_any_bps(PyObject *frame);
int tracer_maybe_break_here_without_mutex(thread_data *td, PyObject *frame);
int __tracer_break_here(int event, thread_data *td, PyObject *frame, int count_hits);
void __tracer_resolve_bp_filenames(const char *module_filename);
void __tracer_xfer_module_bps(PyObject *module);
int ClearAnyBpsInAllCodeObjects(void);
extern int32_t gRegisteredModuleCount;
void __tracer_enable_checksums(int flag);
int __tracer_set_break(const char *user_filename, const char *checksum, int lineno, int enabled, int temporary,
                       PyObject *cond, int ignore_count);
void __tracer_clear_breaks(const char *user_filename, int32_t lineno);
void __tracer_enable_breaks(const char *f, int32_t lineno, int flag);
void __tracer_ignore_breaks(const char *f, int32_t lineno, int count);
void __tracer_set_breaks_cond(const char *f, int32_t lineno, const char *cond);
void __tracer_clear_all_breaks(void);
PyObject *__tracer_get_breaks(const char *user_filename, int32_t lineno);
PyObject *__tracer_get_file_breaks(const char *user_filename);
PyObject *__tracer_get_changed_bps_lists(void);

// Exception policy (excpolicy.cpp).
void __tracer_init_exception_filters(void);
void __tracer_clear_exception_filters(void);
int __tracer_add_exc_filter(const char *filename, PyObject *line);   // 0, or -1 (MemoryError)
void __tracer_del_exc_filter(const char *filename, PyObject *line);
int __tracer_exc_filtered(const char *filename, PyObject *line);      // 1 or 0
int __tracer_exc_filtered_hack(const char *filename, long lineno);
int set_catch_info_list(PyObject *list);                               // 0 or -1
void reset_exc_data(void);
int frame_prints_exc(PyObject *frame);
int parent_frame_prints_exc(PyObject *frame);
PyObject *GetContainingClass(PyObject *code, PyObject *globals);  // new reference, None, or NULL

// Hooks and sub-languages (hooks.cpp).
void sync_eval_frame_hook(void);
void tracer_set_use_eval_frame(int flag);
PyObject *register_module_direct(PyObject *module);  // new str, None, or NULL
void initial_module_scan(void);
int __tracer_sub_language_get_frame_category(thread_data *td, PyObject *frame);
int __tracer_sub_language_in_impl(thread_data *td, PyObject *frame);
int __tracer_sub_language_stop_here(DispatchCtx *ctx, int code);
void sub_language_call_event(DispatchCtx *ctx);
extern PyObject *gPendingSubLanguageHooks, *gMarkerFrames, *gModulePaths, *gSubLanguageFrames;
extern int32_t gSubLanguageHooksRegistered;
int is_internal_frame(PyObject *frame);             // 1, 0 or -1
