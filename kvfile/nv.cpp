// nv.cpp - the entry table, the store lock and the settings files.
#include "nv.h"

#include "crc.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include <fcntl.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static_assert(sizeof(NVHDR) == 16, "settings file header is 16 bytes");
static_assert(offsetof(NVHDR, magicnum) == 0 && offsetof(NVHDR, crcnum) == 4 &&
	      offsetof(NVHDR, len) == 8 && offsetof(NVHDR, hdrtail) == 12 &&
	      offsetof(NVHDR, alldata) == 16);
static_assert(sizeof(ENTRY::pkey) == 50 && sizeof(ENTRY::pval) == 200);
static_assert(sizeof(time_t) == 8, "the lock deadline must survive 2038");
static_assert(sizeof(off_t) == 8);

ENTRY ctbl[kv_slots];

namespace {

// ---- small holders ----------------------------------------------------------

class Fd {
public:
	explicit Fd(int fd = -1) : fd_(fd) {}
	Fd(const Fd &) = delete;
	Fd &operator=(const Fd &) = delete;
	~Fd() { reset(); }
	explicit operator bool() const { return fd_ >= 0; }
	int get() const { return fd_; }
	// Closes what it holds and takes fd; the result tells whether the kernel
	// accepted the close.
	bool reset(int fd = -1)
	{
		int r = 0;
		if (fd_ >= 0)
			r = ::close(fd_);
		fd_ = fd;
		return r == 0;
	}

private:
	int fd_;
};

// Signals that would end a run in the middle of a change are held back while a
// lock is held, so an interrupted command finishes its write first.  Holds nest:
// each restores the mask that was in force when it began.
struct SignalMask {
	sigset_t old;
	bool active;  // zero as a static: no start-up code

	void block()
	{
		sigset_t set;
		sigemptyset(&set);
		for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
			sigaddset(&set, sig);
		sigprocmask(SIG_BLOCK, &set, &old);
		active = true;
	}
	void restore()
	{
		if (active)
			sigprocmask(SIG_SETMASK, &old, nullptr);
		active = false;
	}
};

bool write_all(int fd, const void *buf, size_t n)
{
	const char *p = static_cast<const char *>(buf);
	while (n > 0) {
		ssize_t w = ::write(fd, p, n);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return false;
		p += w;
		n -= static_cast<size_t>(w);
	}
	return true;
}

ssize_t read_full(int fd, void *buf, size_t n)
{
	char *p = static_cast<char *>(buf);
	size_t got = 0;
	while (got < n) {
		ssize_t r = ::read(fd, p + got, n - got);
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0)
			return got ? static_cast<ssize_t>(got) : -1;
		if (r == 0)
			break;
		got += static_cast<size_t>(r);
	}
	return static_cast<ssize_t>(got);
}

