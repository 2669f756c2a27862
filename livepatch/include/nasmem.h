/*
 * The storage system's kernel memory module (stand-in module "nasmem"): typed allocations that name their
 * user. The calls are safe in any context that the allocation flags allow.
 */
#ifndef NASMEM_H
#define NASMEM_H

#include "klp_env.h"

/* Allocation types of the callers (the protocol layer's print buffers are type 2). */
#define NAS_MEM_TYPE_PROTO 2

/* Zero-filled block of size bytes; NULL when memory runs out. func, line and caller identify the user. */
void *nas_mem_zalloc(size_t size, gfp_t flags, int type, const char *func, int line, unsigned long caller);
void nas_mem_free(void *ptr);

#endif /* NASMEM_H */
