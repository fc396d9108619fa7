// eiosync - a broken control of the power-cut tests, preloaded into kvfile on
// the emulated device only: fsync, fdatasync and syncfs fail with EIO and sync
// flushes nothing.  kvfile reports each failure, so nothing is lost silently:
// powercut --expect-loss must not count what the next boot finds as a catch.
#define _GNU_SOURCE
#include <errno.h>
#include <unistd.h>

int fsync(int fd)
{
	(void)fd;
	errno = EIO;
	return -1;
}

int fdatasync(int fd)
{
	(void)fd;
	errno = EIO;
	return -1;
}

void sync(void)
{
}

int syncfs(int fd)
{
	(void)fd;
	errno = EIO;
	return -1;
}
