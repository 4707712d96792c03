// vornbase._arenacache: a caching arena allocator for the host process.
//
// The interpreter takes two kinds of large blocks from its arena allocator:
// the arenas of its small-object allocator and the chunks of the frame stack
// (16 KiB and up). A chunk is given back as soon as the frame that opened it
// returns, so a call chain that goes back and forth across a chunk's edge
// maps and unmaps the same chunk thousands of times in a scan; each round
// trip costs a page fault for every page touched and a TLB flush on every
// processor the process ran on.
//
// `Install()` puts an allocator in front of the one in place: freed blocks
// are kept (last in, first out, at most kMaxBlocks blocks and kMaxBytes
// bytes) and handed out again for a block of the same size; only what does
// not fit goes back to the previous allocator. Every block therefore comes
// from the previous allocator and goes back to it with its own size, blocks
// made before the install included, so installing is safe at any time.
// `Uninstall()` restores the previous allocator and gives the kept blocks
// back.
//
// New arenas (1 MiB) come from larger regions reserved with the transparent
// huge pages advice: filling an arena then costs one page fault per 2 MiB
// instead of one per 4 KiB page, and the heap's addresses take far fewer TLB
// entries. A region's arenas are handed out in turn; freeing one unmaps just
// its own range (the previous allocator's way), so any block from a region
// may be freed at any time, before or after an uninstall. The calls come with the interpreter lock held, except a thread
// state's deletion, which may run without it: the cache has a lock of its own.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pthread.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include "tervan/binding/tvbind.h"

