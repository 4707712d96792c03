// Canonical pathname registry and file operations (see fileops.h).
#include "fileops.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pyaccess.h"

// Maps the many names a file can have to one canonical pathname, so that a relative name, a
// compiled-file name or a link leads to the same answer. Every lookup or registration first turns
// the name into an absolute source name, then consults tables keyed by absolute name, by device
// and inode, and by checksum. The FileOps object owns these tables along with caches for resolved
// names and file status, and the strings handed out by the C-level functions belong to it. The
// *_pystr functions wrap the same steps for Python strings and leave names such as "<string>"
// unregistered.
static XPy_C_API_Data &D = global_XPy_C_API_Data;

uint16_t gUseCanonicalPathnames = 1;

static DPTarget *filenames_entry(FileOps *fo) { return fo->dp ? fo->dp->filenames : nullptr; }
static DPTarget *failures_entry(FileOps *fo) { return fo->dp ? fo->dp->internal_failures : nullptr; }

// Logs the pending Python exception as well, so callers that clear the error do so afterwards.
static void report_failure(FileOps *fo, const char *msg) {
  DPTarget *t = failures_entry(fo);
  if (!t) return;
  do_dp(t, "%s", msg);
  do_dp_logexception(t);
}

// Accepts "<string>" and even "<>", but not a lone "<", since the brackets must be two separate
// characters.
bool is_pseudo_filename(const char *name) {
  size_t n = name ? strlen(name) : 0;
  return n >= 2 && name[0] == '<' && name[n - 1] == '>';
}

// Builds the tables without touching Python. The os module and checksum callback stay null from
// calloc, which destroy_file_ops_data and get_checksum_for_pathname both accept.
FileOps *create_file_ops_tables(DPRecord *dp) {
  FileOps *fo = static_cast<FileOps *>(calloc(1, sizeof(FileOps)));
  if (!fo) return nullptr;
  fo->dp = dp;
  CU_InitHashTable(&fo->absname_cache, CU_STRING_KEYS);
  CU_InitHashTable(&fo->stat_failures, CU_STRING_KEYS);
  CU_InitHashTable(&fo->stat_cache, CU_STRING_KEYS);
  // 16 is the size of the key that make_fileno_key fills.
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
    // A missing os module is logged and tolerated; the object is still returned, with os_module
    // null.
    report_failure(fo, "Failure to find os module\n");
    D.PyErr_Clear();
  }
  fo->checksum_callback = xpy_new_none();
  return fo;
}

void destroy_file_ops_data(FileOps *fo) {
  if (!fo) return;
  if (DPTarget *t = filenames_entry(fo)) do_dp(t, "In destroy_file_ops_data()\n");
  CU_DeallocHashTable(&fo->absname_cache);
  CU_DeallocHashTable(&fo->stat_cache);
  CU_DeallocHashTable(&fo->by_unique_fileno);
  CU_DeallocHashTable(&fo->by_absname);
  CU_DeallocHashTable(&fo->by_checksum);
  // The values here are times stored in the pointer itself, not allocated memory like those of the
  // other tables, so only the table is deleted.
  CU_DeleteHashTable(&fo->stat_failures);
  if (fo->os_module) xpy_clear(fo->os_module);
  if (fo->checksum_callback) xpy_clear(fo->checksum_callback);
  free(fo);
}

// ---- absolute names ----------------------------------------------------------------

