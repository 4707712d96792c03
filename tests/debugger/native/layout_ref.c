/* Field offsets of one interpreter version, taken from that version's own
 * headers.  Compiled once per installed interpreter with its include
 * directory; REF_FUNC names the function. */
#if PY_REF_NEEDS_CORE || PY_REF_FRAME_CORE
#define Py_BUILD_CORE 1
#endif
#include <Python.h>
#include <frameobject.h>
#include <stddef.h>
#if PY_REF_NEEDS_CORE
#include <internal/pycore_pystate.h>
#endif
#if PY_REF_FRAME_CORE
#include <internal/pycore_frame.h>
#endif

#include "layout_ref.h"

/* Stores offsets that the compiler works out from the Python headers in use, so they describe the
   interpreter this copy was built for. Preprocessor version tests pick the fields that exist in
   that version, and the others are not written at all. The caller therefore has to preset the
   struct: check_against_headers fills it with 0xff bytes, which makes an untouched field read as
   -1. */
void REF_FUNC(struct LayoutRef *r) {
  r->major = PY_MAJOR_VERSION;
  r->minor = PY_MINOR_VERSION;
  r->ob_refcnt = offsetof(PyObject, ob_refcnt);
  r->ob_type = offsetof(PyObject, ob_type);
#if PY_VERSION_HEX < 0x030B0000
  /* PyFrameObject has visible members here only below 3.11; on later versions these fields keep
     the caller's -1. */
  r->f_back = offsetof(PyFrameObject, f_back);
  r->f_code = offsetof(PyFrameObject, f_code);
  r->f_builtins = offsetof(PyFrameObject, f_builtins);
  r->f_globals = offsetof(PyFrameObject, f_globals);
  r->f_locals = offsetof(PyFrameObject, f_locals);
  r->f_trace = offsetof(PyFrameObject, f_trace);
  r->f_lineno = offsetof(PyFrameObject, f_lineno);
  r->f_iblock = offsetof(PyFrameObject, f_iblock);
#if PY_VERSION_HEX < 0x030A0000
  /* Exactly one of f_stacktop and f_state is written below 3.11, and neither from 3.11 on. */
  r->f_stacktop = offsetof(PyFrameObject, f_stacktop);
#else
  r->f_state = offsetof(PyFrameObject, f_state);
#endif
#endif
  r->ts_next = offsetof(PyThreadState, next);
  r->ts_interp = offsetof(PyThreadState, interp);
  r->ts_tracing = offsetof(PyThreadState, tracing);
  r->ts_c_tracefunc = offsetof(PyThreadState, c_tracefunc);
  r->ts_c_traceobj = offsetof(PyThreadState, c_traceobj);
  r->ts_thread_id = offsetof(PyThreadState, thread_id);
#if PY_VERSION_HEX < 0x030A0000
  r->ts_use_tracing = offsetof(PyThreadState, use_tracing);
#endif
#if PY_VERSION_HEX < 0x030B0000
  r->ts_frame = offsetof(PyThreadState, frame);
#elif PY_VERSION_HEX < 0x030D0000
  r->ts_cframe = offsetof(PyThreadState, cframe);
#else
  /* From 3.13 the same slot carries the offset of current_frame, since the test compares both
     cases with one table offset. */
  r->ts_cframe = offsetof(PyThreadState, current_frame);
#endif
#if PY_REF_FRAME_CORE
  r->fo_f_trace = offsetof(struct _frame, f_trace);
#endif
#if PY_VERSION_HEX >= 0x030A0000 && PY_VERSION_HEX < 0x030B0000
  r->cf_previous = offsetof(CFrame, previous);
#elif PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030D0000
  r->cf_current_frame = offsetof(_PyCFrame, current_frame);
  r->cf_previous = offsetof(_PyCFrame, previous);
#endif
#if PY_VERSION_HEX >= 0x03060000 && PY_VERSION_HEX < 0x03090000
  r->interp_eval_frame = offsetof(PyInterpreterState, eval_frame);
#endif
#if PY_MAJOR_VERSION >= 3
  r->md_name = offsetof(PyModuleDef, m_name);
  r->md_methods = offsetof(PyModuleDef, m_methods);
  r->md_slots = offsetof(PyModuleDef, m_slots);
  r->md_free = offsetof(PyModuleDef, m_free);
  /* A size, not an offset: it is compared with the total the table walk gives for a null name. */
  r->md_size = sizeof(PyModuleDef);
#endif
}
