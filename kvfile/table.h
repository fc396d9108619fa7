// table.h - what the store's other units use of the entry table (nv.h has
// the table's own operations, with the names the rest of the system knows).
//
// The table, ctbl, and its insert counter belong to table.cpp; they start
// empty with the process and end with it.  Nothing here takes the store lock.
// A listing is built and printed in one go (Listing); its scratch belongs to
// table.cpp.
#pragma once

#include "nv.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

// Inserts a pair that fits its fields (key at most 49 bytes, value at most
// 199, neither holding a zero byte) into the slot the insert counter names.
// 0; -1 after "index overflow, 256" when the process has made 256 inserts.
int insert_pair(std::string_view key, std::string_view val);

// How many inserts this process has made (0: the table is as it started).
int inserts_made();

// The length of a field's text.  A field whose last byte is zero holds its
// terminator, so strlen, several times faster than strnlen on the device,
// stays inside it.
template <size_t N>
size_t field_len(const char (&field)[N])
{
	return field[N - 1] == '\0' ? strlen(field) : strnlen(field, N);
}

// What a load's insert_body_pairs found: its pairs take lines bytes laid
// out as body lines, and it left empty_keys pairs with an empty key out of
// the table (a commit that follows names them).
void note_loaded(size_t lines, int empty_keys);

// Whether the loaded pairs, laid out as a commit writes them, would not fit
// a settings file although the file they came from did (one whose pairs are
// apart by line feeds alone).
bool loaded_pairs_outgrow_file();

// The bytes a pair takes in a written body: "key=value;;\n".
constexpr size_t line_size(size_t klen, size_t vlen)
{
	return klen + 1 + vlen + 3;
}

// Lays the non-empty slots out as body lines "%s=%s;;\n", in slot order, at
// body (room bytes), and gives the body's length; kv_no_room when it would
// not fit.  With body null it only measures.  A slot whose key is empty but
// whose value is not (a token "=value" put it there) is left out, and when
// laying out that is said on standard error, as it is for each such pair the
// load left out.
inline constexpr size_t kv_no_room = ~size_t{0};
size_t lay_out_body(char *body, size_t room);

// A listing: every pair added, then printed sorted by key (byte-wise,
// unsigned, stable) as "%s=%s;;\n" lines on standard output in one write.
// Its scratch belongs to table.cpp (listing()); one listing at a time, from
// the first add to print, which empties it.  A key added is not empty, and
// its text and the value's live until print.
struct Listing {
	struct pair {
		const char *key, *val;
		size_t klen, vlen;
		uint64_t prefix;  // the key's first 8 bytes, big-endian, zero-padded
	};
	pair pairs[kv_slots];
	int count;

	void add(const char *key, size_t klen, const char *val, size_t vlen)
	{
		pairs[count++] = {key, val, klen, vlen, prefix_of(key, klen)};
	}
	void print();

private:
	// A key of 8 bytes or more gives its first 8 in two word loads; a shorter
	// one byte by byte, within its own bytes.
	static uint64_t prefix_of(const char *key, size_t klen)
	{
		if (klen >= 8) {
			uint32_t hi, lo;
			memcpy(&hi, key, 4);
			memcpy(&lo, key + 4, 4);
			static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the words are read little-endian");
			return static_cast<uint64_t>(__builtin_bswap32(hi)) << 32 | __builtin_bswap32(lo);
		}
		uint64_t prefix = 0;
		for (size_t i = 0; i < klen; i++)
			prefix = prefix << 8 | static_cast<unsigned char>(key[i]);
		return prefix << 8 * (8 - klen);  // the zero padding; a listed key is never empty
	}
};
Listing &listing();
