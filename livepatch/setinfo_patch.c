/*
 * Replacement of smb2's SET_INFO routine (module klp_setinfo_patch): checks one request and its records,
 * resolves the file handle to an open, refuses targets that cannot take SET_INFO with a fixed NT status and
 * hands the request to smb2's handler of its InfoType. Runs on smb2's thread of the request. The only shared
 * state is smb2's per-site log counters, read and written once per use without a lock: they decide how many
 * lines print, nothing else.
 */
#include "nasfs.h"
#include "naslog.h"
#include "nasmem.h"
#include "smb2.h"

static const char s_func[] = "smb2_set_info_process";
static const char s_module[] = "NAS_PROTO";

static const char *si_level_name(int level)
{
	switch (level) {
	case NAS_LOG_ERROR:
		return "ERROR";
	case NAS_LOG_WARN:
		return "WARN";
	case NAS_LOG_INFO:
		return "INFO";
	default:
		return "DEBUG";
	}
}

static bool si_level_on(int level)
{
	if (!(READ_ONCE(gPrintMod) & NAS_PRINT_MOD_PROTO))
		return false;
	if (level < READ_ONCE(gLevel))
		return false;
	return level != NAS_LOG_DEBUG || READ_ONCE(gDebugLevel) >= READ_ONCE(DebugHeadLevel);
}

/*
 * One site's token bucket, counted in jiffies. Only a full bucket lets a line through and empties it; a
 * refused line counts as suppressed. *suppressed receives the count that the passing line reports.
 */
static bool si_bucket_take(struct nas_log_ratelimit *rl, unsigned long capacity, unsigned long long *suppressed)
{
	unsigned long now = jiffies;
	unsigned long tokens = READ_ONCE(rl->tokens);
	unsigned long elapsed = now - READ_ONCE(rl->last);

	tokens = (tokens >= capacity || elapsed >= capacity - tokens) ? capacity : tokens + elapsed;
	WRITE_ONCE(rl->last, now);
	if (tokens < capacity) {
		WRITE_ONCE(rl->tokens, tokens);
		WRITE_ONCE(rl->suppressed, READ_ONCE(rl->suppressed) + 1);
		return false;
	}
	*suppressed = READ_ONCE(rl->suppressed);
	WRITE_ONCE(rl->tokens, 0);
	WRITE_ONCE(rl->suppressed, 0);
	return true;
}

/* The logging module's rule for one line of site (its threshold is its level). */
static bool si_line_gate(unsigned int site, int level, unsigned long capacity, int line,
			 unsigned long long *suppressed)
{
	*suppressed = 0;
	if (naslog_func_debug_flag(s_func, line))
		return true;
	if (READ_ONCE(gLogRateLimitSwitch) && READ_ONCE(gLogRateLimitLevel) <= level &&
	    !si_bucket_take(&smb2_set_info_log_rl[site], capacity, suppressed))
		return false;
	return si_level_on(level);
}

/* The allowance of a whole error report: the same rule without the level test (each line has its own). */
static bool si_report_gate(unsigned int report, int line, unsigned long long *suppressed)
{
	*suppressed = 0;
	if (naslog_func_debug_flag(s_func, line))
		return true;
	if (READ_ONCE(gLogRateLimitSwitch) && READ_ONCE(gLogRateLimitLevel) <= NAS_LOG_ERROR)
		return si_bucket_take(&smb2_set_info_log_rl[SMB2_SI_REPORT_SITE(report, SMB2_SI_LINE_ALLOWANCE)],
				      SMB2_SI_REPORT_CAPACITY, suppressed);
	return true;
}

