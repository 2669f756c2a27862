// Tests of the log configuration: the line rules of the configuration files,
// the shared default-level file, the kernel level device stand-in and the
// maintenance operations. Files are written below a private root.
#include "platform/log_config.h"
#include "platform/dbg_log.h"
#include "platform/log_test_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Writes small configuration files below a private root, loads the log configuration from them and
// compares the resulting records, return codes and captured log text with fixed expectations. The
// tables that write files give a case its own subdirectory, so files of an earlier case cannot
// reach a later load. Files have to exist before the load, because lookups and maintenance calls
// work on the module and group maps it fills. Record pointers are kept across resets and renames,
// which relies on records living on in memory. The last test runs lookups in several threads
// against insertions.
class LogConfigTest : public LogFixture {};

// The path is the absolute one the configuration code knows; the test puts the case's subdirectory
// in front of it.
struct FileText {
  const char *path;
  const char *text;
};

// With present false only the absence of the record is checked, and the remaining fields are
// fillers.
struct ModuleWant {
  uint32_t pid;
  bool present;
  const char *name;
  uint32_t gid;  // 0: no group
  uint8_t level;
};

// The burst value is compared twice, with the configured burst and with burstLeft, since a freshly
// loaded group has its whole burst available.
struct GroupWant {
  uint32_t gid;
  bool present;
  uint32_t num;
  uint32_t baseNum;
  uint32_t interval;
  uint32_t burst;
  uint32_t resume;
};

struct ConfigCase {
  const char *what;
  std::vector<FileText> files;
  std::vector<ModuleWant> modules;
  std::vector<GroupWant> groups;
  // Expected number of refused lines over both kinds of file; 0 also asserts that nothing was
  // reported.
  size_t badLines;
};

// Largest uint32_t. As num it is the start value of a group without a configured limit; as a group
// id it lies just above the valid range, and DRUK_set_log_ratelimit takes it to mean all groups.
constexpr uint32_t kNoLimit = 4294967295U;

