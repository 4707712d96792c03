// Shared declarations of module tervan.namefacts: the layouts of its classes,
// the slot orders of their native method tables, the published variables and
// functions (in publication order), the inline helpers every importer compiles
// in, and the binding step importers run from their exec step.
//
// Importers:   namefacts::Imports nf;  if (namefacts::Bind(&nf) < 0) fail;
//              then nf.ParentScopeName(name, 0), *nf.kSetPrefix, ...
#pragma once

#include "tervan/binding/tvbind.h"
#include "host/destroyable/destroyable_api.h"

#include <cstring>
#include <string>

namespace namefacts {

// Lets other extension modules use this module's classes without going through Python attribute
// lookup. The structs mirror instance memory and method tables, so importers read fields and call
// slots at offsets fixed when they are compiled. Two macro lists name the published variables and
// functions, and both the fields of Imports and the lookups in Bind are expanded from them. Bind
// takes types and tables first, then variables, then functions, and everything reached through
// Imports is null until it has run. The inline helpers work on raw bytes, strings and instances,
// and two of them call back through a table or a function pointer.
inline constexpr const char kModuleName[] = "tervan.namefacts";

// ---------------------------------------------------------------------------
// Instance layouts and native method tables.

struct CSingleResolvedInfoObject;
struct CLocationCacheObject;
struct CFullyScopedNameObject;
struct CDefInfoObject;
struct CArgTextInfoObject;
struct CInfoBytesBuilderObject;
struct CKindFilterObject;

// Optional argument record of the two definition-place queries (slots 30, 31).
struct LocCacheOpt {
  // The count comes first, as in the records of the published functions further down: with n = 1
  // loc_cache is supplied.
  int n;
  PyObject *loc_cache;
};

// CSingleResolvedInfo: 34 slots. Slots from 2 on may be overridden by a Python
// subclass; pass skip_dispatch = 0 to reach an override.
struct CSingleResolvedInfoVtab {
  // Slot order is a binary contract, because a call through the table is compiled to a fixed
  // offset. Inserting, removing or reordering a slot makes an importer built against the old order
  // call a different function, so such a change needs every importer rebuilt. The first two slots
  // have no skip_dispatch argument, since they do not look for a Python override. The object
  // arguments follow the order of the instance fields, and kind is not among them.
  PyObject *(*_Init)(CSingleResolvedInfoObject *self, PyObject *ibytes, PyObject *loc,
                     PyObject *scope_name, PyObject *conditional);              // 0
  PyObject *(*_AsTuple)(CSingleResolvedInfoObject *self);                       // 1
  PyObject *(*Prefix)(CSingleResolvedInfoObject *self, int skip_dispatch);      // 2
  PyObject *(*_HasPrefix)(CSingleResolvedInfoObject *self, PyObject *prefixes,
                          int skip_dispatch);                                   // 3
  // The predicate slots return a C int and not a Python bool, so there is no reference to release
  // afterwards.
  int (*IsDef)(CSingleResolvedInfoObject *self, int skip_dispatch);             // 4
  int (*IsClass)(CSingleResolvedInfoObject *self, int skip_dispatch);           // 5
  int (*IsMethod)(CSingleResolvedInfoObject *self, int skip_dispatch);          // 6
  int (*IsBoundMethod)(CSingleResolvedInfoObject *self, int skip_dispatch);     // 7
  int (*IsUnboundMethod)(CSingleResolvedInfoObject *self, int skip_dispatch);   // 8
  int (*IsFunction)(CSingleResolvedInfoObject *self, int skip_dispatch);        // 9
  int (*IsDefLineScope)(CSingleResolvedInfoObject *self, int skip_dispatch);    // 10
  int (*IsInstance)(CSingleResolvedInfoObject *self, int skip_dispatch);        // 11
  int (*IsModule)(CSingleResolvedInfoObject *self, int skip_dispatch);          // 12
  int (*IsLiteral)(CSingleResolvedInfoObject *self, int skip_dispatch);         // 13
  int (*IsTypeHint)(CSingleResolvedInfoObject *self, int skip_dispatch);        // 14
  int (*IsPlainEquiv)(CSingleResolvedInfoObject *self, int skip_dispatch);      // 15
  int (*IsDecorator)(CSingleResolvedInfoObject *self, int skip_dispatch);       // 16
  int (*IsImportInfo)(CSingleResolvedInfoObject *self, int skip_dispatch);      // 17
  int (*ClassNameMatches)(CSingleResolvedInfoObject *self, PyObject *cls_name,
                          int skip_dispatch);                                   // 18
  int (*_SingleClassNameMatches)(CSingleResolvedInfoObject *self, PyObject *cls_name,
                                 int skip_dispatch);                            // 19
  // Slots that return PyObject * need a null test before the result is used, which is how a failed
  // call is reported for object results in the C API.
  PyObject *(*GetImportName)(CSingleResolvedInfoObject *self, int skip_dispatch);           // 20
  PyObject *(*GetClassNameOfInstance)(CSingleResolvedInfoObject *self, int skip_dispatch);  // 21
  PyObject *(*GetInstanceName)(CSingleResolvedInfoObject *self, int skip_dispatch);         // 22
  PyObject *(*GetDefinedScopeName)(CSingleResolvedInfoObject *self, int skip_dispatch);     // 23
  PyObject *(*GetTypeHintBytes)(CSingleResolvedInfoObject *self, int skip_dispatch);        // 24
  int (*IsClassHint)(CSingleResolvedInfoObject *self, int skip_dispatch);                   // 25
  PyObject *(*GetInstanceHintFromClassHint)(CSingleResolvedInfoObject *self,
                                            int skip_dispatch);                             // 26
  PyObject *(*GetPlainEquivBytes)(CSingleResolvedInfoObject *self, int skip_dispatch);      // 27
  PyObject *(*UnpackSetInfo)(CSingleResolvedInfoObject *self, int skip_dispatch);           // 28
  PyObject *(*UnpackDecoratorInfo)(CSingleResolvedInfoObject *self, int skip_dispatch);     // 29
  // The optional record comes after skip_dispatch. A function pointer carries no default
  // arguments, so a call through this slot has to write the opt argument out each time.
  PyObject *(*GetNamedTupleName)(CSingleResolvedInfoObject *self, int skip_dispatch,
                                 LocCacheOpt *opt);                                         // 30
  PyObject *(*GetDefinitionFullyScoped)(CSingleResolvedInfoObject *self, int skip_dispatch,
                                        LocCacheOpt *opt);                                  // 31
  int (*HasSubscripts)(CSingleResolvedInfoObject *self, int skip_dispatch);                 // 32
  PyObject *(*GetFullyScopedSubscripts)(CSingleResolvedInfoObject *self,
                                        int skip_dispatch);                                 // 33
};

// The field order and types must match those the defining module was built with, because Bind
// passes the sizeof of this struct to the type import. A size comparison cannot notice two fields
// of equal size trading places, so the order has to be kept by hand.
struct CSingleResolvedInfoObject {
  PyObject_HEAD
  CSingleResolvedInfoVtab *vtab;
  // One character held in the instance, so a helper such as IsDefKind can test it without looking
  // at ibytes. The compiler pads after it to align the next pointer, and that padding is part of
  // the size Bind passes on.
  char kind;
  // Reading this or another object field directly takes no reference. Take one with Py_INCREF
  // before running code that could replace the field or free the instance.
  PyObject *ibytes;
  PyObject *loc;
  PyObject *scope_name;
  PyObject *conditional;
};

// CLocationCache: CDestroyable's three slots, then 25 of its own.
struct CLocationCacheVtab {
  // The base table is embedded as the first member, so a pointer to this table is also a pointer
  // to a valid base table. The numbering from 3 on depends on the base having exactly three slots;
  // another slot there shifts all the slots below.
  destroyable::CDestroyable_vtab base;                                                   // 0-2
  PyObject *(*Clear)(CLocationCacheObject *self, int skip_dispatch);                    // 3
  // The inline GetBuiltinLoc uses this slot for its effect on the instance: it drops the returned
  // object and reads _fBuiltinLoc again. An override therefore has to fill that field, as
  // returning the location alone does not reach that caller.
  PyObject *(*_FetchBuiltinLocs)(CLocationCacheObject *self, int skip_dispatch);        // 4
  int (*IsBuiltinLoc)(CLocationCacheObject *self, PyObject *loc, int skip_dispatch);    // 5
  PyObject *(*GetBuiltinLoc)(CLocationCacheObject *self, int skip_dispatch);            // 6
  PyObject *(*_FetchTypesLocs)(CLocationCacheObject *self, int skip_dispatch);          // 7
  int (*IsTypesLoc)(CLocationCacheObject *self, PyObject *loc, int skip_dispatch);      // 8
  PyObject *(*GetTypesLoc)(CLocationCacheObject *self, int skip_dispatch);              // 9
  PyObject *(*_FetchTypingLocs)(CLocationCacheObject *self, int skip_dispatch);         // 10
  int (*IsTypingLoc)(CLocationCacheObject *self, PyObject *loc, int skip_dispatch);     // 11
  PyObject *(*GetTypingLoc)(CLocationCacheObject *self, int skip_dispatch);             // 12
  PyObject *(*GetTypingPyiLoc)(CLocationCacheObject *self, int skip_dispatch);          // 13
  int (*IsPyiLocation)(CLocationCacheObject *self, PyObject *loc, int skip_dispatch);   // 14
  int (*IsStdlibModule)(CLocationCacheObject *self, PyObject *loc, int skip_dispatch);  // 15
  int (*IsSitePackagesModule)(CLocationCacheObject *self, PyObject *loc,
                              int skip_dispatch);                                       // 16
  int (*WantDerivedInfo)(CLocationCacheObject *self, PyObject *loc, int skip_dispatch); // 17
  // Returns a plain C int, while the version triple in the next slot comes back as a Python object
  // that the caller has to release.
  int (*GetPythonMajorVersion)(CLocationCacheObject *self, int skip_dispatch);          // 18
  PyObject *(*GetPythonVersionTriple)(CLocationCacheObject *self, int skip_dispatch);   // 19
  PyObject *(*GetImportNameForLoc)(CLocationCacheObject *self, PyObject *loc,
                                   int skip_dispatch);                                  // 20
  PyObject *(*GetPrimaryLocForImportName)(CLocationCacheObject *self, PyObject *name,
                                          int skip_dispatch);                           // 21
  PyObject *(*GetImportNamesInPackage)(CLocationCacheObject *self, PyObject *init_loc,
                                       int skip_dispatch);                              // 22
  PyObject *(*GetPrimaryLocation)(CLocationCacheObject *self, PyObject *loc,
                                  int skip_dispatch);                                   // 23
  PyObject *(*GetSecondaryLocations)(CLocationCacheObject *self, PyObject *primary_loc,
                                     int skip_dispatch);                                // 24
  int (*ArePrimaryLocsEquivalent)(CLocationCacheObject *self, PyObject *loc1,
                                  PyObject *loc2, int skip_dispatch);                   // 25
  PyObject *(*GetBuiltinTypeInstanceSingleResolved)(CLocationCacheObject *self,
                                                    PyObject *name,
                                                    int skip_dispatch);                 // 26
  // Unlike the _Fetch slots above, this one returns an int, so its result must not be passed to
  // Py_DECREF.
  int (*FetchSingleResolveds)(CLocationCacheObject *self, int skip_dispatch);           // 27
};

struct CLocationCacheObject {
  // The table pointer lives inside this base struct and not in a field of its own, so use
  // LocCacheVtab to get it with the right type. A change in the size of the base moves every field
  // below.
  destroyable::CDestroyable base;  // object header, table pointer, base fields
  PyObject *fAnalysisFactory;
  // Py_None, not null, marks a location that is not known yet. GetBuiltinLoc compares with Py_None
  // and then takes a reference without a null test, so the field must hold a real object whenever
  // an importer can see the instance.
  PyObject *_fBuiltinLoc;
  PyObject *_fAllBuiltinLocs;
  PyObject *_fTypesLoc;
  PyObject *_fAllTypesLocs;
  PyObject *_fTypingLoc;
  PyObject *_fAllTypingLocs;
  PyObject *_fPyiTypingLocs;
  PyObject *_fIsPyiLocationCache;
  PyObject *_fIsStdlibModuleCache;
  PyObject *_fIsSitePackagesModuleCache;
  PyObject *_fImportNameForLoc;
  PyObject *_fPrimaryLocForImportName;
  PyObject *_fImportNamesInPackageCache;
  PyObject *_fImplicitPackageInfoCache;
  PyObject *_fPrimaryLocationCache;
  PyObject *_fSecondaryLocationsCache;
  PyObject *_fBuiltinTypeInstanceSingleResolvedCache;
  PyObject *fBytesSingleResolved;
  PyObject *fStrSingleResolved;
  PyObject *fUnicodeSingleResolved;
  PyObject *fAnyStrSingleResolved;
  PyObject *fBaseStringSingleResolved;
  PyObject *fAllStringSingleResolveds;
  PyObject *fNoneSingleResolved;
  PyObject *_fPythonVersionTriple;
};

// The base declares the pointer with its own table type, so the cast is needed to reach slots 3 to
// 27. It is valid only for a CLocationCache or a subclass of it; on another CDestroyable it would
// read past the end of a three-slot table.
inline CLocationCacheVtab *LocCacheVtab(CLocationCacheObject *self) {
  return reinterpret_cast<CLocationCacheVtab *>(self->base.vtab);
}

// The fully scoped name: no native method table.
struct CFullyScopedNameObject {
  // With no table pointer, the fields begin right after the object header. Bind passes a null
  // table column for this type and for the two after it, so adding a method table here means
  // changing that row as well.
  PyObject_HEAD
  PyObject *loc;
  PyObject *scope_name;
  PyObject *name;
};

// Unpacked definition info: no native method table.
struct CDefInfoObject {
  // UnpackDefInfoStr returns this type directly and not as PyObject *, so an importer can read the
  // fields without a cast but needs one to pass the result to Python API calls.
  PyObject_HEAD
  PyObject *prefix;
  PyObject *scope_name;
  PyObject *signature;
  PyObject *decorators;
  PyObject *arg_info_list;
  PyObject *return_hint;
};

// One parameter of a signature as text: no native method table.
struct CArgTextInfoObject {
  PyObject_HEAD
  PyObject *name;
  // The index and the two flags below are Python objects and not C integers. Convert or compare
  // them as objects: a flag holding Py_False is still a non-null pointer and would pass a bare C
  // truth test.
  PyObject *pos_index;
  PyObject *prefix;
  PyObject *type_hint;
  PyObject *value;
  PyObject *pos_only;
  PyObject *kw_only;
};

// The shared info builder: 3 slots, each may be overridden by a Python subclass.
struct CInfoBytesBuilderVtab {
  // Importers reach these slots through the published gInfoBytesBuilder, which Imports holds as a
  // pointer to the variable. A call first takes b = *nf.gInfoBytesBuilder and then runs
  // b->vtab->SetInfo(b, index, 0), where the 0 lets a Python subclass answer.
  PyObject *(*SetInfo)(CInfoBytesBuilderObject *self, PyObject *index, int skip_dispatch);  // 0
  PyObject *(*FromImportInfo)(CInfoBytesBuilderObject *self, PyObject *from_name,
                              PyObject *import_name, int skip_dispatch);                    // 1
  PyObject *(*UnpackFromImport)(CInfoBytesBuilderObject *self, PyObject *ibytes,
                                int skip_dispatch);                                         // 2
};

struct CInfoBytesBuilderObject {
  PyObject_HEAD
  CInfoBytesBuilderVtab *vtab;
};

// The kind filter (final class); callers read the table in place.
struct CKindFilterVtab {
  // No skip_dispatch argument is needed, because a final class has no subclass that could override
  // the slot.
  int (*KindMatches)(CKindFilterObject *self, char kind);  // 0
};

struct CKindFilterObject {
  PyObject_HEAD
  CKindFilterVtab *vtab;
  PyObject *fValidKinds;
  int fIncludesPlainEquiv;
  // One int for each possible byte value, indexed by the kind letter itself: 'd' is 100 in ASCII,
  // so its answer sits in entry 100. The array is embedded in the instance, so its length is part
  // of the layout that importers compile in, and 256 entries keep each unsigned byte index in
  // range.
  int _fValidSecondCharArray[256];
};

// ---------------------------------------------------------------------------
// Optional argument records of published functions (count first, then the
// values in signature order; arguments beyond the count take their defaults).

struct UnpackDefInfoStrOpt {  // parse_args=None, from_typeshed_pyi=False, is_builtins=False
  // Counts the leading values that are in use, so a later one cannot be given alone. To pass
  // is_builtins, set n to 3 and fill in parse_args and from_typeshed_pyi as well.
  int n;
  // The signature's default is None while this field is an int, so n = 0 is the plain way to ask
  // for the default.
  int parse_args;
  int from_typeshed_pyi;
  int is_builtins;
};
// One record type serves two published functions, so a field added for one of them changes the
// argument layout of the other too.
struct RemoveAllScopeOpt {  // validate=False (RemoveAllScopeSuffixes, RemoveAllScopeIndicies)
  int n;
  int validate;
};
struct NonNestedFindOpt {  // start=0, end=-1, reverse=False
  int n;
  Py_ssize_t start;
  // The default here is -1, whereas NonNestedSplitOpt uses sys.maxsize for its end. To set reverse
  // alone, write n = 3, start = 0, end = -1 and reverse = 1, and do not copy the bounds from a
  // split record.
  Py_ssize_t end;
  int reverse;
};
// Only NonNestedSplit takes this record. Its Bytes and Unicode variants take start, end and strip
// as ordinary arguments, so their callers have to spell out all three.
struct NonNestedSplitOpt {  // start=0, end=sys.maxsize, strip=False
  int n;
  Py_ssize_t start;
  Py_ssize_t end;
  int strip;
};
struct IsSemiPrivateNameOpt {  // start_pos=0
  int n;
  Py_ssize_t start_pos;
};
// The limit sys.maxsize equals PY_SSIZE_T_MAX in C. That is the value to write into end_i when
// only non_nested should differ from its default, together with start_i = 0 and n = 3.
struct NextMatchingTokTypeIndexOpt {  // start_i=0, end_i=sys.maxsize, non_nested=False
  int n;
  Py_ssize_t start_i;
  Py_ssize_t end_i;
  int non_nested;
};

// ---------------------------------------------------------------------------
// Published variables, in publication order: X(name, type).
#define NF_VARIABLES(X)                              \
  X(kSetPrefix, PyObject *)                          \
  X(kSetKind, char)                                  \
  X(kGetPrefix, PyObject *)                          \
  X(kGetKind, char)                                  \
  X(kSetTypeHintPrefix, PyObject *)                  \
  X(kSetTypeHintKind, char)                          \
  X(kNonlocalPrefix, PyObject *)                     \
  X(kNonlocalKind, char)                             \
  X(kGlobalPrefix, PyObject *)                       \
  X(kGlobalKind, char)                               \
  X(kWithinExprPrefix, PyObject *)                   \
  X(kWithinExprKind, char)                           \
  X(kImportPrefix, PyObject *)                       \
  X(kImportKind, char)                               \
  X(kFromImportPrefix, PyObject *)                   \
  X(kFromImportKind, char)                           \
  X(kImportAsNamePrefix, PyObject *)                 \
  X(kImportAsNameKind, char)                         \
  X(kDecoratorPrefix, PyObject *)                    \
  X(kDecoratorKind, char)                            \
  X(kClassInstanceSuffix, PyObject *)                \
  X(kSpecificScopePrefix, PyObject *)                \
  X(kSpecificScopeKind, char)                        \
  X(kSpecificUrlPrefix, PyObject *)                  \
  X(kSpecificUrlKind, char)                          \
  X(kBuiltinModulePrefix, PyObject *)                \
  X(kBuiltinModuleKind, char)                        \
  X(kTypingModulePrefix, PyObject *)                 \
  X(kTypingModuleKind, char)                         \
  X(kBuiltinClassPrefix, PyObject *)                 \
  X(kBuiltinClassKind, char)                         \
  X(kTypedLiteralPrefix, PyObject *)                 \
  X(kTypedLiteralKind, char)                         \
  X(kArgPrefix, PyObject *)                          \
  X(kArgKind, char)                                  \
  X(kTypeHintPrefix, PyObject *)                     \
  X(kTypeHintKind, char)                             \
  X(kPlainEquivSpec, PyObject *)                     \
  X(kPlainEquivKind, char)                           \
  X(kExpressionEquivPrefix, PyObject *)              \
  X(kExpressionEquivKind, char)                      \
  X(kMethodPrefix, PyObject *)                       \
  X(kMethodKind, char)                               \
  X(kUnboundMethodPrefix, PyObject *)                \
  X(kUnboundMethodKind, char)                        \
  X(kFunctionPrefix, PyObject *)                     \
  X(kFunctionKind, char)                             \
  X(kClassPrefix, PyObject *)                        \
  X(kClassKind, char)                                \
  X(kSelfPrefix, PyObject *)                         \
  X(kSelfKind, char)                                 \
  X(kInstancePrefix, PyObject *)                     \
  X(kInstanceKind, char)                             \
  X(kModulePrefix, PyObject *)                       \
  X(kModuleKind, char)                               \
  X(kInferredTypeHintPrefix, PyObject *)             \
  X(kInferredTypeHintKind, char)                     \
  X(kConditionalPrefix, PyObject *)                  \
  X(kConditionalKind, char)                          \
  X(kCalledPrefix, PyObject *)                       \
  X(kCalledKind, char)                               \
  X(kTypeParameterPrefix, PyObject *)                \
  X(kTypeParameterKind, char)                        \
  X(kGenericTypeAliasPrefix, PyObject *)             \
  X(kGenericTypeAliasKind, char)                     \
  X(kDefLineScopePrefix, PyObject *)                 \
  X(kDefLineScopeKind, char)                         \
  X(kIterationSubscript, PyObject *)                 \
  X(kTypingModuleSymbol, PyObject *)                 \
  X(kTypingModuleSymbolDot, PyObject *)              \
  X(kTypingModuleSymbolDotAny, PyObject *)           \
  X(kTypingModuleSymbolStr, PyObject *)              \
  X(kTypingModuleSymbolDotAnyStr, PyObject *)        \
  X(kTypingModuleSymbolDotStr, PyObject *)           \
  X(kPrefixLen, Py_ssize_t)                          \
  X(kScopeIndexSep, PyObject *)                      \
  X(kModuleScopeName, PyObject *)                    \
  X(kWildcardScope, PyObject *)                      \
  X(kDefLineScopeName, PyObject *)                   \
  X(_kDotLineScopeName, PyObject *)                  \
  X(gInfoBytesBuilder, CInfoBytesBuilderObject *)

// Published functions, in publication order: X(name, result, (arguments)).
// Every function takes the trailing int flag (callers pass 0).
#define NF_FUNCTIONS(X)                                                                      \
  X(EncodeUrl, PyObject *, (PyObject *, int))                                                \
  X(PrefixWithLocationAndScope, PyObject *, (PyObject *, PyObject *, PyObject *, int))       \
  X(InfoDefinesScope, int, (PyObject *, int))                                                \
  X(InfoContains, int, (PyObject *, PyObject *, int))                                        \
  X(ScopeNameDefinedByInfo, PyObject *, (PyObject *, int))                                   \
  X(UnpackDefInfoStr, CDefInfoObject *, (PyObject *, int, UnpackDefInfoStrOpt *))            \
  X(UnpackClassInfo, PyObject *, (PyObject *, int))                                          \
  X(EncodeStringLiteral, PyObject *, (PyObject *, int))                                      \
  X(DecodeStringLiteral, PyObject *, (PyObject *, int))                                      \
  X(IsFloat, int, (PyObject *, int))                                                         \
  X(IsDictLiteral, int, (PyObject *, int))                                                   \
  X(BuildLiteralInfo, PyObject *, (PyObject *, PyObject *, int))                             \
  X(JoinTwoScopeNames, PyObject *, (PyObject *, PyObject *, int))                            \
  X(GetSpecializedClassName, PyObject *, (PyObject *, int))                                  \
  X(ParentScopeName, PyObject *, (PyObject *, int))                                          \
  X(LeafScopeName, PyObject *, (PyObject *, int))                                            \
  X(ParentAndLeafScopeNames, PyObject *, (PyObject *, int))                                  \
  X(IsInstanceScope, int, (PyObject *, int))                                                 \
  X(SplitScopeNameFromSuffixes, PyObject *, (PyObject *, int))                               \
  X(SplitScopeNames, PyObject *, (PyObject *, int))                                          \
  X(AppendScopeSuffixes, PyObject *, (PyObject *, PyObject *, PyObject *, int))              \
  X(RemoveAllScopeSuffixes, PyObject *, (PyObject *, int, RemoveAllScopeOpt *))              \
  X(RemoveAllScopeIndicies, PyObject *, (PyObject *, int, RemoveAllScopeOpt *))              \
  X(RemoveAllScopeNameSubscripts, PyObject *, (PyObject *, int))                             \
  X(EnsureScopeNameIndicies, PyObject *, (PyObject *, int))                                  \
  X(SpecializeScopeName, PyObject *, (PyObject *, PyObject *, int))                          \
  X(IsSingleScopeName, int, (PyObject *, int))                                               \
  X(ScopeNameMatches, int, (PyObject *, PyObject *, int))                                    \
  X(GetInstanceNameForClass, PyObject *, (PyObject *, int))                                  \
  X(GetClassForInstanceName, PyObject *, (PyObject *, int))                                  \
  X(UnpackLiteralInfo, PyObject *, (PyObject *, int))                                        \
  X(NonNestedFind, Py_ssize_t, (PyObject *, PyObject *, int, NonNestedFindOpt *))            \
  X(NonNestedFindBytes, Py_ssize_t, (PyObject *, PyObject *, int, NonNestedFindOpt *))       \
  X(NonNestedSplit, PyObject *, (PyObject *, PyObject *, int, NonNestedSplitOpt *))          \
  X(NonNestedSplitBytes, PyObject *,                                                         \
    (PyObject *, PyObject *, Py_ssize_t, Py_ssize_t, int, int))                              \
  X(NonNestedSplitUnicode, PyObject *,                                                       \
    (PyObject *, PyObject *, Py_ssize_t, Py_ssize_t, int, int))                              \
  X(PopLeadingPrefixes, PyObject *, (PyObject *, int))                                       \
  X(SplitTrailers, PyObject *, (PyObject *, int))                                            \
  X(CreateSingleResolvedForInstance, PyObject *, (PyObject *, PyObject *, int))              \
  X(CreateSingleResolvedForClass, PyObject *, (PyObject *, PyObject *, int))                 \
  X(SingleResolvedInfo, CSingleResolvedInfoObject *,                                         \
    (PyObject *, PyObject *, PyObject *, PyObject *, int))                                   \
  X(FullyScopedName, PyObject *, (PyObject *, PyObject *, PyObject *, int))                  \
  X(FullyScopedForScopeName, CFullyScopedNameObject *, (PyObject *, PyObject *, int))        \
  X(JoinInfoBytes, PyObject *, (PyObject *, PyObject *, int))                                \
  X(IsSingleNameWithSuffixes, int, (PyObject *, Py_ssize_t, int))                            \
  X(IsPrivateName, int, (PyObject *, int))                                                   \
  X(IsSemiPrivateName, int, (PyObject *, int, IsSemiPrivateNameOpt *))                       \
  X(ObjectForStringLiteral, PyObject *, (PyObject *, int))                                   \
  X(AllDotsInSlice, int, (PyObject *, Py_ssize_t, Py_ssize_t, int))                          \
  X(IsTupleLiteral, int, (PyObject *, int))                                                  \
  X(BuildDecoratorInfo, PyObject *, (Py_ssize_t, PyObject *, int))                           \
  X(BuildArgInfo, PyObject *, (Py_ssize_t, PyObject *, int))                                 \
  X(NextMatchingTokTypeIndex, Py_ssize_t,                                                    \
    (PyObject *, Py_ssize_t, int, NextMatchingTokTypeIndexOpt *))                            \
  X(_NonInlineNextNonNestedUtf8PtrIndex, Py_ssize_t,                                         \
    (const char *, Py_ssize_t, Py_ssize_t, int))                                             \
  X(IsAfterNameTok, int, (const char *, Py_ssize_t, Py_ssize_t, int))                        \
  X(FindEndOfPossibleIndexSuffix, Py_ssize_t, (const char *, Py_ssize_t, Py_ssize_t, int))

// Function pointer types (Name_fn) and signature texts (Name_sig).
#define NF_DECLARE_FUNC_(name, ret, args) TVB_FUNC(name, ret, args)
#define NF_DECLARE_VAR_(name, type) TVB_VAR(name, type)
// The same two lists are expanded here, in Imports and in Bind, so one new row yields the pointer
// type, the field and the lookup together. The types have to exist before Imports, whose fields
// use the Name_fn names.
NF_FUNCTIONS(NF_DECLARE_FUNC_)
NF_VARIABLES(NF_DECLARE_VAR_)
#undef NF_DECLARE_FUNC_
#undef NF_DECLARE_VAR_

inline constexpr size_t kNumVariables = 81;
// Both counts are written by hand and not computed from the lists: 81 variable rows and 56
// function rows. Adding or removing a row means changing the matching number too.
inline constexpr size_t kNumFunctions = 56;

// ---------------------------------------------------------------------------
// Inline helpers compiled into every importer.

// Kind letters fixed by the info-bytes format.
inline constexpr char kPlainEquivKindValue = '!';
// These are compile-time constants and not the published variables such as kFunctionKind, so the
// helpers below work without an Imports struct. Their values are baked into each importer, and a
// changed letter takes effect there only after a rebuild.
inline constexpr char kFunctionKindValue = 'd';
inline constexpr char kMethodKindValue = 'm';
inline constexpr char kUnboundMethodKindValue = 'U';

// Kind of one info: the second byte when the info starts with ':' and that
// byte is not NUL, else the plain equivalent's kind. `ibytes_ptr` points at
// NUL-terminated info bytes.
inline char GetInfoBytesKind(const char *ibytes_ptr) {
  // The order of the tests keeps the read inside the string: byte 1 is looked at only when byte 0
  // is ':', so at least the terminator follows. Thus ":d" followed by more text gives 'd', while
  // "", ":" and "abc" all give '!'.
  if (ibytes_ptr[0] == ':' && ibytes_ptr[1] != '\0') return ibytes_ptr[1];
  return kPlainEquivKindValue;
}

// Takes the letter that GetInfoBytesKind returns or that an instance keeps in its kind field. The
// comparison is case-sensitive: 'd', 'm' and 'U' give 1, while 'D' and 'u' give 0.
inline int IsDefKind(char kind) {
  return kind == kFunctionKindValue || kind == kMethodKindValue || kind == kUnboundMethodKindValue;
}

// Name and number bytes for the token joiner: ASCII letters, digits, '_',
// and the bytes of a character outside ASCII, which a token can begin or end
// with only as part of a name (so "not" and a non-ASCII name keep their blank).
inline bool IsJoinNameByte(unsigned char c) {
  // The parameter has to be unsigned. Where plain char is signed, a byte from 0x80 up would be
  // negative and fail the last test, so callers cast before calling.
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
}

// The token joiner's rules, fed one token text at a time: comments and error
// tokens are left out, names and numbers next to each other keep a space
// between them, and a ':' after the first text written gets one after it.
struct TokenJoiner {
  // Describes the last byte of the token fed most recently, whether or not that token was written.
  // One joiner therefore serves one run of tokens; start the next run with a fresh object.
  bool prev_name = false;
  bool written = false;

