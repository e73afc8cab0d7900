// What a run knows of the phone besides its link.
//
// With a simulated phone (varn-pc --sim ROOT, a simulated phone's TCP port,
// or check --sim-root ROOT): everything its root holds (properties, firmware
// files, the companion apps' scenario, the radio identity store) and its
// control socket, through which the state checks put the phone in the states
// they test and back as it was. With a handset: what the tester's facts file
// names. The values the phone derives from its facts are worked out in
// derive.cpp by the protocol's rules, on their own, never by the daemon's
// code, so that a fault of the phone is never mirrored by the check.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varn_pc::check {

// A facts file (JSON): every member optional.
//   {"model": "QRT-A520", "serial": "R58M12ABCDE", "sales_code": "BTU",
//    "imei": "356938035643809", "esn": "80C3E1F2", "phone_number": "01051234567",
//    "catalogue": ["Device", "Calendar"], "charge": [80, 90]}
struct Facts {
    std::optional<std::string> model, serial, sales_code, imei, esn, phone_number;
    std::optional<std::vector<std::string>> catalogue;
    std::optional<std::pair<int, int>> charge;  // percent, both ends included
};

// The sales classes the phone tells by the customer configuration's sales code.
enum SalesClass { kOther = 0, kKor = 1, kVzw = 2, kSpr = 3, kCtc = 4, kUsc = 101, kMtr, kCri, kXar, kTfn };
SalesClass sales_class(const std::string& code);

class Truth {
public:
    // Empty on success, else why the root or file cannot be used.
    std::string use_sim(const std::string& root);
    std::string use_facts(const std::string& path);

    bool sim() const { return !root_.empty(); }
    bool any() const { return sim() || has_facts_; }
    const Facts& facts() const { return facts_; }
    const std::string& root() const { return root_; }
    // What the run knows nothing of, in words, for a skip.
    std::string missing(const std::string& what) const;

    // A simulated phone's raw facts.
    // A property as the phone reads it: the first line of the store, at most
    // 91 characters; an empty value reads as unset.
    std::optional<std::string> prop(const std::string& name) const;
    std::string prop_or(const std::string& name, const std::string& fallback) const;
    // A file of the root (a phone path, "/" first or not), at most `most` bytes; none when it cannot be read.
    std::optional<std::string> file(const std::string& path, size_t most = 1 << 20) const;
    // The radio identity store's value for `selector` (the first selected file that opens), deciphered.
    std::string identity(unsigned selector) const;

    // One command through the simulated phone's control socket: empty on
    // "OK ...", else why not.
    std::string control(const std::string& line) const;
    // Puts a file of the root back as it was (`content` none: no file).
    std::string put_back(const std::string& path, const std::optional<std::string>& content) const;

    // What the phone must answer, by the protocol's rules (derive.cpp); none
    // where the rules leave it open or the facts do not tell.
    std::optional<std::string> report() const;        // after "+DEVCONINFO: "
    std::optional<std::string> service_line() const;  // the text of AT+SVCIFPGM=1,1
    std::optional<std::string> service_data() const;  // the text of AT+SVCIFPGM=1,2
    std::string battery() const;                      // the 29-byte text of AT+BATGETLEVEL?
    std::optional<std::vector<std::string>> categories() const;
    std::optional<std::string> profile_file(const std::string& name) const;
    std::optional<std::string> storage() const;  // the squeezed df table
    // Seconds a device report takes on this phone as it stands (its broadcasts and polls).
    std::optional<double> report_seconds() const;
    // The companion apps' command takes at least the daemon's two seconds,
    // so no broadcast wait is cut short.
    bool broadcasts_run_full() const;

private:
    std::string root_;
    Facts facts_;
    bool has_facts_ = false;
};

}  // namespace varn_pc::check
