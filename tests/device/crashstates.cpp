// crashstates - every crash state of one command's requests to an ext4 disk,
// replayed on the host and judged.
//
//   crashstates BASE TRACE LEVEL JOBS KIND [BOOT]
//
// BASE is the medium before the command, TRACE its requests as
// tests/device/blockserver.cpp records them.  The flushes cut the requests
// into epochs: a power cut in epoch E keeps every write of the epochs before
// it, each FUA write of E that had completed, and of the other writes of E
// issued by then:
//   LEVEL request   any subset of the requests
//   LEVEL block     any subset of their 1 KiB blocks (a block written twice
//                   keeps none, or one of its versions in order), and of the
//                   512-byte sectors of a request of one block: a commit
//                   block, an inode table or a bitmap block written in
//                   halves, which the journal's checksums must catch
// A cut that leaves more than 16 such units free is not enumerated whole
// (2^17 states and more): its states keep any subset of its requests whole and
// tear at most one of them into any subset of its units.  It is counted; a
// cut of more than 16 requests, or a torn request of more than 16 units, is
// left out, counted, and fails the run.
// Each state is written to a scratch image, the journal is recovered as the
// kernel would (e2fsck -E journal_only; a state whose metadata that does not
// mend is repaired with e2fsck -fy and counted), and the settings files are
// read back (debugfs dump -p: bytes, owner, mode) with what /config holds.
// Each file must be as before the command or as after it, and /config may
// hold no more than the two files and kvfile's temporary file, which its next
// command removes.  With KIND restore, a settings file that is missing or at
// most 9 bytes long is allowed as well: the next boot gives it to a restore
// (tests/device/powercut checks that run on the board).
//
// With BOOT, the states that the board is to boot as well are appended to
// the image BOOT (one medium after the other, each as large as BASE; only
// what is not zero is written) and listed in BOOT.list, a line "fsck|- WANT"
// for each, WANT the judged state with its line ends as '|': one state of
// each distinct outcome, and every state whose metadata the journal's
// recovery did not leave sound.  tests/device/guest/crashboot.sh mounts each
// as the kernel would and runs kvfile on it.
//
// Prints one line with the counts, and each bad state; exits 1 when there is
// one.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr uint64_t block = 1024, sector = 512;

struct request {
	char type;  // w, z, t, f
	bool fua;
	uint64_t offset;
	std::vector<unsigned char> data;  // w: the bytes; z, t: zeros
};

// A piece of a state: bytes at an offset.
struct piece {
	uint64_t offset;
	const unsigned char *data;
	size_t len;
};

std::vector<unsigned char> read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
}

bool read_trace(const std::string &path, std::vector<request> &out)
{
	std::vector<unsigned char> t = read_file(path);
	size_t at = 0;
	while (at < t.size()) {
		if (t.size() - at < 14)
			return false;
		request r;
		r.type = char(t[at]);
		r.fua = t[at + 1];
		uint32_t len;
		memcpy(&r.offset, &t[at + 2], 8);
		memcpy(&len, &t[at + 10], 4);
		at += 14;
		if (r.type == 'w') {
			if (t.size() - at < len)
				return false;
			r.data.assign(t.begin() + long(at), t.begin() + long(at + len));
			at += len;
		} else if (r.type == 'z' || r.type == 't') {
			r.data.assign(len, 0);
		} else if (r.type != 'f') {
			return false;
		}
		out.push_back(std::move(r));
	}
	return true;
}

int run(const std::string &cmd)
{
	int st = system(cmd.c_str());
	return WIFEXITED(st) ? WEXITSTATUS(st) : 255;
}

std::string slurp(const std::string &path)
{
	std::vector<unsigned char> b = read_file(path);
	return std::string(b.begin(), b.end());
}

