// varn-mkphone ROOT: lays out the sample handset in ROOT.
#include <stdio.h>

#include <exception>
#include <filesystem>
#include <string>

#include "sample_phone.h"
#include "varn_cli.h"

int main(int argc, char** argv) {
    CLI::App app{"Lays out the sample handset (firmware, properties, identity store, companion apps, profiles) in ROOT."};
    varn_cli::setup(app, "varn-mkphone");
    std::string root;
    app.add_option("ROOT", root, "the phone root folder (made when missing)")->required();
    if (int rc = varn_cli::parse(app, argc, argv); rc >= 0) return rc;
    try {
        varn_sample::make_sample_phone(std::filesystem::absolute(root).lexically_normal().string());
    } catch (const std::exception& e) {
        fprintf(stderr, "varn-mkphone: %s\n", e.what());
        return 1;
    }
    return 0;
}
