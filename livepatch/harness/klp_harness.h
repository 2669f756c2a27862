/*
 * The user-space harness of the live-patch routines: stand-ins of the logging, memory and file-system
 * modules, scripted stand-ins of smb2 and pyx, and the controls the tests and fuzz targets use (fake
 * jiffies, atomic context, allocation failure schedule, captured log lines, live-block accounting). Memory
 * handed out by any stand-in allocator is tracked; a free poisons the block, and a free of a block that is
 * not live aborts. One thread at a time.
 */
#ifndef KLP_HARNESS_H
#define KLP_HARNESS_H

#ifdef __cplusplus
extern "C" {
#endif

#include "klp_env.h"
#include "nasfs.h"
#include "naslog.h"
#include "nasmem.h"
#include "pyx.h"
#include "smb2.h"

/* ---- common ----------------------------------------------------------------------------------- */
/* Frees everything, clears every script, counter and captured line; jiffies restart at 1000000. */
void klp_harness_reset(void);

/* Allocation n (0-based, counted over every stand-in allocator since the reset) fails when bit n is set. */
extern u64 klp_harness_fail_mask;
size_t klp_harness_alloc_count(void);
/* Live blocks of kind: 0 any, or one of the kinds below. */
enum klp_harness_kind { KLP_KIND_ANY, KLP_KIND_SLAB, KLP_KIND_NASMEM, KLP_KIND_POOL, KLP_KIND_MSG, KLP_KIND_SGL };
size_t klp_harness_live(enum klp_harness_kind kind);
bool klp_harness_is_live(const void *ptr);
extern gfp_t klp_harness_last_gfp;   /* flags of the last nas_mem_zalloc */
extern int klp_harness_last_mem_type;

/* Captured lines: "[module][level] text" for nas_log, "[id][level] text" for DBG_Log. */
size_t klp_harness_line_count(void);
void klp_harness_reset_lines(void);
const char *klp_harness_line(size_t i);
/* Index of the first captured line containing text, or -1. */
long klp_harness_find_line(const char *text);

/* nas_log debug switch: lines of this function print whatever the limits (NULL: off). */
extern const char *klp_harness_debug_func;

/* ---- live-patch facility ---------------------------------------------------------------------- */
extern int klp_harness_enable_ret;                  /* klp_enable_patch's result */
extern struct klp_patch *klp_harness_enabled_patch; /* the records it was last given */
extern int klp_harness_enable_calls;

/* ---- scripted smb2 ----------------------------------------------------------------------------- */
struct klp_harness_smb2 {
	int open_ret;              /* result of smb2_get_valid_open_and_update_cred */
	struct smb2_open *open;    /* the open it hands out on 0 */
	int open_calls;
	int fh_ret;                /* result of smb2_check_valid_fh */
	int fh_calls;
	u32 error_code;            /* smb2_error_code_get's value */
	int error_code_arg;
	bool convert_null;         /* smb_print_name_convert gives no text */
};
extern struct klp_harness_smb2 klp_harness_smb2;

/* ---- scripted pyx ------------------------------------------------------------------------------ */
struct klp_harness_pyx {
	struct pyx_readdirplus_data *data; /* what getDataSafe gives */
	bool no_msg;                       /* getMsg finds no request record */
	int decode_ret;                    /* decodeCred */
	int cred_info_ret;                 /* getCredInfoFromBuffer */
	bool cred_info_allocates;          /* it makes a credential even when it fails */
	int sgl_ret;                       /* allocSglChain (0: a chain is made) */
	int map_ret;                       /* buffer2Sgl */
	u16 sgl_pages;                     /* pages allocSglChain was asked for */
	u16 map_pages;
	u32 copied_len;                    /* copySgl2BufferByEntryStart */
	bool copied_past_inline;
	int release_calls;                 /* freeRemoteReaddirPlusExRes */
	int show_calls;                    /* showCredInfoInner */
	int decode_calls;
	u32 decode_len;
};
extern struct klp_harness_pyx klp_harness_pyx;

#ifdef __cplusplus
}
#endif

#endif /* KLP_HARNESS_H */
