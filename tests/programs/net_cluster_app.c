/* A framework application for the tests of networked users on a cluster,
 * written in C on the public header.  The room, the cluster and the network
 * options come from the configuration and the command line.
 *   net_cluster_app FRAMES [slave] [slavenet]
 * "slavenet" sets the option that makes a slave start the network process
 * too.  Once FRAMES frames have passed it prints its local user:
 *   "user host H process P"
 * with the identity's host address and process id.  A master then calls
 * CAVEExit once it gets SIGUSR1; a slave waits until the cluster ends it.  The add-user callback
 * prints "added user PID": every node of the cluster shows one user, so a
 * node that takes the master's packets for another user's says so. */
#include "cave/cave.h"

#include <arpa/inet.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void onAddUser(CAVE_USER_ST *user, void *data)
{
    (void)data;
    CAVEPrintf("added user %d\n", (int)user->ID.Process);
}

static int hasArgument(int argc, char **argv, const char *word)
{
    for (int i = 2; i < argc; i++)
        if (strcmp(argv[i], word) == 0)
            return 1;
    return 0;
}

int main(int argc, char **argv)
{
    CAVEConfigure(&argc, argv, NULL);
    if (argc < 2) {
        fprintf(stderr, "usage: net_cluster_app FRAMES [slave] [slavenet]\n");
        return 2;
    }
    int frames = atoi(argv[1]);
    sigset_t exitSignal; /* blocked from the start, so that it waits for sigwait */
    sigemptyset(&exitSignal);
    sigaddset(&exitSignal, SIGUSR1);
    sigprocmask(SIG_BLOCK, &exitSignal, NULL);
    int slave = hasArgument(argc, argv, "slave");
    if (hasArgument(argc, argv, "slavenet"))
        CAVESetOption(CAVE_DIST_NETWORKSLAVE, 1);
    CAVEAddCallback(CAVE_NETADDUSER_CALLBACK, CAVECallbackFun(onAddUser), NULL);
    CAVEInit();
    while (CAVEGetFrameNumber() < frames)
        CAVEUSleep(10000);
    struct in_addr host;
    char address[INET_ADDRSTRLEN];
    host.s_addr = (in_addr_t)CAVEUser[0]->ID.Host;
    inet_ntop(AF_INET, &host, address, sizeof address);
    CAVEPrintf("user host %s process %d\n", address, (int)CAVEUser[0]->ID.Process);
    if (slave) {
        for (;;)
            pause();
    }
    int sig;
    sigwait(&exitSignal, &sig);
    CAVEExit();
    return 0;
}
