// Operating-system layer: child programs. The file-command wrappers (cp, rm,
// mv, mkdir, touch, tar) and DRUK_Execute run argument vectors without a
// command interpreter through one runner.
//
// Any thread may run commands; each call spawns its own child and waits only
// for it. The child is made with posix_spawn, which shares the parent's
// memory until the exec instead of copying its page tables: the server runs
// scripts every few seconds from a large, many-threaded process, where a
// fork's copy and the page faults after it cost more than the script.
#include "platform/druk_internal.h"
#include "platform/druk_os.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <vector>

#include "syslib/boundstr/boundstr.h"

static constexpr size_t DRUK_NAME_MAX = 255;
static constexpr size_t DRUK_DIR_MAX = 4096;

// How the runner opens an output file: the device the file commands log to
// exists already; a caller's output file is created or truncated and never
// followed through a symbolic link (it may live in a shared directory).
static constexpr int OUTPUT_FLAGS_DEVICE = O_WRONLY | O_NONBLOCK | O_CLOEXEC;
static constexpr int OUTPUT_FLAGS_FILE = O_WRONLY | O_NONBLOCK | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;

// Runs argv[0] (a path) with argv and waits for it. The output file is opened
// here, in the parent, so that its failure can be logged; the child only
// redirects (a dup2 onto the same number clears close-on-exec), closes every
// inherited descriptor above 2 and executes. A program that cannot be
// executed ends as a child exiting with 127 would.
static int __zun_execv(const char *const argv[], const char *outputPath, int streams, int outputFlags) {
  if (argv == nullptr || argv[0] == nullptr) {
    return -1;
  }
  int outFd = -1;
  if (outputPath != nullptr) {
    outFd = open(outputPath, outputFlags, 0600);
    if (outFd < 0) {
      DRUK_Syslog(LOG_ERR, "open file %s failed, %d", outputPath, errno);
    }
  }
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    if (outFd >= 0) {
      (void)close(outFd);
    }
    return -1;
  }
  int rc = 0;
  if (outFd >= 0 && (streams == DRUK_OUT_STDOUT || streams == DRUK_OUT_BOTH)) {
    rc = posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  }
  if (rc == 0 && outFd >= 0 && (streams == DRUK_OUT_STDERR || streams == DRUK_OUT_BOTH)) {
    rc = posix_spawn_file_actions_adddup2(&actions, outFd, STDERR_FILENO);
  }
  if (rc == 0) {
    rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  }
  bool spawned = false;
  pid_t pid = -1;
  if (rc == 0) {
    rc = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char *const *>(argv), environ);
    // Only a child that could not be made (no memory, no process slot)
    // has no exit status; any other error is the exec's.
    spawned = rc != EAGAIN && rc != ENOMEM;
  }
  (void)posix_spawn_file_actions_destroy(&actions);
  if (outFd >= 0) {
    (void)close(outFd);
  }
  if (!spawned) {
    return -1;
  }
  g_drukChildCount.fetch_add(1);
  if (rc != 0) {
    return W_EXITCODE(127, 0);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return status;
}

// ---- DRUK_Execute ------------------------------------------------------------------

static bool argumentsAllowed(const char *const argv[]) {
  for (size_t i = 0; argv[i] != nullptr; i++) {
    if (strchr(argv[i], ';') != nullptr || strstr(argv[i], "||") != nullptr) {
      return false;
    }
  }
  return true;
}

// Finds an executable named name in DRUK_EXEC_SEARCH_PATH.
static bool findProgram(const char *name, char *found, size_t size) {
  if (name[0] == '\0') {
    return false;
  }
  const char *dir = DRUK_EXEC_SEARCH_PATH;
  while (*dir != '\0') {
    const char *end = strchr(dir, ':');
    size_t len = end != nullptr ? static_cast<size_t>(end - dir) : strlen(dir);
    struct stat st;
    if (snprintf_s(found, size, size - 1, "%.*s/%s", static_cast<int>(len), dir, name) >= 0 &&
        stat(found, &st) == 0 && S_ISREG(st.st_mode) && access(found, X_OK) == 0) {
      return true;
    }
    if (end == nullptr) {
      break;
    }
    dir = end + 1;
  }
  return false;
}

int DRUK_Execute(const char *const argv[], const char *outputPath, int streams) {
  if (argv == nullptr || argv[0] == nullptr || !argumentsAllowed(argv)) {
    return -1;
  }
  if (strchr(argv[0], '/') != nullptr) {
    return __zun_execv(argv, outputPath, streams, OUTPUT_FLAGS_FILE);
  }
  char program[DRUK_DIR_MAX + 1];
  if (!findProgram(argv[0], program, sizeof(program))) {
    DRUK_Syslog(LOG_INFO, "Program (%s) not found.\n", argv[0]);
    return -1;
  }
  std::vector<const char *> resolved;
  resolved.push_back(program);
  for (size_t i = 1; argv[i] != nullptr; i++) {
    resolved.push_back(argv[i]);
  }
  resolved.push_back(nullptr);
  return __zun_execv(resolved.data(), outputPath, streams, OUTPUT_FLAGS_FILE);
}

// ---- file-command wrappers ----------------------------------------------------------

// The last component may have at most 255 characters, the directory part at
// most 4096.
static bool DRUK_name_lenth_check(const char *path) {
  const char *slash = strrchr(path, '/');
  size_t baseLen = slash != nullptr ? strlen(slash + 1) : strlen(path);
  size_t dirLen = slash != nullptr ? static_cast<size_t>(slash - path) : 0;
  if (baseLen > DRUK_NAME_MAX || dirLen > DRUK_DIR_MAX) {
    DRUK_Syslog(LOG_INFO, "The length of file is too long. len_basename=%d, len_dirname=%d.\n",
                static_cast<int>(baseLen), static_cast<int>(dirLen));
    return false;
  }
  return true;
}

