// Chained hash table with string keys or fixed-size byte keys.  Needs no
// interpreter; allocates with malloc and free; takes no locks.
#pragma once

#include <stddef.h>

struct CU_HashTable;

struct CU_HashEntry {
  CU_HashEntry *next;
  CU_HashTable *table;
  CU_HashEntry **bucket;
  void *value;
  char key[1];  // the string with its NUL, or the key's N bytes
};

#define CU_SMALL_HASH_TABLE 4
#define CU_STRING_KEYS 0

struct CU_HashTable {
  CU_HashEntry **buckets;
  CU_HashEntry *staticBuckets[CU_SMALL_HASH_TABLE];
  int numBuckets;
  int numEntries;
  int rebuildSize;
  int downShift;
  int mask;
  int keyType;
  CU_HashEntry *(*findProc)(CU_HashTable *table, const void *key);
  CU_HashEntry *(*createProc)(CU_HashTable *table, const void *key, int *newPtr);
};

struct CU_HashSearch {
  CU_HashTable *table;
  unsigned int nextIndex;
  CU_HashEntry *nextEntry;
};

void CU_InitHashTable(CU_HashTable *table, int keyType);
void CU_DeleteHashEntry(CU_HashEntry *entry);
void CU_DeallocHashEntry(CU_HashEntry *entry);
void CU_DeleteHashTable(CU_HashTable *table);
void CU_DeallocHashTable(CU_HashTable *table);
CU_HashEntry *CU_FirstHashEntry(CU_HashTable *table, CU_HashSearch *search);
CU_HashEntry *CU_NextHashEntry(CU_HashSearch *search);
char *CU_HashStats(CU_HashTable *table);

#define CU_FindHashEntry(table, key) ((*((table)->findProc))((table), (const void *)(key)))
#define CU_CreateHashEntry(table, key, newPtr) ((*((table)->createProc))((table), (const void *)(key), (newPtr)))
#define CU_GetHashValue(entry) ((entry)->value)
#define CU_SetHashValue(entry, v) ((entry)->value = (void *)(v))
#define CU_GetHashKey(entry) ((const void *)(entry)->key)
