// What a run reports and how long it makes others wait: "CRC update" only for
// a change that reached the file, waits that a signal ends at once, and a
// batch that lands whole when another program takes the semaphore the moment
// the batch gives it back.
#include "harness.h"
#include "paths.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>

#ifndef DIR_FSYNC_EIO
#error "DIR_FSYNC_EIO: path of the preload helper that fails a directory's fsync"
#endif

namespace durable {
namespace {

constexpr double deadline = 2.0;

void sleep_s(double s)
{
	timespec ts{static_cast<time_t>(s), static_cast<long>((s - static_cast<double>(static_cast<time_t>(s))) * 1e9)};
	nanosleep(&ts, nullptr);
}

// Another program sharing "sem_kvfile": takes it, holds it for hold_s, and
// then keeps to itself.
pid_t start_holding_user(double hold_s)
{
	return start_semaphore_user({}, [hold_s](sem_t *s) {
		sleep_s(hold_s);
		sem_post(s);
	});
}

class NoFalseSave : public Device {};

// A full /config: the replacement cannot be written, so nothing is saved and
// nothing may say so.
TEST_F(NoFalseSave, FullFileSystemIsNoSave)
{
	const Pairs before{{"ssid", "home"}, {"psk", std::string(150, 'p')}};
	const std::string old_bytes = image(body(before));
	// One page: the settings file takes it, and its replacement finds no room.
	if (mount("kvtest-full", "/config", "tmpfs", 0, "size=4k") != 0)
		GTEST_SKIP() << "cannot mount a small tmpfs on /config here";
	write_file(net_copy, old_bytes);
	Result r = run({"set", "1", "ssid", "cafe"});
	const std::string after = read_file(net_copy);
	umount2("/config", MNT_DETACH);
	EXPECT_TRUE(r.exited_ok()) << r.describe();
	EXPECT_EQ(r.err, "error occurred: kvfile_commit: No space left on device\n");
	EXPECT_EQ(after, old_bytes);
}

// The directory's flush fails after the rename has put the new image in
// place: the change is stored, and said to be, with what is not yet known.
TEST_F(NoFalseSave, FailedDirectoryFlushAfterTheRenameIsAStoredChange)
{
	write_file(net_copy, image({{"ssid", "home"}}));
	const std::string not_flushed = "kvfile_commit: stored, not yet known to be on the disk: Input/output error\n";
	Fault failing;
	failing.preload = DIR_FSYNC_EIO;
	Result set = run({"set", "1", "ssid", "cafe"}, failing);
	EXPECT_TRUE(set.exited_ok()) << set.describe();
	EXPECT_EQ(set.err, not_flushed + "CRC update\n");
	EXPECT_EQ(load(read_file(net_copy)).pairs, (Pairs{{"ssid", "cafe"}}));
	failing.input = "set psk=x\n";
	Result batch = run({"batch", "1"}, failing);
	EXPECT_TRUE(batch.exited_ok()) << "batch must exit as for a stored change: " << batch.describe();
	EXPECT_EQ(batch.err, not_flushed + "CRC update\n");
	EXPECT_EQ(load(read_file(net_copy)).pairs, (Pairs{{"ssid", "cafe"}, {"psk", "x"}}));
}

class SignalEndsTheWait : public Device {};

// The signal is sent once the run is seen waiting, with more than a second of
// its wait still ahead; half a second is for ending and reaping it under load.
constexpr double kSignalSlack = 0.5;

// A run waiting for the store that another program holds ends as soon as a
// signal arrives, not when its wait is over.
TEST_F(SignalEndsTheWait, WaitForTheStore)
{
	write_file(net_copy, image({{"ssid", "home"}}));
	pid_t holder = start_holding_user(30);
	ASSERT_GT(holder, 0);
	Proc p = Proc::start({"get", "1", "ssid"});
	ASSERT_TRUE(wait_until(p, waits_in_futex)) << "the run never waited for the store";
	const double sent = now();
	p.signal(SIGTERM);
	Result r = p.wait(5);
	const double took = now() - sent;
	end(holder);
	EXPECT_EQ(r.killed_by(), SIGTERM) << r.describe();
	EXPECT_LT(took, kSignalSlack) << "the signal waited for the end of the wait: " << r.describe();
	EXPECT_EQ(r.out, "");
}

// crc on a damaged file waits for the command lock alone before it rebuilds;
// another run's shared hold must not keep a signal from ending that wait.
TEST_F(SignalEndsTheWait, WaitToRebuild)
{
	std::string damaged = image({{"ssid", "home"}});
	damaged[4] ^= 0x5A;
	write_file(net_copy, damaged);
	int reader = open(paths::command_lock.data(), O_RDONLY | O_CREAT, 0666);
	ASSERT_GE(reader, 0);
	ASSERT_EQ(flock(reader, LOCK_SH), 0);
	struct stat lock;
	ASSERT_EQ(fstat(reader, &lock), 0);
	Proc p = Proc::start({"crc", "1"});
	static ino_t lock_ino;
	lock_ino = lock.st_ino;
	ASSERT_TRUE(wait_until(p, [](pid_t pid) { return waits_for_flock(pid, lock_ino); }))
		<< "the run never waited for the command lock";
	const double sent = now();
	p.signal(SIGTERM);
	Result r = p.wait(40);
	const double took = now() - sent;
	close(reader);
	EXPECT_EQ(r.killed_by(), SIGTERM) << r.describe();
	EXPECT_LT(took, kSignalSlack) << "the signal waited for the end of the wait: " << r.describe();
	EXPECT_EQ(read_file(net_copy), damaged);
}

// An alarm that the caller set before exec (a time limit on the run) goes off
// when it is due, also while the run waits for the command lock.
TEST_F(SignalEndsTheWait, InheritedAlarmGoesOffOnTime)
{
	write_file(net_copy, image({{"ssid", "home"}}));
	int other = open(paths::command_lock.data(), O_RDONLY | O_CREAT, 0666);
	ASSERT_GE(other, 0);
	ASSERT_EQ(flock(other, LOCK_EX), 0);
	Fault limited;
	limited.alarm_after = 0.5;
	Proc p = Proc::start({"set", "1", "ssid", "x"}, limited);
	// The lock stays held for a whole second and more past the alarm, so
	// that how fast the run starts under load does not decide the outcome.
	const double until = now() + 3.0;
	while (!p.done() && now() < until)
		sleep_s(0.001);
	const bool ended_in_the_wait = p.done();
	close(other);
	Result r = p.wait(5);
	EXPECT_TRUE(ended_in_the_wait) << "the alarm waited for the lock: " << r.describe();
	EXPECT_EQ(r.killed_by(), SIGALRM) << r.describe();
	EXPECT_LT(r.seconds, 0.5 + 3.0) << "ended only once the lock was free: " << r.describe();
	EXPECT_EQ(load(read_file(net_copy)).pairs, (Pairs{{"ssid", "home"}}));
}

class FullOutput : public Device {};

// An answer that cannot be written must not pass for one.
TEST_F(FullOutput, IsReportedOnStandardError)
{
	write_file(net_copy, image({{"ssid", "home"}}));
	for (const std::vector<std::string> &words : {std::vector<std::string>{"show", "1"}, {"get", "1", "ssid"}}) {
		Fault full;
		full.out_to = "/dev/full";
		Result r = run(words, full);
		EXPECT_EQ(r.err, "error occurred: standard output: No space left on device\n") << words[0] << ": " << r.describe();
	}
}

class SemaphoreTakenBetween : public Device {};

// The first time a batch gives the semaphore back, another program takes it
// and keeps it past the deadline.  The batch must have stored all of its
// changes by then, or none; it must never store part of them and say
// "CRC update".
TEST_F(SemaphoreTakenBetween, BatchLandsWholeOrNotAtAll)
{
	const Pairs before{{"ssid", "home"}, {"security", "open"}};
	const std::string input = "set ssid=Cafe\nset security=wpa2\nset psk=secret123\n";
	const Pairs with_batch{{"ssid", "Cafe"}, {"security", "wpa2"}, {"psk", "secret123"}};
	write_file(net_copy, image(body(before)));
	const std::string log = "/tmp/batch.log";
	Fault traced{0, -1, log};
	traced.input = input;
	ASSERT_TRUE(run({"get", "1", "ssid"}).exited_ok());
	ASSERT_TRUE(run({"batch", "1"}, traced).exited_ok());
	std::vector<std::string> calls = read_calls(log);
	long post = 0;
	while (post < static_cast<long>(calls.size()) && calls[static_cast<size_t>(post)] != "sem_post")
		post++;
	ASSERT_LT(post + 1, static_cast<long>(calls.size()));

	write_file(net_copy, image(body(before)));
	Fault stop{post + 2, -1, ""};  // right after the first post
	stop.input = input;
	Proc p = Proc::start({"batch", "1"}, stop);
	ASSERT_TRUE(p.wait_stopped()) << p.wait().describe();
	pid_t other = start_holding_user(deadline + 0.5);
	ASSERT_GT(other, 0);
	p.signal(SIGCONT);
	Result r = p.wait(10);
	end(other);
	Loaded l = load(read_file(net_copy));
	ASSERT_TRUE(l.sound) << l.why;
	if (r.exited_ok()) {
		EXPECT_EQ(r.err, "CRC update\n");
		EXPECT_EQ(l.pairs, with_batch);
	} else {
		EXPECT_EQ(r.err.find("CRC update"), std::string::npos) << r.describe();
		EXPECT_EQ(l.pairs, before) << "part of a batch was stored";
	}
}

}  // namespace
}  // namespace durable
