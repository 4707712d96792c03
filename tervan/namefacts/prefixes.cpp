// Text escapes for info bytes (string literals and urls) and the leading
// prefixes of infos.
#include "tervan/namefacts/nf_own.h"

#include <string>

namespace namefacts {

namespace {

// Converts between plain text and the escaped, prefixed byte form of infos, and exposes the
// conversions to Python. The escapes exist because infos give ':' , ';' and blanks a structural
// role: ':' opens a prefix, a blank ends a prefix's text, and ';' joins infos. Building puts the
// scope and then the location in front of an info; unwrapping pops those prefixes off again and
// turns them into the loc and scope of a new term. Functions here return a new reference, or null
// with a Python exception set, so callers release what they get and pass null on.
PyObject *BytesOf(const std::string &s) { return PyBytes_FromStringAndSize(s.data(), (Py_ssize_t)s.size()); }

// Replaces every occurrence of `from` by `to` in the bytes `b` (new reference).
PyObject *ReplaceAll(PyObject *b, const char *from, const char *to) {
  const char *p = PyBytes_AS_STRING(b);
  Py_ssize_t n = PyBytes_GET_SIZE(b);
  size_t fl = strlen(from);
  // When `from` does not occur, the result is another reference to `b` itself, so the common case
  // copies nothing. The test also covers an empty `from`, which would otherwise match at each
  // position without advancing `i`.
  if (fl == 0 || !memmem(p, static_cast<size_t>(n), from, fl)) return NewRef(b);  // nothing to replace
  std::string out;
  out.reserve((size_t)n);
  for (Py_ssize_t i = 0; i < n;) {
    // The length test comes first so that memcmp cannot read past the end of `b`. Matches are
    // taken left to right without overlap, and text written from `to` is not scanned again.
    if ((size_t)(n - i) >= fl && memcmp(p + i, from, fl) == 0) {
      out += to;
      i += (Py_ssize_t)fl;
    } else {
      out += p[i++];
    }
  }
  return BytesOf(out);
}

// Tells which bytes EncodeUrl copies unchanged. '+', '!' and '%' are left out because the encoded
// form gives them a meaning of their own, so literal ones must become %2b, %21 and %25. Bytes of
// 0x80 and up fail every range, so a multi-byte UTF-8 character is escaped byte by byte.
bool UrlKeeps(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == '/' || c == '~';
}

}  // namespace

// ---------------------------------------------------------------------------
// String-literal escape.

PyObject *EncodeStringLiteral(PyObject *s, int) {
  PyObject *b = tk::AsUtf8(s);
  if (!b) return nullptr;
  if (!PyBytes_Check(b)) {  // None
    Py_DECREF(b);
    return ExpectedType("bytes", s);
  }
  // Each separator becomes a four-character escape that begins with a backslash, so b"a:b;c" turns
  // into a\x3ab\x3bc. Neither escape contains ':' or ';', so the second pass cannot disturb the
  // result of the first.
  PyObject *r1 = ReplaceAll(b, ":", "\\x3a");
  Py_DECREF(b);
  if (!r1) return nullptr;
  PyObject *r2 = ReplaceAll(r1, ";", "\\x3b");
  Py_DECREF(r1);
  return r2;
}

// Reverses the two replacements of EncodeStringLiteral and gives back the kind of string it was
// given: bytes for bytes, str otherwise.
PyObject *DecodeStringLiteral(PyObject *s, int) {
  PyObject *b = tk::AsUtf8(s);
  if (!b) return nullptr;
  if (!PyBytes_Check(b)) {
    Py_DECREF(b);
    return ExpectedType("bytes", s);
  }
  PyObject *r1 = ReplaceAll(b, "\\x3a", ":");
  Py_DECREF(b);
  if (!r1) return nullptr;
  PyObject *r2 = ReplaceAll(r1, "\\x3b", ";");
  Py_DECREF(r1);
  if (!r2 || PyBytes_Check(s)) return r2;
  // Strict decoding means that a result that is not valid UTF-8 raises UnicodeDecodeError instead
  // of being altered.
  PyObject *u = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(r2), PyBytes_GET_SIZE(r2), "strict");
  Py_DECREF(r2);
  return u;
}

// ---------------------------------------------------------------------------
// Url escape.

