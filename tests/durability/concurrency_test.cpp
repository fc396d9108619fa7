// Many runs at once: no lost update, no torn file, no timeout.
#include "harness.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace durable {
namespace {

// Set by the SIGTERM handler and polled by the read loop; volatile sig_atomic_t is what a handler
// may portably write. Only the forked reader installs the handler, so the parent's copy stays 0.
volatile sig_atomic_t stop_reading;

// Reads the settings file through its path, as another program on the device
// would, until told to stop; exits 0 when every read saw a whole image.
[[noreturn]] void read_until_stopped(const std::string &old_a, const std::string &old_b)
{
	signal(SIGTERM, [](int) { stop_reading = 1; });
	long reads = 0, torn = 0;
	std::string first_bad;
	while (!stop_reading) {
		Loaded l = load(read_file(net_path));
		reads++;
		auto flip = l.pairs.find("flip");
		// The image must carry "flip" with exactly one of the two values. Each is 180 copies of
		// one letter, so a mixture of an old and a new image shows up as neither.
		if (!l.sound || flip == l.pairs.end() || (flip->second != old_a && flip->second != old_b)) {
			if (torn++ == 0)
				first_bad = l.sound ? "flip has another value" : l.why;
		}
	}
	printf("reader: %ld reads of the file, %ld not whole%s%s\n", reads, torn, torn ? ": " : "",
	       first_bad.c_str());
	fflush(stdout);
	// _exit skips the exit handlers and stdio flushing inherited from the test process, hence the
	// explicit fflush before it. A reader that never completed a read also fails.
	_exit(torn == 0 && reads > 0 ? 0 : 1);
}

class Concurrent : public Device {};

TEST_F(Concurrent, SixtyFourSetsLandWhileGetsSeeWholeValues)
{
	const int sets = 64;
	const std::string a(180, 'a'), b(180, 'b');
	// No run touches "base", so it shows whether every rewrite carries over pairs it did not
	// change.
	write_file(net_copy, image({{"flip", a}, {"base", "1"}}));

	int gate[2];
	ASSERT_EQ(pipe(gate), 0);
	std::vector<Proc> setters;
	// Every other one is a batch of two changes, which must land whole too.
	auto batch_of = [](int i) {
		// For i = 3 the input is "set k3=value-3" and "set j3=3", one command a line.
		Fault f;
		f.input = std::string("set k").append(std::to_string(i)).append("=value-").append(std::to_string(i));
		f.input.append("\nset j").append(std::to_string(i)).append("=").append(std::to_string(i)).append("\n");
		return f;
	};
	for (int i = 0; i < sets; i++) {
		if (i % 2)
			setters.push_back(Proc::start({"batch", "1"}, batch_of(i), gate[0]));
		else
			setters.push_back(Proc::start(
				{"set", "1", std::string("k").append(std::to_string(i)), "value-" + std::to_string(i)}, {}, gate[0]));
	}
	close(gate[0]);
	pid_t reader = fork();
	if (reader == 0) {
		// The fork copied the write end too. Left open here, it would keep the pipe from reaching
		// end of file when the parent closes its own, and this process lives until the setters
		// have been waited for.
		close(gate[1]);
		read_until_stopped(a, b);
	}

	close(gate[1]);  // all 64 go
	const double started = now();
	for (Proc &p : setters)
		p.restart_clock();

	// While they run: flip one key between two values and read it back.
	int rounds = 0, rounds_during = 0, gets = 0;
	std::string last_flip = a;
	auto all_done = [&] {
		for (Proc &p : setters) {
			if (!p.done())
				return false;
		}
		return true;
	};
	// Runs at least five rounds even if the setters finish early, unless 40 seconds pass first.
	while ((!all_done() || rounds < 5) && now() - started < 40) {
		bool during = !all_done();
		// Round 0 writes b over the initial a, round 1 writes a, and so on, so each flip changes
		// the value. The flipper is waited for within its round, which makes last_flip the final
		// value.
		last_flip = rounds % 2 ? a : b;
		Proc flipper = Proc::start({"set", "1", "flip", last_flip});
		std::vector<Proc> getters;
		for (int g = 0; g < 4; g++)
			getters.push_back(Proc::start({"get", "1", "flip"}));
		for (Proc &g : getters) {
			Result r = g.wait();
			gets++;
			EXPECT_TRUE(r.exited_ok()) << r.describe();
			// The gets race with this round's flip, so either value is right.
			EXPECT_TRUE(r.out == a + "\n" || r.out == b + "\n") << "get printed a line that is neither value: "
									    << r.describe();
			EXPECT_EQ(r.err, "");
		}
		Result f = flipper.wait();
		EXPECT_TRUE(f.exited_ok()) << f.describe();
		EXPECT_EQ(f.err, "CRC update\n") << f.describe();
		rounds++;
		rounds_during += during;
	}

	double slowest = 0;
	for (int i = 0; i < sets; i++) {
		Result r = setters[i].wait();
		EXPECT_TRUE(r.exited_ok()) << "set k" << i << ": " << r.describe();
		EXPECT_EQ(r.out, "") << "set k" << i;
		EXPECT_EQ(r.err, "CRC update\n") << "set k" << i << ": " << r.describe();
		slowest = std::max(slowest, r.seconds);
	}
	const double all = now() - started;
	// Sent only after every setter has been waited for, so the reader covers the whole contest.
	kill(reader, SIGTERM);
	int st;
	waitpid(reader, &st, 0);
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "a reader saw a file that is not a whole image";
	printf("%d sets in %.2f s (slowest run %.2f s); %d flip rounds, %d of them while sets ran, %d gets\n",
	       sets, all, slowest, rounds, rounds_during, gets);
	EXPECT_GT(rounds_during, 0) << "no get ran while the sets did";

	// An update lost to a concurrent rewrite would be missing from the file; the full map
	// comparison also catches stray pairs.
	Pairs expected{{"flip", last_flip}, {"base", "1"}};
	for (int i = 0; i < sets; i++) {
		expected[std::string("k").append(std::to_string(i))] = "value-" + std::to_string(i);
		if (i % 2)
			expected[std::string("j").append(std::to_string(i))] = std::to_string(i);
	}
	Loaded l = load(read_file(net_path));
	ASSERT_TRUE(l.sound) << l.why;
	EXPECT_EQ(l.pairs, expected);
	Result show = run({"show", "1"});
	std::string listing;
	for (const auto &[k, v] : expected)  // show lists by key, byte-wise, as std::map orders
		listing += k + "=" + v + ";;\n";
	EXPECT_EQ(show.out, listing);
	EXPECT_EQ(show.err, "");
	Result crc = run({"crc", "1"});
	EXPECT_EQ(crc.out, net_crc_ok);
	// A count of one means the store lock was given back exactly as often as it was taken.
	EXPECT_EQ(sem_count(), 1);
}

}  // namespace
}  // namespace durable
