// table.h - what the store's other units use of the entry table (nv.h has
// the table's own operations, with the names the rest of the system knows).
//
// The table, ctbl, and its insert counter belong to table.cpp; they start
// empty with the process and end with it.  Nothing here takes the store lock.
// A listing is built and printed in one go: listing_add for each pair, then
// listing_print, which empties it again; its scratch belongs to table.cpp.
#pragma once

#include "nv.h"

#include <cstddef>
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

// The bytes a pair takes in a written body: "key=value;;\n".
constexpr size_t line_size(size_t klen, size_t vlen)
{
	return klen + 1 + vlen + 3;
}

// Adds a pair to the listing; key is not empty and its text lives until
// listing_print.  At most kv_slots pairs.
void listing_add(const char *key, size_t klen, const char *val, size_t vlen);
// Writes the listing's pairs sorted by key (byte-wise, unsigned, stable) as
// "%s=%s;;\n" lines on standard output, in one write, and empties it.
void listing_print();
