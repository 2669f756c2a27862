// kemo-faults check: after a campaign, compares every node's database file
// (rows of t1 and t3 with their record versions, and the database version)
// and checks the recorded history against them (faultsCheckHistory):
// - every acknowledged write is applied exactly once, an unacknowledged one
//   at most once, and no row comes from an attempt that was never made;
// - each register ends at its last applied write, so writes applied whole and
//   in their order;
// - every read of a register returns a value written to it, no older than the
//   last acknowledged write before the read, never older than an earlier
//   read, and from a write that is in the files;
// - the subscriber's publications of t1 form one chain of versions (each
//   names the one before it) from each subscription on, with no row twice
//   and none that the files lack.
// One thread. Prints the figures and one line per violation; exit 0 when none,
// 1 on a violation, 2 for a bad command line or unreadable input.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/kemo_faults.h"

namespace {

// Loads the client logs and the follower's lines, then dumps the nodes' databases again and again
// until they agree or the deadline passes. Node 0's dump becomes the reference state, against
// which faultsCheckHistory replays each client log in checkClient and the subscriber's stream in
// checkFollow. Violations are collected as text instead of ending the run, and one FaultsFigures
// gathers the counts of both checks. The history checks work on their arguments alone, so they can
// run without a database or a log file.
struct KeyTrack {
  // 0 means none yet, here and in lastRead: the client numbers its attempts from 1 and creates the
  // registers with 0.
  uint64_t lastAcked = 0;
  // The highest value read so far, not the latest one.
  uint64_t lastRead = 0;
  // Sorted, which the last pass of checkClient needs to find the newest applied write.
  std::set<uint64_t> attempts;
};

// Must spell the key just as the client inserts it: attempt 17 of client 3 is "w-3-17".
std::string logKey(uint32_t client, uint64_t attempt) {
  return "w-" + std::to_string(client) + "-" + std::to_string(attempt);
}

// Replays the log line by line, so the last acknowledged and last read values are those as of the
// current line; two passes over the end state follow. A register's key holds the client's id, so a
// single log tells all the writes it should have seen.
void checkClient(const FaultsClientLog &log, const FaultsFinalState &state, FaultsFigures *fig,
                 std::vector<std::string> *bad) {
  const std::string who = "client " + std::to_string(log.id) + ": ";
  auto rows = [&](const std::string &key) {
    auto it = state.logRows.find(key);
    return it == state.logRows.end() ? 0 : it->second;
  };
  std::map<uint32_t, KeyTrack> keys;
  std::set<std::string> made;
  bool ended = false;
  for (const std::string &line : log.lines) {
    unsigned k = 0;
    unsigned long long i = 0;
    char word[64] = "";
    // Takes only the first word of the outcome; the reason after "fail" is left unread. Each word
    // other than "ok" counts as a failure.
    if (sscanf(line.c_str(), "W %u %llu %63s", &k, &i, word) == 3) {
      KeyTrack &t = keys[k];
      t.attempts.insert(i);
      std::string key = logKey(log.id, i);
      made.insert(key);
      int n = rows(key);
      if (strcmp(word, "ok") == 0) {
        fig->writesAcked++;
        t.lastAcked = i;
        if (n != 1)
          bad->push_back(who + "acknowledged write " + key + " is held " + std::to_string(n) + " times");
      } else {
        fig->writesFailed++;
        if (n > 1)
          bad->push_back(who + "unacknowledged write " + key + " is held " + std::to_string(n) + " times");
        // The write may have been applied with only its answer lost, so both 0 and 1 rows are in
        // order here.
        if (n == 1) fig->failedButApplied++;
      }
    } else if (sscanf(line.c_str(), "R %u %63s", &k, word) == 2) {
      if (strcmp(word, "fail") == 0) continue;
      unsigned long long v = strtoull(word, nullptr, 10);
      KeyTrack &t = keys[k];
      fig->reads++;
      std::string what = who + "read of register " + std::to_string(k) + " gave " + std::to_string(v);
      // 0 is the value the register row was created with, so it needs no attempt. The tests form a
      // chain, and a read is reported for the first one it breaks.
      if (v != 0 && t.attempts.count(v) == 0) {
        bad->push_back(what + ", a value never written to it");
      } else if (v < t.lastAcked) {
        bad->push_back(what + ", older than the acknowledged " + std::to_string(t.lastAcked));
      } else if (v < t.lastRead) {
        bad->push_back(what + " after an earlier read gave " + std::to_string(t.lastRead));
      } else if (v != 0 && rows(logKey(log.id, v)) != 1) {
        bad->push_back(what + ", but its write " + logKey(log.id, v) + " is not in the files");
      }
      // The maximum keeps an old value from lowering the bar: reads of 9, 5 and 7 report both the
      // 5 and the 7.
      t.lastRead = std::max<uint64_t>(t.lastRead, v);
    } else if (line.rfind("end ", 0) == 0) {
      ended = true;
    }
  }
  if (!ended) bad->push_back(who + "its log has no end line (the client died)");
  // Rows of this client's attempts that its log never made.
  const std::string prefix = "w-" + std::to_string(log.id) + "-";
  // The map is sorted, so the keys with this prefix lie side by side from lower_bound on. The
  // closing dash keeps client 1 from picking up rows of client 12.
  for (auto it = state.logRows.lower_bound(prefix);
       it != state.logRows.end() && it->first.rfind(prefix, 0) == 0; ++it) {
    if (made.count(it->first) == 0) bad->push_back(who + "row " + it->first + " of an attempt never made");
  }
  // Each register ends at the last of its writes that applied.
  for (const auto &[k, t] : keys) {
    // Stays 0, the register's first value, when none of the writes was applied.
    uint64_t last = 0;
    // Runs upwards, so the final assignment is the newest applied attempt: of 1, 5 and 9 with rows
    // for 1 and 5, the register has to hold 5.
    for (uint64_t i : t.attempts) {
      if (rows(logKey(log.id, i)) == 1) last = i;
    }
    std::string reg = "r-" + std::to_string(log.id) + "-" + std::to_string(k);
    auto it = state.registers.find(reg);
    if (it == state.registers.end()) {
      bad->push_back(who + "register " + reg + " is missing");
    } else if (it->second != last) {
      bad->push_back(who + "register " + reg + " holds " + std::to_string(it->second) +
                     ", the last write applied is " + std::to_string(last));
    }
  }
}

// Insert lines gather keys, and the t1 publication line after them checks the version chain and
// judges those keys. confirmed is the version the next publication must name: after subscribing at
// 10, registered=10 version=12 fits, and the one after it must say registered=12.
void checkFollow(const std::vector<std::string> &lines, const FaultsFinalState &state, FaultsFigures *fig,
                 std::vector<std::string> *bad) {
  std::vector<std::string> keys;
  // Counts over the whole stream, so a row sent again after a new subscription is also a repeat.
  std::map<std::string, int> published;
  bool subscribed = false;
  uint64_t confirmed = 0;
  for (const std::string &line : lines) {
    char key[80] = "";
    char table[80] = "";
    int db = 0;
    unsigned long long registered = 0, version = 0;
    if (line.rfind("message opcode=", 0) == 0) {
      // Drops keys left from a message that had no t1 publication, so they are not charged to the
      // next one.
      keys.clear();
    } else if (sscanf(line.c_str(), "insert table=\"t1\" key=\"%79[^\"]\"", key) == 1) {
      keys.push_back(key);
    } else if (line.rfind("subscribed db=", 0) == 0) {
      size_t at = line.find(" version=");
      if (at != std::string::npos) {
        if (subscribed) fig->freshSubscriptions++;
        subscribed = true;
        // The chain starts again at the version named here; 9 is the length of " version=".
        confirmed = strtoull(line.c_str() + at + 9, nullptr, 10);
      }
    } else if (sscanf(line.c_str(), "publication db=%d table=\"%79[^\"]\" registered=%llu version=%llu", &db,
                      table, &registered, &version) == 4 &&
               strcmp(table, "t1") == 0) {
      fig->publications++;
      if (!subscribed) {
        bad->push_back("subscriber: publication of version " + std::to_string(version) +
                       " before subscribing");
      } else if (registered != confirmed || version <= confirmed) {
        bad->push_back("subscriber: publication of version " + std::to_string(version) + " names " +
                       std::to_string(registered) + ", the last version received is " +
                       std::to_string(confirmed));
      }
      // Going on from the highest version seen keeps one gap from being reported at each later
      // publication: with 10 confirmed, registered=11 version=12 is one violation, and a following
      // registered=12 fits again.
      confirmed = std::max<uint64_t>(confirmed, version);
      fig->lastPublished = confirmed;
      for (const std::string &k : keys) {
        // Testing for exactly 2 reports a row once, however often it comes again.
        if (++published[k] == 2) bad->push_back("subscriber: row " + k + " published twice");
        if (state.logRows.count(k) == 0)
          bad->push_back("subscriber: row " + k + " published but not in the files");
      }
      keys.clear();
    }
  }
  if (!subscribed) bad->push_back("subscriber: never subscribed");
}

// ---- the files ------------------------------------------------------------------
struct NodeDump {
  bool ok = false;
  std::string why;
  // One string per row, "key|value|record version", so comparing nodes compares the record
  // versions as well.
  std::vector<std::string> t1, t3;
  // Stays empty unless the version table holds exactly one row; sameDumps then does not accept the
  // node.
  std::string version;
};

// Appends each row as its columns joined by "|", with NULL spelled out. On a failure the rows read
// before it stay in *rows, so the result has to be tested first.
bool query(sqlite3 *db, const std::string &sql, std::vector<std::string> *rows, std::string *why) {
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    *why = sqlite3_errmsg(db);
    return false;
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    std::string row;
    for (int c = 0; c < sqlite3_column_count(st); c++) {
      const unsigned char *t = sqlite3_column_text(st, c);
      row += (c > 0 ? "|" : "") + std::string(t != nullptr ? reinterpret_cast<const char *>(t) : "NULL");
    }
    rows->push_back(row);
  }
  // Fetched before later calls on the connection can replace the message.
  if (rc != SQLITE_DONE) *why = sqlite3_errmsg(db);
  sqlite3_finalize(st);
  return rc == SQLITE_DONE;
}

