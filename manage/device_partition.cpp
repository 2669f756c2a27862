// Storage device partitions: readiness, healthy list, grow, assembly, mount
// and unmount of the RAID partition, mount of the NVRAM partition, and the
// conversion and update scripts. The start rows run on the flow's thread,
// the update scripts on the RAID thread (disk_event.cpp); the only state is
// the isUpdateRaid flag and the readiness-check count, both atomics.
#include "manage/device_partition.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "manage/disk_event.h"
#include "platform/dbg_log.h"
#include "platform/druk_os.h"
#include "state/cls_info.h"
#include "state/dirty_flag.h"
#include "state/start_feature.h"
#include "state/start_print.h"
#include "syslib/cluster/cluster_info.h"
#include "syslib/cluster/event_proxy.h"
#include "transaction/paxos_module.h"

// Slots through which other modules supply calls this code needs. They are read at the moment of
// use, and an empty slot has a defined result: addConfResult returns 0, checkLocalNvramValid
// returns -1.
DevHandOffs g_devHandOffs;

namespace {

constexpr uint32_t kScriptPathSize = 128;
constexpr uint32_t kCmdTextSize = 512;
constexpr uint32_t kErrorEventNotReady = 1;
constexpr uint32_t kErrorEventAssembly = 0;
constexpr uint32_t kErrorEventTextSize = 10;
constexpr uint32_t kNotReadyInfoEvery = 5;
constexpr uint32_t kGrowRaidFlagBits = 32;  // width of the RAID flag map

// Once set it stays 1 for the life of the process, apart from the test reset; updateSoftRaid then
// picks the script without the "_share" name.
std::atomic<uint8_t> s_isUpdateRaid{0};
std::atomic<uint32_t> s_checkCount{0};
// When set, runKemoScript calls this function instead of starting a process.
std::atomic<int32_t (*)(const char *const argv[])> s_runner{nullptr};
std::atomic<const char *> s_devicesList{nullptr};
std::atomic<const char *> s_healthyList{nullptr};
std::atomic<const char *> s_nvramDir{nullptr};

// A null seam means the built-in path. The returned pointer is not a copy, so a path stored in a
// seam must outlive its use.
const char *pathOr(const std::atomic<const char *> &seam, const char *builtIn) {
  const char *path = seam.load(std::memory_order_acquire);
  return path != nullptr ? path : builtIn;
}

// The argument vector as one line, for the logs.
void cmdText(const char *const argv[], char *text, size_t size) {
  // Once the text is cut, used reaches or passes size, because snprintf returns the length it
  // wanted to write, and the loop ends. The result stays terminated; size must be at least 1.
  size_t used = 0;
  text[0] = '\0';
  for (size_t i = 0; argv[i] != nullptr && used + 1 < size; i++) {
    int n = snprintf(text + used, size - used, i == 0 ? "%s" : " %s", argv[i]);
    if (n < 0) {
      break;
    }
    used += static_cast<size_t>(n);
  }
}

// The plain script with separate deployment, else its "_share" twin.
const char *pickScript(const char *plain, const char *share) {
  return isStartFeatureIncludeSepDeploy() ? plain : share;
}

// Without a registered function the result counts as recorded, so a missing recorder does not stop
// a start.
int32_t addConfResult(uint64_t bit) {
  auto fn = g_devHandOffs.addConfOperSuccResult.load(std::memory_order_acquire);
  return fn != nullptr ? fn(bit) : 0;
}

// Without a registered function the check fails, which makes startKemoNvramPartition fail rather
// than clear or accept content whose state is unknown.
int32_t checkLocalNvramValid(uint8_t *valid) {
  auto fn = g_devHandOffs.checkLocalNvramValid.load(std::memory_order_acquire);
  return fn != nullptr ? fn(valid) : -1;
}

// ---- RAID start steps -----------------------------------------------------------

int32_t checkPartitionReady(const char *devicesList) {
  // The argument vector points into c and path, so both must live until the script has ended.
  KemoClsNumbers c{};
  char path[kScriptPathSize];
  if (getKemoClsNumbers(&c) != 0 ||
      !kemoScriptPath(pickScript("kemo_check_device.sh", "kemo_check_device_share.sh"), path, sizeof(path))) {
    return -1;
  }
  const char *const argv[] = {path,        c.model,  c.equipment, c.engine,
                              c.linkedNum, c.nodeId, devicesList, nullptr};
  return executeKemoCmd(argv);
}

// Runs the readiness script once per call and leaves retrying to the caller. The count covers all
// calls since the process started, so the info line appears on failures at checks 5, 10, 15 and so
// on.
int32_t checkRaidPartition(const char *devicesList) {
  uint32_t count = s_checkCount.fetch_add(1) + 1;
  int32_t ret = checkPartitionReady(devicesList);
  if (ret == 0) {
    return 0;
  }
  if (count % kNotReadyInfoEvery == 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "KEMO Check device partition not ready.");
  }
  KEMO_LOG(LOG_LEVEL_ERR, "device is not ready now.");
  // The event carries the engine location and ";" in exactly 10 bytes.
  char location[CLUSTER_LOCATION_STR_SIZE] = "";
  (void)getEngineLocationInfo(location, sizeof(location));
  char text[kErrorEventTextSize + 1] = {};
  // A location of 4 characters gives those 4, a ';' and 5 zero bytes. One of 10 or more is cut to
  // 10 and fills the field, leaving no place for the ';'.
  size_t used = std::min(strnlen(location, sizeof(location)), static_cast<size_t>(kErrorEventTextSize));
  memcpy(text, location, used);
  if (used < kErrorEventTextSize) text[used] = ';';
  (void)sendKemoErrorCodeEvent(kErrorEventNotReady, text, kErrorEventTextSize);
  return ret;
}

