// varn-obex: an OBEX session on a local stream socket, for trying a server by hand.
//   varn-obex SOCKET [ls | get NAME [FILE] | put NAME FILE | rm NAME | cd NAME | mkdir NAME | up | root]...
// Connects, runs the commands in order, disconnects. Exit status 0 when all succeeded.
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "obex_client.h"

namespace {

int connect_unix(const char* path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || strlen(path) >= sizeof addr.sun_path) return -1;
    strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int usage() {
    fprintf(stderr, "usage: varn-obex SOCKET [ls | get NAME [FILE] | put NAME FILE | rm NAME | cd NAME | mkdir NAME | up | root]...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    int fd = connect_unix(argv[1]);
    if (fd < 0) {
        perror(argv[1]);
        return 1;
    }
    varn_obex::Client client(fd);
    if (!client.connect()) {
        fprintf(stderr, "varn-obex: connect: %s\n", client.error().c_str());
        return 1;
    }
    int status = 0;
    for (int i = 2; i < argc && status == 0; ++i) {
        std::string cmd = argv[i];
        auto arg = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        bool ok = false;
        if (cmd == "ls") {
            std::vector<varn_obex::Entry> entries;
            ok = client.list_folder(entries);
            for (auto& e : entries)
                printf(e.folder ? "%s/\n" : "%s\t%llu\n", e.name.c_str(), static_cast<unsigned long long>(e.size));
        } else if (cmd == "get") {
            std::string name = arg(), body;
            ok = client.get(name, body);
            if (ok && i + 1 < argc) {
                std::ofstream(argv[++i], std::ios::binary) << body;
            } else if (ok) {
                fwrite(body.data(), 1, body.size(), stdout);
            }
        } else if (cmd == "put") {
            std::string name = arg();
            std::ifstream in(arg(), std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            ok = in.good() || in.eof() ? client.put(name, ss.str()) : false;
        } else if (cmd == "rm") {
            ok = client.remove(arg());
        } else if (cmd == "cd") {
            ok = client.setpath(arg());
        } else if (cmd == "mkdir") {
            ok = client.setpath(arg(), true);
        } else if (cmd == "up") {
            ok = client.setpath_parent();
        } else if (cmd == "root") {
            ok = client.setpath_root();
        } else {
            return usage();
        }
        if (!ok) {
            fprintf(stderr, "varn-obex: %s: %s\n", cmd.c_str(), client.error().c_str());
            status = 1;
        }
    }
    client.disconnect();
    close(fd);
    return status;
}
