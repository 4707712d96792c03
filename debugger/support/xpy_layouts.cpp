// Per-version layout tables of the interpreter structures the debugger reads
// directly, and the offsets computed from them.
#include <stdio.h>
#include <string.h>

#include "xpy_c_api.h"

namespace xpy_layouts {

// Marker names for the object header. Their table size of -1 is never used:
// FindFieldOffsetMissingOk recognises the name and works out the size from the ob_type offset
// found at run time. END's null name is what stops every loop over a table, so each table must
// finish with it.
#define HEAD "<PyObject_HEAD>"
#define VAR_HEAD "<PyObject_VAR_HEAD>"
#define END {nullptr, 0}

// Holds no header marker, so it can be resolved before ob_type_offset is known; ob_type comes out
// at 8.
const XPyFieldEntry kObjectHeader[] = {{"ob_refcnt", 8}, {"ob_type", 8}, END};

// Entries must stay in declaration order with their exact sizes, because each offset is the sum of
// what precedes it. With ob_type at 8 the header takes 24 bytes, so f_back is at 24, f_trace at 80
// and f_lineno at 124. Also used for 3.0 to 3.3.
const XPyFieldEntry kFrame2x[] = {
    {VAR_HEAD, -1},       {"f_back", 8},         {"f_code", 8},     {"f_builtins", 8}, {"f_globals", 8},
    {"f_locals", 8},      {"f_valuestack", 8},   {"f_stacktop", 8}, {"f_trace", 8},    {"f_exc_type", 8},
    {"f_exc_value", 8},   {"f_exc_traceback", 8}, {"f_tstate", 8},  {"f_lasti", 4},    {"f_lineno", 4},
    {"f_iblock", 4},      END};

// f_gen takes the place of f_tstate at the same size, so the offsets of the other fields equal
// those in kFrame2x.
const XPyFieldEntry kFrame34[] = {
    {VAR_HEAD, -1},       {"f_back", 8},          {"f_code", 8},     {"f_builtins", 8}, {"f_globals", 8},
    {"f_locals", 8},      {"f_valuestack", 8},    {"f_stacktop", 8}, {"f_trace", 8},    {"f_exc_type", 8},
    {"f_exc_value", 8},   {"f_exc_traceback", 8}, {"f_gen", 8},      {"f_lasti", 4},    {"f_lineno", 4},
    {"f_iblock", 4},      END};

// The two one-byte flags sit at 88 and 89, and f_gen is then padded from 90 up to 96. That puts
// f_lineno at 108, not at 124 as in the older tables.
const XPyFieldEntry kFrame37[] = {
    {VAR_HEAD, -1},        {"f_back", 8},          {"f_code", 8},     {"f_builtins", 8}, {"f_globals", 8},
    {"f_locals", 8},       {"f_valuestack", 8},    {"f_stacktop", 8}, {"f_trace", 8},    {"f_trace_lines", 1},
    {"f_trace_opcodes", 1}, {"f_gen", 8},          {"f_lasti", 4},    {"f_lineno", 4},   {"f_iblock", 4},
    END};

// There is no f_stacktop here, which moves f_trace down to 72. The one-byte f_state follows
// f_iblock and lands at 108.
const XPyFieldEntry kFrame310[] = {
    {VAR_HEAD, -1},         {"f_back", 8},  {"f_code", 8},   {"f_builtins", 8}, {"f_globals", 8},
    {"f_locals", 8},        {"f_valuestack", 8}, {"f_trace", 8}, {"f_stackdepth", 4}, {"f_trace_lines", 1},
    {"f_trace_opcodes", 1}, {"f_gen", 8},   {"f_lasti", 4},  {"f_lineno", 4},   {"f_iblock", 4},
    {"f_state", 1},         END};

// The frame object of 3.11 to 3.13 (the frame data itself lives elsewhere).
const XPyFieldEntry kFrameObject311[] = {
    {HEAD, -1}, {"f_back", 8}, {"f_frame", 8}, {"f_trace", 8}, {"f_lineno", 4}, {"f_trace_lines", 1}, END};

// No prev link, so next is at offset 0, a valid result. c_profilefunc is padded from 36 to 40.
const XPyFieldEntry kTstate2x[] = {
    {"next", 8},        {"interp", 8},          {"frame", 8},         {"recursion_depth", 4}, {"tracing", 4},
    {"use_tracing", 4}, {"c_profilefunc", 8},   {"c_tracefunc", 8},   {"c_profileobj", 8},    {"c_traceobj", 8},
    {"curexc_type", 8}, {"curexc_value", 8},    {"curexc_traceback", 8}, {"exc_type", 8},     {"exc_value", 8},
    {"exc_traceback", 8}, {"dict", 8},          {"tick_counter", 4},  {"gilstate_counter", 4}, {"async_exc", 8},
    {"thread_id", 8},   END};

// The two one-byte flags push tracing from 28 to 32 and use_tracing from 32 to 36. This fills the
// gap that kTstate2x has before c_profilefunc, so the fields from there on keep the same offsets
// in both tables.
const XPyFieldEntry kTstate30[] = {
    {"next", 8},          {"interp", 8},        {"frame", 8},            {"recursion_depth", 4},
    {"overflowed", 1},    {"recursion_critical", 1}, {"tracing", 4},     {"use_tracing", 4},
    {"c_profilefunc", 8}, {"c_tracefunc", 8},   {"c_profileobj", 8},     {"c_traceobj", 8},
    {"curexc_type", 8},   {"curexc_value", 8},  {"curexc_traceback", 8}, {"exc_type", 8},
    {"exc_value", 8},     {"exc_traceback", 8}, {"dict", 8},             {"tick_counter", 4},
    {"gilstate_counter", 4}, {"async_exc", 8},  {"thread_id", 8},        END};

// The leading prev moves next to 8, interp to 16 and frame to 24. Without tick_counter,
// gilstate_counter at 136 is followed by four bytes of padding, and thread_id ends up at 152.
const XPyFieldEntry kTstate34[] = {
    {"prev", 8},          {"next", 8},          {"interp", 8},           {"frame", 8},
    {"recursion_depth", 4}, {"overflowed", 1},  {"recursion_critical", 1}, {"tracing", 4},
    {"use_tracing", 4},   {"c_profilefunc", 8}, {"c_tracefunc", 8},      {"c_profileobj", 8},
    {"c_traceobj", 8},    {"curexc_type", 8},   {"curexc_value", 8},     {"curexc_traceback", 8},
    {"exc_type", 8},      {"exc_value", 8},     {"exc_traceback", 8},    {"dict", 8},
    {"gilstate_counter", 4}, {"async_exc", 8},  {"thread_id", 8},        END};

// exc_state is a structure embedded by value, entered as one 32-byte item. Sizes above 8 are
// aligned to 8, so it starts at 112 and exc_info follows at 144. This table also serves 3.8 and
// 3.9.
const XPyFieldEntry kTstate37[] = {
    {"prev", 8},          {"next", 8},          {"interp", 8},           {"frame", 8},
    {"recursion_depth", 4}, {"overflowed", 1},  {"recursion_critical", 1}, {"stackcheck_counter", 4},
    {"tracing", 4},       {"use_tracing", 4},   {"c_profilefunc", 8},    {"c_tracefunc", 8},
    {"c_profileobj", 8},  {"c_traceobj", 8},    {"curexc_type", 8},      {"curexc_value", 8},
    {"curexc_traceback", 8}, {"exc_state", 32}, {"exc_info", 8},         {"dict", 8},
    {"gilstate_counter", 4}, {"async_exc", 8},  {"thread_id", 8},        END};

// use_tracing is no longer a thread state field here but part of the cframe record, so looking it
// up in this table gives -1. The frame field is still present, at 24.
const XPyFieldEntry kTstate310[] = {
    {"prev", 8},           {"next", 8},         {"interp", 8},           {"frame", 8},
    {"recursion_depth", 4}, {"recursion_headroom", 4}, {"stackcheck_counter", 4}, {"tracing", 4},
    {"cframe", 8},         {"c_profilefunc", 8}, {"c_tracefunc", 8},     {"c_profileobj", 8},
    {"c_traceobj", 8},     {"curexc_type", 8},  {"curexc_value", 8},     {"curexc_traceback", 8},
    {"exc_state", 32},     {"exc_info", 8},     {"dict", 8},             {"gilstate_counter", 4},
    {"async_exc", 8},      {"thread_id", 8},    END};

// There is no frame field: the current frame is reached through cframe, which is padded from 52 to
// 56.
const XPyFieldEntry kTstate311[] = {
    {"prev", 8},            {"next", 8},          {"interp", 8},            {"_initialized", 4},
    {"_static", 4},         {"recursion_remaining", 4}, {"recursion_limit", 4}, {"recursion_headroom", 4},
    {"tracing", 4},         {"tracing_what", 4},  {"cframe", 8},            {"c_profilefunc", 8},
    {"c_tracefunc", 8},     {"c_profileobj", 8},  {"c_traceobj", 8},        {"curexc_type", 8},
    {"curexc_value", 8},    {"curexc_traceback", 8}, {"exc_info", 8},       {"dict", 8},
    {"gilstate_counter", 4}, {"async_exc", 8},    {"thread_id", 8},         END};

// A single current_exception replaces the three curexc fields, so everything after it moves down
// by 16 bytes compared with kTstate311. cframe stays at 56.
const XPyFieldEntry kTstate312[] = {
    {"prev", 8},             {"next", 8},              {"interp", 8},             {"status", 4},
    {"py_recursion_remaining", 4}, {"py_recursion_limit", 4}, {"c_recursion_remaining", 4},
    {"recursion_headroom", 4}, {"tracing", 4},         {"what_event", 4},         {"cframe", 8},
    {"c_profilefunc", 8},    {"c_tracefunc", 8},       {"c_profileobj", 8},       {"c_traceobj", 8},
    {"current_exception", 8}, {"exc_info", 8},         {"dict", 8},               {"gilstate_counter", 4},
    {"async_exc", 8},        {"thread_id", 8},         END};

// The thread state points at the current frame directly, with no cframe record in between.
// current_frame is padded from 68 to 72.
const XPyFieldEntry kTstate313[] = {
    {"prev", 8},               {"next", 8},              {"interp", 8},          {"eval_breaker", 8},
    {"_status", 4},            {"whence", 4},            {"state", 4},           {"py_recursion_remaining", 4},
    {"py_recursion_limit", 4}, {"c_recursion_remaining", 4}, {"recursion_headroom", 4}, {"tracing", 4},
    {"what_event", 4},         {"current_frame", 8},     {"c_profilefunc", 8},   {"c_tracefunc", 8},
    {"c_profileobj", 8},       {"c_traceobj", 8},        {"current_exception", 8}, {"exc_info", 8},
    {"dict", 8},               {"gilstate_counter", 4},  {"async_exc", 8},       {"thread_id", 8},
    END};

// 3.10 keeps only the tracing flag and the link in its cframe record; the
// current frame is still the thread state's own field there.
const XPyFieldEntry kCframe310[] = {{"use_tracing", 4}, {"previous", 8}, END};
// use_tracing is one byte, but the pointer after it is aligned, so current_frame is at 8.
const XPyFieldEntry kCframe311[] = {{"use_tracing", 1}, {"current_frame", 8}, {"previous", 8}, END};
// Without the flag, current_frame is at offset 0, so code using the result must test for a
// negative value, not for zero, to detect a missing field.
const XPyFieldEntry kCframe312[] = {{"current_frame", 8}, {"previous", 8}, END};

// The interpreter tables need only reach eval_frame, the one field looked up in them. Every size
// here is fixed, so eval_frame resolves to 112 with no preparation.
XPyFieldEntry kInterp36[] = {
    {"next", 8},           {"tstate_head", 8},      {"modules", 8},        {"modules_by_index", 8},
    {"sysdict", 8},        {"builtins", 8},         {"importlib", 8},      {"codec_search_path", 8},
    {"codec_search_cache", 8}, {"codec_error_registry", 8}, {"codecs_initialized", 4},
    {"fscodec_initialized", 4}, {"dlopenflags", 4}, {"builtins_copy", 8},  {"import_func", 8},
    {"eval_frame", 8},     END};

// core_config and config are embedded structures whose sizes start out as -1. Until
// fill_runtime_sizes replaces them, any lookup at or beyond core_config fails. The table is not
// const because it is patched in place.
XPyFieldEntry kInterp37[] = {
    {"next", 8},           {"tstate_head", 8},      {"id", 8},             {"id_refcount", 8},
    {"id_mutex", 8},       {"modules", 8},          {"modules_by_index", 8}, {"sysdict", 8},
    {"builtins", 8},       {"importlib", 8},        {"check_interval", 4}, {"num_threads", 8},
    {"pythread_stacksize", 8}, {"codec_search_path", 8}, {"codec_search_cache", 8},
    {"codec_error_registry", 8}, {"codecs_initialized", 4}, {"fscodec_initialized", 4},
    {"core_config", -1},   {"config", -1},          {"dlopenflags", 4},    {"builtins_copy", 8},
    {"import_func", 8},    {"eval_frame", 8},       END};

// Used only for its total size, so a wrong or missing entry shifts eval_frame without any error.
// The total is 220 bytes with no padding added at the end; that works because the config entry
// after it in kInterp37 is itself aligned to 8, going from 356 to 360.
XPyFieldEntry kCoreConfig37[] = {
    {"install_signal_handlers", 4}, {"ignore_environment", 4}, {"use_hash_seed", 4}, {"hash_seed", 8},
    {"allocator", 8},     {"dev_mode", 4},        {"faulthandler", 4},     {"tracemalloc", 4},
    {"import_time", 4},   {"show_ref_count", 4},  {"show_alloc_count", 4}, {"dump_refs", 4},
    {"malloc_stats", 4},  {"coerce_c_locale", 4}, {"coerce_c_locale_warn", 4}, {"utf8_mode", 4},
    {"program_name", 8},  {"argc", 4},            {"argv", 8},             {"program", 8},
    {"nxoption", 4},      {"xoptions", 8},        {"nwarnoption", 4},      {"warnoptions", 8},
    {"module_search_path_env", 8}, {"home", 8},   {"nmodule_search_path", 4}, {"module_search_paths", 8},
    {"executable", 8},    {"prefix", 8},          {"base_prefix", 8},      {"exec_prefix", 8},
    {"base_exec_prefix", 8}, {"_disable_importlib", 4}, END};

// Adds up to 80 bytes: the leading int padded to 8, then nine pointers.
XPyFieldEntry kMainConfig37[] = {
    {"install_signal_handlers", 4}, {"argv", 8}, {"executable", 8}, {"prefix", 8}, {"base_prefix", 8},
    {"exec_prefix", 8}, {"base_exec_prefix", 8}, {"warnoptions", 8}, {"xoptions", 8},
    {"module_search_path", 8}, END};

// The dotted fscodec names are the members of an embedded structure written out flat. Only config
// has an unknown size, which fill_runtime_sizes takes from kConfig38.
XPyFieldEntry kInterp38[] = {
    {"next", 8},           {"tstate_head", 8},      {"id", 8},             {"id_refcount", 8},
    {"requires_idref", 4}, {"id_mutex", 8},         {"finalizing", 4},     {"modules", 8},
    {"modules_by_index", 8}, {"sysdict", 8},        {"builtins", 8},       {"importlib", 8},
    {"check_interval", 4}, {"num_threads", 8},      {"pythread_stacksize", 8}, {"codec_search_path", 8},
    {"codec_search_cache", 8}, {"codec_error_registry", 8}, {"codecs_initialized", 4},
    {"fscodec.encoding", 8}, {"fscodec.errors", 8}, {"fscodec.error_handler", 8}, {"config", -1},
    {"dlopenflags", 4},    {"dict", 8},             {"builtins_copy", 8},  {"import_func", 8},
    {"eval_frame", 8},     END};

// The 16-byte entries are embedded lists, aligned to 8 like any larger item. The total is 360
// bytes, already a multiple of 8, so the 4-byte dlopenflags that follows config in kInterp38 needs
// no padding correction.
XPyFieldEntry kConfig38[] = {
    {"_config_init", 4},   {"isolated", 4},         {"use_environment", 4}, {"dev_mode", 4},
    {"install_signal_handlers", 4}, {"use_hash_seed", 4}, {"hash_seed", 8}, {"faulthandler", 4},
    {"tracemalloc", 4},    {"import_time", 4},      {"show_ref_count", 4}, {"show_alloc_count", 4},
    {"dump_refs", 4},      {"malloc_stats", 4},     {"filesystem_encoding", 8}, {"filesystem_errors", 8},
    {"pycache_prefix", 8}, {"parse_argv", 4},       {"argv", 16},          {"program_name", 8},
    {"xoptions", 16},      {"warnoptions", 16},     {"site_import", 4},    {"bytes_warning", 4},
    {"inspect", 4},        {"interactive", 4},      {"optimization_level", 4}, {"parser_debug", 4},
    {"write_bytecode", 4}, {"verbose", 4},          {"quiet", 4},          {"user_site_directory", 4},
    {"configure_c_stdio", 4}, {"buffered_stdio", 4}, {"stdio_encoding", 8}, {"stdio_errors", 8},
    {"check_hash_pycs_mode", 8}, {"pathconfig_warnings", 4}, {"pythonpath_env", 8}, {"home", 8},
    {"module_search_paths_set", 4}, {"module_search_paths", 16}, {"executable", 8},
    {"base_executable", 8}, {"prefix", 8},          {"base_prefix", 8},    {"exec_prefix", 8},
    {"base_exec_prefix", 8}, {"skip_source_first_line", 4}, {"run_command", 8}, {"run_module", 8},
    {"run_filename", 8},   {"_install_importlib", 4}, {"_init_main", 4},   END};

// The m_base members are written out flat after the object header. With ob_type at 8, m_name is at
// 40 and m_methods at 64.
const XPyFieldEntry kModuleDef[] = {
    {HEAD, -1},        {"m_base.m_init", 8}, {"m_base.m_index", 8}, {"m_base.m_copy", 8},
    {"m_name", 8},     {"m_doc", 8},         {"m_size", 8},         {"m_methods", 8},
    {"m_slots", 8},    {"m_traverse", 8},    {"m_clear", 8},        {"m_free", 8},
    END};

// Changes the shared table itself, so the new size holds for all later lookups. A name that is not
// in the table is ignored without a report.
static void set_size(XPyFieldEntry *table, const char *name, int64_t size) {
  for (XPyFieldEntry *e = table; e->name; ++e)
    if (strcmp(e->name, name) == 0) e->size = size;
}

// Computes the embedded configuration sizes and stores them in the matching interpreter table.
// Returns -1 before writing anything if a size cannot be computed, and 0 for minors with nothing
// to fill in, such as 6. Repeating the call gives the same values, since the configuration tables
// are never patched.
int fill_runtime_sizes(int minor) {
  if (minor == 7) {
    // A null name asks for the total size of the table instead of one field's offset.
    int64_t core = FindFieldOffsetMissingOk(nullptr, kCoreConfig37);
    int64_t main = FindFieldOffsetMissingOk(nullptr, kMainConfig37);
    if (core <= 0 || main <= 0) return -1;
    set_size(kInterp37, "core_config", core);
    set_size(kInterp37, "config", main);
  } else if (minor == 8) {
    int64_t cfg = FindFieldOffsetMissingOk(nullptr, kConfig38);
    if (cfg <= 0) return -1;
    set_size(kInterp38, "config", cfg);
  }
  return 0;
}

}  // namespace xpy_layouts

