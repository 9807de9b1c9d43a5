/*
 * Loads a simulated machine from a directory on the host and writes its state back there.
 * load_sandbox fills a SimPlatform from the root tree, the mtd geometries with their images, the
 * mount list and the fault list; save_sandbox writes back all of these but the faults, and adds
 * the commands run and the violations. sandbox_from_environment ties the two to the life of a
 * process: it loads one shared machine on the first call and registers save_at_exit, which saves
 * that machine to the same directory. Errors travel as SandboxError up to the load or the exit
 * handler, where broken_sandbox ends the process.
 */
#include "platform/sim/sandbox.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace sim {
namespace fs = std::filesystem;
namespace {

// When the save at exit fails, this status replaces the one the program was ending with, because
// broken_sandbox leaves from inside the exit handler.
constexpr int status_broken_sandbox = 125;

// Opens at the end of the file so that tellg gives the size, then goes back and reads it in one
// piece. An empty file gives an empty string; a file that shrinks before the read ends counts as
// unreadable.
std::string read_text(const fs::path &path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    throw SandboxError("cannot read " + path.string());
  }
  std::string text(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) {
    throw SandboxError("cannot read " + path.string());
  }
  return text;
}

void write_text(const fs::path &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // The one check covers the open, the write and the flush: a stream that failed to open or to
  // write stays in its failed state until here.
  if (!out.flush()) {
    throw SandboxError("cannot write " + path.string());
  }
}

