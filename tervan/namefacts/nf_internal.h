// What the source files of module tervan.namefacts share among themselves:
// the storage of the published variables, the published functions, the class
// objects, the module-level objects, and thin wrappers over the functions
// bound from tervan.textkit and tervan._quickreach (so the module's files do
// not depend on how those modules spell their optional-argument records).
#pragma once

#include "tervan/namefacts/namefacts_api.h"
#include "tervan/octetpad/octetpad_api.h"
#include "tervan/quickreach/quickreach_api.h"
#include "tervan/textkit/textkit_api.h"

#include <cstdint>

namespace namefacts {

// ---------------------------------------------------------------------------
// Storage of the 81 published variables (objects None, chars and kPrefixLen 0
// until the module body sets them).
#define NF_EXTERN_VAR_(name, type) extern type name;
NF_VARIABLES(NF_EXTERN_VAR_)
#undef NF_EXTERN_VAR_

// The 56 published functions, defined by the module's files.
#define NF_DECLARE_FN_(name, ret, args) ret name args;
NF_FUNCTIONS(NF_DECLARE_FN_)
#undef NF_DECLARE_FN_

// ---------------------------------------------------------------------------
// Classes of the module. CFullyScopedName_Type is defined with the scope-name
// code; the others with the symbol-kind and resolved-info code.
extern PyTypeObject CSingleResolvedInfo_Type;
extern PyTypeObject CLocationCache_Type;
extern PyTypeObject CFullyScopedName_Type;
extern PyTypeObject CDefInfo_Type;
extern PyTypeObject CArgTextInfo_Type;
extern PyTypeObject CInfoBytesBuilder_Type;
extern PyTypeObject CKindFilter_Type;

// ---------------------------------------------------------------------------
// Module-level state.
extern PyObject *gModule;            // borrowed: the module object
extern Py_ssize_t gSysMaxsize;       // sys.maxsize, read once before the scope-name hook runs
extern PyObject *gArgTextSentinel;   // the "not given" default of CArgTextInfo._replace
extern PyObject *gLocationModule;    // vornbase.location (module attribute `location`)
extern PyObject *gPyutilsModule;     // vornbase.pyutils (module attribute `pyutils`)

// Bound from below by the exec step: textkit::api, octetpad::api and
// quickreach::api (their classes, method tables and functions) are filled, so
// the inline helpers of those headers work in this module; the wrappers in tk
// and qr below call the same pointers. CDestroyable and its companions:
extern destroyable::Imports gDestroyable;

// Python-visible functions and the body hook of the scope-name and
// expression-text code (its own files). The exec step adds the methods to the
// module and calls the hook while the body runs (after the constants are set);
// the hook creates gSpareNonNestedSearch, gSpareTrailerTokenizer and the
// sys.maxsize defaults. 0, or -1 with the exception set.
extern PyMethodDef kScopeNameMethods[];
int ExecScopeNames(PyObject *m);

// ---------------------------------------------------------------------------
// Helpers.

// Method-table entry of a METH_FASTCALL | METH_KEYWORDS function.
#define NF_FASTCALL(fn) tvb::Fast<&fn>(), METH_FASTCALL | METH_KEYWORDS

inline bool AssertOn() { return tvb::AssertionsEnabled(); }

// The hash of the tuple of `items` (as hash() gives it), worked out without
// making the tuple: -1 with the exception of an unhashable item.
Py_hash_t TupleHashOf(PyObject *const *items, Py_ssize_t n);

// A new reference to `o`.
inline PyObject *NewRef(PyObject *o) {
  Py_INCREF(o);
  return o;
}

// Module-level slots that live in the module's namespace, so Python code reads
// (and may replace) what the native code uses. `key` is an interned name.
// TakeSpare: the object in the slot when it is an instance of `type` (the
// reference moves to the caller and the slot becomes None); null without an
// exception when the slot is empty (None); null with TypeError when it holds
// anything else (the slot is left as it is).
PyObject *TakeSpare(PyObject *key, PyTypeObject *type);
// PutSpare: stores `obj` in the slot (with `only_if_empty`, only when the slot
// holds None). 0, or -1 with the exception set.
int PutSpare(PyObject *key, PyObject *obj, bool only_if_empty);

// Attribute `name` of the module (new reference, or null with the exception
// set): for the functions that are called through the module's namespace.
// `name` must be a static text (a literal): its interned key is kept by address.
PyObject *ModuleAttr(const char *name);
// Calls module attribute `name` with the arguments given (null-terminated).
PyObject *CallModuleAttr(const char *name, PyObject *arg1, ...);
// Calls method `name` of `obj` with the given arguments (up to two).
PyObject *CallMethod(PyObject *obj, const char *name, PyObject *arg1 = nullptr, PyObject *arg2 = nullptr);
// Truth of the same call: 1/0, -1 with the exception set.
int MethodTruth(PyObject *obj, const char *name, PyObject *arg1 = nullptr, PyObject *arg2 = nullptr);
// Truth of module attribute `name` called with `arg`: 1/0, -1 with the exception set.
int ModuleAttrTruth(const char *name, PyObject *arg);
// The same for the module's LeafScopeNameHasIndex, whose own test runs
// without a call while the name holds the module's function.
int ModuleLeafScopeNameHasIndex(PyObject *s);
// Truth of `a op b` as the interpreter evaluates it (no identity shortcut):
// 1/0, -1 with the exception set.
int CompareTruth(PyObject *a, PyObject *b, int op);

// AttributeError "'NoneType' object has no attribute '<attr>'"; returns null.
PyObject *NoneHasNoAttr(const char *attr);
// TypeError "object of type 'NoneType' has no len()"; returns null.
PyObject *NoneHasNoLen();
// TypeError "Expected %s, got %.200s"; returns null.
PyObject *ExpectedType(const char *expected, PyObject *got);
// TypeError "expected bytes, %.200s found" (a bytes argument of the text helpers); returns null.
PyObject *BytesExpected(PyObject *got);
// 0 when `s` is a str; else -1 with the error that s.<method>(...) gives
// for None (NoneHasNoAttr), or ExpectedType("unicode", s).
int NeedStr(PyObject *s, const char *method);

// Wrappers over the functions bound from tervan.textkit. Results and errors
// as the textkit functions give them (new references or null; see the
// comments for the numeric ones).
namespace tk {
PyObject *AsUtf8(PyObject *s);
PyObject *AsUtf8(PyObject *s, Py_ssize_t start, Py_ssize_t end);
PyObject *AsStr(PyObject *s);
PyObject *AsStr(PyObject *s, Py_ssize_t start);
PyObject *AsStr(PyObject *s, Py_ssize_t start, Py_ssize_t end);
PyObject *AsStrFromPtr(const char *utf8_ptr, Py_ssize_t start, Py_ssize_t end);
PyObject *AsUtf8FromPtr(const char *utf8_ptr, Py_ssize_t start, Py_ssize_t end);
PyObject *BytesForInteger(Py_ssize_t n);
// Byte value 0..255; 255 with the exception set on failure.
unsigned char GetOneByte(PyObject *s, Py_ssize_t i);
PyObject *Utf8Concat5(PyObject *s0, PyObject *s1, PyObject *s2, PyObject *s3, PyObject *s4);
// -1 with the exception set on failure.
Py_ssize_t Utf8Len(PyObject *s);
Py_ssize_t Utf8Len(PyObject *s, Py_ssize_t start, Py_ssize_t end);
int IsUtf8LeadByte(char b);
// -1 with the exception set on failure.
Py_ssize_t CharOffsetForUtf8Offset(PyObject *s, Py_ssize_t offset);
// 0xFFFFFFFF with the exception set on failure.
uint32_t NonInlineUcs4CharAtUtf8Pos(const char *utf8_ptr, Py_ssize_t pos, Py_ssize_t end_pos);
PyObject *Intern(PyObject *s);
}  // namespace tk

// Wrappers over the functions bound from tervan._quickreach.
namespace qr {
// Token id at offset 0 (an f-string start reported as 3); -1 with the exception set.
int GetTokenType(PyObject *s);
int GetTokenType(PyObject *s, Py_ssize_t start, int fstring_types_ok);
int GetTokenTypeFromUtf8Ptr(const char *utf8_ptr, Py_ssize_t start_pos, Py_ssize_t end_pos,
                            int fstring_types_ok);
// List of the str texts of all tokens of `s`.
PyObject *Tokenize(PyObject *s);
// Same, appending each token's start offset and id to the lists given.
PyObject *Tokenize(PyObject *s, PyObject *start_list, PyObject *tok_type_list, int split_fstrings);
// -1 with the exception set.
Py_ssize_t GetTokenEnd(PyObject *s, Py_ssize_t start, int split_fstrings);
// -2 with the exception set.
Py_ssize_t GetTokenEndUtf8PtrAndLen(const char *utf8_ptr, Py_ssize_t length, Py_ssize_t start,
                                    int split_fstrings);
// `search` points at a tNonNestedStruct of tervan._quickreach; -2 with the exception set.
Py_ssize_t FindStringEndNonNested(void *search, Py_ssize_t pos);
PyObject *JoinSortedInfoBytes(PyObject *a, PyObject *b);
}  // namespace qr

// Binds the functions wrapped above (exec step, "bind from below").
int BindBelowFunctions();

}  // namespace namefacts
