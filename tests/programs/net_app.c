/* A framework application that shares its user over the network, for the
 * networked-user tests, in C on the public header (the device states for
 * the pressed button come from the internal header).  The room has no walls
 * (one dummy display process) and a simulated head and wand read by a
 * tracker process; the network options come from the command line.
 * argv[1] says what it does:
 *   peer   moves its world by the translation in NET_APP_SHIFT ("x y z"),
 *          holds the wand's first button down when NET_APP_PRESS is set,
 *          and prints its own user ("local ..."), the first remote user it
 *          sees with a head, a wand and its first button down ("remote
 *          ..."), a message taken with CAVENetReceive ("queued ...") and,
 *          after that, one delivered to the application-data callback
 *          ("callback ..."); meanwhile it sends a message every 0.2 s.
 *          Once it has all of them it goes on sending for NET_APP_LINGER
 *          seconds (default 2), so the peer gets its share, then exits.
 *          After 30 s without all of them it prints "timeout" and exits
 *          with status 1.
 *   wait   prints "running" and waits to be signalled.
 *   watch  prints "running", then every remote user's head height each time
 *          it changes ("user PID head y Y"), until signalled.
 * The network callbacks print "added user PID" and "deleted user PID". */
#include "cave/cave.h"
#include "cave/cave.devices.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char *room[] = {"walls", "trackertype simulator", "controller simulator", "serialtracking n",
                       "networkupdateinterval 0.1", NULL};

/* Set by the application-data callback in the network process, read by
 * the application process: it lives in the framework's shared heap. */
static volatile int *callbackSeen;

static void onAddUser(CAVE_USER_ST *user, void *data)
{
    (void)data;
    CAVEPrintf("added user %d\n", (int)user->ID.Process);
}

static void onDeleteUser(CAVE_USER_ST *user, void *data)
{
    (void)data;
    CAVEPrintf("deleted user %d\n", (int)user->ID.Process);
}

static void onAppData(CAVE_USER_ST *user, void *message, int length, void *data)
{
    (void)data;
    CAVEPrintf("callback from %d: %.*s\n", (int)user->ID.Process, length, (const char *)message);
    *callbackSeen = 1;
}

static void printUser(const char *label, const CAVE_USER_ST *user)
{
    const CAVE_SENSOR_ST *head = &user->Sensor[0], *wand = &user->Sensor[1];
    CAVEPrintf("%s %d head %.3f %.3f %.3f %.1f wand %.3f %.3f %.3f %.1f frame %d button %d\n", label,
               (int)user->ID.Process, head->X, head->Y, head->Z, head->Azimuth, wand->X, wand->Y, wand->Z,
               wand->Azimuth, head->Frame, user->NumButtons > 0 ? user->Button[0] : -1);
}

static const CAVE_USER_ST *remoteWithButton(void)
{
    for (int i = 1; i < *CAVENumUsers; i++) {
        const CAVE_USER_ST *user = CAVEUser[i];
        if (user->NumSensors >= 2 && user->NumButtons > 0 && user->Button[0])
            return user;
    }
    return NULL;
}

static void sendMessage(int n)
{
    char text[64];
    int length = snprintf(text, sizeof text, "message %d from %d", n, (int)getpid());
    CAVENetSend(text, length);
}

/* Takes one queued message; once one was taken, later ones go to the
 * callback. */
static int takeQueued(void)
{
    char buffer[128];
    CAVE_USER_ST *sender = NULL;
    int length = CAVENetReceive(buffer, sizeof buffer, &sender);
    if (length <= 0)
        return 0;
    CAVEPrintf("queued from %d: %.*s\n", sender ? (int)sender->ID.Process : -1, length, buffer);
    CAVEAddCallback(CAVE_NETAPPDATA_CALLBACK, CAVECallbackFun(onAppData), NULL);
    return 1;
}

static void shiftWorld(void)
{
    float x = 0, y = 0, z = 0;
    const char *shift = getenv("NET_APP_SHIFT");
    if (shift && sscanf(shift, "%f %f %f", &x, &y, &z) == 3)
        CAVENavTranslate(x, y, z);
}

/* Until the tracker's first reading (the simulated head starts 6 feet up)
 * and, when pressed, the wand's button are published, and two frames more:
 * the local user is then refreshed from them in the moved world. */
static void waitForLocalUser(int pressed)
{
    for (int tries = 0; tries < 2000; tries++) {
        if (CAVESensor1->Y == 6.0f && (!pressed || CAVEController->Button[0]))
            break;
        CAVEUSleep(10000);
    }
    int until = CAVEGetFrameNumber() + 2;
    while (CAVEGetFrameNumber() < until)
        CAVEUSleep(10000);
}

static int peer(void)
{
    const char *linger = getenv("NET_APP_LINGER");
    double lingerSeconds = linger ? atof(linger) : 2.0;
    int queued = 0, seenRemote = 0, sent = 0;
    double doneAt = -1;
    int pressed = getenv("NET_APP_PRESS") != NULL;
    if (pressed)
        CAVEdev[LEFTMOUSE] = 1;
    shiftWorld();
    waitForLocalUser(pressed);
    printUser("local", CAVEUser[0]);
    for (double t = 0; t < 30.0; t += 0.2) {
        const CAVE_USER_ST *remote = remoteWithButton();
        if (remote && !seenRemote) {
            printUser("remote", remote);
            seenRemote = 1;
        }
        if (!queued)
            queued = takeQueued();
        if (doneAt < 0 && seenRemote && queued && *callbackSeen)
            doneAt = t;
        if (doneAt >= 0 && t - doneAt >= lingerSeconds)
            return 0;
        sendMessage(++sent);
        CAVEUSleep(200000);
    }
    CAVEPrintf("timeout\n");
    return 1;
}

/* Heights last printed, by the users' process ids. */
#define WATCHED 64
static struct {
    int process;
    float y;
} watched[WATCHED];
static int numWatched;

static void printHeightChange(const CAVE_USER_ST *user)
{
    int i = 0;
    while (i < numWatched && watched[i].process != (int)user->ID.Process)
        i++;
    if (i == WATCHED || (i < numWatched && watched[i].y == user->Sensor[0].Y))
        return;
    if (i == numWatched)
        numWatched++;
    watched[i].process = (int)user->ID.Process;
    watched[i].y = user->Sensor[0].Y;
    CAVEPrintf("user %d head y %.1f\n", watched[i].process, watched[i].y);
}

static void watch(void)
{
    for (;;) {
        for (int i = 1; i < *CAVENumUsers; i++)
            if (CAVEUser[i]->NumSensors > 0)
                printHeightChange(CAVEUser[i]);
        CAVEUSleep(5000);
    }
}

int main(int argc, char **argv)
{
    const char *mode = argc > 1 ? argv[1] : "peer";
    CAVEConfigure(&argc, argv, room);
    callbackSeen = CAVEMalloc(sizeof *callbackSeen);
    *callbackSeen = 0;
    CAVEAddCallback(CAVE_NETADDUSER_CALLBACK, CAVECallbackFun(onAddUser), NULL);
    CAVEAddCallback(CAVE_NETDELETEUSER_CALLBACK, CAVECallbackFun(onDeleteUser), NULL);
    CAVEInit();
    if (strcmp(mode, "wait") == 0 || strcmp(mode, "watch") == 0) {
        CAVEPrintf("running\n");
        if (strcmp(mode, "watch") == 0)
            watch();
        for (;;)
            pause();
    }
    int status = peer();
    CAVEHalt();
    return status;
}
