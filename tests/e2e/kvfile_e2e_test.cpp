// End-to-end tests of the installed kvfile: each case runs the program with
// its compiled-in paths in a sandbox of its own (scripts/sandbox), then checks
// standard output, standard error and exit status byte for byte, and the
// settings files, the factory copies, the settings symlinks and the
// semaphore's count as the run left them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sandbox_run.h"
#include "settings_image.h"

namespace {

using e2e::kCgiPath;
using e2e::kNetPath;
using e2e::Settings;
using fixture::body;
using fixture::Header;
using fixture::image;
using std::string;

// ---- the device's files as most cases find them --------------------------

const string kNetBody = body({{"ssid", "HomeNet"}, {"security", "wpa2-psk"}, {"psk", "correct horse"}, {"channel", "6"}});
const string kCgiBody = body({{"lang", "en"}, {"admin", "admin"}, {"http_port", "80"}});
const string kNet = image(kNetBody);
const string kCgi = image(kCgiBody);
const string kFactoryNetBody = body({{"ssid", "Factory"}, {"security", "open"}, {"channel", "1"}});
const string kFactoryCgiBody = body({{"lang", "en"}, {"admin", "factory"}});
const string kFactoryNet = image(kFactoryNetBody);
const string kFactoryCgi = image(kFactoryCgiBody);
// The file a commit writes for a table without pairs.
const string kEmptyImage("\x78\x56\x34\x12\xFF\0\0\0\0\0\0\0\x48\x44\x52\x0A", 16);
// Bodies with a zero byte inside a token, under a correct checksum.
const string kZeroBody("a=1;;\nb=\0;;\nc=3;;\n", 18);
const string kCgiZeroBody("lang=en;;\nx=\0y;;\nadmin=admin;;\n", 31);

// 256 tokens with an empty key.
const string kEmptyKeys256 = [] {
	string b;
	for (int i = 0; i < 256; i++)
		b += "=x;;\n";
	return b;
}();

// Out of line: inlined, its four copies were most of the code that the
// case tables below compile to.
[[gnu::noinline]] Settings standard() { return {kCgi, kNet, kFactoryCgi, kFactoryNet}; }
Settings with_net(std::optional<string> net) { Settings s = standard(); s.net = std::move(net); return s; }
Settings with_cgi(std::optional<string> cgi) { Settings s = standard(); s.cgi = std::move(cgi); return s; }
Settings with_cgi_factory(std::optional<string> cgi, std::optional<string> factory)
{
	Settings s = with_cgi(std::move(cgi));
	s.factory_cgi = std::move(factory);
	return s;
}
const std::nullopt_t absent_file = std::nullopt;

string flip(string s, size_t at) { s[at] ^= 0x01; return s; }
string cut(string s, size_t n) { s.resize(n); return s; }
string rep(size_t n, char c) { return string(n, c); }

const string kUsageCommands =
	"command:\n\tset <TYPE> <NAME> <VALUE>\tSet parameter to NAME\n\tget <TYPE> <NAME>\t\tGet parameter by NAME\n"
	"\tadd <TYPE> <NAME> <VALUE>\t\tAdd parameter by NAME\n\tdel <TYPE> <NAME>\t\tDelete parameter by NAME\n"
	"\tshow <TYPE>\t\t\tShow all parameters\n\tupdate <TYPE>\t\t\tupdate files crc\n";
string usage() { return "Usage: " + e2e::kvfile() + " [command] [TYPE] [NAME] [VALUE]\n" + kUsageCommands + "TYPE:\t0: CGI, 1: NET\n"; }

const string kLoadMissing = "error occurred: load_kvfile: No such file or directory\n";
const string kRewriteCgi = "Rewrite /config/cgi_config.bin !!!!!!!!!!!!!!\n";
const string kRewriteNet = "Rewrite /config/net_config.bin !!!!!!!!!!!!!!\n";
const string kNoFactoryCgi = "/customer/wifi/webserver/www/cgi-bin/cgi_config.bin: No such file or directory\n"
			     "/customer/wifi/cgi_config.bin: not restored from its factory copy\n";
const string kUpdateCgi = string("update ") + kCgiPath + "\n";
const string kUpdateNet = string("update ") + kNetPath + "\n";
const string kCgiOk = string(kCgiPath) + ":crc ok\n";
const string kNetOk = string(kNetPath) + ":crc ok\n";

// ---- expectations ----------------------------------------------------------

// Expected text: exact bytes, or only a beginning where the rest is the
// system's own wording.
struct Text {
	string bytes;
	bool prefix = false;
	Text(const char *s) : bytes(s) {}
	Text(string s) : bytes(std::move(s)) {}
};
Text starts(string s) { Text t(std::move(s)); t.prefix = true; return t; }

void expect_text(const string &what, const Text &want, const string &got)
{
	if (want.prefix)
		EXPECT_EQ(got.substr(0, want.bytes.size()), want.bytes) << what << " was: " << testing::PrintToString(got);
	else
		EXPECT_EQ(got, want.bytes) << what;
}

// A settings file afterwards: as it was seeded, gone, or exactly these bytes.
struct Want {
	enum Kind { Same, Gone, Is } kind = Same;
	string bytes;
	Want() = default;
	Want(string b) : kind(Is), bytes(std::move(b)) {}
	Want(std::nullopt_t) : kind(Gone) {}
};
const Want same;

void expect_file(const char *what, const Want &want, const std::optional<string> &seeded, const std::optional<string> &got)
{
	std::optional<string> expected = want.kind == Want::Same ? seeded : want.kind == Want::Gone ? std::nullopt : std::optional(want.bytes);
	EXPECT_EQ(got, expected) << what;
}

struct Case {
	const char *name;
	std::vector<string> args;  // the words after the program name
	Text out, err;
	Settings seed = standard();
	Want cgi = same, net = same;
	string input = "";  // standard input
	int rc = 0;         // exit status
};

void PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name << ": kvfile" << (c.args.empty() ? "" : " ") << testing::PrintToString(c.args);
}

void expect_outcome(const Case &c, const e2e::Outcome &o, int rc = 0, const char *sem = "1")
{
	ASSERT_EQ(o.failure, "");
	ASSERT_EQ(o.steps.size(), 1u);
	expect_text("stdout", c.out, o.steps[0].out);
	expect_text("stderr", c.err, o.steps[0].err);
	EXPECT_EQ(o.steps[0].rc, rc) << "exit status";
	expect_file("CGI file", c.cgi, c.seed.cgi, o.after.cgi);
	expect_file("NET file", c.net, c.seed.net, o.after.net);
	EXPECT_EQ(o.after.factory_cgi, c.seed.factory_cgi) << "factory CGI copy";
	EXPECT_EQ(o.after.factory_net, c.seed.factory_net) << "factory NET copy";
	EXPECT_EQ(o.layout, "") << "device layout";
	EXPECT_EQ(o.sem, sem) << "semaphore count afterwards";
}

void check(const Case &c)
{
	expect_outcome(c, e2e::run(c.seed, {c.args}, {.inputs = {c.input}}), c.rc);
}

class Kvfile : public testing::TestWithParam<Case> {};
TEST_P(Kvfile, Run) { check(GetParam()); }
string case_name(const testing::TestParamInfo<Case> &i) { return i.param.name; }
// Each table of cases is a function of its own, called as its cases are
// registered: as one initializer of the whole file they made this the slowest
// source of the build to compile.
#define CASES(group, table) INSTANTIATE_TEST_SUITE_P(group, Kvfile, testing::ValuesIn(table), case_name)

