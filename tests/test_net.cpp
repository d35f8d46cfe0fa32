// Networked users: the user packets and their checks, the user table
// (adding, too many users, dead users, exit packets), application messages
// and the callbacks, the multicast channels; and for real, two framework
// programs that see each other's user and exchange messages through the
// relay server, over multicast and over UDP.
#include "cave/cave.config.h"
#include "cave/cave.net.h"
#include "cave/cave.util.h"
#include "harness/child.h"
#include "harness/datagram.h"
#include "harness/harness.h"
#include "harness/output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <thread>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using harness::FamilyRun;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// ---------------------------------------------------------------------------
// Packets

TEST(NetPackets, ValuatorsTravelAsOneByte)
{
    struct Case {
        float value;
        unsigned char byte;
        float arrives;
    };
    const Case cases[] = {
        {1.0f, 255, 1.0f},
        {0.0f, 127, -0.0039216f},
        {-1.0f, 0, -1.0f},
        {0.5f, 191, 0.4980392f},
        {3.0f, 255, 1.0f},          // out of range: the nearest end
        {-7.0f, 0, -1.0f},
        {std::nanf(""), 0, -1.0f},  // not a number: the low end, never a wrapped byte
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        unsigned char byte = CAVENetValuatorByte(c.value);
        EXPECT_EQ(byte, c.byte);
        EXPECT_NEAR(CAVENetValuatorValue(byte), c.arrives, 1e-6);
    }
}

CAVE_USER_ST sampleUser()
{
    CAVE_USER_ST user;
    memset(&user, 0, sizeof user);
    user.ID.Host = htonl(0x0a000102);
    user.ID.Process = 4321;
    user.NumSensors = 2;
    user.Sensor[0] = {1.5f, 6.0f, -2.0f, 30.0f, -10.0f, 5.0f, 0, 0, 0, CAVE_WORLD_FRAME};
    user.Sensor[1] = {0.5f, 4.0f, -3.0f, 90.0f, 0.0f, 0.0f, 0, 0, 0, CAVE_WORLD_FRAME};
    user.NumButtons = 3;
    user.Button[0] = 1;
    user.Button[2] = 0x102; // only the low 8 bits travel
    user.NumValuators = 2;
    user.Valuator[0] = 1.0f;
    user.Valuator[1] = -1.0f;
    return user;
}

// The user packet of a peer whose head is at the height; with 32 sensors
// (copies of the sample's two) it is 785 bytes long.
std::string peerPacket(int32_t process, float headY = 6.0f, int sensors = 2)
{
    CAVE_USER_ST user = sampleUser();
    user.ID.Process = process;
    user.NumSensors = sensors;
    for (int i = 2; i < sensors; i++)
        user.Sensor[i] = user.Sensor[i % 2];
    user.Sensor[0].Y = headY;
    unsigned char packet[CAVE_NET_MAX_PACKET];
    return std::string(reinterpret_cast<char *>(packet), CAVENetEncodeUserPacket(&user, packet));
}

TEST(NetPackets, UserPacketHasTheDocumentedLayoutAndDecodesBack)
{
    CAVE_USER_ST user = sampleUser();
    unsigned char packet[CAVE_NET_MAX_PACKET];
    int length = CAVENetEncodeUserPacket(&user, packet);
    ASSERT_EQ(length, 12 + 24 * 2 + 3 + 2);
    CAVE_NETID_ST id;
    memcpy(&id, packet, 8);
    EXPECT_EQ(id.Host, user.ID.Host);
    EXPECT_EQ(id.Process, 4321);
    EXPECT_EQ(packet[8], CAVE_NET_PACKET_USER);
    EXPECT_EQ(packet[9], 2);
    float floats[12];
    memcpy(floats, packet + 10, sizeof floats);
    const float expected[12] = {1.5f, 6.0f, -2.0f, 30.0f, -10.0f, 5.0f, 0.5f, 4.0f, -3.0f, 90.0f, 0.0f, 0.0f};
    for (int i = 0; i < 12; i++)
        EXPECT_EQ(floats[i], expected[i]) << i;
    const unsigned char tail[] = {3, 1, 0, 2, 2, 255, 0};
    EXPECT_EQ(std::vector<unsigned char>(packet + 58, packet + length), std::vector<unsigned char>(tail, tail + 7));

    CAVE_USER_ST decoded;
    memset(&decoded, 0, sizeof decoded);
    ASSERT_EQ(CAVENetDecodeUserPacket(packet, length, &decoded), CAVE_NET_PACKET_OK);
    ASSERT_EQ(decoded.NumSensors, 2);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(decoded.Sensor[i].X, user.Sensor[i].X);
        EXPECT_EQ(decoded.Sensor[i].Azimuth, user.Sensor[i].Azimuth);
        EXPECT_EQ(decoded.Sensor[i].Roll, user.Sensor[i].Roll);
        EXPECT_EQ(decoded.Sensor[i].Frame, CAVE_WORLD_FRAME);
    }
    EXPECT_EQ(decoded.NumButtons, 3);
    EXPECT_EQ(decoded.Button[0], 1);
    EXPECT_EQ(decoded.Button[2], 2);
    EXPECT_EQ(decoded.NumValuators, 2);
    EXPECT_EQ(decoded.Valuator[0], 1.0f);
    EXPECT_EQ(decoded.Valuator[1], -1.0f);

    unsigned char exitPacket[CAVE_NET_MAX_PACKET];
    ASSERT_EQ(CAVENetEncodeExitPacket(user.ID, exitPacket), 9);
    EXPECT_EQ(memcmp(exitPacket, packet, 8), 0);
    EXPECT_EQ(exitPacket[8], CAVE_NET_PACKET_EXIT);
}

TEST(NetPackets, AddAndGetStayWithinThePacket)
{
    CAVE_NET_PACKET_ST packet;
    packet.Length = packet.Read = 0;
    std::vector<unsigned char> bytes(CAVE_NET_MAX_PACKET, 7);
    CaptureStderr();
    CAVENetPacketAdd(&packet, bytes.data(), CAVE_NET_MAX_PACKET);
    CAVENetPacketAdd(&packet, bytes.data(), 1);
    EXPECT_EQ(GetCapturedStderr(), "CAVE ERROR (CAVENetPacketAdd): Packet overflow\n");
    EXPECT_EQ(packet.Length, CAVE_NET_MAX_PACKET);

    packet.Length = 3;
    unsigned char out[4] = {0, 0, 0, 0};
    CaptureStderr();
    EXPECT_EQ(CAVENetPacketGet(&packet, out, 2), 1);
    EXPECT_EQ(CAVENetPacketGet(&packet, out, 2), 0);
    EXPECT_EQ(GetCapturedStderr(), "CAVE ERROR (CAVENetPacketGet): Packet underflow\n");
    EXPECT_EQ(packet.Read, 2);
}

// ---------------------------------------------------------------------------
// The user table and the network state, in this process

// Packets and application packets the network process sent, and those a
// fake transport delivers.
struct FakeTransport {
    std::vector<std::vector<unsigned char>> sent;
    std::vector<std::vector<unsigned char>> incoming;
};
FakeTransport fakeUser, fakeApp;

void fakeSend(FakeTransport &t, const void *data, int length)
{
    const auto *bytes = static_cast<const unsigned char *>(data);
    t.sent.emplace_back(bytes, bytes + length);
}

int fakeReceive(FakeTransport &t, void *buffer, int size)
{
    if (t.incoming.empty())
        return 0;
    std::vector<unsigned char> packet = t.incoming.front();
    t.incoming.erase(t.incoming.begin());
    int length = std::min(size, static_cast<int>(packet.size())); // as a datagram is cut to the buffer
    memcpy(buffer, packet.data(), length);
    return length;
}

void userSend(CAVE_NET_CHANNEL_ST *, const void *d, int n) { fakeSend(fakeUser, d, n); }
int userReceive(CAVE_NET_CHANNEL_ST *, void *b, int n) { return fakeReceive(fakeUser, b, n); }
void appSend(CAVE_NET_CHANNEL_ST *, const void *d, int n) { fakeSend(fakeApp, d, n); }
int appReceive(CAVE_NET_CHANNEL_ST *, void *b, int n) { return fakeReceive(fakeApp, b, n); }

// What the callbacks saw.
struct CallbackLog {
    std::vector<CAVE_USER_ST *> added, deleted;
    std::vector<std::string> messages;
    std::vector<void *> data;
};
CallbackLog calls;

void onAdd(CAVE_USER_ST *user, void *data)
{
    calls.added.push_back(user);
    calls.data.push_back(data);
}

void onDelete(CAVE_USER_ST *user, void *data)
{
    calls.deleted.push_back(user);
    calls.data.push_back(data);
}

