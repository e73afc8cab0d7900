// lqrduxel [FOLDER]: the companion OBEX server of the simulated phone.
//
// Waits for SIGUSR1, then connects to "/data/.pcsync_stream" of the phone root
// (VARN_ROOT) and serves OBEX there (Connect, Put, Get, SetPath, Disconnect)
// on FOLDER, a phone path (default "/sdcard"). It closes the connection once
// it has answered a Disconnect, as a phone's server does, and SIGUSR2 drops
// the connection; either way it waits for the next SIGUSR1. A Connect that
// names the folder-browsing service gets the Who and Connection-Id headers
// file-transfer clients expect. Started as root it becomes the system
// user (uid 1000), as the phone runs it. Object names from the PC never leave
// FOLDER: a name is one path element, SetPath goes no higher than FOLDER.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <openobex/obex.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "obex_client.h"
#include "varn_cli.h"
#include "platform/phone_root.h"
#include "platform/properties.h"
#include "platform/unique_fd.h"
#include "platform/paths.h"

namespace {

constexpr uid_t kSystemUid = 1000;
constexpr char kFolderListingType[] = "x-obex/folder-listing";
constexpr char kTempPrefix[] = ".lqrduxel-";
constexpr uint16_t kMtu = 32767;
constexpr size_t kStreamPiece = 16384;
// The folder-browsing service, F9EC7BC4-953C-11D2-984E-525400DC9E09.
constexpr uint8_t kFolderBrowsing[16] = {0xF9, 0xEC, 0x7B, 0xC4, 0x95, 0x3C, 0x11, 0xD2,
                                         0x98, 0x4E, 0x52, 0x54, 0x00, 0xDC, 0x9E, 0x09};

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    size_t len = std::min(static_cast<size_t>(n), sizeof line - 2);
    line[len++] = '\n';
    if (write(STDERR_FILENO, "lqrduxel: ", 10) < 0 || write(STDERR_FILENO, line, len) < 0) {
        // Nowhere else to report it.
    }
}

bool valid_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name.rfind(kTempPrefix, 0) != 0;
}

bool read_file(const std::string& path, std::string& out) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buf, static_cast<size_t>(n));
    }
}