// ---- command line ----------------------------------------------------------

// Every one prints the usage text on standard error alone and touches nothing.
const std::vector<std::vector<string>> kUsageLines = {
	{}, {"set", "1", "a", "b", "extra"}, {"SET", "1", "a", "b"}, {"Get", "1", "ssid"}, {"list", "1"}, {""},
	{"show"}, {"show", "1", "x"}, {"get", "1"}, {"get", "1", "ssid", "x"}, {"set", "1", "a"}, {"add", "1", "a"},
	{"del", "1", "ssid"}, {"del", "1"}, {"update"}, {"update", "1", "x"}, {"crc"}, {"crc", "1", "x"},
	{"set"}, {"add", "1", "a", "b", "c"}, {"batch"}, {"batch", "1", "set"}, {"Batch", "1"},
};

class KvfileUsage : public testing::TestWithParam<std::vector<string>> {};
TEST_P(KvfileUsage, PrintsUsageOnly)
{
	check({"usage", GetParam(), "", usage()});
}
INSTANTIATE_TEST_SUITE_P(CommandLine, KvfileUsage, testing::ValuesIn(kUsageLines),
			 [](const auto &i) { return "line" + std::to_string(i.index); });

// Only the one-character TYPE "0" chooses the CGI file.
std::vector<Case> type_cases()
{
	return {
	{"type_0_is_cgi", {"get", "0", "lang"}, "en\n", ""},
	{"type_1_is_net", {"get", "1", "ssid"}, "HomeNet\n", ""},
	{"type_2_is_net", {"get", "2", "ssid"}, "HomeNet\n", ""},
	{"type_00_is_net", {"get", "00", "ssid"}, "HomeNet\n", ""},
	{"type_blank_0_is_net", {"get", " 0", "ssid"}, "HomeNet\n", ""},
	{"type_0_blank_is_net", {"get", "0 ", "ssid"}, "HomeNet\n", ""},
	{"type_empty_is_net", {"get", "", "ssid"}, "HomeNet\n", ""},
	{"type_blank_is_net", {"get", " ", "ssid"}, "HomeNet\n", ""},
	{"type_0_no_net_key", {"get", "0", "ssid"}, "", ""},
	{"type_0_set_cgi", {"set", "0", "lang", "de"}, "", "CRC update\n", standard(),
	 image({{"lang", "de"}, {"admin", "admin"}, {"http_port", "80"}})},
	{"crc_unlisted_but_accepted", {"crc", "1"}, kNetOk, ""},
	{"del_fourth_word_unread", {"del", "1", "psk", "ssid"}, "", "CRC update\n", standard(), same,
	 image({{"ssid", "HomeNet"}, {"security", "wpa2-psk"}, {"channel", "6"}})},
	};
}
CASES(CommandLine, type_cases());

// ---- get, set, add, del, show on good files ----------------------------------

const string kDupBody = body({{"a", "1"}, {"b", "2"}, {"a", "3"}});
const string k49 = rep(48, 'k') + "b";
const string k50 = rep(50, 'k');
const string v199 = rep(199, 'v');
const string v200 = rep(200, 'v');