// What the next boot would find: each settings file ("missing", or its mode,
// owner, size and bytes in hex) and the names in /config; "fsck" first when
// the journal's recovery did not leave a sound file system.
std::string judge_image(const std::string &img, const std::string &dir, bool &repaired)
{
	repaired = false;
	int rc = run("e2fsck -E journal_only -y '" + img + "' >/dev/null 2>&1; e2fsck -fn '" + img +
		     "' >/dev/null 2>&1");
	if (rc != 0) {
		run("e2fsck -fy '" + img + "' >/dev/null 2>&1");
		repaired = true;
	}
	run("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
	std::ofstream cmds(dir + "/cmds");
	cmds << "dump -p /config/cgi_config.bin " << dir << "/0\n"
	     << "dump -p /config/net_config.bin " << dir << "/1\n"
	     << "ls /config\n";
	cmds.close();
	run("debugfs -f '" + dir + "/cmds' '" + img + "' >'" + dir + "/ls' 2>/dev/null");
	std::string out;
	for (const char *n : {"0", "1"}) {
		struct stat st;
		std::string p = dir + "/" + n;
		if (stat(p.c_str(), &st) != 0) {
			out += std::string(n) + ":missing\n";
			continue;
		}
		char head[64];
		snprintf(head, sizeof head, "%s:%o %u %u %lld ", n, unsigned(st.st_mode & 07777), unsigned(st.st_uid),
			 unsigned(st.st_gid), (long long)st.st_size);
		out += head;
		for (unsigned char c : slurp(p)) {
			char h[3];
			snprintf(h, sizeof h, "%02x", c);
			out += h;
		}
		out += "\n";
	}
	// debugfs echoes each command ("debugfs: ls /config"); ls prints lines of
	// "INODE  (RECLEN) NAME" triples.
	std::istringstream ls(slurp(dir + "/ls"));
	std::set<std::string> names;
	std::string line;
	while (std::getline(ls, line)) {
		if (line.starts_with("debugfs:"))
			continue;
		std::istringstream words(line);
		std::string w;
		while (words >> w)
			if (w != "." && w != ".." && w.front() != '(' && !std::all_of(w.begin(), w.end(), ::isdigit))
				names.insert(w);
	}
	out += "config:";
	for (const auto &n : names)
		out += " " + n;
	return out;
}

// The file T's line of a judged state.
std::string file_of(const std::string &state, char t)
{
	std::istringstream in(state);
	std::string line;
	while (std::getline(in, line))
		if (line.size() > 2 && line[0] == t && line[1] == ':')
			return line;
	return "";
}

bool damaged(const std::string &line)
{
	if (line.ends_with(":missing"))
		return true;
	std::istringstream in(line.substr(2));
	std::string mode, uid, gid;
	long long size = -1;
	in >> mode >> uid >> gid >> size;
	return size >= 0 && size <= 9;
}

bool allowed(const std::string &s, const std::string &pre, const std::string &post, bool restore)
{
	for (char t : {'0', '1'}) {
		std::string f = file_of(s, t);
		if (f != file_of(pre, t) && f != file_of(post, t) && !(restore && damaged(f)))
			return false;
	}
	std::string cfg = s.substr(s.rfind("config:") + 7);
	std::istringstream in(cfg);
	std::string n;
	while (in >> n)
		if (n != "cgi_config.bin" && n != "net_config.bin" && n != ".cgi_config.bin.tmp" &&
		    n != ".net_config.bin.tmp")
			return false;
	return true;
}

struct boot_state {
	std::string mask;  // '1' for each unit kept
	std::string state;  // as judge_image gives it
	bool fsck;  // the journal's recovery left it unsound
};

// Appends each state of to_boot (its mask of kept units, its judged state) to
// the image BOOT as a medium of SIZE bytes, writing only its blocks that are
// not zero, and its line to BOOT.list.
template <class ImageOf>
bool append_boot(const std::string &boot, size_t size, const std::vector<boot_state> &to_boot,
		 ImageOf image_of, size_t n_units)
{
	FILE *img = fopen(boot.c_str(), "r+b");
	if (!img)
		img = fopen(boot.c_str(), "w+b");
	FILE *list = fopen((boot + ".list").c_str(), "a");
	if (!img || !list || fseeko(img, 0, SEEK_END) != 0) {
		perror(boot.c_str());
		return false;
	}
	off_t at = ftello(img);
	if (at % off_t(size) != 0) {
		fprintf(stderr, "crashstates: %s does not hold whole media of %zu bytes\n", boot.c_str(), size);
		return false;
	}
	for (const auto &[mask, state, fsck] : to_boot) {
		std::vector<bool> kept(n_units);
		for (size_t u = 0; u < n_units; u++)
			kept[u] = mask[u] == '1';
		std::vector<unsigned char> bytes = image_of(kept);
		for (size_t b = 0; b < size; b += 4096) {
			size_t n = std::min<size_t>(4096, size - b);
			if (std::all_of(&bytes[b], &bytes[b] + n, [](unsigned char c) { return c == 0; }))
				continue;
			if (fseeko(img, at + off_t(b), SEEK_SET) != 0 || fwrite(&bytes[b], 1, n, img) != n) {
				perror(boot.c_str());
				return false;
			}
		}
		at += off_t(size);
		std::string want = state;
		std::replace(want.begin(), want.end(), '\n', '|');
		fprintf(list, "%s %s\n", fsck ? "fsck" : "-", want.c_str());
	}
	// The image's end: the last medium's zeros included.
	if (fflush(img) != 0 || ftruncate(fileno(img), at) != 0 || fclose(img) != 0 || fclose(list) != 0) {
		perror(boot.c_str());
		return false;
	}
	return true;
}

}  // namespace

