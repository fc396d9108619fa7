// text.h - the length and the equality of zero-terminated texts.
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
