// The edges of the lock layer: a semaphore removed under a run, holds taken
// over beside another program, output that cannot be written, a /dev/shm that
// is hostile or full, signals around the shell and the flush, closed standard
// descriptors and a wall clock that is stepped.
#include "harness.h"
#include "paths.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#ifndef CLOCKSTEP
#error "CLOCKSTEP: path of the clockstep preload helper"
#endif

namespace durable {
namespace {

constexpr double deadline = 2.0;  // the store lock's wait
constexpr double slack = 1.0;     // for starting and reaping a run on a loaded machine
constexpr double at_once = 1.0;   // a run that waits for nothing ends well within this
constexpr long nobody = 65534;
constexpr const char *lock_path = paths::command_lock.data();
constexpr const char *holder_path = paths::holder.data();

const Pairs home{{"ssid", "home"}};

void sleep_s(double s)
{
	timespec ts{static_cast<time_t>(s), static_cast<long>((s - static_cast<double>(static_cast<time_t>(s))) * 1e9)};
	while (nanosleep(&ts, &ts) != 0 && errno == EINTR)
		;
}

ino_t inode(const char *path)
{
	struct stat st;
	return stat(path, &st) == 0 ? st.st_ino : 0;
}

// The inode a run is to be seen waiting for in flock (waits_for_flock).
ino_t flock_ino;
bool waits_for_that_flock(pid_t pid)
{
	return waits_for_flock(pid, flock_ino);
}

struct Traced {
	Result result;
	std::vector<std::string> calls;

