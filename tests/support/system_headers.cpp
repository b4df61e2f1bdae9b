// The engine's headers after the system headers that define short macros
// of their own (<sys/user.h> defines PAGE_SIZE): none of our names may be
// taken by them. The file only has to compile.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/param.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/user.h>
#include <unistd.h>

#include <dbmove/db.h>
#include <dbmove/layout.h>
#include <dbmove/version.h>

#include "btree/btree.h"
#include "btree/btree_int.h"
#include "convert/convert.h"
#include "db/db_int.h"
#include "platform/coding.h"
#include "platform/platform.h"
#include "recfile/recfile.h"
#include "recfile/recfile_int.h"

#ifndef PAGE_SIZE
#error "<sys/user.h> no longer defines PAGE_SIZE: this file tests nothing"
#endif
static_assert(DBMOVE_PAGE_SIZE == 369);