// Does its work only during an upgrade, without separate deployment and with a nonzero RAID flag
// map. In other cases, including a failed read of the status or the map, it returns 0 and the
// start goes on.
int32_t growRaidPartition(void) {
  uint32_t upgrade = 0;
  if (getUpgradeStatus(&upgrade) != 0 || upgrade == 0 || isStartFeatureIncludeSepDeploy()) {
    return 0;
  }
  uint32_t map = 0;
  if (getRaidFlag(&map) != 0 || map == 0) {
    return 0;
  }
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO_UPGRADE: KEMO receive raidflagMap %u.", map);
  KemoClsNumbers c{};
  char path[kScriptPathSize];
  if (getKemoClsNumbers(&c) != 0 ||
      !kemoScriptPath("kemo_mdadm_separation_to_share.sh", path, sizeof(path))) {
    return -1;
  }
  uint16_t node = choiseNodeIdGrowRaid(c.engineId, c.linked, map, c.localNode);
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO_UPGRADE: KEMO grow raid nodeId %u.", static_cast<unsigned>(node));
  // A 16-bit id has at most 5 digits, so 8 bytes hold it with its terminator.
  char chosen[8];
  (void)snprintf(chosen, sizeof(chosen), "%u", static_cast<unsigned>(node));
  const char *const argv[] = {path, KEMO_RAID_DEV, c.model, c.engine, c.linkedNum, chosen, "1", nullptr};
  int32_t ret = executeKemoCmd(argv);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_UPGRADE: KEMO grow raid failed %d.", ret);
    return -1;
  }
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO_UPGRADE: KEMO grow raid success.");
  return 0;
}

int32_t initRaidPartition(const char *device, bool force) {
  KemoClsNumbers c{};
  char path[kScriptPathSize];
  if (getKemoClsNumbers(&c) != 0 ||
      !kemoScriptPath(pickScript("kemo_mdadm_admin.sh", "kemo_mdadm_admin_share.sh"), path, sizeof(path))) {
    return -1;
  }
  // Three fields joined by colons: printing allowed, a constant 1, and force. A forced start that
  // may not print gives "0:1:1".
  char flags[16];
  (void)snprintf(flags, sizeof(flags), "%d:%d:%d", isKemoStartWorkCanPrint() ? 1 : 0, 1, force ? 1 : 0);
  const char *const argv[] = {path,        device,   KEMO_RAID_MOUNT_DIR, c.model,
                              c.equipment, c.engine, c.linkedNum,         c.nodeId,
                              flags,       nullptr};
  return executeKemoCmd(argv);
}

// Passes the same force choice as the assembly step, as the word FORCE or SAFE; the failure is
// logged here and returned to the start row.
int32_t mountRaidPartition(bool force) {
  char path[kScriptPathSize];
  if (!kemoScriptPath("kemo_mdadm_mount.sh", path, sizeof(path))) {
    return -1;
  }
  const char *const argv[] = {
      path, KEMO_RAID_DEV, KEMO_RAID_MOUNT_DIR, "MOUNT", "NODELAY", force ? "FORCE" : "SAFE", nullptr};
  int32_t ret = executeKemoCmd(argv);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO mount brisel partition device failed, ret:%d.", ret);
  }
  return ret;
}

