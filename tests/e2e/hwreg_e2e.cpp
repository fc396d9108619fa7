// End-to-end tests of the installed hwreg under its four names, run against
// the simulated platform (tests/fixtures/kdrv_sim.cpp) preloaded into it.
//
// Each test gets a fresh directory holding the backing file that stands for
// physical memory, the simulator's call log and the program's output.  The
// window is 0x1000 bytes at byte 0x1000 of a 0x3000-byte backing file, so a
// stray store before or after it shows in the file.  Word k of the backing
// file starts out as ((0xA500 + k) << 16) | k: its halves differ, and no two
// words are alike, so a wrong cell or a wrong width shows in what is printed.
// A window whose physaddr is not page-aligned begins at a file offset with the
// same remainder modulo the page size.  On x86-64 the simulator also checks
// that every access is aligned to its width: an unaligned one shows as a line
// "unaligned access at ..." in its log and a death by SIGBUS.
//
// Programs are started through the words of $TOOL_RUNNER, if set (an emulator
// for a foreign build, say), with the simulator preloaded as $TOOL_PRELOAD_AS
// says.
#include "file_bytes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;

const std::string bin_dir = HWREG_BIN_DIR;
const std::string sim_library = KDRV_SIM_LIBRARY;
const std::string access_program = KDRV_ACCESS;

constexpr size_t backing_size = 0x3000;
constexpr size_t window_file_offset = 0x1000;

constexpr uint32_t initial_word(uint32_t k)
{
	return ((0xA500 + k) << 16) | k;
}

// The simulated platform's answers for one run.
struct platform {
	uint64_t physaddr = 0x20000000;
	uint32_t winlen = 0x1000;
	uint64_t file_offset = window_file_offset; // of the window's first byte
	bool no_kdrv = false;
	bool no_mem = false;
	bool fail_request = false;
	bool deny_map = false;
};

struct outcome {
	int status = -1; // exit status, or 1000 + signal number
	std::string out;
	std::string err;
	std::vector<std::string> calls; // the simulator's log
};

std::string hex(uint64_t v)
{
	char buf[24];
	snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
	return buf;
}

// A register's value as a single read prints it: "0x%04X\n" or "0x%08X\n".
std::string hex16(uint32_t v)
{
	char buf[16];
	snprintf(buf, sizeof buf, "0x%04X\n", v);
	return buf;
}

std::string hex32(uint32_t v)
{
	char buf[16];
	snprintf(buf, sizeof buf, "0x%08X\n", v);
	return buf;
}

using fixture::read_file;

std::vector<std::string> read_lines(const fs::path &p)
{
	std::vector<std::string> lines;
	std::istringstream in(read_file(p));
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	return lines;
}

std::vector<std::string> runner_words()
{
	std::vector<std::string> words;
	const char *runner = getenv("TOOL_RUNNER");
	std::istringstream in(runner != nullptr ? runner : "");
	for (std::string w; in >> w;)
		words.push_back(w);
	return words;
}

// The whole environment of a program under test: ours without any earlier
// preload or simulator setting, plus the simulator and its settings.
std::vector<std::string> child_environment(const fs::path &dir, const platform &p)
{
	std::vector<std::string> env;
	for (char **e = environ; *e != nullptr; e++) {
		const std::string_view v(*e);
		if (v.starts_with("LD_PRELOAD=") || v.starts_with("KDRV_SIM_"))
			continue;
#ifdef WIFITOOLS_SANITIZE
		if (v.starts_with("ASAN_OPTIONS="))
			continue;
#endif
		env.emplace_back(v);
	}
	// Under an emulator the preload is for the emulated program, not for the
	// emulator itself: $TOOL_PRELOAD_AS, if set, is what stands for
	// "LD_PRELOAD=" then (for qemu-arm: "QEMU_SET_ENV=LD_PRELOAD=").
	const char *preload_as = getenv("TOOL_PRELOAD_AS");
	env.push_back((preload_as != nullptr && *preload_as != '\0' ? preload_as : "LD_PRELOAD=") +
		      sim_library);
	env.push_back("KDRV_SIM_BACKING=" + (dir / "backing").string());
	env.push_back("KDRV_SIM_LOG=" + (dir / "calls").string());
	env.push_back("KDRV_SIM_PHYSADDR=" + hex(p.physaddr));
	env.push_back("KDRV_SIM_WINLEN=" + hex(p.winlen));
	env.push_back("KDRV_SIM_FILE_OFFSET=" + hex(p.file_offset));
	if (p.no_kdrv)
		env.push_back("KDRV_SIM_NO_KDRV=1");
	if (p.no_mem)
		env.push_back("KDRV_SIM_NO_MEM=1");
	if (p.fail_request)
		env.push_back("KDRV_SIM_FAIL_REQUEST=1");
	if (p.deny_map)
		env.push_back("KDRV_SIM_DENY_MAP=1");
#ifdef WIFITOOLS_SANITIZE
	// The simulator is preloaded ahead of the sanitizer runtime on purpose.
	const char *asan = getenv("ASAN_OPTIONS");
	env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
		      (asan != nullptr && *asan != '\0' ? ":" : "") + "verify_asan_link_order=0");
