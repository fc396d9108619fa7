// batch.cpp - reading, checking and applying a batch of changes.
#include "batch.h"

#include "checks.h"
#include "fd.h"
#include "nv.h"
#include "table.h"
#include "text.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include <unistd.h>

namespace {

char input[batch_input_max + 1];
size_t input_len;
// What ends a record, and the words the refusals use for it.
char ender = '\n';
const char *unit = "line", *ender_name = "line feed";

struct change {
	bool del;
	std::string_view name, value;
};

enum class kind { skip, change, begin, end, wrong };

static_assert(batch_input_max == 8192, "the message below names the limit");

// The text from pos on; pos is at most text.size().
std::string_view after(std::string_view text, size_t pos)
{
	return {text.data() + pos, text.size() - pos};
}

void refuse(int line, const char *why)
{
	fprintf(stderr, "%s %d: %s\n", unit, line, why);
}

// Parses one record (without what ends it); why is set for a wrong one.
kind parse(std::string_view text, int line, change &c, const char *&why)
{
	why = nullptr;
	if (ender == '\n' && !text.empty() && text.back() == '\r')
		text.remove_suffix(1);
	// No line may hold a zero byte, a comment neither; and a CR anywhere but
	// before the line feed would join what its writer meant as two lines.
	// A zero-ended record holds no CR at all: a form's value keeps none.
	if (text.find('\0') != text.npos)
		why = "zero byte refused";
	else if (text.find('\r') != text.npos)
		why = ender == '\n' ? "CR refused: lines end in a line feed" : "CR refused";
	else if (text.empty() || text[0] == '#')
		return kind::skip;
	else if (text == "end")
		return kind::end;
	else if (text == "begin" && line == 1)
		return kind::begin;
	else if (text.starts_with("set ")) {
		std::string_view rest = after(text, 4);
		size_t eq = rest.find('=');
		if (eq == rest.npos)
			why = "set needs NAME=VALUE";
		else {
			c = {false, {rest.data(), eq}, after(rest, eq + 1)};
			why = pair_problem(c.name, c.value);
		}
	} else if (text.starts_with("del ")) {
		c = {true, after(text, 4), {}};
		why = name_length_problem(c.name);
		if (!why)
			why = name_characters_problem(c.name);
	} else {
		why = "expected 'set NAME=VALUE' or 'del NAME'";
	}
	return why ? kind::wrong : kind::change;
}

// Calls fn(record number, change), when given, for every record that holds
// a change; false when a record does not (each is reported) or fn said
// false, or when the input is cut short: its last record not ended, or the
// "end" that the batch promised (by "begin" first, or by its zero-ended
// records) missing.  One function for both passes: the device's flash is
// small.
bool for_each_change(bool (*fn)(int line, const change &c))
{
	bool ok = true, ended = false, end_promised = ender == '\0';
	int changes = 0;
	std::string_view rest(input, input_len);
	for (int line = 1; !rest.empty(); line++) {
		size_t stop = rest.find(ender);
		if (stop == rest.npos) {
			fprintf(stderr, "%s %d: cut short: no %s at its end\n", unit, line, ender_name);
			return false;
		}
		if (ended) {
			refuse(line, "nothing may follow 'end'");
			return false;
		}
		change c;
		const char *why;
		switch (parse({rest.data(), stop}, line, c, why)) {
		case kind::change:
			changes++;
			ok = (!fn || fn(line, c)) && ok;
			break;
		case kind::begin:
			end_promised = true;
			break;
		case kind::end:
			ended = true;
			break;
		case kind::skip:
			break;
		case kind::wrong:
			refuse(line, why);
			ok = false;
			break;
		}
		rest = after(rest, stop + 1);
	}
	if (input_len != 0 && end_promised && !ended) {
		fprintf(stderr, "batch cut short: no 'end' %s\n", unit);
		return false;
	}
	if (ok && changes == 0) {
		fputs("batch empty: nothing stored\n", stderr);
		return false;
	}
	return ok;
}

// The record from which on the image stayed larger than a file may be, or 0.
int over_since;
// The size of the file the table would make, kept up to date change by
// change: measuring every pair again after each change would take most of
// what a batch costs.
size_t image_size;

// What the pairs with key take in a written body.
size_t lines_of(const char *key)
{
	size_t n = 0;
	for (const ENTRY &e : ctbl) {
		if (e.pkey[0] == key[0] && same_text(e.pkey, key))
			n += line_size(field_len(e.pkey), field_len(e.pval));
	}
	return n;
}

void fill(ENTRY &e, const change &c)
{
	memset(&e, 0, sizeof e);
	memcpy(e.pkey, c.name.data(), c.name.size());
	// A del has no value, and its empty view no address: memcpy must not see it.
	if (!c.value.empty())
		memcpy(e.pval, c.value.data(), c.value.size());
}

// The file may pass its limit on the way (a set before the del that makes
// room): only the image at the end counts.
bool apply_change(int line, const change &c)
{
	static ENTRY e;
	fill(e, c);
	if (c.del) {
		image_size -= lines_of(e.pkey);
		kvfile_del_every(e.pkey);
	} else {
		// The insert counter limits a single command; a batch is limited
		// by what the table holds.  idx stays right: the table is packed
		// only when the key is not in it.
		const int idx = search_entry(e.pkey);
		if (idx < 0 && !kvfile_insert_room())
			pack_ctbl();
		if (idx < 0 && !kvfile_insert_room()) {
			refuse(line, "table full: at most 256 pairs");
			return false;
		}
		// What kvfile_set does, with the slot already found (the batch
		// holds the store), and the pair's line before and after it: the
		// slot found, or the one that the insert filled.
		int slot = idx;
		size_t old_line = 0;
		if (slot >= 0) {
			old_line = line_size(field_len(ctbl[slot].pkey), field_len(ctbl[slot].pval));
			key_update(&e, slot);
		} else if (insert_hashtbl(&e) == 0) {
			slot = inserts_made() - 1;
		}
		if (slot >= 0)
			image_size += line_size(field_len(ctbl[slot].pkey), field_len(ctbl[slot].pval)) - old_line;
	}
	if (image_size <= kv_file_max)
		over_since = 0;
	else if (over_since == 0)
		over_since = line;
	return true;
}

} // namespace

bool batch_read(bool zero_ended)
{
	if (zero_ended) {
		ender = '\0';
		unit = "record";
		ender_name = "zero byte";
	}
	ssize_t n = read_full(STDIN_FILENO, input, sizeof input);
	if (n < 0) {
		perror("batch: standard input");
		return false;
	}
	if (static_cast<size_t>(n) > batch_input_max) {
		fputs("batch input too long: at most 8192 bytes\n", stderr);
		return false;
	}
	input_len = static_cast<size_t>(n);
	return for_each_change(nullptr);
}

bool batch_apply()
{
	over_since = 0;
	image_size = kvfile_image_size();
	bool ok = for_each_change(apply_change);
	if (ok && over_since != 0) {
		refuse(over_since, "settings file full: at most 4096 bytes");
		return false;
	}
	return ok;
}
