// varn-pc --json: every sub-command's object parsed and checked against the
// keys and types of docs/JSON.md, errors included; raw's exit codes.
#include <gtest/gtest.h>

#include <string>

#include "pc_phone.h"
#include "sample_phone.h"

namespace {

using namespace pc_test;

// A shape: for objects, exactly these keys with these shapes; for arrays,
// the shape of every element; else the name of a type ("string", "number",
// "boolean", "string|null").
std::string mismatch(const Json& shape, const Json& value, const std::string& at = "$") {
    // A string in the shape is a leaf and names a type. The recursion ends here, and an empty
    // result means the value fits.
    if (shape.is_string()) {
        std::string want = shape.get<std::string>();
        // The chain asks for each kind in turn and leaves "object" for what remains. "number"
        // covers whole and fractional values alike, so a shape cannot tell 5 from 5.0.
        std::string got = value.is_string() ? "string" : value.is_number() ? "number" : value.is_boolean() ? "boolean"
                          : value.is_null() ? "null" : value.is_array() ? "array" : "object";
        // The names are compared as text, and "string|null" is the one union understood; any other
        // "a|b" would fit nothing. A plain "array" leaf accepts an array without looking at its
        // elements, which the sync row relies on.
        if (want == got || (want == "string|null" && (got == "string" || got == "null"))) return "";
        return at + ": " + got + " where " + want + " belongs";
    }
    // An array shape needs at least one element, because shape[0] stands for each element of the
    // value. An empty value array fits, so a test that needs an entry has to look for it
    // separately.
    if (shape.is_array()) {
        if (!value.is_array()) return at + ": not an array";
        // The index joins the path, so a second partition whose id came as text gives
        // "$.partitions[1].id: string where number belongs". The first misfit ends the search.
        for (size_t i = 0; i < value.size(); ++i)
            if (std::string m = mismatch(shape[0], value[i], at + "[" + std::to_string(i) + "]"); !m.empty()) return m;
        return "";
    }
    if (!value.is_object()) return at + ": not an object";
    // This loop finds missing keys and descends into the present ones. The presence test has to
    // come first, since reading an absent key of a const Json is undefined.
    for (auto& [k, v] : shape.items()) {
        if (!value.contains(k)) return at + "." + k + ": missing";
        if (std::string m = mismatch(v, value[k], at + "." + k); !m.empty()) return m;
    }
    // The reverse pass makes the match exact: a key that varn-pc prints and the shape lacks is a
    // failure, so a new key has to be added to the shape too.
    for (auto& [k, v] : value.items())
        if (!shape.contains(k)) return at + "." + k + ": not documented";
    return "";
}

// A braced list of pairs that each start with a string becomes a JSON object. Shapes meant as
// arrays therefore spell out Json::array.
const Json kVersion = {{"text", "string"}, {"pda", "string|null"}, {"csc", "string|null"},
                       {"phone", "string|null"}, {"contents", "string|null"}};
const Json kError = {{"code", "string"}, {"message", "string"}, {"exit_status", "number"}};
const Json kBytes = {{"text", "string"}, {"base64", "string"}, {"length", "number"}};

// One row of the table: the name labels a failure and selects the extra sync checks, the arguments
// follow --json, and the shape is what the whole printed object must fit.
struct Shape {
    const char* name;
    const char* args;
    Json shape;
};

// The rows run in this order against one phone, and the order matters: pair comes before auth,
// which on a phone not yet paired ends with 7 (see the not_paired row below).
const std::vector<Shape>& shapes() {
    static const std::vector<Shape> all = {
        {"info", "info",
         {{"model", "string"}, {"base", "string"}, {"software_version", kVersion}, {"hidden_version", kVersion},
          {"network_code", "string"}, {"country_code", "string"}, {"product_code", "string"},
          {"serial_number", "string"}, {"device_identity", "string"}, {"storage_identity", "string"},
          {"phone_number", "string"}, {"connection_modes", Json::array({"string"})}, {"locked", "boolean"},
          {"policy_limited", "boolean"}, {"security_mode", "string"},
          {"partitions", Json::array({{{"name", "string"}, {"id", "number"}}})}}},
        {"battery", "battery", {{"level", "number"}, {"max_level", "number"}, {"millivolts", "number"}}},
        {"storage", "storage",
         {{"filesystems", Json::array({{{"filesystem", "string"}, {"size", "number"}, {"used", "number"},
                                        {"free", "number"}, {"block_size", "number"}}})}}},
        {"service", "service",
         {{"facts",
           {{"model", "string"}, {"phone_number", "string"}, {"hardware_version", "string"},
            {"pda_version", "string"}, {"pda_version_2", "string"}, {"radio_version", "string"},
            {"storage_version", "string"}, {"hidden_version", "string"}, {"csc_version", "string"},
            {"activation_date", "string"}, {"manufacture_date", "string"}, {"barcode", "string"},
            {"serial_number", "string"}, {"device_identity", "string"}}},
          {"app_data", {{"values", Json::array({"string"})}}}}},
        {"profiles", "profiles", {{"profiles", Json::array({"string"})}}},
        {"pull", "pull Device -o device.xml", {{"profile", "string"}, {"size", "number"}, {"file", "string"}}},
        {"pair", "pair", {{"paired", "boolean"}, {"model", "string"}, {"serial_number", "string"}, {"key_file", "string"}}},
        {"auth", "auth", {{"authenticated", "boolean"}, {"key_file", "string"}}},
        {"sync", "sync --mkdir d --cd d --put note.txt --list --get note.txt -o back.txt --delete note.txt --cd ..",
         {{"steps", "array"}}},
        {"raw", "raw 'AT+BATGETLEVEL?\\r'", {{"request", kBytes}, {"reply", kBytes}, {"status", "string"}}},
        {"devices", "devices --simulated",
         {{"devices", Json::array({{{"kind", "string"}, {"device", "string"}, {"tcp", "string|null"},
                                    {"root", "string|null"}, {"model", "string|null"},
                                    {"serial_number", "string|null"}, {"state", "string"},
                                    {"detail", "string|null"}}})}}},
        {"reset", "reset", {{"link", "string"}, {"device", "string"}, {"recovered", "boolean"}}},
    };
    return all;
}

TEST(PcJson, EverySubCommandAsDocumented) {
    SimPhone phone;
    // The sync row uploads this file, so it must exist before the loop. Its 7 bytes, six
    // characters and the line end, are the size expected of the list and get steps.
    phone.write_file("note.txt", "a note\n");
    for (const Shape& c : shapes()) {
        SCOPED_TRACE(c.name);
        Outcome r = phone.pc(std::string("--json ") + c.args);
        // An assertion that ends the test, because the checks below read the output of a
        // successful run.
        ASSERT_EQ(r.rc, 0) << r.err;
        Json j = json_of(r);
        ASSERT_FALSE(j.is_null()) << "not one JSON object: " << r.out;
        EXPECT_EQ(mismatch(c.shape, j), "") << r.out;
        // The steps differ in their keys by kind, which one element shape cannot express, so the
        // table only asks for an array and the elements are checked here.
        if (std::string(c.name) == "sync") {
            // The steps, in the order of the command line.
            std::vector<std::string> steps;
            for (const Json& s : j["steps"]) steps.push_back(s["step"]);
            EXPECT_EQ(steps, (std::vector<std::string>{"mkdir", "cd", "put", "list", "get", "delete", "cd"}));
            // Each step with the keys of its kind.
            const Json named = {{"step", "string"}, {"name", "string"}};
            const Json transfer = {{"step", "string"}, {"name", "string"}, {"file", "string"}, {"size", "number"}};
            // Keyed by the value of "step". A kind added to the sync row needs an entry here, as
            // the lookup below has no fallback.
            const Json by_kind = {
                {"list", {{"step", "string"}, {"folder", "string"},
                          {"entries", Json::array({{{"name", "string"}, {"folder", "boolean"}, {"size", "number"}}})}}},
                {"put", transfer}, {"get", transfer}, {"delete", named}, {"mkdir", named},
                {"cd", {{"step", "string"}, {"folder", "string"}}}};
            for (const Json& st : j["steps"]) EXPECT_EQ(mismatch(by_kind[st["step"].get<std::string>()], st), "") << st;
            // Counting from 0, step 3 is the list. It runs after cd d and put and before delete,
            // so it must show folder /d/ with the uploaded note as its single entry.
            EXPECT_EQ(j["steps"][3]["folder"], "/d/");
            EXPECT_EQ(j["steps"][3]["entries"], Json::parse(R"([{"name":"note.txt","folder":false,"size":7}])"));
            EXPECT_EQ(j["steps"][4], Json::parse(R"({"step":"get","name":"note.txt","file":"back.txt","size":7})"));
        }
    }
    // Values, where the schema alone would not tell.
    Json info = json_of(phone.pc("--json info"));
    EXPECT_EQ(info["serial_number"], phone.serial());
    // Arrays compare by order and count, so the repeated MTP is part of what is expected.
    EXPECT_EQ(info["connection_modes"], Json::parse(R"(["AT","MTP","MTP"])"));
    EXPECT_EQ(info["partitions"][0], Json::parse(R"({"name":"Data","id":196609})"));
    Json storage = json_of(phone.pc("--json storage"));
    bool data = false;
    // The position of /data in the list is left open. The search also fails on an empty list,
    // which the shape would accept.
    for (const Json& fsys : storage["filesystems"]) data = data || fsys["filesystem"] == "/data";
    EXPECT_TRUE(data) << storage;
    Json raw = json_of(phone.pc("--json raw 'AT+BATGETLEVEL?\\r'"));
    // Base64 carries the bytes themselves, so this equality pins the whole reply, line ends
    // included.
    EXPECT_EQ(raw["reply"]["base64"], "QVQrQkFUR0VUTEVWRUw/DQ0KQkFUR0VUTEVWRUw9NSBWT0xUPTQwMjBtVg0KDQpPSw0K");
    EXPECT_EQ(raw["status"], "ok");
}

struct Failure {
    const char* name;
    const char* args;
    // Checked twice: as the exit status of the process and as exit_status inside the error object.
    int rc;
    const char* code;
    bool own_link = false;  // the arguments choose the device
};

// The phone is new and no row pairs it, which is what makes auth fail here.
TEST(PcJson, FailuresAreOneObjectWithTheError) {
    SimPhone phone;
    const Failure cases[] = {
        {"usage", "--timeout x battery", 2, "usage"},
        {"no_profile", "pull Nothing", 7, "refused"},
        {"not_paired", "auth", 7, "refused"},
        {"timeout", "--timeout 1 info", 4, "timeout"},
        {"unknown_request", "raw 'HELLO\\r\\n'", 5, "not_supported"},
        {"no_such_object", "sync --get missing.txt", 1, "failed"},
        {"no_device", "--sim /nonexistent battery", 3, "no_device", true},
    };
    for (const Failure& c : cases) {
        SCOPED_TRACE(c.name);
        // A row that names its own device is run from a command line built here instead of through
        // phone.pc.
        Outcome r = c.own_link ? phone.sh(bin_path("varn-pc") + " --json " + c.args)
                               : phone.pc(std::string("--json ") + c.args);
        EXPECT_EQ(r.rc, c.rc) << r.err;
        Json j = json_of(r);
        ASSERT_TRUE(j.is_object()) << r.out;
        // Only the error object is held to a shape; other keys beside it would pass.
        EXPECT_EQ(mismatch(kError, j["error"]), "") << r.out;
        EXPECT_EQ(j["error"]["code"], c.code) << r.out;
        EXPECT_EQ(j["error"]["exit_status"], c.rc) << r.out;
        EXPECT_FALSE(j["error"]["message"].get<std::string>().empty());
    }
}

struct RawCase {
    const char* name;
    // Placed between single quotes on the command line, so it must not contain one. The line ends
    // are written as a backslash and a letter, not as control characters.
    const char* request;
    int rc;
    const char* status;
};

TEST(PcRaw, ExitCodesFollowTheFraming) {
    SimPhone phone;
    // Exit code 0 stands for both "ok" and "no_reply", so the status has to be compared as well as
    // the code.
    const RawCase cases[] = {
        {"answer", "AT+BATGETLEVEL?\\r", 0, "ok"},
        {"answer_with_its_own_ok_line", "AT+PROF=?\\r", 0, "ok"},
        {"ok_alone", "AT*UNMOUNT*UMS\\r", 0, "ok"},
        {"sync_mount_reply_without_echo", "AT*SYNC*UMS\\r", 0, "ok"},
        {"error_then_ok", "AT*SYNC*UMS=\\r", 6, "error"},
        {"unknown", "HELLO\\r\\n", 5, "not_supported"},
        {"cme_error", "AT+PROF=\\\"Nothing\\\"\\r", 7, "refused"},
        {"cme_error_ng", "AT+SVCIFPGM=2,1\\r", 7, "refused"},
        {"no_answer_in_time", "AT+DEVCONINFO\\r", 4, "timeout"},
        {"no_reply_by_design", "AT+QRD?\\r", 0, "no_reply"},
    };
    for (const RawCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The row is picked by its name, so renaming it would drop the short time-out.
        std::string timeout = std::string(c.name) == "no_answer_in_time" ? "--timeout 1 " : "";
        Outcome r = phone.pc("--json " + timeout + "raw '" + c.request + "'");
        EXPECT_EQ(r.rc, c.rc) << r.err;
        Json j = json_of(r);
        // Failing rows are held to this too: the status is expected in the object whatever the
        // exit code.
        EXPECT_EQ(j["status"], c.status) << r.out;
        if (c.rc == 4) {
            EXPECT_NE(r.err.find("no reply in time"), std::string::npos) << r.err;
        }
        if (std::string(c.name) == "answer_with_its_own_ok_line") {
            std::string text = j["reply"]["text"];
            const std::string two_oks = "\\r\\nOK\\r\\n\\r\\nOK\\r\\n";
            // The tail is 20 characters, as each \r or \n is shown as two. Taking the smaller
            // length keeps the subtraction from wrapping: a text of 5 characters starts at 0 and
            // is compared whole, so it fails with its content shown instead of throwing.
            EXPECT_EQ(text.substr(text.size() - std::min(text.size(), two_oks.size())), two_oks) << text;
        }
    }
}

}  // namespace
