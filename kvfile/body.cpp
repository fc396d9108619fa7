// body.cpp - tokens, their judging and the body splitter.
#include "body.h"

#include "crc.h"
#include "output.h"
#include "table.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace {

// Cuts a token "key=value" at its first '=' into a pair and tells whether the
// pair fits the entry's fields.
token token_pair(std::string_view tok, std::string_view &key, std::string_view &val)
{
	size_t eq = tok.find('=');
	key = std::string_view(tok.data(), eq == tok.npos ? tok.size() : eq);
	val = eq == tok.npos ? std::string_view() : std::string_view(tok.data() + eq + 1, tok.size() - eq - 1);
	if (tok.find('\0') != tok.npos)
		return token::zero_byte;  // it would hide what follows it
	if (eq == tok.npos)
		return token::no_eq;
	if (key.size() > kv_key_max)
		return token::key_long;
	if (val.size() > kv_val_max)
		return token::val_long;
	return token::fits;
}

// Texts packed end to end, each with its zero, and where each starts: no
// pointer to relocate when the program starts, and no row padded to the
// longest text.
template <size_t N, size_t K>
struct packed_texts {
	char text[N];
	uint8_t at[K];
	constexpr const char *operator[](size_t i) const { return text + at[i]; }
	static constexpr size_t size() { return K; }
};

template <size_t... N>
constexpr auto pack(const char (&...s)[N])
{
	static_assert((N + ...) <= 256, "each start fits a byte");
	packed_texts<(N + ...), sizeof...(N)> p{};
	size_t at = 0, k = 0;
	auto append = [&](const char *t, size_t n) {
		p.at[k++] = static_cast<uint8_t>(at);
		for (size_t i = 0; i < n; i++)
			p.text[at++] = t[i];
	};
	(append(s, N), ...);
	return p;
}

// What the loader says of a token it refuses (empty for one it takes), and
// what a rebuild says of one it leaves out; indexed by token.
static_assert(kv_key_max == 49 && kv_val_max == 199, "the lines below name the limits");
constexpr auto refused_line = pack("", "token without '=' refused\n", "key too long: at most 49 bytes\n",
				   "value too long: at most 199 bytes\n", "zero byte in body refused\n", "");
constexpr auto left_out_reason = pack("", "no '='", "key too long", "value too long", "zero byte", "cut short");
constexpr size_t token_kinds = static_cast<size_t>(token::cut_short) + 1;
static_assert(refused_line.size() == token_kinds && left_out_reason.size() == token_kinds);
static_assert(std::string_view(refused_line[2]) == "key too long: at most 49 bytes\n" &&
	      std::string_view(left_out_reason[5]) == "cut short");

// Everything a run prints waits in its buffer until the run has given back its
// locks (output.h), so the lines about one body must fit there: per token, the
// loader's refusal, an "index overflow" and the rebuild's line with a name of
// at most the token's own bytes.
template <class Texts>
constexpr size_t longest(const Texts &lines)
{
	size_t most = 0;
	for (size_t i = 0; i < lines.size(); i++)
		most = std::string_view(lines[i]).size() > most ? std::string_view(lines[i]).size() : most;
	return most;
}
constexpr size_t per_token_fixed = longest(refused_line) + sizeof "index overflow, 256\n" +
				   sizeof "rebuild leaves out token 2048: " + sizeof "...\": " + longest(left_out_reason) + 1;
static_assert(kv_file_max / 2 * per_token_fixed + kv_file_max + 8192 <= output_room,
	      "what one body's tokens can print fits the output buffer");

// ---- the splitter -----------------------------------------------------------

// What a byte is to the splitter; the scan of a token stops only at these.
enum : uint8_t { cls_sep = 1, cls_eq = 2, cls_zero = 4 };

constexpr std::array<uint8_t, 256> make_byte_classes()
{
	std::array<uint8_t, 256> t{};
	t[';'] = t['\n'] = cls_sep;
	t['='] = cls_eq;
	t[0] = cls_zero;
	return t;
}

constexpr std::array<uint8_t, 256> byte_classes = make_byte_classes();

template <uint8_t stop>
[[gnu::always_inline]] inline bool stops(const uint8_t *classes, const char *p)
{
	return classes[static_cast<unsigned char>(*p)] & stop;
}

// The CRC-8 as a split carries it: a word as wide as an index, so that a
// table lookup needs no widening of it.
using crc_t = size_t;

// p, where the compiler cannot see that it is a constant.  The split takes
// its tables' addresses once: otherwise the compiler computes them again from
// the program counter at every use, twice per token.
template <class T>
const T *opaque(const T *p)
{
	asm("" : "+r"(p));
	return p;
}

