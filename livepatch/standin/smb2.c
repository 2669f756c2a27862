/*
 * Stand-in of the SMB2 protocol module "smb2", the target of klp_setinfo_patch: its SET_INFO routine (the
 * old one, which refuses every request), the routines and tables the replacement reaches through
 * live-patch relocations, and a debugfs trigger ("smb2_standin/set_info") that runs one scripted request
 * through smb2_set_info_process and writes its result to the kernel log. Triggers are serialised by
 * s_triggerLock; the records they use are the trigger's own.
 */
#include <linux/ctype.h>
#include <linux/debugfs.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "nasfs.h"
#include "naslog.h"
#include "smb2.h"

/* Sends scripted SET_INFO requests into smb2_set_info_process and logs the return value and the
   status left in the work record. A write to the debugfs file selects a row of s_cases, and
   smb2_run_case builds the request on linked static records and publishes its open in
   s_triggerOpen for the time of the call. The old body uses none of the helpers: the handler table
   and the lookup, handle, error-code and name routines serve a replacement. */
struct nas_log_ratelimit smb2_set_info_log_rl[SMB2_SI_SITE_NUM];

static int smb2_set_file_info(struct smb2_proto_req *req)
{
	return NAS_OK;
}

static int smb2_set_fs_info(struct smb2_proto_req *req)
{
	return SMB2_RESULT_KEEP;
}

static int smb2_set_security_info(struct smb2_proto_req *req)
{
	return 5;
}

/* The quota entry stays empty: such requests complete without a handler. */
smb2_set_info_fn set_info_func[SMB2_SET_INFO_FUNC_NUM] = {
	[SMB2_0_INFO_FILE] = smb2_set_file_info,
	[SMB2_0_INFO_FILESYSTEM] = smb2_set_fs_info,
	[SMB2_0_INFO_SECURITY] = smb2_set_security_info,
};

static DEFINE_MUTEX(s_triggerLock);
/* Set only while smb2_run_case calls the routine, with s_triggerLock held; otherwise NULL, which
   makes lookups fail. */
static struct smb2_open *s_triggerOpen;

/* Compares just the first 8 bytes of file_id with persistent_id, in host byte order. Without a
   match, or outside a run, it returns 2 and leaves *open unset. */
noinline int smb2_get_valid_open_and_update_cred(struct smb2_work *work, const u8 *file_id,
						 struct smb2_open **open)
{
	if (!s_triggerOpen || memcmp(file_id, &s_triggerOpen->persistent_id, sizeof(u64)) != 0)
		return 2;
	*open = s_triggerOpen;
	return NAS_OK;
}

/* Zero means valid; a NULL handle or a generation of 0 gives 1. */
noinline int smb2_check_valid_fh(struct smb2_handle *handle)
{
	return handle && handle->generation ? 0 : 1;
}

/* Sets bit 8 on top of the result: the 5 from smb2_set_security_info becomes 0x105. */
noinline u32 smb2_error_code_get(int result)
{
	return 0x100u | (u32)result;
}

/* buf must have room for SMB_PRINT_NAME_MAX bytes; longer names are cut so that the terminator
   fits. Unprintable characters become '?', so "a\tb" gives "a?b", and a NULL name gives "NULL". */
noinline char *smb_print_name_convert(char *buf, const char *name)
{
	size_t i;

	if (!name)
		name = "NULL";
	for (i = 0; i + 1 < SMB_PRINT_NAME_MAX && name[i]; i++)
		buf[i] = isprint(name[i]) ? name[i] : '?';
	buf[i] = '\0';
	return buf;
}

/* The routine as it was: it refuses every request. */
noinline int smb2_set_info_process(struct smb2_proto_req *req)
{
	pr_info("smb2_standin: old smb2_set_info_process\n");
	/* The status is written only when the whole chain down to the work record exists; a NULL
	   request still gets NAS_ERROR. */
	if (req && req->ctx && req->ctx->work)
		req->ctx->work->status = STATUS_NOT_SUPPORTED;
	return NAS_ERROR;
}

/* ---- trigger ---------------------------------------------------------------------------------- */
struct smb2_trigger_case {
	const char *name;
	u8 info_type;
	u32 length;
};

static const struct smb2_trigger_case s_cases[] = {
	{ "file", SMB2_0_INFO_FILE, 40 },   { "fs", SMB2_0_INFO_FILESYSTEM, 40 },
	{ "security", SMB2_0_INFO_SECURITY, 40 }, { "quota", SMB2_0_INFO_QUOTA, 40 },
	{ "zero-length", SMB2_0_INFO_FILE, 0 }, { "info-type-5", 5, 40 },
};