TEST_F(LogConfigTest, ConfigurationFilesFollowTheirLineRules) {
  // In the bad-lines case the group file loses ids 0 and 4294967295 (out of range), 6 (four
  // fields) and 7 (two fields), and the module file loses pid 0 and the line without a pid, which
  // makes 6. Group 1 must stay absent there: the refused pid 0 line names it, so a refused line
  // may not create its group. In the level-file case pid 20 is added but its level=5 is not taken
  // over.
  const ConfigCase cases[] = {
      {"the first name of a module wins, the last group wins",
       {{"/QIR/conf/pid_obsolete.conf", "pid=7 pid_name=first gid=1\n"},
        {"/QIR/conf/gid_of_pid.conf", "pid=7 pid_name=second gid=2\n"}},
       {{7, true, "first", 2, 0}},
       {{1, true, kNoLimit, 0, 1, 0, 86400}, {2, true, kNoLimit, 0, 1, 0, 86400}},
       0},
      {"a group line of three fields resets burst and resume",
       {{"/QIR/conf/gid_print_limit.conf", "gid=5,num=10,interval=2,burst=3,resume=60\n"},
        {"/etc/zun/pid/log_extra", "gid=5,num=20,interval=3\n"}},
       {},
       {{5, true, 20, 20, 3, 0, 86400}},
       0},
      {"the override file changes num but not baseNum",
       {{"/QIR/conf/gid_print_limit.conf", "gid=5,num=10,interval=1,burst=2,resume=30\n"},
        {"/startup_disk/conf/conf_local/gid_log_ratelimit.conf",
         "gid=5,num=30,interval=4,burst=1,resume=9\n"}},
       {},
       {{5, true, 30, 10, 4, 1, 9}},
       0},
      {"a module line with gid 0 written out is refused, without the gid it is accepted",
       {{"/QIR/conf/gid_of_pid.conf", "pid=9 pid_name=x gid=0\npid=10 pid_name=y\n"}},
       {{9, false, "", 0, 0}, {10, true, "y", 0, 0}},
       {},
       1},
      {"module fields are separated by commas or blanks",
       {{"/QIR/conf/gid_of_pid.conf",
         "pid=11,pid_name=comma,gid=3\npid=12 gid=4\npid=13,gid=4\n"
         "pid=14   pid_name=sp  ,gid=5\n"}},
       {{11, true, "comma", 3, 0}, {12, true, "", 4, 0}, {13, true, "", 4, 0}, {14, true, "sp", 5, 0}},
       {},
       0},
      {"comment and empty lines are ignored",
       {{"/QIR/conf/gid_of_pid.conf",
         "# pid=15 pid_name=c gid=1\n\npid=16 pid_name=d gid=1 # note\n\r\n"
         "pid=17 pid_name=e\n"},
        {"/QIR/conf/gid_print_limit.conf", "#gid=1,num=5,interval=1\n\n"}},
       {{15, false, "", 0, 0}, {16, false, "", 0, 0}, {17, true, "e", 0, 0}},
       {{1, false, 0, 0, 0, 0, 0}},
       0},
      {"bad lines are reported and the rest is read",
       {{"/QIR/conf/gid_print_limit.conf",
         "gid=0,num=1,interval=1\ngid=4294967295,num=1,interval=1\n"
         "gid=6,num=1,interval=1,burst=2\ngid=7,num=1\ngid=8,num=1,interval=1\n"},
        {"/QIR/conf/gid_of_pid.conf", "pid=0 pid_name=z gid=1\nname=q\npid=18 pid_name=ok\n"}},
       {{0, false, "", 0, 0}, {18, true, "ok", 0, 0}},
       {{6, false, 0, 0, 0, 0, 0},
        {7, false, 0, 0, 0, 0, 0},
        {8, true, 1, 1, 1, 0, 86400},
        {1, false, 0, 0, 0, 0, 0}},
       6},
      {"the level file sets levels of known modules and adds unknown ones at level 0",
       {{"/QIR/conf/gid_of_pid.conf", "pid=7 pid_name=a\n"},
        {"/startup_disk/conf/conf_local/pid_log_level.conf", "pid=7,level=3\npid=20 level=5\npid=21\n"}},
       {{7, true, "a", 0, 3}, {20, true, "", 0, 0}, {21, false, "", 0, 0}},
       {},
       1},
      {"a module line creates its group with the start values",
       {{"/QIR/conf/gid_of_pid.conf", "pid=30 gid=77\n"}},
       {{30, true, "", 77, 0}},
       {{77, true, kNoLimit, 0, 1, 0, 86400}},
       0},
      {"only files beginning pid_ and log_ are read from the directory",
       {{"/etc/zun/pid/pid_a", "pid=40 pid_name=dir gid=41\n"},
        {"/etc/zun/pid/log_a", "gid=41,num=7,interval=1\n"},
        {"/etc/zun/pid/other", "pid=42 pid_name=no\n"},
        {"/etc/zun/pid/pid", "pid=43 pid_name=short\n"}},
       {{40, true, "dir", 41, 0}, {42, false, "", 0, 0}, {43, false, "", 0, 0}},
       {{41, true, 7, 7, 1, 0, 86400}},
       0},
  };
  int index = 0;
  for (const ConfigCase &c : cases) {
    SCOPED_TRACE(c.what);
    std::string sub = "/case" + std::to_string(index++);
    for (const FileText &f : c.files) writeFile(sub + f.path, f.text);
    reload(1, false, sub);
    for (const ModuleWant &m : c.modules) {
      SCOPED_TRACE("pid " + std::to_string(m.pid));
      LogModuleConfig *rec = search_pid_conf(m.pid);
      // A mismatch ends the whole test here, so a missing record is never dereferenced below.
      ASSERT_EQ(rec != nullptr, m.present);
      if (rec == nullptr) continue;
      EXPECT_STREQ(rec->pid_name, m.name);
      LogGroupLimit *g = rec->group.load();
      // Id 0 is outside the valid range of group ids, so it can stand for a null group pointer
      // without hiding a real one.
      EXPECT_EQ(g != nullptr ? g->gid : 0u, m.gid);
      EXPECT_EQ(rec->level.load(), m.level);
    }
    for (const GroupWant &w : c.groups) {
      SCOPED_TRACE("gid " + std::to_string(w.gid));
      LogGroupLimit *g = search_gid_conf(w.gid);
      ASSERT_EQ(g != nullptr, w.present);
      if (g == nullptr) continue;
      EXPECT_EQ(g->num, w.num);
      EXPECT_EQ(g->baseNum, w.baseNum);
      EXPECT_EQ(g->interval, w.interval);
      EXPECT_EQ(g->burst, w.burst);
      EXPECT_EQ(g->burstLeft, w.burst);
      EXPECT_EQ(g->resume, w.resume);
    }
    // The text is the common tail of read_gid_conf_line fail and read_pid_conf_line fail, so one
    // count covers both readers.
    EXPECT_EQ(countContaining("_conf_line fail"), c.badLines);
  }
}

