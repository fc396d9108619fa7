// commit_trace.h - where the calls of a set run's commit fall, by kvfault's numbering.
#pragma once

#include "harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace durable {

// The calls of one finished `set 1 KEY VALUE` run, and the landmarks of its commit
// (call numbers, 1-based, as KVFAULT_STOP takes them).
struct CommitTrace {
	std::vector<std::string> calls;
	long lock = 0;       // the wait that takes the store lock
	long record = 0;     // pwrite of the record "holding" once the wait returned
	long temp = 0;       // open of the replacement image
	long write = 0;      // write of the image
	long rename = 0;     // rename over /config/net_config.bin
	long dir_sync = 0;   // fsync of /config
	long releasing = 0;  // pwrite of the record "releasing" before the post
	long post = 0;       // sem_post that gives the store lock back
	long clear = 0;      // pwrite of "0" into the holder record
	long sync = 0;       // syncfs (or sync) after the store is given back

	const std::string &call(long n) const { return calls.at(static_cast<size_t>(n - 1)); }
};

// Whether the call (as kvfault logs it) is a wait that took the semaphore.
inline bool takes_semaphore(const std::string &call)
{
	return call == "sem_clockwait taken";
}

// Runs a changing command to its end under kvfault's log and finds the landmarks.
inline CommitTrace trace_commit(const std::vector<std::string> &words, const std::string &input = "")
{
	CommitTrace t;
	const std::string log = "/tmp/trace.log";
	unlink(log.c_str());
	// The first run on a fresh /dev/shm creates the lock files; trace a run
	// that finds them, as every run after it does.
	Result warm = run({"get", "1", "ssid"});
	EXPECT_TRUE(warm.exited_ok()) << warm.describe();
	Fault traced{0, -1, log};
	traced.input = input;
	Result r = run(words, traced);
	EXPECT_TRUE(r.exited_ok()) << r.describe();
	t.calls = read_calls(log);
	auto find = [&](const std::string &prefix, long from, int step) -> long {
		for (long n = from; n >= 1 && n <= static_cast<long>(t.calls.size()); n += step) {
			if (t.call(n).rfind(prefix, 0) == 0)
				return n;
		}
		return 0;
	};
	t.temp = find("open /config/.net_config.bin.tmp", 1, 1);
	for (long n = t.temp; n >= 1 && !t.lock; n--)
		t.lock = takes_semaphore(t.call(n)) ? n : 0;
	t.record = find("pwrite /dev/shm/kvfile.holder", t.lock, 1);
	t.write = find("write /config/.net_config.bin.tmp", t.temp, 1);
	t.rename = find("rename /config/.net_config.bin.tmp /config/net_config.bin", t.temp, 1);
	t.dir_sync = find("fsync /config", t.rename, 1);
	t.sync = find("sync", t.rename, 1);
	t.post = find("sem_post", t.sync, -1);
	t.releasing = find("pwrite /dev/shm/kvfile.holder", t.post, -1);
	t.clear = find("pwrite /dev/shm/kvfile.holder \"00000000000000000.\"", t.post, 1);
	std::string all;
	for (size_t i = 0; i < t.calls.size(); i++)
		all += std::to_string(i + 1) + " " + t.calls[i] + "\n";
	EXPECT_TRUE(t.lock > 0 && t.lock < t.record && t.record < t.temp && t.temp < t.write &&
		    t.write < t.rename && t.rename < t.dir_sync && t.dir_sync < t.releasing &&
		    t.releasing < t.post && t.post < t.clear && t.clear < t.sync)
		<< "the commit does not make the calls this test expects:\n" << all;
	EXPECT_EQ(t.record, t.lock + 1) << "calls between taking the store lock and recording it:\n" << all;
	EXPECT_EQ(t.releasing + 1, t.post) << "calls between recording the release and the post:\n" << all;
	// The flush after the change is that of the file system of /config alone.
	if (t.sync > 0) {
		EXPECT_EQ(t.call(t.sync), "syncfs /config") << all;
	}
	// One hold for the whole command: the store is taken once.
	long waits = 0;
	for (const std::string &c : t.calls)
		waits += takes_semaphore(c);
	EXPECT_EQ(waits, 1) << "the command takes the store more than once:\n" << all;
	return t;
}

// The same for `set 1 key value`.
inline CommitTrace trace_set(const std::string &key, const std::string &value)
{
	return trace_commit({"set", "1", key, value});
}

}  // namespace durable
