/* The driver host's socket server: serves the device requests of every
 * client connection on a thread of its own (receives block).
 *
 * Every request is the request of the process that sends it, as the kernel
 * sees it: the credentials the kernel attaches to the request's bytes
 * (SO_PASSCRED) give its process id, user and group, whatever connection it
 * comes on (one the process made, one it inherited across fork, one passed
 * to it). A process is known by a pidfd taken when it is first seen, so a
 * later process that receives the same pid is another process. Each
 * connection a process uses is one device open of it; its last close (every
 * open closed, which frees the sessions it still holds) runs at the end of
 * the last connection it used or at its death, whichever comes first. The
 * sender's uid and groups decide each request's privileges (uid 0: raw I/O
 * and administration; the configured administration group, primary or
 * supplementary: administration). A connection that hangs up, or whose
 * sending process dies, while a request sleeps in the driver has the sleep
 * interrupted.
 *
 * Limits: connections at one time, in all and per user of the connecting
 * process (over them a connection is refused with EAGAIN and a console
 * line); a frame whose header declares more than its request can carry is
 * answered EINVAL before anything is allocated for it and ends its
 * connection; a frame that has begun to arrive must arrive whole within the
 * frame time, else its connection ends. */
#ifndef VARNELD_SERVER_H
#define VARNELD_SERVER_H

#include <stdint.h>
#include <sys/types.h>

#include "devhost_call.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VARNELD_DEFAULT_SOCKET "/run/varnel/varneld.sock"
#define VARNELD_DEFAULT_SOCKET_MODE 0660u
/* Limits: connections at one time, in all and per user, and the time a
 * request frame that has begun to arrive may take to arrive whole. */
#define VARNELD_DEFAULT_MAX_CONNECTIONS 1024u
#define VARNELD_DEFAULT_MAX_CONNECTIONS_PER_UID 256u
#define VARNELD_DEFAULT_FRAME_TIMEOUT_MS 10000u
#define VARNELD_MAX_CONNECTIONS_LIMIT 65536u

typedef struct varneld_server_config {
    const char *socket_path;     /* where to listen */
    unsigned socket_mode;        /* permission bits of the socket (0660) */
    int admin_gid_set;           /* nonzero: admin_gid grants administration */
    gid_t admin_gid;
    unsigned max_connections;         /* 0: VARNELD_DEFAULT_MAX_CONNECTIONS */
    unsigned max_connections_per_uid; /* 0: VARNELD_DEFAULT_MAX_CONNECTIONS_PER_UID */
    unsigned frame_timeout_ms;        /* 0: VARNELD_DEFAULT_FRAME_TIMEOUT_MS */
} varneld_server_config;

typedef struct varneld_server varneld_server;

/* Binds and listens (an existing socket nobody listens on is replaced; any
 * other file at the path, a symlink included, is refused with EEXIST) and
 * starts serving. 0 and *out set, or an errno. */
int varneld_server_start(const varneld_server_config *config, const devhost_entry_ops *ops,
                         varneld_server **out);

/* Stops accepting, ends every connection (interrupting requests that
 * sleep in the driver), waits for their last closes, removes the socket and
 * frees the server. */
void varneld_server_stop(varneld_server *srv);

/* Connections being served (tests). */
unsigned varneld_server_connections(varneld_server *srv);

#ifdef __cplusplus
}
#endif

#endif