void onAppData(CAVE_USER_ST *, void *message, int length, void *data)
{
    calls.messages.emplace_back(static_cast<char *>(message), length);
    calls.data.push_back(data);
}

class NetTable : public harness::ArenaTest {
protected:
    void SetUp() override
    {
        CAVEConfigSetDefaults(&config);
        config.Network = CAVE_NET_UDP;
        root.Config = CAVEConfig = &config;
        root.Process = &process;
        process.Type = CAVE_APP_PROCESS;
        CAVEptr = &root;
        CAVESync = &sync;
        sync = {1, 0};
        gettimeofday(&startTime, nullptr);
        CAVEStartTime = &startTime;
        fakeUser = {};
        fakeApp = {};
        calls = {};
        ArenaTest::SetUp();
    }

    // The shared block for the configuration as the test left it, with the
    // fake transport in place of sockets.
    void start()
    {
        CAVENetInitData(&root);
        net = root.Net;
        if (!net)
            return;
        net->UserChannel.Send = userSend;
        net->UserChannel.Receive = userReceive;
        net->AppChannel.Send = appSend;
        net->AppChannel.Receive = appReceive;
        net->Active = 1;
    }

    void TearDown() override
    {
        CAVENetCleanup();
        ArenaTest::TearDown();
        CAVEConfigFreeStrings(&config);
    }

    static std::vector<unsigned char> userPacket(int32_t process, float x = 1.0f)
    {
        CAVE_USER_ST user = sampleUser();
        user.ID.Process = process;
        user.Sensor[0].X = x;
        unsigned char packet[CAVE_NET_MAX_PACKET];
        int length = CAVENetEncodeUserPacket(&user, packet);
        return std::vector<unsigned char>(packet, packet + length);
    }

    static void receive(const std::vector<unsigned char> &packet)
    {
        CAVENetProcessPacket(packet.data(), static_cast<int>(packet.size()));
    }

    static std::vector<unsigned char> concatBytes(std::vector<unsigned char> a, const std::vector<unsigned char> &b)
    {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    static CAVE_NETID_ST idOf(int32_t process)
    {
        CAVE_NETID_ST id = sampleUser().ID;
        id.Process = process;
        return id;
    }

    static std::vector<unsigned char> appPacket(CAVE_NETID_ST id, const std::string &text)
    {
        std::vector<unsigned char> packet(8 + text.size());
        memcpy(packet.data(), &id, 8);
        memcpy(packet.data() + 8, text.data(), text.size());
        return packet;
    }

    CAVE_CONFIG_ST config{};
    CAVE_PROCESS_ST process{};
    CAVE_SYNC_ST sync{};
    struct timeval startTime {};
    CAVE_NET_ST *net = nullptr;
};

TEST_F(NetTable, BlockHoldsTheLocalUserAndTheNetworkStateOnlyWithATransport)
{
    config.Network = CAVE_NET_NONE;
    start();
    ASSERT_NE(CAVENumUsers, nullptr);
    EXPECT_EQ(*CAVENumUsers, 1);
    EXPECT_EQ(CAVEUser[0]->ID.Process, getpid());
    EXPECT_EQ(root.Net, nullptr);
    // Every record of the table is there, zero-filled, and reachable.
    for (int i = 0; i < config.NetworkMaxUsers; i++)
        EXPECT_EQ(CAVEUser[i]->NumSensors, 0) << i;
    CAVENetCleanup();
    EXPECT_EQ(CAVEUser, nullptr);

    config.Network = CAVE_NET_MCAST;
    start();
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net->BufferSize, 4096);
    EXPECT_EQ(net->NumBuffers, 32);
    EXPECT_EQ(CAVEipcSemaVal(&root, net->SendRequest), 0);
    EXPECT_EQ(net->ReadIndex, 0);
    EXPECT_EQ(net->WriteIndex, 0);
}

TEST_F(NetTable, SizesThatHoldNothingAreReplacedWithAMessage)
{
    config.NetworkMaxUsers = 0;
    CAVESetOption(CAVE_NET_NUMBUFFERS, 0);
    CAVESetOption(CAVE_NET_BUFFERSIZE, -5);
    CaptureStderr();
    start();
    std::string messages = GetCapturedStderr();
    CAVESetOption(CAVE_NET_NUMBUFFERS, 32);
    CAVESetOption(CAVE_NET_BUFFERSIZE, 4096);
    EXPECT_EQ(messages,
              "CAVE WARNING (CAVENetInitData): NetworkMaxUsers 0 leaves no room for the local user; using 1\n"
              "CAVE WARNING (CAVENetInitData): the number of network buffers 0 is not positive; using 32\n"
              "CAVE WARNING (CAVENetInitData): the network buffer size -5 is not positive; using 4096\n");
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net->NumBuffers, 32);
    EXPECT_EQ(net->BufferSize, 4096);
    EXPECT_EQ(*CAVENumUsers, 1);
    CaptureStderr();
    receive(userPacket(5));
    EXPECT_EQ(GetCapturedStderr(), "CAVE WARNING (CAVENetAddUser): Too many remote users! (max is 1)\n");
}

TEST_F(NetTable, GoodPacketAddsTheUserAndLaterPacketsRefreshIt)
{
    start();
    CAVEAddCallback(CAVE_NETADDUSER_CALLBACK, reinterpret_cast<CAVECALLBACK>(onAdd), &calls);
    receive(userPacket(77, 1.0f));
    ASSERT_EQ(*CAVENumUsers, 2);
    CAVE_USER_ST *user = CAVEUser[1];
    EXPECT_EQ(user->ID.Process, 77);
    EXPECT_EQ(user->Sensor[0].X, 1.0f);
    EXPECT_EQ(user->NumButtons, 3);
    ASSERT_EQ(calls.added.size(), 1u);
    EXPECT_EQ(calls.added[0], user);
    EXPECT_EQ(calls.data[0], &calls);

    receive(userPacket(77, 2.5f));
    EXPECT_EQ(*CAVENumUsers, 2);
    EXPECT_EQ(user->Sensor[0].X, 2.5f);
    EXPECT_EQ(calls.added.size(), 1u);
    EXPECT_EQ(CAVENetFindUser(idOf(77)), user);
    EXPECT_EQ(CAVENetFindUser(idOf(78)), nullptr);

    // Our own packets come back under multicast: they change nothing.
    CAVE_USER_ST self = sampleUser();
    self.ID = CAVEUser[0]->ID;
    unsigned char packet[CAVE_NET_MAX_PACKET];
    int length = CAVENetEncodeUserPacket(&self, packet);
    CAVENetProcessPacket(packet, length);
    EXPECT_EQ(*CAVENumUsers, 2);
    EXPECT_EQ(CAVEUser[0]->NumSensors, 0);
}