/* Writes a line that passed its gate, with the count of lines its site suppressed before it. */
#define SI_EMIT(level, line, n, fmt, ...)                                                              \
	do {                                                                                           \
		if (n)                                                                                 \
			nas_log(s_module, si_level_name(level), s_func, line, "(%llu suppressed) " fmt, \
				n, ##__VA_ARGS__);                                                     \
		else                                                                                   \
			nas_log(s_module, si_level_name(level), s_func, line, fmt, ##__VA_ARGS__);      \
	} while (0)

#define SI_LOG(site, level, fmt, ...)                                                                 \
	do {                                                                                          \
		unsigned long long n_;                                                                \
		if (si_line_gate(site, level, SMB2_SI_LINE_CAPACITY, __LINE__, &n_))                 \
			SI_EMIT(level, __LINE__, n_, fmt, ##__VA_ARGS__);                              \
	} while (0)

/* The result line of a report: its own count in front, the report's count at the end. */
#define SI_RESULT_LINE(report, rep_n, fmt, ...)                                                       \
	do {                                                                                          \
		unsigned long long n_;                                                                \
		if (!si_line_gate(SMB2_SI_REPORT_SITE(report, SMB2_SI_LINE_RESULT), NAS_LOG_ERROR,   \
				  SMB2_SI_LINE_CAPACITY, __LINE__, &n_))                              \
			break;                                                                        \
		if (rep_n)                                                                            \
			SI_EMIT(NAS_LOG_ERROR, __LINE__, n_, fmt ", %llu suppressed.", ##__VA_ARGS__, \
				rep_n);                                                               \
		else                                                                                  \
			SI_EMIT(NAS_LOG_ERROR, __LINE__, n_, fmt, ##__VA_ARGS__);                     \
	} while (0)

/* An error report: the record lines, then the step's result line (I/O id, command and tenant first). */
#define SI_REPORT(work, report, caller, fmt, ...)                                                      \
	do {                                                                                           \
		unsigned long long rep_n_;                                                             \
		if (si_report_gate(report, __LINE__, &rep_n_)) {                                       \
			si_report_records(work, report, caller);                                       \
			SI_RESULT_LINE(report, rep_n_, "Io:%x, cmd:%x, tenant_id:%u, " fmt,           \
				       (work)->io_id, (unsigned int)(work)->command, (work)->tenant_id, \
				       ##__VA_ARGS__);                                                \
		}                                                                                      \
	} while (0)

static void si_report_open(const struct smb2_work *work, unsigned int site, unsigned long caller)
{
	const struct smb2_open *open = work->open;
	unsigned long long n;
	const int line = __LINE__;
	char *buf;

	if (!si_line_gate(site, NAS_LOG_ERROR, SMB2_SI_LINE_CAPACITY, line, &n))
		return;
	buf = nas_mem_zalloc(SMB_PRINT_NAME_MAX, KLP_IN_ATOMIC() ? GFP_ATOMIC : GFP_KERNEL, NAS_MEM_TYPE_PROTO,
			     s_func, line, caller);
	if (buf) {
		const char *path = smb_print_name_convert(buf, open->name);

		SI_EMIT(NAS_LOG_ERROR, line, n, "Io:%x, did:%llu, dh:%d, ph:%d, flags:%x, acc:%x, modbit:%x, path:%s. ",
			work->io_id, open->did, open->dh, open->ph, (unsigned int)open->flags, open->access,
			open->modbit, path ? path : "NULL");
		nas_mem_free(buf);
	} else {
		SI_EMIT(NAS_LOG_ERROR, line, n, "Io:%x, did:%llu, dh:%d, ph:%d, flags:%x, acc:%x, modbit:%x. ",
			work->io_id, open->did, open->dh, open->ph, (unsigned int)open->flags, open->access,
			open->modbit);
	}
}

/* Lines 1 to 4 of a report: connection, session, tree connect and open, each or its absent form. */
static void si_report_records(const struct smb2_work *work, unsigned int report, unsigned long caller)
{
	const unsigned int base = SMB2_SI_REPORT_SITE(report, 0);
	const struct smb2_conn *conn = work->conn;
	const struct smb2_sess *sess = work->sess;
	const struct smb2_tcon *tcon = work->tcon;

	if (conn)
		SI_LOG(base + SMB2_SI_LINE_CONN, NAS_LOG_ERROR, "Io:%x, cid:%x, neg:%x, flags:%x, rip:%s, lip:%s.",
		       work->io_id, conn->id, conn->neg, conn->flags, conn->rip, conn->lip);
	else
		SI_LOG(base + SMB2_SI_LINE_CONN_NULL, NAS_LOG_WARN, "SMB2_WARN:Conntion is NULL.");

	if (sess)
		SI_LOG(base + SMB2_SI_LINE_SESS, NAS_LOG_ERROR, "Io:%x, sid:%x, state:%x, flags:%x, uname:%s, dname:%s. ",
		       work->io_id, sess->id, sess->state, sess->flags, sess->uname, sess->dname);
	else
		SI_LOG(base + SMB2_SI_LINE_SESS_NULL, NAS_LOG_WARN, "SMB2_WARN:Session is NULL.");

	if (tcon && tcon->share && tcon->share->exp)
		SI_LOG(base + SMB2_SI_LINE_TREE, NAS_LOG_ERROR, "Io:%x, tid:%x, flags:%x, acc:%x, fsid:%x, shr:%s. ",
		       work->io_id, tcon->tid, tcon->flags, tcon->access, tcon->share->exp->fsid,
		       tcon->share->name);
	else
		SI_LOG(base + SMB2_SI_LINE_TREE_NULL, NAS_LOG_WARN, "SMB2_WARN:Tree or Share is NULL.");

	if (work->open)
		si_report_open(work, base + SMB2_SI_LINE_OPEN, caller);
	else
		SI_LOG(base + SMB2_SI_LINE_OPEN_NULL, NAS_LOG_WARN, "SMB2_WARN:Open is NULL.");
}

int smb2_set_info_process(struct smb2_proto_req *pReq)
{
	const unsigned long caller = (unsigned long)__builtin_return_address(0);
	struct smb2_work *work;
	struct smb2_set_info_req *req;
	struct smb2_open *open = NULL;
	const char *name;
	smb2_set_info_fn handler;
	u32 len, limit;
	u8 info_type;
	int ret;

	if (!pReq) {
		SI_LOG(SMB2_SI_SITE_NULL_PREQ, NAS_LOG_ERROR, "Err: %s is NULL, return %s.", "pReq", "NAS_ERROR");
		return NAS_ERROR;
	}
	if (!pReq->ctx || !pReq->ctx->work) {
		SI_LOG(SMB2_SI_SITE_NULL_REQUEST, NAS_LOG_ERROR, "Err: %s is NULL, return %s.", "request",
		       "NAS_ERROR");
		return NAS_ERROR;
	}
	work = pReq->ctx->work;
	if (!work->req) {
		SI_REPORT(work, SMB2_SI_REPORT_NULL_REQ, caller, "%s is NULL,ret:%s.", "req", "NAS_ERROR");
		return NAS_ERROR;
	}
	if (!work->rsp) {
		SI_REPORT(work, SMB2_SI_REPORT_NULL_RSP, caller, "%s is NULL,ret:%s.", "res", "NAS_ERROR");
		return NAS_ERROR;
	}
	req = work->req;

	ret = smb2_get_valid_open_and_update_cred(work, req->FileId, &open);
	if (ret != NAS_OK) {
		SI_LOG(SMB2_SI_SITE_OPEN_FAILED, NAS_LOG_ERROR, "Err: %s is FAILD,return %s.", "ret", "NAS_OK != ret");
		return ret;
	}
	work->open = open;

	/* The share type is read below: a request without a tree connect or share goes no further. */
	if (!work->tcon || !work->tcon->share) {
		SI_REPORT(work, SMB2_SI_REPORT_NULL_TREE, caller, "%s is NULL,ret:%s.",
			  work->tcon ? "share" : "tcon", "NAS_ERROR");
		return NAS_ERROR;
	}
	if ((work->tcon->share->type & SMB2_SHARE_TYPE_MASK) == SMB2_SHARE_TYPE_UNSUPPORTED || !open ||
	    !open->fnode) {
		work->status = STATUS_NOT_SUPPORTED;
		return NAS_ERROR;
	}

	/* A zero length is refused with or without a connection; without one the widest limit applies. */
	len = le32_to_cpu(req->BufferLength);
	limit = work->conn ? work->conn->max_req_size : SMB2_MAX_REQ_SIZE_LIMIT;
	if (len == 0 || len > limit) {
		SI_REPORT(work, SMB2_SI_REPORT_SIZE, caller, "Size %u,len %u.", limit, len);
		work->status = STATUS_INVALID_PARAMETER;
		return NAS_ERROR;
	}

	if (open->fnode->link && open->fnode->link->kind == SMB2_LINK_KIND_DENIED) {
		work->status = STATUS_ACCESS_DENIED;
		SI_REPORT(work, SMB2_SI_REPORT_LINK, caller, "Result %d,err %d,ret %s.", 0, (int)work->status,
			  "NAS_ERROR");
		return NAS_ERROR;
	}
	if ((open->flags & SMB2_OPEN_KIND_MASK) == SMB2_OPEN_KIND_FILE && smb2_check_valid_fh(open->handle) != 0) {
		work->status = STATUS_OBJECT_NAME_NOT_FOUND;
		SI_REPORT(work, SMB2_SI_REPORT_FH, caller, "Result %d,err %d,ret %s.", 0, (int)work->status,
			  "NAS_ERROR");
		return NAS_ERROR;
	}
	info_type = req->InfoType;
	if (info_type < SMB2_0_INFO_FILE || info_type > SMB2_0_INFO_QUOTA) {
		work->status = STATUS_INVALID_PARAMETER;
		SI_REPORT(work, SMB2_SI_REPORT_INFO_TYPE, caller, "Result %d,err %d,ret %s.", (int)info_type,
			  (int)work->status, "NAS_ERROR");
		return NAS_ERROR;
	}

	name = nas_entry_name_get(open->entry);
	SI_LOG(SMB2_SI_SITE_TRACE, NAS_LOG_DEBUG, "%llu, %llu, %s, %llu", open->persistent_id, open->volatile_id,
	       name ? name : "NULL", open->did);

	handler = set_info_func[info_type];
	ret = handler ? handler(pReq) : NAS_OK;
	SI_LOG(SMB2_SI_SITE_RESULT, NAS_LOG_DEBUG, "set info result: %d", ret);

	if (ret == SMB2_RESULT_KEEP)
		return SMB2_RESULT_KEEP;
	if (ret == NAS_OK)
		return NAS_OK;
	if (!work->status)
		work->status = STATUS_SEVERITY_ERROR_BASE + smb2_error_code_get(ret);
	return NAS_ERROR;
}
