// The numbered memory pools of the board's large areas, and the parameter
// file that keeps a hardware board's non-volatile settings.
#ifndef MM_H
#define MM_H

#include <stdint.h>
#include <stdio.h>

extern "C" {

uint32_t MM_GetSize(uint32_t pool);
void *MM_GetChunk(uint32_t pool, uint32_t length, uint32_t alignment);
uintptr_t MM_WhereIsChunk(uint32_t pool);

#define NV_FILE_NAME "nvram.dat"
#define NV_KEY_NETWORK 0x900
#define NV_NETWORK_RECORD_SIZE 84
FILE *NV_Init(void);
// Test hook: the file to use (null: closes it).
void NV_SetFile(FILE *file);
int NV_Write(int unused, uint32_t key, void *record, uint32_t length, uint32_t withCrc);
int NV_Read(int unused, uint32_t key, void *record, uint32_t length, uint32_t withCrc);

} // extern "C"

#endif
