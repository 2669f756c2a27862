/*
 * The remote file-operation packaging kernel module "pyx" as the READDIRPLUS-ex replacement sees it: the
 * request record that travels between nodes, the operation context and reply header it builds, and pyx's
 * routines and statics that are not exported (reached through live-patch relocations). The records belong
 * to one message; the flow-print counters are shared by all callers without a lock.
 */
#ifndef PYX_H
#define PYX_H

#include "klp_env.h"

#define PYX_MODULE_ID 301
#define PYX_MEM_POOL 94
#define PYX_ERR_GENERAL 0x8000AE8Cu /* pyx's general failure status */
#define PYX_OP_READDIRPLUS_EX 39
#define PYX_CRED_MODE_INLINE 1
#define PYX_FLAG_POOL_REPLY 0x80000000u /* take the reply buffer from pyx's pool */
#define PYX_CTX_MARKER 0xFFFFFFFFu
#define PYX_PAGE_SIZE 4096u
#define PYX_MAX_SGL_PAGES 0xFFFFu  /* the chain's page count is 16 bits wide */
#define PYX_CRED_MAX 4096u         /* the largest credential pyx accepts */
#define PYX_DESC_INLINE_LIMIT 864u /* message length (plus its 56-byte head) that keeps the credential inline */
#define PYX_DESC_HEAD_LEN 56u

/* ---- the request record (464 bytes, both nodes' layout) ------------------------------------- */
#define PYX_INLINE_CRED_LEN 416
struct pyx_readdirplus_req {
  u64 cookie;      /* start value */
  u32 dircount;    /* first 32-bit value */
  u32 reply_size;  /* size of the reply the requester can take */
  u64 verifier;    /* 64-bit value */
  u32 attr_mask;   /* second 32-bit value */
  u32 cred_len;
  u8 cred[PYX_INLINE_CRED_LEN];
  u32 flags;
  u32 reserved;
  u64 data_buf;    /* address of the requester's data buffer */
};
static_assert(sizeof(struct pyx_readdirplus_req) == 464, "request record is 464 bytes");
static_assert(offsetof(struct pyx_readdirplus_req, cred) == 32, "inline credential at 32");
static_assert(offsetof(struct pyx_readdirplus_req, flags) == 448, "flag word at 448");
static_assert(offsetof(struct pyx_readdirplus_req, data_buf) == 456, "data buffer address at 456");

/* ---- the reply buffer's head ---------------------------------------------------------------- */
struct pyx_reply_head {
  u64 next; /* first byte after the head */
  u32 used;
  u32 free;
  u64 verifier;
  u32 zero;
  u32 pad;
};
static_assert(sizeof(struct pyx_reply_head) == 32, "reply head is 32 bytes");
#define PYX_REPLY_HEAD_LEN ((u32)sizeof(struct pyx_reply_head))

/* ---- records of one message ----------------------------------------------------------------- */
struct pyx_cred;
struct pyx_sgl;
struct pyx_readdirplus_data;
typedef int (*pyx_fill_fn)(struct pyx_readdirplus_data *data, void *entry);

struct pyx_readdirplus_ctx {
  u64 desc_val;
  u64 cookie;
  u32 reply_size;
  u32 dircount;
  pyx_fill_fn fill;
  u32 flags;
  u32 marker;
  void *reply_buf;
  u64 verifier;
  u32 attr_mask;
  u32 cred_len;
  struct pyx_cred *cred;
  u8 reserved[72];
};
static_assert(sizeof(struct pyx_readdirplus_ctx) == 144, "operation context is 144 bytes");

/* The request's data record: what the operation keeps until pyx answers it. */
struct pyx_readdirplus_data {
  u32 opcode;
  u32 cred_mode;
  struct pyx_readdirplus_ctx *ctx;
  void *cred_buf; /* pool memory */
  struct pyx_sgl *sgl;
};

/* The received bytes of a message (what came over the wire). */
struct pyx_recv_data {
  const u8 *bytes;
  u32 len;
};

/* The description of a received message. */
struct pyx_msg_desc {
  u64 id;
  u64 val; /* second 64-bit field: copied into the operation context */
  u32 len; /* length of the message body */
};

struct pyx_msg; /* opaque: the message with its context memory */

/* Where copySgl2BufferByEntryStart starts: at the inline area, or past the whole request record. */
#define PYX_CRED_START_INLINE ((u32)offsetof(struct pyx_readdirplus_req, cred))
#define PYX_CRED_START_PAST ((u32)sizeof(struct pyx_readdirplus_req))

/* ---- pyx routines and statics (not exported) ------------------------------------------------ */
int remoteUnpackageReaddirPlusEx(struct pyx_recv_data *recv, struct pyx_msg_desc *desc, struct pyx_msg *msg);
struct pyx_readdirplus_data *getDataSafe(struct pyx_msg *msg, int module, const char *func);
void *getMsg(struct pyx_recv_data *recv, struct pyx_msg_desc *desc, struct pyx_msg *msg, u32 len);
void *mallocContextDataWithLoc(struct pyx_msg *msg, u32 size, int module, const char *func);
void *allocPyxMemory(int pool, u32 size, const char *func, int line);
void freePyxMemory(void *ptr, const char *func, int line);
struct pyx_cred *allocCred(struct pyx_msg *msg);
int decodeCred(const u8 *bytes, struct pyx_cred *cred, u32 len);
void copySgl2BufferByEntryStart(void *buf, u32 len, struct pyx_recv_data *recv, bool past_inline);
int getCredInfoFromBuffer(void *buf, u32 len, struct pyx_cred **cred);
void showCredInfoInner(int level, u32 len, struct pyx_cred *cred, const char *func, int line);
int allocSglChain(struct pyx_sgl **chain, u16 pages, int module, const char *func, int line);
int buffer2Sgl(u64 buf, u32 size, struct pyx_sgl *chain, u16 pages);
/* Releases and clears what the data record holds: the context's credential, a pool reply buffer (flag
 * bit 31), the credential buffer and the scatter-gather chain. The context itself lives with the message. */
void freeRemoteReaddirPlusExRes(struct pyx_readdirplus_data *data);
int fillDirPlusExRemote(struct pyx_readdirplus_data *data, void *entry);
extern int g_pyxFlowPrint;

/* Flow-print counters of one log call site. */
struct pyx_flow_site {
  unsigned long last; /* jiffies of the last printed line */
  u32 printed;
  u32 missed;
};
enum pyx_readdirplus_site {
  PYX_RDP_SITE_GET_MSG,
  PYX_RDP_SITE_REPLY_SIZE,
  PYX_RDP_SITE_CTX_ALLOC,
  PYX_RDP_SITE_REPLY_ALLOC,
  PYX_RDP_SITE_CRED_LEN,
  PYX_RDP_SITE_CRED_ALLOC,
  PYX_RDP_SITE_CRED_DECODE,
  PYX_RDP_SITE_CRED_BUF_ALLOC,
  PYX_RDP_SITE_CRED_INFO,
  PYX_RDP_SITE_CRED_SHOW,
  PYX_RDP_SITE_SGL_ALLOC,
  PYX_RDP_SITE_SGL_MAP,
  PYX_RDP_SITE_NUM
};
#define PYX_FLOW_WINDOW 15000ul /* jiffies */
extern struct pyx_flow_site pyx_readdirplus_flow_sites[PYX_RDP_SITE_NUM];

#endif /* PYX_H */
