// sync's inner parts: the steps of the command line, and the run of an OBEX
// session that carries them out, one function per step (sync_steps.cpp),
// the opening and closing of the session (sync.cpp).
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "obex_client.h"
#include "pc.h"

namespace varn_pc {

// The longest folder listing read: some 10,000 entries, and with --json
// still well within a PC tool's memory. A server whose listing goes on past
// it is stopped, not followed.
constexpr uint64_t kMaxListing = 1 << 20;

struct Step {
    enum Kind { List, Put, Get, Delete, Mkdir, Cd } kind;
    std::string name;   // the object or folder on the phone
    std::string local;  // the file or folder on the PC (put, get)
    bool local_given = false;
    UniqueFd file = UniqueFd();  // put of a file: opened before the link changes hands
    struct stat st = {};         // ... and what it was then
    bool folder = false;         // put of a folder
};

const char* step_word(Step::Kind k);

class SyncRun {
public:
    SyncRun(Session& s, int fd, const sigset_t* wait_mask, bool skip_same, FILE* report);
    // Connect, the steps, Disconnect: an exit code.
    int run(std::vector<Step>& steps);

private:
    // One function per step; each returns kExitOk to go on, else the exit
    // code once the session is closed.
    int list(Json& j);
    int put(Step& st, Json& j);
    int get(const Step& st, Json& j);
    int remove(const Step& st, Json& j);
    int mkdir(const Step& st, Json& j);
    int cd(const Step& st, Json& j);

    // The pieces of put and get: one file, a folder tree.
    struct Tally {
        uint64_t files = 0, bytes = 0, skipped = 0;
        uint64_t refused = 0;  // names from the phone that may not become local paths
        Json entries = Json::array();
    };
    int put_file(int fd, const struct stat& st, const std::string& name, const std::string& shown, Tally& t);
    int put_tree(const std::string& dir, const std::string& name, const std::string& shown, int depth, Tally& t);
    int get_file(const std::string& name, const std::string& local, const varn_obex::Entry* seen,
                 const std::string& shown, Tally& t);
    int get_tree(const std::string& name, const std::string& local, const std::string& shown, int depth, Tally& t);
    // The current folder's listing (fetched once until the folder changes).
    int listing(const std::vector<varn_obex::Entry>*& entries);
    const varn_obex::Entry* find(const std::vector<varn_obex::Entry>& entries, const std::string& name);
    int enter(const std::string& name, bool create, const std::string& what);
    int leave(const std::string& what);

    int obex_failure(const std::string& what);
    int close_session(int rc, const std::string& why);
    int disconnect();

    Session& s_;
    varn_obex::Client obex_;
    bool skip_same_;
    FILE* report_;
    bool connected_ = false;
    std::string folder_ = "/";  // where the session stands, for people
    bool listed_ = false;
    std::vector<varn_obex::Entry> entries_;
    ProgressBar* bar_ = nullptr;
    uint64_t body_limit_ = 0;  // while a listing comes: its bound
    bool over_limit_ = false;
};

}  // namespace varn_pc
