// replace.h - writing a settings file so that a crash or a power cut leaves
// the whole old or the whole new content.
//
// The settings path may be a symlink (on the device it leads into /config/);
// the file it leads to is replaced, so that the link stays a link, and no
// further link is followed there.  The new
// image is written beside it as ".NAME.tmp", flushed, renamed over it, and the
// directory is flushed.  Call replace_file only under the command lock held
// exclusively, so that the fixed temporary name is ours alone; and
// discard_stale_replacement under it in either mode, when no commit can be
// running.
#pragma once

#include <cstddef>

// Opens the file that kvfile_path leads to, the one that replace_file
// replaces, with flags (O_RDONLY or O_RDWR), without blocking and without
// following a further link: -1 with errno set when it cannot (ELOOP for a
// link where the file should be).
int open_settings(const char *kvfile_path, int flags);

// Replaces the file that kvfile_path leads to (open as old_fd) with the size
// bytes at image, keeping its mode and owner.  When the caller may write the
// file but lacks the right to create the replacement beside it or to give it
// the old owner, the file is rewritten in place instead (whole image from
// offset 0, line feeds over any longer old tail up to offset reach, where a
// load stops reading, truncated, flushed): not atomic, but every byte
// reaches the disk before the run reports success.  Whatever stands at the
// replacement's name goes when this run may remove it (an empty directory
// too); what stays (another user's file in a sticky directory, a directory
// with something in it) is named, and the image is written beside it under
// a name of its own.  The buffer holds room bytes; those past size may be
// overwritten.
// true when written; false after reporting "error occurred: kvfile_commit".
// Once the rename has made the new image the file it is written: a flush of
// the directory that fails after it is reported ("kvfile_commit: stored, not
// yet known to be on the disk: ...") and still gives true.
bool replace_file(const char *kvfile_path, int old_fd, char *image, size_t size, size_t room, size_t reach);

// Removes a replacement image that a killed commit left behind.
void discard_stale_replacement(const char *kvfile_path);
