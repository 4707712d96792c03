// Chained hash table (see cu_hash.h).
#include "cu_hash.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Hash table with chained buckets whose keys are either C strings or byte blocks of one fixed
// size. Initialisation picks the find and create functions for the key kind and stores them in the
// table, and deletion swaps in stubs that return null. Each entry is a single allocation, the
// header up to kEntryHeader followed by a copy of the key, so callers need not keep their key
// alive. Entries also point back to their table and bucket slot, which lets one be removed without
// hashing its key again.
static const size_t kEntryHeader = offsetof(CU_HashEntry, key);

// Multiplies by 9 and adds each byte as a signed value, in unsigned arithmetic so that wrapping is
// well defined. With the initial mask of 3, "ab" gives 97 * 9 + 98 = 971 and lands in bucket 3.
static unsigned int string_index(const CU_HashTable *t, const char *key) {
  int32_t h = 0;
  for (const signed char *p = reinterpret_cast<const signed char *>(key); *p; ++p)
    h = (int32_t)((uint32_t)h * 9u + (uint32_t)(int32_t)*p);
  return (unsigned int)(h & t->mask);
}

// Here keyType is the key length in bytes. Only the byte sum counts, so keys with the same bytes
// in another order share a bucket. In a new table a sum of 10 gives 11035152450, shifted right by
// 28 is 41, and masked with 3 is bucket 1.
static unsigned int fixed_index(const CU_HashTable *t, const void *key) {
  const signed char *p = static_cast<const signed char *>(key);
  int32_t sum = 0;
  for (int i = 0; i < t->keyType; ++i) sum = (int32_t)((uint32_t)sum + (uint32_t)(int32_t)p[i]);
  int64_t product = (int64_t)sum * 1103515245LL;
  int64_t shifted = product >> t->downShift;  // arithmetic on every supported compiler
  return (unsigned int)((uint32_t)shifted & (uint32_t)t->mask);
}

static unsigned int entry_index(const CU_HashTable *t, const CU_HashEntry *e) {
  return t->keyType == CU_STRING_KEYS ? string_index(t, e->key) : fixed_index(t, e->key);
}

static CU_HashEntry *null_find(CU_HashTable *, const void *) { return nullptr; }
static CU_HashEntry *null_create(CU_HashTable *, const void *, int *) { return nullptr; }

// Quadruples the bucket array and relinks the existing entries, so entry pointers held by callers
// stay valid. The first growth goes from 4 to 16 buckets, the threshold from 12 to 48, the shift
// from 28 to 26 and the mask from 3 to 15.
static void grow(CU_HashTable *t) {
  // Past 4^14 buckets the counts and the shift of the fixed-size key hash
  // would overflow: such a table keeps its size.
  if (t->numBuckets > (1 << 28) || t->downShift < 2 || t->rebuildSize > INT32_MAX / 4) return;
  int newCount = t->numBuckets * 4;
  CU_HashEntry **nb = static_cast<CU_HashEntry **>(calloc((size_t)newCount, sizeof(CU_HashEntry *)));
  if (!nb) return;  // keep working with the old array; the next creation tries again
  CU_HashEntry **old = t->buckets;
  int oldCount = t->numBuckets;
  t->buckets = nb;
  t->numBuckets = newCount;
  t->rebuildSize *= 4;
  t->downShift -= 2;
  // The mask must be updated before the loop below, since entry_index reads it, and downShift too
  // for fixed-size keys.
  t->mask = t->mask * 4 + 3;
  for (int i = 0; i < oldCount; ++i) {
    CU_HashEntry *e = old[i];
    while (e) {
      CU_HashEntry *next = e->next;
      CU_HashEntry **slot = &nb[entry_index(t, e)];
      e->next = *slot;
      // Deletion starts from this slot, and the old array may be freed below.
      e->bucket = slot;
      *slot = e;
      e = next;
    }
  }
  if (old != t->staticBuckets) free(old);
}

static CU_HashEntry *string_find(CU_HashTable *t, const void *key) {
  const char *k = static_cast<const char *>(key);
  for (CU_HashEntry *e = t->buckets[string_index(t, k)]; e; e = e->next)
    if (strcmp(e->key, k) == 0) return e;
  return nullptr;
}

// Returns the existing entry with *newPtr 0, or a new one with *newPtr 1 and a null value. If
// allocation fails it returns null and leaves *newPtr unset.
static CU_HashEntry *string_create(CU_HashTable *t, const void *key, int *newPtr) {
  const char *k = static_cast<const char *>(key);
  CU_HashEntry **slot = &t->buckets[string_index(t, k)];
  for (CU_HashEntry *e = *slot; e; e = e->next)
    if (strcmp(e->key, k) == 0) {
      *newPtr = 0;
      return e;
    }
  size_t len = strlen(k) + 1;
  CU_HashEntry *e = static_cast<CU_HashEntry *>(malloc(kEntryHeader + len));
  if (!e) return nullptr;
  *newPtr = 1;
  e->next = *slot;
  e->table = t;
  e->bucket = slot;
  e->value = nullptr;
  memcpy(e->key, k, len);
  *slot = e;
  // Growing comes after linking, so the new entry is moved along with the others.
  if (++t->numEntries >= t->rebuildSize) grow(t);
  return e;
}

static CU_HashEntry *fixed_find(CU_HashTable *t, const void *key) {
  for (CU_HashEntry *e = t->buckets[fixed_index(t, key)]; e; e = e->next)
    if (memcmp(e->key, key, (size_t)t->keyType) == 0) return e;
  return nullptr;
}

