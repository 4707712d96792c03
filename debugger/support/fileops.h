// Canonical pathname registry and the file operations it shares with its
// callers: absolute names, same-file tests, compiled-file names and cached
// file status.
#pragma once

#include <stdio.h>

#include "cu_hash.h"
#include "dprint.h"
#include "xpy_c_api.h"

struct FileOps {
  CU_HashTable absname_cache;     // name as given -> owned absolute name
  CU_HashTable stat_failures;     // name -> time of the last failed status query
  CU_HashTable stat_cache;        // name -> owned struct stat
  CU_HashTable by_unique_fileno;  // (device, inode) -> owned canonical pathname
  CU_HashTable by_absname;        // absolute name -> owned canonical pathname
  CU_HashTable by_checksum;       // checksum -> owned absolute name
  PyObject *os_module;
  PyObject *checksum_callback;
  DPRecord *dp;  // not owned
  // canonical pathnames taken off by_unique_fileno when their file was
  // gone; kept, since a name the registry gave out stays valid while it lives
  struct RetiredName *retired;
};

extern uint16_t gUseCanonicalPathnames;

FileOps *create_file_ops_data(DPRecord *dp);
// The registry without any interpreter object (used by create_file_ops_data
// and by native callers that need only the file operations).
FileOps *create_file_ops_tables(DPRecord *dp);
void destroy_file_ops_data(FileOps *fo);
const char *get_absname(FileOps *fo, const char *name);
void prune_py_c_or_o(char *name);
int samefile(FileOps *fo, const char *a, const char *b);
const struct stat *get_cached_stat(FileOps *fo, const char *name);
const char *lookup_canonical_pathname(FileOps *fo, const char *pathname, const char *checksum);
const char *register_canonical_pathname(FileOps *fo, const char *pathname, const char *checksum,
                                        uint16_t *is_new);
PyObject *lookup_canonical_pathname_pystr(FileOps *fo, PyObject *pathname, PyObject *checksum);
PyObject *register_canonical_pathname_pystr(FileOps *fo, PyObject *pathname, PyObject *checksum);
int set_checksum_callback(FileOps *fo, PyObject *callback);
PyObject *get_checksum_for_pathname(FileOps *fo, PyObject *pathname);
bool is_pseudo_filename(const char *name);

// ioops
int GetFileBufferCount(FILE *stream);
int *CreateFDArray(PyObject *list);
