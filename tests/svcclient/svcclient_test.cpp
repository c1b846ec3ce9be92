// The service client through its exports against the stand-in service
// started in the test's own kit folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "build_stamp.h"
#include "files.h"
#include "log_capture.h"
#include "net.h"
#include "platform.h"
#include "registry.h"
#include "service.h"
#include "service_fixture.h"
#include "tkx/morvish.h"

using namespace tkx::test;
using namespace tkx::platform;

namespace {

// Each test ends with VSC_Exit, so no client stays attached into the next test; its result is
// ignored, because the client may never have been initialized.
class Svc : public ServiceTest {
protected:
    void TearDown() override {
        VSC_Exit();
        ServiceTest::TearDown();
    }
    // A running service with two cards, and the client attached.
    void Attach() {
        // Two cards on dials 0 and 1; Initialize itself installs and starts the service.
        svc_->SetCards({MakeCard(0, 20, 20), MakeCard(1, 24, 24)});
        ASSERT_EQ(VSC_Initialize(), 0);
    }
    // 0 means the service could not be opened or queried.
    uint32_t ServiceState() {
        int e = 0;
        ScHandle m = ScOpenManager(&e);
        ScHandle s = ScOpenService(m, "DervanServer", &e);
        uint32_t state = 0;
        if (s == 0 || !ScQueryState(s, &state, &e)) state = 0;
        ScClose(s);
        ScClose(m);
        return state;
    }
};

// Ended (a zombie counts as ended: nobody may be left to reap it).
bool Gone(long pid) {
    // kill with signal 0 only checks that the process exists, so a failure means it is gone.
    if (kill(static_cast<pid_t>(pid), 0) != 0) return true;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) return true;
    char buf[512] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    std::string stat(buf, n);
    // The state letter comes after the last ')' and a space, because the command name in
    // parentheses may itself hold spaces or ')'; in "123 (srv) Z" close is 8 and the letter at 10
    // is 'Z', a zombie.
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Compares the whole record byte by byte, padding and reserved bytes included.
bool SameCard(const CardInfo& a, const CardInfo& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST_F(Svc, FirstInitializeInstallsAndStartsTheService) {
    svc_->SetCards({MakeCard(0, 20, 20)});
    LogMark mark;
    ASSERT_EQ(VSC_Initialize(), 0);
    EXPECT_EQ(ServiceState(), kSvcRunning);

    // Banners, then the one message of the state query before installing.
    auto all = mark.Since(false);
    // Since(false) keeps every level; the first three records are the banners at level 0x20 and
    // module 0x1300, numbered 0, 1 and 19, and the text of banner 19 is the build date and time
    // followed by "[]".
    ASSERT_GE(all.size(), 4u);
    const std::pair<uint32_t, std::string> banners[] = {
        {0, "VantisSv"}, {1, "V1,0,0,1090"}, {19, std::string(tkx::BuildDate()) + ", " + tkx::BuildTime() + "[]"}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(all[i].level, 0x20) << i;
        EXPECT_EQ(all[i].module, 0x1300u) << i;
        EXPECT_EQ(all[i].number, banners[i].first) << i;
        EXPECT_EQ(all[i].text, banners[i].second) << i;
    }
    auto errors = mark.Since();
    ASSERT_EQ(errors.size(), 1u);
    // The code 0x424 is split as module 0x4 and number 0x24: the low byte goes to number and the
    // bits above it to module.
    EXPECT_EQ(errors[0].text, T_OPEN_SERVICE("0x424"));
    EXPECT_EQ(errors[0].module, 0x4u);
    EXPECT_EQ(errors[0].number, 0x24u);

    int32_t count = -1;
    EXPECT_EQ(VSC_ReadCardCount(&count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(VSC_Exit(), 0);

    // Three requests: the attach (0x400 with one parameter byte, 1), the count, then the detach
    // (0x400 with no parameter and status "-"); param shows four data bytes in hex, so a parameter
    // of 1 reads "01000000".
    auto journal = svc_->Journal(3);
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[0].command, 0x400u);
    EXPECT_EQ(journal[0].paramLength, 1u);
    EXPECT_EQ(journal[0].param, "01000000");
    EXPECT_EQ(journal[2].command, 0x400u);
    EXPECT_EQ(journal[2].paramLength, 0u);
    EXPECT_EQ(journal[2].status, "-");
    // seq rises by one with each request.
    EXPECT_EQ(journal[1].seq, journal[0].seq + 1);
}

TEST_F(Svc, CardsComeInTheGivenOrderWhateverTheyHold) {
    // Gaps, a duplicate, dial 1 before dial 0, a dial above 4, firmware type
    // unequal to physical type: the service reports what it was given.
    std::vector<CardInfo> cards = {MakeCard(1, 24, 24), MakeCard(0, 20, 20), MakeCard(3, 56, 56),
                                   MakeCard(3, 52, 52), MakeCard(7, 20, 20), MakeCard(2, 25, 24)};
    // Reserved and unused bytes are set too, so the comparison shows the whole record travels
    // unchanged.
    cards[0].reserved40[5] = 0xAB;
    cards[2].versionA[3] = 0xDEADBEEF;
    // The list has six cards but the count is given as 7, and both count calls return the given 7,
    // not the length of the list.
    svc_->SetCards(cards, 7);
    ASSERT_EQ(VSC_Initialize(), 0);
    int32_t count = 0, physical = 0;
    EXPECT_EQ(VSC_ReadCardCount(&count), 0);
    EXPECT_EQ(count, 7);
    EXPECT_EQ(VSC_ReadPhysicalCardCount(&physical), 0);
    EXPECT_EQ(physical, 7);
    for (int i = 0; i < 6; ++i) {
        CardInfo got{};
        // Card numbers start at 1, so card i+1 is cards[i].
        EXPECT_EQ(VSC_ReadCardInfo(i + 1, &got), 0) << i;
        EXPECT_TRUE(SameCard(got, cards[i])) << i;
        CardInfo phys{};
        EXPECT_EQ(VSC_ReadPhysicalCardInfo(i + 1, &phys), 0) << i;
        EXPECT_TRUE(SameCard(phys, cards[i])) << i;
    }
    // Beyond the list: the service's own result, a zero record.
    CardInfo beyond;
    // The record is filled with 0x55 first, so a zero record afterwards shows that the client
    // wrote the service's empty record rather than leaving the buffer alone.
    std::memset(&beyond, 0x55, sizeof beyond);
    // Card 7 is past the six listed; the service's result of 87 is passed through unchanged.
    EXPECT_EQ(VSC_ReadCardInfo(7, &beyond), 87);
    EXPECT_TRUE(SameCard(beyond, CardInfo{}));
}

TEST_F(Svc, NotConnectedComesBeforeBadArguments) {
    LogMark mark;
    CardInfo info{};
    uint32_t words[4];
    char text[8];
    // Before any Initialize, every call returns 0x1383 and logs nothing, even with null or
    // out-of-range arguments.
    EXPECT_EQ(VSC_ReadCardCount(nullptr), 0x1383);
    EXPECT_EQ(VSC_ReadPhysicalCardCount(nullptr), 0x1383);
    EXPECT_EQ(VSC_ReadCardInfo(0, nullptr), 0x1383);
    EXPECT_EQ(VSC_ReadPhysicalCardInfo(1, &info), 0x1383);
    EXPECT_EQ(VSC_ReadServerVersion(9, nullptr, 0, nullptr, 0), 0x1383);
    EXPECT_TRUE(mark.Since().empty());
    // Only VSC_Exit logs its failure, as module 0x13 and number 0x83.
    EXPECT_EQ(VSC_Exit(), 0x1383);
    auto errors = mark.Since();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text, T_EXIT("0x1383"));
    EXPECT_EQ(errors[0].module, 0x13u);
    EXPECT_EQ(errors[0].number, 0x83u);

    Attach();
    struct Case {
        const char* what;
        int32_t result;
    };
    // Each call runs while the array is built, in order, and all of them must return 0x1310; card
    // numbers 0, 256 and -1, a version index of 5 and fewer than 4 words are all refused.
    const Case cases[] = {
        {"card 0", VSC_ReadCardInfo(0, &info)},
        {"card 256 (no one-byte parameter)", VSC_ReadCardInfo(256, &info)},
        {"card -1", VSC_ReadPhysicalCardInfo(-1, &info)},
        {"null record", VSC_ReadCardInfo(1, nullptr)},
        {"null physical record", VSC_ReadPhysicalCardInfo(1, nullptr)},
        {"null count", VSC_ReadCardCount(nullptr)},
        {"null physical count", VSC_ReadPhysicalCardCount(nullptr)},
        {"version index 5", VSC_ReadServerVersion(5, words, 4, text, 8)},
        {"version n 3", VSC_ReadServerVersion(0, words, 3, text, 8)},
        {"version null words", VSC_ReadServerVersion(0, nullptr, 4, text, 8)},
        {"version null text", VSC_ReadServerVersion(0, words, 4, nullptr, 8)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.result, 0x1310) << c.what;
    // The only journalled request is the attach, so none of the refused calls sent anything.
    EXPECT_EQ(svc_->Journal(1).size(), 1u) << "a refused call sends nothing";
    // 255 is still sent; with two cards the service answers 87.
    EXPECT_EQ(VSC_ReadCardInfo(255, &info), 87) << "255 is sent";
}

TEST_F(Svc, SecondInitializeWhileConnectedIsRefused) {
    Attach();
    LogMark mark;
    // A second Initialize on a live connection returns 0x1382 and logs it as module 0x13, number
    // 0x82.
    EXPECT_EQ(VSC_Initialize(), 0x1382);
    auto errors = mark.Since();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text, T_INITIALIZE("0x1382"));
    EXPECT_EQ(errors[0].module, 0x13u);
    EXPECT_EQ(errors[0].number, 0x82u);
    // The banners are logged on every call.
    EXPECT_EQ(mark.Since(false).size(), 4u);
}

TEST_F(Svc, RequestsCarryTheirParameterText) {
    Attach();
    CardInfo info{};
    uint32_t words[4];
    char text[4];
    EXPECT_EQ(VSC_ReadCardInfo(1, &info), 0);
    EXPECT_EQ(VSC_ReadServerVersion(0, words, 4, text, 4), 0);
    EXPECT_EQ(VSC_ReadServerVersion(3, words, 4, text, 4), 0);
    EXPECT_EQ(VSC_ReadPhysicalCardInfo(2, &info), 0);
    // j[0] is the attach; then come 0x402 for card 1, 0x403 for version index 0 with no parameter,
    // version index 3 with one parameter byte of 3, and 0x405 for physical card 2.
    auto j = svc_->Journal(5);
    ASSERT_EQ(j.size(), 5u);
    EXPECT_EQ(j[1].command, 0x402u);
    EXPECT_EQ(j[1].paramLength, 1u);
    EXPECT_EQ(j[1].param, "01000000");
    EXPECT_EQ(j[1].status, "0000");
    EXPECT_EQ(j[2].command, 0x403u);
    EXPECT_EQ(j[2].paramLength, 0u);
    EXPECT_EQ(j[2].param, "00000000");
    EXPECT_EQ(j[2].status, "0000");
    EXPECT_EQ(j[3].paramLength, 1u);
    EXPECT_EQ(j[3].param, "03000000");
    EXPECT_EQ(j[3].status, "0000");
    EXPECT_EQ(j[4].command, 0x405u);
    EXPECT_EQ(j[4].param, "02000000");
    EXPECT_EQ(j[4].status, "0000");
}

TEST_F(Svc, StaleReplyIsAnsweredByOneResend) {
    Attach();
    // The faults file applies to the next requests; here one stale reply makes the client send the
    // same request once more.
    svc_->Faults("stale\n");
    int32_t count = 0;
    EXPECT_EQ(VSC_ReadCardCount(&count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(VSC_ReadCardCount(&count), 0);
    auto j = svc_->Journal(4);
    ASSERT_EQ(j.size(), 4u);
    EXPECT_EQ(j[2].seq, j[1].seq) << "the same request again";
    // With the attach at seq n, the count goes at n+1, its resend at n+1 again, and the next count
    // at n+3.
    EXPECT_EQ(j[3].seq, j[1].seq + 2) << "the next request skips a number";
}

TEST_F(Svc, TwoMismatchedRepliesGive0x1385) {
    Attach();
    // Two mismatched replies in a single exchange, whether stale seq, wrong command or one of
    // each, give 0x1385; count is not written and nothing is logged.
    for (const char* faults : {"stale\nstale\n", "command\ncommand\n", "stale\ncommand\n"}) {
        svc_->Faults(faults);
        LogMark mark;
        int32_t count = -5;
        EXPECT_EQ(VSC_ReadCardCount(&count), 0x1385) << faults;
        EXPECT_EQ(count, -5) << "no data from an unaccepted reply";
        EXPECT_TRUE(mark.Since().empty());
    }
}

TEST_F(Svc, ReplyFaults) {
    Attach();
    struct Case {
        const char* fault;
        int32_t result;
        bool filled;
    };
    // A bad stamp, the "upper" fault or an altered result gives 0x1311 with count untouched; a
    // service result of 7 is returned with the data filled; a reply sent in pieces is gathered and
    // succeeds.
    const Case cases[] = {
        {"stamp", 0x1311, false},
        {"upper", 0x1311, false},
        {"alter-result", 0x1311, false},
        {"result 7", 7, true},
        {"split", 0, true},
    };
    for (const auto& c : cases) {
        svc_->Faults(std::string(c.fault) + "\n");
        int32_t count = -5;
        LogMark mark;
        EXPECT_EQ(VSC_ReadCardCount(&count), c.result) << c.fault;
        EXPECT_EQ(count, c.filled ? 2 : -5) << c.fault;
        EXPECT_TRUE(mark.Since().empty()) << c.fault;
    }
    // No reply within the bound: a receive failure; the connection stays
    // usable. (A short bound for the silent request only: the replies the
    // other requests wait for may take longer on two busy processors.)
    svc_->Faults("silent\n");
    LogMark mark;
    int32_t count = 0;
    setenv("TKX_SVC_REPLY_TIMEOUT_MS", "300", 1);
    EXPECT_EQ(VSC_ReadCardCount(&count), 0x1394);
    unsetenv("TKX_SVC_REPLY_TIMEOUT_MS");
    auto errors = mark.Since();
    ASSERT_EQ(errors.size(), 1u);
    // The receive error filled into the text is 0x6e for the silent reply and 0x68 for the reset
    // in the next test, while the call returns 0x1394 in both cases.
    EXPECT_EQ(errors[0].text, T_RECV("0x6e"));
    EXPECT_EQ(errors[0].module, 0x13u);
    EXPECT_EQ(errors[0].number, 0x94u);
    // The next read on the same connection succeeds.
    EXPECT_EQ(VSC_ReadCardCount(&count), 0);
}

TEST_F(Svc, ConnectionResetInsteadOfAReplyIsAReceiveFailure) {
    Attach();
    svc_->Faults("reset\n");
    LogMark mark;
    int32_t count = 0;
    EXPECT_EQ(VSC_ReadCardCount(&count), 0x1394);
    auto errors = mark.Since();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text, T_RECV("0x68"));
}

TEST_F(Svc, ReconnectsAfterAResetWithoutANewAttach) {
    Attach();
    // The fault closes the connection after answering; WaitForResets confirms that the service
    // dropped it before the next read.
    svc_->Faults("reset-after\n");
    int32_t count = 0;
    EXPECT_EQ(VSC_ReadCardCount(&count), 0);
    ASSERT_TRUE(svc_->WaitForResets(1));
    SleepMs(20);  // the reset travels with the close; a margin all the same
    LogMark mark;
    count = 0;
    EXPECT_EQ(VSC_ReadCardCount(&count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_TRUE(mark.Since().empty());
    auto j = svc_->Journal(3);
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(j[2].conn, j[1].conn + 1) << "a new connection";
    EXPECT_EQ(j[2].command, 0x401u) << "no attach on it";
    // seq carries on across the new connection.
    EXPECT_EQ(j[2].seq, j[1].seq + 1);
    EXPECT_EQ(VSC_Exit(), 0);
}

TEST_F(Svc, ServerVersionCopiesAreBounded) {
    Attach();
    uint32_t words[20];
    char text[128];
    std::fill(std::begin(words), std::end(words), 0xCCCCCCCCu);
    std::memset(text, 'x', sizeof text);
    // With room for 20 words only 14 are written: 4 version words and then 10 words holding the
    // 40-byte text, which is also copied into text.
    EXPECT_EQ(VSC_ReadServerVersion(0, words, 20, text, 128), 0);
    EXPECT_EQ(words[0], 1u);
    EXPECT_EQ(words[3], 1u);
    // Words 4 to 13 cover the text part of the version record.
    EXPECT_EQ(std::memcmp(&words[4], text, 40), 0);
    for (int i = 14; i < 20; ++i) EXPECT_EQ(words[i], 0xCCCCCCCCu) << i;
    // The first 25 bytes are the version name, and nothing is written past byte 40 of text.
    EXPECT_STREQ(std::string(text, 25).c_str(), "TKX DervanServer stand-in");
    for (int i = 40; i < 128; ++i) EXPECT_EQ(text[i], 'x') << i;

    std::memset(text, 'x', sizeof text);
    // Index 4 is accepted, and a text length of 0 copies no text.
    EXPECT_EQ(VSC_ReadServerVersion(4, words, 4, text, 0), 0);
    EXPECT_EQ(text[0], 'x') << "no text for a length below 1";
    EXPECT_EQ(VSC_ReadServerVersion(1, words, 4, text, 3), 0);
    // A length of 3 copies 3 bytes and no terminator, so byte 3 keeps its 'x'.
    EXPECT_EQ(std::string(text, 4), "TKXx");
}

TEST_F(Svc, ConcurrentReadsGoOutOneAtATimeWithRisingSeq) {
    Attach();
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                int32_t count = 0;
                CardInfo info{};
                // The threads mix count and card reads; 4 threads times 25 calls give 100
                // requests, and with the attach that makes the 101 journal lines.
                int32_t r = (i + t) % 2 ? VSC_ReadCardCount(&count) : VSC_ReadCardInfo(1 + (i % 2), &info);
                if (r != 0) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, 0);
    auto j = svc_->Journal(101);
    ASSERT_EQ(j.size(), 101u);
    // One connection and strictly consecutive seq values show that requests never overlapped and
    // the client never reconnected.
    for (size_t i = 1; i < j.size(); ++i) {
        EXPECT_EQ(j[i].seq, j[i - 1].seq + 1) << i;
        EXPECT_EQ(j[i].conn, j[0].conn);
    }
}

TEST_F(Svc, ExitAndInitializeAgainUseTheSamePath) {
    Attach();
    EXPECT_EQ(VSC_Exit(), 0);
    // After the first Exit no connection remains, so the second returns 0x1383.
    EXPECT_EQ(VSC_Exit(), 0x1383);
    LogMark mark;
    EXPECT_EQ(VSC_Initialize(), 0);
    EXPECT_TRUE(mark.Since().empty()) << "the installed service is found running";
    int32_t count = 0;
    EXPECT_EQ(VSC_ReadCardCount(&count), 0);
}

// Install leaves the service stopped; Initialize starts it and connects without logging anything.
TEST_F(Svc, StoppedServiceIsStartedAndConnectedAtOnce) {
    svc_->SetCards({MakeCard(0, 20, 20)});
    ASSERT_TRUE(svc_->Install());
    LogMark mark;
    EXPECT_EQ(VSC_Initialize(), 0);
    EXPECT_TRUE(mark.Since().empty());
    EXPECT_EQ(ServiceState(), kSvcRunning);
}

TEST_F(Svc, ProgramdataUnset) {
    // Without programdata the open failure is logged and Initialize returns 0x1311.
    unsetenv("programdata");
    LogMark mark;
    EXPECT_EQ(VSC_Initialize(), 0x1311) << "nothing to install";
    auto errors = mark.Since();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text, T_OPEN_SERVICE("0x424"));

    // A service that runs is reached all the same.
    svc_->SetCards({MakeCard(0, 20, 20)});
    ASSERT_TRUE(svc_->InstallAndStart());
    // Once the fixture has started the service, Initialize succeeds even with programdata unset.
    EXPECT_EQ(VSC_Initialize(), 0);
}

TEST_F(Svc, OnlyASafeExecutableIsInstalled) {
    std::string exe = TranslatePath(svc_->exePath());
    std::string real = exe + ".real";
    // With the executable replaced by a symbolic link to itself, two errors are logged and the
    // second is the create refused with 0x5.
    ASSERT_EQ(rename(exe.c_str(), real.c_str()), 0);
    ASSERT_EQ(symlink(real.c_str(), exe.c_str()), 0);
    LogMark mark;
    EXPECT_EQ(VSC_Initialize(), 0x1311) << "a link";
    auto errors = mark.Since();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[1].text, T_CREATE_SERVICE("0x5"));

    ASSERT_EQ(unlink(exe.c_str()), 0);
    ASSERT_EQ(rename(real.c_str(), exe.c_str()), 0);
    // Modes that let group or others write, and a mode without execute permission, are refused;
    // 0755 is then accepted.
    for (mode_t mode : {0775, 0757, 0644}) {
        ASSERT_EQ(chmod(exe.c_str(), mode), 0);
        EXPECT_EQ(VSC_Initialize(), 0x1311) << std::oct << mode;
    }
    ASSERT_EQ(chmod(exe.c_str(), 0755), 0);
    svc_->SetCards({MakeCard(0, 20, 20)});
    EXPECT_EQ(VSC_Initialize(), 0);
}

TEST_F(Svc, RunningServiceThatRefusesWalksTheWholeLadder) {
    // In refuse mode the service does not accept the client: three connect failures with error
    // 0x6f are logged, the service ends up reinstalled and running, and Initialize returns 0x1384.
    setenv("TKX_SERVICE_TEST", "refuse", 1);
    ASSERT_TRUE(svc_->Install());
    LogMark mark;
    EXPECT_EQ(VSC_Initialize(), 0x1384);
    auto errors = mark.Since();
    ASSERT_EQ(errors.size(), 3u);
    std::string port = std::to_string(svc_->port());
    for (const auto& e : errors) {
        EXPECT_EQ(e.text, "failed to connect Vantis_Server Server side" T_SEMI "connect" T_COLON "{0x6f}" T_SEMI
                          "Server side port" T_COLON "{" + port + "}");
        EXPECT_EQ(e.module, 0u);
        EXPECT_EQ(e.number, 0x6Fu);
    }
    EXPECT_EQ(ServiceState(), kSvcRunning) << "reinstalled and started";
    int32_t count = 0;
    // No connection remains after the failed Initialize, so reads return 0x1383.
    EXPECT_EQ(VSC_ReadCardCount(&count), 0x1383);
}

TEST_F(Svc, LowPortIsReportedBeforeTheSecondAttempt) {
    setenv("TKX_SERVICE_TEST", "refuse", 1);
    // The port falls between 8080 and 8129, chosen by process id.
    svc_->SetPort(8080 + (getpid() % 50));  // nobody listens: the service refuses
    ASSERT_TRUE(svc_->Install());
    LogMark mark;
    EXPECT_EQ(VSC_Initialize(), 0x1384);
    auto errors = mark.Since();
    std::string port = std::to_string(svc_->port());
    // Of the five errors, the second and fourth report the port, with module port>>8 and number
    // port&0xFF; for example 8080 is 0x1F90, which gives module 0x1F and number 0x90.
    ASSERT_EQ(errors.size(), 5u);
    EXPECT_EQ(errors[1].text, "failed to query Vantis_Server Server commumication port" T_SEMI "RegQueryPortValue" T_COLON "{" +
                                  port + "}");
    EXPECT_EQ(errors[1].module, static_cast<uint32_t>(svc_->port() >> 8));
    EXPECT_EQ(errors[1].number, static_cast<uint32_t>(svc_->port() & 0xFF));
    EXPECT_EQ(errors[3].text, errors[1].text);
}

TEST_F(Svc, ServiceStatesThatCannotBeStarted) {
    // Limits the client's wait on the service state to 400 ms.
    setenv("TKX_SVC_STATE_TIMEOUT_MS", "400", 1);
    struct Case {
        const char* what;
        uint32_t forced;
        const char* testMode;
    };
    // A forced paused or start-pending state, or a service that never reaches running, makes
    // Initialize return 0x1313 without logging.
    const Case cases[] = {
        {"paused", kSvcPaused, ""},
        {"start pending", kSvcStartPending, ""},
        {"never reaching running", 0, "never-running"},
    };
    for (const auto& c : cases) {
        if (*c.testMode) setenv("TKX_SERVICE_TEST", c.testMode, 1);
        ASSERT_TRUE(svc_->Install()) << c.what;
        if (c.forced) {
            ASSERT_TRUE(ScForceState("DervanServer", c.forced));
        }
        LogMark mark;
        EXPECT_EQ(VSC_Initialize(), 0x1313) << c.what;
        EXPECT_TRUE(mark.Since().empty()) << c.what;
        // Each case stops and removes the service, so the next Install starts fresh.
        svc_->Stop();
        unsetenv("TKX_SERVICE_TEST");
    }
}

TEST_F(Svc, KeyFileOverridesTheStampKey) {
    std::string keyPath = KitPath("svc/stamp.key");
    // The key file holds 8 bytes with mode 0600, and the client and the service both read it.
    ASSERT_TRUE(WriteFileAtomic(keyPath, "OtherKey", 0600));
    Attach();  // both sides read the same key
    EXPECT_EQ(VSC_Exit(), 0);
    // A client with another key is not answered.
    ASSERT_TRUE(WriteFileAtomic(keyPath, "Another!", 0600));
    // With a different key the service does not answer, and the client returns 0x1394.
    EXPECT_EQ(VSC_Initialize(), 0x1394);
    // A key file others may read is no key: the client connects to nothing.
    ASSERT_TRUE(WriteFileAtomic(keyPath, "OtherKey", 0644));
    // Mode 0644 makes the file unusable, so Initialize returns 0x1384.
    EXPECT_EQ(VSC_Initialize(), 0x1384);
    ASSERT_TRUE(WriteFileAtomic(keyPath, "OtherKey", 0600));
    EXPECT_EQ(VSC_Initialize(), 0);
}

// A key file that is there but cannot be used never falls back to the
// built-in key: the client answers its connection failure code with the
// reason and sends nothing; the service refuses to start and says why.
TEST_F(Svc, AnUnusableKeyFileIsAnErrorOnBothSides) {
    const std::string keyPath = KitPath("svc/stamp.key");
    const std::string elsewhere = kit_.file("elsewhere.key");
    ASSERT_TRUE(WriteFileAtomic(elsewhere, "TKX-SVC1", 0600));
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string why;
    };
    std::vector<Case> cases = {
        {"9 bytes, as echo writes it", [&] { ASSERT_TRUE(WriteFileAtomic(keyPath, "TKX-SVC1\n", 0600)); },
         "it holds 9 bytes, not 8"},
        {"empty", [&] { ASSERT_TRUE(WriteFileAtomic(keyPath, "", 0600)); }, "it holds 0 bytes, not 8"},
        {"readable by others", [&] { ASSERT_TRUE(WriteFileAtomic(keyPath, "TKX-SVC1", 0644)); },
         "group or others may use it (mode 0644)"},
        {"a link", [&] { ASSERT_EQ(symlink(elsewhere.c_str(), keyPath.c_str()), 0); }, "it is a symbolic link"},
        {"a folder", [&] { ASSERT_EQ(mkdir(keyPath.c_str(), 0700), 0); }, "it is not a regular file"},
    };
    // Only root can give the file to another owner, here uid 65534.
    if (geteuid() == 0) {
        cases.push_back({"another user's",
                         [&] {
                             ASSERT_TRUE(WriteFileAtomic(keyPath, "TKX-SVC1", 0600));
                             ASSERT_EQ(chown(keyPath.c_str(), 65534, 65534), 0);
                         },
                         "it is not owned by this user (owner 65534)"});
    }
    svc_->SetCards({MakeCard(0, 20, 20)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with no key file in place.
        RemoveTree(keyPath);
        c.make();
        // The logged text is "stamp key file unusable: ", then the reason, then the path.
        const std::string expected = "stamp key file unusable: " + c.why + ": " + keyPath;
        LogMark mark;
        EXPECT_EQ(VSC_Initialize(), 0x1384);
        auto errors = mark.Since();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].text, expected);
        EXPECT_EQ(errors[0].module, 0x13u);
        EXPECT_EQ(errors[0].number, 0x84u);
        // No request reached the service.
        EXPECT_TRUE(svc_->Journal().empty());
        EXPECT_EQ(VSC_Exit(), 0x1383);  // nothing was opened

        // The service started by hand refuses too, and its log says why.
        EXPECT_FALSE(svc_->InstallAndStart());
        auto log = ReadPrivateFile(kit_.file("svc/DervanServer.log"), 1 << 20);
        ASSERT_TRUE(log.has_value());
        EXPECT_NE(log->find("DervanServer: " + expected), std::string::npos) << *log;
        svc_->Stop();
    }
    RemoveTree(keyPath);
    // With the file gone, the built-in key works again.
    EXPECT_EQ(VSC_Initialize(), 0);  // no key file: the built-in key
}

