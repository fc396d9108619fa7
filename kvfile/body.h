// body.h - the text of a settings file: its tokens, how each is judged, and
// the splitter that cuts a body into them.
//
// A body's tokens are the runs of bytes between ';' and line feeds; each is
// cut at its first '=' into a pair.  split_body fills a SplitBody that its
// caller owns (settings_file.cpp keeps the one a load leaves behind); the
// pairs point into the text split, so they are valid as long as it is.
// Nothing here takes the store lock.
#pragma once

#include "nv.h"

#include <cstdint>
#include <string_view>

// What a token of a body is, as the loader and the rebuild judge it.
enum class token : uint8_t { fits, no_eq, key_long, val_long, zero_byte, cut_short };

// A token of a body, cut into its pair.  Without an '=' the key is the whole
// token and the value is empty.
struct body_pair {
	char *key, *val;
	uint16_t klen, vlen;
	token kind;
};

// The tokens of one body, as the splitter found them.  A body of at most 4095
// bytes holds at most 2048 tokens.  Plain data, so that it needs no
// initialisation at start-up.
struct SplitBody {
	body_pair pairs[kv_file_max / 2];
	int count;
};

// Splits n bytes of text into split: runs of ';' and line feeds separate once,
// and no empty token is produced.  Each token is cut into its pair and judged.
// Gives the number of tokens that do not fit.  text[n] must be writable: it
// becomes a line feed, which ends every scan.
int split_body(char *text, size_t n, SplitBody &split);
// The same, and the CRC-8 of the n bytes: crc goes in as the start value and
// comes out as the checksum after them (crc.h).
int split_body_checked(char *text, size_t n, SplitBody &split, uint8_t &crc);

// The loader's line for a token that it refuses ("token without '='
// refused", ...), on standard error; nothing for one that fits.
void report_refused(token t);

// Inserts the split pairs that fit into the table, in body order.  -1 when the
// table filled up.  A pair with an empty key takes no slot.  With
// name_left_out (the rebuild), every token that does not go in is named on
// standard error ("rebuild leaves out ..."), and so is every pair that would
// make the file longer than a load reads; pairs that a load before it left in
// a full table are found there and kept.  Without it, what the pairs take
// laid out goes to note_loaded (table.h).
int insert_body_pairs(const SplitBody &split, bool name_left_out);