// The report shows the path without the private root and the line with its newline still attached.
// Module lines are echoed after their commas became blanks: pid=9,pid_name=x,gid=0 is written,
// pid=9 pid_name=x gid=0 is reported.
TEST_F(LogConfigTest, BadLineReportNamesTheReaderAndTheFile) {
  writeFile("/QIR/conf/gid_of_pid.conf", "pid=9,pid_name=x,gid=0\n");
  writeFile("/QIR/conf/gid_print_limit.conf", "gid=6\n");
  reload();
  EXPECT_EQ(
      countContaining("read_gid_conf: /QIR/conf/gid_print_limit.conf read_gid_conf_line fail, (gid=6\n)\n"),
      1u);
  EXPECT_EQ(
      countContaining(
          "read_pid_conf: /QIR/conf/gid_of_pid.conf read_pid_conf_line fail, (pid=9 pid_name=x gid=0\n)\n"),
      1u);
}

TEST_F(LogConfigTest, SharedLevelFileIsInitialisedOnlyByGroupZeroWithoutTheMagic) {
  // The bytes of 0x78ABC001 in little-endian order, as they lie in the mapped file.
  const std::string kMagic("\x01\xC0\xAB\x78", 4);
  // The level depends on who loads: without the magic, group 0 replaces level byte 7 by 4, while
  // another group maps the file as it is and gets its byte 4, here 0. Where nothing is mapped the
  // level is the built-in 4.
  const struct {
    const char *what;
    uint32_t gid;
    bool exists;
    std::string content;
    bool mapped;
    uint8_t defaultLevel;
    bool banner;
  } cases[] = {
      {"group 0 creates a missing file", 0, false, "", true, 4, false},
      {"group 0 initialises a file without the magic", 0, true,
       std::string("\0\0\0\0\7\1\1\1", 8) + std::string(8, '\0'), true, 4, false},
      {"group 0 keeps the level of an initialised file", 0, true,
       kMagic + std::string("\2\0\0\0", 4) + std::string(8, '\0'), true, 2, false},
      {"another group reads an initialised file", 1, true,
       kMagic + std::string("\3\0\0\0", 4) + std::string(8, '\0'), true, 3, false},
      {"another group leaves a file without the magic alone", 1, true, std::string(16, '\0'), true, 0, false},
      {"another group without the file logs the banner", 1, false, "", false, 4, true},
      {"another group cannot map a short file", 1, true, "abcd", false, 4, false},
  };
  int index = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string sub = "/case" + std::to_string(index++);
    // Group 0 can create the missing file only in a directory that exists.
    makeDir(sub + "/dev/shm");
    if (c.exists) writeFile(sub + "/dev/shm/dbglog.cfg", c.content);
    reload(c.gid, false, sub);

    EXPECT_EQ(DBG_GetLogConfig() != nullptr, c.mapped);
    EXPECT_EQ(DBG_GetDefaultLevel(), c.defaultLevel);
    std::string after = readFile(sub + "/dev/shm/dbglog.cfg");
    if (c.gid == 0) {
      // Must hold before the substr calls, which throw when the start position lies beyond the end
      // of the string.
      ASSERT_GE(after.size(), 16u);
      EXPECT_EQ(after.substr(0, 4), kMagic);
      // Level byte plus the three reserved bytes. The file that began with 7 1 1 1 after its empty
      // magic has to read 4 0 0 0 now, so the reserved bytes are cleared too.
      EXPECT_EQ(after.substr(4, 4), std::string(1, static_cast<char>(c.defaultLevel)) + std::string(3, '\0'));
    } else if (c.exists) {
      // A process outside group 0 must leave the file byte for byte as it was, even the short one
      // it cannot map.
      EXPECT_EQ(after, c.content);
    }
    if (c.banner) {
      // The whole capture is compared, so the banner must be three separate lines in this order
      // and no failed device open may appear beside them.
      std::string indent(32, ' ');
      std::string stars = indent + std::string(62, '*') + "\n";
      EXPECT_EQ(
          texts(),
          (std::vector<std::string>{
              stars,
              indent + "Can not open print level config file, log will not write/read to log file,gid=1\n",
              stars}));
    } else if (c.mapped) {
      // Mapped, so the kernel device was tried; it does not exist here.
      EXPECT_EQ(texts(), std::vector<std::string>{"open /proc/zun/log_level fail\n"});
    } else {
      // Reached by the four-byte file: it exists, so there is no banner, and it is not mapped, so
      // no device open is reported.
      EXPECT_TRUE(texts().empty());
    }
  }
}

