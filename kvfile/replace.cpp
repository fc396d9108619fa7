// replace.cpp - durable replacement of a settings file.
#include "replace.h"

#include "fd.h"
#include "text.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

char target_path[PATH_MAX], temp_path[PATH_MAX], dir_path[PATH_MAX];

// The name the replacement of this commit was created under: temp_path, or
// one beside it (open_replacement_beside).
char beside_path[PATH_MAX];
const char *replacement = temp_path;
int in_way;

// Resolves the settings path to the file it leads to, and derives the
// replacement's name and the directory from it.  The settings path may be a
// link (the device's own, into /config); the file it leads to is the one
// replaced, and no further link is followed there: a link planted in /config
// by a user who may write it must not send a run of root's elsewhere.  A run
// resolves its one settings path twice (stale file, then commit), both under
// the command lock, which keeps every other run of ours off the link.
bool replacement_paths(const char *kvfile_path)
{
	static char resolved_for[PATH_MAX];
	if (resolved_for[0] && same_text(resolved_for, kvfile_path))
		return true;
	resolved_for[0] = '\0';
	size_t plen = text_size(kvfile_path);
	if (plen >= sizeof resolved_for || kvfile_path[0] != '/') {
		errno = plen >= sizeof resolved_for ? ENAMETOOLONG : EINVAL;
		return false;
	}
	// The path's own directory, then the one link at its end.
	const char *slash = kvfile_path + plen;
	while (slash[-1] != '/')
		slash--;
	char link[PATH_MAX];
	ssize_t n = readlink(kvfile_path, link, sizeof link - 1);
	if (n < 0 && errno != EINVAL)
		return false;
	size_t tlen;
	if (n < 0) {
		copy_bytes(target_path, kvfile_path, plen + 1);
		tlen = plen;
	} else if (link[0] == '/') {
		copy_bytes(target_path, link, static_cast<size_t>(n));
		tlen = static_cast<size_t>(n);
	} else {
		const size_t dlen = static_cast<size_t>(slash - kvfile_path);
		if (dlen + static_cast<size_t>(n) >= PATH_MAX) {
			errno = ENAMETOOLONG;
			return false;
		}
		copy_bytes(target_path, kvfile_path, dlen);
		copy_bytes(target_path + dlen, link, static_cast<size_t>(n));
		tlen = dlen + static_cast<size_t>(n);
	}
	target_path[tlen] = '\0';
	const char *base = target_path + tlen;
	while (base > target_path && base[-1] != '/')
		base--;
	if (base == target_path) {
		errno = EINVAL;
		return false;
	}
	size_t dlen = static_cast<size_t>(base - 1 - target_path), blen = text_size(base);
	if (dlen + blen + 7 > PATH_MAX) {
		errno = ENAMETOOLONG;
		return false;
	}
	copy_bytes(dir_path, target_path, dlen ? dlen : 1);
	dir_path[dlen ? dlen : 1] = '\0';
	copy_bytes(temp_path, target_path, dlen + 1);
	temp_path[dlen + 1] = '.';
	copy_bytes(temp_path + dlen + 2, base, blen);
	copy_bytes(temp_path + dlen + 2 + blen, ".tmp", 5);
	copy_bytes(resolved_for, kvfile_path, plen + 1);
	return true;
}

bool lacks_permission(int err)
{
	return err == EACCES || err == EPERM;
}

bool fail(int err)
{
	errno = err;
	perror("error occurred: kvfile_commit");
	return false;
}

// The whole image from offset 0, line feeds over whatever of a longer old file
// lies beyond it as far as a load reads (so that a crash before the
// truncation leaves only separators after the new body where a load looks,
// never old pairs), truncated, flushed.
bool rewrite_in_place(int fd, const struct stat &st, char *image, size_t size, size_t room, size_t reach)
{
	const size_t old_size = static_cast<size_t>(st.st_size);
	size_t padded = old_size > room ? room : old_size;
	if (padded > size)
		memset(image + size, '\n', padded - size);
	else
		padded = size;
	bool ok = pwrite_all(fd, image, padded, 0);
	// What a load reads beyond the buffer's room, in pieces of line feeds.
	char line_feeds[64];
	memset(line_feeds, '\n', sizeof line_feeds);
	const size_t end = old_size < reach ? old_size : reach;
	for (size_t at = padded; ok && at < end;) {
		size_t n = end - at < sizeof line_feeds ? end - at : sizeof line_feeds;
		ok = pwrite_all(fd, line_feeds, n, static_cast<off_t>(at));
		at += n;
	}
	ok = ok && ftruncate(fd, static_cast<off_t>(size)) == 0;
	ok = ok && fsync(fd) == 0;
	return ok ? true : fail(errno);
}

