// hwreg - read and write the device's hardware registers from the shell.
//
// One program under four names; the name chooses the register width:
//   hwreg_r BANK             dump the bank's 128 16-bit registers
//   hwreg_r BANK OFFSET      read one 16-bit register
//   hwreg_w BANK OFFSET VAL  write one 16-bit register and print what it reads back
//   hwregx32_r, hwregx32_w   the same for 32-bit registers
// BANK, OFFSET and VAL are hexadecimal.  The register at BANK, OFFSET is the
// 4-byte cell at byte (BANK * 128 + OFFSET) * 4 of the register window, which
// the system driver /dev/kdrv reports and /dev/mem maps.  A 16-bit register is
// the low half of its cell.
//
// Everything, messages included, goes to standard output.  Exit status: 255
// when start-up fails, 1 when a number is not wholly hexadecimal (checked
// before anything is opened), the register lies outside the window or its
// physical address is not a multiple of the access width, else 0.
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// The window request record of the driver node: little-endian, no padding.
typedef struct __attribute__((packed)) wininfo {
	uint32_t vernum;   // in: 0x4B440100, "KD" and request version 1.00
	uint64_t physaddr; // out: physical address of the register window
	uint32_t winlen;   // out: length of the window in bytes
	uint32_t infosize; // in: sizeof(WININFO)
} WININFO, *PWININFO;
static_assert(sizeof(WININFO) == 20);
static_assert(offsetof(WININFO, vernum) == 0);
static_assert(offsetof(WININFO, physaddr) == 4);
static_assert(offsetof(WININFO, winlen) == 12);
static_assert(offsetof(WININFO, infosize) == 16);

constexpr unsigned long dmem_request = _IO('S', 0x15);
static_assert(dmem_request == 0x5315);
constexpr uint32_t wininfo_vernum = 0x4B440100;

// O_SYNC: stores must reach the device, not sit in the page cache.
constexpr int node_flags = O_RDWR | O_SYNC;

// The window may lie above 4 GiB; its address must reach mmap whole.
static_assert(sizeof(off_t) == 8);

constexpr int64_t cell_bytes = 4;
constexpr int64_t cells_per_bank = 128;
constexpr int64_t bank_bytes = cell_bytes * cells_per_bank;

class descriptor {
public:
	descriptor() = default;
	explicit descriptor(int fd) : fd_(fd) {}
	descriptor(descriptor &&other) : fd_(other.fd_) { other.fd_ = -1; }
	descriptor &operator=(descriptor &&other)
	{
		if (this != &other) {
			reset();
			fd_ = other.fd_;
			other.fd_ = -1;
		}
		return *this;
	}
	~descriptor() { reset(); }

	bool is_open() const { return fd_ >= 0; }
	int get() const { return fd_; }

private:
	void reset()
	{
		if (fd_ >= 0)
			close(fd_);
		fd_ = -1;
	}
	int fd_ = -1;
};

// The mapped register window.  /dev/mem maps whole pages, so the pages that
// hold the window are mapped and the window lies lead_ bytes into them; they
// are unmapped with the length they were mapped with.
class window_map {
public:
	window_map() = default;
	window_map(window_map &&other)
		: base_(other.base_), phys_(other.phys_), lead_(other.lead_), len_(other.len_)
	{
		other.base_ = MAP_FAILED;
	}
	window_map &operator=(window_map &&other)
	{
		if (this != &other) {
			reset();
			base_ = other.base_;
			phys_ = other.phys_;
			lead_ = other.lead_;
			len_ = other.len_;
			other.base_ = MAP_FAILED;
		}
		return *this;
	}
	~window_map() { reset(); }

