/*
 * User-space stand-ins of the kernel facilities that the replacement routines and the scaffold use (see
 * include/klp_env.h): integer types, READ_ONCE/WRITE_ONCE, the allocation flags, a fake jiffies, the
 * atomic-context switch, the slab calls and the live-patch records. Driven from klp_harness.h; one test
 * thread at a time.
 */
#ifndef KLP_HARNESS_ENV_H
#define KLP_HARNESS_ENV_H

#include <assert.h>
#include <errno.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef unsigned long long u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef long long s64;
typedef uint16_t __le16;
typedef uint32_t __le32;
typedef unsigned int gfp_t;

#define le16_to_cpu(x) ((u16)(x))
#define le32_to_cpu(x) ((u32)(x))
#define cpu_to_le16(x) ((__le16)(x))
#define cpu_to_le32(x) ((__le32)(x))

#define READ_ONCE(x) (*(const volatile __typeof__(x) *)&(x))
#define WRITE_ONCE(x, v)                                   \
	do {                                               \
		*(volatile __typeof__(x) *)&(x) = (v);     \
	} while (0)

#define GFP_KERNEL 0xcc0u
#define GFP_ATOMIC 0xa20u

extern volatile unsigned long jiffies;
extern int klp_harness_in_atomic;
#define KLP_IN_ATOMIC() (klp_harness_in_atomic != 0)

void *kzalloc(size_t size, gfp_t flags);
void *kcalloc(size_t n, size_t size, gfp_t flags);
void kfree(const void *ptr);

struct module;
struct klp_func {
	const char *old_name;
	void *new_func;
	unsigned long old_sympos;
};
struct klp_object {
	const char *name;
	struct klp_func *funcs;
};
struct klp_patch {
	struct module *mod;
	struct klp_object *objs;
};
int klp_enable_patch(struct klp_patch *patch);

#ifdef __cplusplus
}
#endif

#endif /* KLP_HARNESS_ENV_H */
