/*
 * Hands both calls on to varn_sample with the views copied into strings, so the cipher and the
 * store's layout are not repeated here; the file's own part is the default key and vector.
 */
#include "support/identity.h"

namespace varn_test {

const std::string kIdentityKey("\x0f\x1e\x2d\x3c\x4b\x5a\x69\x78\x87\x96\xa5\xb4\xc3\xd2\xe1\xf0", 16);
const std::string kIdentityIv("\xf1\x02\x13\x24\x35\x46\x57\x68\x79\x8a\x9b\xac\xbd\xce\xdf\xe0", 16);

std::string encipher_identity(std::string_view value, std::string_view key, std::string_view iv) {
    return varn_sample::encipher_identity(std::string(value), std::string(key), std::string(iv));
}

void write_radio_identity(const PhoneRoot& root, const RadioIdentity& values, std::string_view key,
                          std::string_view iv) {
    varn_sample::write_identity_store(root.path(), std::string(key), std::string(iv), values);
}

}  // namespace varn_test
