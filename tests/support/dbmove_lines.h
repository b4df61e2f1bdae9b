// The lines a run of dbmove from "old" to "new" prints, byte for byte as
// the tests expect them: the transfer's own lines on standard output and
// the ones dbmove adds on standard error, stated once for every test.
#pragma once

#include <string>

// The lines before the first record, for any two systems.
inline std::string startLines(const std::string& o, const std::string& n) {
  return "Transferring header information\n"
         "    " + o + ".hdr => " + n + ".hdr\n"
         "Done transferring header information\n"
         "Transferring data information\n"
         "    " + o + ".dt => " + n + ".dt\n"
         "    " + o + ".nx0 => " + n + ".nx0\n"
         "    " + o + ".nx1 => " + n + ".nx1\n"
         "    " + o + ".nx2 => " + n + ".nx2\n\n";
}
inline const std::string START = startLines("old", "new");
inline const std::string DONE = "Done transferring data information\n";

inline const std::string FS_CREATED = "dbmove: fs created new\n";
inline const std::string RM = "dbmove: to try again, first remove the files this run created: rm";
inline const std::string RM_ALL = RM + " new.hdr new.dt new.nx0 new.nx1 new.nx2\n";
inline const std::string RM_DB = RM + " new.dt new.nx0 new.nx1 new.nx2\n";
// The way from a damaged old system to a converted one, each step a command.
inline const std::string RECOVER_PATH =
    "dbmove: to convert every record that old holds: dbtool recover old fixed; cp old.hdr fixed.hdr; dbmove fixed "
    "new; dbtool audit fixed new\n";
inline const std::string CHECK_OR_RECOVER = "dbmove: dbtool check old shows its state\n" + RECOVER_PATH;
// The same when an index file is missing: recover is told that keys may repeat.
inline std::string missingIndex(const std::string& file) {
  return "dbmove: dbtool check old shows its state\n"
         "dbmove: to convert every record that old holds: dbtool recover old fixed --dups 1; cp old.hdr fixed.hdr; "
         "dbmove fixed new; dbtool audit fixed new\n"
         "dbmove: (--dups 1 lets keys repeat in the recovered indexes, as they may in the new system: " + file +
         ", whose header said so for its index, is missing)\n";
}
inline const std::string MISSING_NX0 = missingIndex("old.nx0");
inline const std::string NOT_IN_FOLDER =
    "dbmove: names are taken in the current folder: change to the folder of the system and give its bare name\n";
