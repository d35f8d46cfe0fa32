// Cluster distribution: the distribution record and the generic connection
// calls, which route each connection to the transport it was configured
// with.  A node without a transport is a cluster of one: every call is a
// no-op and the node is its own master.

#include "cave/cave.distrib.h"
#include "cave/cave.config.h"
#include "cave/cave.scram.h"

#include <cstdio>
#include <cstdlib>

namespace {

// The byte of a barrier and of an acknowledgement.
constexpr unsigned char kToken = 'x';

// Transport table, ended by a row of type 0.
const CAVE_DISTRIB_PROTOCOL_ST kProtocols[] = {
    {CAVE_DISTRIB_SCRAMNET, CAVEDistribScramnetInit, CAVEDistribScramnetOpen, CAVEDistribScramnetClose,
     CAVEDistribScramnetWriteToSlaves, CAVEDistribScramnetWriteToMaster, CAVEDistribScramnetRead},
    {CAVE_DISTRIB_TCP, CAVEDistribTCPInit, CAVEDistribTCPOpen, CAVEDistribTCPClose, CAVEDistribTCPWriteToSlaves,
     CAVEDistribTCPWriteToMaster, CAVEDistribTCPRead},
    {CAVE_DISTRIB_UDP, CAVEDistribUDPInit, CAVEDistribUDPOpen, CAVEDistribUDPClose, CAVEDistribUDPWriteToSlaves,
     CAVEDistribUDPWriteToMaster, CAVEDistribUDPRead},
    {0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

const CAVE_DISTRIB_PROTOCOL_ST *findProtocol(int type)
{
    for (const CAVE_DISTRIB_PROTOCOL_ST *row = kProtocols; row->Type != 0; row++)
        if (row->Type == type)
            return row;
    return nullptr;
}

CAVE_DISTRIB_ST *record()
{
    return CAVEptr ? CAVEptr->Distrib : nullptr;
}

// Connection number of a caller's id, or -1 for an id outside -4 to -1.
int connectionNumber(int id)
{
    int conn = id + CAVE_DISTRIB_CONNECTIONS;
    return conn >= 0 && conn < CAVE_DISTRIB_CONNECTIONS ? conn : -1;
}

// The transport a connection runs on: ids -1 and -2 carry frame traffic,
// -3 and -4 application traffic.
const CAVE_DISTRIB_PROTOCOL_ST *transportOf(const CAVE_DISTRIB_ST *distrib, int id)
{
    return id >= CAVE_DISTRIB_APP_CONN ? distrib->FrameTransport : distrib->AppTransport;
}

// The transport a connection was opened with, with its number; null when
// the connection has none.
const CAVE_DISTRIB_PROTOCOL_ST *openedTransport(int id, int *conn)
{
    CAVE_DISTRIB_ST *distrib = record();
    *conn = connectionNumber(id);
    if (!distrib || *conn < 0)
        return nullptr;
    return distrib->ConnTransport[*conn];
}

} // namespace

void CAVEDistribConfigure(CAVE_ROOT_ST *root)
{
    auto *distrib = static_cast<CAVE_DISTRIB_ST *>(calloc(1, sizeof(CAVE_DISTRIB_ST)));
    if (!distrib) {
        CAVEFPrintf(stderr, "CAVE ERROR (CAVEDistribConfigure): memory allocation failed (%d bytes)\n",
                    static_cast<int>(sizeof(CAVE_DISTRIB_ST)));
        CAVETerminate(1);
    }
    const CAVE_CONFIG_ST *config = root->Config;
    bool distributed = config->Distribution != CAVE_DISTRIB_NONE || config->AppDistribution != CAVE_DISTRIB_NONE;
    distrib->NumNodes = distributed ? config->DistribNodes : 0;
    distrib->NodeID = config->DistribID;
    distrib->FrameTransport = findProtocol(config->Distribution);
    distrib->AppTransport = findProtocol(config->AppDistribution);
    // A record built without an IPC arena serves the transports alone: it
    // has no display data and no shared end status.
    if (root->Ipc) {
        static const char failed[] = "CAVE ERROR (CAVEConfigure): shared memory allocation  failed (%d*%d bytes)\n";
        distrib->DisplayDataTable = static_cast<CAVE_DISPLAY_DATA_ST **>(CAVESharedCallocOrTerminate(
            root, CAVE_DISPLAY_DATA_CHAINS, sizeof(CAVE_DISPLAY_DATA_ST *), failed));
        distrib->EndStatus = static_cast<volatile int *>(CAVESharedCallocOrTerminate(root, 1, sizeof(int), failed));
        *distrib->EndStatus = CAVE_DISTRIB_RUNNING;
    }
    root->Distrib = distrib;
}

int CAVEDistribMaster(void)
{
    const CAVE_CONFIG_ST *config = CAVEptr ? CAVEptr->Config : nullptr;
    bool clustered = config && (config->Distribution != CAVE_DISTRIB_NONE || config->AppDistribution > 0);
    return !clustered || config->DistribID == 0;
}

int CAVEDistribNumNodes(void)
{
    const CAVE_DISTRIB_ST *distrib = record();
    return distrib && distrib->NumNodes > 0 ? distrib->NumNodes : 1;
}

int CAVEDistribOpenConnection(int id)
{
    CAVE_DISTRIB_ST *distrib = record();
    int conn = connectionNumber(id);
    if (!distrib || conn < 0)
        return 1;
    const CAVE_DISTRIB_PROTOCOL_ST *transport = transportOf(distrib, id);
    distrib->ConnTransport[conn] = transport;
    if (!transport || !transport->Open)
        return 1;
    return transport->Open(CAVEptr, conn);
}

void CAVEDistribCloseConnection(int id)
{
    int conn;
    const CAVE_DISTRIB_PROTOCOL_ST *transport = openedTransport(id, &conn);
    if (transport && transport->Close)
        transport->Close(CAVEptr, conn);
}

void CAVEDistribWrite(int id, const void *buffer, int length)
{
    int conn;
    const CAVE_DISTRIB_PROTOCOL_ST *transport = openedTransport(id, &conn);
    if (!transport)
        return;
    // The direction follows the node's number, not CAVEDistribMaster: with
    // only application data distributed every node drives its own frames,
    // yet a slave's acknowledgements go to node 0.
    auto write = CAVEptr->Distrib->NodeID == 0 ? transport->WriteToSlaves : transport->WriteToMaster;
    if (write)
        write(CAVEptr, conn, buffer, length);
}

int CAVEDistribRead(int id, void *buffer, int length)
{
    int conn;
    const CAVE_DISTRIB_PROTOCOL_ST *transport = openedTransport(id, &conn);
    if (!transport || !transport->Read)
        return 0;
    return transport->Read(CAVEptr, conn, buffer, length);
}

int CAVEDistribReadToken(int id, const char *what, const char *left)
{
    unsigned char bytes[2] = {0, 0};
    int length = CAVEDistribRead(id, bytes, 1);
    if (length == 1 && bytes[0] == kToken)
        return 1;
    if (length <= 0) {
        CAVEDistribLost(left);
        return 0;
    }
    // A byte other than the token, or a datagram of more than one byte,
    // means that this node reads the peer's messages out of step: whatever
    // follows would be misread.
    int node = CAVEptr->Distrib->NodeID == 0 ? CAVEDistribLastSender(connectionNumber(id)) : 0;
    char sender[32] = "a slave node";
    if (node >= 0)
        snprintf(sender, sizeof sender, "node %d", node);
    char why[160];
    if (length == 1)
        snprintf(why, sizeof why, "%s sent %d where the %s (%d) belongs: the cluster is out of step", sender,
                 bytes[0], what, kToken);
    else
        snprintf(why, sizeof why, "%s sent %d bytes where the %s (%d) belongs: the cluster is out of step", sender,
                 length, what, kToken);
    CAVEDistribLost(why);
    return 0;
}

void CAVEDistribBarrier(int id)
{
    int conn;
    if (!openedTransport(id, &conn) || CAVEDistribNumNodes() < 2)
        return;
    unsigned char token = kToken;
    if (!CAVEDistribMaster()) {
        CAVEDistribWrite(id, &token, 1);
        CAVEDistribReadToken(id, "barrier byte", "the master node left the cluster barrier");
        return;
    }
    for (int slave = 1; slave < CAVEDistribNumNodes(); slave++)
        if (!CAVEDistribReadToken(id, "barrier byte", "a slave node left the cluster barrier"))
            return;
    CAVEDistribWrite(id, &token, 1);
}
