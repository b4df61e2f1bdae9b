/* people: a small address book on the dbmove engine, in C11.
 *
 * Creates the database NAME (default "people": people.dt, people.nx0,
 * people.nx1) in the current folder, replacing one that is there, adds five
 * people, finds one by surname, updates two, deletes one, walks the surname
 * index forwards and backwards and the first-name index forwards, checks
 * that every walk saw every record once and that the counts agree, and
 * checks again after closing and reopening. Prints what it does; exits 0
 * when everything held, 1 with a message naming what did not.
 *
 *   cc -std=c11 people.c $(pkg-config --cflags --libs dbmove-engine)
 *
 * A record is 36 bytes: surname at 0, first name at 12, city at 24, each a
 * text of at most 11 characters ended by a NUL. Index 0 is the surname,
 * index 1 the first name; both allow duplicate keys, and keys compare
 * without regard to case. */
#include <dbmove/db.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { REC_LEN = 36, SURNAME = 0, FIRST = 12, CITY = 24, FIELD = 12, MAX_PEOPLE = 16 };

static const char* dbName = "people";

/* The engine's reason for the failure goes with the message. */
static void fail(const char* what) {
  fprintf(stderr, "people: %s: %s\n", what, btErrorText(btError()));
  exit(1);
}

static void expect(int ok, const char* what) {
  if (!ok) fail(what);
}

static void setField(uint8_t* rec, int at, const char* text) {
  size_t n = strlen(text);
  if (n > FIELD - 1) n = FIELD - 1;
  memset(rec + at, 0, FIELD);
  memcpy(rec + at, text, n);
}

static void person(uint8_t* rec, const char* surname, const char* first, const char* city) {
  memset(rec, 0, REC_LEN);
  setField(rec, SURNAME, surname);
  setField(rec, FIRST, first);
  setField(rec, CITY, city);
}

static void show(const char* prefix, const uint8_t* rec) {
  printf("%s%-11s %-11s %s\n", prefix, (const char*)rec + SURNAME, (const char*)rec + FIRST,
         (const char*)rec + CITY);
}

/* The walk idiom. btNext at the last record reads that record once more and
 * sets btStatus() to NAV_LAST, so a walk stops on the status, not on the
 * result (which stays 1). Record numbers seen go to seen[]; returns how
 * many records the walk visited. */
static int walkForward(int h, int32_t* seen) {
  uint8_t rec[REC_LEN];
  int n = 0;
  if (btFirst(h, rec) != 1) return 0;
  do {
    expect(n < MAX_PEOPLE, "a forward walk does not end");
    seen[n++] = btCurrent(h, NULL);
    show("  ", rec);
  } while (btNext(h, rec) == 1 && btStatus() != NAV_LAST);
  return n;
}

/* The same backwards: btPrev at the first record sets NAV_FIRST. */
static int walkBackward(int h, int32_t* seen) {
  uint8_t rec[REC_LEN];
  int n = 0;
  if (btLast(h, rec) != 1) return 0;
  do {
    expect(n < MAX_PEOPLE, "a backward walk does not end");
    seen[n++] = btCurrent(h, NULL);
    show("  ", rec);
  } while (btPrev(h, rec) == 1 && btStatus() != NAV_FIRST);
  return n;
}

static int allDifferent(const int32_t* seen, int n) {
  for (int i = 0; i < n; i++)
    for (int j = 0; j < i; j++)
      if (seen[i] == seen[j]) return 0;
  return 1;
}

/* Every index visits each of the btCount records once, and the surname
 * index backwards visits them in the reverse order. */
static void check(int h, int32_t expected) {
  int32_t fwd[MAX_PEOPLE], back[MAX_PEOPLE];
  int32_t count = btCount(h);
  expect(count == expected, "btCount is not the number of people added less those deleted");
  for (int16_t k = 1; k >= 0; k--) {
    printf("index %d forwards:\n", k);
    expect(btSetInx(h, k) != -1, "btSetInx refused the handle");
    expect(walkForward(h, fwd) == count, "a forward walk missed records");
    expect(allDifferent(fwd, count), "a forward walk met a record twice");
  }
  printf("index 0 backwards:\n");
  expect(walkBackward(h, back) == count, "the backward walk missed records");
  for (int i = 0; i < count; i++)
    expect(fwd[i] == back[count - 1 - i], "backwards is not forwards reversed");
}

static void removeFiles(void) {
  char file[80];
  snprintf(file, sizeof file, "%s.dt", dbName);
  remove(file);
  for (int k = 0; k < MAX_INDEXES; k++) {
    snprintf(file, sizeof file, "%s.nx%d", dbName, k);
    remove(file);
  }
}

int main(int argc, char** argv) {
  if (argc > 2) {
    fprintf(stderr, "usage: people [NAME]\n");
    return 2;
  }
  if (argc == 2) dbName = argv[1];
  removeFiles();

  /* btTryCreate returns 1, or 0 having made nothing (btError says why). */
  const KeyDef keys[] = {{SURNAME, FIELD - 1}, {FIRST, FIELD - 1}, {-1, 0}};
  expect(btTryCreate(dbName, REC_LEN, keys, 1) == 1, "the database cannot be created");
  int h = btOpen(dbName);
  expect(h > 0, "the new database does not open");

  static const char* const PEOPLE[][3] = {
      {"Smith", "Anna", "Leeds"}, {"Jones", "Carl", "York"}, {"de la Cruz", "Bob", "Hull"},
      {"smith", "Ben", "Bath"},   {"Brown", "Dora", "Ely"},
  };
  uint8_t rec[REC_LEN];
  for (size_t i = 0; i < sizeof PEOPLE / sizeof PEOPLE[0]; i++) {
    person(rec, PEOPLE[i][0], PEOPLE[i][1], PEOPLE[i][2]);
    expect(btAdd(h, rec) == 1, "btAdd refused a person");
    printf("added record %ld: ", (long)btCurrent(h, NULL));
    show("", rec);
  }

  /* Find by surname: the search key sits in its field of a record buffer. */
  person(rec, "JONES", "", "");
  expect(btFind(h, rec) == 1, "Jones is not found");
  expect(strcmp((const char*)rec + CITY, "York") == 0, "btFind read the wrong record");
  show("found: ", rec);

  /* Update the current record: a new city (no key changes) ... */
  setField(rec, CITY, "Derby");
  expect(btUpdate(h, rec) == 1, "the move to Derby failed");
  /* ... and a new first name, which moves its entry in index 1. */
  setField(rec, FIRST, "Carla");
  expect(btUpdate(h, rec) == 1, "the new first name failed");
  show("updated: ", rec);

  /* Delete Brown: make it current, then delete the current record. */
  person(rec, "brown", "", "");
  expect(btFind(h, rec) == 1, "Brown is not found");
  expect(btDelete(h) == 1, "Brown is not deleted");
  printf("deleted Brown\n");
  person(rec, "Brown", "", "");
  expect(btFind(h, rec) == 0, "Brown is still found");

  /* Look a key up in index 1 without reading the record: btFindInx takes
   * the key text in a buffer of KEY_BUFFER bytes. */
  uint8_t key[KEY_BUFFER] = {0};
  memcpy(key, "carla", 5);
  int32_t carla = btFindInx(h, 1, key, 0);
  expect(carla > 0, "Carla is not in the first-name index");
  printf("Carla is record %ld\n", (long)carla);

  check(h, 4);
  expect(btClose(h) == 1, "btClose failed");

  h = btOpen(dbName);
  expect(h > 0, "the database does not open again");
  printf("reopened:\n");
  check(h, 4);
  btClose(h);
  printf("people: OK\n");
  return 0;
}
