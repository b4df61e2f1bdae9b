// The field tables of the header and record layouts and the builders that
// apply them.
#include "convert/layout.h"

#include <cstring>

#include "platform/coding.h"

namespace {

constexpr MvField HEADER_FIELDS[] = {
    {2, 2, 4, MV_NUMBER},    {6, 6, 4, MV_NUMBER},    {10, 10, 1, MV_BYTES},   {12, 12, 4, MV_TEXT},
    {16, 16, 2, MV_NUMBER},  {18, 18, 2, MV_NUMBER},  {20, 20, 2, MV_NUMBER},  {22, 22, 4, MV_BYTES},
    {26, 26, 8, MV_TEXT},    {34, 34, 1, MV_BYTES},   {35, 35, 136, MV_BLOCK}, {171, 171, 156, MV_BLOCK},
};

constexpr MvField RECORD_FIELDS[] = {
    {0, 0, 16, MV_TEXT},      {16, 16, 11, MV_TEXT},     {27, 27, 16, MV_TEXT},     {43, 43, 16, MV_TEXT},
    {59, 59, 31, MV_TEXT},    {90, 90, 31, MV_TEXT},     {121, 121, 16, MV_TEXT},   {137, 137, 3, MV_TEXT},
    {140, 140, 11, MV_TEXT},  {151, 151, 16, MV_TEXT},   {167, 167, 16, MV_TEXT},   {183, 183, 31, MV_TEXT},
    {214, 214, 2, MV_NUMBER}, {216, 216, 2, MV_NUMBER},  {218, 218, 200, MV_BLOCK}, {419, 419, 2, MV_NUMBER},
    {421, 421, 200, MV_BLOCK}, {622, 622, 2, MV_NUMBER}, {624, 624, 200, MV_BLOCK}, {825, 1380, 4, MV_NUMBER},
    {829, 1384, 4, MV_NUMBER},
};

constexpr int HEADER_COUNT = sizeof HEADER_FIELDS / sizeof HEADER_FIELDS[0];
constexpr int RECORD_COUNT = sizeof RECORD_FIELDS / sizeof RECORD_FIELDS[0];

// The old bytes the fields take, plus the dropped ones, make the old size.
constexpr int fieldBytes(const MvField* f, int n) { return n == 0 ? 0 : f[0].size + fieldBytes(f + 1, n - 1); }
static_assert(fieldBytes(HEADER_FIELDS, HEADER_COUNT) + 2 + 1 + 2 == OLD_HDR_SIZE);  // version, 11, 327..328
static_assert(fieldBytes(RECORD_FIELDS, RECORD_COUNT) + 3 == OLD_RECLEN);            // 418, 621, 824
static_assert(RECORD_FIELDS[RECORD_COUNT - 1].to + 4 == NEW_RECLEN);
static_assert(NEW_HDR_SIZE == OLD_HDR_SIZE + 1);

void copyFields(const MvLayout& layout, const uint8_t* from, uint8_t* to) {
  std::memset(to, 0, static_cast<size_t>(layout.newSize));
  for (int i = 0; i < layout.count; i++) {
    const MvField& f = layout.fields[i];
    int len = f.size;
    if (f.kind == MV_TEXT) {
      const void* nul = std::memchr(from + f.from, 0, static_cast<size_t>(f.size));
      if (nul != nullptr) len = static_cast<int>(static_cast<const uint8_t*>(nul) - (from + f.from)) + 1;
    }
    std::memcpy(to + f.to, from + f.from, static_cast<size_t>(len));
  }
}

}  // namespace

const MvLayout MV_HEADER = {HEADER_FIELDS, HEADER_COUNT, OLD_HDR_SIZE, NEW_HDR_SIZE};
const MvLayout MV_RECORD = {RECORD_FIELDS, RECORD_COUNT, OLD_RECLEN, NEW_RECLEN};
const KeyDef MV_NEW_KEYS[] = {{0, 16}, {27, 16}, {183, 16}, {-1, 0}};

const char* mvKindName(MvFieldKind kind) {
  switch (kind) {
    case MV_TEXT: return "text";
    case MV_NUMBER: return "number";
    case MV_BYTES: return "bytes";
    case MV_BLOCK: return "block";
  }
  return "field";
}

const MvField* mvFieldAtNew(const MvLayout& layout, int off) {
  for (int i = 0; i < layout.count; i++) {
    const MvField& f = layout.fields[i];
    if (off >= f.to && off < f.to + f.size) return &f;
  }
  return nullptr;
}

void mvBuildHeader(const uint8_t* oldHdr, uint8_t* newHdr) {
  copyFields(MV_HEADER, oldHdr, newHdr);
  put16(newHdr, HDR_VERSION3);
  put16(newHdr + NEW_HDR_SIZE - 2, HDR_VERSION3);
}

void mvBuildRecord(const uint8_t* oldRec, uint8_t* newRec) { copyFields(MV_RECORD, oldRec, newRec); }
