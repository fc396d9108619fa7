// hold_model.cpp - an exhaustive model of the store lock's protocol: every
// interleaving of kvfile runs, one foreign user of the semaphore and an admin
// who removes the name and creates the semaphore anew, with a kill at every
// step of a run and failed record writes.
//
// It mirrors kvfile/hold_protocol.h (its table, used here as it is, and its
// numbered steps) and kvfile/store_lock.cpp step by step: a change to either
// is a change to this model.  Protocol{} is the protocol as store_lock.cpp
// builds it; the switches of Protocol change one step each, and the Faults
// rows show that the checker finds each such change that matters.  Two of
// them are steps that a first reading of the protocol left out, and that
// this checker found missing:
// - before step 3, a run whose semaphore is no longer the one the name leads
//   to moves to that one (nothing is taken yet).  Otherwise its step 3
//   overwrites the record of a run that died on the new semaphore, and that
//   semaphore stays taken for good.
// - a release whose "releasing" fails to be written posts nothing and ends
//   (the next run takes the hold over).  Otherwise a kill after the post
//   leaves "holding" for a semaphore that is free, and the next run takes it
//   over at once beside whoever took it.
// A run that takes nothing (its wait timed out, or a signal ended it) puts
// back the record it found.
//
// What is modelled:
// - semaphore objects 0, 1, 2: the name leads to one at a time; each
//   re-creation makes the next one, count 1.  A run keeps the object it
//   opened until it moves.
// - the record (stage, semaphore); the pid is never compared, so it is left
//   out.  "unreadable" is what only a foreign writer leaves.
// - the hold lock: which run holds it; a kill gives it back.
// - the foreign user: waits on the object the name leads to (and may give
//   up), holds it short or long, posts it; when idle it may also post without
//   a take or write the record.
// - time: a blocked wait (semaphore or hold lock) may time out at any moment,
//   except a semaphore wait while the foreign user is in a short hold on that
//   object: a short hold always ends before any deadline.  A signal may end
//   a run's wait on the semaphore at any moment.  A time out reads
//   the count in the same step, as that deadline's moment (the Limits row
//   count_read_after_the_time_out shows the code's two calls).
//
// Properties:
// - P1: no two runs inside the store at once.
// - P2: no run inside the store while the foreign user is in a short hold on
//   the same object X, unless earlier in the trace
//     (a) the foreign user posted X without a take, or
//     (b) the foreign user wrote the record, or
//     (c) a run's semaphore wait on object X timed out while the foreign user
//         held X long and the record the run had read said waiting or
//         releasing for X: a run that died (or failed to write "nobody")
//         behind that long hold, which the next run cannot tell from one
//         that died holding X.  From then on both hold X, and the foreign
//         user's post lets it in again beside the run.
//   Each of the three is needed: without it the protocol fails P2 (the
//   ExcusesOfP2 rows).
// - P3: from every state where no run is live and the foreign user is idle, a
//   fresh run alone (no kill, no failed write) reaches the store, waiting out
//   at most one deadline.
// - P4: after that run, the current object's count is 1 and the record says
//   nobody.
#include "hold_protocol.h"

#include <gtest/gtest.h>

#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace hp = hold_protocol;

constexpr int max_runs = 3;
constexpr int max_sems = 3;
constexpr int max_count = 7;  // three bits of the packed state

enum class Stage : uint8_t { nobody, waiting, holding, releasing, unreadable };

struct Record {
	Stage stage = Stage::nobody;
	uint8_t sem = 0;  // 0 for nobody and unreadable, so that equal records pack alike
};

// Where a run is: the step it takes next.  sw_* is the release of step 6, which
// goes back to step 3; rel_* the release of step 8 (and of a failed step 7).
enum Pc : uint8_t {
	start,           // opens the object the name leads to
	lock,            // 1 and 2: hold lock, then the record
	first_name,      // (name_checked_after_read) where the name leads now
	write_waiting,   // 3
	decide,          // 4: reads the count, picks the action
	wait,            // hp::action::wait
	wait_tt,         // hp::action::wait_then_take_over
	tt_check,        // timed out: still 0?
	retry,           // it was not: one more try
	nobody_timeout,  // the wait failed: the record as found, then the hold lock
	drain,           // 5
	check_name,      // 6
	write_holding,   // 7
	in_store,
	rel_releasing, rel_read, rel_post, rel_nobody,  // 8 and 9
	sw_releasing, sw_read, sw_post, sw_nobody,
	end,  // done, timed out or killed: the run holds nothing any more
};

struct Run {
	Pc pc = start;
	uint8_t sem = 0;
	Record read;  // what step 2 found
};

enum class Foreign : uint8_t { idle, waiting, short_hold, long_hold };

struct State {
	std::array<uint8_t, max_sems> count{1, 0, 0};
	uint8_t cur = 0;
	Record rec;
	uint8_t locker = 0;  // 0: free, else run + 1
	Foreign foreign = Foreign::idle;
	uint8_t fsem = 0;
	// What is left of each bounded misbehaviour.
	uint8_t longs = 0, wrong_posts = 0, forgeries = 0, failures = 0;
	// The objects, one bit each, on which (a) and (c) of P2 have happened.
	uint8_t wrong_posted = 0, long_behind_dead = 0;
	std::array<Run, max_runs> runs{};
};

// ---- packing: a state as 128 bits, so that the visited set holds two words --

