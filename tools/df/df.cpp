// df for the simulated phone: prints the phone's file systems the way the
// handset's own df does, from the table "df.table" in the phone root
// (VARN_ROOT, else the working directory) and never from the host's mounts.
//
// Table: one file system a line, "<mount point> <size> <used> <free> <block size>",
// sizes in KiB; '#' starts a comment. "df PATH..." lists only those mount points.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "varn_cli.h"

namespace {

struct FileSystem {
    std::string mount;
    unsigned long long size_kib = 0, used_kib = 0, free_kib = 0, blksize = 0;
};

// 1.9G, 700M, 48K: gigabytes keep one decimal, smaller units none.
std::string human(unsigned long long kib) {
    char text[32];
    if (kib >= 1024ULL * 1024) {
        unsigned long long tenths = (kib * 10 + 512 * 1024) / (1024 * 1024);
        snprintf(text, sizeof text, "%llu.%lluG", tenths / 10, tenths % 10);
    } else if (kib >= 1024) {
        snprintf(text, sizeof text, "%lluM", (kib + 512) / 1024);
    } else {
        snprintf(text, sizeof text, "%lluK", kib);
    }
    return text;
}

std::vector<FileSystem> read_table(const std::string& path, bool& ok) {
    std::vector<FileSystem> table;
    std::ifstream in(path);
    ok = static_cast<bool>(in);
    for (std::string line; std::getline(in, line);) {
        if (size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        FileSystem fs;
        if (!(words >> fs.mount)) continue;
        if (!(words >> fs.size_kib >> fs.used_kib >> fs.free_kib >> fs.blksize)) {
            fprintf(stderr, "df: bad line in %s: %s\n", path.c_str(), line.c_str());
            continue;
        }
        table.push_back(fs);
    }
    return table;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Prints the simulated phone's file systems from df.table in the phone root (VARN_ROOT, else the\n"
                 "working directory): mount point, size, used, free, block size."};
    varn_cli::setup(app, "df");
    std::vector<std::string> paths;
    app.add_option("PATH", paths, "list only these mount points");
    if (int rc = varn_cli::parse(app, argc, argv); rc >= 0) return rc;
    const char* root = getenv("VARN_ROOT");
    std::string table_path = std::string(root && *root ? root : ".") + "/df.table";
    bool ok = false;
    std::vector<FileSystem> table = read_table(table_path, ok);
    int status = 0;
    if (!ok) {
        fprintf(stderr, "df: %s: %s\n", table_path.c_str(), strerror(errno));
        status = 1;
    }

    printf("Filesystem             Size   Used   Free   Blksize\n");
    auto print = [](const FileSystem& fs) {
        printf("%-20s %7s %6s %6s   %llu\n", fs.mount.c_str(), human(fs.size_kib).c_str(), human(fs.used_kib).c_str(),
               human(fs.free_kib).c_str(), fs.blksize);
    };
    if (paths.empty()) {
        for (const FileSystem& fs : table) print(fs);
    } else {
        for (const std::string& path : paths) {
            bool found = false;
            for (const FileSystem& fs : table)
                if (fs.mount == path) {
                    print(fs);
                    found = true;
                }
            if (!found) {
                fprintf(stderr, "df: %s: No such file or directory\n", path.c_str());
                status = 1;
            }
        }
    }
    return status;
}
