// Command-line options: the option table, the usage text and the parse that
// carries out the immediate options in command-line order.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <iterator>

#include "cli/cli.h"
#include "common/result.h"
#include "flash/flash.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "ptb/ptb.h"
#include "update/update.h"

namespace cli {

bool upfw_requested = false;
bool analysis_requested = false;
bool list_requested = false;
char upfw_file[128] = "/dev/shm/updateFW.bin";

namespace {

// Codes of the options without a short letter; none is a letter's code.
enum OptionCode : int {
  opt_help = 0,
  opt_show_info = 2,
  opt_auto_dl = 3,
  opt_auto_boot = 4,
  opt_pri_addr = 5,
  opt_pri_file = 6,
  opt_serverip = 20,
  opt_eth0_ip = 22,
  opt_eth0_mask = 23,
  opt_eth0_gw = 24,
  opt_wifi0_ip = 26,
  opt_wifi0_mask = 27,
  opt_wifi0_gw = 28,
};

struct OptionRow {
  const char *name;
  int code;
  bool argument; // required argument
  const char *label;
  const char *help;
};

// In usage order.
constexpr OptionRow option_rows[] = {
    {"help", opt_help, false, "", "display this help and exit"},
    {"version", 'v', false, "", "output version information and exit"},
    {"show_info", opt_show_info, false, "", "Show Korvalune DUVORA information "},
    {"upfw", 'u', false, "", "Update Korvalune upgrade images"},
    {"analysis", 'a', false, "", "Analysis Korvalune upgrade images"},
    {"list", 'l', false, "", "List upgrade image information"},
    {"sn", 'N', true, "sn", "Update Korvalune DUVORA SN "},
    {"cmdline", 'C', true, "str", "Update Korvalune DUVORA cmdline "},
    {"delay", 'D', true, "digit", "Update Korvalune DUVORA bootdelay "},
    {"auto_boot", opt_auto_boot, true, "digit", "Update Korvalune DUVORA load linux from nandflash or no "},
    {"auto_dl", opt_auto_dl, true, "digit", "Update Korvalune DUVORA load linux from network or no "},
    {"pri_addr", opt_pri_addr, true, "hex", "Update Korvalune DUVORA pri_addr "},
    {"pri_file", opt_pri_file, true, "str", "Update Korvalune updated file name(32bytes) "},
    {"serverip", opt_serverip, true, "ip", "Update Korvalune DUVORA tftpd server ip "},
    {"eth0_mac", 'E', true, "MAC", "Update Korvalune DUVORA eth0 MAC "},
    {"eth0_ip", opt_eth0_ip, true, "ip", "Update Korvalune DUVORA eth0 lan ip "},
    {"eth0_mask", opt_eth0_mask, true, "ip", "Update Korvalune DUVORA eth0 lan mask "},
    {"eth0_gw", opt_eth0_gw, true, "ip", "Update Korvalune DUVORA eth0 lan gw "},
    {"wifi0_mac", 'W', true, "MAC", "Update Korvalune DUVORA wifi0 MAC "},
    {"wifi0_ip", opt_wifi0_ip, true, "ip", "Update Korvalune DUVORA wifi0 ip "},
    {"wifi0_mask", opt_wifi0_mask, true, "ip", "Update Korvalune DUVORA wifi0 mask"},
    {"wifi0_gw", opt_wifi0_gw, true, "ip", "Update Korvalune DUVORA wifi0 gw "},
};
constexpr size_t option_count = std::size(option_rows);
static_assert(option_count == 22);

constexpr const char short_options[] = "?vualN:C:D:E:W:";

// getopt_long's table: the rows, then the all-zero terminator.
constexpr std::array<option, option_count + 1> make_long_options() {
  std::array<option, option_count + 1> options{};
  for (size_t i = 0; i < option_count; ++i) {
    options[i] = {option_rows[i].name, option_rows[i].argument ? required_argument : no_argument, nullptr,
                  option_rows[i].code};
  }
  return options;
}
constexpr std::array<option, option_count + 1> long_options = make_long_options();

constexpr bool is_letter(int code) { return (code >= 'A' && code <= 'Z') || (code >= 'a' && code <= 'z'); }

// The first N bytes of an option's text, NUL-terminated for the setter.
template <size_t N> struct FirstBytes {
  explicit FirstBytes(const char *text) { std::memcpy(bytes, text, strnlen(text, N)); }
  char bytes[N + 1] = {};
};

// strtoul with base 0: no check of what follows; a non-number gives 0 and a
// leading '-' the negated value modulo 2^64. Callers keep the low bits.
unsigned long number(const char *text) { return std::strtoul(text, nullptr, 0); }
uint8_t low8(const char *text) { return static_cast<uint8_t>(number(text)); }
uint32_t low32(const char *text) { return static_cast<uint32_t>(number(text)); }

// The setter's verdict: true on success, else the option's message and false.
bool checked(int result, const char *message) {
  if (result == 0) {
    return true;
  }
  platform::err("%s", message);
  return false;
}

// Carries out one recognised option at once. False when its setter failed.
bool carry_out(int code, const char *arg) {
  switch (code) {
  case opt_help:
    show_usage();
    return true;
  case 'v':
    ptb::ptb_show_version(flash::get_mtd_info);
    return true;
  case opt_show_info:
    (void)ptb::ptb_show_info();
    return true; // a report never fails the parse
  case 'u':
    upfw_requested = true;
    return true;
  case 'a':
    analysis_requested = true;
    return true;
  case 'l':
    list_requested = true;
    return true;
  case 'N':
    return checked(ptb::ptb_set_sn(FirstBytes<32>(arg).bytes), "update sn faild.\n");
  case 'C':
    return checked(ptb::ptb_set_cmdline(FirstBytes<256>(arg).bytes), "update cmdline faild.\n");
  case 'D':
    return checked(ptb::ptb_set_bootdelay(low8(arg)), "update bootdelay faild.\n");
  case opt_auto_boot:
    return checked(ptb::ptb_set_auto_boot(low8(arg)), "update auto_boot faild.\n");
  case opt_auto_dl:
    return checked(ptb::ptb_set_auto_dl(low8(arg)), "update auto_dl faild.\n");
  case opt_pri_addr:
    return checked(ptb::ptb_set_pri_addr(low32(arg)), "update pri_addr faild.\n");
  case opt_pri_file:
    return checked(ptb::ptb_set_pri_file(FirstBytes<32>(arg).bytes), "update pri_file faild.\n");
  case opt_serverip:
    return checked(ptb::ptb_set_tftpd(arg), "update tftpd ip address faild.\n");
  case 'E':
    return checked(ptb::ptb_set_eth_mac(0, arg), "update eth0 mac faild.\n");
  case opt_eth0_ip:
    return checked(ptb::ptb_set_eth_ip(0, arg), "update eth0 ip address faild.\n");
  case opt_eth0_mask:
    return checked(ptb::ptb_set_eth_mask(0, arg), "update eth0 netmask faild.\n");
  case opt_eth0_gw:
    return checked(ptb::ptb_set_eth_gw(0, arg), "update eth0 gateway faild.\n");
  case 'W':
    return checked(ptb::ptb_set_wifi_mac(0, arg), "update wifi0 mac faild.\n");
  case opt_wifi0_ip:
    return checked(ptb::ptb_set_wifi_ip(0, arg), "update wifi0 ip address faild.\n");
  case opt_wifi0_mask:
    return checked(ptb::ptb_set_wifi_mask(0, arg), "update wifi0 netmask faild.\n");
  case opt_wifi0_gw:
    return checked(ptb::ptb_set_wifi_gw(0, arg), "update wifi0 gateway faild.\n");
  default:
    return true; // not reached: getopt_long answers only the table's codes and '?'
  }
}

// Ends the process after bad options: the usage text, status 255.
[[noreturn]] void exit_with_usage() {
  show_usage();
  platform::exit_process(common::exit_bad_options);
}

// Takes the package file name from the words left after the options.
void take_package_words(int count, char *const *words) {
  // Two words with a package request would check and install whatever lies
  // at the default path: refused.
  if (count >= 2 && (upfw_requested || analysis_requested || list_requested)) {
    platform::err("Error: more than one upgrade file given\n");
    exit_with_usage();
  }
  if (count != 1) {
    return; // the default name stays
  }
  // upfw_file holds at most 127 characters: a longer name is refused, never cut.
  if (strnlen(words[0], sizeof upfw_file) >= sizeof upfw_file) {
    platform::err("Error: upgrade file name longer than 127 characters\n");
    exit_with_usage();
  }
  std::memset(upfw_file, 0, sizeof upfw_file);
  std::memcpy(upfw_file, words[0], std::strlen(words[0]));
}

} // namespace

void show_usage() {
  platform::out("Usage:\n  update [OPTION] upfw_file \n  Writes to the specified MTD device.\n");
  platform::out("\n");
  for (const OptionRow &row : option_rows) {
    if (is_letter(row.code)) {
      platform::out("-%c ", row.code);
    } else {
      platform::out("   ");
    }
    platform::out("--%s", row.name);
    if (row.label[0] != '\0') {
      platform::out(" [%s]", row.label);
    }
    platform::out("\t%s\n", row.help);
  }
  platform::out("\n");
}

int parse_command_line(int argc, char **argv) {
  bool error = false;
  // The tool has no environment variables: GNU option order always.
  (void)platform::os().unset_environment("POSIXLY_CORRECT"); // fails only for a malformed name
  for (;;) {
    // The parser writes its diagnostics straight to stderr: what was printed
    // before stays ahead of them in merged output.
    platform::os().console_flush();
    const int code = getopt_long(argc, argv, short_options, long_options.data(), nullptr);
    if (code == -1) {
      break;
    }
    if (code == '?') { // '-?', an unrecognised option or a missing argument
      platform::err("Error: Unknow option\n");
      error = true;
      break;
    }
    if (!carry_out(code, optarg)) {
      error = true;
    }
    // A setter's store is complete here; later options are not run.
    if (const int signal = update::stop_signal(); signal != 0) {
      platform::os().end_by_signal(signal);
    }
  }
  if (error) {
    exit_with_usage();
  }
  take_package_words(argc - optind, argv + optind);
  return common::ok;
}

} // namespace cli
