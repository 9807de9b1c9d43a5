/*
 * Answers the platform calls from memory: files, directories, NAND chips, mounts, descriptors,
 * signals and clocks. open turns a path into a descriptor entry that holds either a file node or a
 * chip, and the later calls on that descriptor work on it. A flash change is followed by a check
 * for signals due at that operation, commands are recorded before they are matched by their text,
 * and sleeping moves the millisecond clock. Ending the process settles the console, drops its
 * locks and throws, so a signal can leave many of these calls by exception.
 */
#include "platform/sim/sim_platform.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {
namespace {

constexpr int max_link_hops = 40;
constexpr uint64_t file_device = 0x801;
constexpr uint64_t mtd_device = 0x5a00;
// File times start here and move on by one millisecond a change; a device's own time stays at this
// value.
constexpr int64_t clock_start_ns = 1'700'000'000LL * 1'000'000'000LL;

// Inode numbers are unique across every simulated machine of the process, so
// that a cache keyed on a file's identity never mistakes one machine's file
// for another's.
uint64_t fresh_inode() {
  static uint64_t next = 100;
  return next++;
}
// Statuses have the form system() returns, with the exit code in the second byte: exit 1 is 256,
// and the shell's 127 for a command not found is 32512.
constexpr int status_failed = 1 << 8;
constexpr int status_not_found = 127 << 8;

// The command texts are compared byte for byte, so the blanks at their ends are part of the match.
const char *const eraseall_prefix = "/usr/sbin/flash_eraseall ";
const char *const mtd_grep_prefix = "cat /proc/mtd | grep ";
const char *const mtd_grep_suffix = " \n";

// Gives a path the one spelling used as a map key: //mnt//nand/ becomes /mnt/nand, while / alone
// stays.
std::string normalize(const std::string &path) {
  std::string result;
  for (char c : path) {
    if (c == '/' && !result.empty() && result.back() == '/') {
      continue;
    }
    result += c;
  }
  while (result.size() > 1 && result.back() == '/') {
    result.pop_back();
  }
  return result;
}

// The parent of /mnt is / and the parent of / is / again, so a walk upwards comes to rest there.
std::string parent_of(const std::string &path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) {
    return "/";
  }
  return path.substr(0, slash);
}

bool starts_with(const std::string &text, const std::string &prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string &text, const std::string &suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

unsigned file_type(SimFile::Kind kind) {
  switch (kind) {
  case SimFile::Kind::fifo:
    return S_IFIFO;
  case SimFile::Kind::socket:
    return S_IFSOCK;
  case SimFile::Kind::regular:
    break;
  }
  return S_IFREG;
}

// Lets a call set errno and return -1 in one statement.
int fail(int error) {
  errno = error;
  return -1;
}

// Lower-case hexadecimal, zero-filled to `width` digits.
std::string hex(uint64_t value, int width) {
  char text[24];
  std::snprintf(text, sizeof text, "%0*llx", width, static_cast<unsigned long long>(value));
  return text;
}

// "%2u" of the share of blocks done, as flash_erase prints it.
std::string percent(uint32_t done, uint32_t total) {
  char text[8];
  // The product is taken in 64 bits so that large block counts do not wrap. 5 of 8 blocks gives
  // 62, and no blocks at all gives 0 instead of a division by zero.
  std::snprintf(text, sizeof text, "%2u",
                total == 0 ? 0u : static_cast<unsigned>(uint64_t{done} * 100 / total));
  return text;
}

// popen output already produced in full; read_line is fgets.
class SimPipe : public platform::Pipe {
public:
  explicit SimPipe(std::string text) : text_(std::move(text)) {}

  // One byte of the buffer is kept for the terminator. With size 4 the text "abcdef" and a newline
  // comes as "abc", "def" and the newline alone, then nullptr.
  char *read_line(char *buffer, int size) override {
    if (size <= 0 || position_ >= text_.size()) {
      return nullptr;
    }
    size_t n = 0;
    while (n + 1 < static_cast<size_t>(size) && position_ < text_.size()) {
      const char c = text_[position_++];
      buffer[n++] = c;
      if (c == '\n') {
        break;
      }
    }
    buffer[n] = '\0';
    return buffer;
  }

private:
  std::string text_;
  size_t position_ = 0;
};

struct MountRow {
  std::string fsname, dir, type;
  bool stuck = false;
};

// A snapshot of the mount table taken at setmntent.
class SimMountTable : public platform::MountTable {
public:
  // The rows are the table's own copy, so an umount during the walk neither shows in it nor
  // disturbs it.
  explicit SimMountTable(std::vector<MountRow> rows) : rows_(std::move(rows)) {}

  const platform::MountEntry *next() override {
    if (index_ >= rows_.size()) {
      return nullptr;
    }
    const MountRow &row = rows_[index_++];
    // One entry is refilled by each call, as with getmntent, and its pointers reach into rows_; a
    // caller must copy what it needs beyond the next call or the table's life.
    entry_ = {row.fsname.c_str(), row.dir.c_str(), row.type.c_str()};
    return &entry_;
  }

private:
  std::vector<MountRow> rows_;
  size_t index_ = 0;
  platform::MountEntry entry_{};
};

} // namespace

// The machine's state behind the public class. The maps are filled under normalized paths, so a
// lookup must use the same spelling.
struct SimPlatform::Impl {
  // Nodes are shared between the path map and the open descriptors: a file that is unlinked or
  // replaced lives on for whoever has it open, as on a real system.
  struct Node {
    SimFile file;
    uint64_t inode = 0;
    int64_t mtime_ns = 0;
  };
  // One of node and mtd is set, never both, and code that uses either must test first. The inode
  // is copied here so that locks work alike on files and devices.
  struct OpenFile {
    std::shared_ptr<Node> node;
    std::shared_ptr<NandSim> mtd;
    std::string mtd_path; // the device's path, for the host's locks
    uint64_t inode = 0;
    bool readable = false;
    bool writable = false;
    uint64_t position = 0;
  };

