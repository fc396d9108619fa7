// The entry table: tokens, inserts and their limit, search, change, delete, listing.
#include "store_fixture.h"

#include <cstring>
#include <tuple>

using namespace store_test;
using Table = decltype(table());

namespace {

// Drives the in-memory table `ctbl` through the store's calls and checks return codes, printed
// text and slot contents against exact values. Entries go in as "key=value" tokens or as ENTRY
// structs, and `table()` reads back the non-empty slots with their numbers. The insert counter
// lasts for the whole process, so the expected slot numbers hold only in a fresh one; the base
// fixture skips a test that would run second. Within a test, the order of inserts and deletions
// decides which slot an entry gets.
class TableTest : public StoreTest {};

int add_token(const std::string &tok)
{
	// `set_ctbl` takes a non-const pointer, so it gets a copy of its own and the caller's string
	// stays as it was.
	std::string writable = tok;
	return set_ctbl(writable.data());
}

struct TokenCase {
	const char *token;
	int result;
	Table slots;
	const char *err;
};

TEST_F(TableTest, TokensBecomeEntries)
{
	const TokenCase cases[] = {
		{"a=b", 0, {{0, "a", "b"}}, ""},
		{"a=b=c", 0, {{0, "a", "b=c"}}, ""},
		{"a=", 0, {{0, "a", ""}}, ""},
		{"=x", 0, {}, ""},  // an empty key counts as an empty slot
		{"noequals", -1, {}, "token without '=' refused\n"},
	};
	for (const TokenCase &c : cases) {
		// Without the wipe, entries of earlier cases would still be in `table()` and the size
		// check would fail.
		clean_ctbl();
		auto [out, err] = captured([&] { EXPECT_EQ(add_token(c.token), c.result) << c.token; });
		EXPECT_EQ(err, c.err) << c.token;
		// Slot numbers go on across the wipe: compare keys and values only.
		Table got = table();
		// An ASSERT, because the loop below indexes both lists by the same `i`.
		ASSERT_EQ(got.size(), c.slots.size()) << c.token;
		for (size_t i = 0; i < got.size(); i++) {
			EXPECT_EQ(std::get<1>(got[i]), std::get<1>(c.slots[i])) << c.token;
			EXPECT_EQ(std::get<2>(got[i]), std::get<2>(c.slots[i])) << c.token;
		}
	}
}

TEST_F(TableTest, OverlongTokensAreRefusedWithoutUsingASlot)
{
	const std::string key49(49, 'k'), val199(199, 'v');
	auto [out, err] = captured([&] {
		EXPECT_EQ(add_token(std::string(50, 'k') + "=v"), -1);
		EXPECT_EQ(add_token("k=" + std::string(200, 'v')), -1);
		EXPECT_EQ(add_token(key49 + "=" + val199), 0);
	});
	EXPECT_EQ(err, "key too long: at most 49 bytes\nvalue too long: at most 199 bytes\n");
	// Slot 0 shows that the two refused tokens did not advance the insert counter.
	EXPECT_EQ(table(), (Table{{0, key49, val199}}));
	EXPECT_EQ(ctbl[0].pkey[49], '\0');
	EXPECT_EQ(ctbl[0].pval[199], '\0');
}

TEST_F(TableTest, TwoHundredFiftySixInsertsAndNoMore)
{
	for (int i = 0; i < 256; i++)
		ASSERT_EQ(add_token(std::string("k").append(std::to_string(i)) + "=v"), 0);
	EXPECT_STREQ(ctbl[255].pkey, "k255");
	// Slots 0 to 255 are now full; the slot after them must stay empty, here and after the refused
	// inserts.
	EXPECT_EQ(ctbl[256].pkey[0], '\0');

	ENTRY extra = make_entry("new", "1");
	auto [out, err] = captured([&] {
		EXPECT_EQ(add_token("more=1"), -1);
		EXPECT_EQ(insert_hashtbl(&extra), -1);
		// On a full table this still returns 0, as does `kvfile_set` below; only the message and
		// the later search show that nothing was stored.
		EXPECT_EQ(kvfile_add_entry(&extra), 0);
		// A deletion makes no room: the counter never goes back.
		EXPECT_EQ(kvfile_del_entry("k3"), 0);
		EXPECT_EQ(kvfile_set(&extra), 0);
	});
	EXPECT_EQ(err, std::string("index overflow, 256\n") + "index overflow, 256\n" +
			       "index overflow, 256\n" + "index overflow, 256\n");
	EXPECT_EQ(search_entry("new"), -1);
	EXPECT_EQ(search_entry("more"), -1);
	EXPECT_EQ(ctbl[3].pkey[0], '\0');
	EXPECT_EQ(ctbl[256].pkey[0], '\0');
}

TEST_F(TableTest, AddAndSetChangeInPlaceOrAppend)
{
	ENTRY a = make_entry("a", "1"), b = make_entry("b", "2"), a2 = make_entry("a", "3"),
	      c = make_entry("c", "4");
	EXPECT_EQ(kvfile_add_entry(&a), 0);
	EXPECT_EQ(kvfile_set(&b), 0);
	EXPECT_EQ(kvfile_set(&a2), 0);
	EXPECT_EQ(kvfile_del_entry("b"), 0);
	EXPECT_EQ(kvfile_add_entry(&c), 0);
	// "a" keeps slot 0 with its new value. "b" had slot 1, and "c" goes to slot 2 rather than into
	// the gap.
	EXPECT_EQ(table(), (Table{{0, "a", "3"}, {2, "c", "4"}}));
}

TEST_F(TableTest, DuplicateKeysFirstOneWins)
{
	// Tokens are appended without a search for the key, so both entries exist, in slots 0 and 1.
	add_token("k=first");
	add_token("k=second");
	auto [out, err] = captured([] {
		EXPECT_EQ(kvfile_get("k"), 0);
		kvfile_all();
		kvfile_del_entry("k");
		EXPECT_EQ(kvfile_get("k"), 1);
		kvfile_del_entry("k");
		EXPECT_EQ(kvfile_get("k"), -1);
		kvfile_del_entry("k");
	});
	// Each deletion removes one match, which uncovers the next. The closing message comes from the
	// last deletion, since a failed `kvfile_get` prints nothing.
	EXPECT_EQ(out, "first\nk=first;;\nk=second;;\nsecond\nno key found!!");
	EXPECT_EQ(err, "");
}

TEST_F(TableTest, ListingIsSortedBytewiseAndLeavesTheTableAlone)
{
	for (const char *t : {"a=1", "ab=2", "Z=3", "B=4", "\xC3\xA9=5", "a=6", "0=7"})
		add_token(t);
	kvfile_del_entry("ab");
	auto [out, err] = captured([] { EXPECT_EQ(kvfile_all(), 0); });
	// The key starting with byte 0xC3 comes last only if bytes compare as unsigned. The two "a"
	// entries keep their insert order.
	EXPECT_EQ(out, "0=7;;\nB=4;;\nZ=3;;\na=1;;\na=6;;\n\xC3\xA9=5;;\n");
	EXPECT_STREQ(ctbl[0].pkey, "a");
	EXPECT_STREQ(ctbl[2].pkey, "Z");
}

TEST_F(TableTest, ListingOfAFullTableMatchesABubbleSort)
{
	// Pseudo-random keys with repeats: the sort must be stable like the exchange sort.
	std::vector<std::pair<std::string, std::string>> ref;
	// A fixed seed and wrapping unsigned arithmetic give the same keys on every run. With 97
	// possible keys for 256 entries, repeats are certain, and the running number as value makes
	// their order visible.
	unsigned x = 12345;
	for (int i = 0; i < 256; i++) {
		x = x * 1103515245 + 12345;
		std::string key = std::string("k").append(std::to_string((x >> 16) % 97)), val = std::to_string(i);
		add_token(key + "=" + val);
		ref.emplace_back(key, val);
	}
	// Swapping only on strictly greater keeps equal keys in insert order.
	for (size_t pass = 0; pass + 1 < ref.size(); pass++)
		for (size_t j = 0; j + 1 < ref.size(); j++)
			if (strcmp(ref[j].first.c_str(), ref[j + 1].first.c_str()) > 0)
				std::swap(ref[j], ref[j + 1]);
	std::string want;
	for (auto &[k, v] : ref)
		want += k + "=" + v + ";;\n";
	auto [out, err] = captured([] { kvfile_all(); });
	EXPECT_EQ(out, want);
}

TEST_F(TableTest, FreshTable)
{
	auto [out, err] = captured([] {
		EXPECT_EQ(kvfile_get("ssid"), -1);
		EXPECT_EQ(kvfile_all(), 0);
	});
	EXPECT_EQ(out, "");
	EXPECT_EQ(err, "");
}

TEST_F(TableTest, EmptyKeyMatchesTheFirstEmptySlot)
{
	add_token("a=1");
	add_token("b=2");
	kvfile_del_entry("a");
	ENTRY e = make_entry("", "x");
	auto [out, err] = captured([&] {
		// Deleting "a" emptied slot 0, so the empty key finds it there and prints an empty value.
		// The add then changes that slot instead of appending.
		EXPECT_EQ(kvfile_get(""), 0);
		EXPECT_EQ(kvfile_add_entry(&e), 0);
		EXPECT_EQ(kvfile_get(""), 0);
		EXPECT_EQ(kvfile_del_entry(""), 0);
	});
	EXPECT_EQ(out, "\nx\n");
	EXPECT_EQ(table(), (Table{{1, "b", "2"}}));
}

TEST_F(TableTest, ValueLookupAndChange)
{
	add_token("ssid=home");
	char *v = kvfile_get_val("ssid");
	// The pointer leads into the table itself, so `v` shows later changes without another lookup.
	ASSERT_EQ(v, ctbl[0].pval);
	EXPECT_EQ(kvfile_get_val("none"), nullptr);
	EXPECT_EQ(kvfile_Set_val("ssid", "work"), 1);
	EXPECT_STREQ(v, "work");
	EXPECT_EQ(kvfile_Set_val("none", "x"), -1);
	EXPECT_EQ(kvfile_Set_val("ssid", std::string(200, 'v').c_str()), -1);
	EXPECT_EQ(kvfile_Set_val("ssid", std::string(199, 'v').c_str()), 1);
	EXPECT_EQ(strlen(v), 199u);

	auto [out, err] = captured([] { printctbl(0); printctbl(5); });
	EXPECT_EQ(out, "printctbl:: ctbl[0]: key:ssid, val:" + std::string(199, 'v') +
			       " \nprintctbl:: ctbl[5]: key:, val: \n");
}

} // namespace
