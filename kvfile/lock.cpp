// lock.cpp - the signal hold, the files in /dev/shm, bounded flock waits and
// the command lock.
#include "lock.h"

#include "paths.h"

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


// The signals that wait: every one whose default action ends the run and that
// comes from outside (a fault's signal cannot wait), the real-time ones too.
// As a constant: sigemptyset and sigaddset would cost a library call each,
// every run.  glibc keeps signal sig as bit sig - 1 of the set, in words of
// unsigned long.
constexpr int held_list[] = {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
			     SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR};
// glibc keeps the first two real-time signals for itself and never blocks them.
constexpr int first_realtime = __SIGRTMIN + 2, last_realtime = __SIGRTMAX;
static_assert(last_realtime <= 64);

constexpr uint64_t held_bits()
{
	uint64_t bits = 0;
	for (int sig : held_list)
		bits |= uint64_t{1} << (sig - 1);
	for (int sig = first_realtime; sig <= last_realtime; sig++)
		bits |= uint64_t{1} << (sig - 1);
	return bits;
}

// Zero, so empty, but for the words that fill_held_signals sets: a constant set
// would put all of its 128 bytes into the program.
sigset_t held_signals;

void fill_held_signals()
{
	constexpr uint64_t bits = held_bits();
	if constexpr (sizeof held_signals.__val[0] >= sizeof bits) {
		held_signals.__val[0] = bits;
	} else {
		held_signals.__val[0] = static_cast<unsigned long>(bits);
		held_signals.__val[1] = static_cast<unsigned long>(bits >> 32);
	}
}

// ---- the command lock's file ------------------------------------------------

constexpr const char *command_lock_path = paths::command_lock.data();

// ---- bounded flock wait -----------------------------------------------------

// The wait's own timer only interrupts flock.  It repeats, so that a tick
// that lands just before flock blocks is followed by another.
void on_wait_tick(int) {}
constexpr long wait_tick_us = 20000;

} // namespace

SignalHold::SignalHold()
{
	fill_held_signals();
	sigprocmask(SIG_BLOCK, &held_signals, &before_);
}

SignalHold::~SignalHold()
{
	// A signal that waited is delivered as soon as the mask allows it, and it
	// ends the run before exit() would flush what was printed.
	fflush(nullptr);
	sigprocmask(SIG_SETMASK, &before_, nullptr);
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
	// Another name for the same file (the lock and the holder record linked
	// to each other, say) would make two locks one.
	if (st.st_nlink > 1) {
		::close(fd);
		fprintf(stderr, "%s: refused: more than one link\n", path);
		return -1;
	}
	return fd;
}

namespace {

// The time sums here stay in 32 bits: a 64-bit division would pull the
// compiler runtime's division routine, most of a kilobyte, into a 32-bit ARM
// build.  No wait here is longer than a minute.
constexpr long usec_per_s = 1000000;

// Microseconds from now to the deadline second, 0 once it has passed.
long usec_until(time_t deadline)
{
	timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	const time_t secs = deadline - now.tv_sec;
	if (secs <= 0)
		return 0;
	const long us = static_cast<long>(secs > 60 ? 60 : secs) * usec_per_s - static_cast<long>(now.tv_nsec) / 1000;
	return us > 0 ? us : 0;
}

// Puts back a timer the caller had set, less the time the wait took; one
// that would have gone off meanwhile goes off now.
void restore_timer(const itimerval &before, long waited_us)
{
	itimerval t = before;
	if (t.it_value.tv_sec || t.it_value.tv_usec) {
		t.it_value.tv_sec -= waited_us / usec_per_s;
		t.it_value.tv_usec -= waited_us % usec_per_s;
		if (t.it_value.tv_usec < 0) {
			t.it_value.tv_usec += usec_per_s;
			t.it_value.tv_sec--;
		}
		if (t.it_value.tv_sec < 0 || (t.it_value.tv_sec == 0 && t.it_value.tv_usec == 0))
			t.it_value = {0, 1};
	}
	setitimer(ITIMER_REAL, &t, nullptr);
}

} // namespace

namespace {

// Blocks in flock(fd, op), woken after first_us by the wait's own timer and
// every tick after that.  0, or the errno of the failed flock (EINTR when the
// timer ended it).
int blocking_flock(int fd, int op, long first_us, time_t deadline, long caller_due, long left)
{
	struct sigaction sa{}, old_sa{};
	sa.sa_handler = on_wait_tick;
	sigaction(SIGALRM, &sa, &old_sa);
	// A caller may have left SIGALRM blocked; the tick must get through.
	sigset_t alarm_only, mask_before;
	sigemptyset(&alarm_only);
	sigaddset(&alarm_only, SIGALRM);
	sigprocmask(SIG_UNBLOCK, &alarm_only, &mask_before);
	const itimerval tick{{0, wait_tick_us}, {first_us / usec_per_s, first_us % usec_per_s}};
	setitimer(ITIMER_REAL, &tick, nullptr);
	int r, err = 0;
	while ((r = flock(fd, op)) != 0 && (err = errno) == EINTR) {
		const long now_left = usec_until(deadline);
		if (now_left == 0 || (caller_due && left - now_left >= caller_due))
			break;
	}
	const itimerval off{};
	setitimer(ITIMER_REAL, &off, nullptr);
	sigprocmask(SIG_SETMASK, &mask_before, nullptr);
	sigaction(SIGALRM, &old_sa, nullptr);
	return r == 0 ? 0 : err;
}

} // namespace

int flock_until(int fd, int op, time_t deadline)
{
	if (flock(fd, op | LOCK_NB) == 0)
		return 0;
	if (errno != EWOULDBLOCK)
		return errno;
	const long left = usec_until(deadline);
	if (left == 0)
		return ETIMEDOUT;
	// Contended: block, woken by a timer of our own, so that a stopped holder
	// cannot hang the run.  A timer that the caller set (an alarm inherited
	// across exec, say) is not lost: when it falls due during the wait, the
	// wait gives the caller its SIGALRM then and goes on; otherwise it goes
	// on afterwards with what it had left.
	itimerval caller{};
	getitimer(ITIMER_REAL, &caller);
	const bool caller_set = caller.it_value.tv_sec || caller.it_value.tv_usec;
	long caller_due = caller_set && caller.it_value.tv_sec < 60
				  ? static_cast<long>(caller.it_value.tv_sec) * usec_per_s + caller.it_value.tv_usec
				  : 0;
	bool delivered = false;
	int err;
	for (;;) {
		const long waited = left - usec_until(deadline);
		long first = left - waited;
		if (caller_due && caller_due - waited < first)
			first = caller_due - waited > 0 ? caller_due - waited : 1;
		err = blocking_flock(fd, op, first, deadline, caller_due, left);
		if (err != EINTR || usec_until(deadline) == 0 || !caller_due || left - usec_until(deadline) < caller_due)
			break;
		raise(SIGALRM);
		delivered = true;
		caller_due = 0;
	}
	if (delivered) {
		const itimerval again{caller.it_interval, caller.it_interval};
		setitimer(ITIMER_REAL, &again, nullptr);
	} else if (caller_set) {
		restore_timer(caller, left - usec_until(deadline));
	}
	if (err == 0)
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
	// The mode goes back to 0666 with it: one narrowed by the planter would
	// lock every other user out.
	if (me == 0 && fchown(fd_, 0, static_cast<gid_t>(-1)) == 0 && fchmod(fd_, 0666) == 0)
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
