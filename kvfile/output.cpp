// output.cpp - the standard streams and the end of a run.
#include "output.h"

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
	return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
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
	if (fflush(stdout) != 0 || ferror(stdout))
		perror("error occurred: standard output");
	fflush(stderr);
}

void flush_file_systems_later()
{
	flush_asked = true;
}

void flush_file_systems_if_asked()
{
	if (flush_asked)
		sync();
}
