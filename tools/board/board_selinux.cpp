// The board's SELinux set-up, for its init: loading the binary policy,
// labelling files from file_contexts, and enforcing.
#include "board_selinux.h"

#include "platform/unique_fd.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <regex.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace board {

namespace {

// Brings SELinux up in stages over selinuxfs and extended attributes. load_policy mounts selinuxfs
// and hands the kernel the binary policy, and enforce then writes to the same mount, so it needs
// that mount in place. Labelling is separate: FileContexts::load turns text lines into entries,
// and label walks a tree, asking lookup for the context of each file it reaches. The two context
// functions work on the calling process through /proc/self/attr.
constexpr char kSelinuxFs[] = "/sys/fs/selinux";

bool write_whole(const std::string& path, const std::string& data) {
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    // selinuxfs takes a policy in one write.
    return fd && write(fd.get(), data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

}  // namespace

// An empty file and one that cannot be opened give the same result, so load and load_policy treat
// "" as failure.
std::string read_file(const std::string& path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    std::string out;
    if (!fd) return out;
    char buf[65536];
    for (ssize_t n; (n = read(fd.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
}

struct FileContexts::Entry {
    std::string stem;  // the regular expression's fixed start: a path that does not start so cannot match
    char kind = 0;     // 0: any; else 'f', 'd', 'l', 's', 'p', 'c', 'b' (--, -d, -l, ...)
    std::string context;
    regex_t re{};
    ~Entry() { regfree(&re); }
};

// Defined here because Entry is incomplete in the header, and unique_ptr needs the full type to
// destroy it.
FileContexts::FileContexts() = default;
FileContexts::~FileContexts() = default;

bool FileContexts::load(const char* path) {
    std::string text = read_file(path);
    if (text.empty()) return false;
    size_t start = 0;
    for (size_t nl; start < text.size(); start = nl + 1) {
        nl = text.find('\n', start);
        // A last line without a newline still counts; start then passes the end and the loop
        // stops.
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(start, nl - start);
        std::vector<std::string> words;
        for (size_t i = 0; i < line.size();) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            // A # starts a comment only at the beginning of a word; inside one it is kept.
            if (i >= line.size() || line[i] == '#') break;
            size_t j = line.find_first_of(" \t", i);
            if (j == std::string::npos) j = line.size();
            words.push_back(line.substr(i, j - i));
            i = j;
        }
        if (words.size() < 2 || words.size() > 3) continue;
        auto entry = std::make_unique<Entry>();
        entry->context = words.back();
        if (words.size() == 3) {
            const std::string& k = words[1];
            // "--" becomes 'f' and "-d" becomes 'd'; a middle word of another shape leaves 0,
            // which fits any file type.
            entry->kind = k == "--" ? 'f' : k.size() == 2 && k[0] == '-' ? k[1] : 0;
        }
        const std::string& re = words[0];
        for (char c : re) {
            if (strchr(".^$?*+|[({\\", c)) break;
            entry->stem += c;
        }
        // The anchors make the expression cover the whole path: "/data" alone does not match
        // "/data/x". A line that does not compile is dropped and the rest still load.
        if (regcomp(&entry->re, ("^(" + re + ")$").c_str(), REG_EXTENDED | REG_NOSUB) != 0) continue;
        entries_.push_back(std::move(entry));
    }
    // Entries add up over calls, so a second load puts its lines after the first's and they take
    // precedence in lookup.
    return !entries_.empty();
}

std::string FileContexts::lookup(const std::string& path, mode_t mode) const {
    char kind = S_ISREG(mode) ? 'f' : S_ISDIR(mode) ? 'd' : S_ISLNK(mode) ? 'l' : S_ISSOCK(mode) ? 's'
              : S_ISFIFO(mode) ? 'p' : S_ISCHR(mode) ? 'c' : S_ISBLK(mode) ? 'b' : 0;
    // The last line that matches wins.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        const Entry& s = **it;
        if (s.kind && s.kind != kind) continue;
        if (path.compare(0, s.stem.size(), s.stem) != 0) continue;
        if (regexec(&s.re, path.c_str(), 0, nullptr, 0) == 0) return s.context == "<<none>>" ? "" : s.context;
    }
    return "";
}

int FileContexts::label(const std::string& path, const std::string& as, const std::vector<std::string>& skip,
                        std::string& errors) const {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return 0;
    // Compared as exact strings against the real path, not the one under `as`. A match leaves out
    // the directory itself as well as its contents.
    for (const std::string& s : skip)
        if (path == s) return 0;
    int done = 0;
    // For a tree's root pass `as` as "": the top is looked up as "/", and its child "etc" as
    // "/etc". Passing "/" would give "//etc".
    std::string context = lookup(as.empty() ? "/" : as, st.st_mode);
    if (!context.empty()) {
        // The size includes the terminating NUL, which is stored with the label.
        if (lsetxattr(path.c_str(), "security.selinux", context.c_str(), context.size() + 1, 0) == 0) ++done;
        else if (errors.size() < 4096) errors += path + " (" + context + "): " + strerror(errno) + "\n";
    }
    if (!S_ISDIR(st.st_mode)) return done;
    DIR* d = opendir(path.c_str());
    if (!d) return done;
    // Names are collected and the directory closed before descending, so deep trees do not hold a
    // descriptor open per level.
    std::vector<std::string> names;
    for (dirent* e; (e = readdir(d));)
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.emplace_back(e->d_name);
    closedir(d);
    for (const std::string& n : names) done += label(path + "/" + n, as + "/" + n, skip, errors);
    return done;
}

bool load_policy(const char* policy, std::string& error) {
    mkdir(kSelinuxFs, 0755);
    // EBUSY is accepted because selinuxfs may already be mounted there.
    if (mount("selinuxfs", kSelinuxFs, "selinuxfs", MS_NOSUID | MS_NOEXEC, nullptr) != 0 && errno != EBUSY) {
        error = std::string("cannot mount selinuxfs (is the kernel started with security=selinux?): ") + strerror(errno);
        return false;
    }
    std::string bin = read_file(policy);
    if (bin.empty()) {
        error = std::string("cannot read ") + policy;
        return false;
    }
    if (!write_whole(std::string(kSelinuxFs) + "/load", bin)) {
        error = std::string("the kernel refuses the policy: ") + strerror(errno) + " (see dmesg)";
        return false;
    }
    return true;
}

bool enforce(std::string& error) {
    if (write_whole(std::string(kSelinuxFs) + "/enforce", "1")) return true;
    error = std::string("cannot enforce: ") + strerror(errno);
    return false;
}

std::string current_context() {
    std::string c = read_file("/proc/self/attr/current");
    while (!c.empty() && (c.back() == '\n' || c.back() == '\0')) c.pop_back();
    return c;
}

// Acts on the caller itself, so a process that forks must call this in the child, before its
// execve.
bool exec_context(const std::string& context) {
    return write_whole("/proc/self/attr/exec", context);
}

}  // namespace board