	// Maps the len bytes at physaddr of the physical-memory descriptor mem.
	// The result is unmapped (is_mapped() false, errno set) when mmap fails,
	// or with EOVERFLOW, as mmap gives it, when the window's end or the length
	// of its pages does not fit the arithmetic.
	static window_map map(const descriptor &mem, uint64_t physaddr, uint32_t len)
	{
		window_map w;
		const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
		const uint64_t first = physaddr & ~(page - 1);
		const uint64_t end = physaddr + len;
		if (end < physaddr || end - first > SIZE_MAX) {
			errno = EOVERFLOW;
			return w;
		}
		w.phys_ = physaddr;
		w.lead_ = static_cast<size_t>(physaddr - first);
		w.len_ = len;
		w.base_ = mmap(nullptr, w.lead_ + len, PROT_READ | PROT_WRITE, MAP_SHARED, mem.get(),
			       static_cast<off_t>(first));
		return w;
	}

	bool is_mapped() const { return base_ != MAP_FAILED; }

	// True when bytes [first, first + nbytes) all lie inside the window.
	bool holds(int64_t first, int64_t nbytes) const
	{
		return first >= 0 && first + nbytes <= static_cast<int64_t>(len_);
	}

	// The physical address of byte of the window.  The window is mapped from a
	// page boundary, so an address and its mapping agree modulo the access width.
	uint64_t physaddr_at(int64_t byte) const { return phys_ + static_cast<uint64_t>(byte); }

	// The register of type Reg at byte of the window; holds(byte, sizeof(Reg))
	// must be true.  Registers care about the width of each access, so every
	// access goes through a volatile pointer of exactly the register's width.
	template <typename Reg> volatile Reg *reg_at(int64_t byte) const
	{
		return reinterpret_cast<volatile Reg *>(static_cast<unsigned char *>(base_) + lead_ + byte);
	}

private:
	void reset()
	{
		if (base_ != MAP_FAILED)
			munmap(base_, lead_ + len_);
		base_ = MAP_FAILED;
	}
	void *base_ = MAP_FAILED;
	uint64_t phys_ = 0; // the window's physical address
	size_t lead_ = 0; // bytes of the first page before the window
	size_t len_ = 0;  // the window's length
};

// Destroyed bottom-up: the window is unmapped while the driver node is still
// open, and /dev/mem is closed last.
struct run_state {
	descriptor mem;
	descriptor kdrv;
	window_map window;
};

// Opens both nodes, asks the driver for the window and maps it.  On failure
// prints the step's message and returns false; what was opened is closed by
// run_state's destructor.
bool start_up(run_state &rs)
{
	rs.kdrv = descriptor(open("/dev/kdrv", node_flags));
	if (!rs.kdrv.is_open()) {
		puts("can't open /dev/kdrv");
		return false;
	}
	rs.mem = descriptor(open("/dev/mem", node_flags));
	if (!rs.mem.is_open()) {
		puts("can't open /dev/mem");
		return false;
	}
	WININFO info{};
	info.vernum = wininfo_vernum;
	info.infosize = sizeof(WININFO);
	if (ioctl(rs.kdrv.get(), dmem_request, &info) != 0) {
		puts("DMEM request failed!!");
		return false;
	}
	// mmap refuses length 0 with EINVAL, which would not say what is wrong.
	const char *why = "the driver reported length 0";
	if (info.winlen != 0) {
		rs.window = window_map::map(rs.mem, info.physaddr, info.winlen);
		if (rs.window.is_mapped())
			return true;
		why = strerror(errno);
	}
	printf("can't map the register window: %s\n", why);
	return false;
}

// Hex text as strtol(text, nullptr, 16) reads it: leading white space, a sign,
// an optional 0x or 0X, then hex digits up to the first other character.
struct hex_text {
	bool negative;
	bool whole;         // at least one digit, and nothing after the digits
	uint64_t magnitude; // capped at magnitude_cap, beyond every 32-bit result
};
constexpr uint64_t magnitude_cap = uint64_t{1} << 32;

constexpr int hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

constexpr bool is_space(char c)
{
	return c == ' ' || (c >= '\t' && c <= '\r');
}

