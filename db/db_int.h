// State and helpers shared by the sources of the database layer only.
// They take the table index i = handle - 1.
#pragma once

#include "db/db.h"

// The layer's working state lives in the project's namespace, so that no
// program linking the engine meets these names.
namespace dbmove::db {
extern DbSlot dbTable[MAX_DBS];
extern uint8_t keyBuffer[KEY_BUFFER];
extern int16_t navStatus;
extern int16_t updateOrder[MAX_INDEXES];
}  // namespace dbmove::db
using dbmove::db::dbTable;
using dbmove::db::keyBuffer;
using dbmove::db::navStatus;
using dbmove::db::updateOrder;

[[nodiscard]] int btValid(int i);
// Builds index k's key of record in keyBuffer. 0 only for an index the
// database lacks, which no caller passes: the result is not looked at.
int btMakeKey(int i, int k, const uint8_t* record);
void btClearCurrent(int i);
[[nodiscard]] int btLoad(int i, int32_t n, uint8_t* buf);
[[nodiscard]] int btWriteKeyDir(int dataSlot, int nKeys, const KeyDef* defs);
void btUpdateOrder(int i);
// Puts the current index's cursor on the entry of record n whose key is
// built from record; true when found.
[[nodiscard]] bool btCursorOn(int i, const uint8_t* record, int32_t n);
