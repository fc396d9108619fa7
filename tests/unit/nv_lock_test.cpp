// The store lock: the named semaphore, its deadline, and giving back a dead holder's hold.
#include "store_fixture.h"
#include "paths.h"

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>

#include <fcntl.h>
#include <semaphore.h>
#include <spawn.h>
#include <sys/time.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace store_test;

extern char **environ;

namespace {

class LockTest : public StoreTest {
protected:
	void SetUp() override
	{
		StoreTest::SetUp();
		if (IsSkipped())
			return;
		raw = sem_open(paths::sem_name, 0);
		ASSERT_NE(raw, SEM_FAILED);
	}

	int value()
	{
		int v = -1;
		sem_getvalue(raw, &v);
		return v;
	}

	// Takes the lock behind the store's back and leaves the record a run of
	// pid would leave at stage ('w' waiting, 'h' holding, 'r' releasing).
	void hold_as(int pid, char stage)
	{
		ASSERT_EQ(sem_trywait(raw), 0);
		write_file(paths::holder.data(), record_line(pid, stage));
	}

	// The record's line as a run of pid at stage leaves it for this semaphore.
	static std::string record_line(int pid, char stage)
	{
		struct stat st;
		EXPECT_EQ(lstat(paths::sem_file.data(), &st), 0);
		char rec[32];
		snprintf(rec, sizeof rec, "%10d%c %016llx\n", pid, pid ? stage : ' ', pid ? static_cast<unsigned long long>(st.st_ino) : 0ull);
		return rec;
	}

	// Times one semaphore_lock; gives its result, seconds taken and stderr.
	std::tuple<int, double, std::string> timed_lock()
	{
		int r = 0;
		auto t0 = std::chrono::steady_clock::now();
		auto [out, err] = captured([&] { r = semaphore_lock(); });
		std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
		return {r, dt.count(), err};
	}

	sem_t *raw = SEM_FAILED;
};

// The deadline is two seconds from the start of the wait, on the monotonic
// clock.
constexpr double min_wait = 1.99;

// Times of one semaphore_lock, measured around the call: a wait for the
// deadline ends two seconds after it began, so anything under two seconds
// did not wait, and anything under two deadlines waited once at most,
// however loaded the machine.
constexpr double at_once = 2.0;
constexpr double one_deadline = 4.0;

int dead_pid()
{
	pid_t pid;
	char *argv[] = {const_cast<char *>("true"), nullptr};
	EXPECT_EQ(posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ), 0);
	int st;
	waitpid(pid, &st, 0);
	return pid;
}

TEST_F(LockTest, OpeningTwiceKeepsTheCount)
{
	EXPECT_EQ(semaphore_init(), 1);
	EXPECT_EQ(value(), 1);
	EXPECT_EQ(semaphore_lock(), 1);
	EXPECT_EQ(value(), 0);
	EXPECT_EQ(read_file(paths::holder.data()), record_line(getpid(), 'h'));
	semaphore_unlock();
	EXPECT_EQ(value(), 1);
	EXPECT_EQ(read_file(paths::holder.data()), record_line(0, ' '));
	semaphore_close();
}

TEST_F(LockTest, HeldLockTimesOutAfterTwoSeconds)
{
	ASSERT_EQ(sem_trywait(raw), 0);  // a hold with no record is never broken
	auto [r, secs, err] = timed_lock();
	EXPECT_EQ(r, 0);
	EXPECT_GT(secs, min_wait);
	EXPECT_LE(secs, one_deadline);
	EXPECT_EQ(err, "sem_lock() 2s timed out\n");
	EXPECT_EQ(value(), 0);
	ENTRY e = make_entry("k", "v");
	EXPECT_EQ(kvfile_add_entry(&e), -1);
	EXPECT_EQ(search_entry("k"), -1);
}

TEST_F(LockTest, SignalsDoNotCutTheWaitShort)
{
	struct sigaction sa{};
	sa.sa_handler = [](int) {};
	sigaction(SIGALRM, &sa, nullptr);  // no SA_RESTART: the wait sees EINTR
	ASSERT_EQ(sem_trywait(raw), 0);
	int r = -1;
	auto t0 = std::chrono::steady_clock::now();
	auto [out, err] = captured([&] {
		// The timer runs for the wait alone, so that it cannot disturb the capture.
		itimerval every{{0, 200000}, {0, 200000}}, off{};
		setitimer(ITIMER_REAL, &every, nullptr);
		r = semaphore_lock();
		setitimer(ITIMER_REAL, &off, nullptr);
	});
	std::chrono::duration<double> secs = std::chrono::steady_clock::now() - t0;
	EXPECT_EQ(r, 0);
	EXPECT_GT(secs.count(), min_wait);
	EXPECT_EQ(err, "sem_lock() 2s timed out\n");
}


