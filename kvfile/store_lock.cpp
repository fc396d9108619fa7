// store_lock.cpp - the hold protocol (hold_protocol.h), step by step, over the
// run's semaphore and holder record.  The model in tests/model/hold_model.cpp
// follows these steps: a change here is a change there.
#include "store_lock.h"

#include "deadline.h"
#include "hold_protocol.h"
#include "holder_record.h"
#include "store_semaphore.h"
#include "signal_hold.h"

#include <cerrno>
#include <cstdio>

static_assert(sizeof(time_t) == 8, "the lock deadline must survive 2038");

namespace {

using hold_protocol::action;
using hold_protocol::found;
using stage = HolderRecord::stage;

// The deadline and the message that names it.
constexpr long deadline_ms = 2000;
constexpr const char timed_out_line[] = "sem_lock() 2s timed out\n";
static_assert(timed_out_line[11] == '0' + deadline_ms / 1000, "the message names the deadline");

void report_wait_failure(int err)
{
	if (err == ETIMEDOUT) {
		fputs(timed_out_line, stderr);
	} else {
		errno = err;
		perror("sem_lock");
	}
}

// The run's store lock: its semaphore, its record, and while it holds the
// store (or waits for it) the signal hold.
class StoreLock {
public:
	bool open() { return sem_.is_open() || sem_.open(); }
	void close()
	{
		sem_.close();
		record_.close();
	}
	bool take();
	void give_back();

private:
	bool take_semaphore(const Deadline &deadline);
	int take_by_table(found f, const Deadline &deadline);
	bool give_back_semaphore();
	void end_hold();

	StoreSemaphore sem_;
	HolderRecord record_;
	SignalHold signals_;
};

constinit StoreLock store_lock;

// Step 4: what the table says for the record and the count.
int StoreLock::take_by_table(found f, const Deadline &deadline)
{
	const auto count = sem_.value() == 0 ? hold_protocol::count::zero : hold_protocol::count::above_zero;
	switch (hold_protocol::decide(f, count)) {
	case action::take_over_now:
		return 0;
	case action::wait:
		return sem_.wait_until(deadline, signals_);
	case action::wait_then_take_over:
		break;
	}
	// A dead run's hold is taken over only after the whole wait it may
	// still have been owed; a run bounded to less gives up.
	int err = sem_.wait_until(deadline, signals_);
	if (err == ETIMEDOUT && !deadline.cut_short() && (sem_.value() == 0 || sem_.try_take()))
		return 0;
	return err;
}

// Steps 3 to 6, under the hold lock, after the record was read.  true with
// the semaphore taken and the record saying waiting; false after reporting,
// with the record as it was found: what a dead run left there must outlive a
// run that took nothing.
bool StoreLock::take_semaphore(const Deadline &deadline)
{
	for (;;) {
		// What the record says is about the semaphore the name leads to now:
		// a run that died holding that one must not be written over by a run
		// that opened another before it.  Whatever this run took of the old
		// one is given back by now; the device's other programs use the new.
		if (!sem_.still_named()) {
			fputs("sem_lock: sem_kvfile replaced; taking it anew\n", stderr);
			if (!sem_.open()) {
				record_.put_back();
				return false;
			}
		}
		const found f = record_.says(sem_.id());
		if (!record_.write(stage::waiting, sem_.id()))
			return false;
		if (int err = take_by_table(f, deadline)) {
			record_.put_back();
			report_wait_failure(err);
			return false;
		}
		sem_.drain();
		// Removed or made anew during the wait: give it back, take the new one.
		if (sem_.still_named())
			return true;
		if (!give_back_semaphore())
			return false;
	}
}

bool StoreLock::take()
{
	if (!sem_.is_open()) {
		report_wait_failure(EBADF);
		return false;
	}
	const Deadline deadline = Deadline::in_ms(deadline_ms);
	if (!record_.open(sem_.id()))
		return false;
	if (int err = record_.lock(deadline)) {
		report_wait_failure(err);
		return false;
	}
	record_.read();
	signals_.hold();
	if (!take_semaphore(deadline)) {
		end_hold();
		return false;
	}
	if (!record_.write(stage::holding, sem_.id())) {
		give_back_semaphore();
		end_hold();
		return false;
	}
	return true;
}

// Step 8: the record says releasing from before the post until after it.  A
// post without "releasing" there could leave "holding" for a semaphore that
// someone else holds next, and the run after would take it over beside them:
// when the record cannot be written, the hold stays recorded as it is, for
// the next run to take over, and nothing is posted.
bool StoreLock::give_back_semaphore()
{
	if (!record_.write(stage::releasing, sem_.id()))
		return false;
	sem_.give_back();
	record_.write(stage::nobody, 0);
	return true;
}

// Step 9.
void StoreLock::end_hold()
{
	record_.unlock();
	signals_.release();
}

void StoreLock::give_back()
{
	give_back_semaphore();
	end_hold();
}

int store_depth;

} // namespace

int semaphore_init()
{
	return store_lock.open() ? 1 : 0;
}

int semaphore_lock()
{
	return store_lock.take() ? 1 : 0;
}

void semaphore_unlock()
{
	store_lock.give_back();
}

void semaphore_close()
{
	store_lock.close();
}

StoreHold::StoreHold()
{
	held_ = store_depth > 0 || semaphore_lock() == 1;
	if (held_)
		store_depth++;
}

void StoreHold::release()
{
	if (!held_)
		return;
	held_ = false;
	if (--store_depth == 0)
		semaphore_unlock();
}

bool StoreHold::active()
{
	return store_depth > 0;
}