  std::map<std::string, std::shared_ptr<Node>> files;
  std::set<std::string> dirs;
  std::map<std::string, int> dir_faults, open_faults, eraseall_faults;
  std::map<std::string, std::shared_ptr<NandSim>> mtds;
  // Descriptors of one device share this number, which makes their flocks meet.
  std::map<std::string, uint64_t> mtd_inodes;
  // Removed chips are kept so that their rule violations still reach the report.
  std::vector<std::pair<std::string, std::shared_ptr<NandSim>>> removed_mtds;
  std::map<int, OpenFile> fds;
  // Starts after the three standard streams and only goes up, so a closed number is not handed out
  // again and its late use gets EBADF.
  int next_fd = 3;
  std::vector<MountRow> mounts;
  std::optional<int> mount_table_error;
  std::optional<int> pipe_error;
  std::function<void(int)> exit_handler;
  std::vector<std::string> command_violations;
  int64_t clock_ns = clock_start_ns;
  // Apart from clock_ns, which only stamps files: this clock moves in pass_time and decides when
  // outside locks expire and timed signals are due.
  int64_t monotonic_ms = 0;
  SimLocks locks;
  HostLocks host_locks;
  std::vector<std::string> lock_violations;

  // A signal to send: after a flash operation, at a command, or at a time
  // of the clock (the others 0, the time -1).
  struct ScheduledSignal {
    int signal;
    uint64_t after_operation;
    // The first command is 1, because a command is recorded before the check compares the count; 0
    // therefore matches none.
    size_t at_command;
    bool sent = false;
    int64_t at_time = -1;
    std::function<void()> hook; // set: run instead of sending a signal
  };
  std::vector<ScheduledSignal> scheduled_signals;
  // An ignored signal is dropped, while a held one is remembered in the pending set, once however
  // often it comes.
  std::set<int> ignored_signals, held_signals, pending_signals;

  // Each change gets a time of its own, so two changes in a row can be told apart by mtime.
  int64_t tick() { return clock_ns += 1'000'000; }

  std::shared_ptr<Node> make_node(const std::string &content, unsigned mode) {
    auto node = std::make_shared<Node>();
    node->file.content = content;
    // Only permission bits are kept; the umask is the caller's business, so files set up by a test
    // get exactly the mode they ask for.
    node->file.mode = mode & 07777;
    node->inode = fresh_inode();
    node->mtime_ns = tick();
    return node;
  }

  std::shared_ptr<Node> find(const std::string &path) const {
    const auto it = files.find(path);
    return it == files.end() ? nullptr : it->second;
  }

  // The path a symbolic link at `path` points to, resolved against its directory.
  static std::string link_target(const std::string &path, const std::string &target) {
    if (!target.empty() && target[0] == '/') {
      return normalize(target);
    }
    // A relative target starts at the link's own directory: the link /mnt/cur to nand/x leads to
    // /mnt/nand/x.
    return normalize(parent_of(path) + "/" + target);
  }

  // Follows symbolic links from path; false with errno on a loop.
  bool resolve(std::string &path) const {
    // The caller's path is rewritten hop by hop, so after a failure it holds the last target
    // reached and not the name passed in.
    for (int hop = 0; hop < max_link_hops; ++hop) {
      const auto node = find(path);
      if (node == nullptr || !node->file.link_to) {
        return true;
      }
      path = link_target(path, *node->file.link_to);
    }
    errno = ELOOP;
    return false;
  }

  // errno of a change to the directory entries of dir, or 0.
  int dir_write_error(const std::string &dir) const {
    // A missing directory is reported before a planted fault, since nothing could be denied in it.
    if (dirs.count(dir) == 0) {
      return ENOENT;
    }
    const auto it = dir_faults.find(dir);
    return it == dir_faults.end() ? 0 : it->second;
  }

  // Map entries do not move, so the pointer stays good while other descriptors are opened or
  // closed, until this one is closed.
  OpenFile *open_file(int fd) {
    const auto it = fds.find(fd);
    if (it == fds.end()) {
      errno = EBADF;
      return nullptr;
    }
    return &it->second;
  }

  // A closed descriptor gives EBADF and a plain file ENOTTY, the kernel's answer to a device
  // request on something that is not a device.
  NandSim *mtd_of(int fd) {
    OpenFile *file = open_file(fd);
    if (file == nullptr) {
      return nullptr;
    }
    if (file->mtd == nullptr) {
      errno = ENOTTY;
      return nullptr;
    }
    return file->mtd.get();
  }

  // The kernel's answer to opening a FIFO, a socket or a /proc/sys file
  // (whose permission bits bind root too); 0 when the open goes ahead.
  int special_open_error(const std::string &path, const Node &node, const OpenFile &file, unsigned flags) {
    const unsigned mode = node.file.mode;
    // Elsewhere the permission bits are stored but not checked on open, as the simulated program
    // runs as root. Here they bind: drop_caches with mode 0200 can be written but not read.
    if (path.rfind("/proc/sys/", 0) == 0 &&
        ((file.readable && (mode & 0444) == 0) || (file.writable && (mode & 0222) == 0))) {
      return EACCES;
    }
    switch (node.file.kind) {
    case SimFile::Kind::regular:
      return 0;
    case SimFile::Kind::socket:
      return ENXIO;
    case SimFile::Kind::fifo:
      // A blocking open would wait for a peer that never comes. It is recorded as a violation and
      // answered with EINTR so that the run can go on.
      if ((flags & platform::open_non_block) == 0) {
        command_violations.push_back("open of FIFO " + path + " blocks forever");
        return EINTR;
      }
      // Without blocking, a reader opens at once, but a writer finds nobody reading.
      return file.writable ? ENXIO : 0;
    }
    return 0;
  }

  int add_fd(OpenFile file) {
    const int fd = next_fd++;
    fds.emplace(fd, std::move(file));
    return fd;
  }
};

SimPlatform::SimPlatform() : impl_(std::make_unique<Impl>()) {
  for (const char *dir :
       {"/", "/dev", "/dev/shm", "/proc", "/proc/sys", "/proc/sys/vm", "/proc/net", "/mnt", "/tmp"}) {
    impl_->dirs.insert(dir);
  }
  // Write-only; special_open_error enforces this even for root.
  impl_->files["/proc/sys/vm/drop_caches"] = impl_->make_node("", 0200);
}

