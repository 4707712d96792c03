// Node walker visits: type equivalences of expressions, assignments and their
// targets, definitions and parameters, classes, decorators, returns, yields,
// type parameters, calls, trailers and isinstance tests.
#include "tervan/stmtspan/stmtspan_api.h"
#include "tervan/treeprobe/tp_walker.h"

#include <vector>

namespace treeprobe {
namespace walker {

namespace {

// References held for the length of a visit, in a small array (the heap
// past N); each is released when the holder goes.
template <size_t N>
class HeldRefs {
 public:
  // Storage is chosen once, here: with N = 4, a capacity of 4 stays in the object and a capacity
  // of 5 sizes the vector. refs_ then points into big_, so the vector must not be resized
  // afterwards.
  explicit HeldRefs(size_t capacity) {
    if (capacity > N) {
      big_.resize(capacity);
      refs_ = big_.data();
    }
  }
  ~HeldRefs() {
    // Only the first size_ slots were filled, so a visit that returns early, with fewer references
    // added than the capacity allows, still releases exactly what it took.
    for (size_t i = 0; i < size_; i++) Py_DECREF(refs_[i]);
  }
  // refs_ may point at small_ inside this very object, and the destructor releases the references,
  // so a copied holder would point into another object and release them twice.
  HeldRefs(const HeldRefs &) = delete;
  HeldRefs &operator=(const HeldRefs &) = delete;
  // Takes over the caller's reference. There is no range check: the capacity given to the
  // constructor must cover every Add.
  void Add(PyObject *stolen) { refs_[size_++] = stolen; }
  size_t size() const { return size_; }
  // The result is borrowed; it stays valid as long as the holder lives.
  PyObject *operator[](size_t i) const { return refs_[i]; }

