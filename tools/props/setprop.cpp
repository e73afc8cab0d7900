// setprop NAME VALUE: writes the phone root's property store (VARN_ROOT).
#include <stdio.h>

#include <string>

#include "platform/phone_root.h"
#include "platform/properties.h"
#include "varn_cli.h"

// Writes one property through property_set once the phone root is initialised, and reports a
// refused write on stderr with exit code 1, against 2 when the root fails.
int main(int argc, char** argv) {
    CLI::App app{"Sets a system property of the simulated phone (VARN_ROOT). A VALUE that starts with '-' follows '--'."};
    varn_cli::setup(app, "setprop");
    std::string name, value;
    app.add_option("NAME", name, "the property")->required();
    app.add_option("VALUE", value, "its new value (may be empty)")->required();
    // A negative result means carry on; zero or above is already the exit code.
    if (int rc = varn_cli::parse(app, argc, argv); rc >= 0) return rc;
    if (phone_root_init(false) != 0) return 2;
    if (property_set(name.c_str(), value.c_str()) != 0) {
        fprintf(stderr, "setprop: cannot set %s\n", name.c_str());
        return 1;
    }
    return 0;
}
