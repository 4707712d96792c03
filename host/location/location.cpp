// vornbase._location: the location types of vornbase.location.
//
// A location names a resource by its url (an exact str). Locations compare,
// order and hash by their url; the hash is the url's, computed once when the
// location is made, so locations are cheap dictionary keys. They hold nothing
// but the url (and, for files inside containers, a number: the time their
// tree branch was inspected), so they can never be part of a reference cycle
// and the cyclic garbage collector never tracks them.
//
// `CreateFromUrl` hands out the live location of a url when there is one:
// the module keeps url -> weak reference, and a location removes its own
// entry when it goes away.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

namespace vornloc {
namespace {

const char kFileScheme[] = "file:";
const char kContainerScheme[] = "container:";

// All location types share this layout. tp_alloc fills it with zeros, so Loc_dealloc can be run on
// a location that NewLoc has only partly set up.
struct Loc {
  PyObject_HEAD
  PyObject *fUrl;         // exact str, never empty; NULL only before construction ends
  Py_hash_t hash;
  // Head of the interpreter's list of weak references to this object, found through
  // tp_weaklistoffset; NULL while there are none.
  PyObject *weakreflist;
};

// Loc has to stay the first member: AsLoc casts container locations too, and the inherited slots
// read the url and hash at Loc's offsets.
struct ContainerLoc {
  Loc base;
  // NewLoc sets it to int 0 and the setter refuses deletion, so the getter can take a reference
  // without a NULL check.
  PyObject *fInspectTime;  // int or float
};

extern PyTypeObject ResourceType;
extern PyTypeObject LocalFileType;
extern PyTypeObject ContainerType;

// The values are weak so that an entry doesn't keep its location alive. Only CreateFromUrl adds
// entries; calling a type directly doesn't. Prepare creates the dict last, so non-NULL also means
// that setup is complete.
PyObject *gByUrl = nullptr;        // url -> weak reference to the live location
PyObject *gCreateFromUrl = nullptr;  // the module's CreateFromUrl function
PyObject *gOsPathExists = nullptr;   // os.path.exists, loaded on first use

inline Loc *AsLoc(PyObject *o) { return reinterpret_cast<Loc *>(o); }
inline bool IsLocation(PyObject *o) { return PyObject_TypeCheck(o, &ResourceType); }

// The url of a constructor or CreateFromUrl argument as an exact str (new
// reference): UTF-8 bytes are decoded; anything else but str raises TypeError.
PyObject *UrlArg(PyObject *url) {
  // A null error handler means strict decoding, so bytes that are not valid UTF-8 raise
  // UnicodeDecodeError rather than being replaced.
  if (PyBytes_Check(url)) return PyUnicode_DecodeUTF8(PyBytes_AS_STRING(url), PyBytes_GET_SIZE(url), nullptr);
  if (PyUnicode_CheckExact(url)) {
    Py_INCREF(url);
    return url;
  }
  // An instance of a str subclass may carry attributes or its own __hash__ and __eq__, so its text
  // is copied into a plain str.
  if (PyUnicode_Check(url)) return _PyUnicode_Copy(url);
  PyErr_Format(PyExc_TypeError, "Expected str, got %s", _PyType_Name(Py_TYPE(url)));
  return nullptr;
}

// Makes a location of `type` for an exact str url (stolen reference).
PyObject *NewLoc(PyTypeObject *type, PyObject *url) {
  if (PyUnicode_GET_LENGTH(url) == 0) {
    Py_DECREF(url);
    PyErr_SetString(PyExc_ValueError, "A location needs a non-empty url");
    return nullptr;
  }
  Py_hash_t h = PyObject_Hash(url);
  // -1 is how PyObject_Hash reports an error; it is never a valid hash.
  if (h == -1) {
    Py_DECREF(url);
    return nullptr;
  }
  PyObject *self = type->tp_alloc(type, 0);
  if (!self) {
    Py_DECREF(url);
    return nullptr;
  }
  // From here the location owns the url, so a later failure needs to drop only self and
  // Loc_dealloc releases the url.
  AsLoc(self)->fUrl = url;
  AsLoc(self)->hash = h;
  // The subtype test also covers classes derived from CContainerFileLocation in Python, which have
  // the same extra field to fill.
  if (PyType_IsSubtype(type, &ContainerType)) {
    ContainerLoc *c = reinterpret_cast<ContainerLoc *>(self);
    c->fInspectTime = PyLong_FromLong(0);
    if (!c->fInspectTime) {
      Py_DECREF(self);
      return nullptr;
    }
  }
  return self;
}

// Constructing a type directly neither looks at the url's scheme nor consults gByUrl: each call
// gives a new object of the requested type, even if a live location has the same url.
PyObject *Loc_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  static const char *kwlist[] = {"url", nullptr};
  PyObject *url;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:__init__", const_cast<char **>(kwlist), &url)) return nullptr;
  PyObject *text = UrlArg(url);
  return text ? NewLoc(type, text) : nullptr;
}

// The url is fixed when the location is made (its hash depends on it); the
// constructor's argument was checked there already.
int Loc_init(PyObject *, PyObject *, PyObject *) { return 0; }

void Loc_dealloc(PyObject *self) {
  Loc *loc = AsLoc(self);
  // A registered location has at least the registry's weak reference, so an empty list means that
  // no lookup is needed.
  if (loc->weakreflist) {
    // Drop the registry's entry when it names this location.
    if (loc->fUrl && gByUrl) {
      PyObject *et, *ev, *tb;
      // Deallocation can happen while an exception is being raised. It is set aside so that the
      // PyErr_Occurred test below sees only errors of this lookup, and put back afterwards.
      PyErr_Fetch(&et, &ev, &tb);
      PyObject *ref = PyDict_GetItemWithError(gByUrl, loc->fUrl);
      if (ref && PyWeakref_GET_OBJECT(ref) == self) {
        if (PyDict_DelItem(gByUrl, loc->fUrl) < 0) PyErr_WriteUnraisable(nullptr);
      } else if (!ref && PyErr_Occurred()) {
        PyErr_WriteUnraisable(nullptr);
      }
      PyErr_Restore(et, ev, tb);
    }
    PyObject_ClearWeakRefs(self);
  }
  Py_CLEAR(loc->fUrl);
  if (PyType_IsSubtype(Py_TYPE(self), &ContainerType)) Py_CLEAR(reinterpret_cast<ContainerLoc *>(self)->fInspectTime);
  // A subclass made in Python releases its type in its own deallocator.
  Py_TYPE(self)->tp_free(self);
}

// This equals the hash of the plain url str, but a location and a str don't compare equal, so both
// can be keys in one dict.
Py_hash_t Loc_hash(PyObject *self) { return AsLoc(self)->hash; }

// The type plays no part: a CResourceLocation and a CLocalFileLocation with the same url are
// equal. Other operands get NotImplemented, which lets Python try the other side.
PyObject *Loc_richcompare(PyObject *a, PyObject *b, int op) {
  if (!IsLocation(a) || !IsLocation(b)) Py_RETURN_NOTIMPLEMENTED;
  if (op == Py_EQ || op == Py_NE) {
    bool eq = a == b;
    // Different hashes prove that the urls differ, so most unequal pairs never reach the text
    // comparison.
    if (!eq && AsLoc(a)->hash == AsLoc(b)->hash) {
      int r = PyUnicode_Compare(AsLoc(a)->fUrl, AsLoc(b)->fUrl);
      // PyUnicode_Compare returns -1 both for "less than" and for an error, so only the error
      // indicator tells them apart.
      if (r == -1 && PyErr_Occurred()) return nullptr;
      eq = r == 0;
    }
    return PyBool_FromLong(eq == (op == Py_EQ));
  }
  return PyObject_RichCompare(AsLoc(a)->fUrl, AsLoc(b)->fUrl, op);
}

// The short type name and the quoted url, for example CLocalFileLocation('file:/a').
PyObject *Loc_repr(PyObject *self) {
  PyObject *name = PyType_GetName(Py_TYPE(self));
  if (!name) return nullptr;
  PyObject *r = PyUnicode_FromFormat("%U(%R)", name, AsLoc(self)->fUrl);
  Py_DECREF(name);
  return r;
}

PyObject *Loc_str(PyObject *self) {
  Py_INCREF(AsLoc(self)->fUrl);
  return AsLoc(self)->fUrl;
}

// Unpickling calls CreateFromUrl(url), so it yields the live location if there is one and
// otherwise picks the type by prefix. fInspectTime is not pickled: a newly made container location
// starts again at 0.
PyObject *Loc_reduce(PyObject *self, PyObject *) {
  return Py_BuildValue("O(O)", gCreateFromUrl, AsLoc(self)->fUrl);
}

// url.partition(':') as (head, found)
PyObject *Scheme(PyObject *url) {
  Py_ssize_t at = PyUnicode_FindChar(url, ':', 0, PyUnicode_GET_LENGTH(url), 1);
  if (at == -2) return nullptr;
  if (at < 0) return PyUnicode_New(0, 0);
  return PyUnicode_Substring(url, 0, at);
}

PyObject *Loc_get_scheme(PyObject *self, void *) { return Scheme(AsLoc(self)->fUrl); }

// Answers without looking anything up. CLocalFileLocation overrides it; CContainerFileLocation
// inherits it.
PyObject *Loc_DoesResourceExist(PyObject *, PyObject *) { Py_RETURN_FALSE; }

PyObject *gNeedsAsyncName = nullptr;  // "fNeedsAsyncInspect"
PyObject *gInspectTimeName = nullptr;  // "fInspectTime"

// Both values are read as ordinary attributes, so class attributes set by Prepare and overrides in
// Python subclasses count. A container location with fInspectTime 0 is not ready; with 12.5 it is.
PyObject *Loc_IsReady(PyObject *self, PyObject *) {
  PyObject *needs;
  // A missing attribute is not an error here: the call returns 0 and leaves needs NULL, which is
  // taken as "no inspection needed".
  if (_PyObject_LookupAttr(self, gNeedsAsyncName, &needs) < 0) return nullptr;
  int wanted = needs ? PyObject_IsTrue(needs) : 0;
  Py_XDECREF(needs);
  if (wanted <= 0) return wanted < 0 ? nullptr : Py_NewRef(Py_True);
  PyObject *when;
  if (_PyObject_LookupAttr(self, gInspectTimeName, &when) < 0) return nullptr;
  int done = when ? PyObject_IsTrue(when) : 0;
  Py_XDECREF(when);
  return done < 0 ? nullptr : PyBool_FromLong(done);
}

// With as_dir, "file:/a/b" gives "file:/a/" and "file:/a" gives "file:/"; without it they give
// "file:/a" and "file:". A url with no slash before its leaf falls back to its scheme, or to "."
// if it has none: "foo" gives "./" or ".".
PyObject *Loc_GetParentDir(PyObject *self, PyObject *args, PyObject *kwds) {
  static const char *kwlist[] = {"as_dir", nullptr};
  PyObject *as_dir_obj = Py_True;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O:GetParentDir", const_cast<char **>(kwlist), &as_dir_obj))
    return nullptr;
  int as_dir = PyObject_IsTrue(as_dir_obj);
  if (as_dir < 0) return nullptr;
  PyObject *url = AsLoc(self)->fUrl;
  // head, sep, _leaf = url.rstrip('/').rpartition('/')
  Py_ssize_t n = PyUnicode_GET_LENGTH(url);
  while (n > 0 && PyUnicode_READ_CHAR(url, n - 1) == '/') n--;
  // The search stops at n, so trailing slashes don't count as the separator: for "/a/b/" n is 4
  // and the slash found is at 2, giving "/a".
  Py_ssize_t at = n > 0 ? PyUnicode_FindChar(url, '/', 0, n, -1) : -1;
  if (at == -2) return nullptr;
  PyObject *parent;
  if (at < 0) {
    PyObject *scheme = Scheme(url);
    if (!scheme) return nullptr;
    PyObject *head = PyUnicode_GET_LENGTH(scheme) ? PyUnicode_FromFormat("%U:", scheme) : PyUnicode_FromString(".");
    Py_DECREF(scheme);
    if (!head) return nullptr;
    // Both branches yield a reference of their own, so head can be released right after.
    parent = as_dir ? PyUnicode_FromFormat("%U/", head) : (Py_INCREF(head), head);
    Py_DECREF(head);
  } else {
    // For "/a" the slash is at 0 and head is empty. Since an empty url is refused by NewLoc, the
    // branch without as_dir then uses "/".
    PyObject *head = PyUnicode_Substring(url, 0, at);
    if (!head) return nullptr;
    if (as_dir)
      parent = PyUnicode_FromFormat("%U/", head);
    else if (at == 0)
      parent = PyUnicode_FromString("/");
    else
      parent = (Py_INCREF(head), head);
    Py_DECREF(head);
  }
  if (!parent) return nullptr;
  // Going through CreateFromUrl picks the parent's type from its own url and reuses a live parent
  // location.
  PyObject *r = PyObject_CallOneArg(gCreateFromUrl, parent);
  Py_DECREF(parent);
  return r;
}

PyMethodDef Loc_methods[] = {
    {"__reduce__", Loc_reduce, METH_NOARGS, nullptr},
    {"DoesResourceExist", Loc_DoesResourceExist, METH_NOARGS,
     "Whether the resource can be found; unknown schemes answer False."},
    {"IsReady", Loc_IsReady, METH_NOARGS,
     "Whether the location's information is available: always, unless it must be inspected asynchronously "
     "and has not been yet."},
    {"GetParentDir", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Loc_GetParentDir)),
     METH_VARARGS | METH_KEYWORDS,
     "The location of the directory that holds the resource; its url ends with '/' when `as_dir` is true."},
    {nullptr}};

