// getprop [NAME [DEFAULT]]: reads the phone root's property store (VARN_ROOT).
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "platform/phone_root.h"
#include "platform/properties.h"
#include "platform/safe_file.h"
#include "platform/unique_fd.h"
#include "varn_cli.h"
#include "platform/paths.h"

// Prints either one property or the whole store, depending on whether a name was given. A single
// name goes through property_get with the default as fallback, while the full listing reads the
// store file itself, line by line. Both need phone_root_init to succeed first, otherwise the exit
// code is 2.
int main(int argc, char** argv) {
    CLI::App app{"Prints a system property of the simulated phone (VARN_ROOT), or all of them as [NAME]: [VALUE]."};
    varn_cli::setup(app, "getprop");
    std::string name, fallback;
    app.add_option("NAME", name, "the property");
    app.add_option("DEFAULT", fallback, "printed when the property is not set");
    if (int rc = varn_cli::parse(app, argc, argv); rc >= 0) return rc;
    if (phone_root_init(false) != 0) return 2;
    if (!name.empty()) {
        char value[PROPERTY_VALUE_MAX];
        property_get(name.c_str(), value, fallback.c_str());
        printf("%s\n", value);
        return 0;
    }
    // The store as property_get reads it: a regular file, never what a link leads to.
    UniqueFd fd = open_regular(phone_path(varn_paths::kPropertyStore), O_RDONLY);
    // A store that cannot be opened lists as empty, with exit code 0.
    if (!fd) return 0;
    UniqueFile f(fdopen(fd.get(), "r"));
    if (!f) return 0;
    // The FILE now owns the descriptor; without this release both wrappers would close it.
    fd.release();
    char line[512];
    while (fgets(line, sizeof line, f.get())) {
        if (line[0] == '#' || !strchr(line, '=')) continue;
        line[strcspn(line, "\n")] = '\0';
        // Only the first '=' splits, so "a=b=c" prints as [a]: [b=c].
        char* eq = strchr(line, '=');
        *eq = '\0';
        printf("[%s]: [%s]\n", line, eq + 1);
    }
    return 0;
}
