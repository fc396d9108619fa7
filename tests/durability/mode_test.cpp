// The replaced settings file keeps the permission bits and owner of the one it replaces.
#include "harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <ostream>
#include <string>
#include <vector>

namespace durable {
namespace {

struct ModeCase {
	const char *name;
	std::vector<std::string> words;
	bool damaged;   // the file's checksum is wrong before the run
	Pairs after;    // what the file holds afterwards
	mode_t mode;
	uid_t uid;
	gid_t gid;
	mode_t umask;   // the run's umask must not matter
	bool restored = false;  // the file is near-empty: the factory copy replaces it
};

void PrintTo(const ModeCase &c, std::ostream *os)
{
	*os << c.name;
}

class KeepsModeAndOwner : public DeviceWith<ModeCase> {};

TEST_P(KeepsModeAndOwner, AcrossTheCommand)
{
	const ModeCase &c = GetParam();
	std::string bytes = image({{"a", "1"}, {"b", "2"}});
	if (c.damaged)
		bytes[4] ^= 0x5A;
	if (c.restored) {
		// The factory copy is root's and read-only, as on the device.
		const char *factory = "/customer/wifi/webserver/www/cgi-bin/net_config.bin";
		write_file(factory, image(body(c.after)));
		ASSERT_EQ(chmod(factory, 0444), 0);
		bytes = "short";
	}
	write_file(net_copy, bytes);
	ASSERT_EQ(chmod(net_copy, c.mode), 0);
	if (chown(net_copy, c.uid, c.gid) != 0)
		GTEST_SKIP() << "this sandbox cannot give the file owner " << c.uid << ":" << c.gid;

	mode_t old_umask = umask(c.umask);
	Result r = run(c.words);
	umask(old_umask);
	EXPECT_TRUE(r.exited_ok()) << r.describe();
	EXPECT_NE(r.err.find("CRC update\n"), std::string::npos) << "nothing was written: " << r.describe();

	struct stat st;
	ASSERT_EQ(stat(net_path, &st), 0);
	EXPECT_EQ(st.st_mode & 07777, c.mode);
	EXPECT_EQ(st.st_uid, c.uid);
	EXPECT_EQ(st.st_gid, c.gid);
	EXPECT_TRUE(settings_path_is_link());
	Loaded l = load(read_file(net_path));
	ASSERT_TRUE(l.sound) << l.why;
	EXPECT_EQ(l.pairs, c.after);
	EXPECT_EQ(stray_files(), std::vector<std::string>{});
}

const Pairs ab{{"a", "1"}, {"b", "2"}};
const Pairs abc{{"a", "1"}, {"b", "2"}, {"c", "3"}};

INSTANTIATE_TEST_SUITE_P(
	Commands, KeepsModeAndOwner,
	::testing::Values(
		ModeCase{"set", {"set", "1", "c", "3"}, false, abc, 0600, 0, 0, 022},
		ModeCase{"add", {"add", "1", "c", "3"}, false, abc, 0600, 0, 0, 022},
		ModeCase{"del", {"del", "1", "a", "x"}, false, {{"b", "2"}}, 0600, 0, 0, 022},
		ModeCase{"update_damaged", {"update", "1"}, true, ab, 0600, 0, 0, 022},
		ModeCase{"crc_damaged", {"crc", "1"}, true, ab, 0600, 0, 0, 022},
		ModeCase{"set_other_owner", {"set", "1", "c", "3"}, false, abc, 0640, 1234, 5678, 022},
		ModeCase{"update_other_owner", {"update", "1"}, true, ab, 0604, 1234, 5678, 022},
		ModeCase{"set_open_mode_under_tight_umask", {"set", "1", "c", "3"}, false, abc, 0666, 0, 0, 077},
		// A restore over a file keeps that file's owner and mode, not the copy's.
		ModeCase{"update_restores_other_owner", {"update", "1"}, false, {{"ssid", "factory"}}, 0640, 1000, 1000, 022, true},
		ModeCase{"crc_restores_other_owner", {"crc", "1"}, false, {{"ssid", "factory"}}, 0640, 1000, 1000, 022, true}),
	[](const auto &info) { return std::string(info.param.name); });

// Root's near-empty file in a sticky /config: a user who may read it but not
// replace it is told why it was not restored, and the file stays as it was.
TEST_F(Device, NearEmptyFileNotOursToReplaceSaysWhy)
{
	write_file(net_copy, "\x78\x56\x34\x12\xFF");
	ASSERT_EQ(chmod(net_copy, 0644), 0);
	struct stat dir;
	ASSERT_EQ(stat("/config", &dir), 0);
	ASSERT_EQ(chmod("/config", 01777), 0);
	Fault as;
	as.as_user = 65534;
	Result r = run({"update", "1"}, as);
	chmod("/config", dir.st_mode & 07777);
	if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == cannot_drop_privileges)
		GTEST_SKIP() << "this sandbox cannot run as another user";
	EXPECT_TRUE(r.exited_ok()) << r.describe();
	EXPECT_EQ(r.out, std::string("update ") + net_path + "\n");
	EXPECT_EQ(r.err, std::string(net_path) + ": Permission denied\n" + net_path + ": not restored from its factory copy\n");
	EXPECT_EQ(read_file(net_copy), "\x78\x56\x34\x12\xFF");
}

}  // namespace
}  // namespace durable