constexpr hex_text scan_hex(const char *s)
{
	while (is_space(*s))
		s++;
	const bool negative = *s == '-';
	if (*s == '-' || *s == '+')
		s++;
	if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && hex_digit(s[2]) >= 0)
		s += 2;
	const char *const digits = s;
	uint64_t magnitude = 0;
	for (; hex_digit(*s) >= 0; s++) {
		magnitude = magnitude * 16 + static_cast<uint64_t>(hex_digit(*s));
		if (magnitude > magnitude_cap)
			magnitude = magnitude_cap;
	}
	return {negative, s != digits && *s == '\0', magnitude};
}

// strtol base 16 with a 32-bit long, as on the device: saturates at
// 0x7FFFFFFF and -0x80000000 whatever the width of long on this machine.
constexpr int32_t parse_int32(const char *s)
{
	const hex_text h = scan_hex(s);
	if (h.negative)
		return h.magnitude >= 0x80000000u ? INT32_MIN
						 : -static_cast<int32_t>(h.magnitude);
	return h.magnitude > 0x7FFFFFFFu ? INT32_MAX : static_cast<int32_t>(h.magnitude);
}

// strtoul base 16 with a 32-bit long: saturates at 0xFFFFFFFF, and a negative
// number gives its two's complement, so both FFFFFFFF and -1 give 0xFFFFFFFF.
constexpr uint32_t parse_uint32(const char *s)
{
	const hex_text h = scan_hex(s);
	if (h.magnitude > 0xFFFFFFFFu)
		return 0xFFFFFFFFu;
	const uint32_t m = static_cast<uint32_t>(h.magnitude);
	return h.negative ? 0u - m : m;
}

static_assert(parse_int32("0x1a") == 0x1A && parse_int32("1A") == 0x1A && parse_int32(" +1az") == 0x1A);
static_assert(parse_int32("") == 0 && parse_int32("zz") == 0 && parse_int32("0x") == 0);
static_assert(parse_int32("-1") == -1 && parse_int32("-80000000") == INT32_MIN);
static_assert(parse_int32("80000000") == INT32_MAX && parse_int32("-123456789") == INT32_MIN);
static_assert(parse_int32("FFFFFFFFFFFFFFFFFFFF") == INT32_MAX);
static_assert(parse_uint32("FFFFFFFF") == 0xFFFFFFFFu && parse_uint32("-1") == 0xFFFFFFFFu);
static_assert(parse_uint32("100000000") == 0xFFFFFFFFu && parse_uint32("-100000000") == 0xFFFFFFFFu);
static_assert(parse_uint32("-FFFFFFFF") == 1);
static_assert(scan_hex(" \t-0x1A").whole && scan_hex("+f").whole && scan_hex("0").whole);
static_assert(!scan_hex("").whole && !scan_hex("-").whole && !scan_hex("0x").whole);
static_assert(!scan_hex("12zz").whole && !scan_hex("1 ").whole && !scan_hex("0x-1").whole);

// True, with the refusal printed, when the register at byte of the window is
// not aligned to the access width.  Device memory faults on such an access,
// or the kernel splits it into narrower ones; neither may reach a register.
// Every cell lies at a multiple of 4 bytes into the window, so it is the
// window's own address that can be at fault, and the message names the
// register's whole physical address.
bool unaligned(const window_map &w, int64_t byte, bool wide)
{
	const uint64_t address = w.physaddr_at(byte);
	const unsigned width = wide ? 4 : 2;
	if ((static_cast<unsigned>(address) & (width - 1)) == 0)
		return false;
	printf("unaligned %u-bit access: address 0x%llX\n", width * 8,
	       static_cast<unsigned long long>(address));
	return true;
}

// One load or store of exactly the register's width, 16 or 32 bits (see reg_at).
unsigned load(const window_map &w, int64_t byte, bool wide)
{
	if (wide)
		return *w.reg_at<uint32_t>(byte);
	return *w.reg_at<uint16_t>(byte);
}

void store(const window_map &w, int64_t byte, bool wide, uint32_t value)
{
	if (wide)
		*w.reg_at<uint32_t>(byte) = value;
	else
		*w.reg_at<uint16_t>(byte) = static_cast<uint16_t>(value);
}

