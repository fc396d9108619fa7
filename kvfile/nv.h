// nv.h - the settings store: the entry table, the store lock and the settings files.
//
// This is the store's whole interface; behind it each mechanism has a file:
//   table.cpp          ctbl, the insert counter, lookup, change, listing order
//   body.cpp           a body's tokens, their judging, the splitter, set_ctbl
//   settings_file.cpp  the header record, the image, load and commit, and the
//                      loaded body they share (settings_file.h)
//   rebuild.cpp        kvfile_update and the factory copies
//   store_lock.cpp     the store lock: the hold protocol (hold_protocol.h) over
//                      store_semaphore.cpp (the run's one handle on "sem_kvfile")
//                      and holder_record.cpp (the hold lock and its record)
//   command_lock.cpp   the command lock between whole commands
//   signal_hold.cpp    what waits while the store is held
//   shm_file.cpp       the files kvfile keeps in /dev/shm
//   deadline.cpp       monotonic deadlines and bounded flock waits
//   output.cpp         the standard streams, written once the locks are gone
//   replace.cpp        durable replacement of a settings file
//
// Calling sequence of a run:
//   semaphore_init()            first, always: every lock-taking operation needs
//                               the handle (without it they fail, reporting
//                               "sem_lock: Bad file descriptor")
//   CommandLock::acquire()      (command_lock.h) the whole command against other runs
//   kvfile_discard_stale()      under the command lock
//   StoreHold                   (store_lock.h) one hold for the whole command
//   load_kvfile()               before any table operation
//   kvfile_set() ... kvfile_all()   one table operation
//   kvfile_commit() or kvfile_update()   for the changing commands
//   semaphore_close()
// All state is static and lives for the process, each piece in the one file
// that owns it; nothing here allocates memory.
//
// The store lock is the system-wide named semaphore "sem_kvfile" (store_lock.h).
// Every operation that needs it holds it through a StoreHold of its own, which
// inside an outer StoreHold shares that one hold; so a command that holds the
// store around its load, change and commit is one hold, and an operation called
// alone takes and gives back the lock itself.  Every operation gives back on
// every path exactly what it took.  Operations marked "no lock" never take it.
//
// Text arguments are zero-terminated.  A PENTRY argument points at an ENTRY
// whose pkey and pval are each zero-terminated within their fields (at most 49
// and 199 bytes of text); passing anything else is a bug.
//
// Trust: "sem_kvfile" is mode 0666, so any user may hold or post it; that can
// deny service or let a foreign program in beside a run, and nothing here can
// prevent it.  The files that kvfile keeps in /dev/shm (lock.h) are checked
// before use and never block a run beyond its deadlines (docs/guarantees.md).
#pragma once

#include "command_lock.h"
#include "store_lock.h"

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

// semaphore_init, semaphore_lock, semaphore_unlock, semaphore_close and the
// StoreHold guard: store_lock.h.

// ---- table operations -----------------------------------------------------------

int search_entry(const char *pkey);            // first equal slot, or -1; no lock
int insert_hashtbl(PENTRY pentry);             // 0, or -1 after 256 inserts; no lock
int key_update(PENTRY pentry, int idx);        // copies the value field into slot idx; no lock
int kvfile_add_entry(PENTRY pentry);           // 0; -1 when the lock is not taken
int kvfile_set(PENTRY pentry);                 // same as kvfile_add_entry
int kvfile_del_entry(const char *pkey);        // 0; "no key found!!" when absent; no lock
// The del command's: kvfile_del_entry, then every later slot with that key
// too, so that no copy of it is left for get to find.  0; no lock.
int kvfile_del_every(const char *pkey);
int kvfile_get(const char *pkey);              // prints the value; slot or -1
int kvfile_all();                              // prints every pair sorted by key; 0 or -1
char *kvfile_get_val(const char *pkey);        // value field address or null
int kvfile_Set_val(const char *pkey, const char *vale);  // 1 changed; -1 absent, too long or no lock
int set_ctbl(char *tmpstr);                    // "key=value" token into the table; 0 or -1; no lock
int printctbl(int idx);                        // idx 0..256; no lock
// Zeroes every slot; the insert counter keeps its value, so a process never
// makes more than 256 inserts, wiped or not.  No lock.
int clean_ctbl();
// Whether another insert can be made in this process.  No lock.
bool kvfile_insert_room();
// For batch, which is limited by the table and not by the insert counter:
// moves the non-empty slots to the front, in slot order, empties the rest, and
// lets the next insert follow them.  What a commit writes is unchanged.  No lock.
void pack_ctbl();
// The size of the file that kvfile_commit would write for the table now.  No lock.
size_t kvfile_image_size();

