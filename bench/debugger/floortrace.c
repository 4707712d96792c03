/* Benchmark helper (not shipped): a native trace function that does nothing.
 *
 * Installed with PyEval_SetTrace through ctypes, it is the cost floor of any
 * tracer on the trace-function hook: the interpreter still builds and
 * delivers every call, line, return and exception event, and the function
 * returns at once.  No interpreter header is included and no interpreter
 * library is linked, so one build serves every interpreter. */

struct _object;
struct _frame;

__attribute__((visibility("default"))) int floor_trace(struct _object *obj, struct _frame *frame, int what,
                                                       struct _object *arg) {
  (void)obj;
  (void)frame;
  (void)what;
  (void)arg;
  return 0;
}
