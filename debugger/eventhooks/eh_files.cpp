// eventhooks: per-file records (CPerFile) and the checksum index, and
// per-code-object records (CPerCodeObject).
#include <stdlib.h>
#include <string.h>

#include "eh_module.h"

// Keeps two linked kinds of records: file records keyed by canonical pathname, and code records
// keyed by the address of their code object. A new code record works out its pathnames, joins the
// known set of its file record (made if needed), and is then registered in the code object's extra
// slot and in a class-wide dictionary. File records are also grouped by checksum in a second
// index, which has to be updated around a change of fChecksum. When a code object dies, the slot's
// free function or a weak reference callback undoes the links. Dictionaries and creation callbacks
// are class attributes, looked up anew when needed.
static XPy_C_API_Data &D = global_XPy_C_API_Data;

// Walks the member table up to the entry without a name and clears the object slots by offset. An
// object field left out of the table would not be released, so a new one needs its entry there.
static void release_members(PyObject *self, EhMemberDef *members) {
  for (EhMemberDef *m = members; m->name; ++m) {
    if (m->type != kEhMemberObjectEx) continue;
    PyObject *&slot = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + m->offset);
    xpy_clear(slot);
  }
}

// =====================================================================================
// CPerFile
// =====================================================================================

static PyObject *per_files_dict(EhState *st) { return eh_class_attr(st->per_file_type, "_fPerFilesDict"); }

// Add the record to, or remove it from, the checksum index.
static int CPerFile_UpdateByChecksumIndex_direct(EhState *st, PyObject *rec, PyObject *checksum, bool remove) {
  // Without a checksum argument the record's own one is used. If that is missing too, the record
  // is in no group and the call succeeds without doing anything.
  if (!checksum || checksum == D._Py_NoneStruct) checksum = eh_fields<PerFileFields>(rec)->fChecksum;
  if (!checksum || checksum == D._Py_NoneStruct) return 0;
  // Held because hashing and comparing keys may run Python code, and the caller's reference may be
  // the record's own field.
  xpy_incref(checksum);
  int result = -1;
  PyObject *index = eh_class_attr(st->per_file_type, "_fByChecksum");
  PyObject *set = nullptr;
  if (index) {
    set = D.PyObject_GetItem(index, checksum);
    if (!set && eh_error_is(D.PyExc_KeyError)) D.PyErr_Clear();
  }
  // A missing entry has had its KeyError cleared by now, so a pending exception means a real
  // failure and leaves result at -1.
  if (index && !D.PyErr_Occurred()) {
    if (!remove) {
      if (!set) {
        set = D.PySet_New(nullptr);
        if (set && D.PyObject_SetItem(index, checksum, set) < 0) xpy_clear(set);
      }
      if (set && D.PySet_Add(set, rec) == 0) result = 0;
    } else if (!set) {
      result = 0;
    } else if (D.PySet_Discard(set, rec) >= 0) {
      Py_ssize_t n = D.PySet_Size(set);
      // The last record to leave takes the entry with it. If the sole file with checksum A changes
      // to B, the key A is deleted and B gets a set of one.
      if (n == 0)
        result = D.PyObject_DelItem(index, checksum) < 0 ? -1 : 0;
      else
        result = n < 0 ? -1 : 0;
    }
  }
  xpy_xdecref(set);
  xpy_xdecref(index);
  xpy_decref(checksum);
  return result;
}

// Returns a new reference to the record, None when there is none and create is false, or null with
// an error. Errors other than KeyError from the lookup are passed on and do not lead to a new
// record.
PyObject *CPerFile_GetPerFile_direct(EhState *st, PyObject *pathname, PyObject *create) {
  PyObject *d = per_files_dict(st);
  if (!d) {
    eh_fail(st, "Exception in CPerFile_GetPerFile_direct()\n");
    return nullptr;
  }
  PyObject *rec = D.PyObject_GetItem(d, pathname);
  if (!rec && eh_error_is(D.PyExc_KeyError)) {
    D.PyErr_Clear();
    // A negative answer means that the truth test itself failed; rec stays null and that error is
    // returned.
    int make = eh_truth(create);
    if (make == 0) {
      rec = xpy_new_none();
    } else if (make > 0) {
      rec = do_one_arg_call(st->per_file_type, pathname);
      // The record enters the dictionary before the callback runs, so a callback that asks for the
      // same pathname finds this record instead of making a second one.
      if (rec && D.PyObject_SetItem(d, pathname, rec) < 0) xpy_clear(rec);
      if (rec) {
        PyObject *cb = eh_class_attr(st->per_file_type, "_fNewPerFileCreatedCallback");
        if (!cb) {
          xpy_clear(rec);
        } else {
          if (cb != D._Py_NoneStruct) {
            PyObject *r = do_one_arg_call(cb, rec);
            if (!r) xpy_clear(rec);
            xpy_xdecref(r);
          }
          xpy_decref(cb);
        }
      }
    }
  }
  xpy_decref(d);
  if (!rec) eh_fail(st, "Exception in CPerFile_GetPerFile_direct()\n");
  return rec;
}

