// Native checks of the layout tables, the chained hash table and the file
// operations of the debugger support layer.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cu_hash.h"
#include "fileops.h"
#include "layout_ref.h"
#include "xpy_c_api.h"

// Compares the field-offset tables with offsets taken from real Python headers, then exercises the
// hash table and the file operations. The list in layout_refs.inc is included twice: here
// LAYOUT_REF turns each entry into a declaration, in main into a call of check_against_headers.
// The layout tests share global_XPy_C_API_Data, so a version has to be set and
// XPy_FillLayoutOffsets run before the offsets are read. A failed check is printed and counted but
// does not stop the test, and main turns the count into the exit status.
#define LAYOUT_REF(fn) extern "C" void fn(LayoutRef *);
#include "layout_refs.inc"
#undef LAYOUT_REF

// Changed only by CHECK_EQ and read at the end of main.
static int g_failed = 0, g_passed = 0;

// Both operands are evaluated once and compared as long long, so an offset of -1 compares as
// signed whatever its type. The do/while form makes the macro one statement, which lets it follow
// an if without braces. Nothing returns on failure, so a test must itself guard a pointer it uses
// afterwards.
#define CHECK_EQ(what, got, want)                                                                     \
  do {                                                                                                \
    long long g_ = (long long)(got), w_ = (long long)(want);                                         \
    if (g_ != w_) {                                                                                   \
      printf("FAIL %s:%d %s: got %lld, want %lld\n", __FILE__, __LINE__, what, g_, w_);              \
      g_failed++;                                                                                     \
    } else {                                                                                          \
      g_passed++;                                                                                     \
    }                                                                                                 \
  } while (0)
#define CHECK(what, cond) CHECK_EQ(what, (cond) ? 1 : 0, 1)

// Sets the inputs of the layout calculation only; the derived offsets keep their old values until
// XPy_FillLayoutOffsets runs. The reference count sits 8 bytes before the type pointer: the
// default 8 puts it at 0, while 24 leaves 16 bytes for two pointers in front of it.
static void set_version(int major, int minor, int64_t type_offset = 8) {
  XPy_C_API_Data &d = global_XPy_C_API_Data;
  d.version_major = major;
  d.version_minor = minor;
  d.ob_refcnt_offset = type_offset - 8;
  d.ob_type_offset = type_offset;
}

// ---- layouts ------------------------------------------------------------------