static CU_HashEntry *fixed_create(CU_HashTable *t, const void *key, int *newPtr) {
  CU_HashEntry **slot = &t->buckets[fixed_index(t, key)];
  for (CU_HashEntry *e = *slot; e; e = e->next)
    if (memcmp(e->key, key, (size_t)t->keyType) == 0) {
      *newPtr = 0;
      return e;
    }
  size_t len = (size_t)t->keyType;
  CU_HashEntry *e = static_cast<CU_HashEntry *>(malloc(kEntryHeader + (len < 1 ? 1 : len)));
  if (!e) return nullptr;
  *newPtr = 1;
  e->next = *slot;
  e->table = t;
  e->bucket = slot;
  e->value = nullptr;
  memcpy(e->key, key, len);
  *slot = e;
  if (++t->numEntries >= t->rebuildSize) grow(t);
  return e;
}

// The table must stay at its address while in use, because buckets points into the struct itself
// and entries point back to it.
void CU_InitHashTable(CU_HashTable *t, int keyType) {
  for (int i = 0; i < CU_SMALL_HASH_TABLE; ++i) t->staticBuckets[i] = nullptr;
  t->buckets = t->staticBuckets;
  t->numBuckets = CU_SMALL_HASH_TABLE;
  t->numEntries = 0;
  t->rebuildSize = CU_SMALL_HASH_TABLE * 3;
  t->downShift = 28;
  t->mask = 3;
  t->keyType = keyType;
  if (keyType == CU_STRING_KEYS) {
    t->findProc = string_find;
    t->createProc = string_create;
  } else {
    t->findProc = fixed_find;
    t->createProc = fixed_create;
  }
}

void CU_DeleteHashEntry(CU_HashEntry *entry) {
  CU_HashEntry **link = entry->bucket;
  while (*link && *link != entry) link = &(*link)->next;
  if (*link) *link = entry->next;
  entry->table->numEntries--;
  free(entry);
}

// The value must come from malloc, as it is passed to free.
void CU_DeallocHashEntry(CU_HashEntry *entry) {
  if (entry->value) free(entry->value);
  CU_DeleteHashEntry(entry);
}

static void delete_table(CU_HashTable *t, bool free_values) {
  for (int i = 0; i < t->numBuckets; ++i) {
    CU_HashEntry *e = t->buckets[i];
    while (e) {
      CU_HashEntry *next = e->next;
      if (free_values && e->value) free(e->value);
      free(e);
      e = next;
    }
  }
  if (t->buckets != t->staticBuckets) free(t->buckets);
  for (int i = 0; i < CU_SMALL_HASH_TABLE; ++i) t->staticBuckets[i] = nullptr;
  t->buckets = t->staticBuckets;
  // With no buckets left, a later walk or second delete finds nothing; the table needs
  // CU_InitHashTable before it can hold entries again.
  t->numBuckets = 0;
  t->numEntries = 0;
  t->findProc = null_find;
  t->createProc = null_create;
}

void CU_DeleteHashTable(CU_HashTable *t) { delete_table(t, false); }
void CU_DeallocHashTable(CU_HashTable *t) { delete_table(t, true); }

CU_HashEntry *CU_FirstHashEntry(CU_HashTable *t, CU_HashSearch *s) {
  s->table = t;
  s->nextIndex = 0;
  s->nextEntry = nullptr;
  return CU_NextHashEntry(s);
}

CU_HashEntry *CU_NextHashEntry(CU_HashSearch *s) {
  while (!s->nextEntry) {
    if (s->nextIndex >= (unsigned int)s->table->numBuckets) return nullptr;
    s->nextEntry = s->table->buckets[s->nextIndex];
    s->nextIndex++;
  }
  CU_HashEntry *e = s->nextEntry;
  // The successor is saved before returning, so the caller may delete the returned entry during a
  // walk. Creating entries may rebuild the buckets and upset the order.
  s->nextEntry = e->next;
  return e;
}

char *CU_HashStats(CU_HashTable *t) {
  const int kNumCounters = 10;
  int count[kNumCounters] = {0};
  int overflow = 0;
  double average = 0.0;
  for (int i = 0; i < t->numBuckets; ++i) {
    int j = 0;
    for (CU_HashEntry *e = t->buckets[i]; e; e = e->next) ++j;
    if (j < kNumCounters) count[j]++;
    else overflow++;
    // A chain of j entries takes (j + 1) / 2 steps on average, weighted by its share of the
    // entries. Chains of 2 and 1 give 1.0 + 0.33, printed as 1.3.
    if (t->numEntries > 0) average += (double)j / t->numEntries * (j + 1) * 0.5;
  }
  // The caller owns this buffer and releases it with free.
  char *result = static_cast<char *>(malloc(900));
  if (!result) return nullptr;
  int n = snprintf(result, 900, "%d entries in table, %d buckets\n", t->numEntries, t->numBuckets);
  for (int i = 0; i < kNumCounters; ++i)
    n += snprintf(result + n, 900 - (size_t)n, "number of buckets with %d entries: %d\n", i, count[i]);
  n += snprintf(result + n, 900 - (size_t)n, "number of buckets with %d or more entries: %d\n", kNumCounters, overflow);
  snprintf(result + n, 900 - (size_t)n, "average search distance for entry: %.1f", average);
  return result;
}