static int CPerFile_init(PyObject *self, PyObject *args, PyObject *kw) {
  PyObject *pathname;
  if (eh_no_keywords(kw, "CPerFile.__init__") < 0) return -1;
  if (!D.PyArg_ParseTuple(args, "O:CPerFile.__init__", &pathname)) return -1;
  EhState *st = eh_state_of(self);
  if (!st || !st->file_ops) {
    if (!D.PyErr_Occurred()) D.PyErr_SetString(D.PyExc_RuntimeError, "eventhooks module has been cleared");
    return -1;
  }
  PerFileFields *f = eh_fields<PerFileFields>(self);
  // The index entry has to go while fChecksum still holds the key it was filed under. A failure
  // here does not stop the new initialisation.
  if (f->fChecksum) CPerFile_UpdateByChecksumIndex_direct(st, self, nullptr, true);  // initialised again
  D.PyErr_Clear();
  // The dictionary, set and checksum are made before a field is touched, so a failure among them
  // leaves the fields as they were.
  PyObject *bps = D.PyDict_New();
  PyObject *known = D.PySet_New(nullptr);
  PyObject *checksum = (bps && known) ? get_checksum_for_pathname(st->file_ops, pathname) : nullptr;
  if (!checksum) {
    xpy_xdecref(bps);
    xpy_xdecref(known);
    eh_fail(st, "Exception in CPerFile.__init__\n");
    return -1;
  }
  // pathname is borrowed from the argument tuple, so set_field takes a reference of its own. The
  // three objects below are new references and are moved into their fields.
  set_field(f->fCanonicalPathname, pathname);
  xpy_clear(f->fBpSetByLineno);
  f->fBpSetByLineno = bps;
  xpy_clear(f->fKnownPerCodeObjects);
  f->fKnownPerCodeObjects = known;
  xpy_clear(f->fChecksum);
  f->fChecksum = checksum;
  // Runs last because, with a null checksum argument, it files the record under the fChecksum just
  // stored.
  if (CPerFile_UpdateByChecksumIndex_direct(st, self, nullptr, false) < 0) {
    eh_fail(st, "Exception in CPerFile.__init__\n");
    return -1;
  }
  return 0;
}

