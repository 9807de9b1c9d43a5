// Runs a command and reports what it cost (used inside the real-kernel VM by
// bench/kernel.sh):
//   kt-rusage [--sample] REPORT -- COMMAND ARGS...
// REPORT gets the wall time ("seconds"), the exit status ("status"), the
// maximum resident set from wait4 ("maxrss_kib": getrusage's figure for the
// child, which is the largest of the program and of the commands it waited
// for) and, with --sample, the largest VmHWM of the program itself seen in
// /proc/PID/status every 5 ms ("vmhwm_kib"). Exits with the command's status.
//
// Linked statically and kept free of the C++ library: a child started by
// posix_spawn (vfork) carries this program's high-water mark into its own
// maximum when it executes the command, so this program must stay small.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char **environ;

namespace {

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// VmHWM of the process in KiB, or 0 when it cannot be read.
long vm_hwm(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY);
  if (fd < 0) {
    return 0;
  }
  char text[4096];
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) {
    return 0;
  }
  text[got] = '\0';
  const char *line = std::strstr(text, "VmHWM:");
  return line == nullptr ? 0 : std::atol(line + 6);
}

} // namespace

int main(int argc, char **argv) {
  int first = 1;
  const bool sample = argc > 1 && std::strcmp(argv[1], "--sample") == 0;
  if (sample) {
    ++first;
  }
  if (argc < first + 3 || std::strcmp(argv[first + 1], "--") != 0) {
    std::fprintf(stderr, "usage: kt-rusage [--sample] REPORT -- COMMAND ARGS...\n");
    return 2;
  }
  const char *report = argv[first];
  char **command = argv + first + 2;
  const double start = now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, command[0], nullptr, nullptr, command, environ) != 0) {
    std::perror(command[0]);
    return 127;
  }
  long hwm = 0;
  int status = 0;
  rusage usage{};
  for (;;) {
    const pid_t done = wait4(pid, &status, sample ? WNOHANG : 0, &usage);
    if (done == pid) {
      break;
    }
    if (done < 0) {
      std::perror("wait4");
      return 127;
    }
    const long seen = vm_hwm(pid);
    hwm = seen > hwm ? seen : hwm;
    usleep(5000);
  }
  const double seconds = now() - start;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::FILE *file = std::fopen(report, "w");
  if (file == nullptr) {
    std::perror(report);
    return 127;
  }
  std::fprintf(file, "seconds %.6f\nstatus %d\nmaxrss_kib %ld\n", seconds, code, usage.ru_maxrss);
  if (sample) {
    std::fprintf(file, "vmhwm_kib %ld\n", hwm);
  }
  std::fclose(file);
  return code;
}
