// A hold of "sem_kvfile" is taken over only from a kvfile run that died with it.
#include "commit_trace.h"
#include "harness.h"
#include "paths.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

namespace durable {
namespace {

// The store lock's wait.  A run that waited for it took at least this long;
// one that did not ends before it, however loaded the machine.
constexpr double sem_deadline = 2.0;

// The holder record as kvfile keeps it (holder_line), pid 0 when nobody is
// recorded.  Gives the open record, which the caller may flock as kvfile's
// hold lock.
int write_record(int pid, char stage = 'h')
{
	const std::string rec = holder_line(pid, stage);
	int fd = open(paths::holder.data(), O_RDWR | O_CREAT, 0666);
	EXPECT_GE(fd, 0);
	EXPECT_EQ(pwrite(fd, rec.data(), rec.size(), 0), static_cast<ssize_t>(rec.size()));
	return fd;
}

// own_pid: a holder that keeps kvfile's protocol (hold lock and record);
// none and zero: another program that knows nothing of the record.
enum class record { own_pid, none, zero };

// A process other than kvfile that takes the store lock, records itself as
// told, and keeps the lock until it is killed.
pid_t start_foreign_holder(record how)
{
	return start_semaphore_user([how](sem_t *) {
		if (how == record::own_pid)
			flock(write_record(getpid()), LOCK_EX);
		else if (how == record::zero)
			close(write_record(0));
	});
}

// Whether pid has not ended.  Its end is left to be collected by whoever
// started it: reaped here, the pid could be another process's when that
// one kills it.
bool alive(pid_t pid)
{
	siginfo_t info{};
	return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// A live hold is never broken: the run gives up after its deadline with the
// store's own message, prints nothing else, and the count stays 0.
void expect_gives_up(pid_t holder)
{
	Result r = run({"get", "1", "ssid"});
	EXPECT_TRUE(r.exited_ok()) << r.describe();
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, timed_out);
	EXPECT_GT(r.seconds, 0.9) << r.describe();
	EXPECT_LT(r.seconds, 2 * sem_deadline) << "waited beyond one deadline: " << r.describe();
	EXPECT_EQ(sem_count(), 0) << "the hold was broken";
	EXPECT_TRUE(alive(holder));
	printf("get gave up after %.2f s with the count still 0\n", r.seconds);
}

void PrintTo(record r, std::ostream *os)
{
	*os << (r == record::own_pid ? "recorded" : r == record::none ? "no_record_file" : "record_zero");
}

class LiveForeignHold : public DeviceWith<record> {};

TEST_P(LiveForeignHold, IsNeverBroken)
{
	write_file(net_copy, image({{"ssid", "home"}}));
	pid_t holder = start_foreign_holder(GetParam());
	ASSERT_GT(holder, 0);
	expect_gives_up(holder);
	expect_gives_up(holder);  // and not on a second try either
	end(holder);
}

INSTANTIATE_TEST_SUITE_P(Records, LiveForeignHold,
			 ::testing::Values(record::own_pid, record::none, record::zero),
			 [](const auto &info) { return ::testing::PrintToString(info.param); });

class LiveKvfileHold : public Device {};

TEST_F(LiveKvfileHold, IsNeverBroken)
{
	// A get run stopped while its load holds the store lock, recorded by itself.
	write_file(net_copy, image({{"ssid", "home"}}));
	const std::string log = "/tmp/get.log";
	// The first run creates the lock files; trace one that finds them, as the
	// stopped run will, so that both number their calls alike.
	ASSERT_TRUE(run({"get", "1", "ssid"}).exited_ok());
	ASSERT_TRUE(run({"get", "1", "ssid"}, Fault{0, -1, log}).exited_ok());
	std::vector<std::string> calls = read_calls(log);
	long taken = 0;
	while (taken < static_cast<long>(calls.size()) && !takes_semaphore(calls[static_cast<size_t>(taken)]))
		taken++;
	taken++;  // call numbers start at 1
	ASSERT_LT(taken, static_cast<long>(calls.size()));
	ASSERT_EQ(calls[static_cast<size_t>(taken)].rfind("pwrite /dev/shm/kvfile.holder", 0), 0u);
	Proc holder = Proc::start({"get", "1", "ssid"}, Fault{taken + 2, -1, ""});  // once recorded
	ASSERT_TRUE(holder.wait_stopped());
	ASSERT_EQ(sem_count(), 0);
	expect_gives_up(holder.pid());
	holder.signal(SIGCONT);
	Result r = holder.wait();
	EXPECT_EQ(r.out, "home\n") << r.describe();
	EXPECT_EQ(sem_count(), 1);
}

// A kvfile run killed while it held the store: its record says holding, and
// the hold lock is free.  The pid in the record plays no part: another
// process may have it by now.
class DeadRecordedHold : public DeviceWith<bool> {};

TEST_P(DeadRecordedHold, IsTakenOverAtOnceAndTheRunAfterDoesNotWait)
{
	const bool pid_reused = GetParam();
	write_file(net_copy, image({{"ssid", "home"}}));
	pid_t holder = start_foreign_holder(record::own_pid);
	ASSERT_GT(holder, 0);
	end(holder);  // dies holding the lock, its record left behind
	ASSERT_EQ(sem_count(), 0);
	if (pid_reused)
		close(write_record(getpid()));  // the record now names a live process

	Result first = run({"get", "1", "ssid"});
	EXPECT_EQ(first.out, "home\n") << first.describe();
	EXPECT_EQ(first.err, "");
	EXPECT_LT(first.seconds, sem_deadline) << "waited for a hold known to be dead: " << first.describe();
	EXPECT_EQ(sem_count(), 1);
	Result second = run({"get", "1", "ssid"});
	EXPECT_EQ(second.out, "home\n") << second.describe();
	EXPECT_LT(second.seconds, sem_deadline) << "the run after the recovery waited: " << second.describe();
	EXPECT_EQ(sem_count(), 1);
	printf("recovering run %.3f s, the run after %.3f s\n", first.seconds, second.seconds);
}

INSTANTIATE_TEST_SUITE_P(Pids, DeadRecordedHold, ::testing::Bool(),
			 [](const auto &info) { return std::string(info.param ? "pid_reused" : "pid_gone"); });

// ---- KVFILE_WAIT: a run's own bound on every wait ----------------------------
// A run without the bound waits a whole deadline for a held semaphore and 30
// seconds for a held command lock; one with a shorter bound must end before
// those.

constexpr double command_lock_wait = 30.0;

Fault bounded(const std::string &setting)
{
	Fault f;
	f.env = {"KVFILE_WAIT=" + setting};
	return f;
}

class WaitBound : public Device {};

TEST_F(WaitBound, EndsTheSemaphoreWaitWithItsMessage)
{
	write_file(net_copy, image({{"ssid", "home"}}));
	pid_t holder = start_foreign_holder(record::none);
	ASSERT_GT(holder, 0);
	Result r = run({"get", "1", "ssid"}, bounded("0"));
	EXPECT_TRUE(r.exited_ok()) << r.describe();
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, timed_out);
	EXPECT_LT(r.seconds, sem_deadline) << "waited its whole deadline: " << r.describe();
	EXPECT_EQ(sem_count(), 0) << "the hold was broken";
	end(holder);
}

TEST_F(WaitBound, EndsTheCommandLockWaitWithItsMessage)
{
	write_file(net_copy, image({{"ssid", "home"}}));
	ASSERT_TRUE(run({"get", "1", "ssid"}).exited_ok());  // makes the lock file
	int fd = open(paths::command_lock.data(), O_RDONLY);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(flock(fd, LOCK_EX), 0);
	Result r = Proc::start({"set", "1", "ssid", "cafe"}, bounded("1")).wait(command_lock_wait + 10);
	close(fd);
	EXPECT_TRUE(r.exited_ok()) << r.describe();
	EXPECT_EQ(r.err, "settings busy: gave up waiting for the command lock\n");
	EXPECT_GE(r.seconds, 0.99) << "gave up before its bound: " << r.describe();
	EXPECT_LT(r.seconds, command_lock_wait / 2) << "waited as if unbounded: " << r.describe();
	EXPECT_EQ(load(read_file(net_copy)).pairs, (Pairs{{"ssid", "home"}}));
}

// Free locks are taken at once, even with nothing left to wait.
TEST_F(WaitBound, ZeroTakesFreeLocks)
{
	write_file(net_copy, image({{"ssid", "home"}}));
	Result r = run({"set", "1", "ssid", "cafe"}, bounded("0"));
	EXPECT_TRUE(r.exited_ok()) << r.describe();
	EXPECT_EQ(r.err, "CRC update\n");
	EXPECT_EQ(load(read_file(net_copy)).pairs, (Pairs{{"ssid", "cafe"}}));
}

// A dead run's hold that the protocol takes over only after a whole wait
// (its record says waiting) is not taken over by a run bounded to less: that
// one gives up, and an unbounded run takes it over as before.
TEST_F(WaitBound, TakesNoDeadHoldOverBeforeItsWait)
{
	write_file(net_copy, image({{"ssid", "home"}}));
	pid_t holder = start_semaphore_user([](sem_t *) { close(write_record(getpid(), 'w')); });
	ASSERT_GT(holder, 0);
	end(holder);
	ASSERT_EQ(sem_count(), 0);
	Result r = run({"get", "1", "ssid"}, bounded("0"));
	EXPECT_EQ(r.err, timed_out) << r.describe();
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(sem_count(), 0) << "taken over before the wait it owed";
	Result after = run({"get", "1", "ssid"});
	EXPECT_EQ(after.out, "home\n") << after.describe();
	EXPECT_EQ(sem_count(), 1);
}

// Anything but one to three digits leaves the waits as they are.
class WaitBoundIgnored : public DeviceWith<const char *> {};

TEST_P(WaitBoundIgnored, WaitsTheWholeDeadline)
{
	write_file(net_copy, image({{"ssid", "home"}}));
	pid_t holder = start_foreign_holder(record::none);
	ASSERT_GT(holder, 0);
	Result r = run({"get", "1", "ssid"}, bounded(GetParam()));
	EXPECT_EQ(r.err, timed_out) << r.describe();
	EXPECT_GE(r.seconds, sem_deadline - 0.01) << "the setting was taken: " << r.describe();
	end(holder);
}

INSTANTIATE_TEST_SUITE_P(Settings, WaitBoundIgnored,
			 ::testing::Values("", "x", "1s", " 1", "+1", "-1", "0x1", "1000", "1.5"),
			 [](const auto &info) { return "setting" + std::to_string(info.index); });

}  // namespace
}  // namespace durable
