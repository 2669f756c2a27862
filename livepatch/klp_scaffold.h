/*
 * The loading scaffold shared by both live-patch modules: at load it turns the module's table of replaced
 * functions into the kernel's patch, object and function records and hands the patch to the live-patch
 * facility, which enables it; at unload it frees the records. Runs in the module's init and exit only.
 */
#ifndef KLP_SCAFFOLD_H
#define KLP_SCAFFOLD_H

#include "klp_env.h"

#ifdef __KERNEL__
#include <linux/livepatch.h>
#include <linux/module.h>
#endif

/* One replaced function: the new code, the old function's name, its module (NULL: vmlinux) and position. */
struct klp_patch_func_entry {
	void *new_func;
	const char *name;
	const char *objname;
	unsigned long sympos;
	bool force; /* apply even where the consistency model would wait (the patch's "force" switch) */
};

struct klp_scaffold {
	struct klp_patch *patch; /* NULL when nothing is registered */
};

/* 0 with the patch enabled; -ENOMEM (all records freed); or the facility's refusal (records freed). */
int klp_scaffold_load(struct klp_scaffold *scaffold, struct module *mod, const struct klp_patch_func_entry *table,
		      size_t count);
/* Frees the records; the facility has released the patch once it was disabled. */
void klp_scaffold_unload(struct klp_scaffold *scaffold);

#endif /* KLP_SCAFFOLD_H */