void make_fifo(const fs::path &path, unsigned mode) {
  if (::mkfifo(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    throw SandboxError("cannot make FIFO " + path.string() + ": " + std::strerror(errno));
  }
  // mkfifo takes the umask off the mode, so the exact bits are set afterwards.
  fs::permissions(path, static_cast<fs::perms>(mode & 07777));
}

// The lines of a text file split into words; blank lines and '#' comments skipped.
std::vector<std::vector<std::string>> read_lines(const fs::path &path) {
  std::vector<std::vector<std::string>> lines;
  std::istringstream text(read_text(path));
  for (std::string line; std::getline(text, line);) {
    std::istringstream words(line);
    std::vector<std::string> row{std::istream_iterator<std::string>(words),
                                 std::istream_iterator<std::string>()};
    // A row that gets past the first test has a non-empty first word, so row[0][0] exists, and
    // callers may use word 0 of any returned line unchecked. A '#' counts only at the start of the
    // first word; after other words it is an ordinary word.
    if (!row.empty() && row[0][0] != '#') {
      lines.push_back(std::move(row));
    }
  }
  return lines;
}

// Base 0 lets the prefix choose the radix: "0x20000" gives 131072, "131072" the same, and "010"
// gives 8. The whole word must be used up, and errno, cleared beforehand, reveals a value too big
// for 64 bits.
uint64_t number(const std::string &word, const fs::path &where) {
  char *end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(word.c_str(), &end, 0);
  if (word.empty() || *end != '\0' || errno != 0) {
    throw SandboxError(where.string() + ": not a number: " + word);
  }
  return value;
}

// Refuses what would be cut off by the cast: 4294967296 throws instead of becoming 0.
uint32_t number32(const std::string &word, const fs::path &where) {
  const uint64_t value = number(word, where);
  if (value > UINT32_MAX) {
    throw SandboxError(where.string() + ": number too large: " + word);
  }
  return static_cast<uint32_t>(value);
}

// Takes a name from the table or else a plain number, so "EIO" and its numeric value mean the
// same. A name the table lacks fails in number() as "not a number".
int error_number(const std::string &word, const fs::path &where) {
  static const std::map<std::string, int> names = {
      {"EPERM", EPERM},   {"ENOENT", ENOENT},   {"EIO", EIO},         {"EBADF", EBADF},
      {"ENOMEM", ENOMEM}, {"EACCES", EACCES},   {"EBUSY", EBUSY},     {"EEXIST", EEXIST},
      {"EXDEV", EXDEV},   {"ENODEV", ENODEV},   {"EISDIR", EISDIR},   {"EINVAL", EINVAL},
      {"EMFILE", EMFILE}, {"ENOTTY", ENOTTY},   {"ENOSPC", ENOSPC},   {"EROFS", EROFS},
      {"ELOOP", ELOOP},   {"EBADMSG", EBADMSG}, {"EUCLEAN", EUCLEAN}, {"ETIMEDOUT", ETIMEDOUT},
  };
  const auto it = names.find(word);
  return it != names.end() ? it->second : static_cast<int>(number32(word, where));
}

// "/dev/mtd5" for the mtd/ file stem "mtd5".
std::string device_path(const std::string &name) { return "/dev/" + name; }

// Files from this size on stay in the directory under SandboxFiles::on_demand.
constexpr uintmax_t on_demand_size = 64u << 10;

// With on_demand, a file of 65536 bytes or more is handed over as a reference to its host path,
// while one of 65535 is read into memory. Such a file depends on the old tree until save_root has
// linked it into the new one.
void load_file(const fs::path &path, const std::string &name, unsigned mode, SandboxFiles files,
               SimPlatform &machine) {
  if (files == SandboxFiles::on_demand && fs::file_size(path) >= on_demand_size) {
    try {
      machine.set_host_file(name, std::make_shared<const HostBytes>(path.string()), mode);
    } catch (const std::system_error &e) {
      // load_sandbox translates only filesystem_error, so other system errors from opening the
      // file are turned into SandboxError here.
      throw SandboxError(e.what());
    }
    return;
  }
  machine.set_file(name, read_text(path), mode);
}

// Maps each entry below root to an absolute name on the machine: root/etc/fstab becomes
// "/etc/fstab". A missing root directory means no files. Entries that are not links, directories,
// regular files or FIFOs, such as sockets, are passed over.
void load_root(const fs::path &root, SandboxFiles files, SimPlatform &machine) {
  if (!fs::exists(root)) {
    return;
  }
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path &path = it->path();
    // Appended, not "/" + string: GCC 12 at -O3 warns falsely (-Wrestrict) on
    // a literal joined to a temporary string.
    const std::string name = std::string("/").append(path.lexically_relative(root).generic_string());
    // symlink_status looks at the link itself, so a link is recorded with its target text even
    // when that target does not exist on the host. The iterator does not descend through links to
    // directories either.
    const fs::file_status status = it->symlink_status();
    if (fs::is_symlink(status)) {
      machine.set_symlink(name, fs::read_symlink(path).string());
    } else if (fs::is_directory(status)) {
      machine.add_dir(name);
    } else if (fs::is_regular_file(status)) {
      load_file(path, name, static_cast<unsigned>(status.permissions()) & 07777, files, machine);
    } else if (fs::is_fifo(status)) {
      machine.set_special(name, SimFile::Kind::fifo, static_cast<unsigned>(status.permissions()) & 07777);
    }
  }
}

// The image read an erase block at a time: erased blocks take no memory.
void load_image(const fs::path &image, NandSim &chip) {
  // Checked before the first load, so no block of the image can land past the end of the chip. A
  // smaller image is accepted and fills only the start.
  if (fs::file_size(image) > chip.geometry().size) {
    throw SandboxError(image.string() + ": larger than the device");
  }
  std::ifstream in(image, std::ios::binary);
  std::vector<uint8_t> block(chip.geometry().erasesize);
  // The read that meets the end of the file stops the loop, but its bytes are still loaded through
  // gcount. With 131072-byte blocks, a 200000-byte image gives 131072 and then 68928 bytes; an
  // exact multiple gives a last load of length 0. The block size must not be 0, which load_mtds
  // has checked.
  for (uint64_t offset = 0; in; offset += block.size()) {
    in.read(reinterpret_cast<char *>(block.data()), static_cast<std::streamsize>(block.size()));
    chip.load(offset, block.data(), static_cast<size_t>(in.gcount()));
  }
  // The loop also ends on a failed open or a read error; only a clean end sets eof.
  if (!in.eof()) {
    throw SandboxError("cannot read " + image.string());
  }
}

