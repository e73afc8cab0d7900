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

// One poll loop in main runs everything on a single thread: signals arrive through a signalfd and
// lead to Server::wake or Server::drop, and traffic on the connection leads to Server::work. There
// OpenOBEX parses the packets and calls back into on_event, which passes requests to answer and
// the pieces of streamed bodies through Incoming (Put) or Outgoing (Get). The handlers do not
// close the connection themselves: they set broken_ or disconnected_, and work drops the link once
// the library has returned. The current folder starts afresh with each connection, the Put state
// with each Put.
constexpr uid_t kSystemUid = 1000;
constexpr char kFolderListingType[] = "x-obex/folder-listing";
constexpr char kTempPrefix[] = ".lqrduxel-";
constexpr uint16_t kMtu = 65535;
// Size of piece_, which one stream event fills at most once: a file of 150000 bytes goes out in
// pieces of 65536, 65536 and 18928 bytes.
constexpr size_t kStreamPiece = 65536;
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
    // vsnprintf returns the length the whole text would have had, so it must be clamped before it
    // is used as an index: for 3000 characters len becomes 1022, the newline goes to index 1022
    // and 1023 bytes are written.
    size_t len = std::min(static_cast<size_t>(n), sizeof line - 2);
    line[len++] = '\n';
    if (write(STDERR_FILENO, "lqrduxel: ", 10) < 0 || write(STDERR_FILENO, line, len) < 0) {
        // Nowhere else to report it.
    }
}

// The test for a name taken from a request, also applied to what a listing shows. It must be one
// path element, since callers join it to a folder with "/". An embedded NUL is refused because
// c_str() would cut the path there, and the temporary prefix so that a half-received body is
// neither listed nor addressed by a request.
bool valid_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name.rfind(kTempPrefix, 0) != 0;
}

// A Put's body on its way to the disk: a temporary file of its own beside
// the object, renamed over it once the body is complete (complete content
// in one step), removed when the Put fails or is given up.
class Incoming {
public:
    ~Incoming() { abandon(); }
    // Gives up a body still open, then creates the temporary file in the object's own folder,
    // since rename cannot cross file systems. On failure tmp_ is empty again, so active() is false
    // and error() holds the reason.
    bool open(const std::string& dir, const std::string& name) {
        abandon();
        path_ = dir + "/" + name;
        tmp_ = dir + "/" + kTempPrefix + std::to_string(getpid()) + "-" + name;
        fd_.reset(::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        // O_EXCL refuses a file that is already there, such as one left by an earlier process with
        // the same id. It is removed and the creation tried once more; a second failure is
        // reported.
        if (!fd_ && errno == EEXIST && unlink(tmp_.c_str()) == 0)
            fd_.reset(::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd_) {
            error_ = errno;
            tmp_.clear();
            return false;
        }
        error_ = 0;
        size_ = 0;
        return true;
    }
    bool active() const { return !tmp_.empty(); }
    int error() const { return error_; }
    // Only open resets the count, so it can still be read after abandon or commit.
    uint64_t size() const { return size_; }
    // The first write that cannot be made ends the Put.
    bool write(const uint8_t* data, size_t n) {
        // A write may take fewer bytes than asked, so the loop goes on with the rest. error_
        // sticks: once set, later calls write nothing and commit refuses.
        while (n && !error_) {
            ssize_t w = ::write(fd_.get(), data, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                // A write that returns 0 sets no errno, so it is counted as a full disk, which
                // refusal turns into its own answer.
                error_ = w < 0 ? errno : ENOSPC;
                break;
            }
            data += w;
            n -= static_cast<size_t>(w);
            size_ += static_cast<uint64_t>(w);
        }
        return !error_;
    }
    // The order matters: the time is set while the descriptor is open, the close comes before the
    // rename because it can still report a failed write, and the rename comes last. Any of the
    // last two failing removes the temporary file and leaves an existing object as it was.
    bool commit(time_t modified) {
        if (!active()) return false;
        if (!error_ && modified) {
            // UTIME_OMIT leaves the access time alone. The result is not looked at: a body whose
            // time cannot be set is still stored.
            struct timespec times[2] = {{0, UTIME_OMIT}, {modified, 0}};
            futimens(fd_.get(), times);
        }
        if (!error_ && fd_.reset() != 0) error_ = errno;
        if (!error_ && rename(tmp_.c_str(), path_.c_str()) != 0) error_ = errno;
        if (error_) {
            abandon();
            return false;
        }
        // The temporary name is gone after the rename; with tmp_ empty, a later abandon or the
        // destructor has nothing to unlink.
        tmp_.clear();
        return true;
    }
    void abandon() {
        fd_.reset();
        if (!tmp_.empty()) unlink(tmp_.c_str());
        tmp_.clear();
    }

private:
    UniqueFd fd_;
    std::string path_, tmp_;
    int error_ = 0;
    uint64_t size_ = 0;
};

// A Get's body read from the disk piece by piece as the packets go out, or
// a small one (the folder listing) held whole.
class Outgoing {
public:
    bool open_file(const std::string& path, uint64_t& size, time_t& modified) {
        // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO, which the
        // S_ISREG test then turns away.
        fd_.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!fd_ || fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            fd_.reset();
            return false;
        }
        // The size at opening fixes how much is sent: bytes added to the file later are not read.
        left_ = size = static_cast<uint64_t>(st.st_size);
        modified = st.st_mtime;
        held_.clear();
        return true;
    }
    // Closing fd_ is what makes next take its bytes from held_ instead of a file.
    void hold(std::string body) {
        fd_.reset();
        held_ = std::move(body);
        held_at_ = 0;
        left_ = held_.size();
    }
    // The next piece into `buf`; `last` once the body is complete. A file
    // that cannot be read further (or shrank) ends the body short, which the
    // PC tells by the Length header.
    size_t next(char* buf, size_t max, bool& last) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(max, left_));
        size_t n = 0;
        if (fd_) {
            while (n < want) {
                ssize_t r = read(fd_.get(), buf + n, want - n);
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) {
                    // With left_ set to n, the subtraction below gives 0 and last is set. A file
                    // opened at 100000 bytes and then cut to 70000 gives 65536 bytes, then 4464 of
                    // the 34464 wanted, and that piece ends the body.
                    left_ = n;  // nothing more after this piece
                    break;
                }
                n += static_cast<size_t>(r);
            }
        } else {
            memcpy(buf, held_.data() + held_at_, want);
            held_at_ += want;
            n = want;
        }
        left_ -= n;
        last = left_ == 0;
        if (last) close();
        return n;
    }
    void close() {
        fd_.reset();
        held_.clear();
        left_ = 0;
    }