#endif
	return env;
}

std::vector<char *> c_strings(std::vector<std::string> &v)
{
	std::vector<char *> p;
	for (std::string &s : v)
		p.push_back(s.data());
	p.push_back(nullptr);
	return p;
}

// Runs argv with stdout and stderr to files in dir; gives the exit status.
int spawn(std::vector<std::string> argv, std::vector<std::string> env, const fs::path &dir)
{
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_addopen(&fa, 1, (dir / "stdout").c_str(),
					 O_WRONLY | O_CREAT | O_TRUNC, 0600);
	posix_spawn_file_actions_addopen(&fa, 2, (dir / "stderr").c_str(),
					 O_WRONLY | O_CREAT | O_TRUNC, 0600);
	std::vector<char *> args = c_strings(argv);
	std::vector<char *> envp = c_strings(env);
	pid_t pid;
	const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
	posix_spawn_file_actions_destroy(&fa);
	if (rc != 0) {
		ADD_FAILURE() << "cannot start " << argv[0] << ": " << strerror(rc);
		return -1;
	}
	int ws;
	if (waitpid(pid, &ws, 0) != pid) {
		ADD_FAILURE() << "waitpid: " << strerror(errno);
		return -1;
	}
	return WIFEXITED(ws) ? WEXITSTATUS(ws) : 1000 + WTERMSIG(ws);
}

struct scratch_dir {
	fs::path path;
	scratch_dir()
	{
		const char *tmp = getenv("TMPDIR");
		std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
				    "/hwreg_e2e.XXXXXX";
		if (mkdtemp(templ.data()) == nullptr)
			abort();
		path = templ;
	}
	~scratch_dir() { fs::remove_all(path); }
};

std::string open_line(const char *node)
{
	return std::string("open ") + node + " flags=" + hex(O_RDWR | O_SYNC);
}

std::string request_line(int result)
{
	return "ioctl kdrv request=0x5315 vernum=0x4B440100 infosize=20 = " + std::to_string(result);
}

// The pages that hold the window: where they begin, and their length.
uint64_t pages_start(const platform &p)
{
	return p.physaddr & ~static_cast<uint64_t>(sysconf(_SC_PAGESIZE) - 1);
}

uint64_t pages_length(const platform &p)
{
	return p.physaddr - pages_start(p) + p.winlen;
}

std::string mmap_line(const platform &p, const char *result)
{
	return "mmap mem len=" + hex(pages_length(p)) + " offset=" + hex(pages_start(p)) +
	       " prot=" + hex(PROT_READ | PROT_WRITE) + " flags=" + hex(MAP_SHARED) + " = " + result;
}

// What a run that got past start-up does on the two nodes, whatever it did between.
std::vector<std::string> complete_run(const platform &p)
{
	return {open_line("/dev/kdrv"),
		open_line("/dev/mem"),
		request_line(0),
		mmap_line(p, "ok"),
		"munmap window len=" + hex(pages_length(p)),
		"close kdrv",
		"close mem"};
}

class Hwreg : public testing::Test {
protected:
	void SetUp() override
	{
		for (uint32_t k = 0; k < backing_size / 4; k++) {
			const uint32_t w = initial_word(k);
			initial_.append(reinterpret_cast<const char *>(&w), 4);
		}
		fixture::write_file(dir_.path / "backing", initial_);
	}

	outcome run_path(const std::string &program, const std::vector<std::string> &args,
			 const platform &p = {})
	{
		std::vector<std::string> argv = runner_words();
		argv.push_back(program);
		argv.insert(argv.end(), args.begin(), args.end());
		fs::remove(dir_.path / "calls");
		outcome o;
		o.status = spawn(argv, child_environment(dir_.path, p), dir_.path);
		o.out = read_file(dir_.path / "stdout");
		o.err = read_file(dir_.path / "stderr");
		o.calls = read_lines(dir_.path / "calls");
		return o;
	}

