// Helpers for the store's unit tests.
//
// The store keeps process-wide state that nothing resets (the insert counter, the
// lock handle), so every test that touches it needs a fresh process: ctest runs each
// test in its own.  The tests also need a private /dev/shm (the named semaphore and
// the lock files live there); ctest runs them inside the sandbox.
#pragma once

#include "nv.h"
#include "file_bytes.h"
#include "settings_image.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace store_test {

// Fails the test unless it is the first store test of this process.
class StoreTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		static int tests_in_process;
		if (++tests_in_process > 1)
			GTEST_SKIP() << "store tests need a fresh process each; run them through ctest "
					"or one at a time with --gtest_filter";
		char tmpl[] = "/tmp/nvtest.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		ASSERT_EQ(semaphore_init(), 1);
	}
	void TearDown() override
	{
		if (!dir.empty())
			(void)!system(("rm -rf " + dir).c_str());
	}

	std::string path(const char *name) const { return dir + "/" + name; }

	std::string dir;
};

using fixture::image;
using fixture::read_file;
using fixture::write_file;

// The table's non-empty slots as (slot, key, value), in slot order.
inline std::vector<std::tuple<int, std::string, std::string>> table()
{
	std::vector<std::tuple<int, std::string, std::string>> v;
	for (int i = 0; i < kv_slots; i++) {
		if (ctbl[i].pkey[0])
			v.emplace_back(i, ctbl[i].pkey, ctbl[i].pval);
	}
	return v;
}

inline ENTRY make_entry(const std::string &key, const std::string &val)
{
	ENTRY e{};
	key.copy(e.pkey, sizeof e.pkey - 1);
	val.copy(e.pval, sizeof e.pval - 1);
	return e;
}

// Runs fn with standard output and standard error captured.
template <class F>
std::pair<std::string, std::string> captured(F fn)
{
	::testing::internal::CaptureStdout();
	::testing::internal::CaptureStderr();
	fn();
	fflush(stdout);
	fflush(stderr);
	std::string out = ::testing::internal::GetCapturedStdout();
	std::string err = ::testing::internal::GetCapturedStderr();
	return {out, err};
}

} // namespace store_test