// ---- healthy list ------------------------------------------------------------------

// Appends "/dev/NAME " when it fits whole within the list's limit.
void appendHealthy(char *list, size_t *used, const char *name) {
  // Counts the prefix, the name and the trailing space, so "sdb" needs 5 + 3 + 1 = 9 bytes. The
  // terminator is not counted, which is why the buffer must hold KEMO_HEALTHY_LIST_MAX + 1 bytes.
  // After a name is left out, a shorter one may still fit.
  size_t need = strlen("/dev/") + strlen(name) + 1;
  if (*used + need > KEMO_HEALTHY_LIST_MAX) {
    KEMO_LOG(LOG_LEVEL_WARN, "md200 device list is full, device(/dev/%s) left out.", name);
    return;
  }
  (void)snprintf(list + *used, KEMO_HEALTHY_LIST_MAX + 1 - *used, "/dev/%s ", name);
  *used += need;
}

// Turns one line holding a decimal logical id into a device name and appends it if the device
// counts as healthy. A bad line or an unknown id is logged and skipped, so the remaining lines are
// still read.
void addDeviceLine(char *line, char *list, size_t *used) {
  size_t len = strlen(line);
  if (len > 0 && line[len - 1] == '\n') {
    line[len - 1] = '\0';  // only the line feed goes
  }
  char *end = nullptr;
  // strtoul sets errno on overflow but does not clear it on success, so an old value would make a
  // good id look bad.
  errno = 0;
  unsigned long value = strtoul(line, &end, 10);
  uint32_t id = static_cast<uint32_t>(value);
  KEMO_LOG(LOG_LEVEL_DBG, "md200 device(name:/dev/ld%s id:%u)", line, id);
  char name[CLUSTER_DEVICE_NAME_SIZE] = "";
  int ret = -1;
  // Refuses a line with no digits, text after the number, overflow, and values beyond 32 bits.
  // Thus "12" is looked up as 12, while "12x" and an empty line keep ret at -1 and are skipped.
  if (end != line && *end == '\0' && errno == 0 && value <= UINT32_MAX) {
    ret = getBDMDeviceNameByLogicId(id, name, sizeof(name));
  }
  if (ret != 0 || name[0] == '\0') {
    KEMO_LOG(LOG_LEVEL_WARN, "md200 get device name fail(/dev/ld%s id:%u), ret=%d", line, id, ret);
    return;
  }
  uint32_t healthy = 0;
  ret = getLdDeviceHealthyInfo(id, &healthy);
  // A device whose health cannot be read is kept in the list like a healthy one; it is left out
  // only when the query succeeds with a value other than 1.
  if (ret != 0 || healthy == 1) {
    KEMO_LOG(LOG_LEVEL_DBG, "md200 device(name:/dev/%s id:%u) is healthy, ret=%d", name, id, ret);
    appendHealthy(list, used, name);
  } else {
    KEMO_LOG(LOG_LEVEL_INFO, "md200 device(name:/dev/%s id:%u) is not healthy.", name, id);
  }
}

// Written to a temporary name and renamed, so a reader never sees half a list.
bool writeHealthyList(const char *path, const char *list) {
  char temp[kScriptPathSize];
  int n = snprintf(temp, sizeof(temp), "%s.new", path);
  // A cut name would point at some other file, so it is refused. With 128 bytes and the 4 of
  // ".new", path may have up to 123 characters.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(temp)) {
    return false;
  }
  // O_TRUNC discards what an interrupted earlier run left, and O_NOFOLLOW makes the open fail if
  // the temporary name is a symbolic link.
  int fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0660);
  if (fd < 0) {
    return false;
  }
  size_t len = strlen(list);
  bool ok = write(fd, list, len) == static_cast<ssize_t>(len) && write(fd, "\n", 1) == 1;
  // close stands first so that it runs even after a failed write, and its own error also keeps the
  // new file from replacing the old list.
  ok = (close(fd) == 0) && ok;
  if (!ok || rename(temp, path) != 0) {
    (void)unlink(temp);
    return false;
  }
  return true;
}

// ---- NVRAM content -------------------------------------------------------------

