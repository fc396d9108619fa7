// fd.h - a file descriptor that is closed on every path, whole-buffer I/O,
// and the status of a file.
#pragma once

#include <cerrno>
#include <cstddef>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// fstat and lstat, both through fstatat, which the C library makes each of
// them from: one function to bind lazily instead of two, the same system
// call.
inline int stat_fd(int fd, struct stat &st)
{
	return fstatat(fd, "", &st, AT_EMPTY_PATH);
}
inline int stat_name(const char *path, struct stat &st)
{
	return fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW);
}

class Fd {
public:
	explicit Fd(int fd = -1) : fd_(fd) {}
	Fd(Fd &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
	Fd(const Fd &) = delete;
	Fd &operator=(const Fd &) = delete;
	~Fd() { reset(); }
	explicit operator bool() const { return fd_ >= 0; }
	int get() const { return fd_; }
	// Closes what it holds and takes fd; false when the kernel refused the
	// close (a deferred write error, which a commit must not ignore).
	bool reset(int fd = -1)
	{
		int r = 0;
		if (fd_ >= 0)
			r = ::close(fd_);
		fd_ = fd;
		return r == 0;
	}

private:
	int fd_;
};

// Writes all n bytes through put(p, k), which writes at most k bytes from p
// and gives the count or -1; false on any failure, errno set.
template <class Put>
bool put_whole(const void *buf, size_t n, Put put)
{
	const char *p = static_cast<const char *>(buf);
	while (n > 0) {
		ssize_t w = put(p, n);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return false;
		p += w;
		n -= static_cast<size_t>(w);
	}
	return true;
}

// All n bytes at the file's offset.
inline bool write_all(int fd, const void *buf, size_t n)
{
	return put_whole(buf, n, [fd](const char *p, size_t k) { return ::write(fd, p, k); });
}

// All n bytes at offset off.
inline bool pwrite_all(int fd, const void *buf, size_t n, off_t off)
{
	return put_whole(buf, n, [fd, &off](const char *p, size_t k) {
		ssize_t w = ::pwrite(fd, p, k, off);
		if (w > 0)
			off += w;
		return w;
	});
}

// Reads until n bytes or end of file; the count, or -1 when nothing could be read.
inline ssize_t read_full(int fd, void *buf, size_t n)
{
	char *p = static_cast<char *>(buf);
	size_t got = 0;
	while (got < n) {
		ssize_t r = ::read(fd, p + got, n - got);
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0)
			return got ? static_cast<ssize_t>(got) : -1;
		if (r == 0)
			break;
		got += static_cast<size_t>(r);
	}
	return static_cast<ssize_t>(got);
}