PyMemberDef Loc_members[] = {{"fUrl", T_OBJECT, offsetof(Loc, fUrl), READONLY, "The url (str)."},
                             {nullptr}};

PyGetSetDef Loc_getset[] = {
    {"fScheme", Loc_get_scheme, nullptr, "The url's scheme without its ':' ('' when it has none).", nullptr},
    {nullptr}};

PyTypeObject ResourceType = {PyVarObject_HEAD_INIT(nullptr, 0) "vornbase.location.CResourceLocation",
                             sizeof(Loc)};

// ---------------------------------------------------------------------------
// CLocalFileLocation

PyObject *Local_get_pathname(PyObject *self, void *) {
  PyObject *url = AsLoc(self)->fUrl;
  return PyUnicode_Substring(url, sizeof(kFileScheme) - 1, PyUnicode_GET_LENGTH(url));
}

PyObject *Local_DoesResourceExist(PyObject *self, PyObject *) {
  // The function is looked up once and kept for the life of the process, so a later replacement of
  // os.path.exists isn't noticed. A failed load leaves the pointer NULL and the next call tries
  // again.
  if (!gOsPathExists) {
    PyObject *osp = PyImport_ImportModule("os.path");
    gOsPathExists = osp ? PyObject_GetAttrString(osp, "exists") : nullptr;
    Py_XDECREF(osp);
    if (!gOsPathExists) return nullptr;
  }
  PyObject *path = Local_get_pathname(self, nullptr);
  if (!path) return nullptr;
  PyObject *r = PyObject_CallOneArg(gOsPathExists, path);
  Py_DECREF(path);
  return r;
}