namespace arenacache {
namespace {

constexpr int kMaxBlocks = 64;
constexpr size_t kMaxBytes = size_t(4) << 20;  // four arenas, or 256 frame chunks
constexpr size_t kArenaSize = size_t(1) << 20;  // the small-object allocator's arena
constexpr size_t kHugePage = tvb::kHugePageSize;
constexpr size_t kRegionSize = size_t(32) << 20;  // arenas per region: 32

struct Block {
  void *ptr;
  size_t size;
};

pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
bool gAtForkSet = false;
bool gInstalled = false;
PyObjectArenaAllocator gPrevious;  // the allocator in place at the install
PyObjectArenaAllocator gOurs;
Block gBlocks[kMaxBlocks];         // kept blocks; the latest last
int gCount = 0;
size_t gBytes = 0;
// Counts since the install, for Stats().
unsigned long long gReused = 0, gKept = 0, gFromPrevious = 0, gToPrevious = 0, gFromRegions = 0;
// The region arenas are cut from: the next free address and the end.
char *gRegionNext = nullptr, *gRegionEnd = nullptr;

// A new region of kRegionSize bytes aligned to a huge page, advised for huge
// pages; false when the system has none to give (the caller then takes the
// arena from the previous allocator). Under gLock.
bool NewRegion() {
  void *p = tvb::MapHugeAligned(kRegionSize, MAP_NORESERVE);
  if (!p) return false;
  gRegionNext = static_cast<char *>(p);
  gRegionEnd = gRegionNext + kRegionSize;
  return true;
}

// The C library's heap, once AdviseHeap() was called: the end of the part
// advised for huge pages so far (a huge-page boundary). The heap grows by
// the library's top padding at a time; each allocation asked of the cache
// advises what it grew by since (sbrk(0) only reads the library's record).
bool gAdviseHeap = false;
uintptr_t gHeapAdvisedEnd = 0;

uintptr_t HugePageFloor(uintptr_t a) { return a & ~(uintptr_t)(kHugePage - 1); }

// Under gLock.
void AdviseHeapGrowth() {
  if (!gAdviseHeap) return;
  void *brk_now = sbrk(0);
  if (brk_now == reinterpret_cast<void *>(-1)) return;
  uintptr_t end = HugePageFloor(reinterpret_cast<uintptr_t>(brk_now));
  if (end < gHeapAdvisedEnd) {
    gHeapAdvisedEnd = end;  // trimmed: its next growth is advised again
  } else if (end > gHeapAdvisedEnd) {
#ifdef MADV_HUGEPAGE
    madvise(reinterpret_cast<void *>(gHeapAdvisedEnd), end - gHeapAdvisedEnd, MADV_HUGEPAGE);
#endif
    gHeapAdvisedEnd = end;
  }
}

// An arena cut from the current region (a new one when it is used up), or
// null. Under gLock.
void *ArenaFromRegion() {
  if (gRegionNext == gRegionEnd && !NewRegion()) return nullptr;
  void *ptr = gRegionNext;
  gRegionNext += kArenaSize;
  ++gFromRegions;
  return ptr;
}

void *CachedAlloc(void *, size_t size) {
  pthread_mutex_lock(&gLock);
  AdviseHeapGrowth();
  for (int i = gCount - 1; i >= 0; --i) {
    if (gBlocks[i].size == size) {
      void *ptr = gBlocks[i].ptr;
      gBlocks[i] = gBlocks[--gCount];
      gBytes -= size;
      ++gReused;
      pthread_mutex_unlock(&gLock);
      return ptr;
    }
  }
  if (size == kArenaSize) {
    void *ptr = ArenaFromRegion();
    if (ptr) {
      pthread_mutex_unlock(&gLock);
      return ptr;
    }
  }
  ++gFromPrevious;
  PyObjectArenaAllocator prev = gPrevious;
  pthread_mutex_unlock(&gLock);
  return prev.alloc(prev.ctx, size);
}

void CachedFree(void *, void *ptr, size_t size) {
  if (ptr == nullptr) return;
  pthread_mutex_lock(&gLock);
  if (gInstalled && gCount < kMaxBlocks && size <= kMaxBytes - gBytes) {
    gBlocks[gCount++] = Block{ptr, size};
    gBytes += size;
    ++gKept;
    pthread_mutex_unlock(&gLock);
    return;
  }
  ++gToPrevious;
  PyObjectArenaAllocator prev = gPrevious;
  pthread_mutex_unlock(&gLock);
  prev.free(prev.ctx, ptr, size);
}

// A child made by fork() while another thread held the lock gets it free.
void AtForkPrepare() { pthread_mutex_lock(&gLock); }
void AtForkParent() { pthread_mutex_unlock(&gLock); }
void AtForkChild() { pthread_mutex_unlock(&gLock); }

bool IsOurs(const PyObjectArenaAllocator &a) { return a.alloc == CachedAlloc && a.free == CachedFree; }

PyObject *Py_Install(PyObject *, PyObject *) {
  PyObjectArenaAllocator current;
  PyObject_GetArenaAllocator(&current);
  if (gInstalled || IsOurs(current)) Py_RETURN_FALSE;
  if (!gAtForkSet) {
    int err = pthread_atfork(AtForkPrepare, AtForkParent, AtForkChild);
    if (err != 0) {
      errno = err;
      return PyErr_SetFromErrno(PyExc_OSError);
    }
    gAtForkSet = true;
  }
  pthread_mutex_lock(&gLock);
  gPrevious = current;
  gReused = gKept = gFromPrevious = gToPrevious = gFromRegions = 0;
  gInstalled = true;
  pthread_mutex_unlock(&gLock);
  gOurs = PyObjectArenaAllocator{nullptr, CachedAlloc, CachedFree};
  PyObject_SetArenaAllocator(&gOurs);
  Py_RETURN_TRUE;
}

PyObject *Py_Uninstall(PyObject *, PyObject *) {
  PyObjectArenaAllocator current;
  PyObject_GetArenaAllocator(&current);
  // Another allocator put in front of ours still sends its blocks here.
  if (!gInstalled || !IsOurs(current)) Py_RETURN_FALSE;
  PyObject_SetArenaAllocator(&gPrevious);
  pthread_mutex_lock(&gLock);
  Block kept[kMaxBlocks];
  int count = gCount;
  for (int i = 0; i < count; ++i) kept[i] = gBlocks[i];
  gCount = 0;
  gBytes = 0;
  gInstalled = false;
  // The part of the region never handed out goes back now.
  if (gRegionNext != gRegionEnd) munmap(gRegionNext, gRegionEnd - gRegionNext);
  gRegionNext = gRegionEnd = nullptr;
  PyObjectArenaAllocator prev = gPrevious;
  pthread_mutex_unlock(&gLock);
  for (int i = 0; i < count; ++i) prev.free(prev.ctx, kept[i].ptr, kept[i].size);
  Py_RETURN_TRUE;
}

// The C library's thresholds for large blocks: below `mmap_threshold` a block
// comes from the heap rather than a mapping of its own, and freed heap memory
// goes back to the system only past `trim_threshold` at its top. A host that
// makes and drops large tables (dict key tables of a megabyte, say) again and
// again otherwise maps and faults in fresh pages for each one.
PyObject *Py_SetMallocThresholds(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "SetMallocThresholds() takes 2 arguments (%zd given)", nargs);
    return nullptr;
  }
  Py_ssize_t values[2];
  for (int i = 0; i < 2; ++i) {
    if (!PyLong_Check(args[i])) {
      PyErr_Format(PyExc_TypeError, "thresholds must be int, not %.200s", Py_TYPE(args[i])->tp_name);
      return nullptr;
    }
    values[i] = PyLong_AsSsize_t(args[i]);
    if (values[i] == -1 && PyErr_Occurred()) return nullptr;
    if (values[i] < 0 || values[i] > INT_MAX) {
      PyErr_SetString(PyExc_ValueError, "thresholds must be between 0 and 2**31-1 bytes");
      return nullptr;
    }
  }
#ifdef M_MMAP_THRESHOLD
  // Both are asked for; the library may refuse one (a mapping threshold past
  // its maximum, say), and then says so.
  int ok = mallopt(M_MMAP_THRESHOLD, (int)values[0]) == 1;
  ok = (mallopt(M_TRIM_THRESHOLD, (int)values[1]) == 1) && ok;
  return PyBool_FromLong(ok);
#else
  Py_RETURN_FALSE;
#endif
}