  // Appends the token text d[0:bl] (bl > 0) to `out`.
  void Add(std::string &out, const char *d, Py_ssize_t bl) {
    // Reading d[0] here and d[bl - 1] at the end is why an empty token must not be passed in.
    unsigned char first = static_cast<unsigned char>(d[0]);
    // The length test comes before memcmp so that 12 bytes, the length of "<errortoken>", are
    // there to compare. Short operators such as "<" and "<=" fail it and are kept.
    bool drop = first == '#' || (first == '<' && bl >= 12 && memcmp(d, "<errortoken>", 12) == 0);
    if (!drop) {
      // The first text goes out exactly as it is, with no blank before it and none after a ':'.
      // Feeding ":" and "x" gives ":x", while feeding "x", ":" and "y" gives "x: y".
      if (!written) {
        out.append(d, static_cast<size_t>(bl));
        written = true;
      } else {
        // The blank is written just before the second of two neighbouring names, so no trailing
        // blank has to be removed at the end. "not" and "x" become "not x", but "x", "." and "y"
        // become "x.y", because '.' is not a name byte.
        if (prev_name && IsJoinNameByte(first)) out.push_back(' ');
        out.append(d, static_cast<size_t>(bl));
        if (first == ':') out.push_back(' ');
      }
    }
    // Runs for dropped tokens as well, so a comment ending in a letter counts as a name before the
    // next token. Feeding "(", "# c" and "b" gives "( b".
    prev_name = IsJoinNameByte(static_cast<unsigned char>(d[bl - 1]));
  }
};

// The filter's table read in place (the kind taken as an unsigned byte).
inline int KindMatches(const CKindFilterObject *filter, char kind) {
  // The cast keeps the index within 0 to 255; a negative char would otherwise index before the
  // array. The entry is returned as stored, so test it for nonzero and do not compare it with 1.
  return filter->_fValidSecondCharArray[static_cast<unsigned char>(kind)];
}

// Whether len(scope) is 0. 1/0, or -2 with the exception set.
inline int IsTopLevelModuleScope(PyObject *scope) {
  // Works for str, bytes and other sized objects alike. The error result -2 counts as true in C,
  // so callers have to check for a negative value before using the answer as a condition.
  Py_ssize_t n = PyObject_Length(scope);
  if (n < 0) return -2;
  return n == 0;
}

// Whether the str `scope` ends with ".<def>". 1/0, or -2 with the exception set.
inline int IsDefLineScope(PyObject *scope) {
  static const char kTail[] = ".<def>";
  // Counts the six characters of ".<def>" without the terminating NUL, which sizeof would include.
  // IsParentOfDefLineScope has the same 6 written into its sum, so the two must change together.
  const Py_ssize_t tl = 6;
  // Tested ahead of the type check so that None raises the AttributeError that calling endswith on
  // it raises in Python. The check below would report it as a TypeError instead.
  if (scope == Py_None) {
    PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "endswith");
    return -2;
  }
  // Subclasses of str pass this check too. Bytes do not, so a UTF-8 encoded scope name must be
  // decoded before it is passed in.
  if (!PyUnicode_Check(scope)) {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "unicode", Py_TYPE(scope)->tp_name);
    return -2;
  }
  Py_ssize_t n = PyUnicode_GET_LENGTH(scope);
  // Keeps the index n - tl + i in the loop from going below zero. A scope that is exactly ".<def>"
  // has n = 6 and still matches.
  if (n < tl) return 0;
  // A str stores its characters in units of 1, 2 or 4 bytes, and kind tells PyUnicode_READ which
  // width to use. Indexing the data as char would go wrong as soon as the name holds a wider
  // character.
  int kind = PyUnicode_KIND(scope);
  const void *data = PyUnicode_DATA(scope);
  // For "f.<def>" n is 7, so positions 1 to 6 are compared with the tail. The first difference
  // ends the search with 0.
  for (Py_ssize_t i = 0; i < tl; i++)
    if (PyUnicode_READ(kind, data, n - tl + i) != (Py_UCS4)(unsigned char)kTail[i]) return 0;
  return 1;
}

