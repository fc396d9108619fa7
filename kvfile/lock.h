// lock.h - what keeps runs of kvfile apart besides the store lock: the signal
// hold, the shared files in /dev/shm and the command lock.
//
// Files in /dev/shm are open to every user (the directory is sticky and
// world-writable), so nothing found there is trusted: each is opened without
// following a link and without blocking, and is used only when it is a
// regular file.  A hostile user can still deny service (hold a lock, or post
// the 0666 semaphore); what these files must not allow is a hang that
// signals cannot end, or two writers at once among runs of kvfile.
#pragma once

#include <ctime>

// ---- signal hold ----------------------------------------------------------------

#include <csignal>

// For its lifetime, every signal whose default action ends the run and that
// comes from outside waits (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE,
// SIGALRM, SIGUSR1, SIGXFSZ, the real-time signals ...), so that an
// interrupted command finishes its change first.  The store's outermost hold
// keeps one (store_lock.h); nothing else does, and none nests.  Going, it
// flushes stdio before the waiting signals act, so that a run ended by one
// still delivers what it printed.
class SignalHold {
public:
	SignalHold();
	~SignalHold();
	SignalHold(const SignalHold &) = delete;
	SignalHold &operator=(const SignalHold &) = delete;

private:
	sigset_t before_;
};

// ---- files in /dev/shm ------------------------------------------------------

// Opens path, creating it 0666 when absent: every user's runs share it.  Never
// follows a link and never blocks.  Anything but a regular file is refused with
// one line on standard error; -1 then, or after perror(path).
struct stat;
int open_shared_file(const char *path, int flags, struct stat &st);

// Waits for flock(fd, op) until the wall-clock second deadline.  Signals that
// the run does not catch end the wait by ending the run; others resume it.
// A timer the caller set goes on with what it had left.  0, ETIMEDOUT, or
// the errno of the failed flock.  Never call it while signals are held.
int flock_until(int fd, int op, time_t deadline);

// ---- command lock ---------------------------------------------------------------

// Serialises whole commands: flock on "/dev/shm/kvfile.lock", writers
// exclusively, readers shared.  The kernel gives it back when its holder dies.
// The file must be a regular file owned by root or by the running user; root
// takes over one that another user created, so that no user but root can swap
// another file in under the name.  After each wait the name is checked to
// still lead to the locked file.  Every wait is bounded (30 seconds), and a
// signal ends it as it would end the run (signals wait only while the store
// itself is held, store_lock.h).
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

private:
	bool open_checked();
	bool wait_for(int op);
	bool still_named();
	int fd_ = -1;
	bool held_ = false;
	bool exclusive_ = false;
};
