// varn-pc sync as a file-transfer tool: steps in order, folders, standard
// output, local paths checked before the link changes hands, a phone that
// goes away; pull to standard output; devices and --sim; pairing's key checks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>

#include "pc_phone.h"
#include "sample_phone.h"
#include "platform/paths.h"

namespace {

using namespace pc_test;

// Resumes the search one character past each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t count(const std::string& text, const std::string& word) {
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

// One command line carries all the steps, and each acts in the folder the steps before it left:
// the put and the get both land in album because a --cd album comes before each. Reordering the
// options changes what is tested.
TEST(PcSync, FoldersDeleteAndStandardOutput) {
    SimPhone phone;
    // The step of 31 is odd, so the first 256 bytes already hold each byte value once, NUL and
    // line ends included; any text conversion on the way would show.
    std::string body = pattern(70000);
    phone.write_file("photo.bin", body);
    Outcome r = phone.pc("sync --mkdir album --cd album --put photo.bin --cd .. --cd album --get photo.bin -o - "
                         "--delete photo.bin --list --cd /");
    ASSERT_EQ(r.rc, 0) << r.err;
    // Compared inside EXPECT_TRUE so that a failure prints a size instead of 70000 binary bytes.
    // The equality also proves that the listing and the progress lines went to standard error,
    // where the next checks look for them.
    EXPECT_TRUE(r.out == body) << "standard output holds the object alone (" << r.out.size() << " bytes)";
    EXPECT_NE(r.err.find("Put photo.bin (70000 bytes)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Folder /album/ on the phone:\n"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_directory(phone.root() + "/sdcard/album"));
    // The delete ran after the get, so the file is gone while the folder made by --mkdir remains.
    EXPECT_FALSE(fs::exists(phone.root() + "/sdcard/album/photo.bin"));
    // -v names the OBEX operations.
    r = phone.pc("-v sync --cd album --list");
    EXPECT_EQ(r.rc, 0) << r.err;
    for (const char* op : {"OBEX: Connect", "OBEX: SetPath album", "OBEX: Get folder listing", "OBEX: Disconnect"})
        EXPECT_NE(r.err.find(op), std::string::npos) << op << "\n" << r.err;
    // A name on the phone is one path element.
    EXPECT_EQ(phone.pc("sync --cd ../etc").rc, 2);
    EXPECT_EQ(phone.pc("sync --get a/b").rc, 2);
}

TEST(PcSync, LocalPathsAreCheckedBeforeTheTransfer) {
    SimPhone phone;
    phone.write_file("note.txt", "note");
    fs::create_directory(phone.dir() + "/folder");
    // Nothing ever writes to this FIFO, so a plain open for reading would block. The case that
    // uses it has a two-second time-out, and its expected status of 1, not the 4 of a time-out,
    // shows that the file type was what refused it.
    ASSERT_EQ(mkfifo((phone.dir() + "/fifo").c_str(), 0600), 0);
    struct Case {
        const char* args;
        const char* message;
    } cases[] = {
        {"sync --get note.txt -o nowhere/x.txt", "cannot write nowhere: No such file or directory"},
        {"sync --get note.txt -o note.txt/x", "cannot write note.txt/x: Not a directory"},
        {"sync --put missing.bin", "cannot read missing.bin: No such file or directory"},
        {"sync --put /dev/null", "cannot read /dev/null: not a regular file"},
        {"--timeout 2 sync --put fifo", "cannot read fifo: not a regular file"},
        {"pull Device -o nowhere/d.xml", "cannot write nowhere: No such file or directory"},
    };
    for (const auto& c : cases) {
        Outcome r = phone.pc(c.args);
        EXPECT_EQ(r.rc, 1) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    }
    // None reached the phone's OBEX server.
    EXPECT_EQ(count(phone.obex_log(), "Connect"), 0u) << phone.obex_log();
    EXPECT_EQ(phone.pc("--json pull Device -o -").rc, 2);
    Outcome r = phone.pc("pull Device -o -");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(r.out == phone.root_file("system/etc/varn/Device.xml"));
}

// An output that is not a regular file is not replaced by one: a symbolic
// link's target is written, a FIFO is written into, a file beside it stays.
TEST(PcSync, OutputsThatAreNotRegularFilesStayWhatTheyAre) {
    SimPhone phone;
    phone.write_file("note.txt", "note");
    // Copied straight into the simulated phone's storage, so the gets below do not depend on an
    // earlier put.
    fs::copy_file(phone.dir() + "/note.txt", phone.root() + "/sdcard/note.txt");
    const std::string device = phone.root_file("system/etc/varn/Device.xml");
    const std::string d = phone.dir() + "/";
    phone.write_file("real.txt", "old");
    // A mode that a newly created file would not get under the common umask 022 (that gives 0644),
    // so the check of 0640 further down tells writing into the file from replacing it.
    chmod((d + "real.txt").c_str(), 0640);
    fs::create_symlink("real.txt", d + "link.txt");
    fs::create_symlink("missing.txt", d + "dangling.txt");
    phone.write_file("kept.txt.part", "the user's own");
    struct Case {
        const char* args;
        const char* read;  // the file that then holds the object
        std::string content;
    } cases[] = {
        {"sync --get note.txt -o link.txt", "real.txt", "note"},
        {"pull Device -o link.txt", "real.txt", device},
        {"pull Device -o kept.txt", "kept.txt", device},
    };
    // The cases run in order on shared files: real.txt goes from "old" to "note" to the contents
    // of Device.xml, and each result is read before the next case overwrites it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        Outcome r = phone.pc(c.args);
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_TRUE(slurp(d + c.read) == c.content);
    }
    EXPECT_TRUE(fs::is_symlink(d + "link.txt"));
    struct stat st {};
    ASSERT_EQ(stat((d + "real.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(slurp(d + "kept.txt.part"), "the user's own");

    // The target's absence afterwards matters as much as the message: opening the link with
    // O_CREAT would have created missing.txt.
    Outcome r = phone.pc("pull Device -o dangling.txt");
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("cannot write dangling.txt: is a symbolic link to nothing"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(d + "missing.txt"));

    // A symbolic link to a FIFO is written through too.
    fs::create_symlink("fifo", d + "fifo-link");
    for (const char* args : {"pull Device -o fifo", "sync --get note.txt -o fifo", "pull Device -o fifo-link"}) {
        SCOPED_TRACE(args);
        ASSERT_EQ(mkfifo((d + "fifo").c_str(), 0600), 0);
        std::string got;
        // Opening a FIFO for reading blocks until a writer opens it, so the reader needs a thread
        // of its own beside the blocking run of varn-pc. Only that thread touches got until the
        // join.
        std::thread reader([&] { got = slurp(d + "fifo"); });
        r = phone.pc(args);
        // Ends the reader should varn-pc never have opened the FIFO.
        int release = open((d + "fifo").c_str(), O_WRONLY | O_NONBLOCK);
        // The non-blocking open fails when no reader is left, the normal case after a finished
        // transfer. When the reader is still blocked in its open, this one lets it go on, and the
        // close gives it end of file.
        if (release >= 0) close(release);
        reader.join();
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_TRUE(got == (std::string(args).find("note") != std::string::npos ? "note" : device)) << got.size();
        // symlink_status looks at the path itself, so a regular file or a link put in the FIFO's
        // place would be noticed.
        EXPECT_EQ(fs::symlink_status(d + "fifo").type(), fs::file_type::fifo);
        fs::remove(d + "fifo");
    }
    EXPECT_TRUE(fs::is_symlink(d + "fifo-link"));
    // Nothing left beside the files written.
    for (const auto& e : fs::directory_iterator(phone.dir()))
        if (e.path().filename() != "kept.txt.part") {
            // Catches a temporary file named after an output, such as real.txt.part; plain names
            // like note.txt do not match because nothing follows their ".txt".
            EXPECT_EQ(e.path().filename().string().find(".txt."), std::string::npos) << e.path();
        }
}

TEST(PcSync, ATimeOutOfTheCommandIsNotBlamedOnTheServer) {
    SimPhone phone;
    // 60 << 20 is 62914560 bytes, meant to outlast the 1.5 s allowed; a put that finished sooner
    // would exit 0 and fail the test.
    phone.write_file("big.bin", pattern(60 << 20));
    Outcome r = phone.pc("--timeout 1.5 sync --put big.bin");
    EXPECT_EQ(r.rc, 4) << r.err;
    EXPECT_NE(r.err.find("the command's time-out of 1.5 s (--timeout) ran out"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("no answer from the server"), std::string::npos) << r.err;
}

TEST(PcSync, APhoneThatGoesAwayMidPutEndsWithNoDevice) {
    SimPhone phone;
    phone.write_file("big.bin", pattern(60 << 20));
    Running run = phone.start_pc({"sync", "--put", "big.bin"});
    // The phone may only be stopped once the session is open; earlier, the loss would hit the
    // connecting stage and not the put.
    ASSERT_TRUE(wait_until([&] { return slurp(run.err).find("OBEX session open") != std::string::npos; }, 10000ms));
    // Returns once the simulator has been reaped, so the destructor later finds nothing alive to
    // stop.
    phone.stop();
    Outcome r = SimPhone::finish(run);
    EXPECT_EQ(r.rc, 3) << r.err;
    EXPECT_NE(r.err.find("the device went away"), std::string::npos) << r.err;
}

TEST(PcDevices, FindsTheRunningSimulatedPhoneAndSelectsItByRoot) {
    SimPhone phone;
    const auto& h = varn_sample::sample_handset();
    Outcome r = phone.pc("devices --simulated");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, phone.device() + "  " + h.model + "  " + phone.serial() + "  not paired  simulated " + phone.root() +
                         " tcp 127.0.0.1" + phone.tcp() + "\n");
    Json j = json_of(phone.pc("--json devices --simulated"));
    ASSERT_EQ(j["devices"].size(), 1u) << j;
    EXPECT_EQ(j["devices"][0]["root"], phone.root());
    EXPECT_EQ(j["devices"][0]["serial_number"], phone.serial());
    EXPECT_EQ(j["devices"][0]["state"], "not_paired");

    r = phone.pc("battery", Via::Sim);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "Battery level 5 of 6, 4020 mV\n");
    std::string sim = bin_path("varn-pc") + " --sim ";
    // Goes through sh because pc would add a link option of its own. The folder named here exists
    // but is the parent of the phone's root.
    r = phone.sh(sim + phone.dir() + " battery");
    EXPECT_EQ(r.rc, 3);
    EXPECT_NE(r.err.find("no simulated phone runs there"), std::string::npos) << r.err;
    // stop also removes the registration but leaves the root folder, so the same message must now
    // come for a real root whose phone has ended.
    phone.stop();
    r = phone.sh(sim + phone.root() + " battery");
    EXPECT_EQ(r.rc, 3);
    EXPECT_NE(r.err.find("no simulated phone runs there"), std::string::npos) << r.err;
    EXPECT_EQ(phone.sh(bin_path("varn-pc") + " devices --simulated").out, "");
}

TEST(PcDevices, APermissionErrorNamesTheDevicesGroup) {
    // Making a device node and switching to another user both need root.
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
    SimPhone phone;
    // A terminal device of group dialout that another user may not open.
    std::string dev = phone.dir() + "/ttyACM9";
    ASSERT_EQ(phone.sh("mknod " + dev + " c 5 0 && chgrp dialout " + dev + " && chmod 660 " + dev).rc, 0);
    // The user and group 65534 are neither the node's owner nor dialout, and --clear-groups drops
    // inherited memberships that could still grant access through mode 660.
    Outcome r = phone.sh("setpriv --reuid=65534 --regid=65534 --clear-groups " + bin_path("varn-pc") + " --device " +
                         dev + " battery");
    EXPECT_EQ(r.rc, 3);
    EXPECT_NE(r.err.find("Permission denied (the device belongs to group 'dialout'"), std::string::npos) << r.err;
}

TEST(PcPairing, KeysAreCheckedBeforeUseAndBeforeRekeying) {
    SimPhone phone;
    const std::string phone_key = varn_paths::rel::kRealKeyFile;
    ASSERT_EQ(phone.pc("pair").rc, 0);
    std::string paired = phone.root_file(phone_key);
    std::string key_file = phone.dir() + "/cfg/varn-pc/" + phone.serial() + ".key";
    std::string good = slurp(key_file);

    // A key folder that cannot be made: the phone is not asked for a new key.
    phone.write_file("not-a-folder", "");
    // This assignment follows the one that sh puts in front, and the later one wins in the shell.
    // A regular file as the configuration folder makes creating varn-pc in it fail even for root,
    // whom permissions alone would not stop.
    Outcome r = phone.sh("XDG_CONFIG_HOME=" + phone.dir() + "/not-a-folder " + bin_path("varn-pc") + " --device " +
                         phone.device() + " pair");
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("cannot store a key in " + phone.dir() + "/not-a-folder/varn-pc"), std::string::npos) << r.err;
    // Had the phone been given a new key before the store failed, the stored key would no longer
    // match; the unchanged file and the working auth rule that out.
    EXPECT_EQ(phone.root_file(phone_key), paired);
    EXPECT_EQ(phone.pc("auth").rc, 0);

    struct Case {
        const char* name;
        std::string content;
        mode_t mode;
        const char* message;
    } cases[] = {
        {"garbage", "not a key\n", 0600, "is damaged (it must hold 40 hexadecimal digits)"},
        {"short", good.substr(0, 20) + "\n", 0600, "is damaged"},
        {"too_open", good, 0644, "may be read by others (mode 0644)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        phone.write_file("cfg/varn-pc/" + phone.serial() + ".key", c.content);
        // Writing to an existing file keeps its mode, so each case sets it explicitly. The
        // too_open case has the good key, leaving the mode as the one reason to refuse it.
        chmod(key_file.c_str(), c.mode);
        r = phone.pc("auth");
        EXPECT_EQ(r.rc, 7);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // A key stored for another phone is not used.
    fs::rename(key_file, phone.dir() + "/cfg/varn-pc/OTHERPHONE.key");
    // The last case left the valid key at mode 0644; back at 0600, the other phone's name is all
    // that keeps it from being used.
    chmod((phone.dir() + "/cfg/varn-pc/OTHERPHONE.key").c_str(), 0600);
    r = phone.pc("auth");
    EXPECT_EQ(r.rc, 7);
    EXPECT_NE(r.err.find("no key for this phone (serial " + phone.serial() +
                         "; keys are stored for OTHERPHONE)"),
              std::string::npos)
        << r.err;
}

}  // namespace
