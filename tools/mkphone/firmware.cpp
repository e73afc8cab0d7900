#include "sample_phone.h"

namespace varn_sample {

void make_firmware(const std::string&) {}

}  // namespace varn_sample