TEST_F(Svc, ServiceEndsWhenItsKitFolderGoes) {
    Attach();
    EXPECT_EQ(VSC_Exit(), 0);
    // The service record gives the service's process id.
    auto record = tkx::platform::ReadPrivateFile(kit_.file("svc/DervanServer.svc"), 4096);
    ASSERT_TRUE(record.has_value());
    long pid = std::stol(record->substr(record->find("pid=") + 4));
    ASSERT_GT(pid, 0);
    // Removing the kit folder must end the service; waitpid reaps it if it is a child of this
    // process, and Gone counts a zombie as ended.
    RemoveTree(kit_.path());
    uint64_t deadline = MonotonicMs() + 10000;
    int status = 0;
    while (waitpid(static_cast<pid_t>(pid), &status, WNOHANG) == 0 && MonotonicMs() < deadline) SleepMs(10);
    EXPECT_TRUE(Gone(pid)) << "the service still runs";
    // The folder is made again so that the fixture's teardown finds it.
    ASSERT_EQ(mkdir(kit_.path().c_str(), 0700), 0);
}

TEST_F(Svc, ServiceEndsWithTheProcessItWatches) {
    svc_->SetCards({MakeCard(0, 20, 20)});
    ASSERT_TRUE(svc_->Install());
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    if (child == 0) {
        // A short-lived parent: starts the service and leaves.
        setenv("TKX_SERVICE_WATCH_PID", std::to_string(getpid()).c_str(), 1);
        int e = 0;
        ScHandle m = ScOpenManager(&e);
        ScHandle s = ScOpenService(m, "DervanServer", &e);
        bool ok = s != 0 && ScStart(s, &e);
        long pid = 0;
        if (auto rec = ReadPrivateFile(kit_.file("svc/DervanServer.svc"), 4096)) {
            pid = std::stol(rec->substr(rec->find("pid=") + 4));
        }
        // A pid of -1 tells the parent the start failed; 0 means no record was read.
        if (!ok) pid = -1;
        ssize_t w = write(fds[1], &pid, sizeof pid);
        _exit(w == sizeof pid ? 0 : 1);
    }
    close(fds[1]);
    long pid = 0;
    // The child runs library code after a fork: bounded, so that a child
    // stuck on a lock another thread held at the fork fails the test, not the run.
    pollfd answer{fds[0], POLLIN, 0};
    const bool answered = poll(&answer, 1, 20000) == 1;
    // A child that has not answered within 20 seconds is killed first, so the waitpid below cannot
    // hang.
    if (!answered) kill(child, SIGKILL);
    const ssize_t got = answered ? read(fds[0], &pid, sizeof pid) : 0;
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof pid)) << "the starting process did not answer";
    ASSERT_GT(pid, 0);
    uint64_t deadline = MonotonicMs() + 10000;
    while (!Gone(pid) && MonotonicMs() < deadline) SleepMs(10);
    EXPECT_TRUE(Gone(pid)) << "the service outlived its watched process";
}