namespace durable {
namespace {

// A user who may write the settings file but not create the replacement beside
// it (or give it the file's owner) still changes it: in place, with every byte
// on the disk before the run reports success.
struct InPlaceCase {
	const char *name;
	std::vector<std::string> words;
	mode_t dir_mode;  // of /config
	uid_t file_owner;
	Pairs after;
	bool stale_temp = false;  // a root run killed mid-commit left its replacement
};

void PrintTo(const InPlaceCase &c, std::ostream *os)
{
	*os << c.name;
}

class RewritesInPlace : public DeviceWith<InPlaceCase> {};
class RewritesInPlaceKilled : public Device {};

TEST_P(RewritesInPlace, WhenTheReplacementCannotBeMade)
{
	const InPlaceCase &c = GetParam();
	constexpr long nobody = 65534;
	write_file(net_copy, image({{"a", "1"}, {"b", "2"}}));
	ASSERT_EQ(chmod(net_copy, 0666), 0);
	ASSERT_EQ(chown(net_copy, c.file_owner, c.file_owner), 0);
	struct stat dir;
	ASSERT_EQ(stat("/config", &dir), 0);
	const std::string stale = "/config/.net_config.bin.tmp";
	if (c.stale_temp) {
		write_file(stale, "half an image");
		ASSERT_EQ(chmod(stale.c_str(), 0600), 0);
	}
	ASSERT_EQ(chmod("/config", c.dir_mode), 0);
	Fault as;
	as.as_user = nobody;
	Result r = run(c.words, as);
	chmod("/config", dir.st_mode & 07777);
	if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == cannot_drop_privileges)
		GTEST_SKIP() << "this sandbox cannot run as uid " << nobody;
	EXPECT_TRUE(r.exited_ok()) << r.describe();
	EXPECT_EQ(r.err, "CRC update\n");
	EXPECT_EQ(read_file(net_copy), image(body(c.after))) << "not exactly the new image: an old tail was left";
	struct stat st;
	ASSERT_EQ(stat(net_copy, &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0666u);
	EXPECT_EQ(st.st_uid, c.file_owner);
	EXPECT_TRUE(settings_path_is_link());
	// A stale replacement that this user may not remove stays for root's next run.
	EXPECT_EQ(stray_files(), c.stale_temp ? std::vector<std::string>{".net_config.bin.tmp"} : std::vector<std::string>{});
	unlink(stale.c_str());
}

INSTANTIATE_TEST_SUITE_P(
	Commands, RewritesInPlace,
	::testing::Values(
		InPlaceCase{"set_directory_not_writable", {"set", "1", "c", "3"}, 0755, 0, {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
		InPlaceCase{"del_shrinks_the_file", {"del", "1", "a", "x"}, 0755, 0, {{"b", "2"}}},
		InPlaceCase{"set_owner_cannot_be_given", {"set", "1", "c", "3"}, 01777, 0, {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
		InPlaceCase{"set_beside_a_stale_replacement_of_root", {"set", "1", "c", "3"}, 0755, 0,
			    {{"a", "1"}, {"b", "2"}, {"c", "3"}}, true}),
	[](const auto &info) { return std::string(info.param.name); });

// An in-place rewrite of a file longer than a load reads, killed before its
// truncation: line feeds must cover all that a load reads past the new image,
// so that the file loads as the new content, not with old bytes behind it.
TEST_F(RewritesInPlaceKilled, BeforeTheTruncationOfALongerFile)
{
	constexpr long nobody = 65534;
	// It loads: past the body that its header covers, a zero byte ends the
	// text, and the old bytes behind it are never read.
	const std::string old_file = image({{"a", "1"}, {"b", "2"}}) + std::string(1, '\0') + std::string(5000, 'x');
	write_file(net_copy, old_file);
	ASSERT_EQ(chmod(net_copy, 0666), 0);
	struct stat dir;
	ASSERT_EQ(stat("/config", &dir), 0);
	ASSERT_EQ(chmod("/config", 0755), 0);
	// The first run creates the lock files; trace one that finds them, as the
	// stopped run will.
	ASSERT_TRUE(run({"get", "1", "a"}).exited_ok());
	const std::string log = "/tmp/inplace.log";
	Fault traced{0, -1, log};
	traced.as_user = nobody;
	Result r = run({"set", "1", "c", "3"}, traced);
	if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == cannot_drop_privileges) {
		chmod("/config", dir.st_mode & 07777);
		GTEST_SKIP() << "this sandbox cannot run as uid " << nobody;
	}
	ASSERT_EQ(r.err, "CRC update\n") << r.describe();
	std::vector<std::string> calls = read_calls(log);
	long truncate_at = 0;
	for (size_t i = 0; i < calls.size(); i++) {
		if (calls[i].rfind("ftruncate", 0) == 0)
			truncate_at = static_cast<long>(i) + 1;
	}
	ASSERT_GT(truncate_at, 0) << "the rewrite was not in place";

	write_file(net_copy, old_file);
	Fault stop{truncate_at, -1, ""};
	stop.as_user = nobody;
	Proc p = Proc::start({"set", "1", "c", "3"}, stop);
	ASSERT_TRUE(p.wait_stopped());
	p.signal(SIGKILL);
	p.wait();
	chmod("/config", dir.st_mode & 07777);
	ASSERT_GT(read_file(net_copy).size(), 4111u) << "the kill did not land before the truncation";
	Result shown = run({"show", "1"});
	EXPECT_EQ(shown.err, "") << "the file does not load: " << shown.describe();
	EXPECT_EQ(shown.out, "a=1;;\nb=2;;\nc=3;;\n");
}

// A settings file that the running user may not read is there all the same:
// it is reported, never taken for a missing one and replaced by the factory
// copy (a web server's handler must not wipe root's settings).
struct UnreadableCase {
	const char *name;
	std::vector<std::string> words;
	const char *copy;     // the file in /config
	const char *factory;  // its factory copy
};

void PrintTo(const UnreadableCase &c, std::ostream *os)
{
	*os << c.name;
}

class UnreadableFile : public DeviceWith<UnreadableCase> {};

TEST_P(UnreadableFile, IsReportedAndLeftAsItIs)
{
	const UnreadableCase &c = GetParam();
	const std::string precious = image({{"mysetting", "precious"}});
	write_file(c.factory, image({{"ssid", "factory"}}));
	write_file(c.copy, precious);
	ASSERT_EQ(chmod(c.copy, 0600), 0);
	struct stat dir;
	ASSERT_EQ(stat("/config", &dir), 0);
	ASSERT_EQ(chmod("/config", 0777), 0);
	Fault as;
	as.as_user = 65534;
	Result r = run(c.words, as);
	chmod("/config", dir.st_mode & 07777);
	if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == cannot_drop_privileges)
		GTEST_SKIP() << "this sandbox cannot run as another user";
	EXPECT_TRUE(r.exited_ok()) << r.describe();
	EXPECT_EQ(r.out.find("Rewrite"), std::string::npos) << r.describe();
	EXPECT_EQ(r.out.find("crc ok"), std::string::npos) << "a check that never ran called ok: " << r.describe();
	EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.describe();
	EXPECT_EQ(r.err.find("CRC update"), std::string::npos) << r.describe();
	EXPECT_EQ(read_file(c.copy), precious);
	struct stat st;
	ASSERT_EQ(stat(c.copy, &st), 0);
	EXPECT_EQ(st.st_uid, 0u);
	EXPECT_EQ(st.st_mode & 07777, 0600u);
}

INSTANTIATE_TEST_SUITE_P(
	Callers, UnreadableFile,
	::testing::Values(UnreadableCase{"update_net", {"update", "1"}, paths::net_copy.data(), paths::net_factory.data()},
			  UnreadableCase{"crc_net", {"crc", "1"}, paths::net_copy.data(), paths::net_factory.data()},
			  UnreadableCase{"get_cgi", {"get", "0", "ssid"}, paths::cgi_copy.data(), paths::cgi_factory.data()},
			  UnreadableCase{"set_cgi", {"set", "0", "ssid", "x"}, paths::cgi_copy.data(), paths::cgi_factory.data()}),
	[](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace durable