PyMethodDef Local_methods[] = {{"DoesResourceExist", Local_DoesResourceExist, METH_NOARGS,
                                "Whether the file exists."},
                               {nullptr}};

PyGetSetDef Local_getset[] = {{"fPathname", Local_get_pathname, nullptr, "The file's path name.", nullptr},
                              {nullptr}};

PyTypeObject LocalFileType = {PyVarObject_HEAD_INIT(nullptr, 0) "vornbase.location.CLocalFileLocation",
                              sizeof(Loc)};

// ---------------------------------------------------------------------------
// CContainerFileLocation

PyObject *Container_get_inspect_time(PyObject *self, void *) {
  return Py_NewRef(reinterpret_cast<ContainerLoc *>(self)->fInspectTime);
}

// Only numbers: a location holds nothing that could lead back to it.
int Container_set_inspect_time(PyObject *self, PyObject *value, void *) {
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, "fInspectTime cannot be deleted");
    return -1;
  }
  // The exact checks keep out subclass instances, which could carry attributes. bool needs its own
  // test because it is a subclass of int.
  if (!PyLong_CheckExact(value) && !PyFloat_CheckExact(value) && !PyBool_Check(value)) {
    PyErr_Format(PyExc_TypeError, "fInspectTime must be an int or a float, not %s", _PyType_Name(Py_TYPE(value)));
    return -1;
  }
  Py_INCREF(value);
  // Py_SETREF stores the new value before it releases the old one, so the field never points to a
  // released object.
  Py_SETREF(reinterpret_cast<ContainerLoc *>(self)->fInspectTime, value);
  return 0;
}

