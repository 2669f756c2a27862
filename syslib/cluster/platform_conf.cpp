// Reader of the node's platform configuration file. The file is loaded once
// per process, on first use, under s_confLock, and kept in s_conf; readers
// get copies. Failures are logged through syslib/slog, once per load.
#include "syslib/cluster/platform_conf.h"
#include "syslib/slog/slog.h"

#include "syslib/boundstr/boundstr.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace {

// Bounds the text that readConfFile collects. A file of exactly 65536 bytes still passes; one byte
// more is refused.
constexpr size_t kMaxFileSize = 64 * 1024;
// Longest accepted line, without its newline. A carriage return at the end still counts, because
// it is stripped after the length check.
constexpr size_t kMaxLine = 1023;

// NotLoaded makes the next caller try the file. Failed is kept just as Loaded is, so a bad file is
// not opened and logged again on each read.
enum class LoadState { NotLoaded, Loaded, Failed };

// Guards s_state and s_conf together. It stays held while the file is read, so threads that arrive
// during the first load wait for its result instead of loading a second time.
std::mutex s_confLock;
LoadState s_state = LoadState::NotLoaded;
// Meaningful only while s_state is Loaded: a failed load changes the state but does not touch this
// copy.
PlatformConf s_conf;
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Strict unsigned decimal: digits only, no sign, no blanks, no overflow.
bool parseUnsigned(const char *text, uint64_t max, uint64_t *out) {
  // Without this check an empty text would pass as 0, and a bare "node_addr_" key would name node
  // 0.
  if (*text == '\0') {
    return false;
  }
  uint64_t v = 0;
  for (const char *p = text; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') {
      return false;
    }
    uint64_t d = static_cast<uint64_t>(*p - '0');
    // Tests whether v * 10 + d would exceed max before computing it, so nothing can wrap even with
    // max = UINT64_MAX. With max 15, "15" passes since 1 > (15 - 5) / 10 is false, while "16"
    // fails since 1 > (15 - 6) / 10 = 0. The d > max part comes first because max - d would wrap
    // for a digit 8 or 9 when max is 7.
    if (d > max || v > (max - d) / 10) {
      return false;
    }
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// Accepts ASCII 0x20 to 0x7e, so tabs, DEL and UTF-8 text are refused. The bytes are read as
// unsigned because a plain char may be signed, which would make bytes from 0x80 up negative. An
// empty text passes; callers that need content must check for it themselves.
bool isPrintable(const char *text) {
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; p++) {
    if (*p < 0x20 || *p > 0x7e) {
      return false;
    }
  }
  return true;
}

// An absolute path of at most max characters without "." or ".."
// components.
bool validAbsPath(const char *dir, size_t max) {
  size_t n = strlen(dir);
  if (n == 0 || n > max || dir[0] != '/' || !isPrintable(dir)) {
    return false;
  }
  // No "." or ".." component: the directory is checked once and then used
  // by name, so the name must say exactly where it is.
  std::string s(dir);
  size_t start = 1;
  // The bound includes s.size() so that the piece after a final slash is looked at too; substr
  // accepts that position and gives an empty part. Empty parts, as in "/a//b", are allowed. For
  // "/run/../etc" the parts are "run" and then "..", which ends the check.
  while (start <= s.size()) {
    size_t end = s.find('/', start);
    if (end == std::string::npos) {
      end = s.size();
    }
    std::string part = s.substr(start, end - start);
    if (part == "." || part == "..") {
      return false;
    }
    start = end + 1;
  }
  return true;
}

// One dotted IPv4 address, written the way inet_ntop writes it back (no
// leading zeros, no other forms), so that addresses compare as text.
bool parseAddr(const std::string &text, char *out) {
  in_addr a{};
  char back[INET_ADDRSTRLEN];
  if (text.size() >= PLATFORM_ADDR_STR_SIZE || inet_pton(AF_INET, text.c_str(), &a) != 1 ||
      inet_ntop(AF_INET, &a, back, sizeof(back)) == nullptr || text != back) {
    return false;
  }
  strncpy_s(out, PLATFORM_ADDR_STR_SIZE, back, PLATFORM_ADDR_STR_SIZE - 1);
  return true;
}

