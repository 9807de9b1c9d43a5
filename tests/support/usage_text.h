// The usage text of `update`, byte for byte, as the tests expect it.
#pragma once

namespace testing_support {

// Adjacent literals join into one string that a test can compare whole with captured output, so
// spacing counts as much as wording. Some lines keep a space before the newline and others do not:
// the wifi0 mask line ends right after its last word, while the wifi0 ip line above it has the
// space. Trimming or evening these out changes the expected bytes, as does dropping the final
// empty line. Being an array, its sizeof also counts the closing NUL, one more than the text's
// length.
inline constexpr const char usage_text[] =
    "Usage:\n"
    "  update [OPTION] upfw_file \n"
    "  Writes to the specified MTD device.\n"
    "\n"
    "   --help\tdisplay this help and exit\n"
    "-v --version\toutput version information and exit\n"
    "   --show_info\tShow Korvalune DUVORA information \n"
    "-u --upfw\tUpdate Korvalune upgrade images\n"
    "-a --analysis\tAnalysis Korvalune upgrade images\n"
    "-l --list\tList upgrade image information\n"
    "-N --sn [sn]\tUpdate Korvalune DUVORA SN \n"
    "-C --cmdline [str]\tUpdate Korvalune DUVORA cmdline \n"
    "-D --delay [digit]\tUpdate Korvalune DUVORA bootdelay \n"
    "   --auto_boot [digit]\tUpdate Korvalune DUVORA load linux from nandflash or no \n"
    "   --auto_dl [digit]\tUpdate Korvalune DUVORA load linux from network or no \n"
    "   --pri_addr [hex]\tUpdate Korvalune DUVORA pri_addr \n"
    "   --pri_file [str]\tUpdate Korvalune updated file name(32bytes) \n"
    "   --serverip [ip]\tUpdate Korvalune DUVORA tftpd server ip \n"
    "-E --eth0_mac [MAC]\tUpdate Korvalune DUVORA eth0 MAC \n"
    "   --eth0_ip [ip]\tUpdate Korvalune DUVORA eth0 lan ip \n"
    "   --eth0_mask [ip]\tUpdate Korvalune DUVORA eth0 lan mask \n"
    "   --eth0_gw [ip]\tUpdate Korvalune DUVORA eth0 lan gw \n"
    "-W --wifi0_mac [MAC]\tUpdate Korvalune DUVORA wifi0 MAC \n"
    "   --wifi0_ip [ip]\tUpdate Korvalune DUVORA wifi0 ip \n"
    "   --wifi0_mask [ip]\tUpdate Korvalune DUVORA wifi0 mask\n"
    "   --wifi0_gw [ip]\tUpdate Korvalune DUVORA wifi0 gw \n"
    "\n";

} // namespace testing_support
