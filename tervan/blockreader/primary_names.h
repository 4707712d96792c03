// The per-name dictionaries of a single-scope scan held in a native table
// while one Scan call walks the whole body (see primary_names.cpp).
#pragma once

#include <Python.h>

#include "tervan/blockreader/blockreader_api.h"

namespace blockreader::impl::names {

using SP = CSingleScopePrimaryScanner;

// The scanner whose dictionaries the table holds (compared only), or null.
extern SP *gOwner;

// True while the table stands for the dictionaries of `self`.
inline bool Active(SP *self) { return gOwner == self; }

// Takes the scanner's seven per-name dictionaries into the table when they
// hold only what the table keeps (exact dicts of exact str keys; infos of
// exact bytes; positions of plain text) and no other scanner holds it: 1
// taken, 0 left as dictionaries, -1 with an exception.
int Begin(SP *self);

// Writes what the table holds back into the dictionaries not yet finalised,
// exactly as the calls made since Begin would have left them, and ends the
// table; nothing when the table is not the scanner's. 0, or -1 with an
// exception (the table ends all the same).
int Flush(SP *self);

// Flush keeping the exception being raised, if any (for the exits of a
// failed step); a failure of the flush itself replaces it.
void FlushOnExit(SP *self);

// The operations of the dictionary calls on one of the scanner's
// dictionaries `d`: 1 done in the table, 0 not for the table (the caller
// goes on with the dictionary, which then holds everything), -1 with an
// exception.
// _AddToFirstDict: `pos` is the position text stored for a new name.
int AddFirst(SP *self, PyObject *d, PyObject *name, PyObject *pos);
// A direct store of a position (the def line's "-1"): the value of a name
// already there is replaced in its place.
int SetPosition(SP *self, PyObject *d, PyObject *name, PyObject *pos);
// The storing step of __AddPerName.
int AddInfo(SP *self, PyObject *d, PyObject *name, PyObject *info);
// `name in d` into *out.
int Contains(SP *self, PyObject *d, PyObject *name, int *out);

// __FinalizeNameDict of a record dictionary `d` (type equivalences,
// instance equivalences or domains) with its position dictionaries, written
// into the dictionaries: 1 done, 0 not for the table, -1 with an exception.
// The caller holds one reference to `d`; a dictionary that only the
// scanner's field, the table and the caller hold may be replaced in the
// field by an equal one (the caller reads the field again).
int Finalize(SP *self, PyObject *d);

}  // namespace blockreader::impl::names
