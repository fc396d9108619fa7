// Helpers for the store's unit tests.
//
// The store keeps process-wide state that nothing resets (the insert counter, the
// lock handle), so every test that touches it needs a fresh process: ctest runs each
// test in its own.  The tests also need a private /dev/shm (the named semaphore and
// the lock files live there): ctest runs them through tests/fixtures/private_shm.sh.
#pragma once

#include "nv.h"
#include "file_bytes.h"
#include "settings_image.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace store_test {

// Skips the test, saying how to run it, unless it is the first store test of a
// process that has a private /dev/shm (tests/fixtures/private_shm.sh says so
// in WIFITOOLS_PRIVATE_SHM): the store's state lasts for the process, and its
// semaphore and lock files must not meet the machine's.
class StoreTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		static int tests_in_process;
		const bool fresh = ++tests_in_process == 1;
		const bool private_shm = std::getenv("WIFITOOLS_PRIVATE_SHM") != nullptr;
		if (!fresh || !private_shm) {
			const auto *t = ::testing::UnitTest::GetInstance()->current_test_info();
			const std::string name = std::string(t->test_suite_name()) + "." + t->name();
			GTEST_SKIP() << "store test skipped: it needs " << (private_shm ? "" : "a private /dev/shm and ")
				     << "a process of its own; run: ctest --test-dir " UNIT_BUILD_DIR " -R '^" << name
				     << "$' (all of them: ctest --test-dir " UNIT_BUILD_DIR " -R '^(TableTest|FileTest|LockTest)\\.')";
		}
		char tmpl[] = "/tmp/nvtest.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		ASSERT_EQ(semaphore_init(), 1);
	}
	void TearDown() override
	{
		std::error_code ec;
		if (!dir.empty())
			std::filesystem::remove_all(dir, ec);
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
