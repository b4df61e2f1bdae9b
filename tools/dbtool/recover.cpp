// dbtool recover: salvages the records of a database that a crash left
// marked in use, or whose header, free chain, key directory or index files
// are damaged or missing, into a new sound database. NAME is only read: its
// data file record by record in file order, never through its indexes.
//
// Which records are live: the free chain where it is sound and adds up
// with the header's count to the records the file holds; where it does
// not, or where the file was left marked in use (its header's chain head
// may be stale), a record whose bytes after the 4-byte link are all zero is
// judged free, and the output says so. The new database has the same record
// length, key directory and each index's duplicates setting, every live
// record at its old record number, the free chain holding exactly the
// other records (in the old chain's order where there was one), and every
// index built anew from the records. It is made through the engine: btAdd
// places a record at the next number while the free chain is empty, the
// numbers of free records in between are reserved, and put on the chain
// at the end (see place.h).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "convert/refusal.h"
#include "platform/coding.h"
#include "platform/platform.h"
#include "tools/dbtool/cli.h"
#include "tools/dbtool/commands.h"
#include "tools/dbtool/place.h"
#include "tools/dbtool/progress.h"
#include "tools/dbtool/rawdb.h"

namespace {

const char* USAGE = "usage: dbtool recover NAME NEWNAME [--keys OFF:LEN,...] [--dups 0|1[,0|1...]]\n"
    "                      [--reclen N] [--quiet]\n";
const char* HELP =
    "usage: dbtool recover NAME NEWNAME [--keys OFF:LEN,...] [--dups 0|1[,0|1...]]\n"
    "                      [--reclen N] [--quiet]\n"
    "\n"
    "Salvages the records of the database NAME into the new database NEWNAME,\n"
    "also when NAME is marked in use, or its header, free chain, key directory\n"
    "or index files are damaged or missing. NAME is never written. NAME.dt is\n"
    "read record by record; the live records are those off the free chain\n"
    "where the chain is sound, and otherwise (or when NAME.dt is marked in\n"
    "use) those whose bytes after the 4-byte chain link are not all zero.\n"
    "NEWNAME gets the same record length, key directory and duplicates\n"
    "setting of each index, every live record at its old record number, the\n"
    "other records on its free chain, and every index rebuilt; check then\n"
    "verifies it.\n"
    "\n"
    "  --keys OFF:LEN,...  the key directory, when record 1 is damaged (or to\n"
    "                      replace it)\n"
    "  --dups 0|1[,0|1...] whether an index allows duplicate keys, for the\n"
    "                      indexes whose header cannot be read: one value\n"
    "                      for all of them, or one per index (0,1,1)\n"
    "  --reclen N          the record length, when the header of NAME.dt is\n"
    "                      damaged\n"
    "  --quiet             no progress line on a terminal\n"
    "\n"
    "Exit status: 0 every record was readable, 1 something was lost or\n"
    "guessed, or this report could not be written (NEWNAME is sound), 2\n"
    "nothing could be done (bad usage, NAME.dt unreadable, the key directory,\n"
    "a duplicates setting or the record length unknown, NEWNAME exists or\n"
    "could not be written: what was made of it is removed). An interrupt\n"
    "names what is left of NEWNAME and the command that removes it.\n";

// Record numbers listed one by one before the rest are only counted.
constexpr int MAX_LISTED = 20;

struct Options {
  const char* name = nullptr;
  const char* newName = nullptr;
  bool haveKeys = false;
  KeyDir keys{};
  std::vector<int> dups;  // --dups: one value, or one per index
  long recLen = 0;
  bool quiet = false;
};

bool parseKeys(const char* s, KeyDir* dir) {
  *dir = KeyDir{};
  std::string text = s;
  size_t at = 0;
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    std::string one = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    size_t colon = one.find(':');
    long off, len;
    if (colon == std::string::npos || dir->nKeys == MAX_INDEXES) return false;
    std::string offText = one.substr(0, colon), lenText = one.substr(colon + 1);
    if (!cliNumber(offText.c_str(), 32767, &off) || !cliNumber(lenText.c_str(), MAX_KEY_LEN, &len)) return false;
    dir->defs[dir->nKeys++] = KeyDef{static_cast<int16_t>(off), static_cast<int16_t>(len)};
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return dir->nKeys > 0;
}

// "0", "1", or a list of them per index ("0,1,1").
bool parseDups(const char* s, std::vector<int>* dups) {
  dups->clear();
  for (const char* at = s;; at += 2) {
    if ((at[0] != '0' && at[0] != '1') || dups->size() == MAX_INDEXES) return false;
    dups->push_back(at[0] - '0');
    if (at[1] == '\0') return true;
    if (at[1] != ',') return false;
  }
}

// 0 to go on, else the exit status.
int parse(int argc, char** argv, Options* o, bool* help) {
  for (int a = 1; a < argc; a++) {
    const char* v = nullptr;
    int got;
    if (cliIsHelp(argv[a])) {
      *help = true;
      return 0;
    }
    if (std::strcmp(argv[a], "--quiet") == 0 || std::strcmp(argv[a], "-q") == 0) {
      o->quiet = true;
    } else if ((got = cliOption(argc, argv, &a, "--keys", &v)) != 0) {
      if (got < 0 || !parseKeys(v, &o->keys))
        return cliUsage(USAGE, "recover: --keys wants OFF:LEN[,OFF:LEN...], 1 to 5 keys");
      o->haveKeys = true;
    } else if ((got = cliOption(argc, argv, &a, "--dups", &v)) != 0) {
      if (got < 0 || !parseDups(v, &o->dups))
        return cliUsage(USAGE, "recover: --dups wants 0 or 1, or one of them per index (0,1,1)");
    } else if ((got = cliOption(argc, argv, &a, "--reclen", &v)) != 0) {
      if (got < 0 || !cliNumber(v, 32767, &o->recLen) || o->recLen < keyDirSize(1))
        return cliUsage(USAGE, "recover: --reclen wants a record length of 6 to 32767 bytes");
    } else if (int status = cliName(USAGE, "recover", argv[a], {&o->name, &o->newName}); status != 0) {
      return status;
    }
  }
  if (o->newName == nullptr) return cliUsage(USAGE, "recover: name the damaged and the new database");
  return 0;
}

// A list of record numbers, the first ones shown, the rest counted.
std::string numberList(const std::vector<int32_t>& v) {
  std::string s;
  for (size_t i = 0; i < v.size() && i < MAX_LISTED; i++) s += (i ? ", " : "") + std::to_string(v[i]);
  if (v.size() > MAX_LISTED) s += " and " + std::to_string(v.size() - MAX_LISTED) + " more";
  return s;
}

struct Salvage {
  Options opt;
  RawFile data;
  int16_t recLen = 0;
  int32_t records = 0;        // whole records of NAME.dt
  KeyDir dir{};
  int16_t dups[MAX_INDEXES] = {};  // per index: duplicate keys allowed
  std::vector<uint8_t> state;  // per record: LIVE, FREE or LOST
  std::vector<int32_t> chainOrder;  // free records, the old chain's order first
  int32_t live = 0, free = 0, lost = 0;
  bool guessed = false;
  // The progress line: a step per record judged, per record written, and
  // the steps of the check.
  Progress line;
  int64_t steps = 0;
  int created = -1;  // index files this run made of NEWNAME (with its data file); -1 before
  int failure = BT_OK;  // why the engine failed while NEWNAME was made
};

constexpr uint8_t LIVE = 0, FREE = 1, LOST = 2;

// The record length: from a sound header, else from the option, else from
// the header's two copies of it when they agree.
bool recordLength(Salvage& s) {
  const FileHeader& h = s.data.h;
  bool sound = s.data.whole && h.fileType == FILE_DATA && filHeaderProblem(&h) == nullptr;
  const std::string& dt = s.data.name;
  if (!sound) {
    plOut("%s: header damaged (%s): its counts and free-chain head are not used\n", dt.c_str(),
          !s.data.whole ? "shorter than 157 bytes"
          : h.fileType != FILE_DATA ? "file type is not 6"
                                    : filHeaderProblem(&h));
    s.guessed = true;
  }
  if (s.opt.recLen != 0) {
    s.recLen = static_cast<int16_t>(s.opt.recLen);
  } else if (sound || (s.data.whole && h.recLen == h.keyLen && h.recLen >= keyDirSize(1))) {
    s.recLen = h.recLen;
  } else {
    plErr("dbtool: %s: the record length cannot be read from the header: give --reclen N\n", dt.c_str());
    return false;
  }
  if (!sound && s.opt.recLen == 0) plOut("%s: record length %d taken from the header\n", dt.c_str(), s.recLen);
  // Read the records with this length whatever the header says.
  s.data.h.recLen = s.recLen;
  int64_t body = s.data.length - HEADER_SIZE;
  s.records = body <= 0 ? 0 : static_cast<int32_t>(body / s.recLen);
  if (s.records > 16777215) s.records = 16777215;
  s.data.records = s.records;
  if (body > 0 && body % s.recLen != 0) {
    plOut("%s: the file ends in a partial record of %lld bytes after record %d: lost\n", dt.c_str(),
          static_cast<long long>(body % s.recLen), s.records);
    s.lost++;
  }
  s.state.assign(static_cast<size_t>(s.records) + 1, LIVE);
  return s.records >= 1 || (plErr("dbtool: %s: holds no record, not even the key directory\n", dt.c_str()), false);
}

bool keysFit(const KeyDir& dir, int recLen, const int16_t* dups) {
  if (recLen < keyDirSize(dir.nKeys)) return false;
  for (int k = 0; k < dir.nKeys; k++) {
    const KeyDef& d = dir.defs[k];
    if (d.length < 1 || d.length > (dups[k] ? MAX_DUPS_KEY : MAX_KEY_LEN) || d.offset + d.length > recLen) return false;
  }
  return true;
}

// The duplicates flag that the header of index k of base gives, or -1 with
// *why saying why it cannot be read.
int dupsOfIndex(const std::string& base, int k, std::string* why) {
  RawFile ix;
  std::string name = rawIndexName(base, k);
  if (!rawOpen(name, &ix)) {
    *why = rawOpenFailure(name);
    return -1;
  }
  const char* unusable = rawUnusable(ix, FILE_INDEX);
  int dups = ix.h.dups;
  rawClose(&ix);
  if (unusable != nullptr) *why = unusable;
  else if (dups != 0 && dups != 1) *why = "its duplicates flag is neither 0 nor 1";
  else return dups;
  return -1;
}

std::string indexList(const std::vector<int>& ks) {
  std::string s;
  for (size_t i = 0; i < ks.size(); i++) s += (i ? ", " : "") + std::to_string(ks[i]);
  return s;
}

// Each index keeps the setting its own header gives: the indexes made with
// the database share one, an index added later always allows duplicates.
// So a database of the engine has the indexes that allow none first, and
// where a header cannot be read that order often tells; else --dups does.
bool dupsSettings(Salvage& s) {
  const int n = s.dir.nKeys;
  const std::vector<int>& opt = s.opt.dups;
  if (opt.size() > 1 && static_cast<int>(opt.size()) != n) {
    plErr("dbtool: --dups gives %zu settings, but the key directory has %d index%s\n", opt.size(), n,
          n == 1 ? "" : "es");
    return false;
  }
  int fromHeader[MAX_INDEXES];
  std::string why[MAX_INDEXES];
  for (int k = 0; k < n; k++) fromHeader[k] = dupsOfIndex(s.opt.name, k, &why[k]);
  std::vector<int> unknown;
  for (int k = 0; k < n; k++) {
    std::string ix = rawIndexName(s.opt.name, k);
    int given = opt.empty() ? -1 : opt[opt.size() == 1 ? 0 : static_cast<size_t>(k)];
    if (fromHeader[k] >= 0) {
      s.dups[k] = static_cast<int16_t>(fromHeader[k]);
      // One value is meant for the unreadable ones only; a list names each.
      if (opt.size() > 1 && given != fromHeader[k])
        plOut("%s: its header says duplicates %s: that is kept (--dups is for an index whose header cannot be "
              "read)\n", ix.c_str(), fromHeader[k] ? "allowed" : "not allowed");
      continue;
    }
    bool after = false, before = false;  // an index before it allows them, one after it allows none
    for (int j = 0; j < n; j++) {
      if (j < k && fromHeader[j] == 1) after = true;
      if (j > k && fromHeader[j] == 0) before = true;
    }
    const char* source = given >= 0 ? "from --dups"
                         : after    ? "as every index after one that allows them"
                         : before   ? "as every index before one that allows none"
                                    : nullptr;
    if (source == nullptr) {
      unknown.push_back(k);
      continue;
    }
    s.dups[k] = static_cast<int16_t>(given >= 0 ? given : after ? 1 : 0);
    plOut("%s: header unreadable (%s): duplicates %s, %s\n", ix.c_str(), why[k].c_str(),
          s.dups[k] ? "allowed" : "not allowed", source);
  }
  if (!unknown.empty()) {
    plErr("dbtool: %s: no index header tells whether index %s allow%s duplicate keys: give --dups 0|1, or one "
          "value per index (--dups 0,1,1)\n",
          s.opt.name, indexList(unknown).c_str(), unknown.size() == 1 ? "s" : "");
    return false;
  }
  // No database of the engine has an index that allows none after one that
  // allows them; the engine cannot build it either. Keeping every record
  // wins over the stricter setting.
  for (int k = 1; k < n; k++) {
    if (s.dups[k] == 0 && s.dups[k - 1] == 1) {
      plOut("index %d: allows no duplicate keys after index %d, which allows them; no database of the engine "
            "has that order: index %d allows them\n", k, k - 1, k);
      s.dups[k] = 1;
      s.guessed = true;
    }
  }
  return true;
}

// "duplicates allowed", "duplicates not allowed", or per index when they differ.
std::string dupsText(const Salvage& s) {
  std::vector<int> allowed, none;
  for (int k = 0; k < s.dir.nKeys; k++) (s.dups[k] ? allowed : none).push_back(k);
  if (none.empty()) return "duplicates allowed";
  if (allowed.empty()) return "duplicates not allowed";
  return "duplicates not allowed in index " + indexList(none) + ", allowed in index " + indexList(allowed);
}

bool keyDirectory(Salvage& s) {
  const std::string& dt = s.data.name;
  const char* why = rawKeyDir(s.data, &s.dir);
  if (s.opt.haveKeys) {
    if (why != nullptr) plOut("%s: key directory: %s; using --keys\n", dt.c_str(), why);
    s.dir = s.opt.keys;
  } else if (why != nullptr) {
    plErr("dbtool: %s: key directory: %s: give --keys OFF:LEN,...\n", dt.c_str(), why);
    return false;
  }
  if (!dupsSettings(s)) return false;
  if (!keysFit(s.dir, s.recLen, s.dups)) {
    int allowing = 0;
    for (int k = 0; k < s.dir.nKeys; k++) allowing += s.dups[k] != 0;
    std::string sizes = "1 to " + std::to_string(allowing == s.dir.nKeys ? MAX_DUPS_KEY : MAX_KEY_LEN) + " bytes each";
    if (allowing > 0 && allowing < s.dir.nKeys) sizes += ", " + std::to_string(MAX_DUPS_KEY) + " where duplicates are allowed";
    plErr("dbtool: the keys do not fit records of %d bytes (%s, inside the record)\n", s.recLen, sizes.c_str());
    return false;
  }
  std::string keys;
  for (int k = 0; k < s.dir.nKeys; k++)
    keys += (k ? " " : "") + std::to_string(s.dir.defs[k].offset) + ":" + std::to_string(s.dir.defs[k].length);
  plOut("key directory: %d index%s (%s), %s\n", s.dir.nKeys, s.dir.nKeys == 1 ? "" : "es", keys.c_str(),
        dupsText(s).c_str());
  return true;
}

bool zeroAfterLink(const uint8_t* rec, int recLen) {
  for (int i = 4; i < recLen; i++) {
    if (rec[i] != 0) return false;
  }
  return true;
}

// What the walk of the old free chain reads of each record on it.
struct ChainRead {
  const Salvage* s;
  std::vector<uint8_t> rec;
  std::vector<int32_t>* chain;
  bool dataAfterLink = false;
};

bool readChainLink(void* ctx, int32_t n, int32_t* link) {
  auto* c = static_cast<ChainRead*>(ctx);
  if (!rawRead(c->s->data, n, c->rec.data())) return false;
  // A record on the chain that holds data is no free record: the chain is
  // not to be trusted (the walk ends here, as at an unreadable record).
  if (!zeroAfterLink(c->rec.data(), c->s->recLen)) {
    c->dataAfterLink = true;
    return false;
  }
  *link = get32(c->rec.data());
  c->chain->push_back(n);
  return true;
}

// Why the free chain from the header's head is not sound, or nullptr; the
// records met are appended to chain.
const char* walkChain(Salvage& s, std::vector<int32_t>* chain) {
  ChainRead c{&s, std::vector<uint8_t>(static_cast<size_t>(s.recLen)), chain};
  std::vector<uint8_t> met(static_cast<size_t>(s.records) / 8 + 1, 0);
  FilChainWalk walk;
  if (filWalkChain(s.data.h.freeHead, 2, s.records, FilLinkReader{readChainLink, &c}, met.data(), &walk) == 0)
    return nullptr;
  static char why[120];
  const int32_t n = walk.fault == FIL_CHAIN_OUTSIDE ? walk.link : walk.at;
  switch (walk.fault) {
    case FIL_CHAIN_OUTSIDE:
      std::snprintf(why, sizeof why, "it names record %d, %s", n, n == 1 ? "the key directory" : "outside the file");
      break;
    case FIL_CHAIN_TWICE: std::snprintf(why, sizeof why, "record %d is on it twice", n); break;
    default:
      std::snprintf(why, sizeof why, c.dataAfterLink ? "record %d on it holds data after its link" : "record %d cannot be read",
                    n);
      break;
  }
  return why;
}

// Decides for every record whether it is live, free or lost.
void judgeRecords(Salvage& s) {
  const std::string& dt = s.data.name;
  bool headerSound = !s.guessed;
  bool inUse = s.data.whole && s.data.h.inUse != 0;
  if (inUse) plOut("%s: marked in use (not closed properly): its header may be stale\n", dt.c_str());
  std::vector<int32_t> chain;
  const char* why = headerSound ? walkChain(s, &chain) : "the header is damaged";
  // A chain that walks soundly may still be a part of the real one (a head
  // that lost its value reads as an empty chain): a closed file's header
  // counts every record that is not free, record 1 included, so the two
  // must add up to the records the file holds. A file marked in use has
  // stale counts, and is judged by its zero bytes anyway.
  bool counted = why != nullptr || inUse ||
                 static_cast<int64_t>(s.data.h.recCount) + static_cast<int64_t>(chain.size()) == s.records;
  if (why == nullptr) {
    for (int32_t n : chain) s.state[static_cast<size_t>(n)] = FREE;
    s.chainOrder = chain;
  }
  if (why != nullptr) {
    plOut("free chain: not sound (%s): records whose bytes after the link are all zero are judged free\n", why);
    s.guessed = true;
  } else if (!counted) {
    plOut("free chain: not trusted (%zu record%s on it and %d in use by the header's count, but the file holds %d): "
          "records whose bytes after the link are all zero are judged free\n",
          chain.size(), chain.size() == 1 ? "" : "s", s.data.h.recCount, s.records);
    s.guessed = true;
  } else {
    plOut("free chain: sound, %zu record%s\n", chain.size(), chain.size() == 1 ? "" : "s");
  }
  bool byZeros = why != nullptr || inUse || !counted;
  std::vector<int32_t> judged, unreadable;
  RawWindow window;
  window.f = &s.data;
  for (int32_t n = 2; n <= s.records; n++) {
    progressStep(&s.line, ++s.steps);
    uint8_t& st = s.state[static_cast<size_t>(n)];
    if (st == FREE) continue;
    const uint8_t* rec = rawWindowRead(&window, n);
    if (rec == nullptr) {
      st = LOST;
      unreadable.push_back(n);
      continue;
    }
    if (byZeros && zeroAfterLink(rec, s.recLen)) {
      st = FREE;
      judged.push_back(n);
      s.chainOrder.push_back(n);
    }
  }
  progressHide();
  if (!judged.empty()) {
    plOut("judged free by their zero bytes (not on a sound free chain): record%s %s\n", judged.size() == 1 ? "" : "s",
          numberList(judged).c_str());
    s.guessed = true;
  }
  if (!unreadable.empty()) plOut("cannot be read, lost: record%s %s\n", unreadable.size() == 1 ? "" : "s",
                                 numberList(unreadable).c_str());
  s.lost += static_cast<int32_t>(unreadable.size());
}

// Where a run is, for the line an interrupt prints.
enum Stage { BEFORE, CREATING, BUILDING, CHECKING };

// Sets what SIGINT, SIGTERM or SIGHUP print from now on: what is left of
// the new database, and the command that removes it.
void interruptAt(const Salvage& s, Stage stage) {
  const char* name = s.opt.newName;
  std::string files;
  std::string text;
  switch (stage) {
    case BEFORE:
      text = std::string("dbtool: interrupted; nothing of ") + name + " was created\n";
      break;
    case CREATING:
      // Which of them exist when the signal comes is not known here; none
      // did before the run, so whatever of them is there is this run's.
      files = " " + rawDataName(name);
      for (int k = 0; k < s.dir.nKeys; k++) files += " " + rawIndexName(name, k);
      text = std::string("dbtool: interrupted while ") + name + " was created\n" +
             "dbtool: to try again, first remove the files this run created: rm -f" + files + "\n";
      break;
    case BUILDING:
      files = " " + rawDataName(name);
      for (int k = 0; k < s.created; k++) files += " " + rawIndexName(name, k);
      text = std::string("dbtool: interrupted; ") + name + " is incomplete\n" +
             "dbtool: to try again, first remove the files this run created: rm" + files + "\n";
      break;
    case CHECKING:
      text = std::string("dbtool: interrupted while ") + name + " was checked; it is complete: dbtool check " + name +
             " verifies it\n";
      break;
  }
  plInterruptText(text.c_str());
}

// Why the last engine call failed, in the system's words where it gave some.
std::string engineFailure(Salvage& s) {
  s.failure = btError();
  if (btError() == BT_OK) return "the engine gave no reason";
  return mvBtReason();
}

// Creates NEWNAME with its indexes, still empty, and opens it; 0 when it
// failed. The indexes that allow no duplicates come first (see
// dupsSettings): they are made with the database, the others added to it,
// which gives each index its own setting.
int createNew(Salvage& s) {
  int made = 0;
  while (made < s.dir.nKeys && s.dups[made] == 0) made++;
  if (made == 0) made = s.dir.nKeys;
  KeyDef keys[MAX_INDEXES + 1];
  for (int k = 0; k < made; k++) keys[k] = s.dir.defs[k];
  keys[made] = KeyDef{-1, 0};
  interruptAt(s, CREATING);
  if (btTryCreate(s.opt.newName, s.recLen, keys, s.dups[0]) != 1) {
    plErr("dbtool: %s could not be created: %s\n", s.opt.newName, engineFailure(s).c_str());
    return 0;  // it removed what it made
  }
  s.created = made;
  int h = btOpen(s.opt.newName);
  if (h == 0) {
    plErr("dbtool: %s cannot be opened after its creation: %s\n", s.opt.newName, engineFailure(s).c_str());
    return 0;
  }
  for (int k = made; k < s.dir.nKeys; k++) {
    if (btAddInx(h, s.dir.defs[k].offset, s.dir.defs[k].length, 0) != 1) {
      plErr("dbtool: %s: index %d could not be added: %s\n", s.opt.newName, k, engineFailure(s).c_str());
      (void)btClose(h);  // the new database is removed: its close changes nothing that counts
      return 0;
    }
    s.created = k + 1;
  }
  interruptAt(s, BUILDING);
  return h;
}

// Builds NEWNAME: records in number order, free numbers reserved on the
// way and chained at the end. False, with the cause said, when the engine
// failed: what it wrote is then of no use.
bool build(Salvage& s) {
  int h = createNew(s);
  if (h == 0) return false;
  std::vector<int32_t> refused, unreadable;
  std::string failed;  // what failed, and why
  RawWindow window;
  window.f = &s.data;
  for (int32_t n = 2; n <= s.records && failed.empty(); n++) {
    progressStep(&s.line, ++s.steps);
    uint8_t& st = s.state[static_cast<size_t>(n)];
    const uint8_t* rec = st == LIVE ? rawWindowRead(&window, n) : nullptr;
    if (st == LIVE && rec == nullptr) {
      unreadable.push_back(n);
      st = LOST;
    } else if (st == LIVE && btAdd(h, rec) == 1) {
      if (btCurrent(h, nullptr) != n) failed = "record " + std::to_string(n) + " was placed at another number";
      s.live++;
      continue;
    } else if (st == LIVE) {
      if (btError() != BT_ERR_DUPLICATE) {
        failed = "record " + std::to_string(n) + " could not be written: " + engineFailure(s);
        break;
      }
      // A duplicate key where none is allowed: the record is lost, its
      // number stays free like the others.
      refused.push_back(n);
      st = LOST;
    }
    if (st == LOST) s.chainOrder.push_back(n);
    if (placeReserve(h, n, n) != 0) failed = "record " + std::to_string(n) + " could not be reserved: " + engineFailure(s);
  }
  progressHide();
  if (!unreadable.empty())
    plOut("cannot be read, lost: record%s %s\n", unreadable.size() == 1 ? "" : "s", numberList(unreadable).c_str());
  if (!refused.empty())
    plOut("refused by the new indexes (a key that an index allowing no duplicates holds already), lost: record%s %s\n",
          refused.size() == 1 ? "" : "s", numberList(refused).c_str());
  s.lost += static_cast<int32_t>(unreadable.size() + refused.size());
  // The free chain holds them in chainOrder, the first at its head.
  if (const int32_t n = failed.empty() ? placeChain(h, s.chainOrder) : 0; n != 0)
    failed = "record " + std::to_string(n) + " could not be freed: " + engineFailure(s);
  s.free = static_cast<int32_t>(s.chainOrder.size());
  if (failed.empty() && btSync(h) != 1) failed = "it could not be written to the disk: " + engineFailure(s);
  // On a failure the database is removed: what its close says no longer counts.
  if (btClose(h) != 1 && failed.empty()) failed = "it could not be closed: " + engineFailure(s);
  progressHide();
  if (!failed.empty()) plErr("dbtool: %s: %s\n", s.opt.newName, failed.c_str());
  return failed.empty();
}

// Removes the files this run created of the new database, and no other;
// says what is left. True when nothing is.
bool removeNew(const Salvage& s) {
  std::string left;
  std::vector<std::string> files;
  if (s.created >= 0) files.push_back(rawDataName(s.opt.newName));
  for (int k = 0; k < s.created; k++) files.push_back(rawIndexName(s.opt.newName, k));
  for (const std::string& f : files) {
    if (plRemove(f.c_str()) != 0 && plError() != ENOENT) left += " " + f;
  }
  if (left.empty()) plErr("dbtool: what this run made of %s is removed; %s is as it was\n", s.opt.newName, s.opt.name);
  else plErr("dbtool: %s could not be removed entirely; remove what is left: rm%s\n", s.opt.newName, left.c_str());
  // Its records are all still in the source: a run with room gets them.
  if (s.failure == BT_ERR_NO_SPACE || s.failure == BT_ERR_FILE_SIZE)
    plErr("dbtool: make room for %s (it takes about as much as %s.dt and its indexes)%s, then recover again\n",
          s.opt.newName, s.opt.name, s.failure == BT_ERR_FILE_SIZE ? " or raise the file-size limit" : "");
  return left.empty();
}

void printCheckProblem(void*, const char* file, const char* msg) {
  progressHide();
  plOut("%s: %s\n", file, msg);
}

// Runs check on the new database and prints the verdict, also into
// *verdict; the exit status.
int verify(Salvage& s, std::string* verdict) {
  const char* name = s.opt.newName;
  char line[512];  // names of at most 60 characters and a reason
  int status = 1;
  CheckProgress progress;
  progress.p = &s.line;
  progress.done = s.steps;
  int problems = checkDatabase(name, true, printCheckProblem, nullptr, &progress);
  progressEnd(&s.line);
  if (problems < 0) {
    // Made and closed, but not verified: say so rather than a count.
    const int err = plError();
    std::snprintf(line, sizeof line, "%s is not verified: check could not open %s%s%s; run dbtool check %s", name,
                  rawDataName(name).c_str(), err != 0 ? ": " : "", err != 0 ? plErrorText(err) : "", name);
    plErr("dbtool: %s\n", line);
  } else if (problems != 0) {
    std::snprintf(line, sizeof line, "check %s: %d problem%s", name, problems, problems == 1 ? "" : "s");
    plOut("%s\n", line);
  } else if (s.lost == 0 && !s.guessed) {
    std::snprintf(line, sizeof line, "every record was readable; check %s: OK", name);
    plOut("%s\n", line);
    status = 0;
  } else {
    std::snprintf(line, sizeof line, "%d record%s lost%s; check %s: OK", s.lost, s.lost == 1 ? "" : "s",
                  s.guessed ? ", which records are free was guessed" : "", name);
    plOut("%s\n", line);
  }
  *verdict = line;
  return status;
}

}  // namespace

