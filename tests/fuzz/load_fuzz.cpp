// load_fuzz - libFuzzer target over the loader: file bytes -> load_kvfile -> table.
//
// Each input is written to a file and loaded with load_kvfile, the very path a run
// takes (header test, checksum, split, set_ctbl).  Besides the sanitizers, every
// input is checked against a model of the loader: its result, and every byte of
// every slot of the table.
//
// The store's state lasts for the process and nothing resets the insert counter:
// after 256 inserts in this process every further pair is refused with "index
// overflow".  The model counts inserts the same way, so each input is still checked
// in full; past that point the insert itself is exercised only as a refusal.  The
// table is wiped with clean_ctbl before each input, which keeps the counter.
//
// Needs a private /dev/shm (the store lock and the input file live there): run it through
// tests/fixtures/private_shm.sh.
#include "crc.h"
#include "nv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

constexpr const char input_path[] = "/dev/shm/load_fuzz.bin";  // private: see below
constexpr size_t hdr = 16;

int inserts_made;  // what the store's insert counter must hold

[[noreturn]] void fail(const char *what, long a = 0, long b = 0)
{
	printf("load_fuzz: %s (%ld, %ld)\n", what, a, b);
	fflush(stdout);
	abort();
}

uint32_t le32(const uint8_t *p)
{
	return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

struct Expected {
	int result = -1;
	int first_slot = 0;  // slots [first_slot, inserts_made) hold the new pairs
	ENTRY slots[kv_max_inserts];
	int count = 0;
};

// What load_kvfile must do with these bytes: the header test on the first 4096
// bytes, the checksum over `len` of them, then the body from byte 16 (at most
// 4095 bytes, up to the first zero byte after `len` of them) split at ';' and
// line feeds.  A zero byte within `len` refuses its token; a body without a
// token is an empty table.
void model(const uint8_t *data, size_t size, Expected &e)
{
	e.result = -1;
	e.count = 0;
	e.first_slot = inserts_made;
	size_t n = size < kv_file_max ? size : kv_file_max;
	if (n == 0 || n < hdr || le32(data) != kv_magic)
		return;
	uint32_t len = le32(data + 8);
	if (len > n - hdr || (le32(data + 4) & 0xFF) != crc8(data + hdr, len, 0xFF)) {
		e.result = kv_crc_mismatch;
		return;
	}
	size_t body_len = size - hdr < kv_file_max - 1 ? size - hdr : kv_file_max - 1;
	std::string_view body(reinterpret_cast<const char *>(data + hdr), body_len);
	body = body.substr(0, body.find('\0', len));
	// A token that does not fit its entry refuses the whole body before any
	// insert; otherwise the pairs go in until the table is full.
	std::vector<std::string_view> pairs;
	bool refused = false;
	for (size_t i = 0; i < body.size();) {
		size_t end = body.find_first_of(";\n", i);
		if (end == body.npos)
			end = body.size();
		std::string_view tok = body.substr(i, end - i);
		i = end + 1;
		if (tok.empty())
			continue;
		size_t eq = tok.find('=');
		if (eq == tok.npos || eq > kv_key_max || tok.size() - eq - 1 > kv_val_max || tok.find('\0') != tok.npos)
			refused = true;
		pairs.push_back(tok);
	}
	if (refused)
		return;
	e.result = 0;
	for (std::string_view tok : pairs) {
		if (inserts_made == kv_max_inserts) {
			e.result = -1;
			continue;
		}
		size_t eq = tok.find('=');
		ENTRY &s = e.slots[e.count++];
		memset(&s, 0, sizeof s);
		memcpy(s.pkey, tok.data(), eq);
		memcpy(s.pval, tok.data() + eq + 1, tok.size() - eq - 1);
		inserts_made++;
	}
}

bool terminated(const char *field, size_t width)
{
	return memchr(field, '\0', width) != nullptr;
}

const ENTRY empty_slot{};

void write_input(const uint8_t *data, size_t size)
{
	int fd = open(input_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
	if (fd < 0 || (size && write(fd, data, size) != static_cast<ssize_t>(size)) || close(fd) != 0)
		fail("cannot write the input file");
}

Expected expected;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	write_input(data, size);
	clean_ctbl();
	model(data, size, expected);

	int r = load_kvfile(input_path);
	semaphore_close();

	if (r != 0 && r != -1 && r != kv_crc_mismatch)
		fail("load_kvfile gave a result it never gives", r);
	for (int i = 0; i < kv_slots; i++) {
		if (!terminated(ctbl[i].pkey, sizeof ctbl[i].pkey) || !terminated(ctbl[i].pval, sizeof ctbl[i].pval))
			fail("a slot's key or value is not zero-terminated within its field", i);
	}
	if (r != expected.result)
		fail("result differs from the model", r, expected.result);
	for (int i = 0; i < kv_slots; i++) {
		int k = i - expected.first_slot;
		const ENTRY &want = k >= 0 && k < expected.count ? expected.slots[k] : empty_slot;
		if (memcmp(ctbl[i].pkey, want.pkey, sizeof want.pkey) != 0 ||
		    memcmp(ctbl[i].pval, want.pval, sizeof want.pval) != 0)
			fail("slot differs from the model", i, &want != &empty_slot);
	}
	return 0;
}