// Module 603 has no configuration and there is no device, so the shared file's level 2 (ERR)
// applies: WARN is level 3 and is dropped, ERR passes.
TEST_F(LogConfigTest, DefaultLevelOfTheSharedFileDecidesWithoutADevice) {
  makeDir("/dev/shm");
  // The explicit length 8 keeps the zero bytes; built from a plain C string the text would end
  // after the level byte.
  writeFile("/dev/shm/dbglog.cfg", std::string("\x01\xC0\xAB\x78\x02\0\0\0", 8) + std::string(8, '\0'));
  load(0);
  DBG_Log(603, LOG_LEVEL_WARN, "f", 1, 258, "warn");
  DBG_Log(603, LOG_LEVEL_ERR, "f", 1, 258, "err");
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_NE(lines()[0].text.find("[ERR][err]"), std::string::npos);
}

// This call returns 1 for success and 0 for failure, unlike the operations that return 0 or a
// negative code. After a refusal the level is still 4, either from the untouched file or as the
// default without a mapping.
TEST_F(LogConfigTest, SetDefaultLevelOnlyFromGroupZeroWithinOneToFive) {
  const struct {
    uint32_t gid;
    bool withFile;
    int32_t level;
    int result;
    uint8_t after;
    const char *message;
  } cases[] = {
      {0, true, 5, 1, 5, nullptr},
      {0, true, 1, 1, 1, nullptr},
      {0, true, 0, 0, 4, "DBG_SetLogLevel error,v_iLogLevel (0) gid (0).\n"},
      {0, true, 6, 0, 4, "DBG_SetLogLevel error,v_iLogLevel (6) gid (0).\n"},
      {1, true, 3, 0, 4, "DBG_SetLogLevel error,v_iLogLevel (3) gid (1).\n"},
      {0, false, 3, 0, 4, "Log Cfg file not opened.\n"},
  };
  int index = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(index);
    std::string sub = "/case" + std::to_string(index++);
    // Without the directory not even group 0 can create the file, which leads to the "not opened"
    // message.
    if (c.withFile) {
      makeDir(sub + "/dev/shm");
      writeFile(sub + "/dev/shm/dbglog.cfg",
                std::string("\x01\xC0\xAB\x78\x04\0\0\0", 8) + std::string(8, '\0'));
    }
    load(c.gid, false, sub);
    EXPECT_EQ(DBG_SetDefLogLevel(c.level), c.result);
    EXPECT_EQ(DBG_GetDefaultLevel(), c.after);
    if (c.message != nullptr) {
      EXPECT_EQ(texts(), std::vector<std::string>{c.message});
    } else {
      EXPECT_TRUE(texts().empty());
    }
  }
}

// Levels outside 1 to 5, negative ones included, give a usable string and not null.
TEST_F(LogConfigTest, LevelNames) {
  load();
  const struct {
    int32_t level;
    const char *name;
  } cases[] = {{-1, "Default"}, {0, "Default"}, {1, "CRI"}, {2, "ERR"},
               {3, "WARN"},     {4, "INFO"},    {5, "DBG"}, {6, "Default"}};
  for (const auto &c : cases) EXPECT_STREQ(DBG_GetLevelName(c.level), c.name) << c.level;
}