	// The number of the first call after call `after` that begins with prefix, or 0.
	long find(const std::string &prefix, long after = 0) const
	{
		for (size_t i = static_cast<size_t>(after); i < calls.size(); i++) {
			if (calls[i].rfind(prefix, 0) == 0)
				return static_cast<long>(i) + 1;
		}
		return 0;
	}
	std::string listing() const
	{
		std::string all;
		for (size_t i = 0; i < calls.size(); i++)
			all += std::to_string(i + 1) + " " + calls[i] + "\n";
		return all;
	}
};

// Runs words to the end under kvfault's log, with what `like` sets.
Traced trace(const std::vector<std::string> &words, Fault like = {})
{
	static int serial;
	like.log = "/tmp/boundary." + std::to_string(++serial) + ".log";
	unlink(like.log.c_str());
	// kvfault's log takes a descriptor of the run's.
	if (like.max_files > 0)
		like.max_files++;
	Traced t;
	t.result = run(words, like);
	t.calls = read_calls(like.log);
	unlink(like.log.c_str());
	return t;
}

// Runs words stopped right before call n and kills them there.  false when
// the run ended before it reached that call.
bool kill_at(const std::vector<std::string> &words, long n, Fault like = {})
{
	like.stop_at = n;
	Proc p = Proc::start(words, like);
	if (!p.wait_stopped())
		return false;
	p.signal(SIGKILL);
	return p.wait().killed_by() == SIGKILL;
}

// The store answers: the first run may take over a hold that a killed run
// left (within one deadline), the second waits for nothing, and the count is
// back at 1.
void expect_store_answers(const std::string &after, long as_user = -1)
{
	Fault as;
	as.as_user = as_user;
	for (int i = 0; i < 2; i++) {
		Result r = Proc::start({"get", "1", "ssid"}, as).wait(10);
		EXPECT_EQ(r.out, "home\n") << "run " << i << " " << after << ": " << r.describe();
		EXPECT_EQ(r.err, "") << "run " << i << " " << after << ": " << r.describe();
		EXPECT_LT(r.seconds, (i == 0 ? deadline : 0) + slack) << "run " << i << " " << after << ": " << r.describe();
	}
	EXPECT_EQ(sem_count(), 1) << after;
}

// ---- the semaphore's name removed under a run -------------------------------

class Boundary : public Device {};

// The run opened the semaphore before it waited for the command lock; by the
// time it holds the store, the name leads nowhere: it must hold and give back
// the semaphore that the name leads to, not the one it opened first.
TEST_F(Boundary, SemaphoreRemovedWhileTheRunWaitsForTheCommandLock)
{
	write_file(net_copy, image(body(home)));
	ASSERT_TRUE(run({"get", "1", "ssid"}).exited_ok());  // the lock file and the semaphore exist
	int lock = open(lock_path, O_RDONLY);
	ASSERT_GE(lock, 0);
	ASSERT_EQ(flock(lock, LOCK_EX), 0);
	flock_ino = inode(lock_path);
	Proc p = Proc::start({"set", "1", "k", "v"});
	const bool waited = wait_until(p, waits_for_that_flock);
	ASSERT_EQ(sem_unlink(paths::sem_name), 0);
	close(lock);
	Result r = p.wait(10);
	ASSERT_TRUE(waited) << "the run never waited for the command lock: " << r.describe();
	EXPECT_TRUE(r.exited_ok()) << r.describe();
	const std::string anew = "sem_lock: sem_kvfile was removed or replaced; taking it anew\n";
	EXPECT_TRUE(r.err == "CRC update\n" || r.err == anew + "CRC update\n") << r.describe();
	EXPECT_EQ(load(read_file(net_path)).pairs, (Pairs{{"ssid", "home"}, {"k", "v"}}));
	EXPECT_EQ(sem_count(), 1) << "the semaphore named sem_kvfile after the run";
	// Two other programs that share the name: the second must not get in
	// beside the first.
	pid_t first = start_semaphore_user({});
	ASSERT_GT(first, 0);
	sem_t *s = sem_open(paths::sem_name, 0);
	ASSERT_NE(s, SEM_FAILED);
	EXPECT_NE(sem_trywait(s), 0) << "two programs hold sem_kvfile at once";
	sem_close(s);
	end(first);
}

// ---- a killed run, then another program's hold ------------------------------

// Another program that shares "sem_kvfile": it takes the semaphore at once,
// and gives it back hold_s seconds after go().
class ForeignUser {
public:
	ForeignUser()
	{
		if (pipe(go_) != 0 || pipe(posted_) != 0)
			return;
		const int go = go_[0], posted = posted_[1];
		pid_ = start_semaphore_user({}, [go, posted](sem_t *s) {
			double hold = 0;
			if (read(go, &hold, sizeof hold) != sizeof hold)
				_exit(1);
			sleep_s(hold);
			sem_post(s);
			const double at = now();
			(void)!write(posted, &at, sizeof at);
		});
	}
	~ForeignUser()
	{
		if (pid_ > 0)
			end(pid_);
		for (int fd : {go_[0], go_[1], posted_[0], posted_[1]})
			if (fd >= 0)
				close(fd);
	}
	ForeignUser(const ForeignUser &) = delete;
	ForeignUser &operator=(const ForeignUser &) = delete;