// Read-only stops Python code from rebinding these attributes; the dictionary and the set behind
// them can still be changed in place.
EhMemberDef gPerFileMembers[] = {
    {"fCanonicalPathname", kEhMemberObjectEx, offsetof(PerFileFields, fCanonicalPathname), kEhMemberReadOnly, nullptr},
    {"fBpSetByLineno", kEhMemberObjectEx, offsetof(PerFileFields, fBpSetByLineno), kEhMemberReadOnly, nullptr},
    {"fKnownPerCodeObjects", kEhMemberObjectEx, offsetof(PerFileFields, fKnownPerCodeObjects), kEhMemberReadOnly,
     nullptr},
    {"fChecksum", kEhMemberObjectEx, offsetof(PerFileFields, fChecksum), kEhMemberReadOnly, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Used when the object is destroyed, perhaps in the middle of error handling, hence the saved
// exception.
static void CPerFile_finalize(PyObject *self) {
  PyObject *et, *ev, *etb;
  D.PyErr_Fetch(&et, &ev, &etb);
  release_members(self, gPerFileMembers);
  D.PyErr_Restore(et, ev, etb);
}

static PyObject *CPerFile_GetPerFile(PyObject *cls, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  EhState *st = eh_state_of_type(cls);
  if (!st) return nullptr;
  PyObject *pathname = nullptr, *create = nullptr;
  // create defaults to True: GetPerFile(p) makes a missing record, GetPerFile(p, False) answers
  // None for it.
  FastcallArg spec[] = {{"pathname", 0, nullptr, &pathname},
                        {"create", 1, D._Py_TrueStruct, &create},
                        {nullptr, 0, nullptr, nullptr}};
  PyObject *r = ParseFastcallArgs(spec, args, nargs, kwnames) < 0 ? nullptr
                                                                    : CPerFile_GetPerFile_direct(st, pathname, create);
  if (!r) eh_fail(st, "Exception in CPerFile_GetPerFile()\n");
  return r;
}

// A known checksum gives the index's own set, so changing the result changes the index. An unknown
// one gives a new empty set that is not stored.
static PyObject *CPerFile_GetPerFileSetForChecksum(PyObject *cls, PyObject *const *args, Py_ssize_t nargs,
                                                   PyObject *kwnames) {
  EhState *st = eh_state_of_type(cls);
  if (!st) return nullptr;
  PyObject *checksum = nullptr;
  FastcallArg spec[] = {{"checksum", 0, nullptr, &checksum}, {nullptr, 0, nullptr, nullptr}};
  PyObject *r = nullptr;
  if (ParseFastcallArgs(spec, args, nargs, kwnames) == 0) {
    PyObject *index = D.PyObject_GetAttrString(cls, "_fByChecksum");
    if (index) {
      r = D.PyObject_GetItem(index, checksum);
      if (!r && eh_error_is(D.PyExc_KeyError)) {
        D.PyErr_Clear();
        r = D.PySet_New(nullptr);
      }
      xpy_decref(index);
    }
  }
  if (!r) eh_fail(st, "Exception in CPerFile_GetPerFileForChecksum()\n");
  return r;
}

static PyObject *CPerFile_GetAllPerFiles(PyObject *cls, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  EhState *st = eh_state_of_type(cls);
  if (!st) return nullptr;
  FastcallArg spec[] = {{nullptr, 0, nullptr, nullptr}};
  PyObject *r = nullptr;
  if (ParseFastcallArgs(spec, args, nargs, kwnames) == 0) {
    PyObject *d = per_files_dict(st);
    if (d) {
      // The values come as a new list, so a caller can create records while going through it.
      r = D.PyMapping_Values(d);
      xpy_decref(d);
    }
  }
  if (!r) eh_fail(st, "Exception in CPerFile_GetAllPerFiles()\n");
  return r;
}

// None switches the callback off. Anything else is called with a new file record as its one
// argument, and its failure makes GetPerFile fail.
static PyObject *CPerFile_SetNewPerFileCreatedCallback(PyObject *cls, PyObject *const *args, Py_ssize_t nargs,
                                                       PyObject *kwnames) {
  EhState *st = eh_state_of_type(cls);
  if (!st) return nullptr;
  PyObject *cb = nullptr;
  FastcallArg spec[] = {{"callback", 0, nullptr, &cb}, {nullptr, 0, nullptr, nullptr}};
  if (ParseFastcallArgs(spec, args, nargs, kwnames) < 0) {
    eh_fail(st, "Exception in CPerFile_SetNewPerFileCreatedCallback()\n");
    return nullptr;
  }
  if (D.PyObject_SetAttrString(cls, "_fNewPerFileCreatedCallback", cb) < 0) {
    eh_fail(st, "Exception in CPerFile_SetNewPerFileCreatedCallback_direct()\n");
    return nullptr;
  }
  return xpy_new_none();
}

static PyObject *CPerFile_UpdateChecksum(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  EhState *st = eh_state_of(self);
  if (!st) return nullptr;
  FastcallArg spec[] = {{nullptr, 0, nullptr, nullptr}};
  PerFileFields *f = eh_fields<PerFileFields>(self);
  if (ParseFastcallArgs(spec, args, nargs, kwnames) < 0) {
    eh_fail(st, "Exception in CPerFile.UpdateChecksum\n");
    return nullptr;
  }
  if (!st->file_ops || !f->fCanonicalPathname) {
    D.PyErr_SetString(D.PyExc_RuntimeError, "CPerFile record is not initialised");
    eh_fail(st, "Exception in CPerFile.UpdateChecksum\n");
    return nullptr;
  }
  // Held across the update: set_field drops the record's reference while the old value is still
  // needed. A missing checksum is compared as None.
  PyObject *old = f->fChecksum ? f->fChecksum : D._Py_NoneStruct;
  xpy_incref(old);
  PyObject *now = get_checksum_for_pathname(st->file_ops, f->fCanonicalPathname);
  // An equal checksum leaves the index alone; a negative result, from the checksum or the
  // comparison, counts as failure.
  int same = now ? D.PyObject_RichCompareBool(now, old, XPY_EQ) : -1;
  int ok = same >= 0;
  if (ok && !same) {
    // The order matters: the record leaves the group of the old checksum, then the field changes,
    // then it joins the new group. If the removal fails, the field keeps the old value, so field
    // and index still agree.
    ok = CPerFile_UpdateByChecksumIndex_direct(st, self, old, true) == 0;
    if (ok) {
      set_field(f->fChecksum, now);
      ok = CPerFile_UpdateByChecksumIndex_direct(st, self, now, false) == 0;
    }
  }
  xpy_xdecref(now);
  xpy_decref(old);
  if (!ok) {
    eh_fail(st, "Exception in CPerFile.UpdateChecksum\n");
    return nullptr;
  }
  return xpy_new_none();
}

static PyMethodDef gPerFileMethods[] = {
    {"GetPerFile", AS_METH(CPerFile_GetPerFile), FASTCALL_KW | EH_METH_CLASS, nullptr},
    {"GetPerFileSetForChecksum", AS_METH(CPerFile_GetPerFileSetForChecksum), FASTCALL_KW | EH_METH_CLASS, nullptr},
    {"GetAllPerFiles", AS_METH(CPerFile_GetAllPerFiles), FASTCALL_KW | EH_METH_CLASS, nullptr},
    {"SetNewPerFileCreatedCallback", AS_METH(CPerFile_SetNewPerFileCreatedCallback), FASTCALL_KW | EH_METH_CLASS,
     nullptr},
    {"UpdateChecksum", AS_METH(CPerFile_UpdateChecksum), FASTCALL_KW, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

static EhTypeSlot gPerFileSlots[] = {
    {kEhTpInit, reinterpret_cast<void *>(CPerFile_init)},
    {kEhTpMembers, gPerFileMembers},
    {kEhTpMethods, gPerFileMethods},
    {kEhTpFinalize, reinterpret_cast<void *>(CPerFile_finalize)},
    {0, nullptr},
};

// The flags allow Python subclasses, but file_record_for accepts nothing except an exact CPerFile
// from the dictionary.
EhTypeSpec gPerFileSpec = {"eventhooks.CPerFile", (int)sizeof(PerFileFields), 0,
                           (unsigned)(EH_TPFLAGS_DEFAULT | EH_TPFLAGS_BASETYPE), gPerFileSlots};

// =====================================================================================
// CPerCodeObject
// =====================================================================================

static const char kNotCode[] = "code_object must be a PyCodeObject";

static bool check_code(PyObject *code) {
  if (eh_is_code(code)) return true;
  D.PyErr_SetString(D.PyExc_TypeError, kNotCode);
  return false;
}

// The class-wide dictionary of records by code object identity; recreated
// when it was removed.
static PyObject *per_code_object_dict(EhState *st) {
  PyObject *d = eh_class_attr(st->per_code_object_type, "_fPerCodeObjectDict");
  // A missing attribute is the one error answered with a new dictionary; others go to the caller
  // as null.
  if (d || !eh_error_is(D.PyExc_AttributeError)) return d;
  D.PyErr_Clear();
  d = D.PyDict_New();
  if (d && D.PyObject_SetAttrString(st->per_code_object_type, "_fPerCodeObjectDict", d) < 0) xpy_clear(d);
  return d;
}

// With canonical 0 the result is the name to report: absolute for a regular file, unchanged for
// the other kinds. With canonical 1 it is the key of the file record: None for a pseudo name, the
// registered canonical pathname for a regular file. Null comes with an exception, and the result
// is a new reference.
PyObject *CPerCodeObject_GetPathnameToUse_direct(EhState *st, PyObject *code, PyObject *frame, int canonical) {
  if (!st->file_ops) {
    D.PyErr_SetString(D.PyExc_RuntimeError, "eventhooks module has been cleared");
    return nullptr;
  }
  if (!check_code(code)) {
    eh_fail(st, "Exception in CPerCodeObject_GetPathnameToUse_direct()\n");
    return nullptr;
  }
  PyObject *pathname = get_code_filename(code);
  int kind = pathname ? GetPathnameKind_direct(st, pathname) : -1;
  if (kind < 0 && is_string_object(pathname) && eh_error_is(D.PyExc_ValueError)) {
    // A file name without a UTF-8 form (bytes given to compile() come back
    // with surrogates) names no file that can hold breakpoints: it is taken
    // as a pseudo name, so that the code gets its record.  Failing here
    // failed every event of that code, each reported on its own.
    D.PyErr_Clear();
    kind = kPseudoPathname;
  }
  PyObject *result = nullptr;
  // Such code carries a name that is no real path, so __file__ from the frame's globals takes its
  // place. kind keeps its value, so this name is used as it is, without being made absolute or
  // looked up. Without a frame the original name stays.
  if (kind == kFrozenImportLibPathname && frame && is_frame(frame)) {
    PyObject *globals = D.PyFrame_GetGlobals(reinterpret_cast<PyFrameObject *>(frame));
    if (!globals) {
      kind = -1;
    } else {
      PyObject *key = new_str_from_utf8("__file__");
      PyObject *file = key ? D.PyObject_GetItem(globals, key) : nullptr;
      xpy_xdecref(key);
      // A module without __file__ keeps the original name. Other lookup errors stay pending and
      // turn kind into -1 further down.
      if (!file && eh_error_is(D.PyExc_KeyError)) D.PyErr_Clear();
      if (file && file != D._Py_NoneStruct) {
        // The reference in file moves to pathname; setting file to null keeps the release below
        // from dropping it.
        xpy_decref(pathname);
        pathname = file;
        file = nullptr;
      }
      xpy_xdecref(file);
      xpy_decref(globals);
      if (D.PyErr_Occurred()) kind = -1;
    }
  }
  if (kind >= 0 && !canonical) {
    if (kind != kRegularPathname) {
      xpy_incref(pathname);
      result = pathname;
    } else {
      Py_ssize_t n = 0;
      const char *text = is_string_object(pathname) ? D.PyUnicode_AsUTF8AndSize(pathname, &n) : nullptr;
      if (!text && !D.PyErr_Occurred()) D.PyErr_SetString(D.PyExc_TypeError, "pathname must be a str");
      const char *abs = text ? get_absname(st->file_ops, text) : nullptr;
      // Callers take null to mean that an exception is pending, so one is set where get_absname()
      // left none.
      if (text && !abs && !D.PyErr_Occurred())
        D.PyErr_SetString(D.PyExc_RuntimeError, "get_absname() returned NULL without setting the exception");
      // A path that is already absolute reuses the code object's own string instead of making an
      // equal copy.
      if (abs && strcmp(abs, text) == 0) {
        xpy_incref(pathname);
        result = pathname;
      } else if (abs) {
        result = new_str_from_utf8(abs);
      }
    }
  } else if (kind >= 0) {
    if (kind == kPseudoPathname) {
      result = xpy_new_none();
    } else if (kind != kRegularPathname) {
      xpy_incref(pathname);
      result = pathname;
    } else {
      // None means that the pathname is not registered yet. The checksum is worked out in that
      // case alone, so later calls for a registered file do without it.
      result = lookup_canonical_pathname_pystr(st->file_ops, pathname, D._Py_NoneStruct);
      if (result == D._Py_NoneStruct) {
        xpy_clear(result);
        PyObject *checksum = get_checksum_for_pathname(st->file_ops, pathname);
        if (checksum) {
          result = register_canonical_pathname_pystr(st->file_ops, pathname, checksum);
          xpy_decref(checksum);
        }
      }
      if (!result) eh_fail(st, "Failure in find_canonical_pathname()\n");
    }
  }
  xpy_xdecref(pathname);
  if (!result) eh_fail(st, "Exception in CPerCodeObject_GetPathnameToUse_direct()\n");
  return result;
}

// The file record a code record belongs to: NULL with an error, or a new
// reference to a CPerFile.
static PyObject *file_record_for(EhState *st, PyObject *canonical) {
  PyObject *pf = CPerFile_GetPerFile_direct(st, canonical, D._Py_TrueStruct);
  // The callers read PerFileFields straight from the pointer, and Python code can put other
  // objects into the dictionary. A wrong type has to stop here as an error, before its memory is
  // read as a file record.
  if (pf && !xpy_type_check_exact(pf, st->per_file_type)) {
    xpy_clear(pf);
    D._PyErr_BadInternalCall(__FILE__, __LINE__);
  }
  return pf;
}

// The set holds a strong reference, so the file record keeps its code records alive until they are
// removed. A record without a canonical pathname belongs to no file, which counts as success.
static int CPerCodeObject_AddToPerFile_direct(EhState *st, PyObject *rec) {
  PyObject *canonical = eh_fields<PerCodeObjectFields>(rec)->fCanonicalPathname;
  if (!canonical || canonical == D._Py_NoneStruct) return 0;
  // Held for the lookup: creating a file record runs the server's callbacks.
  xpy_incref(canonical);
  PyObject *pf = file_record_for(st, canonical);
  xpy_decref(canonical);
  PyObject *known = pf ? eh_fields<PerFileFields>(pf)->fKnownPerCodeObjects : nullptr;
  int r = -1;
  // known is null for two reasons: without pf an error is already pending, while a file record
  // that has not been initialised needs one set here.
  if (known)
    r = D.PySet_Add(known, rec);
  else if (pf)
    D.PyErr_SetString(D.PyExc_RuntimeError, "CPerFile record is not initialised");
  xpy_xdecref(pf);
  if (r < 0) eh_fail(st, "Exception in CPerCodeObject_AddToPerFile_direct\n");
  return r < 0 ? -1 : 0;
}

static int CPerCodeObject_RemoveFromPerFile_direct(EhState *st, PyObject *rec) {
  PyObject *canonical = eh_fields<PerCodeObjectFields>(rec)->fCanonicalPathname;
  if (!canonical || canonical == D._Py_NoneStruct) return 0;
  // Held for the lookup: creating a file record runs the server's callbacks.
  xpy_incref(canonical);
  PyObject *pf = file_record_for(st, canonical);
  xpy_decref(canonical);
  PyObject *known = pf ? eh_fields<PerFileFields>(pf)->fKnownPerCodeObjects : nullptr;
  // A file record without a set has nothing to remove, so that is success here, unlike when
  // adding. Discard gives 1 for found and 0 for absent, and both end up as 0, so removing twice
  // does no harm.
  int r = pf ? 0 : -1;
  if (known) r = D.PySet_Discard(known, rec);
  xpy_xdecref(pf);
  if (r < 0) eh_fail(st, "Exception in CPerCodeObject_RemoveFromPerFile_direct\n");
  return r < 0 ? -1 : 0;
}

// Code objects compare by value, so two equal ones would share an entry if they were the keys
// themselves. Their addresses keep them apart.
static PyObject *identity_key(void *address) { return D.PyLong_FromVoidPtr(address); }

// Unlink a record from its file record and from the class-wide dictionary.
static int CPerCodeObject_cb_code_object_dealloc_direct(EhState *st, PyObject *rec) {
  PerCodeObjectFields *f = eh_fields<PerCodeObjectFields>(rec);
  // The dictionary entry goes even when the file record cannot be reached:
  // an entry left behind under the address of a dead code object would be
  // found for the next code object allocated there.
  PyObject *et = nullptr, *ev = nullptr, *etb = nullptr;
  bool file_failed = CPerCodeObject_RemoveFromPerFile_direct(st, rec) < 0;
  // Set aside so that the dictionary calls below start without a pending exception and their own
  // errors can be told apart.
  if (file_failed) D.PyErr_Fetch(&et, &ev, &etb);
  int r = 0;
  PyObject *d = nullptr;
  if (f->_fCodeObjectAddress && st->per_code_object_type) {
    d = eh_class_attr(st->per_code_object_type, "_fPerCodeObjectDict");
    if (!d && eh_error_is(D.PyExc_AttributeError))
      D.PyErr_Clear();
    else if (!d)
      r = -1;
  }
  // PyDict_GetItem needs a real dictionary, and the class attribute can be rebound from Python.
  // Another type is left alone.
  if (d && xpy_type_check(d, D.PyDict_Type)) {
    PyObject *key = identity_key(f->_fCodeObjectAddress);
    if (!key) {
      r = -1;
    } else {
      // Only this record's own entry goes: a newer record of the same code
      // object keeps its place.
      PyObject *cur = D.PyDict_GetItem(d, key);
      // Drops the dictionary's reference to rec. The caller must hold one of its own: the slot's
      // reference in FreeCodeObjectExtra, or self in the weak reference callback.
      if (cur == rec) r = D.PyDict_DelItem(d, key);
      xpy_decref(key);
    }
  }
  xpy_xdecref(d);
  if (file_failed) {
    // One exception can be pending at a time: if the dictionary step failed too, its error stays
    // and the earlier one is released.
    if (r < 0) {
      xpy_xdecref(et);
      xpy_xdecref(ev);
      xpy_xdecref(etb);
    } else {
      D.PyErr_Restore(et, ev, etb);
      r = -1;
    }
  }
  if (r < 0) eh_fail(st, "Exception in CPerCodeObject_cb_code_object_dealloc_direct()\n");
  return r;
}

// The interpreter calls this when a code object is destroyed or its slot value is replaced, and
// extra is then a reference owned by the slot. There is no caller to take an error, so failures
// end here and the exception pending before the call is put back.
void FreeCodeObjectExtra(void *extra) {
  PyObject *rec = static_cast<PyObject *>(extra);
  if (!rec) return;
  PyObject *et, *ev, *etb;
  D.PyErr_Fetch(&et, &ev, &etb);
  EhState *st = eh_state_of(rec);
  if (st && st->per_code_object_type) {
    if (CPerCodeObject_cb_code_object_dealloc_direct(st, rec) < 0)
      eh_fail(st, "Clearing exception in FreeCodeObjectExtra()\n");
  }
  D.PyErr_Clear();
  // The code object's reference goes whatever happened above: a record must
  // not outlive its code object through the extra slot.
  xpy_decref(rec);
  D.PyErr_Restore(et, ev, etb);
}

// Stores the record in two places, each with a reference of its own: the extra slot for quick
// lookup and the dictionary.
static int CPerCodeObject_RegisterPerCodeObject_direct(EhState *st, PyObject *rec, PyObject *code) {
  int r = 0;
  // An index of -1 means that there is no extra slot to use, and the dictionary alone has to do.
  if (st->code_extra_index != -1) {
    void *old = nullptr;
    if (D._PyCode_GetExtra(code, st->code_extra_index, &old) < 0) {
      // When the slot already holds this very record, it keeps the reference it has and nothing is
      // added.
      r = -1;
    } else if (old != rec) {
      // A record made again for the same code object replaces the old one:
      // the interpreter hands the value it replaces to the index's free
      // function (FreeCodeObjectExtra), which unlinks the old record and
      // drops the slot's reference to it. Nothing more is released here; a
      // replaced record still held elsewhere keeps its weak reference, whose
      // callback finds it already unlinked when the code object goes.
      xpy_incref(rec);
      // On failure the slot did not take the reference made for it, so it is given back.
      if (D._PyCode_SetExtra(code, st->code_extra_index, rec) < 0) {
        xpy_decref(rec);
        r = -1;
      }
    }
  }
  // The dictionary comes after the slot. When record B replaces A, setting the slot unlinks A,
  // which deletes the entry pointing to A; the entry for B is written after that.
  if (r == 0) {
    PyObject *d = per_code_object_dict(st);
    PyObject *key = d ? identity_key(code) : nullptr;
    r = key ? D.PyObject_SetItem(d, key, rec) : -1;
    xpy_xdecref(key);
    xpy_xdecref(d);
  }
  if (r < 0) eh_fail(st, "Exception in CPerCodeObject_RegisterPerCodeObject_direct()\n");
  return r < 0 ? -1 : 0;
}

// attr names a class attribute with the callback, where None means that there is nothing to call.
// The callback's result is dropped; just its failure counts.
static int CallNewObjectCallback_direct(EhState *st, PyObject *cls, const char *attr, PyObject *rec) {
  PyObject *cb = eh_class_attr(cls, attr);
  if (!cb) return -1;
  int r = 0;
  if (cb != D._Py_NoneStruct) {
    PyObject *res = eh_call_untraced(cb, rec);
    if (!res) r = -1;
    xpy_xdecref(res);
  }
  xpy_decref(cb);
  return r;
}

static int CPerCodeObject_init(PyObject *self, PyObject *args, PyObject *kw) {
  PyObject *code, *frame;
  if (eh_no_keywords(kw, "CPerCodeObject.__init__") < 0) return -1;
  if (!D.PyArg_ParseTuple(args, "OO:CPerCodeObject.__init__", &code, &frame)) return -1;
  EhState *st = eh_state_of(self);
  if (!st) return -1;
  PerCodeObjectFields *f = eh_fields<PerCodeObjectFields>(self);
  if (!check_code(code)) {
    eh_fail(st, "Exception in CPerCodeObject.__init__\n");
    return -1;
  }
  // A second __init__ is refused, because the record is already tied to a code object through its
  // weak reference, slot, dictionary entry and file record.
  if (f->fCodeObjectWeakRef || !st->file_ops || !st->per_code_object_type) {
    D.PyErr_SetString(D.PyExc_RuntimeError, f->fCodeObjectWeakRef ? "CPerCodeObject record is already initialised"
                                                                   : "eventhooks module has been cleared");
    eh_fail(st, "Exception in CPerCodeObject.__init__\n");
    return -1;
  }
  // Each step runs if the one before gave a result, so a null wr stands for a failure anywhere in
  // the chain. No field has been set by then.
  PyObject *report = CPerCodeObject_GetPathnameToUse_direct(st, code, frame, 0);
  PyObject *canonical = report ? CPerCodeObject_GetPathnameToUse_direct(st, code, frame, 1) : nullptr;
  // The callback is a method bound to this record, so the weak reference keeps the record alive
  // while its callback is still due.
  PyObject *cb = canonical ? D.PyObject_GetAttrString(self, "_cb_code_object_dealloc") : nullptr;
  PyObject *wr = cb ? D.PyWeakref_NewRef(code, cb) : nullptr;
  xpy_xdecref(cb);
  if (!wr) {
    xpy_xdecref(report);
    xpy_xdecref(canonical);
    eh_fail(st, "Exception in CPerCodeObject.__init__\n");
    return -1;
  }
  // The fields take over these three references, so the error returns below do not release them.
  f->fCodeObjectWeakRef = wr;
  f->fPathnameToReport = report;
  f->fCanonicalPathname = canonical;
  f->fIsInternal = xpy_new_bool(IsInternalPathname(st, canonical) > 0);
  // None says that breakpoints have not been looked up yet; the first-level callback then passes
  // start and return events on instead of skipping them.
  f->fAnyBp = xpy_new_none();
  f->fStopAtEveryLineCount = 0;
  f->fReturnEventsNeededCount = 0;
  f->fCreatedWithoutFrame = frame == D._Py_NoneStruct ? 1 : 0;
  // Kept as an address without a reference: owning the code object would keep it alive, and its
  // weak reference would not fire. It serves as an identity to compare and as the dictionary key.
  f->_fCodeObjectAddress = code;
  // Both calls need the fields above: the first reads fCanonicalPathname, and unlinking a replaced
  // or failed record relies on _fCodeObjectAddress.
  if (CPerCodeObject_AddToPerFile_direct(st, self) < 0 ||
      CPerCodeObject_RegisterPerCodeObject_direct(st, self, code) < 0) {
    eh_fail(st, "Exception in CPerCodeObject.__init__\n");
    return -1;
  }
  // Runs last, so the callback gets a complete record that lookups for this code object already
  // find.
  if (CallNewObjectCallback_direct(st, st->per_code_object_type, "_fNewPerCodeObjectCreatedCallback", self) < 0) {
    eh_fail(st, "Exception in CallNewObjectCallback_direct\n");
    eh_fail(st, "Exception in CPerCodeObject_RegisterPerCodeObject_direct()\n");
    eh_fail(st, "Exception in CPerCodeObject.__init__\n");
    return -1;
  }
  return 0;
}

// True when the record's weak reference still leads to `code`.
static bool weakref_is(PyObject *rec, PyObject *code) {
  PyObject *wr = eh_fields<PerCodeObjectFields>(rec)->fCodeObjectWeakRef;
  if (!wr || wr == D._Py_NoneStruct) return false;
  // Calling a weak reference gives the object, or None once it is dead, and None does not equal
  // code. The result is compared as a pointer, so it can be released first.
  PyObject *target = D.PyObject_CallObject(wr, nullptr);
  if (!target) {
    D.PyErr_Clear();
    return false;
  }
  xpy_decref(target);
  return target == code;
}

// Returns a new reference to the record, None when the code object has none, or null with an
// error. It does not create records.
PyObject *CPerCodeObject_GetExistingPerCodeObject_direct(EhState *st, PyObject *code) {
  if (!check_code(code)) {
    eh_fail(st, "Exception in CPerCodeObject_GetExistingPerCodeObject_direct()\n");
    return nullptr;
  }
  if (st->code_extra_index != -1) {
    void *extra = nullptr;
    if (D._PyCode_GetExtra(code, st->code_extra_index, &extra) < 0) {
      eh_fail(st, "Exception in CPerCodeObject_GetExistingPerCodeObject_direct()\n");
      return nullptr;
    }
    // The slot lives and dies with its code object, so its record cannot belong to an earlier
    // object at this address and needs no check. The slot's reference is not handed over, so a new
    // one is taken.
    if (extra) {
      xpy_incref(static_cast<PyObject *>(extra));
      return static_cast<PyObject *>(extra);
    }
  }
  if (!st->per_code_object_type) {
    D.PyErr_SetString(D.PyExc_RuntimeError, "eventhooks module has been cleared");
    eh_fail(st, "Exception in CPerCodeObject_GetExistingPerCodeObject_direct()\n");
    return nullptr;
  }
  PyObject *d = per_code_object_dict(st);
  PyObject *key = d ? identity_key(code) : nullptr;
  PyObject *rec = key ? D.PyObject_GetItem(d, key) : nullptr;
  xpy_xdecref(key);
  xpy_xdecref(d);
  if (!rec && eh_error_is(D.PyExc_KeyError)) {
    D.PyErr_Clear();
    return xpy_new_none();
  }
  // The type test has to come first, as the other two read fields of rec. An equal address is not
  // enough, since memory is reused; the weak reference shows whether that code object is still the
  // living one.
  if (rec && !(xpy_type_check(rec, st->per_code_object_type) &&
               eh_fields<PerCodeObjectFields>(rec)->_fCodeObjectAddress == code && weakref_is(rec, code))) {
    // Not a record of this code object: a record of a dead code object
    // that lived at the same address, or an entry changed by hand.
    xpy_decref(rec);
    return xpy_new_none();
  }
  if (!rec) eh_fail(st, "Exception in CPerCodeObject_GetExistingPerCodeObject_direct()\n");
  return rec;
}

// Works the pathnames out again, now with a frame, and moves the record to another file record if
// the canonical one has changed. Returns 0 when there was nothing to do.
int CPerCodeObject_UpdatePathnameFromFrame_direct(EhState *st, PyObject *rec, PyObject *frame) {
  PerCodeObjectFields *f = eh_fields<PerCodeObjectFields>(rec);
  if (!f->fCodeObjectWeakRef || f->fCodeObjectWeakRef == D._Py_NoneStruct) return 0;
  PyObject *code = D.PyObject_CallObject(f->fCodeObjectWeakRef, nullptr);
  if (!code) {
    eh_fail(st, "Exception in CPerCodeObject_UpdatePathnameFromFrame_direct()\n");
    return -1;
  }
  // The weak reference gives None for a dead code object, which leaves nothing to update and is no
  // error.
  if (!eh_is_code(code)) {
    xpy_decref(code);
    return 0;
  }
  int r = -1;
  // Both names are worked out before a field changes, so a failure here leaves the record as it
  // was.
  PyObject *report = CPerCodeObject_GetPathnameToUse_direct(st, code, frame, 0);
  PyObject *canonical = report ? CPerCodeObject_GetPathnameToUse_direct(st, code, frame, 1) : nullptr;
  if (canonical) {
    set_field(f->fPathnameToReport, report);
    PyObject *old = f->fCanonicalPathname ? f->fCanonicalPathname : D._Py_NoneStruct;
    int differs = D.PyObject_RichCompareBool(canonical, old, 3 /* not equal */);
    if (differs == 0) {
      r = 0;
    } else if (differs > 0 && CPerCodeObject_RemoveFromPerFile_direct(st, rec) == 0) {
      set_field(f->fCanonicalPathname, canonical);
      r = CPerCodeObject_AddToPerFile_direct(st, rec);
    }
  }
  // The flag goes after a success with a real frame. After a failure or without a frame it stays
  // 1, so a later event tries again.
  if (r == 0 && frame && frame != D._Py_NoneStruct) f->fCreatedWithoutFrame = 0;
  xpy_xdecref(report);
  xpy_xdecref(canonical);
  xpy_decref(code);
  if (r < 0) eh_fail(st, "Exception in CPerCodeObject_UpdatePathnameFromFrame_direct()\n");
  return r;
}

// Gets the record of a code object, and makes one when there is none and create is true. An
// existing record made without a frame is brought up to date if a frame is given now; a failure of
// that fails the call.
PyObject *CPerCodeObject_GetPerCodeObject_direct(EhState *st, PyObject *code, PyObject *create, PyObject *frame) {
  PyObject *rec = CPerCodeObject_GetExistingPerCodeObject_direct(st, code);
  if (rec && rec != D._Py_NoneStruct) {
    if (frame && frame != D._Py_NoneStruct && eh_fields<PerCodeObjectFields>(rec)->fCreatedWithoutFrame &&
        CPerCodeObject_UpdatePathnameFromFrame_direct(st, rec, frame) < 0)
      xpy_clear(rec);
  } else if (rec) {
    int make = eh_truth(create);
    // 0 returns the None found above as the answer. A negative value is a failed truth test and
    // ends in null with its error.
    if (make != 0) {
      xpy_clear(rec);
      // A null frame is passed as None, which __init__ notes in fCreatedWithoutFrame so that the
      // pathname can be corrected later.
      if (make > 0) rec = do_two_arg_call(st->per_code_object_type, code, frame ? frame : D._Py_NoneStruct);
    }
  }
  if (!rec) eh_fail(st, "Exception in CPerCodeObject_GetPerCodeObject_direct()\n");
  return rec;
}

static PyObject *CPerCodeObject_GetPerCodeObject(PyObject *cls, PyObject *const *args, Py_ssize_t nargs,
                                                 PyObject *kwnames) {
  EhState *st = eh_state_of_type(cls);
  if (!st) return nullptr;
  PyObject *code = nullptr, *create = nullptr, *frame = nullptr;
  // With just a code object, create is True and frame None: a missing record is made and marked as
  // created without a frame.
  FastcallArg spec[] = {{"code_object", 0, nullptr, &code},
                        {"create", 1, D._Py_TrueStruct, &create},
                        {"frame", 2, D._Py_NoneStruct, &frame},
                        {nullptr, 0, nullptr, nullptr}};
  PyObject *r = nullptr;
  if (ParseFastcallArgs(spec, args, nargs, kwnames) == 0) {
    if (!st->per_code_object_type)
      D.PyErr_SetString(D.PyExc_RuntimeError, "eventhooks module has been cleared");
    else
      r = CPerCodeObject_GetPerCodeObject_direct(st, code, create, frame);
  }
  if (!r) eh_fail(st, "Exception in CPerCodeObject_GetPerCodeObject()\n");
  return r;
}

static PyObject *CPerCodeObject_SetNewPerCodeObjectCreatedCallback(PyObject *cls, PyObject *const *args,
                                                                   Py_ssize_t nargs, PyObject *kwnames) {
  EhState *st = eh_state_of_type(cls);
  if (!st) return nullptr;
  PyObject *cb = nullptr;
  // The callback defaults to None, so a call without arguments switches the notification off.
  FastcallArg spec[] = {{"callback", 0, D._Py_NoneStruct, &cb}, {nullptr, 0, nullptr, nullptr}};
  if (ParseFastcallArgs(spec, args, nargs, kwnames) < 0) {
    eh_fail(st, "Exception in CPerThread_SetNewPerCodeObjectCreatedCallback()\n");
    return nullptr;
  }
  if (D.PyObject_SetAttrString(cls, "_fNewPerCodeObjectCreatedCallback", cb) < 0) {
    eh_fail(st, "Exception in CPerThread_SetNewPerCodeObjectCreatedCallback_direct()\n");
    return nullptr;
  }
  return xpy_new_none();
}

// The weak reference calls this with itself as the argument, which is ignored because the bound
// self already names the record. Python prints an exception raised in such a callback and carries
// on.
static PyObject *CPerCodeObject_cb_code_object_dealloc(PyObject *self, PyObject *const *, Py_ssize_t, PyObject *) {
  EhState *st = eh_state_of(self);
  if (!st) return nullptr;
  if (!st->per_code_object_type) return xpy_new_none();  // module cleared: nothing left to unlink from
  if (CPerCodeObject_cb_code_object_dealloc_direct(st, self) < 0) {
    eh_fail(st, "Exception in CPerCodeObject_cb_code_object_dealloc()\n");
    return nullptr;
  }
  return xpy_new_none();
}

// fAnyBp and the two counts are writable from Python, and the first-level callback reads them to
// decide whether to skip. The frame flag and the raw address are not listed: they hold no
// reference, so release_members has nothing to drop for them.
EhMemberDef gPerCodeObjectMembers[] = {
    {"fCodeObjectWeakRef", kEhMemberObjectEx, offsetof(PerCodeObjectFields, fCodeObjectWeakRef), kEhMemberReadOnly,
     nullptr},
    {"fCanonicalPathname", kEhMemberObjectEx, offsetof(PerCodeObjectFields, fCanonicalPathname), kEhMemberReadOnly,
     nullptr},
    {"fPathnameToReport", kEhMemberObjectEx, offsetof(PerCodeObjectFields, fPathnameToReport), kEhMemberReadOnly,
     nullptr},
    {"fIsInternal", kEhMemberObjectEx, offsetof(PerCodeObjectFields, fIsInternal), kEhMemberReadOnly, nullptr},
    {"fAnyBp", kEhMemberObjectEx, offsetof(PerCodeObjectFields, fAnyBp), 0, nullptr},
    {"fStopAtEveryLineCount", kEhMemberSsize, offsetof(PerCodeObjectFields, fStopAtEveryLineCount), 0, nullptr},
    {"fReturnEventsNeededCount", kEhMemberSsize, offsetof(PerCodeObjectFields, fReturnEventsNeededCount), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Releasing the weak reference also cancels its callback, unless something else still holds that
// weak reference.
static void CPerCodeObject_finalize(PyObject *self) {
  PyObject *et, *ev, *etb;
  D.PyErr_Fetch(&et, &ev, &etb);
  release_members(self, gPerCodeObjectMembers);
  D.PyErr_Restore(et, ev, etb);
}

// _cb_code_object_dealloc is in the table because __init__ fetches it by this name as an
// attribute; the two names must stay the same.
static PyMethodDef gPerCodeObjectMethods[] = {
    {"GetPerCodeObject", AS_METH(CPerCodeObject_GetPerCodeObject), FASTCALL_KW | EH_METH_CLASS, nullptr},
    {"SetNewPerCodeObjectCreatedCallback", AS_METH(CPerCodeObject_SetNewPerCodeObjectCreatedCallback),
     FASTCALL_KW | EH_METH_CLASS, nullptr},
    {"_cb_code_object_dealloc", AS_METH(CPerCodeObject_cb_code_object_dealloc), FASTCALL_KW, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

static EhTypeSlot gPerCodeObjectSlots[] = {
    {kEhTpInit, reinterpret_cast<void *>(CPerCodeObject_init)},
    {kEhTpMembers, gPerCodeObjectMembers},
    {kEhTpMethods, gPerCodeObjectMethods},
    {kEhTpFinalize, reinterpret_cast<void *>(CPerCodeObject_finalize)},
    {0, nullptr},
};

EhTypeSpec gPerCodeObjectSpec = {"eventhooks.CPerCodeObject", (int)sizeof(PerCodeObjectFields), 0,
                                 (unsigned)(EH_TPFLAGS_DEFAULT | EH_TPFLAGS_BASETYPE), gPerCodeObjectSlots};
