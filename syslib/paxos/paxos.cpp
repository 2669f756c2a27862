// Paxos library calls the server already makes while the threaded wrapper
// over the core is not written: log trimming, which finds no instance to
// trim. Any thread; the test record of calls sits under s_paxosTestLock.
#include "syslib/paxos/paxos.h"

#include <mutex>
#include <vector>

#ifdef KEMO_TEST_HOOKS
static std::mutex s_paxosTestLock;
static std::vector<int32_t> s_removeCalls;
static int32_t s_removeResult = PAXOS_NOTHING_TO_REMOVE;
#endif

int32_t paxosRemoveLogs(int32_t paxosId)
{
#ifdef KEMO_TEST_HOOKS
  {
    std::lock_guard<std::mutex> guard(s_paxosTestLock);
    s_removeCalls.push_back(paxosId);
    if (paxosId >= 0) return s_removeResult;
  }
#endif
  return paxosId < 0 ? -1 : PAXOS_NOTHING_TO_REMOVE;
}

#ifdef KEMO_TEST_HOOKS
uint32_t paxosTestRemoveLogsCalls(int32_t *ids, uint32_t capacity)
{
  std::lock_guard<std::mutex> guard(s_paxosTestLock);
  for (uint32_t i = 0; ids != nullptr && i < capacity && i < s_removeCalls.size(); i++) ids[i] = s_removeCalls[i];
  return static_cast<uint32_t>(s_removeCalls.size());
}

void paxosTestSetRemoveLogsResult(int32_t result)
{
  std::lock_guard<std::mutex> guard(s_paxosTestLock);
  s_removeResult = result;
}

void paxosTestReset(void)
{
  std::lock_guard<std::mutex> guard(s_paxosTestLock);
  s_removeCalls.clear();
  s_removeResult = PAXOS_NOTHING_TO_REMOVE;
}
#endif
