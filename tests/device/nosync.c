// nosync - negative control of the power-cut tests, preloaded into kvfile on
// the emulated device only: fsync, fdatasync, sync and syncfs all succeed
// without flushing anything, so that a change reaches the medium only when
// the kernel writes it back by itself.  A cut then leaves an older state than
// the last change that had returned, which the check must catch.
#define _GNU_SOURCE
#include <unistd.h>

int fsync(int fd)
{
	(void)fd;
	return 0;
}

int fdatasync(int fd)
{
	(void)fd;
	return 0;
}

void sync(void)
{
}

int syncfs(int fd)
{
	(void)fd;
	return 0;
}
