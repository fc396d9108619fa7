// signal_hold.h - the signal hold: what waits while a run holds the store.
//
// For its lifetime, every signal whose default action ends the run and that
// comes from outside waits (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE,
// SIGALRM, SIGUSR1, SIGXFSZ, the real-time signals ...), so that an
// interrupted command finishes its change first; going, it gives back the mask
// the caller had, and what waited acts then.  The store lock keeps one from
// before its wait on the semaphore until it has given the semaphore back
// (store_lock.h); nothing else does, and none nests.  Nothing is printed
// while it lasts, and no wait longer than the store lock's deadline happens
// under it.
#pragma once

#include <csignal>

class SignalHold {
public:
	SignalHold();
	~SignalHold();
	SignalHold(const SignalHold &) = delete;
	SignalHold &operator=(const SignalHold &) = delete;

	// Whether a signal that this hold holds (one the caller had not blocked
	// itself) has arrived, waits for the hold to end, and will end the run
	// then (its action is the default one).
	bool signal_waiting() const;

private:
	sigset_t before_;
};
