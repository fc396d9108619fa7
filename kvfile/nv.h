// nv.h - the settings store: the entry table, the store lock and the settings files.
//
// A run opens the lock handle (semaphore_init), loads one settings file into the
// table (load_kvfile), applies one table operation, writes the table back
// (kvfile_commit) or rebuilds the file (kvfile_update), and closes the handle
// (semaphore_close).  All state is static and lives for the process; nothing here
// allocates memory.
//
// The store lock is the system-wide named semaphore "sem_kvfile".  Every operation
// that needs it takes and releases it itself, for its own length only; the lock is
// not re-entrant, so nothing may call a lock-taking operation while holding it.
// Operations marked "under the caller's hold" never take it.
//
// On top of that, a run serialises its whole command against other runs with
// the command lock (CommandLock below): writers exclusively, readers shared.
//
// Every operation closes the files it opened and gives back what it took before
// it returns, on every path.
#pragma once

#include <cstddef>
#include <cstdint>

struct entry {
	char pkey[50];        // zero-terminated key, at most 49 bytes of text
	char pval[200];       // zero-terminated value, at most 199 bytes of text
	struct entry *pnext;  // unused link
};
typedef struct entry ENTRY, *PENTRY;

inline constexpr int kv_slots = 257;          // slots 0..256; every scan covers all of them
inline constexpr int kv_max_inserts = 256;    // inserts per process, into slots 0..255
inline constexpr size_t kv_key_max = sizeof(ENTRY::pkey) - 1;
inline constexpr size_t kv_val_max = sizeof(ENTRY::pval) - 1;
inline constexpr size_t kv_file_max = 4096;   // what the loader reads; commit never writes more
inline constexpr int kv_crc_mismatch = -0x12345678;

// The process's entry table.  A slot is empty when the first byte of its key is zero.
extern ENTRY ctbl[kv_slots];

// The 16-byte header of a settings file; all words little-endian.
struct kvfilehdr {
	uint32_t magicnum;   // 0x12345678
	uint32_t crcnum;     // CRC-8 of the body in the lowest byte
	uint32_t len;        // number of body bytes
	uint32_t hdrtail;    // 0x0A524448, "HDR\n"
	uint32_t alldata[];  // the body that follows the header
};
typedef struct kvfilehdr NVHDR, *PNVHDR;

inline constexpr uint32_t kv_magic = 0x12345678;
inline constexpr uint32_t kv_hdrtail = 0x0A524448;

// ---- store lock ----------------------------------------------------------------

// Opens (creating with count 1 and mode 0666) "sem_kvfile".  1 on success; 0 after
// reporting "sem_open:" with perror, in which case an earlier handle stays in use.
int semaphore_init();
// Waits for the lock until a deadline about two seconds ahead.  1 when taken, 0 when
// not (reported).  A hold left by a process that died holding it is given back once.
int semaphore_lock();
// Releases a hold that semaphore_lock gave.  It is a bug to call it otherwise.
void semaphore_unlock();
// Closes this process's handle; the semaphore itself remains.
void semaphore_close();

// ---- table operations (Results: see each) ---------------------------------------

int search_entry(const char *pkey);            // first equal slot, or -1; no lock
int insert_hashtbl(PENTRY pentry);             // 0, or -1 after 256 inserts; no lock
int key_update(PENTRY pentry, int idx);        // copies the value field; no lock
int kvfile_add_entry(PENTRY pentry);           // 0; -1 when the lock is not taken
int kvfile_set(PENTRY pentry);                 // same as kvfile_add_entry
int kvfile_del_entry(const char *pkey);        // 0; "no key found!!" when absent; no lock
int kvfile_get(const char *pkey);              // prints the value; slot or -1
int kvfile_all();                              // prints every pair sorted by key; 0 or -1
char *kvfile_get_val(const char *pkey);        // value field address or null
int kvfile_Set_val(const char *pkey, const char *vale);  // 1 changed; -1 absent, too long or no lock
int set_ctbl(char *tmpstr);                    // "key=value" token into the table; 0 or -1; no lock
int printctbl(int idx);
int clean_ctbl();

// ---- settings files -------------------------------------------------------------

// 0: header and checksum good and every token went into the table.
// kv_crc_mismatch: the checksum (or the length) in the header does not match the body.
// -1: any other failure (reported).  A body with a token that does not fit an entry
// is refused whole, the table untouched; when the table fills up, the pairs that
// fitted stay.
int load_kvfile(const char *kvfile_path);
// Writes the whole table into the existing file at kvfile_path, replacing it
// atomically: at every instant the file is the whole old or the whole new image.
// 0 written; 1 not written (missing file, too large, I/O failure; reported);
// -1 the lock was not taken.  Never creates the file.
int kvfile_commit(const char *kvfile_path);
// Restores a missing or near-empty settings file from its factory copy, loads its
// body without testing header or checksum, and commits.  0 when the body was handed
// on to kvfile_commit, -1 otherwise.
int kvfile_update(const char *kvfile_path);
// Removes a replacement image that a killed commit left behind.  Call only while
// holding the command lock (in either mode): then no commit can be running.
void kvfile_discard_stale(const char *kvfile_path);

// ---- command lock ---------------------------------------------------------------

// Serialises whole commands against other runs: flock on "/dev/shm/kvfile.lock",
// which never changes when a settings file is replaced, and which the kernel gives
// back when its holder dies.  While it is held, SIGINT, SIGTERM, SIGHUP, SIGQUIT and
// SIGPIPE are blocked; they act once it is released.
class CommandLock {
public:
	CommandLock() = default;
	CommandLock(const CommandLock &) = delete;
	CommandLock &operator=(const CommandLock &) = delete;
	~CommandLock() { release(); }

	// Waits (bounded) for the lock.  true when held; false after reporting why.
	bool acquire(bool exclusive);
	// Turns a shared hold into an exclusive one (not atomically: others may
	// change the files in between).  true when held exclusively.
	bool upgrade();
	void release();

private:
	bool wait_for(int op);
	int fd_ = -1;
	bool held_ = false;
};