// Checks one path argument of a wrapper; what names the argument in the
// refusal line differs per wrapper.
static bool pathUsable(const char *path, const char *refusal) {
  if (path == nullptr) {
    DRUK_Syslog(LOG_INFO, "Param is null.\n");
    return false;
  }
  if (!DRUK_name_lenth_check(path)) {
    DRUK_Syslog(LOG_INFO, "%s", refusal);
    return false;
  }
  return true;
}

static constexpr const char *LENGTH_REFUSAL = "The length of file is not correct.\n";

// Every wrapper puts "--" before its operands, so that a path starting with
// "-" is never taken as an option.
int DRUK_CmdCp(const char *source, const char *destination, int flag) {
  (void)flag;
  if (!pathUsable(source, "The length of source file is not correct.\n") ||
      !pathUsable(destination, "The length of dest file is not correct.\n")) {
    return -1;
  }
  const char *argv[] = {"/bin/cp", "-af", "--", source, destination, nullptr};
  int status = __zun_execv(argv, nullptr, -1, 0);
  if (status != 0) {
    DRUK_Syslog(LOG_INFO, "Execute /bin/cp -af %s %s Fail(%d).\n", source, destination, status);
    return -1;
  }
  return 0;
}

int DRUK_CmdRm(const char *path, int flag) {
  (void)flag;
  if (!pathUsable(path, LENGTH_REFUSAL)) {
    return -1;
  }
  const char *argv[] = {"/bin/rm", "-rf", "--", path, nullptr};
  int status = __zun_execv(argv, nullptr, -1, 0);
  if (status != 0) {
    DRUK_Syslog(LOG_INFO, "Execute cmd(/bin/rm -rf %s) Fail(%d).\n", path, status);
    return -1;
  }
  return 0;
}

int DRUK_CmdMv(const char *source, const char *destination, int flag) {
  (void)flag;
  if (!pathUsable(source, "The length of source file is not correct.\n") ||
      !pathUsable(destination, "The length of dest file is not correct.\n")) {
    return -1;
  }
  const char *argv[] = {"/bin/mv", "--", source, destination, nullptr};
  int status = __zun_execv(argv, nullptr, -1, 0);
  if (status != 0) {
    DRUK_Syslog(LOG_INFO, "Execute cmd(/bin/mv %s %s) Fail(%d).\n", source, destination, status);
    return -1;
  }
  return 0;
}

int DRUK_CmdMkdir(const char *path) {
  if (!pathUsable(path, LENGTH_REFUSAL)) {
    return -1;
  }
  int dirFd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    (void)close(dirFd);
    return 0;
  }
  const char *argv[] = {"/bin/mkdir", "-p", "--", path, nullptr};
  int status = __zun_execv(argv, nullptr, -1, 0);
  if (status != 0) {
    DRUK_Syslog(LOG_INFO, "Execute cmd(/bin/mkdir -p %s) Fail(%d).\n", path, status);
    return -1;
  }
  return 0;
}

int DRUK_CmdTouch(const char *path) {
  if (!pathUsable(path, LENGTH_REFUSAL)) {
    return -1;
  }
  const char *argv[] = {"/bin/touch", "--", path, nullptr};
  int status = __zun_execv(argv, nullptr, -1, 0);
  if (status != 0) {
    DRUK_Syslog(LOG_INFO, "Execute cmd(/bin/touch %s) Fail(%d).\n", path, status);
    return -1;
  }
  return 0;
}

// extract != 0 unpacks archive into directory other; extract == 0 packs other
// into archive. The archive name is the value of -f, never an option; a name
// that starts with "-" gets "./" so that tar cannot read "-" as a standard
// stream. The tool's messages go to the kernel log.
int DRUK_CmdTar(const char *archive, const char *other, int extract) {
  if (!pathUsable(archive, LENGTH_REFUSAL) || !pathUsable(other, LENGTH_REFUSAL)) {
    return -1;
  }
  char archiveArg[DRUK_DIR_MAX + DRUK_NAME_MAX + 4];
  if (snprintf_s(archiveArg, sizeof(archiveArg), sizeof(archiveArg) - 1, "%s%s",
                 archive[0] == '-' ? "./" : "", archive) < 0) {
    return -1;
  }
  const char *option = extract != 0 ? "-xzf" : "-czf";
  const char *extractArgv[] = {"/bin/tar", option, archiveArg, "-C", other, nullptr};
  const char *createArgv[] = {"/bin/tar", option, archiveArg, "--", other, nullptr};
  int status =
      __zun_execv(extract != 0 ? extractArgv : createArgv, "/dev/kmsg", DRUK_OUT_BOTH, OUTPUT_FLAGS_DEVICE);
  if (status != 0) {
    DRUK_Syslog(LOG_INFO, "Execute cmd(/bin/tar %s %s %s %s) Fail(%d).\n", option, archive,
                extract != 0 ? "-C" : "", other, status);
    return -1;
  }
  return 0;
}

// ---- argument screening of the time-zone tools ----------------------------------------

int __zunusr_has_illegal_args(const char *text) {
  if (text == nullptr) {
    return 0;
  }
  return strpbrk(text, ";<>{}|$&~`'\"()*[]\\?!\n") != nullptr ? 1 : 0;
}

int __zunusr_has_illegal_ips(const char *ignored, const char *text) {
  (void)ignored;
  if (text == nullptr) {
    return 0;
  }
  for (const char *p = text; *p != '\0'; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '.' && c != '/' && c != ':') {
      return 1;
    }
  }
  return 0;
}
