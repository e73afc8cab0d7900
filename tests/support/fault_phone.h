// A handset made wrong on purpose, for the conformance checks and the PC
// tools' tests to catch: a TCP server on 127.0.0.1 standing in front of a
// simulated phone's TCP port. It passes every byte through, except where its
// one fault makes it answer as a faulty port of the daemon would (late, or
// with other bytes), or as a hostile phone would.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

namespace varn_test {

class FaultPhone {
public:
    // The faults, by name:
    //   framing  a command with nothing to say is echoed before its OK
    //   order    the device report gives LIMIT before LOCK
    //   battery  the battery level reads 9
    //   profile  a profile's size reply announces 7 bytes more than its chunks bring
    //   auth     every authentication response is accepted
    //   relay    after an OBEX Disconnect the link never serves AT requests again
    //   silent   nothing is ever answered
    //   error-framing      an ERROR reply is followed by an OK
    //   broadcast-wait     every broadcast holds the link twice its two seconds
    //   control-byte       the report's software version carries a line feed
    //   config-short       the service facts' CSC version lacks its first character
    //   catalogue-default  the catalogue is the default list, not the phone's own
    //   profile-short      a profile's size is one byte short, and so are its chunks
    //   battery-step       the battery level is one step below the charge's
    //   service-ng         the service data is refused although the app answered
    //   lock-inverted      the report's lock state is upside down on a phone with a screen lock
    //   pairing-locked     a locked phone answers AT+DEVAUTH SUCCESS and pairs
    //   battery-default    without a charge file the battery reads level 0
    // The faults that depend on the phone's state read it in `root`.
    // The hostile phones (a phone that means harm, or is badly broken):
    //   trickle-probe    the link probe (an OBEX Connect) is answered by OBEX-like
    //                    bytes, one every 50 ms, without end
    //   flood-probe      the same, as fast as the link takes them
    //   trickle-reply    every AT request is answered by its echo and then text
    //                    without end, a byte every 50 ms (the probe is answered "NA")
    //   flood-reply      the same, as fast as the link takes it
    //   flood-after      the first complete AT reply is followed by bytes without end
    //   escapes          the phone's texts (model, serial, versions, file systems,
    //                    categories, battery, pairing answers) carry terminal escape
    //                    sequences, C1 controls and bytes that are not UTF-8
    //   huge-profile     a profile's size reply announces 2147483647 bytes, and every
    //                    chunk request is answered with 128 more
    //   hostile-listing  the OBEX server (played here) lists names made of escape
    //                    sequences, path elements and bytes that are not UTF-8
    //   endless-get      the OBEX server (played here) answers every Get, the
    //                    listing too, with body pieces without end
    //   stalled          reads nothing and answers nothing, its receive buffer small:
    //                    the PC's writes stop once the link is full
    static const std::vector<std::string>& faults();
    // The text the escapes fault puts into the phone's texts.
    static const std::string& hostile_text();

    // Throws std::invalid_argument for an unknown fault.
    FaultPhone(const std::string& fault, int phone_port, const std::string& root = "");
    ~FaultPhone();
    FaultPhone(const FaultPhone&) = delete;
    FaultPhone& operator=(const FaultPhone&) = delete;

    int port() const { return port_; }

private:
    void serve();
    void session(int pc);

    std::string fault_;
    int phone_port_;
    std::string root_;
    int port_ = -1;
    UniqueFd listen_, stop_r_, stop_w_;
    std::thread thread_;
};

}  // namespace varn_test
