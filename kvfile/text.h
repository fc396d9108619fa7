// text.h - the length and the equality of zero-terminated texts, and the
// copy of a few bytes.
//
// Written out here for the paths that every run takes: each C library
// function that a run calls costs it a lazy binding at its first call, far
// more than scanning these few bytes.  (A loop over an index would be
// turned back into a call of strlen by the compiler; one over a pointer is
// not.)
#pragma once

#include <cstddef>
#include <cstdint>

// The number of bytes before s's terminating zero.
inline size_t text_size(const char *s)
{
	const char *p = s;
	while (*p)
		p++;
	return static_cast<size_t>(p - s);
}

// Whether a and b are the same text.
inline bool same_text(const char *a, const char *b)
{
	while (*a && *a == *b) {
		a++;
		b++;
	}
	return *a == *b;
}

// Copies n bytes from from to to; the two do not overlap.  For the few bytes
// of a name or a path, on the paths that every run takes (memcpy's binding
// costs more than the copy).
inline void copy_bytes(char *to, const char *from, size_t n)
{
	// Two words at a time, two loads and two stores; then byte by byte.
	for (const char *const words_end = from + (n & ~size_t{7}); from != words_end; from += 8, to += 8) {
		uint32_t a, b;
		__builtin_memcpy(&a, from, 4);
		__builtin_memcpy(&b, from + 4, 4);
		__builtin_memcpy(to, &a, 4);
		__builtin_memcpy(to + 4, &b, 4);
	}
	for (const char *const end = from + (n & 7); from != end;)
		*to++ = *from++;
}