SimPlatform::~SimPlatform() = default;

// --- Device setup and inspection ---

NandSim &SimPlatform::add_mtd(const std::string &path, Geometry geometry) {
  // All chips share the machine's one power_, so flash operations are counted across devices and
  // not for each chip.
  auto chip = std::make_shared<NandSim>(geometry, &power_);
  const std::string key = normalize(path);
  impl_->mtds[key] = chip;
  // Adding a device again at the same path gives a new chip with a new identity; descriptors
  // already open stay on the old chip.
  impl_->mtd_inodes[key] = fresh_inode();
  return *chip;
}

NandSim &SimPlatform::mtd(const std::string &path) {
  const auto it = impl_->mtds.find(normalize(path));
  if (it == impl_->mtds.end()) {
    throw std::out_of_range("no MTD device " + path);
  }
  return *it->second;
}

// Open descriptors keep working on the removed chip, because they share it. An unknown path is
// ignored.
void SimPlatform::remove_mtd(const std::string &path) {
  const std::string key = normalize(path);
  const auto it = impl_->mtds.find(key);
  if (it != impl_->mtds.end()) {
    impl_->removed_mtds.emplace_back(key, it->second);
    impl_->mtds.erase(it);
  }
}

std::vector<std::string> SimPlatform::mtd_paths() const {
  std::vector<std::string> paths;
  for (const auto &[path, chip] : impl_->mtds) {
    paths.push_back(path);
  }
  return paths;
}

void SimPlatform::add_dir(const std::string &path) { impl_->dirs.insert(normalize(path)); }

bool SimPlatform::dir_exists(const std::string &path) const {
  return impl_->dirs.count(normalize(path)) != 0;
}

std::vector<std::string> SimPlatform::dirs() const { return {impl_->dirs.begin(), impl_->dirs.end()}; }

void SimPlatform::fail_dir_writes(const std::string &path, int error) {
  impl_->dir_faults[normalize(path)] = error;
}

// Climbs until it meets a directory that is already known: for /a/b/c it adds /a/b and /a, then
// stops at /. It takes for granted that a known directory's parents are known too.
void SimPlatform::add_parent_dirs(const std::string &path) {
  for (std::string dir = parent_of(path); impl_->dirs.insert(dir).second; dir = parent_of(dir)) {
  }
}

void SimPlatform::set_file(const std::string &path, const std::string &content, unsigned mode) {
  const std::string key = normalize(path);
  add_parent_dirs(key);
  // The path gets a fresh node with a new inode, so a descriptor opened earlier still sees the old
  // contents.
  impl_->files[key] = impl_->make_node(content, mode);
}

void SimPlatform::set_host_file(const std::string &path, std::shared_ptr<const HostBytes> bytes,
                                unsigned mode) {
  const std::string key = normalize(path);
  add_parent_dirs(key);
  auto node = impl_->make_node("", mode);
  // While host is set it is the file's data and content stays empty; whoever changes the file must
  // clear host, as pwrite and a truncating open do.
  node->file.host = std::move(bytes);
  impl_->files[key] = node;
}

void SimPlatform::set_symlink(const std::string &path, const std::string &target) {
  const std::string key = normalize(path);
  add_parent_dirs(key);
  auto node = impl_->make_node("", 0777);
  // The target is stored as text and resolved at each use, so it may be set before the file it
  // names exists.
  node->file.link_to = target;
  impl_->files[key] = node;
}

void SimPlatform::set_special(const std::string &path, SimFile::Kind kind, unsigned mode) {
  set_file(path, "", mode);
  // set_file has just put a fresh node there, so the lookup cannot fail and no open descriptor
  // sees the kind change.
  impl_->find(normalize(path))->file.kind = kind;
}

bool SimPlatform::file_exists(const std::string &path) const {
  return impl_->find(normalize(path)) != nullptr;
}

const SimFile &SimPlatform::file(const std::string &path) const {
  const auto node = impl_->find(normalize(path));
  if (node == nullptr) {
    throw std::out_of_range("no file " + path);
  }
  // The reference belongs to the node and must not be kept past a removal or replacement of the
  // file.
  return node->file;
}

std::vector<std::string> SimPlatform::file_paths() const {
  std::vector<std::string> paths;
  for (const auto &[path, node] : impl_->files) {
    paths.push_back(path);
  }
  return paths;
}

// A setup call: unlike unlink it passes over directory faults and does not mind a missing file.
void SimPlatform::remove_file(const std::string &path) { impl_->files.erase(normalize(path)); }

void SimPlatform::fail_open(const std::string &path, int error) {
  // open checks this at every hop, so the fault also strikes a program that comes through a link.
  impl_->open_faults[normalize(path)] = error;
}

void SimPlatform::add_mount(const std::string &fsname, const std::string &dir, const std::string &type,
                            bool stuck) {
  impl_->mounts.push_back({fsname, dir, type, stuck});
}

std::vector<std::string> SimPlatform::mount_dirs() const {
  std::vector<std::string> dirs;
  for (const auto &row : impl_->mounts) {
    dirs.push_back(row.dir);
  }
  return dirs;
}

std::vector<SimMount> SimPlatform::mounts() const {
  std::vector<SimMount> result;
  for (const auto &row : impl_->mounts) {
    result.push_back({row.fsname, row.dir, row.type, row.stuck});
  }
  return result;
}

void SimPlatform::fail_mount_table(int error) { impl_->mount_table_error = error; }

void SimPlatform::fail_pipes(int error) { impl_->pipe_error = error; }

void SimPlatform::fail_eraseall(const std::string &device, int status) {
  impl_->eraseall_faults[normalize(device)] = status;
}

std::string SimPlatform::console_text() const {
  std::string text;
  for (const auto &chunk : console_.chunks()) {
    text += chunk.text;
  }
  return text;
}

