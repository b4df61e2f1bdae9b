// dbtool info: the header fields of every file of a database, its key
// directory and the shape of every index, as text or JSON. Reads only.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "tools/dbtool/cli.h"
#include "tools/dbtool/commands.h"
#include "tools/dbtool/escape.h"
#include "tools/dbtool/rawdb.h"

namespace {

// Opens the data file, takes the list of indexes from its key directory, then opens and measures
// each index, and prints the result as text or JSON. gather does the reading and fills one Shown
// for each file it can present; textFile and jsonFile only format those entries. The entries point
// into the RawDb, which therefore stays open until printing is over. A file that cannot be read is
// reported on standard error and makes the exit status 2, but whatever gather did collect is still
// printed.
const char* USAGE = "usage: dbtool info NAME [--json]\n";
const char* HELP =
    "usage: dbtool info NAME [--json]\n"
    "\n"
    "Shows every file of the database NAME (NAME.dt, NAME.nx0 ...): the header\n"
    "fields, the key directory, and for each index its height, node count and\n"
    "fill. Files marked in use are shown as they lie on disk. Nothing is written.\n"
    "\n"
    "  --json  one JSON document instead of text\n"
    "\n"
    "Exit status: 0 shown, 2 bad usage, a file that cannot be read, or standard\n"
    "output that could not be written.\n";

// What info shows of one file.
struct Shown {
  // Not owned: it points at a RawFile inside the caller's RawDb and is valid only as long as that
  // is.
  const RawFile* f;
  const char* problem = nullptr;  // why its records cannot be read
  bool isIndex = false;
  bool tree = false;              // stats below were measured
  TreeStats stats{};
  int treeProblems = 0;
};

const char* typeName(int16_t t) { return t == FILE_DATA ? "data" : t == FILE_INDEX ? "index" : "unknown"; }

// Average number of keys per node; an index without nodes gives 0 instead of a division by zero.
double fill(const TreeStats& s) { return s.nodes > 0 ? static_cast<double>(s.keys) / s.nodes : 0.0; }

void field(const char* label, const std::string& value) { plOut("  %-18s%s\n", label, value.c_str()); }

void field(const char* label, long long value) { field(label, std::to_string(value)); }

// With one record and 10 bytes left over, the text after the length reads "(header and 1 record,
// then 10 bytes of a partial record)".
std::string lengthText(const RawFile& f) {
  std::string s = std::to_string(f.length) + " (header and " + std::to_string(f.records) + " record" +
                  (f.records == 1 ? "" : "s");
  if (f.partial != 0) s += ", then " + std::to_string(f.partial) + " bytes of a partial record";
  return s + ")";
}

void textFile(const Shown& s, const KeyDir& dir, const char* dirProblem) {
  const RawFile& f = *s.f;
  const FileHeader& h = f.h;
  plOut("%s\n", f.name.c_str());
  // The name is quoted because a header may hold unprintable bytes. strlen relies on h.name ending
  // in a NUL.
  field("name field", quoteBytes(reinterpret_cast<const uint8_t*>(h.name), std::strlen(h.name)));
  field("constant", h.seven);
  field("type", std::to_string(h.fileType) + " (" + typeName(h.fileType) + ")");
  field("key length", h.keyLen);
  field("record length", h.recLen);
  field("record count", h.recCount);
  field("key count", h.keyCount);
  field("root", h.root);
  field("free-chain head", h.freeHead);
  field("in use", h.inUse != 0 ? std::to_string(h.inUse) + " (marked in use: not closed properly)" : "0");
  field("duplicates", h.dups);
  field("sequence counter", h.seqNo);
  field("file length", lengthText(f));
  if (s.problem != nullptr) field("problem", s.problem);
  // The directory lives in the data file, so index files skip this part. A data file with a
  // problem of its own skips it too, as the problem line above already tells why.
  if (!s.isIndex && s.problem == nullptr) {
    if (dirProblem != nullptr) {
      field("key directory", std::string("unreadable: ") + dirProblem);
    } else {
      field("key directory", std::to_string(dir.nKeys) + (dir.nKeys == 1 ? " index" : " indexes"));
      for (int k = 0; k < dir.nKeys; k++) {
        char buf[80];
        std::snprintf(buf, sizeof buf, "offset %d, length %d", dir.defs[k].offset, dir.defs[k].length);
        plOut("    %-16s%s\n", ("index " + std::to_string(k)).c_str(), buf);
      }
    }
  }
  if (s.tree) {
    field("height", s.stats.height);
    field("nodes", std::to_string(s.stats.nodes) + ", " + std::to_string(s.stats.freeRecords) + " free record" +
                       (s.stats.freeRecords == 1 ? "" : "s"));
    char buf[80];
    // 21 keys in 3 nodes give 7.00 items per node, which is 50% of 14. Without nodes there is no
    // average to show, so the line says that instead.
    if (s.stats.nodes > 0)
      std::snprintf(buf, sizeof buf, "%.2f items per node of 14 (%.0f%%)", fill(s.stats), fill(s.stats) * 100 / NODE_ITEMS);
    else
      std::snprintf(buf, sizeof buf, "no nodes");
    field("fill", buf);
    if (s.treeProblems != 0) field("problems", std::to_string(s.treeProblems) + " (dbtool check lists them)");
  }
}

// Builds the whole object in one string and writes it as one line. The caller sets last for the
// final file, since JSON allows no comma after the last element of an array.
void jsonFile(const Shown& s, const KeyDir& dir, const char* dirProblem, bool last) {
  const RawFile& f = *s.f;
  const FileHeader& h = f.h;
  std::string o = "{\"file\":" + jsonText(f.name) + ",\"name\":" + jsonText(h.name);
  // Each number brings its own leading comma, so the object must already hold a member before the
  // first call; "file" and "name" above see to that.
  auto num = [&o](const char* k, long long v) { o += std::string(",\"") + k + "\":" + std::to_string(v); };
  num("constant", h.seven);
  num("type", h.fileType);
  num("keyLength", h.keyLen);
  num("recordLength", h.recLen);
  num("recordCount", h.recCount);
  num("keyCount", h.keyCount);
  num("root", h.root);
  num("freeHead", h.freeHead);
  num("inUse", h.inUse);
  num("dups", h.dups);
  num("seqNo", h.seqNo);
  num("length", f.length);
  num("records", f.records);
  num("partial", f.partial);
  if (s.problem != nullptr) o += ",\"problem\":" + jsonText(s.problem);
  if (!s.isIndex && s.problem == nullptr) {
    if (dirProblem != nullptr) {
      o += ",\"keyDirectoryProblem\":" + jsonText(dirProblem);
    } else {
      o += ",\"keyDirectory\":[";
      for (int k = 0; k < dir.nKeys; k++) {
        // Only the entries after the first start with a comma, so an empty directory comes out as
        // [].
        o += (k ? ",{\"offset\":" : "{\"offset\":") + std::to_string(dir.defs[k].offset) +
             ",\"length\":" + std::to_string(dir.defs[k].length) + "}";
      }
      o += "]";
    }
  }
  if (s.tree) {
    num("height", s.stats.height);
    num("nodes", s.stats.nodes);
    num("freeRecords", s.stats.freeRecords);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", fill(s.stats));
    // Appended without quotes, so that the fill is a JSON number such as 7.00 and not a string.
    o += std::string(",\"fill\":") + buf;
    num("problems", s.treeProblems);
  }
  plOut("%s}%s\n", o.c_str(), last ? "" : ",");
}

// Reads what info shows of every file into shown (the data file first);
// returns 2 when a file could not be read or shown whole, else 0. Each such
// file is named on standard error.
int gather(RawDb* db, Shown* shown, int* files, const char** dirProblem) {
  int status = 0;
  const std::string& dt = db->data.name;
  shown[0].f = &db->data;
  // A null from rawUnusable means the file can be used. The key directory is read only in that
  // case; otherwise dirProblem gets a fixed reason.
  shown[0].problem = rawUnusable(db->data, FILE_DATA);
  *dirProblem = shown[0].problem == nullptr ? rawKeyDir(db->data, &db->dir) : "the data file cannot be read";
  if (*dirProblem != nullptr) {
    plErr("dbtool: %s: key directory: %s\n", dt.c_str(), *dirProblem);
    status = 2;
  }
  *files = 1;
  for (int k = 0; k < db->dir.nKeys; k++) {
    RawFile& ix = db->index[k];
    // An index that cannot be opened or is not whole gets no entry in shown, only a message. Later
    // indexes then move up: with index 1 of three missing, shown holds the data file, index 0 and
    // index 2, and files is 3.
    if (!rawOpen(rawIndexName(db->base, k), &ix) || !ix.whole) {
      // The descriptor is tested first, because the other two checks need an open file. When no
      // reason is found here, the message falls back to the one for a failed open.
      const char* why = ix.fd < 0 ? nullptr : cliIsFolder(ix.fd) ? "is a folder, not an index file" : rawUnusable(ix, FILE_INDEX);
      plErr("dbtool: %s: %s\n", ix.name.c_str(), why != nullptr ? why : rawOpenFailure(ix.name).c_str());
      status = 2;
      continue;
    }
    // Slot 0 belongs to the data file, so the first index goes into slot 1.
    Shown& s = shown[(*files)++];
    s.f = &ix;
    s.isIndex = true;
    // From here on the file keeps its entry even when it is unusable: its header fields are still
    // shown with the problem, but tree stays false and no stats are printed.
    s.problem = rawUnusable(ix, FILE_INDEX);
    if (s.problem != nullptr) {
      plErr("dbtool: %s: %s\n", ix.name.c_str(), s.problem);
      status = 2;
      continue;
    }
    s.tree = true;
    // Problems met while walking the tree are counted for display and do not change the status.
    s.treeProblems = rawWalkIndex(ix, nullptr, nullptr, &s.stats, nullptr);
  }
  return status;
}

}  // namespace