static void check_against_headers(const char *label, void (*fn)(LayoutRef *)) {
  LayoutRef r;
  memset(&r, 0xff, sizeof r);  // -1 everywhere: a field the version lacks
  fn(&r);
  set_version((int)r.major, (int)r.minor);
  XPy_C_API_Data &d = global_XPy_C_API_Data;
  fprintf(stderr, "-- %s (%lld.%lld)\n", label, r.major, r.minor);
  // Has to follow set_version and precede the checks, or they would compare the offsets of the
  // version tested before.
  XPy_FillLayoutOffsets(&d);
  char what[128];
// Puts the label in front of the field name, so that a FAIL line tells which interpreter
// disagrees.
#define FIELD(name, ours, ref)                         \
  do {                                                 \
    snprintf(what, sizeof what, "%s %s", label, name); \
    CHECK_EQ(what, ours, ref);                         \
  } while (0)
  // Looked up in the table instead of read from d, because set_version wrote the header offsets in
  // d by hand and comparing those would prove nothing about the table.
  FIELD("ob_refcnt", FindFieldOffsetMissingOk("ob_refcnt", xpy_layouts::kObjectHeader), r.ob_refcnt);
  FIELD("ob_type", FindFieldOffsetMissingOk("ob_type", xpy_layouts::kObjectHeader), r.ob_type);
  FIELD("f_back", d.frame_f_back_offset, r.f_back);
  FIELD("f_code", d.frame_f_code_offset, r.f_code);
  FIELD("f_builtins", d.frame_f_builtins_offset, r.f_builtins);
  FIELD("f_globals", d.frame_f_globals_offset, r.f_globals);
  FIELD("f_locals", d.frame_f_locals_offset, r.f_locals);
  FIELD("f_trace", d.frame_f_trace_offset, r.f_trace);
  FIELD("f_lineno", d.frame_f_lineno_offset, r.f_lineno);
  FIELD("f_iblock", d.frame_f_iblock_offset, r.f_iblock);
  FIELD("f_stacktop", d.frame_f_stacktop_offset, r.f_stacktop);
  FIELD("f_state", d.frame_f_state_offset, r.f_state);
  FIELD("tstate next", d.tstate_next_offset, r.ts_next);
  FIELD("tstate interp", d.tstate_interp_offset, r.ts_interp);
  FIELD("tstate tracing", d.tstate_tracing_offset, r.ts_tracing);
  FIELD("tstate c_tracefunc", d.tstate_c_tracefunc_offset, r.ts_c_tracefunc);
  FIELD("tstate c_traceobj", d.tstate_c_traceobj_offset, r.ts_c_traceobj);
  FIELD("tstate thread_id", d.tstate_thread_id_offset, r.ts_thread_id);
  FIELD("tstate use_tracing", d.tstate_use_tracing_offset, r.ts_use_tracing);
  FIELD("tstate frame", d.tstate_frame_offset, r.ts_frame);
  // One offset serves two fields: cframe on 3.11 and 3.12, current_frame from 3.13. Below 3.11 the
  // reference stays -1.
  FIELD("tstate cframe/current_frame", d.tstate_cframe_offset, r.ts_cframe);
  FIELD("cframe current_frame", d.cframe_current_frame_offset, r.cf_current_frame);
  // Each of these versions has its own cframe table, so the lookup names the table directly. Other
  // versions are skipped.
  if (r.major == 3 && r.minor == 10) FIELD("cframe previous", FindFieldOffsetMissingOk("previous", xpy_layouts::kCframe310), r.cf_previous);
  if (r.major == 3 && r.minor == 11) FIELD("cframe previous", FindFieldOffsetMissingOk("previous", xpy_layouts::kCframe311), r.cf_previous);
  if (r.major == 3 && r.minor == 12) FIELD("cframe previous", FindFieldOffsetMissingOk("previous", xpy_layouts::kCframe312), r.cf_previous);
  FIELD("interp eval_frame", d.interp_eval_frame_offset, r.interp_eval_frame);
  // Here -1 means that the reference was built without the core frame header, not that the field
  // is missing, so there is nothing to compare.
  if (r.fo_f_trace != -1) FIELD("frame object f_trace", d.frame_object_f_trace_offset, r.fo_f_trace);
  if (r.major >= 3) {
    FIELD("m_name", FindFieldOffsetMissingOk("m_name", xpy_layouts::kModuleDef), r.md_name);
    FIELD("m_methods", FindFieldOffsetMissingOk("m_methods", xpy_layouts::kModuleDef), r.md_methods);
    FIELD("m_slots", FindFieldOffsetMissingOk("m_slots", xpy_layouts::kModuleDef), r.md_slots);
    FIELD("m_free", FindFieldOffsetMissingOk("m_free", xpy_layouts::kModuleDef), r.md_free);
    // A null name matches no field and makes the walk return the size of the whole table.
    FIELD("module def size", FindFieldOffsetMissingOk(nullptr, xpy_layouts::kModuleDef), r.md_size);
  }
#undef FIELD
}