struct Key {
	uint64_t lo = 0, hi = 0;
	bool operator==(const Key &) const = default;
};

class Packer {
public:
	void put(unsigned v, int bits)
	{
		if (at_ < 64 && at_ + bits > 64)
			at_ = 64;  // a field never straddles the two words
		(at_ < 64 ? key_.lo : key_.hi) |= uint64_t{v} << (at_ % 64);
		at_ += bits;
	}
	Key key() const { return key_; }

private:
	Key key_;
	int at_ = 0;
};

class Unpacker {
public:
	explicit Unpacker(Key k) : key_(k) {}
	unsigned get(int bits)
	{
		if (at_ < 64 && at_ + bits > 64)
			at_ = 64;
		const uint64_t w = at_ < 64 ? key_.lo : key_.hi;
		const auto v = static_cast<unsigned>((w >> (at_ % 64)) & ((uint64_t{1} << bits) - 1));
		at_ += bits;
		return v;
	}

private:
	Key key_;
	int at_ = 0;
};

void put_record(Packer &p, Record r)
{
	p.put(static_cast<unsigned>(r.stage), 3);
	p.put(r.sem, 2);
}

Record get_record(Unpacker &u)
{
	Record r;
	r.stage = static_cast<Stage>(u.get(3));
	r.sem = static_cast<uint8_t>(u.get(2));
	return r;
}

Key pack(const State &s)
{
	Packer p;
	for (uint8_t c : s.count)
		p.put(c, 3);
	p.put(s.cur, 2);
	put_record(p, s.rec);
	p.put(s.locker, 2);
	p.put(static_cast<unsigned>(s.foreign), 2);
	p.put(s.fsem, 2);
	for (uint8_t b : {s.longs, s.wrong_posts, s.forgeries, s.failures})
		p.put(b, 2);
	p.put(s.wrong_posted, max_sems);
	p.put(s.long_behind_dead, max_sems);
	for (const Run &r : s.runs) {
		p.put(r.pc, 5);
		p.put(r.sem, 2);
		put_record(p, r.read);
	}
	return p.key();
}

State unpack(Key k)
{
	Unpacker u(k);
	State s;
	for (uint8_t &c : s.count)
		c = static_cast<uint8_t>(u.get(3));
	s.cur = static_cast<uint8_t>(u.get(2));
	s.rec = get_record(u);
	s.locker = static_cast<uint8_t>(u.get(2));
	s.foreign = static_cast<Foreign>(u.get(2));
	s.fsem = static_cast<uint8_t>(u.get(2));
	for (uint8_t *b : {&s.longs, &s.wrong_posts, &s.forgeries, &s.failures})
		*b = static_cast<uint8_t>(u.get(2));
	s.wrong_posted = static_cast<uint8_t>(u.get(max_sems));
	s.long_behind_dead = static_cast<uint8_t>(u.get(max_sems));
	for (Run &r : s.runs) {
		r.pc = static_cast<Pc>(u.get(5));
		r.sem = static_cast<uint8_t>(u.get(2));
		r.read = get_record(u);
	}
	return s;
}

// Open addressing over the packed states; the value is the state's number.
class VisitedSet {
public:
	VisitedSet() : keys_(1 << 16), index_(keys_.size(), empty) {}
	// The number of k, inserting it as next when it is new.
	uint32_t insert(Key k, uint32_t next)
	{
		if (2 * (size_ + 1) > keys_.size())
			grow();
		size_t i = slot(k);
		if (index_[i] == empty) {
			keys_[i] = k;
			index_[i] = next;
			size_++;
		}
		return index_[i];
	}

private:
	static constexpr uint32_t empty = UINT32_MAX;
	size_t slot(Key k) const
	{
		uint64_t h = (k.lo ^ (k.hi * 0x9E3779B97F4A7C15u)) * 0xBF58476D1CE4E5B9u;
		size_t mask = keys_.size() - 1;
		size_t i = static_cast<size_t>(h ^ (h >> 31)) & mask;
		while (index_[i] != empty && !(keys_[i] == k))
			i = (i + 1) & mask;
		return i;
	}
	void grow()
	{
		std::vector<Key> keys(keys_.size() * 2);
		std::vector<uint32_t> index(keys.size(), empty);
		keys.swap(keys_);
		index.swap(index_);
		for (size_t i = 0; i < keys.size(); i++)
			if (index[i] != empty) {
				size_t j = slot(keys[i]);
				keys_[j] = keys[i];
				index_[j] = index[i];
			}
	}
	std::vector<Key> keys_;
	std::vector<uint32_t> index_;
	size_t size_ = 0;
};

// ---- the protocol's switches and the bounds of a check ----------------------

using Table = std::array<std::array<hp::action, 2>, 3>;

constexpr Table protocol_table()
{
	Table t{};
	for (int f = 0; f < 3; f++)
		for (int c = 0; c < 2; c++)
			t[f][c] = hp::table[f][c];
	return t;
}

