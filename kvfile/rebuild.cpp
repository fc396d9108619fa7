// rebuild.cpp - rebuilding a settings file from its body, and restoring a
// missing or near-empty one from its factory copy first.
#include "nv.h"

#include "fd.h"
#include "paths.h"
#include "replace.h"
#include "settings_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A file this short holds no pair: it is restored from its factory copy.
constexpr off_t near_empty_size = 9;

// The shell's commands that restore a file, and the line that says so.
struct factory_copy {
	const char *path, *remove, *copy, *told;
};

constexpr auto cgi_remove = paths::join("rm -f ", paths::cgi_copy);
constexpr auto net_remove = paths::join("rm -f ", paths::net_copy);
constexpr auto cgi_cp = paths::join("cp -f ", paths::cgi_factory, " ", paths::config_dir);
constexpr auto net_cp = paths::join("cp -f ", paths::net_factory, " ", paths::config_dir);
constexpr auto cgi_told = paths::join("Rewrite ", paths::cgi_copy, " !!!!!!!!!!!!!!");
constexpr auto net_told = paths::join("Rewrite ", paths::net_copy, " !!!!!!!!!!!!!!");
static_assert(std::string_view(cgi_cp.data()) == "cp -f /customer/wifi/webserver/www/cgi-bin/cgi_config.bin /config/");

constexpr factory_copy factory_copies[] = {
	{paths::cgi.data(), cgi_remove.data(), cgi_cp.data(), cgi_told.data()},
	{paths::net.data(), net_remove.data(), net_cp.data(), net_told.data()},
};

void run_shell(const char *command)
{
	fflush(stdout);  // keep our lines in order with the shell's
	(void)!system(command);
}

void restore_factory_copy(const char *kvfile_path)
{
	for (const factory_copy &f : factory_copies) {
		if (strcmp(kvfile_path, f.path) == 0) {
			run_shell(f.remove);
			run_shell(f.copy);
			puts(f.told);
			return;
		}
	}
}

// Opens the settings file; one that is missing or near-empty is restored
// from its factory copy first, keeping the owner and mode of the file it
// replaces (a passphrase that only its owner could read stays so).
Fd open_or_restore(const char *kvfile_path)
{
	Fd file(open_settings(kvfile_path, O_RDONLY));
	off_t size = file ? lseek(file.get(), 0, SEEK_END) : -1;
	if (file && size > near_empty_size)
		return file;
	struct stat old;
	const bool replaced = file && fstat(file.get(), &old) == 0 && S_ISREG(old.st_mode);
	file.reset();
	restore_factory_copy(kvfile_path);
	file.reset(open_settings(kvfile_path, O_RDONLY));
	if (file && replaced) {
		(void)!fchown(file.get(), old.st_uid, old.st_gid);
		fchmod(file.get(), old.st_mode & 07777);
	}
	return file;
}

} // namespace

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