int main(int argc, char **argv)
{
	if ((argc != 6 && argc != 7) || (strcmp(argv[3], "request") && strcmp(argv[3], "block"))) {
		fprintf(stderr, "usage: crashstates BASE TRACE request|block JOBS plain|restore [BOOT]\n");
		return 2;
	}
	const std::string base_path = argv[1], level = argv[3];
	const int jobs = std::max(1, atoi(argv[4]));
	const bool restore = !strcmp(argv[5], "restore");
	const std::string boot = argc == 7 ? argv[6] : "";
	std::vector<unsigned char> base = read_file(base_path);
	std::vector<request> reqs;
	if (base.empty() || !read_trace(argv[2], reqs)) {
		fprintf(stderr, "crashstates: cannot read %s or %s\n", argv[1], argv[2]);
		return 2;
	}

	// The units that a cut keeps or loses: whole requests, or their blocks.
	struct unit {
		int epoch;
		size_t req;  // its index: the order in which units are applied
		bool forced;  // a FUA write: kept once it completed
		piece p;
	};
	std::vector<unit> units;
	int epoch = 0, writes = 0, flushes = 0;
	for (size_t i = 0; i < reqs.size(); i++) {
		const request &r = reqs[i];
		if (r.type == 'f') {
			epoch++, flushes++;
			continue;
		}
		writes++;
		if (level == "request") {
			units.push_back({epoch, i, r.fua, {r.offset, r.data.data(), r.data.size()}});
		} else {
			const uint64_t step = r.data.size() == block ? sector : block;
			for (uint64_t at = 0; at < r.data.size(); at += step) {
				size_t n = size_t(std::min<uint64_t>(step, r.data.size() - at));
				units.push_back({epoch, i, r.fua, {r.offset + at, r.data.data() + at, n}});
			}
		}
	}
	const int epochs = epoch + 1;

	// The states: for a cut after the K-th request of epoch E, the epochs
	// before E whole, E's completed FUA writes among the first K, and any
	// subset of its other units among them.  Each state is the set of units
	// kept, deduplicated.
	std::set<std::vector<bool>> states;
	size_t too_many = 0, reduced = 0;
	for (int e = 0; e < epochs; e++) {
		std::vector<size_t> in_e;
		for (size_t u = 0; u < units.size(); u++)
			if (units[u].epoch == e)
				in_e.push_back(u);
		std::vector<size_t> reqs_e;
		for (size_t u : in_e)
			if (reqs_e.empty() || reqs_e.back() != units[u].req)
				reqs_e.push_back(units[u].req);
		for (size_t k = 0; k <= reqs_e.size(); k++) {
			std::vector<size_t> free_units;
			std::vector<bool> kept(units.size(), false);
			for (size_t u = 0; u < units.size(); u++)
				if (units[u].epoch < e)
					kept[u] = true;
			for (size_t u : in_e) {
				bool issued = k > 0 && units[u].req <= reqs_e[k - 1];
				if (!issued)
					continue;
				if (units[u].forced && units[u].req < reqs_e[k - 1])
					kept[u] = true;
				else
					free_units.push_back(u);
			}
			if (free_units.size() <= 16) {
				for (uint64_t mask = 0; mask < (uint64_t(1) << free_units.size()); mask++) {
					for (size_t j = 0; j < free_units.size(); j++)
						kept[free_units[j]] = mask >> j & 1;
					states.insert(kept);
				}
				continue;
			}
			// Too many to enumerate whole: every subset of the free units'
			// requests, each kept whole or lost, with at most one of them torn.
			std::vector<std::vector<size_t>> by_req;
			for (size_t u : free_units) {
				if (by_req.empty() || units[by_req.back().front()].req != units[u].req)
					by_req.emplace_back();
				by_req.back().push_back(u);
			}
			if (by_req.size() > 16) {
				too_many++;
				continue;
			}
			reduced++;
			for (size_t torn = 0; torn <= by_req.size(); torn++) {
				const size_t tearable = torn < by_req.size() ? by_req[torn].size() : 0;
				if (torn < by_req.size() && tearable > 16) {
					too_many++;  // a request of more than 16 units torn: not enumerated
					continue;
				}
				if (torn < by_req.size() && tearable < 2)
					continue;
				for (uint64_t mask = 0; mask < (uint64_t(1) << by_req.size()); mask++) {
					if (torn < by_req.size() && (mask >> torn & 1))
						continue;
					for (size_t g = 0; g < by_req.size(); g++)
						for (size_t u : by_req[g])
							kept[u] = mask >> g & 1;
					if (torn == by_req.size()) {
						states.insert(kept);
						continue;
					}
					for (uint64_t subset = 1; subset + 1 < (uint64_t(1) << tearable); subset++) {
						for (size_t j = 0; j < tearable; j++)
							kept[by_req[torn][j]] = subset >> j & 1;
						states.insert(kept);
					}
				}
			}
		}
	}
	std::vector<std::vector<bool>> list(states.begin(), states.end());
	std::vector<bool> all(units.size(), true), none(units.size(), false);

	// The scratch images beside the system's other temporary files, not in
	// /dev/shm, where the store's semaphore and lock files live.
	const char *tmp = getenv("TMPDIR");
	std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/crashstates.XXXXXX";
	const char *scratch_dir = mkdtemp(tmpl.data());
	if (!scratch_dir) {
		perror("mkdtemp");
		return 2;
	}
	const std::string scratch = scratch_dir;
	auto image_of = [&](const std::vector<bool> &kept) {
		std::vector<unsigned char> img = base;
		for (size_t u = 0; u < units.size(); u++)
			if (kept[u])
				memcpy(&img[units[u].p.offset], units[u].p.data, units[u].p.len);
		return img;
	};
	// The scratch image of a state is a sparse file: the base's blocks that
	// hold more than zeros, then the kept units over them, the rest a hole
	// (read as zeros).  Writing the whole medium for each state, and e2fsck
	// flushing it, cost most of a state's judging.
	std::vector<size_t> base_blocks;
	for (size_t b = 0; b < base.size(); b += 4096) {
		size_t n = std::min<size_t>(4096, base.size() - b);
		if (!std::all_of(&base[b], &base[b] + n, [](unsigned char c) { return c == 0; }))
			base_blocks.push_back(b);
	}
	auto judge = [&](const std::vector<bool> &kept, int worker, bool &repaired) {
		std::string path = scratch + "/img" + std::to_string(worker);
		int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		bool ok = fd >= 0 && ftruncate(fd, off_t(base.size())) == 0;
		for (size_t b : base_blocks) {
			size_t n = std::min<size_t>(4096, base.size() - b);
			ok = ok && pwrite(fd, &base[b], n, off_t(b)) == ssize_t(n);
		}
		for (size_t u = 0; u < units.size(); u++)
			if (kept[u])
				ok = ok && pwrite(fd, units[u].p.data, units[u].p.len, off_t(units[u].p.offset)) ==
						   ssize_t(units[u].p.len);
		if (fd < 0 || close(fd) != 0 || !ok) {
			perror(path.c_str());
			exit(2);
		}
		return judge_image(path, scratch + "/out" + std::to_string(worker), repaired);
	};
	bool rep;
	const std::string pre = judge(none, 0, rep), post = judge(all, 0, rep);

	// The workers judge every JOBS-th state; each writes its results to a file.
	std::vector<pid_t> pids;
	for (int w = 0; w < jobs; w++) {
		pid_t pid = fork();
		if (pid == 0) {
			std::ofstream res(scratch + "/res" + std::to_string(w));
			for (size_t i = size_t(w); i < list.size(); i += size_t(jobs)) {
				bool repaired;
				std::string s = judge(list[i], w, repaired);
				std::string hex;
				for (bool b : list[i])
					hex += b ? '1' : '0';
				res << (allowed(s, pre, post, restore) ? "ok" : "bad") << ' ' << (repaired ? "fsck" : "-")
				    << ' ' << hex << '\n'
				    << s << "\n.\n";
			}
			res.close();
			_exit(0);
		}
		pids.push_back(pid);
	}
	for (pid_t p : pids)
		waitpid(p, nullptr, 0);

	size_t bad = 0, repaired = 0, judged = 0;
	std::map<std::string, size_t> outcomes;
	// The states to boot: the first of each outcome, and every repaired one.
	std::map<std::string, std::string> first_of;
	std::vector<boot_state> to_boot;
	for (int w = 0; w < jobs; w++) {
		std::istringstream in(slurp(scratch + "/res" + std::to_string(w)));
		std::string head, line;
		while (std::getline(in, head)) {
			std::string s;
			while (std::getline(in, line) && line != ".")
				s += (s.empty() ? "" : "\n") + line;
			judged++;
			std::string verdict = head.substr(0, head.find(' '));
			const std::string mask = head.substr(head.rfind(' ') + 1);
			if (head.find(" fsck ") != std::string::npos) {
				repaired++;
				to_boot.push_back({mask, s, true});
			} else if (first_of.emplace(s, mask).second) {
				to_boot.push_back({mask, s, false});
			}
			std::string what = s == pre ? "before" : s == post ? "after" : verdict == "bad" ? "bad" : "other";
			outcomes[what]++;
			if (verdict == "bad") {
				bad++;
				if (bad <= 3)
					printf("  bad state (units kept %s):\n%s\n", head.substr(head.rfind(' ') + 1).c_str(),
					       s.c_str());
			}
		}
	}
	run("rm -rf '" + scratch + "'");
	if (!boot.empty() && !append_boot(boot, base.size(), to_boot, image_of, units.size()))
		return 2;
	std::string cuts;
	if (reduced)
		cuts += ", " + std::to_string(reduced) + " cuts with more than 16 free units with at most one request torn";
	if (too_many)
		cuts += ", " + std::to_string(too_many) +
			" cuts or torn requests left out (more than 16 free requests, or a request of more than 16 units)";
	printf("%s level: %d writes in %d epochs (%d flushes), %zu units, %zu states judged%s: %zu as before, %zu "
	       "as after, %zu other allowed, %zu bad; %zu repaired by e2fsck; %zu distinct outcomes%s\n",
	       level.c_str(), writes, epochs, flushes, units.size(), judged, cuts.c_str(), outcomes["before"],
	       outcomes["after"], outcomes["other"], bad, repaired, first_of.size() + repaired,
	       boot.empty() ? "" : (", " + std::to_string(to_boot.size()) + " to boot").c_str());
	if (judged != list.size()) {
		fprintf(stderr, "crashstates: %zu of %zu states judged\n", judged, list.size());
		return 2;
	}
	return bad == 0 && !too_many ? 0 : 1;
}
