// The sample handset: the values it carries and the code that lays it out in
// a phone root folder. The tests assemble their expected replies from
// sample_handset(), so a value changed here changes both sides at once.
#pragma once

#include <optional>
#include <string>

namespace varn_sample {

struct Handset {
    std::string model = "QRT-A520";
    std::string serial = "R58M12ABCDE";
    std::string imei = "356938035643809";
    std::string meid = "A1000049C3E1F2";
    std::string esn = "80C3E1F2";
    std::string phone_number = "01051234567";
    // What the companion apps answer (apps.cpp): not locked, no policy limit,
    // and a complete service data line.
    std::string lock_status = "False";
    std::string limit_status = "False";
    std::string svc_if_pgm = "2048,1536,412,87,33,5,OK";
    std::string battery_capacity = "85";  // percent, in sys/class/power_supply/battery/capacity
    // Firmware (firmware.cpp): customer configuration, versions, storage chip, network.
    std::string sales_code = "BTU";  // system/csc/customer.xml
    std::string region = "EUR";
    std::string country = "UK";
    std::string support_categories = "Device,Calendar,Contents,Phonebook,Memo,Message,Task";
    std::string pda = "QRTA520XXU1CWK1";        // ro.build.PDA
    std::string csc = "QRTA520OXA1CWK1";        // ril.official_cscver
    std::string modem = "QRTA520XXU1CWJ3";      // ril.sw_ver
    std::string contents = "QRTA520XXU1CWK1_CL26184731";  // system/CONTENTS_QEL.txt (written with a line end)
    std::string product_code = "QRT-A520FZKABTU";  // ril.product_code
    std::string operator_numeric = "23430";        // gsm.operator.numeric, service state 0
    std::string hw_version = "REV0.4";             // ril.hw_ver and efs/FactoryApp/hw_ver
    std::string activation_date = "20240311";      // ril.actdate
    std::string manufacture_date = "20231107";     // ril.manufacturedate
    std::string barcode = "RF8M20XY1AB";           // ril.barcode
    std::string storage_version = "0120";          // sdcard/.version
    // The internal storage chip: its cid register (32 hex digits) and product name.
    std::string storage_cid = "150100414a544434520214c8d93a7b00";
    std::string storage_name = "AJTD4R";
    std::string storage_id = "CAJ0214C8D93A7B";  // what the connection report makes of the two
};

const Handset& sample_handset();

// The radio identity store ("data/misc/radio"), as the phone's radio component
// keeps it; identity.cpp. A value that is absent has no file.
struct RadioIdentity {
    std::optional<std::string> imei, kmem, mdn, meid, esn, mdn2, dlnkm;
};
// AES-128-CBC of `value` (up to 32 characters) under a 16-byte key and vector,
// no padding: the text is zero-filled to 16 bytes, or to 32 when longer than 16.
std::string encipher_identity(const std::string& value, const std::string& key, const std::string& iv);
// Writes the key file "mgzc", the vector file "dakl" and one enciphered file
// per value present ("ahrh", "kmem", "dlnk", "dakl2", "kmem2", "dlnk2", "dlnkm").
void write_identity_store(const std::string& root, const std::string& key, const std::string& iv,
                          const RadioIdentity& values);

// Lays out the whole sample handset in `root` (an absolute folder, created if
// missing). Each area lives in its own file.
void make_sample_phone(const std::string& root);

void make_base(const std::string& root);      // base.cpp: folders, shell, properties of a booted phone
void make_apps(const std::string& root);      // apps.cpp: companion apps and their scenario
void make_firmware(const std::string& root);  // firmware.cpp: customer configuration, versions, storage, mounts
void make_identity(const std::string& root);  // identity.cpp: radio identity store, screen-lock keys
void make_profiles(const std::string& root);  // profiles.cpp: sync profiles, battery, file systems

// A serial number of the sample handset's form: its first four characters,
// then seven random capital letters and digits. Phone roots made apart get
// serial numbers of their own (a PC keeps one key per serial number).
std::string new_serial();
// Whether `serial` may be a phone's serial number: 1 to 20 letters and digits.
bool valid_serial(const std::string& serial);
// Gives the phone in `root` the serial number `serial` (every property that carries it).
void set_serial(const std::string& root, const std::string& serial);

// Small file helpers for the area files: write `content` at "root/rel",
// creating folders; append a property to the store.
void put_file(const std::string& root, const std::string& rel, const std::string& content, unsigned mode = 0644);
void put_property(const std::string& root, const std::string& key, const std::string& value);

}  // namespace varn_sample