// This descriptor hides the class attribute fInspectTime that Prepare puts on the base type, so
// container locations have a writable value while the other types show a constant 0.
PyGetSetDef Container_getset[] = {
    {"fInspectTime", Container_get_inspect_time, Container_set_inspect_time,
     "When the host inspected the file's tree branch; 0 until it has.", nullptr},
    {nullptr}};

PyTypeObject ContainerType = {PyVarObject_HEAD_INIT(nullptr, 0) "vornbase.location.CContainerFileLocation",
                              sizeof(ContainerLoc)};

// ---------------------------------------------------------------------------
// Module

bool HasPrefix(PyObject *url, const char *prefix, Py_ssize_t n) {
  if (PyUnicode_GET_LENGTH(url) < n) return false;
  for (Py_ssize_t i = 0; i < n; i++)
    if (PyUnicode_READ_CHAR(url, i) != static_cast<Py_UCS4>(static_cast<unsigned char>(prefix[i]))) return false;
  return true;
}

PyObject *CreateFromUrl(PyObject *, PyObject *arg) {
  PyObject *url = UrlArg(arg);
  if (!url) return nullptr;
  // The dict returns a borrowed reference, and so does PyWeakref_GET_OBJECT below; Py_NewRef turns
  // the location into one the caller owns.
  PyObject *ref = PyDict_GetItemWithError(gByUrl, url);
  if (ref) {
    PyObject *live = PyWeakref_GET_OBJECT(ref);
    // An entry whose location is gone fails this test; a new location is then made and
    // PyDict_SetItem overwrites the old weak reference.
    if (live != Py_None && Py_REFCNT(live) > 0) {
      Py_DECREF(url);
      return Py_NewRef(live);
    }
  } else if (PyErr_Occurred()) {
    Py_DECREF(url);
    return nullptr;
  }
  PyTypeObject *type = &ResourceType;
  if (HasPrefix(url, kFileScheme, sizeof(kFileScheme) - 1))
    type = &LocalFileType;
  else if (HasPrefix(url, kContainerScheme, sizeof(kContainerScheme) - 1))
    type = &ContainerType;
  // NewLoc takes one reference to the url, and the dict insertion below still needs another.
  Py_INCREF(url);
  PyObject *loc = NewLoc(type, url);
  if (!loc) {
    Py_DECREF(url);
    return nullptr;
  }
  PyObject *wr = PyWeakref_NewRef(loc, nullptr);
  int rc = wr ? PyDict_SetItem(gByUrl, url, wr) : -1;
  Py_XDECREF(wr);
  Py_DECREF(url);
  // A location that could not be registered is not handed out, since a second call with its url
  // would then make a different object.
  if (rc < 0) Py_CLEAR(loc);
  return loc;
}

