// signal_hold.h - the signal hold: what waits while a run holds the store.
//
// While it is held, every signal whose default action ends the run and that
// comes from outside waits (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE,
// SIGALRM, SIGUSR1, SIGXFSZ, the real-time signals ...), so that an
// interrupted command finishes its change first; released, it gives back the
// mask the caller had, and what waited acts then.  The store lock keeps one from
// before its wait on the semaphore until it has given the semaphore back
// (store_lock.h); nothing else does, and none nests.  Nothing is printed
// while it lasts, and no wait longer than the store lock's deadline happens
// under it.
#pragma once

#include <csignal>

// Trivially destructible, so that the store lock, which lives as long as the
// process, can hold one without a destructor run at exit.
class SignalHold {
public:
	SignalHold() = default;
	SignalHold(const SignalHold &) = delete;
	SignalHold &operator=(const SignalHold &) = delete;

	// Starts holding; it is a bug to start twice.
	void hold();
	// Gives back the caller's mask, if held.
	void release();

	// Whether a signal that this hold holds (one the caller had not blocked
	// itself) has arrived, waits for the hold to end, and will end the run
	// then (its action is the default one).
	bool signal_waiting() const;

private:
	sigset_t before_{};
	bool held_ = false;
};