static void test_layout_rules() {
  XPy_C_API_Data &d = global_XPy_C_API_Data;
  // Reference-tracing builds: two more pointers in front of every object.
  set_version(3, 9, 24);
  XPy_FillLayoutOffsets(&d);
  // The type pointer at 24 ends at 32 and the 8-byte ob_size ends at 40, where the first frame
  // field starts. With a plain header the same sum is 8 + 16 = 24.
  CHECK_EQ("trace-refs f_back", d.frame_f_back_offset, 24 + 16);
  // A thread state is not an object, so the wider header must not move it: one pointer comes
  // first, then next at 8.
  CHECK_EQ("trace-refs thread state (no header)", d.tstate_next_offset, 8);
  // With a plain header m_name is at 40: 16 bytes of object header and three 8-byte members. The
  // two extra pointers move it to 56.
  CHECK_EQ("trace-refs m_name", FindFieldOffsetMissingOk("m_name", xpy_layouts::kModuleDef), 40 + 16);
  // A header marker without a known header size ends the walk.
  set_version(3, 9, 0);
  CHECK_EQ("marker without header", FindFieldOffsetMissingOk("f_back", xpy_layouts::kFrame37), -1);
  set_version(3, 9, 8);
  // Alignment, totals and unknown names.
  static const XPyFieldEntry t[] = {{"a", 1}, {"b", 8}, {"c", 4}, {"d", 1}, {nullptr, 0}};
  // Each field is aligned to its own size: a takes byte 0, b moves from 1 up to 8 and ends at 16,
  // c takes 16 to 20, and d lands at 20.
  CHECK_EQ("after 1-byte field", FindFieldOffsetMissingOk("b", t), 8);
  CHECK_EQ("4-byte field", FindFieldOffsetMissingOk("c", t), 16);
  CHECK_EQ("1-byte field", FindFieldOffsetMissingOk("d", t), 20);
  // The total is the end of the last field, 20 + 1, without the tail padding that would make
  // sizeof 24.
  CHECK_EQ("total", FindFieldOffsetMissingOk(nullptr, t), 21);
  CHECK_EQ("unknown", FindFieldOffsetMissingOk("zz", t), -1);
  static const XPyFieldEntry empty[] = {{nullptr, 0}};
  CHECK_EQ("empty table name", FindFieldOffsetMissingOk("a", empty), -1);
  // Zero is a valid total, which is why a failed lookup has to answer -1 and not 0.
  CHECK_EQ("empty table total", FindFieldOffsetMissingOk(nullptr, empty), 0);
  // Run-time configuration sizes.
  set_version(3, 7);
  XPy_FillLayoutOffsets(&d);
  // 220 is not a multiple of 8: like the 21 above, it is the end of the last field without tail
  // padding.
  CHECK_EQ("3.7 core config size", FindFieldOffsetMissingOk(nullptr, xpy_layouts::kCoreConfig37), 220);
  CHECK_EQ("3.7 main config size", FindFieldOffsetMissingOk(nullptr, xpy_layouts::kMainConfig37), 80);
  // Expected values are written out here, so these checks work without that interpreter's headers.
  CHECK_EQ("3.7 eval_frame", d.interp_eval_frame_offset, 464);
  set_version(3, 8);
  XPy_FillLayoutOffsets(&d);
  CHECK_EQ("3.8 config size", FindFieldOffsetMissingOk(nullptr, xpy_layouts::kConfig38), 360);
  CHECK_EQ("3.8 eval_frame", d.interp_eval_frame_offset, 568);
  set_version(3, 13);
  XPy_FillLayoutOffsets(&d);
  // The previous fill was for 3.8, which has this field, so -1 also shows that a new fill
  // overwrites values left from another version.
  CHECK_EQ("3.13 has no frame layout", d.frame_f_code_offset, -1);
  CHECK_EQ("3.13 current_frame", d.tstate_cframe_offset, 72);
  CHECK_EQ("3.13 no tstate frame", d.tstate_frame_offset, -1);
  set_version(3, 10);
  XPy_FillLayoutOffsets(&d);
  // On 3.10 the running frame still hangs off the thread state, so the cframe table has no such
  // field to find.
  CHECK_EQ("3.10 cframe has no current frame", d.cframe_current_frame_offset, -1);
  CHECK_EQ("3.10 f_state", d.frame_f_state_offset, 108);
}

// ---- hash table ----------------------------------------------------------------

