// The reason of the last failed call (btError) and its words. Reasons are
// kept in one place for the whole layer, so that a caller need not know
// which layer beneath met the failure.
#include <cerrno>
#include <cstring>

#include "db/db_int.h"
#include "platform/platform.h"

namespace {

// How many BtCall objects are alive. Public functions call one another, as btSetInx calls btGoto
// and that reaches btFindInx, and only the outermost may clear or set the reason.
int callDepth = 0;
int hint = BT_OK;
int reason = BT_OK;
int systemError = 0;

int fromSystem(int err) {
  switch (err) {
    case ENOSPC: return BT_ERR_NO_SPACE;
    case EFBIG: return BT_ERR_FILE_SIZE;
    case ENOMEM: return BT_ERR_MEMORY;
    case ENOENT: return BT_ERR_NO_FILE;
    case EEXIST: return BT_ERR_EXISTS;
    case EWOULDBLOCK: return BT_ERR_LOCKED;
    case ENAMETOOLONG: return BT_ERR_ARGUMENT;
    default: return BT_ERR_IO;
  }
}

struct ReasonText {
  int code;
  const char* text;
};
constexpr ReasonText TEXTS[] = {
    {BT_OK, "no failure"},
    {BT_ERR_DUPLICATE, "the key is in an index that allows no duplicates already"},
    {BT_ERR_LOCKED, "the database is open in another program"},
    {BT_ERR_IN_USE, "a file is marked in use: it was not closed properly"},
    {BT_ERR_DAMAGED, "a file of the database is damaged or not a file of a database"},
    {BT_ERR_NOT_FOUND, "no such key, record or index"},
    {BT_ERR_NO_FILE, "No such file or directory"},
    {BT_ERR_EXISTS, "File exists"},
    {BT_ERR_NO_SPACE, "No space left on device"},
    {BT_ERR_FILE_SIZE, "File too large"},
    {BT_ERR_IO, "Input/output error"},
    {BT_ERR_MEMORY, "Cannot allocate memory"},
    {BT_ERR_ARGUMENT, "a bad argument or handle"},
    {BT_ERR_LIMIT, "too many databases open"},
    {BT_ERR_READ_ONLY, "the database is open for reading only"},
};
// Compares only the number of texts with the last code, so BT_ERR_READ_ONLY must remain the
// highest. The order of the rows is free, since btErrorText searches by code.
static_assert(sizeof TEXTS / sizeof TEXTS[0] == BT_ERR_READ_ONLY + 1, "one text for every reason");

}  // namespace

namespace dbmove::db {

BtCall::BtCall() : outermost_(callDepth++ == 0) {
  if (!outermost_) return;
  hint = BT_OK;
  // An error left from an earlier call would otherwise be taken for this one's.
  plErrorClear();
}

BtCall::~BtCall() { callDepth--; }

void BtCall::finish(bool ok, bool badHandle, int fallback) {
  // A nested call that fails sets no reason itself, but its hint and system error remain for the
  // outermost call to judge.
  if (!outermost_) return;
  const int err = plError();
  if (ok) {
    reason = BT_OK;
    systemError = 0;
  } else {
    // The most specific cause wins: bad handle, hint, system error, then the caller's fallback. If
    // an add meets a duplicate and its undo then fails with ENOSPC, the reason stays
    // BT_ERR_DUPLICATE while systemError holds ENOSPC.
    reason = badHandle ? BT_ERR_ARGUMENT : hint != BT_OK ? hint : err != 0 ? fromSystem(err) : fallback;
    systemError = badHandle ? 0 : err;
  }
}

}  // namespace dbmove::db

void btHint(int code) {
  if (hint == BT_OK) hint = code;  // the first reason met is the cause
}

int btError() { return reason; }

int btSystemError() { return systemError; }

const char* btErrorText(int code) {
  for (const ReasonText& t : TEXTS) {
    if (t.code == code) return t.text;
  }
  return "an unknown reason";
}
