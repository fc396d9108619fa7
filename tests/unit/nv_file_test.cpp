// Settings files: the byte image, load, commit and rebuild.
#include "store_fixture.h"

#include <cstring>
#include <tuple>

#include <sys/stat.h>

using namespace store_test;
using Table = decltype(table());

namespace {

// The helpers share one settings file and return the call's result with its stderr text, after
// checking that stdout stayed empty.
class FileTest : public StoreTest {
protected:
	std::string file() const { return path("settings.bin"); }

	// Replaces the file before loading it. It does not clear the table itself, so tests that load
	// several images call clean_ctbl() in between.
	std::pair<int, std::string> load(const std::string &bytes)
	{
		write_file(file(), bytes);
		int r = 0;
		auto [out, err] = captured([&] { r = load_kvfile(file().c_str()); });
		EXPECT_EQ(out, "");
		return {r, err};
	}

	std::pair<int, std::string> commit()
	{
		int r = 0;
		auto [out, err] = captured([&] { r = kvfile_commit(file().c_str()); });
		EXPECT_EQ(out, "");
		return {r, err};
	}
};

// The size is given because the header contains zero bytes, where a plain C string would end: 16
// header and 12 body bytes make 28. The literal is split before the body because \x0A followed by
// the letter a would be read as one longer escape.
const std::string example_image("\x78\x56\x34\x12\xAE\x00\x00\x00\x0C\x00\x00\x00\x48\x44\x52\x0A"
				"a=b;;\nx=y;;\n",
				28);
const std::string empty_image("\x78\x56\x34\x12\xFF\x00\x00\x00\x00\x00\x00\x00\x48\x44\x52\x0A", 16);

TEST_F(FileTest, ExampleImageRoundTrips)
{
	EXPECT_EQ(load(example_image), std::make_pair(0, std::string()));
	EXPECT_EQ(table(), (Table{{0, "a", "b"}, {1, "x", "y"}}));
	write_file(file(), "stale bytes that commit replaces");
	EXPECT_EQ(commit(), std::make_pair(0, std::string("CRC update\n")));
	EXPECT_EQ(read_file(file()), example_image);
}

TEST_F(FileTest, EmptyTableWritesAHeaderAlone)
{
	// Commit needs a file to replace, so one is put there first. Nothing has been loaded, so the
	// table is still empty.
	write_file(file(), example_image);
	EXPECT_EQ(commit().first, 0);
	EXPECT_EQ(read_file(file()), empty_image);
	// A sound file without pairs is an empty table, so that the next change works.
	EXPECT_EQ(load(empty_image), std::make_pair(0, std::string()));
	EXPECT_EQ(table(), Table{});
}

TEST_F(FileTest, CommitWritesSlotOrderAndSkipsEmptySlots)
{
	load(image("a=1;;\nb=2;;\nc=3;;\n"));
	// Deleting b frees the middle slot, yet d is expected after c: new entries don't fill the gap.
	// Setting a changes its value in place, so it stays first.
	kvfile_del_entry("b");
	ENTRY d = make_entry("d", "4"), a = make_entry("a", "9");
	kvfile_add_entry(&d);
	kvfile_set(&a);
	commit();
	EXPECT_EQ(read_file(file()), image("a=9;;\nc=3;;\nd=4;;\n"));
}

struct LoadCase {
	const char *what;
	std::string bytes;
	int result;
	const char *err;
	Table slots;
};

TEST_F(FileTest, LoadTestsHeaderAndChecksum)
{
	const std::string body = "ssid=home;;\npsk=pw;;\n";
	const Table pairs = {{0, "ssid", "home"}, {1, "psk", "pw"}};
	std::string one_byte_off = image(body);
	// Byte 20 is body byte 4, the '=' after ssid, which turns from 0x3D into 0x1D. The header
	// stays intact, so only the checksum can object.
	one_byte_off[20] ^= 0x20;
	// A length one beyond the file, with the checksum the byte after it would give.
	const std::string lying = image(body, {.crcnum = fixture::body_crc({body.c_str(), body.size() + 1}),
					       .len = static_cast<uint32_t>(body.size()) + 1});
	const std::string upper = image(body, {.crc_upper = 0xABCDEF00});
	const std::string tail = image(body, {.hdrtail = 0});
	const std::string magic = image(body, {.magic = 0x12345679});

	const LoadCase cases[] = {
		{"sound", image(body), 0, "", pairs},
		{"upper crc bytes ignored", upper, 0, "", pairs},
		{"any tail", tail, 0, "", pairs},
		{"one body byte changed", one_byte_off, kv_crc_mismatch, "CRC error\n", {}},
		{"len beyond what was read", lying, kv_crc_mismatch, "CRC error\n", {}},
		{"wrong magic", magic, -1, "Invalid magic number!\n", {}},
		{"shorter than a header", image("").substr(0, 15), -1, "Invalid magic number!\n", {}},
		{"empty", "", -1, "error occurred: read:Success \n", {}},
	};
	for (const LoadCase &c : cases) {
		// Without this, pairs from the case before could hide that a failed load must leave the
		// table empty.
		clean_ctbl();
		auto [r, err] = load(c.bytes);
		EXPECT_EQ(r, c.result) << c.what;
		EXPECT_EQ(err, c.err) << c.what;
		Table got = table();
		// Stops the test on a size mismatch, since the loop below indexes both lists. That loop
		// compares keys only.
		ASSERT_EQ(got.size(), c.slots.size()) << c.what;
		for (size_t i = 0; i < got.size(); i++)
			EXPECT_EQ(std::get<1>(got[i]), std::get<1>(c.slots[i])) << c.what;
	}
}

TEST_F(FileTest, MissingFileIsReportedAndLeavesTheLockFree)
{
	int r = 0;
	auto [out, err] = captured([&] { r = load_kvfile(path("absent").c_str()); });
	EXPECT_EQ(r, -1);
	EXPECT_EQ(err, "error occurred: load_kvfile: No such file or directory\n");
	// Taking the lock here proves that the failed open gave it back; it is released again at once.
	EXPECT_EQ(semaphore_lock(), 1);
	semaphore_unlock();
}

TEST_F(FileTest, ReadersAcceptEverySeparatorForm)
{
	// Each body holds the same two pairs, so runs of separators, leading ones and a missing last
	// one must add no entries.
	for (const char *body : {"a=1;;\nb=2;;\n", "a=1\nb=2", ";;a=1;b=2;", "\n\na=1\n\n\nb=2\n", "a=1;;;;\n;\nb=2;;\n"}) {
		clean_ctbl();
		EXPECT_EQ(load(image(body)).first, 0) << body;
		Table got = table();
		ASSERT_EQ(got.size(), 2u) << body;
		EXPECT_EQ(std::get<1>(got[0]) + std::get<2>(got[0]) + std::get<1>(got[1]) + std::get<2>(got[1]), "a1b2")
			<< body;
	}
}

TEST_F(FileTest, BodyBeyondLenIsStillSplit)
{
	// len serves the checksum alone: the loader splits everything after the header.
	std::string bytes = image("a=1;;\n") + "b=2;;\n";
	// The stored length and checksum cover the first 6 body bytes only, but both pairs must
	// arrive.
	EXPECT_EQ(load(bytes).first, 0);
	EXPECT_EQ(table(), (Table{{0, "a", "1"}, {1, "b", "2"}}));

	// Past the first 4096 bytes too, up to 4095 body bytes.
	clean_ctbl();
	std::string body;
	// Each line is 40 bytes (7 for the key and '=', 30 for the value, 3 at the end), so the loop
	// stops after 100 lines at 4000 bytes. The x line then adds 2 + 75 + 3 to reach 4080.
	for (int i = 0; body.size() + 40 < 4020; i++)
		body += "key" + std::to_string(100 + i) + "=" + std::string(30, 'v') + ";;\n";
	body += "x=" + std::string(4080 - body.size() - 5, 'w') + ";;\n";
	ASSERT_EQ(body.size(), 4080u);
	// With the 16-byte header, the image is exactly 4096 bytes, so y starts just past it. The y
	// line takes the body to 4086 and "z=" to 4088, which leaves 7 of the 4095 bytes for the last
	// value.
	EXPECT_EQ(load(image(body) + "y=2;;\n" + "z=123456789").first, 0);
	Table got = table();
	ASSERT_GE(got.size(), 3u);
	EXPECT_EQ(std::get<1>(got[got.size() - 2]) + "=" + std::get<2>(got[got.size() - 2]), "y=2");
	EXPECT_EQ(std::get<2>(got.back()), "1234567");  // cut at the read limit
}

TEST_F(FileTest, MoreThan256TokensKeepTheFirst256)
{
	// Keys 0 to 255 fill the 256 places, and 256 to 259 are refused one by one, hence four equal
	// messages. The load fails, but the pairs already inserted stay.
	std::string pairs;
	for (int i = 0; i < 260; i++)
		pairs += std::to_string(i) + "=\n";
	auto [r, err] = load(image(pairs));
	EXPECT_EQ(r, -1);
	EXPECT_EQ(err, "index overflow, 256\nindex overflow, 256\nindex overflow, 256\nindex overflow, 256\n");
	EXPECT_STREQ(ctbl[255].pkey, "255");
	EXPECT_EQ(ctbl[256].pkey[0], '\0');
}

TEST_F(FileTest, RefusedTokenFailsTheLoadAndTheRebuildDropsIt)
{
	// The key of 50 bytes is one over the limit. Two bad tokens give two messages, so splitting
	// goes on after the first, but the table ends up empty, even without the good a and b.
	const std::string body = "a=1;;\n" + std::string(50, 'k') + "=v;;\nbroken;;\nb=2;;\n";
	auto [r, err] = load(image(body));
	EXPECT_EQ(r, -1);
	EXPECT_EQ(err, "key too long: at most 49 bytes\ntoken without '=' refused\n");
	EXPECT_EQ(table(), Table{});
	// What set and get of the CGI file do next: each good pair comes back once.
	int u = 0;
	// The rebuild works from the file, since the table is empty by now. Its token numbers count
	// from 1, which makes "broken" number 3.
	auto [out, err2] = captured([&] { u = kvfile_update(file().c_str()); });
	EXPECT_EQ(u, 0);
	// Named by key (cut to the key field's width), never by value.
	EXPECT_EQ(err2, "rebuild leaves out \"" + std::string(49, 'k') + "...\": key too long\n"
			"rebuild leaves out token 3: no '='\nCRC update\n");
	EXPECT_EQ(read_file(file()), image("a=1;;\nb=2;;\n"));
}

TEST_F(FileTest, ValueWithSeparatorComesBackCut)
{
	write_file(file(), empty_image);
	// Nothing escapes the separator on writing: the body becomes k=x;;admin=1;; and the next load
	// splits it into two pairs.
	ENTRY e = make_entry("k", "x;;admin=1");
	kvfile_add_entry(&e);
	commit();
	clean_ctbl();
	EXPECT_EQ(load(read_file(file())).first, 0);
	Table got = table();
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(std::get<2>(got[0]), "x");
	EXPECT_EQ(std::get<1>(got[1]), "admin");
}

TEST_F(FileTest, LargestPairIsWrittenWhole)
{
	// Together with '=' and the three closing bytes, this pair takes 49 + 1 + 199 + 3 = 252 body
	// bytes.
	const std::string key(49, 'K'), val(199, 'V');
	write_file(file(), empty_image);
	ENTRY e = make_entry(key, val);
	kvfile_add_entry(&e);
	EXPECT_EQ(commit().first, 0);
	EXPECT_EQ(read_file(file()), image(key + "=" + val + ";;\n"));
}

TEST_F(FileTest, CommitNeverWritesMoreThanTheLoaderReads)
{
	// 4080 body bytes fit exactly; one more is refused and the file stays as it was.
	std::string body;
	// As in the loader test, 100 lines of 40 bytes and a last line of 80 give 4080, which makes
	// 4096 with the header.
	for (int i = 0; body.size() + 40 < 4020; i++)
		body += "key" + std::to_string(100 + i) + "=" + std::string(30, 'v') + ";;\n";
	body += "z=" + std::string(4080 - body.size() - 5, 'w') + ";;\n";
	ASSERT_EQ(body.size(), 4080u);
	const std::string full = image(body);
	ASSERT_EQ(load(full).first, 0);
	EXPECT_EQ(commit().first, 0);
	EXPECT_EQ(read_file(file()), full);

	// Even without a value, this pair costs 5 bytes for "n=;;" and its newline, so the file would
	// need 4101.
	ENTRY one_more = make_entry("n", "");
	kvfile_add_entry(&one_more);
	EXPECT_EQ(commit(), std::make_pair(1, std::string("settings file full: at most 4096 bytes\n")));
	EXPECT_EQ(read_file(file()), full);
}

TEST_F(FileTest, CommitNeedsAnExistingFileAndLeavesNoTemporary)
{
	EXPECT_EQ(commit(), std::make_pair(1, std::string("error occurred: kvfile_commit: No such file or directory\n")));
	struct stat st;
	EXPECT_NE(stat(file().c_str(), &st), 0);
	// A commit that failed must have released the lock as well.
	EXPECT_EQ(semaphore_lock(), 1);
	semaphore_unlock();

	write_file(file(), example_image);
	commit();
	EXPECT_EQ(read_file(path(".settings.bin.tmp")), "");
	// read_file gives an empty string for a file that is not there, so stat is needed to tell a
	// missing temporary from an empty one.
	EXPECT_NE(stat(path(".settings.bin.tmp").c_str(), &st), 0);
}

TEST_F(FileTest, CommitReplacesTheLinkTargetAndKeepsItsMode)
{
	const std::string target = path("real.bin");
	write_file(target, example_image);
	ASSERT_EQ(chmod(target.c_str(), 0600), 0);
	ASSERT_EQ(symlink(target.c_str(), file().c_str()), 0);
	// Called directly because the load() helper would write the file first.
	ASSERT_EQ(load_kvfile(file().c_str()), 0);
	ENTRY e = make_entry("new", "1");
	kvfile_add_entry(&e);
	EXPECT_EQ(commit().first, 0);

	struct stat st;
	// lstat looks at the link itself, while the stat below follows it. A commit that renamed over
	// the link's own path would leave a plain file here and the old pairs in real.bin.
	ASSERT_EQ(lstat(file().c_str(), &st), 0);
	EXPECT_TRUE(S_ISLNK(st.st_mode));
	ASSERT_EQ(stat(target.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0600u);
	EXPECT_EQ(read_file(target), image("a=b;;\nx=y;;\nnew=1;;\n"));
}

TEST_F(FileTest, InterruptedCommitIsACrcMismatch)
{
	// What a writer that stopped after its placeholder header would have left.
	EXPECT_EQ(load(image("", {.crcnum = 0, .hdrtail = 0})).first, kv_crc_mismatch);
}

// The present flag separates a missing file from an empty one, as both have empty bytes.
struct UpdateCase {
	const char *what;
	std::string bytes;  // empty: no file
	bool present;
	int result;
	std::string after;  // the file afterwards
};

TEST_F(FileTest, RebuildRewritesHeaderFromBody)
{
	// Neither the magic number nor the checksum fits, so a load would refuse this image; the
	// rebuild skips the first 16 bytes and computes a new header from the pairs.
	const std::string bad = image("a=1;;\nb=2;;\n", {.magic = 0, .crcnum = 0});
	const UpdateCase cases[] = {
		{"damaged header", bad, true, 0, image("a=1;;\nb=2;;\n")},
		{"any first 16 bytes", "0123456789abcdefk=v\n", true, 0, image("k=v;;\n")},
		{"header without pairs", empty_image, true, -1, empty_image},
		{"ten bytes", "0123456789", true, -1, "0123456789"},
		{"missing, not a settings path", "", false, -1, ""},
	};
	for (const UpdateCase &c : cases) {
		clean_ctbl();
		// Removes what the previous case left, or the missing-file case would find it.
		unlink(file().c_str());
		if (c.present)
			write_file(file(), c.bytes);
		int r = 0;
		auto [out, err] = captured([&] { r = kvfile_update(file().c_str()); });
		EXPECT_EQ(r, c.result) << c.what;
		EXPECT_EQ(out, "") << c.what;  // no factory restore for other paths
		// Where the rebuild fails, the file must keep its old bytes.
		EXPECT_EQ(read_file(file()), c.after) << c.what;
	}
	// A normal load after the failed rebuilds shows that they leave the store usable.
	clean_ctbl();
	EXPECT_EQ(load(image("a=1;;\nb=2;;\n")).first, 0);
}

} // namespace