// Complete content in one step: temporary file, then rename.
bool write_file(const std::string& dir, const std::string& name, const std::string& body) {
    std::string tmp = dir + "/" + kTempPrefix + std::to_string(getpid()) + "-" + name;
    UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return false;
    size_t done = 0;
    while (done < body.size()) {
        ssize_t n = write(fd.get(), body.data() + done, body.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    bool ok = done == body.size() && fd.reset() == 0 && rename(tmp.c_str(), (dir + "/" + name).c_str()) == 0;
    if (!ok) unlink(tmp.c_str());
    return ok;
}

struct Request {
    std::string name;
    bool has_name = false;
    std::string type;
    std::string body;
    bool has_body = false;
    bool has_length = false;
    std::string target;
};

Request read_request(obex_t* handle, obex_object_t* object) {
    Request r;
    uint8_t id;
    obex_headerdata_t value;
    uint32_t length;
    while (OBEX_ObjectGetNextHeader(handle, object, &id, &value, &length) > 0) {
        switch (id) {
        case OBEX_HDR_NAME:
            r.has_name = true;
            if (value.bs) r.name = varn_obex::name_header_to_utf8(value.bs, length);
            break;
        case OBEX_HDR_TYPE:
            if (value.bs) r.type.assign(reinterpret_cast<const char*>(value.bs), strnlen(reinterpret_cast<const char*>(value.bs), length));
            break;
        case OBEX_HDR_BODY:
        case OBEX_HDR_BODY_END:
            r.has_body = true;
            if (value.bs) r.body.append(reinterpret_cast<const char*>(value.bs), length);
            break;
        case OBEX_HDR_LENGTH:
            r.has_length = true;
            break;
        case OBEX_HDR_TARGET:
            if (value.bs) r.target.assign(reinterpret_cast<const char*>(value.bs), length);
            break;
        default:
            break;
        }
    }
    return r;
}

class Server {
public:
    explicit Server(std::string base) : base_(std::move(base)) {}
    ~Server() { drop("exit"); }

    bool connected() const { return handle_ != nullptr; }
    int fd() const { return conn_.get(); }

    void wake() {
        if (connected()) {
            say("SIGUSR1 while connected: ignored");
            return;
        }
        char enable[PROPERTY_VALUE_MAX];
        property_get("dev.varnenable", enable, "");
        PhonePath path = phone_path(varn_paths::kRelaySocket);
        UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        struct sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        if (strlen(path) >= sizeof addr.sun_path) {
            say("socket path too long");
            return;
        }
        memcpy(addr.sun_path, path.c_str(), strlen(path));
        if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            say("cannot connect to %s: %s", path.c_str(), strerror(errno));
            return;
        }
        obex_t* handle = OBEX_Init(OBEX_TRANS_FD, &Server::on_event, OBEX_FL_CLOEXEC);
        if (!handle) {
            say("OBEX_Init failed");
            return;
        }
        OBEX_SetUserData(handle, this);
        OBEX_SetTransportMTU(handle, kMtu, kMtu);
        OBEX_SetTimeout(handle, 100);
        if (FdOBEX_TransportSetup(handle, fd.get(), fd.get(), 0) < 0) {
            say("cannot serve on the connection");
            OBEX_Cleanup(handle);
            return;
        }
        conn_ = std::move(fd);
        handle_ = handle;
        cwd_.clear();
        broken_ = false;
        disconnected_ = false;
        say("connected (dev.varnenable=%s)", enable);
    }

    void drop(const char* why) {
        if (!connected()) return;
        OBEX_Cleanup(handle_);
        handle_ = nullptr;
        conn_.reset();
        say("connection dropped: %s", why);
    }

    // Reads what the PC sent and answers it.
    void work() {
        if (OBEX_Work(handle_) < 0) broken_ = true;
        while (!broken_ && OBEX_GetDataDirection(handle_) == OBEX_DATA_OUT)
            if (OBEX_Work(handle_) < 0) broken_ = true;
        if (broken_) drop("link closed");
        else if (disconnected_) drop("Disconnect answered");
    }

private:
    static void on_event(obex_t* handle, obex_object_t* object, int, int event, int cmd, int) {
        Server* self = static_cast<Server*>(OBEX_GetUserData(handle));
        switch (event) {
        case OBEX_EV_REQHINT:
            switch (cmd) {
            case OBEX_CMD_CONNECT:
            case OBEX_CMD_DISCONNECT:
            case OBEX_CMD_PUT:
            case OBEX_CMD_GET:
            case OBEX_CMD_SETPATH:
                OBEX_ObjectSetRsp(object, OBEX_RSP_CONTINUE, OBEX_RSP_SUCCESS);
                break;
            default:
                OBEX_ObjectSetRsp(object, OBEX_RSP_NOT_IMPLEMENTED, OBEX_RSP_NOT_IMPLEMENTED);
            }
            break;
        case OBEX_EV_REQ:
            self->answer(object, cmd);
            break;
        case OBEX_EV_REQDONE:
            // Whatever headers it carried, a Disconnect ends the session: the
            // link goes back to the daemon's AT requests when we close.
            if (cmd == OBEX_CMD_DISCONNECT) self->disconnected_ = true;
            break;
        case OBEX_EV_STREAMEMPTY: {
            size_t left = self->out_.size() - self->out_pos_;
            size_t n = left < kStreamPiece ? left : kStreamPiece;
            obex_headerdata_t value;
            value.bs = reinterpret_cast<const uint8_t*>(self->out_.data() + self->out_pos_);
            self->out_pos_ += n;
            unsigned flags = self->out_pos_ == self->out_.size() ? OBEX_FL_STREAM_DATAEND : OBEX_FL_STREAM_DATA;
            OBEX_ObjectAddHeader(handle, object, OBEX_HDR_BODY, value, static_cast<uint32_t>(n), flags);
            break;
        }
        case OBEX_EV_LINKERR:
        case OBEX_EV_PARSEERR:
            self->broken_ = true;
            break;
        default:
            break;
        }
    }

    std::string folder() const { return cwd_.empty() ? base_ : base_ + "/" + cwd_; }

    void respond(obex_object_t* object, int rsp) { OBEX_ObjectSetRsp(object, rsp, rsp); }

    void answer(obex_object_t* object, int cmd) {
        switch (cmd) {
        case OBEX_CMD_CONNECT:
            answer_connect(object);
            break;
        case OBEX_CMD_DISCONNECT:
            say("Disconnect");
            respond(object, OBEX_RSP_SUCCESS);
            break;
        case OBEX_CMD_PUT:
            put(object);
            break;
        case OBEX_CMD_GET:
            get(object);
            break;
        case OBEX_CMD_SETPATH:
            setpath(object);
            break;
        default:
            respond(object, OBEX_RSP_NOT_IMPLEMENTED);
        }
    }

    void answer_connect(obex_object_t* object) {
        Request r = read_request(handle_, object);
        if (r.target.size() == sizeof kFolderBrowsing && memcmp(r.target.data(), kFolderBrowsing, sizeof kFolderBrowsing) == 0) {
            obex_headerdata_t value;
            value.bs = kFolderBrowsing;
            OBEX_ObjectAddHeader(handle_, object, OBEX_HDR_WHO, value, sizeof kFolderBrowsing, 0);
            value.bq4 = ++connection_id_;
            OBEX_ObjectAddHeader(handle_, object, OBEX_HDR_CONNECTION, value, 4, 0);
            say("Connect (folder browsing, connection %u)", connection_id_);
        } else {
            say("Connect");
        }
        respond(object, OBEX_RSP_SUCCESS);
    }

    void put(obex_object_t* object) {
        Request r = read_request(handle_, object);
        if (!valid_name(r.name)) {
            say("Put refused: bad name");
            return respond(object, OBEX_RSP_BAD_REQUEST);
        }
        if (!r.has_body && !r.has_length) {  // Put without a body: delete
            bool gone = unlink((folder() + "/" + r.name).c_str()) == 0;
            say("Delete %s: %s", r.name.c_str(), gone ? "done" : strerror(errno));
            return respond(object, gone ? OBEX_RSP_SUCCESS : OBEX_RSP_NOT_FOUND);
        }
        bool ok = write_file(folder(), r.name, r.body);
        say("Put %s (%zu bytes): %s", r.name.c_str(), r.body.size(), ok ? "stored" : strerror(errno));
        respond(object, ok ? OBEX_RSP_SUCCESS : OBEX_RSP_FORBIDDEN);
    }

    void get(obex_object_t* object) {
        Request r = read_request(handle_, object);
        std::string body;
        if (r.type == kFolderListingType) {
            std::string dir = folder();
            if (r.has_name && !r.name.empty()) {
                if (!valid_name(r.name)) return respond(object, OBEX_RSP_BAD_REQUEST);
                dir += "/" + r.name;
            }
            if (!listing(dir, body)) return respond(object, OBEX_RSP_NOT_FOUND);
            say("Get folder listing (%zu entries)", static_cast<size_t>(std::count(body.begin(), body.end(), '\n') - 4));
        } else {
            if (!valid_name(r.name)) return respond(object, OBEX_RSP_BAD_REQUEST);
            if (!read_file(folder() + "/" + r.name, body)) {
                say("Get %s: not found", r.name.c_str());
                return respond(object, OBEX_RSP_NOT_FOUND);
            }
            say("Get %s (%zu bytes)", r.name.c_str(), body.size());
        }
        // The body goes out as a stream, the last piece End of Body, which is
        // what tells the PC the object is complete.
        obex_headerdata_t value;
        value.bq4 = static_cast<uint32_t>(body.size());
        OBEX_ObjectAddHeader(handle_, object, OBEX_HDR_LENGTH, value, 4, 0);
        out_ = std::move(body);
        out_pos_ = 0;
        value.bs = nullptr;
        OBEX_ObjectAddHeader(handle_, object, OBEX_HDR_BODY, value, 0, OBEX_FL_STREAM_START);
        OBEX_ObjectSetRsp(object, OBEX_RSP_CONTINUE, OBEX_RSP_SUCCESS);  // Continue until the last packet
    }

    bool listing(const std::string& dir, std::string& xml) {
        UniqueDir d(opendir(dir.c_str()));
        if (!d) return false;
        std::vector<varn_obex::Entry> entries;
        while (dirent* e = readdir(d.get())) {
            std::string name = e->d_name;
            if (!valid_name(name)) continue;
            struct stat st {};
            if (stat((dir + "/" + name).c_str(), &st) != 0) continue;
            varn_obex::Entry entry;
            entry.name = name;
            entry.folder = S_ISDIR(st.st_mode);
            entry.size = entry.folder ? 0 : static_cast<uint64_t>(st.st_size);
            if (entry.folder || S_ISREG(st.st_mode)) entries.push_back(entry);
        }
        std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.name < b.name; });
        xml = varn_obex::make_folder_listing(entries, cwd_.empty() && dir == base_);
        return true;
    }

    void setpath(obex_object_t* object) {
        uint8_t* data = nullptr;
        uint8_t flags = OBEX_ObjectGetNonHdrData(object, &data) >= 1 && data ? data[0] : 0;
        Request r = read_request(handle_, object);
        std::string cwd = cwd_;
        if (flags & 0x01) {  // back up a level
            if (cwd.empty()) return respond(object, OBEX_RSP_NOT_FOUND);
            size_t slash = cwd.rfind('/');
            cwd = slash == std::string::npos ? "" : cwd.substr(0, slash);
        } else if (!r.has_name || r.name.empty()) {
            cwd.clear();  // the root
        }
        if (r.has_name && !r.name.empty()) {
            if (!valid_name(r.name)) {
                say("SetPath refused: bad name");
                return respond(object, OBEX_RSP_BAD_REQUEST);
            }
            std::string next = cwd.empty() ? r.name : cwd + "/" + r.name;
            std::string path = base_ + "/" + next;
            struct stat st {};
            if (stat(path.c_str(), &st) != 0) {
                if ((flags & 0x02) || mkdir(path.c_str(), 0755) != 0) return respond(object, OBEX_RSP_NOT_FOUND);
            } else if (!S_ISDIR(st.st_mode)) {
                return respond(object, OBEX_RSP_NOT_FOUND);
            }
            cwd = next;
        }
        cwd_ = cwd;
        say("SetPath /%s", cwd_.c_str());
        respond(object, OBEX_RSP_SUCCESS);
    }

    std::string base_;
    std::string cwd_;  // relative to base_, "" at the root
    UniqueFd conn_;
    obex_t* handle_ = nullptr;
    bool broken_ = false;
    bool disconnected_ = false;   // a Disconnect was answered: close the connection
    uint32_t connection_id_ = 0;  // the last Connection-Id handed out
    std::string out_;  // the body of the Get being answered
    size_t out_pos_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"The simulated phone's OBEX server. Run in a phone root (VARN_ROOT, working directory the root),\n"
                 "it waits for SIGUSR1, connects to the relay socket /data/.pcsync_stream and serves FOLDER;\n"
                 "SIGUSR2 drops the connection."};
    varn_cli::setup(app, "lqrduxel");
    std::string folder = "/sdcard";
    app.add_option("FOLDER", folder, "the folder served, a phone path (default /sdcard)")
        ->check([](const std::string& f) { return f.empty() || f[0] != '/' ? "a phone path starts with /: " + f : ""; });
    if (int rc = varn_cli::parse(app, argc, argv); rc >= 0) return rc;
    if (phone_root_init(false) != 0) return 2;
    std::string base = std::string(phone_path(folder.c_str()));
    while (base.size() > 1 && base.back() == '/') base.pop_back();

    if (geteuid() == 0 && (setgid(kSystemUid) != 0 || setuid(kSystemUid) != 0)) {
        fprintf(stderr, "lqrduxel: cannot become the system user: %s\n", strerror(errno));
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGUSR1);
    sigaddset(&mask, SIGUSR2);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    UniqueFd signals(signalfd(-1, &mask, SFD_CLOEXEC));
    if (!signals) {
        fprintf(stderr, "lqrduxel: signalfd: %s\n", strerror(errno));
        return 1;
    }

    Server server(base);
    say("serving %s as uid %d; waiting for SIGUSR1", base.c_str(), static_cast<int>(getuid()));
    for (;;) {
        struct pollfd fds[2] = {{signals.get(), POLLIN, 0}, {server.fd(), POLLIN, 0}};
        int ready = poll(fds, server.connected() ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        if (fds[0].revents & POLLIN) {
            struct signalfd_siginfo info {};
            if (read(signals.get(), &info, sizeof info) != sizeof info) continue;
            if (info.ssi_signo == SIGUSR1) {
                server.wake();
            } else if (info.ssi_signo == SIGUSR2) {
                say("SIGUSR2");
                server.drop("SIGUSR2");
                say("waiting for SIGUSR1");
            } else {
                say("ending");
                return 0;
            }
            continue;
        }
        if (server.connected() && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) server.work();
    }
}
