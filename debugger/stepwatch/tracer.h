// Process-wide state of the tracer core.
#pragma once

#include "cu_hash.h"
#include "dprint.h"
#include "fileops.h"
#include "xpy_c_api.h"

struct TracerState {
  PyObject *module_obj;
  FileOps *file_ops_data;
};

extern TracerState gSelf;

int init_tracercore(void);
void init_threadops(void);
unsigned long get_thread_ident(void);
