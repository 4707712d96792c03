// Canonical pathname registry and file operations (see fileops.h).
#include "fileops.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "pyaccess.h"

static XPy_C_API_Data &D = global_XPy_C_API_Data;

uint16_t gUseCanonicalPathnames = 1;

static DPTarget *filenames_entry(FileOps *fo) { return fo->dp ? fo->dp->filenames : nullptr; }
static DPTarget *failures_entry(FileOps *fo) { return fo->dp ? fo->dp->internal_failures : nullptr; }

static void report_failure(FileOps *fo, const char *msg) {
  DPTarget *t = failures_entry(fo);
  if (!t) return;
  do_dp(t, "%s", msg);
  do_dp_logexception(t);
}

bool is_pseudo_filename(const char *name) {
  size_t n = name ? strlen(name) : 0;
  return n >= 2 && name[0] == '<' && name[n - 1] == '>';
}

FileOps *create_file_ops_tables(DPRecord *dp) {
  FileOps *fo = static_cast<FileOps *>(calloc(1, sizeof(FileOps)));
  if (!fo) return nullptr;
  fo->dp = dp;
  CU_InitHashTable(&fo->absname_cache, CU_STRING_KEYS);
  CU_InitHashTable(&fo->stat_failures, CU_STRING_KEYS);
  CU_InitHashTable(&fo->stat_cache, CU_STRING_KEYS);
  CU_InitHashTable(&fo->by_unique_fileno, 16);
  CU_InitHashTable(&fo->by_absname, CU_STRING_KEYS);
  CU_InitHashTable(&fo->by_checksum, CU_STRING_KEYS);
  return fo;
}

FileOps *create_file_ops_data(DPRecord *dp) {
  FileOps *fo = create_file_ops_tables(dp);
  if (!fo) return nullptr;
  fo->os_module = get_imported_module("os");
  if (!fo->os_module) {
    report_failure(fo, "Failure to find os module\n");
    D.PyErr_Clear();
  }
  fo->checksum_callback = xpy_new_none();
  return fo;
}

struct RetiredName {
  RetiredName *next;
  char *name;
};

void destroy_file_ops_data(FileOps *fo) {
  if (!fo) return;
  if (DPTarget *t = filenames_entry(fo)) do_dp(t, "In destroy_file_ops_data()\n");
  while (RetiredName *r = fo->retired) {
    fo->retired = r->next;
    free(r->name);
    free(r);
  }
  CU_DeallocHashTable(&fo->absname_cache);
  CU_DeallocHashTable(&fo->stat_cache);
  CU_DeallocHashTable(&fo->by_unique_fileno);
  CU_DeallocHashTable(&fo->by_absname);
  CU_DeallocHashTable(&fo->by_checksum);
  CU_DeleteHashTable(&fo->stat_failures);
  if (fo->os_module) xpy_clear(fo->os_module);
  if (fo->checksum_callback) xpy_clear(fo->checksum_callback);
  free(fo);
}

// ---- absolute names ----------------------------------------------------------------

