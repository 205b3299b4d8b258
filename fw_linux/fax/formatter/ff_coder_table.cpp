// The coder table: the coder for each pair of codings (input row, output
// column), filled once at the formatter's start and only read afterwards,
// and the coders' module checks against the stage's 2048-byte state area.
#include <cstring>
#include <iterator>

#include "ff_coder.h"
#include "ff_misc_coders.h"
#include "ff_scale.h"
#include "ff_text.h"

namespace {

const FFCoder kDecoder = {vALLM2RLInit, vALLM2RL, nullptr};
const FFCoder kEncoder = {vRL2ALLMInit, vRL2ALLM, nullptr};
const FFCoder kPcxDecoder = {vPCX2RLInit, vPCX2RL, nullptr};
const FFCoder kPcxEncoder = {vRL2PCXInit, vRL2PCX, nullptr};
const FFCoder kPassThrough = {vPassThroughInit, vPassThrough, nullptr};
const FFCoder kPadding = {FFPaddingCoderInit, FFPaddingCoderProcess, nullptr};
const FFCoder kScaling = {FFScaleCoderInit, FFScaleCoderProcess, nullptr};
const FFCoder kOverlay = {FFOverlayCoderInit, FFOverlayCoderProcess, nullptr};
const FFCoder kAscii = {FFAsciiCoderInit, FFAsciiCoderProcess, nullptr};

// Written by FFCoderTableInit before the formatter task starts.
const FFCoder *g_table[FF_CODING_COUNT][FF_CODING_COUNT];

struct Cell {
    uint32_t in, out;
    const FFCoder *coder;
};

} // namespace

extern "C" {

bool FFCoderTableInit(void)
{
    memset(g_table, 0, sizeof g_table);
    struct Family {
        bool (*fits)(uint32_t);
        Cell cells[3];
        int count;
    };
    // In the order the start checks them.
    const Family families[] = {
        {bALLM2RLModInit, {{0, 10, &kDecoder}, {1, 10, &kDecoder}, {2, 10, &kDecoder}}, 3},
        {bRL2ALLMModInit, {{10, 0, &kEncoder}, {10, 1, &kEncoder}, {10, 2, &kEncoder}}, 3},
        {bPCX2RLModInit, {{3, 10, &kPcxDecoder}}, 1},
        {bRL2PCXModInit, {{10, 3, &kPcxEncoder}}, 1},
        {bPassThroughModuleInit, {{3, 3, &kPassThrough}, {11, 11, &kPassThrough}}, 2},
        {FFScaleCoderModuleInit, {}, 0},
        {FFPaddingCoderModuleInit, {{7, 10, &kPadding}}, 1},
        {FFAsciiCoderModuleInit, {{4, 10, &kAscii}}, 1},
    };
    for (const Family &f : families) {
        for (int i = 0; i < f.count; i++)
            g_table[f.cells[i].in][f.cells[i].out] = f.cells[i].coder;
        if (!f.fits(FF_CODER_STATE_SIZE))
            return false;
    }
    return true;
}

const FFCoder *FFCoderTableGet(uint32_t in, uint32_t out)
{
    if (in >= FF_CODING_COUNT || out >= FF_CODING_COUNT)
        return nullptr;
    return g_table[in][out];
}

const FFCoder *FFCoderTableGetPaddingCoder(void) { return &kPadding; }
const FFCoder *FFCoderTableGetScalingCoder(void) { return &kScaling; }
const FFCoder *FFCoderTableGetOverlayCoder(void) { return &kOverlay; }

bool FFIsHwCoder(void) { return false; }

} // extern "C"
