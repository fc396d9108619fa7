#include "crc.h"

#include "body.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

uint8_t crc_of(const std::string &s, uint8_t start = 0xFF)
{
	return crc8(s.data(), static_cast<uint32_t>(s.size()), start);
}

TEST(Crc8, CheckValues)
{
	// No bytes means no steps, so the start value comes back unchanged.
	EXPECT_EQ(crc_of(""), 0xFF);
	EXPECT_EQ(crc_of("abc"), 0x3A);
	EXPECT_EQ(crc_of("123456789"), 0x7F);
	EXPECT_EQ(crc_of("a=b;;\nx=y;;\n"), 0xAE);
}

TEST(Crc8, SingleBytesFollowTheTable)
{
	// From a start of 0, one byte i gives table entry i.
	const uint8_t first[] = {0x00, 0xF7, 0xB9, 0x4E, 0x25, 0xD2, 0x9C, 0x6B};
	for (unsigned i = 0; i < sizeof first; i++) {
		uint8_t b = static_cast<uint8_t>(i);
		EXPECT_EQ(crc8(&b, 1, 0), first[i]) << "entry " << i;
	}
}

// The definition, a bit at a time, with no table.
uint8_t crc_bitwise(const std::string &s, uint8_t crc)
{
	for (unsigned char ch : s) {
		crc ^= ch;
		// The low bit leaves first and, if set, folds 0xAB in. Byte 1 from start 0 goes AB, FE,
		// 7F, 94, 4A, 25, B9, F7, which is entry 1 of the test above.
		for (int bit = 0; bit < 8; bit++)
			crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0xAB) : static_cast<uint8_t>(crc >> 1);
	}
	return crc;
}

TEST(Crc8, MatchesTheBitwiseDefinitionAtEveryLengthAndStart)
{
	std::string data;
	unsigned x = 1;
	for (int i = 0; i < 67; i++) {
		// A fixed seed and wrapping unsigned arithmetic give the same bytes on each run.
		x = x * 1103515245 + 12345;
		data += static_cast<char>(x >> 16);
	}
	for (size_t len = 0; len <= data.size(); len++)
		for (unsigned start : {0x00u, 0xFFu, 0x5Au})
			EXPECT_EQ(crc_of(data.substr(0, len), static_cast<uint8_t>(start)),
				  crc_bitwise(data.substr(0, len), static_cast<uint8_t>(start)))
				<< "length " << len << " start " << start;
}

TEST(Crc8, ChainingEqualsOnePass)
{
	std::string body;
	for (int i = 0; i < 300; i++)
		body += "key" + std::to_string(i) + "=value" + std::to_string(i * 7) + ";;\n";
	// Cuts at 0 and at the full size leave one part empty, which must not disturb the sum carried
	// over.
	for (size_t cut : {size_t{0}, size_t{1}, size_t{17}, body.size() / 2, body.size()}) {
		uint8_t head = crc_of(body.substr(0, cut));
		EXPECT_EQ(crc_of(body.substr(cut), head), crc_of(body)) << "cut at " << cut;
	}
}

TEST(Crc8, DetectsEverySingleBitError)
{
	// A CRC detects every single-bit error, whatever its position.
	std::string body = "ssid=home;;\npsk=secret;;\n";
	uint8_t good = crc_of(body);
	for (size_t i = 0; i < body.size(); i++) {
		for (int bit = 0; bit < 8; bit++) {
			std::string bad = body;
			bad[i] = static_cast<char>(bad[i] ^ (1 << bit));
			EXPECT_NE(crc_of(bad), good) << "byte " << i << " bit " << bit;
		}
	}
}


// The split that carries the checksum along: every byte of the body goes
// into it once, whatever path the splitter takes over it, and the tokens
// come out as the plain split cuts them.
TEST(Crc8, SplitCarriesTheChecksumOfEveryByte)
{
	const std::string zero(1, '\0');
	const std::string bodies[] = {
		"",
		";;\n;\n",
		"a=b;;\nx=y;;\n",
		"a=b;;",
		";;\n;;\n;",
		"a=b;;\n;;\n\n;c=d;;\n",
		"ssid=home;;psk=a=b\n\n\nlast=1",
		"noequals;;\nk=v",
		"k" + zero + "ey=v;;\nnext=1;;\n",
		"key=va" + zero + "lue;;\nnext=1;;\n",
		zero + "=v\n=x;;\n",
		std::string(60, 'k') + "=" + std::string(250, 'v') + ";;\n",
		"abc",
		"ab=",
	};
	for (const std::string &body : bodies) {
		std::string plain = body + '\n', checked = body + '\n';  // room for the end marker
		static SplitBody a, b;
		const int refused = split_body(plain.data(), body.size(), a);
		uint8_t crc = 0xFF;
		EXPECT_EQ(split_body_checked(checked.data(), body.size(), b, crc), refused) << testing::PrintToString(body);
		EXPECT_EQ(crc, crc_bitwise(body, 0xFF)) << testing::PrintToString(body);
		ASSERT_EQ(b.count, a.count) << testing::PrintToString(body);
		for (int i = 0; i < a.count; i++) {
			const body_pair &x = a.pairs[i], &y = b.pairs[i];
			EXPECT_EQ(std::string(y.key, y.klen), std::string(x.key, x.klen)) << testing::PrintToString(body);
			EXPECT_EQ(std::string(y.val, y.vlen), std::string(x.val, x.vlen)) << testing::PrintToString(body);
			EXPECT_EQ(y.kind, x.kind) << testing::PrintToString(body);
		}
	}
}

} // namespace
