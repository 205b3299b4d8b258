/* The virtual board library's three exports and the record the host
 * process passes to them. Plain C, usable from C and C++. */
#ifndef VIRTBOARD_H
#define VIRTBOARD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Longest result text written: "Module %X out of range." or "root returns %x". */
#define VIRTBOARD_TEXT_SIZE 64

typedef struct VirtBoardParams {
    uint32_t moduleId;     /* low byte only; 2 to 127 */
    uint32_t channels;     /* media channels; 0 means 30, above 120 means 120 */
    uint32_t verbose;      /* low byte nonzero: verbose host-link tracing */
    uint32_t status;       /* out: 0 success, 1 module id out of range, else the start result */
    char text[VIRTBOARD_TEXT_SIZE]; /* out: NUL-terminated result text */
} VirtBoardParams;

#ifdef __cplusplus
static_assert(sizeof(VirtBoardParams) == 80, "four words and the text");
#else
_Static_assert(sizeof(VirtBoardParams) == 80, "four words and the text");
#endif

typedef void (*VirtBoardStartFn)(VirtBoardParams *);
typedef void (*VirtBoardStopFn)(VirtBoardParams *);
typedef VirtBoardParams *(*VirtBoardStatusFn)(VirtBoardParams *);

void VirtBoardStart(VirtBoardParams *params);
void VirtBoardStop(VirtBoardParams *params);
VirtBoardParams *VirtBoardStatus(VirtBoardParams *params);

#ifdef __cplusplus
}
#endif

#endif
