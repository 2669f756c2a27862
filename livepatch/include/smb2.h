/*
 * The SMB2 protocol kernel module "smb2" as the SET_INFO replacement sees it: the SET_INFO request body of
 * the protocol (fixed layout, little endian), the records of one request's processing, and the routines and
 * tables of smb2 that are not exported (the patch reaches them through live-patch relocations). The records
 * belong to one request and its thread; the log-site counters are shared by all requests without a lock.
 */
#ifndef SMB2_H
#define SMB2_H

#include "klp_env.h"
#include "nasfs.h"
#include "naslog.h"

/* ---- SET_INFO request body (MS-SMB2 2.2.39) ---------------------------------------------- */
struct smb2_set_info_req {
  __le16 StructureSize; /* 33 */
  u8 InfoType;
  u8 FileInfoClass;
  __le32 BufferLength;
  __le16 BufferOffset;
  __le16 Reserved;
  __le32 AdditionalInformation;
  u8 FileId[16]; /* persistent then volatile 64-bit id; the information buffer follows */
} __attribute__((packed));
static_assert(sizeof(struct smb2_set_info_req) == 32, "SET_INFO request body is 32 bytes before its buffer");
static_assert(offsetof(struct smb2_set_info_req, InfoType) == 2, "InfoType at 2");
static_assert(offsetof(struct smb2_set_info_req, BufferLength) == 4, "BufferLength at 4");
static_assert(offsetof(struct smb2_set_info_req, FileId) == 16, "FileId at 16");

/* InfoType values the handlers serve: file, file system, security, quota. */
#define SMB2_0_INFO_FILE 1
#define SMB2_0_INFO_FILESYSTEM 2
#define SMB2_0_INFO_SECURITY 3
#define SMB2_0_INFO_QUOTA 4
#define SMB2_SET_INFO_FUNC_NUM (SMB2_0_INFO_QUOTA + 1)

/* NT status values (MS-ERREF). */
#define STATUS_INVALID_PARAMETER 0xC000000Du
#define STATUS_NOT_SUPPORTED 0xC00000BBu
#define STATUS_ACCESS_DENIED 0xC0000022u
#define STATUS_OBJECT_NAME_NOT_FOUND 0xC0000034u
#define STATUS_SEVERITY_ERROR_BASE 0xC0000000u

/* Results of smb2's request routines. */
#define NAS_OK 0
#define NAS_ERROR 1
#define SMB2_RESULT_KEEP 7 /* the handler's own result, handed back to smb2 unchanged */

/* The largest request-buffer size limit a connection can carry (the negotiated maximum). */
#define SMB2_MAX_REQ_SIZE_LIMIT (8u * 1024u * 1024u)

/* smb_print_name_convert writes at most this many bytes, NUL included. */
#define SMB_PRINT_NAME_MAX 64

#define SMB2_SHARE_TYPE_MASK 0xFu
#define SMB2_SHARE_TYPE_UNSUPPORTED 3 /* a share kind that cannot take SET_INFO */
#define SMB2_OPEN_KIND_MASK 0xFu
#define SMB2_OPEN_KIND_FILE 0 /* opens whose handle smb2_check_valid_fh must confirm */
#define SMB2_LINK_KIND_DENIED (-3LL)

/* ---- records of one request ---------------------------------------------------------------- */
struct smb2_conn {
  u32 max_req_size; /* size limit of a request buffer */
  u32 id;
  u32 neg;
  u32 flags;
  char rip[48];
  char lip[48];
};

struct smb2_sess {
  u32 id;
  u32 state;
  u32 flags;
  char uname[64];
  char dname[64];
};

struct smb2_export {
  u32 fsid;
};

struct smb2_share {
  u32 type; /* low 4 bits: share kind */
  struct smb2_export *exp; /* export record */
  char name[64];
};

struct smb2_tcon {
  u32 tid;
  u32 flags;
  u32 access;
  struct smb2_share *share;
};

struct smb2_link {
  s64 kind;
};

struct smb2_fnode {
  struct smb2_link *link; /* may be NULL */
};

