// shm_file.cpp - opening, and for root replacing, the files in /dev/shm.
#include "shm_file.h"
#include "fd.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What open gives for a name that leads to something other than a file it
// may open as one: a link (O_NOFOLLOW), a directory opened for writing, a
// socket.
bool not_a_file(const char *path, int err)
{
	struct stat st;
	return err == ELOOP || err == EISDIR || err == ENXIO || (stat_name(path, st) == 0 && !S_ISREG(st.st_mode));
}

int open_or_create(const char *path, int flags)
{
	flags |= O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
	int fd = ::open(path, flags);
	if (fd < 0 && errno == ENOENT) {
		fd = ::open(path, flags | O_CREAT | O_EXCL, 0666);
		if (fd >= 0)
			fchmod(fd, 0666);  // not narrowed by the umask
		else if (errno == EEXIST)  // another run created it in between
			fd = ::open(path, flags);
	}
	return fd;
}

} // namespace

bool clear_shared_path(const char *path)
{
	if (unlink(path) == 0 || errno == ENOENT)
		return true;
	if (errno != EISDIR && errno != EPERM)
		return false;
	// A directory goes when it is empty; one that its planter filled stays
	// until the planter empties it.
	return rmdir(path) == 0 || errno == ENOENT;
}

int open_shared_file(const char *path, int flags, struct stat &st)
{
	// Root's second try opens the file that its first one made room for.
	for (int tries = geteuid() == 0 ? 0 : 1; tries < 2; tries++) {
		int fd = open_or_create(path, flags);
		if (const int err = errno; fd < 0 && !not_a_file(path, err)) {
			errno = err;
			perror(path);
			return -1;
		}
		if (fd >= 0 && stat_fd(fd, st) == 0 && S_ISREG(st.st_mode)) {
			// Root takes over a file that another user made or narrowed: its
			// owner could rename another over it, and a narrowed one would
			// lock every other user out.
			if (tries == 0 && (st.st_uid != 0 || (st.st_mode & 07777) != 0666) && fchown(fd, 0, static_cast<gid_t>(-1)) == 0 &&
			    fchmod(fd, 0666) == 0)
				st.st_uid = 0;
			return fd;
		}
		if (fd >= 0)
			::close(fd);
		if (tries == 0 && !clear_shared_path(path))
			break;
	}
	fprintf(stderr, "%s: refused: not a regular file\n", path);
	return -1;
}