// Whether len(maybe_parent) + len(".<def>") == len(def_line_scope): lengths only.
inline int IsParentOfDefLineScope(PyObject *maybe_parent, PyObject *def_line_scope) {
  // "f" and "f.<def>" have lengths 1 and 7, and 1 + 6 == 7 gives 1, but "g" would give 1 as well.
  // The answer means parenthood only for two names the caller already knows to be nested, and both
  // must be of the same string type, since byte and character counts differ outside ASCII.
  Py_ssize_t a = PyObject_Length(maybe_parent);
  if (a < 0) return -2;
  Py_ssize_t b = PyObject_Length(def_line_scope);
  if (b < 0) return -2;
  return a + 6 == b;
}

// Index step over one bracket group or string literal; plain bytes step by one.
// `slow` is the published out-of-line twin (_NonInlineNextNonNestedUtf8PtrIndex).
// -1 at the end, and -1 with an exception pending on failure.
inline Py_ssize_t NextNonNestedUtf8PtrIndex(const char *utf8_ptr, Py_ssize_t pos, Py_ssize_t end_pos,
                                            _NonInlineNextNonNestedUtf8PtrIndex_fn slow) {
  // Reaching the end gives -1 without raising, the same number a failure gives. A loop that stops
  // on -1 needs PyErr_Occurred() to tell the two apart.
  if (pos >= end_pos) return -1;
  char c = utf8_ptr[pos];
  // Only opening brackets and quotes take the out-of-line call; a closing bracket met here is
  // stepped over like a plain byte. In UTF-8 the bytes of a non-ASCII character are all 0x80 or
  // above, so none of them is mistaken for a bracket or quote. The pointer is called without a
  // null test, so Bind must have succeeded first.
  if (c == '(' || c == '[' || c == '{' || c == '"' || c == '\'') return slow(utf8_ptr, pos, end_pos, 0);
  return pos + 1;
}