// The working directory joined with a relative name, with "." and empty
// parts removed and each ".." removed together with the part before it.  A
// ".." directly below the root stays at the root, so the answer keeps its
// leading '/'.  Runs in one pass over the name, whatever its length.
static char *posix_absname(FileOps *fo, const char *name) {
  char *cwd = getcwd(nullptr, 0);
  if (!cwd) {
    if (DPTarget *t = filenames_entry(fo)) do_dp(t, "getcwd() returned NULL; errno = %i\n", errno);
    return nullptr;
  }
  size_t cwd_len = strlen(cwd), name_len = strlen(name);
  bool sep = cwd_len > 0 && cwd[cwd_len - 1] != '/';
  size_t len = cwd_len + (sep ? 1 : 0) + name_len;
  char *joined = static_cast<char *>(malloc(len + 1));
  if (!joined) {
    free(cwd);
    return nullptr;
  }
  memcpy(joined, cwd, cwd_len);
  if (sep) joined[cwd_len] = '/';
  memcpy(joined + cwd_len + (sep ? 1 : 0), name, name_len + 1);
  DPTarget *trace = filenames_entry(fo);
  if (trace) do_dp(trace, "In __posix_absname: resolving %s in %s\n", dp_printable(name), dp_printable(cwd));
  free(cwd);

  size_t nparts = 1;
  for (const char *p = joined; *p; ++p)
    if (*p == '/') ++nparts;
  // out holds the kept parts joined with '/'; starts[k] is where the k-th
  // kept part (with the '/' before it) begins, so that ".." can drop it.
  char *out = static_cast<char *>(malloc(len + 2));
  size_t *starts = static_cast<size_t *>(malloc(nparts * sizeof(size_t)));
  char *part_text = trace ? static_cast<char *>(malloc(len + 1)) : nullptr;
  if (!out || !starts || (trace && !part_text)) {
    free(joined);
    free(out);
    free(starts);
    free(part_text);
    return nullptr;
  }
  const bool absolute = joined[0] == '/';
  size_t kept = 0, out_len = 0;
  const char *p = joined;
  for (;;) {
    const char *slash = strchr(p, '/');
    size_t n = slash ? (size_t)(slash - p) : strlen(p);
    if (trace) {
      memcpy(part_text, p, n);
      part_text[n] = 0;
      do_dp(trace, "parts[%i] = %s\n", (int)kept, dp_printable(part_text));
    }
    if (n == 1 && p[0] == '.') {
      // removed
    } else if (n == 2 && p[0] == '.' && p[1] == '.') {
      if (kept > 0 && !(kept == 1 && absolute)) out_len = starts[--kept];
    } else if (n == 0 && kept > 0) {
      // "//" and a trailing '/'
    } else {
      starts[kept++] = out_len;
      if (kept > 1) out[out_len++] = '/';
      memcpy(out + out_len, p, n);
      out_len += n;
    }
    if (!slash) break;
    p = slash + 1;
  }
  if (absolute && out_len == 0) out[out_len++] = '/';
  out[out_len] = 0;
  free(joined);
  free(starts);
  free(part_text);
  return out;
}

const char *get_absname(FileOps *fo, const char *name) {
  if (CU_HashEntry *e = CU_FindHashEntry(&fo->absname_cache, name)) return static_cast<const char *>(e->value);
  char *answer = name[0] == '/' ? strdup(name) : posix_absname(fo, name);
  if (!answer) return nullptr;
  int is_new;
  CU_HashEntry *e = CU_CreateHashEntry(&fo->absname_cache, name, &is_new);
  if (!e) {
    free(answer);
    return nullptr;
  }
  if (!is_new) free(e->value);
  e->value = answer;
  if (DPTarget *t = filenames_entry(fo)) do_dp(t, "resolved %s to %s\n", dp_printable(name), dp_printable(answer));
  return answer;
}

void prune_py_c_or_o(char *name) {
  size_t n = strlen(name);
  if (n <= 3) return;
  const char *tail = name + n - 4;
  if (tail[0] == '.' && (tail[1] == 'p' || tail[1] == 'P') && (tail[2] == 'y' || tail[2] == 'Y') &&
      (tail[3] == 'c' || tail[3] == 'C' || tail[3] == 'o' || tail[3] == 'O'))
    name[n - 1] = 0;
}

// ---- file status ---------------------------------------------------------------------

const struct stat *get_cached_stat(FileOps *fo, const char *name) {
  if (CU_HashEntry *e = CU_FindHashEntry(&fo->stat_cache, name)) return static_cast<const struct stat *>(e->value);
  time_t now = time(nullptr);
  if (CU_HashEntry *e = CU_FindHashEntry(&fo->stat_failures, name)) {
    time_t when = (time_t)(intptr_t)e->value;
    long long diff = (long long)now - (long long)when;
    if (diff < 0) diff = -diff;
    if (diff <= 2) return nullptr;
    CU_DeleteHashEntry(e);
  }
  struct stat st;
  if (stat(name, &st) == 0) {
    struct stat *copy = static_cast<struct stat *>(malloc(sizeof st));
    if (!copy) return nullptr;
    *copy = st;
    int is_new;
    CU_HashEntry *e = CU_CreateHashEntry(&fo->stat_cache, name, &is_new);
    if (!e) {
      free(copy);
      return nullptr;
    }
    e->value = copy;
    return copy;
  }
  int is_new;
  if (CU_HashEntry *e = CU_CreateHashEntry(&fo->stat_failures, name, &is_new)) e->value = (void *)(intptr_t)now;
  return nullptr;
}

