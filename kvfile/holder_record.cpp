// holder_record.cpp - the holder record and the hold lock.
#include "holder_record.h"

#include "command_lock.h"
#include "paths.h"
#include "shm_file.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *record_path = paths::holder.data();
constexpr size_t line_len = 29;
constexpr size_t stage_at = 10, id_at = 12;

using hold_protocol::found;

// The command lock's file and the record as one file would make the hold
// lock wait for the run's own command lock; the record written into the
// semaphore's file would destroy the semaphore.
bool same_as_other_lock(const struct stat &st, uint64_t sem_id)
{
	return st.st_ino == sem_id || CommandLock::names(st);
}

// v / 10 as a multiply: a 32-bit ARM build for size would otherwise call the
// compiler runtime's division routine, most of a kilobyte.
unsigned tenth(unsigned v)
{
	return static_cast<unsigned>((static_cast<unsigned long long>(v) * 0xCCCCCCCDu) >> 35);
}

void put_pid(char *at, unsigned v)
{
	// Blanks first, by a copy the compiler writes out: a loop that blanks what
	// the digits leave would be turned into a call of memset, and its lazy
	// binding.
	memcpy(at, "          ", 10);
	int i = 9;
	do {
		const unsigned q = tenth(v);
		at[i--] = static_cast<char>('0' + (v - q * 10));
		v = q;
	} while (v && i >= 0);
}

void put_id(char *at, uint64_t id)
{
	for (int i = 15; i >= 0; i--, id >>= 4)
		at[i] = static_cast<char>((id & 15) < 10 ? '0' + (id & 15) : 'a' - 10 + (id & 15));
}

} // namespace

bool HolderRecord::open(uint64_t sem_id)
{
	if (opened_)
		return fd_ >= 0;
	opened_ = true;
	// Root's second try opens the record that its first one made room for.
	for (int tries = geteuid() == 0 ? 0 : 1; tries < 2; tries++) {
		struct stat st;
		fd_ = open_shared_file(record_path, O_RDWR, st);
		if (fd_ < 0)
			return false;
		if (!same_as_other_lock(st, sem_id))
			return true;
		::close(fd_);
		fd_ = -1;
		if (tries == 0 && !clear_shared_path(record_path))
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

void HolderRecord::read()
{
	// What a short record leaves of the line reads as '?': put back whole,
	// the line then says what the short record said (says() below).
	static constexpr auto unread = [] {
		std::array<char, sizeof found_> a{};
		for (char &c : a)
			c = '?';
		return a;
	}();
	memcpy(found_, unread.data(), sizeof found_);
	// The first read of a run starts at the fresh descriptor's offset 0, so
	// read serves (docs/performance.md).
	ssize_t n = read_before_ ? pread(fd_, found_, line_len, 0) : ::read(fd_, found_, line_len);
	read_before_ = true;
	found_len_ = n > 0 ? n : 0;
}

found HolderRecord::says(uint64_t sem_id) const
{
	const char *const rec = found_;
	const ssize_t n = found_len_;
	// Never written, or nobody's: our nobody has a blank stage, and so has
	// that of the shorter record that kvfile kept before it named semaphores.
	if (n == 0 || (n > static_cast<ssize_t>(stage_at) && rec[stage_at] == ' '))
		return found::nobody;
	// Anything but a whole line of ours: whoever wrote it may hold the semaphore.
	if (n != static_cast<ssize_t>(line_len) || rec[line_len - 1] != '\n')
		return found::maybe;
	char id[16];
	put_id(id, sem_id);
	if (memcmp(rec + id_at, id, sizeof id) != 0)
		return found::nobody;  // about a semaphore that the name no longer leads to
	return static_cast<stage>(rec[stage_at]) == stage::holding ? found::held : found::maybe;
}

bool HolderRecord::write(stage s, uint64_t sem_id)
{
	static constexpr char nobody[line_len + 1] = "         0  0000000000000000\n";
	if (s != stage::nobody && (line_[line_len - 1] != '\n' || sem_id != line_id_)) {
		put_pid(line_, static_cast<unsigned>(getpid()));
		line_[stage_at + 1] = ' ';
		put_id(line_ + id_at, sem_id);
		line_[line_len - 1] = '\n';
		line_id_ = sem_id;
	}
	line_[stage_at] = static_cast<char>(s);
	const ssize_t n = pwrite(fd_, s == stage::nobody ? nobody : line_, line_len, 0);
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
		return;
	}
	if (pwrite(fd_, found_, line_len, 0) != static_cast<ssize_t>(line_len))
		perror(record_path);
}

void HolderRecord::close()
{
	if (fd_ >= 0)
		::close(fd_);
	fd_ = -1;
	opened_ = false;
	read_before_ = false;
}
