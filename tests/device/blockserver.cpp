// blockserver - a disk with a volatile write cache, for the power-cut tests:
// an NBD server on a Unix socket that qemu uses as the emulated board's disk.
//
//   blockserver IMAGE SOCKET MODE SEED [TRACE MARKS]
//
// Every write goes to the cache (what the guest reads back) and reaches the
// medium (IMAGE) only when the guest flushes, or at once when it is written
// with FUA.  One connection is served; when it ends without the client's
// disconnect request (qemu was killed: the power was cut), MODE says what
// becomes of the writes still in the cache:
//   drop     all are lost
//   subset   each 512-byte sector still in the cache reaches the medium or not,
//            at random from SEED, independently of the others and of the order
//            in which they were written
// After a clean disconnect the cache is written out, as a disk does on an
// orderly power-off.  The medium is then written back to IMAGE and the server
// exits; it prints one line saying what it did.
//
// With TRACE and MARKS, the guest marks the requests of one command by reading
// the sector at MARKS + 2 * I * 256 KiB before it and the one at MARKS + (2 * I + 1) * 256 KiB after it: the server then
// writes the medium as it was at the first mark to TRACE.I.base and every
// write, write-zeroes, trim and flush between the marks to TRACE.I.trace, for
// tests/device/crashstates; the writes since the last flush before the first
// mark open the recording.  Each record is a type byte (w, z, t, f), a FUA
// byte, the offset (8 bytes) and the length (4 bytes), in host order, and for
// w the data.  The marks lie past the file system's end.
//
// Only what qemu's NBD client needs: fixed newstyle negotiation with
// NBD_OPT_GO (or NBD_OPT_EXPORT_NAME), simple replies, and the commands read,
// write, flush, disconnect, trim and write-zeroes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr uint64_t sector = 512;

// NBD protocol constants.
constexpr uint64_t nbd_magic = 0x4e42444d41474943ULL;      // "NBDMAGIC"
constexpr uint64_t opt_magic = 0x49484156454F5054ULL;      // "IHAVEOPT"
constexpr uint64_t opt_reply_magic = 0x3e889045565a9ULL;
constexpr uint32_t request_magic = 0x25609513;
constexpr uint32_t simple_reply_magic = 0x67446698;
constexpr uint16_t flag_fixed_newstyle = 1, flag_no_zeroes = 2;
constexpr uint32_t opt_export_name = 1, opt_abort = 2, opt_go = 7;
constexpr uint32_t rep_ack = 1, rep_info = 3, rep_err_unsup = 0x80000001;
constexpr uint16_t tflag_has_flags = 1, tflag_send_flush = 4, tflag_send_fua = 8,
		   tflag_send_trim = 32, tflag_send_write_zeroes = 64;
constexpr uint16_t cmd_read = 0, cmd_write = 1, cmd_disc = 2, cmd_flush = 3, cmd_trim = 4,
		   cmd_write_zeroes = 6;
constexpr uint16_t cmd_flag_fua = 1;
constexpr uint32_t err_inval = 22, err_io = 5;

int conn = -1;

bool read_all(void *buf, size_t n)
{
	auto *p = static_cast<char *>(buf);
	while (n) {
		ssize_t r = read(conn, p, n);
		if (r <= 0)
			return false;
		p += r;
		n -= size_t(r);
	}
	return true;
}

bool write_all(const void *buf, size_t n)
{
	auto *p = static_cast<const char *>(buf);
	while (n) {
		ssize_t r = write(conn, p, n);
		if (r <= 0)
			return false;
		p += r;
		n -= size_t(r);
	}
	return true;
}

uint64_t be64(uint64_t v) { return __builtin_bswap64(v); }

bool put32(uint32_t v)
{
	v = htonl(v);
	return write_all(&v, 4);
}
bool put64(uint64_t v)
{
	v = be64(v);
	return write_all(&v, 8);
}
bool put16(uint16_t v)
{
	v = htons(v);
	return write_all(&v, 2);
}

bool option_reply(uint32_t option, uint32_t type, const std::string &data)
{
	return put64(opt_reply_magic) && put32(option) && put32(type) && put32(uint32_t(data.size())) &&
	       write_all(data.data(), data.size());
}

std::vector<unsigned char> medium, cache;
std::set<uint64_t> dirty;  // sectors whose cached content has not reached the medium
uint64_t flushes, fua_writes;

// The recording of one command's requests (TRACE and MARKS given).
std::string trace_prefix;
uint64_t marks = UINT64_MAX;
constexpr uint64_t mark_step = 256 << 10;
FILE *trace;
bool trace_failed;
// The writes since the last flush, each as written (offset, bytes), while
// recording may begin.
std::vector<std::pair<uint64_t, std::vector<unsigned char>>> unflushed;