static bool has_source_suffix(const char *name, size_t len) {
  if (len < 3) return false;
  const char *ext = name + len - 3;
  return ext[0] == '.' && (ext[1] == 'p' || ext[1] == 'P') && (ext[2] == 'y' || ext[2] == 'Y');
}

static bool is_compiled_name_of(const char *src, size_t src_len, const char *other, size_t other_len) {
  if (other_len != src_len + 1 || !has_source_suffix(src, src_len)) return false;
  if (strncmp(src, other, src_len) != 0) return false;
  char last = other[other_len - 1];
  return last == 'c' || last == 'C' || last == 'o' || last == 'O';
}

static bool same_status(const struct stat *a, const struct stat *b) {
  return a && b && a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

// The status of the compiled file next to a source name.
static const struct stat *compiled_stat(FileOps *fo, const char *name, size_t len) {
  char *c = static_cast<char *>(malloc(len + 2));
  if (!c) return nullptr;
  memcpy(c, name, len);
  c[len] = 'c';
  c[len + 1] = 0;
  const struct stat *st = get_cached_stat(fo, c);
  free(c);
  return st;
}

int samefile(FileOps *fo, const char *a, const char *b) {
  // Equal names, and a source name with its compiled-file name, are the same
  // file; a name that merely starts with the other is not.
  size_t la = strlen(a), lb = strlen(b);
  if (la == lb && memcmp(a, b, la) == 0) return 1;
  if (is_compiled_name_of(a, la, b, lb) || is_compiled_name_of(b, lb, a, la)) return 1;
  // Two source names whose compiled files are one file name one source.  A
  // name without a source suffix plus 'c' is another file altogether, and
  // two compiled files that differ say nothing about their sources.
  if (has_source_suffix(a, la) && has_source_suffix(b, lb) &&
      same_status(compiled_stat(fo, a, la), compiled_stat(fo, b, lb)))
    return 1;
  return same_status(get_cached_stat(fo, a), get_cached_stat(fo, b)) ? 1 : 0;
}

// ---- the registry ------------------------------------------------------------------------

// The absolute form of a pathname for the registry: a copy with a compiled
// file's name pruned to its source, made absolute.  Owned by the caller.
static char *get_absname_for_canonical(FileOps *fo, const char *pathname) {
  char *copy = strdup(pathname);
  if (!copy) {
    report_failure(fo, "Failure: get_absname_for_canonical()\n");
    return nullptr;
  }
  prune_py_c_or_o(copy);
  if (copy[0] == '/') return copy;
  const char *abs = get_absname(fo, copy);
  free(copy);
  if (!abs) return nullptr;
  char *r = strdup(abs);
  if (!r) report_failure(fo, "Failure: get_absname_for_canonical()\n");
  return r;
}

static void make_fileno_key(const struct stat *st, unsigned char key[16]) {
  uint64_t dev = (uint64_t)st->st_dev, ino = (uint64_t)st->st_ino;
  memcpy(key, &dev, 8);
  memcpy(key + 8, &ino, 8);
}

// Whether a name found under the (device, inode) of a canonical pathname
// still names the canonical pathname's file, asked of the system now.  The
// status cache keeps a name's first status for good; but a file saved by
// writing a new one and renaming it over the old name gets a new inode, and
// the file system may give the old one to the next file made, which must not
// take the old file's name.  (A link to the saved file follows it, and still
// names the same file as the canonical pathname.)
static bool still_same_file(const char *name, const char *canonical) {
  struct stat a, b;
  return stat(name, &a) == 0 && stat(canonical, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

const char *lookup_canonical_pathname(FileOps *fo, const char *pathname, const char *checksum) {
  char *abs = get_absname_for_canonical(fo, pathname);
  if (!abs) return nullptr;
  const char *found = nullptr;
  if (CU_HashEntry *e = CU_FindHashEntry(&fo->by_absname, abs)) {
    found = static_cast<const char *>(e->value);
  } else if (const struct stat *st = get_cached_stat(fo, abs)) {
    unsigned char key[16];
    make_fileno_key(st, key);
    CU_HashEntry *e = CU_FindHashEntry(&fo->by_unique_fileno, key);
    if (e && still_same_file(abs, static_cast<const char *>(e->value))) found = static_cast<const char *>(e->value);
  }
  if (!found && checksum && checksum[0]) {
    if (CU_HashEntry *e = CU_FindHashEntry(&fo->by_checksum, checksum)) found = static_cast<const char *>(e->value);
  }
  free(abs);
  return found;
}

static const char *register_canonical_in_by_unique_fileno(FileOps *fo, const char *abs) {
  const struct stat *st = get_cached_stat(fo, abs);
  if (!st) return abs;
  unsigned char key[16];
  make_fileno_key(st, key);
  int is_new;
  CU_HashEntry *e = CU_CreateHashEntry(&fo->by_unique_fileno, key, &is_new);
  if (e && !is_new) {
    if (still_same_file(abs, static_cast<const char *>(e->value))) return static_cast<const char *>(e->value);
    // Its name is another file now, or none: this file takes the key.
    RetiredName *r = static_cast<RetiredName *>(malloc(sizeof(RetiredName)));
    char *copy = strdup(abs);
    if (r && copy) {
      r->name = static_cast<char *>(e->value);
      r->next = fo->retired;
      fo->retired = r;
      e->value = copy;
      return abs;
    }
    free(r);
    free(copy);
    report_failure(fo, "Failure: register_canonical_in_by_unique_fileno()\n");
    return abs;
  }
  if (e) {
    e->value = strdup(abs);
    if (e->value) return abs;
    CU_DeleteHashEntry(e);
  }
  report_failure(fo, "Failure: register_canonical_in_by_unique_fileno()\n");
  return abs;
}

static void register_canonical_in_by_checksum(FileOps *fo, const char *abs, const char *checksum) {
  int is_new;
  CU_HashEntry *e = CU_CreateHashEntry(&fo->by_checksum, checksum, &is_new);
  if (!e) {
    report_failure(fo, "Failure: register_canonical_in_by_checksum()\n");
    return;
  }
  if (is_new) {
    e->value = strdup(abs);
    if (!e->value) {
      CU_DeleteHashEntry(e);
      report_failure(fo, "Failure: register_canonical_in_by_checksum()\n");
    }
    return;
  }
  if (DPTarget *t = filenames_entry(fo))
    do_dp(t, "Duplicate files for checksum: canonical = '%s'; other = '%s'\n",
          dp_printable(static_cast<const char *>(e->value)), dp_printable(abs));
}

const char *register_canonical_pathname(FileOps *fo, const char *pathname, const char *checksum,
                                        uint16_t *is_new_out) {
  char *abs = get_absname_for_canonical(fo, pathname);
  if (is_new_out) *is_new_out = 0;
  if (!abs) {
    report_failure(fo, "Failure: register_canonical_pathname()\n");
    return nullptr;
  }
  int is_new;
  CU_HashEntry *e = CU_CreateHashEntry(&fo->by_absname, abs, &is_new);
  if (!e) {
    free(abs);
    report_failure(fo, "Failure: register_canonical_pathname()\n");
    return nullptr;
  }
  if (is_new) {
    const char *canonical = register_canonical_in_by_unique_fileno(fo, abs);
    e->value = strdup(canonical);
    if (!e->value) {
      CU_DeleteHashEntry(e);
      free(abs);
      report_failure(fo, "Failure: register_canonical_pathname()\n");
      return nullptr;
    }
    if (is_new_out) *is_new_out = 1;
  }
  if (checksum && checksum[0]) register_canonical_in_by_checksum(fo, abs, checksum);
  free(abs);
  return static_cast<const char *>(e->value);
}

// The text of a pathname or checksum object for the registry, as a copy
// that the caller frees; none with an error set.  A text with an embedded
// NUL is refused (ValueError, *cut set): as a C string it would name
// another file.
static char *registry_text(PyObject *o, const char *type_message, bool *cut = nullptr) {
  const char *text = nullptr;
  Py_ssize_t n = 0;
  PyObject *encoded = nullptr;
  if (xpy_is_py2()) {
    if (D.PyString_Type && xpy_type_check(o, D.PyString_Type)) {
      text = D.PyString_AsString(o);
      n = text ? D.PyString_Size(o) : 0;
    } else if (xpy_type_check(o, D.PyUnicode_Type)) {
      encoded = D.PyUnicode_AsEncodedString(o, "utf-8", "strict");
      text = encoded ? D.PyString_AsString(encoded) : nullptr;
      n = text ? D.PyString_Size(encoded) : 0;
    } else {
      D.PyErr_SetString(D.PyExc_TypeError, type_message);
      return nullptr;
    }
  } else {
    if (!xpy_type_check(o, D.PyUnicode_Type)) {
      D.PyErr_SetString(D.PyExc_TypeError, type_message);
      return nullptr;
    }
    text = D.PyUnicode_AsUTF8AndSize(o, &n);
  }
  char *copy = nullptr;
  if (text && n >= 0) {
    if (strlen(text) != (size_t)n) {
      D.PyErr_SetString(D.PyExc_ValueError, "embedded null character");
      if (cut) *cut = true;
    } else if ((copy = static_cast<char *>(malloc((size_t)n + 1))) != nullptr) {
      memcpy(copy, text, (size_t)n + 1);
    } else {
      D.PyErr_NoMemory();
    }
  } else if (!D.PyErr_Occurred()) {
    D.PyErr_SetString(D.PyExc_TypeError, type_message);
  }
  xpy_xdecref(encoded);
  return copy;
}

// The checksum's text: none for none or None, and for an object without a
// text (which counts as no checksum); -1 with an error set for a text with an
// embedded NUL.
static int checksum_text(PyObject *checksum, char **out) {
  *out = nullptr;
  if (!checksum || checksum == D._Py_NoneStruct) return 0;
  if (!is_string_object(checksum)) return 0;
  bool cut = false;
  *out = registry_text(checksum, "checksum must be a str or None", &cut);
  if (*out) return 0;
  // A checksum that cannot be encoded counts as none; a cut one is refused.
  if (cut) return -1;
  D.PyErr_Clear();
  return 0;
}

PyObject *lookup_canonical_pathname_pystr(FileOps *fo, PyObject *pathname, PyObject *checksum) {
  char *name = registry_text(pathname, "pathname must be a str");
  char *sum = nullptr;
  if (!name || checksum_text(checksum, &sum) != 0) {
    free(name);
    report_failure(fo, "Failure in get_canonical_pathname_pystr()\n");
    return nullptr;
  }
  PyObject *result;
  if (is_pseudo_filename(name)) {
    xpy_incref(pathname);
    result = pathname;
  } else if (const char *found = lookup_canonical_pathname(fo, name, sum)) {
    result = new_str_from_utf8(found);
  } else if (D.PyErr_Occurred()) {
    report_failure(fo, "Failure in get_canonical_pathname_pystr()\n");
    result = nullptr;
  } else {
    result = xpy_new_none();
  }
  free(name);
  free(sum);
  return result;
}

PyObject *register_canonical_pathname_pystr(FileOps *fo, PyObject *pathname, PyObject *checksum) {
  char *name = registry_text(pathname, "pathname must be a str");
  if (!name) return nullptr;
  if (is_pseudo_filename(name)) {
    PyObject *r = new_str_from_utf8(name);
    free(name);
    return r;
  }
  char *sum = nullptr;
  if (checksum_text(checksum, &sum) != 0) {
    free(name);
    return nullptr;
  }
  const char *canonical = register_canonical_pathname(fo, name, sum, nullptr);
  if (DPTarget *t = filenames_entry(fo)) {
    do_dp(t, "Registered canonical in register_canonical_pathname_pystr()\n");
    do_dp(t, "  pathname=%s\n", dp_printable(name));
    do_dp(t, "  canonical=%s\n", dp_printable(canonical));
  }
  free(name);
  free(sum);
  if (canonical) return new_str_from_utf8(canonical);
  if (D.PyErr_Occurred()) return nullptr;
  return xpy_new_none();
}

int set_checksum_callback(FileOps *fo, PyObject *callback) {
  xpy_xincref(callback);
  PyObject *old = fo->checksum_callback;
  fo->checksum_callback = callback;
  xpy_xdecref(old);
  return 0;
}

PyObject *get_checksum_for_pathname(FileOps *fo, PyObject *pathname) {
  if (!fo->checksum_callback || fo->checksum_callback == D._Py_NoneStruct) return xpy_new_none();
  PyObject *r = do_one_arg_call(fo->checksum_callback, pathname);
  if (!r) {
    report_failure(fo, "Failure in get_checksum_for_pathname()\n");
    D.PyErr_Clear();
    return xpy_new_none();
  }
  return r;
}