 private:
  // Left uninitialised; slots from size_ onwards hold no valid pointer.
  PyObject *small_[N];
  std::vector<PyObject *> big_;
  PyObject **refs_ = small_;
  size_t size_ = 0;
};

// "[i]" as bytes, its digits written from the last.
PyObject *SubscriptBytes(int i) {
  // A 32-bit int needs at most 13 bytes here: two brackets, a minus sign and ten digits.
  char buf[16];
  char *p = buf + sizeof buf;
  *--p = ']';
  // The magnitude is taken in unsigned arithmetic, so the smallest int, whose negation does not
  // fit an int, is handled as well. For -1, u is 1 and the result is "[-1]".
  unsigned u = i < 0 ? 0u - static_cast<unsigned>(i) : static_cast<unsigned>(i);
  // The body runs before the test, so 0 still yields one digit and gives "[0]".
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  if (i < 0) *--p = '-';
  *--p = '[';
  // p has moved back to the '[', so the length is the distance from there to the end of the
  // buffer: 4 bytes for "[12]".
  return PyBytes_FromStringAndSize(p, buf + sizeof buf - p);
}

// Anything that is not bytes, None included, counts as having no such prefix, and no exception is
// set. Callers can therefore test an info value before they know its type.
bool StartsWith(PyObject *b, PyObject *prefix) {
  if (!PyBytes_Check(b) || !PyBytes_Check(prefix)) return false;
  Py_ssize_t n = PyBytes_GET_SIZE(prefix);
  return PyBytes_GET_SIZE(b) >= n && memcmp(PyBytes_AS_STRING(b), PyBytes_AS_STRING(prefix), n) == 0;
}

// `literal` is borrowed and may be None, which NumberEquiv passes when expression texts are
// switched off. The result is a new reference, or null with the exception set.
PyObject *Literal(const char *type_name, PyObject *literal) {
  PyObject *t = PyUnicode_FromString(type_name);
  if (!t) return nullptr;
  PyObject *r = gNf.BuildLiteralInfo(t, literal, 0);
  Py_DECREF(t);
  return r;
}

// Literal info whose literal is a conversion result (steals `text`; null passes on).
PyObject *LiteralOf(const char *type_name, PyObject *text) {
  if (!text) return nullptr;
  PyObject *r = Literal(type_name, text);
  Py_DECREF(text);
  return r;
}

// text + trailer when both are given (steals `text`).
PyObject *WithTrailer(PyObject *text, PyObject *trailer) {
  // A None text means that there is no equivalence, and it is handed back as it is even when a
  // trailer was given, instead of reaching Concat.
  if (!text || text == Py_None || trailer == Py_None) return text;
  PyObject *r = Concat(text, trailer);
  Py_DECREF(text);
  return r;
}

// ModuleConst lends its reference, so one is added here: callers release the result like any other
// info value.
PyObject *InstanceName(const char *which) {
  PyObject *v = ModuleConst(which);
  return v ? NewRef(v) : nullptr;
}

// Raises the SyntaxError of the line for the token of index `context`.
PyObject *RaiseSyntaxError(W *self, const char *msg, PyObject *context) {
  // The factory is looked up on the module at the time of the error. If it is absent, the lookup
  // error is dropped and a plain SyntaxError with the same message is raised instead.
  PyObject *make = PyObject_GetAttrString(gModule, "CreateSyntaxError");
  if (!make) {
    PyErr_Clear();
    PyErr_SetString(PyExc_SyntaxError, msg);
    return nullptr;
  }
  PyObject *m = PyUnicode_FromString(msg);
  PyObject *err = m ? PyObject_CallFunctionObjArgs(make, m, self->_fLogical, context, nullptr) : nullptr;
  Py_XDECREF(m);
  Py_DECREF(make);
  if (!err) return nullptr;
  // An exception instance is raised under its own type, so a subclass of SyntaxError keeps its
  // class; any other object becomes the value of a SyntaxError.
  if (PyExceptionInstance_Check(err))
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(err)), err);
  else
    PyErr_SetObject(PyExc_SyntaxError, err);
  Py_DECREF(err);
  // The result is null on every path, with an exception set, so a caller only has to turn it into
  // its own failure code.
  return nullptr;
}

// Gives the instance name for the literal's kind, followed by a blank and the encoded literal when
// expression texts are included.
PyObject *StringEquiv(W *self, CNodeObject *n) {
  CStringLiteralVtab *vt = Vt<CStringLiteralVtab>(n);
  int b = vt->IsBytes(n, 0);
  if (b < 0) return nullptr;
  // The unicode question is asked only of a literal that is not bytes. Both answers have three
  // values, and a negative one means that an exception is set.
  int u = b ? 0 : vt->IsUnicode(n, 0);
  if (u < 0) return nullptr;
  // The unicode name exists only for 2.x code, where either a prefix on the literal or the
  // module's unicode_literals setting selects it. In 3.x code a text literal gets the string name
  // with or without the prefix.
  PyObject *base =
      InstanceName(b                                                  ? "kBytesInstanceName"
                   : ((u || self->_fUnicodeLiterals) && !self->_fPy3) ? "kUnicodeInstanceName"
                                                                      : "kStringInstanceName");
  if (!base || !self->_fIncludeExprText) return base;
  PyObject *lit = gNf.EncodeStringLiteral(n->fText, 0);
  PyObject *blank = lit ? ConcatC(base, " ") : nullptr;
  PyObject *r = blank ? Concat(blank, lit) : nullptr;
  Py_XDECREF(lit);
  Py_XDECREF(blank);
  Py_DECREF(base);
  return r;
}

// Whether a number literal's text is an imaginary literal (1j, 2.5J).
bool IsImaginaryText(PyObject *text) {
  if (!PyUnicode_Check(text)) return false;
  Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  // The length test keeps a lone "j", which is a name and not a number, from matching. Setting bit
  // 0x20 folds 'J' (0x4A) onto 'j' (0x6A), so one comparison covers both cases.
  return n > 1 && (PyUnicode_READ_CHAR(text, n - 1) | 0x20) == 'j';
}

// Whether an integer literal's text ends with the L of a 2.x long (10L).
bool IsLongText(PyObject *text) {
  if (!PyUnicode_Check(text)) return false;
  Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  return n > 1 && (PyUnicode_READ_CHAR(text, n - 1) | 0x20) == 'l';
}

// The kinds are tried in order: the imaginary suffix comes first, so 2.5J is "complex" whatever
// IsFloat answers, and the L suffix counts only for 2.x code. `sign` is the operator of a signed
// number, or null.
PyObject *NumberEquiv(W *self, CNodeObject *num, PyObject *sign) {
  int f = Vt<CNumberLiteralVtab>(num)->IsFloat(num, 0);
  if (f < 0) return nullptr;
  // 2.x code writes a long integer with an L suffix (10L, 0x7fL).
  const char *type_name = IsImaginaryText(num->fText) ? "complex"
                          : f                         ? "float"
                          : !self->_fPy3 && IsLongText(num->fText) ? "long"
                                                                     : "int";
  // With None as the literal the info carries the type without the number's text; the sign is then
  // dropped too.
  if (!self->_fIncludeExprText) return Literal(type_name, Py_None);
  // The sign goes directly in front of the digits: "-" and "5" give "-5". A failed addition leaves
  // null, which LiteralOf passes on.
  PyObject *lit = sign ? PyNumber_Add(sign, num->fText) : NewRef(num->fText);
  return LiteralOf(type_name, lit);
}

// Declared ahead because the two functions call each other: an atom in parentheses hands its
// content back to the general case.
PyObject *TypeEquivImpl(W *self, PyObject *node, PyObject *trailer);

// `paren_tuple` is -1, or, for the middle of a "( ... )" atom already found
// not to be a tuple, 0: the paren chain below it then ends in the same node,
// so the answer holds for it as well and the chain is not walked again at
// each level.
PyObject *AtomEquiv(W *self, CNodeObject *n, PyObject *trailer, int paren_tuple = -1) {
  // A trailer asks for the equivalence of a part of the value, such as its element "[0]". The
  // branches for displays and joined strings answer None then, since their info describes the
  // whole value and cannot be extended by a subscript.
  bool has = trailer != Py_None;
  PyObject *bracket = Vt<CAtomVtab>(n)->GetInitialBracket(n, 0);
  if (!bracket) return nullptr;
  bool square = TextIs(bracket, "["), brace = TextIs(bracket, "{"), paren = TextIs(bracket, "(");
  bool none = bracket == Py_None;
  Py_DECREF(bracket);
  if (square) return has ? NoneRef() : LiteralOf("list", Text(self, O(n), 0, 1, 1, 0));
  if (brace) {
    if (has) return NoneRef();
    int set = IsSetLiteralImpl(O(n));
    if (set < 0) return nullptr;
    return LiteralOf(set ? "set" : "dict", Text(self, O(n), 0, 1, 1, 0));
  }
  // Parentheses mean either a tuple, which becomes a literal info, or mere grouping, which takes
  // the equivalence of what is inside: `(a)` is equivalent to whatever `a` is.
  if (paren) {
    int tuple = paren_tuple >= 0 ? paren_tuple : IsTupleLiteralNodeImpl(O(n));
    if (tuple < 0) return nullptr;
    if (tuple) return has ? NoneRef() : LiteralOf("tuple", Text(self, O(n), 0, 1, 0, 0));
    // Three children are the opening bracket, the content and the closing bracket. Any other count
    // that is not a tuple fails an assertion when assertions are on, and has no equivalence when
    // they are off.
    if (Count(n) == 3) {
      // As TypeEquivForNode(inner, trailer); the trailer is already one it
      // keeps as it is.
      PyObject *inner = NewRef(PyList_GET_ITEM(n->fChildren, 1));
      PyObject *r = nullptr;
      // Each level of parentheses costs a level of C recursion, so it is counted. If the limit is
      // hit, r stays null and the matching leave call must not run.
      if (!EnterDeepCall(" while finding a type equivalence")) {
        // For `((a))` the outer atom asks the tuple question once and passes 0 to the inner atom.
        // Content of another kind goes back through the full sequence of tests, with the trailer
        // unchanged.
        r = IsA(inner, &CAtom_Type) ? AtomEquiv(self, N(inner), trailer, 0) : TypeEquivImpl(self, inner, trailer);
        Py_LeaveRecursiveCall();
      }
      Py_DECREF(inner);
      return r;
    }
    if (tvb::AssertionsEnabled()) {
      tvb::RaiseAssertion();
      return nullptr;
    }
    return NoneRef();
  }
  if (none) {
    // Adjacent string literals are classified by the first one alone, and only the instance name
    // is given, without a text even if expression texts are included.
    int two = Vt<CAtomVtab>(n)->IsTwoPlusStringLiterals(n, 0);
    if (two < 0) return nullptr;
    if (two) {
      if (has) return NoneRef();
      PyObject *first = n->vtab->GetChild(n, 0, 0);
      if (!first) return nullptr;
      // The vtable cast below relies on the node being a string literal, so the type is tested
      // first.
      if (!IsA(first, &CStringLiteral_Type)) {
        CannotConvert(first, &CStringLiteral_Type);
        Py_DECREF(first);
        return nullptr;
      }
      CStringLiteralVtab *vt = Vt<CStringLiteralVtab>(N(first));
      int b = vt->IsBytes(N(first), 0);
      // A failed IsBytes leaves u at 0 without a second question. Both results are checked after
      // `first` is released, so the error path does not leak it.
      int u = b == 0 ? vt->IsUnicode(N(first), 0) : 0;
      Py_DECREF(first);
      if (b < 0 || u < 0) return nullptr;
      return InstanceName(b                                                  ? "kBytesInstanceName"
                          : ((u || self->_fUnicodeLiterals) && !self->_fPy3) ? "kUnicodeInstanceName"
                                                                             : "kStringInstanceName");
    }
  }
  // What is left is an atom whose own text serves as the equivalence. A trailer is appended to it,
  // so the text `a` with "[0]" gives "a[0]".
  PyObject *t = Text(self, O(n), 0, 1, 0, 0);
  if (!t || !has) return t;
  PyObject *r = Concat(t, trailer);  // a None text fails here
  Py_DECREF(t);
  return r;
}

// The tests run from the special node kinds to the general ones, and the last line takes the plain
// text of any node that none of them claimed. A new node kind with rules of its own has to be
// placed before that line. `trailer` must be None, not null, when there is none.
PyObject *TypeEquivImpl(W *self, PyObject *node, PyObject *trailer) {
  if (node == Py_None) return NoneHasNoAttr("fText");
  if (!IsNode(node)) return CannotConvert(node, &CNode_Type);
  CNodeObject *n = N(node);
  bool has = trailer != Py_None;
  if (IsA(node, &CAtom_Type)) return AtomEquiv(self, n, trailer);
  if (IsA(node, &CTestListStarExpr_Type)) {
    int tuple = Vt<CTestListStarExprVtab>(n)->IsTuple(n, 0);
    if (tuple < 0) return nullptr;
    // A comma list that is no tuple falls through to the tests below.
    if (tuple) {
      if (has) return NoneRef();
      PyObject *t = Text(self, node, 0, 1, 0, 0);
      if (!t) return nullptr;
      // The text of a bare tuple lacks its parentheses, so they are added: "1, 2" becomes "(1,
      // 2)", and an empty text becomes "( )". A None text stays as it is and is passed on as the
      // literal.
      if (t != Py_None && PyBytes_Check(t)) {
        PyObject *wrapped = nullptr;
        if (PyBytes_GET_SIZE(t) == 0) {
          wrapped = PyBytes_FromString("( )");
        } else {
          PyObject *open = PyBytes_FromString("(");
          PyObject *head = open ? Concat(open, t) : nullptr;
          wrapped = head ? ConcatC(head, ")") : nullptr;
          Py_XDECREF(open);
          Py_XDECREF(head);
        }
        // A failed step leaves `wrapped` null; t then becomes null, and LiteralOf returns the
        // failure.
        Py_SETREF(t, wrapped);
      }
      return LiteralOf("tuple", t);
    }
  }
  if (IsA(node, &CFactorExpr_Type)) {
    PyObject *op = Vt<CFactorExprVtab>(n)->GetUnaryOperator(n, 0);
    if (!op) return nullptr;
    // A sign in front of a number literal belongs to the literal, so -5 becomes a typed literal
    // and not an operator expression. A signed operand of another kind, such as -x, falls through
    // to the operator case below.
    if (TextIs(op, "+") || TextIs(op, "-")) {
      PyObject *operand = n->vtab->GetChild(n, 1, 0);
      if (!operand) {
        Py_DECREF(op);
        return nullptr;
      }
      if (IsA(operand, &CNumberLiteral_Type)) {
        PyObject *r = has ? NoneRef() : NumberEquiv(self, N(operand), op);
        Py_DECREF(operand);
        Py_DECREF(op);
        return r;
      }
      Py_DECREF(operand);
    }
    Py_DECREF(op);
  }
  PyObject *text = n->fText;
  // The constants are recognised by the node's text, before the name and fallback cases could
  // treat them as ordinary names. Like the other literals they have no parts, so a trailer gives
  // None.
  if (TextIs(text, "None")) return has ? NoneRef() : Literal("None", text);
  if (TextIs(text, "True") || TextIs(text, "False")) {
    if (has) return NoneRef();
    PyObject *u = Utf8(text);
    // Put together by hand as the prefix, the type name, ": " and the text, for example "bool:
    // True" after the prefix. TypeEquivForOperatorExpression searches for that ": " to get the
    // text back.
    PyObject *head = u ? ConcatC(*gNf.kTypedLiteralPrefix, "bool: ") : nullptr;
    PyObject *r = head ? Concat(head, u) : nullptr;
    Py_XDECREF(u);
    Py_XDECREF(head);
    return r;
  }
  if (IsA(node, &CNumberLiteral_Type)) return has ? NoneRef() : NumberEquiv(self, n, nullptr);
  if (IsA(node, &CStringLiteral_Type)) return has ? NoneRef() : StringEquiv(self, n);
  // Both node kinds are reduced to an atom, a list of trailers and the index of the first trailer
  // in that list. Only the conversion call then differs, according to whether the list begins with
  // the trailers.
  if (IsA(node, &CPower_Type) || IsA(node, &CAtomExpr_Type)) {
    PyObject *atom, *trailers;
    Py_ssize_t start = 0;
    if (IsA(node, &CPower_Type)) {
      PyObject *exp = Vt<CPowerVtab>(n)->GetExponentNode(n, 0);
      if (!exp) return nullptr;
      bool power = exp != Py_None;
      Py_DECREF(exp);
      // With an exponent the value is the result of `**`, not the object that the atom and
      // trailers name, so there is no equivalence.
      if (power) return NoneRef();
      atom = Vt<CPowerVtab>(n)->GetAtom(n, 0);
      trailers = atom ? Vt<CPowerVtab>(n)->GetTrailers(n, 0) : nullptr;
    } else if (AtomExprSplit(n, &atom, &trailers, &start) < 0) {
      return nullptr;
    }
    PyObject *t = !trailers ? nullptr
                  : start ? ConvertAtomPlusTrailersAt(Conv(self), atom, trailers, start,
                                                      PyList_GET_SIZE(trailers) - start, 0, 1, 0)
                          : ConvertAtomPlusTrailers(Conv(self), atom, trailers, 0, 1, 0);
    // Either pointer can be null after a failed getter, in which case t is null too and the error
    // passes through WithTrailer.
    Py_XDECREF(atom);
    Py_XDECREF(trailers);
    return WithTrailer(t, trailer);
  }
  if (IsA(node, &COperatorExpression_Type) || IsA(node, &CFactorExpr_Type)) {
    PyObject *t = Text(self, node, 0, 1, 0, has);
    if (!t || t == Py_None) return t;
    // Counts the operator texts that were made, including those discarded below for their length.
    gOpTextMeasures++;
    // A text above the limit gives no equivalence at all rather than a shortened one. A text of
    // exactly kMaxOperatorText bytes is still accepted.
    if (!PyBytes_Check(t) || PyBytes_GET_SIZE(t) > kMaxOperatorText) {
      Py_DECREF(t);
      return NoneRef();
    }
    // The prefix marks the info as an expression, which AppendSubscriptedEquivNode tests for. The
    // trailer goes after the expression text.
    PyObject *info = Concat(*gNf.kExpressionEquivPrefix, t);
    Py_DECREF(t);
    return WithTrailer(info, trailer);
  }
  return WithTrailer(Text(self, node, 1, 1, 0, 0), trailer);
}

// Items of a definition's parameter list: 1 for a nested list, 0 for a
// record, -1 with the exception set.
int ParamItemKind(PyObject *item) {
  // Only an exact list is taken as a nested parameter list; a subclass of list is rejected with an
  // exception.
  if (PyList_CheckExact(item)) return 1;
  if (PyList_Check(item)) {
    tvb::RaiseExpected("list", item);
    return -1;
  }
  if (IsA(item, &CArgInfo_Type)) return 0;
  if (tvb::AssertionsEnabled())
    tvb::RaiseAssertion();
  else
    CannotConvert(item, &CArgInfo_Type);
  return -1;
}

PyObject *ArgListIter(PyObject *arg_list) {
  // None gets its own error here; any other object is left to the iterator protocol, which raises
  // if it cannot be iterated.
  if (arg_list == Py_None) return NotIterable();
  return PyObject_GetIter(arg_list);
}

// An unchecked cast: the object must already be known to be a CArgInfo record, through IsA or
// ParamItemKind for example.
CArgInfoObject *AI(PyObject *o) { return reinterpret_cast<CArgInfoObject *>(o); }

// The native bodies of Python methods the visits call, for nodes of exactly
// these classes.
PyObject *ReturnValue(PyObject *node) { return Vt<CReturnStmtVtab>(N(node))->GetValue(N(node), 1); }
PyObject *YieldValue(PyObject *node) { return Vt<CYieldExprVtab>(N(node))->GetValue(N(node), 1); }
PyObject *YieldIsFrom(PyObject *node) {
  // The C answer is turned into a Python object so that it looks like the result of the Python
  // method, and VisitYield can apply one truth test to both.
  return TruthResult(Vt<CYieldExprVtab>(N(node))->IsYieldFrom(N(node), 1));
}
PyObject *AnnValue(PyObject *node) {
  return Vt<CAnnotatedAssignNodeVtab>(N(node))->GetPostEqualsTestExpr(N(node), 1);
}


}  // namespace

