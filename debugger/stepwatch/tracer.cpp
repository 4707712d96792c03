// Tracer state and its life cycle.
#include "tracer.h"

#include "pyaccess.h"

static XPy_C_API_Data &D = global_XPy_C_API_Data;

TracerState gSelf;

static unsigned long (*gThreadIdentFunc)(void) = nullptr;

void init_threadops(void) {
  gThreadIdentFunc = reinterpret_cast<unsigned long (*)(void)>(lookup_python_function("PyThread_get_thread_ident"));
  if (gDPrintfFile) do_dprintf(kLogCore, "Thread ident function is %p\n", reinterpret_cast<void *>(gThreadIdentFunc));
  if (!gThreadIdentFunc) D.PyErr_Clear();
}

unsigned long get_thread_ident(void) { return gThreadIdentFunc ? gThreadIdentFunc() : 1; }

int init_tracercore(void) {
  if (gDPrintfFile) do_dprintf(kLogCore, "In init_tracercore()\n");
  gSelf.file_ops_data = create_file_ops_data(&gUnsafeGlobalDPData);
  if (!gSelf.file_ops_data) return -1;
  return 0;
}
