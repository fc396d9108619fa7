// checks.h - what a NAME and a VALUE given to kvfile may hold.
//
// Overlong text would not fit the entry's fields; separators in it would come
// back from the file as extra, forged pairs.  Each check gives null when the
// text is acceptable, or the line that refuses it.
#pragma once

#include "nv.h"

#include <initializer_list>
#include <string_view>

static_assert(kv_key_max == 49 && kv_val_max == 199, "the messages below name the limits");

inline const char *name_length_problem(std::string_view name)
{
	return name.size() <= kv_key_max ? nullptr : "NAME too long: at most 49 bytes";
}

inline const char *value_length_problem(std::string_view value)
{
	return value.size() <= kv_val_max ? nullptr : "VALUE too long: at most 199 bytes";
}

// Whether text holds ';' or a line feed, or '=' as well when with_eq.  A loop
// of its own: find_first_of calls memchr for every character, and the C
// library's memchr costs a lazy binding and more per call than these few bytes.
inline bool holds_separator(std::string_view text, bool with_eq)
{
	for (char c : text) {
		if (c == ';' || c == '\n' || (with_eq && c == '='))
			return true;
	}
	return false;
}

inline const char *name_characters_problem(std::string_view name)
{
	return name.empty() || holds_separator(name, true) ? "NAME must not be empty or hold '=', ';' or a line feed"
							   : nullptr;
}

inline const char *value_characters_problem(std::string_view value)
{
	return holds_separator(value, false) ? "VALUE must not hold ';' or a line feed" : nullptr;
}

// The first problem of a pair that set and add would store, in the order the
// checks are made: both lengths before any character.
inline const char *pair_problem(std::string_view name, std::string_view value)
{
	for (const char *p : {name_length_problem(name), value_length_problem(value), name_characters_problem(name),
			      value_characters_problem(value)}) {
		if (p)
			return p;
	}
	return nullptr;
}