TEST_F(LogConfigTest, ModuleNamesAreSetCheckedAndReplacedWhole) {
  writeFile("/QIR/conf/gid_of_pid.conf", "pid=50 pid_name=alpha gid=3\n");
  load();
  // Taken before the rename on purpose: the new name arrives in a new record, and this pointer
  // must still show the old one intact.
  LogModuleConfig *before = search_pid_conf(50);
  EXPECT_STREQ(DBG_GetPidName(50), "alpha");
  EXPECT_STREQ(DBG_GetPidName(51), "<51>");

  EXPECT_EQ(DBG_SetPidName(50, "beta"), 0);
  EXPECT_STREQ(DBG_GetPidName(50), "beta");
  EXPECT_STREQ(before->pid_name, "alpha");  // a reader holding the old record still sees a whole name
  // The replacement record has to take over the group pointer, otherwise a rename would detach the
  // module from its rate limit.
  EXPECT_EQ(search_pid_conf(50)->group.load(), search_gid_conf(3));

  // Module 51 was not configured, so naming it also inserts its record; until then its name was
  // made up from the id as <51>.
  EXPECT_EQ(DBG_SetPidName(51, "gamma"), 0);
  EXPECT_STREQ(DBG_GetPidName(51), "gamma");
  DBG_Log(51, LOG_LEVEL_INFO, "f", 1, 258, "x");
  EXPECT_EQ(countContaining("[x][gamma][f,1]"), 1u);

  EXPECT_EQ(DBG_SetPidName(0, "x"), -22);
  EXPECT_EQ(DBG_SetPidName(52, ""), -22);
  EXPECT_EQ(DBG_SetPidName(52, nullptr), -22);
  // pid_name holds 32 bytes with the terminator, so 32 characters are refused and 31 are the
  // longest name accepted.
  EXPECT_EQ(DBG_SetPidName(52, std::string(32, 'n').c_str()), -22);
  EXPECT_EQ(DBG_SetPidName(52, std::string(31, 'n').c_str()), 0);
  EXPECT_EQ(countContaining("DBG_SetPidName: pid is inval\n"), 1u);
  // Three refusals: the empty name, the null name and the one of 32 characters.
  EXPECT_EQ(countContaining("DBG_SetPidName: pid_name is inval\n"), 3u);
}

TEST_F(LogConfigTest, RateLimitMultipliesBaseNumAndSaturates) {
  writeFile("/QIR/conf/gid_print_limit.conf", "gid=5,num=10,interval=1\n");
  writeFile("/startup_disk/conf/conf_local/gid_log_ratelimit.conf", "gid=5,num=15,interval=1\n");
  writeFile("/QIR/conf/gid_of_pid.conf", "pid=7 gid=6\n");
  load();
  LogGroupLimit *g5 = search_gid_conf(5);
  LogGroupLimit *g6 = search_gid_conf(6);
  EXPECT_EQ(g5->num, 15u);
  // The factor applies to baseNum 10 from the platform file, not to the current 15 from the
  // override file, so the result is 30 and not 45. Repeated calls therefore do not compound.
  EXPECT_EQ(DRUK_set_log_ratelimit(5, 3), 0);
  EXPECT_EQ(g5->num, 30u);
  EXPECT_EQ(DRUK_set_log_ratelimit(5, 0), -22);
  EXPECT_EQ(DRUK_set_log_ratelimit(99, 2), -2);
  // 10 times 500000000 is 5000000000, above the 32-bit maximum; the result is held at 4294967295,
  // where plain arithmetic would wrap to 705032704.
  EXPECT_EQ(DRUK_set_log_ratelimit(5, 500000000), 0);
  EXPECT_EQ(g5->num, kNoLimit);
  EXPECT_EQ(countContaining("overflow"), 1u);

  // All groups: back to the platform files first, then every num multiplied.
  EXPECT_EQ(DRUK_set_log_ratelimit(kNoLimit, 2), 0);
  EXPECT_EQ(g5->num, 20u);
  // Group 6 appears in no limit file, so its baseNum is 0; it must remain unlimited and not become
  // 2 times 0, which would block its free lines.
  EXPECT_EQ(g6->num, kNoLimit);
}