void SimPlatform::clear_console() { console_.clear(); }

uint64_t SimPlatform::dropped_command_output() const { return console_.held().dropped(); }

void SimPlatform::set_eraseall_progress(bool on, int64_t block_ms) {
  // Switched off, a full erase prints nothing and takes no time on the console's clock.
  eraseall_progress_ = on;
  erase_block_ms_ = block_ms;
}

void SimPlatform::set_exit_handler(std::function<void(int status)> handler) {
  impl_->exit_handler = std::move(handler);
}

void SimPlatform::set_console_passthrough(bool on) { console_.set_passthrough(on); }

void SimPlatform::signal_after_flash_operation(uint64_t operation, int signal) {
  // The zeros and the -1 switch off the other triggers, so each entry has exactly one.
  impl_->scheduled_signals.push_back({signal, operation, 0, false, -1, {}});
}

void SimPlatform::run_after_flash_operation(uint64_t operation, std::function<void()> hook) {
  impl_->scheduled_signals.push_back({0, operation, 0, false, -1, std::move(hook)});
}

void SimPlatform::signal_during_command(size_t command, int signal) {
  impl_->scheduled_signals.push_back({signal, 0, command, false, -1, {}});
}

// Ignoring wins over holding. A signal that is neither ends the process on the spot: the console
// is flushed and the locks go before the throw, and the exit handler is not called.
void SimPlatform::send_signal(int signal) {
  if (impl_->ignored_signals.count(signal) != 0) {
    return;
  }
  if (impl_->held_signals.count(signal) != 0) {
    impl_->pending_signals.insert(signal);
    return;
  }
  console_flush();
  end_process();
  throw ProcessSignalled{signal};
}

// hold_stop_signals puts exactly three signals into the set, so the count is enough to tell.
bool SimPlatform::stop_signals_held() const { return impl_->held_signals.size() == 3; }

std::vector<int> SimPlatform::pending_signals() const {
  return {impl_->pending_signals.begin(), impl_->pending_signals.end()};
}

void SimPlatform::deliver_signals_after_operations() {
  for (auto &scheduled : impl_->scheduled_signals) {
    // One call may add several flash operations, so the count can pass the wanted number; an
    // equality test would then miss it.
    if (!scheduled.sent && scheduled.at_time < 0 && scheduled.after_operation != 0 &&
        power_.mutations() >= scheduled.after_operation) {
      // Marked before sending, because send_signal may throw and the entry must not fire again in
      // the next run on this machine.
      scheduled.sent = true;
      if (scheduled.hook) {
        scheduled.hook();
      } else {
        send_signal(scheduled.signal);
      }
    }
  }
}

void SimPlatform::deliver_signals_at_command() {
  for (auto &scheduled : impl_->scheduled_signals) {
    // Both run_command and open_pipe add to this count, so piped commands are numbered along with
    // the others.
    if (!scheduled.sent && scheduled.at_time < 0 && scheduled.at_command == commands_.size()) {
      scheduled.sent = true;
      send_signal(scheduled.signal);
    }
  }
}

std::vector<std::string> SimPlatform::violations() const {
  std::vector<std::string> all;
  auto add = [&all](const std::string &path, const NandSim &chip) {
    for (const auto &violation : chip.violations()) {
      all.push_back(path + ": " + violation);
    }
  };
  for (const auto &[path, chip] : impl_->mtds) {
    add(path, *chip);
  }
  // A device removed during the run must still answer for what was done to it before.
  for (const auto &[path, chip] : impl_->removed_mtds) {
    add(path, *chip);
  }
  all.insert(all.end(), impl_->command_violations.begin(), impl_->command_violations.end());
  all.insert(all.end(), impl_->lock_violations.begin(), impl_->lock_violations.end());
  all.insert(all.end(), console_.violations().begin(), console_.violations().end());
  return all;
}

// --- Files and devices ---

int SimPlatform::open(const char *path, unsigned flags, unsigned mode) {
  std::string name = normalize(path);
  const bool create = (flags & platform::open_create) != 0;
  // As with the system call, exclusive means something only together with create.
  const bool exclusive = create && (flags & platform::open_exclusive) != 0;
  Impl::OpenFile file;
  file.writable = (flags & (platform::open_write | platform::open_read_write)) != 0;
  // Only a write-only open loses the right to read; no access flag at all means reading.
  file.readable = (flags & platform::open_write) == 0;

  for (int hop = 0;; ++hop) {
    // Looked up before anything else at each hop, so a planted fault works on devices, links and
    // names that do not exist.
    if (const auto fault = impl_->open_faults.find(name); fault != impl_->open_faults.end()) {
      return fail(fault->second);
    }
    if (const auto chip = impl_->mtds.find(name); chip != impl_->mtds.end()) {
      if (exclusive) {
        return fail(EEXIST);
      }
      file.mtd = chip->second;
      file.mtd_path = name;
      file.inode = impl_->mtd_inodes[name];
      return impl_->add_fd(std::move(file));
    }
    const auto node = impl_->find(name);
    if (node == nullptr || !node->file.link_to) {
      break;
    }
    // An exclusive create fails on the link itself, even when its target is missing, and so never
    // creates a file through a link.
    if (exclusive) {
      return fail(EEXIST);
    }
    if ((flags & platform::open_no_follow) != 0 || hop >= max_link_hops) {
      return fail(ELOOP);
    }
    name = Impl::link_target(name, *node->file.link_to);
  }

  // Directories have no node to open, so this holds for reading as well as writing.
  if (impl_->dirs.count(name) != 0) {
    return fail(EISDIR);
  }
  auto node = impl_->find(name);
  if (node != nullptr) {
    if (exclusive) {
      return fail(EEXIST);
    }
    if (const int error = impl_->special_open_error(name, *node, file, flags)) {
      return fail(error);
    }
    // The node is emptied and not replaced, so the inode stays and other descriptors see the empty
    // file. The host bytes must go too, or reads would still come from them.
    if ((flags & platform::open_truncate) != 0 && file.writable) {
      node->file.content.clear();
      node->file.host.reset();
      node->mtime_ns = impl_->tick();
    }
  } else {
    if (!create) {
      return fail(ENOENT);
    }
    // The directory matters only when an entry is added: an existing file in an unwritable
    // directory can still be opened and written.
    if (const int error = impl_->dir_write_error(parent_of(name))) {
      return fail(error);
    }
    // The mode counts only for a new file: 0666 under a umask of 022 gives 0644.
    node = impl_->make_node("", mode & ~umask_);
    impl_->files[name] = node;
  }
  file.node = node;
  file.inode = node->inode;
  return impl_->add_fd(std::move(file));
}

