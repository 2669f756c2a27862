/*
 * Builds the kernel's live-patch records from a module's table of replaced functions: one object per
 * target module (in table order), each with its functions, every array closed by an empty entry as the
 * facility expects. Runs only in module init and exit; keeps no state beyond the scaffold record.
 */
#include "klp_scaffold.h"

#ifdef __KERNEL__
#include <linux/slab.h>
#include <linux/string.h>
#endif

static bool klp_same_object(const char *a, const char *b)
{
	if (!a || !b)
		return a == b;
	return strcmp(a, b) == 0;
}

/* Index of the first table entry naming the same object as entry i. */
static size_t klp_first_of_object(const struct klp_patch_func_entry *table, size_t i)
{
	size_t j;

	for (j = 0; j < i; j++)
		if (klp_same_object(table[j].objname, table[i].objname))
			return j;
	return i;
}

static void klp_free_records(struct klp_patch *patch)
{
	struct klp_object *obj;

	if (!patch)
		return;
	if (patch->objs) {
		for (obj = patch->objs; obj->funcs || obj->name; obj++)
			kfree(obj->funcs);
		kfree(patch->objs);
	}
	kfree(patch);
}

static struct klp_patch *klp_build_records(struct module *mod, const struct klp_patch_func_entry *table,
					   size_t count)
{
	struct klp_patch *patch;
	size_t objects = 0, i, j, o, f;

	for (i = 0; i < count; i++)
		if (klp_first_of_object(table, i) == i)
			objects++;

	patch = kzalloc(sizeof(*patch), GFP_KERNEL);
	if (!patch)
		return NULL;
	patch->mod = mod;
	patch->objs = kcalloc(objects + 1, sizeof(*patch->objs), GFP_KERNEL);
	if (!patch->objs)
		goto fail;

	for (i = 0, o = 0; i < count; i++) {
		struct klp_object *obj;
		size_t funcs = 0;

		if (klp_first_of_object(table, i) != i)
			continue;
		for (j = i; j < count; j++)
			if (klp_same_object(table[j].objname, table[i].objname))
				funcs++;
		obj = &patch->objs[o++];
		obj->funcs = kcalloc(funcs + 1, sizeof(*obj->funcs), GFP_KERNEL);
		if (!obj->funcs)
			goto fail;
		obj->name = table[i].objname;
		for (j = i, f = 0; j < count; j++) {
			if (!klp_same_object(table[j].objname, table[i].objname))
				continue;
			obj->funcs[f].old_name = table[j].name;
			obj->funcs[f].new_func = table[j].new_func;
			obj->funcs[f].old_sympos = table[j].sympos;
			f++;
		}
	}
	return patch;

fail:
	klp_free_records(patch);
	return NULL;
}

int klp_scaffold_load(struct klp_scaffold *scaffold, struct module *mod, const struct klp_patch_func_entry *table,
		      size_t count)
{
	struct klp_patch *patch;
	int ret;

	scaffold->patch = NULL;
	patch = klp_build_records(mod, table, count);
	if (!patch)
		return -ENOMEM;
	ret = klp_enable_patch(patch);
	if (ret) {
		klp_free_records(patch);
		return ret;
	}
	scaffold->patch = patch;
	return 0;
}

void klp_scaffold_unload(struct klp_scaffold *scaffold)
{
	klp_free_records(scaffold->patch);
	scaffold->patch = NULL;
}