void put_le32(uint8_t *p, uint32_t v)
{
	p[0] = static_cast<uint8_t>(v);
	p[1] = static_cast<uint8_t>(v >> 8);
	p[2] = static_cast<uint8_t>(v >> 16);
	p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t get_le32(const uint8_t *p)
{
	return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// ---- the store lock ---------------------------------------------------------

constexpr const char sem_name[] = "sem_kvfile";
constexpr const char holder_path[] = "/dev/shm/kvfile.holder";
constexpr const char command_lock_path[] = "/dev/shm/kvfile.lock";

sem_t *sem_kvfile_id = nullptr;
SignalMask sem_signals;

// The holder record names the process that holds "sem_kvfile" (0 when none), so that
// a hold left by a process that was killed can be told from a live one.  It is
// rewritten in place, never removed, so that any user may update it in the sticky
// /dev/shm.  Fixed width: "%10d\n".
int holder_fd = -1;
constexpr size_t holder_len = 11;

int open_shared_file(const char *path, int flags)
{
	int fd = ::open(path, flags | O_CLOEXEC | O_NOFOLLOW);
	if (fd >= 0 || errno != ENOENT)
		return fd;
	fd = ::open(path, flags | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
	if (fd >= 0) {
		fchmod(fd, 0666);  // not narrowed by the umask: every user's runs share it
		return fd;
	}
	// Another run created it in between.
	return errno == EEXIST ? ::open(path, flags | O_CLOEXEC | O_NOFOLLOW) : -1;
}

void write_holder(int pid)
{
	if (holder_fd < 0)
		return;
	// Formatted by hand: this runs twice per hold, and printf costs more than
	// the rest of a short run.
	char rec[holder_len];
	rec[holder_len - 1] = '\n';
	unsigned v = static_cast<unsigned>(pid);
	int i = static_cast<int>(holder_len) - 2;
	do {
		// v / 10 as a multiply: a 32-bit ARM build for size would otherwise
		// call the compiler runtime's division routine, most of a kilobyte.
		const unsigned q = static_cast<unsigned>((static_cast<uint64_t>(v) * 0xCCCCCCCDu) >> 35);
		rec[i--] = static_cast<char>('0' + (v - q * 10));
		v = q;
	} while (v && i >= 0);
	while (i >= 0)
		rec[i--] = ' ';
	(void)!pwrite(holder_fd, rec, holder_len, 0);
}

int read_holder()
{
	char rec[holder_len + 1] = {};
	if (pread(holder_fd, rec, holder_len, 0) != static_cast<ssize_t>(holder_len))
		return 0;
	return atoi(rec);
}

// After a timed-out wait: gives back the hold of a holder that no longer exists.
// Recoverers exclude each other through a flock on the record, and the record is
// cleared before the post, so one dead hold is given back at most once, and a hold
// with no record or by a live process is never touched.
bool break_stale_hold()
{
	if (holder_fd < 0 || flock(holder_fd, LOCK_EX) != 0)
		return false;
	bool broken = false;
	int pid = read_holder();
	int value = -1;
	if (pid > 0 && pid != getpid() && kill(pid, 0) != 0 && errno == ESRCH &&
	    sem_getvalue(sem_kvfile_id, &value) == 0 && value == 0) {
		write_holder(0);
		sem_post(sem_kvfile_id);
		broken = true;
	}
	flock(holder_fd, LOCK_UN);
	return broken;
}

// sem_timedwait until the deadline, resumed after signals; 0 or the errno.
int timed_wait(const timespec &deadline)
{
	while (sem_timedwait(sem_kvfile_id, &deadline) != 0) {
		if (errno != EINTR)
			return errno;
	}
	return 0;
}

} // namespace

int semaphore_init()
{
	// Every user's runs share the semaphore: create it 0666 whatever the umask.
	mode_t old_mask = umask(0);
	sem_t *s = sem_open(sem_name, O_CREAT, 0666, 1);
	umask(old_mask);
	if (s == SEM_FAILED) {
		perror("sem_open:");
		return 0;
	}
	sem_kvfile_id = s;
	return 1;
}

int semaphore_lock()
{
	if (holder_fd < 0)
		holder_fd = open_shared_file(holder_path, O_RDWR);
	for (bool retried = false;; retried = true) {
		timespec deadline{};
		deadline.tv_sec = time(nullptr) + 2;
		int err = timed_wait(deadline);
		if (err == 0) {
			sem_signals.block();
			write_holder(getpid());
			return 1;
		}
		if (err == ETIMEDOUT && !retried && break_stale_hold())
			continue;
		if (err == ETIMEDOUT) {
			fputs("sem_lock() 2s timed out\n", stderr);
		} else {
			errno = err;
			perror("sem_lock");
		}
		return 0;
	}
}

void semaphore_unlock()
{
	write_holder(0);
	sem_post(sem_kvfile_id);
	sem_signals.restore();
}

void semaphore_close()
{
	if (sem_kvfile_id)
		sem_close(sem_kvfile_id);
	sem_kvfile_id = nullptr;
	if (holder_fd >= 0)
		::close(holder_fd);
	holder_fd = -1;
}

// ---- command lock -----------------------------------------------------------

namespace {
volatile sig_atomic_t lock_wait_expired;
void on_lock_wait_alarm(int) { lock_wait_expired = 1; }
constexpr unsigned lock_wait_seconds = 30;
SignalMask command_signals;
} // namespace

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
	if (lock_wait_expired)
		fputs("settings busy: gave up waiting for the command lock\n", stderr);
	else {
		errno = err;
		perror(command_lock_path);
	}
	return false;
}

bool CommandLock::acquire(bool exclusive)
{
	if (held_)
		return true;
	if (fd_ < 0)
		fd_ = open_shared_file(command_lock_path, O_RDONLY);
	if (fd_ < 0) {
		perror(command_lock_path);
		return false;
	}
	if (!wait_for(exclusive ? LOCK_EX : LOCK_SH))
		return false;
	command_signals.block();
	held_ = true;
	return true;
}

bool CommandLock::upgrade()
{
	return held_ && wait_for(LOCK_EX);
}

void CommandLock::release()
{
	if (fd_ >= 0)
		::close(fd_);  // closing gives the flock back
	fd_ = -1;
	if (held_)
		command_signals.restore();
	held_ = false;
}

// ---- table ------------------------------------------------------------------

namespace {
bool key_equal(const char *a, const char *b)
{
	return strcmp(a, b) == 0;
}
} // namespace

int search_entry(const char *pkey)
{
	for (int i = 0; i < kv_slots; i++) {
		if (ctbl[i].pkey[0] == pkey[0] && key_equal(ctbl[i].pkey, pkey))
			return i;
	}
	return -1;
}

namespace {

} // namespace

// The slot the next insert fills.  Only a successful insert moves it, so a
// deleted slot is never filled again.
namespace inserts {
int index;
} // namespace inserts

namespace {

bool table_full()
{
	if (inserts::index <= kv_max_inserts - 1)
		return false;
	fprintf(stderr, "index overflow, %d\n", inserts::index);
	return true;
}

// Inserts a pair that is known to fit its fields.  The slot's fields are zero
// beyond what is copied: slots start zeroed, and an insert never reuses one.
int insert_pair(std::string_view key, std::string_view val)
{
	if (table_full())
		return -1;
	ENTRY &e = ctbl[inserts::index++];
	memcpy(e.pkey, key.data(), key.size());
	e.pkey[key.size()] = '\0';
	memcpy(e.pval, val.data(), val.size());
	e.pval[val.size()] = '\0';
	return 0;
}

} // namespace

int insert_hashtbl(PENTRY pentry)
{
	if (table_full())
		return -1;
	ENTRY &e = ctbl[inserts::index++];
	memcpy(e.pkey, pentry->pkey, sizeof e.pkey);
	memcpy(e.pval, pentry->pval, sizeof e.pval);
	return 0;
}

int key_update(PENTRY pentry, int idx)
{
	memcpy(ctbl[idx].pval, pentry->pval, sizeof ctbl[idx].pval);
	return 0;
}

int kvfile_add_entry(PENTRY pentry)
{
	if (!semaphore_lock())
		return -1;
	int idx = search_entry(pentry->pkey);
	if (idx >= 0)
		key_update(pentry, idx);
	else
		insert_hashtbl(pentry);
	semaphore_unlock();
	return 0;
}

int kvfile_set(PENTRY pentry)
{
	return kvfile_add_entry(pentry);
}

int kvfile_del_entry(const char *pkey)
{
	int idx = search_entry(pkey);
	if (idx < 0) {
		fputs("no key found!!", stdout);
		return 0;
	}
	ctbl[idx].pkey[0] = '\0';
	ctbl[idx].pval[0] = '\0';
	return 0;
}

int kvfile_get(const char *pkey)
{
	if (!semaphore_lock())
		return -1;
	int idx = search_entry(pkey);
	if (idx >= 0)
		puts(ctbl[idx].pval);
	semaphore_unlock();
	return idx;
}

namespace {

// Scratch for the listing: pointers to the non-empty slots, sorted stably by key
// (byte-wise, unsigned), which orders them exactly as exchanging adjacent records
// whose keys are out of order would.
const ENTRY *show_tbl[kv_slots];
const ENTRY *merge_tmp[kv_slots];
char listing[kv_slots * (kv_key_max + kv_val_max + 4)];

bool key_after(const ENTRY *a, const ENTRY *b)
{
	// Most keys differ in their first byte; strcmp orders bytes as unsigned too.
	auto x = static_cast<unsigned char>(a->pkey[0]), y = static_cast<unsigned char>(b->pkey[0]);
	return x != y ? x > y : strcmp(a->pkey, b->pkey) > 0;
}

void sort_by_key(const ENTRY **v, int n)
{
	for (int width = 1; width < n; width *= 2) {
		for (int lo = 0; lo < n - width; lo += 2 * width) {
			int mid = lo + width, hi = mid + width < n ? mid + width : n;
			int i = lo, j = mid, k = lo;
			while (i < mid && j < hi)
				merge_tmp[k++] = key_after(v[i], v[j]) ? v[j++] : v[i++];
			while (i < mid)
				merge_tmp[k++] = v[i++];
			while (j < hi)
				merge_tmp[k++] = v[j++];
			memcpy(v + lo, merge_tmp + lo, static_cast<size_t>(hi - lo) * sizeof *v);
		}
	}
}

} // namespace

int kvfile_all()
{
	if (!semaphore_lock())
		return -1;
	int entry_count = 0;
	for (const ENTRY &e : ctbl) {
		if (e.pkey[0])
			show_tbl[entry_count++] = &e;
	}
	sort_by_key(show_tbl, entry_count);
	// One write of the whole listing: per-field stdio calls cost more than the sort.
	char *end = listing;
	for (int i = 0; i < entry_count; i++) {
		char *q = stpcpy(end, show_tbl[i]->pkey);
		*q++ = '=';
		q = stpcpy(q, show_tbl[i]->pval);
		memcpy(q, ";;\n", 3);
		end = q + 3;
	}
	fwrite(listing, 1, static_cast<size_t>(end - listing), stdout);
	semaphore_unlock();
	return 0;
}

char *kvfile_get_val(const char *pkey)
{
	if (!semaphore_lock())
		return nullptr;
	int idx = search_entry(pkey);
	semaphore_unlock();
	return idx >= 0 ? ctbl[idx].pval : nullptr;
}

int kvfile_Set_val(const char *pkey, const char *vale)
{
	if (!semaphore_lock())
		return -1;
	int idx = search_entry(pkey);
	semaphore_unlock();
	if (idx < 0 || strlen(vale) > kv_val_max)
		return -1;
	memcpy(ctbl[idx].pval, vale, strlen(vale) + 1);
	return 1;
}

namespace {

// Cuts a token "key=value" at its first '=' into a pair that fits the entry's
// fields.  A token that does not is refused, with a message; false then.
bool token_pair(std::string_view tok, std::string_view &key, std::string_view &val)
{
	size_t eq = tok.find('=');
	if (eq == tok.npos) {
		fputs("token without '=' refused\n", stderr);
		return false;
	}
	key = std::string_view(tok.data(), eq);
	val = std::string_view(tok.data() + eq + 1, tok.size() - eq - 1);
	if (key.size() > kv_key_max) {
		fprintf(stderr, "key too long: at most %zu bytes\n", kv_key_max);
		return false;
	}
	if (val.size() > kv_val_max) {
		fprintf(stderr, "value too long: at most %zu bytes\n", kv_val_max);
		return false;
	}
	return true;
}

int insert_token(std::string_view tok)
{
	std::string_view key, val;
	return token_pair(tok, key, val) ? insert_pair(key, val) : -1;
}

} // namespace

int set_ctbl(char *tmpstr)
{
	std::string_view tok(tmpstr);
	int result = insert_token(tok);
	if (size_t eq = tok.find('='); eq != tok.npos)
		tmpstr[eq] = '\0';  // the caller's token is cut at its first '=', as always
	return result;
}

int printctbl(int idx)
{
	printf("%s:: ctbl[%d]: key:%s, val:%s \n", "printctbl", idx, ctbl[idx].pkey, ctbl[idx].pval);
	return 0;
}

int clean_ctbl()
{
	memset(ctbl, 0, sizeof ctbl);
	return 0;
}

// ---- settings files ---------------------------------------------------------

namespace {

constexpr size_t hdr_size = sizeof(NVHDR);

// One buffer serves every file operation of a run; none of them overlaps another.
alignas(NVHDR) uint8_t file_buf[kv_file_max];

// The pairs of a body, as the splitter found them.  A body of at most 4095 bytes
// holds at most 2048 tokens.
// Plain data, so that the table needs no initialisation at start-up.
struct body_pair {
	const char *key, *val;
	uint16_t klen, vlen;
	bool fits;
};
body_pair body_pairs[kv_file_max / 2];
int body_pair_count;

// Splits the zero-terminated text into tokens: runs of ';' and line feeds separate
// once, and no empty token is produced.  Each token is cut into its pair, or
// refused as set_ctbl would refuse it.  Gives the number of refused tokens.
int split_body(const char *text)
{
	int refused = 0;
	body_pair_count = 0;
	for (const char *p = text;;) {
		while (*p == ';' || *p == '\n')
			p++;
		if (!*p)
			return refused;
		size_t len = strcspn(p, ";\n");
		body_pair &bp = body_pairs[body_pair_count++];
		std::string_view key, val;
		bp.fits = token_pair(std::string_view(p, len), key, val);
		bp.key = key.data();
		bp.klen = static_cast<uint16_t>(key.size());
		bp.val = val.data();
		bp.vlen = static_cast<uint16_t>(val.size());
		refused += !bp.fits;
		p += len;
	}
}

// Inserts the split pairs that fit, in body order.  -1 when the table filled up.
int insert_body_pairs()
{
	int result = 0;
	for (int i = 0; i < body_pair_count; i++) {
		const body_pair &bp = body_pairs[i];
		if (bp.fits && insert_pair({bp.key, bp.klen}, {bp.val, bp.vlen}) != 0)
			result = -1;
	}
	return result;
}

int check_crc(PNVHDR pheader)
{
	const uint8_t *body = reinterpret_cast<const uint8_t *>(pheader) + hdr_size;
	return (pheader->crcnum & 0xFF) == crc8(body, pheader->len, 0xFF) ? 0 : -1;
}

// Tests the header and checksum of the file's first bytes, then splits its body.
int load_locked(int fd)
{
	errno = 0;
	ssize_t n = read_full(fd, file_buf, sizeof file_buf);
	if (n <= 0) {
		fprintf(stderr, "error occurred: read:%s \n", strerror(errno));
		return -1;
	}
	auto *hdr = reinterpret_cast<PNVHDR>(file_buf);
	if (static_cast<size_t>(n) < hdr_size || get_le32(file_buf) != kv_magic) {
		fputs("Invalid magic number!\n", stderr);
		return -1;
	}
	// A length beyond what was read is a file cut short (or one too big to load):
	// the checksum may run over bytes that were read only.
	uint32_t len = get_le32(file_buf + 8);
	if (len > static_cast<size_t>(n) - hdr_size || check_crc(hdr) != 0) {
		fputs("CRC error\n", stderr);
		return kv_crc_mismatch;
	}
	// Everything after the header is split, up to 4095 bytes, not only len bytes.
	// The first read holds it all unless it filled the buffer.
	char *body = reinterpret_cast<char *>(file_buf + hdr_size);
	if (static_cast<size_t>(n) < sizeof file_buf) {
		file_buf[n] = '\0';
	} else {
		body = reinterpret_cast<char *>(file_buf);
		memset(file_buf, 0, sizeof file_buf);
		if (pread(fd, file_buf, sizeof file_buf - 1, hdr_size) < 0)
			file_buf[0] = '\0';
	}
	// A body with a token that does not fit is not loaded at all: a command that
	// then rebuilds the file must not find half of its pairs already in the table.
	if (split_body(body) != 0 || body_pair_count == 0)
		return -1;
	return insert_body_pairs();
}

// Lays the table out as a settings file image in file_buf: one "%s=%s;;\n" line per
// non-empty slot, in slot order, behind a header that carries their length and
// checksum.  Gives the image's size, or 0 when it would not fit in kv_file_max bytes
// (the loader could not read it back).
size_t build_image()
{
	uint8_t *body = file_buf + hdr_size;
	const size_t room = sizeof file_buf - hdr_size;
	size_t len = 0;
	for (const ENTRY &e : ctbl) {
		if (!e.pkey[0])
			continue;
		size_t klen = strnlen(e.pkey, sizeof e.pkey), vlen = strnlen(e.pval, sizeof e.pval);
		size_t line = klen + 1 + vlen + 3;
		if (line > room - len)
			return 0;
		uint8_t *p = body + len;
		memcpy(p, e.pkey, klen);
		p[klen] = '=';
		memcpy(p + klen + 1, e.pval, vlen);
		memcpy(p + klen + 1 + vlen, ";;\n", 3);
		len += line;
	}
	put_le32(file_buf, kv_magic);
	put_le32(file_buf + 4, crc8(body, static_cast<uint32_t>(len), 0xFF));
	put_le32(file_buf + 8, static_cast<uint32_t>(len));
	put_le32(file_buf + 12, kv_hdrtail);
	return hdr_size + len;
}

// The settings path may be a symlink (on the device it leads into /config/); the
// image must replace the file it resolves to, so that the link stays a link.  The
// replacement is written beside it under a fixed name, which the next run can find
// and remove should this one be killed.
bool replacement_paths(const char *kvfile_path, char *target, char *temp, char *dir)
{
	// A run resolves its one settings path twice (stale file, then commit), both
	// under the command lock, which keeps every other run of ours off the link.
	static char resolved_for[PATH_MAX];
	if (resolved_for[0] && strcmp(resolved_for, kvfile_path) == 0)
		return true;
	resolved_for[0] = '\0';
	size_t plen = strlen(kvfile_path);
	if (plen >= sizeof resolved_for) {
		errno = ENAMETOOLONG;
		return false;
	}
	if (!realpath(kvfile_path, target))
		return false;
	// realpath gives an absolute path: there is a slash, and dlen is 0 for a
	// file in "/".
	const char *base = strrchr(target, '/') + 1;
	size_t dlen = static_cast<size_t>(base - 1 - target), blen = strlen(base);
	if (dlen + blen + 7 > PATH_MAX) {
		errno = ENAMETOOLONG;
		return false;
	}
	memcpy(dir, target, dlen ? dlen : 1);
	dir[dlen ? dlen : 1] = '\0';
	memcpy(temp, target, dlen + 1);
	temp[dlen + 1] = '.';
	memcpy(temp + dlen + 2, base, blen);
	memcpy(temp + dlen + 2 + blen, ".tmp", 5);
	memcpy(resolved_for, kvfile_path, plen + 1);
	return true;
}

char target_path[PATH_MAX], temp_path[PATH_MAX], dir_path[PATH_MAX];

// Writes the image to the replacement file with the mode and owner of the file it
// replaces, makes it durable, renames it over the target and makes the rename
// durable.  Until the rename the old file stands untouched; after it, the new one.
bool replace_file(const char *kvfile_path, int old_fd, size_t size)
{
	struct stat st;
	if (fstat(old_fd, &st) != 0 || !replacement_paths(kvfile_path, target_path, temp_path, dir_path)) {
		perror("error occurred: kvfile_commit");
		return false;
	}
	Fd tmp(::open(temp_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
	bool ok = static_cast<bool>(tmp);
	if (ok && (st.st_uid != geteuid() || st.st_gid != getegid()))
		ok = fchown(tmp.get(), st.st_uid, st.st_gid) == 0;
	ok = ok && fchmod(tmp.get(), st.st_mode & 07777) == 0;
	ok = ok && write_all(tmp.get(), file_buf, size);
	// The data must be on the medium before the rename makes it the settings file,
	// or a power cut could leave the new name pointing at an empty file.
	ok = ok && fsync(tmp.get()) == 0;
	ok = ok && tmp.reset();
	ok = ok && rename(temp_path, target_path) == 0;
	if (!ok) {
		int saved = errno;
		unlink(temp_path);
		errno = saved;
		perror("error occurred: kvfile_commit");
		return false;
	}
	// The rename lives in the directory; flush it too, so the change survives a power cut.
	Fd dir(::open(dir_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (!dir || fsync(dir.get()) != 0) {
		perror("error occurred: kvfile_commit");
		return false;
	}
	return true;
}

} // namespace

int load_kvfile(const char *kvfile_path)
{
	Fd file(::open(kvfile_path, O_RDONLY | O_CLOEXEC));
	if (!file) {
		perror("error occurred: load_kvfile");
		return -1;
	}
	if (!semaphore_init()) {
		fputs("semaphore_init fail!!!\n", stderr);
		return -1;
	}
	if (!semaphore_lock())
		return -1;
	int result = load_locked(file.get());
	file.reset();
	semaphore_unlock();
	return result;
}

int kvfile_commit(const char *kvfile_path)
{
	if (!semaphore_lock())
		return -1;
	Fd file(::open(kvfile_path, O_RDWR | O_CLOEXEC));
	if (!file) {
		perror("error occurred: kvfile_commit");
		semaphore_unlock();
		return 1;
	}
	size_t size = build_image();
	if (size == 0) {
		fprintf(stderr, "settings file full: at most %zu bytes\n", kv_file_max);
		semaphore_unlock();
		return 1;
	}
	int result = replace_file(kvfile_path, file.get(), size) ? 0 : 1;
	semaphore_unlock();
	file.reset();
	fputs("CRC update\n", stderr);
	sync();
	return result;
}

namespace {

struct factory_copy {
	const char *path, *remove, *copy, *told;
};
constexpr factory_copy factory_copies[] = {
	{"/customer/wifi/cgi_config.bin", "rm -f /config/cgi_config.bin",
	 "cp -f /customer/wifi/webserver/www/cgi-bin/cgi_config.bin /config/",
	 "Rewrite /config/cgi_config.bin !!!!!!!!!!!!!!"},
	{"/customer/wifi/net_config.bin", "rm -f /config/net_config.bin",
	 "cp -f /customer/wifi/webserver/www/cgi-bin/net_config.bin /config/",
	 "Rewrite /config/net_config.bin !!!!!!!!!!!!!!"},
};

void run_shell(const char *command)
{
	fflush(stdout);  // keep our lines in order with the shell's
	(void)!system(command);
}

void restore_factory_copy(const char *kvfile_path)
{
	for (const factory_copy &f : factory_copies) {
		if (strcmp(kvfile_path, f.path) == 0) {
			run_shell(f.remove);
			run_shell(f.copy);
			puts(f.told);
			return;
		}
	}
}

// The body of the file from byte 16 up to the read limit, whatever its header says.
int read_body_locked(int fd)
{
	if (lseek(fd, static_cast<off_t>(hdr_size), SEEK_SET) < 0)
		return -1;
	ssize_t n = read_full(fd, file_buf, sizeof file_buf - 1);
	if (n < 0)
		return -1;
	file_buf[n] = '\0';
	split_body(reinterpret_cast<char *>(file_buf));
	if (body_pair_count == 0)
		return -1;
	insert_body_pairs();
	return 0;
}

} // namespace

int kvfile_update(const char *kvfile_path)
{
	Fd file(::open(kvfile_path, O_RDONLY | O_CLOEXEC));
	off_t size = file ? lseek(file.get(), 0, SEEK_END) : -1;
	if (!file || size <= 9) {
		file.reset();
		restore_factory_copy(kvfile_path);
		file.reset(::open(kvfile_path, O_RDONLY | O_CLOEXEC));
	}
	if (!file)
		return -1;
	if (!semaphore_lock())
		return -1;
	int result = read_body_locked(file.get());
	semaphore_unlock();
	if (result != 0)
		return -1;
	kvfile_commit(kvfile_path);
	return 0;
}

void kvfile_discard_stale(const char *kvfile_path)
{
	if (replacement_paths(kvfile_path, target_path, temp_path, dir_path))
		unlink(temp_path);
}
