// Run control: the package requests in their fixed order, the outcome log and
// the exit status.
#include <cstdio>
#include <optional>
#include <string>

#include "cli/cli.h"
#include "common/result.h"
#include "package/package.h"
#include "package/package_hashes.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "ptb/ptb.h"
#include "update/outcome_log.h"
#include "update/update.h"

namespace cli {
namespace {

constexpr size_t message_size = 256;

#ifndef UPDATE_REQUIRE_SEAL
#define UPDATE_REQUIRE_SEAL 0
#endif
// Whether this build refuses unsealed packages for -u and -a (the CMake
// option UPDATE_REQUIRE_SEAL; off by default).
constexpr bool seal_required = UPDATE_REQUIRE_SEAL != 0;

// A boundary between requests: ends the process by a held signal that is
// pending, after the line that names it.
void end_if_stopped() {
  if (const int signal = update::stop_signal(); signal != 0) {
    platform::os().end_by_signal(signal);
  }
}

// Logs the code with the message (the log writer echoes it) and ends with
// the code; a failure ends by the held signal that stopped the update or is
// pending, so that the caller sees what ended it. Success ends with 0
// whatever arrived during the last store of a complete update.
[[noreturn]] void log_and_finish(int code, const char *message) {
  (void)update::write_upfw_log(code, message); // a failed log never changes the status
  if (code != common::ok) {
    if (const int signal = platform::os().pending_stop_signal(); signal != 0) {
      platform::os().end_by_signal(signal);
    }
  }
  platform::exit_process(code);
}

} // namespace

const char *update_result_text(int code) {
  switch (code) {
  case common::ok:
    return "update success!";
  case common::failed:
    return "update faild!";
  case common::update_verify_failed:
    return "verify update firmware faild!";
  case common::update_analysis_failed:
    return "analysis update firmware faild!";
  case common::update_ptb_failed:
    return "update ptb partition faild!";
  case common::update_bld_failed:
    return "update bld partition faild!";
  case common::update_hal_failed:
    return "update hal partition faild!";
  case common::update_dsp_failed:
    return "update dsp partition faild!";
  case common::update_kernel_failed:
    return "update kernel partition faild!";
  case common::update_filesys_failed:
    return "update filesys partition faild!";
  case common::update_cmdline_failed:
    return "update cmdline faild!";
  case common::kernel1_version_mismatch:
    return "kernel 1 version mismatch!";
  case common::kernel2_version_mismatch:
    return "kernel 2 version mismatch!";
  default:
    return "unknow error!";
  }
}

void run_requests(int argc, char **argv) {
  // From here on a SIGINT, SIGTERM or SIGQUIT waits for the next boundary
  // between steps, and a hang-up or a closed output ends nothing.
  platform::os().hold_stop_signals();
  (void)parse_command_line(argc, argv); // returns only when every option succeeded
  const char *path = upfw_file;
  char message[message_size] = {};
  // The hashes, header and CRC-32 of a sealed package, taken by its seal
  // pass: -a and -u work from them.
  std::optional<package::PackageHashes> sealed;

  if (analysis_requested || upfw_requested) {
    // Before anything of the package work, the outcome log's removal
    // included: a process waiting here has touched nothing.
    ptb::lock_ptb_device();
    if (const int code = package::pkg_check_seal(path, message, seal_required, &sealed); code != 0) {
      log_and_finish(code, message);
    }
    const int code = package::pkg_check_compat(path, message);
    if (code != 0) {
      log_and_finish(code, message);
    }
  }
  end_if_stopped();

  if (list_requested) {
    platform::out("List upfw %s infomation.\n", path);
    const int code = package::pkg_list(path);
    if (code != 0) {
      platform::err("List upfw %s infomation failed!\n", path);
      platform::exit_process(code);
    }
    end_if_stopped();
  }

  if (analysis_requested) {
    platform::out("Analysis image %s \n", path);
    const int code = package::pkg_extract(path, sealed ? &*sealed : nullptr);
    if (code != 0) {
      std::snprintf(message, sizeof message, "Analysis %s faild!\n", path);
      log_and_finish(code, message);
    }
    end_if_stopped();
  }

  if (!upfw_requested) {
    platform::exit_process(0);
  }

  platform::out("Begin update %s \n", path);
  if (platform::os().access(update::outcome_log_path) == 0) {
    platform::err("Has update, update again!");
    const std::string remove = std::string("rm -f ") + update::outcome_log_path;
    (void)platform::os().run_command(remove.c_str()); // the log writer truncates anyway
  }
  const int code = update::update_firmware(path, sealed ? &*sealed : nullptr);
  std::snprintf(message, sizeof message, "%s\n", update_result_text(code));
  log_and_finish(code, message);
}

} // namespace cli