	outcome run(const std::string &name, const std::vector<std::string> &args,
		    const platform &p = {})
	{
		return run_path(bin_dir + "/" + name, args, p);
	}

	std::string backing() const { return read_file(dir_.path / "backing"); }

	// The backing file as it started, with one cell of the window at
	// file_offset changed.
	std::string initial_with(uint32_t cell, uint32_t word,
				 uint64_t file_offset = window_file_offset) const
	{
		std::string b = initial_;
		memcpy(b.data() + file_offset + cell * 4, &word, 4);
		return b;
	}

	scratch_dir dir_;
	std::string initial_;
};

// n bytes (2 or 4) of the untouched backing file from byte at, little-endian.
uint32_t initial_bytes(uint64_t at, unsigned n)
{
	uint32_t v = 0;
	for (unsigned i = n; i-- > 0;) {
		const uint64_t b = at + i;
		v = v << 8 | ((initial_word(static_cast<uint32_t>(b / 4)) >> (b % 4 * 8)) & 0xFF);
	}
	return v;
}

// A dump of bank as the untouched backing file gives it, for a window that
// begins at file_offset.
std::string expected_dump(uint32_t bank, bool wide, uint64_t file_offset = window_file_offset)
{
	char buf[32];
	snprintf(buf, sizeof buf, "BANK:0x%04X\n", bank);
	std::string s = buf;
	for (uint32_t i = 0; i < 128; i++) {
		if (i % 8 == 0) {
			snprintf(buf, sizeof buf, "%02X: ", i);
			s += buf;
		}
		const uint32_t w = initial_bytes(file_offset + (bank * 128 + i) * 4, wide ? 4 : 2);
		snprintf(buf, sizeof buf, wide ? "0x%08X " : "0x%04X ", w);
		s += buf;
		if (i % 8 == 7)
			s += '\n';
	}
	return s;
}

TEST_F(Hwreg, DumpPrintsTheBanksCellsInOrderAndChangesNothing)
{
	struct {
		const char *name;
		const char *bank_text;
		uint32_t bank;
		bool wide;
	} const cases[] = {
		{"hwreg_r", "0", 0, false},
		{"hwreg_r", "1", 1, false},
		{"hwregx32_r", "1", 1, true},
		{"hwregx32_r", "7", 7, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.name) + " " + c.bank_text);
		const outcome o = run(c.name, {c.bank_text});
		EXPECT_EQ(o.status, 0);
		EXPECT_EQ(o.out, expected_dump(c.bank, c.wide));
		EXPECT_EQ(o.err, "");
		EXPECT_EQ(o.calls, complete_run({}));
		EXPECT_EQ(backing(), initial_);
	}
	// The layout itself, spelt out: bank 1 starts at cell 0x80, i.e. backing word 0x480.
	const outcome o = run("hwreg_r", {"1"});
	EXPECT_TRUE(o.out.starts_with(
		"BANK:0x0001\n"
		"00: 0x0480 0x0481 0x0482 0x0483 0x0484 0x0485 0x0486 0x0487 \n"
		"08: 0x0488 "));
	EXPECT_TRUE(o.out.ends_with("0x04FF \n"));
	EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 17);
}

