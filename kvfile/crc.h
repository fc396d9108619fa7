// crc.h - the CRC-8 that guards a settings file's body.
//
// Generator 0xD5 (x^8 + x^7 + x^6 + x^4 + x^2 + 1) taken least significant bit
// first, i.e. the right-shifting form with the reflected polynomial 0xAB; no
// final exclusive-or.  A body is checked with the start value 0xFF.
//
// crc8() may be chained: running it over a buffer in pieces, each piece starting
// from the result of the one before, gives the value of one pass over the whole.
#pragma once

#include <array>
#include <cstdint>

// The CRC after one more byte is crc8_table[crc ^ byte] (crc.cpp builds
// it).  Hidden, so that it is read without going through the GOT.
[[gnu::visibility("hidden")]] extern const std::array<uint8_t, 256> crc8_table;

// Returns the CRC after the nbytes bytes at pdata, starting from crc.
// nbytes == 0 returns crc unchanged.
uint8_t crc8(const void *pdata, uint32_t nbytes, uint8_t crc);
