// Sync profile definitions, the battery and power files under /sys, and the
// table of file systems that the phone's df lists.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sample_phone.h"
#include "platform/paths.h"

namespace varn_sample {

namespace {

// Describes one sync definition that header() and profile() turn into XML. The pointers are not
// owned; the callers here pass string literals.
struct Store {
    const char* category;
    const char* uri;
    const char* type;
    const char* version;
    std::vector<const char*> fields;
};

// Writes the part that the plain and the phonebook definitions share. It leaves the SyncProfile
// element open, so the caller must add its own content and the closing tag. Values go in unescaped
// and must hold no XML markup characters.
std::string header(const Store& s) {
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    x += "<SyncProfile category=\"" + std::string(s.category) + "\" version=\"3.2\">\n";
    x += "  <DataStore>\n";
    x += "    <SourceRef>" + std::string(s.uri) + "</SourceRef>\n";
    x += "    <MaxGUIDSize>32</MaxGUIDSize>\n";
    x += "    <Rx-Pref><CTType>" + std::string(s.type) + "</CTType><VerCT>" + s.version + "</VerCT></Rx-Pref>\n";
    x += "    <Tx-Pref><CTType>" + std::string(s.type) + "</CTType><VerCT>" + s.version + "</VerCT></Tx-Pref>\n";
    x += "    <SyncCap>\n";
    // The codes are listed one by one because they are not contiguous: 6 is left out.
    for (int t : {1, 2, 3, 4, 5, 7}) x += "      <SyncType>" + std::to_string(t) + "</SyncType>\n";
    x += "    </SyncCap>\n";
    x += "  </DataStore>\n";
    return x;
}

// Completes header() with one Property line per field, in the order of the list, and closes the
// elements that header() left open.
std::string profile(const Store& s) {
    std::string x = header(s);
    x += "  <CTCap type=\"" + std::string(s.type) + "\">\n";
    for (const char* f : s.fields) x += "    <Property name=\"" + std::string(f) + "\" maxSize=\"255\"/>\n";
    x += "  </CTCap>\n</SyncProfile>\n";
    return x;
}

// The contact store describes every vCard property with its parameters and
// the phone's own field mapping: the largest definition on the phone.
std::string phonebook_profile(const char* category, int slots) {
    // The field list stays empty because header() does not read it; the properties come from the
    // tables below.
    Store s{category, "./contacts", "text/x-vcard", "2.1", {}};
    std::string x = header(s);
    const char* props[] = {"N", "FN", "NICKNAME", "TEL", "EMAIL", "ADR", "ORG", "TITLE", "URL", "NOTE", "BDAY",
                           "PHOTO", "X-ANNIVERSARY", "X-IM", "X-SIP", "X-GROUP", "X-RINGTONE", "X-RELATION"};
    const char* params[] = {"HOME", "WORK", "CELL", "FAX", "PAGER", "PREF", "VOICE", "MSG", "CAR", "ISDN",
                            "OTHER", "CALLBACK", "MAIN", "RADIO", "TELEX", "ASSISTANT", "MMS", "CUSTOM"};
    x += "  <CTCap type=\"text/x-vcard\">\n";
    for (const char* p : props) {
        x += "    <Property name=\"" + std::string(p) + "\" maxOccur=\"16\">\n";
        for (const char* q : params) {
            x += "      <PropParam name=\"TYPE\" value=\"" + std::string(q) + "\" charset=\"UTF-8\" encoding=\"QUOTED-PRINTABLE\"/>\n";
        }
        x += "    </Property>\n";
    }
    // Each slot maps all 18 properties against all 18 parameters, 324 lines. Four slots give 1296
    // lines and one slot gives 324. Slots count from 0 and columns from 1, so slot 3 goes to
    // data4.
    x += "  </CTCap>\n  <FieldMap>\n";
    // The phone's own contacts map four slots per property and type (about
    // 100 KiB in all); an account's contacts map one.
    for (int slot = 0; slot < slots; ++slot)
        for (const char* p : props)
            for (const char* q : params)
                x += "    <Map vcard=\"" + std::string(p) + ";" + q + "\" slot=\"" + std::to_string(slot) +
                     "\" column=\"data" + std::to_string(slot + 1) + "\"/>\n";
    x += "  </FieldMap>\n</SyncProfile>\n";
    return x;
}

}  // namespace

void make_profiles(const std::string& root) {
    // The category does double duty: it is written into the XML and it names the file. The
    // phonebook definitions are left out here because their content is built by
    // phonebook_profile().
    const std::vector<Store> stores = {
        {"Device", "./devinf12", "application/vnd.syncml-devinf+xml", "1.2",
         {"Man", "Mod", "OEM", "FwV", "SwV", "HwV", "DevId", "DevTyp", "UTC", "SupportLargeObjs"}},
        {"Calendar", "./calendar", "text/x-vcalendar", "1.0",
         {"BEGIN", "END", "VERSION", "SUMMARY", "DESCRIPTION", "LOCATION", "DTSTART", "DTEND", "RRULE", "EXDATE",
          "AALARM", "DALARM", "CATEGORIES", "CLASS", "UID", "LAST-MODIFIED", "X-ALLDAY", "TZ", "DAYLIGHT"}},
        {"Contents", "./contents", "application/octet-stream", "1.0", {"Name", "Size", "Modified", "Type", "Path"}},
        {"Memo", "./notes", "text/plain", "1.0", {"BODY", "CREATED", "MODIFIED", "CATEGORY"}},
        {"Message", "./sms", "text/x-vMessage", "1.1",
         {"BEGIN", "END", "VERSION", "X-IRMC-STATUS", "X-IRMC-BOX", "TEL", "X-QEL-DATE", "TEXT", "X-QEL-SUBJECT"}},
    };
    for (const Store& s : stores) put_file(root, std::string("system/etc/varn/") + s.category + ".xml", profile(s));
    put_file(root, "system/etc/varn/Phonebook.xml", phonebook_profile("Phonebook", 4));
    // These differ from the phone's own phonebook only in the category and in having a single
    // slot.
    for (const char* category : {"Phonebook_com.android.exchange", "Phonebook_com.google"})
        put_file(root, std::string("system/etc/varn/") + category + ".xml", phonebook_profile(category, 1));

    // The capacity comes from the shared handset values, so it agrees with whatever else reads
    // them; the other battery values are fixed here. Each ends with a line end, as a sysfs
    // attribute does when read.
    const Handset& h = sample_handset();
    const std::string battery = "sys/class/power_supply/battery/";
    put_file(root, battery + "capacity", h.battery_capacity + "\n");
    put_file(root, battery + "status", "Discharging\n");
    put_file(root, battery + "health", "Good\n");
    put_file(root, battery + "present", "1\n");
    put_file(root, battery + "technology", "Li-ion\n");
    // The kernel's power supply class counts voltage in microvolts and temperature in tenths of a
    // degree Celsius, so this is 3.987 V and the 286 below is 28.6 degrees.
    put_file(root, battery + "voltage_now", "3987000\n");
    put_file(root, battery + "temp", "286\n");
    // The file starts empty and gets a mode of its own, which lets the group write to it;
    // put_file() would otherwise use 0644.
    put_file(root, varn_paths::rel::kPowerStateFile, "", 0664);

    // The file systems df lists: mount point, size, used and free in KiB, block size.
    put_file(root, "df.table",
             "# mount point      size       used       free     block size\n"
             "/dev               425372     64         425308   4096\n"
             "/mnt/asec          425372     0          425372   4096\n"
             "/mnt/obb           425372     0          425372   4096\n"
             "/system            1548144    1179284    368860   4096\n"
             "/data              12125056   2276548    9848508  4096\n"
             "/cache             825240     16912      808328   4096\n"
             "/efs               20144      4828       15316    4096\n"
             "/mnt/sdcard        12125056   2276548    9848508  4096\n"
             "/storage/extSdCard 15558144   1048576    14509568 32768\n");
    // The phone's df, built beside the program laying out the phone (build/bin).
    std::error_code ec;
    // With an error code passed, a link that cannot be read gives an empty path instead of an
    // exception. The failure is looked at in the condition below, before the path is used.
    std::filesystem::path df = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "df";
    std::filesystem::path dst = std::filesystem::path(root) / "system/bin/df";
    // Without a df beside the program the phone root is laid out without one. A df that is already
    // in place is kept, so a second run over the same root does not replace it.
    if (!ec && std::filesystem::exists(df) && !std::filesystem::exists(dst)) {
        std::filesystem::create_directories(dst.parent_path());
        std::filesystem::copy_file(df, dst, ec);
        // Sets the mode outright, so that the copy can be run whatever mode the built file had.
        chmod(dst.c_str(), 0755);
    }
}

}  // namespace varn_sample
