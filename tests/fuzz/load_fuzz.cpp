// load_fuzz - libFuzzer target over the loader: file bytes -> load_kvfile -> table.
//
// Each input is written to a file and loaded with load_kvfile, the very path a run
// takes (header test, checksum, split, insert).  Besides the sanitizers, every
// input is checked against the loader's model (tests/fixtures/loader_model.h): its
// result, and every byte of every slot of the table.
//
// The store's state lasts for the process and nothing resets the insert counter:
// after 256 inserts in this process every further pair is refused with "index
// overflow".  The model counts inserts the same way, so each input is still checked
// in full; past that point the insert itself is exercised only as a refusal.  The
// table is wiped with clean_ctbl before each input, which keeps the counter.
//
// Needs a private /dev/shm (the store lock and the input file live there): run it through
// tests/fixtures/private_shm.sh.
#include "loader_model.h"
#include "nv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr const char input_path[] = "/dev/shm/load_fuzz.bin";  // private: see below

int inserts_made;  // what the store's insert counter must hold

[[noreturn]] void fail(const char *what, long a = 0, long b = 0)
{
	printf("load_fuzz: %s (%ld, %ld)\n", what, a, b);
	fflush(stdout);
	abort();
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

// The expected content of the slots the load fills: whole fields, zero beyond the text.
ENTRY expected_slots[kv_max_inserts];

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	write_input(data, size);
	clean_ctbl();
	const model::Load expected = model::load({reinterpret_cast<const char *>(data), size}, inserts_made);
	const int count = static_cast<int>(expected.pairs.size());
	for (int k = 0; k < count; k++) {
		ENTRY &s = expected_slots[k];
		memset(&s, 0, sizeof s);
		const auto [key, val] = expected.pairs[k];
		memcpy(s.pkey, key.data(), key.size());
		memcpy(s.pval, val.data(), val.size());
	}
	inserts_made += count;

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
		const ENTRY &want = k >= 0 && k < count ? expected_slots[k] : empty_slot;
		if (memcmp(ctbl[i].pkey, want.pkey, sizeof want.pkey) != 0 ||
		    memcmp(ctbl[i].pval, want.pval, sizeof want.pval) != 0)
			fail("slot differs from the model", i, &want != &empty_slot);
	}
	return 0;
}
