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
constexpr double at_once = deadline;  // a run that waited for a lock would have waited a whole deadline
constexpr long nobody = 65534;
constexpr const char *lock_path = paths::command_lock.data();
constexpr const char *holder_path = paths::holder.data();
constexpr const char *cgi_copy = paths::cgi_copy.data();
constexpr const char *cgi_factory = paths::cgi_factory.data();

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
		EXPECT_LT(r.seconds, (i == 0 ? 2 : 1) * deadline) << "run " << i << " " << after << ": " << r.describe();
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
	// It says so, and takes the semaphore the name leads to now.
	EXPECT_EQ(r.err, "sem_lock: sem_kvfile replaced; taking it anew\nCRC update\n") << r.describe();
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
		EXPECT_LT(r.seconds, c.hold_s) << "waited for the other program's post: " << r.describe();
	} else {
		EXPECT_GE(r.seconds, c.hold_s) << "answered before the other program posted: " << r.describe();
		EXPECT_LT(r.seconds, 2 * deadline) << "waited twice: " << r.describe();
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

// ---- output that takes no byte ------------------------------------------------

// A descriptor that takes no byte: a full pipe that nobody reads, or a
// terminal whose output is stopped (as ^S stops it).  fd goes to the run.
struct StalledOutput {
	int fd = -1, other = -1;
	std::string why_not;  // why it could not be made

	explicit StalledOutput(bool terminal)
	{
		if (terminal) {
			other = posix_openpt(O_RDWR | O_NOCTTY);
			if (other < 0 || grantpt(other) != 0 || unlockpt(other) != 0 || !ptsname(other)) {
				why_not = std::string("no pseudo-terminal: ") + strerror(errno);
				return;
			}
			fd = open(ptsname(other), O_RDWR | O_NOCTTY);
			if (fd < 0 || tcflow(fd, TCOOFF) != 0)
				why_not = std::string("cannot stop the terminal's output: ") + strerror(errno);
			return;
		}
		int p[2];
		if (pipe(p) != 0) {
			why_not = strerror(errno);
			return;
		}
		other = p[0];
		fd = p[1];
		fcntl(fd, F_SETFL, O_NONBLOCK);
		static const char page[4096] = {};
		while (write(fd, page, sizeof page) > 0)
			;
		while (write(fd, page, 1) > 0)
			;
		fcntl(fd, F_SETFL, 0);  // the run's write blocks
	}
	~StalledOutput()
	{
		for (int d : {fd, other})
			if (d >= 0)
				close(d);
	}
};

struct Stall {
	const char *name;
	std::vector<std::string> words;
	bool terminal;
};

void PrintTo(const Stall &c, std::ostream *os)
{
	*os << c.name;
}

const Stall kStalls[] = {
	{"get_into_full_pipe", {"get", "1", "psk"}, false},
	{"show_into_full_pipe", {"show", "1"}, false},
	{"get_to_stopped_terminal", {"get", "1", "psk"}, true},
	{"show_to_stopped_terminal", {"show", "1"}, true},
};

class OutputBlocked : public DeviceWith<Stall> {};

// A reader whose output blocks holds no lock while it waits to write: other
// readers and writers go on at once, and SIGTERM ends it.
TEST_P(OutputBlocked, HoldsNoLockAndEndsOnSigterm)
{
	const Stall &c = GetParam();
	write_file(net_copy, image({{"ssid", "home"}, {"psk", "secret"}}));
	StalledOutput out(c.terminal);
	if (!out.why_not.empty())
		GTEST_SKIP() << out.why_not;
	Fault to;
	to.out_fd = out.fd;
	Proc stuck = Proc::start(c.words, to);
	ASSERT_TRUE(wait_until(stuck, writes_to_stdout)) << "the run never blocked on its output: " << stuck.wait(1).describe();

	Result get = Proc::start({"get", "1", "ssid"}).wait(4);
	EXPECT_EQ(get.out, "home\n") << "a reader beside the blocked run: " << get.describe();
	EXPECT_LT(get.seconds, at_once) << "a reader waited for the blocked run: " << get.describe();
	Result set = Proc::start({"set", "1", "k", "v"}).wait(4);
	EXPECT_EQ(set.err, "CRC update\n") << "a writer beside the blocked run: " << set.describe();
	EXPECT_LT(set.seconds, at_once) << "a writer waited for the blocked run: " << set.describe();

	const double sent = now();
	stuck.signal(SIGTERM);
	Result r = stuck.wait(3);
	EXPECT_EQ(r.killed_by(), SIGTERM) << "SIGTERM did not end the blocked run: " << r.describe();
	EXPECT_LT(now() - sent, 1.0) << r.describe();
	EXPECT_EQ(sem_count(), 1);
	EXPECT_EQ(load(read_file(net_path)).pairs, (Pairs{{"ssid", "home"}, {"psk", "secret"}, {"k", "v"}}));
}

INSTANTIATE_TEST_SUITE_P(Boundary, OutputBlocked, ::testing::ValuesIn(kStalls),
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

// ---- the caller's SIGALRM during a wait for a lock -----------------------------

struct AlarmCase {
	const char *name;
	std::vector<std::string> words;
	const char *held;  // the file the test holds an exclusive flock on
	bool by_timer;     // an inherited timer; else a SIGALRM sent once the run waits
};

void PrintTo(const AlarmCase &c, std::ostream *os)
{
	*os << c.name;
}

// (An inherited timer during the wait for the command lock: outcome_test.)
const AlarmCase kAlarms[] = {
	{"timer_get_waits_for_hold_lock", {"get", "1", "ssid"}, holder_path, true},
	{"sent_set_waits_for_command_lock", {"set", "1", "ssid", "x"}, lock_path, false},
	{"sent_get_waits_for_hold_lock", {"get", "1", "ssid"}, holder_path, false},
};

class CallersAlarm : public DeviceWith<AlarmCase> {};

constexpr double alarm_s = 0.5;
// The lock stays held this long past the alarm: a run that ended before had
// not waited for it.
constexpr double held_past_alarm = 3.0;

// SIGALRM is the caller's: a wait for a lock neither catches it nor puts it
// off, so it ends the run when it comes.
TEST_P(CallersAlarm, EndsTheWaitingRunWhenItComes)
{
	const AlarmCase &c = GetParam();
	write_file(net_copy, image(body(home)));
	ASSERT_TRUE(run({"get", "1", "ssid"}).exited_ok());  // the lock files exist
	int held = open(c.held, O_RDONLY);
	ASSERT_GE(held, 0);
	ASSERT_EQ(flock(held, LOCK_EX), 0);
	flock_ino = inode(c.held);
	Fault f;
	if (c.by_timer)
		f.alarm_after = alarm_s;
	Proc p = Proc::start(c.words, f);
	const bool waits = wait_until(p, waits_for_that_flock);
	const double sent = now();
	if (!c.by_timer)
		p.signal(SIGALRM);
	// The lock stays held well past the alarm (and past the hold lock's
	// deadline), so that only the alarm can end the run in time.
	const double until = now() + held_past_alarm;
	while (!p.done() && now() < until)
		sleep_s(0.001);
	const bool ended_in_the_wait = p.done();
	close(held);
	Result r = p.wait(5);
	ASSERT_TRUE(waits) << "the run never waited for " << c.held << ": " << r.describe();
	EXPECT_TRUE(ended_in_the_wait) << "the alarm waited for the lock: " << r.describe();
	EXPECT_EQ(r.killed_by(), SIGALRM) << r.describe();
	if (c.by_timer) {
		EXPECT_LT(r.seconds, alarm_s + held_past_alarm) << r.describe();
	} else {
		EXPECT_LT(now() - sent, held_past_alarm) << r.describe();
	}
	EXPECT_EQ(load(read_file(net_copy)).pairs, home);
	EXPECT_EQ(sem_count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Boundary, CallersAlarm, ::testing::ValuesIn(kAlarms),
			 [](const auto &info) { return std::string(info.param.name); });

// ---- a signal while the shell restores a file ---------------------------------

struct ShellCase {
	const char *name;
	std::vector<std::string> words;
	int sig;
};

void PrintTo(const ShellCase &c, std::ostream *os)
{
	*os << c.name;
}

const ShellCase kShell[] = {
	{"update_sigint", {"update", "0"}, SIGINT},
	{"set_sigint", {"set", "0", "k", "v"}, SIGINT},
	{"update_sigquit", {"update", "0"}, SIGQUIT},
};

class SignalBeforeShellRestore : public DeviceWith<ShellCase> {};

// A signal that waits inside a hold outlives the shell that the hold runs
// (which ignores SIGINT and SIGQUIT while it lasts): the restore finishes,
// and then the signal ends the run; the file says what was done.
TEST_P(SignalBeforeShellRestore, RestoreFinishesThenTheSignalActs)
{
	const ShellCase &c = GetParam();
	const Pairs factory{{"lang", "en"}, {"http_port", "80"}};
	write_file(cgi_factory, image(body(factory)));
	ASSERT_TRUE(run({"get", "1", "ssid"}).exited_ok());  // the lock files exist
	// Where a run loads the missing file.
	const Traced t = trace(c.words);
	ASSERT_TRUE(t.result.exited_ok()) << t.result.describe();
	const long load_at = t.find("open /config/cgi_config.bin", t.find("sem_clockwait taken"));
	ASSERT_GT(load_at, 0) << t.listing();
	ASSERT_EQ(unlink(cgi_copy), 0);

	Proc p = Proc::start(c.words, Fault{load_at, -1, ""});
	ASSERT_TRUE(p.wait_stopped()) << p.wait().describe();
	p.signal(c.sig);
	p.signal(SIGCONT);
	Result r = p.wait(10);
	EXPECT_EQ(r.killed_by(), c.sig) << "the signal was lost in the restore: " << r.describe();
	Loaded l = load(read_file(cgi_copy));
	ASSERT_TRUE(l.sound) << l.why;
	EXPECT_EQ(l.pairs, factory);
	EXPECT_EQ(sem_count(), 1) << "the run died holding the store";
}

INSTANTIATE_TEST_SUITE_P(Boundary, SignalBeforeShellRestore, ::testing::ValuesIn(kShell),
			 [](const auto &info) { return std::string(info.param.name); });

// ---- a reader beside a writer's flush -----------------------------------------

// The flush of every file system after a change holds no lock: the change is
// the file by then, and a reader sees it at once.
TEST_F(Boundary, ReaderAnswersWhileAWriterFlushes)
{
	write_file(net_copy, image(body(home)));
	ASSERT_TRUE(run({"get", "1", "ssid"}).exited_ok());  // the lock files exist
	const Traced t = trace({"set", "1", "k", "traced"});
	const long sync_at = t.find("sync", t.find("rename"));
	ASSERT_GT(sync_at, 0) << "no flush after the change:\n" << t.listing();
	Proc w = Proc::start({"set", "1", "k", "v"}, Fault{sync_at, -1, ""});
	ASSERT_TRUE(w.wait_stopped()) << w.wait().describe();
	Result r = Proc::start({"get", "1", "k"}).wait(4);
	EXPECT_EQ(r.out, "v\n") << r.describe();
	EXPECT_LT(r.seconds, at_once) << "the reader waited for the flush: " << r.describe();
	w.signal(SIGCONT);
	Result wr = w.wait(10);
	EXPECT_TRUE(wr.exited_ok()) << wr.describe();
	EXPECT_EQ(wr.err, "CRC update\n") << wr.describe();
}

// ---- closed standard descriptors ----------------------------------------------

struct ClosedCase {
	const char *name;
	std::vector<int> fds;
};

void PrintTo(const ClosedCase &c, std::ostream *os)
{
	*os << c.name;
}

const ClosedCase kClosed[] = {
	{"stdin_stdout", {0, 1}},
	{"stdin_stdout_stderr", {0, 1, 2}},
};

class ClosedStandardDescriptors : public DeviceWith<ClosedCase> {};

// Files that a run opens never become its standard output or error: an
// answer lands in no file in /dev/shm, and the settings file is not written.
TEST_P(ClosedStandardDescriptors, AnswerLandsInNoFile)
{
	const ClosedCase &c = GetParam();
	write_file(net_copy, image({{"ssid", "home"}, {"psk", "secret"}}));
	const std::string before = read_file(net_copy);
	Fault f;
	f.closed = c.fds;
	for (int round = 0; round < 2; round++) {  // creating the lock files, and finding them
		Result r = run({"get", "1", "psk"}, f);
		EXPECT_TRUE(r.exited_ok()) << "round " << round << ": " << r.describe();
	}
	DIR *d = opendir("/dev/shm");
	ASSERT_NE(d, nullptr);
	while (dirent *e = readdir(d)) {
		const std::string path = std::string("/dev/shm/") + e->d_name;
		struct stat st;
		if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
			EXPECT_EQ(read_file(path).find("secret"), std::string::npos) << "the answer was written into " << path;
		}
	}
	closedir(d);
	EXPECT_EQ(read_file(net_copy), before);
	Result next = run({"get", "1", "psk"});
	EXPECT_EQ(next.out, "secret\n") << next.describe();
	EXPECT_LT(next.seconds, at_once) << next.describe();
}

INSTANTIATE_TEST_SUITE_P(Boundary, ClosedStandardDescriptors, ::testing::ValuesIn(kClosed),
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
	EXPECT_LT(r.seconds, 2 * deadline) << "waited past its deadline: " << r.describe();
}

INSTANTIATE_TEST_SUITE_P(Boundary, WallClockStep, ::testing::ValuesIn(kSteps),
			 [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace durable
