/* For measuring only: preloaded into a process (LD_PRELOAD), it makes
   fsync and fdatasync return at once without waiting for the disk, so
   that bench/sync_cost.sh can time the same dbmove binary with and
   without its syncs. Never linked into a program. */
int fsync(int fd) {
  (void)fd;
  return 0;
}

int fdatasync(int fd) {
  (void)fd;
  return 0;
}
