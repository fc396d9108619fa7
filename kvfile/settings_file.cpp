// settings_file.cpp - the header record, the image, load and commit, and the
// loaded body they share.
#include "settings_file.h"

#include "body.h"
#include "crc.h"
#include "fd.h"
#include "output.h"
#include "replace.h"
#include "table.h"
#include "text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static_assert(sizeof(off_t) == 8);

namespace {

// ---- the loaded body ----------------------------------------------------------

// What a load leaves behind (settings_file.h says for how long).  in_place:
// the pairs of a read-only load stand in split in place of ctbl, as slots 0,
// 1, ... of a table whose other slots are all empty.  checked: the body was
// split from byte 16 with its checksum, and len is its length.  image: the
// size of the image that a change made where the pairs stood left in buf for
// the commit, or 0.
struct LoadedBody {
	alignas(NVHDR) uint8_t buf[kv_file_max];
	SplitBody split;
	bool in_place, checked;
	size_t len, image;

	// The buffer for a new operation: whatever pairs or image stood in it go.
	uint8_t *take()
	{
		in_place = checked = false;
		image = 0;
		split.count = 0;
		return buf;
	}
	char *text(size_t at) { return reinterpret_cast<char *>(buf + at); }
};

LoadedBody loaded;

static_assert(sizeof loaded.buf == kv_file_max);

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

// The checksum that the header gives for the body.
uint8_t stored_crc()
{
	return static_cast<uint8_t>(get_le32(loaded.buf + hdr_crc_at));
}

void report_read_failure(int err)
{
	// An empty file is no failed call: its text is that of errno 0.
	errno = err;
	fprintf(stderr, "error occurred: read:%m \n");
}

// ---- the steps of a load ----------------------------------------------------------

// The header and the body's length, from the file's first bytes (n of them in
// the buffer).  0, -1 or kv_crc_mismatch, reported.  Without check_crc the
// checksum is left to the split (whole_body_split).
int check_header(size_t n, uint32_t &len, bool check_crc)
{
	if (n < hdr_size || get_le32(loaded.buf + hdr_magic_at) != kv_magic) {
		fputs("Invalid magic number!\n", stderr);
		return -1;
	}
	// A length beyond what was read is a file cut short (or one too big to load):
	// the checksum may run over bytes that were read only.
	len = get_le32(loaded.buf + hdr_len_at);
	if (len > n - hdr_size || (check_crc && stored_crc() != crc8(loaded.buf + hdr_size, len, 0xFF))) {
		fputs("CRC error\n", stderr);
		return kv_crc_mismatch;
	}
	return 0;
}

// Everything after the header is split, up to 4095 bytes, not only len bytes.
// The first read holds it all unless it filled the buffer; then the body is
// read again to the buffer's start.  Gives the body's text and sets got, or
// null after reporting a failed read.
char *body_text(int fd, size_t n, size_t &got)
{
	got = n - hdr_size;
	if (n < sizeof loaded.buf)
		return loaded.text(hdr_size);
	ssize_t r = pread(fd, loaded.buf, sizeof loaded.buf - 1, hdr_size);
	if (r < 0) {
		report_read_failure(errno);
		return nullptr;
	}
	got = static_cast<size_t>(r);
	return loaded.text(0);
}

// Reports the refused tokens of a split: a body with a token that does not
// fit is not loaded at all, so that a command that then rebuilds the file
// does not find half of its pairs already in the table.  false when there
// were any.
bool none_refused(int refused)
{
	if (refused == 0)
		return true;
	for (int i = 0; i < loaded.split.count; i++)
		report_refused(loaded.split.pairs[i].kind);
	loaded.split.count = 0;
	return false;
}

// Tests the header and checksum of the file's first bytes, then splits its body.
// With in_place, pairs that would all go into an empty table stay where the
// split left them.
int load_locked(int fd, bool in_place)
{
	ssize_t n = read_full(fd, loaded.take(), sizeof loaded.buf);
	if (n <= 0) {
		report_read_failure(n == 0 ? 0 : errno);
		return -1;
	}
	// The usual file: the first read holds its whole body, which ends where
	// its header says.  Its checksum is then taken as it is split, in one
	// pass over the body; said (and the split thrown away) before any token.
	const bool whole_body_split = static_cast<size_t>(n) >= hdr_size && static_cast<size_t>(n) < sizeof loaded.buf &&
				      get_le32(loaded.buf + hdr_len_at) == static_cast<size_t>(n) - hdr_size;
	uint32_t len;
	if (int r = check_header(static_cast<size_t>(n), len, !whole_body_split); r != 0)
		return r;
	if (whole_body_split) {
		uint8_t crc = 0xFF;
		const int refused = split_body_checked(loaded.text(hdr_size), len, loaded.split, crc);
		if (crc != stored_crc()) {
			loaded.split.count = 0;
			fputs("CRC error\n", stderr);
			return kv_crc_mismatch;
		}
		if (!none_refused(refused))
			return -1;
		loaded.checked = true;
		loaded.len = len;
	} else {
		size_t got;
		char *body = body_text(fd, static_cast<size_t>(n), got);
		if (!body)
			return -1;
		// Fewer bytes than were checksummed: the file changed under the lock.
		if (got < len) {
			fputs("CRC error\n", stderr);
			return kv_crc_mismatch;
		}
		// Within len bytes a zero byte is part of the body and makes its token
		// refused; beyond them, as ever, the first zero byte ends the text.
		if (got > len)
			got = len + strnlen(body + len, got - len);
		if (!none_refused(split_body(body, got, loaded.split)))
			return -1;
	}
	// A sound file without pairs (the last one deleted) is an empty table.
	if (in_place && inserts_made() == 0 && loaded.split.count <= kv_max_inserts) {
		loaded.in_place = true;
		return 0;
	}
	return insert_body_pairs(loaded.split, false);
}

int load(const char *kvfile_path, bool in_place)
{
	// Without blocking: a FIFO in place of the file must not hang the run.
	Fd file(open_settings(kvfile_path, O_RDONLY));
	if (!file) {
		perror("error occurred: load_kvfile");
		return -1;
	}
	StoreHold hold;
	if (!hold)
		return -1;
	return load_locked(file.get(), in_place);
}

// ---- the image --------------------------------------------------------------

void put_header(uint8_t *image, uint32_t len, uint8_t crc)
{
	put_le32(image + hdr_magic_at, kv_magic);
	put_le32(image + hdr_crc_at, crc);
	put_le32(image + hdr_len_at, len);
	put_le32(image + hdr_tail_at, kv_hdrtail);
}

// Lays the table out as a settings file image in the buffer: one "%s=%s;;\n"
// line per non-empty slot, in slot order, behind a header that carries their
// length and checksum.  Gives the image's size, or 0 when it would not fit in
// kv_file_max bytes (the loader could not read it back).
size_t build_image()
{
	uint8_t *const image = loaded.take();
	const size_t len = lay_out_body(reinterpret_cast<char *>(image + hdr_size), sizeof loaded.buf - hdr_size);
	if (len == kv_no_room)
		return 0;
	put_header(image, static_cast<uint32_t>(len), crc8(image + hdr_size, static_cast<uint32_t>(len), 0xFF));
	return hdr_size + len;
}

// ---- the pairs of a read-only load ----------------------------------------------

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
	if (!pkey[0])
		return loaded.split.count;  // a pair with an empty key takes no slot
	for (int i = 0; i < loaded.split.count; i++) {
		if (key_is(loaded.split.pairs[i], pkey))
			return i;
	}
	return pkey[0] ? -1 : loaded.split.count;
}

