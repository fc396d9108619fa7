// settings_file.h - the settings file's header record and what the rebuild
// uses of the loaded body (nv.h has load, commit and the read-only answers).
//
// settings_file.cpp owns the loaded body: the one buffer of kv_file_max bytes
// that every file operation of a run reads a file into or lays an image out
// in, and the pairs the splitter found there.  A load fills it; it stays
// valid until the next load, rebuild or commit, each of which takes it anew.
// After load_kvfile_readonly the pairs may stand there in place of ctbl
// (nv.h); nothing outside settings_file.cpp reads or resets them.
#pragma once

#include "nv.h"

#include <cstddef>
#include <cstdint>

// Where each word of the header record lies in a file (all little-endian).
inline constexpr size_t hdr_size = sizeof(NVHDR);
inline constexpr size_t hdr_magic_at = offsetof(NVHDR, magicnum);
inline constexpr size_t hdr_crc_at = offsetof(NVHDR, crcnum);
inline constexpr size_t hdr_len_at = offsetof(NVHDR, len);
inline constexpr size_t hdr_tail_at = offsetof(NVHDR, hdrtail);
// Where a load stops reading: a full first read of kv_file_max bytes, then up
// to 4095 body bytes from byte 16.
inline constexpr size_t load_reach = hdr_size + kv_file_max - 1;
static_assert(hdr_size == 16 && hdr_magic_at == 0 && hdr_crc_at == 4 && hdr_len_at == 8 && hdr_tail_at == 12 &&
	      offsetof(NVHDR, alldata) == 16, "the settings file's header is four 32-bit words");

// For the rebuild, under the store lock: reads the body of the open file fd
// (at offset 0) into the loaded body, from byte 16 up to the read limit, whatever its header
// says: every pair that a load reads.  When the header's length reaches past
// what was read, a last token that runs to the end of what was read is judged
// cut short.  Inserts every pair that goes into the table, naming each one
// that does not (body.h).  0, or -1 when the body holds no token or cannot be
// read (the failed read reported; nothing inserted).
int rebuild_body_locked(int fd);