// ---------------------------------------------------------------------------
// Type equivalences.

PyObject *TypeEquivForNode(W *self, PyObject *node, PyObject *extra_trailer) {
  PyObject *trailer = extra_trailer ? extra_trailer : Py_None;
  // An empty trailer is replaced by None, so the code below can ask whether there is a trailer by
  // comparing with None alone.
  if (trailer != Py_None && PyBytes_Check(trailer) && PyObject_Length(trailer) == 0) trailer = Py_None;
  // Equivalences recurse with the nesting of the source, so the depth is counted here. Every path
  // past this line must reach the leave call.
  if (EnterDeepCall(" while finding a type equivalence")) return nullptr;
  PyObject *r = TypeEquivImpl(self, node, trailer);
  Py_LeaveRecursiveCall();
  return r;
}

// Collects operators and term equivalences alternately in `parts` and joins them with blanks. One
// term or operator without a usable text makes the whole result None. The node must be an operator
// expression, as it is cast without a test.
PyObject *TypeEquivForOperatorExpression(W *self, PyObject *op_expr) {
  if (op_expr == Py_None) return NoneHasNoAttr("GetTermCount");
  if (!self->_fIncludeOperatorExpressions) return NoneRef();
  CNodeObject *n = N(op_expr);
  auto *vt = Vt<COperatorExpressionVtab>(n);
  Py_ssize_t count = vt->GetTermCount(n, 0);
  // A count of -1 is an error only if an exception is also set; otherwise it is treated like any
  // other count below one.
  if (count == -1 && PyErr_Occurred()) return nullptr;
  if (count <= 0) return NoneRef();
  PyObject *parts = PyList_New(0);
  if (!parts) return nullptr;
  // opi is the index of the operator in front of term i, or -1 for none. A single term has a unary
  // operator, so it starts at 0. `a + b * c` starts at -1, giving the terms the operators -1, 0
  // and 1, so `a` gets none.
  Py_ssize_t opi = count == 1 ? 0 : -1;
  PyObject *first_op = nullptr;
  PyObject *result = nullptr;
  bool none = false;
  for (Py_ssize_t i = 0; i < count && !none; i++) {
    if (opi != -1) {
      PyObject *op = vt->GetOperatorStr(n, opi, 0);
      PyObject *opb = op && op != Py_None ? Utf8(op) : nullptr;
      if (op == Py_None) none = true;
      // Reached with i = 0 only if there is a single term, so first_op is set just for a unary
      // operator.
      if (i == 0 && op && op != Py_None) first_op = NewRef(op);
      Py_XDECREF(op);
      if (none) break;
      // opb is null here if either the operator or its conversion failed. The reference goes to
      // AppendNew and is not released in this function.
      if (!opb || tvb::AppendNew(parts, opb) < 0) goto fail;
    }
    {
      PyObject *term = vt->GetTerm(n, i, 0);
      PyObject *info = term ? TypeEquivForNode(self, term, Py_None) : nullptr;
      Py_XDECREF(term);
      if (!info) goto fail;
      // A partly known expression would be misleading as an equivalence, so one unknown term ends
      // the loop and gives None.
      if (info == Py_None) {
        Py_DECREF(info);
        none = true;
        break;
      }
      // A typed literal is cut down to its text, so that the joined expression reads like source.
      // In prefix + "bool: True" the colon is 4 bytes past the prefix and the text starts at 6,
      // leaving "True".
      if (StartsWith(info, *gNf.kTypedLiteralPrefix)) {
        const char *p = PyBytes_AS_STRING(info);
        Py_ssize_t len = PyBytes_GET_SIZE(info), pos = -1;
        for (Py_ssize_t k = *gNf.kPrefixLen; k + 1 < len; k++)
          if (p[k] == ':' && p[k + 1] == ' ') {
            pos = k;
            break;
          }
        // A literal that carries no text, as when expression texts are switched off, cannot be
        // shown in an expression, so the result is None.
        if (pos < 0 || pos + 2 >= len) {
          Py_DECREF(info);
          none = true;
          break;
        }
        // p points into the old info object. Py_SETREF builds the new bytes before it releases the
        // old one, so the source is still alive during the copy.
        Py_SETREF(info, PyBytes_FromStringAndSize(p + pos + 2, len - pos - 2));
        if (!info) goto fail;
      }
      if (tvb::AppendNew(parts, info) < 0) goto fail;
    }
    opi++;
  }
  if (none) {
    result = NoneRef();
  } else if (count == 1 && first_op && (TextIs(first_op, "+") || TextIs(first_op, "-"))) {
    PyObject *term = vt->GetTerm(n, 0, 0);
    if (!term) goto fail;
    bool number = IsA(term, &CNumberLiteral_Type);
    Py_DECREF(term);
    // A signed number is joined without a blank, so "-" and "5" give "-5". For any other operand
    // the result stays null and the join below makes "- x".
    result = number ? Concat(PyList_GET_ITEM(parts, 0), PyList_GET_ITEM(parts, 1)) : nullptr;
  }
  if (!result && !none) {
    PyObject *blank = PyBytes_FromString(" ");
    result = blank ? _PyBytes_Join(blank, parts) : nullptr;
    Py_XDECREF(blank);
  }
  Py_XDECREF(first_op);
  Py_DECREF(parts);
  return result;
fail:
  Py_XDECREF(first_op);
  Py_DECREF(parts);
  return nullptr;
}

