// store_semaphore.cpp - the store's semaphore.
#include "store_semaphore.h"

#include "fd.h"
#include "hold_protocol.h"
#include "paths.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *sem_name = paths::sem_name;
constexpr const char *sem_file = paths::sem_file.data();

// The C library uses the first 16 bytes of the file (a 64-bit sem_t is 32
// bytes long, and a 32-bit program that created the file made it 16).  A file
// shorter than that would end the first wait with SIGBUS; one that is not a
// regular file is no semaphore.  Either is refused: the runs work again once
// whoever put it there has removed it.
constexpr off_t sem_bytes_used = sizeof(sem_t) < 16 ? sizeof(sem_t) : 16;

// A wait on the semaphore looks for waiting signals this often.
constexpr long slice_ms = 20;

// Creates the semaphore when the name leads nowhere: 0666 whatever the umask,
// as every user's runs share it.  Another program that creates it at the
// same moment wins, and that one is used.
bool create()
{
	mode_t old_mask = umask(0);
	sem_t *s = sem_open(sem_name, O_CREAT, 0666, 1);
	umask(old_mask);
	if (s == SEM_FAILED)
		return false;
	sem_close(s);
	return true;
}

// The drain stops after this many takes: a count that high was posted on
// purpose, and the next run goes on from where this one stopped.
constexpr int drain_max = 64;

} // namespace

bool StoreSemaphore::open()
{
	int fd = ::open(sem_file, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0 && errno == ENOENT && create())
		fd = ::open(sem_file, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0) {
		perror("sem_open:");
		return false;
	}
	struct stat st;
	const bool usable = stat_fd(fd, st) == 0 && S_ISREG(st.st_mode) && st.st_size >= sem_bytes_used;
	void *map = usable ? mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
	::close(fd);
	if (map == MAP_FAILED) {
		fprintf(stderr, "sem_open:: %s cannot hold a semaphore\n", sem_file);
		return false;
	}
	close();
	sem_ = static_cast<sem_t *>(map);
	id_ = st.st_ino;
	dev_ = st.st_dev;
	return true;
}

void StoreSemaphore::close()
{
	if (sem_)
		munmap(sem_, sizeof(sem_t));
	sem_ = nullptr;
}

bool StoreSemaphore::still_named() const
{
	struct stat st;
	return stat_name(sem_file, st) == 0 && st.st_ino == id_ && st.st_dev == dev_;
}

// sem_clockwait takes the semaphore at once when it can, before it looks at
// the time: with a time that has passed it is a try.
int StoreSemaphore::wait_until(const Deadline &deadline, const SignalHold &signals)
{
	if (try_take())
		return 0;
	for (;;) {
		if (signals.signal_waiting())
			return EINTR;
		Deadline slice = Deadline::in_ms(slice_ms);
		const timespec &until = deadline.ms_left() < slice_ms ? deadline.at() : slice.at();
		if (sem_clockwait(sem_, CLOCK_MONOTONIC, &until) == 0)
			return 0;
		if (errno == EINTR)
			continue;
		if (errno != ETIMEDOUT)
			return errno;
		if (deadline.ms_left() == 0)
			return ETIMEDOUT;
	}
}

int StoreSemaphore::value() const
{
	int v = -1;
	return sem_getvalue(sem_, &v) == 0 ? v : -1;
}

bool StoreSemaphore::try_take()
{
	static constexpr timespec long_past{0, 0};
	return sem_clockwait(sem_, CLOCK_MONOTONIC, &long_past) == 0;
}

void StoreSemaphore::drain()
{
	for (int n = 0; n < drain_max && value() > 0 && try_take(); n++) {
	}
}

void StoreSemaphore::give_back()
{
	if (hold_protocol::post_on_release(value()))
		sem_post(sem_);
}
