// Finding and naming phones: each new phone root has a serial number of its
// own, by which -s and VARN_SERIAL choose it; devices tells each phone's
// state; the registry of simulated phones is used only when it is private;
// the phone's text is escaped on the way to the terminal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "pc_phone.h"

namespace {

using namespace pc_test;

std::string registry_of(const SimPhone& phone) {
    return phone.dir() + "/run/varn-sim-" + std::to_string(getuid());
}

// The state word devices shows for `phone` (--json, the only phone listed).
std::string state_of(const SimPhone& phone) {
    Json j = json_of(phone.pc("--json devices --simulated"));
    if (!j["devices"].is_array() || j["devices"].size() != 1) return "listed: " + j.dump();
    return j["devices"][0]["state"].get<std::string>();
}

TEST(PcDevices, EachNewPhoneHasItsOwnSerialNumberAndIsChosenByIt) {
    SimPhone a, b;
    ASSERT_NE(a.serial(), b.serial());
    ASSERT_EQ(a.serial().size(), 11u) << a.serial();
    // Both in a's registry, told apart by their battery.
    std::ofstream(registry_of(a) + "/" + std::to_string(b.pid())) << b.root() << "\n";
    ASSERT_EQ(b.ctl("battery 20").rc, 0);
    const std::string pc = bin_path("varn-pc");
    const std::string full = "Battery level 5 of 6, 4020 mV\n";
    Outcome r = a.sh(pc + " -s " + b.serial() + " battery");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out, full) << r.out;
    r = a.sh("VARN_SERIAL=" + a.serial() + " " + pc + " battery");
    EXPECT_EQ(r.out, full) << r.err;
    r = a.sh("VARN_SERIAL=" + a.serial() + " " + pc + " --serial " + b.serial() + " battery");
    EXPECT_NE(r.out, full) << "the command line goes before the environment: " << r.err;
    r = a.sh(pc + " -s NOSUCH1 battery");
    EXPECT_EQ(r.rc, 3);
    EXPECT_NE(r.err.find("no phone with serial number NOSUCH1 found"), std::string::npos) << r.err;

    // Paired one after the other, each keeps its own key.
    for (const SimPhone* p : {&a, &b}) {
        r = a.sh(pc + " -s " + p->serial() + " pair");
        EXPECT_EQ(r.rc, 0) << r.err;
    }
    EXPECT_TRUE(fs::exists(a.dir() + "/cfg/varn-pc/" + a.serial() + ".key"));
    EXPECT_TRUE(fs::exists(a.dir() + "/cfg/varn-pc/" + b.serial() + ".key"));
    Json j = json_of(a.pc("--json devices --simulated"));
    ASSERT_EQ(j["devices"].size(), 2u) << j;
    for (const Json& d : j["devices"]) {
        EXPECT_EQ(d["state"], "ready") << d;
        EXPECT_EQ(d["serial_number"], d["root"] == a.root() ? a.serial() : b.serial()) << d;
    }
}

TEST(PcDevices, TheStateWordFollowsThePhone) {
    SimPhone phone;
    EXPECT_EQ(state_of(phone), "not_paired");

    // A program that holds the link (pairing waits for the owner to unlock).
    ASSERT_EQ(phone.ctl("lock locked").rc, 0);
    Running pair = phone.start_pc({"pair"});
    ASSERT_TRUE(wait_until([&] { return slurp(pair.err).find("unlock the phone") != std::string::npos; }, 20000ms))
        << slurp(pair.err);
    EXPECT_EQ(state_of(phone), "busy");
    Outcome r = phone.pc("devices --simulated");
    EXPECT_NE(r.out.find("  busy  simulated "), std::string::npos) << r.out;
    ASSERT_EQ(phone.ctl("lock unlocked").rc, 0);
    EXPECT_EQ(SimPhone::finish(pair).rc, 0);
    EXPECT_EQ(state_of(phone), "ready");

    ASSERT_EQ(phone.ctl("lock locked").rc, 0);
    EXPECT_EQ(state_of(phone), "locked");
    ASSERT_EQ(phone.ctl("lock unlocked").rc, 0);

    // A sync whose program was killed leaves the phone relaying, until reset.
    phone.write_file("big.bin", pattern(40 << 20));
    Running put = phone.start_pc({"sync", "--put", "big.bin"});
    ASSERT_TRUE(wait_until([&] { return slurp(put.err).find("OBEX session open") != std::string::npos; }, 10000ms));
    kill(put.pid, SIGKILL);
    SimPhone::finish(put);
    EXPECT_EQ(state_of(phone), "relaying");
    EXPECT_EQ(phone.pc("reset").rc, 0);
    EXPECT_EQ(state_of(phone), "ready");

    ASSERT_EQ(phone.ctl("drop").rc, 0);
    EXPECT_EQ(state_of(phone), "offline");
    ASSERT_EQ(phone.ctl("restore").rc, 0);
}

struct RegistryCase {
    const char* name;
    const char* setup;    // shell words run in the test's folder; REG is the registry
    const char* message;  // what varn-pc says of it
};

class PcRegistry : public testing::TestWithParam<RegistryCase> {};

TEST_P(PcRegistry, AFolderOthersMayHaveMadeIsNotRead) {
    SimPhone phone;
    const RegistryCase& c = GetParam();
    std::string reg = registry_of(phone);
    ASSERT_EQ(phone.sh("REG=" + reg + "; " + c.setup).rc, 0);
    Outcome r = phone.pc("devices --simulated");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The phone named by its root is still reached: its own lock says it runs.
    EXPECT_EQ(phone.pc("battery", Via::Sim).rc, 0);
}

const RegistryCase kRegistry[] = {
    {"written_by_others", "chmod 0777 $REG", "may be written by others"},
    {"a_link_to_elsewhere", "mv $REG $REG.real && ln -s $REG.real $REG", "is not a folder"},
};

INSTANTIATE_TEST_SUITE_P(Cases, PcRegistry, testing::ValuesIn(kRegistry),
                         [](const testing::TestParamInfo<RegistryCase>& i) { return std::string(i.param.name); });

TEST(PcDevices, CompletionOffersTheRunningPhonesSerialNumbersFromAPrivateRegistryOnly) {
    SimPhone phone;
    std::string script = std::string(VARN_SOURCE_DIR) + "/tools/varn-pc/varn-pc.bash-completion";
    std::string complete = "PATH=" + fs::path(bin_path("varn-pc")).parent_path().string() +
                           ":$PATH bash --norc --noprofile -c 'source " + script + "; COMP_WORDS=(varn-pc -s \"\"); COMP_CWORD=2; _varn_pc; echo \"${COMPREPLY[*]}\"'";
    EXPECT_EQ(phone.sh(complete).out, phone.serial() + "\n");
    ASSERT_EQ(chmod(registry_of(phone).c_str(), 0777), 0);
    EXPECT_EQ(phone.sh(complete).out, "\n");
}

TEST(PcDevices, ThePhonesTextIsEscaped) {
    SimPhone phone;
    // A model name that would set the terminal's title and ring its bell.
    ASSERT_EQ(phone.ctl("setprop ro.product.model Q$(printf '\\033]0;owned\\007')Z").rc, 0);
    Outcome r = phone.pc("devices --simulated");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out.find_first_of("\x1b\x07"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  Q\\x1b]0;owned\\x07Z  "), std::string::npos) << r.out;
    Json j = json_of(phone.pc("--json devices --simulated"));
    EXPECT_EQ(j["devices"][0]["model"], "Q\x1b]0;owned\x07Z") << j;
}

}  // namespace
