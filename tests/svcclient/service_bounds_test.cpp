// The stand-in service's bounds: connections held with the key do not lock
// clients out, a connection idle past its bound is closed and its client
// connects again unseen, and the journal keeps only its newest lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "client.h"
#include "files.h"
#include "log_capture.h"
#include "net.h"
#include "platform.h"
#include "service_fixture.h"
#include "tkx/morvish.h"

using namespace tkx::test;
using namespace tkx::platform;
using namespace tkx::svc;

namespace {

class SvcBounds : public ServiceTest {
protected:
    void TearDown() override {
        VSC_Exit();
        ServiceTest::TearDown();
        unsetenv("TKX_SERVICE_IDLE_MS");
    }
    // A connection of its own that has sent a stamped request and read the
    // answer (so the service trusts it); invalid on failure.
    TcpSocket Stamped(uint32_t seq) {
        int e = 0;
        TcpSocket s = TcpConnect(svc_->port(), 5000, &e);
        if (s == kInvalidSocket) return s;
        StampKey key{};
        std::string why;
        Message request{}, reply{};
        if (!LoadStampKey(&key, &why)) return kInvalidSocket;
        BuildRequest(request, seq, 0x401, nullptr, 0, false, key);
        if (TcpSend(s, request.data(), request.size(), MonotonicMs() + 5000, &e) != NetStatus::Ok ||
            TcpRecv(s, reply.data(), reply.size(), MonotonicMs() + 5000, &e) != NetStatus::Ok) {
            TcpClose(s);
            return kInvalidSocket;
        }
        return s;
    }
    std::string JournalText() {
        std::ifstream in(kit_.file("svc/journal"));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

// Another local user with the key holds as many connections as the service
// serves: every start of a client still gets through, as the connection idle
// longest makes room for it.
TEST_F(SvcBounds, HeldConnectionsMakeRoomForClientsIdlestFirst) {
    svc_->SetCards({MakeCard(0, 20, 20)});
    ASSERT_TRUE(svc_->InstallAndStart());
    std::vector<TcpSocket> held;
    for (uint32_t i = 0; i < 128; ++i) {
        TcpSocket s = Stamped(1000 + i);
        ASSERT_NE(s, kInvalidSocket) << i;
        held.push_back(s);
    }
    for (int round = 0; round < 10; ++round) {
        LogMark mark;
        ASSERT_EQ(VSC_Initialize(), 0) << round;
        int32_t count = -1;
        EXPECT_EQ(VSC_ReadCardCount(&count), 0);
        EXPECT_EQ(count, 1);
        EXPECT_EQ(VSC_Exit(), 0);
        EXPECT_TRUE(mark.Since().empty()) << round;
    }
    // The held connections that made room were the oldest ones.
    EXPECT_EQ(TcpWaitReadable(held.front(), 10000), NetStatus::Ok);
    EXPECT_EQ(TcpWaitReadable(held.back(), 0), NetStatus::Timeout);
    for (TcpSocket s : held) TcpClose(s);
}

// A client quiet past the idle bound finds its connection closed and connects
// again at its next exchange, with nothing logged and no new attach.
TEST_F(SvcBounds, AConnectionIdlePastItsBoundIsClosedAndTheClientConnectsAgainUnseen) {
    setenv("TKX_SERVICE_IDLE_MS", "300", 1);
    svc_->SetCards({MakeCard(0, 20, 20), MakeCard(1, 24, 24)});
    ASSERT_TRUE(svc_->InstallAndStart());
    ASSERT_EQ(VSC_Initialize(), 0);
    SleepMs(1000);
    const auto attach = svc_->Journal(1);
    ASSERT_EQ(attach.size(), 1u);
    EXPECT_NE(svc_->JournalTextWith("conn=" + std::to_string(attach[0].conn) + " idle"), "") << JournalText();
    LogMark mark;
    int32_t count = -1;
    EXPECT_EQ(VSC_ReadCardCount(&count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_TRUE(mark.Since().empty());
    auto j = svc_->Journal(2);
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[1].conn, j[0].conn + 1) << "a new connection";
    EXPECT_EQ(j[1].command, 0x401u) << "no attach on it";
    EXPECT_EQ(VSC_Exit(), 0);
    EXPECT_TRUE(mark.Since().empty());

    // A detach whose connection was closed while idle reaches the running
    // service again (a detach only never starts one).
    ASSERT_EQ(VSC_Initialize(), 0);
    SleepMs(1000);
    EXPECT_EQ(VSC_Exit(), 0);
    EXPECT_TRUE(mark.Since().empty());
    j = svc_->Journal(4);
    ASSERT_GE(j.size(), 4u);
    EXPECT_EQ(j.back().conn, j[j.size() - 2].conn + 1) << "the detach on a new connection";
}

// A first request that came within the connection's bound is served even
// when the service looks at the connection only after the bound (a thread
// waiting for a busy processor); a connection that sent nothing is still cut.
TEST_F(SvcBounds, AFirstRequestThatCameInTimeIsServedHoweverLateItsThreadLooks) {
    setenv("TKX_SERVICE_TEST", "late-look", 1);
    svc_->SetCards({MakeCard(0, 20, 20)});
    ASSERT_TRUE(svc_->InstallAndStart());
    StampKey key{};
    std::string why;
    ASSERT_TRUE(LoadStampKey(&key, &why)) << why;
    int e = 0;
    TcpSocket silent = TcpConnect(svc_->port(), 5000, &e);
    ASSERT_NE(silent, kInvalidSocket);
    TcpSocket s = TcpConnect(svc_->port(), 5000, &e);
    ASSERT_NE(s, kInvalidSocket);
    Message request{}, reply{};
    BuildRequest(request, 7, 0x401, nullptr, 0, false, key);
    ASSERT_EQ(TcpSend(s, request.data(), request.size(), MonotonicMs() + 5000, &e), NetStatus::Ok);
    EXPECT_EQ(TcpRecv(s, reply.data(), reply.size(), MonotonicMs() + 60000, &e), NetStatus::Ok);
    EXPECT_EQ(Get32(&reply[kRepSeq]), 7u);
    char byte = 0;
    EXPECT_EQ(TcpRecv(silent, &byte, 1, MonotonicMs() + 60000, &e), NetStatus::Reset);
    const auto j = svc_->Journal(1);
    ASSERT_EQ(j.size(), 1u) << JournalText()
                            << ReadPrivateFile(kit_.file("svc/DervanServer.log"), 1 << 20).value_or("");
    EXPECT_EQ(j[0].seq, 7u);
    TcpClose(s);
    TcpClose(silent);
}

// Requests without a valid stamp, from anyone, are journalled; the journal
// keeps its newest lines within its bound.
TEST_F(SvcBounds, TheJournalKeepsItsNewestLinesWithinItsBound) {
    svc_->SetCards({MakeCard(0, 20, 20)});
    ASSERT_TRUE(svc_->InstallAndStart());
    constexpr uint32_t kRequests = 1000;
    for (uint32_t i = 1; i <= kRequests; ++i) {
        int e = 0;
        TcpSocket s = TcpConnect(svc_->port(), 5000, &e);
        ASSERT_NE(s, kInvalidSocket) << i;
        Message request{};
        Put32(&request[kReqSeq], i);
        ASSERT_EQ(TcpSend(s, request.data(), request.size(), MonotonicMs() + 5000, &e), NetStatus::Ok);
        char byte = 0;
        EXPECT_EQ(TcpRecv(s, &byte, 1, MonotonicMs() + 5000, &e), NetStatus::Reset) << i;
        TcpClose(s);
    }
    // The journal is written behind the answers: its last line is the last
    // connection's reset, and its trim follows the append that passed the bound.
    std::string text;
    const uint64_t deadline = MonotonicMs() + 10000;
    do {
        if (!text.empty()) SleepMs(5);
        text = JournalText();
    } while ((text.find(" seq=1000 ") == std::string::npos || text.size() < 7 ||
              text.compare(text.size() - 7, 7, " reset\n") != 0 || text.size() > 64u * 1024 + 200) &&
             MonotonicMs() < deadline);
    EXPECT_LE(text.size(), 64u * 1024 + 200);
    auto j = svc_->Journal();
    ASSERT_FALSE(j.empty());
    EXPECT_GT(j.front().seq, 1u) << "the oldest lines are gone";
    EXPECT_EQ(j.back().seq, kRequests) << "the newest is there";
    EXPECT_EQ(text.back(), '\n');
}

}  // namespace