// A record left behind with the hold lock free was left by a run that died.
// Holding, it held the semaphore: taken over at once.  Waiting or releasing,
// it may have: taken over once the deadline has passed.  Either way the hold
// is given back exactly once.
TEST_F(LockTest, HoldOfADeadRunIsTakenOverOnce)
{
	for (char stage : {'h', 'w', 'r'}) {
		SCOPED_TRACE(std::string("stage ") + stage);
		hold_as(dead_pid(), stage);
		auto [r, secs, err] = timed_lock();
		EXPECT_EQ(r, 1);
		EXPECT_EQ(err, "");
		if (stage == 'h')
			EXPECT_LT(secs, at_once);
		else
			EXPECT_GT(secs, min_wait);
		EXPECT_LE(secs, one_deadline);
		EXPECT_EQ(value(), 0);  // held by us now
		semaphore_unlock();
		EXPECT_EQ(value(), 1);  // not 2: the dead hold was given back exactly once
		auto [r2, secs2, err2] = timed_lock();
		EXPECT_EQ(r2, 1);
		EXPECT_LT(secs2, at_once);
		semaphore_unlock();
	}
}

// A run that holds the hold lock is alive, whatever its record says.
TEST_F(LockTest, HoldOfALiveRunIsNeverBroken)
{
	hold_as(getpid() + 1, 'h');
	int other = open(paths::holder.data(), O_RDONLY);
	ASSERT_GE(other, 0);
	ASSERT_EQ(flock(other, LOCK_EX), 0);
	auto [r, secs, err] = timed_lock();
	EXPECT_EQ(r, 0);
	EXPECT_GT(secs, min_wait);
	EXPECT_EQ(err, "sem_lock() 2s timed out\n");
	EXPECT_EQ(value(), 0);
	close(other);
}

TEST_F(LockTest, SignalsWaitWhileTheLockIsHeld)
{
	std::optional<StoreHold> hold(std::in_place);
	ASSERT_TRUE(*hold);
	sigset_t now;
	sigprocmask(SIG_BLOCK, nullptr, &now);
	for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXFSZ, SIGXCPU, SIGVTALRM,
			SIGPROF, SIGIO, SIGPWR, SIGRTMIN, SIGRTMIN + 1})
		EXPECT_TRUE(sigismember(&now, sig)) << sig;
	// What a fault raises cannot wait, and stopping is not ending.
	for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTSTP, SIGCHLD})
		EXPECT_FALSE(sigismember(&now, sig)) << sig;
	hold.reset();
	sigprocmask(SIG_BLOCK, nullptr, &now);
	EXPECT_FALSE(sigismember(&now, SIGTERM));
	EXPECT_EQ(value(), 1);
}

TEST_F(LockTest, CommandLockSharesReadersAndExcludesWriters)
{
	CommandLock reader;
	ASSERT_TRUE(reader.acquire(false));
	// Another open file description stands for another run.
	int other = open(paths::command_lock.data(), O_RDONLY);
	ASSERT_GE(other, 0);
	EXPECT_EQ(flock(other, LOCK_SH | LOCK_NB), 0);
	EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
	flock(other, LOCK_UN);
	ASSERT_TRUE(reader.upgrade());
	EXPECT_NE(flock(other, LOCK_SH | LOCK_NB), 0);
	reader.release();
	EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
	close(other);
}

} // namespace

namespace {

// Every lock-taking operation needs the handle that semaphore_init opens;
// without it they fail cleanly instead of waiting on no semaphore.
TEST_F(LockTest, OperationsWithoutAHandleFailAndReport)
{
	semaphore_close();
	ENTRY e = make_entry("k", "v");
	std::vector<std::pair<const char *, std::function<int()>>> ops = {
		{"get", [] { return kvfile_get("k"); }},
		{"add", [&] { return kvfile_add_entry(&e); }},
		{"all", [] { return kvfile_all(); }},
	};
	for (auto &named : ops) {
		const char *name = named.first;
		const std::function<int()> &op = named.second;
		int r = 0;
		auto [out, err] = captured([&] { r = op(); });
		EXPECT_EQ(r, -1) << name;
		EXPECT_EQ(out, "") << name;
		EXPECT_EQ(err, "sem_lock: Bad file descriptor\n") << name;
	}
	EXPECT_EQ(value(), 1);
}

} // namespace
