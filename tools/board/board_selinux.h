// The board's SELinux set-up, for its init (board_init.cpp): the binary
// policy loaded through selinuxfs, files labelled from a file_contexts (the
// last matching line of a path wins, as the platform's labelling does), and
// enforcement turned on.
#pragma once

#include <sys/mount.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace board {

// A small file read whole ("" when it cannot be opened); links are not
// followed and a FIFO does not block.
std::string read_file(const std::string& path);

class FileContexts {
public:
    FileContexts();
    ~FileContexts();
    FileContexts(const FileContexts&) = delete;
    FileContexts& operator=(const FileContexts&) = delete;

    bool load(const char* path);
    // The context of `path` (a handset's path) for a file of `mode`, "" when none.
    std::string lookup(const std::string& path, mode_t mode) const;
    // Labels `path` and everything below it (not following links, not
    // entering `skip`), each file by its path below `path` put after `as`;
    // the number labelled. Failures are added to `errors`.
    int label(const std::string& path, const std::string& as, const std::vector<std::string>& skip,
              std::string& errors) const;

private:
    struct Entry;
    std::vector<std::unique_ptr<Entry>> entries_;
};

bool load_policy(const char* policy, std::string& error);
bool enforce(std::string& error);
std::string current_context();
// The context the next execve of this process gives the program.
bool exec_context(const std::string& context);

}  // namespace board