// "FIRST,SECOND": two different IPv4 addresses into out. 1, or -1 (err).
int setAddrPair(const char *key, const char *value, char out[2][PLATFORM_ADDR_STR_SIZE], char *err,
                size_t errSize) {
  std::string v(value);
  // Splits at the first comma, so a third address stays in the second half and makes parseAddr
  // fail. Blanks around the comma are not trimmed and fail the same way.
  size_t comma = v.find(',');
  char first[PLATFORM_ADDR_STR_SIZE];
  char second[PLATFORM_ADDR_STR_SIZE];
  if (comma == std::string::npos || !parseAddr(v.substr(0, comma), first) ||
      !parseAddr(v.substr(comma + 1), second) || strcmp(first, second) == 0) {
    snprintf_s(err, errSize, errSize - 1, "%s must be two different IPv4 addresses: FIRST,SECOND", key);
    return -1;
  }
  // Copied only after both halves have passed, so a refused pair leaves the earlier addresses in
  // place.
  memcpy(out[0], first, sizeof(first));
  memcpy(out[1], second, sizeof(second));
  return 1;
}

// "node_addr_<id>" with id 0-7: the node id, else -1.
int nodeAddrKeyIndex(const char *key) {
  const char *prefix = "node_addr_";
  size_t n = strlen(prefix);
  uint64_t id = 0;
  // The limit of 7 leaves one digit as the only valid id, but "01" would still parse as 1.
  // Requiring the end of the key right after the first digit refuses it, so a node has one
  // spelling and the duplicate check, which compares key texts, cannot be bypassed.
  if (strncmp(key, prefix, n) != 0 || !parseUnsigned(key + n, PLATFORM_MAX_NODE_ID, &id) ||
      key[n + 1] != '\0') {
    return -1;
  }
  return static_cast<int>(id);
}

// Leaves *out unchanged on failure. Words such as "yes" and longer forms such as "00" are refused.
bool parseFlag(const char *text, bool *out) {
  if (strcmp(text, "0") == 0 || strcmp(text, "1") == 0) {
    *out = text[0] == '1';
    return true;
  }
  return false;
}

// "ld_name_<id>" / "ld_health_<id>" with id 0-15: the device id, else -1.
int deviceKeyIndex(const char *key, const char *prefix) {
  size_t n = strlen(prefix);
  if (strncmp(key, prefix, n) != 0) {
    return -1;
  }
  uint64_t id = 0;
  // Ids here may have two digits, so a leading zero is refused explicitly: "0" and "15" pass, "01"
  // and "16" do not. Such a key then counts as unknown rather than as an error.
  if (!parseUnsigned(key + n, PLATFORM_MAX_LD - 1, &id) || (key[n] == '0' && key[n + 1] != '\0')) {
    return -1;
  }
  return static_cast<int>(id);
}

// dest must have room for max + 1 bytes. Text that is too long is refused rather than cut, so a
// stored value is the complete one from the file.
int setText(char *dest, size_t max, const char *key, const char *value, char *err, size_t errSize) {
  if (strlen(value) > max || !isPrintable(value)) {
    snprintf_s(err, errSize, errSize - 1, "%s must be at most %zu printable characters", key, max);
    return -1;
  }
  strncpy_s(dest, max + 1, value, max);
  return 1;
}

// Writes *out only on success, so a caller that started with 0 still has 0 after a failure.
int setNumber(const char *key, const char *value, uint64_t max, uint64_t *out, char *err, size_t errSize) {
  if (!parseUnsigned(value, max, out)) {
    snprintf_s(err, errSize, errSize - 1, "%s must be a decimal number of at most %llu", key,
               static_cast<unsigned long long>(max));
    return -1;
  }
  return 1;
}

// Sets *has only after the value has parsed, so a refused flag does not look as if it were given.
int setFlag(const char *key, const char *value, bool *has, bool *out, char *err, size_t errSize) {
  if (!parseFlag(value, out)) {
    snprintf_s(err, errSize, errSize - 1, "%s must be 0 or 1", key);
    return -1;
  }
  *has = true;
  return 1;
}

