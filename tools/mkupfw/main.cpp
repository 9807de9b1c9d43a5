// mkupfw: builds an upgrade package from section files, or prints the
// package digest of a file.
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "package/package.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "tools/mkupfw/layout.h"

namespace {

constexpr const char *usage_text =
    "Usage: mkupfw -o PACKAGE --section ENTRY=FILE[,KEY=VALUE...] [--section ...]\n"
    "       mkupfw --digest FILE\n"
    "       mkupfw --help\n"
    "\n"
    "Builds an upgrade package: the 2048-byte header, then the sections in the\n"
    "order given, the first at byte 2048; each entry records its section's\n"
    "offset, size and package digest. At most 19 sections.\n"
    "\n"
    "ENTRY is an entry name (bld ker fs_cv bst tool cmd ai) or an index 0 to 18.\n"
    "KEY=VALUE pairs of a section:\n"
    "  version=A.B.C.D  version word, each part 0 to 255 (default 0.0.0.0)\n"
    "  date=Y/M/D       date word (default 0/0/0)\n"
    "  addr=N           load address, decimal or 0x hexadecimal (default 0)\n"
    "  flag=N           flag word, decimal or 0x hexadecimal (default 0)\n"
    "  name=TEXT        entry name, at most 15 characters (default: the name of\n"
    "                   the entry index; required for indexes 7 to 18)\n"
    "\n"
    "--digest FILE prints the package digest of the file: 32 hexadecimal digits.\n";

// An input file opened for reading, closed when it goes.
class InputFile {
public:
  explicit InputFile(const std::string &path)
      : path_(path), fd_(platform::os().open(path.c_str(), platform::open_read)) {}
  ~InputFile() {
    if (fd_ >= 0) {
      (void)platform::os().close(fd_); // read-only
    }
  }
  InputFile(const InputFile &) = delete;
  InputFile &operator=(const InputFile &) = delete;

  // False after a message when the file could not be opened.
  bool ok() const {
    if (fd_ < 0) {
      platform::err("mkupfw: cannot open %s: %s\n", path_.c_str(), std::strerror(open_error_));
    }
    return fd_ >= 0;
  }
  // The file's size, or false after a message.
  bool size(uint64_t *size) const {
    platform::FileStat stat;
    if (platform::os().fstat(fd_, &stat) != 0) {
      platform::err("mkupfw: cannot stat %s: %s\n", path_.c_str(), std::strerror(errno));
      return false;
    }
    *size = stat.size;
    return true;
  }
  // Hands the file's bytes, from the start, to `use` in pieces; false after
  // a message when a read fails or the file is not `expected` bytes long.
  template <typename Use> bool each_piece(uint64_t expected, Use use) const {
    static char buffer[1 << 20];
    uint64_t total = 0;
    if (platform::os().lseek(fd_, 0, platform::Whence::set) != 0) {
      platform::err("mkupfw: cannot seek %s: %s\n", path_.c_str(), std::strerror(errno));
      return false;
    }
    for (;;) {
      const ssize_t got = platform::os().read(fd_, buffer, sizeof buffer);
      if (got < 0) {
        platform::err("mkupfw: cannot read %s: %s\n", path_.c_str(), std::strerror(errno));
        return false;
      }
      if (got == 0) {
        break;
      }
      total += static_cast<uint64_t>(got);
      if (!use(buffer, static_cast<size_t>(got))) {
        return false;
      }
    }
    if (total != expected) {
      platform::err("mkupfw: %s changed while it was read\n", path_.c_str());
      return false;
    }
    return true;
  }

private:
  std::string path_;
  int fd_;
  int open_error_ = errno;
};

// The package digest text of a whole file, or "" after a message.
std::string file_digest(const InputFile &file, uint64_t size) {
  package::PackageDigestContext ctx;
  package::pkg_digest_init(&ctx);
  const bool ok = file.each_piece(size, [&](const char *bytes, size_t n) {
    package::pkg_digest_update(&ctx, reinterpret_cast<const uint8_t *>(bytes), static_cast<uint32_t>(n));
    return true;
  });
  uint8_t digest[16];
  package::pkg_digest_final(&ctx, digest);
  char text[package::md5_text_size];
  package::pkg_digest_text(digest, text);
  return ok ? text : "";
}

// The output file, written whole; false after a message.
class OutputFile {
public:
  explicit OutputFile(const std::string &path)
      : path_(path),
        fd_(platform::os().open(
            path.c_str(), platform::open_write | platform::open_create | platform::open_truncate, 0644)) {
    if (fd_ < 0) {
      platform::err("mkupfw: cannot create %s: %s\n", path.c_str(), std::strerror(errno));
    }
  }
  ~OutputFile() {
    if (fd_ >= 0) {
      (void)platform::os().close(fd_); // only after a failure already reported
    }
  }
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  bool ok() const { return fd_ >= 0; }
  bool write(const char *bytes, size_t n) {
    for (size_t done = 0; done < n;) {
      const ssize_t put = platform::os().write(fd_, bytes + done, n - done);
      if (put <= 0) {
        platform::err("mkupfw: cannot write %s: %s\n", path_.c_str(), std::strerror(errno));
        return false;
      }
      done += static_cast<size_t>(put);
    }
    return true;
  }
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    if (platform::os().close(fd) != 0) {
      platform::err("mkupfw: cannot write %s: %s\n", path_.c_str(), std::strerror(errno));
      return false;
    }
    return true;
  }

private:
  std::string path_;
  int fd_;
};

