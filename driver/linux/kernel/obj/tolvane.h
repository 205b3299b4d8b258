/* PCI board transport.
 *
 * Every processor of a PCI board is one router module. Packets cross the
 * bus in one of three ways, chosen per module:
 *   - non-I2O (board type 0 without I2O): a doorbell handshake. For a packet
 *     to the board the host announces length and queue-map word, the board
 *     answers with an offset in its memory window and the host copies the
 *     packet there; for a packet from the board the host gives the bus
 *     address of its one-page transfer buffer and the board copies into it
 *     and rings when done;
 *   - I2O type 1: the board's inbound queue port hands out offsets of free
 *     frames in board memory, its outbound queue port posts host frames
 *     holding packets from the board;
 *   - I2O type 2: frames in host memory in both directions.
 * Every wait for the board is a flag test plus a 2 s deadline, continued by
 * the 10 ms retry pass; a board that misses a deadline or hands out an
 * address it does not own is marked dead (router module inactive, its
 * queued packets kept) until a reset request brings it back.
 *
 * The port table (one record per PCI function or child processor) is
 * filled by the Linux PCI glue (sorvik.c); discovery, reset and the packet
 * version choice are here. */
#ifndef TOLVANE_H
#define TOLVANE_H

#include "varnel_types.h"
#include "gdi_sts.h"
#include "velr.h"
#include "tovk_ring.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TOVK_MAX_PCI_PORTS 160u
#define TOVK_PCI_QUEUES 3840u
#define TOVK_I2O_FRAMES 128u            /* frame table of a port: 64 per direction at most */
#define TOVK_I2O_FRAME_SIZE 1024u
#define TOVK_PCI_WINDOW 0x400000u       /* board memory of one processor */
#define TOVK_PCI_RCV_MAX 1022u          /* longest incoming packet, length field excluded */
#define TOVK_PCI_RCV_PASS 256u          /* packets taken from one board in one pass */
#define TOVK_PCI_XMIT_MAX 1024u         /* longest outgoing packet, length field included */
#define TOVK_PCI_BAD_INDEX 255u

/* Port states. */
#define TOVK_PORT_FREE 0u
#define TOVK_PORT_UNUSABLE 1u
#define TOVK_PORT_SINGLE 2u
#define TOVK_PORT_SINGLE_ERR 3u
#define TOVK_PORT_BRIDGE 4u
#define TOVK_PORT_BRIDGE_ERR 5u
#define TOVK_PORT_CHILD 6u
#define TOVK_PORT_CHILD_ERR 7u

/* Identity of the maker's boards. The ids are this driver's configuration
 * values (the boards answer with them in their configuration space). */
#define TOVK_PCI_VENDOR_MAKER 0x1D5Au
#define TOVK_PCI_DEVICE_PLX_A 0x0101u
#define TOVK_PCI_DEVICE_PLX_B 0x0102u
#define TOVK_PCI_SUBVENDOR_FAMILY2 0x1D5Bu
#define TOVK_PCI_FAMILY2_SUBID_FIRST 0x0200u /* the 256 subsystem ids of the second family */
#define TOVK_PCI_SUBID_TYPE4 0x0240u       /* MPC8241/8245 board, second register layout */
#define TOVK_PCI_SUBID_BRIDGE3_A 0x0030u   /* bridge boards, second register layout */
#define TOVK_PCI_SUBID_BRIDGE3_B 0x0031u
#define TOVK_PCI_VENDOR_DEC 0x1011u
#define TOVK_PCI_DEVICE_21554 0x0046u
#define TOVK_PCI_VENDOR_INTEL 0x8086u
#define TOVK_PCI_DEVICE_21555 0xB555u
#define TOVK_PCI_VENDOR_MOTOROLA 0x1057u
#define TOVK_PCI_DEVICE_MPC8240 0x0006u
#define TOVK_PCI_DEVICE_MPC8241 0x18C1u

/* Registers of board type 0 (offsets into the register window). */
#define TOVK_PLX_XMIT_QMAP 0x48u   /* host: queue-map word; board: offset or refusal */
#define TOVK_PLX_RCV_QMAP 0x4Cu    /* board: queue-map word; host: buffer address or refusal */
#define TOVK_PLX_XMIT_LEN 0x50u
#define TOVK_PLX_RCV_LEN 0x54u
#define TOVK_PLX_SERIAL 0x5Cu
#define TOVK_PLX_DOORBELL 0x60u
#define TOVK_PLX_STATUS 0x64u
#define TOVK_PLX_INTCTRL 0x68u
#define TOVK_PLX_RESET 0x6Cu
#define TOVK_PLX_DMA_MODE 0x94u
#define TOVK_PLX_DMA_HOST 0x98u
#define TOVK_PLX_DMA_BOARD 0x9Cu
#define TOVK_PLX_DMA_LEN 0xA0u
#define TOVK_PLX_DMA_DIR 0xA4u
#define TOVK_PLX_DMA_CSR 0xA9u
#define TOVK_PLX_ID 0x78u           /* written with 0x1234 at a reset by command */
#define TOVK_PLX_LOCAL_CFG 0xF0u    /* three words kept across a hardware reset */
#define TOVK_PLX_LOCAL_CFG_LEN 0x0Cu
#define TOVK_REFUSED 0xFFFFFFFFu

