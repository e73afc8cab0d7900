// varn-mkphone [--serial SERIAL] ROOT: lays out the sample handset in ROOT,
// with a serial number of its own.
#include <stdio.h>

#include <exception>
#include <filesystem>
#include <string>

#include "sample_phone.h"
#include "varn_cli.h"

int main(int argc, char** argv) {
    CLI::App app{"Lays out the sample handset (firmware, properties, identity store, companion apps, profiles) in ROOT."};
    varn_cli::setup(app, "varn-mkphone");
    std::string root, serial;
    app.add_option("ROOT", root, "the phone root folder (made when missing)")->required();
    // The validator answers with an empty string for a good value and with the error text
    // otherwise. The variable stays empty when the option is not given, which is what selects
    // new_serial() below.
    app.add_option("--serial", serial, "the phone's serial number, 1 to 20 letters and digits (default: a new one, so "
                                       "that each phone root has its own)")
        ->type_name("SERIAL")
        ->check(CLI::Validator(
            [](std::string& s) { return varn_sample::valid_serial(s) ? "" : "'" + s + "' is not 1 to 20 letters and digits"; },
            "", "serial"));
    // A result of 0 or more is an exit status and ends the program here; a negative one means go
    // on.
    if (int rc = varn_cli::parse(app, argc, argv); rc >= 0) return rc;
    try {
        // The path is made absolute and its dot parts are resolved by text alone, so the folder
        // need not exist yet.
        std::string where = std::filesystem::absolute(root).lexically_normal().string();
        varn_sample::make_sample_phone(where);
        // The serial goes in last, so that it replaces any that the layout steps put in the
        // property store.
        varn_sample::set_serial(where, serial.empty() ? varn_sample::new_serial() : serial);
    } catch (const std::exception& e) {
        fprintf(stderr, "varn-mkphone: %s\n", e.what());
        return 1;
    }
    return 0;
}
