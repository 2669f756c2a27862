/*
 * Stand-in of the remote file-operation packaging module "pyx", the target of klp_readdirplus_patch: its
 * READDIRPLUS-ex unpacking (the old one, which refuses every request), the routines and statics the
 * replacement reaches through live-patch relocations, and a debugfs trigger ("pyx_standin/readdirplus")
 * that unpacks one scripted request and writes the result to the kernel log. Triggers are serialised by
 * s_triggerLock; a message's memory is freed when its trigger ends.
 */
#include <linux/debugfs.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "naslog.h"
#include "pyx.h"

/* Pushes a scripted READDIRPLUS-ex request through remoteUnpackageReaddirPlusEx, so that the log
   shows whether the old body or a replacement answered. A write to the debugfs file picks a row of
   s_cases by name; pyx_run_case turns it into request bytes and a message, calls the routine, logs
   what it left in the message and then releases that. Memory has two owners: blocks from
   mallocContextDataWithLoc belong to the message, while pool buffers and the sgl are released by
   freeRemoteReaddirPlusExRes, which has to run before the blocks go. */
int g_pyxFlowPrint = 2;
module_param_named(flow_print, g_pyxFlowPrint, int, 0644);
struct pyx_flow_site pyx_readdirplus_flow_sites[PYX_RDP_SITE_NUM];

#define PYX_MSG_BLOCKS 8
struct pyx_msg {
	struct pyx_readdirplus_data data;
	void *blocks[PYX_MSG_BLOCKS]; /* context memory: freed with the message */
};

struct pyx_cred {
	u32 uid;
	u32 gid;
};

struct pyx_sgl {
	u64 buf;
	u32 size;
	u16 pages;
};

noinline struct pyx_readdirplus_data *getDataSafe(struct pyx_msg *msg, int module, const char *func)
{
	return &msg->data;
}

/* Takes the first empty slot, so the block is freed with the message and callers must not free it
   themselves. Once all eight slots are filled the next call gets NULL; a failed kzalloc leaves its
   slot empty for a later call. */
noinline void *mallocContextDataWithLoc(struct pyx_msg *msg, u32 size, int module, const char *func)
{
	int i;

	for (i = 0; i < PYX_MSG_BLOCKS; i++) {
		if (!msg->blocks[i]) {
			msg->blocks[i] = kzalloc(size, GFP_KERNEL);
			return msg->blocks[i];
		}
	}
	return NULL;
}

/* Returns a copy of the first len bytes that belongs to the message, or NULL when recv is missing,
   holds fewer than len bytes, or no block can be had. */
noinline void *getMsg(struct pyx_recv_data *recv, struct pyx_msg_desc *desc, struct pyx_msg *msg, u32 len)
{
	void *copy;

	if (!recv || recv->len < len)
		return NULL;
	copy = mallocContextDataWithLoc(msg, len, PYX_MODULE_ID, __func__);
	if (copy)
		memcpy(copy, recv->bytes, len);
	return copy;
}

noinline void *allocPyxMemory(int pool, u32 size, const char *func, int line)
{
	return kzalloc(size, GFP_KERNEL);
}

noinline void freePyxMemory(void *ptr, const char *func, int line)
{
	kfree(ptr);
}

noinline struct pyx_cred *allocCred(struct pyx_msg *msg)
{
	return mallocContextDataWithLoc(msg, sizeof(struct pyx_cred), PYX_MODULE_ID, __func__);
}

noinline int decodeCred(const u8 *bytes, struct pyx_cred *cred, u32 len)
{
	if (len < sizeof(*cred))
		return -EINVAL;
	memcpy(cred, bytes, sizeof(*cred));
	return 0;
}

noinline void copySgl2BufferByEntryStart(void *buf, u32 len, struct pyx_recv_data *recv, bool past_inline)
{
	memcpy(buf, recv->bytes + (past_inline ? PYX_CRED_START_PAST : PYX_CRED_START_INLINE), len);
}

/* Unlike allocCred, this hands out memory outside the message, to be released with freePyxMemory.
   A buffer shorter than the 8 bytes of a pyx_cred gives -EINVAL and leaves *cred untouched; a
   failed allocation leaves it NULL. */
