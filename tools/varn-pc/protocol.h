// What varn-pc's commands and its check both know of the phone's replies:
// fields split at a separator, the pairing keys, the profile chunks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varn_pc {

// The fields of `s` between the `sep`s (an empty `s` is one empty field).
std::vector<std::string> split(std::string_view s, char sep);

// SHA-1 of `data`, 20 raw bytes ("" when the digest fails).
std::string sha1(std::string_view data);
// The real key both ends derive from the fake key the phone gave and one of
// its identities, and the answer to a challenge under that key.
inline std::string real_key(std::string_view fake_key, std::string_view identity) {
    return sha1(std::string(fake_key) + std::string(identity));
}
inline std::string auth_response(std::string_view key, std::string_view challenge) {
    return sha1(std::string(key) + std::string(challenge));
}

// The end of the profile chunk reply at the start of `rest`: "+PROF:" n ","
// n bytes "#OK#\r\n" (n of 1 to 3 digits), or the end reply "+PROF:OK\r\n";
// any other reply is text up to the final "\r\nOK\r\n". None while the
// bytes so far cannot tell.
std::optional<size_t> profile_chunk_length(std::string_view rest);
// The bytes a chunk reply carries; none when `reply` is not a chunk.
std::optional<std::string_view> profile_chunk_data(std::string_view reply);

}  // namespace varn_pc