// Each .geometry file defines one device, named after its stem; the .img and .bad files beside it
// are optional and are looked up from that name. An image without a geometry file is ignored.
void load_mtds(const fs::path &dir, SimPlatform &machine) {
  if (!fs::exists(dir)) {
    return;
  }
  for (const auto &entry : fs::directory_iterator(dir)) {
    const fs::path &path = entry.path();
    if (path.extension() != ".geometry") {
      continue;
    }
    const auto lines = read_lines(path);
    if (lines.size() != 1 || lines[0].size() < 4 || lines[0].size() > 5) {
      throw SandboxError(path.string() + ": expected one line \"size erasesize writesize oobsize\"");
    }
    const auto &words = lines[0];
    Geometry geometry;
    geometry.size = number32(words[0], path);
    geometry.erasesize = number32(words[1], path);
    geometry.writesize = number32(words[2], path);
    geometry.oobsize = number32(words[3], path);
    geometry.min_write = words.size() == 5 ? number32(words[4], path) : 0;
    // Resolves the default only for the check below; the chip still receives the 0 that stands for
    // it.
    const uint32_t unit =
        geometry.min_write != 0 ? geometry.min_write : default_min_write(geometry.writesize);
    // The zero tests come first because the remainders after them would divide by zero. For
    // example "4194304 131072 2048 64" passes: 32 blocks of 64 pages, each page holding four
    // 512-byte units.
    if (geometry.erasesize == 0 || geometry.writesize == 0 || unit == 0 ||
        geometry.size % geometry.erasesize != 0 || geometry.erasesize % geometry.writesize != 0 ||
        geometry.writesize % unit != 0) {
      throw SandboxError(path.string() + ": inconsistent geometry");
    }
    const std::string name = path.stem().string();
    NandSim &chip = machine.add_mtd(device_path(name), geometry);
    const fs::path image = dir / (name + ".img");
    if (fs::exists(image)) {
      load_image(image, chip);
    }
    const fs::path bad = dir / (name + ".bad");
    if (fs::exists(bad)) {
      for (const auto &line : read_lines(bad)) {
        const uint32_t block = number32(line[0], bad);
        // Blocks count from 0, so on a chip of 32 blocks 31 is the last one accepted.
        if (block >= chip.block_count()) {
          throw SandboxError(bad.string() + ": block past the end: " + line[0]);
        }
        chip.set_bad(block);
      }
    }
  }
}

// One mount per line in the order of the file. The fourth word may only be "stuck", so a
// misspelled flag is an error and not a silently normal mount. save_sandbox writes this same
// format.
void load_mounts(const fs::path &path, SimPlatform &machine) {
  if (!fs::exists(path)) {
    return;
  }
  for (const auto &words : read_lines(path)) {
    if (words.size() < 3 || words.size() > 4 || (words.size() == 4 && words[3] != "stuck")) {
      throw SandboxError(path.string() + ": expected \"fsname dir type [stuck]\"");
    }
    machine.add_mount(words[0], words[1], words[2], words.size() == 4);
  }
}