static void test_hash_growth() {
  CU_HashTable t;
  CU_InitHashTable(&t, CU_STRING_KEYS);
  CHECK_EQ("new table buckets", t.numBuckets, 4);
  char key[32];
  int is_new;
  // The table grows when the count reaches three times the number of buckets: 4 * 3 = 12, so 11
  // entries are the most that fit.
  for (int i = 0; i < 11; ++i) {
    snprintf(key, sizeof key, "k%d", i);
    CU_CreateHashEntry(&t, key, &is_new);
  }
  CHECK_EQ("11 entries stay in 4 buckets", t.numBuckets, 4);
  CU_CreateHashEntry(&t, "k11", &is_new);
  CHECK_EQ("12th entry grows to 16", t.numBuckets, 16);
  // Growth multiplies the buckets by four and sets the next limit to 16 * 3 = 48. The mask is the
  // bucket count less one.
  CHECK_EQ("rebuild size after growth", t.rebuildSize, 48);
  CHECK_EQ("mask after growth", t.mask, 15);
  // Adds k12 to k46, which brings the count to 47, one short of the next limit.
  for (int i = 12; i < 47; ++i) {
    snprintf(key, sizeof key, "k%d", i);
    CU_CreateHashEntry(&t, key, &is_new);
  }
  CHECK_EQ("47 entries in 16 buckets", t.numBuckets, 16);
  CU_CreateHashEntry(&t, "k47", &is_new);
  CHECK_EQ("48th entry grows to 64", t.numBuckets, 64);
  for (int i = 0; i < 48; ++i) {
    snprintf(key, sizeof key, "k%d", i);
    CU_HashEntry *e = CU_FindHashEntry(&t, key);
    // The null test comes first because the key is read from the entry, and the break keeps a
    // missing entry from being used below.
    if (!e || strcmp(static_cast<const char *>(CU_GetHashKey(e)), key) != 0) {
      CHECK("every key found after growth", false);
      break;
    }
    // An entry points back to the slot that heads its chain. After a rebuild that must be a slot
    // of the new array, and a slot whose chain holds this entry cannot be null.
    if (*e->bucket == nullptr) CHECK("bucket slot updated", false);
  }
  CU_DeleteHashTable(&t);
  CHECK("find after delete", CU_FindHashEntry(&t, "k1") == nullptr);
  // 7 is neither of the two values a successful call stores, so any write to the flag would show.
  is_new = 7;
  CHECK("create after delete", CU_CreateHashEntry(&t, "k1", &is_new) == nullptr);
  CHECK_EQ("is-new untouched after delete", is_new, 7);
}

static void test_hash_string_keys() {
  CU_HashTable t;
  CU_InitHashTable(&t, CU_STRING_KEYS);
  int is_new;
  CU_HashEntry *e = CU_CreateHashEntry(&t, "", &is_new);
  CHECK("empty string key", e && is_new == 1);
  // An empty string has no characters to add up, so its hash is 0 and it goes to bucket 0.
  CHECK("empty key in bucket 0", e->bucket == &t.buckets[0]);
  const char ff[] = {(char)0xff, 0};
  e = CU_CreateHashEntry(&t, ff, &is_new);
  // The byte is 255 or, where char is signed, -1; masked with 3 both give bucket 3.
  CHECK("0xFF key hashes to the last bucket", e->bucket == &t.buckets[3]);
  // The value has to come from malloc, because CU_DeallocHashEntry below frees it together with
  // the entry.
  e->value = strdup("v");
  CU_HashEntry *again = CU_CreateHashEntry(&t, ff, &is_new);
  CHECK("existing key gives same entry", again == e && is_new == 0);
  CHECK("existing value kept", again->value && strcmp(static_cast<char *>(again->value), "v") == 0);
  CHECK("prefix is another key", CU_FindHashEntry(&t, "abc") == nullptr);
  CU_CreateHashEntry(&t, "abc", &is_new);
  // Looks for the shorter key while the longer one is present, so a comparison that stops at the
  // end of the shorter string would be caught.
  CHECK("longer key distinct", CU_FindHashEntry(&t, "ab") == nullptr && CU_FindHashEntry(&t, "abc") != nullptr);
  CU_DeallocHashEntry(e);  // frees its value too
  // Three entries were made, for the empty key, the 0xFF key and abc; one is gone.
  CHECK_EQ("entry count after dealloc", t.numEntries, 2);
  CHECK("deleted entry gone", CU_FindHashEntry(&t, ff) == nullptr);
  CU_DeallocHashTable(&t);
}

