/*
 * Measures and unpacks replies at the front of a byte stream, next to small helpers that split
 * text and hash it. profile_chunk_length tells a reader how long the next reply is, or that more
 * bytes must come first; profile_chunk_data takes exactly one complete reply and returns its
 * payload. Both find the payload through chunk_head, so they agree on where it starts.
 */
#include "protocol.h"

#include <openssl/evp.h>

#include "link.h"

namespace varn_pc {

std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    // Runs one step past the last character so that the end of `s` closes the last field: "a,,b"
    // gives "a", "" and "b", and "a," gives "a" and "".
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == sep) {
            out.emplace_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

std::string sha1(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr) != 1 || len != 20) return "";
    return std::string(reinterpret_cast<char*>(md), len);
}

namespace {

constexpr std::string_view kHead = "+PROF:", kEnd = "+PROF:OK\r\n", kTail = "#OK#\r\n";

// The announced length of a chunk reply (`rest` holding at least its
// comma) and the comma's place; none when `rest` is no chunk.
std::optional<std::pair<size_t, size_t>> chunk_head(std::string_view rest) {
    if (rest.substr(0, kHead.size()) != kHead) return std::nullopt;
    size_t n = 0, i = kHead.size();
    for (; i < rest.size() && i < kHead.size() + 3 && rest[i] >= '0' && rest[i] <= '9'; ++i)
        n = n * 10 + static_cast<size_t>(rest[i] - '0');
    if (i == kHead.size() || i == rest.size() || rest[i] != ',') return std::nullopt;
    return std::pair{n, i};
}

}  // namespace

std::optional<size_t> profile_chunk_length(std::string_view rest) {
    if (rest.substr(0, kEnd.size()) == kEnd) return kEnd.size();
    // "+PROF:" and up to three digits may still be followed by the comma.
    if (rest.size() < kHead.size() + 4 && kHead.substr(0, rest.size()) == rest.substr(0, kHead.size())) {
        bool digits = true;
        for (size_t i = kHead.size(); i < rest.size(); ++i) digits = digits && rest[i] >= '0' && rest[i] <= '9';
        if (digits) return std::nullopt;
    }
    // The length may be more than has arrived: "+PROF:12," has its comma at 8, so the reply takes
    // 8 + 1 + 12 + 6 = 27 bytes.
    if (auto head = chunk_head(rest)) return head->second + 1 + head->first + kTail.size();
    return text_payload(rest);
}

std::optional<std::string_view> profile_chunk_data(std::string_view reply) {
    auto head = chunk_head(reply);
    if (!head || reply.size() != head->second + 1 + head->first + kTail.size() ||
        reply.substr(reply.size() - kTail.size()) != kTail)
        return std::nullopt;
    // A view into the caller's bytes, valid no longer than they are.
    return reply.substr(head->second + 1, head->first);
}

}  // namespace varn_pc
