// Kills at every system call of a command, and at random moments of its hold.
//
// A run may die at any instruction (the OOM killer, a watchdog, a web server
// ending a slow CGI handler).  Whatever the moment, the next run must answer
// within one deadline, the one after it at once, and the file must be the
// old one or the new one, byte for byte.
#include "commit_trace.h"
#include "harness.h"
#include "paths.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace durable {
namespace {

constexpr double deadline = 2.0;  // the store lock's wait, at most
constexpr double slack = 0.5;
constexpr const char *cgi_copy = paths::cgi_copy.data();

const Pairs kNet{{"ssid", "home"}, {"psk", "secret-1"}, {"mask", "x"}};
const Pairs kCgi{{"lang", "en"}, {"http_port", "80"}};

struct KillCommand {
	const char *name;
	std::vector<std::string> words;
	std::string input;
	bool damaged;  // the file's checksum is wrong, so that the command rebuilds it
	bool cgi;

	const char *file() const { return cgi ? cgi_copy : net_copy; }
	std::string type() const { return cgi ? "0" : "1"; }
	std::string seeded() const
	{
		std::string bytes = image(body(cgi ? kCgi : kNet));
		if (damaged)
			bytes[4] ^= 0x5A;
		return bytes;
	}
};

void PrintTo(const KillCommand &c, std::ostream *os)
{
	*os << c.name;
}

void seed(const KillCommand &c)
{
	ASSERT_EQ(fresh_device(), "");
	write_file(net_copy, image(body(kNet)));
	write_file(cgi_copy, image(body(kCgi)));
	write_file(c.file(), c.seeded());
}

bool is_link(const char *path)
{
	char target[64];
	return readlink(path, target, sizeof target) > 0;
}

// One system call of a run: its name, and which call of that name it is.
struct Syscall {
	std::string name;
	int nth;
};

// The system calls of one whole run of the command, as strace lists them.
std::vector<Syscall> trace_syscalls(const KillCommand &c)
{
	const std::string log = "/tmp/strace.log";
	Fault traced;
	traced.input = c.input;
	traced.wrapper = {"strace", "-qq", "-o", log};
	Result r = run(c.words, traced);
	EXPECT_FALSE(r.hung) << r.describe();
	std::vector<Syscall> calls;
	std::map<std::string, int> seen;
	const std::string text = read_file(log);
	for (size_t at = 0; at < text.size();) {
		size_t end = text.find('\n', at);
		std::string line = text.substr(at, end - at);
		at = end == std::string::npos ? text.size() : end + 1;
		size_t paren = line.find('(');
		if (line.empty() || line[0] == '+' || line[0] == '-' || paren == std::string::npos)
			continue;
		std::string name = line.substr(0, paren);
		calls.push_back({name, ++seen[name]});
	}
	unlink(log.c_str());
	return calls;
}

// Why strace cannot trace a run here, or "" when it can.
std::string strace_problem()
{
	Fault probe;
	probe.wrapper = {"strace", "-qq", "-o", "/dev/null"};
	Result r = run({"show", "1"}, probe);
	if (r.exited_ok())
		return "";
	if (r.err.find("LeakSanitizer does not work under ptrace") != std::string::npos)
		return "LeakSanitizer, in this sanitizer build, ends every run under ptrace, and so under strace";
	return "strace cannot trace here (Debian package strace): " + r.describe();
}

class KillAtEverySyscall : public DeviceWith<KillCommand> {};

TEST_P(KillAtEverySyscall, NextRunAnswersAndTheFileIsOldOrNew)
{
	const char *runner = getenv("TOOL_RUNNER");
	if (runner != nullptr && *runner != '\0')
		GTEST_SKIP() << "under an emulator strace sees the emulator's system calls, not the program's";
	if (const std::string problem = strace_problem(); !problem.empty())
		GTEST_SKIP() << problem;
	const KillCommand &c = GetParam();
	seed(c);
	const std::string old_bytes = read_file(c.file());
	std::vector<Syscall> calls = trace_syscalls(c);
	const std::string new_bytes = read_file(c.file());
	ASSERT_GT(calls.size(), 20u) << "strace listed too few calls";

	int wedged = 0, slow = 0, old_left = 0, not_killed = 0;
	double worst = 0;
	// The first call is the exec that strace makes before it traces.
	for (size_t i = 1; i < calls.size(); i++) {
		const Syscall &at = calls[i];
		SCOPED_TRACE("killed at call " + std::to_string(i + 1) + " of " + std::to_string(calls.size()) + ": " +
			     at.name + " #" + std::to_string(at.nth));
		seed(c);
		Fault kill;
		kill.input = c.input;
		kill.wrapper = {"strace", "-qq", "-o", "/dev/null", "-e",
				"inject=" + at.name + ":signal=SIGKILL:when=" + std::to_string(at.nth)};
		Result killed = run(c.words, kill);
		// A run may make fewer calls of a name than the traced one did (the
		// C library's getrandom, say): then it ran to its end, which the
		// checks below must accept too.
		EXPECT_TRUE(killed.killed_by() == SIGKILL || killed.exited_ok()) << killed.describe();
		not_killed += killed.killed_by() != SIGKILL;

		const std::string after = read_file(c.file());
		EXPECT_TRUE(after == old_bytes || after == new_bytes) << "the file is neither the old nor the new one";
		old_left += after == old_bytes;
		EXPECT_TRUE(is_link(c.cgi ? paths::cgi.data() : net_path)) << "the settings path is no link";

		for (int k = 0; k < 2; k++) {
			Result next = run({"show", c.type()});
			EXPECT_TRUE(next.exited_ok()) << next.describe();
			EXPECT_EQ(next.err.find("timed out"), std::string::npos) << "run " << k << ": " << next.describe();
			const double limit = (k == 0 ? 2 : 1) * deadline;
			EXPECT_LT(next.seconds, limit) << "run " << k << ": " << next.describe();
			wedged += next.err.find("timed out") != std::string::npos;
			slow += k == 0 && next.seconds > slack;
			if (next.seconds > worst)
				worst = next.seconds;
		}
		EXPECT_EQ(sem_count(), 1);
		EXPECT_EQ(stray_files(), std::vector<std::string>{}) << "a replacement image survived the next run";
		if (HasFatalFailure())
			return;
	}
	EXPECT_LE(not_killed, static_cast<int>(calls.size()) / 20) << "most kill points were never reached";
	printf("%s: %zu kill points (%d not reached), %d left the old file, %d waited out a deadline, %d wedged, "
	       "slowest next run %.2f s\n",
	       c.name, calls.size() - 1, not_killed, old_left, slow, wedged, worst);
}

const KillCommand kKillCommands[] = {
	{"set", {"set", "1", "ip", "10.7.7.7"}, "", false, false},
	{"add", {"add", "1", "gw", "10.0.0.254"}, "", false, false},
	{"del", {"del", "1", "mask", "x"}, "", false, false},
	{"update", {"update", "1"}, "", false, false},
	{"batch", {"batch", "1"}, "set ssid=Cafe\nset security=wpa2\ndel mask\n", false, false},
	{"get", {"get", "1", "ssid"}, "", false, false},
	{"show", {"show", "1"}, "", false, false},
	{"crc", {"crc", "1"}, "", true, false},
	{"cgi_rebuild", {"set", "0", "lang", "de"}, "", true, true},
};

INSTANTIATE_TEST_SUITE_P(Commands, KillAtEverySyscall, ::testing::ValuesIn(kKillCommands),
			 [](const auto &info) { return std::string(info.param.name); });

// ---- random kills inside the hold ------------------------------------------------

// Rounds of the random kills: KVFILE_KILL_ROUNDS, or a few hundred (a few
// dozen under an emulator, where each run takes tens of milliseconds).
int kill_rounds()
{
	const char *n = getenv("KVFILE_KILL_ROUNDS");
	if (n != nullptr && atoi(n) > 0)
		return atoi(n);
	const char *runner = getenv("TOOL_RUNNER");
	return runner != nullptr && *runner != '\0' ? 40 : 300;
}

class RandomKillInHold : public Device {};

// kvfault stops each run right after its wait has taken the semaphore; it is
// let go and killed a random 0 to 1000 microseconds later, anywhere in its
// hold, its commit, its release or after.
TEST_F(RandomKillInHold, NoRoundLeavesTheStoreLocked)
{
	Pairs expected{{"ssid", "home"}};
	write_file(net_copy, image(body(expected)));
	const std::string log = "/tmp/taken.log";
	ASSERT_TRUE(run({"get", "1", "ssid"}).exited_ok());
	ASSERT_TRUE(run({"set", "1", "k", "v0"}, Fault{0, -1, log}).exited_ok());
	expected["k"] = "v0";
	std::vector<std::string> calls = read_calls(log);
	long taken = 0;
	while (taken < static_cast<long>(calls.size()) && !takes_semaphore(calls[static_cast<size_t>(taken)]))
		taken++;
	ASSERT_LT(taken, static_cast<long>(calls.size()));
	taken++;  // kvfault stops right after the wait returned

	std::mt19937 rng(20261218);
	const int rounds = kill_rounds();
	// Without a count asked for, a loaded machine runs what fits in a minute.
	const bool capped = getenv("KVFILE_KILL_ROUNDS") == nullptr;
	int wedged = 0, landed = 0, waited = 0, run_rounds = 0;
	const double started = now();
	for (int i = 1; i <= rounds && !(capped && now() - started > 60); i++, run_rounds++) {
		const std::string value = "v" + std::to_string(i);
		Proc p = Proc::start({"set", "1", "k", value}, Fault{taken, -1, ""});
		ASSERT_TRUE(p.wait_stopped()) << p.wait().describe();
		const long delay_us = std::uniform_int_distribution<long>(0, 1000)(rng);
		p.signal(SIGCONT);
		timespec pause{0, delay_us * 1000};
		nanosleep(&pause, nullptr);
		p.signal(SIGKILL);
		p.wait();

		Result next = run({"get", "1", "k"});
		wedged += next.err.find("timed out") != std::string::npos;
		waited += next.seconds > slack;
		ASSERT_TRUE(next.exited_ok()) << "round " << i << ": " << next.describe();
		ASSERT_LT(next.seconds, 2 * deadline) << "round " << i << ", kill after " << delay_us << " us";
		ASSERT_TRUE(next.out == "v" + std::to_string(i - 1) + "\n" || next.out == value + "\n")
			<< "round " << i << ": " << next.describe();
		if (next.out == value + "\n")
			landed++;
		// The next round starts from what this one left.
		if (next.out != value + "\n") {
			Result redo = run({"set", "1", "k", value});
			ASSERT_EQ(redo.err, "CRC update\n") << redo.describe();
		}
	}
	EXPECT_EQ(wedged, 0);
	EXPECT_EQ(sem_count(), 1);
	EXPECT_GE(run_rounds, rounds / 5) << "too few rounds to say anything";
	printf("%d rounds in %.1f s: %d changes landed before the kill, %d next runs waited out a deadline, %d wedged\n",
	       run_rounds, now() - started, landed, waited, wedged);
}

}  // namespace
}  // namespace durable
