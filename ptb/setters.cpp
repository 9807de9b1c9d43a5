/*
 * Changes single boot parameters in the stored partition table. Each setter turns its argument
 * into a field offset and a value, then change_table reads the whole table, patches it in memory
 * and stores it again. Address texts and interface numbers are checked first, so a refused
 * argument leaves the flash untouched. Every successful call costs a full erase and write, even if
 * the value is the same.
 */
#include <cstring>
#include <utility>

#include "common/bytes.h"
#include "common/text.h"
#include "platform/console.h"
#include "ptb/layout.h"
#include "ptb/ptb.h"

namespace ptb {
namespace {

// One read-modify-write of the table: reads it, lets `put` change its field
// and stores it. 0, or -1 after the setters' messages.
template <typename Put> int change_table(Put put) {
  PtbBuffer table;
  if (flprog_get_part_table(table) != 0) {
    platform::err("flprog_get_part_table failed!\n");
    return -1;
  }
  // The checksum verdict was recorded when the table was read, so this edit does not trip the
  // check in flprog_set_part_table. That function also stamps the new checksum, so `put` needs to
  // touch only its own field.
  put(table.data());
  // Ownership moves into the call, which releases the buffer on success and failure alike; `table`
  // must not be used afterwards.
  if (flprog_set_part_table(std::move(table)) != 0) {
    platform::err("flprog_set_part_table failed!\n");
    return -1;
  }
  return 0;
}

int set_text(size_t offset, size_t size, const char *text) {
  return change_table([&](uint8_t *table) { common::put_text_field(table + offset, size, text); });
}

int set_le32(size_t offset, uint32_t value) {
  return change_table([&](uint8_t *table) { common::put_le32(table + offset, value); });
}

int set_ip_field(size_t offset, const char *text) {
  uint32_t address = 0;
  if (str_to_ipaddr(text, &address) != 0) {
    platform::err("str_to_ipaddr error!\n");
    return -1;
  }
  return set_le32(offset, address);
}

int set_mac_field(size_t offset, const char *text) {
  uint8_t mac[6];
  // Comparing with 0 also refuses trailing text, for which the parser returns a positive code:
  // "00:11:22:33:44:55x" gives 120, the code of 'x'. A refused text may leave `mac` partly filled,
  // but it is never copied.
  if (str_to_hwaddr(text, mac) != 0) {
    platform::err("str_to_hwaddr error!\n");
    return -1;
  }
  return change_table([&](uint8_t *table) { std::memcpy(table + offset, mac, sizeof mac); });
}

// The NetSlot of wired interface n (base 0) or wireless interface n (base 2).
// Only the six slots of the table exist: another n is refused before the
// table is read, with -1.
int net_field(int base, int n, size_t field, size_t *offset) {
  // Wireless n = 1 gives slot 3, at 2028 + 3 * 18 = 2082, so its IP field is at 2088. The bound
  // applies to the slot, not to n: the highest n is 5 from base 0 and 3 from base 2.
  const long slot = long{base} + n;
  if (slot < 0 || slot >= net_slot_count) {
    platform::err("Interface %d has no network slot in the PTB.\n", n);
    return -1;
  }
  *offset = net_slot_offset(static_cast<int>(slot)) + field;
  return 0;
}

constexpr int wired = 0;
constexpr int wireless = 2;

int set_net_ip(int base, int n, size_t field, const char *text) {
  size_t offset = 0;
  if (net_field(base, n, field, &offset) != 0) {
    return -1;
  }
  return set_ip_field(offset, text);
}

int set_net_mac(int base, int n, const char *text) {
  size_t offset = 0;
  if (net_field(base, n, net_mac, &offset) != 0) {
    return -1;
  }
  return set_mac_field(offset, text);
}

} // namespace

int ptb_set_cmdline(const char *text) { return set_text(dev_cmdline, cmdline_size, text); }
int ptb_set_sn(const char *text) { return set_text(dev_sn, sn_size, text); }
int ptb_set_pri_file(const char *text) { return set_text(dev_pri_file, pri_file_size, text); }

int ptb_set_bootdelay(uint8_t value) {
  // Must stay a one-byte write: chipinfo starts at the very next offset, 3201.
  return change_table([&](uint8_t *table) { table[dev_bootdelay] = value; });
}

int ptb_set_auto_boot(uint8_t value) {
  return change_table([&](uint8_t *table) { table[dev_auto_boot] = value; });
}

// Unlike the two byte fields above, this one is four bytes wide (2136..2139); the value is
// widened, so the upper three bytes become 0.
int ptb_set_auto_dl(uint8_t value) { return set_le32(dev_auto_dl, value); }

int ptb_set_pri_addr(uint32_t value) {
  // The field takes eight bytes, 2144..2151, right up to pri_file at 2152. The 32-bit value is
  // widened, which clears the upper half.
  return change_table([&](uint8_t *table) { common::put_le64(table + dev_pri_addr, value); });
}

int ptb_set_tftpd(const char *text) { return set_ip_field(dev_tftpd, text); }

int ptb_set_eth_mac(int n, const char *text) { return set_net_mac(wired, n, text); }
int ptb_set_eth_ip(int n, const char *text) { return set_net_ip(wired, n, net_ip, text); }
int ptb_set_eth_mask(int n, const char *text) { return set_net_ip(wired, n, net_mask, text); }
int ptb_set_eth_gw(int n, const char *text) { return set_net_ip(wired, n, net_gw, text); }
int ptb_set_wifi_mac(int n, const char *text) { return set_net_mac(wireless, n, text); }
int ptb_set_wifi_ip(int n, const char *text) { return set_net_ip(wireless, n, net_ip, text); }
int ptb_set_wifi_mask(int n, const char *text) { return set_net_ip(wireless, n, net_mask, text); }
int ptb_set_wifi_gw(int n, const char *text) { return set_net_ip(wireless, n, net_gw, text); }

} // namespace ptb
