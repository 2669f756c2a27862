/*
 * The kernel facilities the two replacement routines and the loading scaffold use, named once: in a kernel
 * build the kernel's own headers, in the user-space harness (livepatch/harness) its stand-ins. Nothing here
 * holds state; jiffies and the atomic-context test are the kernel's (or the harness's fake ones).
 */
#ifndef KLP_ENV_H
#define KLP_ENV_H

#ifdef __KERNEL__
#include <linux/build_bug.h>
#include <linux/compiler.h>
#include <linux/gfp.h>
#include <linux/irqflags.h>
#include <linux/jiffies.h>
#include <linux/kernel.h>
#include <linux/preempt.h>
#include <linux/stddef.h>
#include <linux/types.h>
#include <asm/byteorder.h>

/* The caller may not sleep: allocations then take the atomic flags. */
#define KLP_IN_ATOMIC() (in_atomic() || irqs_disabled())
#else
#include "klp_harness_env.h"
#endif

#endif /* KLP_ENV_H */
