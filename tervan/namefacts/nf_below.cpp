// Binding of the functions of tervan.textkit and tervan._quickreach, and the
// wrappers the module's files call them through.
#include "tervan/namefacts/nf_internal.h"

namespace namefacts {

// Looks up the functions this module takes from two lower modules and stores them in the shared
// tables textkit::api and quickreach::api. The wrappers in tk and qr then call through those
// tables, fill in the trailing flag with 0 and turn plain arguments into the optional records. No
// wrapper tests its pointer, so this binding has to return 0 before the first of them is called.
// It stops with -1 at the first function that cannot be bound, leaving the later pointers as they
// were.
int BindBelowFunctions() {
  textkit::Api &t = textkit::api;
#define NF_TK_(name) \
  if (TVB_IMPORT_FUNC(textkit::kModuleName, textkit, name, t.name) < 0) return -1;
  NF_TK_(AsUtf8)
  NF_TK_(AsStr)
  NF_TK_(AsStrFromPtr)
  NF_TK_(AsUtf8FromPtr)
  NF_TK_(BytesForInteger)
  NF_TK_(GetOneByte)
  NF_TK_(Utf8Concat5)
  NF_TK_(Utf8Len)
  NF_TK_(IsUtf8LeadByte)
  NF_TK_(CharOffsetForUtf8Offset)
  NF_TK_(_NonInlineUcs4CharAtUtf8Pos)
  NF_TK_(Intern)
#undef NF_TK_
  quickreach::Api &q = quickreach::api;
// Takes the exported name and the field name separately because _FindStringEndNonNested is stored
// in a field without the underscore. The exported name also selects the signature text.
#define NF_QR_(name, field) \
  if (tvb::ImportFunc(quickreach::kModuleName, #name, &q.field, quickreach::name##_sig) < 0) return -1;
  NF_QR_(GetTokenType, GetTokenType)
  NF_QR_(GetTokenTypeFromUtf8Ptr, GetTokenTypeFromUtf8Ptr)
  NF_QR_(Tokenize, Tokenize)
  NF_QR_(GetTokenEnd, GetTokenEnd)
  NF_QR_(GetTokenEndUtf8PtrAndLen, GetTokenEndUtf8PtrAndLen)
  NF_QR_(_FindStringEndNonNested, FindStringEndNonNested)
  NF_QR_(JoinSortedInfoBytes, JoinSortedInfoBytes)
#undef NF_QR_
  return 0;
}

namespace tk {
using textkit::api;

// A null record asks for all the defaults, so no count has to be set.
PyObject *AsUtf8(PyObject *s) { return api.AsUtf8(s, 0, nullptr); }
PyObject *AsUtf8(PyObject *s, Py_ssize_t start, Py_ssize_t end) {
  // The 2 says that both values are given. The record lives on the stack and is valid only during
  // the call.
  textkit::AsUtf8Opt o{2, start, end};
  return api.AsUtf8(s, 0, &o);
}
PyObject *AsStr(PyObject *s) { return api.AsStr(s, 0, nullptr); }
PyObject *AsStr(PyObject *s, Py_ssize_t start) {
  // With a count of 1 only start is in use; the final 0 fills the unused end field and does not
  // mean an end of 0.
  textkit::AsStrOpt o{1, start, 0};
  return api.AsStr(s, 0, &o);
}
PyObject *AsStr(PyObject *s, Py_ssize_t start, Py_ssize_t end) {
  textkit::AsStrOpt o{2, start, end};
  return api.AsStr(s, 0, &o);
}
PyObject *AsStrFromPtr(const char *p, Py_ssize_t start, Py_ssize_t end) { return api.AsStrFromPtr(p, start, end, 0); }
PyObject *AsUtf8FromPtr(const char *p, Py_ssize_t start, Py_ssize_t end) {
  return api.AsUtf8FromPtr(p, start, end, 0);
}
PyObject *BytesForInteger(Py_ssize_t n) { return api.BytesForInteger(n, 0); }
// The result type covers just the byte values 0 to 255, which leaves no separate value for an
// error.
unsigned char GetOneByte(PyObject *s, Py_ssize_t i) { return api.GetOneByte(s, i, 0); }
PyObject *Utf8Concat5(PyObject *s0, PyObject *s1, PyObject *s2, PyObject *s3, PyObject *s4) {
  return api.Utf8Concat5(s0, s1, s2, s3, s4, 0);
}
Py_ssize_t Utf8Len(PyObject *s) { return api.Utf8Len(s, 0, nullptr); }
Py_ssize_t Utf8Len(PyObject *s, Py_ssize_t start, Py_ssize_t end) {
  textkit::Utf8LenOpt o{2, start, end};
  return api.Utf8Len(s, 0, &o);
}
// The cast keeps lead bytes, which are 0xC2 or above in UTF-8, from arriving as negative numbers
// where char is signed.
int IsUtf8LeadByte(char b) { return api.IsUtf8LeadByte(static_cast<unsigned char>(b), 0); }
Py_ssize_t CharOffsetForUtf8Offset(PyObject *s, Py_ssize_t offset) { return api.CharOffsetForUtf8Offset(s, offset, 0); }
uint32_t NonInlineUcs4CharAtUtf8Pos(const char *p, Py_ssize_t pos, Py_ssize_t end_pos) {
  return api._NonInlineUcs4CharAtUtf8Pos(p, pos, end_pos, 0);
}
PyObject *Intern(PyObject *s) { return api.Intern(s, 0); }
}  // namespace tk

namespace qr {
using quickreach::api;

int GetTokenType(PyObject *s) { return api.GetTokenType(s, 0, nullptr); }
int GetTokenType(PyObject *s, Py_ssize_t start, int fstring_types_ok) {
  quickreach::GetTokenTypeOpt o{2, start, fstring_types_ok};
  return api.GetTokenType(s, 0, &o);
}
int GetTokenTypeFromUtf8Ptr(const char *p, Py_ssize_t start_pos, Py_ssize_t end_pos, int fstring_types_ok) {
  return api.GetTokenTypeFromUtf8Ptr(p, start_pos, end_pos, fstring_types_ok, 0);
}
PyObject *Tokenize(PyObject *s) { return api.Tokenize(s, 0, nullptr); }
PyObject *Tokenize(PyObject *s, PyObject *start_list, PyObject *tok_type_list, int split_fstrings) {
  // The count of 3 marks all three values as given, so this overload cannot leave one of them to
  // its default.
  quickreach::TokenizeOpt o{3, start_list, tok_type_list, split_fstrings};
  return api.Tokenize(s, 0, &o);
}
Py_ssize_t GetTokenEnd(PyObject *s, Py_ssize_t start, int split_fstrings) {
  return api.GetTokenEnd(s, start, split_fstrings, 0);
}
Py_ssize_t GetTokenEndUtf8PtrAndLen(const char *p, Py_ssize_t length, Py_ssize_t start, int split_fstrings) {
  return api.GetTokenEndUtf8PtrAndLen(p, length, start, split_fstrings, 0);
}
Py_ssize_t FindStringEndNonNested(void *search, Py_ssize_t pos) {
  // The void pointer hides the struct type from callers, so the compiler cannot check it. It must
  // point at a real quickreach::tNonNestedStruct.
  return api.FindStringEndNonNested(static_cast<quickreach::tNonNestedStruct *>(search), pos, 0);
}
PyObject *JoinSortedInfoBytes(PyObject *a, PyObject *b) { return api.JoinSortedInfoBytes(a, b, 0); }
}  // namespace qr

}  // namespace namefacts