// Peers without the key cannot hold the service away from its clients: a
// connection that sends no valid request within a short bound is dropped,
// and a flood of idle connections leaves room for a client with the key,
// whose own connection may then stay quiet up to the idle bound (a minute).
TEST_F(Svc, IdleConnectionsDoNotLockClientsOut) {
    svc_->SetCards({MakeCard(0, 20, 20)});
    ASSERT_TRUE(svc_->InstallAndStart());
    std::vector<TcpSocket> idle;
    // Opens 100 connections that send nothing, of which at least 90 must connect.
    for (int i = 0; i < 100; ++i) {
        int e = 0;
        TcpSocket s = TcpConnect(svc_->port(), 5000, &e);
        if (s != kInvalidSocket) idle.push_back(s);
    }
    EXPECT_GE(idle.size(), 90u);
    LogMark mark;
    ASSERT_EQ(VSC_Initialize(), 0);
    EXPECT_TRUE(mark.Since().empty());  // served at once: no restart of the service
    int32_t count = -1;
    EXPECT_EQ(VSC_ReadCardCount(&count), 0);
    EXPECT_EQ(count, 1);

    // Every idle connection is ended by the service (the wait is bounded).
    for (TcpSocket s : idle) {
        // Each silent connection must become readable within a minute and then read as a reset.
        EXPECT_EQ(TcpWaitReadable(s, 60000), NetStatus::Ok);
        char byte = 0;
        int e = 0;
        EXPECT_EQ(TcpRecv(s, &byte, 1, MonotonicMs() + 1000, &e), NetStatus::Reset);
        TcpClose(s);
    }
    // The client stayed on its one connection all along.
    EXPECT_EQ(VSC_ReadCardCount(&count), 0);
    // The attach and both counts share one connection, so the client was never cut off while the
    // idle peers were.
    auto journal = svc_->Journal(3);
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal.front().conn, journal.back().conn);
}

}  // namespace
