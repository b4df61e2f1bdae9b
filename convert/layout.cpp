// The field tables of the header and record layouts and the builders that
// apply them.
#include "convert/layout.h"

#include <cstring>
#include <iterator>

#include "platform/coding.h"
#include "recfile/recfile.h"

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

constexpr int HEADER_COUNT = static_cast<int>(std::size(HEADER_FIELDS));
constexpr int RECORD_COUNT = static_cast<int>(std::size(RECORD_FIELDS));

// The version word that begins a header (and, in the new one, ends it too).
constexpr int VERSION_SIZE = 2;

// The old bytes the fields take, plus the dropped ones, make the old size.
constexpr int fieldBytes(const MvField* f, int n) { return n == 0 ? 0 : f[0].size + fieldBytes(f + 1, n - 1); }
static_assert(fieldBytes(HEADER_FIELDS, HEADER_COUNT) + VERSION_SIZE + 1 + 2 == OLD_HDR_SIZE);  // 11, 327..328
static_assert(fieldBytes(RECORD_FIELDS, RECORD_COUNT) + 3 == OLD_RECLEN);                       // 418, 621, 824

// Every field lies inside both records, and the fields follow each other
// in both, each ending before the next begins: a field copied never
// overwrites another, in whatever order the copy goes.
constexpr bool inOrderWithin(const MvField* f, int n, int oldFrom, int oldEnd, int newFrom, int newEnd) {
  for (int i = 0; i < n; i++) {
    if (f[i].size < 1 || f[i].from < oldFrom || f[i].to < newFrom) return false;
    if (f[i].from + f[i].size > oldEnd || f[i].to + f[i].size > newEnd) return false;
    if (i > 0 && (f[i - 1].from + f[i - 1].size > f[i].from || f[i - 1].to + f[i - 1].size > f[i].to)) return false;
  }
  return true;
}
// The header's fields lie between its version words.
static_assert(inOrderWithin(HEADER_FIELDS, HEADER_COUNT, VERSION_SIZE, OLD_HDR_SIZE, VERSION_SIZE,
                            NEW_HDR_SIZE - VERSION_SIZE));
static_assert(inOrderWithin(RECORD_FIELDS, RECORD_COUNT, 0, OLD_RECLEN, 0, NEW_RECLEN));

// 330: the last field ends at 327, one byte of zeros, the closing version
// word. 1388: the two numbers moved to the end of the record end it.
constexpr MvField LAST_HEADER_FIELD = HEADER_FIELDS[HEADER_COUNT - 1];
constexpr MvField LAST_RECORD_FIELD = RECORD_FIELDS[RECORD_COUNT - 1];
static_assert(LAST_HEADER_FIELD.to + LAST_HEADER_FIELD.size + 1 + VERSION_SIZE == NEW_HDR_SIZE);
static_assert(NEW_HDR_SIZE == 330);
static_assert(LAST_RECORD_FIELD.to + LAST_RECORD_FIELD.size == NEW_RECLEN);
static_assert(NEW_RECLEN == 1388);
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
constexpr KeyDef MV_NEW_KEYS[] = {{0, 16}, {27, 16}, {183, 16}, {-1, 0}};

namespace {

// The new database's keys: MV_NEW_NKEYS of them before the end mark, each
// inside the new record, short enough for an index with duplicates, and
// the key directory that lists them fits record 1.
constexpr bool newKeysFit() {
  for (int k = 0; k < MV_NEW_NKEYS; k++) {
    const KeyDef& d = MV_NEW_KEYS[k];
    if (d.offset < 0 || d.length < 1 || d.length > (MV_NEW_DUPS != 0 ? MAX_DUPS_KEY : MAX_KEY_LEN)) return false;
    if (d.offset + d.length > NEW_RECLEN) return false;
  }
  return MV_NEW_KEYS[MV_NEW_NKEYS].offset < 0 && keyDirSize(MV_NEW_NKEYS) <= NEW_RECLEN;
}
static_assert(std::size(MV_NEW_KEYS) == MV_NEW_NKEYS + 1);
static_assert(newKeysFit());

}  // namespace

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