PyObject *EncodeUrl(PyObject *u, int) {
  PyObject *b = tk::AsUtf8(u);
  if (!b) return nullptr;
  if (b == Py_None) {
    Py_DECREF(b);
    return NoneHasNoAttr("startswith");
  }
  const char *p = PyBytes_AS_STRING(b);
  Py_ssize_t n = PyBytes_GET_SIZE(b);
  Py_ssize_t start = 0;
  // "file:" is dropped only when no other ':' follows, because DecodeUrl puts it back exactly when
  // the decoded text has no colon. So "file:a.py" becomes "a.py", while "file:a:b" keeps its
  // scheme and becomes "file!a!b".
  if (n >= 5 && memcmp(p, "file:", 5) == 0 && !memchr(p + 5, ':', (size_t)(n - 5))) start = 5;
  if (n - start == 0) {
    Py_DECREF(b);
    return PyBytes_FromStringAndSize("", 0);
  }
  std::string out;
  bool escaped = false;
  Py_ssize_t last = start;  // just after the last escaped byte
  static const char kHex[] = "0123456789abcdef";
  for (Py_ssize_t i = start; i < n; i++) {
    unsigned char c = (unsigned char)p[i];
    if (UrlKeeps(c)) continue;
    // `out` stays untouched until the first byte that needs an escape, so a url without one can be
    // returned below without building a string.
    if (!escaped) {
      out.reserve((size_t)(n - start) + 16);
      escaped = true;
    }
    out.append(p + last, (size_t)(i - last));
    if (c == ' ') {
      out += '+';
    } else if (c == ':') {
      out += '!';
    } else {
      out += '%';
      // The high four bits come first, then the low four, in lower case: '+' is 0x2b and gives
      // "%2b".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    last = i + 1;
  }
  if (!escaped) {
    if (start == 0) return b;  // the very argument object for a bytes argument
    PyObject *r = PyBytes_FromStringAndSize(p + start, n - start);
    Py_DECREF(b);
    return r;
  }
  out.append(p + last, (size_t)(n - last));
  // `p` points into `b`, so `b` may be released only after the last append.
  Py_DECREF(b);
  return BytesOf(out);
}

namespace {

// DecodeUrl: the unescape table in order; ValueError as int(text, 16) gives it.
PyObject *DecodeUrlImpl(PyObject *encoded) {
  PyObject *b = tk::AsUtf8(encoded);
  if (!b) return nullptr;
  if (b == Py_None) {
    Py_DECREF(b);
    return NoneHasNoAttr("replace");
  }
  std::string s(PyBytes_AS_STRING(b), (size_t)PyBytes_GET_SIZE(b));
  Py_DECREF(b);
  // '+' and '!' must be translated before the percent escapes. Done afterwards, a literal '+' that
  // was stored as "%2b" would wrongly turn into a space.
  for (char &c : s) {
    if (c == '+') c = ' ';
  }
  for (char &c : s) {
    if (c == '!') c = ':';
  }
  if (s.find('%') != std::string::npos) {
    std::string out;
    size_t pos = s.find('%');
    out.append(s, 0, pos);
    // Each round handles the text between one '%' and the next: the first two characters are the
    // hex value and the remainder is literal. For "a%2bb" the chunk is "2bb", so 0x2b adds '+',
    // then "b" follows, giving "a+b". A '%' with nothing after it makes int() raise ValueError.
    while (pos != std::string::npos) {
      size_t next = s.find('%', pos + 1);
      std::string chunk = s.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
      // int(chunk[:2], 16), the interpreter's own parse and messages
      PyObject *hex = PyBytes_FromStringAndSize(chunk.data(), (Py_ssize_t)std::min<size_t>(2, chunk.size()));
      if (!hex) return nullptr;
      PyObject *v = PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyLong_Type), "Oi", hex, 16);
      Py_DECREF(hex);
      if (!v) return nullptr;
      long val = PyLong_AsLong(v);
      Py_DECREF(v);
      // -1 is also a value that can really be parsed, from "%-1", so the error indicator decides
      // whether the conversion failed. A real -1 is then rejected by the range check.
      if (val == -1 && PyErr_Occurred()) return nullptr;
      if (val < 0 || val > 255) {
        PyErr_SetString(PyExc_ValueError, "bytes must be in range(0, 256)");
        return nullptr;
      }
      out += (char)val;
      if (chunk.size() > 2) out.append(chunk, 2, std::string::npos);
      pos = next;
    }
    s.swap(out);
  }
  if (s.find(':') == std::string::npos) s.insert(0, "file:");
  return BytesOf(s);
}