// ---- a change made where the pairs stand ------------------------------------------

// Whether the pairs of a checked read-only load stand as a commit lays them
// out: "key=value;;\n" one after the other from the body's first byte to its
// end, none with an empty key.  The body is then the image that the table
// would give, and a change can be made in it.
bool laid_out_as_committed()
{
	const char *at = loaded.text(hdr_size);
	const char *const end = at + loaded.len;
	for (int i = 0; i < loaded.split.count; i++) {
		const body_pair &bp = loaded.split.pairs[i];
		if (bp.key != at || bp.klen == 0)
			return false;
		at = bp.val + bp.vlen;
		if (end - at < 3 || at[0] != ';' || at[1] != ';' || at[2] != '\n')
			return false;
		at += 3;
	}
	return at == end;
}

// What kvfile_add_entry and a commit would make of the table that the load
// would have filled, made in the body itself: the first pair with the key
// takes the value, or the pair follows the last.  false, the body untouched,
// when the table would differ from the body or the image would not fit; the
// table's way then says what there is to say.
bool set_in_place(const char *key, const char *val)
{
	if (!loaded.in_place || !loaded.checked || !key[0] || !laid_out_as_committed())
		return false;
	char *const body = loaded.text(hdr_size);
	const size_t vlen = text_size(val);
	const int idx = search_pairs(key);
	size_t len;
	if (idx >= 0) {
		const body_pair &bp = loaded.split.pairs[idx];
		len = loaded.len - bp.vlen + vlen;
		if (len > kv_file_max - hdr_size)
			return false;
		memmove(bp.val + vlen, bp.val + bp.vlen, static_cast<size_t>(body + loaded.len - (bp.val + bp.vlen)));
		memcpy(bp.val, val, vlen);
	} else {
		const size_t klen = text_size(key);
		len = loaded.len + line_size(klen, vlen);
		if (loaded.split.count >= kv_max_inserts || len > kv_file_max - hdr_size)
			return false;
		char *const line = body + loaded.len;
		memcpy(line, key, klen);
		line[klen] = '=';
		memcpy(line + klen + 1, val, vlen);
		memcpy(line + klen + 1 + vlen, ";;\n", 3);
	}
	put_header(loaded.buf, static_cast<uint32_t>(len), crc8(body, static_cast<uint32_t>(len), 0xFF));
	loaded.in_place = false;
	loaded.split.count = 0;
	loaded.image = hdr_size + len;
	return true;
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
	if (!loaded.in_place)
		return kvfile_get(pkey);
	StoreHold hold;
	if (!hold)
		return -1;
	int idx = search_pairs(pkey);
	if (idx >= loaded.split.count) {
		puts("");
	} else if (idx >= 0) {
		// Copied out: the loaded body stays as the loader left it.
		const body_pair &bp = loaded.split.pairs[idx];
		char value[kv_val_max + 1];
		copy_bytes(value, bp.val, bp.vlen);
		value[bp.vlen] = '\0';
		puts(value);
	}
	return idx;
}

