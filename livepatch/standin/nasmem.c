/*
 * Stand-in of the storage system's kernel memory module "nasmem": typed allocations on the kernel's slab.
 * No state of its own.
 */
#include <linux/module.h>
#include <linux/slab.h>

#include "nasmem.h"

void *nas_mem_zalloc(size_t size, gfp_t flags, int type, const char *func, int line, unsigned long caller)
{
	return kzalloc(size, flags);
}
EXPORT_SYMBOL(nas_mem_zalloc);

void nas_mem_free(void *ptr)
{
	kfree(ptr);
}
EXPORT_SYMBOL(nas_mem_free);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("stand-in kernel memory module");