/* Registers of board type 2 (MPC8240) and type 4 (its second layout)
 * beyond their command rows. */
#define TOVK_8240_STATUS 0x60u      /* outbound message interrupt status */
#define TOVK_8240_RESET 0x504u      /* byte: 2 resets the processor */
#define TOVK_8240_RESET_STATE 0x506u
#define TOVK_8240_SERIAL 0xE1Cu
#define TOVK_8245_SERIAL 0x10188u
#define TOVK_8245_STATUS 0x10460u
#define TOVK_8245_RESET 0x10D70u

/* Bridge port registers (board types 1 and 3). */
#define TOVK_BRIDGE_STATUS 0x98u
#define TOVK_BRIDGE_INT_ENABLE 0xA0u
#define TOVK_BRIDGE_INT_DISABLE 0xA4u
#define TOVK_BRIDGE_SERIAL 0xA8u    /* one word per processor */
#define TOVK_BRIDGE_CHILD_REGS 4096u /* processor k's registers at 4096 x (k + 1) */
/* Module control window of a bridge: the reset bits of its processors. */
#define TOVK_MODCTRL_RESET 0x10u

typedef struct tovk_ctrl_reg {
    uint32_t outgoing_doorbell;
    uint32_t i2o_in_queue;
    uint32_t i2o_out_queue;
    uint32_t i2o_p2l_command;
    uint32_t i2o_l2p_command;
    uint32_t omimr;
    uint32_t i2o_l2p_cmd_ready_bit;
    uint32_t i2o_l2p_post_pkt_ready_bit;
    uint32_t i2o_p2l_cmd_ready_bit;
} tovk_ctrl_reg;

extern const tovk_ctrl_reg tovk_ctrl_regs[5];

typedef struct tovk_i2o_frame {
    uint8_t *local_frame_addr;
    uint32_t phys_frame_addr;
} tovk_i2o_frame;

typedef struct tovk_pci_port {
    uint16_t info;
    uint16_t vendor_id, device_id, subsystem_vendor_id, subsystem_id;
    uint16_t bus_num, dev_num, func_num, irq_num;
    uint32_t port;
    uint16_t io_size;
    uint32_t memory_val, memory_size;
    uint8_t *memory_ptr;
    uint32_t runtime_val, runtime_size;
    uint8_t *runtime_ptr;
    uint32_t modctrl_val, modctrl_size;
    uint8_t *modctrl_ptr;
    uint8_t rev_id, interface_type, sub_class, base_class;
    tovk_i2o_frame i2o_frame_buffers[TOVK_I2O_FRAMES];
    uint32_t masked_interf_type;
    uint32_t board_type;
    uint32_t parent_device_num;
    uint32_t cpu_num;
    uint32_t serial_number;
    const tovk_ctrl_reg *ctrl_regs;
    /* The processor's own part of the memory window: 4 MB, or what of the
     * window lies past its 4 MB slot when that is less. Every copy into
     * board memory is checked against it. */
    uint32_t window_size;
} tovk_pci_port;

struct tovk_module_info;

typedef struct tovk_queue_info {
    dstSession *sess_handle;
    TOVKANOR_ADDRESS m_addr;
    struct tovk_module_info *mod;
    volatile int retry_in_progress;
    tovk_ring_link used;   /* the module's used ring */
    tovk_ring_link active; /* its active ring; out of it while active.next is null */
} tovk_queue_info;

typedef struct tovk_module_info {
    dstModule *mod_handle;
    TOVKANOR_ADDRESS m_addr;
    int pci_device_num;
    int dead;
    int deactivated;
    const tovk_ctrl_reg *ctrl_regs;
    uint32_t board_type;
    tovk_queue_info queues[TOVK_PCI_QUEUES];
    uint32_t num_queues;
    tovk_queue_info *used_queues;
    tovk_queue_info *next_queue_to_service;
    int need_pkt_send_retry;
    int need_pkt_rcv_retry;
    int resetting;
    int i2o_enabled;
    volatile int xmit_ready, xmit_pending, i2o_cmd_ready, i2o_post_pkt_ready, rcv_pending, rcv_done;
    int retrying_xmit_in_progress;
    uint32_t cur_xmit_xfer_size;
    GDI_MESSAGE *cur_xmit_xfer_MsgBuffer;
    uint8_t *cur_xmit_xfer_buf;
    tovk_queue_info *retrying_xmit_xfer_queue;
    uint32_t hw_xmit_wait_start_time;
    int rcv_in_progress;
    uint32_t cur_rcv_xfer_size;
    GDI_MESSAGE *cur_rcv_xfer_MsgBuffer;
    uint8_t *cur_rcv_xfer_buf;
    uint32_t hw_rcv_wait_start_time;
    int direct_xfer_in_progress;
    GDI_SLEEP_HANDLE dir_xfer_sleep_handle;
    volatile uint32_t direct_xfer_retry;
    uint16_t saved_cmd_reg;
    uint32_t saved_cache_etc;
    uint32_t saved_base_addrs[6];
    uint8_t saved_intr_line;
} tovk_module_info;