// The C library's heap grows by `top_pad` bytes at least, and what it grows
// by is advised for transparent huge pages (see AdviseHeapGrowth): filling
// it then costs a page fault per 2 MiB instead of one per 4 KiB page.
PyObject *Py_AdviseHeap(PyObject *, PyObject *arg) {
  if (!PyLong_Check(arg)) {
    PyErr_Format(PyExc_TypeError, "top_pad must be int, not %.200s", Py_TYPE(arg)->tp_name);
    return nullptr;
  }
  Py_ssize_t pad = PyLong_AsSsize_t(arg);
  if (pad == -1 && PyErr_Occurred()) return nullptr;
  if (pad < 0 || pad > INT_MAX) {
    PyErr_SetString(PyExc_ValueError, "top_pad must be between 0 and 2**31-1 bytes");
    return nullptr;
  }
#ifdef M_TOP_PAD
  int ok = mallopt(M_TOP_PAD, (int)pad) == 1;
#else
  int ok = 0;
#endif
  pthread_mutex_lock(&gLock);
  if (!gAdviseHeap) {
    void *brk_now = sbrk(0);
    if (brk_now != reinterpret_cast<void *>(-1)) {
      gHeapAdvisedEnd = HugePageFloor(reinterpret_cast<uintptr_t>(brk_now));
      gAdviseHeap = true;
    }
  }
  pthread_mutex_unlock(&gLock);
  return PyBool_FromLong(ok);
}

PyObject *Py_IsInstalled(PyObject *, PyObject *) {
  PyObjectArenaAllocator current;
  PyObject_GetArenaAllocator(&current);
  return PyBool_FromLong(IsOurs(current));
}

PyObject *Py_Stats(PyObject *, PyObject *) {
  pthread_mutex_lock(&gLock);
  unsigned long long reused = gReused, kept = gKept, from_prev = gFromPrevious, to_prev = gToPrevious,
                     regions = gFromRegions;
  int count = gCount;
  size_t bytes = gBytes;
  pthread_mutex_unlock(&gLock);
  return Py_BuildValue("{sKsKsKsKsKsisn}", "reused", reused, "kept", kept, "allocated", from_prev, "released",
                       to_prev, "region_arenas", regions, "blocks", count, "bytes", (Py_ssize_t)bytes);
}

PyMethodDef kMethods[] = {
    {"Install", Py_Install, METH_NOARGS,
     "Install() -> bool\n\nPuts the caching arena allocator in front of the one in place; False when it "
     "already is."},
    {"Uninstall", Py_Uninstall, METH_NOARGS,
     "Uninstall() -> bool\n\nRestores the allocator in place before Install() and gives the kept blocks "
     "back; False when the caching allocator is not the one in place."},
    {"IsInstalled", Py_IsInstalled, METH_NOARGS, "IsInstalled() -> bool"},
    {"AdviseHeap", Py_AdviseHeap, METH_O,
     "AdviseHeap(top_pad) -> bool\n\nThe C library's heap grows by at least top_pad bytes at a time, and "
     "each block the cache is asked for first advises what the heap grew by for transparent huge pages; "
     "False when the library refused the padding."},
    {"SetMallocThresholds", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Py_SetMallocThresholds)),
     METH_FASTCALL,
     "SetMallocThresholds(mmap_threshold, trim_threshold) -> bool\n\nThe C library's size from which a block "
     "gets a mapping of its own, and the free memory at the heap's top kept before it goes back to the "
     "system (bytes); False when the library refused one of them."},
    {"Stats", Py_Stats, METH_NOARGS,
     "Stats() -> dict\n\nreused, kept, allocated (asked of the previous allocator), released (given back "
     "to it), region_arenas (new arenas cut from huge-page regions) since the install; blocks and bytes "
     "kept now."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "vornbase._arenacache",
    "A caching arena allocator: freed arenas and frame-stack chunks are kept for reuse.", -1, kMethods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace arenacache

PyMODINIT_FUNC PyInit__arenacache(void) { return PyModule_Create(&arenacache::kModule); }
