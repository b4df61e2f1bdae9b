// State and helpers shared by the sources of the database layer only.
// They take the table index i = handle - 1.
#pragma once

#include "db/db_tools.h"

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
// The names of a database's files, "<base>.dt" and "<base>.nx<k>", into out
// (NAME_SIZE bytes: a base name of at most MAX_BASE_NAME characters fits).
void btDataName(char* out, const char* base);
void btIndexName(char* out, const char* base, int k);
// True for a valid handle of a database opened with btOpenRead.
[[nodiscard]] bool btReadOnly(int handle);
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

// ---- Reasons ---------------------------------------------------------------------
// Every public call runs inside a BtCall. The outermost one clears the
// reason and the platform's error value when it starts and sets btError
// when it ends: BT_OK when the call succeeded, else the reason a step
// named with btHint, else the system's (from the platform's error value:
// a full disk, the file-size limit, ...), else the call's fallback.
// Public calls made inside another leave its reason to it.
namespace dbmove::db {
class BtCall {
 public:
  BtCall();
  ~BtCall();
  BtCall(const BtCall&) = delete;
  BtCall& operator=(const BtCall&) = delete;
  // For the calls whose results are 1 done, 0 failed, -1 invalid handle.
  int done(int result, int fallback) { return finish(result == 1, result == -1, fallback), result; }
  // For the others: ok and badHandle say what the result meant.
  int32_t done(int32_t result, bool ok, bool badHandle, int fallback) {
    finish(ok, badHandle, fallback);
    return result;
  }

 private:
  void finish(bool ok, bool badHandle, int fallback);
  bool outermost_;
};
}  // namespace dbmove::db
using dbmove::db::BtCall;
// Names the reason of a failure where the step that meets it knows it best
// (a duplicate key, a read-only database).
void btHint(int code);
