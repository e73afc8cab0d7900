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
constexpr char kIdentityKeyFile[] = "data/misc/radio/mgzc";
constexpr char kIdentityIvFile[] = "data/misc/radio/dakl";
constexpr char kImeiFile[] = "data/misc/radio/ahrh";
constexpr char kKmemFile[] = "data/misc/radio/kmem";
constexpr char kMdnFile[] = "data/misc/radio/dlnk";
constexpr char kMeidFile[] = "data/misc/radio/dakl2";
constexpr char kEsnFile[] = "data/misc/radio/kmem2";
constexpr char kMdn2File[] = "data/misc/radio/dlnk2";
constexpr char kDlnkmFile[] = "data/misc/radio/dlnkm";

}  // namespace varn_test