TEST_F(LogConfigTest, ResetRestoresStartValuesAndRereadsThePlatformFiles) {
  writeFile("/QIR/conf/gid_print_limit.conf", "gid=5,num=1,interval=2,burst=1,resume=30\n");
  writeFile("/startup_disk/conf/conf_local/gid_log_ratelimit.conf", "gid=8,num=3,interval=1\n");
  writeFile("/QIR/conf/gid_of_pid.conf", "pid=603 pid_name=kemo gid=5\n");
  load();
  // With num=1 and burst=1 the first line passes freely, the second uses up the burst and the last
  // two are suppressed. The burst is renewed only after 30 seconds, so the loop does not see it
  // again.
  for (int i = 0; i < 4; ++i) DBG_Log(603, LOG_LEVEL_INFO, "f", 1, 258, "x");
  LogGroupLimit *g5 = search_gid_conf(5);
  LogGroupLimit *g8 = search_gid_conf(8);
  EXPECT_EQ(g5->printed, 2u);
  EXPECT_EQ(g5->suppressed, 2u);
  // Moves the limits away from the file's values, so the checks after the reset can tell that they
  // were read again.
  EXPECT_EQ(DRUK_set_log_num_interval(5, 100, 9), 0);

  clearLines();
  DRUK_reset_log_ratelimit();
  EXPECT_EQ(countContaining("<4>Reset log rate setting to the default values[DRUK_reset_log_ratelimit].\n"),
            1u);
  EXPECT_EQ(g5->num, 1u);
  EXPECT_EQ(g5->interval, 2u);
  EXPECT_EQ(g5->burst, 1u);
  EXPECT_EQ(g5->printed, 0u);
  EXPECT_EQ(g5->suppressed, 0u);
  EXPECT_EQ(g5->periodStart.tv_sec, 0);
  // The override file is not read again: its group is back at the start values.
  EXPECT_EQ(g8->num, kNoLimit);
  EXPECT_EQ(g8->baseNum, 0u);
}

// A saved limit returns as an override: num becomes 50 while baseNum stays 10 from the platform
// file, so later multiples still start from 10. Group 3 is known only from the saved file and
// keeps baseNum 0. It was created after group 5 but is written first, as the output follows the
// group id.
TEST_F(LogConfigTest, SavedLimitsComeBackAsOverridesWithoutChangingBaseNum) {
  writeFile("/QIR/conf/gid_print_limit.conf", "gid=5,num=10,interval=1,burst=2,resume=40\n");
  makeDir("/startup_disk/conf/conf_local");
  load();
  EXPECT_EQ(DRUK_set_log_num_interval(5, 50, 2), 0);
  EXPECT_EQ(DRUK_set_log_num_interval(3, 7, 1), 0);
  EXPECT_EQ(DRUK_save_log_ratelimit(), 0);
  EXPECT_EQ(readFile("/startup_disk/conf/conf_local/gid_log_ratelimit.conf"),
            "gid=3,num=7,interval=1,burst=0,resume=86400\ngid=5,num=50,interval=2,burst=2,resume=40\n");

  load();
  LogGroupLimit *g5 = search_gid_conf(5);
  EXPECT_EQ(g5->num, 50u);
  EXPECT_EQ(g5->baseNum, 10u);
  EXPECT_EQ(g5->interval, 2u);
  EXPECT_EQ(search_gid_conf(3)->baseNum, 0u);
}

// Here 4294967295 is refused like 0 and does not mean all groups. Reading an unknown group gives
// -2, whereas setting one creates it, with the remaining fields at their start values such as
// resume 86400.
TEST_F(LogConfigTest, NumAndIntervalOfAGroup) {
  load();
  uint32_t num = 0;
  uint32_t interval = 0;
  EXPECT_EQ(DRUK_set_log_num_interval(0, 1, 1), -22);
  EXPECT_EQ(DRUK_set_log_num_interval(kNoLimit, 1, 1), -22);
  EXPECT_EQ(DRUK_get_log_num_interval(12, &num, &interval), -2);
  EXPECT_EQ(DRUK_set_log_num_interval(12, 6, 2), 0);
  EXPECT_EQ(DRUK_get_log_num_interval(12, &num, &interval), 0);
  EXPECT_EQ(num, 6u);
  EXPECT_EQ(interval, 2u);
  EXPECT_EQ(search_gid_conf(12)->resume, 86400u);
}

