/*
 * Replacement of pyx's READDIRPLUS-ex unpacking (module klp_readdirplus_patch): turns one received request
 * into the operation context, reply buffer, credential and scatter-gather chain that pyx's directory path
 * then fills. Runs in the caller's context for one message and touches only that message's records; the
 * flow-print counters are pyx's per-site statics, read and written once per use without a lock.
 */
#include "naslog.h"
#include "pyx.h"

static const char s_func[] = "remoteUnpackageReaddirPlusEx";

/* At most g_pyxFlowPrint lines per site and window; the window restarts once it has run out. */
static bool rdp_flow_allow(unsigned int site, int allowance)
{
	struct pyx_flow_site *s = &pyx_readdirplus_flow_sites[site];
	unsigned long now = jiffies;
	u32 printed;

	if (now - READ_ONCE(s->last) >= PYX_FLOW_WINDOW) {
		WRITE_ONCE(s->printed, 0);
		WRITE_ONCE(s->missed, 0);
	}
	printed = READ_ONCE(s->printed);
	if ((s64)printed >= allowance) {
		WRITE_ONCE(s->missed, READ_ONCE(s->missed) + 1);
		return false;
	}
	WRITE_ONCE(s->printed, printed + 1);
	WRITE_ONCE(s->last, now);
	return true;
}

#define RDP_LOG(site, fmt, code)                                                                   \
	do {                                                                                       \
		int level_ = READ_ONCE(g_pyxFlowPrint);                                            \
		if (level_ > 1 && rdp_flow_allow(site, level_))                                    \
			DBG_Log(PYX_MODULE_ID, 2, s_func, __LINE__, 0, fmt, (int)(code));          \
	} while (0)

/* Releases what the data record holds and forgets every pointer into it. */
static void rdp_release(struct pyx_readdirplus_data *data, struct pyx_readdirplus_ctx *ctx)
{
	freeRemoteReaddirPlusExRes(data);
	data->cred_buf = NULL;
	data->sgl = NULL;
	ctx->cred = NULL;
	if (ctx->flags & PYX_FLAG_POOL_REPLY)
		ctx->reply_buf = NULL;
}

/*
 * Checks what the peer sent before anything is allocated: the reply must hold its head and fit a chain of
 * 16-bit page count; a credential must fit its maximum and the bytes it is copied from.
 */
static bool rdp_request_sound(const struct pyx_readdirplus_req *req, const struct pyx_readdirplus_data *data,
			      const struct pyx_recv_data *recv, bool past_inline, unsigned int *site)
{
	u64 pages = ((u64)req->reply_size + PYX_PAGE_SIZE - 1) / PYX_PAGE_SIZE;
	u32 start;

	*site = PYX_RDP_SITE_REPLY_SIZE;
	if (req->reply_size < PYX_REPLY_HEAD_LEN || pages > PYX_MAX_SGL_PAGES)
		return false;
	*site = PYX_RDP_SITE_CRED_LEN;
	if (req->cred_len == 0)
		return true;
	if (req->cred_len > PYX_CRED_MAX)
		return false;
	if (data->cred_mode == PYX_CRED_MODE_INLINE)
		return req->cred_len <= PYX_INLINE_CRED_LEN;
	start = past_inline ? PYX_CRED_START_PAST : PYX_CRED_START_INLINE;
	return recv && recv->len >= start && req->cred_len <= recv->len - start;
}

/* Step 4: the credential, inline or copied out of the received data. 0, or the code to return. */
static int rdp_unpack_cred(struct pyx_recv_data *recv, struct pyx_msg *msg, const struct pyx_readdirplus_req *req,
			   struct pyx_readdirplus_data *data, struct pyx_readdirplus_ctx *ctx, bool past_inline)
{
	struct pyx_cred *cred = NULL;
	int ret;

	if (data->cred_mode == PYX_CRED_MODE_INLINE) {
		cred = allocCred(msg);
		if (!cred) {
			RDP_LOG(PYX_RDP_SITE_CRED_ALLOC, "Malloc ContextData failed(%d).", PYX_ERR_GENERAL);
			rdp_release(data, ctx);
			return (int)PYX_ERR_GENERAL;
		}
		ctx->cred = cred;
		ret = decodeCred(req->cred, cred, req->cred_len);
		if (ret) {
			RDP_LOG(PYX_RDP_SITE_CRED_DECODE, "Decode cred failed(%d).", ret);
			rdp_release(data, ctx);
			return ret;
		}
	} else {
		data->cred_buf = allocPyxMemory(PYX_MEM_POOL, req->cred_len, s_func, __LINE__);
		if (!data->cred_buf) {
			RDP_LOG(PYX_RDP_SITE_CRED_BUF_ALLOC, "Malloc credBuffer failed(%d).", PYX_ERR_GENERAL);
			if (ctx->flags & PYX_FLAG_POOL_REPLY) {
				freePyxMemory(ctx->reply_buf, s_func, __LINE__);
				ctx->reply_buf = NULL;
			}
			return (int)PYX_ERR_GENERAL;
		}
		copySgl2BufferByEntryStart(data->cred_buf, req->cred_len, recv, past_inline);
		ret = getCredInfoFromBuffer(data->cred_buf, req->cred_len, &cred);
		if (ret == 0 && !cred)
			ret = (int)PYX_ERR_GENERAL;
		if (ret) {
			RDP_LOG(PYX_RDP_SITE_CRED_INFO, "Get cred info from buffer failed(%d).", ret);
			/* a credential the decoder made before failing is the data record's to release */
			ctx->cred = cred;
			rdp_release(data, ctx);
			return ret;
		}
		ctx->cred = cred;
	}
	if (READ_ONCE(g_pyxFlowPrint) > 4 && rdp_flow_allow(PYX_RDP_SITE_CRED_SHOW, READ_ONCE(g_pyxFlowPrint)))
		showCredInfoInner(5, req->cred_len, cred, s_func, __LINE__);
	return 0;
}

