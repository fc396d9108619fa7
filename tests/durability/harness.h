// harness.h - drive the installed kvfile from inside a device sandbox.
//
// The durability tests run inside scripts/sandbox (ctest starts them there), so
// /customer, /config and /dev/shm are the sandbox's own and the installed kvfile
// runs unchanged with its compiled-in paths.  This header starts kvfile
// processes (optionally stopped at a chosen call by the kvfault preload helper),
// waits for them with a deadline, and reads and writes settings-file images.
#pragma once

#include "file_bytes.h"
#include "settings_image.h"
#include "paths.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <semaphore.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace durable {

constexpr const char *net_path = paths::net.data();  // the settings path
constexpr const char *net_copy = paths::net_copy.data();         // where it leads
inline constexpr const char *net_crc_ok = "/customer/wifi/net_config.bin:crc ok\n";
inline constexpr const char *timed_out = "sem_lock() 2s timed out\n";

using Pairs = std::map<std::string, std::string>;

// Stops the run at call `stop_at` of the kvfault numbering (0: never); with
// split >= 0 a write chosen as the stop is cut after `split` bytes.  `log`
// receives one line per call.
struct Fault {
	long stop_at = 0;
	long split = -1;
	std::string log;
	long as_user = -1;  // >= 0: the run drops to this uid (and gid) first
	std::string input = "";  // the run's standard input
	std::vector<std::string> wrapper = {};  // words run before the program (strace, say)
	std::string out_to = "";   // standard output goes here instead of being kept
	double alarm_after = 0;    // > 0: the run inherits a timer that raises SIGALRM then
	int out_fd = -1;           // >= 0: standard output is this descriptor of the test's (a pipe, a terminal)
	std::vector<int> closed = {};  // descriptors the run starts without (0 and 1: no input, no output)
	long max_files = 0;        // > 0: the run's RLIMIT_NOFILE, so that its opens fail past it
	std::string preload = "";  // a preload library of the test's own, besides kvfault
	std::vector<std::string> env = {};  // "NAME=VALUE" settings the run's environment gets
};

// Exit status of a run that could not drop to Fault::as_user.
inline constexpr int cannot_drop_privileges = 125;

struct Result {
	std::string out, err;
	int status = -1;        // as waitpid gives it
	double seconds = 0;     // from start (or from the gate opening) to exit
	bool hung = false;      // killed by the harness after its deadline

	bool exited_ok() const;
	int killed_by() const;  // signal that ended the run, or 0
	std::string describe() const;
};

// One kvfile process.  One that has not been waited for when its handle goes
// (a failed assertion returned early) is killed and reaped, so that no
// stopped run is left holding a lock.
class Proc {
public:
	Proc() = default;
	Proc(Proc &&other) noexcept { *this = std::move(other); }
	Proc &operator=(Proc &&other) noexcept;
	Proc(const Proc &) = delete;
	Proc &operator=(const Proc &) = delete;
	~Proc();

	// Starts kvfile with the words after the program name.  With gate >= 0 the
	// process waits, before it execs, until the write end of that pipe closes,
	// so many runs can be let go at the same moment.
	static Proc start(const std::vector<std::string> &words, const Fault &fault = {}, int gate = -1);

	// Waits until the process stops (kvfault's SIGSTOP); false if it ended or
	// the deadline passed.
	bool wait_stopped(double deadline_seconds = 10);
	// True once the process has ended (reaps it).
	bool done();
	// Waits for the end; after the deadline the process is killed and the
	// result marked hung.
	Result wait(double deadline_seconds = 30);
	void signal(int sig) const;
	pid_t pid() const { return pid_; }
	// Measure from this moment (e.g. when the gate opened).
	void restart_clock();

private:
	Result collect();
	pid_t pid_ = -1;
	std::string in_path_, out_path_, err_path_;
	double start_ = 0;
	int status_ = -1;
	bool reaped_ = false;
	double ended_ = 0;
};

// Runs kvfile to its end.
Result run(const std::vector<std::string> &words, const Fault &fault = {});

// The calls of one run as kvfault numbered them: entry n-1 is call n's line
// without its number ("write /config/.net_config.bin.tmp 36 bytes").
std::vector<std::string> read_calls(const std::string &log);

double now();
using fixture::read_file;
using fixture::write_file;
bool exists(const std::string &path);
// Names in /config that are not settings files ("." entries: replacement images).
std::vector<std::string> stray_files(const char *dir = "/config");
// The settings path is still the device's symlink into /config.
bool settings_path_is_link();

// Settings file images: image(body(pairs)) for a correct header and checksum.
using fixture::body;
using fixture::image;

// What a reader of the file sees: sound when the loader takes it whole (every
// pair, result 0; see loader_model.h) and it ends where its header's length
// says, as a commit writes it; `why` says what is wrong otherwise.
struct Loaded {
	bool sound = false;
	std::string why;
	Pairs pairs;
};
Loaded load(const std::string &bytes);

// Makes the sandbox a fresh device again: no settings files in /config, no
// semaphore, no lock or holder file, so that cases run in one process do not
// meet each other's leftovers.  Gives an error text when this is no sandbox.
std::string fresh_device();

// Fixtures for the cases: each starts on a fresh device.
class Device : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_EQ(fresh_device(), ""); }
};
template <class T>
class DeviceWith : public Device, public ::testing::WithParamInterface<T> {};

// True when pid waits for a flock on the file with inode ino.
bool waits_for_flock(pid_t pid, ino_t ino);
// True when pid sleeps in a futex wait (a semaphore's, in a single-threaded
// kvfile).
bool waits_in_futex(pid_t pid);
// True when pid is blocked in a write to its standard output.
bool writes_to_stdout(pid_t pid);
// Polls `ready` every millisecond until it holds, p ends or the deadline
// passes; gives what `ready` gave last.
bool wait_until(Proc &p, bool (*ready)(pid_t), double deadline_seconds = 10);

// A process other than kvfile that shares "sem_kvfile": it takes the
// semaphore (creating it; it gives up after 5 s), runs before_ready, tells
// the parent, runs after_ready, and stays until end() kills and reaps it.
// Its pid once it has told, or -1.
pid_t start_semaphore_user(const std::function<void(sem_t *)> &before_ready,
			   const std::function<void(sem_t *)> &after_ready = {});
void end(pid_t pid);

// Count of the named semaphore "sem_kvfile", or nullopt when it does not exist.
std::optional<int> sem_count();

// The holder record's line as a run of pid at stage ('w', 'h', 'r') leaves it
// for the semaphore the name leads to now; pid 0 for nobody.
std::string holder_line(int pid, char stage);

}  // namespace durable
