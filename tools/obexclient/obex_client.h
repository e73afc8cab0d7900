// varn_obexclient: the PC side of an OBEX session, on the openobex library,
// over any connected stream descriptor: the data-router link after
// "AT+SYNCML=DUXELSTART" (the phone relays it to its companion server), a
// socket pair to a server in a test, a serial line.
//
//   varn_obex::Client c(fd);           // fd stays the caller's
//   c.connect();                        // OBEX Connect (repeated until answered)
//   c.put("note.txt", "hello");         // push an object into the current folder
//   std::string body; c.get("note.txt", body);
//   c.put("big.bin", size, source);     // a body read piece by piece as it goes
//   c.get("big.bin", sink);             // a body handed on piece by piece as it comes
//   std::vector<varn_obex::Entry> e; c.list_folder(e);
//   c.setpath("Contacts"); c.setpath_parent(); c.setpath_root();
//   c.disconnect();                     // headerless Disconnect: 0x81 0x00 0x03
//
// Every call returns true when the server answered Success and false
// otherwise; response() holds the server's response code (without the final
// bit, OBEX_RSP_* of <openobex/obex_const.h>: 0x20 Success, 0x44 Not Found,
// ...; -1 when no answer came) and error() a line for people. The library
// writes with MSG_NOSIGNAL semantics: the process ignores SIGPIPE from the
// first Client on (a PC tool has no use for dying on a closed link). The
// library defines __lsan_default_suppressions (libopenobex keeps a few bytes
// of every received body): a program linking it must not define its own.
#pragma once

#include <stdint.h>

#include <signal.h>
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace varn_obex {

struct Entry {
    std::string name;
    bool folder = false;
    uint64_t size = 0;    // files only
    time_t modified = 0;  // UTC seconds; 0 when the listing does not say
};

// A body read as it goes out: fills up to `max` bytes of `buf` and returns
// the count, 0 at its end, -1 when it cannot be read (the Put is given up).
using Source = std::function<ssize_t(char* buf, size_t max)>;
// A body handed on as it comes in: false when it cannot be taken (the Get
// is given up at once).
using Sink = std::function<bool(const char* data, size_t length)>;

// The Time header's form, "YYYYMMDDTHHMMSSZ" (UTC); 0 when `text` is not one.
std::string time_header(time_t t);
time_t parse_time_header(const std::string& text);

// The folder-listing object ("x-obex/folder-listing") read into entries;
// false when it is not one. make_folder_listing writes one (the phone's
// server uses it), with a parent-folder element unless `at_root`.
bool parse_folder_listing(const std::string& xml, std::vector<Entry>& entries);
std::string make_folder_listing(const std::vector<Entry>& entries, bool at_root);

// Name headers travel as NUL-terminated UTF-16 (big-endian).
std::string utf8_to_name_header(const std::string& utf8);  // with the two NUL bytes
std::string name_header_to_utf8(const uint8_t* data, size_t length);

class Client {
public:
    explicit Client(int fd);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // How long each request waits for the server's answer (default 10 s).
    void set_timeout(std::chrono::milliseconds timeout);
    // Told of a Put's or Get's body as it goes: bytes so far, and the whole
    // size (0 when the server did not say).
    void set_progress(std::function<void(uint64_t done, uint64_t total)> progress);
    // Signals the caller keeps blocked reach the process only while a request
    // waits for the link, with `wait_mask` in force (ppoll): a packet is never
    // cut. Once `stop` says so, the request in progress gives up (interrupted()).
    void set_interrupt(const sigset_t* wait_mask, std::function<bool()> stop);

    // OBEX Connect. Through the phone's relay the first attempt may go out
    // before the server has connected (the phone drops it), so Connect is
    // sent again every `retry` until answered or the time-out passes.
    bool connect(std::chrono::milliseconds retry = std::chrono::milliseconds(500));
    // Put `body` as `name` into the current folder (`type`: optional MIME type).
    bool put(const std::string& name, const std::string& body, const std::string& type = "");
    // Put `size` bytes read from `source` piece by piece (at most one packet's
    // worth is held); `modified` (when not 0) goes as the Time header.
    bool put(const std::string& name, uint64_t size, const Source& source, time_t modified = 0);
    // Put without a body: deletes `name`.
    bool remove(const std::string& name);
    // Get `name` from the current folder; `type` alone (empty name) asks for a typed object.
    bool get(const std::string& name, std::string& body, const std::string& type = "");
    // Get `name`, its body handed to `sink` packet by packet. A body shorter
    // or longer than the server's Length header is a failure.
    bool get(const std::string& name, const Sink& sink, const std::string& type = "");
    // The Time header of the last Get's answer (0: none).
    time_t modified() const;
    // The current folder's listing.
    bool list_folder(std::vector<Entry>& entries, std::string* xml = nullptr);
    // SetPath into sub-folder `name` (created when `create`), to the parent, to the root.
    bool setpath(const std::string& name, bool create = false);
    bool setpath_parent();
    bool setpath_root();
    // Headerless Disconnect. The phone's relay ends the DUXEL connection on
    // the server's answer and keeps it from the PC, so this waits at most
    // `wait` for it and returns true once the request went out.
    bool disconnect(std::chrono::milliseconds wait = std::chrono::milliseconds(1000));

    // OBEX Abort of the operation in progress (a Put or Get cut short);
    // waits at most `wait` for the answer.
    bool abort(std::chrono::milliseconds wait = std::chrono::milliseconds(1000));

    // Ends the library's session without a word to the server: the caller
    // then speaks on the descriptor itself.
    void release();

    int response() const;
    const std::string& error() const;
    bool lost() const;         // the link closed or failed
    bool interrupted() const;  // the last request gave up because `stop` said so
    bool cut() const;          // the last request went out and was not finished

    struct Impl;

private:
    bool put_object(const std::string& name, uint64_t size, const Source& source, const std::string& type,
                    time_t modified);
    std::unique_ptr<Impl> impl_;
};

}  // namespace varn_obex