// The CRC-8 that a split carries along over the bytes it passes, or none,
// with the tables it reads.
struct with_crc {
	const uint8_t *classes = opaque(byte_classes.data()), *table = opaque(crc8_table.data());
	[[gnu::always_inline]] void add(crc_t &crc, const char *p) const
	{
		crc = table[crc ^ static_cast<unsigned char>(*p)];
		// Knowing that crc is below 256, GCC would take the next xor a
		// byte wide and widen its result again, an instruction a byte.
		asm("" : "+r"(crc));
	}
};
struct without_crc {
	const uint8_t *classes = opaque(byte_classes.data());
	[[gnu::always_inline]] void add(crc_t &, const char *) const {}
};

// The first byte from p on whose class is in stop; the bytes before it go
// into crc.  The text ends in a separator, so the scan needs no bound: two
// loads and a test per byte, four bytes a round, and three more for the
// CRC-8 where it is carried.  This is what the split of every run spends
// most of its time on.
template <uint8_t stop, class Crc>
[[gnu::always_inline]] inline char *scan(const Crc &c, char *p, crc_t &crc_io)
{
	crc_t crc = crc_io;  // in a register: no store to it can alias the text
	for (;; p += 4) {
		if (stops<stop>(c.classes, p))
			break;
		c.add(crc, p);
		if (stops<stop>(c.classes, p + 1)) {
			p += 1;
			break;
		}
		c.add(crc, p + 1);
		if (stops<stop>(c.classes, p + 2)) {
			p += 2;
			break;
		}
		c.add(crc, p + 2);
		if (stops<stop>(c.classes, p + 3)) {
			p += 3;
			break;
		}
		c.add(crc, p + 3);
	}
	crc_io = crc;
	return p;
}

// Cuts the token that starts at p into bp and judges it; gives its end.
// Every byte of the token goes into crc, once.
template <class Crc>
char *cut_token(const Crc &c, char *p, body_pair &bp, crc_t &crc)
{
	char *eq = scan<cls_sep | cls_eq | cls_zero>(c, p, crc);
	char *end = eq;
	if (*eq == '=') {
		c.add(crc, eq);
		end = scan<cls_sep | cls_zero>(c, eq + 1, crc);
	}
	if (*end == '\0') {
		// A zero byte within the token: rare enough for the general cut.
		char *const zero = end;
		crc_t unused = 0;
		end = scan<cls_sep>(without_crc{}, end, unused);
		for (const char *q = zero; q < end; q++)
			c.add(crc, q);
		std::string_view key, val;
		bp.kind = token_pair(std::string_view(p, static_cast<size_t>(end - p)), key, val);
		eq = p + key.size();
	} else {
		bp.kind = *eq != '='			   ? token::no_eq
			  : eq - p > ptrdiff_t{kv_key_max}	   ? token::key_long
			  : end - eq - 1 > ptrdiff_t{kv_val_max} ? token::val_long
							   : token::fits;
	}
	bp.key = p;
	bp.klen = static_cast<uint16_t>(eq - p);
	bp.val = eq < end ? eq + 1 : end;
	bp.vlen = static_cast<uint16_t>(end - bp.val);
	return end;
}

// Passes the separators from p on, into crc, and gives the first byte after
// them (end when the text ends there).  What a commit writes after every
// pair, ";;" and a line feed, goes in one step, and a pair nearly always
// follows it; other separators go one by one.
template <class Crc>
[[gnu::always_inline]] inline char *pass_separators(const Crc &c, char *p, const char *end, crc_t &crc)
{
	for (;;) {
		if (end - p >= 3 && p[0] == ';' && p[1] == ';' && p[2] == '\n') {
			c.add(crc, p);
			c.add(crc, p + 1);
			c.add(crc, p + 2);
			p += 3;
			if (!stops<cls_sep>(c.classes, p))
				return p;
		} else if (p < end && stops<cls_sep>(c.classes, p)) {
			c.add(crc, p++);
		} else {
			return p;
		}
	}
}

template <class Crc>
int split(char *text, size_t n, SplitBody &split, crc_t &crc_io)
{
	// In locals: the stores into the pairs could alias them otherwise.
	int refused = 0;
	crc_t crc = crc_io;
	const Crc c;
	body_pair *bp = split.pairs;
	char *end = text + n;
	*end = '\n';
	// A token ends at a separator, or at the line feed past the text's end.
	for (char *p = pass_separators(c, text, end, crc); p != end; p = pass_separators(c, p, end, crc)) {
		p = cut_token(c, p, *bp, crc);
		refused += bp->kind != token::fits;
		bp++;
	}
	split.count = static_cast<int>(bp - split.pairs);
	crc_io = crc;
	return refused;
}

