// What another local user can plant where kvfile opens its files, and the
// holds that user can take: no run may hang, crash, write through a planted
// file, or share a lock with another writer.
#include "commit_trace.h"
#include "harness.h"
#include "paths.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace durable {
namespace {

constexpr const char *lock_path = paths::command_lock.data();
constexpr const char *holder_path = paths::holder.data();
constexpr const char *temp_path = "/config/.net_config.bin.tmp";
constexpr const char *victim = "/config/victim";
constexpr long nobody = 65534;
// The store lock's wait: a run that waited for a lock took at least this long.
constexpr double deadline = 2.0;

uid_t owner(const char *path)
{
	struct stat st;
	return lstat(path, &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

void plant_file(const char *path, uid_t uid)
{
	write_file(path, "");
	ASSERT_EQ(chmod(path, 0666), 0);
	// An ordinary user's sandbox maps that user alone, so no other owner can
	// be given (EINVAL for an unmapped id, EPERM without the capability).
	if (chown(path, uid, uid) != 0 && (errno == EINVAL || errno == EPERM))
		GTEST_SKIP() << "this sandbox cannot give a file the owner " << uid << " (" << strerror(errno) << ")";
	ASSERT_EQ(owner(path), uid) << strerror(errno);
}

struct Planted {
	const char *name;
	std::function<void()> plant;
	std::vector<std::string> words;
	long as_user;
	std::string out, err;
	int exit_status;
	Pairs after;                           // what the settings file holds afterwards
	std::function<void()> check = [] {};  // anything else the case must show
};

void PrintTo(const Planted &c, std::ostream *os)
{
	*os << c.name;
}

const Pairs home{{"ssid", "home"}};
const Pairs home_x{{"ssid", "home"}, {"k", "x"}};

void plant_fifo(const char *path)
{
	ASSERT_EQ(mkfifo(path, 0666), 0);
}

void plant_dir(const char *path)
{
	ASSERT_EQ(mkdir(path, 0777), 0);
}

void plant_link_to_settings(const char *path)
{
	ASSERT_EQ(symlink(net_copy, path), 0);
}

// A file of another user's that its maker narrowed to itself.
void plant_narrowed(const char *path)
{
	plant_file(path, 1234);
	ASSERT_EQ(chmod(path, 0600), 0);
}

// Root's run took the file over: root's, open to every user's runs.
void expect_taken_over(const char *path)
{
	struct stat st;
	ASSERT_EQ(lstat(path, &st), 0);
	EXPECT_EQ(st.st_uid, 0u);
	EXPECT_EQ(st.st_mode & 07777, 0666u);
}

// The command lock and the record as one file: the hold lock would wait for
// the run's own command lock.
void plant_linked_record()
{
	plant_file(lock_path, 0);
	ASSERT_EQ(link(lock_path, holder_path), 0);
}

constexpr const char *lock_refused = "/dev/shm/kvfile.lock: refused: not a regular file\n";
constexpr const char *record_refused = "/dev/shm/kvfile.holder: refused: not a regular file\n";

// Root puts a fresh file in place of what was planted, and the command goes
// ahead; any other user's run refuses it and changes nothing.
const std::vector<Planted> kPlanted = {
	{"fifo_at_command_lock_replaced_by_root", [] { plant_fifo(lock_path); }, {"get", "1", "ssid"}, -1, "home\n", "", 0, home},
	{"fifo_at_command_lock_refused", [] { plant_fifo(lock_path); }, {"get", "1", "ssid"}, nobody, "", lock_refused, 0, home},
	{"symlink_at_command_lock_replaced_by_root", [] { plant_link_to_settings(lock_path); }, {"set", "1", "k", "x"}, -1, "",
	 "CRC update\n", 0, home_x},
	{"symlink_at_command_lock_refused", [] { plant_link_to_settings(lock_path); }, {"set", "1", "k", "x"}, nobody, "",
	 lock_refused, 0, home},
	{"directory_at_command_lock_replaced_by_root", [] { plant_dir(lock_path); }, {"set", "1", "k", "x"}, -1, "",
	 "CRC update\n", 0, home_x},
	{"command_lock_of_another_user_refused", [] { plant_file(lock_path, 1234); }, {"get", "1", "ssid"}, nobody, "",
	 "/dev/shm/kvfile.lock: refused: owned by another user\n", 0, home},
	{"command_lock_of_another_user_taken_over_by_root", [] { plant_file(lock_path, 1234); }, {"set", "1", "k", "x"}, -1,
	 "", "CRC update\n", 0, home_x, [] { EXPECT_EQ(owner(lock_path), 0u); }},
	// Narrowed by its planter, it must come back open to every user's runs.
	{"narrowed_command_lock_taken_over_by_root_reopened", [] { plant_narrowed(lock_path); }, {"set", "1", "k", "x"}, -1,
	 "", "CRC update\n", 0, home_x, [] { expect_taken_over(lock_path); }},
	{"command_lock_linked_to_holder_record_replaced_by_root", plant_linked_record, {"set", "1", "k", "x"}, -1, "",
	 "CRC update\n", 0, home_x},
	{"command_lock_linked_to_holder_record_refused", plant_linked_record, {"set", "1", "k", "x"}, nobody, "",
	 "/dev/shm/kvfile.holder: refused: the same file as another lock\n", 0, home},
	{"fifo_at_holder_record_replaced_by_root", [] { plant_fifo(holder_path); }, {"set", "1", "k", "x"}, -1, "",
	 "CRC update\n", 0, home_x},
	{"fifo_at_holder_record_refused", [] { plant_fifo(holder_path); }, {"set", "1", "k", "x"}, nobody, "", record_refused, 0,
	 home},
	{"directory_at_holder_record_refused", [] { plant_dir(holder_path); }, {"set", "1", "k", "x"}, nobody, "",
	 record_refused, 0, home},
	// A record narrowed by the user who made it locks every other user's runs
	// out until root's run takes it over.
	{"narrowed_holder_record_refused", [] { plant_narrowed(holder_path); }, {"set", "1", "k", "x"}, nobody, "",
	 "/dev/shm/kvfile.holder: Permission denied\n", 0, home},
	{"narrowed_holder_record_taken_over_by_root", [] { plant_narrowed(holder_path); }, {"set", "1", "k", "x"}, -1, "",
	 "CRC update\n", 0, home_x, [] { expect_taken_over(holder_path); }},
	{"fifo_at_replacement", [] { plant_fifo(temp_path); }, {"set", "1", "k", "x"}, -1, "", "CRC update\n", 0, home_x},
	{"empty_semaphore_file", [] { plant_file(paths::sem_file.data(), 0); }, {"get", "1", "ssid"}, -1, "",
	 "sem_open:: /dev/shm/sem.sem_kvfile cannot hold a semaphore\nsemaphore_init fail!!!\n", 255, home},
};

class PlantedFile : public DeviceWith<Planted> {};

TEST_P(PlantedFile, IsRefusedOrRemovedWithoutAHang)
{
	const Planted &c = GetParam();
	write_file(net_copy, image({{"ssid", "home"}}));
	ASSERT_EQ(chmod(net_copy, 0666), 0);
	c.plant();
	ASSERT_FALSE(HasFatalFailure());
	if (IsSkipped())
		return;
	Fault as;
	as.as_user = c.as_user;
	Proc p = Proc::start(c.words, as);
	Result r = p.wait(10);
	if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == cannot_drop_privileges)
		GTEST_SKIP() << "this sandbox cannot run as uid " << c.as_user;
	ASSERT_FALSE(r.hung) << r.describe();
	EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == c.exit_status) << r.describe();
	EXPECT_EQ(r.out, c.out);
	EXPECT_EQ(r.err, c.err);
	EXPECT_LT(r.seconds, deadline) << "waited for a lock: " << r.describe();
	Loaded l = load(read_file(net_path));
	ASSERT_TRUE(l.sound) << l.why;
	EXPECT_EQ(l.pairs, c.after);
	EXPECT_TRUE(settings_path_is_link());
	EXPECT_EQ(stray_files(), std::vector<std::string>{});
	c.check();
}

INSTANTIATE_TEST_SUITE_P(Hostile, PlantedFile, ::testing::ValuesIn(kPlanted),
			 [](const auto &info) { return std::string(info.param.name); });

// The number of the first call of the run's log that begins with prefix, from
// the end when last.
long call_number(const std::vector<std::string> &calls, const std::string &prefix, bool last = false)
{
	long found = 0;
	for (size_t i = 0; i < calls.size(); i++) {
		if (calls[i].rfind(prefix, 0) == 0) {
			found = static_cast<long>(i) + 1;
			if (!last)
				break;
		}
	}
	return found;
}

std::vector<std::string> trace(const std::vector<std::string> &words)
{
	const std::string log = "/tmp/trace.log";
	unlink(log.c_str());
	EXPECT_TRUE(run({"get", "1", "ssid"}).exited_ok());  // the lock files exist from now on
	EXPECT_TRUE(run(words, Fault{0, -1, log}).exited_ok());
	return read_calls(log);
}

class SwappedLockFile : public Device {};

// A fresh file renamed over the lock while a writer waits for it: the writer
// must lock what the name leads to, so it waits for whoever holds that one.
TEST_F(SwappedLockFile, WriterLocksTheFileTheNameLeadsTo)
{
	write_file(net_copy, image({{"ssid", "home"}}));
	long at = call_number(trace({"set", "1", "k", "x"}), std::string("flock ") + lock_path);
	ASSERT_GT(at, 0);
	Proc writer = Proc::start({"set", "1", "k", "y"}, Fault{at, -1, ""});
	ASSERT_TRUE(writer.wait_stopped());
	write_file("/dev/shm/fresh.lock", "");
	int fresh = open("/dev/shm/fresh.lock", O_RDONLY);
	ASSERT_GE(fresh, 0);
	ASSERT_EQ(flock(fresh, LOCK_EX), 0);  // another writer holds the file now named
	ASSERT_EQ(rename("/dev/shm/fresh.lock", lock_path), 0);
	struct stat held;
	ASSERT_EQ(fstat(fresh, &held), 0);
	writer.signal(SIGCONT);
	bool waits = false;
	for (double until = now() + 10; !waits && !writer.done() && now() < until; usleep(1000))
		waits = waits_for_flock(writer.pid(), held.st_ino);
	EXPECT_TRUE(waits) << "the writer went ahead on a lock that no longer excludes anyone";
	close(fresh);
	Result r = writer.wait(10);
	EXPECT_TRUE(r.exited_ok()) << r.describe();
	EXPECT_EQ(r.err, "CRC update\n");
	EXPECT_EQ(load(read_file(net_path)).pairs, (Pairs{{"ssid", "home"}, {"k", "y"}}));
}

class LinkAtReplacement : public Device {};

// A hard link planted at the replacement's name just before the commit opens
// it: the commit must not write through it into the linked file.
TEST_F(LinkAtReplacement, IsNeverWrittenThrough)
{
	write_file(net_copy, image({{"ssid", "home"}}));
	long at = call_number(trace({"set", "1", "k", "x"}), std::string("open ") + temp_path);
	ASSERT_GT(at, 0);
	Proc p = Proc::start({"set", "1", "k", "y"}, Fault{at, -1, ""});
	ASSERT_TRUE(p.wait_stopped());
	write_file(victim, "precious");
	ASSERT_EQ(chmod(victim, 0600), 0);
	unlink(temp_path);
	ASSERT_EQ(link(victim, temp_path), 0);
	p.signal(SIGCONT);
	Result r = p.wait(10);
	EXPECT_TRUE(r.exited_ok()) << r.describe();
	EXPECT_EQ(read_file(victim), "precious");
	struct stat st;
	ASSERT_EQ(stat(victim, &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0600u);
	// The commit refused to go on: the settings file is the whole old one.
	EXPECT_EQ(r.err, "error occurred: kvfile_commit: File exists\n");
	EXPECT_EQ(load(read_file(net_path)).pairs, (Pairs{{"ssid", "home"}, {"k", "x"}}));
	unlink(victim);
	unlink(temp_path);
}

class LinkPlantedInConfig : public DeviceWith<const char *> {};

// A user who may write /config puts a link where a settings file was.  The
// device's own links lead into /config; from there, no run follows another
// link, neither to write nor to read.
TEST_P(LinkPlantedInConfig, IsNeverWrittenOrReadThrough)
{
	const std::string which = GetParam();
	const char *settings = which == "cgi" ? paths::cgi_copy.data() : net_copy;
	const std::string precious = image({{"ssid", "precious"}});
	write_file(victim, precious);
	write_file(paths::cgi_copy.data(), image({{"lang", "en"}}));
	write_file(net_copy, image({{"ssid", "home"}}));
	ASSERT_EQ(unlink(settings), 0);
	ASSERT_EQ(symlink(victim, settings), 0);
	Result r = run(which == "cgi" ? std::vector<std::string>{"get", "0", "ssid"}
				      : std::vector<std::string>{"set", "1", "ssid", "x"});
	EXPECT_FALSE(r.hung) << r.describe();
	EXPECT_EQ(read_file(victim), precious) << "written through the planted link";
	EXPECT_EQ(r.out.find("precious"), std::string::npos) << "read through the planted link: " << r.describe();
	EXPECT_NE(r.err.find("Too many levels of symbolic links"), std::string::npos) << r.describe();
	unlink(victim);
	unlink(settings);
}

INSTANTIATE_TEST_SUITE_P(Files, LinkPlantedInConfig, ::testing::Values("cgi", "net"),
			 [](const auto &info) { return std::string(info.param); });

class ContendedHolderRecord : public Device {};

// A user holding a flock on the 0666 holder record holds the store as one who
// holds the semaphore does: a run gives up at its deadline, never later.
TEST_F(ContendedHolderRecord, RunGivesUpAtTheDeadline)
{
	write_file(net_copy, image({{"ssid", "home"}}));
	pid_t dead = fork();
	if (dead == 0) {
		sem_t *s = sem_open(paths::sem_name, O_CREAT, 0666, 1);
		_exit(s != SEM_FAILED && sem_trywait(s) == 0 ? 0 : 1);
	}
	int st = -1;
	waitpid(dead, &st, 0);
	ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	write_file(holder_path, holder_line(static_cast<int>(dead), 'w'));
	ASSERT_EQ(chmod(holder_path, 0666), 0);
	int fd = open(holder_path, O_RDONLY);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(flock(fd, LOCK_EX), 0);
	Proc p = Proc::start({"get", "1", "ssid"});
	Result r = p.wait(6);
	close(fd);
	ASSERT_FALSE(r.hung) << r.describe();
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, timed_out);
	EXPECT_LT(r.seconds, 2 * deadline) << r.describe();
	// Once the record is free again, the dead hold (a record of a run that
	// may have held it) is taken over after one deadline.
	Result next = run({"get", "1", "ssid"});
	EXPECT_EQ(next.out, "home\n") << next.describe();
}

class SignalWhileLocked : public Device {};

// A signal that waited while get held its locks ends the run when they are
// released; what get printed must reach the caller all the same.
// A signal that waited for the store acts once it is given back, as the
// caller's own disposition says: before the run prints, so that a signal
// ends a run whose output would block.
TEST_F(SignalWhileLocked, ActsOnceTheStoreIsGivenBack)
{
	write_file(net_copy, image({{"ssid", "home"}}));
	long post = call_number(trace({"get", "1", "ssid"}), "sem_post", true);
	ASSERT_GT(post, 0);
	Proc p = Proc::start({"get", "1", "ssid"}, Fault{post, -1, ""});
	ASSERT_TRUE(p.wait_stopped());
	p.signal(SIGTERM);
	p.signal(SIGCONT);
	Result r = p.wait(5);
	EXPECT_EQ(r.killed_by(), SIGTERM) << r.describe();
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(sem_count(), 1);
}

}  // namespace
}  // namespace durable
