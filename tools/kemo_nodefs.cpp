// kemo-nodefs: builds the root of one node sandbox with direct system calls.
//
// One thread, no locks, no state beyond one run. The launcher runs it once in
// the node's fresh mount namespace; it mounts the node's root at
// NODE_DIR/root (the layout is in tools/README.md, "The node sandbox") and
// prints the path under which the node runs its program. Every call is
// checked: the first failure is reported on standard error and ends the run.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// The paths a node owns and their directories in NODE_DIR, in mount order.
struct NodePath {
  const char *path;
  const char *dir;
};
static constexpr std::array<NodePath, 4> s_nodePaths = {{
    {"/QIR", "QIR"},
    {"/tmp", "tmp"},
    {"/etc/zun", "etc_zun"},
    {"/startup_disk", "startup_disk"},
}};
// Host devices a node's programs may open.
static constexpr std::array<const char *, 8> s_nodeDevices = {"null",    "zero", "full", "random",
                                                              "urandom", "tty",  "kmsg", "ptmx"};
// Where the node's bus directory appears: the run's shared one, or with
// --own-bus the node's own NODE_DIR/bus (bridged network: nodes share no
// directory with each other or the host; the cluster monitor is reached over
// TCP).
static constexpr const char *s_busPath = "/.kemo-bus";
static constexpr const char *s_programDir = "/.kemo-program";

static bool fail(const char *what, const std::string &path) {
  fprintf(stderr, "kemo-nodefs: %s %s: %s\n", what, path.c_str(), strerror(errno));
  return false;
}

static bool makeDir(const std::string &path) {
  return mkdir(path.c_str(), 0777) == 0 || fail("cannot create directory", path);
}

// mkdir -p for PATH below the node's root ROOT: existing directories are
// fine; nothing above ROOT is touched.
static bool makeDirs(const std::string &root, const std::string &path) {
  for (size_t slash = path.find('/', root.size() + 1);; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (mkdir(prefix.c_str(), 0777) != 0) {
      struct stat st {};
      if (errno != EEXIST || stat(prefix.c_str(), &st) != 0) {
        return fail("cannot create directory", prefix);
      }
      if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return fail("cannot create directory", prefix);
      }
    }
    if (slash == std::string::npos) {
      return true;
    }
  }
}

// An empty file to bind a host file onto (the shell's ": >PATH").
static bool makeFile(const std::string &path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return fail("cannot create file", path);
  }
  return close(fd) == 0 || fail("cannot close", path);
}

static bool makeLink(const std::string &target, const std::string &path) {
  return symlink(target.c_str(), path.c_str()) == 0 || fail("cannot create symbolic link", path);
}

static bool bindMount(const std::string &src, const std::string &dst, bool withSubmounts) {
  unsigned long flags = MS_BIND | (withSubmounts ? MS_REC : 0);
  if (mount(src.c_str(), dst.c_str(), nullptr, flags, nullptr) != 0) {
    return fail("cannot bind", src + " at " + dst);
  }
  return true;
}

static bool mountTmpfs(const std::string &dst, mode_t mode) {
  char options[32];
  snprintf(options, sizeof options, "mode=%o", static_cast<unsigned>(mode));
  return mount("kemo-node", dst.c_str(), "tmpfs", 0, options) == 0 || fail("cannot mount a tmpfs at", dst);
}

// Detaches the mount at PATH and removes its mount point.
static bool dropMount(const std::string &path) {
  if (umount2(path.c_str(), MNT_DETACH) != 0) {
    return fail("cannot unmount", path);
  }
  return rmdir(path.c_str()) == 0 || fail("cannot remove directory", path);
}

// The permission bits of host directory PATH (stat -c %a).
static bool permissions(const char *path, mode_t *mode) {
  struct stat st {};
  if (stat(path, &st) != 0) {
    return fail("cannot stat", path);
  }
  *mode = st.st_mode & 07777;
  return true;
}

// Makes DST (a path on a tmpfs of ours) look like host entry SRC:
// directories are bound with their submounts, other files bound, links copied.
static bool mirrorEntry(const std::string &src, const std::string &dst) {
  struct stat st {};
  if (lstat(src.c_str(), &st) != 0) {
    return fail("cannot stat", src);
  }
  if (S_ISLNK(st.st_mode)) {
    std::array<char, PATH_MAX> target{};
    ssize_t length = readlink(src.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<size_t>(length) == target.size()) {
      errno = length < 0 ? errno : ENAMETOOLONG;
      return fail("cannot read link", src);
    }
    return makeLink(std::string(target.data(), static_cast<size_t>(length)), dst);
  }
  if (S_ISDIR(st.st_mode)) {
    return makeDir(dst) && bindMount(src, dst, true);
  }
  return makeFile(dst) && bindMount(src, dst, false);
}