// 100 pairs in a scrambled order, keys sharing their first 8 bytes and
// beyond, some twice: what show prints, sorted stably byte by byte.
const std::vector<std::pair<string, string>> kScrambled = [] {
	std::vector<std::pair<string, string>> v;
	for (int i = 0; i < 100; i++) {
		const int k = i * 37 % 101;
		v.emplace_back((k % 3 ? "wlan0_setting_" : "ap_") + std::to_string(k % 90), std::to_string(i));
	}
	return v;
}();
string scrambled_body()
{
	string b;
	for (const auto &[k, v] : kScrambled)
		b += k + "=" + v + ";;\n";
	return b;
}
string scrambled_listing()
{
	auto v = kScrambled;
	std::stable_sort(v.begin(), v.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
	string out;
	for (const auto &[k, val] : v)
		out += k + "=" + val + ";;\n";
	return out;
}

std::vector<Case> command_cases()
{
	return {
	{"get_value", {"get", "1", "psk"}, "correct horse\n", ""},
	{"get_case_matters", {"get", "1", "SSID"}, "", ""},
	{"get_absent", {"get", "1", "bssid"}, "", ""},
	{"get_prefix_is_not_key", {"get", "1", "ss"}, "", ""},
	{"get_empty_name_matches_free_slot", {"get", "1", ""}, "\n", ""},
	{"get_first_of_duplicates", {"get", "1", "a"}, "1\n", "", with_net(image(kDupBody))},
	{"get_49_byte_name_whole", {"get", "1", k49}, "second\n", "",
	 with_net(image({{rep(48, 'k') + "a", "first"}, {k49, "second"}}))},
	{"get_value_with_equals", {"get", "1", "url"}, "http://h/?a=b\n", "", with_net(image({{"url", "http://h/?a=b"}}))},
	{"get_empty_value", {"get", "1", "k"}, "\n", "", with_net(image({{"k", ""}, {"j", "x"}}))},

	{"set_keeps_slot", {"set", "1", "security", "wpa3-sae"}, "", "CRC update\n", standard(), same,
	 image({{"ssid", "HomeNet"}, {"security", "wpa3-sae"}, {"psk", "correct horse"}, {"channel", "6"}})},
	{"set_new_key_appended", {"set", "1", "country", "DE"}, "", "CRC update\n", standard(), same,
	 image(kNetBody + "country=DE;;\n")},
	{"set_empty_value", {"set", "1", "psk", ""}, "", "CRC update\n", standard(), same,
	 image({{"ssid", "HomeNet"}, {"security", "wpa2-psk"}, {"psk", ""}, {"channel", "6"}})},
	{"set_value_with_equals_and_blanks", {"set", "1", "ssid", "a=b c"}, "", "CRC update\n", standard(), same,
	 image({{"ssid", "a=b c"}, {"security", "wpa2-psk"}, {"psk", "correct horse"}, {"channel", "6"}})},
	{"set_first_of_duplicates", {"set", "1", "a", "9"}, "", "CRC update\n", with_net(image(kDupBody)), same,
	 image({{"a", "9"}, {"b", "2"}, {"a", "3"}})},
	// A value that grows or shrinks moves every byte after it, and the
	// checksum covers them all.
	{"set_first_pair_longer", {"set", "1", "ssid", "HomeNetwork 5G"}, "", "CRC update\n", standard(), same,
	 image({{"ssid", "HomeNetwork 5G"}, {"security", "wpa2-psk"}, {"psk", "correct horse"}, {"channel", "6"}})},
	{"set_first_pair_shorter", {"set", "1", "ssid", "H"}, "", "CRC update\n", standard(), same,
	 image({{"ssid", "H"}, {"security", "wpa2-psk"}, {"psk", "correct horse"}, {"channel", "6"}})},
	{"set_last_pair_longer", {"set", "1", "channel", "149"}, "", "CRC update\n", standard(), same,
	 image({{"ssid", "HomeNet"}, {"security", "wpa2-psk"}, {"psk", "correct horse"}, {"channel", "149"}})},
	{"set_first_of_duplicates_longer", {"set", "1", "a", "12345"}, "", "CRC update\n", with_net(image(kDupBody)), same,
	 image({{"a", "12345"}, {"b", "2"}, {"a", "3"}})},
	{"set_on_empty_image", {"set", "1", "a", "b"}, "", "CRC update\n", with_net(kEmptyImage), same,
	 image({{"a", "b"}})},
	{"set_keeps_upper_bytes", {"set", "1", "k\xC3\xA9y", "v\xFF"}, "", "CRC update\n", standard(), same,
	 image(kNetBody + "k\xC3\xA9y=v\xFF;;\n")},
	{"set_49_name_199_value_whole", {"set", "1", k49, v199}, "", "CRC update\n", standard(), same,
	 image(kNetBody + k49 + "=" + v199 + ";;\n")},
	{"get_49_name_199_value", {"get", "1", k49}, v199 + "\n", "", with_net(image(kNetBody + k49 + "=" + v199 + ";;\n"))},
	{"set_example_image", {"set", "1", "x", "y"}, "", "CRC update\n", with_net(image({{"a", "b"}})), same,
	 string("\x78\x56\x34\x12\xAE\0\0\0\x0C\0\0\0\x48\x44\x52\x0A" "a=b;;\nx=y;;\n", 28)},
	{"set_rewrites_loose_separators", {"set", "1", "c", "4"}, "", "CRC update\n", with_net(image("\na=1\nb=2;c=3\n\n;;")), same,
	 image({{"a", "1"}, {"b", "2"}, {"c", "4"}})},
	{"set_normalises_header", {"set", "1", "channel", "6"}, "", "CRC update\n",
	 with_net(image(kNetBody, {.crc_upper = 0x5A000000, .hdrtail = 0})), same, kNet},

	{"add_keeps_slot", {"add", "1", "ssid", "Other"}, "", "CRC update\n", standard(), same,
	 image({{"ssid", "Other"}, {"security", "wpa2-psk"}, {"psk", "correct horse"}, {"channel", "6"}})},
	{"add_new_key_appended", {"add", "1", "hidden", "1"}, "", "CRC update\n", standard(), same,
	 image(kNetBody + "hidden=1;;\n")},

	{"del_key", {"del", "1", "security", "-"}, "", "CRC update\n", standard(), same,
	 image({{"ssid", "HomeNet"}, {"psk", "correct horse"}, {"channel", "6"}})},
	{"del_absent_still_rewrites", {"del", "1", "bssid", "-"}, "no key found!!", "CRC update\n",
	 with_net(image(kNetBody, {.crc_upper = 0x00FFFF00, .hdrtail = 0x21212121})), same, kNet},
	// Every copy goes: a del that left the second would print CRC update
	// while get still gave the key.
	{"del_every_copy_of_duplicates", {"del", "1", "a", "-"}, "", "CRC update\n", with_net(image(kDupBody)), same,
	 image({{"b", "2"}})},
	{"del_last_pair_gives_empty_image", {"del", "1", "a", "-"}, "", "CRC update\n", with_net(image({{"a", "b"}})), same,
	 kEmptyImage},
	{"del_example_image", {"del", "1", "m", "-"}, "", "CRC update\n", with_net(image({{"a", "b"}, {"m", "n"}, {"x", "y"}})), same,
	 string("\x78\x56\x34\x12\xAE\0\0\0\x0C\0\0\0\x48\x44\x52\x0A" "a=b;;\nx=y;;\n", 28)},

	{"show_sorted", {"show", "1"}, "channel=6;;\npsk=correct horse;;\nsecurity=wpa2-psk;;\nssid=HomeNet;;\n", ""},
	{"show_cgi", {"show", "0"}, "admin=admin;;\nhttp_port=80;;\nlang=en;;\n", ""},
	{"show_bytewise_unsigned", {"show", "1"}, "A=1;;\nB=2;;\nZ=3;;\n_x=4;;\na=5;;\nab=6;;\n\xC3\xA9=7;;\n", "",
	 with_net(image({{"\xC3\xA9", "7"}, {"ab", "6"}, {"a", "5"}, {"_x", "4"}, {"Z", "3"}, {"B", "2"}, {"A", "1"}}))},
	{"show_sorts_many_pairs_stably", {"show", "1"}, scrambled_listing(), "", with_net(image(scrambled_body()))},
	{"show_duplicates_in_slot_order", {"show", "1"}, "a=1;;\na=3;;\nb=2;;\n", "", with_net(image(kDupBody))},
	{"show_loose_separators", {"show", "1"}, "a=1;;\nb=2;;\nc=3;;\n", "", with_net(image("\na=1\nb=2;c=3\n\n;;"))},
	{"show_equals_in_value_and_empty", {"show", "1"}, "k=;;\nu=a=b=;;\n", "", with_net(image("u=a=b=;;\nk=;;\n=hidden;;\n"))},
	{"show_upper_crc_bytes_ignored", {"show", "1"}, "a=b;;\n", "", with_net(image({{"a", "b"}}, {.crc_upper = 0xFFFFFF00}))},
	{"show_any_hdrtail", {"show", "1"}, "a=b;;\n", "", with_net(image({{"a", "b"}}, {.hdrtail = 0x0A0A0A0A}))},
	{"show_empty_image_silent", {"show", "1"}, "", "", with_net(kEmptyImage)},
	};
}
CASES(Commands, command_cases());

// ---- files that do not load ------------------------------------------------

std::vector<Case> bad_file_cases()
{
	return {
	{"show_missing", {"show", "1"}, "", kLoadMissing, with_net(absent_file)},
	{"show_empty_file", {"show", "1"}, "", starts("error occurred: read:"), with_net("")},
	{"show_wrong_magic", {"show", "1"}, "", "Invalid magic number!\n", with_net(image(kNetBody, {.magic = 0x12345679}))},
	{"show_byteswapped_magic", {"show", "1"}, "", "Invalid magic number!\n", with_net(image(kNetBody, {.magic = 0x78563412}))},
	{"show_wrong_crc", {"show", "1"}, "", "CRC error\n", with_net(image(kNetBody, {.crcnum = fixture::body_crc(kNetBody) ^ 0x80}))},
	{"show_changed_body_byte", {"show", "1"}, "", "CRC error\n", with_net(flip(kNet, 20))},
	{"show_shorter_than_header", {"show", "1"}, "", "Invalid magic number!\n", with_net(cut(kNet, 15))},
	{"show_magic_only", {"show", "1"}, "", "Invalid magic number!\n", with_net(cut(kNet, 4))},
	{"show_len_beyond_file", {"show", "1"}, "", "CRC error\n", with_net(image(kNetBody, {.len = uint32_t(kNetBody.size() + 1)}))},
	{"show_len_far_beyond", {"show", "1"}, "", "CRC error\n", with_net(image(kNetBody, {.len = 0xFFFFFFF0}))},
	{"show_cut_body", {"show", "1"}, "", "CRC error\n", with_net(cut(kNet, kNet.size() - 3))},
	{"show_key_too_long", {"show", "1"}, "", "key too long: at most 49 bytes\n", with_net(image({{k50, "v"}}))},
	{"show_value_too_long", {"show", "1"}, "", "value too long: at most 199 bytes\n", with_net(image({{"k", v200}}))},
	{"show_token_without_equals", {"show", "1"}, "", "token without '=' refused\n", with_net(image("a=1;;\njunk;;\n"))},
	{"get_net_missing_does_nothing", {"get", "1", "ssid"}, "", kLoadMissing, with_net(absent_file)},
	{"get_net_bad_crc_does_nothing", {"get", "1", "ssid"}, "", "CRC error\n", with_net(flip(kNet, 20))},
	{"set_net_missing_does_nothing", {"set", "1", "ssid", "x"}, "", kLoadMissing, with_net(absent_file)},
	{"set_net_wrong_magic_does_nothing", {"set", "1", "ssid", "x"}, "", "Invalid magic number!\n", with_net(image(kNetBody, {.magic = 0}))},
	// A file whose last pair was deleted is an empty table, not a dead end.
	{"set_on_empty_image_sets", {"set", "1", "ssid", "x"}, "", "CRC update\n", with_net(kEmptyImage), same, image({{"ssid", "x"}})},
	// A token "=v" loads into a slot that no file can hold: the commit says so.
	{"set_names_the_empty_key_it_drops", {"set", "1", "b", "2"}, "", "commit leaves out a pair with an empty key\nCRC update\n",
	 with_net(image("=v;;\na=1;;\n")), same, image({{"a", "1"}, {"b", "2"}})},
	{"set_after_256_empty_keys", {"set", "1", "psk", "b"}, "",
	 [] {
		 string err;
		 for (int i = 0; i < 256; i++)
			 err += "commit leaves out a pair with an empty key\n";
		 return err + "CRC update\n";
	 }(),
	 with_net(image(kEmptyKeys256 + "ssid=a;;\n")), same, image({{"ssid", "a"}, {"psk", "b"}})},
	{"show_after_257_empty_keys", {"show", "1"}, "ssid=a;;\n", "", with_net(image(kEmptyKeys256 + "=y;;\nssid=a;;\n"))},
	{"get_empty_name_after_empty_keys", {"get", "1", ""}, "\n", "", with_net(image("=v;;\nssid=a;;\n"))},
	{"crc_on_empty_image_ok", {"crc", "1"}, kNetOk, "", with_net(kEmptyImage)},
	// A zero byte within len would hide every pair after it from a change.
	{"show_zero_byte_in_body", {"show", "1"}, "", "zero byte in body refused\n", with_net(image(kZeroBody))},
	{"set_zero_byte_in_body_untouched", {"set", "1", "a", "9"}, "", "zero byte in body refused\n", with_net(image(kZeroBody))},
	{"add_cgi_missing_no_rebuild", {"add", "0", "k", "v"}, "", kLoadMissing, with_cgi(absent_file)},
	{"add_cgi_bad_crc_no_rebuild", {"add", "0", "k", "v"}, "", "CRC error\n", with_cgi(flip(kCgi, 18))},
	{"del_cgi_missing_no_rebuild", {"del", "0", "lang", "-"}, "", kLoadMissing, with_cgi(absent_file)},
	{"show_cgi_missing_no_rebuild", {"show", "0"}, "", kLoadMissing, with_cgi(absent_file)},
	};
}
CASES(BadFiles, bad_file_cases());

// A CGI file that does not load is rebuilt by set and get (from the factory
// copy when it is missing or near-empty); the pair is neither set nor read.
std::vector<Case> cgi_rebuild_cases()
{
	return {
	{"set_cgi_missing_from_factory", {"set", "0", "lang", "de"}, kRewriteCgi, kLoadMissing + "CRC update\n", with_cgi(absent_file), kFactoryCgi},
	{"get_cgi_missing_from_factory", {"get", "0", "lang"}, kRewriteCgi, kLoadMissing + "CRC update\n", with_cgi(absent_file), kFactoryCgi},
	{"get_cgi_empty_from_factory", {"get", "0", "lang"}, kRewriteCgi, starts("error occurred: read:"), with_cgi(""), kFactoryCgi},
	{"set_cgi_bad_crc_from_body", {"set", "0", "lang", "de"}, "", "CRC error\nCRC update\n", with_cgi(image(kCgiBody, {.crcnum = 0})), kCgi},
	{"get_cgi_bad_crc_from_body", {"get", "0", "lang"}, "", "CRC error\nCRC update\n", with_cgi(flip(kCgi, 16)),
	 image(flip(kCgiBody, 0))},
	{"set_cgi_wrong_magic_from_body", {"set", "0", "lang", "de"}, "", "Invalid magic number!\nCRC update\n",
	 with_cgi(image(kCgiBody, {.magic = 0xDEADBEEF})), kCgi},
	{"set_cgi_lying_len_from_body", {"set", "0", "lang", "de"}, "", "CRC error\nCRC update\n",
	 with_cgi(image(kCgiBody, {.len = 4000})), kCgi},
	{"set_cgi_empty_image_sets", {"set", "0", "lang", "de"}, "", "CRC update\n", with_cgi(kEmptyImage), image({{"lang", "de"}})},
	// A file cut short: its last token was cut too, and a cut value must not
	// come back as a valid one.  Cut at a separator, every pair is whole.
	{"set_cgi_cut_short_drops_last", {"set", "0", "lang", "de"}, "", "CRC error\nrebuild leaves out \"http_port\": cut short\nCRC update\n",
	 with_cgi(cut(kCgi, kCgi.size() - 4)), image({{"lang", "en"}, {"admin", "admin"}})},
	{"set_cgi_cut_at_separator_keeps_all", {"set", "0", "lang", "de"}, "", "CRC error\nCRC update\n", with_cgi(cut(kCgi, kCgi.size() - 1)), kCgi},
	{"get_cgi_zero_byte_rebuilt", {"get", "0", "lang"}, "", "zero byte in body refused\nrebuild leaves out \"x\": zero byte\nCRC update\n",
	 with_cgi(image(kCgiZeroBody)), image({{"lang", "en"}, {"admin", "admin"}})},
	// The refused token goes; the pairs the failed load had already taken must
	// not come back twice.
	{"set_cgi_refused_token_rebuilt_once", {"set", "0", "lang", "de"}, "",
	 "token without '=' refused\nrebuild leaves out token 2: no '='\nCRC update\n",
	 with_cgi(image("ssid=A;;\njunk;;\nlang=en;;\n")), image({{"ssid", "A"}, {"lang", "en"}})},
	{"get_cgi_long_value_rebuilt_once", {"get", "0", "lang"}, "",
	 "value too long: at most 199 bytes\nrebuild leaves out \"big\": value too long\nCRC update\n",
	 with_cgi(image("lang=en;;\nbig=" + v200 + ";;\n")), image({{"lang", "en"}})},
	};
}
CASES(CgiRebuild, cgi_rebuild_cases());

// ---- crc and update ----------------------------------------------------------

// "key100=value-...": 20 bytes a line with its line feed.
std::vector<std::pair<string, string>> long_pairs(int n)
{
	std::vector<std::pair<string, string>> v;
	for (int i = 0; i < n; i++)
		v.push_back({"key" + std::to_string(100 + i), "value-" + rep(6, static_cast<char>('a' + i % 26))});
	return v;
}
string long_body(int n)
{
	string b;
	for (auto &[k, v] : long_pairs(n))
		b += k + "=" + v + "\n";
	return b;
}

std::vector<Case> crc_cases()
{
	return {
	{"crc_cgi_ok", {"crc", "0"}, kCgiOk, ""},
	{"crc_net_ok_upper_bytes", {"crc", "1"}, kNetOk, "", with_net(image(kNetBody, {.crc_upper = 0x01000000, .hdrtail = 0}))},
	{"crc_bad_crc_rebuilds", {"crc", "1"}, kUpdateNet, "CRC error\nCRC update\n", with_net(image(kNetBody, {.crcnum = 0})), same, kNet},
	{"crc_changed_body_rebuilds", {"crc", "1"}, kUpdateNet, "CRC error\nCRC update\n", with_net(flip(kNet, 16)), same,
	 image(flip(kNetBody, 0))},
	{"crc_lying_len_rebuilds", {"crc", "1"}, kUpdateNet, "CRC error\nCRC update\n", with_net(image(kNetBody, {.len = 999})), same, kNet},
	{"crc_cgi_bad_crc_rebuilds", {"crc", "0"}, kUpdateCgi, "CRC error\nCRC update\n", with_cgi(image(kCgiBody, {.crcnum = 1})), kCgi},
	// The check never ran: the failed open is all that is said.
	{"crc_missing_not_rebuilt", {"crc", "1"}, "", kLoadMissing, with_net(absent_file)},
	// A file that is there and does not load is never called ok: crc rebuilds
	// it as update would, from its body or (near-empty) from the factory copy.
	{"crc_wrong_magic_rebuilt", {"crc", "1"}, kUpdateNet, "Invalid magic number!\nCRC update\n",
	 with_net(image(kNetBody, {.magic = 1})), same, kNet},
	{"crc_short_file_has_no_body_to_rebuild", {"crc", "1"}, kUpdateNet, "Invalid magic number!\n", with_net(cut(kNet, 12))},
	{"crc_empty_file_from_factory", {"crc", "1"}, kUpdateNet + kRewriteNet, starts("error occurred: read:"), with_net(""), same,
	 kFactoryNet},
	{"crc_bad_token_rebuilt", {"crc", "1"}, kUpdateNet, "token without '=' refused\nrebuild leaves out token 2: no '='\nCRC update\n",
	 with_net(image("a=1;;\njunk;;\n")), same, image({{"a", "1"}})},
	// Pairs past the length that the header gives (a body appended to by
	// hand, a header that counted part of it): every command reads them, so
	// the rebuild keeps them.
	{"crc_pairs_past_the_headers_length_kept", {"crc", "1"}, kUpdateNet,
	 "token without '=' refused\nrebuild leaves out token 2: no '='\nCRC update\n",
	 with_net(image({{"a", "1"}}) + "junk\nmore=v;;\n"), same, image({{"a", "1"}, {"more", "v"}})},
	{"update_pairs_past_the_headers_length_kept", {"update", "1"}, kUpdateNet, "CRC update\n",
	 with_net(image({{"a", "1"}}) + "more=v;;\n"), same, image({{"a", "1"}, {"more", "v"}})},
	// 200 pairs of 20 bytes apart by single line feeds: 4000 bytes of body,
	// which the written form (";;" on each line) makes longer than a file may
	// be.  The rebuild keeps what fits, in order, and names each pair left out.
	{"crc_rebuild_keeps_what_fits_in_4096", {"crc", "1"}, kUpdateNet,
	 [] {
		 string err = "CRC error\n";
		 for (int i = 185; i < 200; i++)
			 err += "rebuild leaves out \"key" + std::to_string(100 + i) + "\": file full\n";
		 return err + "CRC update\n";
	 }(),
	 with_net(image(long_body(200), {.crcnum = 0})), same, image(body(long_pairs(185)))},
	// Tokens with an empty key come back in no file: they take no slot, so
	// 256 of them cannot crowd out the pairs after them.
	{"crc_empty_keys_take_no_slot", {"crc", "1"}, kUpdateNet,
	 [] {
		 string err = "CRC error\n";
		 for (int i = 1; i <= 256; i++)
			 err += "rebuild leaves out token " + std::to_string(i) + ": empty key\n";
		 return err + "CRC update\n";
	 }(),
	 with_net(image(kEmptyKeys256 + "ssid=a;;\npsk=b;;\n", {.crcnum = 0})), same, image({{"ssid", "a"}, {"psk", "b"}})},
	};
}
CASES(Crc, crc_cases());

std::vector<Case> update_cases()
{
	return {
	{"update_sound_file_rewritten", {"update", "1"}, kUpdateNet, "CRC update\n", standard(), same, kNet},
	// A key the body holds twice keeps its first value, the one get gives.
	{"update_keeps_the_first_of_duplicates", {"update", "1"}, kUpdateNet, "rebuild leaves out \"a\": key again\nCRC update\n",
	 with_net(image(kDupBody)), same, image({{"a", "1"}, {"b", "2"}})},
	{"update_stale_header", {"update", "1"}, kUpdateNet, "CRC update\n", with_net(image(kNetBody, {.magic = 0, .crcnum = 7, .len = 1})), same, kNet},
	{"update_cgi_missing", {"update", "0"}, kUpdateCgi + kRewriteCgi, "CRC update\n", with_cgi(absent_file), kFactoryCgi},
	{"update_cgi_empty", {"update", "0"}, kUpdateCgi + kRewriteCgi, "CRC update\n", with_cgi(""), kFactoryCgi},
	{"update_cgi_9_bytes", {"update", "0"}, kUpdateCgi + kRewriteCgi, "CRC update\n", with_cgi(cut(kCgi, 9)), kFactoryCgi},
	{"update_cgi_10_bytes_kept", {"update", "0"}, kUpdateCgi, "", with_cgi(cut(kCgi, 10))},
	{"update_cgi_16_bytes_kept", {"update", "0"}, kUpdateCgi, "", with_cgi(cut(kCgi, 16))},
	{"update_cgi_empty_image_kept", {"update", "0"}, kUpdateCgi, "", with_cgi(kEmptyImage)},
	{"update_net_missing", {"update", "1"}, kUpdateNet + kRewriteNet, "CRC update\n", with_net(absent_file), same, kFactoryNet},
	{"update_factory_header_not_read", {"update", "0"}, kUpdateCgi + kRewriteCgi, "CRC update\n",
	 with_cgi_factory(absent_file, "sixteen junk....lang=fr;;\n"), image({{"lang", "fr"}})},
	// Without a factory copy nothing is removed, and "Rewrite" is not said.
	{"update_factory_missing", {"update", "0"}, kUpdateCgi, kNoFactoryCgi, with_cgi_factory(absent_file, absent_file)},
	{"update_factory_missing_keeps_the_file", {"update", "0"}, kUpdateCgi, kNoFactoryCgi,
	 with_cgi_factory(cut(kCgi, 5), absent_file)},
	{"update_factory_too_long_keeps_the_file", {"update", "0"}, kUpdateCgi,
	 "/customer/wifi/webserver/www/cgi-bin/cgi_config.bin: longer than a settings file\n"
	 "/customer/wifi/cgi_config.bin: not restored from its factory copy\n",
	 with_cgi_factory(cut(kCgi, 5), image(long_body(260)))},
	};
}
CASES(Update, update_cases());

// ---- refusals of input that would damage a file --------------------------------

const string kBig16 = [] {
	string b;
	for (int i = 0; i < 16; ++i)
		b += rep(47, 'k') + char('a' + i) + char('a' + i) + "=" + v199 + ";;\n";
	return b;
}();
// 16 + 4032 body bytes; a 48-byte line more makes exactly 4096.
const string kBig = image(kBig16);
const string kFull = image(kBig16 + "k=" + rep(43, 'w') + ";;\n");
const string kFullMsg = "settings file full: at most 4096 bytes\n";
const string kNameLong = "NAME too long: at most 49 bytes\n";
const string kValueLong = "VALUE too long: at most 199 bytes\n";
const string kNameBad = "NAME must not be empty or hold '=', ';' or a line feed\n";
const string kValueBad = "VALUE must not hold ';' or a line feed\n";

std::vector<Case> refusal_cases()
{
	return {
	{"set_name_50", {"set", "1", k50, "v"}, "", kNameLong},
	{"add_name_50", {"add", "1", k50, "v"}, "", kNameLong},
	{"get_name_50", {"get", "1", k50}, "", kNameLong},
	{"del_name_50", {"del", "1", k50, "-"}, "", kNameLong},
	{"set_value_200", {"set", "1", "ssid", v200}, "", kValueLong},
	{"add_value_200", {"add", "1", "ssid", v200}, "", kValueLong},
	{"set_cgi_name_50_before_load", {"set", "0", k50, "v"}, "", kNameLong, with_cgi(absent_file)},
	{"set_value_injects_key", {"set", "1", "ssid", "x;;admin=1"}, "", kValueBad},
	{"add_value_injects_key", {"add", "1", "ssid", "x;;admin=1"}, "", kValueBad},
	{"set_value_line_feed", {"set", "1", "ssid", "x\nadmin=1"}, "", kValueBad},
	{"set_value_one_semicolon", {"set", "1", "ssid", "a;b"}, "", kValueBad},
	{"set_name_empty", {"set", "1", "", "v"}, "", kNameBad},
	{"add_name_empty", {"add", "1", "", "v"}, "", kNameBad},
	{"set_name_equals", {"set", "1", "a=b", "v"}, "", kNameBad},
	{"set_name_semicolon", {"set", "1", "a;b", "v"}, "", kNameBad},
	{"set_name_line_feed", {"set", "1", "a\nb", "v"}, "", kNameBad},
	{"add_name_equals", {"add", "1", "ssid=", "v"}, "", kNameBad},
	{"length_before_characters", {"set", "1", "a;b", v200}, "", kValueLong},
	{"name_length_before_value", {"set", "1", k50, "x;y"}, "", kNameLong},
	{"add_to_4096_accepted", {"add", "1", "k", rep(43, 'w')}, "", "CRC update\n", with_net(kBig), same, kFull},
	{"add_past_4096_refused", {"add", "1", "k", rep(44, 'w')}, "", kFullMsg, with_net(kBig)},
	{"set_longer_past_4096_refused", {"set", "1", "k", rep(44, 'w')}, "", kFullMsg, with_net(kFull)},
	{"get_from_4096_byte_file", {"get", "1", "k"}, rep(43, 'w') + "\n", "", with_net(kFull)},
	// 255 pairs apart by line feeds alone fill 4096 bytes; written again with
	// ";;" they would not fit, not even one pair shorter: the refusal says so.
	{"del_on_file_that_outgrows_its_layout", {"del", "1", "k100", "-"}, "",
	 "settings file full: at most 4096 bytes once laid out again; update keeps what fits\n",
	 with_net(image([] {
		 string b;
		 for (int i = 100; i < 355; i++)
			 b.append("k").append(std::to_string(i)).append("=vvvvvvvvvv\n");
		 return b;
	 }()))},
	};
}
CASES(Refusals, refusal_cases());

// ---- a table that fills up -------------------------------------------------------

// k1000=, k1001=, ...: already in sorted order, so also what show lists.
string numbered_body(int n)
{
	string b;
	for (int i = 0; i < n; ++i)
		b.append("k").append(std::to_string(1000 + i)).append("=;;\n");
	return b;
}

std::vector<Case> full_table_cases()
{
	return {
	{"show_256_pairs", {"show", "1"}, numbered_body(256), "", with_net(image(numbered_body(256)))},
	{"show_257_pairs_overflow", {"show", "1"}, "", "index overflow, 256\n", with_net(image(numbered_body(257)))},
	{"set_on_256_pairs", {"set", "1", "k1255", "x"}, "", "CRC update\n", with_net(image(numbered_body(256))), same,
	 image(numbered_body(255) + "k1255=x;;\n")},
	{"set_on_257_pairs_nothing", {"set", "1", "k1000", "x"}, "", "index overflow, 256\n", with_net(image(numbered_body(257)))},
	// No room for a new key: nothing is written, and nothing says it was.
	{"set_new_key_on_256_pairs_not_saved", {"set", "1", "new", "x"}, "", "index overflow, 256\n", with_net(image(numbered_body(256)))},
	{"add_new_key_on_256_pairs_not_saved", {"add", "1", "new", "x"}, "", "index overflow, 256\n", with_net(image(numbered_body(256)))},
	{"get_cgi_257_pairs_rebuild_names_the_last", {"get", "0", "k1000"}, "",
	 "index overflow, 256\nindex overflow, 256\nrebuild leaves out \"k1256\": table full\nCRC update\n",
	 with_cgi(image(numbered_body(257))), image(numbered_body(256))},
	};
}
CASES(Table, full_table_cases());

// ---- batch: many changes in one run -------------------------------------------

const string kWifiForm = "set ssid=Cafe Wifi\nset security=wpa3\nset psk=new = secret\ndel channel\nset country=DE\n";

// 14 lines of 252 bytes, then a pair of 105 bytes twice: a 3754-byte file.
const string kBig14 = kBig16.substr(0, 14 * 252);
const string kNearFull = image(kBig14 + "d=" + rep(100, 'v') + ";;\nd=" + rep(100, 'v') + ";;\n");
// 3958, 4097, 3887, 3693, 3897 and 4096 bytes after each.
const string kNearFullChanges = "set e=" + v199 + "\nset f=" + rep(134, 'w') + "\ndel d\nset e=short\nset g=" + v199 +
				"\nset i=" + rep(194, 'i') + "\n";

std::vector<Case> batch_cases()
{
	return {
	{"sets_and_deletes_land_whole", {"batch", "1"}, "", "CRC update\n", standard(), same,
	 image({{"ssid", "Cafe Wifi"}, {"security", "wpa3"}, {"psk", "new = secret"}, {"country", "DE"}}), kWifiForm},
	{"crlf_blank_and_comment_lines", {"batch", "1"}, "", "CRC update\n", standard(), same,
	 image(body({{"ssid", "X"}, {"security", "wpa2-psk"}, {"psk", "correct horse"}, {"channel", "11"}})),
	 "# from the form\r\n\r\nset ssid=X\r\n\nset channel=11\r\n"},
	{"absent_del_reported_as_del_does", {"batch", "1"}, "no key found!!", "CRC update\n", standard(), same,
	 image(body({{"ssid", "HomeNet"}, {"security", "wpa2-psk"}, {"psk", "correct horse"}, {"channel", "1"}})),
	 "del nope\nset channel=1\n"},
	{"empty_input_stores_nothing", {"batch", "1"}, "", "batch empty: nothing stored\n", standard(), same, same, "", 1},
	{"del_takes_every_copy", {"batch", "1"}, "", "CRC update\n", with_net(image(kDupBody)), same, image({{"b", "2"}}),
	 "del a\n"},
	{"every_refused_line_named_nothing_written", {"batch", "1"}, "",
	 "line 2: VALUE must not hold ';' or a line feed\nline 3: expected 'set NAME=VALUE' or 'del NAME'\n"
	 "line 4: NAME must not be empty or hold '=', ';' or a line feed\nline 5: set needs NAME=VALUE\n"
	 "line 6: NAME too long: at most 49 bytes\nline 7: zero byte refused\n",
	 standard(), same, same, "set ssid=ok\nset psk=a;b\nchannel 6\nset =x\nset ssid\ndel " + k50 + "\nset a=b" + string(1, '\0') + "c\n", 1},
	{"table_full_refused", {"batch", "1"}, "", "line 2: table full: at most 256 pairs\n",
	 with_net(image(numbered_body(256))), same, same, "set k1000=changed\nset new=1\n", 1},
	{"file_full_refused", {"batch", "1"}, "", "line 2: settings file full: at most 4096 bytes\n", with_net(kBig), same, same,
	 "set a=1\nset k=" + rep(44, 'w') + "\n", 1},
	{"input_too_long_refused", {"batch", "1"}, "", "batch input too long: at most 8192 bytes\n", standard(), same, same,
	 rep(8193, '#'), 1},
	// The table limits a batch, not the one-command insert counter: deleted
	// pairs make room, and 255 rounds of set and del fit in a 2-pair file.
	{"renames_on_200_pairs_fit", {"batch", "1"}, "", "CRC update\n", with_net(image(numbered_body(200))), same,
	 image([] {
		 string b;
		 for (int i = 130; i < 200; ++i)
			 b.append("k").append(std::to_string(1000 + i)).append("=;;\n");
		 for (int i = 0; i < 130; ++i)
			 b.append("n").append(std::to_string(1000 + i)).append("=v;;\n");
		 return b;
	 }()),
	 [] {
		 string in;
		 for (int i = 0; i < 130; ++i)
			 in += "del k" + std::to_string(1000 + i) + "\nset n" + std::to_string(1000 + i) + "=v\n";
		 return in;
	 }()},
	{"set_and_del_255_rounds_fit", {"batch", "1"}, "", "CRC update\n", with_net(image({{"a", "1"}, {"b", "2"}})), same,
	 image({{"a", "1"}, {"b", "2"}}),
	 [] {
		 string in;
		 for (int i = 0; i < 255; ++i)
			 in += "set p=" + std::to_string(i) + "\ndel p\n";
		 return in;
	 }()},
	// Only the file at the end counts: a set that passes the limit before the
	// del that makes room again is stored.
	{"file_limit_counts_at_the_end", {"batch", "1"}, "", "CRC update\n", with_net(kBig), same,
	 image(kBig16.substr(kBig16.find('\n') + 1) + "k=" + rep(44, 'w') + ";;\n"),
	 "set k=" + rep(44, 'w') + "\ndel " + rep(47, 'k') + "aa\n"},
	// The size after each change follows from the one before: a del takes
	// both copies of its key, a set changes one line or adds one.  Line 2
	// passes the limit by one byte and line 3 comes back under it; line 6
	// fills the file to the byte, and a line 7 passes it for good.
	{"file_limit_follows_every_change", {"batch", "1"}, "", "CRC update\n", with_net(kNearFull), same,
	 image(kBig14 + "e=short;;\nf=" + rep(134, 'w') + ";;\ng=" + v199 + ";;\ni=" + rep(194, 'i') + ";;\n"),
	 kNearFullChanges},
	{"file_limit_passed_by_the_last_change", {"batch", "1"}, "", "line 7: settings file full: at most 4096 bytes\n",
	 with_net(kNearFull), same, same, kNearFullChanges + "set h=x\n", 1},
	{"comment_with_zero_byte_refused", {"batch", "1"}, "", "line 1: zero byte refused\n", standard(), same, same,
	 "# a" + string(1, '\0') + "b\nset ssid=x\n", 1},
	{"bare_cr_refused", {"batch", "1"}, "", "line 1: CR refused: lines end in a line feed\n", standard(), same, same,
	 "set ssid=x\rset psk=y\n", 1},
	{"cgi_that_does_not_load_is_rebuilt_not_changed", {"batch", "0"}, "", "CRC error\nCRC update\nbatch not applied: nothing stored\n",
	 with_cgi(image(kCgiBody, {.crcnum = 0})), kCgi, same, "set lang=de\n", 1},
	};
}
CASES(Batch, batch_cases());

// A writer that dies leaves its batch cut short: a last record without its
// end, or no "end" where the batch promised one.  Nothing of it is stored.
// The zero-ended form (-z) always promises "end", and a value in it can add
// no record: the line feed and the CR are value characters it refuses.
const string z(1, '\0');
const string kInjected = "MyNet\nset psk=attacker\ndel channel";
const string kNetSsidX = image(body({{"ssid", "X"}, {"security", "wpa2-psk"}, {"psk", "correct horse"}}));

std::vector<Case> batch_end_cases()
{
	return {
	{"line_cut_in_its_middle", {"batch", "1"}, "", "line 2: cut short: no line feed at its end\n", standard(), same,
	 same, "set ssid=X\nset psk=new-va", 1},
	{"begin_without_end", {"batch", "1"}, "", "batch cut short: no 'end' line\n", standard(), same, same,
	 "begin\nset ssid=X\n", 1},
	{"begin_and_end", {"batch", "1"}, "", "CRC update\n", standard(), same, kNetSsidX, "begin\nset ssid=X\ndel channel\nend\n"},
	{"end_without_begin", {"batch", "1"}, "", "CRC update\n", standard(), same, kNetSsidX, "set ssid=X\ndel channel\nend\n"},
	{"nothing_after_end", {"batch", "1"}, "", "line 3: nothing may follow 'end'\n", standard(), same, same,
	 "set ssid=X\nend\ndel channel\n", 1},
	{"comments_alone_store_nothing", {"batch", "1"}, "", "batch empty: nothing stored\n", standard(), same, same,
	 "# nothing\n\nend\n", 1},
	{"zero_ended_stored", {"batch", "-z", "1"}, "", "CRC update\n", standard(), same, kNetSsidX,
	 "begin" + z + "set ssid=X" + z + "# a comment" + z + z + "del channel" + z + "end" + z},
	{"zero_ended_cgi_file", {"batch", "-z", "0"}, "", "CRC update\n", standard(), image(body({{"lang", "de"}, {"admin", "admin"}, {"http_port", "80"}})),
	 same, "set lang=de" + z + "end" + z},
	{"zero_ended_without_end", {"batch", "-z", "1"}, "", "batch cut short: no 'end' record\n", standard(), same, same,
	 "set ssid=X" + z + "del channel" + z, 1},
	{"zero_ended_record_cut", {"batch", "-z", "1"}, "", "record 2: cut short: no zero byte at its end\n", standard(), same,
	 same, "set ssid=X" + z + "set psk=new-va", 1},
	{"zero_ended_line_feed_in_value", {"batch", "-z", "1"}, "", "record 1: VALUE must not hold ';' or a line feed\n",
	 standard(), same, same, "set ssid=" + kInjected + z + "end" + z, 1},
	{"zero_ended_cr_in_value", {"batch", "-z", "1"}, "", "record 2: CR refused\n", standard(), same, same,
	 "set ssid=X" + z + "set psk=pass\r" + z + "end" + z, 1},
	{"zero_ended_empty", {"batch", "-z", "1"}, "", "batch empty: nothing stored\n", standard(), same, same, "", 1},
	// Lines given to the zero-ended form are one record with line feeds in it.
	{"zero_ended_given_lines", {"batch", "-z", "1"}, "", "record 1: VALUE must not hold ';' or a line feed\n", standard(),
	 same, same, "set ssid=X\nend\n" + z + "end" + z, 1},
	};
}
CASES(BatchEnds, batch_end_cases());

// ---- several runs in one sandbox ------------------------------------------------

TEST(KvfileRuns, CrcRebuildsThenReportsOk)
{
	Settings seed = with_net(image(kNetBody, {.crcnum = 0x00}));
	e2e::Outcome o = e2e::run(seed, {{"crc", "1"}, {"crc", "1"}, {"show", "1"}});
	ASSERT_EQ(o.failure, "");
	EXPECT_EQ(o.steps[0].out, kUpdateNet);
	EXPECT_EQ(o.steps[0].err, "CRC error\nCRC update\n");
	EXPECT_EQ(o.steps[1].out, kNetOk);
	EXPECT_EQ(o.steps[1].err, "");
	EXPECT_EQ(o.steps[2].out, "channel=6;;\npsk=correct horse;;\nsecurity=wpa2-psk;;\nssid=HomeNet;;\n");
	EXPECT_EQ(o.after.net, kNet);
	EXPECT_EQ(o.layout, "");
	EXPECT_EQ(o.sem, "1");
}

TEST(KvfileRuns, LargestPairWrittenAndReadBack)
{
	e2e::Outcome o = e2e::run(standard(), {{"set", "1", k49, v199}, {"get", "1", k49}, {"crc", "1"}, {"del", "1", k49, "-"}});
	ASSERT_EQ(o.failure, "");
	EXPECT_EQ(o.steps[0].err, "CRC update\n");
	EXPECT_EQ(o.steps[1].out, v199 + "\n");
	EXPECT_EQ(o.steps[2].out, kNetOk);
	EXPECT_EQ(o.steps[2].err, "");
	EXPECT_EQ(o.after.net, kNet);
	EXPECT_EQ(o.layout, "");
}

TEST(KvfileRuns, EveryChangeKeepsTheSymlinks)
{
	e2e::Outcome o = e2e::run(with_cgi(absent_file), {{"set", "0", "lang", "de"}, {"set", "0", "lang", "de"},
		{"add", "1", "n", "1"}, {"del", "1", "n", "-"}, {"update", "0"}, {"crc", "1"}, {"get", "0", "lang"}});
	ASSERT_EQ(o.failure, "");
	EXPECT_EQ(o.steps[0].out, kRewriteCgi);
	EXPECT_EQ(o.steps[6].out, "de\n");
	for (const e2e::Step &s : o.steps)
		EXPECT_EQ(s.rc, 0);
	EXPECT_EQ(o.after.cgi, image({{"lang", "de"}, {"admin", "factory"}}));
	EXPECT_EQ(o.after.net, kNet);
	EXPECT_EQ(o.layout, "");
	EXPECT_EQ(o.sem, "1");
}

// ---- the store lock ----------------------------------------------------------

// Another process holds "sem_kvfile" until it is killed ($holder).
std::string hold_lock()
{
	return "mkfifo /tmp/held\n" + e2e::fixture("semhold") +
	       " 60 >/tmp/held &\nholder=$!\nread state </tmp/held\n[ \"$state\" = held ] || exit 99\n";
}
const char *kRelease = "kill $holder; wait $holder";

// Beside a step: waits until the step's process sleeps in a futex wait (the
// semaphore's) and is still there a tenth of a second later, then writes the
// moment it saw that (date +%s%N) to "$OUT/note", or "never waited" when the
// process ended first.  Times are taken from what the process does, so how fast
// a shell starts under load does not decide the outcome.
const std::string kSeeWaiting = R"(waiting() {
	w=
	read -r w </proc/$STEP/wchan 2>/dev/null || :
	case $w in futex*) return 0 ;; esac
	return 1
}
seen=
while kill -0 $STEP 2>/dev/null; do
	if waiting; then
		sleep 0.1
		if waiting; then seen=$(date +%s%N); break; fi
	fi
