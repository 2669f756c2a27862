/*
 * The storage system's protocol file-system layer (stand-in module "nasfs"): the directory entries that opens
 * of the protocol modules point at. Read-only for its callers.
 */
#ifndef NASFS_H
#define NASFS_H

#include "klp_env.h"

struct nas_entry {
  const char *name;  /* NULL for an entry that has no name (a root or an unlinked entry) */
  u64 ino;
};

/* The entry's name, or NULL. */
const char *nas_entry_name_get(const struct nas_entry *entry);

#endif /* NASFS_H */