PyMethodDef kCreateFromUrlDef = {
    "CreateFromUrl", CreateFromUrl, METH_O,
    "CreateFromUrl(url)\n--\n\nThe location of a url (str or UTF-8 bytes).\n\n"
    "'file:' urls make a CLocalFileLocation, 'container:' urls a CContainerFileLocation, others a "
    "CResourceLocation; the url is kept exactly as given, so `CreateFromUrl(u).fUrl == u`. The live location "
    "of the url is handed out when there is one."};

// Dead entries are skipped, so the result can be smaller than the dict. Locations made by calling
// a type directly are not counted.
PyObject *LiveCount(PyObject *, PyObject *) {
  Py_ssize_t n = 0, pos = 0;
  PyObject *key, *ref;
  while (PyDict_Next(gByUrl, &pos, &key, &ref))
    if (PyWeakref_GET_OBJECT(ref) != Py_None) n++;
  return PyLong_FromSsize_t(n);
}

PyMethodDef module_methods[] = {
    {"_LiveCount", LiveCount, METH_NOARGS, "Number of live locations made by CreateFromUrl."},
    {nullptr}};

// Has to run before PyType_Ready, which copies the slots left unset here from tp_base; the two
// derived types get their constructor, deallocator, hash and comparison that way.
// Py_TPFLAGS_HAVE_GC is left out, so instances of these types are not tracked by the collector.
void InitTypes() {
  ResourceType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
  ResourceType.tp_new = Loc_new;
  ResourceType.tp_init = Loc_init;
  ResourceType.tp_dealloc = Loc_dealloc;
  ResourceType.tp_hash = Loc_hash;
  ResourceType.tp_richcompare = Loc_richcompare;
  ResourceType.tp_repr = Loc_repr;
  ResourceType.tp_str = Loc_str;
  ResourceType.tp_weaklistoffset = offsetof(Loc, weakreflist);
  ResourceType.tp_methods = Loc_methods;
  ResourceType.tp_members = Loc_members;
  ResourceType.tp_getset = Loc_getset;
  ResourceType.tp_doc = "CResourceLocation(url)\n--\n\nA resource named by a url.";

  LocalFileType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
  LocalFileType.tp_base = &ResourceType;
  LocalFileType.tp_methods = Local_methods;
  LocalFileType.tp_getset = Local_getset;
  LocalFileType.tp_doc = "CLocalFileLocation(url)\n--\n\nA file of the local file system ('file:' url).";

  ContainerType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
  ContainerType.tp_base = &ResourceType;
  ContainerType.tp_getset = Container_getset;
  ContainerType.tp_doc =
      "CContainerFileLocation(url)\n--\n\nA file inside a container ('container:' url). The host inspects its "
      "tree branch asynchronously before its contents can be read; `fInspectTime` is 0 until that has happened.";
}