// Clears the replacement's name of whatever a killed commit or someone else
// left there: a file, a link, a FIFO or a hard link to another file goes, an
// empty directory too.  false when something stays (a directory with
// something in it, another user's file in a sticky directory).
bool clear_replacement_name()
{
	if (unlink(temp_path) == 0 || errno == ENOENT)
		return true;
	return errno == EISDIR && rmdir(temp_path) == 0;
}

// Opens a replacement under a name of its own beside one that is in the way
// (why: what clearing or creating it met, said once the replacement is set up).  The
// name's random part, created exclusively, is one that no one else can hold.
int open_replacement_beside(int why)
{
	in_way = why;
	const size_t n = text_size(temp_path);
	if (n + 8 > sizeof beside_path) {
		errno = ENAMETOOLONG;
		return -1;
	}
	memcpy(beside_path, temp_path, n);
	memcpy(beside_path + n, ".XXXXXX", 8);
	replacement = beside_path;
	return mkostemp(beside_path, O_CLOEXEC);
}

// Creates the replacement with the old file's owner and mode; -1 with errno
// set when it cannot, and nothing left behind.
int create_replacement(const struct stat &st)
{
	// O_EXCL creates a file of our own or fails.  EACCES: the directory is not
	// ours to write, and nothing can be created in it.
	replacement = temp_path;
	int fd = clear_replacement_name()
			 ? ::open(temp_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600)
			 : -1;
	if (fd < 0 && (errno == EEXIST || errno == ENOTEMPTY || errno == EPERM))
		fd = open_replacement_beside(errno);
	if (fd < 0)
		return -1;
	bool ok = true;
	if (st.st_uid != geteuid() || st.st_gid != getegid())
		ok = fchown(fd, st.st_uid, st.st_gid) == 0;
	ok = ok && fchmod(fd, st.st_mode & 07777) == 0;
	if (!ok) {
		int saved = errno;
		::close(fd);
		unlink(replacement);
		errno = saved;
		return -1;
	}
	if (replacement == beside_path) {
		errno = in_way;
		fprintf(stderr, "kvfile_commit: %s in the way: %m; writing beside it\n", temp_path);
	}
	return fd;
}

} // namespace

int open_settings(const char *kvfile_path, int flags)
{
	if (!replacement_paths(kvfile_path))
		return -1;
	return ::open(target_path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

bool replace_file(const char *kvfile_path, int old_fd, char *image, size_t size, size_t room, size_t reach)
{
	struct stat st;
	if (stat_fd(old_fd, st) != 0 || !replacement_paths(kvfile_path))
		return fail(errno);
	if (!S_ISREG(st.st_mode)) {
		fprintf(stderr, "%s: refused: not a regular file\n", kvfile_path);
		return false;
	}
	Fd tmp(create_replacement(st));
	if (!tmp)
		return lacks_permission(errno) ? rewrite_in_place(old_fd, st, image, size, room, reach) : fail(errno);
	bool ok = write_all(tmp.get(), image, size);
	// The data must be on the medium before the rename makes it the settings file,
	// or a power cut could leave the new name pointing at an empty file.
	ok = ok && fsync(tmp.get()) == 0;
	ok = ok && tmp.reset();
	ok = ok && rename(replacement, target_path) == 0;
	if (!ok) {
		int saved = errno;
		unlink(replacement);
		return fail(saved);
	}
	// The rename lives in the directory; flush it too, so the change survives a
	// power cut.  When that fails the new file is the settings file all the
	// same: stored, but not yet known to be on the medium.
	Fd dir(::open(dir_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (!dir || fsync(dir.get()) != 0)
		perror("kvfile_commit: stored, not yet known to be on the disk");
	return true;
}

void discard_stale_replacement(const char *kvfile_path)
{
	if (replacement_paths(kvfile_path))
		unlink(temp_path);
}
