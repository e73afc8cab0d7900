/*
 * Supplies the shared handset values, runs the area steps that fill a phone root, and writes the
 * files and properties they need. Property changes go through put_property(), which rebuilds the
 * whole store and hands it to put_file(). set_serial() uses that path once per serial property,
 * after checking the value. Failed writes surface as exceptions, so a caller that gets control
 * back can go on to the next step.
 */
#include "sample_phone.h"
#include "platform/paths.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace varn_sample {

// Built on the first call from the defaults in the struct, then shared by every caller.
const Handset& sample_handset() {
    static const Handset handset;
    return handset;
}

void make_sample_phone(const std::string& root) {
    make_base(root);
    make_apps(root);
    make_firmware(root);
    make_identity(root);
    make_profiles(root);
}

std::string new_serial() {
    static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    unsigned char random[7];
    // A short read counts as a failure too, since the rest of the array would be unset.
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
        throw std::runtime_error("no random bytes for a serial number");
    std::string serial = sample_handset().serial.substr(0, 4);
    // The array size counts the closing NUL, so one is taken off to leave 36 characters. Byte 46
    // gives index 10, an A. Four kept characters and seven new ones make 11, within the limit of
    // 20.
    for (unsigned char r : random) serial += kAlphabet[r % (sizeof kAlphabet - 1)];
    return serial;
}

bool valid_serial(const std::string& serial) {
    // The cast matters: isalnum is undefined for negative char values other than EOF.
    return !serial.empty() && serial.size() <= 20 &&
           std::all_of(serial.begin(), serial.end(), [](char c) { return isalnum(static_cast<unsigned char>(c)); });
}

void set_serial(const std::string& root, const std::string& serial) {
    // Checked before the first write, so a refused serial leaves both properties as they were.
    if (!valid_serial(serial)) throw std::invalid_argument("'" + serial + "' is not a serial number (1 to 20 letters and digits)");
    for (const char* property : {"ro.serialno", "ril.serialnumber"}) put_property(root, property, serial);
}

void put_file(const std::string& root, const std::string& rel, const std::string& content, unsigned mode) {
    fs::path p = fs::path(root) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    // Closing before the check brings out errors that only show when the buffer is flushed.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + p.string());
    // Sets the mode outright, so the umask has no say and an existing file gets it too.
    chmod(p.c_str(), static_cast<mode_t>(mode));
}

void put_property(const std::string& root, const std::string& key, const std::string& value) {
    fs::path p = fs::path(root) / varn_paths::rel::kPropertyStore;
    // A store that does not exist yet reads as no lines, so the new one holds just this property.
    std::ifstream in(p);
    std::stringstream kept;
    // Drops earlier lines for the key, so it ends up with one value, at the end of the store. The
    // equals sign is part of the match, which spares longer keys that begin the same way.
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + "=", 0) != 0) kept << line << "\n";
    in.close();
    kept << key << "=" << value << "\n";
    put_file(root, varn_paths::rel::kPropertyStore, kept.str());
}

}  // namespace varn_sample
