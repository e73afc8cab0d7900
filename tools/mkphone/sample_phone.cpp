#include "sample_phone.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace varn_sample {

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

void put_file(const std::string& root, const std::string& rel, const std::string& content, unsigned mode) {
    fs::path p = fs::path(root) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (!out) throw std::runtime_error("cannot write " + p.string());
    chmod(p.c_str(), static_cast<mode_t>(mode));
}

void put_property(const std::string& root, const std::string& key, const std::string& value) {
    fs::path p = fs::path(root) / "properties";
    std::ifstream in(p);
    std::stringstream kept;
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + "=", 0) != 0) kept << line << "\n";
    in.close();
    kept << key << "=" << value << "\n";
    put_file(root, "properties", kept.str());
}

}  // namespace varn_sample