int SimPlatform::close(int fd) {
  if (impl_->fds.erase(fd) == 0) {
    return fail(EBADF);
  }
  impl_->locks.release(fd); // each open makes its own description: this was its last descriptor
  // Called for plain files too; the receiver sorts out which descriptors hold a host lock.
  if (impl_->host_locks.closed) {
    impl_->host_locks.closed(fd);
  }
  return 0;
}

void SimPlatform::set_host_locks(HostLocks locks) { impl_->host_locks = std::move(locks); }

// The machine's own table is asked first and the host only after it has agreed, and only for
// devices. A wait without end becomes a violation and EDEADLK instead of a hang.
int SimPlatform::flock(int fd, unsigned operation) {
  const Impl::OpenFile *file = impl_->open_file(fd);
  if (file == nullptr) {
    return -1;
  }
  const int error = impl_->locks.request(file->inode, fd, operation, impl_->monotonic_ms);
  if (error == EDEADLK) {
    impl_->lock_violations.push_back("flock on descriptor " + std::to_string(fd) + " waits for ever");
  }
  if (error != 0) {
    return fail(error);
  }
  if (file->mtd != nullptr && impl_->host_locks.lock) {
    // The host has refused, so the lock just recorded is taken back; otherwise the machine would
    // show a lock that the program was told it did not get.
    if (const int host = impl_->host_locks.lock(file->mtd_path, fd, operation); host != 0) {
      (void)impl_->locks.request(file->inode, fd, platform::lock_unlock, impl_->monotonic_ms);
      return fail(host);
    }
  }
  return 0;
}

void SimPlatform::hold_lock_elsewhere(const std::string &path, int64_t until) {
  std::string name = normalize(path);
  // Devices have no node and are looked up by their own numbers. The time is on the clock that
  // clock_milliseconds shows.
  if (const auto chip = impl_->mtd_inodes.find(name); chip != impl_->mtd_inodes.end()) {
    impl_->locks.hold_elsewhere(chip->second, until);
    return;
  }
  if (!impl_->resolve(name) || impl_->find(name) == nullptr) {
    // A wrong path is an error in the setup and not an answer to the program, hence an exception
    // and no errno.
    throw std::invalid_argument("no file to lock: " + path);
  }
  impl_->locks.hold_elsewhere(impl_->find(name)->inode, until);
}

bool SimPlatform::holds_lock(int fd) const {
  const auto it = impl_->fds.find(fd);
  return it != impl_->fds.end() && impl_->locks.holds(it->second.inode, fd);
}

int64_t SimPlatform::clock_milliseconds() const { return impl_->monotonic_ms; }

void SimPlatform::signal_at_time(int64_t milliseconds, int signal) {
  impl_->scheduled_signals.push_back({signal, 0, 0, false, milliseconds, {}});
}

// Moves the clock on and sends the signals due by then.
void SimPlatform::pass_time(int64_t milliseconds) {
  // The whole wait passes before any signal is sent: a sleep of 5000 from 0 with a signal due at
  // 2000 is interrupted with the clock at 5000.
  impl_->monotonic_ms += milliseconds;
  // Signals due in the same wait go in the order they were scheduled, not by their times.
  for (auto &scheduled : impl_->scheduled_signals) {
    if (!scheduled.sent && scheduled.at_time >= 0 && impl_->monotonic_ms >= scheduled.at_time) {
      scheduled.sent = true;
      send_signal(scheduled.signal);
    }
  }
}

// The process ends: the kernel closes its descriptors, so its locks go, and
// the next run on the machine is a new process.
void SimPlatform::end_process() {
  impl_->locks.release_process();
  platform::start_new_process();
}

ssize_t SimPlatform::read(int fd, void *buffer, size_t count) {
  Impl::OpenFile *file = impl_->open_file(fd);
  if (file == nullptr) {
    return -1;
  }
  // pread does the checks and the copying; the position moves only by what it returned, so a short
  // read goes on where it stopped and a failed one can be repeated.
  const ssize_t n = pread(fd, buffer, count, static_cast<int64_t>(file->position));
  if (n > 0) {
    file->position += static_cast<uint64_t>(n);
  }
  return n;
}

ssize_t SimPlatform::write(int fd, const void *buffer, size_t count) {
  Impl::OpenFile *file = impl_->open_file(fd);
  if (file == nullptr) {
    return -1;
  }
  // A flash write may send a signal and leave by exception, in which case the position does not
  // move.
  const ssize_t n = pwrite(fd, buffer, count, static_cast<int64_t>(file->position));
  if (n > 0) {
    file->position += static_cast<uint64_t>(n);
  }
  return n;
}

ssize_t SimPlatform::pread(int fd, void *buffer, size_t count, int64_t offset) {
  Impl::OpenFile *file = impl_->open_file(fd);
  if (file == nullptr) {
    return -1;
  }
  if (!file->readable) {
    return fail(EBADF);
  }
  if (offset < 0) {
    return fail(EINVAL);
  }
  // Device reads go to the chip, which applies its own limits and planted faults; the code below
  // is for files only.
  if (file->mtd != nullptr) {
    return file->mtd->read(buffer, count, static_cast<uint64_t>(offset));
  }
  const auto at = static_cast<uint64_t>(offset);
  if (const auto &host = file->node->file.host) {
    return host->read_at(buffer, count, at);
  }
  const std::string &content = file->node->file.content;
  if (at >= content.size()) {
    return 0;
  }
  // Near the end the count is cut: 4 bytes asked for at offset 8 of a 10-byte file give 2, and the
  // next read gives 0.
  const size_t n = std::min<uint64_t>(count, content.size() - at);
  std::memcpy(buffer, content.data() + at, n);
  return static_cast<ssize_t>(n);
}