static void test_hash_fixed_keys() {
  CU_HashTable t;
  // A number as key type gives the key length in bytes. Such keys may contain zero bytes, which do
  // not end them.
  CU_InitHashTable(&t, 8);
  // The bytes of each key add up to 3 (1 + 2, 2 + 1 and 3), so all three land in one chain and
  // only a comparison of the full key separates them.
  unsigned char a[8] = {1, 2, 0, 0, 0, 0, 0, 0}, b[8] = {2, 1, 0, 0, 0, 0, 0, 0}, c[8] = {3, 0, 0, 0, 0, 0, 0, 0};
  int is_new;
  CU_HashEntry *ea = CU_CreateHashEntry(&t, a, &is_new);
  CU_HashEntry *eb = CU_CreateHashEntry(&t, b, &is_new);
  CU_HashEntry *ec = CU_CreateHashEntry(&t, c, &is_new);
  CHECK("same byte sum shares a bucket", ea->bucket == eb->bucket && eb->bucket == ec->bucket);
  CHECK("told apart by the full key", CU_FindHashEntry(&t, a) == ea && CU_FindHashEntry(&t, b) == eb &&
                                          CU_FindHashEntry(&t, c) == ec);
  // Pointer-sized keys as the tracer uses them; grow and find them all.
  for (uintptr_t i = 1; i <= 300; ++i) {
    uintptr_t k = i * 4096 + 0x7f0000000000ULL;
    // The address of k is passed, but the key is the 8 bytes stored there. The second loop finds
    // the entries through another variable holding the same bytes.
    CU_HashEntry *e = CU_CreateHashEntry(&t, &k, &is_new);
    e->value = reinterpret_cast<void *>(i);
  }
  // There are 303 entries with the three above. The 12th, 48th and 192nd insertions grow the table
  // to 16, 64 and 256 buckets, and the next limit is 768.
  CHECK_EQ("pointer keys grew the table", t.numBuckets, 256);
  bool all = true;
  for (uintptr_t i = 1; i <= 300; ++i) {
    uintptr_t k = i * 4096 + 0x7f0000000000ULL;
    CU_HashEntry *e = CU_FindHashEntry(&t, &k);
    if (!e || e->value != reinterpret_cast<void *>(i)) all = false;
  }
  CHECK("all pointer keys found", all);
  // 16-byte keys (device, inode).
  CU_HashTable t16;
  CU_InitHashTable(&t16, 16);
  unsigned char k1[16] = {0}, k2[16] = {0};
  // Both keys have a byte sum of 1 and differ only in bytes 7 and 15, so a comparison has to cover
  // both halves to tell them apart.
  k1[15] = 1;
  k2[7] = 1;
  CU_CreateHashEntry(&t16, k1, &is_new);
  CHECK("16-byte key distinct", CU_FindHashEntry(&t16, k2) == nullptr && CU_FindHashEntry(&t16, k1) != nullptr);
  CU_DeleteHashTable(&t16);
  CU_DeleteHashTable(&t);
}

