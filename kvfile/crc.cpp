// crc.cpp - table-driven CRC-8 (reflected polynomial 0xAB).
#include "crc.h"

#include <array>
#include <string_view>

namespace {

constexpr std::array<uint8_t, 256> make_crc8_table()
{
	std::array<uint8_t, 256> t{};
	for (unsigned i = 0; i < 256; i++) {
		unsigned c = i;
		for (int bit = 0; bit < 8; bit++)
			c = (c & 1) ? (c >> 1) ^ 0xAB : c >> 1;
		t[i] = static_cast<uint8_t>(c);
	}
	return t;
}

} // namespace

constexpr std::array<uint8_t, 256> crc8_table = make_crc8_table();

namespace {

constexpr uint8_t crc8_of(std::string_view s, uint8_t crc = 0xFF)
{
	for (char ch : s)
		crc = crc8_table[crc ^ static_cast<uint8_t>(ch)];
	return crc;
}

static_assert(crc8_table[0] == 0x00 && crc8_table[1] == 0xF7 && crc8_table[2] == 0xB9 &&
	      crc8_table[3] == 0x4E && crc8_table[4] == 0x25 && crc8_table[5] == 0xD2 &&
	      crc8_table[6] == 0x9C && crc8_table[7] == 0x6B,
	      "first entries of the CRC-8 table");
static_assert(crc8_of("") == 0xFF);
static_assert(crc8_of("abc") == 0x3A);
static_assert(crc8_of("123456789") == 0x7F);
static_assert(crc8_of("a=b;;\nx=y;;\n") == 0xAE, "checksum of the two-pair example body");
static_assert(crc8_of("x=y;;\n", crc8_of("a=b;;\n")) == crc8_of("a=b;;\nx=y;;\n"), "chaining");

} // namespace

uint8_t crc8(const void *pdata, uint32_t nbytes, uint8_t crc)
{
	const auto *p = static_cast<const uint8_t *>(pdata);
	// Sixteen bytes a round, up to a bound set once: the loop's own
	// bookkeeping then costs less than a fifth of an instruction a byte beside
	// the three that each byte needs.  (Larger tables would go faster, but the
	// program must fit the device's flash budget.)
	for (const uint8_t *round_end = p + (nbytes & ~15u); p != round_end; p += 16) {
#pragma GCC unroll 16
		for (int i = 0; i < 16; i++)
			crc = crc8_table[crc ^ p[i]];
	}
	for (const uint8_t *end = p + (nbytes & 15u); p != end; p++)
		crc = crc8_table[crc ^ *p];
	return crc;
}