// ---- settings files -------------------------------------------------------------

// 0: header and checksum good and every token went into the table (a sound file
// with an empty body gives an empty table and 0).
// kv_crc_mismatch: the checksum (or the length) in the header does not match the body.
// -1: any other failure (reported).  A body with a token that does not fit an entry,
// or with a zero byte within its length, is refused whole, the table untouched;
// when the table fills up, the pairs that fitted stay.
int load_kvfile(const char *kvfile_path);
// For a run that only reads, or that changes one pair (kvfile_set_loaded):
// the same load, with the same result and messages, except that when the
// table is empty and no insert has been made, the pairs
// of a file that loads stay where the loader read them instead of being
// copied into ctbl.  kvfile_get_loaded and kvfile_all_loaded then answer from
// them exactly as kvfile_get and kvfile_all answer from the table that
// load_kvfile would have filled (and from ctbl when the pairs went there).
// They are valid until the next load, rebuild or commit; until then no
// operation that changes the table may be called.
int load_kvfile_readonly(const char *kvfile_path);
int kvfile_get_loaded(const char *pkey);       // as kvfile_get
int kvfile_all_loaded();                       // as kvfile_all
// For set and add after load_kvfile_readonly: kvfile_add_entry on the table
// that load_kvfile would have filled, and whether the key's first slot then
// holds the value (false after "index overflow", or when the lock is not
// taken: there is nothing to commit).  When the file's pairs stand as a commit
// lays them out, the change is made in the loaded body instead, and the next
// kvfile_commit writes that body, the same bytes as the table would give;
// nothing else may be called in between.
bool kvfile_set_loaded(PENTRY pentry);
// Writes the whole table into the existing file at kvfile_path, replacing it
// atomically (replace.h): at every instant the file is the whole old or the whole
// new image, except in the in-place rewrite that replace.h describes.
// 0 written, and then only "CRC update" on standard error, and a flush of the
// file systems once the run has given back its locks (output.h); 1 not written (missing file, too
// large, I/O failure; reported, and no "CRC update"); -1 the lock was not taken.
// Never creates the file.
int kvfile_commit(const char *kvfile_path);
// Under one hold: restores a missing or near-empty settings file from its factory
// copy ("Rewrite ..." only when it did; a file that is there but cannot be
// opened is reported and left alone), loads its body without testing header or
// checksum, and commits.  Every token that does
// not go into the table is named on standard error ("rebuild leaves out ..."),
// among them a last token cut off by the end of a file shorter than its header
// says.  0 when the body was handed on to kvfile_commit, -1 otherwise (no token:
// the file is not touched).
int kvfile_update(const char *kvfile_path);
// The settings path of the CGI file (TYPE "0"), or of the NET file: the texts
// that the front end passes to the store, as the store's restore knows them.
const char *kvfile_settings_path(bool cgi);
// Whether the settings file is there (a regular file where the path leads),
// whether it loads or not.  No lock.
bool kvfile_exists(const char *kvfile_path);
// Removes a replacement image that a killed commit left behind.  Call only while
// holding the command lock (in either mode): then no commit can be running.
void kvfile_discard_stale(const char *kvfile_path);
