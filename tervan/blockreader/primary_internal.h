// Private declarations of the primary scanners of tervan.blockreader.
#pragma once

#include <Python.h>

#include <cstring>

#include "tervan/blockreader/blockreader_api.h"

namespace blockreader::impl {

// An info made by a helper (a def line, a type comment, a conditional or a
// literal info): 0 when it is bytes, else -1 with TypeError.
inline int RequireBytes(PyObject *o) {
  if (PyBytes_Check(o)) return 0;
  PyErr_Format(PyExc_TypeError, "Expected bytes, got %.200s", Py_TYPE(o)->tp_name);
  return -1;
}

// 1 when fFirstLine <= lineno < fFirstLine + fLineCount, else 0; -1 with an
// exception set (a span that is not a CStmtSpan, None).
int LogicalContainsLineno(PyObject *logical, Py_ssize_t lineno);

// method_info.key.for_scope (new reference), or null with an exception set.
PyObject *MethodInfoSortKey(PyObject *method_info);

// The record of the instance scope of the class whose record is `cls_info`,
// merged from it and the method records; `method_info_list` is sorted in
// place by scope name. Not stored. New reference, or null with an exception.
PyObject *CreateClassInstInfo(PyObject *cls_info, PyObject *method_info_list, PyObject *scan_name);

// The constructor of CSingleScopePrimaryScanner after its arguments were
// read (the defaults: ana kNotFetched, the others None); 0, or -1 with an
// exception set.
int SinglePrimaryInit(PyObject *o, PyObject *loc, PyObject *scope_name, PyObject *ana, PyObject *per_file,
                      PyObject *item, PyObject *incomplete, PyObject *log);

// Drops the def-line infos that nested scopes left for their parent scope
// (see primary_defs.cpp); called when a whole-file scan ends or is abandoned.
void ForgetNestedDefInfos();

// Module functions: CreateClassInstInfo, _MethodInfoSortKey; then
// LogicalContainsLineno (added last).
extern PyMethodDef kInstInfoFunctions[];
// Constructor and Python-visible methods of CSingleScopePrimaryScanner (run
// after the scanner classes are filled, before they are readied).
int InitSinglePrimaryType();
// Definition lines, nested definitions and stub-file conditionals of the
// same class (run right after InitSinglePrimaryType).
int InitSinglePrimaryDefs();
extern PyMethodDef kLinenoFunctions[];
// Native methods and constructor of CWholeFilePrimaryScanner (run after the
// scanner classes are filled, before they are readied).
int InitWholePrimaryType();
// The scanner's per-file data (borrowed), or null with a TypeError when the
// instance has none (its constructor never ran).
_CPerFileInfo *PerFileOf(CSingleScopePrimaryScanner *self);
// Gives the per-file data the analyzer for the __future__ features that the
// span cache `cache` tells of (see store.cpp). 0, or -1 with an exception.
int FollowFutureFeatures(_CPerFileInfo *pf, PyObject *cache);
// The str of the name of a recorded (name, info) pair (new reference): the
// same text gives the same kept str, whose hash is then computed once.
PyObject *PairNameText(PyObject *raw);
// The digits of a position text as the finalisation of the per-name
// dictionaries writes them for a name with markers only (new reference).
PyObject *PositionDigits(PyObject *pos);
// The finished value of a name's infos with its position markers (new
// reference): the `k` members (bytes) joined at ';', then for each of the
// `nm` markers a ';', its prefix (bytes) and its `len` digits; `size` is
// the length of the result.
template <class Mark>
PyObject *JoinWithMarks(PyObject *const *members, size_t k, const Mark *marks, int nm, Py_ssize_t size) {
  PyObject *value = PyBytes_FromStringAndSize(nullptr, size);
  if (!value) return nullptr;
  char *out = PyBytes_AS_STRING(value);
  for (size_t x = 0; x < k; x++) {
    if (x) *out++ = ';';
    Py_ssize_t len = PyBytes_GET_SIZE(members[x]);
    memcpy(out, PyBytes_AS_STRING(members[x]), static_cast<size_t>(len));
    out += len;
  }
  for (int x = 0; x < nm; x++) {
    *out++ = ';';
    Py_ssize_t p = PyBytes_GET_SIZE(marks[x].prefix);
    memcpy(out, PyBytes_AS_STRING(marks[x].prefix), static_cast<size_t>(p));
    memcpy(out + p, marks[x].digits, static_cast<size_t>(marks[x].len));
    out += p + marks[x].len;
  }
  return value;
}
// Scan, its steps and SaveToInfoCache: fills their slots of the native
// method table; their Python-visible forms.
int InitSinglePrimaryScan();
extern PyMethodDef kSinglePrimaryScanMethods[];
// The restore function of pickled single-scope primary scanners.
extern PyMethodDef kPrimaryRestoreFunctions[];

}  // namespace blockreader::impl
