// store_lock.cpp - the named semaphore, the hold lock and the holder record.
#include "store_lock.h"

#include "lock.h"
#include "paths.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static_assert(sizeof(time_t) == 8, "the lock deadline must survive 2038");

namespace {

constexpr const char *sem_name = paths::sem_name;
// Where glibc keeps the named semaphore.  Any user may create it first, and
// one too short to hold a semaphore would end the first wait with SIGBUS.
constexpr const char *sem_file = paths::sem_file.data();
constexpr const char *holder_path = paths::holder.data();

// The deadline and the message that names it.
constexpr time_t deadline_seconds = 2;
constexpr const char timed_out_line[] = "sem_lock() 2s timed out\n";
static_assert(timed_out_line[11] == '0' + deadline_seconds, "the message names the deadline");

sem_t *sem_kvfile_id = nullptr;

bool semaphore_file_sound()
{
	struct stat st;
	if (lstat(sem_file, &st) != 0)
		return true;  // elsewhere, or gone: the mapping sem_open made stands
	// The C library uses the first 16 bytes (a 64-bit sem_t is 32 bytes long,
	// and a 32-bit program that created the file made it 16).
	constexpr off_t used = sizeof(sem_t) < 16 ? sizeof(sem_t) : 16;
	return S_ISREG(st.st_mode) && st.st_size >= used;
}

// ---- holder record ----------------------------------------------------------

// "%10d%c\n": the pid (for a person reading it) and the stage, or pid 0 and a
// blank when nobody holds.
enum class stage : char { none = ' ', waiting = 'w', holding = 'h', releasing = 'r' };
constexpr size_t record_len = 12;

int holder_fd = -1;
bool holder_tried;
char record[record_len];

// Opened once per process.  When it is not a regular file it is refused (one
// line on standard error) and the run goes on without it: then the hold of a
// run that died is not taken over.
bool holder_open()
{
	if (!holder_tried) {
		holder_tried = true;
		struct stat st;
		holder_fd = open_shared_file(holder_path, O_RDWR, st);
	}
	return holder_fd >= 0;
}

// Formats this process's pid once: the record is written four times a hold.
void format_record()
{
	for (char &c : record)
		c = ' ';
	record[record_len - 1] = '\n';
	unsigned v = static_cast<unsigned>(getpid());
	int i = 9;
	do {
		// v / 10 as a multiply: a 32-bit ARM build for size would otherwise
		// call the compiler runtime's division routine, most of a kilobyte.
		const unsigned q = static_cast<unsigned>((static_cast<unsigned long long>(v) * 0xCCCCCCCDu) >> 35);
		record[i--] = static_cast<char>('0' + (v - q * 10));
		v = q;
	} while (v && i >= 0);
}

void record_stage(stage s)
{
	if (holder_fd < 0)
		return;
	if (record[record_len - 1] != '\n')
		format_record();
	static constexpr char nobody[record_len + 1] = "         0 \n";
	if (s == stage::none) {
		(void)!pwrite(holder_fd, nobody, record_len, 0);
		return;
	}
	record[record_len - 2] = static_cast<char>(s);
	(void)!pwrite(holder_fd, record, record_len, 0);
}

// What the record says under the hold lock: the stage a dead run got to, or
// none.  An unreadable or foreign record counts as one a dead run left
// mid-hold: such a run may have held the semaphore.
stage stage_left()
{
	char rec[record_len + 1] = {};
	// The first hold of a run reads from the fresh descriptor's offset 0: read
	// is bound already, and every library function a run binds costs more
	// than the call.
	static bool again;
	ssize_t n = again ? pread(holder_fd, rec, record_len, 0) : read(holder_fd, rec, record_len);
	again = true;
	if (n <= 0 || atoi(rec) == 0)
		return stage::none;
	if (n == static_cast<ssize_t>(record_len) && rec[record_len - 2] == static_cast<char>(stage::holding))
		return stage::holding;
	return stage::waiting;
}

// ---- the wait ---------------------------------------------------------------

// sem_timedwait until the deadline, resumed after signals; 0 or the errno.
int timed_wait(const timespec &deadline)
{
	while (sem_timedwait(sem_kvfile_id, &deadline) != 0) {
		if (errno != EINTR)
			return errno;
	}
	return 0;
}

bool semaphore_taken()
{
	int value = -1;
	return sem_getvalue(sem_kvfile_id, &value) == 0 && value == 0;
}

// Takes the semaphore under the hold lock; left is what the last holder's
// record said.  0 or the errno of the failed wait.
int wait_or_take_over(stage left, const timespec &deadline)
{
	if (left == stage::holding && semaphore_taken())
		return 0;  // the dead run held it: its hold is ours now
	int err = timed_wait(deadline);
	if (err == ETIMEDOUT && left != stage::none && semaphore_taken())
		return 0;  // it may have held it, and nobody posted since
	return err;
}

void report_wait_failure(int err)
{
	if (err == ETIMEDOUT) {
		fputs(timed_out_line, stderr);
	} else {
		errno = err;
		perror("sem_lock");
	}
}

int store_depth;
bool sync_pending;

} // namespace

