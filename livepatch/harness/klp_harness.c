/*
 * The harness's stand-ins (see klp_harness.h): tracked allocators with a failure schedule and poison on
 * free, a fake jiffies, captured log lines, the logging globals, and scripted smb2, pyx and live-patch
 * facility. One thread at a time; everything is cleared by klp_harness_reset.
 */
#include "klp_harness.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

volatile unsigned long jiffies = 1000000;
int klp_harness_in_atomic;
/* Bit n makes the n-th tracked allocation since the reset fail, counting from 0 and across all
   kinds. */
u64 klp_harness_fail_mask;
gfp_t klp_harness_last_gfp;
int klp_harness_last_mem_type;
/* Null turns the per-function debug flag off for every function; otherwise only an exact name
   match has it on. */
const char *klp_harness_debug_func;
int klp_harness_enable_ret;
struct klp_patch *klp_harness_enabled_patch;
int klp_harness_enable_calls;
struct klp_harness_smb2 klp_harness_smb2;
struct klp_harness_pyx klp_harness_pyx;

/* logging module */
int gLevel, gDebugLevel, DebugHeadLevel, gLogRateLimitSwitch, gLogRateLimitLevel;
unsigned int gPrintMod;

/* smb2 and pyx statics */
smb2_set_info_fn set_info_func[SMB2_SET_INFO_FUNC_NUM];
struct nas_log_ratelimit smb2_set_info_log_rl[SMB2_SI_SITE_NUM];
int g_pyxFlowPrint;
struct pyx_flow_site pyx_readdirplus_flow_sites[PYX_RDP_SITE_NUM];

/* This layout also sets the 8 bytes that decodeCred needs before it copies anything. */
struct pyx_cred {
	u32 uid;
	u32 gid;
};

struct pyx_sgl {
	u16 pages;
};

/* ---- tracked memory ---------------------------------------------------------------------------- */
struct block {
	struct block *next;
	void *ptr;
	size_t size;
	enum klp_harness_kind kind;
};
/* Newest block first. Every allocator below links its blocks here, whatever their kind, so one
   walk finds any leak. */
static struct block *s_blocks;
static size_t s_allocs;

/* With a mask of 0x5 the first and third allocations return NULL and the second succeeds. Failed
   attempts advance the count too. From the 65th on none fails by schedule, and the test against 64
   also keeps the shift within the mask's width. */
static void *tracked_alloc(size_t size, enum klp_harness_kind kind)
{
	struct block *b;
	bool fail = s_allocs < 64 && (klp_harness_fail_mask >> s_allocs) & 1;

	s_allocs++;
	if (fail)
		return NULL;
	/* Running out of real memory aborts, so that it cannot be mistaken for a scheduled failure. */
	b = malloc(sizeof(*b));
	if (!b)
		abort();
	/* The block is allocated apart from its bookkeeping, so a sanitizer sees its exact end; size 0
	   still gets one byte and with it a pointer of its own. */
	b->ptr = calloc(1, size ? size : 1);
	if (!b->ptr)
		abort();
	b->size = size;
	b->kind = kind;
	b->next = s_blocks;
	s_blocks = b;
	return b->ptr;
}

/* Null is accepted, as kfree does. Any other pointer must be the start of a live block of the
   matching kind, or the process aborts. */
static void tracked_free(const void *ptr, enum klp_harness_kind kind)
{
	struct block **at;

	if (!ptr)
		return;
	/* Walking the links rather than the blocks lets the head be removed like any other entry. */
	for (at = &s_blocks; *at; at = &(*at)->next) {
		struct block *b = *at;

		if (b->ptr != ptr)
			continue;
		/* Catches memory handed to the wrong release routine, such as a pool block given to kfree.
		   KLP_KIND_ANY skips this and is what the reset uses. */
		if (kind != KLP_KIND_ANY && b->kind != kind) {
			fprintf(stderr, "klp harness: block of kind %d freed as kind %d\n", b->kind, kind);
			abort();
		}
		*at = b->next;
		memset(b->ptr, 0x6b, b->size);
		free(b->ptr);
		free(b);
		return;
	}
	/* A second free of the same block ends here too, since the first one unlinked it. */
	fprintf(stderr, "klp harness: free of %p, which is not live\n", ptr);
	abort();
}

size_t klp_harness_alloc_count(void)
{
	/* Counts attempts, including those the schedule made fail. */
	return s_allocs;
}

size_t klp_harness_live(enum klp_harness_kind kind)
{
	const struct block *b;
	size_t n = 0;

	for (b = s_blocks; b; b = b->next)
		n += kind == KLP_KIND_ANY || b->kind == kind;
	return n;
}