private:
    UniqueFd fd_;
    std::string held_;
    size_t held_at_ = 0;
    uint64_t left_ = 0;
};

// The headers of one request that the handlers use. modified stays 0 without a Time header, and
// commit then leaves the file's time alone; has_body and has_length let put tell a delete from an
// empty object.
struct Request {
    std::string name;
    bool has_name = false;
    std::string type;
    bool has_body = false;
    bool has_length = false;
    std::string target;
    time_t modified = 0;
};

// Walks the headers to the end, skipping the ids it has no use for; if one is repeated, the later
// value replaces the earlier. The library's walk moves forward through the object, so a Put keeps
// the result in put_ rather than reading again.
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
            // The type usually comes with a terminating NUL inside its length. strnlen cuts it
            // off, so 22 bytes become the 21 characters that get compares with kFolderListingType,
            // and it stays within length if there is no NUL.
            if (value.bs) r.type.assign(reinterpret_cast<const char*>(value.bs), strnlen(reinterpret_cast<const char*>(value.bs), length));
            break;
        case OBEX_HDR_BODY:
        case OBEX_HDR_BODY_END:
            // Only the presence is noted here; the bytes of a streamed body are fetched by
            // put_piece.
            r.has_body = true;
            break;
        case OBEX_HDR_TIME:
            if (value.bs) r.modified = varn_obex::parse_time_header(std::string(reinterpret_cast<const char*>(value.bs), length));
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

// Serves one connection at a time. A non-null handle_ means connected, and conn_ owns the socket
// the handle works on. The library holds a pointer to this object as user data, so it must not
// move while connected.
class Server {
public:
    explicit Server(std::string base) : base_(std::move(base)) {}
    ~Server() { drop("exit"); }

    bool connected() const { return handle_ != nullptr; }
    int fd() const { return conn_.get(); }

