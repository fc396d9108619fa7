// deadline.cpp - monotonic deadlines and the bounded flock wait.
#include "deadline.h"

#include <cerrno>

#include <sys/file.h>
#include <unistd.h>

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

// The value of the environment's variable named by name_eq ("NAME="), or
// null.  Read from environ itself: getenv would cost the run a lazy binding.
const char *environment_value(const char *name_eq)
{
	for (char **e = environ; e && *e; e++) {
		const char *v = *e, *n = name_eq;
		while (*n && *v == *n) {
			v++;
			n++;
		}
		if (!*n)
			return v;
	}
	return nullptr;
}

// The end of every wait of this run, once bound_run_from_environment() has
// read it.
struct RunBound {
	bool bounded;
	timespec at;
};
RunBound run_bound;

} // namespace

void Deadline::bound_run_from_environment()
{
	const long s = wait_bound_s(environment_value("KVFILE_WAIT="));
	if (s < 0)
		return;
	run_bound.at = monotonic_now();
	run_bound.at.tv_sec += s;
	run_bound.bounded = true;
}

Deadline Deadline::in_ms(long ms)
{
	return Deadline(ms);
}

void Deadline::fix() const
{
	if (fixed_)
		return;
	fixed_ = true;
	at_ = monotonic_now();
	at_.tv_sec += ms_ / 1000;
	at_.tv_nsec += (ms_ % 1000) * ns_per_ms;
	if (at_.tv_nsec >= ns_per_s) {
		at_.tv_nsec -= ns_per_s;
		at_.tv_sec++;
	}
	const timespec &b = run_bound.at;
	if (run_bound.bounded && (b.tv_sec < at_.tv_sec || (b.tv_sec == at_.tv_sec && b.tv_nsec < at_.tv_nsec)))
		at_ = b, cut_ = true;
}

long Deadline::ms_left() const
{
	fix();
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