NodeDump dumpNode(const std::string &path) {
  NodeDump d;
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    d.why = "cannot open " + path;
    // SQLite usually hands out a handle even when opening fails, and it has to be closed too;
    // closing a null one does nothing.
    sqlite3_close(db);
    return d;
  }
  // Waits up to 2 seconds for a lock held by another connection instead of failing at once.
  sqlite3_busy_timeout(db, 2000);
  std::vector<std::string> version;
  // The && chain stops at the first failing query, so why describes that one. ORDER BY gives the
  // nodes the same row order, without which equal tables could compare as different.
  d.ok = query(db, "SELECT k, v, kemo_resverved_version FROM t1 ORDER BY k", &d.t1, &d.why) &&
         query(db, "SELECT k, v, kemo_resverved_version FROM t3 ORDER BY k", &d.t3, &d.why) &&
         query(db, "SELECT version FROM db_snapshot_version_tbl", &version, &d.why);
  if (d.ok && version.size() == 1) d.version = version[0];
  sqlite3_close(db);
  return d;
}

// Node 0 is compared with itself as well, which puts its ok flag and version through the same
// test.
bool sameDumps(const std::vector<NodeDump> &dumps) {
  for (const NodeDump &d : dumps) {
    if (!d.ok || d.version.empty() || d.t1 != dumps[0].t1 || d.t3 != dumps[0].t3 ||
        d.version != dumps[0].version) {
      return false;
    }
  }
  return true;
}