// Each line is a fault name followed by its arguments, passed straight to the machine or to one of
// its chips. An unknown name or a wrong word count throws, so a mistyped fault cannot go
// unnoticed.
void load_faults(const fs::path &path, SimPlatform &machine) {
  if (!fs::exists(path)) {
    return;
  }
  for (const auto &w : read_lines(path)) {
    const std::string &kind = w[0];
    const size_t n = w.size();
    // Must run before anything in a branch touches w[1] or w[2], since a line is only known to
    // have one word.
    auto need = [&](size_t least, size_t most) {
      if (n < least || n > most) {
        throw SandboxError(path.string() + ": wrong number of words for " + kind);
      }
    };
    auto optional_error = [&](size_t index, int fallback) {
      return n > index ? error_number(w[index], path) : fallback;
    };
    // Looks the device up by the full path in word 1, such as "/dev/mtd5". This works only because
    // load_sandbox adds the devices before it reads the faults.
    auto chip = [&]() -> NandSim & {
      try {
        return machine.mtd(w[1]);
      } catch (const std::out_of_range &) {
        throw SandboxError(path.string() + ": no device " + w[1]);
      }
    };
    if (kind == "eraseall-fails") {
      need(2, 3);
      machine.fail_eraseall(w[1], n > 2 ? static_cast<int>(number32(w[2], path)) : 256);
    } else if (kind == "fail-open") {
      need(3, 3);
      machine.fail_open(w[1], error_number(w[2], path));
    } else if (kind == "dir-unwritable") {
      need(2, 3);
      machine.fail_dir_writes(w[1], optional_error(2, EACCES));
    } else if (kind == "mount-table-fails") {
      need(1, 2);
      machine.fail_mount_table(optional_error(1, ENOENT));
    } else if (kind == "popen-fails") {
      need(1, 2);
      machine.fail_pipes(optional_error(1, EMFILE));
    } else if (kind == "power-cut-after") {
      need(2, 2);
      machine.power().cut_after(number(w[1], path));
    } else if (kind == "stick-erase") {
      need(3, 3);
      chip().stick_erase(number32(w[2], path));
    } else if (kind == "fail-erase") {
      need(3, 4);
      chip().fail_erase(number32(w[2], path), optional_error(3, EIO));
    } else if (kind == "corrupt-write") {
      need(3, 3);
      chip().corrupt_write(number32(w[2], path));
    } else if (kind == "fail-write") {
      need(3, 4);
      chip().fail_write(number32(w[2], path), optional_error(3, EIO));
    } else if (kind == "short-write") {
      need(3, 3);
      chip().short_write(number32(w[2], path));
    } else if (kind == "fail-read") {
      need(3, 4);
      // The position here is a byte offset, parsed with 64 bits; the other chip faults take a
      // block or page index that must fit in 32.
      chip().fail_read(number(w[2], path), optional_error(3, EIO));
    } else if (kind == "ecc-error") {
      need(3, 3);
      chip().ecc_error(number32(w[2], path));
    } else if (kind == "fail-bad-block-query") {
      need(3, 4);
      chip().fail_bad_block_query(number32(w[2], path), optional_error(3, EIO));
    } else {
      throw SandboxError(path.string() + ": unknown fault: " + kind);
    }
  }
}

// A file left unchanged by the run: the new tree links to the old bytes.
void keep_host_file(const fs::path &from, const fs::path &to) {
  std::error_code error;
  // A hard link keeps the bytes alive when save_root removes the old tree, and costs no copying.
  // Where the file system refuses the link, the file is copied.
  fs::create_hard_link(from, to, error);
  if (error) {
    fs::copy_file(from, to);
  }
}

// Written beside the old tree and swapped in, so that a failed save keeps it.
void save_root(const fs::path &final_root, SimPlatform &machine) {
  fs::path root = final_root;
  root += ".saving";
  // Clears what an interrupted earlier save may have left, since links and FIFOs cannot be created
  // over existing names.
  fs::remove_all(root);
  fs::create_directories(root);
  for (const std::string &dir : machine.dirs()) { // sorted: parents first
    fs::create_directories(root / dir.substr(1));
  }
  for (const std::string &name : machine.file_paths()) {
    const fs::path path = root / name.substr(1);
    const SimFile &file = machine.file(name);
    fs::create_directories(path.parent_path());
    // Links are handled first and skip the permissions call at the end, which would follow the
    // link and change its target.
    if (file.link_to) {
      fs::create_symlink(*file.link_to, path);
      continue;
    }
    if (file.kind == SimFile::Kind::fifo) {
      make_fifo(path, file.mode);
      continue;
    }
    if (file.host != nullptr) {
      keep_host_file(file.host->path(), path);
    } else {
      write_text(path, file.content);
    }
    fs::permissions(path, static_cast<fs::perms>(file.mode & 07777));
  }
  // Has to wait until the loop is done: files held by host path are linked out of this old tree.
  // After the rename they can be found under their old path again.
  fs::remove_all(final_root);
  fs::rename(root, final_root);
}

