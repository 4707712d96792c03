// Debug printing: the debugger's own diagnostics, written to a debug file
// chosen by the server and filtered by a domain mask.  Output never disturbs
// the debugged program: trace events are held off, the pending exception is
// saved and restored, and every failure inside a print is cleared.
#pragma once

#include "xpy_c_api.h"

enum {
  kLogOther = 1,
  kLogFilenames = 2,
  kLogCore = 4,
  kLogBreakpoints = 8,
  kLogExceptions = 16,
  kLogIO = 32,
  kLogInternalFailures = 64,
  kLogThreading = 128,
  kLogInitialMonitoringCallbacks = 256,
  kLogSecondMonitoringCallbacks = 512,
};

#define kDefaultDPrintfMask 84
#define kDPReprBufferSize 4001

struct DPTarget {
  PyObject *file_obj;
  int32_t fileno;
  int64_t win32_handle;
  int32_t in_dprint_count;
};

struct DPRecord {
  int32_t initialized;
  int32_t mask;
  DPTarget target;
  DPTarget *core;
  DPTarget *filenames;
  DPTarget *internal_failures;
  DPTarget *threading;
  DPTarget *initial_monitoring_callbacks;
  DPTarget *second_monitoring_callbacks;
  char *_repr_str1;
  char *_repr_str2;
};

extern PyObject *gDPrintfFile;
extern int32_t gDPrintfNativeFileno;
extern uint32_t gDPrintfMask;
extern DPRecord gUnsafeGlobalDPData;

void do_dprintf(int domain, const char *format, ...);
void dprint_no_tstate(int domain, const char *text);
void do_dprintf_repr(int domain, const char *prefix, PyObject *o, const char *suffix);
void do_dlogexception(void);
uint32_t get_dprintf_mask(void);
void set_dprintf_mask(uint32_t mask);
void set_dprintf_file(PyObject *file_obj, int fileno, int64_t win32_handle);

DPRecord *create_dp_data(void);
void free_dp_data(DPRecord *r);
void init_dp_data(DPRecord *r);
void clear_dp_data(DPRecord *r);
void set_dp_data_mask(DPRecord *r, uint32_t mask);
uint32_t get_dp_data_mask(DPRecord *r);
void set_dp_data_file_obj(DPRecord *r, PyObject *file_obj, int fileno, int64_t win32_handle);
int valid_dp_file_obj(DPRecord *r);
void do_dp(DPTarget *target, const char *format, ...);
void do_dp_v(DPTarget *target, const char *format, va_list args);
void do_dp_logexception(DPTarget *target);

const char *get_dprintf_repr_str1(DPRecord *r, PyObject *o);
const char *get_dprintf_repr_str2(DPRecord *r, PyObject *o);
const char *get_dprintf_frame_str1(PyObject *frame);

// Printable form of a text shown in a debug line: "(NULL)" for none and,
// while the debug file is set, "(non-ascii string)" for a text with a byte
// of 0x80 or above.
const char *dp_printable(const char *text);
// Printable form of a string object (see dp_printable).
const char *dp_printable_obj(PyObject *o);