// Fills DST, a fresh tmpfs, with every entry of host directory SRC except
// the names in SKIP, in name order.
static bool mirrorDir(const std::string &src, const std::string &dst,
                      std::initializer_list<std::string_view> skip) {
  DIR *dir = opendir(src.c_str());
  if (dir == nullptr) {
    return fail("cannot read directory", src);
  }
  std::vector<std::string> names;
  errno = 0;
  while (const struct dirent *entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != ".." && std::find(skip.begin(), skip.end(), name) == skip.end()) {
      names.emplace_back(name);
    }
  }
  bool readOk = errno == 0;
  closedir(dir);
  if (!readOk) {
    return fail("cannot read directory", src);
  }
  std::sort(names.begin(), names.end());
  std::string base = src == "/" ? "" : src;
  for (const std::string &name : names) {
    if (!mirrorEntry(base + "/" + name, dst + "/" + name)) {
      return false;
    }
  }
  return true;
}

// /etc stays the host's; when the host has no /etc/zun to mount over, the
// node gets an /etc that shows the host's entries plus its own zun: an
// overlay of the host's /etc under a tmpfs that takes every change (one
// mount), or where the kernel has no overlay file system a tmpfs mirroring
// each entry of the host's /etc.
static bool makeEtc(const std::string &root) {
  std::string etc = root + "/etc";
  struct stat st {};
  if (lstat("/etc/zun", &st) == 0 && S_ISDIR(st.st_mode)) {
    return mirrorEntry("/etc", etc);
  }
  std::string upper = root + "/.kemo-etc";
  mode_t etcMode = 0;
  if (!makeDir(etc) || !makeDir(upper) || !mountTmpfs(upper, 0755) || !makeDir(upper + "/changes") ||
      !makeDir(upper + "/work") || !permissions("/etc", &etcMode)) {
    return false;
  }
  if (chmod((upper + "/changes").c_str(), etcMode) != 0) {
    return fail("cannot change the mode of", upper + "/changes");
  }
  std::string options = "lowerdir=/etc,upperdir=" + upper + "/changes,workdir=" + upper + "/work";
  if (mount("kemo-node-etc", etc.c_str(), "overlay", 0, options.c_str()) == 0) {
    // The overlay keeps its own reference to the tmpfs: its mount point goes.
    return dropMount(upper) && makeDir(etc + "/zun");
  }
  return dropMount(upper) && mountTmpfs(etc, etcMode) && mirrorDir("/etc", etc, {"zun"}) &&
         makeDir(etc + "/zun");
}

// A private /dev: the few host devices a program needs, the node's shm
// directory, and (bound later by the receiver) the node's log socket.
static bool makeDev(const std::string &dir, const std::string &root) {
  std::string dev = root + "/dev";
  if (!makeDir(dev) || !mountTmpfs(dev, 0755)) {
    return false;
  }
  for (const char *name : s_nodeDevices) {
    std::string host = std::string("/dev/") + name;
    struct stat st {};
    if (stat(host.c_str(), &st) != 0) {
      continue;
    }
    if (!makeFile(dev + "/" + name) || !bindMount(host, dev + "/" + name, false)) {
      return false;
    }
  }
  if (!makeDir(dev + "/pts") || !makeDir(dev + "/shm")) {
    return false;
  }
  struct stat st {};
  if (stat("/dev/pts", &st) == 0 && S_ISDIR(st.st_mode) && !bindMount("/dev/pts", dev + "/pts", false)) {
    return false;
  }
  return bindMount(dir + "/shm", dev + "/shm", false) && makeLink("/proc/self/fd", dev + "/fd") &&
         makeLink("/proc/self/fd/0", dev + "/stdin") && makeLink("/proc/self/fd/1", dev + "/stdout") &&
         makeLink("/proc/self/fd/2", dev + "/stderr");
}