	pid_t pid() const { return pid_; }
	void go(double hold_s) const { (void)!write(go_[1], &hold_s, sizeof hold_s); }
	// When it posted (now()), waiting at most `within` seconds for that; 0 if it did not.
	double posted(double within) const
	{
		pollfd p{posted_[0], POLLIN, 0};
		double at = 0;
		if (poll(&p, 1, static_cast<int>(within * 1000)) != 1 || read(posted_[0], &at, sizeof at) != sizeof at)
			return 0;
		return at;
	}

private:
	int go_[2] = {-1, -1}, posted_[2] = {-1, -1};
	pid_t pid_ = -1;
};

// Half-way through a second of the wall clock, a deadline counted in whole
// seconds of time() falls half a second short of two.
void at_half_second()
{
	timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	double frac = static_cast<double>(ts.tv_nsec) / 1e9;
	sleep_s(frac <= 0.5 ? 0.5 - frac : 1.5 - frac);
}

enum class killed { waiting, releasing };

struct Behind {
	const char *name;
	killed at;       // where the dead run was: in its wait, or right after its post
	double hold_s;   // how long the other program keeps the semaphore once the next run starts
	bool taken_over;  // past the next run's deadline: it takes the hold over then
};

void PrintTo(const Behind &c, std::ostream *os)
{
	*os << c.name;
}

const Behind kBehind[] = {
	{"killed_waiting_hold_1_7s", killed::waiting, 1.7, false},
	{"killed_waiting_hold_3s", killed::waiting, 3.0, true},
	{"killed_releasing_hold_1_7s", killed::releasing, 1.7, false},
	{"killed_releasing_hold_3s", killed::releasing, 3.0, true},
};

class DeadRunThenForeignHold : public DeviceWith<Behind> {};

// A run that died where it may or may not have held the semaphore, and then
// another program holds it: the next run waits out exactly its deadline, by
// a clock that only moves forward; it takes nothing over from a holder that
// posts before, and the count is 1 once everyone has given it back.
TEST_P(DeadRunThenForeignHold, NextRunWaitsOutItsDeadline)
{
	const Behind &c = GetParam();
	write_file(net_copy, image(body(home)));
	std::optional<ForeignUser> user;
	if (c.at == killed::waiting) {
		user.emplace();
		ASSERT_GT(user->pid(), 0);
		Proc w = Proc::start({"get", "1", "ssid"});
		const bool waits = wait_until(w, waits_in_futex);
		w.signal(SIGKILL);
		Result r = w.wait();
		ASSERT_TRUE(waits) << "the run never waited for the semaphore: " << r.describe();
		ASSERT_EQ(r.killed_by(), SIGKILL) << r.describe();
	} else {
		ASSERT_TRUE(run({"get", "1", "ssid"}).exited_ok());  // the lock files exist
		const Traced t = trace({"get", "1", "ssid"});
		const long post = t.find("sem_post");
		ASSERT_TRUE(post > 0 && t.find("pwrite /dev/shm/kvfile.holder", post) == post + 1)
			<< "no record written right after the post:\n" << t.listing();
		ASSERT_TRUE(kill_at({"get", "1", "ssid"}, post + 1));
		ASSERT_EQ(sem_count(), 1);
		user.emplace();
		ASSERT_GT(user->pid(), 0);
	}
	ASSERT_EQ(sem_count(), 0);

	at_half_second();
	Proc next = Proc::start({"get", "1", "ssid"});
	user->go(c.hold_s);
	Result r = next.wait(10);
	const double posted = user->posted(10);
	EXPECT_EQ(r.out, "home\n") << r.describe();
	EXPECT_EQ(r.err, "") << r.describe();
	if (c.taken_over) {
		EXPECT_GE(r.seconds, deadline - 0.01) << "took the hold over before its deadline: " << r.describe();
		EXPECT_LT(r.seconds, deadline + slack) << r.describe();
	} else {
		EXPECT_GE(r.seconds, c.hold_s) << "answered before the other program posted: " << r.describe();
		EXPECT_LT(r.seconds, c.hold_s + slack) << r.describe();
		EXPECT_EQ(sem_count(), 1) << "the hold was taken over beside the other program";
	}
	ASSERT_GT(posted, 0) << "the other program never posted";
	// Once both have given it back, the count is 1, whatever the next run did
	// with a post that no run of kvfile made.
	Result after = run({"get", "1", "ssid"});
	EXPECT_EQ(after.out, "home\n") << after.describe();
	EXPECT_LT(after.seconds, at_once) << after.describe();
	EXPECT_EQ(sem_count(), 1) << "a post too many is left in the semaphore";
}

INSTANTIATE_TEST_SUITE_P(Boundary, DeadRunThenForeignHold, ::testing::ValuesIn(kBehind),
			 [](const auto &info) { return std::string(info.param.name); });

// ---- /dev/shm hostile or exhausted ----------------------------------------------

// A small /dev/shm of its own, for the case that fills it.
bool shm_mounted;

// /dev/shm full but for the semaphore and the command lock, which exist; the
// holder record does not.  Skips where no tmpfs can be mounted.
void fill_shm(Fault &)
{
	if (mount("kvtest-shm", "/dev/shm", "tmpfs", 0, "size=64k,mode=1777") != 0)
		GTEST_SKIP() << "cannot mount a small tmpfs on /dev/shm here: " << strerror(errno);
	shm_mounted = true;
	ASSERT_TRUE(run({"get", "1", "ssid"}).exited_ok());
	ASSERT_EQ(unlink(holder_path), 0);
	int fd = open("/dev/shm/filler", O_WRONLY | O_CREAT | O_TRUNC, 0600);
	ASSERT_GE(fd, 0);
	static const char page[4096] = {};
	while (write(fd, page, sizeof page) > 0)
		;
	while (write(fd, page, 1) > 0)
		;
	EXPECT_EQ(errno, ENOSPC);
	close(fd);
}

void link_both(Fault &)
{
	ASSERT_EQ(link(holder_path, "/dev/shm/x"), 0) << strerror(errno);
	ASSERT_EQ(link(lock_path, "/dev/shm/y"), 0) << strerror(errno);
}

void directory_at_record(Fault &)
{
	ASSERT_EQ(unlink(holder_path), 0);
	ASSERT_EQ(mkdir(holder_path, 0777), 0);
}

// The lowest descriptor limit at which a run gets past the command lock:
// from then on the record is the next file it would open.
void limit_descriptors(Fault &f)
{
	for (long n = 3; n <= 32; n++) {
		Fault limited = f;
		limited.max_files = n;
		Result r = run({"get", "1", "ssid"}, limited);
		if (r.exited_ok() && r.err.find(lock_path) == std::string::npos) {
			f.max_files = n;
			printf("the command lock opens from a limit of %ld descriptors\n", n);
			return;
		}
	}
	FAIL() << "no descriptor limit up to 32 lets a run open the command lock";
}

struct ShmCase {
	const char *name;
	long as_user;
	std::function<void(Fault &)> cause;  // after one run made the lock files; may limit the runs
	std::function<void()> cure;          // takes the cause away again
	std::string err;                     // a set run's standard error under the cause
	bool stores;                         // and whether it stores its pair
};

void PrintTo(const ShmCase &c, std::ostream *os)
{
	*os << c.name;
}

const ShmCase kShm[] = {
	{"second_links", -1, link_both, [] {}, "CRC update\n", true},
	{"second_links_as_user", nobody, link_both, [] {}, "CRC update\n", true},
	{"full_at_first_record", -1, fill_shm, [] { ASSERT_EQ(unlink("/dev/shm/filler"), 0); },
	 "/dev/shm/kvfile.holder: No space left on device\n", false},
	{"directory_at_record_as_user", nobody, directory_at_record, [] { ASSERT_EQ(rmdir(holder_path), 0); },
	 "/dev/shm/kvfile.holder: refused: not a regular file\n", false},
	{"directory_at_record_replaced_by_root", -1, directory_at_record, [] {}, "CRC update\n", true},
	{"descriptor_limit", -1, limit_descriptors, [] {}, "/dev/shm/kvfile.holder: Too many open files\n", false},
};

class ShmHostile : public DeviceWith<ShmCase> {
protected:
	// What fresh_device() does not take away, for the cases after this one.
	void TearDown() override
	{
		if (shm_mounted)
			umount2("/dev/shm", MNT_DETACH);
		shm_mounted = false;
		for (const char *f : {"/dev/shm/x", "/dev/shm/y", "/dev/shm/filler"})
			unlink(f);
		rmdir(holder_path);
	}
};

// Whatever stands in /dev/shm, a run either keeps the hold protocol (so that
// a kill inside its hold is taken over by the next run) or changes nothing;
// it never holds the store with the protocol off.
TEST_P(ShmHostile, RunKeepsTheProtocolOrChangesNothing)
{
	const ShmCase &c = GetParam();
	write_file(net_copy, image(body(home)));
	ASSERT_EQ(chmod(net_copy, 0666), 0);  // an ordinary user's runs may write it
	ASSERT_TRUE(run({"get", "1", "ssid"}).exited_ok());
	Fault under;
	under.as_user = c.as_user;
	c.cause(under);
	if (HasFatalFailure() || IsSkipped())
		return;
	const std::string before = read_file(net_copy);
	Result a = run({"set", "1", "k", "a"}, under);
	if (WIFEXITED(a.status) && WEXITSTATUS(a.status) == cannot_drop_privileges)
		GTEST_SKIP() << "this sandbox cannot run as uid " << c.as_user;
	EXPECT_TRUE(a.exited_ok()) << a.describe();
	EXPECT_EQ(a.err, c.err) << a.describe();
	if (c.stores) {
		EXPECT_EQ(load(read_file(net_copy)).pairs, (Pairs{{"ssid", "home"}, {"k", "a"}}));
	} else {
		EXPECT_EQ(read_file(net_copy), before) << "a refused run changed the file";
	}
	EXPECT_EQ(sem_count(), 1) << "after the run under the cause";

	// A later run under the cause, killed where it loads the file: inside its
	// hold, if it took one.
	const Traced t = trace({"set", "1", "k", "b"}, under);
	if (const long load_at = t.find("open /config/net_config.bin"))
		kill_at({"set", "1", "k", "c"}, load_at, under);
	c.cure();
	ASSERT_FALSE(HasFatalFailure());
	expect_store_answers("after a kill under the cause", c.as_user);

	// And with the cause gone: a change is stored, and a kill inside a hold is
	// taken over.
	Fault as;
	as.as_user = c.as_user;
	const Traced works = trace({"set", "1", "k", "d"}, as);
	EXPECT_EQ(works.result.err, "CRC update\n") << works.result.describe();
	const long load_at = works.find("open /config/net_config.bin");
	ASSERT_GT(load_at, 0) << works.listing();
	EXPECT_TRUE(kill_at({"set", "1", "k", "e"}, load_at, as)) << "the run was not stopped inside its hold";
	expect_store_answers("after a kill inside the hold", c.as_user);
	struct stat st;
	EXPECT_TRUE(lstat(holder_path, &st) == 0 && S_ISREG(st.st_mode)) << "the holder record is no regular file";
}

INSTANTIATE_TEST_SUITE_P(Boundary, ShmHostile, ::testing::ValuesIn(kShm),
			 [](const auto &info) { return std::string(info.param.name); });

// ---- a stepped wall clock --------------------------------------------------------

struct StepCase {
	const char *name;
	long seconds;  // the step
	long after;    // readings of the wall clock before it
};

void PrintTo(const StepCase &c, std::ostream *os)
{
	*os << c.name;
}

const StepCase kSteps[] = {
	{"hour_ahead_after_first_reading", 3600, 1},
	{"hour_behind_after_first_reading", -3600, 1},
	{"hour_ahead_from_start", 3600, 0},
	{"hour_behind_from_start", -3600, 0},
};

class WallClockStep : public DeviceWith<StepCase> {};

// The store lock's deadline is two seconds of a clock that the wall clock's
// steps do not move: behind a holder that keeps it, a run gives up after two
// seconds, whatever the wall clock says.
TEST_P(WallClockStep, LeavesTheDeadlineAlone)
{
	const StepCase &c = GetParam();
	write_file(net_copy, image(body(home)));
	pid_t holder = start_semaphore_user({});
	ASSERT_GT(holder, 0);
	Fault stepped;
	stepped.preload = CLOCKSTEP;
	stepped.env = {"CLOCKSTEP_SECONDS=" + std::to_string(c.seconds), "CLOCKSTEP_AFTER=" + std::to_string(c.after)};
	Result r = Proc::start({"get", "1", "ssid"}, stepped).wait(deadline + 4);
	end(holder);
	EXPECT_EQ(r.out, "") << r.describe();
	EXPECT_EQ(r.err, timed_out) << r.describe();
	EXPECT_GE(r.seconds, deadline - 0.01) << "gave up early: " << r.describe();
	EXPECT_LT(r.seconds, deadline + slack) << "waited past its deadline: " << r.describe();
}

INSTANTIATE_TEST_SUITE_P(Boundary, WallClockStep, ::testing::ValuesIn(kSteps),
			 [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace durable