#define TOVK_DXR_RCV_DEFERRED 2u
#define TOVK_DXR_WAITS_RCV 8u

/* Driver-wide state (read by the glue and the tests). */
extern tovk_pci_port *tovk_pci_ports;
extern uint32_t tovk_num_pci_ports;
extern tovk_module_info *pci_module_info_list;
extern uint32_t pci_num_modules;
extern tovk_module_info *port_to_module[TOVK_MAX_PCI_PORTS];
extern PBUFFER_POOL default_phy_pci_bufferpool;
extern PBUFFER_POOL default_high_prio_bufferpool;
extern PBUFFER_POOL phy_pci_drop_pool;
extern int pci_pdm_init;
extern int pci_pdm_ready;

/* Component entries. */
GDI_STS GDI_SYS_PHY_PCI_InitMemoryNeeded(uint32_t *puRegular, uint32_t *puDma);
GDI_STS GDI_SYS_PHY_PCI_InitSoftware(void);
GDI_STS GDI_SYS_PHY_PCI_HWCapVerify(void);
GDI_STS GDI_SYS_PHY_PCI_ModuleDiscovery(void);
GDI_STS GDI_SYS_PHY_PCI_SoftwareTermination1(void);
GDI_STS GDI_SYS_PHY_PCI_SoftwareTermination2(void);
GDI_STS GDI_SYS_PHY_PCI_Reconfigure(void);

/* Router callbacks (they take the driver lock). */
GDI_STS GDI_PHY_PDM_PCI_OnSessionCreate(dstSession *hSession, void *pvInstanceValue);
void GDI_PHY_PDM_PCI_OnSessionDestroy(dstSession *hSession);
void GDI_PHY_PDM_PCI_OnMsgAvailable(dstSession *hSession);
GDI_STS GDI_PHY_PDM_PCI_OnServerCallback(dstSession *hSession, uint32_t uCommand, void *pvArgument);

/* Interrupt path: status readers (no lock, interrupt context), service
 * (lock held), retries (take the lock). */
uint32_t GDI_PHY_PCI_INT_StopInterrupts(void);
uint32_t GDI_PHY_PCI_INT_StopInterruptsByIndex(uint32_t uPort);
void GDI_PHY_PCI_INT_IntrHandler(int iUnused);
void GDI_PHY_PCI_INT_PacketRetry(void);
void GDI_PHY_PCI_INT_EnableHWIntr(uint32_t uPort);
void GDI_PHY_PCI_INT_DisableHWIntr(uint32_t uPort);

/* Direct transfer through the transfer buffer (takes the lock). */
GDI_STS GDI_PHY_PCI_INT_DoDirectTransfer(uint32_t uModule, void *pvBuffer, uint32_t uLength, uint32_t uDirection,
                                         uint32_t uBoardAddress);

/* Reset, discovery, packet version. */
GDI_STS pci_reset_range(uint32_t uFirst, uint32_t uLast, int bInitial, uint32_t *puPktVersion);
GDI_STS tovk_pci_discover_range(uint32_t uFirst, uint32_t uCount, int bInitial);
GDI_STS tovk_pci_remove_range(uint32_t uFirst, uint32_t uCount, int bNoWait);
void GDI_PHY_INT_SetPktVersion(uint32_t uVersion);
int GDI_PHY_PCI_INT_GetIndexFromModNum(uint32_t uModule);
GDI_STS GDI_PHY_PCI_INT_DriverReinit(void);

/* Hot swap: the processor ports of a board, discovery of a board added at
 * run time (refused when it would change the packet version), removal of
 * a board's modules, and clearing of its port records. */
void GDI_PHY_PCI_INT_GetPciPortRange(uint32_t uPort, uint32_t *puFirst, uint32_t *puCount, int bIncludeError);
GDI_STS GDI_PHY_PCI_INT_LateModuleDiscovery(uint32_t uPort);
void GDI_PHY_PCI_INT_EarlyModuleRemoval(uint32_t uPort, int bNoWait, int bClear);
void GDI_PHY_PCI_INT_ClearPCIPorts(uint32_t uPort);

/* The non-I2O halves (one receive step: 1 nothing more to do now, 0 call
 * again). */
int pci_get_pkt_from_module_noni2o(tovk_module_info *m);
void pci_send_pkt_to_module_noni2o(tovk_module_info *m);

/* 32-bit raw port access for the device's port requests. */
uint32_t m_ind(uint32_t uPort);
void m_outd(uint32_t uPort, uint32_t uValue);

#ifdef __cplusplus
}
#endif

#endif
