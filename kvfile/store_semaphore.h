// store_semaphore.h - the store's semaphore, "sem_kvfile", as one handle per run.
//
// The named semaphore lives in /dev/shm/sem.sem_kvfile, where the C library
// keeps it; other programs of the device open it by name.  A run maps that
// file once (creating the semaphore through sem_open, count 1 and mode 0666,
// when there is none) and uses that one mapping for every wait and post, so
// that it never posts a semaphore it did not take.  Its id is the file's
// inode: the holder record names it, and the run can tell whether the name
// still leads to it.
#pragma once

#include "deadline.h"
#include "signal_hold.h"

#include <cstdint>

#include <semaphore.h>

class StoreSemaphore {
public:
	StoreSemaphore() = default;
	// No destructor: the store lock lives as long as the process and
	// closes it in semaphore_close().
	StoreSemaphore(const StoreSemaphore &) = delete;
	StoreSemaphore &operator=(const StoreSemaphore &) = delete;

	// Maps the semaphore the name leads to now.  false after "sem_open:" with
	// perror, or a line saying why the file cannot hold a semaphore; a handle
	// held before stays in use then.
	bool open();
	void close();
	bool is_open() const { return sem_ != nullptr; }
	uint64_t id() const { return id_; }
	// Whether the name still leads to this semaphore.
	bool still_named() const;

	// Waits to take it until the deadline, resuming after interruptions, and
	// gives up early when a held signal waits (the run is to end).  0 when
	// taken; ETIMEDOUT; EINTR when a signal waits; or the errno of the wait.
	int wait_until(const Deadline &deadline, const SignalHold &signals);
	// The count, or -1 when it cannot be read.
	int value() const;
	bool try_take();
	// Takes away a count above 0 that a holder finds: the count never stays
	// above 1, whoever posted too often.
	void drain();
	// Posts, unless the count is above 0 already (hold_protocol.h).
	void give_back();

private:
	sem_t *sem_ = nullptr;
	uint64_t id_ = 0;
	uint64_t dev_ = 0;
};
