// tervan.quickgrammar: a table-driven grammar parser that builds trees
// through a converter object.
//
// Shared by the module and its importers: the layouts of `NodeConverter` and
// `Parser` (both hold nothing but their native method table) and the slot
// orders of their tables are a contract with every importer.
#pragma once

#include "tervan/binding/tvbind.h"

namespace quickgrammar {

inline constexpr const char kModuleName[] = "tervan.quickgrammar";

struct NodeConverter;
struct Parser;

// Native method table of NodeConverter. Slot 0 `convert` is called for every
// token (value: its text, None for the end marker; children: None) and every
// completed grammar symbol (value: None; children: a list of the objects
// returned for its children). `first` is the grammar object. Returns a new reference, or null with an exception set.
// skip_dispatch 0 lets a Python subclass's `convert` run instead.
struct NodeConverter_vtab {
  PyObject *(*convert)(NodeConverter *self, PyObject *first, int type, PyObject *value, PyObject *context,
                       PyObject *children, int skip_dispatch);
};

struct NodeConverter {
  PyObject_HEAD
  NodeConverter_vtab *vtab;
};

// Native method table of Parser.
struct Parser_vtab {
  // 0: starts a new parse with the grammar symbol number `start`; new
  //    reference to None, or null with an exception set.
  PyObject *(*setup)(Parser *self, int start, int skip_dispatch);
  // 1: feeds one token: 1 when the parse is complete, 0 when more input is
  //    expected, -2 with an exception set on failure (ParseError for a token
  //    the grammar does not accept there).
  int (*addtoken)(Parser *self, int type, PyObject *value, PyObject *context, int skip_dispatch);
  // 2: the root of a complete parse (new reference); ParseError when the
  //    input so far is not a complete parse.
  PyObject *(*finish)(Parser *self, int skip_dispatch);
};

struct Parser {
  PyObject_HEAD
  Parser_vtab *vtab;
};

}  // namespace quickgrammar
