/*
 * Turns the caller's steps into one shell script, runs it in a sandbox started with fork and
 * execv, and reads the results back from files. Host and script share a temporary directory bound
 * into the sandbox, where step i has in.i, out.i, err.i, rc.i and, when timed, ns.i. The seed tree
 * must be complete before the launch, and the after tree is read once the sandbox has ended. Step
 * words and paths go through quote(), while the prelude, postlude and beside texts enter the
 * script as they are.
 */
#include "sandbox_run.h"

#include "file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace e2e {

namespace {

namespace fs = std::filesystem;

using fixture::read_file_if;
using fixture::write_file;

void seed_file(const fs::path &dir, const char *name, const std::optional<std::string> &bytes)
{
	// An empty string still makes a file; only nullopt leaves it out.
	if (bytes)
		write_file(dir / name, *bytes);
}

// The runner prefix is the one place where the way kvfile is spawned can
// change; its words are split by the shell on purpose.
std::string runner_prefix()
{
	const char *runner = std::getenv("TOOL_RUNNER");
	// Unset and empty both give no prefix. Otherwise the trailing space keeps the last runner word
	// apart from the program.
	return runner && *runner ? std::string(runner) + " " : std::string();
}

std::string tool_command()
{
	return runner_prefix() + quote(kvfile());
}

std::string step_lines(const std::vector<std::string> &words, size_t i, const fs::path &dir, const Options &opt)
{
	std::string n = std::to_string(i);
	std::string line = tool_command();
	for (const std::string &w : words)
		line.append(" ").append(quote(w));
	// Step 0 with the words get and a ends in: 'get' 'a' <'DIR/in.0' >'DIR/out.0' 2>'DIR/err.0',
	// with DIR the run's directory.
	line += " <" + quote(dir / ("in." + n)) + " >" + quote(dir / ("out." + n)) + " 2>" + quote(dir / ("err." + n));
	std::string s;
	if (opt.timed)
		s += "t0=$(date +%s%N)\n";
	// The explicit input redirection also matters for the background form, because a shell may
	// give a background command /dev/null as its input. STEP is set before the subshell starts, so
	// the beside lines can use it.
	if (opt.beside.empty())
		s += line + "\n";
	else
		s += line + " &\nSTEP=$!\n(\n" + opt.beside + "\n) &\nBESIDE=$!\nwait $STEP\n";
	// This must come straight after the command or its wait, since any line between them would
	// replace $?. With beside lines, wait $STEP passes on the status of kvfile itself.
	s += "echo $? >" + quote(dir / ("rc." + n)) + "\n";
	if (opt.timed)
		s += "t1=$(date +%s%N)\necho $t0 $t1 >" + quote(dir / ("ns." + n)) + "\n";
	// The side job is awaited last, so that its status and its running time stay out of rc.i and
	// ns.i.
	if (!opt.beside.empty())
		s += "wait $BESIDE\n";
	return s;
}

std::string check_link(const fs::path &after, const char *name)
{
	fs::path link = after / "customer/wifi" / name;
	std::error_code ec;
	// The link is examined without following it: its target is an absolute path that only has its
	// meaning inside the sandbox. A missing link is reported here too.
	if (!fs::is_symlink(fs::symlink_status(link, ec)))
		return std::string(name) + " is no longer a symlink; ";
	std::string target = fs::read_symlink(link, ec).string();
	if (target != std::string("/config/") + name)
		return std::string(name) + " points to '" + target + "'; ";
	return {};
}

std::string layout_faults(const fs::path &after)
{
	std::string faults = check_link(after, "cgi_config.bin") + check_link(after, "net_config.bin");
	std::error_code ec;
	for (const auto &e : fs::directory_iterator(after / "config", ec)) {
		std::string name = e.path().filename().string();
		if (name != "cgi_config.bin" && name != "net_config.bin")
			faults += "/config/" + name + " left behind; ";
	}
	return faults;
}

// Gives the exit status, 128 plus the signal number for a killed child (137 for signal 9), or -1
// when fork or waitpid fails. The program needs a full path, as execv does not search PATH.
int spawn(const std::vector<std::string> &argv, const fs::path &log)
{
	pid_t pid = fork();
	if (pid == 0) {
		int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		dup2(fd, 1);
		dup2(fd, 2);
		std::vector<char *> args;
		for (const std::string &a : argv)
			args.push_back(const_cast<char *>(a.c_str()));
		args.push_back(nullptr);
		execv(args[0], args.data());
		// Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
		// from the parent, which would otherwise run or be flushed twice.
		_exit(127);
	}
	int status = 0;
	if (pid < 0 || waitpid(pid, &status, 0) != pid)
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

std::string kvfile()
{
	return STAGE_DIR "/bin/kvfile";
}

std::string fixture(const char *name)
{
	return runner_prefix() + quote(std::string(FIXTURE_DIR "/") + name);
}

std::string quote(const std::string &word)
{
	// A single quote can't stand inside single quotes, so each one closes the word, adds an
	// escaped quote and opens it again: it's becomes 'it'\''s'.
	std::string q = "'";
	for (char c : word) {
		if (c == '\'')
			q += "'\\''";
		else
			q += c;
	}
	return q + "'";
}

Outcome run(const Settings &seed, const std::vector<std::vector<std::string>> &steps, const Options &opt)
{
	Outcome o;
	char tmpl[] = "/tmp/kvfile-e2e.XXXXXX";
	if (!mkdtemp(tmpl)) {
		o.failure = "mkdtemp failed";
		return o;
	}
	const fs::path dir = tmpl;
	fs::create_directories(dir / "seed/config");
	fs::create_directories(dir / "seed/factory");
	fs::create_directories(dir / "after");
	seed_file(dir / "seed/config", "cgi_config.bin", seed.cgi);
	seed_file(dir / "seed/config", "net_config.bin", seed.net);
	seed_file(dir / "seed/factory", "cgi_config.bin", seed.factory_cgi);
	seed_file(dir / "seed/factory", "net_config.bin", seed.factory_net);

	// The path inside KVFILE carries no quotes of its own, because the shell does not remove
	// quotes that come out of an expansion. An unquoted $KVFILE then splits into runner and
	// program.
	std::string script = "cd /\nOUT=" + quote(dir) + "\nKVFILE=" + quote(runner_prefix() + kvfile()) + "\n" + opt.prelude + "\n";
	for (size_t i = 0; i < steps.size(); ++i) {
		write_file(dir / ("in." + std::to_string(i)), i < opt.inputs.size() ? opt.inputs[i] : "");
		script += step_lines(steps[i], i, dir, opt);
	}
	script += opt.postlude + "\n";
	// Asked after the postlude and in the same sandbox, while the semaphore of this run can still
	// be seen.
	script += fixture("semhold") + " value >" + quote(dir / "sem") + " 2>&1\n";
	write_file(dir / "steps.sh", script);

	std::vector<std::string> argv = {SANDBOX, "--seed", dir / "seed", "--save", dir / "after",
					 "--ro-bind", BUILD_DIR, "--bind", dir};
	if (opt.shm_ro)
		argv.push_back("--shm-ro");
	argv.insert(argv.end(), {"--", "/bin/sh", dir / "steps.sh"});
	int rc = spawn(argv, dir / "sandbox.log");
	if (rc != 0)
		o.failure = "sandbox exit " + std::to_string(rc) + ": " + read_file_if(dir / "sandbox.log").value_or("");

	// Done even after a sandbox failure; the fallback texts and -1 tell a step that left no file
	// from one that printed nothing.
	for (size_t i = 0; i < steps.size(); ++i) {
		std::string n = std::to_string(i);
		Step s;
		s.out = read_file_if(dir / ("out." + n)).value_or("<no stdout file>");
		s.err = read_file_if(dir / ("err." + n)).value_or("<no stderr file>");
		s.rc = std::atoi(read_file_if(dir / ("rc." + n)).value_or("-1").c_str());
		long long t0 = 0, t1 = 0;
		if (std::sscanf(read_file_if(dir / ("ns." + n)).value_or("").c_str(), "%lld %lld", &t0, &t1) == 2) {
			s.seconds = static_cast<double>(t1 - t0) / 1e9;
			s.ended_ns = t1;
		}
		o.steps.push_back(s);
	}
	const fs::path after = dir / "after";
	o.after.cgi = read_file_if(after / "config/cgi_config.bin");
	o.after.net = read_file_if(after / "config/net_config.bin");
	o.after.factory_cgi = read_file_if(after / "customer/wifi/webserver/www/cgi-bin/cgi_config.bin");
	o.after.factory_net = read_file_if(after / "customer/wifi/webserver/www/cgi-bin/net_config.bin");
	o.layout = layout_faults(after);
	o.sem = read_file_if(dir / "sem").value_or("<none>");
	o.note = read_file_if(dir / "note").value_or("");
	// With the line end gone, callers can compare with a plain "1" or "absent".
	if (!o.sem.empty() && o.sem.back() == '\n')
		o.sem.pop_back();

	std::error_code ec;
	// The error code overload keeps a failed cleanup from throwing away the finished outcome.
	fs::remove_all(dir, ec);
	return o;
}

}  // namespace e2e