using namespace xpy_layouts;

// Walks the table, adding sizes and padding until it meets the name. Returns -1 if the name is
// absent or if any size up to and including that entry is unknown; problems further on do not
// matter. It prints nothing, which suits fields that some versions lack.
int64_t FindFieldOffsetMissingOk(const char *name, const XPyFieldEntry *table) {
  int64_t offset = 0;
  bool first = true;
  for (const XPyFieldEntry *e = table; e->name; ++e) {
    int64_t size = e->size;
    if (strcmp(e->name, HEAD) == 0 || strcmp(e->name, VAR_HEAD) == 0) {
      // Read from the global data, not from the structure passed to XPy_FillLayoutOffsets, so it
      // must be set beforehand or every table that starts with a header fails. Deriving the size
      // from it copes with builds that have extra fields ahead of ob_type: 8 gives headers of 16
      // and 24 bytes, while 24 gives 32 and 40.
      int64_t type_off = global_XPy_C_API_Data.ob_type_offset;
      if (type_off <= 0) return -1;
      size = type_off + (strcmp(e->name, HEAD) == 0 ? 8 : 16);
    } else if (size <= 0) {
      return -1;
    }
    if (!first) {
      // Natural alignment, capped at 8 for embedded structures. For example, an 8-byte field at
      // offset 90 moves to (90 + 7) / 8 * 8 = 96, while a 1-byte field stays where it is.
      int64_t align = size < 8 ? size : 8;
      offset = (offset + align - 1) / align * align;
    }
    first = false;
    if (name && strcmp(e->name, name) == 0) return offset;
    offset += size;
  }
  // A total carries no padding at the end, so it can be smaller than the structure's sizeof.
  return name ? -1 : offset;
}

