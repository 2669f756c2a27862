// The hand-off record of the DB instance manager (inst_handoff.h): empty
// until the storage layer's and the Paxos wrapper's init rows fill it. Any
// thread; every entry is atomic.
#include "instance/inst_handoff.h"

InstHandOffs g_instHandOffs;

#ifdef KEMO_TEST_HOOKS
void instHandOffsTestClear(void) {
  InstHandOffs &h = g_instHandOffs;
  h.createContext.store(nullptr);
  h.execOp.store(nullptr);
  h.destroyContext.store(nullptr);
  h.stopPaxos.store(nullptr);
  h.finiPaxos.store(nullptr);
}
#endif
