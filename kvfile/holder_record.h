// holder_record.h - the holder record, "/dev/shm/kvfile.holder": which stage of
// the hold protocol (hold_protocol.h) the run that holds the hold lock has
// reached, and for which semaphore.
//
// The record is one line of 29 bytes, "%10d%c %016llx\n": the pid (for a person
// reading it), the stage, and the semaphore's id (the inode of its file);
// pid 0, a blank and id 0 when nobody holds.  The hold lock is an exclusive
// flock on the same file.  A run writes the record only while it holds that
// lock, and a write that fails (no space, an I/O error) is reported: the
// protocol never goes on without it.  The first write of a hold happens before
// the semaphore is taken and fills the file's whole line, so the writes that
// follow it need no more space.
#pragma once

#include "deadline.h"
#include "hold_protocol.h"

#include <cstdint>

#include <sys/types.h>

class HolderRecord {
public:
	enum class stage : char { nobody = ' ', waiting = 'w', holding = 'h', releasing = 'r' };

	HolderRecord() = default;
	// No destructor: the store lock lives as long as the process and
	// closes it in semaphore_close().
	HolderRecord(const HolderRecord &) = delete;
	HolderRecord &operator=(const HolderRecord &) = delete;

	// Opens the record once per run (later calls give what the first gave).
	// It must be a regular file other than the command lock's file and the
	// semaphore's (sem_id): a run as root replaces anything else, other runs
	// refuse it.  false after one line on standard error.
	bool open(uint64_t sem_id);
	// Takes the hold lock by the deadline: 0, or ETIMEDOUT or an errno.
	int lock(const Deadline &deadline);
	void unlock();
	// Under the hold lock: reads what the record says, and keeps it.
	void read();
	// What the record read says of the semaphore sem_id.
	hold_protocol::found says(uint64_t sem_id) const;
	// Under the hold lock: records the stage for sem_id.  false after perror
	// when the whole line could not be written.
	bool write(stage s, uint64_t sem_id);
	// Under the hold lock, for a run that took nothing: puts back what read()
	// found (nobody for a record never written), so that what a dead run left
	// there still says what it said.
	void put_back();
	void close();

private:
	int fd_ = -1;
	bool opened_ = false;
	bool read_before_ = false;
	char line_[29]{};  // this run's line, formatted once
	uint64_t line_id_ = 0;
	char found_[29]{};
	ssize_t found_len_ = 0;
};
