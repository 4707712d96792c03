// Version-independent access to frames, tracebacks, code objects, thread
// states and strings.  get_ functions return new references, borrow_
// functions borrowed ones.
#pragma once

#include "xpy_c_api.h"

PyObject *do_one_arg_call(PyObject *callable, PyObject *a);
PyObject *do_two_arg_call(PyObject *callable, PyObject *a, PyObject *b);
PyObject *do_three_arg_call(PyObject *callable, PyObject *a, PyObject *b, PyObject *c);

bool is_frame(PyObject *o);
PyObject *get_frame_back(PyObject *frame);
int is_outermost_frame(PyObject *frame);
int get_frame_lineno(PyObject *frame);
int get_frame_iblock(PyObject *frame);
PyObject *get_frame_code(PyObject *frame);
PyObject *get_frame_generator(PyObject *frame);
PyObject *get_frame_globals(PyObject *frame);
PyObject *get_frame_locals(PyObject *frame);
PyObject *get_frame_builtins(PyObject *frame);
PyObject *borrow_frame_trace(PyObject *frame);
// Whether an interpreter frame has a trace function, read from the frame
// itself (the trace dispatch's fast path).
bool frame_has_trace(PyObject *frame);
void set_frame_trace(PyObject *frame, PyObject *trace);
int is_frame_trace_lines_supported(void);
int set_frame_trace_lines(PyObject *frame, int flag);
PyObject *get_frame_filename(PyObject *frame);
PyObject *get_frame_code_name(PyObject *frame);
int get_frame_suspended_generator(PyObject *frame);

PyObject *borrow_traceback_frame(PyObject *tb);
PyObject *get_traceback_frame(PyObject *tb);
PyObject *borrow_traceback_next(PyObject *tb);

PyObject *get_thread_state_frame(PyThreadState *ts);
int get_stack_depth(PyThreadState *ts);
PyObject *borrow_thread_state_traceobj(PyThreadState *ts);
PyInterpreterState *borrow_thread_state_interp(PyThreadState *ts);
uint64_t get_thread_state_thread_id(PyThreadState *ts);
int get_thread_state_use_tracing(PyThreadState *ts);
void set_thread_state_use_tracing(PyThreadState *ts, int value);
int get_thread_state_tracing(PyThreadState *ts);
void increment_thread_state_tracing(PyThreadState *ts);
void decrement_thread_state_tracing(PyThreadState *ts);
void add_to_thread_state_tracing(PyThreadState *ts, int n);
int set_thread_state_trace_cfunc(PyThreadState *ts, Py_tracefunc fn, PyObject *obj);

PyObject *borrow_code_name(PyObject *code);
PyObject *borrow_code_filename(PyObject *code);
PyObject *get_code_name(PyObject *code);
PyObject *get_code_filename(PyObject *code);
int64_t get_code_firstlineno(PyObject *code);
int get_generator_suspended(PyObject *o);

const char *_pystring_to_c_string(PyObject *o);
char *_pystring_to_c_string_copy(PyObject *o);
int string_objects_equal(PyObject *a, PyObject *b);
int pyobjects_equal(PyObject *a, PyObject *b);
PyObject *get_imported_module(const char *name);

// Helpers shared by the modules.
bool is_string_object(PyObject *o);           // str (2.x str or unicode; 3.x str)
PyObject *new_str_from_utf8(const char *s);   // the major version's str
PyObject *new_int(long long v);               // the major version's int
long long int_as_long_long(PyObject *o);      // -1 with an error set on failure
// The attribute name objects, made once.
PyObject *attr_name(PyObject *&cache, const char *name);
