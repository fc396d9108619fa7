// hold_protocol.h - how a run takes the store lock over from a run that died
// holding it: one table, which store_lock.cpp follows and which the model in
// tests/model/hold_model.cpp checks.  A change to the table, to the stages or
// to the order of the steps below is a change to both.
//
// The semaphore "sem_kvfile" is shared with other programs, and the kernel
// never gives it back when its holder dies.  So a run of kvfile takes it only
// under the hold lock (an exclusive flock on the record, /dev/shm/kvfile.holder,
// which the kernel does give back), and writes in the record how far it got,
// naming the semaphore it means (the inode of /dev/shm/sem.sem_kvfile):
//
//   1. take the hold lock (by the deadline: 2 s from the start of the wait)
//   2. read the record: what the last run that held the hold lock left there
//   3. hold signals; if the name leads to another semaphore than the one the
//      run has, open that one (nothing is taken yet); write "waiting" for it
//   4. act on the table below, with what the record says of this semaphore;
//      a wait ends at the deadline, or early when a signal arrives
//   5. bring a count above 0 down to 0 (it can only be a post that no run of
//      kvfile made: the count never stays above 1)
//   6. if the name now leads to another semaphore: give this one back (step 8)
//      and go back to 3
//   7. write "holding"                              ... the store is held ...
//   8. write "releasing"; post only if the count is 0; write "nobody".  When
//      "releasing" cannot be written, post nothing: the record still says
//      what this run holds, and the next run takes it over
//   9. give back the hold lock, then the signals
// A run that takes nothing in 4 (or cannot write "waiting" in 3) puts back
// the record as it found it, so that what a dead run left there still says
// so.
//
// A record other than "nobody" that a run finds in step 2 was left by a run
// that died between steps 3 and 8 (or could not write its "releasing"), since
// every other run that lives to step 9 leaves "nobody" or what it found.  The pid in the record is for a person reading it and is never
// compared.  A record for another semaphore (the name was removed or created
// anew since) says nothing about this one: it counts as nobody.  A record
// that cannot be read as one counts as "maybe": a kvfile run of another
// version, or a program that wrote it, may have held the semaphore.
//
// Why it holds:
// - No two runs of kvfile are in the store together: each holds the hold
//   lock from step 1 to step 9.
// - "held" (a dead run wrote "holding" for this semaphore) and a count of 0:
//   that run's hold is still there and nobody else can have it, so the run
//   takes it over at once.
// - "maybe" (waiting or releasing) and a count of 0: the dead run may have
//   held it, or a foreign program may hold it now.  The run waits out its
//   deadline; if nobody posted by then, it takes the hold over.  A foreign
//   program that holds the semaphore for more than the deadline just after
//   such a kill then has a run of kvfile beside it; that is the one case
//   this protocol cannot tell apart, since a semaphore does not say who holds
//   it (docs/guarantees.md).
// - The release posts only a count of 0, and step 5 takes any excess away,
//   so after a takeover beside a foreign holder the count goes back to 1 once
//   both have given it back, instead of staying at 2.
#pragma once

#include <cstdint>

namespace hold_protocol {

// What the record says about this run's semaphore.
enum class found : uint8_t {
	nobody,  // no run died inside; or the record is for another semaphore
	held,    // a run died holding it ("holding")
	maybe,   // a run died while it may have held it ("waiting", "releasing", unreadable)
};

// What the semaphore's count is when the run looks (step 4).
enum class count : uint8_t { zero, above_zero };

enum class action : uint8_t {
	wait,                 // wait until the deadline; time out then
	take_over_now,        // the dead run's hold is ours, without waiting
	wait_then_take_over,  // wait until the deadline; still 0 then: take it over
};

inline constexpr action table[3][2] = {
	//                     count zero                    count above zero
	/* nobody */ {action::wait, action::wait},
	/* held   */ {action::take_over_now, action::wait},
	/* maybe  */ {action::wait_then_take_over, action::wait},
};

constexpr action decide(found f, count c)
{
	return table[static_cast<int>(f)][static_cast<int>(c)];
}

static_assert(decide(found::nobody, count::zero) == action::wait, "a live hold is never broken");
static_assert(decide(found::held, count::above_zero) == action::wait, "a count above 0 is taken by waiting");

// The release rule (step 8): post only what is not there.
constexpr bool post_on_release(int value)
{
	return value == 0;
}

}  // namespace hold_protocol