int kvfile_all_loaded()
{
	if (!loaded.in_place)
		return kvfile_all();
	StoreHold hold;
	if (!hold)
		return -1;
	Listing &l = listing();
	for (int i = 0; i < loaded.split.count; i++) {
		const body_pair &bp = loaded.split.pairs[i];
		if (bp.klen)
			l.add(bp.key, bp.klen, bp.val, bp.vlen);
	}
	l.print();
	return 0;
}

bool kvfile_set_loaded(PENTRY pentry)
{
	StoreHold hold;
	if (!hold)
		return false;
	if (set_in_place(pentry->pkey, pentry->pval))
		return true;
	if (loaded.in_place) {
		// The table that load_kvfile would have filled.
		loaded.in_place = false;
		if (insert_body_pairs(loaded.split, false) != 0)
			return false;
	}
	kvfile_add_entry(pentry);
	const int idx = search_entry(pentry->pkey);
	return idx >= 0 && same_text(ctbl[idx].pval, pentry->pval);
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
	size_t size = loaded.image ? loaded.image : build_image();
	if (size == 0) {
		// A file can load and still not fit once its pairs are laid out
		// again: say so, and what makes room.
		fprintf(stderr, "settings file full: at most %zu bytes%s\n", kv_file_max,
			loaded_pairs_outgrow_file() ? " once laid out again; update keeps what fits" : "");
		return 1;
	}
	if (!replace_file(kvfile_path, file.get(), reinterpret_cast<char *>(loaded.buf), size, sizeof loaded.buf, load_reach))
		return 1;
	// Said only once the new image is the file: callers take it for "saved".
	fputs("CRC update\n", stderr);
	flush_file_systems_later();
	return 0;
}

int rebuild_body_locked(int fd)
{
	uint8_t *const buf = loaded.take();
	// From offset 0: the header, then what follows it.
	ssize_t h = read_full(fd, buf, hdr_size);
	const bool header = h == static_cast<ssize_t>(hdr_size) && get_le32(buf + hdr_magic_at) == kv_magic;
	const uint32_t len = header ? get_le32(buf + hdr_len_at) : 0;
	ssize_t n = h < 0 ? h : read_full(fd, buf, sizeof loaded.buf - 1);
	if (n < 0) {
		report_read_failure(errno);
		return -1;
	}
	char *body = loaded.text(0);
	split_body(body, static_cast<size_t>(n), loaded.split);
	if (loaded.split.count == 0)
		return -1;
	const char last = body[n - 1];
	if (len > static_cast<size_t>(n) && last != ';' && last != '\n')
		loaded.split.pairs[loaded.split.count - 1].kind = token::cut_short;
	insert_body_pairs(loaded.split, true);
	return 0;
}

bool kvfile_exists(const char *kvfile_path)
{
	Fd file(open_settings(kvfile_path, O_RDONLY));
	struct stat st;
	return file && stat_fd(file.get(), st) == 0 && S_ISREG(st.st_mode);
}

void kvfile_discard_stale(const char *kvfile_path)
{
	discard_stale_replacement(kvfile_path);
}
