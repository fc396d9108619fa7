// Kills and signals that land inside a commit.
//
// kvfault stops a `set` run right before a chosen call of its commit (or in the
// middle of writing the image); the test then SIGKILLs it, or sends it a signal
// and lets it go on, and looks at what the next runs find.
#include "commit_trace.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>

namespace durable {
namespace {

constexpr double deadline = 2.0;  // the store lock's wait, at most

void seed_settings(const Pairs &pairs)
{
	write_file(net_copy, image(body(pairs)));
}

// ---- SIGKILL at random calls of the commit ------------------------------------

// One change as the test makes it: a set, or a batch of three changes, which
// must land whole or not at all.
struct Change {
	std::vector<std::string> words;
	std::string input;
	Pairs after(Pairs p) const
	{
		if (words[0] == "set") {
			p[words[2]] = words[3];
			return p;
		}
		for (size_t at = 0; at < input.size();) {
			size_t end = input.find('\n', at);
			std::string line = input.substr(at, end - at);
			at = end + 1;
			if (line.rfind("set ", 0) == 0)
				p[line.substr(4, line.find('=') - 4)] = line.substr(line.find('=') + 1);
			else
				p.erase(line.substr(4));
		}
		return p;
	}
};

Change make_change(bool batch, const std::string &key, const std::string &value)
{
	if (!batch)
		return {{"set", "1", key, value}, ""};
	return {{"batch", "1"}, "set " + key + "=" + value + "\nset also-" + key + "=" + std::to_string(value.size()) +
					"\ndel psk\n"};
}

struct KillCase {
	unsigned seed;
	bool batch;
};

void PrintTo(const KillCase &c, std::ostream *os)
{
	*os << (c.batch ? "batch_" : "set_") << c.seed;
}

class KillInCommit : public DeviceWith<KillCase> {};

TEST_P(KillInCommit, FileIsOldOrNewAndNextRunsRecover)
{
	const unsigned seed = GetParam().seed;
	const bool batch = GetParam().batch;
	const int kills = 8;
	std::mt19937 rng(seed);

	Pairs expected{{"ssid", "home"}, {"psk", "secret-1"}};
	seed_settings(expected);
	// Traced with a change of the same shape, so that the calls are numbered alike.
	const Change traced = make_change(batch, "traced", "once");
	CommitTrace t = trace_commit(traced.words, traced.input);
	ASSERT_FALSE(HasFailure());
	expected = traced.after(expected);

	// Every call of the commit, and the write of the image four times over, so
	// that kills in the middle of it are frequent.
	std::vector<long> moments;
	for (long n = t.lock; n <= t.sync; n++)
		moments.push_back(n);
	moments.insert(moments.end(), 3, t.write);
	int landed_new = 0, mid_write = 0, stale_holds = 0;
	const double started = now();
	for (int i = 0; i < kills; i++) {
		std::string key = std::string("k").append(std::to_string(i));
		std::string value(std::uniform_int_distribution<size_t>(1, 150)(rng), 'a' + static_cast<char>(i));
		long n = moments[std::uniform_int_distribution<size_t>(0, moments.size() - 1)(rng)];
		long split = -1;
		if (n == t.write)
			split = std::uniform_int_distribution<long>(1, 40)(rng);  // the image is longer
		SCOPED_TRACE("seed " + std::to_string(seed) + ", kill " + std::to_string(i) + " before call " +
			     std::to_string(n) + " (" + t.call(n) + "), split " + std::to_string(split));

		const std::string log = "/tmp/kill.log";
		unlink(log.c_str());
		const Change change = make_change(batch, key, value);
		Fault stop{n, split, log};
		stop.input = change.input;
		Proc p = Proc::start(change.words, stop);
		ASSERT_TRUE(p.wait_stopped()) << p.wait().describe();
		std::vector<std::string> calls = read_calls(log);
		ASSERT_EQ(calls.size(), static_cast<size_t>(n));
		std::string where = calls.back();
		std::string temp = "/config/.net_config.bin.tmp";
		std::string evidence = exists(temp) ? "temp " + std::to_string(read_file(temp).size()) + " bytes"
						    : "no temp";
		p.signal(SIGKILL);
		Result killed = p.wait();
		ASSERT_EQ(killed.killed_by(), SIGKILL) << killed.describe();
		std::optional<int> count = sem_count();
		printf("seed %u kill %d: SIGKILL stopped before call %ld: %s; %s; semaphore count %d\n", seed, i, n,
		       where.c_str(), evidence.c_str(), count.value_or(-1));
		if (n == t.write) {
			EXPECT_EQ(read_file(temp).size(), static_cast<size_t>(split)) << "the kill did not land mid-write";
			mid_write++;
		}

		// Right after the kill, before any other run touches anything.
		EXPECT_TRUE(settings_path_is_link());
		Loaded after = load(read_file(net_path));
		ASSERT_TRUE(after.sound) << after.why;
		Pairs with_new = change.after(expected);
		if (n <= t.rename) {
			EXPECT_EQ(after.pairs, expected) << "killed before the rename, yet the file changed";
		} else {
			EXPECT_EQ(after.pairs, with_new) << "killed after the rename, yet the file is old";
			expected = with_new;
			landed_new++;
		}

		// The next run: no timeout, no rebuild; at most one extra deadline when the
		// killed run held the store lock.
		bool stale = count == 0;
		stale_holds += stale;
		Result check = run({"crc", "1"});
		EXPECT_TRUE(check.exited_ok()) << check.describe();
		EXPECT_EQ(check.out, net_crc_ok);
		EXPECT_EQ(check.err, "");
		EXPECT_LT(check.seconds, (stale ? 3 : 2) * deadline) << check.describe();
		EXPECT_EQ(sem_count(), 1);
		EXPECT_EQ(stray_files(), std::vector<std::string>{}) << "a replacement image survived the next run";

		// The run after it waits for nothing: a wait would last a whole
		// deadline.  (A changing run is not timed: its flush of every file
		// system, after it has given the store back, takes what the machine's
		// other writers make it take.)
		Result reader = run({"get", "1", "ssid"});
		EXPECT_LT(reader.seconds, deadline) << "the run after the recovery waited: " << reader.describe();
		Fault again_input;
		again_input.input = change.input;
		Result again = run(change.words, again_input);
		EXPECT_TRUE(again.exited_ok()) << again.describe();
		EXPECT_EQ(again.err, "CRC update\n");
		expected = change.after(expected);
		Loaded now_loaded = load(read_file(net_path));
		EXPECT_TRUE(now_loaded.sound) << now_loaded.why;
		EXPECT_EQ(now_loaded.pairs, expected);
		if (HasFatalFailure())
			return;
	}
	printf("seed %u: %d kills in %.1f s: %d after the rename, %d mid-write, %d left a stale hold\n", seed,
	       kills, now() - started, landed_new, mid_write, stale_holds);
}

INSTANTIATE_TEST_SUITE_P(Seeds, KillInCommit,
			 ::testing::Values(KillCase{1, false}, KillCase{2, false}, KillCase{3, false}, KillCase{4, true},
					   KillCase{5, true}),
			 [](const auto &info) { return ::testing::PrintToString(info.param); });

// ---- SIGKILL at the hand-off of the store lock ----------------------------------

// Right after the wait has taken "sem_kvfile" (the record still says waiting)
// and right before the post (it says releasing), the dead run may or may not
// have held the semaphore.  The next run must not be locked out: it waits out
// one deadline and takes the hold over, and the run after it waits for nothing.
class KillAtLockHandoff : public DeviceWith<const char *> {};

TEST_P(KillAtLockHandoff, LaterRunsDoNotTimeOut)
{
	seed_settings({{"ssid", "home"}});
	CommitTrace t = trace_set("traced", "once");
	ASSERT_FALSE(HasFailure());
	long n = std::string(GetParam()) == "taken" ? t.record : t.post;
	Proc p = Proc::start({"set", "1", "k", "v"}, Fault{n, -1, ""});
	ASSERT_TRUE(p.wait_stopped());
	p.signal(SIGKILL);
	ASSERT_EQ(p.wait().killed_by(), SIGKILL);
	for (int i = 0; i < 2; i++) {
		Result r = run({"get", "1", "ssid"});
		EXPECT_EQ(r.out, "home\n") << "run " << i << " after a kill before call " << n << " (" << t.call(n)
					   << "): " << r.describe();
		EXPECT_EQ(r.err, "");
		EXPECT_LT(r.seconds, (i == 0 ? 2 : 1) * deadline) << r.describe();
	}
	EXPECT_EQ(sem_count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Moments, KillAtLockHandoff, ::testing::Values("taken", "posting"),
			 [](const auto &info) { return std::string(info.param); });

// ---- signals that a run holds back until its write is done ----------------------

struct SignalCase {
	int sig;
	const char *stop;  // which call of the commit the run is stopped at
};

void PrintTo(const SignalCase &c, std::ostream *os)
{
	*os << sigabbrev_np(c.sig) << "_at_" << c.stop;
}

class SignalInCommit : public DeviceWith<SignalCase> {};

TEST_P(SignalInCommit, RunFinishesItsWriteThenDiesOfTheSignal)
{
	const SignalCase c = GetParam();
	seed_settings({{"ssid", "home"}});
	CommitTrace t = trace_set("traced", "once");
	ASSERT_FALSE(HasFailure());
	const std::string stop = c.stop;
	long n = stop == "write" ? t.write : stop == "rename" ? t.rename : t.dir_sync;
	Proc p = Proc::start({"set", "1", "psk", "new-secret"}, Fault{n, stop == "write" ? 10 : -1, ""});
	ASSERT_TRUE(p.wait_stopped());
	p.signal(c.sig);
	p.signal(SIGCONT);
	Result r = p.wait(5);
	EXPECT_EQ(r.killed_by(), c.sig) << r.describe();
	// The signal acts as soon as the store is given back, before the run
	// writes what it printed: the file alone says that the change was made.
	EXPECT_EQ(r.err, "") << r.describe();
	Loaded l = load(read_file(net_path));
	ASSERT_TRUE(l.sound) << l.why;
	EXPECT_EQ(l.pairs, (Pairs{{"ssid", "home"}, {"traced", "once"}, {"psk", "new-secret"}}));
	EXPECT_TRUE(settings_path_is_link());
	EXPECT_EQ(stray_files(), std::vector<std::string>{});
	EXPECT_EQ(sem_count(), 1) << "the run died holding the store lock";
	Result next = run({"get", "1", "psk"});
	EXPECT_EQ(next.out, "new-secret\n") << next.describe();
	EXPECT_LT(next.seconds, deadline);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalInCommit,
			 ::testing::Values(SignalCase{SIGINT, "write"}, SignalCase{SIGTERM, "rename"},
					   SignalCase{SIGTERM, "write"}, SignalCase{SIGHUP, "dir_sync"},
					   SignalCase{SIGQUIT, "rename"}, SignalCase{SIGPIPE, "write"}),
			 [](const auto &info) { return ::testing::PrintToString(info.param); });

}  // namespace
}  // namespace durable