bool save(const std::string &path, const std::vector<unsigned char> &image)
{
	FILE *f = fopen(path.c_str(), "wb");
	bool ok = f && fwrite(image.data(), 1, image.size(), f) == image.size();
	return (f && fclose(f) == 0) && ok;
}

void record(char type, bool fua, uint64_t offset, uint32_t len, const unsigned char *data);

// A read of a mark opens or closes the recording of command I.
void on_read(uint64_t offset)
{
	if (offset < marks || (offset - marks) % mark_step)
		return;
	uint64_t n = (offset - marks) / mark_step, i = n / 2;
	std::string base = trace_prefix + "." + std::to_string(i);
	if (n % 2 == 0) {
		if (trace)
			fclose(trace);
		trace = fopen((base + ".trace").c_str(), "wb");
		if (!trace || !save(base + ".base", medium)) {
			trace_failed = true;
			return;
		}
		// The requests written since the last flush (a checkpoint under way)
		// open the recording, as writes of its first epoch.
		for (const auto &w : unflushed)
			record('w', false, w.first, uint32_t(w.second.size()), w.second.data());
	} else if (trace) {
		trace_failed |= fclose(trace) != 0;
		trace = nullptr;
	}
}

void record(char type, bool fua, uint64_t offset, uint32_t len, const unsigned char *data)
{
	if (!trace)
		return;
	char head[2] = {type, char(fua)};
	bool ok = fwrite(head, 1, 2, trace) == 2 && fwrite(&offset, 8, 1, trace) == 1 &&
		  fwrite(&len, 4, 1, trace) == 1 && (!data || fwrite(data, 1, len, trace) == len);
	trace_failed |= !ok;
}

void persist(uint64_t s)
{
	memcpy(&medium[s * sector], &cache[s * sector], sector);
}

void flush_all()
{
	for (uint64_t s : dirty)
		persist(s);
	dirty.clear();
}

// Fixed newstyle negotiation; true when the client asked for the export.
bool negotiate()
{
	if (!put64(nbd_magic) || !put64(opt_magic) || !put16(flag_fixed_newstyle | flag_no_zeroes))
		return false;
	uint32_t client_flags;
	if (!read_all(&client_flags, 4))
		return false;
	bool no_zeroes = ntohl(client_flags) & flag_no_zeroes;
	uint16_t tflags = tflag_has_flags | tflag_send_flush | tflag_send_fua | tflag_send_trim |
			  tflag_send_write_zeroes;
	for (;;) {
		uint64_t magic;
		uint32_t option, len;
		if (!read_all(&magic, 8) || !read_all(&option, 4) || !read_all(&len, 4))
			return false;
		option = ntohl(option);
		len = ntohl(len);
		if (be64(magic) != opt_magic || len > 4096)
			return false;
		std::string data(len, '\0');
		if (!read_all(data.data(), len))
			return false;
		uint64_t size = be64(medium.size());
		uint16_t tf = htons(tflags);
		if (option == opt_export_name) {
			if (!write_all(&size, 8) || !write_all(&tf, 2))
				return false;
			if (!no_zeroes) {
				char zeroes[124] = {};
				if (!write_all(zeroes, sizeof zeroes))
					return false;
			}
			return true;
		}
		if (option == opt_go) {
			std::string info(12, '\0');
			uint16_t type = 0;  // NBD_INFO_EXPORT
			memcpy(&info[0], &type, 2);
			memcpy(&info[2], &size, 8);
			memcpy(&info[10], &tf, 2);
			return option_reply(option, rep_info, info) && option_reply(option, rep_ack, "");
		}
		if (option == opt_abort) {
			option_reply(option, rep_ack, "");
			return false;
		}
		if (!option_reply(option, rep_err_unsup, ""))
			return false;
	}
}

bool reply(uint64_t handle, uint32_t error, const void *data, size_t n)
{
	return put32(simple_reply_magic) && put32(error) && write_all(&handle, 8) &&
	       (!data || write_all(data, n));
}

