// The node's platform configuration: a small "key = value" text file that the
// launcher writes for each node (format in README.md). Read once per process,
// on first use, under s_confLock; every reader gets a copy. Only the platform
// libraries read it (node id, bus directory, product data); the server never
// opens it. Test builds can override values at run time.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr const char *PLATFORM_CONF_ENV = "KEMO_PLATFORM_CONF";
constexpr const char *PLATFORM_CONF_DEFAULT_PATH = "/QIR/conf/kemo_platform.conf";

constexpr uint16_t PLATFORM_MAX_NODE_ID = 7;
constexpr size_t PLATFORM_BUS_DIR_MAX = 80;       // characters, without the NUL
constexpr size_t PLATFORM_PRODUCT_STR_MAX = 31;   // fits a char[32] with its NUL
constexpr size_t PLATFORM_VERSION_STR_MAX = 128;  // upgrade source release
constexpr uint32_t PLATFORM_MAX_LD = 16;          // logical devices 0-15
constexpr uint16_t PLATFORM_MAX_LINKED_NUM = 8;   // nodes per engine
constexpr size_t PLATFORM_ADDR_STR_SIZE = 16;     // one dotted IPv4 address with its NUL
constexpr size_t PLATFORM_KEY_FILE_MAX = 255;     // characters, without the NUL
constexpr uint16_t PLATFORM_DEFAULT_BUS_PORT = 27000;

// How the bus reaches other nodes: the shared bus directory of Unix sockets
// (nodes on one host), or TCP to the nodes' addresses, authenticated by the
// cluster key (nodes that share nothing but a network).
enum class PlatformBusTransport : uint8_t { SharedDir = 0, Tcp = 1 };

// One parsed configuration. A value that the file does not give keeps its
// has* flag false (strings: empty).
struct PlatformConf {
  bool hasNodeId;
  uint16_t nodeId;
  bool hasProductModel;
  uint32_t productModel;
  bool hasEquipmentModel;
  uint16_t equipmentModel;
  char busDir[PLATFORM_BUS_DIR_MAX + 1];
  char productName[PLATFORM_PRODUCT_STR_MAX + 1];
  char productSn[PLATFORM_PRODUCT_STR_MAX + 1];
  bool hasEngineId;
  uint16_t engineId;
  bool hasLinkedNum;
  uint16_t linkedNum;
  char engineLocation[PLATFORM_PRODUCT_STR_MAX + 1];
  bool hasStartWorkFeature;
  uint64_t startWorkFeature;
  bool hasNvramState;
  uint16_t nvramState;
  bool hasOnlineUpgrade;
  bool onlineUpgrade;
  bool hasOfflineUpgrade;
  bool offlineUpgrade;
  char upgradeSrcVersion[PLATFORM_VERSION_STR_MAX + 1];
  bool hasSysUpgradeFinish;
  bool sysUpgradeFinish;
  char ldName[PLATFORM_MAX_LD][PLATFORM_PRODUCT_STR_MAX + 1];  // "" = no such device
  bool hasLdHealth[PLATFORM_MAX_LD];
  bool ldHealthy[PLATFORM_MAX_LD];
  // node_addr_N = FIRST,SECOND: node N's two addresses, "" when not given
  // (the cluster information then gives the defaults).
  char nodeAddr[PLATFORM_MAX_NODE_ID + 1][2][PLATFORM_ADDR_STR_SIZE];
  PlatformBusTransport busTransport;  // bus_transport = dir | tcp (default dir)
  bool hasBusPortBase;
  uint16_t busPortBase;                        // bus_port_base: TCP port of sid 0
  char busKeyFile[PLATFORM_KEY_FILE_MAX + 1];  // bus_key_file: the cluster key ("" = none)
  // With bus_transport = tcp, the cluster monitor daemon's link: its address
  // on each of the nodes' two networks (clsmon_addr = FIRST,SECOND, "" when
  // not given) and its port (clsmon_port).
  char clsmonAddr[2][PLATFORM_ADDR_STR_SIZE];
  bool hasClsmonPort;
  uint16_t clsmonPort;
};

// Copies the process's configuration into *out. 0, or -1 when the file is
// missing, unreadable or malformed (logged once per load).
int platformConfGet(PlatformConf *out);

// Device names end up in "/dev/NAME" and in script arguments: 1 to
// maxLength letters, digits, '_' and '-', not starting with '-'. Every
// platform library and the monitor daemon check names with it.
bool isSafeDeviceName(const char *name, size_t length, size_t maxLength);

// Parses a whole configuration text. 0, or -1 with a reason in err (which
// names the line). Unknown keys are skipped, logged (notice) and counted in
// *unknownKeys (may be null): keys of later platform features must not make an
// older reader refuse the file.
int platformConfParse(const char *text, size_t length, PlatformConf *out, char *err, size_t errSize,
                      uint32_t *unknownKeys);

// Changes one value at run time, with the same checks as the file (the
// cluster monitor daemon sets values this way, so that tests can change
// them in a running node). The identity keys node_id and bus_dir cannot be
// changed, nor can the bus's transport keys (bus_transport, bus_port_base,
// bus_key_file, clsmon_addr, clsmon_port), which the bus and the monitor's
// link read once when they start. 0, or -1 (unknown key, bad value, identity key,
// no loaded file: logged).
int platformConfOverride(const char *key, const char *value);

#ifdef KEMO_TEST_HOOKS
// Sets one key as if the file held it (same checks as the file); the other
// values stay as loaded (an empty configuration when the file cannot be
// read). 0 or -1.
int platformConfTestSet(const char *key, const char *value);
// Forgets everything loaded and set; the next reader loads the file again.
void platformConfTestReset();
#endif