// Applies one key. 1 applied, 0 unknown key, -1 bad value (reason in err).
int applyKey(PlatformConf *conf, const char *key, const char *value, char *err, size_t errSize) {
  // The branches below check the value before they write to conf, so a result of -1 leaves conf as
  // it was. A new key should keep to that order.
  uint64_t n = 0;
  if (strcmp(key, "node_id") == 0) {
    if (!parseUnsigned(value, PLATFORM_MAX_NODE_ID, &n)) {
      snprintf_s(err, errSize, errSize - 1, "node_id must be 0-%u", PLATFORM_MAX_NODE_ID);
      return -1;
    }
    conf->hasNodeId = true;
    conf->nodeId = static_cast<uint16_t>(n);
    return 1;
  }
  if (strcmp(key, "product_model") == 0) {
    if (!parseUnsigned(value, UINT32_MAX, &n)) {
      snprintf_s(err, errSize, errSize - 1, "product_model must be an unsigned 32-bit number");
      return -1;
    }
    conf->hasProductModel = true;
    conf->productModel = static_cast<uint32_t>(n);
    return 1;
  }
  if (strcmp(key, "equipment_model") == 0) {
    if (!parseUnsigned(value, UINT16_MAX, &n)) {
      snprintf_s(err, errSize, errSize - 1, "equipment_model must be an unsigned 16-bit number");
      return -1;
    }
    conf->hasEquipmentModel = true;
    conf->equipmentModel = static_cast<uint16_t>(n);
    return 1;
  }
  if (strcmp(key, "bus_dir") == 0) {
    if (!validAbsPath(value, PLATFORM_BUS_DIR_MAX)) {
      snprintf_s(err, errSize, errSize - 1,
                 "bus_dir must be an absolute path of at most %zu characters without . or ..",
                 PLATFORM_BUS_DIR_MAX);
      return -1;
    }
    strncpy_s(conf->busDir, sizeof(conf->busDir), value, PLATFORM_BUS_DIR_MAX);
    return 1;
  }
  if (strcmp(key, "product_name") == 0) {
    return setText(conf->productName, PLATFORM_PRODUCT_STR_MAX, key, value, err, errSize);
  }
  if (strcmp(key, "product_sn") == 0) {
    return setText(conf->productSn, PLATFORM_PRODUCT_STR_MAX, key, value, err, errSize);
  }
  if (strcmp(key, "engine_location") == 0) {
    return setText(conf->engineLocation, PLATFORM_PRODUCT_STR_MAX, key, value, err, errSize);
  }
  if (strcmp(key, "upgrade_src_version") == 0) {
    return setText(conf->upgradeSrcVersion, PLATFORM_VERSION_STR_MAX, key, value, err, errSize);
  }
  if (strcmp(key, "engine_id") == 0) {
    if (setNumber(key, value, PLATFORM_MAX_NODE_ID, &n, err, errSize) < 0) {
      return -1;
    }
    conf->hasEngineId = true;
    conf->engineId = static_cast<uint16_t>(n);
    return 1;
  }
  if (strcmp(key, "linked_num") == 0) {
    // Zero passes setNumber, which has no lower bound, so it is refused here. Both failures then
    // get the same message with the real range, replacing the one setNumber wrote.
    if (setNumber(key, value, PLATFORM_MAX_LINKED_NUM, &n, err, errSize) < 0 || n == 0) {
      snprintf_s(err, errSize, errSize - 1, "linked_num must be 1-%u", PLATFORM_MAX_LINKED_NUM);
      return -1;
    }
    conf->hasLinkedNum = true;
    conf->linkedNum = static_cast<uint16_t>(n);
    return 1;
  }
  if (strcmp(key, "start_work_feature") == 0) {
    if (setNumber(key, value, UINT64_MAX, &n, err, errSize) < 0) {
      return -1;
    }
    conf->hasStartWorkFeature = true;
    conf->startWorkFeature = n;
    return 1;
  }
  if (strcmp(key, "nvram_state") == 0) {
    if (setNumber(key, value, UINT16_MAX, &n, err, errSize) < 0) {
      return -1;
    }
    conf->hasNvramState = true;
    conf->nvramState = static_cast<uint16_t>(n);
    return 1;
  }
  if (strcmp(key, "online_upgrade") == 0) {
    return setFlag(key, value, &conf->hasOnlineUpgrade, &conf->onlineUpgrade, err, errSize);
  }
  if (strcmp(key, "offline_upgrade") == 0) {
    return setFlag(key, value, &conf->hasOfflineUpgrade, &conf->offlineUpgrade, err, errSize);
  }
  if (strcmp(key, "sys_upgrade_finish") == 0) {
    return setFlag(key, value, &conf->hasSysUpgradeFinish, &conf->sysUpgradeFinish, err, errSize);
  }
  if (strcmp(key, "bus_transport") == 0) {
    if (strcmp(value, "dir") != 0 && strcmp(value, "tcp") != 0) {
      snprintf_s(err, errSize, errSize - 1, "bus_transport must be dir or tcp");
      return -1;
    }
    // The first letter is enough here, because the check above has left only "dir" and "tcp".
    conf->busTransport = value[0] == 't' ? PlatformBusTransport::Tcp : PlatformBusTransport::SharedDir;
    return 1;
  }
  if (strcmp(key, "bus_port_base") == 0) {
    if (setNumber(key, value, UINT16_MAX, &n, err, errSize) < 0 || n == 0) {
      snprintf_s(err, errSize, errSize - 1, "bus_port_base must be 1-%u", UINT16_MAX);
      return -1;
    }
    conf->hasBusPortBase = true;
    conf->busPortBase = static_cast<uint16_t>(n);
    return 1;
  }
  if (strcmp(key, "bus_key_file") == 0) {
    if (!validAbsPath(value, PLATFORM_KEY_FILE_MAX)) {
      snprintf_s(err, errSize, errSize - 1,
                 "bus_key_file must be an absolute path of at most %zu characters without . or ..",
                 PLATFORM_KEY_FILE_MAX);
      return -1;
    }
    strncpy_s(conf->busKeyFile, sizeof(conf->busKeyFile), value, PLATFORM_KEY_FILE_MAX);
    return 1;
  }
  if (strcmp(key, "clsmon_port") == 0) {
    if (setNumber(key, value, UINT16_MAX, &n, err, errSize) < 0 || n == 0) {
      snprintf_s(err, errSize, errSize - 1, "clsmon_port must be 1-%u", UINT16_MAX);
      return -1;
    }
    conf->hasClsmonPort = true;
    conf->clsmonPort = static_cast<uint16_t>(n);
    return 1;
  }
  if (strcmp(key, "clsmon_addr") == 0) {
    return setAddrPair(key, value, conf->clsmonAddr, err, errSize);
  }
  // Numbered keys are tried after the fixed names. Each index function gives -1 for a key that is
  // not its own, and the key falls through to the next family and finally to the unknown result.
  int id = nodeAddrKeyIndex(key);
  if (id >= 0) {
    return setAddrPair(key, value, conf->nodeAddr[id], err, errSize);
  }
  id = deviceKeyIndex(key, "ld_name_");
  if (id >= 0) {
    if (!isSafeDeviceName(value, strlen(value), PLATFORM_PRODUCT_STR_MAX)) {
      snprintf_s(err, errSize, errSize - 1,
                 "%s must be 1-%zu letters, digits, '_' or '-', not starting with '-'", key,
                 PLATFORM_PRODUCT_STR_MAX);
      return -1;
    }
    strncpy_s(conf->ldName[id], sizeof(conf->ldName[id]), value, PLATFORM_PRODUCT_STR_MAX);
    return 1;
  }
  id = deviceKeyIndex(key, "ld_health_");
  if (id >= 0) {
    return setFlag(key, value, &conf->hasLdHealth[id], &conf->ldHealthy[id], err, errSize);
  }
  return 0;
}

