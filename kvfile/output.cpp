// output.cpp - the standard streams and the end of a run.
#include "output.h"

#include "fd.h"
#include "paths.h"

#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

char out_buffer[16 * 1024];
char err_buffer[output_room];
bool flush_asked;

bool same_file(int a, int b)
{
	struct stat sa, sb;
	return stat_fd(a, sa) == 0 && stat_fd(b, sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Writes what waits in the stream's buffer; true when that, or any write
// before it, failed.  An empty stream is not flushed, and its error flag is
// read from the stream itself: each C library function that a run calls
// costs it a lazy binding.
bool flush_failed(FILE *f)
{
	const bool pending = f->_IO_write_ptr != f->_IO_write_base;
	return (pending && fflush(f) != 0) || (f->_flags & _IO_ERR_SEEN) != 0;
}

} // namespace

void standard_streams_open()
{
	// The lowest free descriptor is the one open() gives: open /dev/null until
	// it lands above 2.
	int fd;
	while ((fd = open("/dev/null", O_RDWR)) >= 0 && fd <= STDERR_FILENO) {
	}
	// Without /dev/null nothing can stand in for a closed one, and the run
	// goes on with the descriptors it was given.
	if (fd >= 0)
		close(fd);
}

void output_hold()
{
	const bool one_file = same_file(STDOUT_FILENO, STDERR_FILENO);
	setvbuf(stdout, one_file ? err_buffer : out_buffer, _IOFBF, one_file ? sizeof err_buffer : sizeof out_buffer);
	if (one_file)
		stderr = stdout;
	else
		setvbuf(stderr, err_buffer, _IOFBF, sizeof err_buffer);
}

void output_deliver()
{
	if (flush_failed(stdout))
		perror("error occurred: standard output");
	flush_failed(stderr);
}

void flush_file_systems_later()
{
	flush_asked = true;
}

void flush_file_systems_if_asked()
{
	if (!flush_asked)
		return;
	// The settings, and what a factory restore's shell copied, all lie on
	// the file system of /config: flushing that one alone does not make the
	// run wait for every other program's writes.
	const int dir = open(paths::config_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dir < 0 || syncfs(dir) != 0)
		sync();
	if (dir >= 0)
		close(dir);
}
