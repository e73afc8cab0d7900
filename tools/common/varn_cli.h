// The project's command-line habits on top of CLI11: --help prints the usage
// on standard output and exits 0, --version prints "<program> <version>",
// a usage error names the offending word on standard error and exits 2.
#pragma once

#include <stdio.h>

#include <CLI/CLI.hpp>
#include <string>

#include "varn_version.h"

namespace varn_cli {

constexpr int kUsage = 2;

// An application named `name` with --help and --version in place.
inline void setup(CLI::App& app, const std::string& name) {
    app.name(name);
    app.set_version_flag("--version", std::string(name) + " " + VARN_VERSION, "print the version and exit");
    app.set_help_flag("-h,--help", "print this help and exit");
}

// Parses argv. Returns -1 when the program is to go on, else the exit status
// (0 after --help or --version, kUsage after a usage error).
inline int parse(CLI::App& app, int argc, const char* const* argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::CallForAllHelp&) {
        fputs(app.help("", CLI::AppFormatMode::All).c_str(), stdout);
        return 0;
    } catch (const CLI::CallForVersion& e) {
        printf("%s\n", e.what());
        return 0;
    } catch (const CLI::ParseError& e) {
        fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", app.get_name().c_str(), e.what(),
                app.get_name().c_str());
        return kUsage;
    }
    return -1;
}

// A usage error found after parsing (a combination CLI11 cannot express).
inline int usage_error(const CLI::App& app, const std::string& message) {
    fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", app.get_name().c_str(), message.c_str(),
            app.get_name().c_str());
    return kUsage;
}

}  // namespace varn_cli
