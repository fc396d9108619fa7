// load_fuzz - libFuzzer target over the loader: file bytes -> load_kvfile -> table.
//
// Each input is written to a file and loaded with load_kvfile, the very path a run
// takes (header test, checksum, split, insert).  Besides the sanitizers, every
// input is checked against the loader's model (tests/fixtures/loader_model.h): its
// result, and every byte of every slot of the table.
//
// The store's table and insert counter last for the process, as they do for one run
// of kvfile.  Each input starts as a run does: the table wiped with clean_ctbl and
// the counter set back to 0, so that every input gets its inserts (and can fill
// the table), not only the first few.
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
	pack_ctbl();  // an empty table packed: the next insert fills slot 0 again
	const model::Load expected = model::load({reinterpret_cast<const char *>(data), size});
	const int count = static_cast<int>(expected.pairs.size());
	for (int k = 0; k < count; k++) {
		ENTRY &s = expected_slots[k];
		memset(&s, 0, sizeof s);
		const auto [key, val] = expected.pairs[k];
		memcpy(s.pkey, key.data(), key.size());
		memcpy(s.pval, val.data(), val.size());
	}

	// A run opens the store lock's handle first; the loader takes it.
	if (semaphore_init() != 1)
		fail("the store lock cannot be opened", 0);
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