    // Builds the socket and the OBEX handle in locals and stores them in the members only when
    // every step has worked. A failure on the way therefore leaves the server unconnected, ready
    // for the next SIGUSR1, and the local descriptor closes itself.
    void wake() {
        if (connected()) {
            say("SIGUSR1 while connected: ignored");
            return;
        }
        // Read for the log line below only; its value does not decide whether to connect.
        char enable[PROPERTY_VALUE_MAX];
        property_get("dev.varnenable", enable, "");
        PhonePath path = phone_path(varn_paths::kRelaySocket);
        UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        struct sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        // A path that fills sun_path completely is refused too, as that leaves no room for the
        // NUL. The zeroed addr supplies it, so memcpy need not copy one.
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
        // on_event is static, as the library takes a plain function; it gets back to the server
        // through this pointer.
        OBEX_SetUserData(handle, this);
        OBEX_SetTransportMTU(handle, kMtu, kMtu);
        // Bounds the wait inside one OBEX_Work call, so that the loop in main gets back to its
        // signals.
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

    // Safe to call when not connected: it then only clears the transfers and logs nothing. The
    // handle goes before the socket it uses is closed. It must not be called from on_event, where
    // the library is still working with the handle.
    void drop(const char* why) {
        in_.abandon();
        out_.close();
        if (!connected()) return;
        OBEX_Cleanup(handle_);
        handle_ = nullptr;
        conn_.reset();
        say("connection dropped: %s", why);
    }

    // Reads what the PC sent and answers it.
    void work() {
        if (OBEX_Work(handle_) < 0) broken_ = true;
        // While the direction is out, an answer is still to be sent. The PC waits for it and sends
        // nothing, so returning to poll for input now could leave both sides waiting.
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
            case OBEX_CMD_GET:
            case OBEX_CMD_SETPATH:
                // The first code answers packets while the request is still incomplete, the second
                // is the final answer. The handler run at OBEX_EV_REQ can replace both.
                OBEX_ObjectSetRsp(object, OBEX_RSP_CONTINUE, OBEX_RSP_SUCCESS);
                break;
            case OBEX_CMD_PUT:
                // The body is taken packet by packet as it comes (a stream),
                // written to the disk as it comes.
                self->begin_put();
                // The null buffer only switches the object to streaming; put_piece calls the same
                // function with a buffer to fetch the data. It has to happen at this hint, before
                // the body is taken in.
                OBEX_ObjectReadStream(handle, object, nullptr);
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
        case OBEX_EV_STREAMAVAIL:
            self->put_piece(object);
            break;
        case OBEX_EV_STREAMEMPTY: {
            bool last = false;
            // The library asks for more of a Get's body. piece_ is a member and not a local, so
            // the pointer given to the library stays valid after this handler returns.
            size_t n = self->out_.next(self->piece_.data(), self->piece_.size(), last);
            obex_headerdata_t value;
            value.bs = reinterpret_cast<const uint8_t*>(self->piece_.data());
            OBEX_ObjectAddHeader(handle, object, OBEX_HDR_BODY, value, static_cast<uint32_t>(n),
                                 last ? OBEX_FL_STREAM_DATAEND : OBEX_FL_STREAM_DATA);
            break;
        }
        case OBEX_EV_ABORT:
            say("Abort");
            self->in_.abandon();
            self->out_.close();
            break;
        case OBEX_EV_LINKERR:
        case OBEX_EV_PARSEERR:
            // Only noted here, because cleaning up the handle inside its own callback would pull
            // it from under the library; work does the drop.
            self->broken_ = true;
            break;
        default:
            break;
        }
    }

    std::string folder() const { return cwd_.empty() ? base_ : base_ + "/" + cwd_; }

