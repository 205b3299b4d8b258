/* Fixed-width types for headers shared by the board driver (kernel and
 * user-space builds) and the host library. */
#ifndef VARNEL_TYPES_H
#define VARNEL_TYPES_H

#ifdef __KERNEL__
#include <linux/types.h>
#include <linux/stddef.h>
#else
#include <stdint.h>
#include <stddef.h>
#endif

#ifdef __cplusplus
#define VARNEL_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define VARNEL_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Checks one field of a shared record against its fixed offset. */
#define VARNEL_CHECK_OFFSET(type, field, off) \
    VARNEL_STATIC_ASSERT(offsetof(type, field) == (off), #type "." #field " offset")
#define VARNEL_CHECK_SIZE(type, size) \
    VARNEL_STATIC_ASSERT(sizeof(type) == (size), #type " size")

#endif
