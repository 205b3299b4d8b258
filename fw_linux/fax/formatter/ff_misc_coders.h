// The formatter's small coders (pass-through, padding), the coder table and
// the font memory pool.
#ifndef FF_MISC_CODERS_H
#define FF_MISC_CODERS_H

#include "ff_coder.h"

extern "C" {

void vPassThroughInit(void *state, uint32_t badLineTreat);
void vPassThrough(void *state, FFCoderBlock *block);
bool bPassThroughModuleInit(uint32_t size);

// Padding: white lines of the output width; the line count is the int32
// behind the block's extra pointer.
void FFPaddingCoderInit(void *state, uint32_t badLineTreat);
void FFPaddingCoderProcess(void *state, FFCoderBlock *block);
bool FFPaddingCoderModuleInit(uint32_t size);

// Overlay: the text line of the input stream over the image line of the
// stream behind the block's extra pointer.
void FFOverlayCoderInit(void *state, uint32_t badLineTreat);
void FFOverlayCoderProcess(void *state, FFCoderBlock *block);
bool FFOverlayCoderModuleInit(uint32_t size);

bool FFCoderTableInit(void);
const FFCoder *FFCoderTableGet(uint32_t in, uint32_t out);
const FFCoder *FFCoderTableGetPaddingCoder(void);
const FFCoder *FFCoderTableGetScalingCoder(void);
const FFCoder *FFCoderTableGetOverlayCoder(void);
bool FFIsHwCoder(void);

// A block allocator over one memory area, its allocation bitmap in its
// first blocks.
struct FFMemPool {
    uint32_t usable;
    uint32_t freeCount;
    uint8_t *bitmap;
    uint8_t *first;
    uint32_t blockSize;
};
void FFMemManagerInitPool(FFMemPool *pool, uint32_t blockSize, void *memory, uint32_t size);
void *FFMemManagerAllocSingleBlock(FFMemPool *pool);
void FFMemManagerFreeSingleBlock(FFMemPool *pool, void *block);

} // extern "C"

#endif