static void test_hash_walk_and_stats() {
  CU_HashTable t;
  CU_InitHashTable(&t, CU_STRING_KEYS);
  CU_HashSearch s;
  CHECK("walk over empty table", CU_FirstHashEntry(&t, &s) == nullptr);
  char key[16];
  int is_new;
  // Thirty keys leave the table at 16 buckets, so some chains hold more than one entry and the
  // walk has to move along chains as well as across buckets.
  for (int i = 0; i < 30; ++i) {
    snprintf(key, sizeof key, "w%d", i);
    CU_CreateHashEntry(&t, key, &is_new);
  }
  int seen = 0;
  for (CU_HashEntry *e = CU_FirstHashEntry(&t, &s); e; e = CU_NextHashEntry(&s)) {
    ++seen;
    // Deletes the entry the walk stands on. CU_NextHashEntry gets only the search state, so it
    // must be able to go on without reading that entry.
    CU_DeleteHashEntry(e);
  }
  CHECK_EQ("walk that deletes visits each once", seen, 30);
  CHECK_EQ("table empty after walk", t.numEntries, 0);
  // A deleted table refuses new entries, so the variable is initialized again before its second
  // use.
  CU_DeleteHashTable(&t);

  // Three entries, one per bucket: keys "a" (97 & 3 = 1), "b" (2), "c" (3).
  CU_InitHashTable(&t, CU_STRING_KEYS);
  CU_CreateHashEntry(&t, "a", &is_new);
  CU_CreateHashEntry(&t, "b", &is_new);
  CU_CreateHashEntry(&t, "c", &is_new);
  char *stats = CU_HashStats(&t);
  CHECK("stats header", strstr(stats, "3 entries in table, 4 buckets\n") != nullptr);
  CHECK("stats empty buckets", strstr(stats, "number of buckets with 0 entries: 1\n") != nullptr);
  CHECK("stats one-entry buckets", strstr(stats, "number of buckets with 1 entries: 3\n") != nullptr);
  CHECK("stats overflow line", strstr(stats, "number of buckets with 10 or more entries: 0\n") != nullptr);
  // Each entry is alone in its bucket and found at the first step, so the average is 3 / 3 = 1.0.
  size_t n = strlen(stats);
  const char *tail = "average search distance for entry: 1.0";
  // The length test keeps the pointer from going before the start of the buffer. Comparing up to
  // the terminator proves that nothing, not even a newline, follows the number.
  CHECK("stats average, no newline", n >= strlen(tail) && strcmp(stats + n - strlen(tail), tail) == 0);
  // The caller owns the text and releases it with free.
  free(stats);
  CU_DeleteHashTable(&t);
}

// ---- file operations --------------------------------------------------------------

