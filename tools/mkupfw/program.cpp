// mkupfw: builds an upgrade package from section files or a manifest,
// checking first what the device would refuse; verifies or lists a written
// package; prints the package digest of a file.
#include "tools/mkupfw/program.h"

#include <string>
#include <string_view>
#include <vector>

#include "package/package.h"
#include "platform/console.h"
#include "tools/mkupfw/build.h"
#include "tools/mkupfw/device.h"
#include "tools/mkupfw/files.h"
#include "tools/mkupfw/manifest.h"
#include "tools/mkupfw/rules.h"
#include "tools/mkupfw/sections.h"
#include "tools/mkupfw/verify.h"

namespace mkupfw {
namespace {

// The limits quoted here (19 sections, 15 characters, indexes 0 to 18, 2048 bytes) are plain text,
// so a change to the layout's constants has to be repeated by hand.
constexpr const char *usage_text =
    "Usage: mkupfw -o PACKAGE [RULES] --section ENTRY=FILE[,KEY=VALUE...] [--section ...]\n"
    "       mkupfw -o PACKAGE [RULES] -m MANIFEST\n"
    "       mkupfw --verify PACKAGE [RULES]\n"
    "       mkupfw --list PACKAGE\n"
    "       mkupfw --digest FILE\n"
    "       mkupfw --version | --help\n"
    "\n"
    "Builds an upgrade package: the 2048-byte header, then the sections in the\n"
    "order given, the first at byte 2048; each entry records its section's\n"
    "offset, size and package digest. At most 19 sections. Nothing is written\n"
    "when the device would refuse the package; warnings do not stop it.\n"
    "The header's reserved bytes carry a seal: a SHA-256 over the whole file.\n"
    "\n"
    "ENTRY is an entry name (bld ker fs_cv bst tool cmd ai) or an index 0 to 18.\n"
    "KEY=VALUE pairs of a section:\n"
    "  version=A.B.C.D  version word, each part 0 to 255 (default 0.0.0.0)\n"
    "  date=Y/M/D       date word, a real date or 0/0/0 (the default)\n"
    "  addr=N           load address, decimal or 0x hexadecimal (default 0)\n"
    "  flag=N           flag word, decimal or 0x hexadecimal (default 0)\n"
    "  name=TEXT        entry name, at most 15 characters (default: the name of\n"
    "                   the entry index; required for indexes 7 to 18)\n"
    "\n"
    "-m MANIFEST: one line per section, ENTRY FILE [KEY=VALUE...], files\n"
    "relative to the manifest, \"#\" starts a comment.\n"
    "\n"
    "--no-seal: no seal, the reserved bytes stay zero.\n"
    "\n"
    "RULES:\n"
    "  --unpack-only      a package for update -a alone: no kernel needed\n"
    "  --variant V        the hardware variant, poe or wireless\n"
    "  --device FILE      what the device told: the output of update -v, a copy\n"
    "                     of /proc/mtd and of /proc/cmdline, and a line\n"
    "                     variant=poe or variant=wireless\n"
    "  --unchecked        test packages the device is meant to refuse: its\n"
    "                     refusals become warnings\n"
    "\n"
    "--verify checks the seal, the digests and the rules that the device applies\n"
    "to the package for its use (-u, or -a with --unpack-only); status 0\n"
    "only when the package is sound. --list prints the header as update -l does.\n"
    "--digest FILE prints the package digest of the file: 32 hexadecimal digits.\n";

// The release version of the project, set by the build.
constexpr const char *release_version = UPDATE_RELEASE_VERSION;

// Gives back the usage status so that a caller can print and end in one return statement.
int usage_error(const std::string &what) {
  platform::err("mkupfw: %s\n", what.c_str());
  platform::err("Try 'mkupfw --help'.\n");
  return 2;
}

// "ENTRY=FILE[,KEY=VALUE...]" into the input; "" when done, else the reason.
std::string add_section(std::string_view text, PackageInput *input) {
  const size_t equals = text.find('=');
  if (equals == std::string_view::npos) {
    return "bad section '" + std::string(text) + "' (ENTRY=FILE expected)";
  }
  const std::string_view entry = text.substr(0, equals);
  SectionLayout section;
  std::string reason = take_entry(entry, &section);
  std::string_view rest = text.substr(equals + 1);
  const size_t comma = rest.find(',');
  // The file name ends at the first comma, so a name that contains one cannot be given this way; a
  // manifest line can carry it.
  const std::string file(rest.substr(0, comma));
  if (reason.empty() && file.empty()) {
    reason = "section '" + std::string(entry) + "' names no file";
  }
  rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  // Stops at the first refused option. A single trailing comma leaves rest empty and is accepted.
  while (reason.empty() && !rest.empty()) {
    const size_t next = rest.find(',');
    reason = apply_option(rest.substr(0, next), &section.info);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
  }
  // Section and file are added together or not at all, which keeps the two lists in step.
  if (reason.empty()) {
    input->sections.push_back(std::move(section));
    input->files.push_back(file);
  }
  return reason;
}

// The device file into the facts; false after a message.
bool read_device(const std::string &path, DeviceFacts *facts) {
  std::string text;
  if (!read_whole_file(path, &text)) {
    return false;
  }
  std::string error;
  if (!parse_device(text, facts, &error)) {
    platform::err("mkupfw: %s:%s\n", path.c_str(), error.c_str());
    return false;
  }
  return true;
}

// Lists the package's header as update -l does, once mkupfw has opened it
// and found a whole header; 0, or 1 after a message.
int list_package(const std::string &path) {
  InputFile file(path);
  if (!file.open()) {
    return 1;
  }
  // Tested before the listing so that a short file gets a message with its actual size.
  if (file.size() < package::header_size) {
    platform::err("mkupfw: %s: %llu bytes, shorter than the 2048-byte header\n", path.c_str(),
                  static_cast<unsigned long long>(file.size()));
    return 1;
  }
  // pkg_list is given the path, not the file opened above; a nonzero result of any value becomes
  // status 1.
  return package::pkg_list(path.c_str()) == 0 ? 0 : 1;
}

int print_digest(const std::string &path) {
  InputFile file(path);
  if (!file.open()) {
    return 1;
  }
  const std::string text = file_digest(file, file.size());
  // Empty text is file_digest's sign of failure, and its message is already out.
  if (text.empty()) {
    return 1;
  }
  platform::out("%s\n", text.c_str());
  return 0;
}

// The command line, read.
struct Command {
  // An empty string stands for an option that was not given, so -o "" counts as no output.
  std::string output, manifest, verify, device;
  // Kept as text until take_rules, which reads it once the whole command line is known.
  std::string variant; // as given
  PackageInput input;
  Rules rules;
  // take_rules points rules.device at this member, so the Command must stay in place and alive
  // while the rules are in use; a copy's rules would still point into the original.
  DeviceFacts facts;
  bool seal = true;
};

// Reads one option at argv[*i] (advancing past its value); 0 to go on, or
// the status to end with.
int read_option(int argc, char **argv, int *i, Command *command) {
  const std::string_view arg = argv[*i];
  // An option that needs a value but stands last matches none of the branches with has_value and
  // ends as an unexpected argument.
  const bool has_value = *i + 1 < argc;
  // Each call moves *i forward, so a branch must call it exactly once; run's loop then steps past
  // the value.
  const auto value = [&]() { return std::string(argv[++*i]); };
  if ((arg == "-o" || arg == "--output") && has_value) {
    // A repeated option of this kind replaces the earlier value, whereas each --section adds to
    // the input.
    command->output = value();
  } else if ((arg == "-s" || arg == "--section") && has_value) {
    const std::string reason = add_section(argv[++*i], &command->input);
    return reason.empty() ? 0 : usage_error(reason);
  } else if ((arg == "-m" || arg == "--manifest") && has_value) {
    command->manifest = value();
  } else if (arg == "--verify" && has_value) {
    command->verify = value();
  } else if (arg == "--device" && has_value) {
    command->device = value();
  } else if (arg == "--variant" && has_value) {
    command->variant = value();
  } else if (arg == "--unpack-only") {
    command->rules.unpack_only = true;
  } else if (arg == "--no-seal") {
    command->seal = false;
  } else if (arg == "--unchecked") {
    command->rules.unchecked = true;
  } else {
    return usage_error("unexpected argument '" + std::string(arg) + "'");
  }
  return 0;
}

// The variant and the device file into the rules; 0 or the status.
int take_rules(Command *command) {
  // With no --variant the rules keep their variant unset, and a device file may still supply it
  // below.
  if (command->variant == "poe") {
    command->rules.variant = package::HardwareVariant::poe;
  } else if (command->variant == "wireless") {
    command->rules.variant = package::HardwareVariant::wireless;
  } else if (!command->variant.empty()) {
    return usage_error("--variant is poe or wireless");
  }
  if (command->device.empty()) {
    return 0;
  }
  if (!read_device(command->device, &command->facts)) {
    return 1;
  }
  // Set only after the file has been read and parsed, so the rules never refer to half-read facts.
  command->rules.device = &command->facts;
  if (const auto told = command->facts.variant) {
    // Equal answers from both sources pass; "poe" on the command line against "wireless" in the
    // device file is a usage error, status 2.
    if (command->rules.variant && command->rules.variant != told) {
      return usage_error("--variant " + command->variant + " contradicts the device file");
    }
    // Fills in the variant when the device file alone names it.
    command->rules.variant = told;
  }
  return 0;
}

int run_command(Command &command) {
  // Comes first because verifying and building both take the finished rules.
  if (const int status = take_rules(&command); status != 0) {
    return status;
  }
  // Verification returns before the output, section and manifest options are looked at.
  if (!command.verify.empty()) {
    return verify_package(command.verify, command.rules);
  }
  if (command.output.empty()) {
    return usage_error("no package named (-o PACKAGE)");
  }
  if (!command.manifest.empty()) {
    // Has to precede read_manifest, which adds to the same section list and would hide where the
    // sections came from.
    if (!command.input.sections.empty()) {
      return usage_error("-m and --section do not go together");
    }
    if (!read_manifest(command.manifest, &command.input)) {
      return 1;
    }
  }
  // The input is moved out, so command.input must not be used after this call.
  return make_package(command.output, std::move(command.input), command.rules, command.seal);
}

} // namespace

int run(int argc, char **argv) {
  Command command;
  // These four options act as soon as they are met, while the others are collected by read_option
  // and carried out after the loop. An option's value is skipped by read_option, so in "-o --help"
  // the second word is a file name.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      platform::out("%s", usage_text);
      return 0;
    }
    if (arg == "--version") {
      platform::out("mkupfw %s\n", release_version);
      return 0;
    }
    if (arg == "--digest") {
      // The FILE must be the last argument: for "mkupfw --digest f" argc is 3 and i is 1, so i + 2
      // equals argc, and argv[i + 1] exists. Options read earlier on the line do not disturb this.
      return i + 2 == argc ? print_digest(argv[i + 1]) : usage_error("--digest takes one FILE");
    }
    if (arg == "--list") {
      return i + 2 == argc ? list_package(argv[i + 1]) : usage_error("--list takes one PACKAGE");
    }
    // Passing i by address lets read_option consume a value. The first nonzero status ends the run
    // before any package work starts.
    if (const int status = read_option(argc, argv, &i, &command); status != 0) {
      return status;
    }
  }
  // Reached only with the whole command line read, so the order of rules, sections and output does
  // not matter, apart from the order of the sections among themselves.
  return run_command(command);
}

} // namespace mkupfw
