/* ISA board transport.
 *
 * Up to eight boards on the ISA bus, each one router module, each reached
 * through four 16-bit I/O ports at its configured address a:
 *   a + 0  identification (bits 12-15 the data mover type; 0xFFFF: no board)
 *   a + 2  reset (write 0x8000 to start one; bit 15 reads set while it runs)
 *   a + 4  status (read) and command (write)
 *   a + 6  data: a packet's length word, then its data words
 * Packets move by programmed I/O with a small handshake on the command and
 * status port; a wait for the board ends in a retry pass about 10 ms later
 * rather than blocking, and a wait over its deadline marks the module dead.
 * With ISA boards configured the driver runs packet version 0. */
#ifndef QADREL_H
#define QADREL_H

#include "varnel_types.h"
#include "gdi_sts.h"
#include "velr.h"
#include "tovk_ring.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TOVK_ISA_MAX_MODULES 8u
#define TOVK_ISA_QUEUES 80u

/* Port offsets from the board's address. */
#define TOVK_ISA_PORT_ID 0u
#define TOVK_ISA_PORT_RESET 2u
#define TOVK_ISA_PORT_CMD 4u
#define TOVK_ISA_PORT_DATA 6u
#define TOVK_ISA_PORT_SPAN 8u

/* Status bits (a + 4, read). */
#define TOVK_ISA_STAT_ACTIVE 0x8000u   /* the board's active bit */
#define TOVK_ISA_STAT_DONE_ERR 0x6000u /* both set: done with error (refused) */
#define TOVK_ISA_STAT_RCV 0x1000u      /* a packet from the board waits */
#define TOVK_ISA_STAT_QMAP 0x00FFu     /* the waiting packet's queue-map id */

/* Commands (a + 4, write). */
#define TOVK_ISA_CMD_SEND 0x8000u      /* OR the queue-map id; alone: high priority */
#define TOVK_ISA_CMD_ACCEPT 0xA000u
#define TOVK_ISA_CMD_REFUSE 0x6000u
#define TOVK_ISA_RESET_START 0x8000u

/* Longest packet a board may send (its length field excluded). */
#define TOVK_ISA_RCV_MAX 1022u

struct tovk_isa_module_info;

typedef struct tovk_isa_queue_info {
    dstSession *sess_handle;          /* null: free slot */
    TOVKANOR_ADDRESS m_addr;          /* version 0: channel and module without bit 7 */
    struct tovk_isa_module_info *mod;
    tovk_ring_link used;              /* the module's used ring */
    tovk_ring_link active;            /* its active ring; out of it while active.next is null */
} tovk_isa_queue_info;

typedef struct tovk_isa_module_info {
    dstModule *mod_handle;            /* null: no router module */
    TOVKANOR_ADDRESS m_addr;          /* the module's administration address */
    uint32_t port_addr;
    uint32_t data_mover_type;
    int doing_reset;
    int dead;
    tovk_isa_queue_info queues[TOVK_ISA_QUEUES];
    uint32_t num_queues;
    tovk_isa_queue_info *used_queues;
    tovk_isa_queue_info *next_queue_to_service;
    int need_pkt_send_retry;
    int need_pkt_rcv_retry;
    uint32_t hw_wait_start_time;      /* tick when the current transfer wait began; 0: none */
    uint32_t reset_wait_start_time;   /* tick when the reset's wait began; 0: none */
    int retrying_xfer_in_progress;    /* 0 idle, 1 send request issued, 2 receive accepted */
    uint32_t cur_xfer_size;           /* without the length field */
    GDI_MESSAGE *cur_xfer_MsgBuffer;
    uint8_t *cur_xfer_buf;            /* after the length field */
    tovk_isa_queue_info *retrying_xfer_queue;
} tovk_isa_module_info;

/* Driver-wide state (for the tests). */
extern tovk_isa_module_info *isa_module_info_list;
extern uint32_t isa_num_modules;
extern PBUFFER_POOL default_phy_isa_bufferpool;
extern int isa_pdm_init;
extern int isa_pdm_ready;

/* Component entries. */
GDI_STS GDI_SYS_PHY_ISA_InitMemoryNeeded(uint32_t *puRegular, uint32_t *puDma);
GDI_STS GDI_SYS_PHY_ISA_InitSoftware(void);
/* Puts packet version 0 into force in the router, then registers and
 * resets the configured boards. */
GDI_STS GDI_SYS_PHY_ISA_ModuleDiscovery(void);
GDI_STS GDI_SYS_PHY_ISA_SoftwareTermination(void);

/* Router callbacks (they take the driver lock). */
GDI_STS GDI_PHY_PDM_ISA_OnSessionCreate(dstSession *hSession, void *pvInstanceValue);
void GDI_PHY_PDM_ISA_OnSessionDestroy(dstSession *hSession);
void GDI_PHY_PDM_ISA_OnMsgAvailable(dstSession *hSession);
GDI_STS GDI_PHY_PDM_ISA_OnServerCallback(dstSession *hSession, uint32_t uCommand, void *pvArgument);

/* Receives everything waiting on every board (deferred work, lock held). */
void GDI_PHY_ISA_INT_IntrHandler(int iUnused);
/* The pending send and receive retries (takes the lock). */
void GDI_PHY_ISA_INT_PacketRetry(void);

/* Nonzero when [uPort, uPort + uWidth) lies in a configured ISA board's
 * ports (8 or 16 bits wide). */
int tovk_isa_port_range_valid(uint32_t uPort, uint32_t uWidth);

/* Raw port access for the device's port requests. */
uint16_t m_inw(uint32_t uPort);
void m_outw(uint32_t uPort, uint16_t uValue);
uint8_t m_inb(uint32_t uPort);
void m_outb(uint32_t uPort, uint8_t uValue);

#ifdef __cplusplus
}
#endif

#endif