// Removes every entry of dir (not dir itself), without a shell or a pattern.
int32_t clearDirContent(const char *dir) {
  DIR *d = opendir(dir);
  if (d == nullptr) {
    return -1;
  }
  int32_t ret = 0;
  while (struct dirent *e = readdir(d)) {
    // These two entries name the directory itself and its parent; removing them would reach beyond
    // its content.
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) {
      continue;
    }
    char path[kScriptPathSize * 2];
    int n = snprintf(path, sizeof(path), "%s/%s", dir, e->d_name);
    // An entry whose path does not fit is counted as failed, because a cut path could name
    // something else. The loop goes on after a failure, so as much as possible is removed and the
    // result is still -1.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(path) || DRUK_CmdRm(path, 1) != 0) {
      ret = -1;
    }
  }
  (void)closedir(d);
  return ret;
}

}  // namespace

// ---- scripts -------------------------------------------------------------------------

bool kemoScriptPath(const char *name, char *path, uint32_t size) {
  // snprintf returns the full length it needed, so a value of size or more means the path was cut
  // and must not be run.
  int n = snprintf(path, size, "%s/%s", KEMO_SCRIPT_DIR, name);
  return n > 0 && static_cast<uint32_t>(n) < size;
}

// Turns the wait status into one number: exit code 3 gives 3, death by signal 9 gives 128 + 9 =
// 137, and a failure to run gives -1. Zero therefore means that the script itself exited with 0.
int32_t runKemoScript(const char *const argv[]) {
  auto runner = s_runner.load(std::memory_order_acquire);
  if (runner != nullptr) {
    return runner(argv);
  }
  int status = DRUK_Execute(argv, nullptr, DRUK_OUT_BOTH);
  if (status < 0) {
    return -1;
  }
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// Reduces every failure to -1 and writes the real code with the command line to the log; a caller
// that needs the code itself must use runKemoScript. The logged command is cut at 511 characters.
int32_t executeKemoCmd(const char *const argv[]) {
  int32_t ret = runKemoScript(argv);
  if (ret == 0) {
    return 0;
  }
  char cmd[kCmdTextSize];
  cmdText(argv, cmd, sizeof(cmd));
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO execute cmd not return OK errno(%d).", errno);
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO execute cmd not return OK.ret(%d), cmd(%s)", ret, cmd);
  return -1;
}

// Gathers the cluster numbers both as values and as decimal text, ready to be script arguments. On
// failure the structure may be partly filled, so callers must not use it.
int32_t getKemoClsNumbers(KemoClsNumbers *c) {
  uint32_t model = 0;
  uint16_t equipment = 0;
  c->localNode = getLocalNodeId();
  if (getClusterProductModel(&model) != 0 || getClusterEquipmentModel(&equipment) != 0 ||
      getClusterEngineId(&c->engineId) != 0 || getClusterLinkedNum(&c->linked) != 0 ||
      c->localNode == CLUSTER_INVALID_ID) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO get cluster info for partition script failed.");
    return -1;
  }
  (void)snprintf(c->model, sizeof(c->model), "%u", model);
  (void)snprintf(c->equipment, sizeof(c->equipment), "%u", static_cast<unsigned>(equipment));
  (void)snprintf(c->engine, sizeof(c->engine), "%u", static_cast<unsigned>(c->engineId));
  (void)snprintf(c->linkedNum, sizeof(c->linkedNum), "%u", static_cast<unsigned>(c->linked));
  (void)snprintf(c->nodeId, sizeof(c->nodeId), "%u", static_cast<unsigned>(c->localNode));
  return 0;
}

// Walks the node ids of one engine and takes the lowest whose bit is set. Engine 1 with 4 linked
// nodes covers ids 4 to 7, so map 0x60 gives 5. Map 0x0F has no bit in that range and gives
// localNode, as does a linkedNum of 0.
uint16_t choiseNodeIdGrowRaid(uint16_t engineId, uint16_t linkedNum, uint32_t raidFlagMap,
                              uint16_t localNode) {
  uint32_t first = static_cast<uint32_t>(engineId) * linkedNum;
  for (uint32_t node = first; node < first + linkedNum; node++) {
    // Ids past the map's width have no bit.
    if (node < kGrowRaidFlagBits && (raidFlagMap & (1U << node)) != 0) {
      return static_cast<uint16_t>(node);
    }
  }
  KEMO_LOG(LOG_LEVEL_WARN, "KEMO_UPGRADE: KEMO grow raid there is no valid node.");
  return localNode;
}

