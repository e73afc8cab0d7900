// varn-obex: an OBEX session on a local stream socket, for trying a server by hand.
//   varn-obex SOCKET [ls | get NAME [FILE] | put NAME FILE | rm NAME | cd NAME | mkdir NAME | up | root]...
// A get's FILE is the next word unless that word is a command.
// Connects, runs the commands in order, disconnects. Exit status 0 when all succeeded.
#include <stdio.h>
#include <sys/stat.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "obex_client.h"
#include "varn_cli.h"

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

// How many words follow each command: {least, most}.
struct Arity {
    const char* name;
    int least, most;
};
constexpr Arity kCommands[] = {{"ls", 0, 0}, {"get", 1, 2}, {"put", 2, 2}, {"rm", 1, 1},
                               {"cd", 1, 1}, {"mkdir", 1, 1}, {"up", 0, 0}, {"root", 0, 0}};

const Arity* find_command(const std::string& word) {
    for (const Arity& a : kCommands)
        if (word == a.name) return &a;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"An OBEX session on a local stream socket, for trying a server by hand: connects, runs the\n"
                 "commands in order, disconnects. Exit status 0 when all succeeded.\n\n"
                 "Commands: ls | get NAME [FILE] | put NAME FILE | rm NAME | cd NAME | mkdir NAME | up | root"};
    varn_cli::setup(app, "varn-obex");
    std::string socket_path;
    std::vector<std::string> words;
    app.add_option("SOCKET", socket_path, "the server's local stream socket")->required();
    app.add_option("COMMAND", words, "the commands and their words");
    if (int rc = varn_cli::parse(app, argc, argv); rc >= 0) return rc;
    // The whole command list is checked before anything is sent.
    for (size_t i = 0; i < words.size();) {
        const Arity* a = find_command(words[i]);
        if (!a) return varn_cli::usage_error(app, "unknown command '" + words[i] + "'");
        size_t left = words.size() - i - 1;
        if (left < static_cast<size_t>(a->least))
            return varn_cli::usage_error(app, "'" + words[i] + "' needs " + std::to_string(a->least) + " word(s)");
        size_t take = a->least;
        // get's FILE is taken when the next word is not a command.
        if (a->most > a->least && left > take && !find_command(words[i + 1 + take])) take = a->most;
        i += 1 + take;
    }
    int fd = connect_unix(socket_path.c_str());
    if (fd < 0) {
        perror(socket_path.c_str());
        return 1;
    }
    varn_obex::Client client(fd);
    if (!client.connect()) {
        fprintf(stderr, "varn-obex: connect: %s\n", client.error().c_str());
        return 1;
    }
    int status = 0;
    for (size_t i = 0; i < words.size() && status == 0; ++i) {
        std::string cmd = words[i];
        auto arg = [&]() -> std::string { return i + 1 < words.size() ? words[++i] : ""; };
        bool ok = false;
        if (cmd == "ls") {
            std::vector<varn_obex::Entry> entries;
            ok = client.list_folder(entries);
            for (auto& e : entries)
                printf(e.folder ? "%s/\n" : "%s\t%llu\n", e.name.c_str(), static_cast<unsigned long long>(e.size));
        } else if (cmd == "get") {
            // The body is written as it comes; into FILE when one is named.
            std::string name = arg();
            FILE* out = stdout;
            if (i + 1 < words.size() && !find_command(words[i + 1])) {
                out = fopen(words[++i].c_str(), "wbe");
                if (!out) {
                    perror(words[i].c_str());
                    status = 1;
                    break;
                }
            }
            ok = client.get(name, [out](const char* data, size_t n) { return fwrite(data, 1, n, out) == n; });
            if (fflush(out) != 0) ok = false;
            if (out != stdout) fclose(out);
        } else if (cmd == "put") {
            // Read piece by piece as the packets go.
            std::string name = arg(), file = arg();
            FILE* in = fopen(file.c_str(), "rbe");
            struct stat st {};
            if (!in || fstat(fileno(in), &st) != 0) {
                perror(file.c_str());
                if (in) fclose(in);
                status = 1;
                break;
            }
            ok = client.put(name, static_cast<uint64_t>(st.st_size), [in](char* buf, size_t max) -> ssize_t {
                size_t n = fread(buf, 1, max, in);
                return n == 0 && ferror(in) ? -1 : static_cast<ssize_t>(n);
            });
            fclose(in);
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
