// The placement of records at chosen numbers, through the engine's
// reserve and release of record numbers.
#include "tools/dbtool/place.h"

#include <cstddef>

#include "db/db_tools.h"

int32_t placeReserve(int h, int32_t from, int32_t to) {
  for (int32_t n = from; n <= to; n++) {
    if (btReserveRecord(h) != n) return n;
  }
  return 0;
}

int32_t placeChain(int h, const std::vector<int32_t>& chain) {
  for (size_t i = chain.size(); i-- > 0;) {
    if (btReleaseRecord(h, chain[i]) != 1) return chain[i];
  }
  return 0;
}
