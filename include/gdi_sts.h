/* Status codes of the board driver (GDI_STS_RETURN_STATUS).
 *
 * Every driver operation returns one, and every device record carries one in
 * its `err` field. The host library knows the same codes and names and maps
 * them to its own results. The list below is the one source of both the enum
 * and the name tables (driver and host each build their own table from it). */
#ifndef GDI_STS_H
#define GDI_STS_H

#include "varnel_types.h"

#define GDI_STS_LIST(X)                 \
    X(GDI_STS_OK, 0)                    \
    X(GDI_STS_FAILED, 1)                \
    X(GDI_STS_PORTHANDLEBAD, 2)         \
    X(GDI_STS_PORTGROUPHANDLEBAD, 3)    \
    X(GDI_STS_PORTNOTEXIST, 4)          \
    X(GDI_STS_PORTNOTAVAIL, 5)          \
    X(GDI_STS_LENGTHBAD, 6)             \
    X(GDI_STS_SESSIONHANDLEBAD, 7)      \
    X(GDI_STS_NODATA, 8)                \
    X(GDI_STS_MSG_NOT_SENT, 9)          \
    X(GDI_STS_BUFFER_TOO_BIG, 10)       \
    X(GDI_STS_INVALID_HANDLE, 11)       \
    X(GDI_STS_INVALID_VALUE, 12)        \
    X(GDI_STS_INVALID_MSG, 13)          \
    X(GDI_STS_MEMORY_SIZE, 14)          \
    X(GDI_STS_NEW_SEGMENT, 15)          \
    X(GDI_STS_MSG_END, 16)              \
    X(GDI_STS_MSG_NO_DATA, 17)          \
    X(GDI_STS_MSG_PUSH, 18)             \
    X(GDI_STS_RESOURCES, 19)            \
    X(GDI_STS_NAME_TOO_LONG, 20)        \
    X(GDI_STS_ADDRESS_INVALID, 21)      \
    X(GDI_STS_ADDRESS_IN_USE, 22)       \
    X(GDI_STS_INVALID_STATE, 23)        \
    X(GDI_STS_FLOW, 24)                 \
    X(GDI_STS_SERVER, 25)               \
    X(GDI_STS_NOCREDIT, 26)             \
    X(GDI_STS_SIGNATURE, 27)            \
    X(GDI_STS_ALREADY_DONE, 28)         \
    X(GDI_STS_SCAN_RETURN, 29)          \
    X(GDI_STS_SCAN_RETURN_NULL, 30)     \
    X(GDI_STS_SCAN_NEXT, 31)            \
    X(GDI_STS_NO_TOV_PACKET, 32)        \
    X(GDI_STS_INIT, 33)                 \
    X(GDI_STS_TIMEOUT, 34)              \
    X(GDI_STS_INTR, 35)                 \
    X(GDI_STS_NOLOCK, 36)               \
    X(GDI_STS_ONMSGAVAILABLE, 37)       \
    X(GDI_STS_PENDING, 38)              \
    X(GDI_STS_SIZE, 39)                 \
    X(GDI_STS_INUSE, 40)                \
    X(GDI_STS_DESTROY_PENDING, 41)      \
    X(GDI_STS_POOL_MAX, 42)             \
    X(GDI_STS_REQUEST, 43)              \
    X(GDI_STS_BLOCKED, 44)              \
    X(GDI_STS_TYPE, 45)                 \
    X(GDI_STS_ADDRESS_NULL, 46)         \
    X(GDI_STS_LNODE_OBJECT_NULL, 47)    \
    X(GDI_STS_NOT_REGISTERED, 48)       \
    X(GDI_STS_ID, 49)                   \
    X(GDI_STS_NOT_DEFINED, 50)          \
    X(GDI_STS_CANCELLED, 51)            \
    X(GDI_STS_INACTIVE, 52)             \
    X(GDI_STS_NOT_SUPPORTED, 53)        \
    X(GDI_STS_OVERFLOW, 54)             \
    X(GDI_STS_UNKNOWN_MSG_ELEMENT, 55)  \
    X(GDI_STS_LNODE_NOT_IN_LIST, 56)    \
    X(GDI_STS_INTR_WIN_APC, 57)         \
    X(GDI_STS_INTR_WIN_ALERT, 58)       \
    X(GDI_STS_VOID, 59)

#define GDI_STS_ENUM_ROW_(name, value) name = value,
typedef enum GDI_STS_RETURN_STATUS {
    GDI_STS_LIST(GDI_STS_ENUM_ROW_)
    GDI_STS_COUNT = 60
} GDI_STS_RETURN_STATUS;
#undef GDI_STS_ENUM_ROW_

/* The status as it travels: unsigned 32 bits. */
typedef uint32_t GDI_STS;

VARNEL_STATIC_ASSERT(GDI_STS_VOID + 1 == GDI_STS_COUNT, "60 status codes");

#endif