// The builtins module's location of a location cache, read in place and
// fetched through the cache's table when not known yet. New reference (None
// while unknown), or null with the exception set.
inline PyObject *GetBuiltinLoc(CLocationCacheObject *cache) {
  // Nothing else records that a fetch was tried. If the location is still None afterwards, None is
  // returned and the next call fetches again.
  if (cache->_fBuiltinLoc == Py_None) {
    PyObject *r = LocCacheVtab(cache)->_FetchBuiltinLocs(cache, 0);
    if (!r) return nullptr;
    // The returned object only shows that the fetch succeeded, so it is released at once. The
    // location itself is read from the field below.
    Py_DECREF(r);
  }
  // The caller gets a reference of its own, which stays valid if the cache later replaces the
  // field. It must be released even when it is None.
  Py_INCREF(cache->_fBuiltinLoc);
  return cache->_fBuiltinLoc;
}

// ---------------------------------------------------------------------------
// Binding from an importer.

struct Imports {
// A function field holds the function's address and is called directly, as in
// nf.ParentScopeName(name, 0). A variable field points at the publishing module's variable and
// needs a '*', so each read sees the current value and not a copy made at bind time.
#define NF_FIELD_FUNC_(name, ret, args) name##_fn name = nullptr;
#define NF_FIELD_VAR_(name, type) type *name = nullptr;
  NF_FUNCTIONS(NF_FIELD_FUNC_)
  NF_VARIABLES(NF_FIELD_VAR_)
#undef NF_FIELD_FUNC_
#undef NF_FIELD_VAR_
  PyTypeObject *CSingleResolvedInfo = nullptr;
  // Bind stores the references from the type import in these fields. The struct has no destructor,
  // so they stay held until the importer drops them itself.
  PyTypeObject *CLocationCache = nullptr;
  PyTypeObject *CFullyScopedName = nullptr;
  PyTypeObject *CDefInfo = nullptr;
  PyTypeObject *CArgTextInfo = nullptr;
  PyTypeObject *CInfoBytesBuilder = nullptr;
  PyTypeObject *CKindFilter = nullptr;
  // These tables are reached through the type objects above and carry no reference count of their
  // own, so keep the matching type alive while using one.
  CSingleResolvedInfoVtab *CSingleResolvedInfo_vtab = nullptr;
  CLocationCacheVtab *CLocationCache_vtab = nullptr;
  CInfoBytesBuilderVtab *CInfoBytesBuilder_vtab = nullptr;
  CKindFilterVtab *CKindFilter_vtab = nullptr;
};

