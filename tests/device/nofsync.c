// nofsync - negative control of the power-cut tests, preloaded into kvfile on
// the emulated device only: fsync of a regular file succeeds without flushing
// anything, as if the program had forgotten to flush its replacement file.
// The write-cache-losing disk must then catch the loss.
#define _GNU_SOURCE
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

int fsync(int fd)
{
	struct stat st;

	if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
		return 0;
	return (int)syscall(SYS_fsync, fd);
}