// Records the name and, if a value is given, what it is equivalent to. A name node without a text
// adds nothing, and a value whose equivalence is None adds the name alone.
PyObject *AppendEquivNode(W *self, PyObject *name_node, PyObject *equiv_node, PyObject *extra_trailer) {
  if (name_node == Py_None) Py_RETURN_NONE;
  PyObject *name = Text(self, name_node, 0, 1, 0, 0);
  if (!name || name == Py_None) return name;
  int rc = 0;
  // A target such as `a[0]` defines no new name, so a text with a '[' in it is not added to the
  // names. It still gets its equivalence below.
  if (!PyBytes_Check(name) || !memchr(PyBytes_AS_STRING(name), '[', PyBytes_GET_SIZE(name)))
    rc = Done(AddNameDefined(self, name));
  if (rc == 0 && equiv_node != Py_None) {
    PyObject *info = TypeEquivForNode(self, equiv_node, extra_trailer);
    if (!info) rc = -1;
    else if (info != Py_None) rc = Done(AddTypeEquiv(self, name, info));
    Py_XDECREF(info);
  }
  Py_DECREF(name);
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

// Ties a name to one element of a value: the item at `subscript`, or, for -1, the item of an
// iteration. The name is recorded even when the value gives no equivalence.
PyObject *AppendSubscriptedEquivNode(W *self, PyObject *name_node, PyObject *equiv_node, int32_t subscript) {
  PyObject *name = Text(self, name_node, 0, 1, 0, 0);
  if (!name || name == Py_None) return name;
  PyObject *info = nullptr;
  int rc = Done(AddNameDefined(self, name));
  if (rc == 0 && equiv_node != Py_None) {
    info = TypeEquivForNode(self, equiv_node, Py_None);
    if (!info) rc = -1;
  }
  // A typed literal info is not a name that a subscript could be applied to, so no equivalence is
  // added for it.
  if (rc == 0 && info && info != Py_None && !StartsWith(info, *gNf.kTypedLiteralPrefix)) {
    // The expression is put in parentheses first, so that the subscript applies to all of it:
    // prefix + "a + b" becomes prefix + "(a + b)" and then gets "[0]", instead of subscripting `b`
    // alone.
    if (StartsWith(info, *gNf.kExpressionEquivPrefix)) {
      Py_ssize_t pl = *gNf.kPrefixLen;
      PyObject *inner = PyBytes_FromStringAndSize(PyBytes_AS_STRING(info) + pl, PyBytes_GET_SIZE(info) - pl);
      PyObject *head = inner ? ConcatC(*gNf.kExpressionEquivPrefix, "(") : nullptr;
      PyObject *mid = head ? Concat(head, inner) : nullptr;
      Py_SETREF(info, mid ? ConcatC(mid, ")") : nullptr);
      Py_XDECREF(inner);
      Py_XDECREF(head);
      Py_XDECREF(mid);
    }
    // Since -1 selects the iteration subscript, it cannot be used here to mean the last element. A
    // null info comes from a failed step above and ends as rc = -1.
    PyObject *sub = !info ? nullptr
                    : subscript == -1 ? NewRef(*gNf.kIterationSubscript)
                                      : SubscriptBytes(static_cast<int>(subscript));
    PyObject *full = sub ? Concat(info, sub) : nullptr;
    Py_XDECREF(sub);
    rc = full ? Done(AddTypeEquiv(self, name, full)) : -1;
    Py_XDECREF(full);
  }
  Py_XDECREF(info);
  Py_DECREF(name);
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject *AddNodeInfoStr(W *self, PyObject *name_node, PyObject *istr) {
  // None and the empty str mean that there is no information, and the name's text is not even made
  // for them.
  if (istr == Py_None || (PyUnicode_Check(istr) && PyUnicode_GET_LENGTH(istr) == 0)) Py_RETURN_NONE;
  PyObject *name = Text(self, name_node, 0, 1, 0, 0);
  if (!name || name == Py_None) return name;
  PyObject *r = AddTypeEquiv(self, name, istr);
  Py_DECREF(name);
  return r;
}

// ---------------------------------------------------------------------------
// Assignments and targets.

static PyObject *VisitAssignmentOf(W *self, PyObject *node, int count);
static bool PlainNode(PyObject *node);

// Chooses one handler by asking in order: annotated assignment, plain assignment, augmented
// assignment, and otherwise a statement whose children are just visited. The later questions are
// asked only after the earlier ones were answered with no.
PyObject *VisitExprStmt(W *self, PyObject *node) {
  CNodeObject *n = N(node);
  auto *vt = Vt<CExprStmtVtab>(n);
  PyObject *ann = vt->GetAnnotatedAssignNode(n, 0);
  if (!ann) return nullptr;
  bool annotated = ann != Py_None;
  Py_DECREF(ann);
  if (annotated) return VisitAnnotatedAssign(self, node);
  int eq = vt->GetEqualCount(n, 0);
  // -2 can only be trusted as an error together with a set exception.
  if (eq == -2 && PyErr_Occurred()) return nullptr;
  // The count of a node of the native class is the same when asked again.
  if (eq != 0) return PlainNode(node) ? VisitAssignmentOf(self, node, eq) : VisitAssignment(self, node);
  PyObject *op = CallOrNative(node, &CExprStmt_Type, "GetAugAssignOp", ExprStmtAugAssignOp);
  if (!op) return nullptr;
  bool aug = op != Py_None;
  Py_DECREF(op);
  if (aug) return VisitAugAssign(self, node);
  return VisitChildren(self, node);
}

PyObject *VisitAssignment(W *self, PyObject *node) {
  CNodeObject *n = N(node);
  int count = Vt<CExprStmtVtab>(n)->GetEqualCount(n, 0);
  if (count == -2 && PyErr_Occurred()) return nullptr;
  return VisitAssignmentOf(self, node, count);
}

// VisitAssignment of a statement with `count` '='s.
static PyObject *VisitAssignmentOf(W *self, PyObject *node, int count) {
  CNodeObject *n = N(node);
  auto *vt = Vt<CExprStmtVtab>(n);
  // A caller may come here directly with a statement that has no '=', which is then visited like
  // any other.
  if (count == 0) return VisitChildren(self, node);
  // The `count` targets, held here.
  HeldRefs<4> targets(static_cast<size_t>(count));
  PyObject *first = vt->GetInitialTestExpr(n, 0);
  if (!first) return nullptr;
  targets.Add(first);
  PyObject *value = nullptr;
  for (int i = 0; i < count; i++) {
    PyObject *idx = PyLong_FromLong(i);
    PyObject *e = idx ? vt->GetPostEqualsTestExpr(n, idx, 0) : nullptr;
    Py_XDECREF(idx);
    // Returning here leaks nothing: the holder releases the targets so far, and `value` is set
    // only by the last round, which cannot fail after that.
    if (!e) return nullptr;
    // In `a = b = v` the count is 2: the initial expression is `a`, index 0 after an '=' is the
    // target `b`, and index 1 is the value `v`.
    if (i < count - 1)
      targets.Add(e);
    else
      value = e;
  }
  int rc = 0;
  for (size_t i = 0; rc == 0 && i < targets.size(); i++) {
    PyObject *t = targets[i];
    // Every target is matched against the same value, from left to right, and then visited as a
    // store. The value itself is visited once, after all of them, so that its uses are not
    // repeated for each target.
    rc = Done(ProcessTargets(self, t, value, Py_None));
    if (rc == 0) rc = Done(VisitStoreContextNode(self, t, 0));
  }
  if (rc == 0) rc = Done(VisitNode(self, value));
  Py_DECREF(value);
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

// `x += 1` records no equivalence, because the new value depends on the old one as well as on the
// right side.
PyObject *VisitAugAssign(W *self, PyObject *node) { return VisitChildren(self, node); }

PyObject *VisitAnnotatedAssign(W *self, PyObject *node) {
  CNodeObject *n = N(node);
  auto *vt = Vt<CExprStmtVtab>(n);
  PyObject *target = vt->GetInitialTestExpr(n, 0);
  if (!target) return nullptr;
  // The target is visited even if no value follows, as in `x: int`. Only a value after the '='
  // gives it an equivalence.
  int rc = Done(VisitStoreContextNode(self, target, 0));
  PyObject *ann = rc == 0 ? vt->GetAnnotatedAssignNode(n, 0) : nullptr;
  if (ann && ann != Py_None) {
    rc = Done(VisitNode(self, ann));
    // ProcessTargets runs after the visit of the annotation node, so the entries of that visit
    // come first. A null value, whether from the visit or from the getter, becomes a failure.
    PyObject *value = rc == 0 ? CallOrNative(ann, &CAnnotatedAssignNode_Type, "GetPostEqualsTestExpr", AnnValue) : nullptr;
    if (!value) rc = -1;
    else if (value != Py_None) rc = Done(ProcessTargets(self, target, value, Py_None));
    Py_XDECREF(value);
  } else if (!ann) {
    rc = -1;
  }
  Py_XDECREF(ann);
  Py_DECREF(target);
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

// Takes a target apart and pairs each piece with its part of the value. `extra_trailer` is the
// path of subscripts already followed into `rhs`; None or null means that `rhs` itself is the
// value.
PyObject *ProcessTargets(W *self, PyObject *lhs, PyObject *rhs, PyObject *extra_trailer) {
  if (!extra_trailer) extra_trailer = Py_None;
  // A target in plain parentheses, `(a) = v` or `for (x) in s`, binds what
  // it holds: only a comma list or a bracketed display is taken apart.
  if (IsA(lhs, &CAtom_Type)) {
    PyObject *inner = DropSimpleParens(lhs);
    if (!inner) return nullptr;
    // The same node coming back means that there were no plain parentheses to drop. Otherwise the
    // content is processed afresh, and may itself be a list to take apart.
    if (inner != lhs) {
      PyObject *r = ProcessTargets(self, inner, rhs, extra_trailer);
      Py_DECREF(inner);
      return r;
    }
    Py_DECREF(inner);
  }
  // A target that is neither a comma list nor an atom cannot be taken apart: it gets the value,
  // with the path so far, as its equivalence.
  if (!(IsA(lhs, &CTestListStarExpr_Type) || IsA(lhs, &CAtom_Type)))
    return AppendEquivNode(self, lhs, rhs, extra_trailer);
  if (EnterDeepCall(" while matching assignment targets")) return nullptr;
  CNodeObject *l = N(lhs);
  auto *lvt = Vt<CExpressionVtab>(l);
  int count = lvt->GetSubExprCount(l, 0);
  int rc = (count == -2 && PyErr_Occurred()) ? -1 : 0;
  // The elements after a starred one take the last items of the value:
  // in `a, *b, c = v` c is v[-1], whatever the length of v.
  int star_at = -1;
  // The last element is left out of the search, since nothing follows it: a star there shifts no
  // position.
  for (int i = 0; rc == 0 && i < count - 1 && star_at < 0; i++) {
    PyObject *el = lvt->GetSubExpr(l, i, 0);
    if (!el) {
      rc = -1;
      break;
    }
    if (IsA(el, &CStarExpression_Type)) star_at = i;
    Py_DECREF(el);
  }
  bool rhs_display = IsA(rhs, &CTestListStarExpr_Type) || IsA(rhs, &CAtom_Type);
  for (int i = 0; rc == 0 && i < count; i++) {
    // The element's place in the value, counted from its end after a star.
    int pos = star_at >= 0 && i > star_at ? i - count : i;
    PyObject *value_el = nullptr;
    // Elements are paired directly only while `rhs` is the value itself. Once there is a trailer,
    // the value is a part of `rhs` whose elements are not at hand.
    if (extra_trailer == Py_None && rhs_display) {
      int rc_count = Vt<CExpressionVtab>(N(rhs))->GetSubExprCount(N(rhs), 0);
      if (rc_count == -2 && PyErr_Occurred()) {
        rc = -1;
        break;
      }
      // For `a, *b, c = 1, 2, 3, 4` the position of `c` is 2 - 3 = -1, which becomes index 4 - 1 =
      // 3, the element 4. An index outside the display leaves value_el null, and the target falls
      // back to a subscript of `rhs`.
      int at = pos < 0 ? rc_count + pos : pos;
      if (at >= 0 && at < rc_count) {
        value_el = Vt<CExpressionVtab>(N(rhs))->GetSubExpr(N(rhs), at, 0);
        if (!value_el) {
          rc = -1;
          break;
        }
      }
    }
    PyObject *el = lvt->GetSubExpr(l, i, 0);
    if (!el) {
      Py_XDECREF(value_el);
      rc = -1;
      break;
    }
    // A starred target receives a new list whatever the value is, so it is recorded with the list
    // instance name and its paired element, if there is one, is not used.
    if (IsA(el, &CStarExpression_Type)) {
      PyObject *starred = Vt<CStarExpressionVtab>(N(el))->GetStarredExpression(N(el), 0);
      PyObject *text = starred ? Text(self, starred, 0, 1, 0, 0) : nullptr;
      Py_XDECREF(starred);
      if (!text) {
        rc = -1;
      } else if (text != Py_None) {
        PyObject *list_name = ModuleConst("kListInstanceName");
        rc = list_name ? Done(AddNameDefined(self, text)) : -1;
        if (rc == 0) rc = Done(AddTypeEquiv(self, text, list_name));
      }
      Py_XDECREF(text);
    } else if (value_el && value_el != Py_None) {
      // The pair is handled as an assignment of its own, without a trailer, so nested displays are
      // matched level by level.
      rc = Done(ProcessTargets(self, el, value_el, Py_None));
    } else {
      PyObject *digits = SubscriptBytes(pos);
      // Subscripts add up on the way down. In `a, (b, c) = v` the second element gets "[1]", and
      // within it `c` gets "[1]" + "[1]", so `c` is equivalent to v[1][1].
      PyObject *trailer = digits ? (extra_trailer == Py_None ? NewRef(digits) : Concat(extra_trailer, digits)) : nullptr;
      Py_XDECREF(digits);
      rc = trailer ? Done(ProcessTargets(self, el, rhs, trailer)) : -1;
      Py_XDECREF(trailer);
    }
    Py_XDECREF(value_el);
    Py_DECREF(el);
  }
  // Failures inside the loops use break, not return, so that this call balances the enter call
  // above on every path.
  Py_LeaveRecursiveCall();
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Definitions and parameters.

PyObject *VisitFuncdef(W *self, PyObject *node) {
  // Records the function's name, then its parameters, then visits the return annotation. The body
  // is not visited here.
  CNodeObject *n = N(node);
  auto *vt = Vt<CFuncdefStmtVtab>(n);
  PyObject *name = vt->GetFunctionName(n);
  if (!name) return nullptr;
  int rc = name == Py_None ? 0 : Done(AddNameDefined(self, name));
  Py_DECREF(name);
  // If the previous step failed, the getter is skipped and null stands for that failure, so one
  // test covers both. The same pattern is used for the return type.
  PyObject *params = rc == 0 ? vt->GetParameters(n, 0) : nullptr;
  if (!params) return nullptr;
  if (params != Py_None) rc = Done(VisitParameters(self, params));
  Py_DECREF(params);
  PyObject *ret = rc == 0 ? vt->GetReturnType(n, 0) : nullptr;
  if (!ret) return nullptr;
  if (ret != Py_None) rc = Done(VisitNode(self, ret));
  Py_DECREF(ret);
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

namespace {

// The steps for one parameter record (a CArgInfo record or the fields of
// one), its fields read as each step comes: 0, or -1.
template <class Rec>
int ProcessParamRecord(W *self, const Rec &a) {
  // A record without a name binds nothing, so neither an entry nor a visit follows.
  if (a.name == Py_None) return 0;
  PyObject *text = N(a.name)->fText;
  // The field is borrowed from the node, and the text is used across calls that add entries, so a
  // reference is held until the last of them.
  Py_INCREF(text);
  int rc = 0;
  if (text == Py_None && tvb::AssertionsEnabled()) {
    tvb::RaiseAssertion();
    rc = -1;
  }
  if (rc == 0) rc = Done(AddArgNameDefined(self, text));
  PyObject *info = nullptr;
  if (rc == 0) {
    // A default value decides the equivalence before the prefix is looked at. Without one, `*args`
    // is a tuple instance and `**kw` a dict instance, and a plain parameter gets no info, only its
    // name.
    if (a.value != Py_None) info = TypeEquivForNode(self, a.value, Py_None);
    else if (TextIs(a.prefix, "*")) info = InstanceName("kTupleInstanceName");
    else if (TextIs(a.prefix, "**")) info = InstanceName("kDictInstanceName");
    else info = NoneRef();
    if (!info) rc = -1;
  }
  if (rc == 0 && info != Py_None) rc = Done(AddArgInfoBytes(self, text, info));
  Py_XDECREF(info);
  Py_DECREF(text);
  // Both fields are held before the first visit, because the record could be changed while the
  // default is being visited. The default is visited before the annotation.
  PyObject *value = NewRef(a.value), *type_expr = NewRef(a.type_expr);
  if (rc == 0 && value != Py_None) rc = Done(VisitNode(self, value));
  if (rc == 0 && type_expr != Py_None) rc = Done(VisitNode(self, type_expr));
  Py_DECREF(value);
  Py_DECREF(type_expr);
  return rc;
}

}  // namespace

// As ProcessDefiningArgList(GetDefiningArgInfoList(node)), the records read
// into DefParams: the parameter node is the def's own, which no visit can
// reach, so its records are read once, before the visits, as the list would
// be.
PyObject *VisitParameters(W *self, PyObject *node) {
  DefParams params;
  ReuseDefParams(params);
  // The scan completes before anything is recorded, so a malformed list fails without partial
  // entries from this function.
  if (ScanDefiningParams(node, params) < 0) return nullptr;
  if (EnterDeepCall(" while reading a parameter list")) return nullptr;
  int rc = 0;
  for (const DefParams::Entry &e : params.entries()) {
    // A nested list is kept as a Python list and takes the route through ProcessDefiningArgList; a
    // flat record is processed from the fields already read.
    if (e.sub) rc = Done(ProcessDefiningArgList(self, e.sub));
    else rc = ProcessParamRecord(self, e.f);
    if (rc < 0) break;
  }
  Py_LeaveRecursiveCall();
  if (rc < 0 || PyErr_Occurred()) return nullptr;
  // The scanned records are kept for this node before the buffer is given back for reuse. This
  // happens only after a successful visit.
  KeepDefParams(self, node, params);
  RecycleDefParams(params);
  Py_RETURN_NONE;
}

// Does the same steps as VisitParameters for records held in Python objects. It takes any iterable
// and calls itself for nested lists.
PyObject *ProcessDefiningArgList(W *self, PyObject *arg_list) {
  PyObject *it = ArgListIter(arg_list);
  if (!it) return nullptr;
  if (EnterDeepCall(" while reading a parameter list")) {
    Py_DECREF(it);
    return nullptr;
  }
  int rc = 0;
  // PyIter_Next returns null both at the end and on an error, so the exception is tested after the
  // loop to tell them apart.
  for (PyObject *item; rc == 0 && (item = PyIter_Next(it));) {
    int kind = ParamItemKind(item);
    if (kind < 0) {
      rc = -1;
    } else if (kind == 1) {
      rc = Done(ProcessDefiningArgList(self, item));
    } else {
      rc = ProcessParamRecord(self, *AI(item));
    }
    Py_DECREF(item);
  }
  Py_LeaveRecursiveCall();
  Py_DECREF(it);
  if (rc < 0 || PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

PyObject *VisitLambdaExpr(W *self, PyObject *node) {
  CNodeObject *n = N(node);
  auto *vt = Vt<CLambdaExprVtab>(n);
  PyObject *args = vt->GetArgumentsNode(n);
  if (!args) return nullptr;
  int rc = 0;
  if (args != Py_None) {
    PyObject *list = GetDefiningArgInfoListImpl(args);
    rc = list ? Done(ProcessLambdaDefiningArgList(self, list)) : -1;
    Py_XDECREF(list);
  }
  Py_DECREF(args);
  // The body comes after the arguments, so parameter names and defaults are recorded before the
  // names used in the body. A null body stands for a failed step above as well as for a failed
  // getter.
  PyObject *body = rc == 0 ? vt->GetBodyExpr(n) : nullptr;
  if (!body) return nullptr;
  PyObject *r = VisitNode(self, body);
  Py_DECREF(body);
  return r;
}

PyObject *ProcessLambdaDefiningArgList(W *self, PyObject *arg_list) {
  PyObject *it = ArgListIter(arg_list);
  if (!it) return nullptr;
  if (EnterDeepCall(" while reading a parameter list")) {
    Py_DECREF(it);
    return nullptr;
  }
  int rc = 0;
  for (PyObject *item; rc == 0 && (item = PyIter_Next(it));) {
    int kind = ParamItemKind(item);
    if (kind < 0) {
      rc = -1;
    } else if (kind == 1) {
      rc = Done(ProcessLambdaDefiningArgList(self, item));
    } else {
      // Unlike the parameters of a def, a lambda's name is visited as a store and gets no
      // equivalence from its default or prefix. Both fields are held, since the visits may change
      // the record.
      PyObject *name = NewRef(AI(item)->name), *value = NewRef(AI(item)->value);
      if (name != Py_None) rc = Done(VisitStoreContextNode(self, name, 1));
      if (rc == 0 && value != Py_None) rc = Done(VisitNode(self, value));
      Py_DECREF(name);
      Py_DECREF(value);
    }
    Py_DECREF(item);
  }
  Py_LeaveRecursiveCall();
  Py_DECREF(it);
  if (rc < 0 || PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Classes, decorators, returns, yields, type parameters.

PyObject *VisitClassdef(W *self, PyObject *node) {
  CNodeObject *n = N(node);
  auto *vt = Vt<CClassdefStmtVtab>(n);
  PyObject *name = vt->GetClassName(n, 0);
  if (!name) return nullptr;
  int rc = name == Py_None ? 0 : Done(AddNameDefined(self, name));
  Py_DECREF(name);
  PyObject *bases = rc == 0 ? vt->GetBaseClassList(n, 0) : nullptr;
  if (!bases) return nullptr;
  // Only the value of each base record is visited; a keyword's name is not recorded. The value is
  // held during its visit, while the record itself is borrowed from the list.
  for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(bases); i++) {
    PyObject *rec = PyList_GET_ITEM(bases, i);
    PyObject *value = NewRef(AI(rec)->value);
    rc = Done(VisitNode(self, value));
    Py_DECREF(value);
  }
  Py_DECREF(bases);
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

// Treats a decorator as a call of its dotted name, so its arguments go through the same steps as
// those of an ordinary call.
PyObject *VisitSingleDecorator(W *self, PyObject *node) {
  CNodeObject *n = N(node);
  auto *vt = Vt<CSingleDecoratorVtab>(n);
  PyObject *dotted = vt->GetDottedName(n);
  if (!dotted) return nullptr;
  PyObject *args = nullptr, *text = nullptr, *r = nullptr;
  // The steps are chained: the name is visited first, and each later one runs only if those before
  // it succeeded. A failure leaves r null with the exception set, and the releases below cover
  // whatever was obtained.
  if (Done(VisitNode(self, dotted)) == 0 && (args = vt->GetUsedArgList(n)) &&
      (text = Text(self, dotted, 0, 1, 0, 0))) {
    // A None text is let through: the arguments are then visited, but no entry is made for the
    // call.
    if (text != Py_None && !PyBytes_Check(text))
      tvb::RaiseExpected("bytes", text);
    else
      r = ProcessFunctionCall(self, text, args);
  }
  Py_DECREF(dotted);
  Py_XDECREF(args);
  Py_XDECREF(text);
  return r;
}

PyObject *VisitReturn(W *self, PyObject *node) {
  PyObject *value = CallOrNative(node, &CReturnStmt_Type, "GetValue", ReturnValue);
  // A bare `return` adds no entry; the None from the getter serves as the result.
  if (!value || value == Py_None) return value;
  PyObject *info = nullptr;
  // A Python subclass may supply its own GetValue, so the result is checked before it is used as a
  // node.
  int rc = CheckTyped(value, &CNode_Type);
  if (rc == 0) rc = Done(VisitNode(self, value));
  if (rc == 0) info = TypeEquivForNode(self, value, Py_None);
  // info is also null when the check or the visit failed, so this test gathers all errors. A value
  // with equivalence None is visited but leaves no entry under "return".
  if (!info) rc = -1;
  else if (info != Py_None) rc = Done(AddTypeEquiv(self, S("return"), info));
  Py_XDECREF(info);
  Py_DECREF(value);
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject *VisitYield(W *self, PyObject *node) {
  PyObject *value = CallOrNative(node, &CYieldExpr_Type, "GetValue", YieldValue);
  if (!value || value == Py_None) return value;
  PyObject *info = nullptr;
  int rc = CheckTyped(value, &CNode_Type);
  if (rc == 0) rc = Done(VisitNode(self, value));
  if (rc == 0) info = TypeEquivForNode(self, value, Py_None);
  // Unlike a return, a yield with an unknown value is still recorded, with an empty info, so that
  // the entry shows that the function yields.
  if (info == Py_None) Py_SETREF(info, PyBytes_FromStringAndSize(nullptr, 0));
  int from = -1;
  if (info) {
    PyObject *yf = CallOrNative(node, &CYieldExpr_Type, "IsYieldFrom", YieldIsFrom);
    from = yf ? PyObject_IsTrue(yf) : -1;
    Py_XDECREF(yf);
  }
  if (from > 0) {
    // `yield from g` is recorded as "from g", and as "from " when the value has no equivalence.
    PyObject *head = PyBytes_FromString("from ");
    Py_SETREF(info, head ? Concat(head, info) : nullptr);
    Py_XDECREF(head);
  }
  // A null info stands for any earlier failure, and a negative `from` for a failed call or truth
  // test.
  if (!info || from < 0) rc = -1;
  if (rc == 0) rc = Done(AddTypeEquiv(self, S("yield"), info));
  Py_XDECREF(info);
  Py_DECREF(value);
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject *VisitTypeParameter(W *self, PyObject *node) {
  // The accessors are called by their Python names, so a subclass may override each of them. A
  // parameter without a name ends the visit here.
  PyObject *name = PyObject_CallMethodNoArgs(node, S("GetName"));
  if (!name || name == Py_None) return name;
  PyObject *prefix = PyObject_CallMethodNoArgs(node, S("GetPrefix"));
  PyObject *spec = prefix ? PyObject_CallMethodNoArgs(node, S("GetSpecNode")) : nullptr;
  // The info grows in order: the fixed prefix, then the parameter's own prefix, then the text of
  // its bound. Each getter runs only if the one before it succeeded.
  PyObject *info = spec ? NewRef(*gNf.kTypeParameterPrefix) : nullptr;
  int rc = info ? 0 : -1;
  if (rc == 0 && prefix != Py_None) {
    PyObject *p = Utf8(prefix);
    Py_SETREF(info, p ? Concat(info, p) : nullptr);
    Py_XDECREF(p);
    if (!info) rc = -1;
  }
  if (rc == 0 && spec != Py_None) {
    rc = Done(VisitNode(self, spec));
    PyObject *text = rc == 0 ? Text(self, spec, 0, 1, 0, 0) : nullptr;
    if (!text) {
      rc = -1;
    } else if (text != Py_None) {
      if (!PyBytes_Check(text)) {
        tvb::RaiseExpected("bytes", text);
        rc = -1;
      } else {
        // A blank separates the two parts only if a parameter prefix was added, which shows in the
        // length: prefix "*" with spec `S` gives "* S" after the fixed prefix, and `S` alone gives
        // just "S".
        if (PyBytes_GET_SIZE(info) > *gNf.kPrefixLen) Py_SETREF(info, ConcatC(info, " "));
        if (info) Py_SETREF(info, Concat(info, text));
        if (!info) rc = -1;
      }
    }
    Py_XDECREF(text);
  }
  if (rc == 0) {
    // The bound has been visited by now in any case. The entry for the name itself is added only
    // if the logical line starts a scope.
    PyObject *stmtspan_mod = PyImport_ImportModule("tervan.stmtspan");
    PyObject *test = stmtspan_mod ? PyObject_GetAttrString(stmtspan_mod, "IsScopeStartLogical") : nullptr;
    PyObject *res = test ? PyObject_CallOneArg(test, self->_fLogical) : nullptr;
    int scope = res ? PyObject_IsTrue(res) : -1;
    Py_XDECREF(stmtspan_mod);
    Py_XDECREF(test);
    Py_XDECREF(res);
    if (scope < 0) rc = -1;
    else if (scope) rc = Done(AddArgInfoBytes(self, name, info));
  }
  Py_XDECREF(info);
  Py_XDECREF(spec);
  Py_XDECREF(prefix);
  Py_DECREF(name);
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Calls, trailers and isinstance tests.

PyObject *VisitPower(W *self, PyObject *node) {
  CNodeObject *n = N(node);
  auto *vt = Vt<CPowerVtab>(n);
  PyObject *atom = vt->GetAtom(n, 0);
  PyObject *trailers = atom ? vt->GetTrailers(n, 0) : nullptr;
  // The exponent is visited last, after the atom and all its trailers. Null trailers cover a
  // failure of either getter.
  int rc = trailers ? Done(VisitAtomPlusTrailers(self, atom, trailers)) : -1;
  Py_XDECREF(atom);
  Py_XDECREF(trailers);
  PyObject *exp = rc == 0 ? vt->GetExponentNode(n, 0) : nullptr;
  if (!exp) return nullptr;
  if (exp != Py_None) rc = Done(VisitNode(self, exp));
  Py_DECREF(exp);
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject *VisitAtomExpr(W *self, PyObject *node) {
  PyObject *atom, *list;
  Py_ssize_t start;
  if (AtomExprSplit(N(node), &atom, &list, &start) < 0) return nullptr;
  // `start` skips the list items in front of the first trailer, so the list can be shared instead
  // of being sliced.
  PyObject *r = VisitAtomPlusTrailersAt(self, atom, list, start);
  Py_XDECREF(atom);
  Py_XDECREF(list);
  return r;
}

PyObject *VisitAtomPlusTrailers(W *self, PyObject *atom, PyObject *all_trailers) {
  return VisitAtomPlusTrailersAt(self, atom, all_trailers, 0);
}

// Declared ahead because its body needs the CallArgs class, which is defined after the function
// that calls it.
static PyObject *VisitCallOf(W *self, PyObject *callee, PyObject *arglist);

// Classes made in Python are heap types, while the native node classes are static ones. A heap
// type may have overridden methods, so shortcuts that skip a repeated call are limited to plain
// nodes.
static bool PlainNode(PyObject *node) { return !PyType_HasFeature(Py_TYPE(node), Py_TPFLAGS_HEAPTYPE); }

PyObject *VisitAtomPlusTrailersAt(W *self, PyObject *atom, PyObject *all_trailers, Py_ssize_t start) {
  if (!PyList_Check(all_trailers)) {
    tvb::RaiseExpected("list", all_trailers);
    return nullptr;
  }
  // The text of the atom and the trailers before index `dotted_end`, kept
  // from a '.' name for the call right after it (the callee's own text).
  // Only for nodes of the native classes, whose texts have no side effects.
  PyObject *dotted = nullptr;
  Py_ssize_t dotted_end = -1;
  // One node of a Python subclass, here or among the trailers, switches the reuse of texts off for
  // the rest of the chain.
  bool plain = PlainNode(atom);
  // Set once a '.' name's text passed the length limit: the texts of the
  // '.' names after it, longer still, are not made.
  bool chain_too_long = false;
  // The atom's name is read when trailers follow it.
  int rc = !IsA(atom, &CNameLiteral_Type) ? Done(VisitNode(self, atom))
           : (start < PyList_GET_SIZE(all_trailers) || self->_fLoadNameContext) && TablePlainName(self, atom)
               ? 0
               : Done(VisitNameLiteralAt(self, atom, atom, all_trailers, start, -1, nullptr, nullptr));
  // The list's length is read anew in each round and the trailer is held, since the visits may run
  // code that changes the list.
  for (Py_ssize_t i = 0; rc == 0 && start + i < PyList_GET_SIZE(all_trailers); i++) {
    PyObject *trailer = NewRef(PyList_GET_ITEM(all_trailers, start + i));
    PyObject *tok = nullptr, *child = nullptr;
    if (!IsA(trailer, &CTrailer_Type)) {
      CannotConvert(trailer, &CTrailer_Type);
      rc = -1;
    } else {
      plain = plain && PlainNode(trailer);
      tok = CallOrNative(trailer, &CTrailer_Type, "GetInitialToken", TrailerInitialToken);
      // Child 1 is what follows the opening token: the argument list of a call, the name after a
      // '.', or a subscript.
      child = tok ? ChildAt(N(trailer), 1) : nullptr;
      if (!child) rc = -1;
    }
    if (rc == 0) {
      // A call with arguments has three children. `f()` has no argument list between its brackets,
      // so it gets no call entry and ends in the last branch.
      Py_ssize_t count = N(trailer)->vtab->GetChildCount(N(trailer), 0);
      if (count == 0 && PyErr_Occurred()) {
        rc = -1;
      } else if (TextIs(tok, "(") && count == 3) {
        // For `a.b(x)` the name at index 0 leaves "a.b" with dotted_end 1, and the call at index 1
        // uses it as the callee's text. A text that ends elsewhere is not the callee's, and the
        // conversion runs instead.
        if (dotted && dotted_end == i && plain)
          rc = Done(VisitCallOf(self, NewRef(dotted), child));
        else
          rc = Done(VisitCallOf(
              self, ConvertAtomPlusTrailersAt(Conv(self), atom, all_trailers, start, i, 1, 1, 0), child));
      } else if (TextIs(tok, ".") && IsA(child, &CNameLiteral_Type)) {
        // The text up to the name before this one, when kept, is extended.
        PyObject *prev = dotted && dotted_end == i && plain ? dotted : nullptr;
        // Ownership of the kept text passes to `prev`, or it is released if it does not end here.
        // `dotted` is then null until the visit fills it again.
        if (!prev) Py_XDECREF(dotted);
        dotted = nullptr;
        if (!chain_too_long)
          rc = Done(VisitNameLiteralAt(self, child, atom, all_trailers, start, static_cast<int32_t>(i), prev,
                                       plain ? &dotted : nullptr));
        Py_XDECREF(prev);
        if (dotted && PyBytes_Check(dotted) && PyBytes_GET_SIZE(dotted) > kMaxReadChainText) chain_too_long = true;
        // Set even if no text was kept; the tests above look at `dotted` as well, so the index has
        // no effect alone. In `a.b.c`, "a.b" ends at 1 and is extended by the name at index 1.
        dotted_end = i + 1;
      } else if (TextIs(tok, "[") || TextIs(tok, "{")) {
        // An index is read even if the whole expression is a target: in `a[i] = v`, `i` is loaded
        // and not stored.
        rc = Done(VisitLoadContextNode(self, child));
      } else {
        rc = Done(VisitNode(self, child));
      }
    }
    Py_XDECREF(tok);
    Py_XDECREF(child);
    Py_DECREF(trailer);
  }
  Py_XDECREF(dotted);
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

namespace {

// The arguments of a call as the walker reads them: the fields of the
// argument records, either from a list of CArgInfo records or read straight
// from the argument list node (no records made).
struct ArgFields {
  // An absent field holds a reference to None, not null, so records can be compared with None and
  // released without further tests.
  PyObject *name, *value, *prefix;  // owned
};

// The records of a call's own argument list node, in the order and with the
// checks of GetUsedArgInfoListImpl, held for the length of the visit.
class CallArgs {
 public:
  CallArgs() = default;
  CallArgs(const CallArgs &) = delete;
  CallArgs &operator=(const CallArgs &) = delete;
  ~CallArgs() {
    // The slots beyond size_ were not filled and must not be touched.
    for (size_t i = 0; i < size_; i++) Release(at(i));
  }
  size_t size() const { return size_; }
  // Indexes 0 to 7 are in the array and index 8 is big_[0]. This holds because Push fills the
  // array completely before it uses the vector.
  const ArgFields &operator[](size_t i) const { return i < kSmall ? small_[i] : big_[i - kSmall]; }
  // The fields of GetUsedArgInfoListImpl(node): 0, or -1 with the exception set.
  int Read(PyObject *node);
  // A list of CArgInfo records with these fields (for the isinstance test).
  PyObject *AsList() const;

 private:
  static constexpr size_t kSmall = 8;
  static void Release(ArgFields &f) {
    Py_DECREF(f.name);
    Py_DECREF(f.value);
    Py_DECREF(f.prefix);
  }
  ArgFields &at(size_t i) { return i < kSmall ? small_[i] : big_[i - kSmall]; }
  // Takes the fields of `f` (left as fresh Nones).
  void Push(ArgFields &f) {
    if (size_ < kSmall) small_[size_] = f;
    else big_.push_back(f);
    size_++;
    // The references move into the stored record without being counted again, so `f` must be given
    // new ones. The next argument then starts without a name, value or prefix left over from this
    // one.
    f = ArgFields{NoneRef(), NoneRef(), NoneRef()};
  }
  static int PutNode(PyObject **field, PyObject *v) {
    // Takes over `v` in all cases. If the type check fails, the field keeps its old value, so the
    // record stays releasable.
    if (!v) return -1;
    int rc = CheckTyped(v, &CNode_Type);
    if (rc == 0) Py_SETREF(*field, NewRef(v));
    Py_DECREF(v);
    return rc;
  }
  static int PutPrefix(PyObject **field, PyObject *v) { return PutPrefixField(field, v); }
  ArgFields small_[kSmall];
  std::vector<ArgFields> big_;
  size_t size_ = 0;
};

// Fills one record while walking the children and stores it at each comma. Stars arrive before the
// value they belong to, either as tokens of their own or inside an argument node.
int CallArgs::Read(PyObject *node) {
  // Starts as three Nones, so the release at the end is valid even if nothing was read.
  ArgFields cur{NoneRef(), NoneRef(), NoneRef()};
  int rc = 0;
  if (IsA(node, &CUsedArglistNode_Type) || IsA(node, &CTestListStarExpr_Type)) {
    CNodeObject *n = N(node);
    if (n->fChildren == Py_None) {
      NotIterable();
      rc = -1;
    }
    for (Py_ssize_t i = 0; rc == 0 && n->fChildren != Py_None && i < PyList_GET_SIZE(n->fChildren); i++) {
      PyObject *child = NewRef(PyList_GET_ITEM(n->fChildren, i));
      if (!IsNode(child)) {
        CannotConvert(child, &CNode_Type);
        rc = -1;
      } else if (TextIs(N(child)->fText, ",")) {
        Push(cur);
      } else if (TextIs(N(child)->fText, "*") || TextIs(N(child)->fText, "**")) {
        // The star is kept in the open record until the value that follows it arrives.
        rc = PutPrefix(&cur.prefix, NewRef(N(child)->fText));
      } else if (IsA(child, &CSingleUsedArgumentNode_Type)) {
        CSingleUsedArgumentNodeVtab *vt = Vt<CSingleUsedArgumentNodeVtab>(N(child));
        rc = PutPrefix(&cur.prefix, vt->GetPrefix(N(child), 0));
        if (rc == 0) rc = PutNode(&cur.name, vt->GetName(N(child), 0));
        if (rc == 0) rc = PutNode(&cur.value, vt->GetValue(N(child), 0));
      } else {
        rc = PutNode(&cur.value, NewRef(child));
      }
      Py_DECREF(child);
    }
    // The last argument has no comma after it and is stored here. After a trailing comma, as in
    // `f(a,)`, the open record is still empty and adds no second argument.
    if (rc == 0 && cur.value != Py_None) Push(cur);
  } else {
    // A sole argument need not be wrapped in a list node; the node itself then gives the one
    // record.
    if (IsA(node, &CSingleUsedArgumentNode_Type)) {
      CSingleUsedArgumentNodeVtab *vt = Vt<CSingleUsedArgumentNodeVtab>(N(node));
      rc = PutNode(&cur.name, vt->GetName(N(node), 0));
      if (rc == 0) rc = PutNode(&cur.value, vt->GetValue(N(node), 0));
    } else {
      rc = PutNode(&cur.value, NewRef(node));
    }
    if (rc == 0) Push(cur);
  }
  // After a Push `cur` holds only fresh Nones, and after a failure it holds whatever was read, so
  // this release is right on both paths.
  Release(cur);
  return rc;
}

// Makes new records with references of their own, so the list does not depend on this object's
// lifetime.
PyObject *CallArgs::AsList() const {
  PyObject *list = PyList_New(static_cast<Py_ssize_t>(size_));
  for (size_t i = 0; list && i < size_; i++) {
    PyObject *rec = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&CArgInfo_Type));
    if (!rec) {
      // A failure drops the partly filled list along with the records already in it, and null is
      // returned with the exception set.
      Py_CLEAR(list);
      break;
    }
    const ArgFields &f = (*this)[i];
    CArgInfoObject *a = AI(rec);
    Py_SETREF(a->name, NewRef(f.name));
    Py_SETREF(a->value, NewRef(f.value));
    Py_SETREF(a->prefix, NewRef(f.prefix));
    // The list takes over the reference to `rec`, so it is not released here.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), rec);
  }
  return list;
}

// The arguments of a list of CArgInfo records that stays as it is during
// the visits.
struct ListArgs {
  // Borrowed: whoever builds a ListArgs keeps the list alive and unchanged while it is in use.
  PyObject *list;
  size_t size() const { return static_cast<size_t>(PyList_GET_SIZE(list)); }
  // 0, or -1 with the exception set when the item is no record.
  int Check(size_t i) const {
    // Must succeed for an index before Name, Value or Prefix is called for it, since those cast
    // without a test.
    PyObject *rec = PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i));
    if (IsA(rec, &CArgInfo_Type)) return 0;
    CannotConvert(rec, &CArgInfo_Type);
    return -1;
  }
  PyObject *Name(size_t i) const { return AI(PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i)))->name; }
  PyObject *Value(size_t i) const { return AI(PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i)))->value; }
  PyObject *Prefix(size_t i) const { return AI(PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i)))->prefix; }
  PyObject *AsList() const { return NewRef(list); }
};

// Gives CallArgs the same interface as ListArgs, so one template serves both. It holds only a
// reference, so the CallArgs object must outlive it. Check has nothing to do because the records
// were read into typed fields.
struct FieldArgs {
  const CallArgs &args;
  size_t size() const { return args.size(); }
  int Check(size_t) const { return 0; }
  PyObject *Name(size_t i) const { return args[i].name; }
  PyObject *Value(size_t i) const { return args[i].value; }
  PyObject *Prefix(size_t i) const { return args[i].prefix; }
  PyObject *AsList() const { return args.AsList(); }
};

// The call of `func_name` with the arguments `args` (ListArgs or FieldArgs).
template <class Args>
PyObject *ProcessFunctionCallOf(W *self, PyObject *func_name, const Args &args);

}  // namespace

// The call of `callee` (a new reference, or null on an error) with the
// arguments of `arglist`.
static PyObject *VisitCallOf(W *self, PyObject *callee, PyObject *arglist) {
  if (!callee) return nullptr;
  // The argument list node is the call's own, which no visit can reach:
  // its fields are read once, before the visits.
  CallArgs args;
  // A failed Read skips the call and leaves r null. `args` lives to the end of this function and
  // so covers the whole visit.
  PyObject *r = args.Read(arglist) == 0 ? ProcessFunctionCallOf(self, callee, FieldArgs{args}) : nullptr;
  Py_DECREF(callee);
  return r;
}

PyObject *VisitCall(W *self, PyObject *atom, PyObject *prev_trailers, PyObject *arglist) {
  return VisitCallOf(self, ConvertAtomPlusTrailers(Conv(self), atom, prev_trailers, 1, 1, 0), arglist);
}

// VisitCall with the trailers before the call given as the first `count` of
// the list `all_trailers`.
PyObject *VisitCallAfter(W *self, PyObject *atom, PyObject *all_trailers, Py_ssize_t count, PyObject *arglist) {
  return VisitCallOf(self, ConvertAtomPlusFirstTrailers(Conv(self), atom, all_trailers, count, 1, 1, 0), arglist);
}

PyObject *ProcessFunctionCall(W *self, PyObject *func_name, PyObject *arg_list) {
  if (!PyList_Check(arg_list)) {
    tvb::RaiseExpected("list", arg_list);
    return nullptr;
  }
  PyObject *args = PyList_GetSlice(arg_list, 0, PY_SSIZE_T_MAX);  // the list may change during visits
  if (!args) return nullptr;
  PyObject *r = ProcessFunctionCallOf(self, func_name, ListArgs{args});
  Py_DECREF(args);
  return r;
}

namespace {

template <class Args>
PyObject *ProcessFunctionCallOf(W *self, PyObject *func_name, const Args &args) {
  // Works in three steps: visit the argument values, apply the isinstance rule, then record the
  // call with its argument texts. A failure in one step skips the later ones.
  const size_t n = args.size();
  int rc = 0;
  for (size_t i = 0; rc == 0 && i < n; i++) {
    if (args.Check(i) < 0) {
      rc = -1;
      break;
    }
    PyObject *value = args.Value(i);
    // A bare generator expression is legal only as the sole argument, so `f(x for x in y)` passes
    // and `f(x for x in y, 1)` raises. The test precedes the visit of that argument; those to its
    // left have been visited by then.
    if (n > 1 && IsA(value, &CSingleUsedArgumentNode_Type)) {
      int gen = Vt<CSingleUsedArgumentNodeVtab>(N(value))->IsUnparenthesizedGenExpr(N(value), 0);
      if (gen < 0) {
        rc = -1;
        break;
      }
      if (gen) {
        RaiseSyntaxError(self, "Generator expression must be parenthesized if not sole argument", N(value)->fContext);
        rc = -1;
        break;
      }
    }
    // Held because the visit may run code that replaces the record's value.
    Py_INCREF(value);
    rc = Done(VisitNode(self, value));
    Py_DECREF(value);
  }
  // Only the exact 10-byte name matches, so a method call such as `a.isinstance(...)` does not
  // count as a type test.
  if (rc == 0 && PyBytes_Check(func_name) && PyBytes_GET_SIZE(func_name) == 10 &&
      memcmp(PyBytes_AS_STRING(func_name), "isinstance", 10) == 0) {
    PyObject *list = args.AsList();
    rc = list ? Done(ProcessIsInstanceCall(self, list)) : -1;
    Py_XDECREF(list);
  }
  // A callee without a text has nothing to record the call under, but its arguments have been
  // visited above.
  if (rc == 0 && func_name != Py_None) {
    // The texts of the arguments joined by "," (all plain positional
    // arguments with a text, else no entry); at most `n` of them.
    HeldRefs<8> texts(n);
    bool drop = false, all_bytes = true;
    for (size_t i = 0; rc == 0 && !drop && i < n; i++) {
      // One keyword, starred or empty argument drops the whole entry: `f(a, k=1)` records nothing,
      // not a call with `a` alone.
      if (args.Value(i) == Py_None || args.Name(i) != Py_None || args.Prefix(i) != Py_None) {
        drop = true;
        break;
      }
      PyObject *value = NewRef(args.Value(i));
      PyObject *t = Text(self, value, 0, 1, 0, 0);
      Py_DECREF(value);
      if (!t) {
        rc = -1;
      } else if (t == Py_None) {
        // An argument without a text also drops the entry, since leaving it out would shift the
        // places of the others.
        Py_DECREF(t);
        drop = true;
      } else {
        if (!PyBytes_Check(t)) all_bytes = false;
        texts.Add(t);
      }
    }
    if (rc == 0 && !drop) {
      const size_t ntexts = texts.size();
      PyObject *info = nullptr;
      PyObject *prefix = *gNf.kCalledPrefix;
      if (all_bytes && PyBytes_Check(prefix)) {
        // prefix + "(" + texts joined by "," + ")", written in place.
        Py_ssize_t plen = PyBytes_GET_SIZE(prefix);
        // Two bytes for the parentheses and one comma fewer than there are texts. For "a" and "bc"
        // that is plen + 2 + 1, plus 3 bytes of text, matching prefix + "(a,bc)". Without
        // arguments no comma is counted, which gives "()".
        Py_ssize_t total = plen + 2 + (ntexts ? static_cast<Py_ssize_t>(ntexts) - 1 : 0);
        for (size_t i = 0; i < ntexts; i++) total += PyBytes_GET_SIZE(texts[i]);
        // The bytes object is created unfilled and written below before anyone else sees it, so
        // the total must match the bytes written exactly.
        info = PyBytes_FromStringAndSize(nullptr, total);
        if (info) {
          char *out = PyBytes_AS_STRING(info);
          memcpy(out, PyBytes_AS_STRING(prefix), static_cast<size_t>(plen));
          out += plen;
          *out++ = '(';
          for (size_t i = 0; i < ntexts; i++) {
            if (i) *out++ = ',';
            Py_ssize_t tl = PyBytes_GET_SIZE(texts[i]);
            memcpy(out, PyBytes_AS_STRING(texts[i]), static_cast<size_t>(tl));
            out += tl;
          }
          *out = ')';
        }
      } else {
        // If a text or the prefix is not bytes, the general functions build the same form step by
        // step and raise their own errors for types they cannot join.
        PyObject *list = PyList_New(static_cast<Py_ssize_t>(ntexts));
        for (size_t i = 0; list && i < ntexts; i++)
          PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), NewRef(texts[i]));
        PyObject *comma = list ? PyBytes_FromString(",") : nullptr;
        PyObject *all = comma ? _PyBytes_Join(comma, list) : nullptr;
        PyObject *head = all ? ConcatC(*gNf.kCalledPrefix, "(") : nullptr;
        PyObject *mid = head ? Concat(head, all) : nullptr;
        info = mid ? ConcatC(mid, ")") : nullptr;
        Py_XDECREF(list);
        Py_XDECREF(comma);
        Py_XDECREF(all);
        Py_XDECREF(head);
        Py_XDECREF(mid);
      }
      rc = info ? Done(AddTypeEquiv(self, func_name, info)) : -1;
      Py_XDECREF(info);
    }
  }
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace

// Records that the first argument is an instance of each class named in the second. Calls of
// another shape add nothing and are no error.
PyObject *ProcessIsInstanceCall(W *self, PyObject *arg_list) {
  if (!PyList_Check(arg_list)) {
    tvb::RaiseExpected("list", arg_list);
    return nullptr;
  }
  if (PyList_GET_SIZE(arg_list) != 2) Py_RETURN_NONE;
  PyObject *obj = PyList_GET_ITEM(arg_list, 0), *cls = PyList_GET_ITEM(arg_list, 1);
  for (PyObject *a : {obj, cls}) {
    if (!IsA(a, &CArgInfo_Type)) return CannotConvert(a, &CArgInfo_Type);
    // With a star or a keyword the two records cannot be matched to object and class by their
    // place.
    if (AI(a)->prefix != Py_None || AI(a)->name != Py_None) Py_RETURN_NONE;
  }
  // Both are borrowed from the list up to here, and they must survive the calls below that make
  // texts and add entries.
  Py_INCREF(obj);
  Py_INCREF(cls);
  PyObject *otext = Text(self, AI(obj)->value, 1, 1, 0, 0);
  PyObject *classes = nullptr;
  int rc = otext ? 0 : -1;
  if (rc == 0 && otext != Py_None) {
    PyObject *ctext = Text(self, AI(cls)->value, 1, 1, 0, 0);
    if (!ctext) {
      rc = -1;
    } else if (ctext != Py_None) {
      classes = PyList_New(1);
      // A class argument with a text of its own is one class name.
      if (classes) PyList_SET_ITEM(classes, 0, NewRef(ctext));
    } else {
      // Without a text the argument may be a sequence display: `isinstance(x, (A, B))` gives `x`
      // one entry for A and one for B. Elements without a text are left out.
      PyObject *elems = ExpandSeqLiteral(AI(cls)->value);
      classes = elems ? PyList_New(0) : nullptr;
      // If the argument is no such display, `elems` is None, the list stays empty and no entry is
      // added.
      for (Py_ssize_t i = 0; classes && elems != Py_None && i < PyList_GET_SIZE(elems); i++) {
        PyObject *t = Text(self, PyList_GET_ITEM(elems, i), 1, 1, 0, 0);
        // Clearing `classes` both ends the loop, through its condition, and marks the failure that
        // is tested after it.
        if (!t) Py_CLEAR(classes);
        else if (t != Py_None && PyList_Append(classes, t) < 0) Py_CLEAR(classes);
        Py_XDECREF(t);
      }
      Py_XDECREF(elems);
    }
    Py_XDECREF(ctext);
    if (!classes) rc = -1;
    for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(classes); i++) {
      // The class text is turned into the name of its instance, because the entry describes the
      // object and not the class.
      PyObject *inst = gNf.GetInstanceNameForClass(PyList_GET_ITEM(classes, i), 0);
      rc = inst ? Done(AddTypeEquiv(self, otext, inst)) : -1;
      Py_XDECREF(inst);
    }
  }
  Py_XDECREF(classes);
  Py_XDECREF(otext);
  Py_DECREF(obj);
  Py_DECREF(cls);
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace walker
}  // namespace treeprobe