TEST_F(Hwreg, SingleReadPrintsHeaderAndRegister)
{
	struct {
		const char *name;
		std::vector<std::string> args;
		const char *out;
	} const cases[] = {
		{"hwreg_r", {"0", "0"}, "BANK:0x0000 16bit-offset 0x00\n0x0400\n"},
		{"hwreg_r", {"0", "80"}, "BANK:0x0000 16bit-offset 0x80\n0x0480\n"},
		{"hwreg_r", {"1", "0"}, "BANK:0x0001 16bit-offset 0x00\n0x0480\n"},
		{"hwregx32_r", {"0", "80"}, "BANK:0x0000 16bit-offset 0x80\n0xA9800480\n"},
		{"hwregx32_r", {"1", "0"}, "BANK:0x0001 16bit-offset 0x00\n0xA9800480\n"},
		{"hwregx32_r", {"7", "7F"}, "BANK:0x0007 16bit-offset 0x7F\n0xACFF07FF\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.name) + " " + c.args[0] + " " + c.args[1]);
		const outcome o = run(c.name, c.args);
		EXPECT_EQ(o.status, 0);
		EXPECT_EQ(o.out, c.out);
		EXPECT_EQ(o.err, "");
		EXPECT_EQ(o.calls, complete_run({}));
		EXPECT_EQ(backing(), initial_);
	}
}

TEST_F(Hwreg, WriteStoresExactlyItsWidthAndPrintsTheReadBack)
{
	struct {
		const char *name;
		std::vector<std::string> args;
		const char *out;
		uint32_t cell;
		uint32_t word_after; // the whole cell: a 16-bit write keeps the upper half
	} const cases[] = {
		{"hwreg_w", {"0", "1", "BEEF"}, "BANK:0x0000 16bit-offset 0x01\n0xBEEF\n", 1, 0xA901BEEF},
		{"hwreg_w", {"1", "2", "12345"}, "BANK:0x0001 16bit-offset 0x02\n0x2345\n", 0x82,
		 0xA9822345},
		{"hwregx32_w", {"2", "3", "DEADBEEF"}, "BANK:0x0002 16bit-offset 0x03\n0xDEADBEEF\n",
		 0x103, 0xDEADBEEF},
		{"hwregx32_w", {"0", "80", "1"}, "BANK:0x0000 16bit-offset 0x80\n0x00000001\n", 0x80, 1},
		{"hwregx32_w", {"7", "7F", "0"}, "BANK:0x0007 16bit-offset 0x7F\n0x00000000\n", 0x3FF, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.name) + " " + c.args[0] + " " + c.args[1] + " " + c.args[2]);
		fixture::write_file(dir_.path / "backing", initial_);
		const outcome o = run(c.name, c.args);
		EXPECT_EQ(o.status, 0);
		EXPECT_EQ(o.out, c.out);
		EXPECT_EQ(o.err, "");
		EXPECT_EQ(o.calls, complete_run({}));
		EXPECT_EQ(backing(), initial_with(c.cell, c.word_after));
	}
}