// All defaults: the protocol as store_lock.cpp builds it.
struct Protocol {
	Table table = protocol_table();
	bool post_always = false;          // release ignores hp::post_on_release
	bool stage_only = false;           // the record names no semaphore
	bool no_drain = false;             // step 5 left out
	bool reopen_for_release = false;   // step 8 posts what the name leads to then
	bool ignore_failed_write = false;  // steps 3 and 7 go on after a failed write
	bool keep_first_found = false;     // step 6 keeps what step 2 found for the old object
	bool name_checked_after_read = true;   // step 6's move also between steps 2 and 3
	bool count_read_apart = false;     // the count after a time out is read in a step of its own
	bool no_post_without_releasing = true;  // a release whose "releasing" is not written ends there
	bool put_back = true;              // a run that took nothing puts back what it found (else: nobody)
};

struct Bounds {
	int runs = 2;
	int recreations = 1;
	int failures = 1;     // failed record writes
	int longs = 1;        // foreign holds past every deadline
	int wrong_posts = 0;  // foreign posts without a take
	int forgeries = 0;    // foreign record writes
	// A forged record may also read as nobody for the current object (nobody,
	// or an older object's); otherwise it claims the current one.
	bool forge_nobody = false;
};

// The P2 excuses that a check accepts (all of them but in the ExcusesOfP2 rows).
struct Excuses {
	bool wrong_post = true, forged = true, long_behind_dead = true;
};

// ---- moves, for the counter-example traces ----------------------------------

enum class Did : uint8_t {
	open, lock, lock_timeout, wrote, write_failed, decided, took, timed_out,
	took_over, still_above, retry_failed, drained, name_same, name_moved, signalled,
	drain_done, left_store, read_count, posted, switched, killed,
	f_waits, f_takes_short, f_takes_long, f_gives_up, f_posts, f_wrong_post, f_writes,
	recreated,
};
static_assert(static_cast<int>(Did::recreated) < 32, "Result::seen has a bit for each");

struct Move {
	uint8_t actor;  // a run, or one of the two below
	Did did;
	uint8_t arg;
};
constexpr uint8_t foreign_actor = 10, admin_actor = 11;

const char *stage_name(Stage s)
{
	static constexpr const char *names[] = {"nobody", "waiting", "holding", "releasing", "unreadable"};
	return names[static_cast<int>(s)];
}

std::string record_text(Record r)
{
	if (r.stage == Stage::nobody || r.stage == Stage::unreadable)
		return stage_name(r.stage);
	return std::string(stage_name(r.stage)) + "@" + std::to_string(r.sem);
}

// Records are passed in a move's arg as stage * 4 + sem.
uint8_t record_arg(Record r) { return static_cast<uint8_t>(static_cast<int>(r.stage) * 4 + r.sem); }
Record arg_record(uint8_t a) { return {static_cast<Stage>(a / 4), static_cast<uint8_t>(a % 4)}; }

std::string move_text(Move m)
{
	static constexpr const char *actions[] = {"wait", "take over now", "wait then take over"};
	std::string who = m.actor == foreign_actor ? "foreign" : m.actor == admin_actor ? "admin" : "run " + std::to_string(m.actor);
	std::string n = std::to_string(m.arg);
	switch (m.did) {
	case Did::open: return who + " opens sem " + n;
	case Did::lock: return who + " takes the hold lock, reads " + record_text(arg_record(m.arg));
	case Did::lock_timeout: return who + " times out on the hold lock";
	case Did::wrote: return who + " writes " + record_text(arg_record(m.arg));
	case Did::write_failed: return who + " fails to write " + record_text(arg_record(m.arg));
	case Did::decided: return who + " decides: " + actions[m.arg];
	case Did::took: return who + " takes sem " + n;
	case Did::timed_out: return who + " times out on sem " + n;
	case Did::took_over: return who + " takes sem " + n + " over at the deadline (count 0)";
	case Did::still_above: return who + " times out, sees sem " + n + " above 0";
	case Did::retry_failed: return who + " fails its last try on sem " + n;
	case Did::drained: return who + " drains one from sem " + n;
	case Did::drain_done: return who + " finds sem " + n + " at 0";
	case Did::name_same: return who + " finds the name still at sem " + n;
	case Did::name_moved: return who + " finds the name moved to sem " + n;
	case Did::left_store: return who + " leaves the store";
	case Did::read_count: return who + " reads count " + n;
	case Did::posted: return who + " posts sem " + n;
	case Did::switched: return who + " switches to sem " + n;
	case Did::killed: return who + " is killed";
	case Did::signalled: return who + " ends its wait on a signal";
	case Did::f_waits: return who + " waits on sem " + n;
	case Did::f_takes_short: return who + " takes sem " + n + " (short hold)";
	case Did::f_takes_long: return who + " takes sem " + n + " (LONG hold)";
	case Did::f_gives_up: return who + " gives up waiting";
	case Did::f_posts: return who + " posts sem " + n;
	case Did::f_wrong_post: return who + " posts sem " + n + " without a take";
	case Did::f_writes: return who + " writes the record: " + record_text(arg_record(m.arg));
	case Did::recreated: return who + " removes the name, creates sem " + n;
	}
	return who;
}

std::string state_text(const State &s, int runs)
{
	// Appended piece by piece: g++ 12 at -O3 warns, wrongly, of overlapping
	// copies in "literal" + std::string.
	std::string t = "counts";
	for (int i = 0; i <= s.cur; i++)
		t.append(" ").append(std::to_string(s.count[i]));
	t.append(", name->").append(std::to_string(s.cur)).append(", record ").append(record_text(s.rec));
	static constexpr const char *fnames[] = {"idle", "waiting", "short", "LONG"};
	t.append(", foreign ").append(fnames[static_cast<int>(s.foreign)]);
	if (s.foreign != Foreign::idle)
		t.append("@").append(std::to_string(s.fsem));
	for (int r = 0; r < runs; r++)
		if (s.runs[r].pc == in_store)
			t.append(", run ").append(std::to_string(r)).append(" IN STORE@").append(std::to_string(s.runs[r].sem));
	return t;
}

