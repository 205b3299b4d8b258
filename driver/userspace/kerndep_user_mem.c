/* User-space kernel-services layer: the blocks of the driver memory region.
 *
 * The region grows by blocks that the system layer obtains and hands to
 * DRO_VAK_MemExpand; each block is remembered with the kind of allocation it
 * came from, so that it goes back the same way. Outside interrupt work one
 * virtual-memory block of the asked size is used; in interrupt work only
 * small atomic blocks may be had, so the size is halved (and the number of
 * blocks doubled) down to eighths of the size when an allocation fails. */
#include "kerndep_user.h"
#include "kerndep_hist.h"

/* Kinds of block. */
#define MEM_TYPE_KM 0   /* small kernel allocation (atomic) */
#define MEM_TYPE_VM 1   /* virtual-memory allocation */

typedef struct kdu_mem_info {
    void *pvBlock;      /* null: free entry */
    int iType;
} kdu_mem_info;

/* Guarded by the driver lock. */
static kdu_mem_info g_astMemInfo[KERNDEP_NUM_MEM_BLOCKS];

/* Under the lock: remembers a block; 0 when the table is full. */
static int kdu_mem_record(void *pvBlock, int iType)
{
    uint32_t i;

    for (i = 0; i < KERNDEP_NUM_MEM_BLOCKS; i++) {
        if (g_astMemInfo[i].pvBlock == 0) {
            g_astMemInfo[i].pvBlock = pvBlock;
            g_astMemInfo[i].iType = iType;
            return 1;
        }
    }
    DRO_VAK_HistoryAddStringFmt_printf(0, 0, 0,
                                       "Warning: Number of memory allocations exceeds max of %u",
                                       KERNDEP_NUM_MEM_BLOCKS);
    return 0;
}

static void kdu_mem_forget(void *pvBlock)
{
    uint32_t i;

    for (i = 0; i < KERNDEP_NUM_MEM_BLOCKS; i++)
        if (g_astMemInfo[i].pvBlock == pvBlock)
            g_astMemInfo[i].pvBlock = 0;
}

static void kdu_block_free(void *pvBlock, int iType)
{
    if (iType == MEM_TYPE_KM)
        kerndep_kfree(pvBlock);
    else
        kerndep_vfree(pvBlock);
}

/* Under the lock: records one block and hands it to the region. */
static GDI_STS kdu_mem_hand_over(void *pvBlock, uint32_t uBytes, int iType)
{
    GDI_STS uStatus;

    if (!kdu_mem_record(pvBlock, iType)) {
        kdu_block_free(pvBlock, iType);
        return GDI_STS_FAILED;
    }
    uStatus = DRO_VAK_MemExpand(pvBlock, uBytes);
    if (uStatus != GDI_STS_OK) {
        kdu_mem_forget(pvBlock);
        kdu_block_free(pvBlock, iType);
    }
    return uStatus;
}

GDI_STS GDI_SYS_MemExpand(uint32_t uBytes)
{
    GDI_STS uStatus = GDI_STS_OK;

    GDI_SYS_LockAll();
    if (!kerndep_in_interrupt()) {
        void *pvBlock = kerndep_vmalloc(uBytes);

        uStatus = pvBlock == 0 ? GDI_STS_FAILED : kdu_mem_hand_over(pvBlock, uBytes, MEM_TYPE_VM);
    } else {
        uint32_t uBlockSize = uBytes;
        uint32_t uWanted = 1;
        uint32_t uGot = 0;

        while (uGot < uWanted) {
            void *pvBlock = kerndep_kmalloc(uBlockSize);

            if (pvBlock == 0) {
                if (uWanted >= 8u || uBlockSize < 2u) {
                    uStatus = GDI_STS_FAILED;
                    break;
                }
                uBlockSize /= 2u;
                uWanted *= 2u;
                uGot *= 2u;
                continue;
            }
            uStatus = kdu_mem_hand_over(pvBlock, uBlockSize, MEM_TYPE_KM);
            if (uStatus != GDI_STS_OK)
                break;
            uGot++;
        }
    }
    GDI_SYS_UnlockAll();
    return uStatus;
}

GDI_STS GDI_SYS_MemObtain(uint32_t uBytes, void **ppvBlock)
{
    void *pvBlock;

    if (ppvBlock == 0)
        return GDI_STS_FAILED;
    *ppvBlock = 0;
    if (kerndep_in_interrupt() || uBytes == 0)
        return GDI_STS_FAILED;
    pvBlock = kerndep_vmalloc(uBytes);
    if (pvBlock == 0)
        return GDI_STS_FAILED;
    GDI_SYS_LockAll();
    if (!kdu_mem_record(pvBlock, MEM_TYPE_VM)) {
        GDI_SYS_UnlockAll();
        kerndep_vfree(pvBlock);
        return GDI_STS_FAILED;
    }
    GDI_SYS_UnlockAll();
    *ppvBlock = pvBlock;
    return GDI_STS_OK;
}

void GDI_SYS_MemFree(void *pvBlock, uint32_t uBytes)
{
    uint32_t i;

    (void)uBytes;
    GDI_SYS_LockAll();
    for (i = 0; i < KERNDEP_NUM_MEM_BLOCKS; i++)
        if (g_astMemInfo[i].pvBlock == pvBlock && pvBlock != 0)
            break;
    if (i == KERNDEP_NUM_MEM_BLOCKS) {
        DRO_VAK_HistoryAddStringFmt_printf(0, 0, 0,
                                           "Warning: Memory ptr 0x%p for free not found in list",
                                           pvBlock);
    } else {
        int iType = g_astMemInfo[i].iType;

        g_astMemInfo[i].pvBlock = 0;
        if (iType == MEM_TYPE_KM || iType == MEM_TYPE_VM)
            kdu_block_free(pvBlock, iType);
        else
            DRO_VAK_HistoryAddStringFmt_printf(
                0, 0, 0, "Warning: Memory ptr 0x%p for free found in list, but type %d", pvBlock,
                iType);
    }
    GDI_SYS_UnlockAll();
}