// Serves requests; true when the client disconnected in order.
bool serve()
{
	std::vector<unsigned char> buf;
	for (;;) {
		uint32_t magic, len;
		uint16_t flags, type;
		uint64_t handle, offset;
		if (!read_all(&magic, 4) || !read_all(&flags, 2) || !read_all(&type, 2) ||
		    !read_all(&handle, 8) || !read_all(&offset, 8) || !read_all(&len, 4))
			return false;
		if (ntohl(magic) != request_magic)
			return false;
		flags = ntohs(flags);
		type = ntohs(type);
		offset = be64(offset);
		len = ntohl(len);
		bool in_range = offset <= cache.size() && len <= cache.size() - offset;
		switch (type) {
		case cmd_read:
			if (!in_range) {
				if (!reply(handle, err_inval, nullptr, 0))
					return false;
				break;
			}
			on_read(offset);
			if (!reply(handle, 0, &cache[offset], len))
				return false;
			break;
		case cmd_write:
		case cmd_write_zeroes:
		case cmd_trim: {
			if (type == cmd_write) {
				buf.resize(len);
				if (!read_all(buf.data(), len))
					return false;
			}
			if (!in_range || offset % sector || len % sector) {
				if (!reply(handle, in_range ? err_io : err_inval, nullptr, 0))
					return false;
				break;
			}
			if (type == cmd_write)
				memcpy(&cache[offset], buf.data(), len);
			else
				memset(&cache[offset], 0, len);
			record(type == cmd_write ? 'w' : type == cmd_trim ? 't' : 'z', flags & cmd_flag_fua, offset,
			       len, type == cmd_write ? buf.data() : nullptr);
			if (!trace && marks != UINT64_MAX && !(flags & cmd_flag_fua)) {
				if (type == cmd_write)
					unflushed.emplace_back(offset, buf);
				else
					unflushed.emplace_back(offset, std::vector<unsigned char>(len, 0));
			}
			for (uint64_t s = offset / sector; s < (offset + len) / sector; s++) {
				if (flags & cmd_flag_fua)
					persist(s);
				else
					dirty.insert(s);
			}
			fua_writes += (flags & cmd_flag_fua) != 0;
			if (!reply(handle, 0, nullptr, 0))
				return false;
			break;
		}
		case cmd_flush:
			record('f', false, 0, 0, nullptr);
			unflushed.clear();
			flush_all();
			flushes++;
			if (!reply(handle, 0, nullptr, 0))
				return false;
			break;
		case cmd_disc:
			return true;
		default:
			if (!reply(handle, err_inval, nullptr, 0))
				return false;
		}
	}
}

}  // namespace

int main(int argc, char **argv)
{
	if ((argc != 5 && argc != 7) || (strcmp(argv[3], "drop") && strcmp(argv[3], "subset"))) {
		fprintf(stderr, "usage: blockserver IMAGE SOCKET drop|subset SEED [TRACE MARKS]\n");
		return 2;
	}
	if (argc == 7) {
		trace_prefix = argv[5];
		marks = strtoull(argv[6], nullptr, 10);
	}
	const char *image = argv[1], *path = argv[2], *mode = argv[3];
	std::mt19937_64 rng(strtoull(argv[4], nullptr, 10));

	FILE *f = fopen(image, "rb");
	if (!f) {
		perror(image);
		return 1;
	}
	struct stat st;
	fstat(fileno(f), &st);
	medium.resize(size_t(st.st_size));
	if (st.st_size % sector || fread(medium.data(), 1, medium.size(), f) != medium.size()) {
		fprintf(stderr, "%s: cannot read it whole (or not a multiple of 512 bytes)\n", image);
		return 1;
	}
	fclose(f);
	cache = medium;

	int lsock = socket(AF_UNIX, SOCK_STREAM, 0);
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	if (strlen(path) >= sizeof addr.sun_path) {
		fprintf(stderr, "%s: socket path too long\n", path);
		return 1;
	}
	strcpy(addr.sun_path, path);
	unlink(path);
	if (bind(lsock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) || listen(lsock, 1)) {
		perror(path);
		return 1;
	}
	conn = accept(lsock, nullptr, nullptr);
	close(lsock);
	unlink(path);
	if (conn < 0) {
		perror("accept");
		return 1;
	}

	bool orderly = negotiate() && serve();
	size_t pending = dirty.size(), kept = 0;
	if (orderly) {
		flush_all();
		kept = pending;
	} else if (!strcmp(mode, "subset")) {
		for (uint64_t s : dirty) {
			if (rng() & 1) {
				persist(s);
				kept++;
			}
		}
	}

	std::string tmp = std::string(image) + ".tmp";
	f = fopen(tmp.c_str(), "wb");
	if (!f || fwrite(medium.data(), 1, medium.size(), f) != medium.size() || fclose(f) ||
	    rename(tmp.c_str(), image)) {
		perror(tmp.c_str());
		return 1;
	}
	if (trace)
		fclose(trace);
	if (trace_failed) {
		fprintf(stderr, "blockserver: the recording under %s failed\n", trace_prefix.c_str());
		return 1;
	}
	printf("blockserver: %s; %llu flushes, %llu FUA writes; %zu sectors in the cache, %zu kept\n",
	       orderly ? "orderly disconnect" : "power cut", (unsigned long long)flushes,
	       (unsigned long long)fua_writes, pending, kept);
	return 0;
}
