// The radio identity store of a test phone root ("data/misc/radio"): identity
// values enciphered with AES-128-CBC under a device key and vector of the
// test's own, written where the daemon looks for them.
//
//     varn_test::RadioIdentity ids;
//     ids.imei = "356938035643809";
//     ids.mdn = "01051234567";
//     varn_test::write_radio_identity(phone.root, ids);   // key, vector and two value files
//
// An absent value has no file; an empty string writes a file that deciphers
// to an empty text. Values hold up to 32 characters.
#pragma once

#include <string>
#include <string_view>

#include "sample_phone.h"
#include "support/phone.h"
#include "platform/paths.h"

namespace varn_test {

using varn_sample::RadioIdentity;

// The tests' own device key and vector (16 bytes each).
extern const std::string kIdentityKey;
extern const std::string kIdentityIv;

// The cipher text of `value` as the store holds it: the text zero-filled to
// 16 bytes (to 32 when longer than 16), enciphered without padding.
std::string encipher_identity(std::string_view value, std::string_view key = kIdentityKey,
                              std::string_view iv = kIdentityIv);

// Writes the key file, the vector file and one file per value present.
void write_radio_identity(const PhoneRoot& root, const RadioIdentity& values, std::string_view key = kIdentityKey,
                          std::string_view iv = kIdentityIv);

// Paths of the store's files, relative to the phone root.
constexpr const char* kIdentityKeyFile = varn_paths::rel::kRadioKeyFile;
constexpr const char* kIdentityIvFile = varn_paths::rel::kRadioVectorFile;
constexpr const char* kImeiFile = varn_paths::rel::kImeiFile;
constexpr const char* kKmemFile = varn_paths::rel::kKmemFile;
constexpr const char* kMdnFile = varn_paths::rel::kMdnFile;
constexpr const char* kMeidFile = varn_paths::rel::kMeidFile;
constexpr const char* kEsnFile = varn_paths::rel::kEsnFile;
constexpr const char* kMdn2File = varn_paths::rel::kMdn2File;
constexpr const char* kDlnkmFile = varn_paths::rel::kDlnkmFile;

}  // namespace varn_test
