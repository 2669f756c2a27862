/*
 * Stand-in of the storage system's protocol file-system layer "nasfs": the directory entries of opens.
 * No state of its own.
 */
#include <linux/module.h>

#include "nasfs.h"

const char *nas_entry_name_get(const struct nas_entry *entry)
{
	return entry ? entry->name : NULL;
}
EXPORT_SYMBOL(nas_entry_name_get);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("stand-in protocol file-system layer");