// Bank, offset and the value of a 16-bit write convert as strtol base 16
// with a 32-bit long; the value of a 32-bit write as strtoul.  A word that is
// not wholly such a number (leading white space allowed, as strtol skips it)
// is refused before anything is opened.
TEST_F(Hwreg, NumbersConvertAsOnTheDevice)
{
	struct {
		const char *name;
		std::vector<std::string> args;
		const char *out;
		int status;
	} const cases[] = {
		{"hwreg_r", {"0", "1a"}, "BANK:0x0000 16bit-offset 0x1A\n0x041A\n", 0},
		{"hwreg_r", {"0", "1A"}, "BANK:0x0000 16bit-offset 0x1A\n0x041A\n", 0},
		{"hwreg_r", {"0", "0x1a"}, "BANK:0x0000 16bit-offset 0x1A\n0x041A\n", 0},
		{"hwreg_r", {"0", "0X1A"}, "BANK:0x0000 16bit-offset 0x1A\n0x041A\n", 0},
		{"hwreg_r", {"0", " \t+1a"}, "BANK:0x0000 16bit-offset 0x1A\n0x041A\n", 0},
		{"hwreg_r", {" 0x1", "-0"}, "BANK:0x0001 16bit-offset 0x00\n0x0480\n", 0},
		{"hwreg_r", {"0", "1azz"}, "not a hexadecimal number: 1azz\n", 1},
		{"hwreg_r", {"0", "1a "}, "not a hexadecimal number: 1a \n", 1},
		{"hwreg_r", {"", "0"}, "not a hexadecimal number: \n", 1},
		{"hwreg_r", {"0", "0x"}, "not a hexadecimal number: 0x\n", 1},
		{"hwreg_r", {"-"}, "not a hexadecimal number: -\n", 1},
		{"hwregx32_r", {"+", "0"}, "not a hexadecimal number: +\n", 1},
		{"hwregx32_w", {"zz", "0x-1", "1"}, "not a hexadecimal number: zz\n", 1},
		{"hwregx32_w", {"0", "0", "%s%n"}, "not a hexadecimal number: %s%n\n", 1},
		{"hwreg_r", {"0", "-1"}, "out of window: bank 0x0 offset 0xFFFFFFFF\n", 1},
		{"hwreg_r", {"0", "FFFFFFFF"}, "out of window: bank 0x0 offset 0x7FFFFFFF\n", 1},
		{"hwreg_r", {"0", "123456789"}, "out of window: bank 0x0 offset 0x7FFFFFFF\n", 1},
		{"hwreg_r", {"0", "-80000000"}, "out of window: bank 0x0 offset 0x80000000\n", 1},
		{"hwreg_r", {"0", "-123456789"}, "out of window: bank 0x0 offset 0x80000000\n", 1},
		{"hwreg_r", {"FFFFFFFFFFFFFFFFFFFF"}, "out of window: bank 0x7FFFFFFF\n", 1},
		{"hwreg_w", {"0", "0", "12345"}, "BANK:0x0000 16bit-offset 0x00\n0x2345\n", 0},
		{"hwreg_w", {"0", "0", "-1"}, "BANK:0x0000 16bit-offset 0x00\n0xFFFF\n", 0},
		{"hwreg_w", {"0", "0", "123456789"}, "BANK:0x0000 16bit-offset 0x00\n0xFFFF\n", 0},
		{"hwreg_w", {"0", "0", "-123456789"}, "BANK:0x0000 16bit-offset 0x00\n0x0000\n", 0},
		{"hwreg_w", {"1", "2", "xyz"}, "not a hexadecimal number: xyz\n", 1},
		{"hwreg_w", {"1", "2", "12zz"}, "not a hexadecimal number: 12zz\n", 1},
		{"hwregx32_w", {"0", "0", "FFFFFFFF"}, "BANK:0x0000 16bit-offset 0x00\n0xFFFFFFFF\n", 0},
		{"hwregx32_w", {"0", "0", "-1"}, "BANK:0x0000 16bit-offset 0x00\n0xFFFFFFFF\n", 0},
		{"hwregx32_w", {"0", "0", "80000000"}, "BANK:0x0000 16bit-offset 0x00\n0x80000000\n", 0},
		{"hwregx32_w", {"0", "0", "123456789"}, "BANK:0x0000 16bit-offset 0x00\n0xFFFFFFFF\n", 0},
		{"hwregx32_w", {"0", "0", "-FFFFFFFF"}, "BANK:0x0000 16bit-offset 0x00\n0x00000001\n", 0},
		{"hwregx32_w", {"0", "0", " -0x2"}, "BANK:0x0000 16bit-offset 0x00\n0xFFFFFFFE\n", 0},
	};
	for (const auto &c : cases) {
		std::string trace = c.name;
		for (const std::string &a : c.args)
			trace += " '" + a + "'";
		SCOPED_TRACE(trace);
		fixture::write_file(dir_.path / "backing", initial_);
		const outcome o = run(c.name, c.args);
		EXPECT_EQ(o.status, c.status);
		EXPECT_EQ(o.out, c.out);
		EXPECT_EQ(o.err, "");
		if (std::string_view(c.out).starts_with("not a hexadecimal number: ")) {
			EXPECT_EQ(o.calls, std::vector<std::string>{});
			EXPECT_EQ(backing(), initial_);
		} else {
			EXPECT_EQ(o.calls, complete_run({}));
		}
	}
}