// Same result as the plain lookup, with a message on stderr when it fails. Pass silent for a field
// whose absence is normal in some versions.
static int64_t field_or_report(const char *name, const XPyFieldEntry *table, bool silent = false) {
  int64_t off = FindFieldOffsetMissingOk(name, table);
  if (off < 0 && !silent) fprintf(stderr, "Unable to find field offset for: %s\n", name);
  return off;
}

// Picks the tables for the version in d, then stores the offsets, leaving -1 wherever a field does
// not apply. version_major and version_minor must already be set.
void XPy_FillLayoutOffsets(XPy_C_API_Data *d) {
  const int major = d->version_major, minor = d->version_minor;
  const XPyFieldEntry *frame = nullptr, *tstate = nullptr, *cframe = nullptr, *interp = nullptr;
  if (major == 2) {
    frame = kFrame2x; tstate = kTstate2x;
  } else if (major == 3) {
    if (minor <= 3) { frame = kFrame2x; tstate = kTstate30; }
    else if (minor <= 5) { frame = kFrame34; tstate = kTstate34; }
    else if (minor == 6) { frame = kFrame34; tstate = kTstate34; interp = kInterp36; }
    else if (minor == 7) { frame = kFrame37; tstate = kTstate37; interp = kInterp37; }
    else if (minor == 8) { frame = kFrame37; tstate = kTstate37; interp = kInterp38; }
    else if (minor == 9) { frame = kFrame37; tstate = kTstate37; }
    else if (minor == 10) { frame = kFrame310; tstate = kTstate310; cframe = kCframe310; }
    else if (minor == 11) { tstate = kTstate311; cframe = kCframe311; }
    else if (minor == 12) { tstate = kTstate312; cframe = kCframe312; }
    else if (minor == 13) { tstate = kTstate313; }
  }

  // Everything is reset first, so versions without a frame table (3.11 and later) leave these at
  // -1 instead of keeping old values.
  int64_t *frame_offsets[] = {&d->frame_f_lineno_offset, &d->frame_f_code_offset, &d->frame_f_builtins_offset,
                              &d->frame_f_trace_offset, &d->frame_f_iblock_offset, &d->frame_f_locals_offset,
                              &d->frame_f_globals_offset, &d->frame_f_back_offset, &d->frame_f_stacktop_offset,
                              &d->frame_f_state_offset};
  for (int64_t *p : frame_offsets) *p = -1;
  if (frame) {
    d->frame_f_lineno_offset = field_or_report("f_lineno", frame);
    d->frame_f_code_offset = field_or_report("f_code", frame);
    d->frame_f_builtins_offset = field_or_report("f_builtins", frame);
    d->frame_f_trace_offset = field_or_report("f_trace", frame);
    d->frame_f_iblock_offset = field_or_report("f_iblock", frame);
    d->frame_f_locals_offset = field_or_report("f_locals", frame);
    d->frame_f_globals_offset = field_or_report("f_globals", frame);
    d->frame_f_back_offset = field_or_report("f_back", frame);
    // Only one of the two exists in a given version: f_stacktop up to 3.9, f_state from 3.10. The
    // other stays at -1.
    if (major == 2 || minor <= 9)
      d->frame_f_stacktop_offset = field_or_report("f_stacktop", frame);
    else
      d->frame_f_state_offset = field_or_report("f_state", frame);
  }

  // Up to 3.10 the frame object holds the frame data itself, so both offsets are the same. For
  // 3.11 to 3.13 the value comes from the separate frame object table, giving 32 with ob_type at
  // 8.
  d->frame_object_f_trace_offset = d->frame_f_trace_offset;
  if (major == 3 && minor >= 11 && minor <= 13)
    d->frame_object_f_trace_offset = FindFieldOffsetMissingOk("f_trace", kFrameObject311);
  d->frame_object_f_trace_lines_offset = -1;
  // The flag first appears in the 3.7 table. With ob_type at 8 it is at 88 for 3.7 to 3.9, at 84
  // for 3.10 and at 44 from 3.11 to 3.13.
  if (major == 3 && minor >= 7 && minor <= 10 && frame)
    d->frame_object_f_trace_lines_offset = FindFieldOffsetMissingOk("f_trace_lines", frame);
  else if (major == 3 && minor >= 11 && minor <= 13)
    d->frame_object_f_trace_lines_offset = FindFieldOffsetMissingOk("f_trace_lines", kFrameObject311);

  d->cframe_current_frame_offset = -1;
  // The quiet lookup is deliberate: the 3.10 record has no current_frame, so -1 is the expected
  // result there.
  if (cframe) d->cframe_current_frame_offset = FindFieldOffsetMissingOk("current_frame", cframe);

  int64_t *tstate_offsets[] = {&d->tstate_next_offset, &d->tstate_interp_offset, &d->tstate_frame_offset,
                               &d->tstate_c_tracefunc_offset, &d->tstate_c_traceobj_offset,
                               &d->tstate_thread_id_offset, &d->tstate_tracing_offset,
                               &d->tstate_use_tracing_offset, &d->tstate_cframe_offset};
  for (int64_t *p : tstate_offsets) *p = -1;
  if (!tstate) {
    fprintf(stderr, "Cannot find tstate fields for this python version\n");
  } else {
    d->tstate_next_offset = field_or_report("next", tstate);
    d->tstate_interp_offset = field_or_report("interp", tstate);
    d->tstate_c_tracefunc_offset = field_or_report("c_tracefunc", tstate);
    d->tstate_c_traceobj_offset = field_or_report("c_traceobj", tstate);
    d->tstate_tracing_offset = field_or_report("tracing", tstate);
    // Silent because the tables from 3.10 on have no such field.
    d->tstate_use_tracing_offset = field_or_report("use_tracing", tstate, true);
    d->tstate_thread_id_offset = field_or_report("thread_id", tstate);
    // How to reach the current frame depends on the version. In 3.11 and 3.12 tstate_cframe_offset
    // locates a pointer to the cframe record, which needs a second read at
    // cframe_current_frame_offset. In 3.13 the same slot locates the frame pointer itself, so
    // there is no second step. Older versions, 3.10 included, use tstate_frame_offset, and
    // whichever slot is not chosen stays at -1.
    if (major == 3 && (minor == 11 || minor == 12))
      d->tstate_cframe_offset = field_or_report("cframe", tstate);
    else if (major == 3 && minor >= 13)
      d->tstate_cframe_offset = field_or_report("current_frame", tstate);
    else
      d->tstate_frame_offset = field_or_report("frame", tstate);
  }

  // Stays at -1 outside 3.6 to 3.8, the only versions given an interpreter table above.
  d->interp_eval_frame_offset = -1;
  if (interp) {
    // Must run before the lookup: eval_frame comes after the embedded configuration entries, so
    // its offset cannot be computed while their sizes are -1. In 3.7 the filled sizes of 220 and
    // 80 put it at 464.
    if (fill_runtime_sizes(minor) != 0)
      fprintf(stderr, "Unable to find size of all fields\n");
    else
      d->interp_eval_frame_offset = field_or_report("eval_frame", interp);
  }
}