ssize_t SimPlatform::pwrite(int fd, const void *buffer, size_t count, int64_t offset) {
  Impl::OpenFile *file = impl_->open_file(fd);
  if (file == nullptr) {
    return -1;
  }
  if (!file->writable) {
    return fail(EBADF);
  }
  if (offset < 0) {
    return fail(EINVAL);
  }
  if (file->mtd != nullptr) {
    const ssize_t written = file->mtd->write(buffer, count, static_cast<uint64_t>(offset));
    // The flash has changed by now, so a signal finds the new contents; if it ends the process,
    // the byte count is never returned.
    deliver_signals_after_operations();
    return written;
  }
  SimFile &stored = file->node->file;
  // The first write brings the whole host file into memory and lets go of the host bytes. Both
  // steps are needed, since pread prefers host while it is set.
  if (stored.host != nullptr) {
    stored.content = stored.host->all();
    stored.host.reset();
  }
  std::string &content = stored.content;
  const auto at = static_cast<size_t>(offset);
  // A write past the end fills the gap with zeros: 2 bytes at offset 5 of a 3-byte file make 7
  // bytes, with zeros at 3 and 4.
  if (content.size() < at + count) {
    content.resize(at + count, '\0');
  }
  std::memcpy(content.data() + at, buffer, count);
  file->node->mtime_ns = impl_->tick();
  return static_cast<ssize_t>(count);
}

int64_t SimPlatform::lseek(int fd, int64_t offset, platform::Whence whence) {
  Impl::OpenFile *file = impl_->open_file(fd);
  if (file == nullptr) {
    return -1;
  }
  int64_t base = 0;
  if (whence == platform::Whence::current) {
    base = static_cast<int64_t>(file->position);
  } else if (whence == platform::Whence::end) {
    base = file->mtd != nullptr ? static_cast<int64_t>(file->mtd->geometry().size)
                                : static_cast<int64_t>(file->node->file.size());
  }
  // A target before the start fails and leaves the position alone; one past the end is allowed,
  // and a file grows only when something is written there.
  if (base + offset < 0) {
    return fail(EINVAL);
  }
  file->position = static_cast<uint64_t>(base + offset);
  return base + offset;
}

int SimPlatform::fstat(int fd, platform::FileStat *stat) {
  Impl::OpenFile *file = impl_->open_file(fd);
  if (file == nullptr) {
    return -1;
  }
  *stat = {};
  stat->inode = file->inode;
  // A character device reports no size here, so its size comes from mtd_get_info or a seek to the
  // end.
  if (file->mtd != nullptr) {
    stat->device = mtd_device;
    stat->mode = S_IFCHR | 0600;
    stat->mtime_ns = clock_start_ns;
    return 0;
  }
  stat->device = file_device;
  stat->size = file->node->file.size();
  stat->mtime_ns = file->node->mtime_ns;
  stat->mode = file_type(file->node->file.kind) | file->node->file.mode;
  return 0;
}

int SimPlatform::fchmod(int fd, unsigned mode) {
  Impl::OpenFile *file = impl_->open_file(fd);
  if (file == nullptr) {
    return -1;
  }
  // On a device the call succeeds and changes nothing. On a file, descriptors already open keep
  // their rights, which were fixed at open.
  if (file->node != nullptr) {
    file->node->file.mode = mode & 07777;
  }
  return 0;
}

int SimPlatform::rename(const char *from, const char *to) {
  const std::string source = normalize(from);
  const std::string target = normalize(to);
  const auto node = impl_->find(source);
  if (node == nullptr) {
    // Directories cannot be moved in this machine. EXDEV is the answer that tells a program to
    // copy instead.
    return fail(impl_->dirs.count(source) != 0 ? EXDEV : ENOENT);
  }
  // Both directories are checked before anything changes, so a failed rename leaves both names as
  // they were.
  for (const std::string &dir : {parent_of(source), parent_of(target)}) {
    if (const int error = impl_->dir_write_error(dir)) {
      return fail(error);
    }
  }
  if (impl_->dirs.count(target) != 0) {
    return fail(EISDIR);
  }
  // The node moves with its inode, time and open descriptors, and replaces what was at the target.
  // For equal names the erase would remove the very file just stored, hence the test.
  if (source != target) {
    impl_->files[target] = node;
    impl_->files.erase(source);
  }
  return 0;
}

// Works on the name itself: a link is removed and not its target. Devices are not in the file map,
// so unlinking one gives ENOENT.
int SimPlatform::unlink(const char *path) {
  const std::string name = normalize(path);
  if (impl_->dirs.count(name) != 0) {
    return fail(EISDIR);
  }
  if (impl_->find(name) == nullptr) {
    return fail(ENOENT);
  }
  if (const int error = impl_->dir_write_error(parent_of(name))) {
    return fail(error);
  }
  impl_->files.erase(name);
  return 0;
}

int SimPlatform::access(const char *path) {
  std::string name = normalize(path);
  // Only existence is asked, not permission. A link that leads nowhere counts as missing, and a
  // loop gives ELOOP.
  if (!impl_->resolve(name)) {
    return -1;
  }
  if (impl_->dirs.count(name) != 0 || impl_->mtds.count(name) != 0 || impl_->find(name) != nullptr) {
    return 0;
  }
  return fail(ENOENT);
}

// --- MTD requests ---

int SimPlatform::mtd_get_info(int fd, platform::MtdInfo *info) {
  NandSim *chip = impl_->mtd_of(fd);
  // When there is no chip, mtd_of has already set errno.
  return chip == nullptr ? -1 : chip->get_info(info);
}

int SimPlatform::mtd_get_bad_block(int fd, int64_t offset) {
  NandSim *chip = impl_->mtd_of(fd);
  return chip == nullptr ? -1 : chip->get_bad_block(offset);
}

