// command_lock.h - the command lock: whole commands of kvfile kept apart.
//
// A flock on "/dev/shm/kvfile.lock", taken before a command touches its
// settings file and given back before the run prints or flushes anything:
// writers (set, add, del, update, batch) hold it exclusively, readers (get,
// show, crc) shared.  The kernel gives it back when its holder dies.
//
// The file must be a regular file owned by root or by the running user; root
// takes over one that another user created, so that no user but root can
// rename another file over the name and hand a second writer a lock of its
// own.  After each wait the name is checked to still lead to the locked file.
// Every wait ends 30 seconds after it began (on the monotonic clock), and a
// signal ends it as it would end the run.
#pragma once

#include <cstdint>

struct stat;

class CommandLock {
public:
	CommandLock() = default;
	CommandLock(const CommandLock &) = delete;
	CommandLock &operator=(const CommandLock &) = delete;
	~CommandLock() { release(); }

	// true when held; false after one line on standard error saying why.
	bool acquire(bool exclusive);
	// Turns a shared hold into an exclusive one.  Not atomic: another run may
	// change the files in between.  true when held exclusively; on false the
	// shared hold is gone too (the kernel drops it while converting) and
	// release() still owes nothing but closing the file.  Never call it while
	// holding the store: a reader waiting for the store would hold us up.
	bool upgrade();
	bool exclusive() const { return held_ && exclusive_; }
	void release();
	// Whether the lock's name leads to the file st describes.
	static bool names(const struct stat &st);

private:
	static bool names(uint64_t dev, uint64_t ino);
	bool open_checked();
	bool wait_for(int op);
	bool still_named() const;
	int fd_ = -1;
	// The open file's device and inode, as open_checked found them: fixed
	// widths, since a struct stat here would take the layout of whatever
	// file offset size each includer builds with.
	uint64_t dev_ = 0, ino_ = 0;
	bool held_ = false;
	bool exclusive_ = false;
};
