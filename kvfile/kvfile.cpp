// kvfile - get, set, add, del, show, update or crc the device's Wi-Fi settings.
//
//   kvfile set TYPE NAME VALUE | get TYPE NAME | add TYPE NAME VALUE
//          del TYPE NAME x | show TYPE | update TYPE | crc TYPE
//          batch TYPE | batch -z TYPE
//
// TYPE "0" is the CGI settings file, anything else the NET one.  One run does one
// command.  The exit status is 0 whenever the store lock could be opened, whatever
// the command did; callers read the outcome from what is printed.  batch alone
// exits 1 when it stored nothing.
#include "batch.h"
#include "checks.h"
#include "deadline.h"
#include "nv.h"
#include "output.h"
#include "text.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

void usage(const char *prog)
{
	static constexpr char commands[] =
		"command:\n"
		"\tset <TYPE> <NAME> <VALUE>\tSet parameter to NAME\n"
		"\tget <TYPE> <NAME>\t\tGet parameter by NAME\n"
		"\tadd <TYPE> <NAME> <VALUE>\t\tAdd parameter by NAME\n"
		"\tdel <TYPE> <NAME>\t\tDelete parameter by NAME\n"
		"\tshow <TYPE>\t\t\tShow all parameters\n"
		"\tupdate <TYPE>\t\t\tupdate files crc\n";
	static_assert(sizeof commands - 1 == 264);
	fprintf(stderr, "Usage: %s [command] [TYPE] [NAME] [VALUE]\n", prog);
	fputs(commands, stderr);
	fputs("TYPE:\t0: CGI, 1: NET\n", stderr);
}

struct request {
	const char *path;
	const char *name;   // NAME, or null for commands without one
	const char *value;  // VALUE, or null
	ENTRY entry;        // zero-filled; key and value copied in when needed
	bool zero_ended;    // batch -z: records end in a zero byte
};

bool is_cgi(const request &r)
{
	return r.path == kvfile_settings_path(true);
}

// Refused before any file is touched (checks.h).
bool acceptable(const char *problem)
{
	if (!problem)
		return true;
	fprintf(stderr, "%s\n", problem);
	return false;
}

void fill_entry(request &r)
{
	copy_bytes(r.entry.pkey, r.name, text_size(r.name));
	if (r.value)
		copy_bytes(r.entry.pval, r.value, text_size(r.value));
}

void rebuild(const request &r)
{
	fprintf(stdout, "update %s\n", r.path);
	kvfile_update(r.path);
	flush_file_systems_later();
}

// Loads the file under hold; a CGI file that will not load is rebuilt (set,
// get and batch), and false tells the caller that its command is not carried
// out.  A reader gives the store back before it waits for the command lock
// alone, and rebuilds under a hold of its own.
bool load_or_rebuild_cgi(request &r, CommandLock &lock, StoreHold &hold, int (*load)(const char *) = load_kvfile)
{
	if (load(r.path) == 0)
		return true;
	if (!is_cgi(r))
		return false;
	if (lock.exclusive()) {
		kvfile_update(r.path);
		return false;
	}
	hold.release();
	if (lock.upgrade()) {
		StoreHold again;
		if (again)
			kvfile_update(r.path);
	}
	return false;
}

// Each command runs in one hold of the store, from its load to its commit.
// The result is the exit status: 0 for the words of the usage text, whatever
// they did; batch's tells whether the file was written.

int cmd_set(request &r, CommandLock &lock)
{
	StoreHold hold;
	if (!hold || !load_or_rebuild_cgi(r, lock, hold, load_kvfile_readonly))
		return 0;
	fill_entry(r);
	if (kvfile_set_loaded(&r.entry))
		kvfile_commit(r.path);
	return 0;
}

// get and show change nothing: their pairs need not be copied into the table.
int cmd_get(request &r, CommandLock &lock)
{
	StoreHold hold;
	if (!hold || !load_or_rebuild_cgi(r, lock, hold, load_kvfile_readonly))
		return 0;
	fill_entry(r);
	kvfile_get_loaded(r.entry.pkey);
	return 0;
}

int cmd_add(request &r, CommandLock &)
{
	StoreHold hold;
	if (!hold || load_kvfile_readonly(r.path) != 0)
		return 0;
	fill_entry(r);
	if (kvfile_set_loaded(&r.entry))
		kvfile_commit(r.path);
	return 0;
}

int cmd_del(request &r, CommandLock &)
{
	StoreHold hold;
	if (!hold || load_kvfile(r.path) != 0)
		return 0;
	fill_entry(r);
	kvfile_del_every(r.entry.pkey);
	kvfile_commit(r.path);
	return 0;
}

int cmd_show(request &r, CommandLock &)
{
	StoreHold hold;
	if (hold && load_kvfile_readonly(r.path) == 0)
		kvfile_all_loaded();
	return 0;
}

int cmd_update(request &r, CommandLock &)
{
	rebuild(r);
	return 0;
}