// Imports the classes by layout (with their native method tables), then the
// variables and functions by name and signature. 0, or -1 with the exception
// set (the messages of the binding layer). Call from the exec step, after
// publishing and readying the importer's own content.
inline int Bind(Imports *im, tvb::SizeCheck check = tvb::SizeCheck::Warn) {
  struct TypeRow {
    const char *name;
    size_t size;
    PyTypeObject **out;
    void **vtab;
  };
  // The size column is this build's sizeof, which ImportType receives together with the chosen
  // check. The casts to void ** let tables of different types share one column, and null there
  // marks a class without a native table.
  const TypeRow rows[] = {
      {"CSingleResolvedInfo", sizeof(CSingleResolvedInfoObject), &im->CSingleResolvedInfo,
       reinterpret_cast<void **>(&im->CSingleResolvedInfo_vtab)},
      {"CLocationCache", sizeof(CLocationCacheObject), &im->CLocationCache,
       reinterpret_cast<void **>(&im->CLocationCache_vtab)},
      {"CFullyScopedName", sizeof(CFullyScopedNameObject), &im->CFullyScopedName, nullptr},
      {"CDefInfo", sizeof(CDefInfoObject), &im->CDefInfo, nullptr},
      {"CArgTextInfo", sizeof(CArgTextInfoObject), &im->CArgTextInfo, nullptr},
      {"CInfoBytesBuilder", sizeof(CInfoBytesBuilderObject), &im->CInfoBytesBuilder,
       reinterpret_cast<void **>(&im->CInfoBytesBuilder_vtab)},
      {"CKindFilter", sizeof(CKindFilterObject), &im->CKindFilter,
       reinterpret_cast<void **>(&im->CKindFilter_vtab)},
  };
  for (const TypeRow &r : rows) {
    PyTypeObject *t = tvb::ImportType(kModuleName, r.name, r.size, check);
    if (!t) return -1;
    // Stores the new reference and releases the one held before, so calling Bind again on the same
    // struct does not leak types. It comes before the table lookup so that the struct already owns
    // the type if that lookup fails.
    Py_XSETREF(*r.out, t);
    if (r.vtab) {
      *r.vtab = tvb::GetVtable(t);
      if (!*r.vtab) return -1;
    }
  }
// The return inside the macro leaves Bind itself at the first name that cannot be bound. Whatever
// was set earlier stays in the struct, so a non-null field does not prove success; only a result
// of 0 does.
#define NF_BIND_VAR_(name, type) \
  if (TVB_IMPORT_VAR(kModuleName, namefacts, name, im->name) < 0) return -1;
#define NF_BIND_FUNC_(name, ret, args) \
  if (TVB_IMPORT_FUNC(kModuleName, namefacts, name, im->name) < 0) return -1;
  NF_VARIABLES(NF_BIND_VAR_)
  NF_FUNCTIONS(NF_BIND_FUNC_)
#undef NF_BIND_VAR_
#undef NF_BIND_FUNC_
  return 0;
}

}  // namespace namefacts
