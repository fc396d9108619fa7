// rebuild.cpp - rebuilding a settings file from its body, and restoring a
// missing or near-empty one from its factory copy first.
#include "nv.h"

#include "fd.h"
#include "paths.h"
#include "replace.h"
#include "settings_file.h"
#include "text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A file this short holds no pair: it is restored from its factory copy.
constexpr off_t near_empty_size = 9;

// The factory copy of a settings file and the shell's commands that restore
// a missing file from it.  The file restored is the end of remove.
struct factory_copy {
	const char *path, *factory, *remove, *copy;
	const char *restored() const { return remove + remove_prefix; }
	static constexpr size_t remove_prefix = sizeof "rm -f " - 1;
};

constexpr auto cgi_remove = paths::join("rm -f ", paths::cgi_copy);
constexpr auto net_remove = paths::join("rm -f ", paths::net_copy);
constexpr auto cgi_cp = paths::join("cp -f ", paths::cgi_factory, " ", paths::config_dir);
constexpr auto net_cp = paths::join("cp -f ", paths::net_factory, " ", paths::config_dir);
static_assert(std::string_view(cgi_cp.data()) == "cp -f /customer/wifi/webserver/www/cgi-bin/cgi_config.bin /config/");
static_assert(std::string_view(cgi_remove.data() + factory_copy::remove_prefix) == paths::cgi_copy.data());

// Built where it is needed, from texts in the read-only data: a table of
// pointers would need relocating when the program starts.
factory_copy factory_of(bool cgi)
{
	if (cgi)
		return {paths::cgi.data(), paths::cgi_factory.data(), cgi_remove.data(), cgi_cp.data()};
	return {paths::net.data(), paths::net_factory.data(), net_remove.data(), net_cp.data()};
}

// Runs the command through the shell and waits for it: its exit status, or
// -1 when it did not run or end by itself.  Not through
// system(), which ignores SIGINT and SIGQUIT while it waits and so throws
// away one that arrives in the hold: the shell inherits the run's signal
// mask instead, so it finishes its copy, and what arrived acts once the
// store is given back.
int run_shell(const char *command)
{
	char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(command), nullptr};
	pid_t pid;
	if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0)
		return -1;
	int status;
	while (waitpid(pid, &status, 0) < 0) {
		if (errno != EINTR)
			return -1;
	}
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Puts the factory copy's bytes over the file open as old, by the durable
// replacement that keeps its owner and mode: at every instant the file is
// the whole old one or the whole copy, with the old one's rights.  false
// when the copy cannot be read whole (nothing is changed then).
bool replace_with_copy(const char *kvfile_path, const factory_copy &f, int old)
{
	static char copy[kv_file_max];
	Fd factory(::open(f.factory, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
	ssize_t n = factory ? read_full(factory.get(), copy, sizeof copy) : -1;
	if (n < 0) {
		perror(f.factory);
		return false;
	}
	if (static_cast<size_t>(n) == sizeof copy) {
		fprintf(stderr, "%s: longer than a settings file\n", f.factory);
		return false;
	}
	return replace_file(kvfile_path, old, copy, static_cast<size_t>(n), sizeof copy, load_reach);
}

// Whether the factory copy is there to be read; when it is not, says so.
bool factory_readable(const factory_copy &f)
{
	Fd factory(::open(f.factory, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
	if (!factory)
		perror(f.factory);
	return static_cast<bool>(factory);
}

// Restores a missing file from its factory copy by the shell's rm and cp;
// true when cp did it.
bool restore_missing(const factory_copy &f)
{
	return factory_readable(f) && run_shell(f.remove) >= 0 && run_shell(f.copy) == 0;
}

// Opens the settings file; one that is missing or near-empty is restored
// from its factory copy first, and "Rewrite" says so only when it was.  A
// near-empty file is replaced whole, keeping its owner and mode (a
// passphrase that only its owner could read stays so), also across a power
// cut; a missing one is restored by the shell's rm and cp.  A file that is
// there but cannot be opened (no right to read it, an I/O error, a link) is
// never taken for a missing one: it is reported and left as it is.
Fd open_or_restore(const char *kvfile_path)
{
	Fd file(open_settings(kvfile_path, O_RDONLY));
	if (!file && errno != ENOENT) {
		perror(kvfile_path);
		return file;
	}
	struct stat st;
	if (file && (stat_fd(file.get(), st) != 0 || st.st_size > near_empty_size))
		return file;
	const bool cgi = same_text(kvfile_path, paths::cgi.data());
	if (!cgi && !same_text(kvfile_path, paths::net.data()))
		return file;
	const factory_copy f = factory_of(cgi);
	bool restored;
	if (file) {
		file.reset();
		Fd writable(open_settings(kvfile_path, O_RDWR));
		if (!writable)
			perror(kvfile_path);
		restored = writable && factory_readable(f) && replace_with_copy(kvfile_path, f, writable.get());
	} else {
		restored = restore_missing(f);
	}
	if (restored)
		fprintf(stdout, "Rewrite %s !!!!!!!!!!!!!!\n", f.restored());
	else
		fprintf(stderr, "%s: not restored from its factory copy\n", kvfile_path);
	return Fd(open_settings(kvfile_path, O_RDONLY));
}

} // namespace

const char *kvfile_settings_path(bool cgi)
{
	return cgi ? paths::cgi.data() : paths::net.data();
}

int kvfile_update(const char *kvfile_path)
{
	StoreHold hold;
	if (!hold)
		return -1;
	Fd file = open_or_restore(kvfile_path);
	if (!file || rebuild_body_locked(file.get()) != 0)
		return -1;
	file.reset();
	kvfile_commit(kvfile_path);
	return 0;
}
