// nochown - control of the restore power-cut tests, preloaded into kvfile on
// the emulated device only: chown, fchown, chmod and fchmod succeed without
// changing anything, so that a restored or replaced file has the owner and
// mode that it was created with (root's, 0600 or what cp gives) instead of
// the old file's.  The owner-and-mode check must catch it.
#define _GNU_SOURCE
#include <sys/stat.h>
#include <unistd.h>

int chown(const char *path, uid_t owner, gid_t group)
{
	(void)path, (void)owner, (void)group;
	return 0;
}

int fchown(int fd, uid_t owner, gid_t group)
{
	(void)fd, (void)owner, (void)group;
	return 0;
}

int chmod(const char *path, mode_t mode)
{
	(void)path, (void)mode;
	return 0;
}

int fchmod(int fd, mode_t mode)
{
	(void)fd, (void)mode;
	return 0;
}