// ---- what the rebuild names ---------------------------------------------------

// Names a token that a rebuild leaves out: by its key, never its value (a
// value may be a passphrase), shown printable and cut to the key field's width.
void report_left_out(int ordinal, const body_pair &bp, const char *reason)
{
	if (bp.kind == token::no_eq || bp.klen == 0) {
		fprintf(stderr, "rebuild leaves out token %d: %s\n", ordinal, reason);
		return;
	}
	char name[kv_key_max + 4];
	size_t n = bp.klen < kv_key_max ? bp.klen : kv_key_max;
	for (size_t i = 0; i < n; i++) {
		auto c = static_cast<unsigned char>(bp.key[i]);
		name[i] = c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
	}
	memcpy(name + n, "...", bp.klen > n ? 4 : 1);
	if (bp.klen <= n)
		name[n] = '\0';
	fprintf(stderr, "rebuild leaves out \"%s\": %s\n", name, reason);
}

// The slot that holds the pair's key, or -1.
int slot_of(const body_pair &bp)
{
	char key[kv_key_max + 1];
	memcpy(key, bp.key, bp.klen);
	key[bp.klen] = '\0';
	return search_entry(key);
}

} // namespace

int split_body(char *text, size_t n, SplitBody &split)
{
	crc_t unused = 0;
	return ::split<without_crc>(text, n, split, unused);
}

int split_body_checked(char *text, size_t n, SplitBody &split, uint8_t &crc)
{
	crc_t c = crc;
	const int refused = ::split<with_crc>(text, n, split, c);
	crc = static_cast<uint8_t>(c);
	return refused;
}

// Each text of the table ends in its zero, but GCC's -O2 range analysis
// takes an index into it for one that may run past them all.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
void report_refused(token t)
{
	if (const char *line = refused_line[static_cast<size_t>(t)]; line[0])
		fputs(line, stderr);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

int insert_body_pairs(const SplitBody &split, bool name_left_out)
{
	int result = 0, empty_keys = 0;
	size_t image = name_left_out ? kvfile_image_size() : 0, lines = 0;
	for (int i = 0; i < split.count; i++) {
		const body_pair &bp = split.pairs[i];
		if (bp.kind != token::fits) {
			if (name_left_out)
				report_left_out(i + 1, bp, left_out_reason[static_cast<size_t>(bp.kind)]);
			continue;
		}
		// No file can hold a pair without a key: it takes no slot, so that
		// such tokens cannot crowd out the pairs after them.
		if (bp.klen == 0) {
			if (name_left_out)
				report_left_out(i + 1, bp, "empty key");
			else
				empty_keys++;
			continue;
		}
		if (!name_left_out) {
			if (insert_pair({bp.key, bp.klen}, {bp.val, bp.vlen}) != 0)
				result = -1;
			lines += line_size(bp.klen, bp.vlen);
			continue;
		}
		// A key in the table already came earlier in this body, whose first
		// value is the one get gives and the one a file keeps; or a load that
		// filled the table left the pair there, and the rebuild that follows
		// finds it in place.
		if (const int slot = slot_of(bp); slot >= 0) {
			if (kvfile_insert_room() || std::string_view(ctbl[slot].pval) != std::string_view(bp.val, bp.vlen))
				report_left_out(i + 1, bp, "key again");
			continue;
		}
		const size_t line = line_size(bp.klen, bp.vlen);
		if (image + line > kv_file_max) {
			report_left_out(i + 1, bp, "file full");
			continue;
		}
		if (insert_pair({bp.key, bp.klen}, {bp.val, bp.vlen}) != 0) {
			result = -1;
			report_left_out(i + 1, bp, "table full");
			continue;
		}
		image += line;
	}
	note_loaded(lines, empty_keys);
	return result;
}

// ---- one token from outside a body ----------------------------------------------

int set_ctbl(char *tmpstr)
{
	std::string_view tok(tmpstr);
	std::string_view key, val;
	token t = token_pair(tok, key, val);
	int result;
	if (t != token::fits) {
		report_refused(t);
		result = -1;
	} else {
		result = insert_pair(key, val);
	}
	if (size_t eq = tok.find('='); eq != tok.npos)
		tmpstr[eq] = '\0';  // the caller's token is cut at its first '=', as always
	return result;
}
