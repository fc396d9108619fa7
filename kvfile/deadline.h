// deadline.h - a deadline on the monotonic clock, and a bounded flock wait.
//
// Every wait of a run ends at a deadline measured from the moment it began,
// on CLOCK_MONOTONIC, so that a wall clock stepped at boot (NTP, the RTC)
// neither stretches a wait nor ends it early.  A bounded flock wait is a loop
// of non-blocking tries and short sleeps: it sets no timer and installs no
// handler, so a signal reaches the run as the caller arranged it (SIGALRM
// included), and a deadline that has passed can only end the wait.
//
// KVFILE_WAIT=SECONDS in the environment (one to three digits; any other text
// is ignored) bounds every deadline of the run to at most that many seconds
// after it started: a web server's handler gives up within a few seconds, the
// waits ending as they end at their own deadlines.  It can only shorten them.
#pragma once

#include <ctime>

class Deadline {
public:
	// The deadline `ms` milliseconds from now, or the run's bound when that
	// comes first.
	static Deadline in_ms(long ms);
	// Milliseconds left, rounded up; 0 once the deadline has passed.
	long ms_left() const;
	// The deadline as an absolute CLOCK_MONOTONIC time (for sem_clockwait).
	const timespec &at() const { return at_; }
	// Whether the run's bound made it come sooner than asked: a wait that
	// must last its whole length before it may act has not done so.
	bool cut_short() const { return cut_; }

private:
	timespec at_{};
	bool cut_ = false;
};

// flock(fd, op) tried without blocking until it succeeds or the deadline
// passes; between tries the run sleeps a little longer each time (1 ms up to
// 16 ms).  0, ETIMEDOUT, or the errno of a failed flock.  A signal that the
// run does not catch ends it during a sleep, as it would end any run.
int flock_until(int fd, int op, const Deadline &deadline);
