// The words dbmove, dbtool and mksample share for why the engine failed or
// refused a database: each program adds its own way out.
#pragma once

#include "db/db.h"

// For a refusal that says the database is damaged or was not closed
// properly (a file marked in use, a damaged header, a data or index file
// that is not one), what follows the file's name in a sentence, e.g.
// " is marked in use: it was not closed properly"; nullptr for any other
// refusal, which each program words for its own situation.
const char* mvDamageWords(const BtRefusal* r);
// The words for why the last bt* call failed: the engine's reason, or the
// system's own words for an input/output failure it names.
const char* mvBtReason();