// ---- the model --------------------------------------------------------------

struct Violation {
	std::string property;
	std::string trace;
};

struct Result {
	size_t states = 0;
	size_t quiescent = 0;
	std::bitset<32> seen;  // by Did: the moves taken somewhere
	std::optional<Violation> violation;
};

class Model {
public:
	Model(Protocol p, Bounds b, Excuses e = {}) : proto_(p), bounds_(b), excuses_(e) {}
	Result check();

private:
	using Out = std::vector<std::pair<State, Move>>;

	// The fresh run of P3 and P4 moves alone: no kill, no failed write, and a
	// wait times out only when nothing can post.
	void run_steps(const State &s, int r, bool solo, Out &out) const;
	void foreign_steps(const State &s, Out &out) const;
	void admin_steps(const State &s, Out &out) const;
	void successors(const State &s, Out &out) const;

	hp::found classify(Record read, uint8_t sem) const;
	Pc after_taking() const { return proto_.no_drain ? check_name : drain; }
	bool may_time_out(const State &s, uint8_t sem, bool solo) const;
	size_t write(const State &s, int r, Record rec, Pc ok, Pc failed, bool solo, Out &out) const;
	void time_out(const State &s, int r, Pc next, Did did, Out &out) const;

	std::optional<std::string> exclusion_broken(const State &s) const;
	std::optional<Violation> fresh_run_fails(const State &s, std::vector<Move> &moves) const;
	std::string trace(uint32_t last, const std::vector<Move> &tail) const;

	Protocol proto_;
	Bounds bounds_;
	Excuses excuses_;
	std::vector<Key> states_;
	std::vector<uint32_t> parent_;
	std::vector<Move> move_;
};

hp::found Model::classify(Record read, uint8_t sem) const
{
	const bool own = proto_.stage_only || read.sem == sem;
	switch (read.stage) {
	case Stage::nobody: return hp::found::nobody;
	case Stage::holding: return own ? hp::found::held : hp::found::nobody;
	case Stage::waiting:
	case Stage::releasing: return own ? hp::found::maybe : hp::found::nobody;
	case Stage::unreadable: return hp::found::maybe;
	}
	return hp::found::nobody;
}

bool Model::may_time_out(const State &s, uint8_t sem, bool solo) const
{
	if (solo)
		return s.count[sem] == 0;
	return !(s.foreign == Foreign::short_hold && s.fsem == sem);
}

// A record write, and when one may still fail, its failure (the record
// stays).  The index of the first of the one or two moves.
size_t Model::write(const State &s, int r, Record rec, Pc ok, Pc failed, bool solo, Out &out) const
{
	const size_t first = out.size();
	State n = s;
	n.rec = rec;
	n.runs[r].pc = ok;
	out.push_back({n, {static_cast<uint8_t>(r), Did::wrote, record_arg(rec)}});
	if (solo || s.failures == 0)
		return first;
	n = s;
	n.failures--;
	n.runs[r].pc = failed;
	out.push_back({n, {static_cast<uint8_t>(r), Did::write_failed, record_arg(rec)}});
	return first;
}

void Model::time_out(const State &s, int r, Pc next, Did did, Out &out) const
{
	State n = s;
	const Run &run = s.runs[r];
	if (s.foreign == Foreign::long_hold && s.fsem == run.sem && classify(run.read, run.sem) == hp::found::maybe)
		n.long_behind_dead |= static_cast<uint8_t>(1 << run.sem);
	n.runs[r].pc = next;
	out.push_back({n, {static_cast<uint8_t>(r), did, run.sem}});
}

