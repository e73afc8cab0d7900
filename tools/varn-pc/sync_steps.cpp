// sync's steps, one function each: list, put (a file or a folder tree),
// get (the same), delete, mkdir, cd. Bodies move piece by piece between the
// local file and the link, never whole in memory. Names the phone lists are
// checked before they become local paths: one path element, no control bytes.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "sync.h"

namespace varn_pc {

namespace {

// Deeper than this a folder tree is taken for a loop (a link, or a phone
// that lists a folder inside itself).
constexpr int kMostDepth = 64;

// A remote time of 0 counts as unknown, so such an entry is never taken for the same and is
// transferred again. Otherwise size and time must both match exactly; a copy one second off is
// sent anew.
bool same_file(const struct stat& local, const varn_obex::Entry& remote) {
    return remote.modified != 0 && static_cast<uint64_t>(local.st_size) == remote.size &&
           local.st_mtime == remote.modified;
}

// An empty `dir` gives the bare name, and a `dir` that ends in a slash gets no second one:
// "photos/" and "a.jpg" give "photos/a.jpg", as "photos" does.
std::string join(const std::string& dir, const std::string& name) {
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace

// Hands out a pointer to the cached entries_, not a copy. Whatever changes the folder or its
// contents must clear listed_ or update the cache, and a caller that goes on to another folder
// must copy what it still needs, since the next fetch refills the same vector.
int SyncRun::listing(const std::vector<varn_obex::Entry>*& entries) {
    if (!listed_) {
        s_.verbose("OBEX: Get folder listing");
        // The limit is armed for this transfer alone. The progress callback sets over_limit_ once
        // the listing passes it, which interrupts the client, and obex_failure turns that into its
        // own message. Left armed, it would also stop the get or put of a file over 1 MiB.
        body_limit_ = kMaxListing;
        bool ok = obex_.list_folder(entries_);
        body_limit_ = 0;
        if (!ok) return obex_failure("folder listing");
        listed_ = true;
    }
    entries = &entries_;
    return kExitOk;
}

const varn_obex::Entry* SyncRun::find(const std::vector<varn_obex::Entry>& entries, const std::string& name) {
    for (const auto& e : entries)
        if (e.name == name) return &e;
    return nullptr;
}

// Moves the session one folder down, creating the folder when `create` is set. The cached listing
// is dropped before the request, so it cannot be used for the wrong folder, while folder_ changes
// only once the phone has agreed. folder_ keeps its closing slash, which leave relies on.
int SyncRun::enter(const std::string& name, bool create, const std::string& what) {
    s_.verbose("OBEX: SetPath " + std::string(create ? "create " : "") + escape_text(name));
    listed_ = false;
    if (!obex_.setpath(name, create)) return obex_failure(what);
    folder_ += name + "/";
    return kExitOk;
}

int SyncRun::leave(const std::string& what) {
    s_.verbose("OBEX: SetPath parent");
    listed_ = false;
    if (!obex_.setpath_parent()) return obex_failure(what);
    // Cuts the last element and keeps the slash before it: in "/photos/2024/" the search starts at
    // index 11, before the closing slash, finds the one at 7 and leaves "/photos/". At the top
    // there is nothing to cut, and folder_ stays "/".
    if (folder_ != "/") folder_ = folder_.substr(0, folder_.rfind('/', folder_.size() - 2) + 1);
    return kExitOk;
}

int SyncRun::list(Json& j) {
    const std::vector<varn_obex::Entry>* entries = nullptr;
    listed_ = false;  // asked for: fresh
    if (int rc = listing(entries); rc != kExitOk) return rc;
    j["folder"] = folder_;
    Json list = Json::array();
    if (!s_.opt.json) fprintf(report_, "Folder %s on the phone:\n", escape_text(folder_).c_str());
    for (const auto& e : *entries) {
        list.push_back(Json{{"name", e.name}, {"folder", e.folder}, {"size", e.folder ? 0 : e.size}});
        if (s_.opt.json) continue;
        // The server's names, escaped: never used as paths here.
        std::string name = escape_text(e.name);
        // Names narrower than 30 columns are padded so that the sizes line up: width 12 gets 18
        // spaces, width 45 none. The min keeps the unsigned subtraction from wrapping round on
        // long names.
        if (e.folder) fprintf(report_, "  %s/\n", name.c_str());
        else
            fprintf(report_, "  %s%s %llu bytes\n", name.c_str(),
                    std::string(30 - std::min<size_t>(30, text_width(name)), ' ').c_str(),
                    static_cast<unsigned long long>(e.size));
    }
    j["entries"] = list;
    return kExitOk;
}

// ---- put ------------------------------------------------------------------------

int SyncRun::put_file(int fd, const struct stat& st, const std::string& name, const std::string& shown, Tally& t) {
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (skip_same_) {
        const std::vector<varn_obex::Entry>* entries = nullptr;
        // With --skip-same the first file put into a folder fetches its listing; later ones are
        // compared with the cached copy, which is kept current further down.
        if (int rc = listing(entries); rc != kExitOk) return rc;
        const varn_obex::Entry* there = find(*entries, name);
        if (there && !there->folder && same_file(st, *there)) {
            ++t.skipped;
            t.entries.push_back(Json{{"path", shown}, {"size", size}, {"skipped", true}});
            if (!s_.opt.json) fprintf(report_, "Skipped %s (the same on the phone)\n", escape_text(shown).c_str());
            return kExitOk;
        }
    }
    s_.verbose("OBEX: Put " + escape_text(name) + " (" + std::to_string(size) + " bytes)");
    std::string read_error;
    bool ok;
    {
        ProgressBar bar(s_, "put " + shown);
        // The progress callback draws through bar_, which points at this local object, so it must
        // be null again before the block ends and the bar is destroyed.
        bar_ = &bar;
        // Feeds the body piece by piece from `fd`. A read broken off by a signal is tried again;
        // an error, or an end of file, leaves its reason in read_error. That text is looked at
        // only when the put failed, to tell trouble with the local file from trouble on the link.
        ok = obex_.put(name, size, [fd, &read_error](char* buf, size_t max) -> ssize_t {
            for (;;) {
                ssize_t n = read(fd, buf, max);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) read_error = strerror(errno);
                else if (n == 0) read_error = "the file became shorter while it was sent";
                return n;
            }
        }, st.st_mtime);
        bar_ = nullptr;
    }
    // After a failed put it is not known what the phone holds under this name, so the cached
    // listing is dropped.
    if (!ok) listed_ = false;
    if (!ok && !read_error.empty() && !obex_.interrupted())
        return close_session(kExitOther, "cannot read " + shown + ": " + read_error);
    if (!ok) return obex_failure("put " + shown);
    if (listed_) {  // the listing in hand, brought up to date
        varn_obex::Entry now{name, false, size, st.st_mtime};
        // An entry of the same name is replaced, not joined by a second one, because find returns
        // the first match and would go on seeing the old size and time. The local time is stored,
        // so putting the same file again in this session can be skipped.
        auto at = std::find_if(entries_.begin(), entries_.end(), [&](auto& e) { return e.name == name; });
        if (at == entries_.end()) entries_.push_back(now);
        else *at = now;
    }
    ++t.files;
    t.bytes += size;
    t.entries.push_back(Json{{"path", shown}, {"size", size}, {"skipped", false}});
    if (!s_.opt.json) fprintf(report_, "Put %s (%llu bytes)\n", escape_text(shown).c_str(), static_cast<unsigned long long>(size));
    return kExitOk;
}

// Sends one folder and calls itself for those inside. On success the session stands where it
// began, as enter is matched by leave at the end; on failure the session is already closed, so the
// early returns need no leave. The names are gathered first, so no directory stays open during the
// recursion.
int SyncRun::put_tree(const std::string& dir, const std::string& name, const std::string& shown, int depth, Tally& t) {
    // The folder named on the command line has depth 0, so depth 64 still passes and 65 ends the
    // session.
    if (depth > kMostDepth) return close_session(kExitOther, dir + ": folders nested deeper than " + std::to_string(kMostDepth));
    std::vector<std::string> names;
    {
        UniqueDir d(opendir(dir.c_str()));
        if (!d) return close_session(kExitOther, "cannot read " + dir + ": " + strerror(errno));
        while (dirent* e = readdir(d.get()))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
    }
    // readdir promises no order; sorting makes the order of transfer and of the report repeatable.
    std::sort(names.begin(), names.end());
    if (int rc = enter(name, true, "put " + shown); rc != kExitOk) return rc;
    if (!s_.opt.json) fprintf(report_, "Into folder %s\n", escape_text(shown).c_str());
    for (const std::string& n : names) {
        std::string path = join(dir, n), inner = shown + "/" + n;
        // Links are followed to files only: a link to a folder could loop.
        struct stat lst {}, st {};
        // lstat tells whether the name is itself a link, stat what it leads to. A dangling link,
        // or a file gone since the folder was read, is skipped with a note and the rest still
        // goes.
        if (lstat(path.c_str(), &lst) != 0 || stat(path.c_str(), &st) != 0) {
            s_.progress("skipped " + escape_text(inner) + ": " + strerror(errno));
            continue;
        }
        if (S_ISDIR(st.st_mode) && !S_ISLNK(lst.st_mode)) {
            if (int rc = put_tree(path, n, inner, depth + 1, t); rc != kExitOk) return rc;
        } else if (S_ISREG(st.st_mode)) {
            // The path may have changed since stat, so the open file is examined again, and its
            // size and time are the ones sent. O_NONBLOCK keeps the open from hanging should a
            // FIFO have taken the file's place.
            UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            struct stat now {};
            if (!fd || fstat(fd.get(), &now) != 0 || !S_ISREG(now.st_mode))
                return close_session(kExitOther, "cannot read " + inner + ": " + strerror(errno ? errno : EINVAL));
            if (int rc = put_file(fd.get(), now, n, inner, t); rc != kExitOk) return rc;
        } else {
            s_.progress("skipped " + escape_text(inner) + ": " + (S_ISDIR(st.st_mode) ? "a link to a folder" : "not a regular file"));
        }
    }
    return leave("put " + shown);
}

int SyncRun::put(Step& st, Json& j) {
    Tally t;
    j["name"] = st.name;
    j["file"] = st.local;
    if (st.folder) {
        if (int rc = put_tree(st.local, st.name, st.name, 0, t); rc != kExitOk) return rc;
        j["folder"] = true;
        j["files"] = t.files;
        j["size"] = t.bytes;
        j["skipped"] = t.skipped;
        j["entries"] = t.entries;
        return kExitOk;
    }
    if (int rc = put_file(st.file.get(), st.st, st.name, st.name, t); rc != kExitOk) return rc;
    // Closes the file as soon as it is sent, rather than holding it until all the steps are done.
    st.file.reset();
    j["size"] = static_cast<uint64_t>(st.st.st_size);
    if (skip_same_) j["skipped"] = t.skipped != 0;
    return kExitOk;
}

// ---- get ------------------------------------------------------------------------

int SyncRun::get_file(const std::string& name, const std::string& local, const varn_obex::Entry* seen,
                      const std::string& shown, Tally& t) {
    struct stat have {};
    // Skipping needs an entry from the phone's listing and a regular file here. Standard output
    // has nothing to compare with, so it is always fetched.
    if (skip_same_ && seen && local != "-" && stat(local.c_str(), &have) == 0 && S_ISREG(have.st_mode) &&
        same_file(have, *seen)) {
        ++t.skipped;
        t.entries.push_back(Json{{"path", shown}, {"size", seen->size}, {"skipped", true}});
        if (!s_.opt.json) fprintf(report_, "Skipped %s (the same here)\n", escape_text(shown).c_str());
        return kExitOk;
    }
    OutputFile out;
    if (std::string why = out.open(local); !why.empty()) return close_session(kExitOther, "cannot write " + why);
    s_.verbose("OBEX: Get " + escape_text(name));
    bool ok;
    {
        ProgressBar bar(s_, "get " + shown);
        bar_ = &bar;
        ok = obex_.get(name, [&out](const char* data, size_t n) { return out.write(data, n); });
        bar_ = nullptr;
    }
    // A failed write here also makes the get fail, so the local reason is checked first; otherwise
    // the message would blame the phone. An interruption goes to obex_failure, which picks the
    // exit code for a signal.
    if (!ok && !out.why().empty() && !obex_.interrupted()) return close_session(kExitOther, "cannot write " + out.why());
    if (!ok) return obex_failure("get " + shown);
    // The time that came with the object is preferred, then the one in the listing; 0 stands for
    // neither known.
    time_t when = obex_.modified() ? obex_.modified() : seen ? seen->modified : 0;
    if (std::string why = out.commit(when); !why.empty()) return close_session(kExitOther, "cannot write " + why);
    ++t.files;
    t.bytes += out.written();
    t.entries.push_back(Json{{"path", shown}, {"size", out.written()}, {"skipped", false}});
    if (!s_.opt.json)
        fprintf(report_, "Got %s (%llu bytes)%s\n", escape_text(shown).c_str(), static_cast<unsigned long long>(out.written()),
                local == "-" ? "" : (" into " + escape_text(local)).c_str());
    return kExitOk;
}

int SyncRun::get_tree(const std::string& name, const std::string& local, const std::string& shown, int depth,
                      Tally& t) {
    if (depth > kMostDepth)
        return close_session(kExitOther, shown + ": folders on the phone nested deeper than " + std::to_string(kMostDepth));
    struct stat st {};
    // A folder that already exists is filled further, so a get can be repeated over an earlier
    // one. If something other than a folder has the name, the message says "not a directory"
    // rather than "file exists".
    if (::mkdir(local.c_str(), 0777) != 0 && !(errno == EEXIST && stat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
        return close_session(kExitOther, "cannot write " + local + ": " + strerror(errno == EEXIST ? ENOTDIR : errno));
    if (int rc = enter(name, false, "get " + shown); rc != kExitOk) return rc;
    const std::vector<varn_obex::Entry>* listed = nullptr;
    if (int rc = listing(listed); rc != kExitOk) return rc;
    std::vector<varn_obex::Entry> entries = *listed;  // the listing is fetched again inside
    if (!s_.opt.json) fprintf(report_, "From folder %s\n", escape_text(shown).c_str());
    for (const auto& e : entries) {
        std::string inner = shown + "/" + e.name;
        // A refused name costs only itself, with all that is below it if it is a folder. The count
        // is shared by the whole tree, and get turns it into a failure once the rest has been
        // fetched.
        if (std::string why = unsafe_local_name(e.name); !why.empty()) {
            s_.progress("skipped a name the phone listed in " + escape_text(shown) + ", '" + escape_text(e.name) + "': " + why);
            ++t.refused;
            continue;
        }
        int rc = e.folder ? get_tree(e.name, join(local, e.name), inner, depth + 1, t)
                          : get_file(e.name, join(local, e.name), &e, inner, t);
        if (rc != kExitOk) return rc;
    }
    return leave("get " + shown);
}

int SyncRun::get(const Step& st, Json& j) {
    // The current folder tells whether NAME is a folder (fetched whole).
    const std::vector<varn_obex::Entry>* entries = nullptr;
    if (int rc = listing(entries); rc != kExitOk) return rc;
    const varn_obex::Entry* seen = find(*entries, st.name);
    std::optional<varn_obex::Entry> entry;
    // Copied because find points into entries_, which the next listing may refill. A NAME that is
    // not listed leaves `entry` empty and is asked for as a file, so the phone's answer decides.
    if (seen) entry = *seen;
    Tally t;
    j["name"] = st.name;
    j["file"] = st.local;
    if (entry && entry->folder) {
        // Whether NAME is a folder is known only from the phone's listing, so this usage error
        // comes with the session open and has to close it.
        if (st.local == "-") return close_session(kExitUsage, "--get " + st.name + ": a folder cannot go to standard output");
        if (int rc = get_tree(st.name, st.local, st.name, 0, t); rc != kExitOk) return rc;
        j["folder"] = true;
        j["files"] = t.files;
        j["size"] = t.bytes;
        j["skipped"] = t.skipped;
        j["entries"] = t.entries;
        // The rest was fetched; the folder is not whole, and the command says so.
        if (t.refused)
            return close_session(kExitOther, "--get " + st.name + ": " + std::to_string(t.refused) +
                                                 " name(s) the phone listed cannot be local file names; left out");
        return kExitOk;
    }
    // The check before the session lets an existing local folder pass, since a folder of the phone
    // could go into it. Here NAME is fetched as a file, which cannot replace a folder.
    struct stat sb {};
    if (st.local != "-" && stat(st.local.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode))
        return close_session(kExitOther, "cannot write " + st.local + ": is a folder");
    if (int rc = get_file(st.name, st.local, entry ? &*entry : nullptr, st.name, t); rc != kExitOk) return rc;
    // get_file adds exactly one entry whenever it succeeds, so back() is there: the bytes written,
    // or the listed size when the file was skipped.
    j["size"] = t.entries.back()["size"];
    if (skip_same_) j["skipped"] = t.skipped != 0;
    return kExitOk;
}

// ---- the rest -------------------------------------------------------------------

int SyncRun::remove(const Step& st, Json& j) {
    s_.verbose("OBEX: Delete " + st.name);
    // Cleared before the request, so that after a failed delete too the phone is asked again.
    listed_ = false;
    if (!obex_.remove(st.name)) return obex_failure("delete " + st.name);
    j["name"] = st.name;
    if (!s_.opt.json) fprintf(report_, "Deleted %s\n", escape_text(st.name).c_str());
    return kExitOk;
}

int SyncRun::mkdir(const Step& st, Json& j) {
    s_.verbose("OBEX: SetPath create " + st.name + ", then SetPath parent");
    // Creating a folder also moves the session into it, so leave must follow to bring both the
    // phone and folder_ back to where the step began.
    if (int rc = enter(st.name, true, "mkdir " + st.name); rc != kExitOk) return rc;
    if (int rc = leave("mkdir " + st.name); rc != kExitOk) return rc;
    j["name"] = st.name;
    if (!s_.opt.json) fprintf(report_, "Made folder %s\n", escape_text(st.name).c_str());
    return kExitOk;
}

int SyncRun::cd(const Step& st, Json& j) {
    if (st.name == "/") {
        s_.verbose("OBEX: SetPath root");
        listed_ = false;
        if (!obex_.setpath_root()) return obex_failure("cd /");
        folder_ = "/";
    } else if (st.name == "..") {
        // At the top the request still goes to the phone, whose answer decides whether the step
        // fails; folder_ stays "/" either way.
        if (int rc = leave("cd .."); rc != kExitOk) return rc;
    } else {
        if (int rc = enter(st.name, false, "cd " + st.name); rc != kExitOk) return rc;
    }
    j["folder"] = folder_;
    if (!s_.opt.json) fprintf(report_, "In folder %s\n", escape_text(folder_).c_str());
    return kExitOk;
}

}  // namespace varn_pc