int semaphore_init()
{
	// Opening the semaphore that is there needs no umask.  Whatever keeps that
	// from working (mostly: there is none yet) takes the creating open, whose
	// failure is the one reported.
	sem_t *s = sem_open(sem_name, 0);
	if (s == SEM_FAILED) {
		// Every user's runs share the semaphore: create it 0666 whatever the umask.
		mode_t old_mask = umask(0);
		s = sem_open(sem_name, O_CREAT, 0666, 1);
		umask(old_mask);
	}
	if (s == SEM_FAILED) {
		perror("sem_open:");
		return 0;
	}
	if (!semaphore_file_sound()) {
		sem_close(s);
		fprintf(stderr, "sem_open:: %s is too short to hold a semaphore\n", sem_file);
		return 0;
	}
	sem_kvfile_id = s;
	return 1;
}

int semaphore_lock()
{
	if (!sem_kvfile_id) {
		report_wait_failure(EBADF);
		return 0;
	}
	const timespec deadline{time(nullptr) + deadline_seconds, 0};
	stage left = stage::none;
	if (holder_open()) {
		if (int err = flock_until(holder_fd, LOCK_EX, deadline.tv_sec)) {
			report_wait_failure(err);
			return 0;
		}
		left = stage_left();
	}
	// The record first: from here on a kill leaves a stage behind.
	record_stage(stage::waiting);
	if (int err = wait_or_take_over(left, deadline)) {
		record_stage(stage::none);
		if (holder_fd >= 0)
			flock(holder_fd, LOCK_UN);
		report_wait_failure(err);
		return 0;
	}
	record_stage(stage::holding);
	return 1;
}

void semaphore_unlock()
{
	record_stage(stage::releasing);
	sem_post(sem_kvfile_id);
	record_stage(stage::none);
	if (holder_fd >= 0)
		flock(holder_fd, LOCK_UN);
}

void semaphore_close()
{
	if (sem_kvfile_id)
		sem_close(sem_kvfile_id);
	sem_kvfile_id = nullptr;
	if (holder_fd >= 0)
		::close(holder_fd);
	holder_fd = -1;
	holder_tried = false;
}

StoreHold::StoreHold()
{
	if (store_depth == 0) {
		held_ = semaphore_lock() == 1;
		if (held_)
			signals_.emplace();
	} else {
		held_ = true;
	}
	if (held_)
		store_depth++;
}

void StoreHold::release()
{
	if (!held_)
		return;
	held_ = false;
	if (--store_depth > 0)
		return;
	semaphore_unlock();
	signals_.reset();
	if (sync_pending) {
		sync_pending = false;
		sync();
	}
}

bool StoreHold::active()
{
	return store_depth > 0;
}

void store_sync_after_release()
{
	sync_pending = true;
}