// Reports nothing to its caller: a failure here is logged and the start goes on. If no device
// qualifies, the function returns before writing, so an earlier healthy list stays in place.
void exportHealthyDevicesList(void) {
  const char *devices = pathOr(s_devicesList, KEMO_DEVICES_LIST);
  // The "e" in the mode closes the descriptor on exec, so a program started meanwhile does not
  // inherit it.
  FILE *file = fopen(devices, "re");
  if (file == nullptr) {
    KEMO_LOG(LOG_LEVEL_INFO, "Fail to open devices list file (%s).", devices);
    return;
  }
  if (fseek(file, 0, SEEK_SET) != 0) {
    KEMO_LOG(LOG_LEVEL_INFO, "Fail to seek file(%d) position.", fileno(file));
    (void)fclose(file);
    return;
  }
  char list[KEMO_HEALTHY_LIST_MAX + 1] = "";
  size_t used = 0;
  char line[KEMO_DEVICE_LINE_MAX];
  while (fgets(line, sizeof(line), file) != nullptr) {
    addDeviceLine(line, list, &used);
  }
  (void)fclose(file);
  KEMO_LOG(LOG_LEVEL_WARN, "md200 device list is (%s)", list);
  if (used == 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO devicesNameList is NULL.");
    return;
  }
  const char *healthy = pathOr(s_healthyList, KEMO_HEALTHY_DEVICES_LIST);
  if (!writeHealthyList(healthy, list)) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO export devices list of no_healthy to disk failed.");
    return;
  }
  // The mode given to open is reduced by the process umask; chmod sets the full 0660 on the
  // renamed file.
  int ret = chmod(healthy, 0660);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO chmod devices list failed(ret=%d),cmd(%s).", ret, healthy);
  }
}

// ---- rows ----------------------------------------------------------------------------

int32_t initKemoDevicePartition(void) { return initDiskEventModules(); }

int32_t desotryKemoDevicePartition(void) { return exitDiskEventModules(); }

// Runs check, export, grow, assembly and mount in that order and stops at the first failure,
// except for the export. The force feature is read once, so assembly and mount act on the same
// choice. The listeners start and the RAID result is recorded only after a successful mount.
int32_t startKemoDevicePartition(void) {
  bool force = checkStartWorkFeature(KEMO_FEATURE_FORCE_RAID_ASSEMBLY);
  int32_t ret = checkRaidPartition(pathOr(s_devicesList, KEMO_DEVICES_LIST));
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "check raid partition failed.ret:%d", ret);
    return -1;
  }
  exportHealthyDevicesList();
  ret = growRaidPartition();
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "grow raid partition failed.ret:%d", ret);
    return -1;
  }
  ret = initRaidPartition(KEMO_RAID_DEV, force);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO init brisel partition failed.");
    // The dirty node mark is invalidated only when a forced assembly failed; an ordinary failure
    // leaves it as it was.
    if (force) {
      setDirtyNodeInvalid();
    }
    KEMO_LOG(LOG_LEVEL_ERR, "init raid partition failed.ret:%d", ret);
    (void)sendKemoErrorCodeEvent(kErrorEventAssembly, nullptr, 0);
    return -1;
  }
  ret = mountRaidPartition(force);
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_ERR, "mount raid partition failed.ret:%d", ret);
    return ret;
  }
  (void)startListenFsFaultEvent();
  (void)startHandleRaidFault();
  (void)addConfResult(KEMO_CONF_RESULT_RAID);
  return 0;
}

// Uses the same script as the mount, with UMOUNT and without the delay and force words.
int32_t stopKemoDevicePartition(void) {
  char path[kScriptPathSize];
  if (!kemoScriptPath("kemo_mdadm_mount.sh", path, sizeof(path))) {
    return -1;
  }
  const char *const argv[] = {path, KEMO_RAID_DEV, KEMO_RAID_MOUNT_DIR, "UMOUNT", nullptr};
  if (executeKemoCmd(argv) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO umount brisel partition device failed.");
    return -1;
  }
  return 0;
}

// Mounts first, then asks whether the local content is valid, and empties the directory when it is
// not. Clearing before the mount would hit the bare directory under the mount point. The NVRAM
// result is recorded once the content is valid or has been cleared.
int32_t startKemoNvramPartition(void) {
  int32_t ret = mountKemoNvram(checkStartWorkFeature(KEMO_FEATURE_FORCE_NVRAM_MOUNT));
  if (ret != 0) {
    return ret;
  }
  uint8_t valid = 0;
  if (checkLocalNvramValid(&valid) != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_START_STOP: check nvram valid failed.");
    return -1;
  }
  if (valid == 0) {
    const char *dir = pathOr(s_nvramDir, KEMO_NVRAM_MOUNT_DIR);
    ret = clearDirContent(dir);
    if (ret != 0) {
      KEMO_LOG(LOG_LEVEL_WARN, "clear nvram kemo file return fail, ret = %d.", ret);
      return -1;
    }
    KEMO_LOG(LOG_LEVEL_WARN, "clear nvram kemo file(%s) successully.", "/QIR/kemo/nvram/*");
  }
  (void)addConfResult(KEMO_CONF_RESULT_NVRAM);
  return 0;
}