// The node's root: a tmpfs that mirrors the host's top-level entries, with
// the node's own tree over the paths the node owns. The root is unbindable,
// so mirroring the host directory that holds it does not copy it into itself.
static bool buildRoot(const std::string &dir, const std::string &root, bool ownBus) {
  if (!mountTmpfs(root, 0755)) {
    return false;
  }
  if (mount(nullptr, root.c_str(), nullptr, MS_UNBINDABLE, nullptr) != 0) {
    return fail("cannot make unbindable", root);
  }
  // The top-level entries the node has its own of are not mirrored.
  if (!mirrorDir("/", root, {"dev", "etc", "tmp", "QIR", "startup_disk"}) || !makeEtc(root) ||
      !makeDev(dir, root)) {
    return false;
  }
  for (const NodePath &node : s_nodePaths) {
    if (!makeDirs(root, root + node.path) || !bindMount(dir + "/" + node.dir, root + node.path, false)) {
      return false;
    }
  }
  std::string run = dir.substr(0, dir.rfind('/'));
  return makeDir(root + s_busPath) && bindMount((ownBus ? dir : run) + "/bus", root + s_busPath, false);
}

// True when host path PATH lies under a path the node replaces with its own.
static bool underNodePath(std::string_view path) {
  auto under = [path](std::string_view top) {
    return path == top ||
           (path.size() > top.size() && path.substr(0, top.size()) == top && path[top.size()] == '/');
  };
  return under("/dev") || std::any_of(s_nodePaths.begin(), s_nodePaths.end(),
                                      [&under](const NodePath &node) { return under(node.path); });
}

// The path under which the node runs PROGRAM: its own path, or, for a
// program under a path the node replaces (a build in the host's /tmp), its
// file bound at /.kemo-program/NAME, so that its name stays the same.
static bool placeProgram(const std::string &root, const std::string &program, std::string *place) {
  char real[PATH_MAX];
  if (realpath(program.c_str(), real) == nullptr) {
    return fail("cannot resolve", program);
  }
  if (!underNodePath(real)) {
    *place = program;
    return true;
  }
  *place = std::string(s_programDir) + "/" + program.substr(program.rfind('/') + 1);
  return makeDirs(root, root + s_programDir) && makeFile(root + *place) &&
         bindMount(real, root + *place, false);
}

// The namespace check of the launcher's sandbox shell, one level up: the
// shell that runs this program was made by the launcher's unshare, so its
// parent stays in the namespace the launcher started in. Mounting there would
// change the host; this program runs only in a namespace other than that.
static bool inNodeNamespace() {
  std::string shellStat = "/proc/" + std::to_string(getppid()) + "/stat";
  std::ifstream in(shellStat);
  std::string line;
  if (!std::getline(in, line) || line.rfind(") ") == std::string::npos) {
    errno = EIO;
    return fail("cannot read", shellStat);
  }
  char state = 0;
  long outsidePid = 0;
  if (sscanf(line.c_str() + line.rfind(") ") + 2, "%c %ld", &state, &outsidePid) != 2 || outsidePid <= 0) {
    errno = EINVAL;
    return fail("cannot read the parent of", shellStat);
  }
  std::string outside = "/proc/" + std::to_string(outsidePid) + "/ns/mnt";
  struct stat own {};
  struct stat other {};
  if (stat("/proc/self/ns/mnt", &own) != 0) {
    return fail("cannot stat", "/proc/self/ns/mnt");
  }
  if (stat(outside.c_str(), &other) != 0) {
    return fail("cannot stat", outside);
  }
  if (own.st_dev == other.st_dev && own.st_ino == other.st_ino) {
    fprintf(stderr, "kemo-nodefs: runs only inside a node sandbox of kemo-cluster\n");
    return false;
  }
  return true;
}

int main(int argc, char **argv) {
  bool ownBus = argc > 1 && strcmp(argv[1], "--own-bus") == 0;
  if (ownBus) {
    argc--;
    argv++;
  }
  if (argc != 3 || argv[1][0] != '/' || argv[2][0] == '\0') {
    fprintf(stderr, "usage: kemo-nodefs [--own-bus] NODE_DIR PROGRAM\n");
    return 2;
  }
  if (!inNodeNamespace()) {
    return 1;
  }
  std::string dir = argv[1];
  std::string root = dir + "/root";
  std::string place;
  if (!buildRoot(dir, root, ownBus) || !placeProgram(root, argv[2], &place)) {
    return 1;
  }
  printf("%s\n", place.c_str());
  return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
}
