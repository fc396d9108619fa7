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
	for (; n >= 4; n -= 4, to += 4, from += 4)
		__builtin_memcpy(to, from, 4);  // one word: a load and a store
	for (const char *end = from + n; from != end;)
		*to++ = *from++;
}
