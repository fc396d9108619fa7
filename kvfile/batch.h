// batch.h - many changes to one settings file in one run.
//
// `kvfile batch TYPE` reads its changes from standard input, one a line;
// `kvfile batch -z TYPE` reads records that each end in a zero byte instead:
//
//   set NAME=VALUE    set NAME to VALUE: NAME runs to the first '=', VALUE is
//                     the rest of the record, spaces and '=' included
//   del NAME          delete NAME ("no key found!!" when absent, as del says)
//   begin             first only: the batch must end in "end"
//   end               the last record: nothing may follow it
//
// Every record must be ended: a last line without its line feed (a record
// without its zero byte) is the mark of a writer that died, and refuses the
// batch; so does a missing "end" after "begin" or in the zero-ended form, and
// input without a change.  A CR right before a line feed is dropped; blank
// records and those that begin with '#' are skipped.  No line, a comment
// neither, may hold a zero byte, nor a CR anywhere else; a zero-ended record
// holds no CR at all.  Every record is checked before the file is loaded
// (batch_read) and every change before anything is written (batch_apply); a
// refusal names its record, and one refusal means nothing is written.  The
// input may be at most batch_input_max bytes; no more than that is ever read.
#pragma once

#include <cstddef>

inline constexpr size_t batch_input_max = 8192;

// Reads and checks all of standard input, as lines or (zero_ended) as
// zero-ended records.  false after reporting every refusal.
bool batch_read(bool zero_ended);
// Applies the checked changes, in order, to the loaded table.  false after
// reporting what cannot be stored (more pairs than the table holds at some
// line, or an image at the end larger than a file may be): then the table
// must not be written.
bool batch_apply();