void Model::run_steps(const State &s, int r, bool solo, Out &out) const
{
	const Run &run = s.runs[r];
	const uint8_t sem = run.sem;
	const uint8_t me = static_cast<uint8_t>(r);
	const bool mine = s.locker == r + 1;
	if (run.pc == end)
		return;
	auto go = [&](Pc pc, Did did, uint8_t arg, auto &&change) {
		State n = s;
		n.runs[r].pc = pc;
		change(n);
		out.push_back({n, {me, did, arg}});
	};
	auto same = [](State &) {};
	// The run's end: the hold lock goes back if it had it (a kill's too).
	auto stop = [&](State &n) {
		if (mine)
			n.locker = 0;
		n.runs[r] = Run{end, 0, {}};
	};
	auto stop_all = [&](size_t first) {
		for (size_t i = first; i < out.size(); i++)
			stop(out[i].first);
	};
	if (run.pc == start) {
		go(lock, Did::open, s.cur, [&](State &n) { n.runs[r].sem = s.cur; });
		return;
	}
	if (!solo)
		go(end, Did::killed, 0, stop);
	const uint8_t count = s.count[sem];
	switch (run.pc) {
	case lock:
		if (s.locker == 0)
			go(proto_.name_checked_after_read ? first_name : write_waiting, Did::lock, record_arg(s.rec), [&](State &n) {
				n.locker = static_cast<uint8_t>(r + 1);
				n.runs[r].read = s.rec;
			});
		else
			go(end, Did::lock_timeout, 0, stop);
		break;
	case first_name:
		if (s.cur == sem)
			go(write_waiting, Did::name_same, sem, same);
		else
			go(write_waiting, Did::switched, s.cur, [&](State &n) { n.runs[r].sem = s.cur; });
		break;
	case write_waiting: {
		const size_t first = write(s, r, {Stage::waiting, sem}, decide, proto_.ignore_failed_write ? decide : end, solo, out);
		if (!proto_.ignore_failed_write && out.size() > first + 1)
			stop(out.back().first);
		break;
	}
	case decide: {
		const auto c = count > 0 ? hp::count::above_zero : hp::count::zero;
		const hp::action a = proto_.table[static_cast<int>(classify(run.read, sem))][static_cast<int>(c)];
		const Pc next = a == hp::action::take_over_now ? after_taking() : a == hp::action::wait ? wait : wait_tt;
		go(next, Did::decided, static_cast<uint8_t>(a), same);
		break;
	}
	case wait:
	case wait_tt:
		if (count > 0)
			go(after_taking(), Did::took, sem, [&](State &n) { n.count[sem]--; });
		if (!solo)
			go(nobody_timeout, Did::signalled, sem, same);
		if (!may_time_out(s, sem, solo))
			break;
		if (run.pc == wait)
			time_out(s, r, nobody_timeout, Did::timed_out, out);
		else if (proto_.count_read_apart)
			time_out(s, r, tt_check, Did::timed_out, out);
		else if (count == 0)
			time_out(s, r, after_taking(), Did::took_over, out);
		else
			time_out(s, r, retry, Did::still_above, out);
		break;
	case tt_check:
		if (count == 0)
			go(after_taking(), Did::took_over, sem, same);
		else
			go(retry, Did::still_above, sem, same);
		break;
	case retry:
		if (count > 0)
			go(after_taking(), Did::took, sem, [&](State &n) { n.count[sem]--; });
		else
			go(nobody_timeout, Did::retry_failed, sem, same);
		break;
	case nobody_timeout:
		stop_all(write(s, r, proto_.put_back ? run.read : Record{}, end, end, solo, out));
		break;
	case drain:
		if (count > 0)
			go(drain, Did::drained, sem, [&](State &n) { n.count[sem]--; });
		else
			go(check_name, Did::drain_done, sem, same);
		break;
	case check_name:
		if (s.cur == sem)
			go(write_holding, Did::name_same, sem, same);
		else
			go(sw_releasing, Did::name_moved, s.cur, same);
		break;
	case write_holding:
		write(s, r, {Stage::holding, sem}, in_store, proto_.ignore_failed_write ? in_store : rel_releasing, solo, out);
		break;
	case in_store:
		go(rel_releasing, Did::left_store, 0, same);
		break;
	case rel_releasing:
	case sw_releasing: {
		const size_t first = write(s, r, {Stage::releasing, sem}, Pc(run.pc + 1), Pc(run.pc + 1), solo, out);
		// The record still says what it said: a post could make it false.
		if (proto_.no_post_without_releasing && out.size() > first + 1)
			stop(out.back().first);
		break;
	}
	case rel_read:
	case sw_read: {
		const uint8_t target = proto_.reopen_for_release ? s.cur : sem;
		const bool post = proto_.post_always || hp::post_on_release(s.count[target]);
		go(Pc(run.pc + (post ? 1 : 2)), Did::read_count, s.count[target], [&](State &n) { n.runs[r].sem = target; });
		break;
	}
	case rel_post:
	case sw_post:
		go(Pc(run.pc + 1), Did::posted, sem, [&](State &n) { n.count[sem]++; });
		break;
	case rel_nobody:
		stop_all(write(s, r, {}, end, end, solo, out));
		break;
	case sw_nobody: {
		const size_t first = write(s, r, {}, write_waiting, write_waiting, solo, out);
		for (size_t i = first; i < out.size(); i++) {
			Run &moved = out[i].first.runs[r];
			if (proto_.keep_first_found) {
				// What step 2 found, restated for the new object.
				if (classify(moved.read, sem) == hp::found::nobody)
					moved.read = {};
				else if (moved.read.stage != Stage::unreadable)
					moved.read.sem = s.cur;
			}
			moved.sem = s.cur;
		}
		break;
	}
	case start:
	case end:
		break;
	}
}