int cmdInfo(int argc, char** argv) {
  const char* name = nullptr;
  bool json = false;
  // Arguments are taken in order, so a help option ends the run at once unless a bad argument came
  // before it.
  for (int a = 1; a < argc; a++) {
    if (cliIsHelp(argv[a])) {
      plOut("%s", HELP);
      return 0;
    }
    if (std::strcmp(argv[a], "--json") == 0) json = true;
    else if (int status = cliName(USAGE, "info", argv[a], {&name}); status != 0) return status;
  }
  if (name == nullptr) return cliUsage(USAGE, "info: no database named");

  RawDb db;
  db.base = name;
  std::string dt = rawDataName(db.base);
  if (!rawOpen(dt, &db.data)) {
    plErr("dbtool: %s: %s\n", dt.c_str(), rawOpenFailure(dt).c_str());
    return 2;
  }
  // The file was opened but not read whole. Unlike the failed open above, this way out has to
  // close it.
  if (!db.data.whole) {
    plErr("dbtool: %s: %s\n", dt.c_str(), cliIsFolder(db.data.fd) ? "is a folder, not a data file" : rawUnusable(db.data, FILE_DATA));
    rawCloseDb(&db);
    return 2;
  }
  // One slot for the data file and one for each index, which holds as long as the key directory
  // lists no more than MAX_INDEXES.
  Shown shown[1 + MAX_INDEXES];
  const char* dirProblem = nullptr;
  int files = 0;
  int status = gather(&db, shown, &files, &dirProblem);
  // The header's count less record 1; a damaged header may hold any value,
  // so the difference is taken in 64 bits.
  long long dataRecords = static_cast<long long>(db.data.h.recCount) - 1;
  if (json) {
    // "indexes" is the number in the key directory; "files" can list fewer of them when gather
    // could not open one.
    plOut("{\"database\":%s,\"dataRecords\":%lld,\"indexes\":%d,\"files\":[\n", jsonText(db.base).c_str(), dataRecords,
          db.dir.nKeys);
    for (int i = 0; i < files; i++) jsonFile(shown[i], db.dir, dirProblem, i + 1 == files);
    plOut("]}\n");
  } else {
    plOut("database %s: %lld data record%s, %d index%s\n", db.base.c_str(), dataRecords, dataRecords == 1 ? "" : "s",
          db.dir.nKeys, db.dir.nKeys == 1 ? "" : "es");
    for (int i = 0; i < files; i++) textFile(shown[i], db.dir, dirProblem);
  }
  // Comes after the printing, because the entries in shown point into db.
  rawCloseDb(&db);
  return status;
}
