// mkupfw: builds an upgrade package from section files, or prints the
// package digest of a file.
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console.h"
#include "platform/platform.h"
#include "tools/mkupfw/layout.h"

namespace {

constexpr const char* usage_text =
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

// The whole file, or false after a message.
bool read_file(const std::string& path, std::string* data) {
  platform::Platform& os = platform::os();
  const int fd = os.open(path.c_str(), platform::open_read);
  if (fd < 0) {
    platform::err("mkupfw: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  data->clear();
  char buffer[1 << 16];
  ssize_t got = 0;
  while ((got = os.read(fd, buffer, sizeof buffer)) > 0) {
    data->append(buffer, static_cast<size_t>(got));
  }
  const int saved = errno;
  (void)os.close(fd); // read-only
  if (got < 0) {
    platform::err("mkupfw: cannot read %s: %s\n", path.c_str(), std::strerror(saved));
    return false;
  }
  return true;
}

bool write_file(const std::string& path, const std::string& data) {
  platform::Platform& os = platform::os();
  const int fd = os.open(path.c_str(), platform::open_write | platform::open_create | platform::open_truncate, 0644);
  if (fd < 0) {
    platform::err("mkupfw: cannot create %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t put = os.write(fd, data.data() + done, data.size() - done);
    if (put <= 0) {
      platform::err("mkupfw: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
      (void)os.close(fd); // already failed
      return false;
    }
    done += static_cast<size_t>(put);
  }
  if (os.close(fd) != 0) {
    platform::err("mkupfw: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

// One "KEY=VALUE" of a section. False after a message.
bool apply_option(std::string_view option, mkupfw::SectionInfo* info) {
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

// "ENTRY=FILE[,KEY=VALUE...]": the section with its file's bytes. False
// after a message.
bool parse_section(std::string_view text, mkupfw::Section* section) {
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
  const std::string file(rest.substr(0, comma));
  if (file.empty()) {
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
  return read_file(file, &section->data);
}

int print_digest(const std::string& path) {
  std::string data;
  if (!read_file(path, &data)) {
    return 1;
  }
  platform::out("%s\n", mkupfw::digest_text(data).c_str());
  return 0;
}

int usage_error(const char* what) {
  platform::err("mkupfw: %s\n", what);
  platform::err("Try 'mkupfw --help'.\n");
  return 2;
}

int run(int argc, char** argv) {
  std::string output;
  std::vector<mkupfw::Section> sections;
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
      mkupfw::Section section;
      if (!parse_section(argv[++i], &section)) {
        return 1;
      }
      sections.push_back(std::move(section));
    } else {
      const std::string what = "unexpected argument '" + std::string(arg) + "'";
      return usage_error(what.c_str());
    }
  }
  if (output.empty()) {
    return usage_error("no package named (-o PACKAGE)");
  }
  std::string package;
  std::string error;
  if (!mkupfw::build_package(sections, &package, &error)) {
    platform::err("mkupfw: %s\n", error.c_str());
    return 1;
  }
  return write_file(output, package) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
  const int status = run(argc, argv);
  platform::os().console_flush();
  return status;
}
