// A simulated phone (the real varn-sim) in a fresh root of the test's own,
// and the real varn-pc run against it as a user would: through the
// pseudo-terminal, the TCP port or --sim.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/isolate.h"
#include "support/phone.h"
#include "support/programs.h"

namespace pc_test {

using namespace varn_test;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// The one JSON object on a command's standard output; a null value when there is none.
inline Json json_of(const Outcome& r) {
    Json j = Json::parse(r.out, nullptr, false);
    return j.is_discarded() ? Json() : j;
}

// varn-pc started in the background (for signals): its pid and its output files.
struct Running {
    pid_t pid = -1;
    std::string out, err;
};

enum class Via { Pty, Tcp, Sim };

class SimPhone {
public:
    SimPhone() {
        root_ = dir_ + "/p";
        fs::create_directories(dir_ + "/cfg");
        fs::create_directories(dir_ + "/run");
        chmod((dir_ + "/run").c_str(), 0700);
        std::ofstream(dir_ + "/lsan.supp") << "leak:libopenobex.so\n";
        pid_ = start_sim({.root = root_, .log = dir_ + "/sim.out", .env = {{"XDG_RUNTIME_DIR", dir_ + "/run"}}});
        // sim.tcp comes just after sim.device.
        if (!wait_until([&] { return (fs::exists(root_ + "/sim.device") && fs::exists(root_ + "/sim.tcp")) || !alive(); },
                        15000ms) ||
            !alive())
            throw std::runtime_error("varn-sim did not start:\n" + slurp(dir_ + "/sim.out"));
        device_ = slurp(root_ + "/sim.device");
        device_.pop_back();
        std::string port = slurp(root_ + "/sim.tcp");
        tcp_ = ":" + port.substr(0, port.size() - 1);
        // The phone's entry among the running simulated phones, written here
        // when this varn-sim does not write it itself.
        registration_ = dir_ + "/run/varn-sim-" + std::to_string(getuid()) + "/" + std::to_string(pid_);
        if (!fs::exists(registration_)) {
            fs::create_directories(fs::path(registration_).parent_path());
            std::ofstream(registration_) << root_ << "\n";
        }
    }
    ~SimPhone() {
        if (alive()) stop();
    }
    SimPhone(const SimPhone&) = delete;
    SimPhone& operator=(const SimPhone&) = delete;

    bool alive() {
        if (pid_ <= 0) return false;
        int st;
        if (waitpid(pid_, &st, WNOHANG) == pid_) pid_ = -1;
        return pid_ > 0;
    }
    void stop() {
        if (pid_ > 0) kill(pid_, SIGTERM);
        if (!wait_until([&] { return !alive(); }, 10000ms) && pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        std::error_code ec;
        fs::remove(registration_, ec);
    }

    std::string env() const {
        return "XDG_CONFIG_HOME=" + dir_ + "/cfg XDG_RUNTIME_DIR=" + dir_ + "/run LSAN_OPTIONS=suppressions=" + dir_ +
               "/lsan.supp ";
    }
    // A shell command line run in the test's folder.
    Outcome sh(const std::string& cmd) const { return run_shell(dir_, env() + cmd); }
    std::string link(Via via) const {
        return via == Via::Tcp ? " --tcp " + tcp_ : via == Via::Sim ? " --sim " + root_ : " --device " + device_;
    }
    Outcome pc(const std::string& args, Via via = Via::Pty) const { return sh(bin_path("varn-pc") + link(via) + " " + args); }
    Outcome ctl(const std::string& command) const { return sh(bin_path("varn-sim") + " ctl " + root_ + " " + command); }

    // varn-pc in the background, its arguments as given (no shell).
    Running start_pc(const std::vector<std::string>& args, Via via = Via::Pty) const {
        Running r;
        r.out = dir_ + "/bg." + std::to_string(++runs_);
        r.err = r.out + ".err";
        std::vector<std::string> argv{bin_path("varn-pc")};
        std::istringstream words(link(via));
        for (std::string w; words >> w;) argv.push_back(w);
        argv.insert(argv.end(), args.begin(), args.end());
        r.pid = fork();
        if (r.pid == 0) {
            if (chdir(dir_.c_str()) != 0 || !freopen(r.out.c_str(), "w", stdout) || !freopen(r.err.c_str(), "w", stderr))
                _exit(127);
            setenv("XDG_CONFIG_HOME", (dir_ + "/cfg").c_str(), 1);
            setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
            setenv("LSAN_OPTIONS", ("suppressions=" + dir_ + "/lsan.supp").c_str(), 1);
            std::vector<char*> cargs;
            for (auto& a : argv) cargs.push_back(a.data());
            cargs.push_back(nullptr);
            execv(cargs[0], cargs.data());
            _exit(127);
        }
        return r;
    }
    static Outcome finish(const Running& r) {
        int st = 0;
        waitpid(r.pid, &st, 0);
        Outcome o;
        o.rc = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
        o.out = slurp(r.out);
        o.err = slurp(r.err);
        return o;
    }

    void write_file(const std::string& rel, const std::string& content) const {
        std::ofstream(dir_ + "/" + rel, std::ios::binary) << content;
    }
    const std::string& root() const { return root_; }
    std::string serial() const { return root_serial(root_); }
    const std::string& dir() const { return dir_; }
    const std::string& device() const { return device_; }
    const std::string& tcp() const { return tcp_; }
    pid_t pid() const { return pid_; }
    std::string root_file(const std::string& rel) const { return slurp(root_ + "/" + rel); }
    std::string obex_log() const { return slurp(root_ + "/lqrduxel.log"); }

private:
    TempDir tmp_{"vp"};
    std::string dir_ = tmp_.path(), root_, device_, tcp_, registration_;
    pid_t pid_ = -1;
    mutable std::atomic<int> runs_{0};
};

// Bytes every value of which occurs, for bodies that must arrive intact.
inline std::string pattern(size_t n, unsigned step = 31) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * step) % 256);
    return s;
}

}  // namespace pc_test