int SimPlatform::mtd_erase(int fd, uint32_t start, uint32_t length) {
  NandSim *chip = impl_->mtd_of(fd);
  if (chip == nullptr) {
    return -1;
  }
  const int result = chip->erase(start, length);
  // As in pwrite, the signal comes after the chip has done its work, and also when the erase
  // reported a failure.
  deliver_signals_after_operations();
  return result;
}

int SimPlatform::mtd_mark_bad_block(int fd, int64_t offset) {
  NandSim *chip = impl_->mtd_of(fd);
  if (chip == nullptr) {
    return -1;
  }
  const int result = chip->mark_bad(offset);
  deliver_signals_after_operations();
  return result;
}

int SimPlatform::mtd_get_ecc_stats(int fd, platform::MtdEccStats *stats) {
  NandSim *chip = impl_->mtd_of(fd);
  return chip == nullptr ? -1 : chip->get_ecc_stats(stats);
}

ssize_t SimPlatform::mtd_read_oob_raw(int fd, int64_t offset, uint8_t *oob, size_t length) {
  NandSim *chip = impl_->mtd_of(fd);
  return chip == nullptr ? -1 : chip->read_oob_raw(offset, oob, length);
}

// --- Commands ---

// flash_eraseall as mtd-utils runs it: every block the bad-block query calls
// good is erased; a failing block erase is skipped and still exits 0, a failing
// query ends the command with status 1.
int SimPlatform::erase_all(const std::string &device) {
  // The planted failure comes before any output, and no block is touched.
  if (const auto fault = impl_->eraseall_faults.find(device); fault != impl_->eraseall_faults.end()) {
    return fault->second;
  }
  const auto it = impl_->mtds.find(device);
  if (it == impl_->mtds.end()) {
    return status_failed;
  }
  NandSim &chip = *it->second;
  const uint32_t erasesize = chip.geometry().erasesize;
  command_output(platform::Stream::err,
                 "flash_eraseall has been replaced by `flash_erase <mtddev> 0 0`; please use it\n");
  for (uint32_t block = 0; block < chip.block_count(); ++block) {
    const uint64_t offset = static_cast<uint64_t>(block) * erasesize;
    const int bad = chip.get_bad_block(static_cast<int64_t>(offset));
    if (bad < 0) {
      return status_failed;
    }
    if (bad > 0) {
      command_output(platform::Stream::out, "\nflash_erase: Skipping bad block at " + hex(offset, 8) + "\n");
      continue;
    }
    // For block 5 of 8 with 128 KiB blocks this prints offset a0000 and 62 %, the share finished
    // before this block.
    command_output(platform::Stream::out, "\rErasing " + std::to_string(erasesize / 1024) + " Kibyte @ " +
                                              hex(offset, 0) + " -- " + percent(block, chip.block_count()) +
                                              " % complete ");
    console_.advance(eraseall_progress_ ? erase_block_ms_ : 0);
    (void)chip.erase(offset, erasesize); // mtd-utils goes on after a failed block
    // Checked after each block, so that a signal can end the command halfway and leave the later
    // blocks unerased.
    deliver_signals_after_operations();
  }
  command_output(platform::Stream::out, "\rErasing " + std::to_string(erasesize / 1024) + " Kibyte @ " +
                                            hex(uint64_t{chip.block_count()} * erasesize, 0) +
                                            " -- 100 % complete\n");
  return 0;
}

// What a command writes while the tool reads its output: held with the
// console's bytes (nothing unless the erase progress is on).
void SimPlatform::command_output(platform::Stream stream, const std::string &text) {
  if (eraseall_progress_) {
    console_.held().put(console_, stream, text.data(), text.size(), true);
  }
}

int SimPlatform::run_command(const char *command) {
  // The tool's earlier output gets its turn before the command adds its own.
  console_flush();
  // The command's output comes through the tool, held like its own.
  begin_output_hold();
  int status = 0;
  try {
    // A signal sent at the command or during an erase is thrown through here. The hold must end on
    // that path too, or later output would stay held.
    status = run_known_command(command);
  } catch (...) {
    end_output_hold();
    throw;
  }
  end_output_hold();
  return status;
}

int SimPlatform::run_known_command(const char *command) {
  const std::string text = command;
  // Recorded before the signal check, so a command that a signal cuts off is still in the list.
  commands_.push_back(text);
  deliver_signals_at_command();
  if (starts_with(text, eraseall_prefix) && ends_with(text, " ") &&
      text.size() > std::strlen(eraseall_prefix) + 1) {
    const size_t start = std::strlen(eraseall_prefix);
    const std::string device = text.substr(start, text.size() - start - 1);
    // A further blank means options or a second argument; such a command falls through and is
    // reported as unknown.
    if (device.find(' ') == std::string::npos) {
      return erase_all(device);
    }
  }
  if (text == "sync") {
    ++syncs_;
    return 0;
  }
  if (text == "ubidetach -d 1 /dev/ubi_ctrl" || text == "killall -9 avserver") {
    return 0;
  }
  if (text == "lsof | grep nand > /mnt/nand/lsof.txt") {
    // The shell cannot create the output file, so the command fails before it starts.
    if (impl_->dir_write_error("/mnt/nand") != 0) {
      return status_failed;
    }
    const std::string path = "/mnt/nand/lsof.txt";
    const auto existing = impl_->find(path);
    if (existing != nullptr && !existing->file.link_to) {
      // A redirection empties an existing file in place and keeps its inode and mode. No lsof
      // output is simulated, so the file stays empty.
      existing->file.content.clear();
      existing->file.host.reset();
      existing->mtime_ns = impl_->tick();
    } else {
      impl_->files[path] = impl_->make_node("", 0666 & ~umask_);
    }
    return 0;
  }
  if (text == "rm -f /mnt/nand/upfw.log") {
    if (impl_->dir_write_error("/mnt/nand") == 0) {
      impl_->files.erase("/mnt/nand/upfw.log");
    }
    return 0;
  }
  // A command the machine does not know is a violation, so a change to a command's text shows up
  // in the report and not only as a status.
  impl_->command_violations.push_back("unknown command: " + text);
  return status_not_found;
}

