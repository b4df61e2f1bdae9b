// dbtool dump: every record of a database in the order of one index, with
// the record's key for every index and its bytes as text, JSON or a hex
// dump. Reads only.
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tools/dbtool/cli.h"
#include "tools/dbtool/commands.h"
#include "tools/dbtool/escape.h"
#include "tools/dbtool/listing.h"
#include "tools/dbtool/progress.h"

namespace {

const char* USAGE =
    "usage: dbtool dump NAME [--index K] [--reverse] [--format text|json|hex]\n"
    "                   [--all] [--quiet]\n";
const char* HELP =
    "usage: dbtool dump NAME [--index K] [--reverse] [--format text|json|hex]\n"
    "                   [--all] [--quiet]\n"
    "\n"
    "Prints every record of the database NAME in the key order of index K\n"
    "(default 0), or in reverse order: its record number, its key for every\n"
    "index and its bytes. Nothing is written.\n"
    "\n"
    "  --index K     follow index K (0 .. indexes - 1)\n"
    "  --reverse     last key first\n"
    "  --format F    text (default): \"record N: KEY ...\" and the bytes quoted,\n"
    "                printable ASCII as it is, \\\" \\\\ \\{ \\0 \\xHH escapes, a run\n"
    "                of 4 or more equal escaped bytes as one escape and {COUNT};\n"
    "                json: a first line describing the database (record\n"
    "                length, duplicates, keys, index and order; each index's\n"
    "                duplicates setting in \"indexDuplicates\" where they\n"
    "                differ), then one object per record and line, bytes in\n"
    "                hex (dbtool load reads it back);\n"
    "                hex: the header line and a hex dump of the record\n"
    "  --all         name every entry whose record cannot be shown (otherwise\n"
    "                20 for each reason, then one line counts the rest)\n"
    "  --quiet       no progress line (shown on standard error when it is a\n"
    "                terminal)\n"
    "\n"
    "Exit status: 0 done, 1 the index or an entry is damaged (what could be\n"
    "read is printed), 2 bad usage or a file that cannot be read.\n";

enum Format { TEXT, JSON, HEX };

struct Options {
  const char* name = nullptr;
  int index = 0;
  bool reverse = false;
  bool quiet = false;
  bool all = false;
  Format format = TEXT;
};

// 0 to go on, else the exit status.
int parse(int argc, char** argv, Options* o, bool* help) {
  for (int a = 1; a < argc; a++) {
    const char* v = nullptr;
    int got, status = 0;
    if (cliIsHelp(argv[a])) {
      *help = true;
      return 0;
    }
    if (listingIndexOption(argc, argv, &a, USAGE, "dump", &o->index, &status)) {
      if (status != 0) return status;
    } else if ((got = cliOption(argc, argv, &a, "--format", &v)) != 0) {
      if (got > 0 && std::strcmp(v, "text") == 0) o->format = TEXT;
      else if (got > 0 && std::strcmp(v, "json") == 0) o->format = JSON;
      else if (got > 0 && std::strcmp(v, "hex") == 0) o->format = HEX;
      else return cliUsage(USAGE, "dump: --format wants text, json or hex");
    } else if (std::strcmp(argv[a], "--reverse") == 0) {
      o->reverse = true;
    } else if (std::strcmp(argv[a], "--all") == 0) {
      o->all = true;
    } else if (std::strcmp(argv[a], "--quiet") == 0 || std::strcmp(argv[a], "-q") == 0) {
      o->quiet = true;
    } else if ((status = cliName(USAGE, "dump", argv[a], {&o->name})) != 0) {
      return status;
    }
  }
  if (o->name == nullptr) return cliUsage(USAGE, "dump: no database named");
  return 0;
}

// The keys are rebuilt from the record's own bytes through the key directory, not taken from the
// index entry, so a record whose entry holds a different key is shown with the key its bytes give.
void printRecord(const RawDb& db, Format format, int32_t n, const uint8_t* rec) {
  size_t len = static_cast<size_t>(db.data.h.recLen);
  uint8_t key[KEY_BUFFER];
  std::string keys;
  for (int k = 0; k < db.dir.nKeys; k++) {
    rawMakeKey(rec, db.dir.defs[k], key);
    if (format == JSON) keys += (k ? "," : "") + jsonKey(key);
    else keys += " " + quoteKey(key);
  }
  if (format == JSON) {
    plOut("{\"record\":%d,\"keys\":[%s],\"bytes\":\"%s\"}\n", n, keys.c_str(), hexBytes(rec, len).c_str());
  } else if (format == HEX) {
    plOut("record %d:%s\n%s", n, keys.c_str(), hexDump(rec, len).c_str());
  } else {
    plOut("record %d:%s\n  %s\n", n, keys.c_str(), quoteBytes(rec, len).c_str());
  }
}

// The first line of a JSON dump: what load needs to make the database
// again. "duplicates" is the setting of the index followed; an index added
// to a database allows duplicates whatever the others do, so where the
// indexes differ "indexDuplicates" lists each one's. The other index files
// are opened for their headers only; false when one of them cannot be read
// (its setting is then taken to be that of the index followed).
bool printDescription(RawDb& db, const Options& o) {
  std::string keys;
  for (int k = 0; k < db.dir.nKeys; k++)
    keys += (k ? ",[" : "[") + std::to_string(db.dir.defs[k].offset) + "," + std::to_string(db.dir.defs[k].length) + "]";
  const int followed = db.index[o.index].h.dups ? 1 : 0;
  bool known = true, mixed = false;
  std::string each;
  for (int k = 0; k < db.dir.nKeys; k++) {
    int dups = followed;
    if (k != o.index) {
      if (rawOpenIndex(&db, k, false)) {
        dups = db.index[k].h.dups ? 1 : 0;
      } else {
        plErr("dbtool: %s: whether index %d allows duplicates is not known; the first line gives it the setting of "
              "index %d\n",
              db.data.name.c_str(), k, o.index);
        known = false;
      }
    }
    mixed = mixed || dups != followed;
    each += (k ? "," : "") + std::to_string(dups);
  }
  std::string list = mixed ? ",\"indexDuplicates\":[" + each + "]" : "";
  plOut("{\"recordLength\":%d,\"duplicates\":%d%s,\"keys\":[%s],\"index\":%d,\"reverse\":%s}\n", db.data.h.recLen,
        followed, list.c_str(), keys.c_str(), o.index, o.reverse ? "true" : "false");
  return known;
}

// Why an entry's record cannot be shown. Each reason is a kind of line,
// of which 20 are listed before the rest are only counted: a cut data file
// leaves nearly every entry naming a record past its end.
enum Unshown { SHOWN = -1, KEY_DIRECTORY, NO_RECORD, BEYOND_END, FREE_RECORD, UNREADABLE, UNSHOWN_KINDS };
struct UnshownWords {
  const char* why;  // "entry KEY names record N, WHY"
  const char* one;  // the line counting the unlisted: "N more ..."
  const char* many;
};
const UnshownWords UNSHOWN[UNSHOWN_KINDS] = {
    {"the key directory", "more entry names the key directory", "more entries name the key directory"},
    {"no record", "more entry names no record", "more entries name no record"},
    {"beyond the end of the data file", "more entry names a record beyond the end of the data file",
     "more entries name records beyond the end of the data file"},
    {"a free record", "more entry names a free record", "more entries name free records"},
    {"unreadable", "more entry names a record that cannot be read", "more entries name records that cannot be read"},
};
constexpr int MAX_LISTED = 20;

Unshown badTarget(const RawDb& db, const std::vector<uint8_t>& freeMap, int32_t r) {
  if (r < 2) return r == 1 ? KEY_DIRECTORY : NO_RECORD;
  if (r > db.data.records) return BEYOND_END;
  if (freeMap[static_cast<size_t>(r)]) return FREE_RECORD;
  return SHOWN;
}

// The entries whose records are not shown, by reason.
struct Unshowns {
  bool all = false;  // every one named
  int count[UNSHOWN_KINDS] = {};
  int total = 0;
};

// Names the entry whose record is not shown, unless 20 of its kind are
// named already.
void unshown(Unshowns* u, const RawFile& ix, const RawEntry& e, Unshown why) {
  u->total++;
  if (++u->count[why] > MAX_LISTED && !u->all) return;
  progressHide();
  plErr("dbtool: %s: entry %s names record %d, %s\n", ix.name.c_str(), quoteKey(e.key).c_str(), e.recNo,
        UNSHOWN[why].why);
}

// The lines counting the entries not named.
void countUnlisted(const Unshowns& u, const RawFile& ix) {
  for (int k = 0; k < UNSHOWN_KINDS && !u.all; k++) {
    const int more = u.count[k] - MAX_LISTED;
    if (more > 0) plErr("dbtool: %s: %d %s\n", ix.name.c_str(), more, more == 1 ? UNSHOWN[k].one : UNSHOWN[k].many);
  }
}

// Every record the entries name, in the order asked for; the number of
// entries whose record could not be shown.
int printRecords(const Listing& l, const Options& o) {
  const RawDb& db = l.db;
  std::vector<uint8_t> freeMap;
  int32_t freeCount;
  rawDataFreeChain(db.data, nullptr, nullptr, &freeMap, &freeCount);
  std::vector<uint8_t> rec(static_cast<size_t>(db.data.h.recLen));
  Unshowns u;
  u.all = o.all;
  // Records printed on the terminal show how far the dump is by themselves,
  // and a line drawn between them would break them.
  progressQuiet(o.quiet || isatty(STDOUT_FILENO) == 1);
  Progress line;
  progressStart(&line, "dump", static_cast<int64_t>(l.entries.size()));
  for (size_t i = 0; i < l.entries.size(); i++) {
    progressStep(&line, static_cast<int64_t>(i));
    const RawEntry& e = l.entries[o.reverse ? l.entries.size() - 1 - i : i];
    Unshown why = badTarget(db, freeMap, e.recNo);
    if (why == SHOWN && !rawRead(db.data, e.recNo, rec.data())) why = UNREADABLE;
    if (why == SHOWN) printRecord(db, o.format, e.recNo, rec.data());
    else unshown(&u, l.followed(), e, why);
  }
  progressEnd(&line);
  countUnlisted(u, l.followed());
  return u.total;
}

}  // namespace

int cmdDump(int argc, char** argv) {
  Options o;
  bool help = false;
  if (int status = parse(argc, argv, &o, &help); status != 0) return status;
  if (help) {
    plOut("%s", HELP);
    return 0;
  }
  Listing l;
  l.index = o.index;
  if (int status = listingOpen(o.name, &l); status != 0) return status;
  const bool described = o.format != JSON || printDescription(l.db, o);
  const int unshownEntries = printRecords(l, o);
  const int status = listingClose(&l, o.name, "records");
  return status != 0 || unshownEntries != 0 || !described ? 1 : 0;
}
