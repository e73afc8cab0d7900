// The firmware of the sample handset: customer configuration and feature
// file, version and contents files, the internal storage chip, the mounts of
// a running phone, and the radio and build properties of a booted phone.
#include "sample_phone.h"
#include "platform/paths.h"

namespace varn_sample {

namespace {

// Writes the sample handset's firmware files and properties from the one Handset record that
// sample_handset returns. The helpers build the text of the larger files, and make_firmware stores
// them and then sets the properties. Several values appear in both places, so a PC reading a file
// and one asking for a property get the same answer; taking both from the record keeps them in
// step.
std::string customer_xml(const Handset& h) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<CustomerData>\n"
           "  <GeneralInfo>\n"
           "    <CSCEdition>" + h.csc + "</CSCEdition>\n"
           "    <Country>" + h.country + "</Country>\n"
           "    <CountryISO>GB</CountryISO>\n"
           "    <Region>" + h.region + "</Region>\n"
           "    <SalesCode>" + h.sales_code + "</SalesCode>\n"
           "    <Model>" + h.model + "</Model>\n"
           "    <NbNetworkInfo>1</NbNetworkInfo>\n"
           "    <NetworkInfo>\n"
           "      <MCCMNC>" + h.operator_numeric + "</MCCMNC>\n"
           "      <NetworkName>EE</NetworkName>\n"
           "    </NetworkInfo>\n"
           "  </GeneralInfo>\n"
           "  <Settings>\n"
           "    <Main>\n"
           "      <Phone>\n"
           "        <DefLanguage>en-GB</DefLanguage>\n"
           "        <DefTimeZone>Europe/London</DefTimeZone>\n"
           "      </Phone>\n"
           "    </Main>\n"
           "  </Settings>\n"
           "</CustomerData>\n";
}

// The fields of h go into the text as they are, without XML escaping, so they must not hold
// characters such as & or <. The same holds for customer_xml.
std::string feature_xml(const Handset& h) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<FeatureSet>\n"
           "  <CscFeature_Varn_Version>2.4</CscFeature_Varn_Version>\n"
           "  <CscFeature_Varn_SupportCategory>" + h.support_categories + "</CscFeature_Varn_SupportCategory>\n"
           "  <CscFeature_Varn_SupportKies>TRUE</CscFeature_Varn_SupportKies>\n"
           "</FeatureSet>\n";
}

// A fixed table in the form of /proc/mounts: device, mount point, type, options and two numbers,
// separated by single spaces, one mount a line. The memory card appears twice, as vfat under
// /mnt/media_rw/extSdCard and as the fuse view of it under /storage/extSdCard.
std::string mounts() {
    return "rootfs / rootfs ro,seclabel,relatime 0 0\n"
           "tmpfs /dev tmpfs rw,seclabel,nosuid,relatime,size=1402392k,nr_inodes=350598,mode=755 0 0\n"
           "proc /proc proc rw,relatime 0 0\n"
           "sysfs /sys sysfs rw,seclabel,relatime 0 0\n"
           "/dev/block/platform/13540000.dwmmc0/by-name/SYSTEM /system ext4 ro,seclabel,relatime,data=ordered 0 0\n"
           "/dev/block/platform/13540000.dwmmc0/by-name/EFS /efs ext4 rw,seclabel,nosuid,nodev,noatime,data=ordered 0 0\n"
           "/dev/block/platform/13540000.dwmmc0/by-name/CACHE /cache ext4 rw,seclabel,nosuid,nodev,noatime,data=ordered 0 0\n"
           "/dev/block/platform/13540000.dwmmc0/by-name/USERDATA /data ext4 rw,seclabel,nosuid,nodev,noatime,data=ordered 0 0\n"
           "/dev/fuse /storage/emulated/0 fuse rw,nosuid,nodev,noexec,noatime,user_id=1023,group_id=1023,default_permissions,allow_other 0 0\n"
           "/dev/block/vold/public:179,65 /mnt/media_rw/extSdCard vfat rw,dirsync,nosuid,nodev,noexec,noatime,uid=1023,gid=1023,fmask=0007,dmask=0007 0 0\n"
           "/dev/fuse /storage/extSdCard fuse rw,nosuid,nodev,noexec,noatime,user_id=1023,group_id=1023,default_permissions,allow_other 0 0\n";
}

}  // namespace

// Needs no particular order among its files, but shares values with make_base, which sets
// ro.serialno and ro.product.model from the same record.
void make_firmware(const std::string& root) {
    const Handset& h = sample_handset();
    put_file(root, varn_paths::rel::kCustomerFile, customer_xml(h));
    put_file(root, varn_paths::rel::kFeatureFile, feature_xml(h));
    put_file(root, varn_paths::rel::kContentsFile, h.contents + "\n");
    put_file(root, varn_paths::rel::kHwVersionFile, h.hw_version + "\n");
    // Stored without a newline at the end, unlike the contents, hardware version and storage chip
    // files around it.
    put_file(root, varn_paths::rel::kSdVersionFile, h.storage_version);
    put_file(root, varn_paths::rel::kStorageCidFile, h.storage_cid + "\n");
    put_file(root, varn_paths::rel::kStorageNameFile, h.storage_name + "\n");
    // Written without the existence test make_base uses for this path, where it only puts an empty
    // file if there is none.
    put_file(root, varn_paths::rel::kMountsFile, mounts());

    put_property(root, "ro.build.PDA", h.pda);
    put_property(root, "ro.build.version.release", "9");
    put_property(root, "ro.product.manufacturer", "Haldorn");
    put_property(root, "ro.csc.sales_code", h.sales_code);
    put_property(root, "ril.sw_ver", h.modem);
    put_property(root, "ril.official_cscver", h.csc);
    put_property(root, "ril.product_code", h.product_code);
    put_property(root, "ril.serialnumber", h.serial);
    put_property(root, "ril.hw_ver", h.hw_version);
    put_property(root, "ril.actdate", h.activation_date);
    put_property(root, "ril.manufacturedate", h.manufacture_date);
    put_property(root, "ril.barcode", h.barcode);
    put_property(root, "ril.servicestate", "0");
    put_property(root, "gsm.operator.numeric", h.operator_numeric);
    // The same literal stands as NetworkName in customer_xml; a different operator means changing
    // both, along with operator_numeric in the record.
    put_property(root, "gsm.operator.alpha", "EE");
    put_property(root, "gsm.sim.state", "READY");
}

}  // namespace varn_sample
