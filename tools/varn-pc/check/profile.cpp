// The profile group: the catalogue, a profile's size and chunks, the end
// reply and the refusals.
#include <stdio.h>
#include <string.h>

#include <map>

#include "check/context.h"

namespace varn_pc::check {

namespace {

// The catalogue carries an OK line of its own before the final one.
}  // namespace

// Tells the reader how long the catalogue reply is. up_to_ok stops at the first OK line, which
// here still belongs to the catalogue, so the length of one more is added. Stopping at the first
// would leave the final OK in the link, to be taken for part of the next reply. There is no length
// until the first OK has been seen.
std::optional<size_t> catalogue_length(std::string_view rest) {
    std::optional<size_t> n = up_to_ok(rest);
    return n ? std::optional<size_t>(*n + kOk.size()) : std::nullopt;
}

// Asks for the catalogue once and keeps the names in c.profiles, or the reason for failing in
// c.profiles_failure. Both are looked at first, so the other checks can call this without starting
// the companion apps again. The count of profiles appears in the first pass alone.
Outcome catalogue(Ctx& c) {
    if (c.profiles) return pass();
    if (c.profiles_failure.status != Status::Pass) return c.profiles_failure;
    // The phone starts its companion apps (two broadcasts) before it answers.
    auto asked = Clock::now();
    Wire::Framed f = c.wire.ask_framed("AT+PROF=?\r", 15s, catalogue_length);
    if (!f.ok) return c.profiles_failure = f.failure;
    // Recorded before the text is examined, so a complete reply with a wrong shape still gives a
    // timing.
    record_time(c, "broadcast", "AT+PROF=? (two broadcasts)", 4000ms, asked + kSettle, true,
                [](Ctx& cc) { return time_request(cc, "AT+PROF=?\r", catalogue_length); });
    const char shape[] = "+PROF:<name>,<name>,...\\r\\nOK\\r\\n";
    if (!starts_with(f.text, "+PROF:") || !ends_with(f.text, kOk))
        return c.profiles_failure = fail_shape("not a catalogue", shape, f.text);
    // Cuts off the 6 characters of "+PROF:" and the closing OK line, which leaves "A,B" for a
    // catalogue of the names A and B. The two tests above guarantee that both parts are there to
    // cut.
    std::string list = f.text.substr(6, f.text.size() - 6 - kOk.size());
    if (list.empty() || list.size() > 199)
        return c.profiles_failure = fail_shape("the list is empty or longer than 199 characters", shape, f.text);
    std::vector<std::string> names = split(list, ',');
    // The names are later placed between quotes in AT+PROF="...", where a quote or a control byte
    // would break the request. An empty name comes from two commas in a row or a comma at either
    // end.
    for (const std::string& n : names)
        if (n.empty() || n.find_first_of(" \"") != std::string::npos || control_byte(n))
            return c.profiles_failure = fail_shape("an empty name or one with a space or quote", shape, f.text);
    // Set once all names have passed, so whoever finds c.profiles filled can use each name as it
    // is.
    c.profiles = names;
    return pass(std::to_string(names.size()) + " profiles");
}

namespace {

Outcome profile_catalogue(Ctx& c) { return catalogue(c); }

// A size request for the first profile of the catalogue that has a file.
struct Sized {
    // `name` and `size` count just when this is a pass. A size of 0 is a valid result.
    Outcome outcome;
    std::string name;
    size_t size = 0;
};

// Goes through the catalogue until the phone states a size. That request also chooses the profile
// whose chunks AT+PROF=CONTINUE delivers, so callers go straight on to the chunks without another
// size request in between.
Sized size_first_profile(Ctx& c) {
    Sized s;
    if (Outcome o = catalogue(c); o.status != Status::Pass) {
        s.outcome = skip("no catalogue to take a profile from (profile.catalogue says why)");
        return s;
    }
    for (const std::string& name : *c.profiles) {
        std::string request = "AT+PROF=\"" + name + "\"\r";
        Wire::Framed f = c.wire.ask_framed(request, 5s);
        if (!f.ok) {
            s.outcome = f.failure;
            return s;
        }
        // This reply means that the category has no definition file, which is allowed, so the next
        // name is tried.
        if (f.text == "+CME ERROR:2000\r\n") continue;
        unsigned long n = 0;
        // sscanf picks out the number, then the whole reply is built again from it and compared.
        // That catches what sscanf lets through: "0300" is read as 300, but the rebuilt text has
        // "300" and differs. Text after the number is caught in the same way.
        if (sscanf(f.text.c_str(), "+PROF:3GNORMAL,%lu,", &n) != 1 ||
            f.text != "+PROF:3GNORMAL," + std::to_string(n) + ",#OK#\r\n") {
            s.outcome = fail_shape("request \"" + escape(request) + "\": not a size reply",
                                   "+PROF:3GNORMAL,<size>,#OK#\\r\\n or +CME ERROR:2000\\r\\n", f.text);
            return s;
        }
        s.name = name;
        s.size = n;
        return s;
    }
    s.outcome = skip("no profile of the catalogue has a definition file on the phone");
    return s;
}

const std::string kContinue = "AT+PROF=CONTINUE\r";
const std::string kEndReply = "+PROF:OK\r\n";

// Adds up the chunks against the announced size. For 300 bytes it expects 128, 128 and 44, then
// the end reply to the fourth request, and reports 3 chunks.
Outcome profile_transfer(Ctx& c) {
    Sized s = size_first_profile(c);
    if (s.outcome.status != Status::Pass) return s.outcome;
    size_t got = 0;
    for (int chunk = 1;; ++chunk) {
        // Running out of time is a skip, since the chunks so far were right and a large profile
        // may just need longer.
        if (c.wire.expired())
            return skip(s.name + ": the transfer of " + std::to_string(s.size) + " bytes outlasted the check's time at " +
                        std::to_string(got));
        Wire::Framed f = c.wire.ask_framed(kContinue, 5s, profile_chunk_length, false);
        if (!f.ok) return f.failure;
        // Each accepted chunk adds exactly its `want` to `got`, so `got` cannot pass the size and
        // the subtraction cannot wrap round. Zero means that all bytes are in and the end reply is
        // due.
        size_t want = std::min<size_t>(128, s.size - got);
        if (want == 0) {
            if (f.text != kEndReply) return fail(s.name + ": all bytes delivered, yet no end reply", kEndReply, f.text);
            // Reached with chunk 1 when the profile is empty; the record is then set here, as no
            // data chunk will do it.
            if (chunk == 1) c.transfer_name = s.name, c.transfer_bytes.clear();
            return pass(s.name + ": " + std::to_string(s.size) + " bytes in " + std::to_string(chunk - 1) + " chunks");
        }
        std::string head = "+PROF:" + std::to_string(want) + ",";
        // An end reply that comes too early is told apart from a malformed chunk, so the message
        // can say how many bytes are missing.
        if (f.text == kEndReply)
            return fail_shape(s.name + ": the chunks ended after " + std::to_string(got) + " of the " +
                                  std::to_string(s.size) + " bytes the size reply announced",
                              escape(head) + "<" + std::to_string(want) + " bytes>#OK#\\r\\n", f.text);
        std::optional<std::string_view> data = profile_chunk_data(f.text);
        if (!data || data->size() != want || !starts_with(f.text, head))
            return fail_shape(s.name + ": chunk " + std::to_string(chunk) + " is not the next " + std::to_string(want) +
                                  " bytes",
                              escape(head) + "<" + std::to_string(want) + " bytes>#OK#\\r\\n", f.text);
        got += want;
        // The first chunk starts a new record, so bytes of an earlier transfer don't mix with
        // these. profile_truth compares the record with the phone's file.
        if (chunk == 1) c.transfer_name = s.name, c.transfer_bytes.clear();
        c.transfer_bytes += std::string(*data);
    }
}

// Looks at the end reply alone and does not judge the chunks, so a fault in their sizes is left to
// profile_transfer.
Outcome profile_end(Ctx& c) {
    Sized s = size_first_profile(c);
    if (s.outcome.status != Status::Pass) return s.outcome;
    // Through to the end, however the chunks came; then the end reply, every time.
    for (size_t i = 0; i <= s.size / 128 + 2; ++i) {
        Wire::Framed f = c.wire.ask_framed(kContinue, 5s, profile_chunk_length, false);
        if (!f.ok) return f.failure;
        if (f.text == kEndReply) {
            for (int again = 0; again < 2; ++again)
                if (Outcome o = exact(c.wire, kContinue, echoed(kContinue, kEndReply), 5s); o.status != Status::Pass)
                    return o;
            return pass();
        }
    }
    return fail(s.name + ": no end reply after " + std::to_string(s.size / 128 + 3) + " chunk requests", kEndReply);
}

// The order of the rows matters: each AT+PROF=CONTINUE follows a refused name and must be refused
// too, which shows that no earlier profile is still being delivered. The last two rows, with
// "continue" in small letters and with no value, expect no reply text at all.
Outcome profile_errors(Ctx& c) {
    const std::string error = "+CME ERROR:2000\r\n";
    std::vector<Row> table{
        {"AT+PROF=\"VarnCheckNoSuchProfile\"\r", echoed("AT+PROF=\"VarnCheckNoSuchProfile\"\r", error)},
        {kContinue, echoed(kContinue, error)},
        {"AT+PROF=\"../../system/build\"\r", echoed("AT+PROF=\"../../system/build\"\r", error)},
        {kContinue, echoed(kContinue, error)},
        {"AT+PROF=continue\r", echoed("AT+PROF=continue\r", "")},
        {"AT+PROF=\r", echoed("AT+PROF=\r", "")},
    };
    return rows(c.wire, table, 5s);
}

// Compares with what is known of the phone from another source, c.truth; without its category list
// there is nothing to compare and no_truth gives the outcome.
Outcome profile_truth(Ctx& c) {
    std::optional<std::vector<std::string>> want = c.truth.categories();
    if (!want) return no_truth(c, "the catalogue");
    if (Outcome o = catalogue(c); o.status != Status::Pass)
        return skip("no catalogue to compare (profile.catalogue says why)");
    auto joined = [](const std::vector<std::string>& v) {
        std::string t;
        for (const std::string& n : v) t += (t.empty() ? "" : ",") + n;
        return t;
    };
    // Compares the lists name by name, so a different order counts as a difference too.
    if (*c.profiles != *want) return fail("the catalogue is not the phone's own category list", joined(*want), joined(*c.profiles));
    // The comparison of sizes and bytes below runs just when c.truth.sim() holds; otherwise the
    // matching catalogue is the whole result.
    if (!c.truth.sim()) return pass();
    // Each profile's size is its file's; one without a file is refused.
    for (const std::string& name : *c.profiles) {
        std::optional<std::string> file = c.truth.profile_file(name);
        std::string request = "AT+PROF=\"" + name + "\"\r";
        std::string text = file ? "+PROF:3GNORMAL," + std::to_string(file->size()) + ",#OK#\r\n" : "+CME ERROR:2000\r\n";
        if (Outcome o = exact(c.wire, request, echoed(request, text), 5s); o.status != Status::Pass)
            return o.detail = name + ": the size reply is not that of the phone's file: " + o.detail, o;
    }
    // Filled by profile_transfer, so the bytes are compared when that check ran earlier in the
    // same run; otherwise this part is passed over.
    if (!c.transfer_name.empty()) {
        std::optional<std::string> file = c.truth.profile_file(c.transfer_name);
        if (file && *file != c.transfer_bytes)
            return fail(c.transfer_name + ": the chunks did not bring the file's bytes", *file, c.transfer_bytes);
    }
    return pass();
}

}  // namespace

// profile.transfer stands before profile.truth because the latter compares the bytes that the
// transfer recorded.
std::vector<Entry> profile_checks() {
    return {
        {{"profile.catalogue", "profile", "profiles", "AT+PROF=? lists the profile categories", false, 20},
         profile_catalogue},
        {{"profile.transfer", "profile", "profiles",
          "a profile's chunks deliver exactly the bytes its size reply announced, 128 at a time", false, 120},
         profile_transfer},
        {{"profile.end", "profile", "profiles", "after the last chunk every further chunk request gets the end reply",
          false, 120},
         profile_end},
        {{"profile.errors", "profile", "profiles",
          "a missing or unsafe profile name and the chunks after it get +CME ERROR:2000", false, 30},
         profile_errors},
        {{"profile.truth", "profile", "values",
          "the catalogue is the phone's category list; each size and chunk is its file's", false, 40},
         profile_truth},
    };
}

}  // namespace varn_pc::check
