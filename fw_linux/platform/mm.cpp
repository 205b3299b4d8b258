// Memory pools: each call makes a new area from the heap, aligned to at
// least a page, that is never freed; the pool's row records the last one.
// The parameter file: fixed-length records, a CRC over a record's rest in
// its first word. The board never opens the file, so until NV_Init every
// read and write fails.
#include <cstdlib>
#include <cstring>

#include "fwutil.h"
#include "mm.h"

namespace {

struct PoolRow {
    uint32_t size;
    uint32_t id;
    uint8_t fixed;
    uintptr_t area;
    uint32_t length;
};

PoolRow g_pools[] = {
    {0x700000, 0, 0, 0, 0}, {0x10000, 5, 0, 0, 0}, {0xF0000, 6, 0, 0, 0},
    {0xE00000, 3, 0, 0, 0}, {0xA00000, 4, 0, 0, 0}, {0xE00000, 1, 0, 0, 0},
    {0x400000, 2, 0, 0, 0}, {0x1000, 8, 1, 0, 0},   {0x80, 9, 1, 0, 0},
    {0, 0, 0, 0, 0},
};

PoolRow *find(uint32_t pool)
{
    for (PoolRow *r = g_pools; r->size; r++)
        if (r->id == pool)
            return r;
    return nullptr;
}

FILE *g_nv = nullptr;

// Every area stays reachable from here: areas are never freed, by design.
void *g_areas[256];
unsigned g_areaCount = 0;

} // namespace

extern "C" {

uint32_t MM_GetSize(uint32_t pool)
{
    PoolRow *r = find(pool);
    return r ? r->size : 0;
}

void *MM_GetChunk(uint32_t pool, uint32_t length, uint32_t alignment)
{
    PoolRow *r = find(pool);
    if (!r || r->fixed)
        return nullptr;
    uintptr_t a = alignment < 4096 ? 4096 : alignment;
    if ((a & (a - 1)) != 0)
        return nullptr;
    void *raw = malloc(size_t(length) + a);
    if (!raw)
        return nullptr;
    uintptr_t p = (reinterpret_cast<uintptr_t>(raw) + a) & ~(a - 1);
    r->area = p;
    r->length = length;
    g_areas[g_areaCount++ % 256] = raw;
    return reinterpret_cast<void *>(p);
}

uintptr_t MM_WhereIsChunk(uint32_t pool)
{
    PoolRow *r = find(pool);
    return r && r->fixed ? r->area : 0;
}

FILE *NV_Init(void)
{
    if (g_nv)
        return g_nv;
    g_nv = fopen(NV_FILE_NAME, "r+b");
    if (!g_nv)
        g_nv = fopen(NV_FILE_NAME, "w+b");
    return g_nv;
}

void NV_SetFile(FILE *file) { g_nv = file; }

int NV_Write(int, uint32_t, void *record, uint32_t length, uint32_t withCrc)
{
    length &= 0xFFFF;
    if (!g_nv || !record || ((withCrc & 0xFF) && length < 4))
        return 1;
    uint8_t *r = static_cast<uint8_t *>(record);
    if (withCrc & 0xFF) {
        uint32_t crc = CRC_Compute(r + 4, length - 4);
        for (int i = 0; i < 4; i++)
            r[i] = uint8_t(crc >> (8 * i));
    }
    if (fwrite(r, 1, length, g_nv) != length)
        return 1;
    fflush(g_nv);
    return 0;
}

int NV_Read(int, uint32_t, void *record, uint32_t length, uint32_t withCrc)
{
    length &= 0xFFFF;
    if (!g_nv || !record)
        return 1;
    uint8_t *buf = static_cast<uint8_t *>(record);
    if (fread(buf, 1, length, g_nv) != length)
        return 1;
    if (withCrc & 0xFF) {
        if (length < 4)
            return 1;
        uint32_t crc = CRC_Compute(buf + 4, length - 4);
        uint32_t word = uint32_t(buf[0]) | uint32_t(buf[1]) << 8 | uint32_t(buf[2]) << 16 | uint32_t(buf[3]) << 24;
        if (crc != word)
            return 1;
    }
    return 0;
}

} // extern "C"
