// Records at chosen numbers: how dbtool load and recover make a new
// database whose records keep the numbers they had. btAdd takes the head
// of the free chain, else the record after the last; so the numbers a
// record will not take are reserved, and the ones to be handed out or to
// stay free are put on the chain, which is last-in, first-out, from the
// last of them to the first.
#pragma once

#include <cstdint>
#include <vector>

// Reserves the numbers from..to of the open database h, each of which must
// be the one the engine hands out next (the free chain is empty and the
// data file ends before from). 0 when done, else the number that could
// not be reserved (btError says why, BT_OK when another came instead).
int32_t placeReserve(int h, int32_t from, int32_t to);
// Puts the numbers of chain on the free chain of h so that it hands them
// out in that order, chain[0] first. 0 when done, else the number that
// could not be freed (btError says why).
int32_t placeChain(int h, const std::vector<int32_t>& chain);
