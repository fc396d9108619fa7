// table.cpp - the entry table: its slots, the insert counter, lookup and
// change, and the listing's order.
#include "table.h"

#include "text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

static_assert(sizeof(ENTRY::pkey) == 50 && sizeof(ENTRY::pval) == 200);

ENTRY ctbl[kv_slots];

namespace {

// The slot the next insert fills.  Only a successful insert moves it (and
// pack_ctbl, for batch), so a deleted slot is never filled again.
int insert_index;

// What the last load left out for having an empty key, and what its pairs
// take laid out as a commit writes them.
int empty_keys_loaded;
size_t loaded_lines;

// The insert that 256 inserts leave no room for.  Out of line, so that the
// test that every pair of a load passes is two instructions, not a call.
int refuse_insert()
{
	fprintf(stderr, "index overflow, %d\n", insert_index);
	return -1;
}

} // namespace

int insert_pair(std::string_view key, std::string_view val)
{
	if (insert_index > kv_max_inserts - 1)
		return refuse_insert();
	// The slot's fields are zero beyond what is copied: slots start zeroed,
	// and neither an insert nor pack_ctbl leaves a byte behind in one.
	ENTRY &e = ctbl[insert_index++];
	memcpy(e.pkey, key.data(), key.size());
	e.pkey[key.size()] = '\0';
	memcpy(e.pval, val.data(), val.size());
	e.pval[val.size()] = '\0';
	return 0;
}

int search_entry(const char *pkey)
{
	for (int i = 0; i < kv_slots; i++) {
		if (ctbl[i].pkey[0] == pkey[0] && same_text(ctbl[i].pkey, pkey))
			return i;
	}
	return -1;
}

int insert_hashtbl(PENTRY pentry)
{
	return insert_pair({pentry->pkey, field_len(pentry->pkey)}, {pentry->pval, field_len(pentry->pval)});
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

int kvfile_del_every(const char *pkey)
{
	do
		kvfile_del_entry(pkey);
	while (pkey[0] && search_entry(pkey) >= 0);
	return 0;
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

int kvfile_all()
{
	StoreHold hold;
	if (!hold)
		return -1;
	Listing &l = listing();
	for (const ENTRY &e : ctbl) {
		if (e.pkey[0])
			l.add(e.pkey, field_len(e.pkey), e.pval, field_len(e.pval));
	}
	l.print();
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

int inserts_made()
{
	return insert_index;
}

bool kvfile_insert_room()
{
	return insert_index < kv_max_inserts;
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
	insert_index = to;
}

void note_loaded(size_t lines, int empty_keys)
{
	loaded_lines = lines;
	empty_keys_loaded = empty_keys;
}

bool loaded_pairs_outgrow_file()
{
	return sizeof(NVHDR) + loaded_lines > kv_file_max;
}

size_t lay_out_body(char *body, size_t room)
{
	if (body) {
		for (int i = 0; i < empty_keys_loaded; i++)
			fputs("commit leaves out a pair with an empty key\n", stderr);
	}
	size_t len = 0;
	for (const ENTRY &e : ctbl) {
		if (!e.pkey[0]) {
			if (body && e.pval[0])
				fputs("commit leaves out a pair with an empty key\n", stderr);
			continue;
		}
		const size_t klen = field_len(e.pkey), vlen = field_len(e.pval);
		const size_t line = line_size(klen, vlen);
		if (line > room - len)
			return kv_no_room;
		if (body) {
			char *p = body + len;
			memcpy(p, e.pkey, klen);
			p[klen] = '=';
			memcpy(p + klen + 1, e.pval, vlen);
			memcpy(p + klen + 1 + vlen, ";;\n", 3);
		}
		len += line;
	}
	return len;
}

size_t kvfile_image_size()
{
	return sizeof(NVHDR) + lay_out_body(nullptr, kv_no_room);
}

// ---- the listing ------------------------------------------------------------

namespace {

using listed_pair = Listing::pair;

// The listing's scratch: the pairs, pointers to them sorted stably by key
// (byte-wise, unsigned), which orders them exactly as exchanging adjacent
// records whose keys are out of order would, and the text written.
Listing the_listing;
const listed_pair *show_tbl[kv_slots];
const listed_pair *merge_tmp[kv_slots];
char listing_text[kv_slots * (kv_key_max + kv_val_max + 4)];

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

// Merges runs of width from one array into the other, back and forth, and
// gives the array that ends up sorted (v or merge_tmp).
const listed_pair **sort_by_key(const listed_pair **v, int n)
{
	const listed_pair **from = v, **to = merge_tmp;
	for (int width = 1; width < n; width *= 2) {
		for (int lo = 0; lo < n; lo += 2 * width) {
			int mid = lo + width < n ? lo + width : n, hi = mid + width < n ? mid + width : n;
			int i = lo, j = mid, k = lo;
			while (i < mid && j < hi)
				to[k++] = key_after(from[i], from[j]) ? from[j++] : from[i++];
			while (i < mid)
				to[k++] = from[i++];
			while (j < hi)
				to[k++] = from[j++];
		}
		const listed_pair **const sorted = to;
		to = from;
		from = sorted;
	}
	return from;
}

} // namespace

Listing &listing()
{
	return the_listing;
}

// One write: per-field stdio calls cost more than the sort.
void Listing::print()
{
	const int n = count;
	count = 0;
	for (int i = 0; i < n; i++)
		show_tbl[i] = &pairs[i];
	const listed_pair *const *const sorted = sort_by_key(show_tbl, n);
	char *end = listing_text;
	for (int i = 0; i < n; i++) {
		const listed_pair &lp = *sorted[i];
		if (lp.key[lp.klen] == '=' && lp.val == lp.key + lp.klen + 1) {
			// Where the loader read it, "key=value" is already one run of bytes.
			copy_bytes(end, lp.key, lp.klen + 1 + lp.vlen);
		} else {
			copy_bytes(end, lp.key, lp.klen);
			end[lp.klen] = '=';
			copy_bytes(end + lp.klen + 1, lp.val, lp.vlen);
		}
		end += lp.klen + 1 + lp.vlen;
		memcpy(end, ";;\n", 3);
		end += 3;
	}
	fwrite(listing_text, 1, static_cast<size_t>(end - listing_text), stdout);
}
