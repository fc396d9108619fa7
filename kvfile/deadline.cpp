// deadline.cpp - monotonic deadlines and the bounded flock wait.
#include "deadline.h"

#include <cerrno>
#include <cstdlib>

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

// KVFILE_WAIT=SECONDS: one to three digits, nothing else; -1 when unset or
// not such a number, which leaves every wait as it is.
long wait_bound_s(const char *text)
{
	long s = 0;
	int digits = 0;
	for (; text && *text >= '0' && *text <= '9' && digits < 4; text++, digits++)
		s = s * 10 + (*text - '0');
	return text && *text == '\0' && digits > 0 && digits <= 3 ? s : -1;
}

// The end of every wait of this run: read once, when the run starts.
struct RunBound {
	bool bounded;
	timespec at;
};
const RunBound run_bound = [] {
	const long s = wait_bound_s(getenv("KVFILE_WAIT"));
	timespec at = monotonic_now();
	at.tv_sec += s;
	return RunBound{s >= 0, at};
}();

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
	const timespec &b = run_bound.at;
	if (run_bound.bounded && (b.tv_sec < d.at_.tv_sec || (b.tv_sec == d.at_.tv_sec && b.tv_nsec < d.at_.tv_nsec)))
		d.at_ = b, d.cut_ = true;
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
