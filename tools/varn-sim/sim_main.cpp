// varn-sim: the simulated phone. Makes (or reuses) a phone root, starts the
// data-router peer, the OBEX server "lqrduxel" and varnd in it as separate
// processes, prints where the PC connects, lets the user change the phone's
// state while it runs and stops everything on Ctrl-C or SIGTERM.
//
//   varn-sim [--root DIR] [--keep] [--tcp PORT] [--log] [--log-limit KIB] [--quiet] [--daemon PATH [--emulator WORDS]]
//   varn-sim ctl ROOT COMMAND...      one command through a running phone's control socket
//
// Commands (typed on standard input, or sent one a line to "<root>/sim.ctl";
// each is answered by one line, "OK ..." or "ERROR ..."): see kHelp (sim_commands.cpp).
// The phone itself is the Sim object of sim.h.
//
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "sim.h"
#include "varn_cli.h"

namespace fs = std::filesystem;
using namespace varn_sim;

int main(int argc, char** argv) {
    CLI::App app{"The simulated phone: lays out a phone root from the sample handset (or uses --root), starts the\n"
                 "data-router peer, the OBEX server lqrduxel and the daemon varnd in it, and offers the PC's end of\n"
                 "the link as a pseudo-terminal (and with --tcp a TCP port on 127.0.0.1). It prints the device\n"
                 "path, writes it to ROOT/sim.device (and the link ROOT/sim.pty), and prints 'ready'. Ctrl-C or\n"
                 "SIGTERM stops everything. While it runs, commands typed on standard input or sent with\n"
                 "'varn-sim ctl ROOT COMMAND' change the phone's state.\n\n" + std::string(kHelp)};
    varn_cli::setup(app, "varn-sim");
    app.set_help_all_flag("--help-all", "print this help and the ctl command's, and exit");
    app.fallthrough();
    Sim::Options o;
    int tcp = -1;
    app.add_option("--root", o.root, "use DIR as the phone root: laid out from the sample handset when empty or new, kept")
        ->type_name("DIR");
    app.add_flag("--keep", o.keep, "keep the fresh phone root made in /tmp when stopping");
    app.add_option("--tcp", tcp, "also offer the PC's end on 127.0.0.1:PORT (0: any free port)")
        ->type_name("PORT")
        ->check(CLI::Range(0, 65535));
    app.add_flag("--log", o.show_log, "show the daemon's log live");
    long log_limit_kib = o.log_limit >> 10;
    app.add_option("--log-limit", log_limit_kib,
                   "rotate a log of the phone's (ROOT/varnd.log, lqrduxel.log, drpeer.log) when it grows past KIB "
                   "kibibytes: it becomes ROOT/NAME.1 (default: 16384, 16 MiB)")
        ->type_name("KIB")
        ->check(CLI::Range(1L, 1L << 30));
    app.add_flag("--quiet", o.quiet, "print only errors (not even the device path: read ROOT/sim.device)");
    auto* daemon = app.add_option("--daemon", o.daemon, "the daemon to run (default: the varnd installed with varn-sim)")
                       ->type_name("PATH")
                       ->check(CLI::ExistingFile);
    app.add_option("--emulator", o.emulator, "run the daemon through an emulator, e.g. \"qemu-arm -L /\" (looked up in PATH)")
        ->type_name("WORDS")
        ->needs(daemon);

    app.add_flag("--system", o.system,
                 "boot the phone on an emulated 32-bit ARM board (qemu-system-arm, Debian's armhf kernel): the daemon "
                 "and the phone's programs built for ARM, started by the board's init; --daemon names the ARM daemon");
    app.add_option("--arm-programs", o.board_programs,
                   "with --system: the folder of the phone's ARM programs (default: VARN_ARM_BIN, else the arm "
                   "build's bin/ beside this build)")
        ->type_name("DIR")
        ->check(CLI::ExistingDirectory);
    app.add_flag("--selinux", o.selinux,
                 "with --system: SELinux enforcing on the board, with the platform's policy (VARN_PLATFORM_SEPOLICY, "
                 "else ../shared/platform-sepolicy beside the source tree), the daemon's module and the board's own; "
                 "denials in ROOT/selinux.log");
    CLI::App* ctl = app.add_subcommand("ctl", "send one command to a running phone; exit status 0 on OK, 1 on ERROR, 3 when no phone answers");
    std::string ctl_root;
    std::vector<std::string> ctl_words;
    ctl->add_option("ROOT", ctl_root, "the phone root")->required();
    ctl->add_option("COMMAND", ctl_words, "the command and its words (see above)")->required();

    if (int rc = varn_cli::parse(app, argc, argv); rc >= 0) return rc;
    if (ctl->parsed()) {
        std::string line;
        for (const std::string& w : ctl_words) line += (line.empty() ? "" : " ") + w;
        return control_client(ctl_root, line);
    }
    o.tcp_port = tcp;
    o.log_limit = static_cast<off_t>(log_limit_kib) << 10;
    if (o.selinux && !o.system) return varn_cli::usage_error(app, "--selinux: only with --system");
    if (o.system) {
        if (!o.emulator.empty()) return varn_cli::usage_error(app, "--emulator: the emulated board runs its own ARM programs");
        if (o.board_programs.empty()) o.board_programs = board_programs_dir();
        o.board_files = board_files_dir();
        if (o.board_programs.empty() || access((o.board_programs + "/varn-board-init").c_str(), X_OK) != 0) {
            fprintf(stderr, "varn-sim: the board's ARM programs are not found (%s); build the arm preset or give "
                            "--arm-programs DIR\n", o.board_programs.empty() ? "no arm build" : o.board_programs.c_str());
            return 1;
        }
        if (o.board_files.empty()) {
            fprintf(stderr, "varn-sim: the board's kernel and busybox are not found; run bash scripts/setup.sh system "
                            "or set VARN_BOARD_DIR\n");
            return 1;
        }
        o.board_programs = fs::absolute(o.board_programs).string();
        o.board_files = fs::absolute(o.board_files).string();
        if (o.daemon.empty()) o.daemon = o.board_programs + "/varnd";
    }
    if (!o.daemon.empty()) {
        o.daemon = fs::absolute(o.daemon).string();
        if (access(o.daemon.c_str(), X_OK) != 0) return varn_cli::usage_error(app, "--daemon: " + o.daemon + " is not executable");
    } else {
        o.daemon = find_program("varnd");
        if (o.daemon.empty()) {
            fprintf(stderr, "varn-sim: varnd is not found beside %s, in ../sbin or in ../libexec/varn; give --daemon PATH\n",
                    self_dir().c_str());
            return 1;
        }
    }
    if (std::istringstream words(o.emulator); !o.emulator.empty()) {
        std::string first;
        words >> first;
        if (first.empty()) o.emulator.clear();
        else if (find_in_path(first).empty())
            return varn_cli::usage_error(app, "--emulator: " + first + " is not found in PATH");
    }
    if (o.root.empty()) {
        char tmpl[] = "/tmp/varn-sim.XXXXXX";
        if (!mkdtemp(tmpl)) {
            perror("varn-sim: mkdtemp");
            return 1;
        }
        o.root = tmpl;
        o.fresh = true;
        chmod(o.root.c_str(), 0755);
    } else if (!check_root(o.root)) {
        return 1;
    }
    return Sim(std::move(o)).run();
}