int remoteUnpackageReaddirPlusEx(struct pyx_recv_data *recv, struct pyx_msg_desc *desc, struct pyx_msg *msg)
{
	struct pyx_readdirplus_data *data = getDataSafe(msg, PYX_MODULE_ID, s_func);
	struct pyx_readdirplus_req *req = getMsg(recv, desc, msg, (u32)sizeof(*req));
	struct pyx_readdirplus_ctx *ctx;
	struct pyx_reply_head *head;
	unsigned int site;
	bool past_inline;
	u16 pages;
	int ret;

	if (!req || !data || !desc) {
		RDP_LOG(PYX_RDP_SITE_GET_MSG, "Get msg failed(%d).", PYX_ERR_GENERAL);
		return (int)PYX_ERR_GENERAL;
	}
	/* The message length plus its head above the inline limit, computed without overflow. */
	past_inline = desc->len > PYX_DESC_INLINE_LIMIT - PYX_DESC_HEAD_LEN;
	if (!rdp_request_sound(req, data, recv, past_inline, &site)) {
		RDP_LOG(site, site == PYX_RDP_SITE_REPLY_SIZE ? "Invalid reply size(%d)." : "Invalid cred length(%d).",
			PYX_ERR_GENERAL);
		return (int)PYX_ERR_GENERAL;
	}

	ctx = mallocContextDataWithLoc(msg, (u32)sizeof(*ctx), PYX_MODULE_ID, s_func);
	if (!ctx) {
		RDP_LOG(PYX_RDP_SITE_CTX_ALLOC, "Malloc context data failed(%d).", PYX_ERR_GENERAL);
		return (int)PYX_ERR_GENERAL;
	}
	data->ctx = ctx;
	ctx->desc_val = desc->val;
	ctx->reply_size = req->reply_size;
	ctx->attr_mask = req->attr_mask;
	ctx->flags = req->flags;
	ctx->reply_buf = NULL;
	ctx->cred = NULL;
	ctx->cred_len = 0;

	if (ctx->flags & PYX_FLAG_POOL_REPLY)
		ctx->reply_buf = allocPyxMemory(PYX_MEM_POOL, req->reply_size, s_func, __LINE__);
	else
		ctx->reply_buf = mallocContextDataWithLoc(msg, req->reply_size, PYX_MODULE_ID, s_func);
	if (!ctx->reply_buf) {
		RDP_LOG(PYX_RDP_SITE_REPLY_ALLOC, "Malloc context data failed(%d).", PYX_ERR_GENERAL);
		return (int)PYX_ERR_GENERAL;
	}

	if (req->cred_len) {
		ret = rdp_unpack_cred(recv, msg, req, data, ctx, past_inline);
		if (ret)
			return ret;
	}

	pages = (u16)(((u64)req->reply_size + PYX_PAGE_SIZE - 1) / PYX_PAGE_SIZE);
	if (allocSglChain(&data->sgl, pages, PYX_MODULE_ID, s_func, __LINE__) != 0 || !data->sgl) {
		RDP_LOG(PYX_RDP_SITE_SGL_ALLOC, "Alloc sgl failed(%d).", PYX_ERR_GENERAL);
		rdp_release(data, ctx);
		return (int)PYX_ERR_GENERAL;
	}
	if (buffer2Sgl(req->data_buf, req->reply_size, data->sgl, pages) != 0) {
		RDP_LOG(PYX_RDP_SITE_SGL_MAP, "Map sgl failed(%d).", PYX_ERR_GENERAL);
		rdp_release(data, ctx);
		return (int)PYX_ERR_GENERAL;
	}

	head = ctx->reply_buf;
	head->next = (u64)(uintptr_t)((u8 *)ctx->reply_buf + PYX_REPLY_HEAD_LEN);
	head->used = 0;
	head->free = req->reply_size - PYX_REPLY_HEAD_LEN;
	head->verifier = req->verifier;
	head->zero = 0;
	head->pad = 0;

	if (data->opcode == PYX_OP_READDIRPLUS_EX)
		ctx->fill = fillDirPlusExRemote;

	ctx->verifier = req->verifier;
	ctx->marker = PYX_CTX_MARKER;
	ctx->cookie = req->cookie;
	ctx->dircount = req->dircount;
	ctx->cred_len = req->cred_len;
	return 0;
}