// Prints the bank line and the bank's 128 registers, eight to a line, each
// read once in increasing order.  A refusal comes before any register is touched.
int dump_bank(const window_map &w, bool wide, int32_t bank)
{
	const int64_t first = int64_t{bank} * bank_bytes;
	if (!w.holds(first, bank_bytes)) {
		printf("out of window: bank 0x%X\n", static_cast<unsigned>(bank));
		return 1;
	}
	if (unaligned(w, first, wide))
		return 1;
	printf("BANK:0x%04X\n", static_cast<unsigned>(bank));
	for (int i = 0; i < cells_per_bank; i++) {
		if (i % 8 == 0)
			printf("%02X: ", static_cast<unsigned>(i));
		printf(wide ? "0x%08X " : "0x%04X ", load(w, first + i * cell_bytes, wide));
		if (i % 8 == 7)
			putchar('\n');
	}
	return 0;
}

// Reads one register or, given a value, stores it first; then prints what
// the one read returns, which after a store need not be what was stored.
int access_register(const window_map &w, bool wide, int32_t bank, int32_t offset,
		    const uint32_t *value)
{
	const int64_t byte = (int64_t{bank} * cells_per_bank + offset) * cell_bytes;
	if (!w.holds(byte, wide ? 4 : 2)) {
		printf("out of window: bank 0x%X offset 0x%X\n", static_cast<unsigned>(bank),
		       static_cast<unsigned>(offset));
		return 1;
	}
	if (unaligned(w, byte, wide))
		return 1;
	printf("BANK:0x%04X 16bit-offset 0x%02X\n", static_cast<unsigned>(bank),
	       static_cast<unsigned>(offset));
	if (value != nullptr)
		store(w, byte, wide, *value);
	printf(wide ? "0x%08X\n" : "0x%04X\n", load(w, byte, wide));
	return 0;
}

struct form {
	const char *name;
	bool writes;
	bool wide; // 32-bit registers
};

// Compared in this order, exactly, case included.
constexpr form forms[] = {
	{"hwreg_w", true, false},
	{"hwreg_r", false, false},
	{"hwregx32_w", true, true},
	{"hwregx32_r", false, true},
};

const form *find_form(const char *name)
{
	for (const form &f : forms) {
		if (strcmp(name, f.name) == 0)
			return &f;
	}
	return nullptr;
}

// A write takes three numbers, a read one or two; any other count of words
// does nothing.
bool runs_operation(const form &f, int argc)
{
	return f.writes ? argc == 4 : argc == 2 || argc == 3;
}

int run_form(const form &f, int argc, char **argv, const window_map &w)
{
	if (!runs_operation(f, argc))
		return 0;
	const int32_t bank = parse_int32(argv[1]);
	if (argc == 2)
		return dump_bank(w, f.wide, bank);
	const int32_t offset = parse_int32(argv[2]);
	if (!f.writes)
		return access_register(w, f.wide, bank, offset, nullptr);
	// A 16-bit register takes the low half of the signed conversion, a 32-bit
	// register the unsigned one.
	const uint32_t value = f.wide ? parse_uint32(argv[3])
				      : static_cast<uint16_t>(parse_int32(argv[3]));
	return access_register(w, f.wide, bank, offset, &value);
}

} // namespace

int main(int argc, char **argv)
{
	// The form is the base name of argv[0] as POSIX basename gives it (trailing
	// slashes ignored, cut off argv[0] in place); with no words at all argv[0]
	// is null and gives ".".
	const form *f = find_form(basename(argv[0]));
	// A typo must never reach a register: every number of an operation is
	// wholly hexadecimal, or the run ends before anything is opened.
	if (f != nullptr && runs_operation(*f, argc)) {
		for (int i = 1; i < argc; i++) {
			if (!scan_hex(argv[i]).whole) {
				printf("not a hexadecimal number: %s\n", argv[i]);
				return 1;
			}
		}
	}
	run_state rs;
	if (!start_up(rs))
		return -1;
	if (f == nullptr) {
		puts("argument error");
		return 0;
	}
	return run_form(*f, argc, argv, rs.window);
}
