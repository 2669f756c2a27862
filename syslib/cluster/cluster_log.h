// Log lines of the cluster stand-ins (monitor client, event proxy, cluster
// information): straight to syslog, as the other platform libraries do (they
// do not use the server's DBG_Log). Any thread; the test sink is an atomic.
#pragma once

void clusterLog(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

#ifdef KEMO_TEST_HOOKS
// Every line also goes to sink (called on any thread); null ends it.
void clusterTestSetLogSink(void (*sink)(int priority, const char *line));
#endif
