// sandbox_run.h - run the installed kvfile inside scripts/sandbox.
//
// run() lays the given settings files into a fresh sandbox, runs each step
// (the words after the program name) as one kvfile process, one after the
// other, and gives back what each printed and returned, the settings files
// as they were left, and the state of the device's layout afterwards.  Every
// call gets its own sandbox, so its own /config, /customer and semaphore.
//
// kvfile is spawned as "$TOOL_RUNNER <stage>/bin/kvfile ...": TOOL_RUNNER
// (empty by default) lets the same suite run a cross-built kvfile under an
// emulator, e.g. TOOL_RUNNER="qemu-arm -L /usr/arm-linux-gnueabihf".
#pragma once

#include "paths.h"

#include <optional>
#include <string>
#include <vector>

namespace e2e {

constexpr const char *kCgiPath = paths::cgi.data();
constexpr const char *kNetPath = paths::net.data();

// Bytes of the writable copies (reached through the settings paths) and of
// the factory copies; nullopt means the file does not exist.
struct Settings {
	std::optional<std::string> cgi, net, factory_cgi, factory_net;
};

struct Step {
	std::string out, err;
	int rc = -1;
	double seconds = 0;  // wall time of the process; only with Options::timed
	long long ended_ns = 0;  // when it ended, as date +%s%N; only with Options::timed
};

struct Options {
	bool shm_ro = false;   // /dev/shm read-only: the semaphore can't be created
	bool timed = false;    // measure each step inside the sandbox
	// Shell lines run before the first step and after the last one.  They see
	// $KVFILE (the command that runs kvfile) and may leave text in "$OUT/note".
	std::string prelude{};
	std::string postlude{};
	// Shell lines run in the background beside each step, with $STEP the
	// step's process id; the run goes on to the next step when both ended.
	std::string beside{};
	// Standard input of each step, in order; a step without one reads nothing.
	std::vector<std::string> inputs{};
};

struct Outcome {
	std::vector<Step> steps;
	Settings after;
	std::string layout;   // empty when both settings paths are still the
	                      // device's symlinks and /config holds nothing else
	std::string sem;      // "semhold value" after the run: "1", "absent", ...
	std::string note;     // what prelude or postlude left in "$OUT/note"
	std::string failure;  // empty unless the sandbox itself failed
};

// The installed program, as the steps invoke it (its argv[0]).
std::string kvfile();
// A helper program of tests/fixtures, by name, as the start of a shell command
// line: like kvfile it runs through $TOOL_RUNNER.
std::string fixture(const char *name);
// Shell-quotes one word.
std::string quote(const std::string &word);

Outcome run(const Settings &seed, const std::vector<std::vector<std::string>> &steps, const Options &opt = {});

}  // namespace e2e
