// nv.cpp - the entry table, the store lock and the settings files.
#include "nv.h"

#include "crc.h"
#include "fd.h"
#include "replace.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static_assert(sizeof(NVHDR) == 16, "settings file header is 16 bytes");
static_assert(offsetof(NVHDR, magicnum) == 0 && offsetof(NVHDR, crcnum) == 4 &&
	      offsetof(NVHDR, len) == 8 && offsetof(NVHDR, hdrtail) == 12 &&
	      offsetof(NVHDR, alldata) == 16);
static_assert(sizeof(ENTRY::pkey) == 50 && sizeof(ENTRY::pval) == 200);
static_assert(sizeof(off_t) == 8);

ENTRY ctbl[kv_slots];

namespace {

void put_le32(uint8_t *p, uint32_t v)
{
	p[0] = static_cast<uint8_t>(v);
	p[1] = static_cast<uint8_t>(v >> 8);
	p[2] = static_cast<uint8_t>(v >> 16);
	p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t get_le32(const uint8_t *p)
{
	return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

} // namespace

// ---- table ------------------------------------------------------------------

namespace {
bool key_equal(const char *a, const char *b)
{
	return strcmp(a, b) == 0;
}
} // namespace

int search_entry(const char *pkey)
{
	for (int i = 0; i < kv_slots; i++) {
		if (ctbl[i].pkey[0] == pkey[0] && key_equal(ctbl[i].pkey, pkey))
			return i;
	}
	return -1;
}

// The slot the next insert fills.  Only a successful insert moves it, so a
// deleted slot is never filled again.
namespace inserts {
int index;
} // namespace inserts

namespace {

// The insert that 256 inserts leave no room for.  Out of line, so that the
// test that every pair of a load passes is two instructions, not a call.
int refuse_insert()
{
	fprintf(stderr, "index overflow, %d\n", inserts::index);
	return -1;
}

// Inserts a pair that is known to fit its fields.  The slot's fields are zero
// beyond what is copied: slots start zeroed, and an insert never reuses one.
int insert_pair(std::string_view key, std::string_view val)
{
	if (inserts::index > kv_max_inserts - 1)
		return refuse_insert();
	ENTRY &e = ctbl[inserts::index++];
	memcpy(e.pkey, key.data(), key.size());
	e.pkey[key.size()] = '\0';
	memcpy(e.pval, val.data(), val.size());
	e.pval[val.size()] = '\0';
	return 0;
}

} // namespace

int insert_hashtbl(PENTRY pentry)
{
	if (inserts::index > kv_max_inserts - 1)
		return refuse_insert();
	ENTRY &e = ctbl[inserts::index++];
	memcpy(e.pkey, pentry->pkey, sizeof e.pkey);
	memcpy(e.pval, pentry->pval, sizeof e.pval);
	return 0;
}

int key_update(PENTRY pentry, int idx)
{
	memcpy(ctbl[idx].pval, pentry->pval, sizeof ctbl[idx].pval);
	return 0;
}

int kvfile_add_entry(PENTRY pentry)
{
	StoreHold hold;
	if (!hold)
		return -1;
	int idx = search_entry(pentry->pkey);
	if (idx >= 0)
		key_update(pentry, idx);
	else
		insert_hashtbl(pentry);
	return 0;
}

int kvfile_set(PENTRY pentry)
{
	return kvfile_add_entry(pentry);
}

int kvfile_del_entry(const char *pkey)
{
	int idx = search_entry(pkey);
	if (idx < 0) {
		fputs("no key found!!", stdout);
		return 0;
	}
	ctbl[idx].pkey[0] = '\0';
	ctbl[idx].pval[0] = '\0';
	return 0;
}

int kvfile_get(const char *pkey)
{
	StoreHold hold;
	if (!hold)
		return -1;
	int idx = search_entry(pkey);
	if (idx >= 0)
		puts(ctbl[idx].pval);
	return idx;
}

namespace {

// The length of a field's text.  A field whose last byte is zero holds its
// terminator, so strlen, several times faster than strnlen on the device,
// stays inside it.
template <size_t N>
size_t field_len(const char (&field)[N])
{
	return field[N - 1] == '\0' ? strlen(field) : strnlen(field, N);
}

// A pair to list, wherever it stands: in a slot, or where the loader read it.
struct listed_pair {
	const char *key, *val;
	size_t klen, vlen;
	uint64_t prefix;  // the key's first 8 bytes, big-endian, zero-padded
};

listed_pair make_listed(const char *key, size_t klen, const char *val, size_t vlen)
{
	size_t n = klen < 8 ? klen : 8;
	uint64_t prefix = 0;
	for (size_t i = 0; i < n; i++)
		prefix = prefix << 8 | static_cast<unsigned char>(key[i]);
	prefix <<= 8 * (8 - n);  // the zero padding; a listed key is never empty
	return {key, val, klen, vlen, prefix};
}

// Scratch for the listing: pointers to the pairs, sorted stably by key
// (byte-wise, unsigned), which orders them exactly as exchanging adjacent records
// whose keys are out of order would.
listed_pair listed[kv_slots];
const listed_pair *show_tbl[kv_slots];
const listed_pair *merge_tmp[kv_slots];
char listing[kv_slots * (kv_key_max + kv_val_max + 4)];

bool key_after(const listed_pair *a, const listed_pair *b)
{
	// Keys hold no zero byte, so the padded prefixes order as the keys do
	// wherever they differ, and most keys differ within 8 bytes.
	if (a->prefix != b->prefix)
		return a->prefix > b->prefix;
	size_t n = a->klen < b->klen ? a->klen : b->klen;
	for (size_t i = 8; i < n; i++) {
		auto x = static_cast<unsigned char>(a->key[i]), y = static_cast<unsigned char>(b->key[i]);
		if (x != y)
			return x > y;
	}
	return a->klen > b->klen;
}

void sort_by_key(const listed_pair **v, int n)
{
	for (int width = 1; width < n; width *= 2) {
		for (int lo = 0; lo < n - width; lo += 2 * width) {
			int mid = lo + width, hi = mid + width < n ? mid + width : n;
			int i = lo, j = mid, k = lo;
			while (i < mid && j < hi)
				merge_tmp[k++] = key_after(v[i], v[j]) ? v[j++] : v[i++];
			while (i < mid)
				merge_tmp[k++] = v[i++];
			while (j < hi)
				merge_tmp[k++] = v[j++];
			memcpy(v + lo, merge_tmp + lo, static_cast<size_t>(hi - lo) * sizeof *v);
		}
	}
}

// Sorts the first n pairs of listed and writes them as "%s=%s;;\n" lines, in
// one write: per-field stdio calls cost more than the sort.
void list_sorted(int n)
{
	for (int i = 0; i < n; i++)
		show_tbl[i] = &listed[i];
	sort_by_key(show_tbl, n);
	char *end = listing;
	for (int i = 0; i < n; i++) {
		const listed_pair &lp = *show_tbl[i];
		if (lp.key[lp.klen] == '=' && lp.val == lp.key + lp.klen + 1) {
			// Where the loader read it, "key=value" is already one run of bytes.
			memcpy(end, lp.key, lp.klen + 1 + lp.vlen);
		} else {
			memcpy(end, lp.key, lp.klen);
			end[lp.klen] = '=';
			memcpy(end + lp.klen + 1, lp.val, lp.vlen);
		}
		end += lp.klen + 1 + lp.vlen;
		memcpy(end, ";;\n", 3);
		end += 3;
	}
	fwrite(listing, 1, static_cast<size_t>(end - listing), stdout);
}

} // namespace

int kvfile_all()
{
	StoreHold hold;
	if (!hold)
		return -1;
	int n = 0;
	for (const ENTRY &e : ctbl) {
		if (e.pkey[0])
			listed[n++] = make_listed(e.pkey, field_len(e.pkey), e.pval, field_len(e.pval));
	}
	list_sorted(n);
	return 0;
}

char *kvfile_get_val(const char *pkey)
{
	int idx;
	{
		StoreHold hold;
		if (!hold)
			return nullptr;
		idx = search_entry(pkey);
	}
	return idx >= 0 ? ctbl[idx].pval : nullptr;
}

int kvfile_Set_val(const char *pkey, const char *vale)
{
	int idx;
	{
		StoreHold hold;
		if (!hold)
			return -1;
		idx = search_entry(pkey);
	}
	if (idx < 0 || strlen(vale) > kv_val_max)
		return -1;
	memcpy(ctbl[idx].pval, vale, strlen(vale) + 1);
	return 1;
}

// ---- tokens -----------------------------------------------------------------

namespace {

// What a token of a body is, as the loader and the rebuild judge it.
enum class token : uint8_t { fits, no_eq, key_long, val_long, zero_byte, cut_short };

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

// What the loader says of a token it refuses, and what a rebuild says of one it
// leaves out; indexed by token.
static_assert(kv_key_max == 49 && kv_val_max == 199, "the lines below name the limits");
constexpr const char *refused_line[] = {nullptr, "token without '=' refused\n", "key too long: at most 49 bytes\n",
					"value too long: at most 199 bytes\n", "zero byte in body refused\n", nullptr};
constexpr const char *left_out_reason[] = {"", "no '='", "key too long", "value too long", "zero byte", "cut short"};
static_assert(sizeof refused_line / sizeof *refused_line == static_cast<size_t>(token::cut_short) + 1 &&
	      sizeof left_out_reason / sizeof *left_out_reason == static_cast<size_t>(token::cut_short) + 1);

void report_refused(token t)
{
	if (const char *line = refused_line[static_cast<size_t>(t)])
		fputs(line, stderr);
}

int insert_token(std::string_view tok)
{
	std::string_view key, val;
	token t = token_pair(tok, key, val);
	if (t != token::fits) {
		report_refused(t);
		return -1;
	}
	return insert_pair(key, val);
}

} // namespace

int set_ctbl(char *tmpstr)
{
	std::string_view tok(tmpstr);
	int result = insert_token(tok);
	if (size_t eq = tok.find('='); eq != tok.npos)
		tmpstr[eq] = '\0';  // the caller's token is cut at its first '=', as always
	return result;
}

int printctbl(int idx)
{
	printf("%s:: ctbl[%d]: key:%s, val:%s \n", "printctbl", idx, ctbl[idx].pkey, ctbl[idx].pval);
	return 0;
}

int clean_ctbl()
{
	memset(ctbl, 0, sizeof ctbl);
	return 0;
}

bool kvfile_insert_room()
{
	return inserts::index < kv_max_inserts;
}

void pack_ctbl()
{
	int to = 0;
	for (int from = 0; from < kv_slots; from++) {
		if (!ctbl[from].pkey[0])
			continue;
		if (from != to)
			memcpy(&ctbl[to], &ctbl[from], sizeof ctbl[to]);
		to++;
	}
	memset(&ctbl[to], 0, sizeof ctbl[0] * static_cast<size_t>(kv_slots - to));
	inserts::index = to;
}

// ---- settings files ---------------------------------------------------------

namespace {

constexpr size_t hdr_size = sizeof(NVHDR);

// One buffer serves every file operation of a run; none of them overlaps another.
alignas(NVHDR) uint8_t file_buf[kv_file_max];
// Where a load stops reading: a full first read, then up to 4095 body bytes.
constexpr size_t load_reach = hdr_size + sizeof file_buf - 1;

// The tokens of a body, as the splitter found them.  A body of at most 4095
// bytes holds at most 2048 tokens.  Plain data, so that the table needs no
// initialisation at start-up.
struct body_pair {
	char *key, *val;
	uint16_t klen, vlen;
	token kind;
};
body_pair body_pairs[kv_file_max / 2];
int body_pair_count;
// Whether the pairs of the last load stand in body_pairs in place of ctbl
// (load_kvfile_readonly): then they are slots 0, 1, ... of a table whose
// other slots are all empty.
bool pairs_in_place;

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
bool stops(const char *p)
{
	return byte_classes[static_cast<unsigned char>(*p)] & stop;
}

// The first byte from p on whose class is in stop.  The text ends in a
// separator, so the scan needs no bound: two loads and a test per byte,
// four bytes a round.  This is what the split of every run spends most of
// its time on.
template <uint8_t stop>
char *scan(char *p)
{
	for (;; p += 4) {
		if (stops<stop>(p))
			return p;
		if (stops<stop>(p + 1))
			return p + 1;
		if (stops<stop>(p + 2))
			return p + 2;
		if (stops<stop>(p + 3))
			return p + 3;
	}
}

// Cuts the token that starts at p into its pair and judges it; gives its end.
char *add_body_pair(char *p)
{
	body_pair &bp = body_pairs[body_pair_count++];
	char *eq = scan<cls_sep | cls_eq | cls_zero>(p);
	char *end = *eq == '=' ? scan<cls_sep | cls_zero>(eq + 1) : eq;
	if (*end == '\0') {
		// A zero byte within the token: rare enough for the general cut.
		end = scan<cls_sep>(end);
		std::string_view key, val;
		bp.kind = token_pair(std::string_view(p, static_cast<size_t>(end - p)), key, val);
		eq = p + key.size();
	} else {
		bp.kind = *eq != '='			   ? token::no_eq
			  : eq - p > ptrdiff_t{kv_key_max}	   ? token::key_long
			  : end - eq - 1 > ptrdiff_t{kv_val_max} ? token::val_long
							   : token::fits;
	}
	// Without an '=' the key is the whole token and the value is empty.
	bp.key = p;
	bp.klen = static_cast<uint16_t>(eq - p);
	bp.val = eq < end ? eq + 1 : end;
	bp.vlen = static_cast<uint16_t>(end - bp.val);
	return end;
}

// Splits n bytes of text into tokens: runs of ';' and line feeds separate
// once, and no empty token is produced.  Each token is cut into its pair and
// judged.  Gives the number of tokens that do not fit.  text[n] must be
// writable: it becomes a line feed, which ends every scan.
int split_body(char *text, size_t n)
{
	int refused = 0;
	body_pair_count = 0;
	pairs_in_place = false;
	char *end = text + n;
	*end = '\n';
	for (char *p = text;;) {
		while (p < end && byte_classes[static_cast<unsigned char>(*p)] == cls_sep)
			p++;
		if (p == end)
			return refused;
		p = add_body_pair(p);
		refused += body_pairs[body_pair_count - 1].kind != token::fits;
	}
}

// Names a token that a rebuild leaves out: by its key, never its value (a
// value may be a passphrase), shown printable and cut to the key field's width.
void report_left_out(int ordinal, const body_pair &bp, const char *why)
{
	if (bp.kind == token::no_eq) {
		fprintf(stderr, "rebuild leaves out token %d: %s\n", ordinal, why);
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
	fprintf(stderr, "rebuild leaves out \"%s\": %s\n", name, why);
}


bool holds_pair(const body_pair &bp)
{
	char key[kv_key_max + 1];
	memcpy(key, bp.key, bp.klen);
	key[bp.klen] = '\0';
	int idx = search_entry(key);
	return idx >= 0 && std::string_view(ctbl[idx].pval) == std::string_view(bp.val, bp.vlen);
}

// The bytes a pair takes in a written body: "key=value;;\n".
constexpr size_t line_size(size_t klen, size_t vlen)
{
	return klen + 1 + vlen + 3;
}

// Inserts the split pairs that fit, in body order.  -1 when the table filled up.
// With name_left_out (the rebuild), every token that does not go in is named,
// and so is every pair that would make the file longer than a load reads.
int insert_body_pairs(bool name_left_out)
{
	int result = 0;
	size_t image = name_left_out ? kvfile_image_size() : 0;
	for (int i = 0; i < body_pair_count; i++) {
		const body_pair &bp = body_pairs[i];
		if (bp.kind != token::fits) {
			if (name_left_out)
				report_left_out(i + 1, bp, left_out_reason[static_cast<size_t>(bp.kind)]);
			continue;
		}
		// A load that filled the table left its pairs there; the rebuild that
		// follows it finds them in place and leaves out only what is not.
		if (name_left_out && inserts::index >= kv_max_inserts && holds_pair(bp))
			continue;
		if (name_left_out && bp.klen > 0 && image + line_size(bp.klen, bp.vlen) > kv_file_max) {
			report_left_out(i + 1, bp, "file full");
			continue;
		}
		if (name_left_out && bp.klen > 0)
			image += line_size(bp.klen, bp.vlen);
		if (insert_pair({bp.key, bp.klen}, {bp.val, bp.vlen}) != 0) {
			result = -1;
			if (name_left_out)
				report_left_out(i + 1, bp, "table full");
		}
	}
	return result;
}

int check_crc(PNVHDR pheader)
{
	const uint8_t *body = reinterpret_cast<const uint8_t *>(pheader) + hdr_size;
	return (pheader->crcnum & 0xFF) == crc8(body, pheader->len, 0xFF) ? 0 : -1;
}

// Tests the header and checksum of the file's first bytes, then splits its body.
// With in_place, pairs that would all go into an empty table stay where the
// split left them.
int load_locked(int fd, bool in_place)
{
	ssize_t n = read_full(fd, file_buf, sizeof file_buf);
	if (n <= 0) {
		// An empty file is no failed call: its text is that of errno 0.
		fprintf(stderr, "error occurred: read:%s \n", strerror(n == 0 ? 0 : errno));
		return -1;
	}
	auto *hdr = reinterpret_cast<PNVHDR>(file_buf);
	if (static_cast<size_t>(n) < hdr_size || get_le32(file_buf) != kv_magic) {
		fputs("Invalid magic number!\n", stderr);
		return -1;
	}
	// A length beyond what was read is a file cut short (or one too big to load):
	// the checksum may run over bytes that were read only.
	uint32_t len = get_le32(file_buf + 8);
	if (len > static_cast<size_t>(n) - hdr_size || check_crc(hdr) != 0) {
		fputs("CRC error\n", stderr);
		return kv_crc_mismatch;
	}
	// Everything after the header is split, up to 4095 bytes, not only len bytes.
	// The first read holds it all unless it filled the buffer.
	char *body = reinterpret_cast<char *>(file_buf + hdr_size);
	size_t got = static_cast<size_t>(n) - hdr_size;
	if (static_cast<size_t>(n) == sizeof file_buf) {
		body = reinterpret_cast<char *>(file_buf);
		ssize_t r = pread(fd, file_buf, sizeof file_buf - 1, hdr_size);
		if (r < 0) {
			fprintf(stderr, "error occurred: read:%s \n", strerror(errno));
			return -1;
		}
		got = static_cast<size_t>(r);
	}
	// Fewer bytes than were checksummed: the file changed under the lock.
	if (got < len) {
		fputs("CRC error\n", stderr);
		return kv_crc_mismatch;
	}
	// Within len bytes a zero byte is part of the body and makes its token
	// refused; beyond them, as ever, the first zero byte ends the text.
	if (got > len)
		got = len + strnlen(body + len, got - len);
	// A body with a token that does not fit is not loaded at all: a command that
	// then rebuilds the file must not find half of its pairs already in the table.
	if (split_body(body, got) != 0) {
		for (int i = 0; i < body_pair_count; i++)
			report_refused(body_pairs[i].kind);
		return -1;
	}
	// A sound file without pairs (the last one deleted) is an empty table.
	if (in_place && inserts::index == 0 && body_pair_count <= kv_max_inserts) {
		pairs_in_place = true;
		return 0;
	}
	return insert_body_pairs(false);
}

// Lays the table out as a settings file image in file_buf: one "%s=%s;;\n" line per
// non-empty slot, in slot order, behind a header that carries their length and
// checksum.  Gives the image's size, or 0 when it would not fit in kv_file_max bytes
// (the loader could not read it back).
size_t build_image()
{
	pairs_in_place = false;  // the image takes the buffer that they stand in
	uint8_t *body = file_buf + hdr_size;
	const size_t room = sizeof file_buf - hdr_size;
	size_t len = 0;
	for (const ENTRY &e : ctbl) {
		if (!e.pkey[0]) {
			// A token "=value" took a slot whose empty key no file can hold.
			if (e.pval[0])
				fputs("commit leaves out a pair with an empty key\n", stderr);
			continue;
		}
		size_t klen = field_len(e.pkey), vlen = field_len(e.pval);
		size_t line = line_size(klen, vlen);
		if (line > room - len)
			return 0;
		uint8_t *p = body + len;
		memcpy(p, e.pkey, klen);
		p[klen] = '=';
		memcpy(p + klen + 1, e.pval, vlen);
		memcpy(p + klen + 1 + vlen, ";;\n", 3);
		len += line;
	}
	put_le32(file_buf, kv_magic);
	put_le32(file_buf + 4, crc8(body, static_cast<uint32_t>(len), 0xFF));
	put_le32(file_buf + 8, static_cast<uint32_t>(len));
	put_le32(file_buf + 12, kv_hdrtail);
	return hdr_size + len;
}

} // namespace

size_t kvfile_image_size()
{
	size_t size = hdr_size;
	for (const ENTRY &e : ctbl) {
		if (e.pkey[0])
			size += line_size(field_len(e.pkey), field_len(e.pval));
	}
	return size;
}

namespace {

int load(const char *kvfile_path, bool in_place)
{
	// Without blocking: a FIFO in place of the file must not hang the run.
	Fd file(open_settings(kvfile_path, O_RDONLY));
	if (!file) {
		perror("error occurred: load_kvfile");
		return -1;
	}
	if (!semaphore_init()) {
		fputs("semaphore_init fail!!!\n", stderr);
		return -1;
	}
	StoreHold hold;
	if (!hold)
		return -1;
	return load_locked(file.get(), in_place);
}

// Whether the pair's key is the text key.
bool key_is(const body_pair &bp, const char *key)
{
	for (size_t i = 0; i < bp.klen; i++) {
		if (key[i] != bp.key[i])
			return false;
	}
	return key[bp.klen] == '\0';
}

// search_entry over the pairs in place: past them every slot is empty, and
// the empty key is found in the first of those.
int search_pairs(const char *pkey)
{
	for (int i = 0; i < body_pair_count; i++) {
		if (key_is(body_pairs[i], pkey))
			return i;
	}
	return pkey[0] ? -1 : body_pair_count;
}

} // namespace

int load_kvfile(const char *kvfile_path)
{
	return load(kvfile_path, false);
}

int load_kvfile_readonly(const char *kvfile_path)
{
	return load(kvfile_path, true);
}

int kvfile_get_loaded(const char *pkey)
{
	if (!pairs_in_place)
		return kvfile_get(pkey);
	StoreHold hold;
	if (!hold)
		return -1;
	int idx = search_pairs(pkey);
	if (idx >= body_pair_count) {
		puts("");
	} else if (idx >= 0) {
		// The value ends at a separator that nothing reads again.
		body_pair &bp = body_pairs[idx];
		bp.val[bp.vlen] = '\0';
		puts(bp.val);
	}
	return idx;
}

int kvfile_all_loaded()
{
	if (!pairs_in_place)
		return kvfile_all();
	StoreHold hold;
	if (!hold)
		return -1;
	int n = 0;
	for (int i = 0; i < body_pair_count; i++) {
		const body_pair &bp = body_pairs[i];
		if (bp.klen)
			listed[n++] = make_listed(bp.key, bp.klen, bp.val, bp.vlen);
	}
	list_sorted(n);
	return 0;
}

int kvfile_commit(const char *kvfile_path)
{
	StoreHold hold;
	if (!hold)
		return -1;
	Fd file(open_settings(kvfile_path, O_RDWR));
	if (!file) {
		perror("error occurred: kvfile_commit");
		return 1;
	}
	size_t size = build_image();
	if (size == 0) {
		fprintf(stderr, "settings file full: at most %zu bytes\n", kv_file_max);
		return 1;
	}
	if (!replace_file(kvfile_path, file.get(), reinterpret_cast<char *>(file_buf), size, sizeof file_buf, load_reach))
		return 1;
	// Said only once the new image is the file: callers take it for "saved".
	fputs("CRC update\n", stderr);
	store_sync_after_release();
	return 0;
}

namespace {

struct factory_copy {
	const char *path, *remove, *copy, *told;
};
constexpr factory_copy factory_copies[] = {
	{"/customer/wifi/cgi_config.bin", "rm -f /config/cgi_config.bin",
	 "cp -f /customer/wifi/webserver/www/cgi-bin/cgi_config.bin /config/",
	 "Rewrite /config/cgi_config.bin !!!!!!!!!!!!!!"},
	{"/customer/wifi/net_config.bin", "rm -f /config/net_config.bin",
	 "cp -f /customer/wifi/webserver/www/cgi-bin/net_config.bin /config/",
	 "Rewrite /config/net_config.bin !!!!!!!!!!!!!!"},
};

void run_shell(const char *command)
{
	fflush(stdout);  // keep our lines in order with the shell's
	(void)!system(command);
}

void restore_factory_copy(const char *kvfile_path)
{
	for (const factory_copy &f : factory_copies) {
		if (strcmp(kvfile_path, f.path) == 0) {
			run_shell(f.remove);
			run_shell(f.copy);
			puts(f.told);
			return;
		}
	}
}

bool is_separator(char c)
{
	return c == ';' || c == '\n';
}

// The body of the file from byte 16 up to the read limit, whatever its header
// says; every token that does not go into the table is named.  When the header
// is a settings header whose len reaches past what was read, the file was cut
// short, and a last token that runs to the end of what was read was cut too.
int read_body_locked(int fd)
{
	ssize_t h = pread(fd, file_buf, hdr_size, 0);
	bool header = h == static_cast<ssize_t>(hdr_size) && get_le32(file_buf) == kv_magic;
	uint32_t len = header ? get_le32(file_buf + 8) : 0;
	const uint32_t crc = get_le32(file_buf + 4) & 0xFF;
	if (lseek(fd, static_cast<off_t>(hdr_size), SEEK_SET) < 0)
		return -1;
	ssize_t n = read_full(fd, file_buf, sizeof file_buf - 1);
	if (n < 0)
		return -1;
	// A header whose length and checksum match the bytes it covers says where
	// the body ends: what follows is left over from an older file (a rewrite
	// in place cut short before its truncation), not part of this one.
	if (header && len <= static_cast<size_t>(n) && crc8(file_buf, len, 0xFF) == crc)
		n = static_cast<ssize_t>(len);
	char *body = reinterpret_cast<char *>(file_buf);
	split_body(body, static_cast<size_t>(n));
	if (body_pair_count == 0)
		return -1;
	if (len > static_cast<size_t>(n) && !is_separator(body[n - 1]))
		body_pairs[body_pair_count - 1].kind = token::cut_short;
	insert_body_pairs(true);
	return 0;
}

} // namespace

int kvfile_update(const char *kvfile_path)
{
	StoreHold hold;
	if (!hold)
		return -1;
	Fd file(open_settings(kvfile_path, O_RDONLY));
	off_t size = file ? lseek(file.get(), 0, SEEK_END) : -1;
	if (!file || size <= 9) {
		struct stat old;
		const bool replaced = file && fstat(file.get(), &old) == 0 && S_ISREG(old.st_mode);
		file.reset();
		restore_factory_copy(kvfile_path);
		file.reset(open_settings(kvfile_path, O_RDONLY));
		// The copy is the factory's; the file it replaces keeps its owner and
		// its mode (a passphrase that only its owner could read stays so).
		if (file && replaced) {
			(void)!fchown(file.get(), old.st_uid, old.st_gid);
			fchmod(file.get(), old.st_mode & 07777);
		}
	}
	if (!file || read_body_locked(file.get()) != 0)
		return -1;
	file.reset();
	kvfile_commit(kvfile_path);
	return 0;
}

bool kvfile_exists(const char *kvfile_path)
{
	Fd file(open_settings(kvfile_path, O_RDONLY));
	struct stat st;
	return file && fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode);
}

void kvfile_discard_stale(const char *kvfile_path)
{
	discard_stale_replacement(kvfile_path);
}