// One "KEY=VALUE" of a section. False after a message.
bool apply_option(std::string_view option, mkupfw::SectionInfo *info) {
  const size_t equals = option.find('=');
  if (equals == std::string_view::npos) {
    platform::err("mkupfw: bad section option '%.*s' (KEY=VALUE expected)\n", static_cast<int>(option.size()),
                  option.data());
    return false;
  }
  const std::string_view key = option.substr(0, equals);
  const std::string_view value = option.substr(equals + 1);
  bool ok = false;
  if (key == "version") {
    ok = mkupfw::parse_version(value, &info->version);
  } else if (key == "date") {
    ok = mkupfw::parse_date(value, &info->date);
  } else if (key == "addr") {
    ok = mkupfw::parse_word(value, &info->addr);
  } else if (key == "flag") {
    ok = mkupfw::parse_word(value, &info->flag);
  } else if (key == "name") {
    info->name = value;
    ok = !value.empty();
  } else {
    platform::err("mkupfw: unknown section option '%.*s'\n", static_cast<int>(key.size()), key.data());
    return false;
  }
  if (!ok) {
    platform::err("mkupfw: bad value in '%.*s'\n", static_cast<int>(option.size()), option.data());
  }
  return ok;
}

// "ENTRY=FILE[,KEY=VALUE...]": the section and its file name. False after
// a message.
bool parse_section(std::string_view text, mkupfw::SectionLayout *section, std::string *file) {
  const size_t equals = text.find('=');
  if (equals == std::string_view::npos) {
    platform::err("mkupfw: bad section '%.*s' (ENTRY=FILE expected)\n", static_cast<int>(text.size()),
                  text.data());
    return false;
  }
  const std::string_view entry = text.substr(0, equals);
  section->index = mkupfw::entry_index(entry);
  if (section->index < 0) {
    platform::err("mkupfw: unknown entry '%.*s' (an entry name or an index 0 to 18)\n",
                  static_cast<int>(entry.size()), entry.data());
    return false;
  }
  std::string_view rest = text.substr(equals + 1);
  const size_t comma = rest.find(',');
  *file = rest.substr(0, comma);
  if (file->empty()) {
    platform::err("mkupfw: section '%.*s' names no file\n", static_cast<int>(entry.size()), entry.data());
    return false;
  }
  rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  while (!rest.empty()) {
    const size_t next = rest.find(',');
    if (!apply_option(rest.substr(0, next), &section->info)) {
      return false;
    }
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
  }
  return true;
}

int print_digest(const std::string &path) {
  InputFile file(path);
  uint64_t size = 0;
  if (!file.ok() || !file.size(&size)) {
    return 1;
  }
  const std::string text = file_digest(file, size);
  if (text.empty()) {
    return 1;
  }
  platform::out("%s\n", text.c_str());
  return 0;
}

// Checks the layout on the files' sizes, digests every file, then writes the
// header and the files' bytes.
int make_package(const std::string &output, std::vector<mkupfw::SectionLayout> &sections,
                 const std::vector<std::string> &files) {
  std::vector<std::unique_ptr<InputFile>> inputs;
  for (size_t i = 0; i < sections.size(); ++i) {
    inputs.push_back(std::make_unique<InputFile>(files[i]));
    if (!inputs[i]->ok() || !inputs[i]->size(&sections[i].size)) {
      return 1;
    }
  }
  package::PackageHeader header;
  std::string error;
  if (!mkupfw::lay_out(sections, &header, &error)) {
    platform::err("mkupfw: %s\n", error.c_str());
    return 1;
  }
  for (size_t i = 0; i < sections.size(); ++i) {
    sections[i].md5 = file_digest(*inputs[i], sections[i].size);
    if (sections[i].md5.empty()) {
      return 1;
    }
  }
  if (!mkupfw::lay_out(sections, &header, &error)) {
    platform::err("mkupfw: %s\n", error.c_str());
    return 1;
  }
  OutputFile out(output);
  if (!out.ok() || !out.write(reinterpret_cast<const char *>(header.bytes), package::header_size)) {
    return 1;
  }
  for (size_t i = 0; i < sections.size(); ++i) {
    if (!inputs[i]->each_piece(sections[i].size,
                               [&](const char *bytes, size_t n) { return out.write(bytes, n); })) {
      return 1;
    }
  }
  return out.close() ? 0 : 1;
}

int usage_error(const char *what) {
  platform::err("mkupfw: %s\n", what);
  platform::err("Try 'mkupfw --help'.\n");
  return 2;
}

int run(int argc, char **argv) {
  std::string output;
  std::vector<mkupfw::SectionLayout> sections;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      platform::out("%s", usage_text);
      return 0;
    }
    if (arg == "--digest") {
      return has_value && i + 2 == argc ? print_digest(argv[i + 1]) : usage_error("--digest takes one FILE");
    }
    if ((arg == "-o" || arg == "--output") && has_value) {
      output = argv[++i];
    } else if ((arg == "-s" || arg == "--section") && has_value) {
      mkupfw::SectionLayout section;
      std::string file;
      if (!parse_section(argv[++i], &section, &file)) {
        return 1;
      }
      sections.push_back(std::move(section));
      files.push_back(std::move(file));
    } else {
      const std::string what = "unexpected argument '" + std::string(arg) + "'";
      return usage_error(what.c_str());
    }
  }
  if (output.empty()) {
    return usage_error("no package named (-o PACKAGE)");
  }
  return make_package(output, sections, files);
}

} // namespace

int main(int argc, char **argv) {
  const int status = run(argc, argv);
  platform::os().console_flush();
  return status;
}