    // Sets the same code for both cases, so a refusal holds whether or not more packets of the
    // request are to come.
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
        // The length is compared first, so memcmp reads 16 bytes only from a target that has them.
        // Any other target, or none, still gets Success, but without the two headers.
        if (r.target.size() == sizeof kFolderBrowsing && memcmp(r.target.data(), kFolderBrowsing, sizeof kFolderBrowsing) == 0) {
            obex_headerdata_t value;
            value.bs = kFolderBrowsing;
            OBEX_ObjectAddHeader(handle_, object, OBEX_HDR_WHO, value, sizeof kFolderBrowsing, 0);
            // Incremented before use, so the first id is 1. wake does not reset it, so a new
            // connection goes on counting.
            value.bq4 = ++connection_id_;
            OBEX_ObjectAddHeader(handle_, object, OBEX_HDR_CONNECTION, value, 4, 0);
            say("Connect (folder browsing, connection %u)", connection_id_);
        } else {
            say("Connect");
        }
        respond(object, OBEX_RSP_SUCCESS);
    }

    // Runs at the request hint, before any piece arrives, so neither a file nor a refusal of the
    // previous Put carries over.
    void begin_put() {
        in_.abandon();
        put_ = Request();
        put_started_ = false;
        put_refused_ = 0;
    }

    // Maps an errno to an OBEX answer: a full disk or quota to database full, a file size limit to
    // entity too large, and everything else, such as EACCES, to forbidden.
    static int refusal(int err) {
        if (err == ENOSPC || err == EDQUOT) return OBEX_RSP_DATABASE_FULL;
        return err == EFBIG ? OBEX_RSP_REQ_ENTITY_TOO_LARGE : OBEX_RSP_FORBIDDEN;
    }

    // A piece of a Put's body. The first one comes with the headers that
    // name the object: its file is opened then.
    void put_piece(obex_object_t* object) {
        if (!put_started_) {
            put_started_ = true;
            put_ = read_request(handle_, object);
            if (!valid_name(put_.name)) {
                say("Put refused: bad name");
                put_refused_ = OBEX_RSP_BAD_REQUEST;
            } else if (!in_.open(folder(), put_.name)) {
                say("Put %s: %s", put_.name.c_str(), strerror(in_.error()));
                put_refused_ = refusal(in_.error());
            }
        }
        const uint8_t* buf = nullptr;
        int n = OBEX_ObjectReadStream(handle_, object, &buf);
        // The piece is fetched from the library before this test, so the rest of a refused body is
        // taken and thrown away; put then gives the refusal as the answer.
        if (n <= 0 || !buf || put_refused_) return;
        if (!in_.write(buf, static_cast<size_t>(n))) {
            // The first write that cannot be made ends the Put.
            say("Put %s: %s after %llu bytes", put_.name.c_str(), strerror(in_.error()),
                static_cast<unsigned long long>(in_.size()));
            put_refused_ = refusal(in_.error());
            in_.abandon();
            respond(object, put_refused_);
        }
    }

    // Finishes a Put once the request is complete. If pieces came, put_ and the open file are from
    // put_piece; if none came, the headers are read here, and they decide between a delete and an
    // empty object.
    void put(obex_object_t* object) {
        if (!put_started_) put_ = read_request(handle_, object);
        const Request& r = put_;
        if (put_refused_) return respond(object, put_refused_);
        if (!valid_name(r.name)) {
            say("Put refused: bad name");
            return respond(object, OBEX_RSP_BAD_REQUEST);
        }
        // A Put with only a name deletes; one with the name and a Length of 0 falls through and
        // stores an empty file. unlink does not remove folders, so naming one is answered as not
        // found.
        if (!in_.active() && !r.has_body && !r.has_length) {  // Put without a body: delete
            bool gone = unlink((folder() + "/" + r.name).c_str()) == 0;
            say("Delete %s: %s", r.name.c_str(), gone ? "done" : strerror(errno));
            return respond(object, gone ? OBEX_RSP_SUCCESS : OBEX_RSP_NOT_FOUND);
        }
        if (!in_.active() && !in_.open(folder(), r.name)) {  // an empty body
            say("Put %s: %s", r.name.c_str(), strerror(in_.error()));
            return respond(object, refusal(in_.error()));
        }
        uint64_t size = in_.size();
        bool ok = in_.commit(r.modified);
        say("Put %s (%llu bytes): %s", r.name.c_str(), static_cast<unsigned long long>(size),
            ok ? "stored" : strerror(in_.error()));
        respond(object, ok ? OBEX_RSP_SUCCESS : refusal(in_.error()));
    }

    // Prepares the body in out_ and adds the headers; the bytes follow later, as on_event asks
    // out_ for each piece. A listing is built whole in memory, a file is only opened here.
    void get(obex_object_t* object) {
        Request r = read_request(handle_, object);
        uint64_t size = 0;
        time_t modified = 0;
        if (r.type == kFolderListingType) {
            std::string dir = folder(), body;
            if (r.has_name && !r.name.empty()) {
                if (!valid_name(r.name)) return respond(object, OBEX_RSP_BAD_REQUEST);
                dir += "/" + r.name;
            }
            if (!listing(dir, body)) return respond(object, OBEX_RSP_NOT_FOUND);
            say("Get folder listing (%zu entries)", static_cast<size_t>(std::count(body.begin(), body.end(), '\n') - 4));
            size = body.size();
            out_.hold(std::move(body));
        } else {
            if (!valid_name(r.name)) return respond(object, OBEX_RSP_BAD_REQUEST);
            if (!out_.open_file(folder() + "/" + r.name, size, modified)) {
                say("Get %s: not found", r.name.c_str());
                return respond(object, OBEX_RSP_NOT_FOUND);
            }
            say("Get %s (%llu bytes)", r.name.c_str(), static_cast<unsigned long long>(size));
        }
        // The body goes out as a stream read from the file as the packets
        // go, the last piece End of Body, which is what tells the PC the
        // object is complete.
        obex_headerdata_t value;
        // The Length header holds 32 bits. A body of 4 GiB or more goes out without it instead of
        // with a wrapped number.
        if (size <= UINT32_MAX) {
            value.bq4 = static_cast<uint32_t>(size);
            OBEX_ObjectAddHeader(handle_, object, OBEX_HDR_LENGTH, value, 4, 0);
        }
        // A folder listing leaves modified at 0 and so gets no Time header.
        std::string when = modified ? varn_obex::time_header(modified) : "";
        if (!when.empty()) {
            value.bs = reinterpret_cast<const uint8_t*>(when.data());
            OBEX_ObjectAddHeader(handle_, object, OBEX_HDR_TIME, value, static_cast<uint32_t>(when.size()), 0);
        }
        value.bs = nullptr;
        // Starts the body stream with no data; from here the library asks for the pieces through
        // OBEX_EV_STREAMEMPTY.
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
            // stat follows links, so a link is listed as what it points to, and one pointing
            // nowhere is left out, as is an entry removed since readdir.
            if (stat((dir + "/" + name).c_str(), &st) != 0) continue;
            varn_obex::Entry entry;
            entry.name = name;
            entry.folder = S_ISDIR(st.st_mode);
            entry.size = entry.folder ? 0 : static_cast<uint64_t>(st.st_size);
            entry.modified = st.st_mtime;
            if (entry.folder || S_ISREG(st.st_mode)) entries.push_back(entry);
        }
        // readdir gives no order of its own; sorting by the bytes of the name makes the listing
        // repeatable.
        std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.name < b.name; });
        // The second argument is true only for the served folder itself; a subfolder named in a
        // Get at the root has an empty cwd_ too, but a different dir.
        xml = varn_obex::make_folder_listing(entries, cwd_.empty() && dir == base_);
        return true;
    }

    // Works on a copy of cwd_ and stores it only at the end, so a refused request leaves the
    // current folder unchanged. Going up and entering a name can come together: from "a/b", flag
    // 0x01 with the name "c" leads to "a/c".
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
                // Flag 0x02 forbids creating the folder. Without it a missing folder is made, but
                // only this last level, as mkdir does not create parents.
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
    Incoming in_;       // the body of the Put being taken
    Request put_;       // its headers
    bool put_started_ = false;
    int put_refused_ = 0;  // the answer it gets instead of Success
    Outgoing out_;      // the body of the Get being answered
    // Allocated once with the server and used again for each piece of each Get.
    std::vector<char> piece_ = std::vector<char>(kStreamPiece);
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
    // A result of 0 or more is an exit code that ends the program here; a negative one means go
    // on.
    if (int rc = varn_cli::parse(app, argc, argv); rc >= 0) return rc;
    if (phone_root_init(false) != 0) return 2;
    // Trailing slashes are removed below, so that paths joined with "/" have no doubled one; a
    // lone "/" stays.
    std::string base = std::string(phone_path(folder.c_str()));
    while (base.size() > 1 && base.back() == '/') base.pop_back();

    // The group is changed first, because after setuid the process no longer has the right to
    // change it.
    if (geteuid() == 0 && (setgid(kSystemUid) != 0 || setuid(kSystemUid) != 0)) {
        fprintf(stderr, "lqrduxel: cannot become the system user: %s\n", strerror(errno));
        return 1;
    }
    // Writing to a connection the other side has closed then fails with EPIPE instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);
    // A file size limit makes a write fail (EFBIG), answered as such, rather
    // than end the server.
    signal(SIGXFSZ, SIG_IGN);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGUSR1);
    sigaddset(&mask, SIGUSR2);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    // The signals must be blocked, or their default action would end the process instead of making
    // the signalfd readable.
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
        // Without a connection server.fd() is no open descriptor, so only the first entry is
        // polled.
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
                // Returning destroys server, whose destructor drops the connection and removes the
                // temporary file of an unfinished Put.
                return 0;
            }
            // A signal may have opened or closed the connection, so fds no longer describes it;
            // poll again before looking at its events.
            continue;
        }
        // A hangup or an error goes to work as well: OBEX_Work then fails on the link and the
        // connection is dropped.
        if (server.connected() && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) server.work();
    }
}
