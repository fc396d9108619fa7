// store_lock.h - the store lock: the named semaphore "sem_kvfile", and what
// lets a run tell that a holder died with it.
//
// The semaphore is shared with other programs on the device and the kernel
// never gives it back, so a run of kvfile takes it only under the hold lock,
// an exclusive flock on "/dev/shm/kvfile.holder" that the kernel does give
// back when its holder dies.  In that file the holder records how far it got:
//
//   waiting    written before the wait on the semaphore
//   holding    written once the wait has returned
//   releasing  written before the post
//   (none)     written after the post, before the hold lock goes
//
// Whoever takes the hold lock and finds a record other than none knows that
// the run that wrote it died between those steps (no PID is compared, so a
// reused PID changes nothing).  "holding" means that the dead run held the
// semaphore: its hold is taken over at once.  "waiting" and "releasing" mean
// that it may have held it: the run waits out its deadline and, if the
// semaphore is still taken, takes the hold over instead of failing.  That
// last case is the one a kvfile run cannot tell apart: a run killed while it
// waited behind another program that then holds the semaphore past the next
// run's deadline; the next run then works beside that program.
//
// Calling sequence: semaphore_init(), then any number of StoreHold scopes
// (or semaphore_lock()/semaphore_unlock() pairs), then semaphore_close().
// Signals wait (lock.h) from the moment the store is held until it is given
// back; no wait for a lock happens while they do.
#pragma once

#include "lock.h"

#include <optional>

// Opens (creating with count 1 and mode 0666) "sem_kvfile".  1 on success; 0 after
// reporting "sem_open:" with perror, or when the semaphore's file is too short to
// hold one (reported); an earlier handle then stays in use.
int semaphore_init();
// Takes the hold lock and the semaphore by one deadline two seconds ahead.
// 1 when taken; 0 when not, after "sem_lock() 2s timed out" or a perror line
// "sem_lock", with nothing held.  Not re-entrant, and signals do not wait:
// use StoreHold, which is and which holds them.
int semaphore_lock();
// Gives back what semaphore_lock gave.  It is a bug to call it otherwise.
void semaphore_unlock();
// Closes this process's handle; the semaphore itself remains.
void semaphore_close();

// The store held for the length of a scope.  The outermost hold of a process
// takes the lock (semaphore_lock) and then holds signals (lock.h) until it
// has given the lock back; holds within it share that one hold, so a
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
	std::optional<SignalHold> signals_;  // the outermost hold's
};

// Asks for a flush of every file system (sync) once the outermost hold has
// been given back, so that no other run waits for it.
void store_sync_after_release();
