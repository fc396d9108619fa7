// holder_record.cpp - the holder record and the hold lock.
#include "holder_record.h"

#include "paths.h"
#include "shm_file.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *record_path = paths::holder.data();
constexpr const char *command_lock_path = paths::command_lock.data();
constexpr size_t line_len = 29;
constexpr size_t stage_at = 10, id_at = 12;

using hold_protocol::found;

// The command lock's file and the record as one file would make the hold
// lock wait for the run's own command lock; the record written into the
// semaphore's file would destroy the semaphore.
bool same_as_other_lock(const struct stat &st, uint64_t sem_id)
{
	struct stat lock;
	return st.st_ino == sem_id || (lstat(command_lock_path, &lock) == 0 && lock.st_dev == st.st_dev && lock.st_ino == st.st_ino);
}

// v / 10 as a multiply: a 32-bit ARM build for size would otherwise call the
// compiler runtime's division routine, most of a kilobyte.
unsigned tenth(unsigned v)
{
	return static_cast<unsigned>((static_cast<unsigned long long>(v) * 0xCCCCCCCDu) >> 35);
}

void put_pid(char *at, unsigned v)
{
	int i = 9;
	do {
		const unsigned q = tenth(v);
		at[i--] = static_cast<char>('0' + (v - q * 10));
		v = q;
	} while (v && i >= 0);
	while (i >= 0)
		at[i--] = ' ';
}

void put_id(char *at, uint64_t id)
{
	for (int i = 15; i >= 0; i--, id >>= 4)
		at[i] = "0123456789abcdef"[id & 15];
}

bool get_id(const char *at, uint64_t &id)
{
	id = 0;
	for (int i = 0; i < 16; i++) {
		const char c = at[i];
		const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
		if (d < 0)
			return false;
		id = id << 4 | static_cast<unsigned>(d);
	}
	return true;
}

// The pid field: 0 for nobody, -1 when it is not a right-aligned number.
long get_pid(const char *at)
{
	long pid = 0;
	int i = 0;
	while (i < 9 && at[i] == ' ')
		i++;
	for (; i < 10; i++) {
		if (at[i] < '0' || at[i] > '9')
			return -1;
		pid = pid * 10 + (at[i] - '0');
	}
	return pid;
}

} // namespace

bool HolderRecord::open(uint64_t sem_id)
{
	if (opened_)
		return fd_ >= 0;
	opened_ = true;
	struct stat st;
	for (int tries = 0; tries < 2; tries++) {
		fd_ = open_shared_file(record_path, O_RDWR, st);
		if (fd_ < 0)
			return false;
		if (!same_as_other_lock(st, sem_id))
			return true;
		::close(fd_);
		fd_ = -1;
		if (geteuid() != 0 || !clear_shared_path(record_path))
			break;
	}
	fprintf(stderr, "%s: refused: the same file as another lock\n", record_path);
	return false;
}

int HolderRecord::lock(const Deadline &deadline)
{
	return flock_until(fd_, LOCK_EX, deadline);
}

void HolderRecord::unlock()
{
	flock(fd_, LOCK_UN);
}

found HolderRecord::read(uint64_t sem_id)
{
	char *const rec = found_;
	// The first read of a run starts at the fresh descriptor's offset 0: read
	// is bound already, and every library function a run binds costs more
	// than the call.
	ssize_t n = read_before_ ? pread(fd_, rec, line_len, 0) : ::read(fd_, rec, line_len);
	read_before_ = true;
	found_len_ = n > 0 ? n : 0;
	if (n <= 0)
		return found::nobody;  // a record never written
	const long pid = n >= static_cast<ssize_t>(stage_at) ? get_pid(rec) : -1;
	if (pid == 0)
		return found::nobody;
	uint64_t id;
	if (n != static_cast<ssize_t>(line_len) || pid < 0 || rec[line_len - 1] != '\n' || !get_id(rec + id_at, id))
		return found::maybe;  // not a record of ours: whoever wrote it may hold the semaphore
	if (id != sem_id)
		return found::nobody;  // about a semaphore that the name no longer leads to
	const auto s = static_cast<stage>(rec[stage_at]);
	return s == stage::holding ? found::held : found::maybe;
}

bool HolderRecord::write(stage s, uint64_t sem_id)
{
	if (s == stage::nobody) {
		put_pid(line_, 0);
		sem_id = 0;
	} else {
		put_pid(line_, static_cast<unsigned>(getpid()));
	}
	line_[stage_at] = static_cast<char>(s);
	line_[stage_at + 1] = ' ';
	put_id(line_ + id_at, sem_id);
	line_[line_len - 1] = '\n';
	const ssize_t n = pwrite(fd_, line_, line_len, 0);
	if (n == static_cast<ssize_t>(line_len))
		return true;
	if (n >= 0)
		errno = ENOSPC;
	perror(record_path);
	return false;
}

void HolderRecord::put_back()
{
	if (found_len_ == 0) {
		write(stage::nobody, 0);
	} else if (pwrite(fd_, found_, static_cast<size_t>(found_len_), 0) != found_len_) {
		perror(record_path);
	}
}

void HolderRecord::close()
{
	if (fd_ >= 0)
		::close(fd_);
	fd_ = -1;
	opened_ = false;
	read_before_ = false;
}
