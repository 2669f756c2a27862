// Rebuild of a view database on request (a client's flush, carried out by
// the DB management service after the check). Least version: the view's
// file is not rebuilt yet; the call only answers whether a view of that id
// is registered. View-DB management thread; takes the registry's read lock.
#pragma once

#include <cstdint>

// 0 for a registered view database, 3 for an unregistered id, 14 for a
// database that is not a view.
int32_t flushDbInst(int32_t dbId);
