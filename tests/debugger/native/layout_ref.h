/* Reference offsets of one interpreter version (-1: the version has no such field). */
#ifndef LAYOUT_REF_H
#define LAYOUT_REF_H
#ifdef __cplusplus
extern "C" {
#endif
/* Carries the offsets from the C function built per interpreter to the C++ test. Signed members
   let one memset with 0xff preset each of them to -1. */
struct LayoutRef {
  long long major, minor;
  long long ob_refcnt, ob_type;
  long long f_back, f_code, f_builtins, f_globals, f_locals, f_trace, f_lineno, f_iblock, f_stacktop, f_state;
  long long ts_next, ts_interp, ts_tracing, ts_c_tracefunc, ts_c_traceobj, ts_thread_id, ts_use_tracing, ts_frame,
      ts_cframe;
  long long cf_current_frame, cf_previous;
  long long interp_eval_frame;
  long long md_name, md_methods, md_slots, md_free, md_size;
  /* Stays -1 without PY_REF_FRAME_CORE, and its check is then skipped. */
  long long fo_f_trace;
};
#ifdef __cplusplus
}
#endif
#endif