int32_t stopKemoNvramPartition(void) { return unmountKemoNvram() == 0 ? 0 : -1; }

// Calls runKemoScript directly instead of executeKemoCmd, so the script's real code reaches this
// function's own upgrade log lines before it is reduced to -1.
int32_t clearRaidSuperblock(void) {
  KemoClsNumbers c{};
  char path[kScriptPathSize];
  if (getKemoClsNumbers(&c) != 0 || !kemoScriptPath("kemo_mdadm_clear_raid.sh", path, sizeof(path))) {
    return -1;
  }
  const char *const argv[] = {path, c.model, c.engine, c.linkedNum, c.nodeId, nullptr};
  int32_t ret = runKemoScript(argv);
  if (ret != 0) {
    char cmd[kCmdTextSize];
    cmdText(argv, cmd, sizeof(cmd));
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_UPGRADE: KEMO clear soft raid device failed, errno(%d).", errno);
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_UPGRADE: KEMO clear soft raid device failed, ret(%d), cmd(%s).", ret, cmd);
    return -1;
  }
  return 0;
}

int32_t procKemoUpdateRaid(void) {
  KemoClsNumbers c{};
  char path[kScriptPathSize];
  // Starts as a failure, so missing cluster numbers or an overlong path end in the same log line
  // and -1 as a failing script.
  int32_t ret = -1;
  if (getKemoClsNumbers(&c) == 0 && kemoScriptPath("kemo_mdadm_share_to_separation.sh", path, sizeof(path))) {
    const char *const argv[] = {path, KEMO_RAID_DEV, c.model, c.engine, c.linkedNum, c.nodeId, nullptr};
    ret = executeKemoCmd(argv);
  }
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO_UPGRADE:KEMO update soft raid failed.");
    return -1;
  }
  return 0;
}

// Tells the update script that one disk left or joined, passing its logical id and name.
// deviceName must not be null, as a null entry would end the argument list before the node id and
// the recovery flag.
int32_t updateSoftRaid(bool out, bool riskRecovery, uint32_t logicId, const char *deviceName) {
  KemoClsNumbers c{};
  char path[kScriptPathSize];
  // The share script is used while shared storage is on and the update flag is clear; after
  // setUpdateRaidFlag later calls take the other script.
  bool share = isStartFeatureIncludeShareStor() && isKemoUpdateRaid() == 0;
  int32_t ret = -1;
  if (getKemoClsNumbers(&c) == 0 &&
      kemoScriptPath(share ? "kemo_mdadm_update_share.sh" : "kemo_mdadm_update.sh", path, sizeof(path))) {
    // The largest 32-bit id, 4294967295, has 10 digits and fits with its terminator.
    char id[12];
    (void)snprintf(id, sizeof(id), "%u", logicId);
    const char *const argv[] = {
        path,       KEMO_RAID_DEV, out ? "DISK_OUT" : "DISK_IN", id,     c.model, c.engine, c.linkedNum,
        deviceName, c.nodeId,      riskRecovery ? "1" : "0",     nullptr};
    ret = executeKemoCmd(argv);
  }
  if (ret != 0) {
    KEMO_LOG(LOG_LEVEL_WARN, "KEMO update soft raid failed.");
    return -1;
  }
  return 0;
}

void setUpdateRaidFlag(void) { s_isUpdateRaid.store(1); }

uint8_t isKemoUpdateRaid(void) { return s_isUpdateRaid.load(); }

#ifdef KEMO_TEST_HOOKS
void devicePartitionTestSetRunner(int32_t (*runner)(const char *const argv[])) { s_runner.store(runner); }

// Stores the pointers as given, so the strings must stay alive while the paths are in use; passing
// null brings back the built-in path.
void devicePartitionTestSetPaths(const char *devicesList, const char *healthyList, const char *nvramDir) {
  s_devicesList.store(devicesList);
  s_healthyList.store(healthyList);
  s_nvramDir.store(nvramDir);
}

// Resets the flag and the check counter only; a runner or paths set by a test stay until they are
// set again.
void devicePartitionTestReset(void) {
  s_isUpdateRaid.store(0);
  s_checkCount.store(0);
}
#endif