/* Matches start addresses only; a pointer into the middle of a block is reported as not live. */
bool klp_harness_is_live(const void *ptr)
{
	const struct block *b;

	for (b = s_blocks; b; b = b->next)
		if (b->ptr == ptr)
			return true;
	return false;
}

void *kzalloc(size_t size, gfp_t flags)
{
	(void)flags;
	return tracked_alloc(size, KLP_KIND_SLAB);
}

void *kcalloc(size_t n, size_t size, gfp_t flags)
{
	(void)flags;
	/* An overflowing product returns before tracked_alloc, so it uses up no bit of the failure
	   schedule. */
	if (size && n > SIZE_MAX / size)
		return NULL;
	return tracked_alloc(n * size, KLP_KIND_SLAB);
}

void kfree(const void *ptr)
{
	tracked_free(ptr, KLP_KIND_SLAB);
}

/* ---- captured lines ------------------------------------------------------------------------------ */
#define LINES_MAX 1024
static char s_lines[LINES_MAX][512];
static size_t s_lineCount;

static void capture(const char *head, const char *fmt, va_list args)
{
	size_t n;

	/* Lines beyond the 1024th are dropped, and the count stays at LINES_MAX. */
	if (s_lineCount >= LINES_MAX)
		return;
	/* The callers' head buffers hold at most 95 characters, so n stays below 512 and the size left
	   for the message cannot wrap. */
	n = (size_t)snprintf(s_lines[s_lineCount], sizeof(s_lines[0]), "%s", head);
	vsnprintf(s_lines[s_lineCount] + n, sizeof(s_lines[0]) - n, fmt, args);
	s_lineCount++;
}

size_t klp_harness_line_count(void)
{
	return s_lineCount;
}

void klp_harness_reset_lines(void)
{
	/* The old text stays in the array; klp_harness_line hides it by checking the count. */
	s_lineCount = 0;
}

const char *klp_harness_line(size_t i)
{
	/* An empty string instead of null lets a caller search or compare the result without a test. */
	return i < s_lineCount ? s_lines[i] : "";
}

long klp_harness_find_line(const char *text)
{
	size_t i;

	for (i = 0; i < s_lineCount; i++)
		if (strstr(s_lines[i], text))
			return (long)i;
	return -1;
}

void nas_log(const char *module, const char *level, const char *func, int line, const char *fmt, ...)
{
	char head[96];
	va_list args;

	(void)func;
	(void)line;
	snprintf(head, sizeof(head), "[%s][%s] ", module, level);
	va_start(args, fmt);
	capture(head, fmt, args);
	va_end(args);
}

int naslog_func_debug_flag(const char *func, int line)
{
	(void)line;
	return klp_harness_debug_func && strcmp(klp_harness_debug_func, func) == 0;
}

void DBG_Log(int module, int level, const char *func, int line, int flags, const char *fmt, ...)
{
	char head[64];
	va_list args;

	(void)func;
	(void)line;
	(void)flags;
	snprintf(head, sizeof(head), "[%d][%d] ", module, level);
	va_start(args, fmt);
	capture(head, fmt, args);
	va_end(args);
}

/* ---- memory module, file-system layer, live-patch facility ---------------------------------------- */
void *nas_mem_zalloc(size_t size, gfp_t flags, int type, const char *func, int line, unsigned long caller)
{
	(void)func;
	(void)line;
	(void)caller;
	/* Recorded before the allocation, so the flags can be checked even when it fails by schedule. */
	klp_harness_last_gfp = flags;
	klp_harness_last_mem_type = type;
	return tracked_alloc(size, KLP_KIND_NASMEM);
}

void nas_mem_free(void *ptr)
{
	tracked_free(ptr, KLP_KIND_NASMEM);
}

const char *nas_entry_name_get(const struct nas_entry *entry)
{
	return entry ? entry->name : NULL;
}

int klp_enable_patch(struct klp_patch *patch)
{
	klp_harness_enable_calls++;
	/* The pointer is kept even when the call is scripted to refuse; it is not owned here and
	   outlives the records if the caller frees them. */
	klp_harness_enabled_patch = patch;
	return klp_harness_enable_ret;
}