// Takes over the reference to value, even on failure, and accepts NULL as a failed creation, so
// callers can pass a constructor call directly. The type must be ready, because tp_dict is filled
// by PyType_Ready.
int SetClassAttr(PyTypeObject *type, const char *name, PyObject *value) {
  int rc = value ? PyDict_SetItemString(type->tp_dict, name, value) : -1;
  Py_XDECREF(value);
  // Writing to tp_dict directly bypasses the type's attribute cache, which must be told to forget
  // earlier lookups.
  PyType_Modified(type);
  return rc;
}

int Prepare();

int Exec(PyObject *m) {
  // Runs for each module object that is created, but setup happens only until it has succeeded
  // once; later modules receive the same types and function.
  if (!gByUrl && Prepare() < 0) return -1;
  // PyModule_AddObjectRef takes its own reference, so the globals keep theirs.
  if (PyModule_AddObjectRef(m, "CResourceLocation", reinterpret_cast<PyObject *>(&ResourceType)) < 0 ||
      PyModule_AddObjectRef(m, "CLocalFileLocation", reinterpret_cast<PyObject *>(&LocalFileType)) < 0 ||
      PyModule_AddObjectRef(m, "CContainerFileLocation", reinterpret_cast<PyObject *>(&ContainerType)) < 0 ||
      PyModule_AddObjectRef(m, "CreateFromUrl", gCreateFromUrl) < 0)
    return -1;
  return 0;
}

// The types and the registry exist once per process, however often the
// module is loaded.
int Prepare() {
  InitTypes();
  if (PyType_Ready(&ResourceType) < 0 || PyType_Ready(&LocalFileType) < 0 || PyType_Ready(&ContainerType) < 0)
    return -1;
  // Locations of plain urls and local files are always inspected. Every
  // location answers fNeedsAsyncInspect, so that asking never raises.
  if (SetClassAttr(&ResourceType, "fInspectTime", PyLong_FromLong(0)) < 0 ||
      SetClassAttr(&ResourceType, "fNeedsAsyncInspect", Py_NewRef(Py_False)) < 0 ||
      SetClassAttr(&ContainerType, "fNeedsAsyncInspect", Py_NewRef(Py_True)) < 0)
    return -1;
  gNeedsAsyncName = PyUnicode_InternFromString("fNeedsAsyncInspect");
  gInspectTimeName = PyUnicode_InternFromString("fInspectTime");
  // Pickles name the function by its place in vornbase.location, which
  // re-exports it.
  PyObject *modname = PyUnicode_FromString("vornbase.location");
  // The function is made here rather than listed in module_methods so that its __module__ can be
  // set, and so that all loads share one object, as pickle requires the object it finds by name to
  // be the very one being pickled.
  gCreateFromUrl = modname ? PyCFunction_NewEx(&kCreateFromUrlDef, nullptr, modname) : nullptr;
  Py_XDECREF(modname);
  if (!gNeedsAsyncName || !gInspectTimeName || !gCreateFromUrl) return -1;
  // Created last: if any earlier step fails, gByUrl stays NULL and the next import runs Prepare
  // again.
  gByUrl = PyDict_New();
  return gByUrl ? 0 : -1;
}

PyModuleDef_Slot module_slots[] = {{Py_mod_exec, reinterpret_cast<void *>(Exec)}, {0, nullptr}};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "vornbase._location", "The location types of vornbase.location.", 0,
    module_methods, module_slots,
};

}  // namespace
}  // namespace vornloc

// Returns only the definition; the import system creates the module from it and then calls Exec
// through the Py_mod_exec slot.
PyMODINIT_FUNC PyInit__location(void) { return PyModuleDef_Init(&vornloc::module_def); }