void Model::foreign_steps(const State &s, Out &out) const
{
	const uint8_t o = s.fsem;
	auto go = [&](Foreign f, uint8_t sem, Did did, uint8_t arg, auto &&change) {
		State n = s;
		n.foreign = f;
		n.fsem = f == Foreign::idle ? 0 : sem;
		change(n);
		out.push_back({n, {foreign_actor, did, arg}});
	};
	auto same = [](State &) {};
	switch (s.foreign) {
	case Foreign::idle:
		go(Foreign::waiting, s.cur, Did::f_waits, s.cur, same);
		if (s.wrong_posts > 0)
			go(Foreign::idle, 0, Did::f_wrong_post, s.cur, [&](State &n) {
				n.count[s.cur]++;
				n.wrong_posts--;
				n.wrong_posted |= static_cast<uint8_t>(1 << s.cur);
			});
		if (s.forgeries > 0) {
			std::vector<Record> forged = {{Stage::unreadable, 0}};
			for (Stage st : {Stage::waiting, Stage::holding, Stage::releasing})
				for (int sem = bounds_.forge_nobody ? 0 : s.cur; sem <= s.cur; sem++)
					forged.push_back({st, static_cast<uint8_t>(sem)});
			if (bounds_.forge_nobody)
				forged.push_back({});
			for (Record rec : forged)
				go(Foreign::idle, 0, Did::f_writes, record_arg(rec), [&](State &n) {
					n.rec = rec;
					n.forgeries--;
				});
		}
		break;
	case Foreign::waiting:
		if (s.count[o] > 0) {
			go(Foreign::short_hold, o, Did::f_takes_short, o, [&](State &n) { n.count[o]--; });
			if (s.longs > 0)
				go(Foreign::long_hold, o, Did::f_takes_long, o, [&](State &n) {
					n.count[o]--;
					n.longs--;
				});
		}
		go(Foreign::idle, 0, Did::f_gives_up, 0, same);
		break;
	case Foreign::short_hold:
	case Foreign::long_hold:
		go(Foreign::idle, 0, Did::f_posts, o, [&](State &n) { n.count[o]++; });
		break;
	}
}

void Model::admin_steps(const State &s, Out &out) const
{
	if (s.cur >= bounds_.recreations)
		return;
	State n = s;
	n.cur++;
	n.count[n.cur] = 1;
	out.push_back({n, {admin_actor, Did::recreated, n.cur}});
}

void Model::successors(const State &s, Out &out) const
{
	out.clear();
	for (int r = 0; r < bounds_.runs; r++)
		run_steps(s, r, false, out);
	foreign_steps(s, out);
	admin_steps(s, out);
}

// P1 and P2 in one state; the property's name when one fails.
std::optional<std::string> Model::exclusion_broken(const State &s) const
{
	int inside = 0;
	for (int r = 0; r < bounds_.runs; r++) {
		if (s.runs[r].pc != in_store)
			continue;
		inside++;
		const unsigned sem = 1u << s.runs[r].sem;
		const bool excused = (excuses_.wrong_post && (s.wrong_posted & sem)) ||
			(excuses_.forged && s.forgeries < bounds_.forgeries) ||
			(excuses_.long_behind_dead && (s.long_behind_dead & sem));
		if (s.foreign == Foreign::short_hold && s.fsem == s.runs[r].sem && !excused)
			return "P2";
	}
	if (inside > 1)
		return "P1";
	return std::nullopt;
}

// P3 and P4 from a state where no run is live and the foreign user is idle.
std::optional<Violation> Model::fresh_run_fails(const State &s, std::vector<Move> &moves) const
{
	State t = s;
	t.runs[0] = Run{};
	bool reached = false;
	Out out;
	moves.clear();
	while (t.runs[0].pc != end) {
		out.clear();
		run_steps(t, 0, true, out);
		if (out.size() != 1 || moves.size() > 64)
			return Violation{"model", "the fresh run has " + std::to_string(out.size()) + " moves"};
		t = out[0].first;
		moves.push_back(out[0].second);
		reached = reached || t.runs[0].pc == in_store;
	}
	if (!reached)
		return Violation{"P3", ""};
	if (t.count[t.cur] != 1 || t.rec.stage != Stage::nobody)
		return Violation{"P4", "  ends with " + state_text(t, 1) + "\n"};
	return std::nullopt;
}

std::string Model::trace(uint32_t last, const std::vector<Move> &tail) const
{
	std::vector<uint32_t> path;
	for (uint32_t i = last; i != 0; i = parent_[i])
		path.push_back(i);
	std::string t;
	for (auto it = path.rbegin(); it != path.rend(); ++it)
		t += "  " + move_text(move_[*it]) + "   [" + state_text(unpack(states_[*it]), bounds_.runs) + "]\n";
	if (!tail.empty()) {
		t += "  -- then a fresh run alone:\n";
		for (Move m : tail)
			t += "  " + move_text(m) + "\n";
	}
	return t;
}

// Breadth first, so that a counter-example is a shortest one.
Result Model::check()
{
	State init;
	init.longs = static_cast<uint8_t>(bounds_.longs);
	init.wrong_posts = static_cast<uint8_t>(bounds_.wrong_posts);
	init.forgeries = static_cast<uint8_t>(bounds_.forgeries);
	init.failures = static_cast<uint8_t>(bounds_.failures);
	VisitedSet seen;
	states_ = {pack(init)};
	parent_ = {0};
	move_ = {Move{}};
	seen.insert(states_[0], 0);
	Result res;
	Out out;
	std::vector<Move> tail;
	for (uint32_t i = 0; i < states_.size() && !res.violation; i++) {
		const State s = unpack(states_[i]);
		bool quiescent = s.foreign == Foreign::idle;
		for (int r = 0; r < bounds_.runs; r++)
			quiescent = quiescent && (s.runs[r].pc == start || s.runs[r].pc == end);
		if (quiescent) {
			res.quiescent++;
			if (auto v = fresh_run_fails(s, tail)) {
				v->trace = trace(i, tail) + v->trace;
				res.violation = v;
				break;
			}
		}
		successors(s, out);
		for (const auto &[n, m] : out) {
			res.seen.set(static_cast<size_t>(m.did));
			const auto next = static_cast<uint32_t>(states_.size());
			const Key k = pack(n);
			if (seen.insert(k, next) != next)
				continue;
			states_.push_back(k);
			parent_.push_back(i);
			move_.push_back(m);
			bool overflow = false;
			for (uint8_t c : n.count)
				overflow = overflow || c > max_count;
			if (auto p = overflow ? std::optional<std::string>("count bound") : exclusion_broken(n)) {
				res.violation = Violation{*p, trace(next, {})};
				break;
			}
		}
	}
	res.states = states_.size();
	return res;
}