// Reads the whole file into text. 0, -1 (logged).
int readConfFile(const char *path, std::string *text) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link; links in the
  // directories before it are still followed. O_CLOEXEC keeps the descriptor out of programs that
  // another thread may start meanwhile.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    SLOG("cluster", LOG_ERR, "platform conf: cannot open %s: %s", path, strerror(errno));
    return -1;
  }
  char buf[4096];
  for (;;) {
    ssize_t r = read(fd, buf, sizeof(buf));
    // A read interrupted by a signal before it got data is not a failure and is simply repeated.
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r < 0) {
      SLOG("cluster", LOG_ERR, "platform conf: cannot read %s: %s", path, strerror(errno));
      close(fd);
      return -1;
    }
    if (r == 0) {
      break;
    }
    text->append(buf, static_cast<size_t>(r));
    // Checked after each block, so the text never grows more than one 4096-byte buffer beyond the
    // limit, even if the file keeps growing while it is read.
    if (text->size() > kMaxFileSize) {
      SLOG("cluster", LOG_ERR, "platform conf: %s is larger than %zu bytes", path, kMaxFileSize);
      close(fd);
      return -1;
    }
  }
  close(fd);
  return 0;
}

// Loads the file into s_conf; the caller holds s_confLock.
void loadLocked() {
  // The environment is consulted at load time only; changing the variable later has no effect on a
  // configuration that is already loaded. An empty value counts as unset.
  const char *path = getenv(PLATFORM_CONF_ENV);
  if (path == nullptr || *path == '\0') {
    path = PLATFORM_CONF_DEFAULT_PATH;
  }
  std::string text;
  PlatformConf conf;
  char err[256] = "";
  uint32_t unknown = 0;
  if (readConfFile(path, &text) != 0) {
    s_state = LoadState::Failed;
    return;
  }
  if (platformConfParse(text.data(), text.size(), &conf, err, sizeof(err), &unknown) != 0) {
    SLOG("cluster", LOG_ERR, "platform conf: %s refused: %s", path, err);
    s_state = LoadState::Failed;
    return;
  }
  // Reached only with a completely parsed file, so readers never see part of one.
  s_conf = conf;
  s_state = LoadState::Loaded;
}

}  // namespace