TEST_F(NetTable, RefusedPacketsChangeNothingAndAreReportedOncePerSender)
{
    start();
    receive(userPacket(10, 3.0f)); // a known user whose record must survive a bad packet
    CAVE_USER_ST before = *CAVEUser[1];
    struct Case {
        const char *name;
        int32_t sender;
        std::function<void(std::vector<unsigned char> &)> spoil;
        const char *reason;
    };
    auto setByte = [](size_t at, unsigned char value) {
        return [=](std::vector<unsigned char> &p) { p[at] = value; };
    };
    const Case cases[] = {
        {"33 sensors", 11, setByte(9, 33), "more than 32 sensors, buttons or valuators"},
        {"33 buttons", 12, setByte(58, 33), "more than 32 sensors, buttons or valuators"},
        {"255 valuators", 13, setByte(62, 255), "more than 32 sensors, buttons or valuators"},
        {"cut in the sensors", 14, [](std::vector<unsigned char> &p) { p.resize(40); },
         "shorter than its counts announce"},
        {"cut in the valuators", 15, [](std::vector<unsigned char> &p) { p.pop_back(); },
         "shorter than its counts announce"},
        {"counts more sensors than sent", 16, setByte(9, 5), "shorter than its counts announce"},
        {"no type byte", 17, [](std::vector<unsigned char> &p) { p.resize(8); }, "shorter than its counts announce"},
        {"unknown type", 18, setByte(8, 7), "unknown packet type"},
        {"NaN position", 19,
         [](std::vector<unsigned char> &p) {
             float nan = std::nanf("");
             memcpy(&p[14], &nan, 4);
         },
         "a sensor value that is not a finite number"},
        {"infinite roll", 20,
         [](std::vector<unsigned char> &p) {
             float inf = INFINITY;
             memcpy(&p[30], &inf, 4);
         },
         "a sensor value that is not a finite number"},
        {"known user, cut short", 10, [](std::vector<unsigned char> &p) { p.resize(20); },
         "shorter than its counts announce"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> packet = userPacket(c.sender, 9.0f);
        c.spoil(packet);
        CaptureStderr();
        receive(packet);
        receive(packet); // the same sender again: no second message
        std::string messages = GetCapturedStderr();
        EXPECT_EQ(messages, "CAVE ERROR (CAVENetProcessPacket): dropped a user packet from host 10.0.1.2 process " +
                                std::to_string(c.sender) + ": " + c.reason +
                                " (later faults of this sender are counted)\n");
        EXPECT_EQ(*CAVENumUsers, 2);
    }
    EXPECT_EQ(memcmp(CAVEUser[1], &before, sizeof before), 0) << "the known user's record changed";
}

TEST_F(NetTable, PacketsJoinedByAStreamAreTakenOneByOne)
{
    start();
    std::vector<unsigned char> joined = concatBytes(userPacket(51, 1.0f), userPacket(52, 2.0f));
    unsigned char exitPacket[CAVE_NET_MAX_PACKET];
    int exitLength = CAVENetEncodeExitPacket(idOf(51), exitPacket);
    joined.insert(joined.end(), exitPacket, exitPacket + exitLength);
    std::vector<unsigned char> bad = userPacket(53);
    bad[9] = 40; // too many sensors: the rest of the read goes with it
    joined = concatBytes(joined, concatBytes(bad, userPacket(54)));
    fakeUser.incoming = {joined};
    CaptureStderr();
    CAVENetReceiveData();
    std::string messages = GetCapturedStderr();
    EXPECT_NE(messages.find("process 53: more than 32"), std::string::npos) << messages;
    EXPECT_EQ(*CAVENumUsers, 3);
    ASSERT_NE(CAVENetFindUser(idOf(52)), nullptr);
    EXPECT_EQ(CAVENetFindUser(idOf(52))->Sensor[0].X, 2.0f);
    ASSERT_NE(CAVENetFindUser(idOf(51)), nullptr);
    EXPECT_EQ(CAVENetFindUser(idOf(51))->Time, CAVE_NET_EXIT_TIME);
    EXPECT_EQ(CAVENetFindUser(idOf(54)), nullptr);
}

TEST_F(NetTable, TooManyUsersAreWarnedAboutAndDropped)
{
    config.NetworkMaxUsers = 2;
    start();
    CAVEAddCallback(CAVE_NETADDUSER_CALLBACK, reinterpret_cast<CAVECALLBACK>(onAdd), nullptr);
    receive(userPacket(21));
    CaptureStderr();
    receive(userPacket(22));
    EXPECT_EQ(GetCapturedStderr(), "CAVE WARNING (CAVENetAddUser): Too many remote users! (max is 2)\n");
    EXPECT_EQ(*CAVENumUsers, 2);
    EXPECT_EQ(calls.added.size(), 1u);
    EXPECT_EQ(CAVENetFindUser(idOf(22)), nullptr);
}

TEST_F(NetTable, SilentUsersAreDeletedAfterSixtySecondsAndAtTheirExitPacket)
{
    start();
    CAVEAddCallback(CAVE_NETDELETEUSER_CALLBACK, reinterpret_cast<CAVECALLBACK>(onDelete), &config);
    for (int32_t p : {31, 32, 33})
        receive(userPacket(p));
    CAVE_USER_ST *silent61 = CAVENetFindUser(idOf(31));
    CAVE_USER_ST *silent59 = CAVENetFindUser(idOf(32));
    float now = CAVEGetTime();
    silent61->Time = now - 61.0f;
    silent59->Time = now - 59.0f;
    CAVENetDeleteDead();
    ASSERT_EQ(calls.deleted.size(), 1u);
    EXPECT_EQ(calls.deleted[0], silent61);
    EXPECT_EQ(calls.data[0], &config);
    EXPECT_EQ(*CAVENumUsers, 3);
    EXPECT_EQ(CAVENetFindUser(idOf(31)), nullptr);
    EXPECT_EQ(CAVENetFindUser(idOf(32)), silent59);
    // The last user took the slot; the record stays behind the count for reuse.
    EXPECT_EQ(CAVEUser[1]->ID.Process, 33);
    EXPECT_EQ(CAVEUser[3], silent61);

    unsigned char packet[CAVE_NET_MAX_PACKET];
    CAVENetProcessPacket(packet, CAVENetEncodeExitPacket(idOf(33), packet));
    CAVENetProcessPacket(packet, CAVENetEncodeExitPacket(idOf(99), packet)); // never seen: not added
    EXPECT_EQ(*CAVENumUsers, 3);
    CAVENetDeleteDead();
    EXPECT_EQ(*CAVENumUsers, 2);
    EXPECT_EQ(CAVENetFindUser(idOf(33)), nullptr);
    EXPECT_EQ(CAVENetFindUser(idOf(32)), silent59);
    EXPECT_EQ(calls.deleted.size(), 2u);
}

TEST_F(NetTable, SendCutsToTheBufferAndRefusesWhereItCannotSend)
{
    start();
    process.Type = CAVE_NETWORK_PROCESS; // sends at once, as from an application-data callback
    std::vector<char> message(5000, 'm');
    struct Case {
        const char *name;
        std::function<void()> arrange;
        const char *messages;
        size_t sentBytes; // 0: nothing sent
    };
    const Case cases[] = {
        {"long message", [] {}, "CAVE WARNING (CAVENetSend): data larger than buffer size; sending only 4096 bytes\n",
         8 + 4096},
        {"not active", [this] { net->Active = 0; }, "CAVE WARNING: CAVENetSend called before CAVEInit\n", 0},
        {"not initialised", [this] { sync.Initialized = 0; }, "CAVE WARNING: CAVENetSend called before CAVEInit\n",
         0},
        {"stealth", [this] { config.NetworkUpdateInterval = -1.0f; },
         "CAVE WARNING: CAVENetSend called in stealth mode; ignored\n", 0},
        {"no transport", [this] { config.Network = CAVE_NET_NONE; }, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fakeApp.sent.clear();
        net->Active = 1;
        sync.Initialized = 1;
        config.NetworkUpdateInterval = 1.0f;
        config.Network = CAVE_NET_UDP;
        c.arrange();
        CaptureStderr();
        CAVENetSend(message.data(), static_cast<int>(message.size()));
        EXPECT_EQ(GetCapturedStderr(), c.messages);
        if (c.sentBytes == 0) {
            EXPECT_TRUE(fakeApp.sent.empty());
            continue;
        }
        ASSERT_EQ(fakeApp.sent.size(), 1u);
        EXPECT_EQ(fakeApp.sent[0].size(), c.sentBytes);
        EXPECT_EQ(memcmp(fakeApp.sent[0].data(), &CAVEUser[0]->ID, 8), 0);
    }
}

TEST_F(NetTable, MessageFromAnotherProcessIsHandedToTheNetworkProcess)
{
    start();
    fflush(nullptr);
    pid_t sender = fork();
    if (sender == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        CAVENetSend("hello", 5); // blocks until the network process takes it
        _exit(0);
    }
    ASSERT_GT(sender, 0);
    // This process plays the network process: wait for the sender, pass it on.
    bool waiting = harness::eventually([&] { return CAVEipcSemaVal(&root, net->SendRequest) < 0; });
    if (waiting)
        CAVENetBroadcastApplicationData();
    int status = -1;
    bool released = harness::eventually([&] { return waitpid(sender, &status, WNOHANG) == sender; });
    if (!released) {
        kill(sender, SIGKILL);
        waitpid(sender, nullptr, 0);
    }
    ASSERT_TRUE(waiting);
    EXPECT_TRUE(released) << "the sender was not released by the hand-over";
    ASSERT_EQ(fakeApp.sent.size(), 1u);
    EXPECT_EQ(fakeApp.sent[0], appPacket(CAVEUser[0]->ID, "hello"));
}

TEST_F(NetTable, ApplicationPacketsQueueUpOrGoToTheCallback)
{
    CAVESetOption(CAVE_NET_NUMBUFFERS, 2);
    CAVESetOption(CAVE_NET_BUFFERSIZE, 16);
    start();
    CAVESetOption(CAVE_NET_NUMBUFFERS, 32);
    CAVESetOption(CAVE_NET_BUFFERSIZE, 4096);
    CAVE_NETID_ST other = idOf(41);
    fakeApp.incoming = {
        appPacket(other, ""),                         // identity only: ignored
        appPacket(CAVEUser[0]->ID, "self"),           // our own: ignored
        appPacket(other, "first"),
        appPacket(other, "0123456789abcdefTOOLONG"),  // cut to the slot: 8 + 16 bytes
        appPacket(other, "third"),                    // the queue is full: stays in the transport
    };
    CAVENetReceiveApplicationData();
    EXPECT_EQ(fakeApp.incoming.size(), 1u);
    ASSERT_EQ(*CAVENumUsers, 2);

    char buffer[64];
    CAVE_USER_ST *from = nullptr;
    EXPECT_EQ(CAVENetReceive(buffer, sizeof buffer, &from), 5);
    EXPECT_EQ(std::string(buffer, 5), "first");
    EXPECT_EQ(from, CAVENetFindUser(other));
    EXPECT_EQ(CAVENetReceive(buffer, 4, nullptr), 4); // a small buffer takes the start
    EXPECT_EQ(std::string(buffer, 4), "0123");
    EXPECT_EQ(CAVENetReceive(buffer, sizeof buffer, nullptr), 0);

    CAVEAddCallback(CAVE_NETAPPDATA_CALLBACK, reinterpret_cast<CAVECALLBACK>(onAppData), &root);
    CAVENetReceiveApplicationData();
    EXPECT_TRUE(fakeApp.incoming.empty());
    EXPECT_EQ(calls.messages, std::vector<std::string>{"third"});
    EXPECT_EQ(calls.data, std::vector<void *>{&root});
    EXPECT_EQ(CAVENetReceive(buffer, sizeof buffer, nullptr), 0);
}

TEST_F(NetTable, BroadcastSendsTheLocalUserAndQuitSendsItsExit)
{
    start();
    CAVEUser[0]->NumSensors = 1;
    CAVEUser[0]->Sensor[0].Y = 6.0f;
    CAVENetBroadcastLocalData();
    CAVENetSendExitMessage();
    ASSERT_EQ(fakeUser.sent.size(), 2u);
    CAVE_USER_ST decoded;
    memset(&decoded, 0, sizeof decoded);
    const std::vector<unsigned char> &data = fakeUser.sent[0];
    ASSERT_EQ(CAVENetDecodeUserPacket(data.data(), static_cast<int>(data.size()), &decoded), CAVE_NET_PACKET_OK);
    EXPECT_EQ(decoded.Sensor[0].Y, 6.0f);
    EXPECT_EQ(memcmp(data.data(), &CAVEUser[0]->ID, 8), 0);
    EXPECT_EQ(fakeUser.sent[1].size(), 9u);
    EXPECT_EQ(fakeUser.sent[1][8], CAVE_NET_PACKET_EXIT);
}

TEST(NetCallbacks, InstallersNeedTheFrameworkConfigured)
{
    struct Case {
        int type;
        const char *message;
    };
    const Case cases[] = {
        {CAVE_NETADDUSER_CALLBACK, "CAVE ERROR (CAVENetAddAddUserCallback): called before CAVEConfigure\n"},
        {CAVE_NETDELETEUSER_CALLBACK, "CAVE ERROR (CAVENetAddDeleteUserCallback): called before CAVEConfigure\n"},
        {CAVE_NETAPPDATA_CALLBACK, "CAVE ERROR (CAVENetAddAppDataCallback): called before CAVEConfigure\n"},
    };
    ASSERT_EQ(CAVEptr, nullptr);
    for (const Case &c : cases) {
        CaptureStderr();
        CAVEAddCallback(c.type, reinterpret_cast<CAVECALLBACK>(onAdd), nullptr);
        EXPECT_EQ(GetCapturedStderr(), c.message);
    }
}

// ---------------------------------------------------------------------------
// Network namespaces

// A network namespace of its own, held by a child process that waits in
// it.  Commands and programs enter it with nsenter, so nothing here touches
// the machine's interfaces or routes.
class NetNamespace {
public:
    NetNamespace()
    {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0)
            return;
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            char ok = unshare(CLONE_NEWNET) == 0 ? 1 : 0;
            if (write(ready[1], &ok, 1) != 1 || !ok)
                _exit(1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char ok = 0;
        ok_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok && run("ip link set lo up");
        close(ready[0]);
    }
    ~NetNamespace()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    NetNamespace(const NetNamespace &) = delete;
    NetNamespace &operator=(const NetNamespace &) = delete;

    bool ok() const { return ok_; }
    pid_t pid() const { return pid_; }
    // Runs a command inside; true when it succeeded.
    bool run(const std::string &command) const
    {
        return system(("nsenter --net=" + path() + " " + command + " >/dev/null 2>&1").c_str()) == 0;
    }
    // A program's argument vector, run inside.
    std::vector<std::string> inside(const std::vector<std::string> &argv) const
    {
        std::vector<std::string> all = {"/usr/bin/nsenter", "--net=" + path(), "--"};
        all.insert(all.end(), argv.begin(), argv.end());
        return all;
    }

private:
    std::string path() const { return "/proc/" + std::to_string(pid_) + "/ns/net"; }
    pid_t pid_ = -1;
    bool ok_ = false;
};

// Multicast inside the namespace goes over its loopback interface.
bool routeMulticastOnLoopback(const NetNamespace &ns)
{
    return ns.run("ip link set lo multicast on") && ns.run("ip route add 224.0.0.0/4 dev lo");
}

#define SKIP_WITHOUT(ns)                                                                                           \
    if (!(ns).ok())                                                                                                \
    GTEST_SKIP() << "network namespaces are not permitted here (unshare(CLONE_NEWNET) or ip failed); "             \
                    "the test needs root or CAP_SYS_ADMIN and CAP_NET_ADMIN"

// Runs body in a child process inside a fresh network namespace with
// multicast routed over loopback; the child's result, "SKIP" when no
// namespace could be made.
harness::ChildRun inPrivateMulticastNetwork(const std::function<std::string()> &body)
{
    return harness::runInChild([&](const harness::Report &report) {
        if (unshare(CLONE_NEWNET) != 0 ||
            system("ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo") != 0)
            return report("SKIP");
        report(body());
    });
}

TEST_F(NetTable, MulticastMovesTheApplicationPortOffTheUserPort)
{
    config.Network = CAVE_NET_MCAST;
    config.NetworkPort = 47001;
    config.NetworkAppPort = 47001;
    config.NetworkAddress = strdup("239.255.42.1");
    start();
    harness::ChildRun run = inPrivateMulticastNetwork([&] {
        CaptureStderr();
        CAVENetMcastInit(net, &config);
        std::string messages = GetCapturedStderr();
        // Both channels are members of the group: a datagram sent on each
        // comes back on it.
        std::ostringstream result;
        result << messages << "app port " << config.NetworkAppPort;
        for (CAVE_NET_CHANNEL_ST *channel : {&net->UserChannel, &net->AppChannel}) {
            channel->Send(channel, "ping", 4);
            char buffer[16] = {};
            int got = 0;
            harness::eventually([&] { return (got = channel->Receive(channel, buffer, sizeof buffer)) > 0; }, 2.0);
            result << " | " << std::string(buffer, got > 0 ? got : 0);
            int flags = fcntl(channel->Socket, F_GETFL), fdFlags = fcntl(channel->Socket, F_GETFD);
            result << ((flags & O_NONBLOCK) ? " nonblocking" : " blocking");
            result << ((fdFlags & FD_CLOEXEC) ? " cloexec" : "");
        }
        return result.str();
    });
    ASSERT_TRUE(run.completed()) << run.failure();
    if (run.result == "SKIP")
        GTEST_SKIP() << "network namespaces are not permitted here";
    EXPECT_EQ(run.result, "CAVE ERROR (CAVENetMcastInit): lib port & app port are the same\n"
                          "\tChanging app port to 47002\n"
                          "app port 47002 | ping nonblocking cloexec | ping nonblocking cloexec");
}

TEST_F(NetTable, UdpChannelTakesDatagramsOnlyFromItsPeer)
{
    int port = harness::freeLoopbackUdpPort();
    ASSERT_GT(port, 0);
    config.NetworkUDPHost = strdup("127.0.0.2");
    start();
    CAVEOpenUDPSocket(&net->UserChannel, config.NetworkUDPHost, port);
    auto sendFrom = [&](const char *source, const char *text) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{}, to{};
        from.sin_family = to.sin_family = AF_INET;
        inet_pton(AF_INET, source, &from.sin_addr);
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        to.sin_port = htons(static_cast<uint16_t>(port));
        bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from);
        sendto(fd, text, strlen(text), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        close(fd);
    };
    sendFrom("127.0.0.3", "stranger");
    sendFrom("127.0.0.2", "peer");
    char buffer[32] = {};
    int got = 0;
    ASSERT_TRUE(harness::eventually([&] {
        return (got = net->UserChannel.Receive(&net->UserChannel, buffer, sizeof buffer)) > 0;
    }, 2.0));
    EXPECT_EQ(std::string(buffer, got), "peer");
    EXPECT_EQ(net->UserChannel.Receive(&net->UserChannel, buffer, sizeof buffer), 0);
}

// ---------------------------------------------------------------------------
// Two rooms for real

std::vector<std::string> homeEnv(const harness::TempDir &home)
{
    return {"HOME=" + home.path(), "CAVE_HOME=" + home.path()};
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The text after "label PID " on the program's line that starts so.
std::string userLine(const std::string &output, const std::string &label, pid_t pid)
{
    std::string start = label + " " + std::to_string(pid) + " ";
    size_t at = output.find(start);
    if (at == std::string::npos)
        return "";
    size_t end = output.find('\n', at);
    return output.substr(at + start.size(), end - at - start.size());
}

// Two programs in two rooms, each moved in its world by its own shift and
// holding its wand's first button, see each other and exchange messages.
void expectRoomsShareUsers(const std::vector<std::string> &runA, const std::vector<std::string> &runB,
                           const harness::TempDir &home)
{
    std::vector<std::string> env = concat(homeEnv(home), {"NET_APP_PRESS=1"});
    FamilyRun a(runA, concat(env, {"NET_APP_SHIFT=1 2 3"}));
    FamilyRun b(runB, concat(env, {"NET_APP_SHIFT=-2 0 5", "NET_APP_LINGER=4"}));
    int statusA = a.waitExit(45), statusB = b.waitExit(45);
    std::string outA = a.output(), outB = b.output();
    ASSERT_TRUE(WIFEXITED(statusA) && WEXITSTATUS(statusA) == 0) << outA;
    ASSERT_TRUE(WIFEXITED(statusB) && WEXITSTATUS(statusB) == 0) << outB;

    for (auto [self, other, selfOut, otherOut] :
         {std::make_tuple(&a, &b, &outA, &outB), std::make_tuple(&b, &a, &outB, &outA)}) {
        std::string local = userLine(*selfOut, "local", self->pid());
        ASSERT_NE(local, "") << *selfOut;
        // World coordinates: the shift moved the simulated head off its
        // room position (0, 6, 0), and the record says so.
        EXPECT_EQ(local.find("head 0.000 6.000 0.000"), std::string::npos) << local;
        EXPECT_NE(local.find("frame 85 button 1"), std::string::npos) << local;
        EXPECT_EQ(userLine(*otherOut, "remote", self->pid()), local) << *otherOut;
        std::string from = " from " + std::to_string(self->pid()) + ": message ";
        EXPECT_NE(otherOut->find("added user " + std::to_string(self->pid())), std::string::npos) << *otherOut;
        EXPECT_NE(otherOut->find("queued" + from), std::string::npos) << *otherOut;
        EXPECT_NE(otherOut->find("callback" + from), std::string::npos) << *otherOut;
        (void)other;
    }
    // The first to end says so with its exit packet; the other deletes it.
    EXPECT_NE(outB.find("deleted user " + std::to_string(a.pid())), std::string::npos) << outB;
    EXPECT_EQ(a.leftovers(3.0), "") << outA;
    EXPECT_EQ(b.leftovers(3.0), "") << outB;
}

std::vector<std::string> peerArgs(const std::vector<std::string> &options)
{
    return concat({harness::programPath("net_app"), "peer"}, options);
}

class NetRooms : public ::testing::Test {
protected:
    harness::TempDir home;
};

// The relay server on free loopback ports, ended with SIGTERM at the end of
// the test.
class Relay {
public:
    Relay() : run_({std::string(KAVREL_BINARY_DIR) + "/tools/kavrel-relay"})
    {
        if (run_.waitForOutput("application data on", 10))
            sscanf(run_.output().c_str(), "kavrel-relay: user data on 127.0.0.1:%d, application data on 127.0.0.1:%d",
                   &userPort, &appPort);
    }
    bool listening() const { return userPort > 0 && appPort > 0; }
    std::vector<std::string> options() const
    {
        return {"-network",   "tcp", "-networktcpserver", "127.0.0.1", "-networkport", std::to_string(userPort),
                "-networkappport", std::to_string(appPort)};
    }
    // Stops the relay; its output when it did not end cleanly, else "".
    std::string stop()
    {
        run_.signal(SIGTERM);
        int status = run_.waitExit(10);
        bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                     run_.output().find("kavrel-relay: ending on signal 15") != std::string::npos;
        return clean ? "" : run_.output();
    }
    std::string output() const { return run_.output(); }

    int userPort = 0, appPort = 0;

private:
    FamilyRun run_;
};

TEST_F(NetRooms, ThroughTheRelayServer)
{
    Relay relay;
    ASSERT_TRUE(relay.listening()) << relay.output();
    expectRoomsShareUsers(peerArgs(relay.options()), peerArgs(relay.options()), home);
    EXPECT_EQ(relay.stop(), "");
}

// A client of the relay's user-data port sees what a program sends: its
// user every interval and its exit packet, or nothing at all in stealth
// mode.
TEST_F(NetRooms, StealthModeKeepsTheLocalUserOffTheNetwork)
{
    Relay relay;
    ASSERT_TRUE(relay.listening()) << relay.output();
    struct Case {
        const char *interval;
        bool broadcasts;
    };
    for (const Case &c : {Case{"0.1", true}, Case{"-1", false}}) {
        SCOPED_TRACE(c.interval);
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in relayAddress{};
        relayAddress.sin_family = AF_INET;
        relayAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        relayAddress.sin_port = htons(static_cast<uint16_t>(relay.userPort));
        ASSERT_EQ(connect(listener, reinterpret_cast<sockaddr *>(&relayAddress), sizeof relayAddress), 0);
        FamilyRun run(concat(concat({harness::programPath("net_app"), "wait"}, relay.options()),
                             {"-networkupdateinterval", c.interval}),
                      homeEnv(home));
        ASSERT_TRUE(run.waitForOutput("running", 20)) << run.output();
        usleep(1000000);
        run.signalGroup(SIGINT);
        EXPECT_NE(run.waitExit(20), -1) << run.output();
        EXPECT_EQ(run.leftovers(3.0), "") << run.output();
        usleep(200000);
        std::vector<unsigned char> bytes(65536);
        ssize_t got = recv(listener, bytes.data(), bytes.size(), MSG_DONTWAIT);
        close(listener);
        if (!c.broadcasts) {
            EXPECT_LT(got, 1) << "a stealthy program sent " << got << " bytes";
            continue;
        }
        ASSERT_GT(got, 9);
        CAVE_NETID_ST id;
        memcpy(&id, bytes.data(), 8);
        EXPECT_EQ(id.Process, run.pid());
        EXPECT_EQ(bytes[8], CAVE_NET_PACKET_USER);
        // Several updates in the second, and the exit packet last.
        EXPECT_GT(got, 3 * CAVENetUserPacketLength(bytes.data(), static_cast<int>(got)));
        EXPECT_EQ(memcmp(bytes.data() + got - 9, bytes.data(), 8), 0);
        EXPECT_EQ(bytes[got - 1], CAVE_NET_PACKET_EXIT);
    }
    EXPECT_EQ(relay.stop(), "");
}

TEST_F(NetRooms, OverMulticast)
{
    NetNamespace ns;
    SKIP_WITHOUT(ns);
    ASSERT_TRUE(routeMulticastOnLoopback(ns));
    std::vector<std::string> options = {"-network", "mcast", "-networkaddress", "239.255.42.7", "-networkport", "46000"};
    expectRoomsShareUsers(ns.inside(peerArgs(options)), ns.inside(peerArgs(options)), home);
}

TEST_F(NetRooms, OverUdpToEachOther)
{
    NetNamespace a, b;
    SKIP_WITHOUT(a);
    SKIP_WITHOUT(b);
    ASSERT_TRUE(a.run("ip link add kv0 type veth peer name kv1 netns " + std::to_string(b.pid())));
    ASSERT_TRUE(a.run("ip addr add 10.201.0.1/24 dev kv0") && a.run("ip link set kv0 up"));
    ASSERT_TRUE(b.run("ip addr add 10.201.0.2/24 dev kv1") && b.run("ip link set kv1 up"));
    auto options = [](const char *peer) {
        return std::vector<std::string>{"-network", "udp", "-networkudphost", peer, "-networkport", "46100"};
    };
    expectRoomsShareUsers(a.inside(peerArgs(options("10.201.0.2"))), b.inside(peerArgs(options("10.201.0.1"))), home);
}

// ---------------------------------------------------------------------------
// The relay server on its own

int connectToRelay(int port, int receiveBuffer = 0)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Bytes that arrive on a socket within the time (all of them, until the
// peer closes, when wanted is 0).
std::string readFor(int fd, double seconds, size_t wanted = 0)
{
    std::string got;
    harness::eventually(
        [&] {
            char buffer[65536];
            ssize_t n;
            while ((n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
                got.append(buffer, n);
            return n == 0 || (wanted > 0 && got.size() >= wanted);
        },
        seconds);
    return got;
}

// One user packet read from a stream, split at the packets' own lengths.
struct StreamPacket {
    CAVE_NET_PACKET_CHECK check; // why the packet was refused, or OK
    int32_t process;             // the sender's process id
    int type;
};

std::vector<StreamPacket> readStream(const std::string &stream)
{
    std::vector<StreamPacket> packets;
    const auto *bytes = reinterpret_cast<const unsigned char *>(stream.data());
    int total = static_cast<int>(stream.size());
    for (int at = 0, length; at < total; at += length) {
        length = CAVENetUserPacketLength(bytes + at, total - at);
        CAVE_NETID_ST id;
        StreamPacket packet{CAVE_NET_PACKET_OK, 0, 0};
        packet.check = CAVENetPacketHeader(bytes + at, length, &id, &packet.type);
        packet.process = id.Process;
        CAVE_USER_ST decoded{};
        if (packet.check == CAVE_NET_PACKET_OK && packet.type == CAVE_NET_PACKET_USER)
            packet.check = CAVENetDecodeUserPacket(bytes + at, length, &decoded);
        packets.push_back(packet);
    }
    return packets;
}

// A listening stream on a free loopback port whose accepted streams take
// at most about receiveBuffer bytes before their reader reads; -1 on failure.
int listenOnLoopback(int receiveBuffer, int *port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 2) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

// A relay that reads the user stream in small sips: the program's stream is
// full most of the time, so its sends take only part of a packet.  What
// arrives must still be whole packets, one after the other, every one the
// program's user and the last its exit packet.
TEST_F(NetRooms, ASlowReaderOfTheStreamGetsWholePacketsOnly)
{
    int userPort = 0, appPort = 0;
    int userListener = listenOnLoopback(4096, &userPort), appListener = listenOnLoopback(4096, &appPort);
    ASSERT_TRUE(userListener >= 0 && appListener >= 0);
    FamilyRun run({harness::programPath("net_app"), "wait", "-network", "tcp", "-networktcpserver", "127.0.0.1",
                   "-networkport", std::to_string(userPort), "-networkappport", std::to_string(appPort),
                   "-networkupdateinterval", "0", "-networkcpuhog", "y"},
                  homeEnv(home));
    int user = accept4(userListener, nullptr, nullptr, SOCK_CLOEXEC);
    int app = accept4(appListener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_TRUE(user >= 0 && app >= 0);
    ASSERT_TRUE(run.waitForOutput("running", 20)) << run.output();
    std::string stream;
    auto sipsUntil = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < sipsUntil) {
        char sip[61]; // less than a packet, and prime to its length
        ssize_t n = recv(user, sip, sizeof sip, 0);
        ASSERT_GT(n, 0) << run.output();
        stream.append(sip, static_cast<size_t>(n));
        usleep(500);
    }
    run.signalGroup(SIGINT);
    stream += readFor(user, 20.0);
    EXPECT_NE(run.waitExit(20), -1) << run.output();
    EXPECT_EQ(run.leftovers(3.0), "") << run.output();
    for (int fd : {user, app, userListener, appListener})
        close(fd);

    std::vector<StreamPacket> packets = readStream(stream);
    ASSERT_GT(packets.size(), 100u);
    for (size_t i = 0; i < packets.size(); i++) {
        SCOPED_TRACE("packet " + std::to_string(i));
        ASSERT_EQ(packets[i].check, CAVE_NET_PACKET_OK);
        EXPECT_EQ(packets[i].process, run.pid());
        EXPECT_EQ(packets[i].type, i + 1 < packets.size() ? CAVE_NET_PACKET_USER : CAVE_NET_PACKET_EXIT);
    }
}

TEST(NetRelay, PassesEachChunkToTheOtherClientsOfItsPortOnly)
{
    Relay relay;
    ASSERT_TRUE(relay.listening()) << relay.output();
    // Application messages pass as they come; the other port is the user port.
    int a = connectToRelay(relay.appPort), b = connectToRelay(relay.appPort), c = connectToRelay(relay.appPort);
    int other = connectToRelay(relay.userPort);
    ASSERT_TRUE(a >= 0 && b >= 0 && c >= 0 && other >= 0);
    usleep(100000); // accepted before anything is written
    ASSERT_EQ(send(a, "from a", 6, 0), 6);
    EXPECT_EQ(readFor(b, 2.0, 6), "from a");
    EXPECT_EQ(readFor(c, 2.0, 6), "from a");
    ASSERT_EQ(send(other, "other port", 10, 0), 10);
    ASSERT_EQ(send(c, "from c", 6, 0), 6);
    EXPECT_EQ(readFor(a, 2.0, 6), "from c"); // nothing of its own, nothing of the other port
    EXPECT_EQ(readFor(b, 0.5), "from c");
    EXPECT_EQ(readFor(other, 0.2), "");
    for (int fd : {a, b, c, other})
        close(fd);
    EXPECT_EQ(relay.stop(), "");
}

// Bytes a socket of this network namespace has received and its program
// not yet read, found by its local and remote ports in /proc/net/tcp; -1
// when there is no such socket.
long unreadBytes(int localPort, int remotePort)
{
    std::istringstream table(harness::readProcessFile("/proc/net/tcp"));
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        unsigned local = 0, remote = 0;
        unsigned long sent = 0, unread = 0;
        if (sscanf(line.c_str(), " %*d: %*x:%x %*x:%x %*x %lx:%lx", &local, &remote, &sent, &unread) == 4 &&
            static_cast<int>(local) == localPort && static_cast<int>(remote) == remotePort)
            return static_cast<long>(unread);
    }
    return -1;
}

// The relay's stream cuts a packet: the program reads its first part alone
// and the rest later, and takes the packet whole, with nothing refused.
TEST_F(NetRooms, APacketThatArrivesInPartsIsReadWhole)
{
    int userPort = 0, appPort = 0;
    int userListener = listenOnLoopback(65536, &userPort), appListener = listenOnLoopback(65536, &appPort);
    ASSERT_TRUE(userListener >= 0 && appListener >= 0);
    FamilyRun run({harness::programPath("net_app"), "wait", "-network", "tcp", "-networktcpserver", "127.0.0.1",
                   "-networkport", std::to_string(userPort), "-networkappport", std::to_string(appPort)},
                  homeEnv(home));
    int user = accept4(userListener, nullptr, nullptr, SOCK_CLOEXEC);
    int app = accept4(appListener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_TRUE(user >= 0 && app >= 0);
    sockaddr_in program{};
    socklen_t size = sizeof program;
    ASSERT_EQ(getpeername(user, reinterpret_cast<sockaddr *>(&program), &size), 0);
    ASSERT_TRUE(run.waitForOutput("running", 20)) << run.output();

    CAVE_USER_ST remote = sampleUser();
    remote.ID.Process = 777;
    unsigned char packet[CAVE_NET_MAX_PACKET];
    int length = CAVENetEncodeUserPacket(&remote, packet), part = 20;
    ASSERT_EQ(send(user, packet, part, 0), part);
    EXPECT_TRUE(harness::eventually([&] { return unreadBytes(ntohs(program.sin_port), userPort) == 0; }, 20))
        << "the program did not read the first part";
    ASSERT_EQ(send(user, packet + part, length - part, 0), length - part);
    EXPECT_TRUE(run.waitForOutput("added user 777\n", 20)) << run.output();
    run.signalGroup(SIGINT);
    EXPECT_NE(run.waitExit(20), -1) << run.output();
    EXPECT_EQ(run.leftovers(3.0), "") << run.output();
    EXPECT_EQ(run.output().find("dropped a user packet"), std::string::npos) << run.output();
    for (int fd : {user, app, userListener, appListener})
        close(fd);
}

// A user packet that reaches the relay in two parts is passed on whole,
// after the packet another client wrote in between, not around it.
TEST(NetRelay, PassesUserPacketsWholeWhateverPartsTheyCameIn)
{
    Relay relay;
    ASSERT_TRUE(relay.listening()) << relay.output();
    int reader = connectToRelay(relay.userPort), a = connectToRelay(relay.userPort), b = connectToRelay(relay.userPort);
    ASSERT_TRUE(reader >= 0 && a >= 0 && b >= 0);
    const std::string fromA = peerPacket(1), fromB = peerPacket(2);
    std::string stream;
    // A whole packet from each writer and its arrival show that all three
    // clients are the relay's.
    for (int writer : {a, b}) {
        const std::string &packet = writer == a ? fromA : fromB;
        ASSERT_EQ(send(writer, packet.data(), packet.size(), 0), static_cast<ssize_t>(packet.size()));
        stream += readFor(reader, 5.0, packet.size());
    }
    size_t half = fromA.size() / 2;
    ASSERT_EQ(send(a, fromA.data(), half, 0), static_cast<ssize_t>(half));
    ASSERT_EQ(send(b, fromB.data(), fromB.size(), 0), static_cast<ssize_t>(fromB.size()));
    stream += readFor(reader, 5.0, fromB.size());
    ASSERT_EQ(send(a, fromA.data() + half, fromA.size() - half, 0), static_cast<ssize_t>(fromA.size() - half));
    stream += readFor(reader, 5.0, fromA.size());
    for (int fd : {reader, a, b})
        close(fd);
    EXPECT_EQ(relay.stop(), "");

    std::vector<StreamPacket> packets = readStream(stream);
    std::vector<int32_t> senders;
    for (const StreamPacket &packet : packets) {
        EXPECT_EQ(packet.check, CAVE_NET_PACKET_OK);
        senders.push_back(packet.process);
    }
    EXPECT_EQ(senders, (std::vector<int32_t>{1, 2, 2, 1}));
}

TEST(NetRelay, BoundsItsClientsAndDropsOneThatDoesNotRead)
{
    FamilyRun run({std::string(KAVREL_BINARY_DIR) + "/tools/kavrel-relay", "--max-clients", "3", "--max-pending",
                   "65536"});
    ASSERT_TRUE(run.waitForOutput("application data on", 10)) << run.output();
    int port = 0;
    ASSERT_EQ(sscanf(run.output().c_str(), "kavrel-relay: user data on 127.0.0.1:%d", &port), 1);
    int writer = connectToRelay(port), reader = connectToRelay(port), stuck = connectToRelay(port, 4096);
    ASSERT_TRUE(writer >= 0 && reader >= 0 && stuck >= 0);
    // Clients over the bound are closed, and said so once, not once each.
    int extra = -1;
    for (int i = 0; i < 5; i++) {
        extra = connectToRelay(port);
        ASSERT_GE(extra, 0);
        EXPECT_EQ(readFor(extra, 2.0), "") << "client " << i + 4 << " was not closed";
        if (i < 4)
            close(extra);
    }
    EXPECT_TRUE(run.waitForOutput("refusing a client, 3 are connected", 2)) << run.output();
    EXPECT_EQ(harness::linesWith(run.output(), "user data: refusing a client, 3 are connected"), 1) << run.output();

    // 16 MB pass to the client that reads while the one that does not is
    // dropped instead of holding them up.
    const size_t total = 16 << 20;
    std::string chunk(8192, 'x');
    std::string received;
    std::thread drain([&] { received = readFor(reader, 60.0, total); });
    for (size_t sent = 0; sent < total;) {
        ssize_t n = send(writer, chunk.data(), std::min(chunk.size(), total - sent), 0);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    drain.join();
    EXPECT_EQ(received.size(), total);
    EXPECT_TRUE(run.waitForOutput("dropping a client that does not read", 2)) << run.output();
    for (int fd : {writer, reader, stuck, extra})
        close(fd);
    run.signal(SIGHUP);
    int status = run.waitExit(10);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << run.output();
    EXPECT_NE(run.output().find("kavrel-relay: ending on signal 1"), std::string::npos) << run.output();
}

// Writes all the bytes to a stream; false when it fails.
bool sendAll(int fd, const std::string &bytes)
{
    for (size_t sent = 0; sent < bytes.size();) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// net_app watching the users that reach it through the relay, sending none
// of its own (stealth mode).
std::vector<std::string> watcherArgs(const Relay &relay, const std::vector<std::string> &extra = {})
{
    return concat(concat({harness::programPath("net_app"), "watch"}, relay.options()),
                  concat({"-networkupdateinterval", "-1"}, extra));
}

constexpr int32_t kProbeProcess = 999;

// The program connects to the relay in its network process, some time
// after it says it runs: a probe user's packet is written until the
// program has added that user, so what follows reaches it.
bool watcherConnected(const FamilyRun &watcher, int peer)
{
    const std::string probe = peerPacket(kProbeProcess, 1.0f);
    return harness::eventually(
        [&] { return sendAll(peer, probe) && watcher.output().find("added user 999\n") != std::string::npos; },
        30.0);
}

std::string heightText(float y)
{
    char text[32];
    snprintf(text, sizeof text, "%.1f", y);
    return text;
}

// Two clients of the relay write bursts of their users' updates, each
// longer than one read of the relay and many times one read of the
// program, so reads end inside packets at both; the first burst stops
// inside a packet, the second passes, then the first goes on.  Every user
// appears once with its latest head height; nothing is refused, and no
// height shown is one that was not sent.
TEST_F(NetRooms, BurstsThroughTheRelayKeepEveryUserAndItsLatestPose)
{
    Relay relay;
    ASSERT_TRUE(relay.listening()) << relay.output();
    FamilyRun watcher(watcherArgs(relay), homeEnv(home));
    int writers[2] = {connectToRelay(relay.userPort), connectToRelay(relay.userPort)};
    ASSERT_TRUE(writers[0] >= 0 && writers[1] >= 0);
    ASSERT_TRUE(watcherConnected(watcher, writers[0])) << watcher.output();

    constexpr int kUsersPerWriter = 8, kRounds = 12;
    auto height = [](int user, int round) { return static_cast<float>(100 * user + round); };
    std::string bursts[2];
    for (int round = 1; round <= kRounds; round++)
        for (int user = 1; user <= 2 * kUsersPerWriter; user++)
            bursts[(user - 1) / kUsersPerWriter] += peerPacket(1000 + user, height(user, round), 32);
    auto latestShown = [&](int writer) {
        return harness::eventually(
            [&] {
                std::string output = watcher.output();
                for (int user = writer * kUsersPerWriter + 1; user <= (writer + 1) * kUsersPerWriter; user++)
                    if (output.find("user " + std::to_string(1000 + user) + " head y " +
                                    heightText(height(user, kRounds)) + "\n") == std::string::npos)
                        return false;
                return true;
            },
            30.0);
    };
    const size_t cut = 70000; // inside a packet, after more than one read of the relay
    ASSERT_NE(cut % peerPacket(1, 0.0f, 32).size(), 0u);
    ASSERT_GT(bursts[0].size(), cut);
    ASSERT_GT(bursts[1].size(), 65536u);
    ASSERT_TRUE(sendAll(writers[0], bursts[0].substr(0, cut)));
    ASSERT_TRUE(sendAll(writers[1], bursts[1]));
    EXPECT_TRUE(latestShown(1)) << watcher.output();
    ASSERT_TRUE(sendAll(writers[0], bursts[0].substr(cut)));
    EXPECT_TRUE(latestShown(0)) << watcher.output();
    watcher.signalGroup(SIGINT);
    EXPECT_NE(watcher.waitExit(20), -1) << watcher.output();
    EXPECT_EQ(watcher.leftovers(3.0), "") << watcher.output();
    for (int fd : writers)
        close(fd);
    EXPECT_EQ(relay.stop(), "");

    std::string output = watcher.output();
    std::vector<long> added = harness::numbersOnLines(output, "added user ", "");
    std::vector<long> expected = {kProbeProcess};
    for (int user = 1; user <= 2 * kUsersPerWriter; user++)
        expected.push_back(1000 + user);
    std::sort(added.begin(), added.end());
    EXPECT_EQ(added, expected) << output;
    for (int user = 1; user <= 2 * kUsersPerWriter; user++)
        for (long shown : harness::numbersOnLines(output, "user " + std::to_string(1000 + user) + " head y ", ".0"))
            EXPECT_TRUE(shown > 100 * user && shown <= 100 * user + kRounds) << 1000 + user << " at " << shown;
    EXPECT_EQ(output.find("dropped a user packet"), std::string::npos) << output;
    EXPECT_EQ(output.find("Packet underflow"), std::string::npos) << output;
}

// Peers beyond the table's room write for two seconds, as fast as the
// relay takes it: each is warned about once, the rest only counted, in a
// line at most once a second.
TEST_F(NetRooms, AFullTableIsToldOncePerSenderHoweverOftenTheyWrite)
{
    Relay relay;
    ASSERT_TRUE(relay.listening()) << relay.output();
    // Room for the local user, the probe and one peer.
    FamilyRun watcher(watcherArgs(relay, {"-networkmaxusers", "3"}), homeEnv(home));
    int peer = connectToRelay(relay.userPort);
    ASSERT_GE(peer, 0);
    timeval patience{5, 0};
    setsockopt(peer, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    ASSERT_TRUE(watcherConnected(watcher, peer)) << watcher.output();

    constexpr int kPeers = 10; // the first fits, nine do not
    std::string round;
    for (int p = 1; p <= kPeers; p++)
        round += peerPacket(3000 + p);
    auto start = std::chrono::steady_clock::now();
    long rounds = 0;
    while (secondsSince(start) < 2.0 && sendAll(peer, round))
        rounds++;
    const std::string counted = "CAVE WARNING (CAVENetAddUser): ";
    EXPECT_TRUE(watcher.waitForOutput("more too-many-users warnings not shown", 10)) << watcher.output();
    std::string output = watcher.output();
    double seconds = secondsSince(start);
    watcher.signalGroup(SIGINT);
    EXPECT_NE(watcher.waitExit(20), -1) << watcher.output();
    EXPECT_EQ(watcher.leftovers(3.0), "") << watcher.output();
    close(peer);
    EXPECT_EQ(relay.stop(), "");

    EXPECT_GT(rounds, 100);
    const std::string warning = "CAVE WARNING (CAVENetAddUser): Too many remote users! (max is 3)";
    EXPECT_EQ(harness::linesWith(output, warning), kPeers - 1)
        << output.substr(0, 4000);
    std::vector<long> counts = harness::numbersOnLines(output, counted, " more too-many-users warnings not shown");
    EXPECT_LE(static_cast<double>(counts.size()), seconds + 1) << output.substr(0, 4000);
    EXPECT_NE(output.find("added user 3001\n"), std::string::npos) << output.substr(0, 4000);
}

// CPU seconds a process has used so far (user and system), from
// /proc/PID/stat; -1 when it cannot be read.
double cpuSeconds(pid_t pid)
{
    std::string stat = harness::readProcessFile("/proc/" + std::to_string(pid) + "/stat");
    size_t afterName = stat.rfind(')');
    if (afterName == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(afterName + 2));
    std::string field;
    unsigned long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; i++) { // fields are numbered from 1, the state is the third
        if (i == 14)
            user = std::stoul(field);
        if (i == 15)
            system = std::stoul(field);
    }
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A packet written by one client of the relay reaches the other within
// the time.
bool relays(int from, int to, double seconds = 10.0)
{
    const std::string packet = peerPacket(1);
    return sendAll(from, packet) && readFor(to, seconds, packet.size()) == packet;
}

// The relay, out of descriptors with clients still waiting to be taken,
// says so once and rests instead of spinning on them; it goes on relaying
// for the clients it has, and takes clients again once descriptors are free.
TEST(NetRelay, OutOfDescriptorsItRestsAndGoesOnRelaying)
{
    FamilyRun run({"/usr/bin/prlimit", "--nofile=12", "--", std::string(KAVREL_BINARY_DIR) + "/tools/kavrel-relay"});
    ASSERT_TRUE(run.waitForOutput("application data on", 10)) << run.output();
    int port = 0;
    ASSERT_EQ(sscanf(run.output().c_str(), "kavrel-relay: user data on 127.0.0.1:%d", &port), 1);
    int a = connectToRelay(port), b = connectToRelay(port);
    ASSERT_TRUE(a >= 0 && b >= 0);
    ASSERT_TRUE(relays(a, b)) << run.output();

    // More clients than descriptors are left, fewer than the listening
    // queue holds (so every connect returns).
    std::vector<int> waiting;
    for (int i = 0; i < 12; i++)
        waiting.push_back(connectToRelay(port));
    const std::string outOfDescriptors = "kavrel-relay: user data: cannot accept a client: Too many open files";
    ASSERT_TRUE(run.waitForOutput(outOfDescriptors, 10)) << run.output();
    double cpuBefore = cpuSeconds(run.pid());
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2)); // the window over which its CPU time is measured
    double busy = (cpuSeconds(run.pid()) - cpuBefore) / secondsSince(start);
    EXPECT_GE(cpuBefore, 0.0);
    EXPECT_LT(busy, 0.2) << "the relay used " << busy * 100 << "% of a core while it could take no client";
    EXPECT_TRUE(relays(a, b)) << run.output();
    EXPECT_EQ(harness::linesWith(run.output(), outOfDescriptors), 1) << run.output();

    for (int fd : waiting)
        if (fd >= 0)
            close(fd);
    EXPECT_TRUE(run.waitForOutput("kavrel-relay: user data: accepting clients again", 10)) << run.output();
    int c = connectToRelay(port);
    ASSERT_GE(c, 0);
    EXPECT_TRUE(harness::eventually([&] { return relays(a, c, 0.5); }, 20.0)) << run.output();
    for (int fd : {a, b, c})
        close(fd);
    run.signal(SIGTERM);
    int status = run.waitExit(10);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << run.output();
}

// ---------------------------------------------------------------------------
// The network process in the family

const std::string kNetworkStarted = "CAVE networking started: PID ";

// The network process's number from its line, once the whole line is in.
pid_t networkPid(const std::string &output)
{
    size_t at = output.find(kNetworkStarted);
    if (at == std::string::npos || output.find('\n', at) == std::string::npos)
        return 0;
    return std::atoi(output.c_str() + at + kNetworkStarted.size());
}

struct EndCase {
    const char *name;
    std::function<void(FamilyRun &, pid_t network)> end;
    const char *message; // expected in the output
};

void PrintTo(const EndCase &c, std::ostream *os)
{
    *os << c.name;
}

class NetworkProcessEnds : public NetRooms, public ::testing::WithParamInterface<EndCase> {};

TEST_P(NetworkProcessEnds, EveryWayOutLeavesNothingBehind)
{
    int port = harness::freeLoopbackUdpPort(), appPort = harness::freeLoopbackUdpPort();
    ASSERT_TRUE(port > 0 && appPort > 0);
    FamilyRun run({harness::programPath("net_app"), "wait", "-network", "udp", "-networkudphost", "127.0.0.1",
                   "-networkport", std::to_string(port), "-networkappport", std::to_string(appPort)},
                  homeEnv(home));
    ASSERT_TRUE(run.waitForOutput("running", 20)) << run.output();
    // The network process announces itself on its own, possibly after the
    // application's line on a busy machine.
    pid_t network = 0;
    for (int tries = 0; tries < 200 && !(network = networkPid(run.output())); tries++)
        usleep(100000);
    ASSERT_GT(network, 0) << run.output();
    GetParam().end(run, network);
    EXPECT_NE(run.waitExit(20), -1) << run.output();
    EXPECT_EQ(run.leftovers(3.0), "") << run.output();
    EXPECT_NE(run.output().find(GetParam().message), std::string::npos) << run.output();
}

INSTANTIATE_TEST_SUITE_P(
    Net, NetworkProcessEnds,
    ::testing::Values(
        EndCase{"Interrupt", [](FamilyRun &run, pid_t) { run.signalGroup(SIGINT); }, "CAVE network process exiting"},
        EndCase{"ApplicationKilled", [](FamilyRun &run, pid_t) { run.signal(SIGKILL); },
                "CAVE network process exiting"},
        EndCase{"NetworkKilled", [](FamilyRun &, pid_t network) { kill(network, SIGKILL); },
                "CAVE ERROR: the network process (PID="},
        EndCase{"NetworkTerminated", [](FamilyRun &, pid_t network) { kill(network, SIGTERM); },
                "CAVE network process exiting"}),
    [](const ::testing::TestParamInfo<EndCase> &info) { return std::string(info.param.name); });

TEST_F(NetRooms, TransportThatCannotStartEndsTheProgram)
{
    struct Case {
        std::vector<std::string> options;
        const char *message;
    };
    const Case cases[] = {
        {{"-network", "mcast"}, "CAVE ERROR (CAVENetMcastInit): NetworkAddr was not specified in configuration\n"},
        {{"-network", "tcp"}, "CAVE ERROR (CAVENetTCPInit): NetworkTCPServer was not specified in configuration\n"},
        {{"-network", "udp"}, "CAVE ERROR (CAVENetUDPInit): NetworkUDPHost was not specified in configuration\n"},
        {{"-network", "tcp", "-networktcpserver", "127.0.0.1", "-networkport", "1"},
         "CAVE ERROR (CAVENetTCPInit): failed to connect to 127.0.0.1:1\nconnect: Connection refused\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        FamilyRun run(concat({harness::programPath("net_app"), "wait"}, c.options), homeEnv(home));
        int status = run.waitExit(20);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << run.output();
        EXPECT_NE(run.output().find(c.message), std::string::npos) << run.output();
        EXPECT_EQ(run.leftovers(3.0), "") << run.output();
    }
}

} // namespace
