// lock.cpp - the signal hold, the holder record and the command lock.
#include "lock.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

// ---- shared files in /dev/shm ---------------------------------------------------

constexpr const char holder_path[] = "/dev/shm/kvfile.holder";
constexpr const char command_lock_path[] = "/dev/shm/kvfile.lock";

// Opens path, creating it 0666 when absent: every user's runs share it.  Never
// follows a link and never blocks (a FIFO planted there would otherwise hang
// the open).  Anything but a regular file is refused with one line.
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

// ---- holder record ----------------------------------------------------------

int holder_fd = -1;
bool holder_tried;
constexpr size_t holder_len = 11;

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

bool holder_open()
{
	if (!holder_tried) {
		holder_tried = true;
		struct stat st;
		holder_fd = open_shared_file(holder_path, O_RDWR, st);
	}
	return holder_fd >= 0;
}

void holder_write(int pid)
{
	if (holder_fd < 0)
		return;
	// Formatted by hand: this runs twice per hold, and printf costs more than
	// the rest of a short run.
	char rec[holder_len] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', '\n'};
	unsigned v = static_cast<unsigned>(pid);
	int i = static_cast<int>(holder_len) - 2;
	do {
		// v / 10 as a multiply: a 32-bit ARM build for size would otherwise
		// call the compiler runtime's division routine, most of a kilobyte.
		const unsigned q = static_cast<unsigned>((static_cast<uint64_t>(v) * 0xCCCCCCCDu) >> 35);
		rec[i--] = static_cast<char>('0' + (v - q * 10));
		v = q;
	} while (v && i >= 0);
	(void)!pwrite(holder_fd, rec, holder_len, 0);
}

int holder_read()
{
	char rec[holder_len + 1] = {};
	if (holder_fd < 0 || pread(holder_fd, rec, holder_len, 0) != static_cast<ssize_t>(holder_len))
		return 0;
	return atoi(rec);
}

bool holder_try_lock()
{
	// Any user may flock the 0666 record; waiting for it could outlast every
	// deadline, so a contended record means no recovery this time.
	return holder_fd >= 0 && flock(holder_fd, LOCK_EX | LOCK_NB) == 0;
}

void holder_unlock()
{
	flock(holder_fd, LOCK_UN);
}

void holder_close()
{
	if (holder_fd >= 0)
		::close(holder_fd);
	holder_fd = -1;
	holder_tried = false;
}

// ---- command lock -----------------------------------------------------------

namespace {
volatile sig_atomic_t lock_wait_expired;
void on_lock_wait_alarm(int) { lock_wait_expired = 1; }
constexpr unsigned lock_wait_seconds = 30;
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
	if (flock(fd_, op | LOCK_NB) == 0)
		return true;
	if (errno != EWOULDBLOCK) {
		perror(command_lock_path);
		return false;
	}
	// Contended: block, but not for ever, so that a stopped holder cannot hang
	// every caller.  The alarm interrupts flock because SA_RESTART is not set.
	struct sigaction sa{}, old_sa{};
	sa.sa_handler = on_lock_wait_alarm;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGALRM, &sa, &old_sa);
	lock_wait_expired = 0;
	unsigned old_alarm = alarm(lock_wait_seconds);
	int r;
	while ((r = flock(fd_, op)) != 0 && errno == EINTR && !lock_wait_expired)
		;
	int err = errno;
	alarm(old_alarm);
	sigaction(SIGALRM, &old_sa, nullptr);
	if (r == 0)
		return true;
	if (lock_wait_expired) {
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
			hold_signals();
			held_ = true;
			return true;
		}
		release();
	}
	report_busy();
	return false;
}

bool CommandLock::upgrade()
{
	return held_ && wait_for(LOCK_EX) && still_named();
}

void CommandLock::release()
{
	if (fd_ >= 0)
		::close(fd_);  // closing gives the flock back
	fd_ = -1;
	if (held_)
		release_signals();
	held_ = false;
}
