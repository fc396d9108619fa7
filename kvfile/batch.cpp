// batch.cpp - reading, checking and applying a batch of changes.
#include "batch.h"

#include "checks.h"
#include "fd.h"
#include "nv.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include <unistd.h>

namespace {

char input[batch_input_max + 1];
size_t input_len;

struct change {
	bool del;
	std::string_view name, value;
};

static_assert(batch_input_max == 8192, "the message below names the limit");

// The text from pos on; pos is at most text.size().
std::string_view after(std::string_view text, size_t pos)
{
	return {text.data() + pos, text.size() - pos};
}

void refuse(int line, const char *why)
{
	fprintf(stderr, "line %d: %s\n", line, why);
}

// Parses one line (without its line feed).  false for a line that holds no
// change; why is set when it holds a wrong one.
bool parse(std::string_view text, change &c, const char *&why)
{
	why = nullptr;
	if (!text.empty() && text.back() == '\r')
		text.remove_suffix(1);
	// No line may hold a zero byte, a comment neither; and a CR anywhere but
	// before the line feed would join what its writer meant as two lines.
	if (text.find('\0') != text.npos) {
		why = "zero byte refused";
		return false;
	}
	if (text.find('\r') != text.npos) {
		why = "CR refused: lines end in a line feed";
		return false;
	}
	if (text.empty() || text[0] == '#')
		return false;
	if (text.starts_with("set ")) {
		std::string_view rest = after(text, 4);
		size_t eq = rest.find('=');
		if (eq == rest.npos) {
			why = "set needs NAME=VALUE";
			return false;
		}
		c = {false, {rest.data(), eq}, after(rest, eq + 1)};
		why = pair_problem(c.name, c.value);
	} else if (text.starts_with("del ")) {
		c = {true, after(text, 4), {}};
		why = name_length_problem(c.name);
		if (!why)
			why = name_characters_problem(c.name);
	} else {
		why = "expected 'set NAME=VALUE' or 'del NAME'";
	}
	return why == nullptr;
}

// Calls fn(line number, change) for every line that holds a change; false
// when a line does not (each is reported).
template <class F>
bool for_each_change(F fn)
{
	bool ok = true;
	std::string_view rest(input, input_len);
	for (int line = 1; !rest.empty(); line++) {
		size_t end = rest.find('\n');
		if (end == rest.npos)
			end = rest.size();
		std::string_view text(rest.data(), end);
		rest = end == rest.size() ? std::string_view() : after(rest, end + 1);
		change c;
		const char *why;
		if (parse(text, c, why))
			ok = fn(line, c) && ok;
		else if (why) {
			refuse(line, why);
			ok = false;
		}
	}
	return ok;
}

void fill(ENTRY &e, const change &c)
{
	memset(&e, 0, sizeof e);
	memcpy(e.pkey, c.name.data(), c.name.size());
	// A del has no value, and its empty view no address: memcpy must not see it.
	if (!c.value.empty())
		memcpy(e.pval, c.value.data(), c.value.size());
}

} // namespace

bool batch_read()
{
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
	return for_each_change([](int, const change &) { return true; });
}

bool batch_apply()
{
	// The file may pass its limit on the way (a set before the del that makes
	// room): only the image at the end counts.  The line named is the one
	// from which on the image stayed too large.
	int over_since = 0;
	bool ok = for_each_change([&over_since](int line, const change &c) {
		static ENTRY e;
		fill(e, c);
		if (c.del) {
			kvfile_del_every(e.pkey);
		} else {
			// The insert counter limits a single command; a batch is limited
			// by what the table holds.
			if (search_entry(e.pkey) < 0 && !kvfile_insert_room())
				pack_ctbl();
			if (search_entry(e.pkey) < 0 && !kvfile_insert_room()) {
				refuse(line, "table full: at most 256 pairs");
				return false;
			}
			kvfile_set(&e);
		}
		if (kvfile_image_size() <= kv_file_max)
			over_since = 0;
		else if (over_since == 0)
			over_since = line;
		return true;
	});
	if (ok && over_since != 0) {
		refuse(over_since, "settings file full: at most 4096 bytes");
		return false;
	}
	return ok;
}
