// signal_hold.cpp - the signal hold.
#include "signal_hold.h"

#include <cstdint>

namespace {

// The signals that wait: every one whose default action ends the run and that
// comes from outside (a fault's signal cannot wait), the real-time ones too.
// Built as a constant (docs/performance.md): glibc keeps signal sig as bit
// sig - 1 of the set, in words of unsigned long.
constexpr int held_list[] = {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
			     SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR};
// glibc keeps the first two real-time signals for itself and never blocks them.
constexpr int first_realtime = __SIGRTMIN + 2, last_realtime = __SIGRTMAX;
static_assert(last_realtime <= 64);

constexpr uint64_t held_bits()
{
	uint64_t bits = 0;
	for (int sig : held_list)
		bits |= uint64_t{1} << (sig - 1);
	for (int sig = first_realtime; sig <= last_realtime; sig++)
		bits |= uint64_t{1} << (sig - 1);
	return bits;
}

// The set's first 64 bits, in the words glibc keeps them in.
void put_bits(sigset_t &set, uint64_t bits)
{
	if constexpr (sizeof set.__val[0] >= sizeof bits) {
		set.__val[0] = bits;
	} else {
		set.__val[0] = static_cast<unsigned long>(bits);
		set.__val[1] = static_cast<unsigned long>(bits >> 32);
	}
}

uint64_t get_bits(const sigset_t &set)
{
	if constexpr (sizeof set.__val[0] >= sizeof(uint64_t))
		return set.__val[0];
	else
		return set.__val[0] | static_cast<uint64_t>(set.__val[1]) << 32;
}

} // namespace

void SignalHold::hold()
{
	// Zero, so empty, but for the words put_bits sets: a constant set would
	// put all of its 128 bytes into the program.
	static sigset_t held;
	put_bits(held, held_bits());
	sigprocmask(SIG_BLOCK, &held, &before_);
	held_ = true;
}

void SignalHold::release()
{
	if (held_)
		sigprocmask(SIG_SETMASK, &before_, nullptr);
	held_ = false;
}

bool SignalHold::signal_waiting() const
{
	sigset_t pending;
	sigpending(&pending);
	uint64_t waiting = get_bits(pending) & held_bits() & ~get_bits(before_);
	// One that the process catches does not end it: its handler runs once
	// the hold is over, and the wait goes on meanwhile.
	for (int sig = 1; waiting; sig++, waiting >>= 1) {
		struct sigaction sa;
		if ((waiting & 1) && sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_DFL)
			return true;
	}
	return false;
}