struct smb2_handle {
  u64 generation;
};

struct smb2_open {
  struct smb2_fnode *fnode;
  u8 flags; /* low 4 bits: open kind */
  struct smb2_handle *handle;
  struct nas_entry *entry;
  const char *name;
  u64 persistent_id;
  u64 volatile_id;
  u64 did;
  int dh;
  int ph;
  u32 access;
  u32 modbit;
};

struct smb2_work {
  struct smb2_set_info_req *req; /* request body */
  void *rsp;                     /* response body */
  struct smb2_conn *conn;
  struct smb2_sess *sess;
  struct smb2_tcon *tcon;
  struct smb2_open *open; /* set by the SET_INFO routine */
  u32 status;             /* NT status of the answer; 0 while none is set */
  u16 command;
  u32 io_id;
  u32 tenant_id;
};

struct smb2_worker_ctx {
  struct smb2_work *work;
};

/* The protocol request that smb2's dispatcher hands to a command routine. */
struct smb2_proto_req {
  struct smb2_worker_ctx *ctx;
};

/* ---- smb2 routines and tables (not exported) ----------------------------------------------- */
typedef int (*smb2_set_info_fn)(struct smb2_proto_req *req);

int smb2_set_info_process(struct smb2_proto_req *req);
int smb2_get_valid_open_and_update_cred(struct smb2_work *work, const u8 *file_id, struct smb2_open **open);
int smb2_check_valid_fh(struct smb2_handle *handle);
u32 smb2_error_code_get(int result);
char *smb_print_name_convert(char *buf, const char *name);
extern smb2_set_info_fn set_info_func[SMB2_SET_INFO_FUNC_NUM];

/*
 * Rate-limit counters of the SET_INFO routine's log sites: the single lines first, then, per error report,
 * its allowance and each of its lines (absent-record forms included).
 */
enum smb2_set_info_site {
  SMB2_SI_SITE_NULL_PREQ,
  SMB2_SI_SITE_NULL_REQUEST,
  SMB2_SI_SITE_OPEN_FAILED,
  SMB2_SI_SITE_TRACE,
  SMB2_SI_SITE_RESULT,
  SMB2_SI_SITE_REPORTS
};
enum smb2_set_info_report {
  SMB2_SI_REPORT_NULL_REQ,
  SMB2_SI_REPORT_NULL_RSP,
  SMB2_SI_REPORT_NULL_TREE,
  SMB2_SI_REPORT_SIZE,
  SMB2_SI_REPORT_LINK,
  SMB2_SI_REPORT_FH,
  SMB2_SI_REPORT_INFO_TYPE,
  SMB2_SI_REPORT_NUM
};
enum smb2_set_info_report_line {
  SMB2_SI_LINE_ALLOWANCE,
  SMB2_SI_LINE_CONN,
  SMB2_SI_LINE_CONN_NULL,
  SMB2_SI_LINE_SESS,
  SMB2_SI_LINE_SESS_NULL,
  SMB2_SI_LINE_TREE,
  SMB2_SI_LINE_TREE_NULL,
  SMB2_SI_LINE_OPEN,
  SMB2_SI_LINE_OPEN_NULL,
  SMB2_SI_LINE_RESULT,
  SMB2_SI_LINE_NUM
};
#define SMB2_SI_REPORT_SITE(report, line)                                                           \
  ((unsigned int)SMB2_SI_SITE_REPORTS + (unsigned int)(report) * (unsigned int)SMB2_SI_LINE_NUM + \
   (unsigned int)(line))
#define SMB2_SI_SITE_NUM SMB2_SI_REPORT_SITE(SMB2_SI_REPORT_NUM, 0)
extern struct nas_log_ratelimit smb2_set_info_log_rl[SMB2_SI_SITE_NUM];

/* Bucket capacities in jiffies: a whole error report, a line inside a report (and a single line). */
#define SMB2_SI_REPORT_CAPACITY 5000ul
#define SMB2_SI_LINE_CAPACITY 7500ul

#endif /* SMB2_H */
