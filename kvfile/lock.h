// lock.h - what keeps runs of kvfile apart besides the named semaphore: the
// signal hold, the holder record and the command lock.
//
// Files in /dev/shm are open to every user (the directory is sticky and
// world-writable), so nothing found there is trusted: each is opened without
// following a link and without blocking, and is used only when it is a
// regular file.  A hostile user can still deny service (hold a lock, or post
// the 0666 semaphore); what these files must not allow is a hang that
// signals cannot end, or two writers at once among runs of kvfile.
#pragma once

// ---- signal hold ----------------------------------------------------------------

// While any hold is active, SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE wait,
// so that an interrupted command finishes its change first.  Holds nest; the
// last release flushes stdio before the waiting signals act, so that a run
// ended by one still delivers what it printed.
void hold_signals();
void release_signals();

// ---- holder record ----------------------------------------------------------------

// "/dev/shm/kvfile.holder" names the process that holds the semaphore ("%10d\n",
// 0 when none), so that a hold left by a killed process can be told from a live
// one.  Opened once per process; when it is not a regular file it is refused
// (one line on standard error) and the run goes on without it: then a dead
// holder's hold is not recovered.
bool holder_open();
void holder_write(int pid);
int holder_read();
// Recoverers exclude each other with a flock on the record; never waits.
bool holder_try_lock();
void holder_unlock();
void holder_close();

// ---- command lock ---------------------------------------------------------------

// Serialises whole commands: flock on "/dev/shm/kvfile.lock", writers
// exclusively, readers shared.  The kernel gives it back when its holder dies.
// The file must be a regular file owned by root or by the running user; root
// takes over one that another user created, so that no user but root can swap
// another file in under the name.  After each wait the name is checked to
// still lead to the locked file.  Every wait is bounded (30 seconds).  While
// held, signals wait (hold_signals).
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
	// release() still owes nothing but closing the file.
	bool upgrade();
	void release();

private:
	bool open_checked();
	bool wait_for(int op);
	bool still_named();
	int fd_ = -1;
	bool held_ = false;
};
