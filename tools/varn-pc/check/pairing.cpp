// The pairing group: AT+DEVAUTH, AT+CERTKEY, the key derivation and the
// authentication with its refusals.
#include <stdio.h>
#include <string.h>

#include <map>

#include "check/context.h"

namespace varn_pc::check {

// The 20-byte key frame: a quote, 16 raw bytes, a quote, CR LF.
std::optional<size_t> key_length(std::string_view heading, std::string_view rest) {
    // The byte just after the heading decides which kind of reply this is, so nothing is decided
    // until it has arrived. The heading's own characters are not compared here; key_frame does
    // that later.
    if (rest.size() <= heading.size()) return std::nullopt;
    // A quote means raw key bytes follow, and these may themselves contain CR LF or look like an
    // OK line, so the length is counted instead of searched for. For "+CERTKEY:" with its 9
    // characters that gives 9 + 20 = 29 bytes.
    if (rest[heading.size()] == '"') return heading.size() + 20;
    // Without the quote the reply is plain text, such as "+CERTKEY:FAIL", and is measured like
    // other text replies.
    return up_to_ok(rest);
}

// Tests the whole frame and copies out the key. With a 9-character heading the opening quote is at
// index 9, the key at 10 to 25, the closing quote at 26 and CR LF at 27 and 28. The size is
// compared first, which keeps the later index and substr calls in range. `key` is left as it was
// when the answer is false.
bool key_frame(std::string_view text, std::string_view heading, std::string& key) {
    if (text.size() != heading.size() + 20 || !starts_with(text, heading) || text[heading.size()] != '"' ||
        text.substr(heading.size() + 17) != "\"\r\n")
        return false;
    key = std::string(text.substr(heading.size() + 1, 16));
    return true;
}

// The result is remembered in c.pairing, so certkey and the checks built on it can call this
// freely without asking the phone again. A repeated call after success returns a plain pass,
// without the count of WAIT replies.
Outcome devauth(Ctx& c) {
    Pairing& p = c.pairing;
    if (p.devauth == Pairing::Done) return pass();
    if (p.devauth == Pairing::Failed) return p.devauth_failure;
    auto give_up = Clock::now() + std::chrono::seconds(c.settings.wait_s);
    int waits = 0;
    for (;;) {
        // The phone asks its companion app for the lock state (two seconds) first.
        Wire::Framed f = c.wire.ask_framed("AT+DEVAUTH\r", 10s);
        if (!f.ok) {
            // A failure is remembered as well: later callers get the same outcome at once and
            // don't spend the waiting time again.
            p.devauth = Pairing::Failed;
            return p.devauth_failure = f.failure;
        }
        if (f.text == "+DEVAUTH:SUCCESS\r\n") {
            p.devauth = Pairing::Done;
            return pass(waits ? "SUCCESS after " + std::to_string(waits) + " WAIT replies" : "");
        }
        if (f.text != "+DEVAUTH:WAIT\r\n") {
            p.devauth = Pairing::Failed;
            return p.devauth_failure = fail_shape("neither SUCCESS nor WAIT",
                                                  "+DEVAUTH:SUCCESS\\r\\n or +DEVAUTH:WAIT\\r\\n", f.text);
        }
        ++waits;
        // The one-second pause must still fit before both the user's limit and the check's own
        // deadline. With a limit of 60 s, a WAIT at 58.5 s leads to another request, while one at
        // 59.2 s ends the loop, since 60.2 is past the limit.
        if (Clock::now() + 1s >= give_up || Clock::now() + 1s >= c.wire.deadline()) {
            p.devauth = Pairing::Failed;
            // A locked phone says nothing about whether the replies are right, so this is a skip
            // and not a failure.
            return p.devauth_failure = skip("the phone is locked: AT+DEVAUTH answered WAIT for " +
                                            std::to_string(c.settings.wait_s) + " s (unlock it, or give --wait more time)");
        }
        c.wire.pause(1s);
    }
}

namespace {

Outcome pairing_devauth(Ctx& c) { return devauth(c); }

}  // namespace

// Obtains the 16-byte key once per run and leaves it in p.fake_key, from which auth derives the
// real key. It runs devauth itself, so it can be called without any check having run before.
Outcome certkey(Ctx& c) {
    Pairing& p = c.pairing;
    if (p.certkey == Pairing::Done) return pass();
    if (p.certkey == Pairing::Failed) return p.certkey_failure;
    // A missing precondition becomes a skip that carries the reason from devauth, so one cause is
    // not reported as several failures.
    if (Outcome o = devauth(c); o.status != Status::Pass) {
        p.certkey = Pairing::Failed;
        return p.certkey_failure = skip("needs AT+DEVAUTH to answer SUCCESS first: " + o.detail);
    }
    Wire::Framed f = c.wire.ask_framed("AT+CERTKEY\r", 5s,
                                       [](std::string_view rest) { return key_length("+CERTKEY:", rest); });
    // Set to Failed in advance so that each early return below leaves a settled state; Done
    // replaces it once the key has been read.
    p.certkey = Pairing::Failed;
    if (!f.ok) return p.certkey_failure = f.failure;
    if (f.text == "+CERTKEY:FAIL\r\n")
        return p.certkey_failure = fail("refused right after AT+DEVAUTH answered SUCCESS", "+CERTKEY:\"<16 bytes>\"\r\n",
                                        f.text);
    if (!key_frame(f.text, "+CERTKEY:", p.fake_key))
        return p.certkey_failure = fail_shape("not a key frame", "+CERTKEY:\"<16 bytes>\"\\r\\n (29 bytes)", f.text);
    p.certkey = Pairing::Done;
    return pass("the phone is paired again, with a key this run keeps in memory only");
}

namespace {

Outcome pairing_certkey(Ctx& c) { return certkey(c); }

// A fresh challenge.
Outcome challenge(Ctx& c, std::string& out) {
    // Unlike the key, a challenge is not remembered: each call draws another one, and the phone
    // then judges responses against the newest. Callers must therefore not draw one between
    // computing a response and sending it. `out` changes only on a pass.
    Wire::Framed f = c.wire.ask_framed("AT+SECUKEY\r", 5s,
                                       [](std::string_view rest) { return key_length("+SECUKEY:", rest); });
    if (!f.ok) return f.failure;
    if (!key_frame(f.text, "+SECUKEY:", out))
        return fail_shape("AT+SECUKEY: not a key frame", "+SECUKEY:\"<16 bytes>\"\\r\\n (29 bytes)", f.text);
    return pass();
}

// AT+AUTHKEY= with `answer`; `accepted` tells the phone's verdict.
Outcome answer(Ctx& c, const std::string& response, bool& accepted) {
    // One byte the phone does not look at, then the 20 bytes. A successful
    // check is announced to the companion app (two seconds) before the reply.
    std::string request = "AT+AUTHKEY=\"" + response + "\r";
    // Taken before the request is sent, so the recorded time covers the whole exchange.
    auto asked = Clock::now();
    Wire::Framed f = c.wire.ask_framed(request, 10s);
    if (!f.ok) return f.failure;
    // A refusal is a proper reply here. The returned Pass says that the phone gave a verdict, and
    // `accepted` says which; on other outcomes `accepted` keeps its old value, so callers must
    // look at the outcome first.
    if (f.text != "+AUTHKEY:SUCCESS\r\n" && f.text != "+AUTHKEY:FAIL\r\n")
        return fail_shape("AT+AUTHKEY=: neither SUCCESS nor FAIL", "+AUTHKEY:SUCCESS\\r\\n or +AUTHKEY:FAIL\\r\\n", f.text);
    accepted = f.text == "+AUTHKEY:SUCCESS\r\n";
    // Measured again with the same response, which stays good while its challenge is in force.
    if (accepted)
        record_time(c, "broadcast", "AT+AUTHKEY= accepted (a broadcast)", 2000ms, asked + kSettle, false,
                    [request](Ctx& cc) { return time_request(cc, request, up_to_ok, 10s); });
    return pass();
}

}  // namespace

// Returns the value of the first element with this name, or an empty string when there is none.
// The parser's `ok` flag is not consulted, so elements it did return are used whatever the flag
// says.
std::string field(const Report& r, const std::string& name) {
    bool ok = false;
    for (auto& [k, v] : parse_elements(r.text, ok))
        if (k == name) return v;
    return "";
}

namespace {

// What the phone may have put after the fake key, most likely first, with its name.
std::vector<std::pair<std::string, std::string>> identities(Ctx& c) {
    std::vector<std::pair<std::string, std::string>> out;
    Report& r = device_report(c);
    // A report that is not Full counts as having no values at all. The list then holds just the
    // last entry, with a single space in place of the serial number.
    std::string id = r.state == Report::Full ? field(r, "IMEI") : "";
    std::string model = r.state == Report::Full ? field(r, "MN") : "";
    std::string serial = r.state == Report::Full ? field(r, "SN") : "";
    // Brings a value to an exact byte count, cutting a longer one and filling a shorter one with
    // zero bytes. A 15-digit IMEI cut to 14 loses its last digit.
    auto fixed = [](std::string v, size_t n) {
        v.resize(n, '\0');
        return v;
    };
    // For this model the 14-byte form is tried before the 15-byte one.
    if (starts_with(model, "QRT-B731K")) out.push_back({fixed(id, 14), "the MEID, 14 bytes"});
    if (!id.empty()) {
        out.push_back({fixed(id, 15), "the IMEI, 15 bytes"});
        out.push_back({fixed(id, 14), "the MEID, 14 bytes"});
    }
    // Added in every case, so auth has at least one candidate to try.
    out.push_back({serial.empty() ? " " : serial, "the serial number"});
    return out;
}

// Finds the derivation by trial: for each identity it computes a key, draws a challenge and sends
// the response, and the first accepted one wins. The outcome is remembered, and the other
// authentication checks take the key from c.pairing.real_key.
Outcome auth(Ctx& c) {
    Pairing& p = c.pairing;
    if (p.auth == Pairing::Done) return pass();
    if (p.auth == Pairing::Failed) return p.auth_failure;
    p.auth = Pairing::Failed;
    if (Outcome o = certkey(c); o.status != Status::Pass)
        return p.auth_failure = skip("needs the key of AT+CERTKEY: " + o.detail);
    std::string tried;
    for (auto& [id, what] : identities(c)) {
        std::string key = real_key(p.fake_key, id), chal;
        // Trouble with the link or a malformed reply ends the search, because it says nothing
        // about the candidate. A plain refusal alone moves on to the next identity.
        if (Outcome o = challenge(c, chal); o.status != Status::Pass) return p.auth_failure = o;
        bool accepted = false;
        if (Outcome o = answer(c, auth_response(key, chal), accepted); o.status != Status::Pass) return p.auth_failure = o;
        if (!accepted) {
            tried += (tried.empty() ? "" : ", ") + what;
            continue;
        }
        // The challenge stays in force until the next one.
        if (Outcome o = answer(c, auth_response(key, chal), accepted); o.status != Status::Pass) return p.auth_failure = o;
        if (!accepted)
            return p.auth_failure = fail("the same good response, sent again before a new challenge, was refused",
                                         "+AUTHKEY:SUCCESS\r\n", "+AUTHKEY:FAIL\r\n");
        // Stored after both responses were accepted, so a key found here has passed twice.
        p.real_key = key;
        p.derivation = what;
        p.auth = Pairing::Done;
        return pass("key = SHA-1(fake key, " + what + ")");
    }
    return p.auth_failure = fail("no key derivation was accepted (tried SHA-1 of the fake key and " + tried + ")",
                                 "+AUTHKEY:SUCCESS\r\n", "+AUTHKEY:FAIL\r\n");
}

Outcome pairing_auth_good(Ctx& c) { return auth(c); }

// Does not depend on auth passing: without a real key the refusals are still tested, with a
// 20-byte filler key.
Outcome pairing_auth_wrong(Ctx& c) {
    // With the real key when there is one: then only the one wrong byte is wrong.
    std::string key = auth(c).status == Status::Pass ? c.pairing.real_key : std::string(20, '\0');
    std::string chal;
    if (Outcome o = challenge(c, chal); o.status != Status::Pass) return o;
    std::string wrong = auth_response(key, chal);
    // Flips the lowest bit of the last of the 20 bytes, for example 0x3a to 0x3b. A phone that
    // compared fewer than 20 bytes would accept this.
    wrong[19] = static_cast<char>(wrong[19] ^ 0x01);
    bool accepted = false;
    if (Outcome o = answer(c, wrong, accepted); o.status != Status::Pass) return o;
    if (accepted)
        return fail("a response wrong in its last bit was accepted", "+AUTHKEY:FAIL\r\n", "+AUTHKEY:SUCCESS\r\n");
    // The changed byte is at index 19, so with the real key these first 10 bytes are all correct.
    // Acceptance would mean that the phone compares just as many bytes as it was sent.
    if (Outcome o = answer(c, wrong.substr(0, 10), accepted); o.status != Status::Pass) return o;
    if (accepted)
        return fail("a response of 10 bytes was accepted", "+AUTHKEY:FAIL\r\n", "+AUTHKEY:SUCCESS\r\n");
    return pass();
}

// Needs a proven key, because with a wrong one the refusal of the old response would show nothing.
Outcome pairing_auth_stale(Ctx& c) {
    if (Outcome o = auth(c); o.status != Status::Pass) return skip("needs the key found by pairing.auth-good: " + o.detail);
    const std::string& key = c.pairing.real_key;
    std::string first, second;
    if (Outcome o = challenge(c, first); o.status != Status::Pass) return o;
    // Challenges drawn within the same second are the same: ask until it changes.
    for (;;) {
        if (Outcome o = challenge(c, second); o.status != Status::Pass) return o;
        if (second != first) break;
        // Without this limit a phone that repeats its challenge would keep the loop going for
        // ever.
        if (c.wire.expired()) return fail("AT+SECUKEY kept giving the same challenge", "", "");
        c.wire.pause(300ms);
    }
    bool accepted = false;
    if (Outcome o = answer(c, auth_response(key, first), accepted); o.status != Status::Pass) return o;
    if (accepted)
        return fail("the response to the earlier challenge was accepted after a new one", "+AUTHKEY:FAIL\r\n",
                    "+AUTHKEY:SUCCESS\r\n");
    // The second half guards the first: acceptance here shows that the key is still good and that
    // the earlier refusal was due to the old challenge. No new challenge may be drawn in between.
    if (Outcome o = answer(c, auth_response(key, second), accepted); o.status != Status::Pass) return o;
    if (!accepted)
        return fail("the response to the new challenge was refused", "+AUTHKEY:SUCCESS\r\n", "+AUTHKEY:FAIL\r\n");
    return pass();
}

}  // namespace

// Pairs each check's description with its function. The checks fetch what they need through
// devauth, certkey and auth, so one can be run alone, and in a full run the remembered results
// keep the shared steps from being repeated.
std::vector<Entry> pairing_checks() {
    return {
        {{"pairing.devauth", "pairing", "pairing", "AT+DEVAUTH answers SUCCESS on an unlocked phone (WAIT waited out)",
          false, 90},
         pairing_devauth},
        {{"pairing.certkey", "pairing", "pairing",
          "AT+CERTKEY after SUCCESS hands out a 16-byte key (this pairs the phone again)", false, 100},
         pairing_certkey},
        {{"pairing.auth-good", "pairing", "key-derivation",
          "the response SHA-1(real key, challenge) is accepted, twice for one challenge", false, 150},
         pairing_auth_good},
        {{"pairing.auth-wrong", "pairing", "authentication", "a wrong or short response is refused", false, 150},
         pairing_auth_wrong},
        {{"pairing.auth-stale", "pairing", "authentication",
          "the response to an earlier challenge is refused once a new one was drawn", false, 150},
         pairing_auth_stale},
    };
}

}  // namespace varn_pc::check
