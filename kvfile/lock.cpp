// lock.cpp - the signal hold, the files in /dev/shm, bounded flock waits and
// the command lock.
#include "lock.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// ---- signal hold ------------------------------------------------------------

int signal_holds;
sigset_t mask_before_hold;

// The signals that wait, as a constant: sigemptyset and sigaddset would cost a
// library call each, every run.  glibc keeps signal sig as bit sig - 1 of the
// set's first word.
constexpr int held_list[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

constexpr unsigned long held_bits()
{
	unsigned long bits = 0;
	for (int sig : held_list)
		bits |= 1ul << (sig - 1);
	return bits;
}

static_assert(SIGINT < 32 && SIGTERM < 32 && SIGHUP < 32 && SIGQUIT < 32 && SIGPIPE < 32);
// Zero, so empty, but for the word that hold_signals fills in: a constant set
// would put all of its 128 bytes into the program.
sigset_t held_signals;

// ---- the command lock's file ------------------------------------------------

constexpr const char command_lock_path[] = "/dev/shm/kvfile.lock";

// ---- bounded flock wait -----------------------------------------------------

// The wait's own timer only interrupts flock.  It repeats, so that a tick
// that lands just before flock blocks is followed by another.
void on_wait_tick(int) {}
constexpr long wait_tick_us = 20000;

} // namespace

void hold_signals()
{
	if (signal_holds++ > 0)
		return;
	held_signals.__val[0] = held_bits();
	sigprocmask(SIG_BLOCK, &held_signals, &mask_before_hold);
}

void release_signals()
{
	if (signal_holds == 0 || --signal_holds > 0)
		return;
	// A signal that waited is delivered as soon as the mask allows it, and it
	// ends the run before exit() would flush what was printed.
	fflush(nullptr);
	sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr);
}

int open_shared_file(const char *path, int flags, struct stat &st)
{
	flags |= O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
	int fd = ::open(path, flags);
	if (fd < 0 && errno == ENOENT) {
		fd = ::open(path, flags | O_CREAT | O_EXCL, 0666);
		if (fd >= 0)
			fchmod(fd, 0666);  // not narrowed by the umask
		else if (errno == EEXIST)  // another run created it in between
			fd = ::open(path, flags);
	}
	if (fd < 0) {
		perror(path);
		return -1;
	}
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
		::close(fd);
		fprintf(stderr, "%s: refused: not a regular file\n", path);
		return -1;
	}
	return fd;
}

namespace {

long long usec_until(time_t deadline)
{
	timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	return (static_cast<long long>(deadline) - now.tv_sec) * 1000000 - now.tv_nsec / 1000;
}

// Puts back a timer the caller had set, less the time the wait took; one
// that would have gone off meanwhile goes off now.
void restore_timer(const itimerval &before, long long waited_us)
{
	itimerval t = before;
	if (t.it_value.tv_sec || t.it_value.tv_usec) {
		long long left = t.it_value.tv_sec * 1000000ll + t.it_value.tv_usec - waited_us;
		if (left < 1)
			left = 1;
		t.it_value.tv_sec = static_cast<time_t>(left / 1000000);
		t.it_value.tv_usec = static_cast<suseconds_t>(left % 1000000);
	}
	setitimer(ITIMER_REAL, &t, nullptr);
}

} // namespace

int flock_until(int fd, int op, time_t deadline)
{
	if (flock(fd, op | LOCK_NB) == 0)
		return 0;
	if (errno != EWOULDBLOCK)
		return errno;
	long long left = usec_until(deadline);
	if (left <= 0)
		return ETIMEDOUT;
	// Contended: block, woken by a timer, so that a stopped holder cannot
	// hang the run.  The tick interrupts flock because SA_RESTART is not set.
	struct sigaction sa{}, old_sa{};
	sa.sa_handler = on_wait_tick;
	sigaction(SIGALRM, &sa, &old_sa);
	const itimerval tick{{0, wait_tick_us}, {static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)}};
	itimerval before{};
	setitimer(ITIMER_REAL, &tick, &before);
	int r, err = 0;
	while ((r = flock(fd, op)) != 0 && (err = errno) == EINTR && usec_until(deadline) > 0)
		;
	const itimerval off{};
	setitimer(ITIMER_REAL, &off, nullptr);
	sigaction(SIGALRM, &old_sa, nullptr);
	restore_timer(before, left - usec_until(deadline));
	if (r == 0)
		return 0;
	return err == EINTR ? ETIMEDOUT : err;
}

// ---- command lock -----------------------------------------------------------

namespace {
constexpr time_t lock_wait_seconds = 30;
constexpr int lock_reopen_tries = 8;

void report_busy()
{
	fputs("settings busy: gave up waiting for the command lock\n", stderr);
}
} // namespace

bool CommandLock::open_checked()
{
	struct stat st;
	fd_ = open_shared_file(command_lock_path, O_RDONLY, st);
	if (fd_ < 0)
		return false;
	if (st.st_uid == 0)
		return true;
	const uid_t me = geteuid();
	if (st.st_uid == me)
		return true;
	// The owner of a file in the sticky /dev/shm may rename another over it and
	// so hand a second writer a lock of its own.  Only root can take that
	// right away from another user; every other run refuses such a file.
	if (me == 0 && fchown(fd_, 0, static_cast<gid_t>(-1)) == 0)
		return true;
	fprintf(stderr, "%s: refused: owned by another user\n", command_lock_path);
	::close(fd_);
	fd_ = -1;
	return false;
}

bool CommandLock::wait_for(int op)
{
	int err = flock_until(fd_, op, time(nullptr) + lock_wait_seconds);
	if (err == 0)
		return true;
	if (err == ETIMEDOUT) {
		report_busy();
	} else {
		errno = err;
		perror(command_lock_path);
	}
	return false;
}

// Whether the lock's name still leads to the file that was locked: a lock on a
// file that has since been renamed over excludes nobody.
bool CommandLock::still_named()
{
	struct stat held, named;
	return fstat(fd_, &held) == 0 && lstat(command_lock_path, &named) == 0 &&
	       held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

bool CommandLock::acquire(bool exclusive)
{
	if (held_)
		return true;
	for (int tries = 0; tries < lock_reopen_tries; tries++) {
		if (!open_checked())
			return false;
		if (!wait_for(exclusive ? LOCK_EX : LOCK_SH)) {
			release();
			return false;
		}
		if (still_named()) {
			held_ = true;
			exclusive_ = exclusive;
			return true;
		}
		release();
	}
	report_busy();
	return false;
}

bool CommandLock::upgrade()
{
	if (held_ && exclusive_)
		return true;
	exclusive_ = held_ && wait_for(LOCK_EX) && still_named();
	return exclusive_;
}

void CommandLock::release()
{
	if (fd_ >= 0)
		::close(fd_);  // closing gives the flock back
	fd_ = -1;
	held_ = false;
	exclusive_ = false;
}
