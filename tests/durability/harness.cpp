// harness.cpp - see harness.h.
#include "harness.h"

#include "loader_model.h"
#include "paths.h"

#include <dirent.h>
#include <grp.h>
#include <linux/magic.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>

#ifndef STAGE_DIR
#error "STAGE_DIR: where the stage fixture installed kvfile"
#endif
#ifndef KVFAULT
#error "KVFAULT: path of the kvfault preload helper"
#endif

namespace durable {

namespace {

// Runs kvfile in child processes under chosen faults, then reads back what each run left behind.
// Proc::start forks; in the child, exec_kvfile sets up descriptors, environment, privileges and
// limits before it execs the program. The parent polls the child through wait_stopped, done or
// wait, and collect turns the recorded status and the output files into a Result. A child is
// reaped once: reaped_ guards every later signal or wait, because its pid may then belong to
// another process. The remaining functions probe shared state such as /config, the semaphore and
// /proc, or reset it between tests.
std::string kvfile()
{
	return STAGE_DIR "/bin/kvfile";
}

void sleep_ms(int ms)
{
	timespec ts{ms / 1000, (ms % 1000) * 1000000L};
	nanosleep(&ts, nullptr);
}

// Runs in the forked child and leaves only by exec or _exit, so none of the test's own exit
// handlers run there. Exit status 126 means a standard stream could not be opened, 127 that the
// exec failed.
[[noreturn]] void exec_kvfile(const std::vector<std::string> &words, const Fault &fault, int gate,
			       const std::string &in, const std::string &out, const std::string &err)
{
	int i = open(in.c_str(), O_RDONLY);
	int o = fault.out_fd >= 0 ? dup(fault.out_fd)
				  : open(fault.out_to.empty() ? out.c_str() : fault.out_to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (i < 0 || o < 0 || e < 0)
		_exit(126);
	dup2(i, 0);
	close(i);
	dup2(o, 1);
	dup2(e, 2);
	close(o);
	close(e);
	// A SIGQUIT case must not leave a core file behind.
	rlimit no_core{0, 0};
	setrlimit(RLIMIT_CORE, &no_core);
	// Nothing of the test's own reaches the run; above all not the gate's write end.
	if (gate >= 3) {
		// Closes everything on both sides of the gate: with gate 5, descriptors 3 to 4 and then 6
		// upwards. With gate 3 the first range is empty and the call merely fails.
		close_range(3, static_cast<unsigned>(gate) - 1, 0);
		close_range(static_cast<unsigned>(gate) + 1, ~0U, 0);
	} else {
		close_range(3, ~0U, 0);
	}
	if (gate >= 0) {
		char c;
		// Blocks until a byte arrives or the last write end is closed, since end of file returns 0
		// and ends the loop too. One close can thus release several waiting runs together.
		while (read(gate, &c, 1) < 0 && errno == EINTR)
			;
		close(gate);
	}
	for (int fd : fault.closed)
		close(fd);
	// putenv keeps the pointer instead of copying; the strings belong to fault, which outlives
	// this function up to the exec.
	for (const std::string &setting : fault.env)
		putenv(const_cast<char *>(setting.c_str()));
	const bool kvfault = fault.stop_at > 0 || !fault.log.empty();
	if (kvfault || !fault.preload.empty()) {
		// Under an emulator the helpers go into the emulated kvfile, not into
		// the emulator: $TOOL_PRELOAD_AS ("NAME=PREFIX") says how.
		const char *as = getenv("TOOL_PRELOAD_AS");
		const std::string preload = as != nullptr && *as != '\0' ? as : "LD_PRELOAD=";
		// Only the first '=' splits, so the prefix may hold another one: "A=B=" with library x
		// sets A to "B=x".
		const size_t eq = preload.find('=');
		std::string libs = fault.preload;
		if (kvfault) {
			if (!libs.empty())
				libs += ':';
			libs += KVFAULT;
		}
		setenv(preload.substr(0, eq).c_str(), (preload.substr(eq + 1) + libs).c_str(), 1);
		// Under AddressSanitizer the preload comes before its runtime.
		std::string asan = "verify_asan_link_order=0";
		if (const char *old = getenv("ASAN_OPTIONS"))
			asan = std::string(old) + ":" + asan;
		setenv("ASAN_OPTIONS", asan.c_str(), 1);
	}
	if (kvfault) {
		// exec keeps the pid, so the one taken here still names the process after the exec below.
		setenv("KVFAULT_PID", std::to_string(getpid()).c_str(), 1);
		setenv("KVFAULT_STOP", std::to_string(fault.stop_at).c_str(), 1);
		setenv("KVFAULT_SPLIT", std::to_string(fault.split).c_str(), 1);
		if (!fault.log.empty())
			setenv("KVFAULT_LOG", fault.log.c_str(), 1);
	}
	std::string program = kvfile();
	if (fault.as_user >= 0) {
		// From a copy that any user may run: the build tree may be private.
		program = "/tmp/kvfile.as_user";
		std::error_code ec;
		std::filesystem::copy_file(kvfile(), program, std::filesystem::copy_options::overwrite_existing, ec);
		const auto uid = static_cast<uid_t>(fault.as_user);
		// The order matters: the copy is made readable while still privileged, and the groups and
		// gid go before the uid, because after setuid the process may no longer change them.
		if (ec || chmod(program.c_str(), 0755) != 0 || setgroups(0, nullptr) != 0 || setgid(uid) != 0 ||
		    setuid(uid) != 0)
			_exit(cannot_drop_privileges);
	}
	// $TOOL_RUNNER's words (an emulator, say) come before the program.
	std::vector<std::string> words_run;
	std::istringstream runner(getenv("TOOL_RUNNER") != nullptr ? getenv("TOOL_RUNNER") : "");
	for (std::string w; runner >> w;)
		words_run.push_back(w);
	// The wrapper ends up outermost: wrapper words, runner words, program, then the command's own
	// words.
	words_run.insert(words_run.begin(), fault.wrapper.begin(), fault.wrapper.end());
	words_run.push_back(program);
	words_run.insert(words_run.end(), words.begin(), words.end());
	std::vector<char *> argv;
	// argv points into the strings of words_run, which must not change from here to the exec.
	for (std::string &w : words_run)
		argv.push_back(w.data());
	argv.push_back(nullptr);
	// Lowered only now, so that the opens and the copy above are not hit by the limit meant for
	// the run.
	if (fault.max_files > 0) {
		const rlimit files{static_cast<rlim_t>(fault.max_files), static_cast<rlim_t>(fault.max_files)};
		setrlimit(RLIMIT_NOFILE, &files);
	}
	if (fault.alarm_after > 0) {
		// 1.5 s becomes 1500000 us, split into 1 s and 500000 us. An interval timer survives exec,
		// and the zero interval makes it fire once.
		const auto us = static_cast<long>(fault.alarm_after * 1e6);
		const itimerval t{{0, 0}, {us / 1000000, us % 1000000}};
		setitimer(ITIMER_REAL, &t, nullptr);
	}
	execvp(argv[0], argv.data());
	_exit(127);
}

} // namespace

double now()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool Result::exited_ok() const
{
	return !hung && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Returns 0 when no signal ended the run. A run that the harness had to kill also shows SIGKILL
// here, so hung tells the two apart.
int Result::killed_by() const
{
	return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

std::string Result::describe() const
{
	std::ostringstream s;
	if (hung)
		s << "hung (killed by the harness)";
	else if (WIFEXITED(status))
		s << "exit " << WEXITSTATUS(status);
	else if (WIFSIGNALED(status))
		s << "signal " << WTERMSIG(status);
	s << " after " << seconds << " s, stdout [" << out << "], stderr [" << err << "]";
	return s.str();
}

Proc &Proc::operator=(Proc &&other) noexcept
{
	if (this != &other) {
		this->~Proc();
		pid_ = std::exchange(other.pid_, -1);
		in_path_ = std::move(other.in_path_);
		out_path_ = std::move(other.out_path_);
		err_path_ = std::move(other.err_path_);
		start_ = other.start_;
		status_ = other.status_;
		// The moved-from object counts as reaped, so its destructor leaves the child to the new
		// owner.
		reaped_ = std::exchange(other.reaped_, true);
		ended_ = other.ended_;
	}
	return *this;
}

Proc::~Proc()
{
	// Covers a test that returns early: SIGKILL ends even a stopped child, and the wait leaves no
	// zombie.
	if (pid_ > 0 && !reaped_) {
		kill(pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
		reaped_ = true;
	}
}

Proc Proc::start(const std::vector<std::string> &words, const Fault &fault, int gate)
{
	static int serial;
	Proc p;
	int n = ++serial;
	p.in_path_ = "/tmp/run." + std::to_string(n) + ".in";
	write_file(p.in_path_, fault.input);
	p.out_path_ = "/tmp/run." + std::to_string(n) + ".out";
	p.err_path_ = "/tmp/run." + std::to_string(n) + ".err";
	fflush(nullptr);
	// Taken before the fork, so the time includes the child's setup and any wait at the gate,
	// unless restart_clock is called.
	p.start_ = now();
	p.pid_ = fork();
	if (p.pid_ == 0)
		exec_kvfile(words, fault, gate, p.in_path_, p.out_path_, p.err_path_);
	return p;
}

void Proc::restart_clock()
{
	start_ = now();
}

// False means either that the child ended, in which case its status is kept for a later wait, or
// that the deadline passed with the child still running.
bool Proc::wait_stopped(double deadline_seconds)
{
	double until = now() + deadline_seconds;
	while (now() < until) {
		int st;
		pid_t r = waitpid(pid_, &st, WNOHANG | WUNTRACED);
		if (r == pid_ && WIFSTOPPED(st))
			return true;
		if (r == pid_) {
			status_ = st;
			reaped_ = true;
			ended_ = now();
			return false;
		}
		sleep_ms(1);
	}
	return false;
}

bool Proc::done()
{
	if (reaped_)
		return true;
	int st;
	// Without WUNTRACED a stopped child is not reported, so a match here means that it ended.
	if (waitpid(pid_, &st, WNOHANG) == pid_) {
		status_ = st;
		reaped_ = true;
		ended_ = now();
	}
	return reaped_;
}

Result Proc::wait(double deadline_seconds)
{
	double until = now() + deadline_seconds;
	bool hung = false;
	while (!done()) {
		if (now() > until) {
			kill(pid_, SIGKILL);
			hung = true;
			int st;
			waitpid(pid_, &st, 0);
			status_ = st;
			reaped_ = true;
			ended_ = now();
			break;
		}
		sleep_ms(1);
	}
	Result r = collect();
	r.hung = hung;
	return r;
}

void Proc::signal(int sig) const
{
	// Once reaped, the pid may be another process's.
	if (pid_ > 0 && !reaped_)
		kill(pid_, sig);
}

// Deletes the run's files after reading them, so the output can be collected only once.
Result Proc::collect()
{
	Result r;
	r.status = status_;
	r.seconds = ended_ - start_;
	r.out = read_file(out_path_);
	r.err = read_file(err_path_);
	// qemu-arm reports a guest's death by a core-dumping signal on the
	// guest's standard error; a device's kernel prints nothing.
	if (const char *runner = getenv("TOOL_RUNNER"); runner != nullptr && *runner != '\0') {
		const std::string note = "qemu: uncaught target signal ";
		if (size_t at = r.err.find(note); at != std::string::npos) {
			size_t end = r.err.find('\n', at);
			r.err.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
		}
	}
	unlink(in_path_.c_str());
	unlink(out_path_.c_str());
	unlink(err_path_.c_str());
	return r;
}

Result run(const std::vector<std::string> &words, const Fault &fault)
{
	return Proc::start(words, fault).wait();
}

std::vector<std::string> read_calls(const std::string &log)
{
	std::vector<std::string> calls;
	std::istringstream in(read_file(log));
	std::string line;
	while (std::getline(in, line)) {
		// Each line is "N CALL" with N counting from 1. Reading ends at the first line that breaks
		// the sequence, and the calls before it are kept.
		size_t sp = line.find(' ');
		long n = atol(line.c_str());
		if (sp == line.npos || n != static_cast<long>(calls.size()) + 1)
			break;  // not this run's numbering
		calls.push_back(line.substr(sp + 1));
	}
	return calls;
}

bool exists(const std::string &path)
{
	// lstat does not follow links, so a dangling symlink still exists.
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> stray_files(const char *dir)
{
	std::vector<std::string> names;
	DIR *d = opendir(dir);
	// A non-empty result makes a test that expects no stray files fail when the directory cannot
	// be read.
	if (!d)
		return {"(cannot read the directory)"};
	while (dirent *e = readdir(d)) {
		std::string name = e->d_name;
		if (name != "." && name != ".." && name[0] == '.')
			names.push_back(name);
	}
	closedir(d);
	return names;
}

bool settings_path_is_link()
{
	struct stat st;
	// readlink adds no terminator; the zeroed array and the byte held back in the size supply it.
	char target[256] = {};
	return lstat(net_path, &st) == 0 && S_ISLNK(st.st_mode) &&
	       readlink(net_path, target, sizeof target - 1) > 0 && std::string(target) == net_copy;
}

Loaded load(const std::string &bytes)
{
	Loaded l;
	const model::Load m = model::load(bytes);
	if (m.result != 0) {
		l.why = std::string(m.why) + " (" + std::to_string(bytes.size()) + " bytes)";
		return l;
	}
	// The loader splits bytes beyond len too; a commit writes none.
	const uint32_t len = model::le32(bytes, 8);
	if (len != bytes.size() - fixture::kHeaderSize) {
		l.why = "length " + std::to_string(len) + " for " + std::to_string(bytes.size() - 16) + " body bytes";
		return l;
	}
	for (const auto &[key, val] : m.pairs)
		l.pairs.emplace(key, val);  // of equal keys, get finds the first
	l.sound = true;
	return l;
}

std::string fresh_device()
{
	struct statfs fs;
	// Checked before anything is deleted, so that outside the sandbox the machine's real /config
	// stays untouched. The caller gets the reason as text, or an empty string on success.
	if (statfs("/config", &fs) != 0 || fs.f_type != TMPFS_MAGIC || !settings_path_is_link())
		return "not inside scripts/sandbox: /config is no tmpfs or the settings path no symlink";
	for (const char *f : {paths::net_copy.data(), paths::cgi_copy.data(), paths::command_lock.data(),
			      paths::holder.data()})
		unlink(f);
	for (const std::string &f : stray_files())
		unlink(("/config/" + f).c_str());
	// Removes the name, so the next sem_open with O_CREAT makes a new semaphore with its own
	// initial count.
	sem_unlink(paths::sem_name);
	return "";
}

// kvfile waits for a flock by trying it without blocking and sleeping in
// between: pid waits when it sleeps so with that file open.
bool waits_for_flock(pid_t pid, ino_t ino)
{
	const std::string proc = "/proc/" + std::to_string(pid);
	if (read_file(proc + "/wchan").find("nanosleep") == std::string::npos)
		return false;
	// With an error code, a process that has already gone yields an empty listing instead of an
	// exception.
	std::error_code ec;
	for (const auto &fd : std::filesystem::directory_iterator(proc + "/fd", ec)) {
		struct stat st;
		if (stat(fd.path().c_str(), &st) == 0 && st.st_ino == ino)
			return true;
	}
	return false;
}

bool waits_in_futex(pid_t pid)
{
	return read_file("/proc/" + std::to_string(pid) + "/wchan").rfind("futex", 0) == 0;
}

// "/proc/PID/syscall" names the call a sleeping process is in and its
// arguments: "NR FD ...".  Under an emulator the number is the host's, so
// where the kernel has the process sleep tells a write from other calls.
bool writes_to_stdout(pid_t pid)
{
	std::istringstream call(read_file("/proc/" + std::to_string(pid) + "/syscall"));
	long nr = -1;
	std::string fd;
	// The kernel prints arguments in hex, hence "0x1". A process that is running, not sleeping,
	// shows a word in place of the number, and the parse fails.
	if (!(call >> nr >> fd) || fd != "0x1")
		return false;
	const std::string wchan = read_file("/proc/" + std::to_string(pid) + "/wchan");
	return nr == SYS_write || wchan.ends_with("pipe_write") || wchan == "n_tty_write" || wchan == "wait_woken";
}

bool wait_until(Proc &p, bool (*ready)(pid_t), double deadline_seconds)
{
	const double until = now() + deadline_seconds;
	bool ok = ready(p.pid());
	while (!ok && !p.done() && now() < until) {
		sleep_ms(1);
		// Tested once more after each sleep, so a state reached just before the deadline still
		// counts.
		ok = ready(p.pid());
	}
	return ok;
}

// Forks a child that takes the semaphore and keeps running until end() kills it. before_ready runs
// before the parent continues, after_ready possibly alongside it. Returns -1 if the child never
// reports ready.
pid_t start_semaphore_user(const std::function<void(sem_t *)> &before_ready,
			   const std::function<void(sem_t *)> &after_ready)
{
	int ready[2];
	if (pipe(ready) != 0)
		return -1;
	fflush(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		close(ready[0]);
		sem_t *s = sem_open(paths::sem_name, O_CREAT, 0666, 1);
		timespec dl;
		// sem_timedwait takes an absolute CLOCK_REALTIME time, not a duration.
		clock_gettime(CLOCK_REALTIME, &dl);
		dl.tv_sec += 5;
		if (s == SEM_FAILED || sem_timedwait(s, &dl) != 0)
			_exit(1);
		if (before_ready)
			before_ready(s);
		(void)!write(ready[1], "x", 1);
		if (after_ready)
			after_ready(s);
		for (;;)
			pause();
	}
	// With the parent's write end closed, a child that exits early makes the read return 0 instead
	// of blocking forever.
	close(ready[1]);
	char c;
	bool ok = read(ready[0], &c, 1) == 1;
	close(ready[0]);
	return ok ? pid : -1;
}

void end(pid_t pid)
{
	kill(pid, SIGKILL);
	waitpid(pid, nullptr, 0);
}

std::optional<int> sem_count()
{
	// Without O_CREAT the probe does not create the semaphore it looks for; a missing one gives
	// nullopt.
	sem_t *s = sem_open(paths::sem_name, 0);
	if (s == SEM_FAILED)
		return std::nullopt;
	int v = -1;
	sem_getvalue(s, &v);
	sem_close(s);
	return v;
}

std::string holder_line(int pid, char stage)
{
	struct stat st;
	// The id is the inode of the semaphore's file, which ties the line to that one semaphore; pid
	// 0 gives id 0 and a blank stage.
	const unsigned long long id = pid && lstat(paths::sem_file.data(), &st) == 0 ? st.st_ino : 0;
	char line[32];
	// Pid 1234 is padded with six spaces to ten columns. With a ten-column pid the line is 29
	// characters, so it fits the buffer with its terminator.
	snprintf(line, sizeof line, "%10d%c %016llx\n", pid, pid ? stage : ' ', id);
	return line;
}

}  // namespace durable