noinline int getCredInfoFromBuffer(void *buf, u32 len, struct pyx_cred **cred)
{
	if (len < sizeof(**cred))
		return -EINVAL;
	*cred = allocPyxMemory(PYX_MEM_POOL, sizeof(**cred), __func__, __LINE__);
	if (!*cred)
		return -ENOMEM;
	memcpy(*cred, buf, sizeof(**cred));
	return 0;
}

noinline void showCredInfoInner(int level, u32 len, struct pyx_cred *cred, const char *func, int line)
{
	DBG_Log(PYX_MODULE_ID, level, func, line, 0, "cred len %u uid %u gid %u", len, cred ? cred->uid : 0,
		cred ? cred->gid : 0);
}

/* Sets only the page count; buf and size stay zero until buffer2Sgl fills them. A chain stored in
   data->sgl is freed by freeRemoteReaddirPlusExRes. */
noinline int allocSglChain(struct pyx_sgl **chain, u16 pages, int module, const char *func, int line)
{
	*chain = kzalloc(sizeof(**chain), GFP_KERNEL);
	if (!*chain)
		return -ENOMEM;
	(*chain)->pages = pages;
	return 0;
}

noinline int buffer2Sgl(u64 buf, u32 size, struct pyx_sgl *chain, u16 pages)
{
	if (!buf)
		return -EFAULT;
	chain->buf = buf;
	chain->size = size;
	return 0;
}

/* Copes with a half-built message: ctx may be NULL, and kfree ignores buffers that were never
   allocated. Pointers are cleared once freed, so a second call finds nothing left to release. ctx
   itself is not freed here. */
noinline void freeRemoteReaddirPlusExRes(struct pyx_readdirplus_data *data)
{
	struct pyx_readdirplus_ctx *ctx = data->ctx;

	if (ctx) {
		/* An inline credential is only forgotten, not freed: if it came from allocCred it is a
		   message block, and freeing it here would release it twice. */
		if (data->cred_mode != PYX_CRED_MODE_INLINE)
			freePyxMemory(ctx->cred, __func__, __LINE__);
		ctx->cred = NULL;
		if (ctx->flags & PYX_FLAG_POOL_REPLY) {
			freePyxMemory(ctx->reply_buf, __func__, __LINE__);
			ctx->reply_buf = NULL;
		}
	}
	freePyxMemory(data->cred_buf, __func__, __LINE__);
	data->cred_buf = NULL;
	kfree(data->sgl);
	data->sgl = NULL;
}

/* pyx_run_case compares ctx->fill with this function's address and prints fill 1 on a match. */
noinline int fillDirPlusExRemote(struct pyx_readdirplus_data *data, void *entry)
{
	return 0;
}

/* The routine as it was: it refuses every request. */
noinline int remoteUnpackageReaddirPlusEx(struct pyx_recv_data *recv, struct pyx_msg_desc *desc,
					  struct pyx_msg *msg)
{
	/* Tells in the log that the old body ran; a call redirected to a replacement does not print
	   it. */
	pr_info("pyx_standin: old remoteUnpackageReaddirPlusEx\n");
	return (int)PYX_ERR_GENERAL;
}

/* ---- trigger ---------------------------------------------------------------------------------- */
struct pyx_trigger_case {
	const char *name;
	u32 reply_size;
	u32 flags;
	u32 cred_mode;
	u32 cred_len;
};

/* A cred_len of 8 is exactly one pyx_cred, two u32 values. */
static const struct pyx_trigger_case s_cases[] = {
	{ "plain", 4097, 0, 0, 0 },
	{ "pool-inline-cred", 4096, PYX_FLAG_POOL_REPLY, PYX_CRED_MODE_INLINE, 8 },
	{ "copied-cred", 8192, 0, 0, 8 },
	{ "reply-too-small", 1, 0, 0, 0 },
};

static DEFINE_MUTEX(s_triggerLock);

