// store_lock.h - the store lock: the semaphore "sem_kvfile" (store_semaphore.h), taken
// and given back by the hold protocol (hold_protocol.h) under the hold lock
// and its record (holder_record.h).
//
// Calling sequence: semaphore_init() once, then any number of StoreHold scopes
// (or semaphore_lock()/semaphore_unlock() pairs), then semaphore_close().
// From just before the wait on the semaphore until it has been given back,
// signals wait (signal_hold.h); a signal that arrives during the wait ends
// the wait, gives back what was taken, and then ends the run.
#pragma once

// Opens the one handle of the run on "sem_kvfile" (creating it with count 1
// and mode 0666).  1 on success; 0 after reporting "sem_open:" with perror,
// or when its file cannot hold a semaphore (reported).  Call it once: a
// second call keeps the handle it has.
int semaphore_init();
// Takes the hold lock and the semaphore by one deadline, 2 seconds from the
// call on the monotonic clock.  1 when taken; 0 when not, with nothing held,
// after one line: "sem_lock() 2s timed out", a perror line "sem_lock", or
// the record's own line when it cannot be used (then the semaphore is not
// even waited for).  Not re-entrant: use StoreHold, which is.
int semaphore_lock();
// Gives back what semaphore_lock took (hold_protocol.h's release rule), and
// then the signals.  It is a bug to call it otherwise.
void semaphore_unlock();
// Closes this process's handle; the semaphore itself remains.
void semaphore_close();

// The store held for the length of a scope.  The outermost hold of a process
// takes the lock (semaphore_lock); holds within it share that one hold, so a
// command's load, change and commit happen in one hold whatever each of them
// takes on its own.  release() gives back early what this guard took.
class StoreHold {
public:
	StoreHold();
	StoreHold(const StoreHold &) = delete;
	StoreHold &operator=(const StoreHold &) = delete;
	~StoreHold() { release(); }
	explicit operator bool() const { return held_; }
	void release();
	// Whether this process holds the store now.
	static bool active();

private:
	bool held_;
};
