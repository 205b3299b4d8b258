// The ASN.1 Packed Encoding Rules run time (ITU-T X.691) under the T.38 IFP
// and UDPTL coders: a context per encode or decode carrying the bit
// buffer, a small heap taken from a pool built once at start-up and an
// error record; lists and a stack carved from the heap; SIZE constraints;
// the encode (pe_), decode (pd_) and shared (pu_) primitives of ALIGNED and
// UNALIGNED PER; status texts, error traces, printers, text conversions,
// hex dumps and a bit-level field trace.
//
// Every routine returns 0 or a negative status (the RT_ERR_ codes) unless
// its comment says otherwise. Nothing here allocates from the system after
// zqasn_init: a heap is one fixed arena, allocation moves a pointer down and
// the whole arena comes back when the context is freed.
#ifndef ASN1RT_H
#define ASN1RT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

struct FvNode;

extern "C" {

// ---- status codes ------------------------------------------------------------

enum {
    RT_OK = 0,
    RT_ERR_BUFOVFLW = -1,   // encode buffer overflow
    RT_ERR_ENDOFBUF = -2,   // unexpected end of buffer on decode
    RT_ERR_INVENUM = -6,    // enumerated value not in defined set
    RT_ERR_INVOPT = -11,    // invalid option in choice
    RT_ERR_NOMEM = -12,     // no dynamic memory available
    RT_ERR_STROVFLW = -17,  // destination of a string too small
    RT_ERR_NESTING = -22,   // stack of 32 entries full
    RT_ERR_CONSVIO = -23,   // value constraint violation
    RT_ERR_RANGERR = -24,   // value range error
    RT_ERR_NOTINIT = -32,   // context not initialised
    RT_ERR_TOOBIG = -33,    // value will not fit in target variable
    RT_ERR_LAST = -46,
    RT_ERR_NOCODER = -999,  // no T.38 syntax selected
};
// Text of a status (null for codes without text).
const char *rtStatusText(int status);

// ---- heap ---------------------------------------------------------------------

// One chunk of the heap pool. The header lives apart from its arena, so
// the pool's arenas stay untouched (and unmapped) until a context uses them.
#define RT_HEAP_ARENA 1024u
#define RT_HEAP_ALIGN 8u
#define RT_HEAP_CHUNKS_PER_CHANNEL 1026u
struct RtMemHeap {
    uint8_t *current;   // moves down as blocks are taken
    uint8_t *end;       // one past the arena
    uint32_t refCount;
    uint32_t arenaSize;
    uint32_t remaining; // bytes left
    FvNode *node;       // the pool node that owns the chunk
    uint8_t *arena;
};

int zqasn_init(void);
// The pool for a given channel count (zqasn_init gives the board's).
int zqasn_init_channels(int channels);
// Chunks now free in the pool, and the pool's size (tests, benchmarks).
uint32_t zqasn_pool_free(void);
uint32_t zqasn_pool_size(void);
// Bytes the pool reserved (headers, nodes and arenas).
size_t zqasn_pool_bytes(void);

int rtMemHeapCreate(RtMemHeap **heap);
void *rtMemHeapAlloc(RtMemHeap **heap, size_t size);
void *rtMemHeapAllocZ(RtMemHeap **heap, size_t size);
void *rtMemHeapRealloc(RtMemHeap **heap, void *old, size_t size);
void rtMemHeapFreePtr(RtMemHeap **heap, void *block);
void rtMemHeapFreeAll(RtMemHeap **heap);
void rtMemHeapSetProperty(RtMemHeap **heap, uint32_t property, void *value);
int rtMemHeapMarkSaved(RtMemHeap **heap, const void *block, int saved);
void rtMemHeapAddRef(RtMemHeap **heap);
void rtMemHeapRelease(RtMemHeap **heap);
void rtMemHeapReset(RtMemHeap **heap);
int rtMemHeapCheckPtr(RtMemHeap **heap, const void *p);

// ---- lists, stack ----------------------------------------------------------------

struct RtContext;

struct RtSListNode {
    void *data;
    RtSListNode *next;
};
struct RtSList {
    uint32_t count;
    RtSListNode *head;
    RtSListNode *tail;
    RtContext *owner;
};

struct RtDListNode {
    void *data;
    RtDListNode *next;
    RtDListNode *prev;
};
struct RtDList {
    uint32_t count;
    RtDListNode *head;
    RtDListNode *tail;
};

#define RT_STACK_SIZE 32
struct RtStack {
    uint32_t count;
    void *entries[RT_STACK_SIZE];
};

struct RtOctStr {
    uint32_t numocts;
    const uint8_t *data;
};

#define RT_OID_MAX 128
struct RtOID {
    uint32_t numids;
    uint32_t subid[RT_OID_MAX];
};
struct RtOID64 {
    uint32_t numids;
    uint64_t subid[RT_OID_MAX];
};

void rtSListInit(RtSList *list);
void rtSListInitEx(RtContext *ctx, RtSList *list);
RtSList *rtSListCreateEx(RtContext *ctx);
RtSList *rtSListCreate(void);
RtSListNode *rtSListAppend(RtSList *list, void *data);
int rtSListFind(RtSList *list, const void *data);
RtSListNode *rtSListRemove(RtSList *list, const void *data);
void rtSListFree(RtSList *list);

void rtDListInit(RtDList *list);
RtDListNode *rtDListAppend(RtContext *ctx, RtDList *list, void *data);
// The node lies in the bytes just before the datum.
RtDListNode *rtDListAppendNode(RtContext *ctx, RtDList *list, void *data);
RtDListNode *rtDListInsert(RtContext *ctx, RtDList *list, uint32_t index, void *data);
RtDListNode *rtDListInsertBefore(RtContext *ctx, RtDList *list, RtDListNode *node, void *data);
RtDListNode *rtDListInsertAfter(RtContext *ctx, RtDList *list, RtDListNode *node, void *data);
RtDListNode *rtDListFindByIndex(const RtDList *list, uint32_t index);
RtDListNode *rtDListFindByData(const RtDList *list, const void *data);
int rtDListFindIndexByData(const RtDList *list, const void *data);
void rtDListRemove(RtDList *list, RtDListNode *node);
void rtDListFreeNodes(RtContext *ctx, RtDList *list);
void rtDListFreeAll(RtContext *ctx, RtDList *list);
int rtDListToArray(RtContext *ctx, const RtDList *list, void **array, uint32_t *capacity, uint32_t elemSize);
int rtDListAppendArray(RtContext *ctx, RtDList *list, void *first, uint32_t count, uint32_t elemSize);
int rtDListAppendArrayCopy(RtContext *ctx, RtDList *list, const void *array, uint32_t count, uint32_t elemSize);

void rtStackInit(RtStack *stack);
int rtStackPush(RtStack *stack, void *item);
void *rtStackPop(RtStack *stack);
void rtSetOID(RtOID *dst, const RtOID *src);

// ---- error record ------------------------------------------------------------------

#define RT_ERR_STACK 8
#define RT_ERR_PARMS 5
struct RtErrLocn {
    const char *module;
    int line;
};
struct RtErrInfo {
    RtErrLocn stack[RT_ERR_STACK];
    uint32_t stackCount;
    int status;
    uint32_t parmCount;
    const char *parms[RT_ERR_PARMS];
};

int rtErrSetData(RtErrInfo *e, int status, const char *module, int line);
int rtErrCopyData(const RtErrInfo *src, RtErrInfo *dst);
void rtErrReset(RtErrInfo *e);
void rtErrFreeParms(RtErrInfo *e);
int rtErrAddIntParm(RtErrInfo *e, int value);
int rtErrAddUIntParm(RtErrInfo *e, unsigned value);
int rtErrAddStrParm(RtErrInfo *e, const char *value);
int rtErrAddTagParm(RtErrInfo *e, uint32_t tag);
// The message of the record's status into text (at least 256 bytes).
char *rtErrFmtMsg(const RtErrInfo *e, char *text, size_t size);
char *rtErrGetText(RtContext *ctx);
typedef int (*RtErrCallback)(const char *text, void *arg);
void rtErrLogUsingCB(RtErrInfo *e, RtErrCallback cb, void *arg);
void rtErrPrint(RtErrInfo *e);

void rtSetDiag(int on);
int rtGetDiag(void);
void rtdiag(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void rtDiagHexDump(const uint8_t *data, uint32_t count);

// ---- size constraints -----------------------------------------------------------------

struct RtSizeConstraint {
    uint8_t extended; // 1 when the range belongs to the extension
    uint32_t lower;
    uint32_t upper;
    const RtSizeConstraint *next;
};

// ---- context --------------------------------------------------------------------------

#define RT_CTXT_MAGIC 0x1aa2a34au
#define RT_FLAG_INPLACE 0x0800u // decode strings and open types in place
#define RT_FLAG_TRACE 0x2000u   // field trace on

struct RtContext {
    RtMemHeap *msgHeap;
    RtMemHeap *heap;
    uint8_t *data;
    uint32_t byteIndex;
    uint32_t size;
    int16_t bitsLeft; // 8: the cursor is on an octet boundary
    uint8_t heapOwned;
    uint8_t aligned;
    RtErrInfo errInfo;
    RtSList fieldList;
    const RtSizeConstraint *sizeConstraint; // pending, used by the next length
    RtStack nameStack;
    RtSList sList2;
    uint32_t magic;
    uint16_t flags;
};

int rtInitContext(RtContext *ctx);
int rtFreeContext(RtContext *ctx);
void pu_freeContext(RtContext *ctx);
int rtInitContextBuffer(RtContext *ctx, uint8_t *buffer, uint32_t size);
int pu_setBuffer(RtContext *ctx, uint8_t *buffer, uint32_t size, int aligned);
int pe_setp(RtContext *ctx, uint8_t *buffer, uint32_t size, int aligned);
int pu_initContextBuffer(RtContext *dst, const RtContext *src);
uint32_t pu_getMsgLen(const RtContext *ctx);
uint8_t *pe_GetMsgPtr(RtContext *ctx, uint32_t *length);
uint8_t *pe_GetMsgPtrU(RtContext *ctx, uint32_t *length);
uint32_t pe_GetMsgBitCnt(const RtContext *ctx);
int pd_moveBitCursor(RtContext *ctx, uint32_t bits);
// Bit position of the cursor (the same count for encode and decode).
uint32_t pu_bitPosition(const RtContext *ctx);

// Records a failure with the module and line of the check.
#define RT_LOG_ERROR(ctx, module, status) rtErrSetData(&(ctx)->errInfo, (status), (module), __LINE__)

// ---- shared routines -------------------------------------------------------------------

int pu_addSizeConstraint(RtContext *ctx, const RtSizeConstraint *list);
const RtSizeConstraint *pu_getSizeConstraint(RtContext *ctx, int extensionBit);
int pu_isExtendableSize(const RtSizeConstraint *list);
int pu_isFixedSize(const RtSizeConstraint *list);
const RtSizeConstraint *pu_checkSize(const RtSizeConstraint *list, uint32_t size, int *extensible);
int pu_checkSizeConstraint(RtContext *ctx, uint32_t size);
int pu_BitAndOctetStringAlignmentTest(const RtSizeConstraint *list, uint32_t size, int bitString, int *align);
uint32_t pu_bitcnt(uint32_t value);
uint32_t pu_getMaskAndIndex(uint32_t bitOffset, uint8_t *mask);

// ---- encode primitives -----------------------------------------------------------------

int pe_bit(RtContext *ctx, int bit);
int pe_bits(RtContext *ctx, uint32_t value, uint32_t count);
int pe_bitsFromOctet(RtContext *ctx, uint8_t octet, uint32_t count);
int pe_octets(RtContext *ctx, const uint8_t *data, uint32_t bitCount);
int pe_byte_align(RtContext *ctx);
int pe_NonNegBinInt(RtContext *ctx, uint32_t value);
int pe_2sCompBinInt(RtContext *ctx, int32_t value);
int pe_ConsWholeNumber(RtContext *ctx, uint32_t value, uint32_t range);
int pe_ConsUnsigned(RtContext *ctx, uint32_t value, uint32_t lower, uint32_t upper);
int pe_ConsInteger(RtContext *ctx, int32_t value, int32_t lower, int32_t upper);
#define RT_NO_LOWER_BOUND 0x80000000u
int pe_SemiConsInteger(RtContext *ctx, int32_t value, uint32_t lower);
int pe_SmallNonNegWholeNumber(RtContext *ctx, uint32_t value);
// The next two answer the number of items announced, or a status.
int pe_UnconsLength(RtContext *ctx, uint32_t count);
int pe_Length(RtContext *ctx, uint32_t count);
// pe_Length that also says whether a fragment header was written (the
// encoder of a fragmented string or list then continues with another length).
int pe_LengthEx(RtContext *ctx, uint32_t count, int *fragment);
int pe_OctetString(RtContext *ctx, uint32_t count, const uint8_t *data);
int pe_OpenType(RtContext *ctx, uint32_t count, const uint8_t *data);
int pe_CheckBuffer(RtContext *ctx, uint32_t octets);
int pe_ExpandBuffer(RtContext *ctx, uint32_t octets);

// ---- decode primitives -----------------------------------------------------------------

int pd_bit(RtContext *ctx, uint32_t *bit);
int pd_bits(RtContext *ctx, uint32_t *value, uint32_t count);
int pd_octets(RtContext *ctx, uint8_t *dst, uint32_t dstSize, uint32_t bitCount);
int pd_byte_align(RtContext *ctx);
int pd_ConsWholeNumber(RtContext *ctx, uint32_t *value, uint32_t range);
int pd_ConsUnsigned(RtContext *ctx, uint32_t *value, uint32_t lower, uint32_t upper);
int pd_ConsUInt16(RtContext *ctx, uint16_t *value, uint32_t lower, uint32_t upper);
int pd_ConsInteger(RtContext *ctx, int32_t *value, int32_t lower, int32_t upper);
int pd_SemiConsInteger(RtContext *ctx, int32_t *value, uint32_t lower);
int pd_SmallNonNegWholeNumber(RtContext *ctx, uint32_t *value);
// 0, or 2 for a fragment header (more follows), or a status.
#define RT_LEN_FRAGMENT 2
int pd_Length(RtContext *ctx, uint32_t *count);
int pd_GetComponentLength(RtContext *ctx, uint32_t bitsPerItem);
int pd_OctetString(RtContext *ctx, uint32_t *numocts, uint8_t *dst, uint32_t dstSize);
int pd_DynOctetString(RtContext *ctx, RtOctStr *value);
int pd_OpenType(RtContext *ctx, const uint8_t **data, uint32_t *numocts);

// ---- printing, conversions, dumps ----------------------------------------------------------

extern const uint8_t rtCtypeTable[256];
#define RT_CT_UPPER 0x01
#define RT_CT_LOWER 0x02
#define RT_CT_DIGIT 0x04
#define RT_CT_SPACE 0x08
#define RT_CT_PUNCT 0x10
#define RT_CT_CNTRL 0x20
#define RT_CT_HEX 0x40
#define RT_CT_BLANK 0x80
int rtIsPrint(uint8_t c);

void rtPrintBoolean(const char *name, int value);
void rtPrintInteger(const char *name, int32_t value);
void rtPrintUnsigned(const char *name, uint32_t value);
void rtPrintInt64(const char *name, long long value);
void rtPrintUInt64(const char *name, unsigned long long value);
void rtPrintReal(const char *name, double value);
void rtPrintCharStr(const char *name, const char *text);
void rtPrintBitStr(const char *name, uint32_t numbits, const uint8_t *data, const char *sep);
void rtPrintOctStr(const char *name, uint32_t numocts, const uint8_t *data, const char *sep);
void rtPrintOpenType(const char *name, uint32_t numocts, const uint8_t *data, const char *sep);
void rtPrintOpenTypeExt(const char *name, const RtDList *list);
void rtPrint16BitCharStr(const char *name, uint32_t nchars, const uint16_t *data, const char *sep);
void rtPrint32BitCharStr(const char *name, uint32_t nchars, const uint32_t *data, const char *sep);
void rtPrintOIDValue(const RtOID *oid);
void rtPrintOID(const char *name, const RtOID *oid);
void rtPrintOID64Value(const RtOID64 *oid);
void rtPrintOID64(const char *name, const RtOID64 *oid);

int rtPrintToString(const char *text, char *buffer, size_t size);
int rtUitoa(uint32_t value, char *buffer, size_t size);
int rtPrintToStringBoolean(const char *name, int value, char *buffer, size_t size);
int rtPrintToStringInteger(const char *name, int32_t value, char *buffer, size_t size);
int rtPrintToStringUnsigned(const char *name, uint32_t value, char *buffer, size_t size);
int rtPrintToStringInt64(const char *name, long long value, char *buffer, size_t size);
int rtPrintToStringUInt64(const char *name, unsigned long long value, char *buffer, size_t size);
int rtPrintToStringReal(const char *name, double value, char *buffer, size_t size);
int rtPrintToStringCharStr(const char *name, const char *text, char *buffer, size_t size);
int rtPrintToStringBitStr(const char *name, uint32_t numbits, const uint8_t *data, const char *sep, char *buffer,
                          size_t size);
int rtPrintToStringOctStr(const char *name, uint32_t numocts, const uint8_t *data, const char *sep, char *buffer,
                          size_t size);
int rtPrintToStringOpenType(const char *name, uint32_t numocts, const uint8_t *data, const char *sep,
                            char *buffer, size_t size);
int rtPrintToString16BitCharStr(const char *name, uint32_t nchars, const uint16_t *data, const char *sep,
                                char *buffer, size_t size);
int rtPrintToString32BitCharStr(const char *name, uint32_t nchars, const uint32_t *data, const char *sep,
                                char *buffer, size_t size);
int rtPrintToStringOpenTypeExt(const char *name, const RtDList *list, char *buffer, size_t size);
int rtPrintToStringOIDValue(const RtOID *oid, char *buffer, size_t size);
int rtPrintToStringOID64Value(const RtOID64 *oid, char *buffer, size_t size);
int rtPrintToStringOID(const char *name, const RtOID *oid, char *buffer, size_t size);
int rtPrintToStringOID64(const char *name, const RtOID64 *oid, char *buffer, size_t size);

const char *rtBoolToString(int value);
char *rtIntToString(int32_t value, char *buffer, size_t size);
char *rtUIntToString(uint32_t value, char *buffer, size_t size);
char *rtInt64ToString(long long value, char *buffer, size_t size);
char *rtUInt64ToString(unsigned long long value, char *buffer, size_t size);
char *rtBitStrToString(uint32_t numbits, const uint8_t *data, char *buffer, size_t size);
char *rtOctStrToString(uint32_t numocts, const uint8_t *data, char *buffer, size_t size);
char *rtOIDToString(uint32_t count, const uint32_t *arcs, char *buffer, size_t size);
char *rtOID64ToString(uint32_t count, const uint64_t *arcs, char *buffer, size_t size);
char *rtTagToString(uint32_t tag, char *buffer, size_t size);
char *strTrim(char *text);

int rtStringToPackedDecimal(const char *text, uint8_t *buffer, size_t size);
char *rtPackedDecimalToString(uint32_t numocts, const uint8_t *data, char *buffer, size_t size);

void rtHexDumpToFileEx(FILE *stream, const uint8_t *data, uint32_t count, uint32_t elemSize);
void rtHexDumpToFile(FILE *stream, const uint8_t *data, uint32_t count);
void rtHexDump(const uint8_t *data, uint32_t count);
void rtHexDumpEx(const uint8_t *data, uint32_t count, uint32_t elemSize);
int rtHexDumpToStringEx(const uint8_t *data, uint32_t count, char *buffer, size_t offset, size_t size,
                        uint32_t elemSize);
int rtHexDumpToString(const uint8_t *data, uint32_t count, char *buffer, size_t offset, size_t size);
void pu_hexdump(RtContext *ctx);

// ---- field trace ----------------------------------------------------------------------------

struct RtFieldRecord {
    char *name;
    uint32_t bitOffset;
    uint32_t bitCount;
};
struct RtDumpLine {
    uint32_t bitColumn;
    char bits[36];
    char hex[9];
    char ascii[5];
    uint8_t octet;
    uint8_t mask;
    uint32_t hexCount;
    uint32_t asciiCount;
};
int pu_setTrace(RtContext *ctx, int on);
int pu_pushName(RtContext *ctx, const char *name);
int pu_popName(RtContext *ctx);
int pu_pushElemName(RtContext *ctx, int index);
char *pu_getFullName(RtContext *ctx, const char *name);
RtFieldRecord *pu_newField(RtContext *ctx, const char *name);
void pu_setFldBitCount(RtContext *ctx);
void pu_setFldBitOffset(RtContext *ctx);
void pu_insLenField(RtContext *ctx);
void pu_bindump(RtContext *ctx, const char *varname);
void pu_dumpField(RtContext *ctx, const RtFieldRecord *field, const char *varname, uint32_t end, RtDumpLine *line);
void fmtAndPrintBit(int bit, RtDumpLine *line);

} // extern "C"

#endif