std::unique_ptr<platform::Pipe> SimPlatform::open_pipe(const char *command) {
  console_flush();
  const std::string text = command;
  commands_.push_back(text);
  deliver_signals_at_command();
  // The failure comes after recording, so the attempt is still listed.
  if (impl_->pipe_error) {
    errno = *impl_->pipe_error;
    return nullptr;
  }
  if (starts_with(text, mtd_grep_prefix) && ends_with(text, mtd_grep_suffix) &&
      text.size() > std::strlen(mtd_grep_prefix) + std::strlen(mtd_grep_suffix)) {
    const size_t start = std::strlen(mtd_grep_prefix);
    const std::string pattern = text.substr(start, text.size() - start - std::strlen(mtd_grep_suffix));
    std::string output;
    // A missing /proc/mtd gives empty output and not a failed pipe, since popen succeeds once the
    // shell has started.
    if (const auto node = impl_->find("/proc/mtd"); node != nullptr) {
      const std::string &content = node->file.content;
      for (size_t begin = 0; begin < content.size();) {
        size_t end = content.find('\n', begin);
        // The line keeps its newline; the last one may have none and then gets one when it
        // matches, as grep does.
        end = end == std::string::npos ? content.size() : end + 1;
        const std::string line = content.substr(begin, end - begin);
        // The pattern is searched as plain text, so characters special to grep have no special
        // meaning here.
        if (line.find(pattern) != std::string::npos) {
          output += line;
          if (output.back() != '\n') {
            output += '\n';
          }
        }
        begin = end;
      }
    }
    return std::make_unique<SimPipe>(std::move(output));
  }
  impl_->command_violations.push_back("unknown command: " + text);
  // The caller gets an empty pipe and not nullptr: a shell that does not find the command also
  // just writes nothing to its output.
  return std::make_unique<SimPipe>("");
}

// --- Mount table ---

std::unique_ptr<platform::MountTable> SimPlatform::open_mount_table(const char *path, const char *mode) {
  (void)mode;
  if (impl_->mount_table_error) {
    errno = *impl_->mount_table_error;
    return nullptr;
  }
  const std::string name = path;
  // Only these exact names lead to the table; a file set up under one of them is not read.
  if (name != "/proc/mounts" && name != "/proc/self/mounts" && name != "/etc/mtab") {
    errno = ENOENT;
    return nullptr;
  }
  // The table gets a copy of the rows as they are now.
  return std::make_unique<SimMountTable>(impl_->mounts);
}

// Like umount(2): the most recent mount on the directory goes.
int SimPlatform::umount(const char *dir) {
  auto &mounts = impl_->mounts;
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
    if (it->dir == dir) {
      // A stuck mount on top ends the search, even when an older mount on the same directory lies
      // below it.
      if (it->stuck) {
        return fail(EBUSY);
      }
      // erase needs a forward iterator, and the base of the next reverse position points at this
      // same row.
      mounts.erase(std::next(it).base());
      return 0;
    }
  }
  return fail(EINVAL);
}

// --- Process ---

unsigned SimPlatform::sleep(unsigned seconds) {
  // Noted before time passes, so a sleep that a signal interrupts is in the list as well.
  sleeps_.push_back(seconds);
  pass_time(int64_t{seconds} * 1000);
  return 0;
}

// Moves the same clock as sleep but is not entered in the list of sleeps.
void SimPlatform::sleep_milliseconds(unsigned milliseconds) { pass_time(milliseconds); }

int64_t SimPlatform::monotonic_milliseconds() { return impl_->monotonic_ms; }

void SimPlatform::sync() { ++syncs_; }

// This changes the real process's environment and not part of the machine, so it outlasts the
// simulated run.
int SimPlatform::unset_environment(const char *name) { return ::unsetenv(name); }

// The console is written out first, so that the handler, which may save the machine and end the
// real process, finds the output complete. Without a handler, or when it returns, the exception
// takes the place of not returning.
void SimPlatform::exit(int status) {
  finish_console();
  end_process();
  if (impl_->exit_handler) {
    impl_->exit_handler(status);
  }
  throw ProcessExit{status};
}

void SimPlatform::hold_stop_signals() {
  // From here send_signal only notes these three, and the program asks for them with
  // pending_stop_signal when it can stop.
  impl_->held_signals = {SIGINT, SIGTERM, SIGQUIT};
  impl_->ignored_signals = {SIGHUP, SIGPIPE};
}

int SimPlatform::pending_stop_signal() {
  // With several pending the order of this list decides, not the order of arrival. Asking does not
  // clear the signal.
  for (const int signal : {SIGINT, SIGTERM, SIGQUIT}) {
    if (impl_->pending_signals.count(signal) != 0) {
      return signal;
    }
  }
  return 0;
}

void SimPlatform::end_by_signal(int signal) {
  finish_console();
  // Taken off the pending set so that a later run on the same machine does not find it again.
  impl_->pending_signals.erase(signal);
  end_process();
  if (impl_->exit_handler) {
    // SIGTERM, 15, becomes 143.
    impl_->exit_handler(128 + signal); // the sandbox program: the status a shell shows
  }
  throw ProcessSignalled{signal};
}

void SimPlatform::console_write(platform::Stream stream, const char *data, size_t size) {
  console_.write(stream, data, size);
}

void SimPlatform::console_flush() {
  // Without a hold there is nothing to push, because each write has already drained.
  if (console_.held().holding()) {
    console_.held().pump(console_);
  }
}

void SimPlatform::begin_output_hold() { console_.held().begin(); }

void SimPlatform::end_output_hold() {
  // Draining waits for the end of the outermost hold; an inner end, such as that of a command run
  // within a hold, leaves the bytes queued.
  if (console_.held().end()) {
    console_.drain();
  }
}

void SimPlatform::finish_console() {
  // A process may end inside nested holds, so all of them are lifted first and the remaining bytes
  // then go out.
  console_.held().end_all();
  console_.drain();
}

} // namespace sim
