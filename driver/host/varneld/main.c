/* varneld: the user-space driver host. Runs the board driver core in this
 * process and serves its device requests on a Unix-domain socket.
 *
 *   varneld [options] [name=value ...]
 *     --socket PATH       where to listen (default /run/varnel/varneld.sock)
 *     --socket-mode MODE  permission bits of the socket, octal (0660)
 *     --admin-group GROUP members may use the administration requests
 *                         (a group name or number; uid 0 always may)
 *     --pause-ms N        pause between module discovery and
 *                         post-discovery, and before termination at stop
 *                         (3000 and 1000 as the kernel module; 0 for tests)
 *     --max-connections N connections served at one time (1024); more are
 *                         refused (EAGAIN) with a line on the console
 *     --max-connections-per-user N
 *                         connections of one user (by the connecting
 *                         process's uid) at one time (256)
 *     --frame-timeout-ms N
 *                         time a request that has begun to arrive may take
 *                         to arrive whole (10000); a slower one ends its
 *                         connection
 *     --config FILE       driver parameters, one "name=value" a line
 *     name=value          a driver parameter (after the file's)
 *
 * The environment variable VARNEL_SPIN_US (microseconds, 0 to 1000; default
 * 100) sets how long a serving thread polls for a client's next request, and
 * a request sleeping in the driver spins for its wake-up, before blocking:
 * a round trip then costs no scheduler wake-ups when processors are free.
 * 0 always blocks at once (least processor time, higher latency).
 *
 * SIGTERM and SIGINT stop it cleanly: no new connections, every request is
 * ended, every client's last close runs, the core stops and the socket is
 * removed. */
#define _GNU_SOURCE
#include <errno.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "devhost_core.h"
#include "varneld_params.h"
#include "varneld_server.h"

static void usage(FILE *f)
{
    fprintf(f,
            "usage: varneld [--socket PATH] [--socket-mode MODE] [--admin-group GROUP]\n"
            "               [--pause-ms N] [--max-connections N] [--max-connections-per-user N]\n"
            "               [--frame-timeout-ms N] [--config FILE] [name=value ...]\n");
}

int main(int argc, char **argv)
{
    varneld_options opt;
    varneld_server_config sc;
    varneld_server *srv = NULL;
    char err[256];
    sigset_t set;
    uint32_t st;
    int sig = 0;
    int r;

    r = varneld_options_parse(&opt, argc, argv, err, sizeof(err));
    if (r == VARNELD_OPTIONS_HELP) {
        usage(stdout);
        return 0;
    }
    if (r != 0) {
        fprintf(stderr, "varneld: %s\n", err);
        usage(stderr);
        return 2;
    }

    /* Signals are taken by sigwait below; every thread inherits the mask.
     * An ignored signal would be dropped even while blocked, so the
     * dispositions a parent left are reset first. */
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, NULL);
    signal(SIGPIPE, SIG_IGN);

    st = devhost_core_start(&opt.config, opt.discovery_pause_ms, opt.unload_pause_ms);
    if (st != 0) {
        fprintf(stderr, "varneld: the driver did not start (status %u)\n", (unsigned)st);
        return 1;
    }
    memset(&sc, 0, sizeof(sc));
    sc.socket_path = opt.socket_path;
    sc.socket_mode = opt.socket_mode;
    sc.admin_gid_set = opt.admin_gid_set;
    sc.admin_gid = opt.admin_gid;
    sc.max_connections = opt.max_connections;
    sc.max_connections_per_uid = opt.max_connections_per_uid;
    sc.frame_timeout_ms = opt.frame_timeout_ms;
    r = varneld_server_start(&sc, devhost_core_ops(), &srv);
    if (r != 0) {
        fprintf(stderr, "varneld: cannot listen on %s: %s\n", opt.socket_path, strerror(r));
        devhost_core_stop();
        return 1;
    }
    fprintf(stderr, "varneld: listening on %s\n", opt.socket_path);

    while (sig != SIGTERM && sig != SIGINT) {
        if (sigwait(&set, &sig) != 0)
            break;
    }
    varneld_server_stop(srv);
    devhost_core_stop();
    fprintf(stderr, "varneld: stopped\n");
    return 0;
}
