// The engine's own tools' view of an open database: what dbtool and the
// tests look at and do beneath the public interface. Not installed; a
// program built on the installed engine has only <dbmove/db.h>.
#pragma once

#include "db/db.h"

// An open database, addressed by its handle.
typedef struct DbSlot {
  uint8_t used;
  uint8_t readOnly;  // opened with btOpenRead
  char baseName[MAX_BASE_NAME + 1];
  int16_t indexSlot[MAX_INDEXES];
  int16_t dataSlot;
  int16_t curIndex;
  KeyDir keyDir;
  uint8_t* recBuf;   // copy of the current record, zeros when there is none
  int32_t curRec;    // 0 = no current record
} DbSlot;

// The open database of a handle, for inspection; a null pointer when invalid.
const DbSlot* btSlotOf(int handle);

// Record placement, for a program that must put records at chosen numbers
// (dbtool load and recover keep the numbers of the records they copy).
// btReserveRecord takes the next number from the free chain, else the
// record after the last, as btAdd would, without writing a record there:
// the number, or -1. btReleaseRecord puts record n on the free chain:
// 1, or 0. Both set btError.
[[nodiscard]] int32_t btReserveRecord(int handle);
[[nodiscard]] int btReleaseRecord(int handle, int32_t n);