// Like set: a CGI file that will not load is rebuilt, and nothing is changed.
int cmd_batch(request &r, CommandLock &lock)
{
	StoreHold hold;
	if (!hold)
		return 1;
	if (!load_or_rebuild_cgi(r, lock, hold)) {
		fputs("batch not applied: nothing stored\n", stderr);
		return 1;
	}
	if (!batch_apply() || kvfile_commit(r.path) != 0)
		return 1;
	return 0;
}

// crc calls a file ok only once it has read it and found its checksum
// right, and changes nothing: its pairs need not be copied into the table.
// One that is there and does not load is rebuilt; when the file is missing,
// may not be read, or the store could not be held, what the store said is
// all that is said.
int cmd_crc(request &r, CommandLock &lock)
{
	int loaded = -1;
	bool repair = false;
	{
		StoreHold hold;
		if (hold) {
			loaded = load_kvfile_readonly(r.path);
			repair = loaded == kv_crc_mismatch || (loaded != 0 && kvfile_exists(r.path));
		}
	}
	if (loaded == 0) {
		fputs(r.path, stdout);  // no format to take apart
		fputs(":crc ok\n", stdout);
	} else if (repair && lock.upgrade()) {
		rebuild(r);
	}
	return 0;
}

enum class takes : uint8_t { nothing, name, pair, changes };
enum class word : uint8_t { set, get, add, del, show, update, crc, batch };

// Plain data, without pointers: nothing to relocate when the program starts.
struct command {
	char text[7];
	uint8_t argc;
	takes operands;
	bool changes;  // takes the command lock exclusively from the start
	word id;
};

constexpr command commands[] = {
	{"set", 5, takes::pair, true, word::set},
	{"get", 4, takes::name, false, word::get},
	{"add", 5, takes::pair, true, word::add},
	{"del", 5, takes::name, true, word::del},
	{"show", 3, takes::nothing, false, word::show},
	{"update", 3, takes::nothing, true, word::update},
	{"crc", 3, takes::nothing, false, word::crc},
	// Beyond the usage text's commands: many changes from standard input (batch.h).
	{"batch", 3, takes::changes, true, word::batch},
};

int run_command(const command &c, request &r, CommandLock &lock)
{
	switch (c.id) {
	case word::set:
		return cmd_set(r, lock);
	case word::get:
		return cmd_get(r, lock);
	case word::add:
		return cmd_add(r, lock);
	case word::del:
		return cmd_del(r, lock);
	case word::show:
		return cmd_show(r, lock);
	case word::update:
		return cmd_update(r, lock);
	case word::crc:
		return cmd_crc(r, lock);
	case word::batch:
		return cmd_batch(r, lock);
	}
	return 0;
}

const command *find_command(const char *text)
{
	for (const command &c : commands) {
		if (same_text(text, c.text))
			return &c;
	}
	return nullptr;
}

bool operands_acceptable(const command &c, const request &r)
{
	switch (c.operands) {
	case takes::nothing:
		return true;
	case takes::name:
		return acceptable(name_length_problem({r.name, text_size(r.name)}));
	case takes::pair:
		return acceptable(pair_problem({r.name, text_size(r.name)}, {r.value, text_size(r.value)}));
	case takes::changes:
		// All of it, before the lock: a slow writer must not hold up other runs.
		return batch_read(r.zero_ended);
	}
	return false;
}

int run(int argc, char **argv, request &r)
{
	const command *c = argc >= 2 && argc <= 5 ? find_command(argv[1]) : nullptr;
	// batch -z TYPE: the one option, in front of TYPE.
	r.zero_ended = c && c->operands == takes::changes && argc == 4 && same_text(argv[2], "-z");
	if (!c || argc != c->argc + r.zero_ended) {
		usage(argv[0]);
		return 0;
	}
	const int refused = c->operands == takes::changes ? 1 : 0;
	r.path = kvfile_settings_path(same_text(argv[2 + r.zero_ended], "0"));
	r.name = c->operands == takes::name || c->operands == takes::pair ? argv[3] : nullptr;
	r.value = c->operands == takes::pair ? argv[4] : nullptr;
	if (!operands_acceptable(*c, r))
		return refused;
	CommandLock lock;
	if (!lock.acquire(c->changes))
		return refused;
	kvfile_discard_stale(r.path);
	return run_command(*c, r, lock);
}

} // namespace

int main(int argc, char **argv)
{
	static request r;  // zero-filled: the terminators of the copied key and value
	Deadline::bound_run_from_environment();
	standard_streams_open();
	output_hold();
	int status = -1;
	if (semaphore_init()) {
		// Gives back the command lock.  The semaphore's mapping and the
		// record's descriptor go with the process: no call to the C
		// library, and so no lazy binding, is spent on them.
		status = run(argc, argv, r);
	} else {
		fputs("semaphore_init fail!!!\n", stderr);
	}
	// What could not be printed (standard output on a full disk, a closed
	// pipe) must not pass for an answer.
	output_deliver();
	flush_file_systems_if_asked();
	return status;
}