int cmdRecover(int argc, char** argv) {
  Salvage s;
  bool help = false;
  if (int status = parse(argc, argv, &s.opt, &help); status != 0) return status;
  if (help) {
    plOut("%s", HELP);
    return 0;
  }
  if (std::strlen(s.opt.newName) > MAX_BASE_NAME) {
    plErr("dbtool: %s: a database name has at most %d characters\n", s.opt.newName, MAX_BASE_NAME);
    return 2;
  }
  if (rawAnyExists(s.opt.newName, "recover writes a new database only")) return 2;
  // A file-size limit is a failure to report like a full disk.
  plIgnoreFileSizeSignal();
  interruptAt(s, BEFORE);
  plCatchInterrupts();
  std::string dt = rawDataName(s.opt.name);
  if (!rawOpen(dt, &s.data)) {
    plErr("dbtool: %s: %s\n", dt.c_str(), rawOpenFailure(dt).c_str());
    return 2;
  }
  if (s.data.held) {
    // A copy made now would miss what that program writes next.
    plErr("dbtool: %s: stop the program that has it open (or let it close the database), then recover it\n",
          s.opt.name);
    rawClose(&s.data);
    return 2;
  }
  plOut("recovering %s into %s\n", s.opt.name, s.opt.newName);
  if (!recordLength(s) || !keyDirectory(s)) {
    rawClose(&s.data);
    return 2;
  }
  progressQuiet(s.opt.quiet);
  progressStart(&s.line, "recover", 2 * (int64_t{s.records} - 1) + checkSteps(s.records, s.dir.nKeys));
  progressShowAs(&s.line, s.records - 1);
  judgeRecords(s);
  bool built = build(s);
  rawClose(&s.data);
  if (!built) {
    progressEnd(&s.line);
    if (removeNew(s)) interruptAt(s, BEFORE);
    return 2;
  }
  interruptAt(s, CHECKING);
  progressHide();
  plOut("%s: %d records at their old numbers, %d free, %d index%s rebuilt\n", s.opt.newName, s.live, s.free,
        s.dir.nKeys, s.dir.nKeys == 1 ? "" : "es");
  std::string verdict;
  int status = verify(s, &verdict);
  const int err = plOutFailed();
  if (err == 0) return status;
  // The new database is made, only its report is lost: that is a failure
  // (status 1), not "nothing could be done", which the common end of the
  // commands would make of it.
  plErr("dbtool: standard output could not be written%s%s; %s was made all the same (%s)\n", err > 0 ? ": " : "",
        err > 0 ? plErrorText(err) : "", s.opt.newName, verdict.c_str());
  plExit(1);
}
