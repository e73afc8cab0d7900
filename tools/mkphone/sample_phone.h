// The sample handset: the values it carries and the code that lays it out in
// a phone root folder. The tests assemble their expected replies from
// sample_handset(), so a value changed here changes both sides at once.
#pragma once

#include <string>

namespace varn_sample {

struct Handset {
    std::string model = "QRT-A520";
    std::string serial = "R58M12ABCDE";
    std::string imei = "356938035643809";
    std::string meid = "A1000049C3E1F2";
    std::string esn = "80C3E1F2";
    std::string phone_number = "01051234567";
    std::string battery_capacity = "85";  // percent, in sys/class/power_supply/battery/capacity
};

const Handset& sample_handset();

// Lays out the whole sample handset in `root` (an absolute folder, created if
// missing). Each area lives in its own file.
void make_sample_phone(const std::string& root);

void make_base(const std::string& root);      // base.cpp: folders, shell, properties of a booted phone
void make_apps(const std::string& root);      // apps.cpp: companion apps and their scenario
void make_firmware(const std::string& root);  // firmware.cpp: customer configuration, versions, storage, mounts
void make_identity(const std::string& root);  // identity.cpp: radio identity store, screen-lock keys
void make_profiles(const std::string& root);  // profiles.cpp: sync profiles, battery, file systems

// Small file helpers for the area files: write `content` at "root/rel",
// creating folders; append a property to the store.
void put_file(const std::string& root, const std::string& rel, const std::string& content, unsigned mode = 0644);
void put_property(const std::string& root, const std::string& key, const std::string& value);

}  // namespace varn_sample