/* ---- scripted smb2 -------------------------------------------------------------------------------- */
int smb2_get_valid_open_and_update_cred(struct smb2_work *work, const u8 *file_id, struct smb2_open **open)
{
	(void)work;
	(void)file_id;
	klp_harness_smb2.open_calls++;
	/* On failure *open is left untouched, so a caller that reads it anyway sees its own old value.
	   On success it may still be null, if the script says so. */
	if (klp_harness_smb2.open_ret == 0)
		*open = klp_harness_smb2.open;
	return klp_harness_smb2.open_ret;
}

int smb2_check_valid_fh(struct smb2_handle *handle)
{
	(void)handle;
	klp_harness_smb2.fh_calls++;
	return klp_harness_smb2.fh_ret;
}

u32 smb2_error_code_get(int result)
{
	klp_harness_smb2.error_code_arg = result;
	return klp_harness_smb2.error_code;
}

char *smb_print_name_convert(char *buf, const char *name)
{
	size_t i;

	if (klp_harness_smb2.convert_null)
		return NULL;
	/* writes the whole pinned maximum, as the converter may */
	memset(buf, '.', SMB_PRINT_NAME_MAX);
	/* Stops at SMB_PRINT_NAME_MAX - 1 characters, leaving room for the terminator; a null name
	   gives an empty string. */
	for (i = 0; name && name[i] && i + 1 < SMB_PRINT_NAME_MAX; i++)
		buf[i] = name[i];
	buf[i] = '\0';
	return buf;
}

/* ---- scripted pyx --------------------------------------------------------------------------------- */
struct pyx_readdirplus_data *getDataSafe(struct pyx_msg *msg, int module, const char *func)
{
	(void)msg;
	(void)module;
	(void)func;
	return klp_harness_pyx.data;
}

void *mallocContextDataWithLoc(struct pyx_msg *msg, u32 size, int module, const char *func)
{
	(void)msg;
	(void)module;
	(void)func;
	/* No routine here frees this kind singly; the blocks last until klp_harness_reset, like memory
	   that belongs to the message. */
	return tracked_alloc(size, KLP_KIND_MSG);
}

void *getMsg(struct pyx_recv_data *recv, struct pyx_msg_desc *desc, struct pyx_msg *msg, u32 len)
{
	void *copy;

	(void)desc;
	/* Data shorter than len is refused before anything is allocated, so the memcpy stays within
	   the received bytes. */
	if (klp_harness_pyx.no_msg || !recv || recv->len < len)
		return NULL;
	copy = mallocContextDataWithLoc(msg, len, PYX_MODULE_ID, __func__);
	if (copy)
		memcpy(copy, recv->bytes, len);
	return copy;
}

void *allocPyxMemory(int pool, u32 size, const char *func, int line)
{
	(void)func;
	(void)line;
	if (pool != PYX_MEM_POOL)
		abort();
	return tracked_alloc(size, KLP_KIND_POOL);
}

void freePyxMemory(void *ptr, const char *func, int line)
{
	(void)func;
	(void)line;
	tracked_free(ptr, KLP_KIND_POOL);
}

struct pyx_cred *allocCred(struct pyx_msg *msg)
{
	return mallocContextDataWithLoc(msg, sizeof(struct pyx_cred), PYX_MODULE_ID, __func__);
}

int decodeCred(const u8 *bytes, struct pyx_cred *cred, u32 len)
{
	klp_harness_pyx.decode_calls++;
	klp_harness_pyx.decode_len = len;
	if (len > PYX_INLINE_CRED_LEN)
		abort(); /* would read past the inline area */
	/* Fewer than 8 bytes leave the record as allocCred zeroed it. The scripted result is returned
	   either way. */
	if (len >= sizeof(*cred))
		memcpy(cred, bytes, sizeof(*cred));
	return klp_harness_pyx.decode_ret;
}

void copySgl2BufferByEntryStart(void *buf, u32 len, struct pyx_recv_data *recv, bool past_inline)
{
	u32 start = past_inline ? PYX_CRED_START_PAST : PYX_CRED_START_INLINE;

	klp_harness_pyx.copied_len = len;
	klp_harness_pyx.copied_past_inline = past_inline;
	/* The first test protects the subtraction: with 100 bytes received and a start of 120, the
	   unsigned difference would wrap to about 4 billion and let any length pass. */
	if (recv->len < start || len > recv->len - start)
		abort(); /* would read past the received data */
	memcpy(buf, recv->bytes + start, len);
}

int getCredInfoFromBuffer(void *buf, u32 len, struct pyx_cred **cred)
{
	(void)buf;
	(void)len;
	/* cred_info_allocates plays a routine that fails yet has already handed out a credential,
	   which the caller then has to release. If the schedule fails this allocation, a result of 0
	   comes with a null *cred. */
	if (klp_harness_pyx.cred_info_ret == 0 || klp_harness_pyx.cred_info_allocates)
		*cred = allocPyxMemory(PYX_MEM_POOL, sizeof(struct pyx_cred), __func__, __LINE__);
	return klp_harness_pyx.cred_info_ret;
}