// The whole image, an erase block at a time.
void save_image(const fs::path &image, const NandSim &chip) {
  const std::vector<char> erased(chip.geometry().erasesize, '\xff');
  std::ofstream out(image, std::ios::binary | std::ios::trunc);
  for (uint32_t block = 0; block < chip.block_count(); ++block) {
    const uint8_t *bytes = chip.block_bytes(block);
    // An erased block has no memory of its own, so a shared buffer of 0xFF stands in for it. The
    // image therefore comes out at the full chip size even if a shorter one was loaded.
    out.write(bytes != nullptr ? reinterpret_cast<const char *>(bytes) : erased.data(),
              static_cast<std::streamsize>(erased.size()));
  }
  if (!out.flush()) {
    throw SandboxError("cannot write " + image.string());
  }
}

void save_mtds(const fs::path &dir, SimPlatform &machine) {
  fs::create_directories(dir);
  for (const std::string &device : machine.mtd_paths()) {
    // Only names directly under /dev/ can be turned into a file stem and back by device_path. A
    // device such as "/dev/mtd/5" is not saved.
    if (device.rfind("/dev/", 0) != 0 || device.find('/', 5) != std::string::npos) {
      continue;
    }
    const std::string name = device.substr(5);
    NandSim &chip = machine.mtd(device);
    const Geometry &g = chip.geometry();
    std::string geometry = std::to_string(g.size) + " " + std::to_string(g.erasesize) + " " +
                           std::to_string(g.writesize) + " " + std::to_string(g.oobsize);
    // The fifth word is left out when it equals the default, which load_mtds then fills in by
    // itself.
    if (g.min_write != default_min_write(g.writesize)) {
      geometry += ' '; // two appends: GCC 12 -O3 warns falsely (-Wrestrict) on " " + string
      geometry += std::to_string(g.min_write);
    }
    write_text(dir / (name + ".geometry"), geometry + "\n");
    save_image(dir / (name + ".img"), chip);
    std::string bad;
    for (uint32_t block = 0; block < chip.block_count(); ++block) {
      if (chip.is_bad(block)) {
        bad += std::to_string(block) + "\n";
      }
    }
    if (bad.empty()) {
      // A list left from an earlier save would make its blocks bad again on the next load.
      // Removing a file that does not exist is no error.
      fs::remove(dir / (name + ".bad"));
    } else {
      write_text(dir / (name + ".bad"), bad);
    }
  }
}

// Escaping keeps one entry to one line, even if a command contains newlines.
std::string joined_lines(const std::vector<std::string> &lines) {
  std::string text;
  for (const auto &line : lines) {
    text += sandbox_escape(line) + "\n";
  }
  return text;
}

} // namespace