// Needs no lock, since it works on its arguments and locals and leaves s_conf alone. *out is
// written only on success, and a null text, out or err or a zero errSize gives -1 without a
// reason.
int platformConfParse(const char *text, size_t length, PlatformConf *out, char *err, size_t errSize,
                      uint32_t *unknownKeys) {
  if (text == nullptr || out == nullptr || err == nullptr || errSize == 0) {
    return -1;
  }
  err[0] = '\0';
  PlatformConf conf;
  // Zeroing gives the defaults for absent keys: flags false, strings empty, and bus_transport
  // SharedDir, whose value is 0.
  memset(&conf, 0, sizeof(conf));
  uint32_t unknown = 0;
  std::set<std::string> seen;  // known keys given so far, to refuse duplicates
  size_t pos = 0;
  uint32_t lineNo = 0;
  while (pos < length) {
    lineNo++;
    size_t end = pos;
    while (end < length && text[end] != '\n') {
      end++;
    }
    std::string line(text + pos, end - pos);
    // Steps over the newline. A last line without one ends at length, which puts pos past the end
    // and stops the loop.
    pos = end + 1;
    if (line.size() > kMaxLine) {
      snprintf_s(err, errSize, errSize - 1, "line %u is longer than %zu characters", lineNo, kMaxLine);
      return -1;
    }
    // Must come before the values are passed on as C strings, which would end at the NUL and
    // silently drop the rest.
    if (line.find('\0') != std::string::npos) {
      snprintf_s(err, errSize, errSize - 1, "line %u holds a NUL", lineNo);
      return -1;
    }
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    size_t b = 0;
    while (b < line.size() && isBlank(line[b])) {
      b++;
    }
    // '#' starts a comment only as the first character that is not blank; later in a line it
    // belongs to the value.
    if (b == line.size() || line[b] == '#') {
      continue;
    }
    // Only the first '=' separates, so a value may itself contain '='.
    size_t eq = line.find('=', b);
    if (eq == std::string::npos) {
      snprintf_s(err, errSize, errSize - 1, "line %u is not \"key = value\"", lineNo);
      return -1;
    }
    // For "  product_model =  5600  " b is 2 and eq is 16; ke moves back to 15, vb forward to 19
    // and ve back to 23, which leaves "product_model" and "5600". Blanks inside a value are kept.
    size_t ke = eq;
    while (ke > b && isBlank(line[ke - 1])) {
      ke--;
    }
    size_t vb = eq + 1;
    while (vb < line.size() && isBlank(line[vb])) {
      vb++;
    }
    size_t ve = line.size();
    while (ve > vb && isBlank(line[ve - 1])) {
      ve--;
    }
    std::string key = line.substr(b, ke - b);
    std::string value = line.substr(vb, ve - vb);
    if (key.empty() || value.empty()) {
      snprintf_s(err, errSize, errSize - 1, "line %u has an empty key or value", lineNo);
      return -1;
    }
    // Runs before the lookup, so a key such as "Node-Id" is an error rather than an unknown key,
    // and the key names logged below hold plain characters only.
    for (char c : key) {
      if (!((c >= 'a' && c <= 'z') || c == '_' || (c >= '0' && c <= '9'))) {
        snprintf_s(err, errSize, errSize - 1, "line %u: bad key", lineNo);
        return -1;
      }
    }
    char why[200] = "";
    int r = applyKey(&conf, key.c_str(), value.c_str(), why, sizeof(why));
    if (r < 0) {
      snprintf_s(err, errSize, errSize - 1, "line %u: %s", lineNo, why);
      return -1;
    }
    // A second line for a known key is refused even when it repeats the same value. The first
    // value has been overwritten by then, but only in the local conf, which is dropped on the
    // error. Unknown keys are not recorded, so repeats of them are just counted.
    if (r == 1 && !seen.insert(key).second) {
      snprintf_s(err, errSize, errSize - 1, "line %u: %s given twice", lineNo, key.c_str());
      return -1;
    }
    if (r == 0) {
      unknown++;
      SLOG("cluster", LOG_NOTICE, "platform conf: line %u: unknown key %s skipped", lineNo, key.c_str());
    }
  }
  *out = conf;
  if (unknownKeys != nullptr) {
    *unknownKeys = unknown;
  }
  return 0;
}

