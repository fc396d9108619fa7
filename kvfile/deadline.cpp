// deadline.cpp - monotonic deadlines and the bounded flock wait.
#include "deadline.h"

#include <cerrno>

#include <sys/file.h>

namespace {

constexpr long ns_per_ms = 1000000, ns_per_s = 1000000000;

timespec monotonic_now()
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return now;
}

// The sleeps between tries: short at first, so that a lock held briefly (the
// usual case: another run's command) is taken soon after it is free.
constexpr long first_backoff_ms = 1, last_backoff_ms = 16;

} // namespace

Deadline Deadline::in_ms(long ms)
{
	Deadline d;
	d.at_ = monotonic_now();
	d.at_.tv_sec += ms / 1000;
	d.at_.tv_nsec += (ms % 1000) * ns_per_ms;
	if (d.at_.tv_nsec >= ns_per_s) {
		d.at_.tv_nsec -= ns_per_s;
		d.at_.tv_sec++;
	}
	return d;
}

long Deadline::ms_left() const
{
	const timespec now = monotonic_now();
	// Waits here are at most a minute: the sum stays far inside a long.
	const long s = static_cast<long>(at_.tv_sec - now.tv_sec);
	if (s > 60)
		return 60000;
	// Rounded up: a wait that ends when this says 0 has reached the deadline.
	const long ns = at_.tv_nsec - now.tv_nsec;
	const long ms = s * 1000 + ns / ns_per_ms + (ns % ns_per_ms > 0);
	return ms > 0 ? ms : 0;
}

int flock_until(int fd, int op, const Deadline &deadline)
{
	long backoff = first_backoff_ms;
	for (;;) {
		if (flock(fd, op | LOCK_NB) == 0)
			return 0;
		if (errno == EINTR)
			continue;
		if (errno != EWOULDBLOCK)
			return errno;
		const long left = deadline.ms_left();
		if (left == 0)
			return ETIMEDOUT;
		const long ms = backoff < left ? backoff : left;
		const timespec pause{0, ms * ns_per_ms};
		nanosleep(&pause, nullptr);
		if (backoff < last_backoff_ms)
			backoff *= 2;
	}
}