// Backslashes are doubled as well, so a newline in the text and a literal backslash followed by n
// remain distinct in the result.
std::string sandbox_escape(const std::string &text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\\') {
      escaped += "\\\\";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// The directory itself must exist, but each of the four parts may be missing. Faults come last
// because they refer to devices that load_mtds adds. A throw leaves the machine partly filled.
void load_sandbox(const fs::path &dir, SimPlatform &machine, SandboxFiles files) {
  try {
    if (!fs::is_directory(dir)) {
      throw SandboxError("not a directory: " + dir.string());
    }
    load_root(dir / "root", files, machine);
    load_mtds(dir / "mtd", machine);
    load_mounts(dir / "mounts", machine);
    load_faults(dir / "faults", machine);
  } catch (const fs::filesystem_error &e) {
    throw SandboxError(e.what());
  }
}

// Leaves the faults file alone, so the same faults apply again on the next load. The commands and
// violations files are replaced with each save and are not read by load_sandbox.
void save_sandbox(const fs::path &dir, SimPlatform &machine) {
  try {
    save_root(dir / "root", machine);
    save_mtds(dir / "mtd", machine);
    std::string mounts;
    for (const SimMount &m : machine.mounts()) {
      mounts += m.fsname + " " + m.dir + " " + m.type + (m.stuck ? " stuck" : "") + "\n";
    }
    write_text(dir / "mounts", mounts);
    write_text(dir / "commands", joined_lines(machine.commands()));
    write_text(dir / "violations", joined_lines(machine.violations()));
  } catch (const fs::filesystem_error &e) {
    throw SandboxError(e.what());
  }
}

namespace {

// _Exit runs no exit handlers, so save_at_exit is not entered and a half-loaded machine is not
// written over the directory. It need not flush stdio either, hence the explicit flush of stdout.
[[noreturn]] void broken_sandbox(const std::string &message) {
  std::fflush(stdout);
  std::fprintf(stderr, "update-sandbox: %s\n", message.c_str());
  std::_Exit(status_broken_sandbox);
}

// A function-local static, so that it is built on first use. sandbox_from_environment touches it
// before registering save_at_exit, which keeps it alive while the handler runs.
fs::path &sandbox_dir() {
  static fs::path dir;
  return dir;
}

SimPlatform &sandbox_machine() {
  static SimPlatform machine;
  return machine;
}

// Locks on the sandbox's devices as real flocks on their geometry files, so
// that a process on the sandbox meets the locks of the others: one host
// descriptor for each descriptor of the machine that asked for a lock.
SimPlatform::HostLocks host_locks(const fs::path &dir) {
  // Maps the machine's descriptor to the host's. Both callbacks share ownership of the map, so it
  // lives as long as either of them.
  auto held = std::make_shared<std::map<int, int>>();
  SimPlatform::HostLocks locks;
  locks.lock = [dir, held](const std::string &device, int fd, unsigned operation) {
    auto it = held->find(fd);
    if (it == held->end()) {
      // "/dev/mtd5" locks mtd/mtd5.geometry. write_text truncates that file in place, so a save
      // does not replace the file that other processes hold locks on.
      const fs::path file = dir / "mtd" / (device.substr(device.rfind('/') + 1) + ".geometry");
      // A separate open per machine descriptor matters because flock belongs to the open file: two
      // descriptors of the same process then conflict as they would on a real device.
      const int host = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (host < 0) {
        return errno;
      }
      it = held->emplace(fd, host).first;
    }
    // Unlock is tested first and wins over the other bits; with neither unlock nor exclusive set,
    // the request is a shared lock. An unlock keeps the host descriptor open for later requests.
    int request = (operation & platform::lock_unlock) != 0      ? LOCK_UN
                  : (operation & platform::lock_exclusive) != 0 ? LOCK_EX
                                                                : LOCK_SH;
    if ((operation & platform::lock_no_wait) != 0) {
      request |= LOCK_NB;
    }
    return ::flock(it->second, request) == 0 ? 0 : errno;
  };
  // Closing the host descriptor releases its lock. Erasing the entry matters too, since the number
  // may be reused for another device and would otherwise find the old file.
  locks.closed = [held](int fd) {
    if (const auto it = held->find(fd); it != held->end()) {
      (void)::close(it->second);
      held->erase(it);
    }
  };
  return locks;
}

void save_at_exit() {
  try {
    save_sandbox(sandbox_dir(), sandbox_machine());
  } catch (const SandboxError &e) {
    broken_sandbox(std::string("cannot save the device: ") + e.what());
  }
}

} // namespace

SimPlatform &sandbox_from_environment() {
  // The initialiser runs once, so later calls return the same machine without loading again or
  // registering a second save.
  static SimPlatform *loaded = [] {
    const char *dir = std::getenv("UPDATE_SANDBOX_DIR");
    if (dir == nullptr || *dir == '\0') {
      broken_sandbox("UPDATE_SANDBOX_DIR names no device directory");
    }
    sandbox_dir() = dir;
    SimPlatform &machine = sandbox_machine();
    try {
      load_sandbox(sandbox_dir(), machine, SandboxFiles::on_demand);
    } catch (const SandboxError &e) {
      broken_sandbox(std::string("cannot load the device: ") + e.what());
    }
    machine.set_console_passthrough(true);
    machine.set_host_locks(host_locks(sandbox_dir()));
    // std::exit runs the registered handlers, so a program that ends through the machine is saved
    // too.
    machine.set_exit_handler([](int status) { std::exit(status); });
    // Registered after the machine exists, so it runs before the machine is
    // destroyed; it also covers a main that returns.
    std::atexit(save_at_exit);
    return &machine;
  }();
  return *loaded;
}

} // namespace sim