void showCredInfoInner(int level, u32 len, struct pyx_cred *cred, const char *func, int line)
{
	(void)cred;
	klp_harness_pyx.show_calls++;
	DBG_Log(PYX_MODULE_ID, level, func, line, 0, "show cred len %u", len);
}

int allocSglChain(struct pyx_sgl **chain, u16 pages, int module, const char *func, int line)
{
	(void)module;
	(void)func;
	(void)line;
	klp_harness_pyx.sgl_pages = pages;
	/* A scripted failure leaves *chain untouched, whereas a scheduled allocation failure sets it
	   to null. */
	if (klp_harness_pyx.sgl_ret)
		return klp_harness_pyx.sgl_ret;
	*chain = tracked_alloc(sizeof(**chain), KLP_KIND_SGL);
	if (!*chain)
		return -ENOMEM;
	(*chain)->pages = pages;
	return 0;
}

int buffer2Sgl(u64 buf, u32 size, struct pyx_sgl *chain, u16 pages)
{
	(void)buf;
	(void)size;
	(void)chain;
	klp_harness_pyx.map_pages = pages;
	return klp_harness_pyx.map_ret;
}

/* Each pointer it frees is set to null, so a second call finds nothing left to free. The context
   itself stays, being message memory. */
void freeRemoteReaddirPlusExRes(struct pyx_readdirplus_data *data)
{
	struct pyx_readdirplus_ctx *ctx = data->ctx;

	klp_harness_pyx.release_calls++;
	if (ctx) {
		/* An inline credential comes from allocCred and is of the message kind; freeing it as pool
		   memory would abort. */
		if (data->cred_mode != PYX_CRED_MODE_INLINE)
			freePyxMemory(ctx->cred, __func__, __LINE__);
		ctx->cred = NULL;
		/* Without the flag the reply buffer is not pool memory to be released here, so the pointer
		   is left as it is. */
		if (ctx->flags & PYX_FLAG_POOL_REPLY) {
			freePyxMemory(ctx->reply_buf, __func__, __LINE__);
			ctx->reply_buf = NULL;
		}
	}
	freePyxMemory(data->cred_buf, __func__, __LINE__);
	data->cred_buf = NULL;
	tracked_free(data->sgl, KLP_KIND_SGL);
	data->sgl = NULL;
}

int fillDirPlusExRemote(struct pyx_readdirplus_data *data, void *entry)
{
	(void)data;
	(void)entry;
	return 0;
}

/* ---- reset ---------------------------------------------------------------------------------------- */
void klp_harness_reset(void)
{
	/* Frees the head until the list is empty. This must precede clearing the scripts, which only
	   drops pointers and releases nothing. */
	while (s_blocks)
		tracked_free(s_blocks->ptr, KLP_KIND_ANY);
	s_allocs = 0;
	s_lineCount = 0;
	/* A fixed start time makes rate-limit decisions repeatable for the same input. */
	jiffies = 1000000;
	klp_harness_in_atomic = 0;
	klp_harness_fail_mask = 0;
	klp_harness_last_gfp = 0;
	klp_harness_last_mem_type = 0;
	klp_harness_debug_func = NULL;
	klp_harness_enable_ret = 0;
	klp_harness_enabled_patch = NULL;
	klp_harness_enable_calls = 0;
	/* All zero means every scripted routine reports success, but getDataSafe and the open lookup
	   hand out null until a test supplies records. */
	memset(&klp_harness_smb2, 0, sizeof(klp_harness_smb2));
	memset(&klp_harness_pyx, 0, sizeof(klp_harness_pyx));
	memset(set_info_func, 0, sizeof(set_info_func));
	memset(smb2_set_info_log_rl, 0, sizeof(smb2_set_info_log_rl));
	memset(pyx_readdirplus_flow_sites, 0, sizeof(pyx_readdirplus_flow_sites));
	/* every line prints, nothing is rate limited */
	gLevel = NAS_LOG_DEBUG;
	gDebugLevel = 1;
	DebugHeadLevel = 1;
	gPrintMod = NAS_PRINT_MOD_PROTO;
	gLogRateLimitSwitch = 0;
	gLogRateLimitLevel = NAS_LOG_DEBUG;
	g_pyxFlowPrint = 2;
}
