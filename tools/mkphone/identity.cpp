#include "sample_phone.h"

namespace varn_sample {

void make_identity(const std::string&) {}

}  // namespace varn_sample
