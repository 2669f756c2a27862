/*
 * Module klp_setinfo_patch: replaces smb2's SET_INFO routine while the system runs. Its table of replaced
 * functions is handed to the loading scaffold at load; the patch is enabled there and, once disabled
 * through sysfs, its records are freed at unload.
 */
#include <linux/module.h>

#include "klp_scaffold.h"
#include "smb2.h"

static const struct klp_patch_func_entry s_funcs[] = {
	{ .new_func = smb2_set_info_process, .name = "smb2_set_info_process", .objname = "smb2", .sympos = 0,
	  .force = true },
};

static struct klp_scaffold s_scaffold;

static int __init klp_setinfo_patch_init(void)
{
	return klp_scaffold_load(&s_scaffold, THIS_MODULE, s_funcs, ARRAY_SIZE(s_funcs));
}

static void __exit klp_setinfo_patch_exit(void)
{
	klp_scaffold_unload(&s_scaffold);
}

module_init(klp_setinfo_patch_init);
module_exit(klp_setinfo_patch_exit);
MODULE_LICENSE("GPL");
MODULE_INFO(livepatch, "Y");
MODULE_DESCRIPTION("live patch of smb2_set_info_process");