FaultsFinalState stateOf(const NodeDump &d) {
  FaultsFinalState s;
  // Counts instead of setting, so a key held twice shows up as 2: "w-3-17|17|52" adds one to
  // "w-3-17".
  for (const std::string &row : d.t1) s.logRows[row.substr(0, row.find('|'))]++;
  for (const std::string &row : d.t3) {
    size_t a = row.find('|');
    // strtoull stops at the second bar, so "r-3-1|17|52" gives 17.
    s.registers[row.substr(0, a)] = strtoull(row.c_str() + a + 1, nullptr, 10);
  }
  return s;
}

std::vector<std::string> readLines(const std::string &path, bool *ok) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  *ok = static_cast<bool>(in);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

// Adds to *figures without resetting it, so the caller passes a fresh one.
std::vector<std::string> faultsCheckHistory(const std::vector<FaultsClientLog> &clients,
                                            const FaultsFinalState &state,
                                            const std::vector<std::string> &followLines,
                                            FaultsFigures *figures) {
  std::vector<std::string> bad;
  for (const FaultsClientLog &log : clients) checkClient(log, state, figures, &bad);
  checkFollow(followLines, state, figures, &bad);
  return bad;
}

int runFaultsCheck(int argc, char **argv) {
  std::string run, name, follow;
  int nodes = 0;
  int waitSeconds = 120;
  std::vector<std::string> logs;
  for (int i = 0; i < argc; i++) {
    std::string a = argv[i];
    // An option that comes last without its value matches no branch above the final one and is
    // refused as a bad option.
    bool hasValue = i + 1 < argc;
    if (a == "--run" && hasValue) {
      run = argv[++i];
    } else if (a == "--db" && hasValue) {
      name = argv[++i];
    } else if (a == "--nodes" && hasValue) {
      // atoi gives 0 for text that is no number, which the range check below turns into the usage
      // message.
      nodes = atoi(argv[++i]);
    } else if (a == "--follow" && hasValue) {
      follow = argv[++i];
    } else if (a == "--wait" && hasValue) {
      waitSeconds = atoi(argv[++i]);
    } else if (a.rfind("--", 0) != 0) {
      logs.push_back(a);
    } else {
      fprintf(stderr, "kemo-faults check: bad option %s\n", a.c_str());
      return 2;
    }
  }
  if (run.empty() || name.empty() || nodes < 1 || nodes > 8 || follow.empty() || logs.empty() ||
      waitSeconds < 1) {
    fprintf(
        stderr,
        "usage: kemo-faults check --run RUN --db NAME --nodes N --follow FILE [--wait SEC] CLIENT_LOG...\n");
    return 2;
  }
  std::vector<FaultsClientLog> clients;
  for (const std::string &path : logs) {
    bool ok = false;
    FaultsClientLog log;
    log.lines = readLines(path, &ok);
    unsigned id = 0;
    bool named = false;
    for (const std::string &line : log.lines) {
      // The id comes from the log's own "client C" line, so neither file names nor their order
      // matter.
      if (sscanf(line.c_str(), "client %u", &id) == 1) {
        named = true;
        break;
      }
    }
    if (!ok || !named) {
      fprintf(stderr, "kemo-faults check: %s is not a client log\n", path.c_str());
      return 2;
    }
    log.id = id;
    clients.push_back(std::move(log));
  }
  bool followOk = false;
  std::vector<std::string> followLines = readLines(follow, &followOk);
  if (!followOk) {
    fprintf(stderr, "kemo-faults check: cannot read %s\n", follow.c_str());
    return 2;
  }
  // The nodes apply the last versions in their own time: wait until the files agree.
  std::vector<NodeDump> dumps;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
  for (;;) {
    dumps.clear();
    for (int n = 0; n < nodes; n++) {
      dumps.push_back(
          dumpNode(run + "/node" + std::to_string(n) + "/QIR/devices/md200/" + name + "_0/" + name));
    }
    // Past the deadline the last dumps are used as they are, and what still differs is reported
    // below. The files are looked at once at least.
    if (sameDumps(dumps) || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // between looks at the files
  }
  std::vector<std::string> bad;
  for (int n = 0; n < nodes; n++) {
    const NodeDump &d = dumps[static_cast<size_t>(n)];
    if (!d.ok) {
      bad.push_back("node " + std::to_string(n) + ": " + d.why);
    } else if (n > 0 && (d.t1 != dumps[0].t1 || d.t3 != dumps[0].t3 || d.version != dumps[0].version)) {
      bad.push_back("node " + std::to_string(n) + " differs from node 0: version " + d.version + " vs " +
                    dumps[0].version + ", " + std::to_string(d.t1.size()) + " vs " +
                    std::to_string(dumps[0].t1.size()) + " log rows, registers " +
                    (d.t3 == dumps[0].t3 ? "alike" : "differ"));
    }
  }
  FaultsFigures fig;
  // The history is judged by node 0 even when nodes differ, as those differences are already in
  // the list.
  std::vector<std::string> history = faultsCheckHistory(clients, stateOf(dumps[0]), followLines, &fig);
  bad.insert(bad.end(), history.begin(), history.end());
  printf(
      "check: version=%s log_rows=%zu acked=%llu failed=%llu failed_but_applied=%llu reads=%llu "
      "publications=%llu last_published=%llu fresh_subscriptions=%llu violations=%zu\n",
      dumps[0].version.c_str(), dumps[0].t1.size(), static_cast<unsigned long long>(fig.writesAcked),
      static_cast<unsigned long long>(fig.writesFailed),
      static_cast<unsigned long long>(fig.failedButApplied), static_cast<unsigned long long>(fig.reads),
      static_cast<unsigned long long>(fig.publications), static_cast<unsigned long long>(fig.lastPublished),
      static_cast<unsigned long long>(fig.freshSubscriptions), bad.size());
  // Only the printed lines are capped; the violations figure and the exit status count them all.
  // With 120 violations, 50 are listed and "70 more" follows.
  for (size_t i = 0; i < bad.size() && i < 50; i++) printf("violation: %s\n", bad[i].c_str());
  if (bad.size() > 50) printf("violation: ... %zu more\n", bad.size() - 50);
  return bad.empty() ? 0 : 1;
}
