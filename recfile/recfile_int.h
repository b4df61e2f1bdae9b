// Shared between the sources of the record-file module only.
#pragma once

#include "recfile/recfile.h"

// The slot without running filInit (for the cache and allocation, which
// are only reached with the table initialised).
FileSlot* filSlotRaw(int slot);
