#include "agent/internal/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "agent/internal/base/owned_fd.h"
#include "agent/internal/base/strings.h"

extern char** environ;

namespace base {

namespace {

using Fd = OwnedFd;

struct Pipe {
  Fd read;
  Fd write;
};

// The spawn settings, released on every path out.
struct SpawnSettings {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool actionsReady = false;
  bool attributesReady = false;

  SpawnSettings() = default;
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
  ~SpawnSettings() {
    if (actionsReady) posix_spawn_file_actions_destroy(&actions);
    if (attributesReady) posix_spawnattr_destroy(&attributes);
  }
};

// The two places where platforms differ: Linux creates pipes close-on-exec atomically (so a
// child spawned by another thread at the same moment never inherits them) and closes every
// other descriptor with a file action; macOS closes every descriptor not named in the file
// actions through a spawn flag, which makes the race harmless there.
#if defined(__APPLE__)
int makePipeEnds(int fds[2]) {
  if (::pipe(fds) != 0) return -1;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return 0;
}
int closeOtherDescriptors(SpawnSettings&, short& flags) {
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  return 0;
}
#else
int makePipeEnds(int fds[2]) { return ::pipe2(fds, O_CLOEXEC); }
int closeOtherDescriptors(SpawnSettings& settings, short&) {
  return posix_spawn_file_actions_addclosefrom_np(&settings.actions, STDERR_FILENO + 1);
}
#endif

// Moves a descriptor above the standard ones, so that placing the pipes on 1 and 2 in the child
// cannot overwrite one pipe with the other when this process runs without standard streams.
int aboveStandardStreams(Fd& fd) {
  if (fd.get() > STDERR_FILENO) return 0;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return errno;
  fd = Fd(moved);
  return 0;
}

Result<Pipe> makePipe() {
  int fds[2];
  if (makePipeEnds(fds) != 0) return failWrap("create pipe", Error::fromErrno(errno));
  Pipe pipe{Fd(fds[0]), Fd(fds[1])};
  if (int code = aboveStandardStreams(pipe.read); code != 0) {
    return failWrap("create pipe", Error::fromErrno(code));
  }
  if (int code = aboveStandardStreams(pipe.write); code != 0) {
    return failWrap("create pipe", Error::fromErrno(code));
  }
  return pipe;
}

// Standard input from /dev/null, output and error to the pipes (or /dev/null), nothing else
// inherited, default signal handling and an empty signal mask whatever this process uses.
int prepare(SpawnSettings& settings, const Pipe* out, const Pipe* err, short extraFlags = 0) {
  if (int code = posix_spawn_file_actions_init(&settings.actions); code != 0) return code;
  settings.actionsReady = true;
  if (int code = posix_spawnattr_init(&settings.attributes); code != 0) return code;
  settings.attributesReady = true;

  posix_spawn_file_actions_t* actions = &settings.actions;
  int code = posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (code == 0) {
    code = out != nullptr ? posix_spawn_file_actions_adddup2(actions, out->write.get(), STDOUT_FILENO)
                          : posix_spawn_file_actions_addopen(actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (code == 0) {
    code = err != nullptr ? posix_spawn_file_actions_adddup2(actions, err->write.get(), STDERR_FILENO)
                          : posix_spawn_file_actions_addopen(actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags;
  if (code == 0) code = closeOtherDescriptors(settings, flags);
  if (code != 0) return code;

  sigset_t signals;
  sigemptyset(&signals);
  if ((code = posix_spawnattr_setsigmask(&settings.attributes, &signals)) != 0) return code;
  sigfillset(&signals);
  if ((code = posix_spawnattr_setsigdefault(&settings.attributes, &signals)) != 0) return code;
  return posix_spawnattr_setflags(&settings.attributes, flags);
}

Error startError(const std::string& program, int code) {
  const bool searched = program.find('/') == std::string::npos;
  if (searched && (code == ENOENT || code == EACCES)) {
    return Error(fmt::format("exec: {}: executable file not found in $PATH", quote(program)), Error::fromErrno(ENOENT));
  }
  return wrap(fmt::format("exec: {}", quote(program)), Error::fromErrno(code));
}

// Reads both pipes as data arrives until both are closed, so that a program filling one pipe
// while this side waits on the other cannot stall.
void readBoth(Pipe& out, Pipe& err, ProcessRun& run) {
  std::array<pollfd, 2> fds{{{out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&run.out, &run.err};
  std::array<char, 64 * 1024> buffer;
  int open = 2;
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;  // the pipes are closed below; the program sees a broken pipe rather than blocking
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  out.read.reset();
  err.read.reset();
}

std::string signalName(int number) {
  switch (number) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGABRT: return "aborted";
    case SIGKILL: return "killed";
    case SIGSEGV: return "segmentation fault";
    case SIGPIPE: return "broken pipe";
    case SIGTERM: return "terminated";
    default: return fmt::format("signal {}", number);
  }
}

// The argument vector of a spawn: the program's name, the arguments, a null. Points into the strings.
std::vector<char*> argumentVector(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  return argv;
}

void waitForExit(pid_t pid, ProcessRun& run) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      run.error = wrap("wait", Error::fromErrno(errno));
      return;
    }
  }
  if (WIFEXITED(status)) {
    run.exitStatus = WEXITSTATUS(status);
    if (run.exitStatus != 0) run.error = Error(fmt::format("exit status {}", run.exitStatus));
  } else if (WIFSIGNALED(status)) {
    run.error = Error("signal: " + signalName(WTERMSIG(status)));
  } else {
    run.error = Error(fmt::format("wait status {}", status));
  }
}

}  // namespace

ProcessRun runProcess(const std::string& program, const std::vector<std::string>& arguments, ProcessOutput output) {
  ProcessRun run;
  const bool capture = output == ProcessOutput::Capture;
  Pipe out;
  Pipe err;
  if (capture) {
    for (Pipe* pipe : {&out, &err}) {
      Result<Pipe> made = makePipe();
      if (!made) {
        run.error = std::move(made.error());
        return run;
      }
      *pipe = std::move(*made);
    }
  }

  SpawnSettings settings;
  if (int code = prepare(settings, capture ? &out : nullptr, capture ? &err : nullptr); code != 0) {
    run.error = startError(program, code);
    return run;
  }

  std::vector<char*> argv = argumentVector(program, arguments);
  pid_t pid = -1;
  if (int code = ::posix_spawnp(&pid, program.c_str(), &settings.actions, &settings.attributes, argv.data(), environ);
      code != 0) {
    run.error = startError(program, code);
    return run;
  }
  run.started = true;

  if (capture) {
    // Only the child may hold the write ends, or the reads below would never see the end.
    out.write.reset();
    err.write.reset();
    readBoth(out, err, run);
  }
  waitForExit(pid, run);
  return run;
}

Result<pid_t> startProcess(const std::string& program, const std::vector<std::string>& arguments,
                           StartOptions options) {
  SpawnSettings settings;
  short flags = 0;
  if (options.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;  // with group 0, the attributes' default: the child's own id
  }
  if (int code = prepare(settings, nullptr, nullptr, flags); code != 0) return fail(startError(program, code));

  std::vector<char*> argv = argumentVector(program, arguments);
  pid_t pid = -1;
  if (int code = ::posix_spawnp(&pid, program.c_str(), &settings.actions, &settings.attributes, argv.data(), environ);
      code != 0) {
    return fail(startError(program, code));
  }
  // The program stays our child and is reaped by a thread of its own that waits for it. A double
  // fork would hand it to init instead, but then its process id would have to come back through a
  // pipe from the short-lived middle process; the waiter keeps the id the spawn gave us, and a
  // program started here is rare and ends with us or soon after, so the thread costs little.
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the program runs all the same and is reaped when this process ends.
  }
  return pid;
}

}  // namespace base
