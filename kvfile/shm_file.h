// shm_file.h - the files kvfile keeps in /dev/shm: the command lock's file and
// the holder record.
//
// /dev/shm is open to every user (sticky and world-writable), so nothing found
// there is trusted: a file is opened without following a link and without
// blocking, and used only when it is a regular file.  What a local user can
// plant there lasts no longer than the planted thing: a run as root puts a
// fresh file in place of anything else (a directory, a FIFO, a link, a
// socket; a directory when it is empty), and every other run refuses it with
// one line and takes no lock.  Root also takes over a file that another user
// made or narrowed: it becomes root's, mode 0666.
// A second name for a sound file (a hard link) changes nothing.
#pragma once

struct stat;

// Opens path with flags (O_RDONLY or O_RDWR), creating it 0666 when absent:
// every user's runs share it.  The descriptor, with st filled in; or -1 after
// one line on standard error ("PATH: refused: not a regular file", or perror's
// "PATH: ..." for a failed call).
int open_shared_file(const char *path, int flags, struct stat &st);

// For a run as root: removes what stands at path (an empty directory too) so
// that the next open_shared_file creates a fresh file there.  false when it
// could not be removed.
bool clear_shared_path(const char *path);
