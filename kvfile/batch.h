// batch.h - many changes to one settings file in one run.
//
// `kvfile batch TYPE` reads its changes from standard input, one a line:
//
//   set NAME=VALUE    set NAME to VALUE: NAME runs to the first '=', VALUE is
//                     the rest of the line, spaces and '=' included
//   del NAME          delete NAME ("no key found!!" when absent, as del says)
//
// A CR right before the line feed is dropped, the last line needs no line
// feed, and blank lines and lines that begin with '#' are skipped.  No line,
// a comment neither, may hold a zero byte or any other CR.  Every line
// is checked before the file is loaded (batch_read) and every change before
// anything is written (batch_apply); a refusal names its line, and one refusal
// means nothing is written.  The input may be at most batch_input_max bytes;
// no more than that is ever read.
#pragma once

#include <cstddef>

inline constexpr size_t batch_input_max = 8192;

// Reads and checks all of standard input.  false after reporting every refusal.
bool batch_read();
// Applies the checked changes, in order, to the loaded table.  false after
// reporting what cannot be stored (more pairs than the table holds at some
// line, or an image at the end larger than a file may be): then the table
// must not be written.
bool batch_apply();