/* The caller must hold s_triggerLock, because every record here is static and shared by all runs.
   body and work are rebuilt each time; records such as open, conn and sess keep whatever an
   earlier run left in them. */
static int smb2_run_case(const struct smb2_trigger_case *c)
{
	static struct nas_entry entry = { .name = "dir/file.txt", .ino = 12 };
	static struct smb2_handle handle = { .generation = 1 };
	static struct smb2_fnode fnode;
	static struct smb2_open open = { .fnode = &fnode, .handle = &handle, .entry = &entry, .name = "dir/file.txt",
					 .persistent_id = 0x1234, .volatile_id = 0x99, .did = 7 };
	static struct smb2_export export = { .fsid = 3 };
	static struct smb2_share share = { .type = 1, .exp = &export, .name = "share0" };
	static struct smb2_tcon tcon = { .tid = 5, .share = &share };
	static struct smb2_conn conn = { .max_req_size = 65536, .id = 1, .rip = "10.0.0.2", .lip = "10.0.0.1" };
	static struct smb2_sess sess = { .id = 9, .uname = "user", .dname = "domain" };
	static struct smb2_set_info_req body;
	static u8 rsp[8];
	static struct smb2_work work;
	static struct smb2_worker_ctx wctx;
	static struct smb2_proto_req preq;
	/* Calling through a volatile pointer keeps the compiler from inlining the old body, so the
	   call passes the function entry that a live patch redirects. */
	int (*volatile process)(struct smb2_proto_req *) = smb2_set_info_process;
	int ret;

	memset(&body, 0, sizeof(body));
	/* SMB2 fields are little-endian on the wire, hence the conversions; the protocol fixes this
	   size at 33 for SET_INFO, whatever the buffer length. */
	body.StructureSize = cpu_to_le16(33);
	body.InfoType = c->info_type;
	body.BufferLength = cpu_to_le32(c->length);
	/* Fills only the first 8 bytes of FileId, the part that smb2_get_valid_open_and_update_cred
	   compares; the rest stays zero. */
	memcpy(body.FileId, &open.persistent_id, sizeof(u64));
	memset(&work, 0, sizeof(work));
	work = (struct smb2_work){ .req = &body, .rsp = rsp, .conn = &conn, .sess = &sess, .tcon = &tcon,
				   .command = 0x11, .io_id = 0x42, .tenant_id = 1 };
	wctx.work = &work;
	preq.ctx = &wctx;
	/* Must be set before the call, or the lookup would find no open and return 2. */
	s_triggerOpen = &open;
	ret = process(&preq);
	s_triggerOpen = NULL;
	/* With the old routine this shows NAS_ERROR and STATUS_NOT_SUPPORTED for every case. */
	pr_info("smb2_standin: set_info case %s returned %d status 0x%x\n", c->name, ret, work.status);
	return ret;
}

static ssize_t smb2_trigger_write(struct file *file, const char __user *ubuf, size_t len, loff_t *pos)
{
	char name[32];
	size_t i, n = min(len, sizeof(name) - 1);

	if (copy_from_user(name, ubuf, n))
		return -EFAULT;
	name[n] = '\0';
	strim(name);
	for (i = 0; i < ARRAY_SIZE(s_cases); i++) {
		if (strcmp(name, s_cases[i].name) == 0) {
			mutex_lock(&s_triggerLock);
			/* The result is dropped here: the writer gets len back for any known case name and
			   -EINVAL for an unknown one. */
			smb2_run_case(&s_cases[i]);
			mutex_unlock(&s_triggerLock);
			return len;
		}
	}
	return -EINVAL;
}

static const struct file_operations s_triggerFops = {
	.owner = THIS_MODULE,
	.write = smb2_trigger_write,
};

static struct dentry *s_dir;

static int __init smb2_standin_init(void)
{
	/* A debugfs failure does not stop the module from loading; it then merely lacks the trigger
	   file. */
	s_dir = debugfs_create_dir("smb2_standin", NULL);
	debugfs_create_file("set_info", 0200, s_dir, NULL, &s_triggerFops);
	return 0;
}

static void __exit smb2_standin_exit(void)
{
	debugfs_remove_recursive(s_dir);
}

module_init(smb2_standin_init);
module_exit(smb2_standin_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("stand-in SMB2 protocol module");