static void test_file_ops() {
  // mkdtemp replaces the X characters in place, so this must be a writable array. dir points into
  // it and is used until the last rmdir.
  char tmpl[] = "/tmp/dbgfo.XXXXXX";
  char *dir = mkdtemp(tmpl);
  if (!dir) {
    CHECK("mkdtemp", false);
    return;
  }
  std::string d = dir;
  std::string b = d + "/b", bc = d + "/bc", link = d + "/link";
  fclose(fopen(b.c_str(), "w"));
  fclose(fopen(bc.c_str(), "w"));
  if (symlink(b.c_str(), link.c_str()) != 0) CHECK("symlink", false);
  FileOps *fo = create_file_ops_tables(nullptr);
  CHECK_EQ("same name", samefile(fo, b.c_str(), b.c_str()), 1);
  CHECK_EQ("a name that is a prefix of another is another file", samefile(fo, b.c_str(), bc.c_str()), 0);
  CHECK_EQ("other order", samefile(fo, bc.c_str(), b.c_str()), 0);
  CHECK_EQ("link to the same file", samefile(fo, link.c_str(), b.c_str()), 1);
  // The test creates neither file, so the match has to come from the names alone.
  CHECK_EQ("compiled-file name", samefile(fo, "/x/m.py", "/x/m.pyc"), 1);
  CHECK_EQ("compiled-file name reversed", samefile(fo, "/x/m.pyo", "/x/m.py"), 1);
  CHECK_EQ("missing files differ", samefile(fo, "/nonexistent/a", "/nonexistent/ab"), 0);
  // Name plus 'c' is only a compiled file for a source name: x and y stay
  // two files although xc and yc are one.
  std::string x = d + "/x", y = d + "/y", xc = d + "/xc", yc = d + "/yc";
  fclose(fopen(x.c_str(), "w"));
  fclose(fopen(y.c_str(), "w"));
  fclose(fopen(xc.c_str(), "w"));
  if (symlink(xc.c_str(), yc.c_str()) != 0) CHECK("symlink yc", false);
  CHECK_EQ("names whose c-suffixed files are one file", samefile(fo, x.c_str(), y.c_str()), 0);
  // One source under two names, each with its own compiled file.
  std::string p = d + "/p", q = d + "/q", pm = p + "/m.py", qm = q + "/m.py", pmc = pm + "c", qmc = qm + "c";
  mkdir(p.c_str(), 0700);
  mkdir(q.c_str(), 0700);
  fclose(fopen(pm.c_str(), "w"));
  fclose(fopen(pmc.c_str(), "w"));
  fclose(fopen(qmc.c_str(), "w"));
  // The sources are now one file while the compiled files stay two, so the answer 1 can only come
  // from comparing the sources.
  if (symlink(pm.c_str(), qm.c_str()) != 0) CHECK("symlink m.py", false);
  CHECK_EQ("one source, two compiled files", samefile(fo, pm.c_str(), qm.c_str()), 1);
  // Only compiled files, one under two names.
  std::string s = d + "/s", t = d + "/t", smc = s + "/m.pyc", tmc = t + "/m.pyc";
  mkdir(s.c_str(), 0700);
  mkdir(t.c_str(), 0700);
  fclose(fopen(smc.c_str(), "w"));
  if (symlink(smc.c_str(), tmc.c_str()) != 0) CHECK("symlink m.pyc", false);
  // No m.py exists in either directory; the match is found through the m.pyc files, which are one
  // file by the link.
  CHECK_EQ("sources known by their compiled file", samefile(fo, (s + "/m.py").c_str(), (t + "/m.py").c_str()), 1);
  CHECK_EQ("other compiled files", samefile(fo, (s + "/m.py").c_str(), (p + "/m2.py").c_str()), 0);

  if (chdir(dir) != 0) CHECK("chdir", false);
  // Expected names are built on what getcwd reports and not on dir, since the two differ where
  // /tmp is itself a link. getcwd allocates the buffer here, hence the free.
  char *cwd = getcwd(nullptr, 0);
  std::string w = cwd;
  free(cwd);
  // Worked out on the text alone, as no directory a exists: the single dot is dropped and dot-dot
  // removes b, leaving a/c.
  CHECK("dot and dot-dot", get_absname(fo, "a/./b/../c") == w + "/a/c");
  CHECK("doubled and trailing slash", get_absname(fo, "a//b/") == w + "/a/b");
  CHECK("absolute name unchanged", std::string(get_absname(fo, "/x/../y")) == "/x/../y");
  std::string deep;
  // Forty steps up are more than the temporary directory is deep; the surplus ones must have no
  // effect at the root.
  for (int i = 0; i < 40; ++i) deep += "../";
  CHECK("dot-dot above the root stays absolute", std::string(get_absname(fo, (deep + "q").c_str())) == "/q");
  CHECK("only dot-dots give the root", std::string(get_absname(fo, deep.c_str())) == "/");
  // Very long names: every part is handled, whatever the count.
  std::string many, up;
  // Each repeat cancels itself: x is added, the dot is dropped and dot-dot removes x again. The
  // 700,000 characters reduce to nothing, and only tail is left.
  for (int i = 0; i < 100000; ++i) many += "x/./../";
  for (int i = 0; i < 100000; ++i) up += "../";
  const char *long_abs = get_absname(fo, (many + "tail").c_str());
  // The null test comes first because building a std::string from a null pointer is undefined.
  CHECK("many parts", long_abs && std::string(long_abs) == w + "/tail");
  const char *long_up = get_absname(fo, (up + "top").c_str());
  CHECK("many dot-dots", long_up && std::string(long_up) == "/top");
  // The working directory now ends in a slash itself, so adding another before the name would give
  // //zz1.
  if (chdir("/") != 0) CHECK("chdir /", false);
  CHECK("no doubled slash at the root", std::string(get_absname(fo, "zz1")) == "/zz1");

  // Writable arrays, since the function shortens the name in place by dropping its last character.
  char n1[] = "M.PYC", n2[] = "x.pyo", n3[] = "pyc", n4[] = "a.py";
  prune_py_c_or_o(n1);
  prune_py_c_or_o(n2);
  prune_py_c_or_o(n3);
  prune_py_c_or_o(n4);
  CHECK("prune upper case", strcmp(n1, "M.PY") == 0);
  CHECK("prune pyo", strcmp(n2, "x.py") == 0);
  CHECK("three characters unchanged", strcmp(n3, "pyc") == 0);
  CHECK("source unchanged", strcmp(n4, "a.py") == 0);

  // The registry: a link maps to the first name of its file; a missing
  // file is its own canonical name; checksums are the last resort.
  uint16_t is_new = 9;
  // Stores the checksum sum1 with this file; the lookup by checksum further down depends on it.
  const char *c1 = register_canonical_pathname(fo, b.c_str(), "sum1", &is_new);
  CHECK("first registration", c1 && b == c1 && is_new == 1);
  const char *c2 = register_canonical_pathname(fo, link.c_str(), nullptr, &is_new);
  // The flag is about the name and not the file: the link is a new name, though its canonical name
  // is already known.
  CHECK("link gives first name", c2 && b == c2 && is_new == 1);
  register_canonical_pathname(fo, b.c_str(), nullptr, &is_new);
  CHECK_EQ("registered again", is_new, 0);
  // Also puts this name in the registry, where the lookup of m.pyc below has to find it.
  const char *miss = register_canonical_pathname(fo, "/nonexistent/m.py", nullptr, &is_new);
  CHECK("missing file is its own canonical name", miss && strcmp(miss, "/nonexistent/m.py") == 0);
  // Neither the name nor a file on disk can answer here, so only the checksum registered with b is
  // left.
  const char *bysum = lookup_canonical_pathname(fo, "/nonexistent/copy.py", "sum1");
  CHECK("lookup by checksum", bysum && b == bysum);
  CHECK("lookup adds nothing", CU_FindHashEntry(&fo->by_absname, "/nonexistent/copy.py") == nullptr);
  const char *pyc = lookup_canonical_pathname(fo, "/nonexistent/m.pyc", nullptr);
  CHECK("compiled name looks up its source", pyc && strcmp(pyc, "/nonexistent/m.py") == 0);
  // A failed status is not asked again for 2 seconds.
  std::string late = d + "/late.py";
  CHECK("missing file has no status", get_cached_stat(fo, late.c_str()) == nullptr);
  // The file now exists, so a second null can only be the remembered failure. This holds only
  // while the two calls are less than 2 seconds apart.
  fclose(fopen(late.c_str(), "w"));
  CHECK("failure remembered", get_cached_stat(fo, late.c_str()) == nullptr);
  destroy_file_ops_data(fo);

  // rmdir removes only empty directories, so the files go first, then the four subdirectories, and
  // the temporary directory last.
  for (const std::string &f : {x, y, xc, yc, pm, qm, pmc, qmc, smc, tmc}) unlink(f.c_str());
  for (const std::string &f : {p, q, s, t}) rmdir(f.c_str());
  unlink(late.c_str());
  unlink(link.c_str());
  unlink(b.c_str());
  unlink(bc.c_str());
  rmdir(dir);
}

int main() {
#define LAYOUT_REF(fn) check_against_headers(#fn, fn);
#include "layout_refs.inc"
#undef LAYOUT_REF
  // Sets its own version before each group of checks, so it does not matter which interpreter the
  // header checks left in the shared data.
  test_layout_rules();
  test_hash_growth();
  test_hash_string_keys();
  test_hash_fixed_keys();
  test_hash_walk_and_stats();
  test_file_ops();
  printf("%d passed, %d failed\n", g_passed, g_failed);
  // Returns 1 and not the count, because an exit status keeps only 8 bits and 256 failures would
  // read as success.
  return g_failed ? 1 : 0;
}
