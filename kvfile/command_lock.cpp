// command_lock.cpp - the command lock.
#include "command_lock.h"

#include "deadline.h"
#include "fd.h"
#include "paths.h"
#include "shm_file.h"

#include <cerrno>
#include <cstdio>

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *command_lock_path = paths::command_lock.data();
constexpr long lock_wait_ms = 30000;
constexpr int lock_reopen_tries = 8;

void report_busy()
{
	fputs("settings busy: gave up waiting for the command lock\n", stderr);
}

} // namespace

bool CommandLock::open_checked()
{
	struct stat st;
	fd_ = open_shared_file(command_lock_path, O_RDONLY, st);
	if (fd_ < 0)
		return false;
	dev_ = st.st_dev;
	ino_ = st.st_ino;
	// The owner of a file in the sticky /dev/shm may rename another over it and
	// so hand a second writer a lock of its own.  Only root can take that
	// right away from another user (open_shared_file does); every other run
	// refuses such a file.
	if (st.st_uid == 0 || st.st_uid == geteuid())
		return true;
	fprintf(stderr, "%s: refused: owned by another user\n", command_lock_path);
	::close(fd_);
	fd_ = -1;
	return false;
}

bool CommandLock::wait_for(int op)
{
	int err = flock_until(fd_, op, Deadline::in_ms(lock_wait_ms));
	if (err == 0)
		return true;
	if (err == ETIMEDOUT) {
		report_busy();
	} else {
		errno = err;
		perror(command_lock_path);
	}
	return false;
}

bool CommandLock::names(const struct stat &st)
{
	return names(st.st_dev, st.st_ino);
}

bool CommandLock::names(uint64_t dev, uint64_t ino)
{
	struct stat named;
	return stat_name(command_lock_path, named) == 0 && named.st_dev == dev && named.st_ino == ino;
}

// Whether the lock's name still leads to the file that was locked: a lock on a
// file that has since been renamed over excludes nobody.  An open file keeps
// its device and inode, so the status taken when it was opened says them.
bool CommandLock::still_named() const
{
	return names(dev_, ino_);
}

bool CommandLock::acquire(bool exclusive)
{
	if (held_)
		return true;
	for (int tries = 0; tries < lock_reopen_tries; tries++) {
		if (!open_checked())
			return false;
		if (!wait_for(exclusive ? LOCK_EX : LOCK_SH)) {
			release();
			return false;
		}
		if (still_named()) {
			held_ = true;
			exclusive_ = exclusive;
			return true;
		}
		release();
	}
	report_busy();
	return false;
}

bool CommandLock::upgrade()
{
	if (held_ && exclusive_)
		return true;
	exclusive_ = held_ && wait_for(LOCK_EX) && still_named();
	return exclusive_;
}

void CommandLock::release()
{
	if (fd_ >= 0)
		::close(fd_);  // closing gives the flock back
	fd_ = -1;
	held_ = false;
	exclusive_ = false;
}