PyObject *PyEncodeStringLiteral(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"s", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("EncodeStringLiteral", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  return EncodeStringLiteral(a[0], 0);
}
PyObject *PyDecodeStringLiteral(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"s", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("DecodeStringLiteral", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  return DecodeStringLiteral(a[0], 0);
}
PyObject *PyEncodeUrl(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"u", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("EncodeUrl", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  return EncodeUrl(a[0], 0);
}
PyObject *PyDecodeUrl(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"encoded", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("DecodeUrl", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  return DecodeUrlImpl(a[0]);
}

// ---------------------------------------------------------------------------
// Leading prefixes.

// 1/0 whether bytes `b` contains the two bytes `two`.
bool ContainsTwo(PyObject *b, const char *two) {
  const char *p = PyBytes_AS_STRING(b);
  Py_ssize_t n = PyBytes_GET_SIZE(b);
  // The bound `i + 1 < n` keeps the second byte in range and makes inputs shorter than two bytes
  // return false. A match counts at any position, not only at the start.
  for (Py_ssize_t i = 0; i + 1 < n; i++)
    if (p[i] == two[0] && p[i + 1] == two[1]) return true;
  return false;
}

// prefix2 + text + " " + info (new reference), written straight into the
// new bytes object.
PyObject *WrapText(const char *prefix2, const char *text, Py_ssize_t text_len, PyObject *info) {
  const Py_ssize_t pn = static_cast<Py_ssize_t>(strlen(prefix2)), in = PyBytes_GET_SIZE(info);
  // The extra byte is for the blank that ends the prefix. The object is created uninitialised, so
  // the copies below must fill exactly pn + text_len + 1 + in bytes: ":s", "m" and ":cFoo" need 2
  // + 1 + 1 + 5 = 9.
  PyObject *r = PyBytes_FromStringAndSize(nullptr, pn + text_len + 1 + in);
  if (!r) return nullptr;
  char *out = PyBytes_AS_STRING(r);
  memcpy(out, prefix2, static_cast<size_t>(pn));
  memcpy(out + pn, text, static_cast<size_t>(text_len));
  out[pn + text_len] = ' ';
  memcpy(out + pn + text_len + 1, PyBytes_AS_STRING(info), static_cast<size_t>(in));
  return r;
}

// Both `text` and `info` must be bytes objects, since their sizes and data are read without a
// check.
PyObject *Wrap(const char *prefix2, PyObject *text, PyObject *info) {
  return WrapText(prefix2, PyBytes_AS_STRING(text), PyBytes_GET_SIZE(text), info);
}

}  // namespace

// Adds ":s" and then ":u" in front of the info, each only if the argument is not None and the
// marker does not yet occur anywhere in the bytes. Since the location goes on last it ends up
// outermost: ":cFoo" with scope "m" and url "file:a.py" becomes ":sm :cFoo" and then ":ua.py :sm
// :cFoo".
PyObject *PrefixWithLocationAndScope(PyObject *info_bytes, PyObject *loc, PyObject *scope_name, int) {
  if (info_bytes == Py_None) return NoneHasNoAttr("startswith");
  if (!PyBytes_Check(info_bytes)) return ExpectedType("bytes", info_bytes);
  // Infos that start with one of these four kinds come back as the same object, whatever loc and
  // scope are given.
  if (BytesStartsWith(info_bytes, ":b") || BytesStartsWith(info_bytes, ":t") || BytesStartsWith(info_bytes, ":B") ||
      BytesStartsWith(info_bytes, ":T"))
    return NewRef(info_bytes);
  // From here `info` is an owned reference. Each wrapping step releases the old value and stores
  // the new one, and each error exit has to release it.
  PyObject *info = NewRef(info_bytes);
  if (scope_name != Py_None && !ContainsTwo(info, ":s")) {
    PyObject *w;
    if (PyUnicode_CheckExact(scope_name) && PyUnicode_IS_COMPACT_ASCII(scope_name)) {
      // An ASCII str is its own UTF-8: copied from its characters.
      w = WrapText(":s", static_cast<const char *>(PyUnicode_DATA(scope_name)), PyUnicode_GET_LENGTH(scope_name),
                   info);
    } else {
      PyObject *sn = tk::AsUtf8(scope_name);
      if (!sn) {
        Py_DECREF(info);
        return nullptr;
      }
      w = Wrap(":s", sn, info);
      Py_DECREF(sn);
    }
    Py_DECREF(info);
    if (!w) return nullptr;
    info = w;
  }
  if (loc != Py_None && !ContainsTwo(info, ":u")) {
    PyObject *url = PyObject_GetAttrString(loc, "fUrl");
    // The encoded url contains neither a blank nor a ':', so the blank that Wrap adds is the first
    // one after ":u" and marks where the url ends.
    PyObject *enc = url ? EncodeUrl(url, 0) : nullptr;
    Py_XDECREF(url);
    if (!enc) {
      Py_DECREF(info);
      return nullptr;
    }
    PyObject *w = Wrap(":u", enc, info);
    Py_DECREF(enc);
    Py_DECREF(info);
    if (!w) return nullptr;
    info = w;
  }
  return info;
}

// Returns a pair of the popped prefixes and the remaining bytes. ":ua.py :sm :cFoo" gives
// [":ua.py", ":sm"] and ":cFoo"; the chunks keep their two-byte marker but not the blank that
// ended them. With no prefix the first item is None, not an empty list, and the second is the
// argument object itself.
PyObject *PopLeadingPrefixes(PyObject *ibytes, int) {
  if (ibytes == Py_None) return NoneHasNoAttr("startswith");
  if (!PyBytes_Check(ibytes)) return ExpectedType("bytes", ibytes);
  Py_ssize_t n = PyBytes_GET_SIZE(ibytes);
  Py_ssize_t pos = 0;
  PyObject *list = nullptr;
  // The one-blank search key is created on first use and kept for the life of the process, so it
  // is not released on any path.
  static PyObject *blank = nullptr;
  if (!blank && !(blank = PyBytes_FromString(" "))) return nullptr;
  for (;;) {
    const char *p = PyBytes_AS_STRING(ibytes);
    // At least two bytes must remain before the kind byte is read. This also ends the loop when
    // the prefixes use up the input.
    if (pos + 2 > n || p[pos] != ':') break;
    char k = p[pos + 1];
    if (k != 'I' && k != 's' && k != 'u' && k != 'T' && k != 'B') break;
    if (!list && !(list = PyList_New(0))) return nullptr;
    PyObject *chunk;
    // These three kinds carry text that runs up to a blank. The other two, 'T' and 'B', are
    // complete in two bytes, so ":B:cint" yields ":B" and leaves ":cint".
    if (k == 'I' || k == 's' || k == 'u') {
      NonNestedFindOpt opt{1, pos, -1, 0};
      Py_ssize_t j = NonNestedFindBytes(ibytes, blank, 0, &opt);
      // A negative result with no exception set, other than -2, is not an error: it means no blank
      // was found, and the whole remainder then becomes the last chunk, leaving an empty rest.
      if (j == -2 || (j < 0 && PyErr_Occurred())) {
        Py_DECREF(list);
        return nullptr;
      }
      if (j >= pos && j <= n) {
        chunk = PyBytes_FromStringAndSize(p + pos, j - pos);
        pos = j + 1;
      } else {
        chunk = PyBytes_FromStringAndSize(p + pos, n - pos);
        pos = n;
      }
    } else {
      chunk = PyBytes_FromStringAndSize(p + pos, 2);
      // The step must equal the two bytes just copied into the chunk, so this relies on kPrefixLen
      // being 2.
      pos += kPrefixLen;
    }
    if (!chunk || PyList_Append(list, chunk) < 0) {
      Py_XDECREF(chunk);
      Py_DECREF(list);
      return nullptr;
    }
    // The list holds its own reference by now, so the local one is released.
    Py_DECREF(chunk);
  }
  PyObject *rest = pos == 0 ? NewRef(ibytes) : PyBytes_FromStringAndSize(PyBytes_AS_STRING(ibytes) + pos, n - pos);
  if (!rest) {
    Py_XDECREF(list);
    return nullptr;
  }
  // The "N" codes hand both references over to the tuple, so nothing is released after this call.
  return Py_BuildValue("(NN)", list ? list : NewRef(Py_None), rest);
}

namespace {

PyObject *PyPrefixWithLocationAndScope(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"info_bytes", "loc", "scope_name", nullptr};
  PyObject *a[3];
  if (tvb::ParseArgs("PrefixWithLocationAndScope", args, nargs, kwnames, kw, 3, 3, a) < 0) return nullptr;
  if (ArgType(a[0], &PyBytes_Type, "info_bytes") < 0) return nullptr;
  return PrefixWithLocationAndScope(a[0], a[1], a[2], 0);
}

PyObject *PyPopLeadingPrefixes(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"ibytes", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("PopLeadingPrefixes", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  if (ArgType(a[0], &PyBytes_Type, "ibytes") < 0) return nullptr;
  return PopLeadingPrefixes(a[0], 0);
}

// Turns the infos into bytes and joins them with ';'. A loc or scope equal to the default is left
// out, so only differences are written as prefixes; a condition is applied last and thus encloses
// them.
PyObject *PyBuildInfoBytesForInfoList(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"info_list", "default_loc", "default_scope_name", nullptr};
  PyObject *a[3];
  if (tvb::ParseArgs("BuildInfoBytesForInfoList", args, nargs, kwnames, kw, 3, 3, a) < 0) return nullptr;
  PyObject *it = PyObject_GetIter(a[0]);
  if (!it) return nullptr;
  PyObject *parts = PyList_New(0);
  if (!parts) {
    Py_DECREF(it);
    return nullptr;
  }
  PyObject *info;
  bool failed = false;
  while (!failed && (info = PyIter_Next(it))) {
    PyObject *ibytes = nullptr, *loc = nullptr, *scope = nullptr, *cond = nullptr, *part = nullptr;
    // The loop body runs once; `break` jumps to the shared cleanup. `part` left null is the sign
    // of failure, so each error path must break before setting it.
    do {
      loc = PyObject_GetAttrString(info, "loc");
      if (!loc) break;
      int ne = CompareTruth(loc, a[1], Py_NE);
      if (ne < 0) break;
      // An equal loc is replaced by None, which PrefixWithLocationAndScope takes as "add no
      // prefix". The scope gets the same treatment below.
      if (!ne) Py_SETREF(loc, NewRef(Py_None));
      scope = PyObject_GetAttrString(info, "scope_name");
      if (!scope) break;
      ne = CompareTruth(scope, a[2], Py_NE);
      if (ne < 0) break;
      if (!ne) Py_SETREF(scope, NewRef(Py_None));
      cond = PyObject_GetAttrString(info, "conditional");
      if (!cond) break;
      ibytes = PyObject_GetAttrString(info, "ibytes");
      if (!ibytes) break;
      // With nothing to add, the info's bytes are used as they are.
      if (loc == Py_None && scope == Py_None && cond == Py_None) {
        part = NewRef(ibytes);
        break;
      }
      if (ibytes != Py_None && !PyBytes_Check(ibytes)) {
        ExpectedType("bytes", ibytes);
        break;
      }
      part = PrefixWithLocationAndScope(ibytes, loc, scope, 0);
      // The old `part` is still held while it serves as an argument, and is released only after
      // the call has returned. A failed call leaves `part` null, which is reported below.
      if (part && cond != Py_None) Py_XSETREF(part, CallModuleAttr("BuildConditionalInfo", cond, part, nullptr));
    } while (false);
    Py_XDECREF(ibytes);
    Py_XDECREF(loc);
    Py_XDECREF(scope);
    Py_XDECREF(cond);
    Py_DECREF(info);
    if (!part || PyList_Append(parts, part) < 0) failed = true;
    Py_XDECREF(part);
  }
  Py_DECREF(it);
  // PyIter_Next returns null both at the end and on an error, so the error indicator has to be
  // checked to tell them apart.
  if (failed || PyErr_Occurred()) {
    Py_DECREF(parts);
    return nullptr;
  }
  // A single part is returned as the same object, without a join. An empty list goes through the
  // join and gives empty bytes.
  if (PyList_GET_SIZE(parts) == 1) {
    PyObject *r = NewRef(PyList_GET_ITEM(parts, 0));
    Py_DECREF(parts);
    return r;
  }
  static PyObject *semi = nullptr;
  if (!semi) semi = PyBytes_FromString(";");
  PyObject *r = semi ? _PyBytes_Join(semi, parts) : nullptr;
  Py_DECREF(parts);
  return r;
}

// The term's attribute `name` (new reference).
PyObject *Attr(PyObject *o, const char *name) { return PyObject_GetAttrString(o, name); }

// Strips enclosing parentheses from the term's name, then moves its leading prefixes into loc and
// scope and builds a new term from what is left. `loc_cache` is optional, and null or None selects
// the default one. The steps run in a one-pass loop whose breaks lead to a common cleanup, with
// `result` still null on errors.
PyObject *PyUnwrapTermAndPopPrefixes(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"term", "loc_cache", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("UnwrapTermAndPopPrefixes", args, nargs, kwnames, kw, 1, 2, a) < 0) return nullptr;
  PyObject *term = NewRef(a[0]);
  PyObject *loc_cache = a[1] && a[1] != Py_None ? NewRef(a[1]) : DefaultLocCache();
  if (!loc_cache) {
    Py_DECREF(term);
    return nullptr;
  }
  PyObject *result = nullptr;
  PyObject *name = nullptr, *dropped = nullptr, *loc = nullptr, *scope = nullptr, *cond = nullptr,
           *popped = nullptr, *rest = nullptr, *utf8 = nullptr;
  do {
    // Step 2: enclosing parentheses.
    name = Attr(term, "name");
    if (!name) break;
    if (name != Py_None && !PyUnicode_CheckExact(name)) {
      ExpectedType("unicode", name);
      break;
    }
    dropped = CallModuleAttr("_DropParens", name, nullptr);
    if (!dropped) break;
    // This compares object identity, not text: only when _DropParens hands back a different object
    // is the term rebuilt, with its loc and scope unchanged.
    if (dropped != name) {
      PyObject *l = Attr(term, "loc");
      PyObject *s = l ? Attr(term, "scope_name") : nullptr;
      PyObject *t = s ? FullyScopedName(l, s, dropped, 0) : nullptr;
      Py_XDECREF(l);
      Py_XDECREF(s);
      if (!t) break;
      Py_SETREF(term, t);
    }
    // The name is read again because `term` may have been replaced just above.
    Py_SETREF(name, Attr(term, "name"));
    if (!name) break;
    // Step 3.
    if (!PyUnicode_Check(name)) {
      ExpectedType("unicode", name);
      break;
    }
    // Names shorter than three characters, names that do not start with ':' and names of kind
    // kArgKind carry no prefixes to pop. The term is returned as it stands, after any parentheses
    // were dropped.
    if (PyUnicode_GET_LENGTH(name) < 3 || PyUnicode_READ_CHAR(name, 0) != ':' ||
        PyUnicode_READ_CHAR(name, 1) == (Py_UCS4)(unsigned char)kArgKind) {
      result = NewRef(term);
      break;
    }
    // Step 4.
    loc = Attr(term, "loc");
    // The term's own loc and scope are the starting values; prefixes found below override them.
    if (!loc) break;
    scope = Attr(term, "scope_name");
    if (!scope) break;
    utf8 = tk::AsUtf8(name);
    if (!utf8) break;
    popped = PopLeadingPrefixes(utf8, 0);
    if (!popped) break;
    PyObject *plist = PyTuple_GET_ITEM(popped, 0);
    rest = NewRef(PyTuple_GET_ITEM(popped, 1));
    // Step 5.
    bool failed = false;
    if (plist != Py_None) {
      // Prefixes are applied from left to right, so a later one replaces what an earlier one set.
      // Reading p[1] is within bounds because PopLeadingPrefixes makes each chunk at least two
      // bytes long.
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(plist) && !failed; i++) {
        PyObject *pre = PyList_GET_ITEM(plist, i);
        const char *p = PyBytes_AS_STRING(pre);
        Py_ssize_t n = PyBytes_GET_SIZE(pre);
        char k = p[1];
        if (k == 'u') {
          PyObject *enc = PyBytes_FromStringAndSize(p + 2, n - 2);
          PyObject *dec = enc ? CallModuleAttr("DecodeUrl", enc, nullptr) : nullptr;
          Py_XDECREF(enc);
          PyObject *text = dec ? tk::AsStr(dec) : nullptr;
          Py_XDECREF(dec);
          PyObject *nl = text ? PyObject_CallMethod(gLocationModule, "CreateFromUrl", "O", text) : nullptr;
          Py_XDECREF(text);
          if (!nl) failed = true;
          else Py_SETREF(loc, nl);
        } else if (k == 's' || k == 'I') {
          PyObject *v = PyBytes_FromStringAndSize(p + 2, n - 2);
          if (!v) failed = true;
          else if (k == 's') Py_SETREF(scope, v);
          else Py_XSETREF(cond, v);
        } else {  // B, T
          PyObject *nl = CallMethod(loc_cache, k == 'B' ? "GetBuiltinLoc" : "GetTypingLoc");
          if (!nl) failed = true;
          else {
            // ":B" and ":T" set both values: the location from the cache and the module scope,
            // replacing any scope seen so far.
            Py_SETREF(loc, nl);
            Py_SETREF(scope, NewRef(kModuleScopeName));
          }
        }
      }
    }
    // A failure inside the `for` loop can only end that loop, so the flag carries it out to this
    // break.
    if (failed) break;
    // An ":I" prefix is not expected here and raises an assertion error while assertions are on.
    // With them off, its text is simply released and does not reach the result.
    if (cond && AssertOn()) {
      tvb::RaiseAssertion();
      break;
    }
    // Step 6.
    if (loc == Py_None) {
      // This applies only if neither the term nor a prefix supplied a location. A ":y" or ":Y"
      // name with "()." after the kind belongs to typing; the three characters are cut out by
      // resuming at offset 2 + 3 = 5, so ":y().Foo" becomes ":yFoo".
      if ((BytesStartsWith(rest, ":y") || BytesStartsWith(rest, ":Y")) && BytesStartsWith(rest, "().", kPrefixLen)) {
        PyObject *nl = CallMethod(loc_cache, "GetTypingLoc");
        if (!nl) break;
        Py_SETREF(loc, nl);
        const char *p = PyBytes_AS_STRING(rest);
        std::string s(p, 2);
        s.append(p + 5, (size_t)(PyBytes_GET_SIZE(rest) - 5));
        PyObject *nr = BytesOf(s);
        if (!nr) break;
        Py_SETREF(rest, nr);
        Py_SETREF(scope, NewRef(kModuleScopeName));
      } else if (BytesStartsWith(rest, ":t")) {
        PyObject *nl = CallMethod(loc_cache, "GetBuiltinLoc");
        if (!nl) break;
        Py_SETREF(loc, nl);
        Py_SETREF(scope, NewRef(kModuleScopeName));
      }
    }
    // Step 7.
    result = FullyScopedName(loc, scope, rest, 0);
  } while (false);
  Py_XDECREF(name);
  Py_XDECREF(dropped);
  Py_XDECREF(loc);
  Py_XDECREF(scope);
  Py_XDECREF(cond);
  Py_XDECREF(popped);
  Py_XDECREF(rest);
  Py_XDECREF(utf8);
  // Where `result` is the term itself, it holds a reference of its own, so this release does not
  // affect it.
  Py_DECREF(term);
  Py_DECREF(loc_cache);
  return result;
}

}  // namespace

// The last entry, all null and zero, ends the table, so new methods must be added above it.
PyMethodDef kPrefixMethods[] = {
    {"EncodeUrl", NF_FASTCALL(PyEncodeUrl), nullptr},
    {"DecodeUrl", NF_FASTCALL(PyDecodeUrl), nullptr},
    {"EncodeStringLiteral", NF_FASTCALL(PyEncodeStringLiteral), nullptr},
    {"DecodeStringLiteral", NF_FASTCALL(PyDecodeStringLiteral), nullptr},
    {"PopLeadingPrefixes", NF_FASTCALL(PyPopLeadingPrefixes), nullptr},
    {"PrefixWithLocationAndScope", NF_FASTCALL(PyPrefixWithLocationAndScope), nullptr},
    {"BuildInfoBytesForInfoList", NF_FASTCALL(PyBuildInfoBytesForInfoList), nullptr},
    {"UnwrapTermAndPopPrefixes", NF_FASTCALL(PyUnwrapTermAndPopPrefixes), nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace namefacts
