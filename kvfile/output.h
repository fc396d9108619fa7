// output.h - a run's standard streams, and what it does once it has given
// back every lock.
//
// Nothing a run prints is written while it holds a lock: standard output
// and standard error are fully buffered, in buffers large enough for
// everything one command can print (output_room), and written by
// output_deliver() once the store and the command lock are given back and the
// signals are as the caller had them.  So a terminal whose output is stopped,
// or a full pipe, holds up that run alone, and a signal ends it there.  When
// both streams lead to the same file (a terminal, one pipe), they share one
// buffer, so that their lines keep their order.
#pragma once

#include <cstddef>

// Room for what one command prints: a listing is at most a settings file's
// size, and the lines that name a body's refused tokens (at most 2048 of them,
// each named by the load and by the rebuild) fit with room to spare.
inline constexpr size_t output_room = 256 * 1024;

// Makes sure that descriptors 0, 1 and 2 are open (on /dev/null where the
// caller closed them), so that no file the run opens takes their place and
// receives what it prints.  Call it before any file is opened.
void standard_streams_open();
// Buffers standard output and standard error.  Call it before anything is
// printed.
void output_hold();
// Writes what was printed.  When standard output could not take it (a full
// disk, a closed pipe), "error occurred: standard output" is written on
// standard error.
void output_deliver();

// Asks for the flush of the file systems that follows a change.
void flush_file_systems_later();
// Flushes them if asked: the one that holds /config (all of them when that
// cannot be opened); call it after output_deliver.
void flush_file_systems_if_asked();