// Every byte an access touches must lie inside the window, and the access's
// physical address (the window's plus the cell's byte) must be a multiple of
// its width; a refused access touches nothing and still tears down.  Banks and
// offsets whose byte address would wrap to the window's start in 32-bit
// arithmetic are among the cases.
TEST_F(Hwreg, AccessOutsideTheWindowOrUnalignedIsRefused)
{
	struct {
		uint32_t winlen;
		const char *name;
		std::vector<std::string> args;
		std::string out;
		int status;
		uint64_t physaddr = platform{}.physaddr;
	} const cases[] = {
		{0x1000, "hwreg_r", {"8"}, "out of window: bank 0x8\n", 1},
		{0x1000, "hwregx32_r", {"-1"}, "out of window: bank 0xFFFFFFFF\n", 1},
		{0x1000, "hwreg_r", {"800000"}, "out of window: bank 0x800000\n", 1},
		{0x1000, "hwreg_r", {"0", "400"}, "out of window: bank 0x0 offset 0x400\n", 1},
		{0x1000, "hwregx32_r", {"-80000000", "0"}, "out of window: bank 0x80000000 offset 0x0\n", 1},
		{0x1000, "hwreg_w", {"8", "0", "1"}, "out of window: bank 0x8 offset 0x0\n", 1},
		{0x1000, "hwreg_w", {"0", "-1", "1"}, "out of window: bank 0x0 offset 0xFFFFFFFF\n", 1},
		{0x1000, "hwregx32_w", {"2000000", "0", "1"}, "out of window: bank 0x2000000 offset 0x0\n", 1},
		{0x1000, "hwregx32_w", {"0", "40000000", "1"}, "out of window: bank 0x0 offset 0x40000000\n", 1},
		{0x1000, "hwregx32_w", {"7FFFFFFF", "7FFFFFFF", "1"},
		 "out of window: bank 0x7FFFFFFF offset 0x7FFFFFFF\n", 1},
		// Inside after all: a negative offset from a later bank, the last cell.
		{0x1000, "hwreg_r", {"1", "-80"}, "BANK:0x0001 16bit-offset 0xFFFFFF80\n0x0400\n", 0},
		{0x1000, "hwregx32_r", {"0", "3FF"}, "BANK:0x0000 16bit-offset 0x3FF\n0xACFF07FF\n", 0},
		// A window that ends two bytes into a cell holds its 16-bit register only.
		{0x1002, "hwreg_r", {"0", "400"}, "BANK:0x0000 16bit-offset 0x400\n0x0800\n", 0},
		{0x1002, "hwregx32_r", {"0", "400"}, "out of window: bank 0x0 offset 0x400\n", 1},
		{0x1002, "hwregx32_w", {"0", "400", "1"}, "out of window: bank 0x0 offset 0x400\n", 1},
		{0x1FF, "hwreg_r", {"0"}, "out of window: bank 0x0\n", 1},
		// A window 2 bytes past a multiple of 4: its 32-bit registers are
		// unaligned, its 16-bit ones are not.
		{0x1000, "hwregx32_r", {"0", "0"}, "unaligned 32-bit access: address 0x20000002\n", 1, 0x20000002},
		{0x1000, "hwregx32_r", {"1"}, "unaligned 32-bit access: address 0x20000202\n", 1, 0x20000002},
		{0x1000, "hwregx32_w", {"1", "1", "1"}, "unaligned 32-bit access: address 0x20000206\n", 1,
		 0x20000002},
		{0x1000, "hwregx32_r", {"0", "3"}, "unaligned 32-bit access: address 0x12000000E\n", 1,
		 0x120000002},
		{0x1000, "hwreg_r", {"0", "1"}, "BANK:0x0000 16bit-offset 0x01\n0xA901\n", 0, 0x20000002},
		{0x1000, "hwreg_r", {"1"}, expected_dump(1, false, 0x1002), 0, 0x20000002},
		// An odd window: no register of it is aligned.
		{0x1000, "hwreg_r", {"0", "0"}, "unaligned 16-bit access: address 0x20000001\n", 1, 0x20000001},
		{0x1000, "hwreg_r", {"2"}, "unaligned 16-bit access: address 0x20000401\n", 1, 0x20000001},
		{0x1000, "hwreg_w", {"7", "7F", "1"}, "unaligned 16-bit access: address 0x20000FFF\n", 1,
		 0x20000003},
		{0x1000, "hwregx32_w", {"0", "0", "1"}, "unaligned 32-bit access: address 0x20000003\n", 1,
		 0x20000003},
		// Outside the window is said first.
		{0x1000, "hwregx32_r", {"8"}, "out of window: bank 0x8\n", 1, 0x20000002},
	};
	const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
	for (const auto &c : cases) {
		std::string trace = hex(c.physaddr) + " " + hex(c.winlen) + " " + c.name;
		for (const std::string &a : c.args)
			trace += " " + a;
		SCOPED_TRACE(trace);
		platform p;
		p.winlen = c.winlen;
		p.physaddr = c.physaddr;
		p.file_offset = window_file_offset + c.physaddr % page;
		const outcome o = run(c.name, c.args, p);
		EXPECT_EQ(o.status, c.status);
		EXPECT_EQ(o.out, c.out);
		EXPECT_EQ(o.err, "");
		EXPECT_EQ(o.calls, complete_run(p));
		EXPECT_EQ(backing(), initial_);
	}
}