static void pyx_run_case(const struct pyx_trigger_case *c)
{
	/* Static to keep both buffers off the small kernel stack. All runs share them, so the caller
	   must hold s_triggerLock, and they are cleared before each use. */
	static u8 bytes[sizeof(struct pyx_readdirplus_req) + 64];
	static struct pyx_msg msg;
	struct pyx_readdirplus_req *req = (struct pyx_readdirplus_req *)bytes;
	struct pyx_recv_data recv = { .bytes = bytes, .len = sizeof(bytes) };
	struct pyx_msg_desc desc = { .id = 1, .val = 0xabcdef, .len = 100 };
	/* The volatile pointer forces a real call to the function's entry, where live patching
	   redirects it; the compiler cannot inline or specialise the old body here. */
	int (*volatile unpack)(struct pyx_recv_data *, struct pyx_msg_desc *, struct pyx_msg *) =
		remoteUnpackageReaddirPlusEx;
	struct pyx_readdirplus_ctx *ctx;
	struct pyx_reply_head *head;
	int i, ret;

	memset(bytes, 0, sizeof(bytes));
	memset(&msg, 0, sizeof(msg));
	req->cookie = 5;
	req->dircount = 10;
	req->reply_size = c->reply_size;
	req->verifier = 0x77;
	req->attr_mask = 0xff;
	req->cred_len = c->cred_len;
	req->cred[0] = 100; /* uid 100, gid 200 (little endian) */
	req->cred[4] = 200;
	req->flags = c->flags;
	req->data_buf = 0x1000;
	msg.data.opcode = PYX_OP_READDIRPLUS_EX;
	msg.data.cred_mode = c->cred_mode;

	ret = unpack(&recv, &desc, &msg);
	ctx = msg.data.ctx;
	head = ctx ? ctx->reply_buf : NULL;
	/* After the old routine ctx and sgl are still NULL, so fill, pages and free print 0 and cred
	   prints -1. The line has to come before the release below, which clears these pointers. */
	pr_info("pyx_standin: readdirplus case %s returned %d fill %d pages %u free %u cred %d\n", c->name, ret,
		ctx && ctx->fill == fillDirPlusExRemote, msg.data.sgl ? msg.data.sgl->pages : 0,
		ret == 0 && head ? head->free : 0, ctx && ctx->cred ? (int)ctx->cred->uid : -1);
	/* Reads through ctx, which may itself lie in a message block, so the blocks are freed only
	   afterwards. */
	freeRemoteReaddirPlusExRes(&msg.data);
	for (i = 0; i < PYX_MSG_BLOCKS; i++)
		kfree(msg.blocks[i]);
}

static ssize_t pyx_trigger_write(struct file *file, const char __user *ubuf, size_t len, loff_t *pos)
{
	char name[32];
	/* One byte is kept for the terminator, so at most 31 characters of the input are looked at. */
	size_t i, n = min(len, sizeof(name) - 1);

	if (copy_from_user(name, ubuf, n))
		return -EFAULT;
	name[n] = '\0';
	/* Cuts trailing white space, so that "plain\n" as written by echo matches the row "plain". */
	strim(name);
	for (i = 0; i < ARRAY_SIZE(s_cases); i++) {
		if (strcmp(name, s_cases[i].name) == 0) {
			mutex_lock(&s_triggerLock);
			pyx_run_case(&s_cases[i]);
			mutex_unlock(&s_triggerLock);
			/* The whole write counts as consumed whatever the routine returned; its result is
			   found only in the log. */
			return len;
		}
	}
	return -EINVAL;
}

static const struct file_operations s_triggerFops = {
	.owner = THIS_MODULE,
	.write = pyx_trigger_write,
};

static struct dentry *s_dir;

static int __init pyx_standin_init(void)
{
	s_dir = debugfs_create_dir("pyx_standin", NULL);
	debugfs_create_file("readdirplus", 0200, s_dir, NULL, &s_triggerFops);
	return 0;
}

static void __exit pyx_standin_exit(void)
{
	debugfs_remove_recursive(s_dir);
}

module_init(pyx_standin_init);
module_exit(pyx_standin_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("stand-in remote file-operation packaging module");