static char *posix_absname(FileOps *fo, const char *name) {
  char *cwd = getcwd(nullptr, 0);
  if (!cwd) {
    if (DPTarget *t = filenames_entry(fo)) do_dp(t, "getcwd() returned NULL; errno = %i\n", errno);
    return nullptr;
  }
  std::string joined = cwd;
  if (!joined.empty() && joined.back() != '/') joined += '/';
  joined += name;
  DPTarget *trace = filenames_entry(fo);
  if (trace) do_dp(trace, "In __posix_absname: resolving %s in %s\n", dp_printable(name), dp_printable(cwd));
  free(cwd);

  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = joined.find('/', start);
    parts.push_back(joined.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // For an absolute path the first part is empty and stands for the leading slash, so it has to
  // survive the loop.
  const bool absolute = !joined.empty() && joined[0] == '/';
  size_t j = 0;
  while (j < parts.size()) {
    const std::string &p = parts[j];
    if (trace) do_dp(trace, "parts[%i] = %s\n", (int)j, dp_printable(p.c_str()));
    if (p == ".") {
      parts.erase(parts.begin() + (long)j);
    } else if (p == "..") {
      // A ".." directly below the root stays at the root: the answer keeps
      // its leading '/'.
      if (j > 0 && !(j == 1 && absolute)) {
        // Removes the parent and the ".." together, then steps back so that j points at the part
        // that followed them.
        parts.erase(parts.begin() + (long)j - 1, parts.begin() + (long)j + 1);
        --j;
      } else {
        parts.erase(parts.begin() + (long)j);
      }
    } else if (p.empty() && j > 0) {
      // An empty part after the first comes from a doubled or trailing slash.
      parts.erase(parts.begin() + (long)j);
    } else {
      ++j;
    }
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  // When everything cancels out, only the empty first part is left and the join yields no text, so
  // the root is put back.
  if (absolute && out.empty()) out = "/";
  return strdup(out.c_str());
}

// The result belongs to the cache and must not be freed by the caller. A name that starts with '/'
// is taken as it stands, without removing "." or ".." parts. Relative names are resolved against
// the working directory of the first request, and later directory changes do not alter a cached
// answer.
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

// Edits the buffer in place, turning "a.pyc" or "a.PYO" into "a.py" or "a.PY". Other names are
// left alone.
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
    // The absolute value keeps a clock set backwards from prolonging a remembered failure: an
    // entry 100 seconds in the future is dropped like one 100 seconds old.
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
  // The time of the failure is stored directly in the value pointer. If no entry can be made, the
  // next call simply tries stat again.
  if (CU_HashEntry *e = CU_CreateHashEntry(&fo->stat_failures, name, &is_new)) e->value = (void *)(intptr_t)now;
  return nullptr;
}

// True for "x.py" with "x.pyc" or "x.pyo", ignoring the case of the extension. The length test
// comes first, so the names can differ only by that one last letter.
static bool is_compiled_name_of(const char *src, size_t src_len, const char *other, size_t other_len) {
  if (other_len != src_len + 1 || src_len < 3) return false;
  if (strncmp(src, other, src_len) != 0) return false;
  const char *ext = src + src_len - 3;
  if (!(ext[0] == '.' && (ext[1] == 'p' || ext[1] == 'P') && (ext[2] == 'y' || ext[2] == 'Y'))) return false;
  char last = other[other_len - 1];
  return last == 'c' || last == 'C' || last == 'o' || last == 'O';
}

static std::string with_c(const char *name) { return std::string(name) + "c"; }

int samefile(FileOps *fo, const char *a, const char *b) {
  // Equal names, or a source name and its compiled-file name, are the same
  // file; a name that merely starts with the other is not.
  size_t la = strlen(a), lb = strlen(b);
  if (la == lb && memcmp(a, b, la) == 0) return 1;
  if (is_compiled_name_of(a, la, b, lb) || is_compiled_name_of(b, lb, a, la)) return 1;
  // Look at the names with "c" appended first. If both exist, their device and inode settle the
  // answer and the plain names are not consulted.
  const struct stat *sa = get_cached_stat(fo, with_c(a).c_str());
  const struct stat *sb = get_cached_stat(fo, with_c(b).c_str());
  if (sa && sb) return sa->st_dev == sb->st_dev && sa->st_ino == sb->st_ino;
  sa = get_cached_stat(fo, a);
  sb = get_cached_stat(fo, b);
  return (sa && sb && sa->st_dev == sb->st_dev && sa->st_ino == sb->st_ino) ? 1 : 0;
}

// ---- the registry ------------------------------------------------------------------------

static const char *get_absname_for_canonical(FileOps *fo, const char *pathname, std::string &storage) {
  storage = pathname;
  std::vector<char> copy(storage.begin(), storage.end());
  copy.push_back(0);
  prune_py_c_or_o(copy.data());
  storage = copy.data();
  if (storage[0] == '/') return storage.c_str();
  const char *abs = get_absname(fo, storage.c_str());
  if (!abs) return nullptr;
  storage = abs;
  return storage.c_str();
}

// The two 8-byte halves fill the key completely, leaving no padding with undefined bytes to upset
// the comparison.
static void make_fileno_key(const struct stat *st, unsigned char key[16]) {
  uint64_t dev = (uint64_t)st->st_dev, ino = (uint64_t)st->st_ino;
  memcpy(key, &dev, 8);
  memcpy(key + 8, &ino, 8);
}

// Tries the strongest evidence first: the name itself, then the file behind it, then equal content
// by checksum. It registers nothing, though the name and status caches may grow. The result
// belongs to the registry.
const char *lookup_canonical_pathname(FileOps *fo, const char *pathname, const char *checksum) {
  std::string storage;
  const char *abs = get_absname_for_canonical(fo, pathname, storage);
  if (!abs) return nullptr;
  if (CU_HashEntry *e = CU_FindHashEntry(&fo->by_absname, abs)) return static_cast<const char *>(e->value);
  if (const struct stat *st = get_cached_stat(fo, abs)) {
    unsigned char key[16];
    make_fileno_key(st, key);
    if (CU_HashEntry *e = CU_FindHashEntry(&fo->by_unique_fileno, key)) return static_cast<const char *>(e->value);
  }
  if (checksum && checksum[0]) {
    if (CU_HashEntry *e = CU_FindHashEntry(&fo->by_checksum, checksum)) return static_cast<const char *>(e->value);
  }
  return nullptr;
}

static const char *register_canonical_in_by_unique_fileno(FileOps *fo, const char *abs) {
  const struct stat *st = get_cached_stat(fo, abs);
  // A file that cannot be examined is its own canonical name.
  if (!st) return abs;
  unsigned char key[16];
  make_fileno_key(st, key);
  int is_new;
  CU_HashEntry *e = CU_CreateHashEntry(&fo->by_unique_fileno, key, &is_new);
  // The first name registered for a file wins. If "/a/x.py" came first and "/b/x.py" links to it,
  // the second call returns "/a/x.py".
  if (e && !is_new) return static_cast<const char *>(e->value);
  if (e) {
    e->value = strdup(abs);
    if (e->value) return abs;
    // Remove the entry again, because one with a null value would later be returned as if it were
    // a name.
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
  // The first name stored for a checksum stays; a later one is only traced.
  if (DPTarget *t = filenames_entry(fo))
    do_dp(t, "Duplicate files for checksum: canonical = '%s'; other = '%s'\n",
          dp_printable(static_cast<const char *>(e->value)), dp_printable(abs));
}

// Repeated calls return the canonical name chosen the first time. is_new_out, which may be null,
// becomes 1 only when this absolute name had no entry yet. The result belongs to the registry.
const char *register_canonical_pathname(FileOps *fo, const char *pathname, const char *checksum,
                                        uint16_t *is_new_out) {
  std::string storage;
  const char *abs = get_absname_for_canonical(fo, pathname, storage);
  if (is_new_out) *is_new_out = 0;
  if (!abs) {
    report_failure(fo, "Failure: register_canonical_pathname()\n");
    return nullptr;
  }
  int is_new;
  CU_HashEntry *e = CU_CreateHashEntry(&fo->by_absname, abs, &is_new);
  if (!e) {
    report_failure(fo, "Failure: register_canonical_pathname()\n");
    return nullptr;
  }
  if (is_new) {
    const char *canonical = register_canonical_in_by_unique_fileno(fo, abs);
    // Each table needs its own copy, since the canonical name may point into the caller's local
    // storage or into by_unique_fileno.
    e->value = strdup(canonical);
    if (!e->value) {
      CU_DeleteHashEntry(e);
      report_failure(fo, "Failure: register_canonical_pathname()\n");
      return nullptr;
    }
    if (is_new_out) *is_new_out = 1;
  }
  if (checksum && checksum[0]) register_canonical_in_by_checksum(fo, abs, checksum);
  return static_cast<const char *>(e->value);
}

static const char *checksum_text(PyObject *checksum) {
  // None counts as no checksum, the same as a null pointer.
  if (!checksum || checksum == D._Py_NoneStruct) return nullptr;
  return _pystring_to_c_string(checksum);
}

PyObject *lookup_canonical_pathname_pystr(FileOps *fo, PyObject *pathname, PyObject *checksum) {
  const char *name = _pystring_to_c_string(pathname);
  if (!name) return xpy_new_none();  // a name without text is never registered
  if (is_pseudo_filename(name)) {
    xpy_incref(pathname);
    return pathname;
  }
  std::string keep = name;  // the checksum conversion may not disturb it
  const char *sum = checksum_text(checksum);
  const char *found = lookup_canonical_pathname(fo, keep.c_str(), sum);
  if (found) return new_str_from_utf8(found);
  // A null result means either not found or failed; only a pending Python error tells them apart,
  // and only then is NULL returned.
  if (D.PyErr_Occurred()) {
    report_failure(fo, "Failure in get_canonical_pathname_pystr()\n");
    return nullptr;
  }
  return xpy_new_none();
}

PyObject *register_canonical_pathname_pystr(FileOps *fo, PyObject *pathname, PyObject *checksum) {
  const char *name = _pystring_to_c_string(pathname);
  if (!name) return xpy_new_none();
  if (is_pseudo_filename(name)) return new_str_from_utf8(name);
  std::string keep = name;
  const char *sum = checksum_text(checksum);
  const char *canonical = register_canonical_pathname(fo, keep.c_str(), sum, nullptr);
  if (DPTarget *t = filenames_entry(fo)) {
    do_dp(t, "Registered canonical in register_canonical_pathname_pystr()\n");
    do_dp(t, "  pathname=%s\n", dp_printable(keep.c_str()));
    do_dp(t, "  canonical=%s\n", dp_printable(canonical));
  }
  if (canonical) return new_str_from_utf8(canonical);
  if (D.PyErr_Occurred()) return nullptr;
  // A failure without a Python error becomes None, because returning NULL with no error set would
  // break the calling convention for Python functions.
  return xpy_new_none();
}

int set_checksum_callback(FileOps *fo, PyObject *callback) {
  xpy_xincref(callback);
  // Install the new callback before releasing the old one: dropping the last reference can run
  // Python code, which must not find a dead pointer in the field. Taking the new reference first
  // also makes it valid to set the same object again.
  PyObject *old = fo->checksum_callback;
  fo->checksum_callback = callback;
  xpy_xdecref(old);
  return 0;
}

// Gives None when no callback is set or when the callback raises; checksum_text later reads that
// as no checksum. The error is logged before it is cleared, so a faulty callback does not stop
// registration.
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