// Runs one check and prints its size, time and counter-example.
Result run_check(const std::string &name, Protocol p, Bounds b, Excuses e = {})
{
	const auto t0 = std::chrono::steady_clock::now();
	Result r = Model(p, b, e).check();
	const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
	std::printf("[model] %s: %zu states (%zu quiescent), %.2f s%s\n", name.c_str(), r.states, r.quiescent, dt.count(),
		r.violation ? (", " + r.violation->property + " fails:").c_str() : "");
	if (r.violation)
		std::printf("%s", r.violation->trace.c_str());
	return r;
}

} // namespace

// ---- the checks -------------------------------------------------------------

namespace {

using hp::action;
using hp::count;
using hp::found;

template <class F> Protocol changed(F change)
{
	Protocol p;
	change(p);
	return p;
}

Protocol changed_cell(found f, count c, action a)
{
	return changed([&](Protocol &p) { p.table[static_cast<int>(f)][static_cast<int>(c)] = a; });
}

// The moves that a check within bounds b must have taken somewhere, lest a
// property hold only because the model never got there.
std::vector<Did> moves_due(const Bounds &b)
{
	std::vector<Did> due = {Did::killed, Did::timed_out, Did::took_over, Did::still_above, Did::lock_timeout, Did::signalled, Did::f_takes_short};
	if (b.recreations > 0)
		due.insert(due.end(), {Did::recreated, Did::name_moved, Did::switched});
	if (b.failures > 0)
		due.push_back(Did::write_failed);
	if (b.longs > 0)
		due.push_back(Did::f_takes_long);
	if (b.wrong_posts > 0)
		due.push_back(Did::f_wrong_post);
	if (b.forgeries > 0)
		due.push_back(Did::f_writes);
	return due;
}

struct Config {
	const char *id;
	Bounds bounds;
};

void PrintTo(const Config &c, std::ostream *os) { *os << c.id; }

// A bound of 2 on a misbehaviour lets it happen again after the protocol
// repaired the first.
const Config configs[] = {
	{"two_recreations_two_failed_writes_two_long_holds", {.runs = 2, .recreations = 2, .failures = 2, .longs = 2}},
	{"two_wrong_posts", {.runs = 2, .recreations = 1, .failures = 1, .longs = 1, .wrong_posts = 2}},
	{"a_forged_record", {.runs = 2, .recreations = 1, .failures = 1, .longs = 1, .forgeries = 1}},
	{"three_runs", {.runs = 3, .recreations = 1, .failures = 1, .longs = 1}},
};

class HoldModel : public testing::TestWithParam<Config> {};

TEST_P(HoldModel, KeepsEveryProperty)
{
	const Config &c = GetParam();
	const Result r = run_check(c.id, Protocol{}, c.bounds);
	EXPECT_FALSE(r.violation.has_value()) << r.violation->property;
	EXPECT_GT(r.quiescent, 0u);
	for (Did d : moves_due(c.bounds))
		EXPECT_TRUE(r.seen[static_cast<size_t>(d)]) << "never: " << move_text({0, d, 0});
}

INSTANTIATE_TEST_SUITE_P(Bounds, HoldModel, testing::ValuesIn(configs),
	[](const testing::TestParamInfo<Config> &i) { return std::string(i.param.id); });

// A change to the protocol or to what a check accepts, and the property that
// the checker must find broken (nullptr: none).
struct Variant {
	const char *id;
	Protocol protocol;
	Bounds bounds;
	const char *property;
	Excuses excuses = {};
};

void PrintTo(const Variant &v, std::ostream *os) { *os << v.id; }

class HoldVariant : public testing::TestWithParam<Variant> {};

TEST_P(HoldVariant, GivesItsVerdict)
{
	const Variant &v = GetParam();
	const Result r = run_check(v.id, v.protocol, v.bounds, v.excuses);
	if (!v.property) {
		EXPECT_FALSE(r.violation.has_value()) << r.violation->property;
		return;
	}
	ASSERT_TRUE(r.violation.has_value());
	EXPECT_EQ(r.violation->property, v.property);
	EXPECT_FALSE(r.violation->trace.empty());
}

std::string variant_name(const testing::TestParamInfo<Variant> &i) { return i.param.id; }

const Bounds one_each{.runs = 2, .recreations = 1, .failures = 1, .longs = 1};

const Variant faults[] = {
	// A record without the semaphore: one for an older object reads as "held".
	{"record_names_no_semaphore", changed([](Protocol &p) { p.stage_only = true; }), one_each, "P2"},
	// The second wrong post is still there after the next run.
	{"no_drain", changed([](Protocol &p) { p.no_drain = true; }), {.recreations = 0, .failures = 0, .longs = 0, .wrong_posts = 2}, "P4"},
	// Step 6 posts the new object, which a foreign user holds, and waits on it.
	{"release_reopens_the_name", changed([](Protocol &p) { p.reopen_for_release = true; }), one_each, "P2"},
	// A run that holds with "nobody" in the record is killed.
	{"failed_write_ignored", changed([](Protocol &p) { p.ignore_failed_write = true; }), one_each, "P3"},
	// "held" for the old object is taken for the new one beside a foreign hold.
	{"step_6_keeps_what_step_2_found", changed([](Protocol &p) { p.keep_first_found = true; }), one_each, "P2"},
	// Without step 5 only the release rule takes the excess of a takeover away.
	{"release_posts_always_without_drain", changed([](Protocol &p) { p.post_always = p.no_drain = true; }), one_each, "P4"},
	// A run that opened the old object overwrites, at step 3, the record of
	// a run that died on the new one.
	{"name_compared_only_at_step_6", changed([](Protocol &p) { p.name_checked_after_read = false; }), one_each, "P3"},
	// "releasing" fails to be written, the post leaves "holding" behind for a
	// semaphore given back, then a kill.
	{"release_posts_without_releasing", changed([](Protocol &p) { p.no_post_without_releasing = false; }), one_each, "P2"},
	// A wait that a signal ends writes "nobody" over a record that says a dead
	// run may hold the semaphore, which then stays taken for good.
	{"nobody_after_a_failed_wait", changed([](Protocol &p) { p.put_back = false; }), one_each, "P3"},
	{"nobody_zero_take_over_now", changed_cell(found::nobody, count::zero, action::take_over_now), one_each, "P2"},
	{"nobody_zero_wait_then_take_over", changed_cell(found::nobody, count::zero, action::wait_then_take_over), one_each, "P2"},
	{"nobody_above_take_over_now", changed_cell(found::nobody, count::above_zero, action::take_over_now), one_each, "P2"},
	{"nobody_above_wait_then_take_over", changed_cell(found::nobody, count::above_zero, action::wait_then_take_over), one_each, "P2"},
	{"held_zero_wait", changed_cell(found::held, count::zero, action::wait), one_each, "P3"},
	{"maybe_zero_wait", changed_cell(found::maybe, count::zero, action::wait), one_each, "P3"},
	{"maybe_zero_take_over_now", changed_cell(found::maybe, count::zero, action::take_over_now), one_each, "P2"},
	{"maybe_above_take_over_now", changed_cell(found::maybe, count::above_zero, action::take_over_now), one_each, "P2"},
};
INSTANTIATE_TEST_SUITE_P(Faults, HoldVariant, testing::ValuesIn(faults), variant_name);

const Bounds with_wrong_post{.runs = 2, .recreations = 1, .failures = 1, .longs = 1, .wrong_posts = 1};

// Changes that P1 to P4 do not tell from the protocol.
const Variant harmless[] = {
	// Step 5 takes away the excess that such a post leaves.
	{"release_posts_always", changed([](Protocol &p) { p.post_always = true; }), with_wrong_post, nullptr},
	// "held" and a count of 0 wait out a deadline before the takeover that was due.
	{"held_zero_wait_then_take_over", changed_cell(found::held, count::zero, action::wait_then_take_over), with_wrong_post, nullptr},
	// "holding" meets a count above 0 only after a wrong post, and step 5
	// takes it away.
	{"held_above_take_over_now", changed_cell(found::held, count::above_zero, action::take_over_now), with_wrong_post, nullptr},
	{"held_above_wait_then_take_over", changed_cell(found::held, count::above_zero, action::wait_then_take_over), with_wrong_post, nullptr},
	{"maybe_above_wait_then_take_over", changed_cell(found::maybe, count::above_zero, action::wait_then_take_over), with_wrong_post, nullptr},
};
INSTANTIATE_TEST_SUITE_P(Harmless, HoldVariant, testing::ValuesIn(harmless), variant_name);

// Each excuse of P2 taken away in turn: the protocol then fails P2, so none
// of them excuses more than what it must.
const Variant excuses[] = {
	{"without_wrong_post", Protocol{}, {.recreations = 0, .failures = 0, .longs = 0, .wrong_posts = 1}, "P2", {.wrong_post = false}},
	{"without_forged", Protocol{}, {.recreations = 0, .failures = 0, .longs = 0, .forgeries = 1}, "P2", {.forged = false}},
	{"without_long_behind_dead", Protocol{}, {.recreations = 0, .failures = 0, .longs = 1}, "P2", {.long_behind_dead = false}},
};
INSTANTIATE_TEST_SUITE_P(ExcusesOfP2, HoldVariant, testing::ValuesIn(excuses), variant_name);

// What the protocol cannot do, found as the checker must find it.
const Variant limits[] = {
	// A record forged to "nobody" over a run that died holding: nothing is
	// left to tell that the count of 0 is a dead run's.
	{"forged_nobody_over_a_dead_holder", Protocol{}, {.recreations = 0, .failures = 0, .longs = 0, .forgeries = 1, .forge_nobody = true}, "P3"},
	// store_lock.cpp reads the count after the wait returned: a foreign
	// short hold that begins in between is taken over.  The model's own time
	// out reads it in the same step.
	{"count_read_after_the_time_out", changed([](Protocol &p) { p.count_read_apart = true; }), one_each, "P2"},
};
INSTANTIATE_TEST_SUITE_P(Limits, HoldVariant, testing::ValuesIn(limits), variant_name);

} // namespace