done
echo "${seen:-never waited}" >"$OUT/note")";

double seconds_since_seen(const e2e::Outcome &o)
{
	return static_cast<double>(o.steps[0].ended_ns - std::atoll(o.note.c_str())) / 1e9;
}

struct LockCase {
	const char *name;
	std::vector<string> args;
	Text out, err;
};
const std::vector<LockCase> kLocked = {
	{"get", {"get", "1", "ssid"}, "", "sem_lock() 2s timed out\n"},
	{"set", {"set", "1", "ssid", "x"}, "", "sem_lock() 2s timed out\n"},
	// Not "crc ok": the check never ran.
	{"crc", {"crc", "1"}, "", "sem_lock() 2s timed out\n"},
};
void PrintTo(const LockCase &c, std::ostream *os) { *os << testing::PrintToString(c.args); }
class KvfileLocked : public testing::TestWithParam<LockCase> {};
// The wait gives up two seconds after it began.
TEST_P(KvfileLocked, GivesUpAfterTheDeadline)
{
	const LockCase &c = GetParam();
	e2e::Outcome o = e2e::run(standard(), {c.args},
				  {.timed = true, .prelude = hold_lock(), .postlude = kRelease, .beside = kSeeWaiting});
	ASSERT_EQ(o.failure, "");
	expect_text("stdout", c.out, o.steps[0].out);
	expect_text("stderr", c.err, o.steps[0].err);
	EXPECT_EQ(o.steps[0].rc, 0);
	ASSERT_NE(o.note, "never waited\n") << "the run ended without waiting for the lock";
	// Start-up only lengthens the run as a whole; from the moment it was seen
	// waiting, half a second covers waking and ending under load.
	EXPECT_GT(o.steps[0].seconds, 1.99);
	EXPECT_LE(seconds_since_seen(o), 2.5) << "waited beyond its deadline";
	EXPECT_EQ(o.after.net, kNet);
	EXPECT_EQ(o.sem, "1");
}
INSTANTIATE_TEST_SUITE_P(Lock, KvfileLocked, testing::ValuesIn(kLocked), [](const auto &i) { return string(i.param.name); });

