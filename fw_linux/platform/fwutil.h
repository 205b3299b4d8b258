// Debug output, crash reports and the firmware's small utilities: the
// board's own formatter, CRC-32, hexadecimal parsers, case-insensitive
// comparison, socket-address helpers and the never-freed block allocator.
#ifndef FWUTIL_H
#define FWUTIL_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

struct sockaddr;

extern "C" {

// Longest text of dbg_msg and crash, and of the text sendBuriedMsg sends.
#define DBG_LINE_MAX 300
#define BURIED_TEXT_SIZE 32

// Debug lines on standard error, formatted by the board's formatter.
void dbg_msg(const char *fmt, ...);
void trc_msg(const char *fmt, ...);
void dbg_dump(const void *data, int length, const char *fmt, ...);
// The board's show output (the debug commands' listings): discarded unless a
// console is installed.
typedef void (*DbgShowFn)(const char *text);
void dbg_setShow(DbgShowFn fn);
void dbg_show(const char *fmt, ...);

// Error report to the host; the caller runs on. Formats with vksprintf.
void crash(const char *fmt, ...);
void crash_Move2Host(const char *fmt, ...);
// Short diagnostic text to the admin facility's queue (at most 31 characters).
int sendBuriedMsg(uint32_t kind, const char *fmt, ...);
void setbreak(void);
void setinstbreak(void);
void ecrash(void);
void kwo_assert(void);

// The board's formatter: %d %u %x %X %c %s %%, flags '0' (ignored) and 'l'
// (a long argument), one width digit 1 to 9. The bounded forms write at most
// size - 1 characters and a NUL; all return the characters written.
int ksprintf(char *buf, const char *fmt, ...);
int vksprintf(char *buf, const char *fmt, va_list ap);
int ksnprintf(char *buf, size_t size, const char *fmt, ...);
int vksnprintf(char *buf, size_t size, const char *fmt, va_list ap);

int FindFirstSetBitFromLeft(uint32_t word);
void CRC_Init(void);
uint32_t CRC_Compute(const void *data, uint32_t length);
uint32_t CRC_ComputePartial(uint32_t reg, const void *data, uint32_t length);
uint32_t atox(const char *text);
uint32_t _atox(const char *text);
uint32_t _atolx(const char *text);
int StringCompare(const char *a, const char *b);
int StringCompareN(const char *a, const char *b, int n);

int CompareIPAddress(const struct sockaddr *a, const struct sockaddr *b, int what);
int IsIPAddressUnspecified(const struct sockaddr *a);
int IsIPPortUnspecified(const struct sockaddr *a);
char *FormattedIPAddress(int kind, const struct sockaddr *address, char *buffer, int size);

struct MemoryManagerStatistics {
    size_t requested;   // bytes asked for, rounded
    size_t unused;      // bytes left over in replaced arenas
    size_t smallBlocks; // blocks carved from arenas
    size_t largeBlocks; // blocks straight from the heap
};
int initializeMemoryManager(void);
void *getMemoryBlock(size_t size);
MemoryManagerStatistics *getMemoryManagerStatistics(MemoryManagerStatistics *record);

} // extern "C"

#endif