TEST_F(Hwreg, FailedStartUpClosesWhatItOpenedAndExits255)
{
	platform no_kdrv, no_mem, failing, empty, denied, past_end;
	no_kdrv.no_kdrv = true;
	no_mem.no_mem = true;
	failing.fail_request = true;
	empty.winlen = 0;
	denied.deny_map = true;
	// Its end wraps past 2^64: refused as mmap refuses it, without a call.
	past_end.physaddr = 0xFFFFFFFFFFFFF000;
	past_end.winlen = 0x2000;
	struct {
		const char *what;
		const char *name;
		platform p;
		const char *out;
		std::vector<std::string> calls;
	} const cases[] = {
		{"no driver node", "hwreg_r", no_kdrv, "can't open /dev/kdrv\n",
		 {open_line("/dev/kdrv") + " = ENOENT"}},
		{"no driver node, wrong name", "hwreg", no_kdrv, "can't open /dev/kdrv\n",
		 {open_line("/dev/kdrv") + " = ENOENT"}},
		{"no /dev/mem", "hwregx32_w", no_mem, "can't open /dev/mem\n",
		 {open_line("/dev/kdrv"), open_line("/dev/mem") + " = ENOENT", "close kdrv"}},
		{"request fails", "hwreg_w", failing, "DMEM request failed!!\n",
		 {open_line("/dev/kdrv"), open_line("/dev/mem"), request_line(-1), "close kdrv",
		  "close mem"}},
		{"window of length 0", "hwregx32_r", empty,
		 "can't map the register window: the driver reported length 0\n",
		 {open_line("/dev/kdrv"), open_line("/dev/mem"), request_line(0), "close kdrv",
		  "close mem"}},
		{"mapping refused", "hwreg_w", denied,
		 "can't map the register window: Operation not permitted\n",
		 {open_line("/dev/kdrv"), open_line("/dev/mem"), request_line(0),
		  mmap_line(denied, "EPERM"), "close kdrv", "close mem"}},
		{"window past the end of the address space", "hwregx32_w", past_end,
		 "can't map the register window: Value too large for defined data type\n",
		 {open_line("/dev/kdrv"), open_line("/dev/mem"), request_line(0), "close kdrv",
		  "close mem"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		const outcome o = run(c.name, {"0", "0", "1"}, c.p);
		EXPECT_EQ(o.status, 255);
		EXPECT_EQ(o.out, c.out);
		EXPECT_EQ(o.err, "");
		EXPECT_EQ(o.calls, c.calls);
		EXPECT_EQ(backing(), initial_);
	}
}

// The form is the base name of the path the program was started under.  The
// words are not looked at then, so a word that is not a number changes nothing.
TEST_F(Hwreg, WrongNameOrWordCountDoesNoAccess)
{
	const fs::path links = dir_.path / "links";
	fs::create_directories(links / "sub");
	for (const char *name : {"HWREG_R", "hwreg_rx", "sub/hwreg_r"})
		fs::create_symlink(bin_dir + "/hwreg", links / name);
	struct {
		std::string program;
		std::vector<std::string> args;
		const char *out;
	} const cases[] = {
		{bin_dir + "/hwreg", {}, "argument error\n"},
		{bin_dir + "/hwreg", {"zz", "0"}, "argument error\n"},
		{(links / "HWREG_R").string(), {"0", "0"}, "argument error\n"},
		{(links / "hwreg_rx").string(), {"0", "0"}, "argument error\n"},
		{(links / "sub/hwreg_r").string(), {"0", "1"}, "BANK:0x0000 16bit-offset 0x01\n0x0401\n"},
		{bin_dir + "/hwreg_r", {}, ""},
		{bin_dir + "/hwreg_r", {"0", "0", "zz"}, ""},
		{bin_dir + "/hwreg_w", {"xyz", "0"}, ""},
		{bin_dir + "/hwreg_w", {"0", "0", "1", "2"}, ""},
		{bin_dir + "/hwregx32_r", {}, ""},
		{bin_dir + "/hwregx32_w", {"0"}, ""},
	};
	for (const auto &c : cases) {
		std::string trace = c.program;
		for (const std::string &a : c.args)
			trace += " " + a;
		SCOPED_TRACE(trace);
		const outcome o = run_path(c.program, c.args);
		EXPECT_EQ(o.status, 0);
		EXPECT_EQ(o.out, c.out);
		EXPECT_EQ(o.err, "");
		EXPECT_EQ(o.calls, complete_run({}));
		EXPECT_EQ(backing(), initial_);
	}
}

// The window is mapped as the pages that hold it: at its whole address above
// 4 GiB, and from the page boundary below it when it is not page-aligned.
// Cells and bounds count from the window's own first byte.
TEST_F(Hwreg, WindowIsMappedWhereverItLies)
{
	struct {
		const char *what;
		uint64_t physaddr;
		uint64_t file_offset;
		uint32_t winlen;
	} const cases[] = {
		{"above 4 GiB", 0x120000000, 0x1000, 0x1000},
		{"0x10 into a page", 0x20000010, 0x1010, 0x1000},
		{"4 bytes before a page boundary, over three pages", 0x20000FFC, 0xFFC, 0x1008},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		platform p;
		p.physaddr = c.physaddr;
		p.file_offset = c.file_offset;
		p.winlen = c.winlen;
		const uint32_t first_word = static_cast<uint32_t>(c.file_offset / 4);
		const uint32_t last_cell = c.winlen / 4 - 1;
		fixture::write_file(dir_.path / "backing", initial_);

		const outcome r = run("hwregx32_r", {"0", "1"}, p);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, "BANK:0x0000 16bit-offset 0x01\n" + hex32(initial_word(first_word + 1)));
		EXPECT_EQ(r.calls, complete_run(p));
		const outcome last = run("hwreg_r", {"0", hex(last_cell)}, p);
		EXPECT_EQ(last.status, 0);
		EXPECT_EQ(last.out, "BANK:0x0000 16bit-offset " + hex(last_cell) + "\n" +
					    hex16(initial_word(first_word + last_cell) & 0xFFFF));
		const outcome past = run("hwreg_r", {"0", hex(last_cell + 1)}, p);
		EXPECT_EQ(past.status, 1);
		EXPECT_EQ(past.out, "out of window: bank 0x0 offset " + hex(last_cell + 1) + "\n");
		const outcome w = run("hwregx32_w", {"0", "2", "CAFEF00D"}, p);
		EXPECT_EQ(w.status, 0);
		EXPECT_EQ(w.out, "BANK:0x0000 16bit-offset 0x02\n0xCAFEF00D\n");
		EXPECT_EQ(w.calls, complete_run(p));
		EXPECT_EQ(backing(), initial_with(2, 0xCAFEF00D, c.file_offset));
	}
}

// The control of the simulator's alignment watch, on which every test above
// relies to fail a run that makes an unaligned access: a program that reads
// through the window without hwreg's checks dies of SIGBUS at an address that
// is not a multiple of the read's width, which the log names, and reads at one
// that is.
TEST_F(Hwreg, SimulatorStopsAnUnalignedAccess)
{
#if !defined(__x86_64__)
	GTEST_SKIP() << "the simulator checks the alignment of accesses on x86-64 only";
#endif
	struct {
		uint64_t physaddr;
		const char *byte;
		const char *width;
		int status;
		const char *out;
		const char *last_call;
	} const cases[] = {
		{0x20000000, "2", "32", 1000 + SIGBUS, "", "unaligned access at 0x20000002"},
		{0x20000000, "3", "16", 1000 + SIGBUS, "", "unaligned access at 0x20000003"},
		{0x20000002, "0", "32", 1000 + SIGBUS, "", "unaligned access at 0x20000002"},
		{0x20000000, "2", "16", 0, "0xA900\n", "close kdrv"},
		{0x20000002, "2", "32", 0, "0xA9010401\n", "close kdrv"},
	};
	const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
	for (const auto &c : cases) {
		SCOPED_TRACE(hex(c.physaddr) + " byte " + c.byte + ", " + c.width + " bits");
		platform p;
		p.physaddr = c.physaddr;
		p.file_offset = window_file_offset + c.physaddr % page;
		const outcome o = run_path(access_program, {c.byte, c.width}, p);
		EXPECT_EQ(o.status, c.status);
		EXPECT_EQ(o.out, c.out);
		ASSERT_FALSE(o.calls.empty());
		EXPECT_EQ(o.calls.back(), c.last_call);
		EXPECT_EQ(backing(), initial_);
	}
}

TEST(HwregInstall, FourNamesAreRelativeLinksToTheProgram)
{
	ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(bin_dir + "/hwreg")));
	for (const char *name : {"hwreg_r", "hwreg_w", "hwregx32_r", "hwregx32_w"}) {
		const fs::path link = bin_dir + "/" + name;
		ASSERT_TRUE(fs::is_symlink(fs::symlink_status(link))) << link;
		EXPECT_EQ(fs::read_symlink(link), "hwreg") << link;
	}
}

} // namespace