// A hold that ends while the run waits: released once the run is seen waiting,
// it is waited for, not given up on.
TEST(KvfileLock, ShortHoldIsWaitedFor)
{
	e2e::Outcome o = e2e::run(standard(), {{"get", "1", "ssid"}},
				  {.timed = true, .prelude = hold_lock(), .postlude = "wait $holder",
				   .beside = kSeeWaiting + "\nkill $holder"});
	ASSERT_EQ(o.failure, "");
	EXPECT_NE(o.note, "never waited\n") << "the run ended while another process held the lock";
	EXPECT_EQ(o.steps[0].out, "HomeNet\n");
	EXPECT_EQ(o.steps[0].err, "");
	EXPECT_EQ(o.sem, "1");
}

// The semaphore is shared by every process on the device, whoever runs it:
// the first run creates it open to all users, whatever its umask.
TEST(KvfileLock, SemaphoreOpenToOtherUsers)
{
	string other = getuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups $KVFILE get 1 ssid >>\"$OUT/note\" 2>&1\n" : "";
	e2e::Outcome o = e2e::run(standard(), {{"get", "1", "ssid"}},
				  {.prelude = "umask 022", .postlude = "stat -c %a /dev/shm/sem.sem_kvfile >\"$OUT/note\"\n" + other});
	ASSERT_EQ(o.failure, "");
	EXPECT_EQ(o.steps[0].out, "HomeNet\n");
	EXPECT_EQ(o.note, getuid() == 0 ? "666\nHomeNet\n" : "666\n") << "mode of /dev/shm/sem.sem_kvfile, then another user's get";
}

// No semaphore can be created: the run ends before it looks at its words.
class KvfileNoSemaphore : public testing::TestWithParam<std::vector<string>> {};
TEST_P(KvfileNoSemaphore, ExitsWith255)
{
	Settings seed = standard();
	e2e::Outcome o = e2e::run(seed, {GetParam()}, {.shm_ro = true});
	expect_outcome({"no_semaphore", GetParam(), "", "sem_open:: Read-only file system\nsemaphore_init fail!!!\n", seed},
		       o, 255, "absent");
}
INSTANTIATE_TEST_SUITE_P(Lock, KvfileNoSemaphore,
			 testing::Values(std::vector<string>{}, std::vector<string>{"get", "1", "ssid"},
					 std::vector<string>{"set", "0", "lang", "de"}, std::vector<string>{"update", "1"},
					 std::vector<string>{"bogus", "1"}, std::vector<string>{"set", "1", k50, "v"}),
			 [](const auto &i) { return "line" + std::to_string(i.index); });

}  // namespace