// The file read while loading is also the one written. Its blank-separated line comes back with a
// comma, and module 3, for which no level was read, is written with level 0.
TEST_F(LogConfigTest, SavedModuleLevelsAreWrittenInIdOrder) {
  writeFile("/QIR/conf/gid_of_pid.conf", "pid=9 pid_name=b\npid=3 pid_name=a\n");
  writeFile("/startup_disk/conf/conf_local/pid_log_level.conf", "pid=9 level=2\n");
  load();
  EXPECT_EQ(save_pid_log_level(), 0);
  EXPECT_EQ(readFile("/startup_disk/conf/conf_local/pid_log_level.conf"), "pid=3,level=0\npid=9,level=2\n");
}

TEST_F(LogConfigTest, DeviceRequestsWithAndWithoutTheDevice) {
  load(1, true);
  EXPECT_EQ(DBG_SetPidLevel(60, 5), 0);
  EXPECT_EQ(search_pid_conf(60)->level.load(), 5);
  DBG_Log(60, LOG_LEVEL_DBG, "f", 1, 258, "x");
  // Level 5 set through the device lets a DBG line pass; the default of 4 would have dropped it.
  EXPECT_EQ(countContaining("[DBG][x]"), 1u);
  EXPECT_EQ(DRUK_get_num_of_pid(), 1u);
  EXPECT_EQ(DRUK_save_log_level(), 0);
  EXPECT_EQ(DBG_GetAllPidLevel(nullptr, 4), -1);
  EXPECT_EQ(countContaining("<3>param array is NULL\n"), 1u);
  // The list has no 804 and only one 803, the one from DRUK_get_num_of_pid, so the null array was
  // refused before anything was sent to the device.
  EXPECT_EQ(deviceRequests(), (std::vector<unsigned long>{802, 801, 803, 805}));

  load(1, false);
  EXPECT_EQ(DBG_SetPidLevel(60, 5), -1);
  // The unsigned result cannot carry an error code, so a missing device looks the same as a count
  // of 0.
  EXPECT_EQ(DRUK_get_num_of_pid(), 0u);
  EXPECT_EQ(DRUK_save_log_level(), -1);
  // A real array, so the -1 comes from the missing device and not from the null check.
  PidLevelEntry entries[2];
  EXPECT_EQ(DBG_GetAllPidLevel(entries, 2), -1);
  EXPECT_EQ(countContaining("execute ioctl get pid num fail\n"), 1u);
  EXPECT_EQ(countContaining("open /proc/zun/log_level fail\n"), 1u);
}

TEST_F(LogConfigTest, LookupsFindEveryRecordWhileOthersAreInserted) {
  std::string text;
  // Loads the 200 even ids. The odd ids added later fall before or between them in the sorted map,
  // so nearly all insertions shift entries that the readers are looking up.
  for (uint32_t pid = 2; pid <= 400; pid += 2) text += "pid=" + std::to_string(pid) + " pid_name=m\n";
  writeFile("/QIR/conf/gid_of_pid.conf", text);
  load();
  std::atomic<bool> done{false};
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        for (uint32_t pid = 2; pid <= 400; pid += 2) {
          LogModuleConfig *rec = search_pid_conf(pid);
          // Comparing the id as well catches a lookup that lands on a neighbouring record. Misses
          // are counted in an atomic and checked once the threads have ended.
          if (rec == nullptr || rec->pid != pid) misses.fetch_add(1);
        }
      }
    });
  }
  // EXPECT and not ASSERT: returning from here would destroy threads that are still joinable,
  // which terminates the process.
  for (uint32_t pid = 1; pid <= 399; pid += 2) EXPECT_EQ(DBG_SetPidName(pid, "new"), 0);
  // Must come before the joins, since the readers loop until they see it.
  done.store(true);
  for (std::thread &t : readers) t.join();
  EXPECT_EQ(misses.load(), 0);
  for (uint32_t pid = 1; pid <= 400; ++pid) ASSERT_NE(search_pid_conf(pid), nullptr) << pid;
}

}  // namespace
