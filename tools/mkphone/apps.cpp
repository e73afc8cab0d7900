#include "sample_phone.h"

namespace varn_sample {

void make_apps(const std::string&) {}

}  // namespace varn_sample