int platformConfGet(PlatformConf *out) {
  if (out == nullptr) {
    return -1;
  }
  std::lock_guard<std::mutex> guard(s_confLock);
  if (s_state == LoadState::NotLoaded) {
    loadLocked();
  }
  // Also covers a load that failed earlier; *out is then left untouched.
  if (s_state != LoadState::Loaded) {
    return -1;
  }
  *out = s_conf;
  return 0;
}

int platformConfOverride(const char *key, const char *value) {
  if (key == nullptr || value == nullptr) {
    return -1;
  }
  // Compared before the lock is taken, so these keys are refused whatever their value and without
  // causing a load.
  if (strcmp(key, "node_id") == 0 || strcmp(key, "bus_dir") == 0 || strcmp(key, "bus_transport") == 0 ||
      strcmp(key, "bus_port_base") == 0 || strcmp(key, "bus_key_file") == 0 ||
      strcmp(key, "clsmon_addr") == 0 || strcmp(key, "clsmon_port") == 0) {
    SLOG("cluster", LOG_ERR, "platform conf: %s cannot be changed at run time", key);
    return -1;
  }
  std::lock_guard<std::mutex> guard(s_confLock);
  if (s_state == LoadState::NotLoaded) {
    loadLocked();
  }
  if (s_state != LoadState::Loaded) {
    SLOG("cluster", LOG_ERR, "platform conf: value %s refused: no configuration loaded", key);
    return -1;
  }
  // Changes go to a copy that replaces s_conf only when applyKey accepts the value. The change
  // lives in this process alone; the file is not written.
  PlatformConf next = s_conf;
  char err[200] = "";
  if (applyKey(&next, key, value, err, sizeof(err)) != 1) {
    // applyKey leaves err empty for an unknown key, which is how the two reasons are told apart.
    SLOG("cluster", LOG_ERR, "platform conf: value %s refused: %s", key, err[0] ? err : "unknown key");
    return -1;
  }
  s_conf = next;
  SLOG("cluster", LOG_NOTICE, "platform conf: %s set to %s at run time", key, value);
  return 0;
}

#ifdef KEMO_TEST_HOOKS
int platformConfTestSet(const char *key, const char *value) {
  if (key == nullptr || value == nullptr) {
    return -1;
  }
  std::lock_guard<std::mutex> guard(s_confLock);
  if (s_state == LoadState::NotLoaded) {
    loadLocked();
  }
  // After a failed load this starts from an empty configuration and marks it Loaded, so later
  // readers see the values set here instead of the failure.
  if (s_state != LoadState::Loaded) {
    memset(&s_conf, 0, sizeof(s_conf));
    s_state = LoadState::Loaded;
  }
  PlatformConf next = s_conf;
  char err[200] = "";
  if (applyKey(&next, key, value, err, sizeof(err)) != 1) {
    SLOG("cluster", LOG_ERR, "platform conf: test value %s refused: %s", key, err[0] ? err : "unknown key");
    return -1;
  }
  s_conf = next;
  return 0;
}

// The only way back to NotLoaded, and so the only way to get past a failed load or to pick up a
// changed file.
void platformConfTestReset() {
  std::lock_guard<std::mutex> guard(s_confLock);
  memset(&s_conf, 0, sizeof(s_conf));
  s_state = LoadState::NotLoaded;
}
#endif

// Looks at exactly length bytes and needs no terminating NUL; a NUL within them is refused like
// other characters outside the set. '/' and '.' are outside it too, so a name cannot leave its
// directory. The ranges are spelled out so that the locale has no influence.
bool isSafeDeviceName(const char *name, size_t length, size_t maxLength) {
  if (name == nullptr || length == 0 || length > maxLength || name[0] == '-') {
    return false;
  }
  for (size_t i = 0; i < length; i++) {
    char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-')) {
      return false;
    }
  }
  return true;
}
