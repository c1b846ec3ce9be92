// The kit folder is trusted only when it is the user's own: cards that
// another user planted in it (a folder or socket of his, one that others may
// write, a link to his own card host) are never counted, and the kit says why.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "card.h"
#include "cli_fixture.h"

namespace tkx::test {
namespace {

class TolvaneTrust : public CliTest {
protected:
    // The user's own card (TKXA, dial 0) in the kit folder, and another
    // user's card host (a TKXB card, dial 1) in a folder of its own.
    void SetUp() override {
        Serve({Card(Model::TKXA, 0)});
        char dir[] = "/tmp/tkxo-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        otherDir_ = dir;
        sim::HostOptions options;
        options.control = false;
        options.kitDir = otherDir_;
        foreign_ = std::make_unique<Host>(std::vector<CardSpec>{Card(Model::TKXB, 1)}, options);
        ASSERT_TRUE(foreign_->Start());
    }
    void TearDown() override {
        CliTest::TearDown();
        foreign_.reset();
        RemoveTree(otherDir_);
    }

    std::string Class(Model m) const { return sim::ModelInterfaceClass(m); }
    std::string OwnDev() const { return kit_.path() + "/dev/" + Class(Model::TKXB); }
    std::string ForeignDev() const { return otherDir_ + "/dev/" + Class(Model::TKXB); }

    // Cards the client counts, and what it said on stderr.
    int32_t CountCards(std::string* said) {
        testing::internal::CaptureStderr();
        const int32_t r = COM_CLI_Init(0, pid_);
        *said = testing::internal::GetCapturedStderr();
        int32_t n = 0;
        if (r == 0) COM_CLI_GetCardNum(&n);
        COM_CLI_Exit();
        return r == 0 ? n : -r;
    }

    std::string otherDir_;
    std::unique_ptr<Host> foreign_;
};

TEST_F(TolvaneTrust, CardsPlantedInTheKitFolderAreNotCounted) {
    const bool root = geteuid() == 0;
    const std::string socket = OwnDev() + "/card1";
    // The foreign card's socket moved into a folder of the kit: it still
    // reaches the foreign host.
    auto plantSocket = [&](mode_t dirMode) {
        ASSERT_EQ(mkdir(OwnDev().c_str(), 0700), 0);
        ASSERT_EQ(chmod(OwnDev().c_str(), dirMode), 0);
        ASSERT_EQ(rename((ForeignDev() + "/card1").c_str(), socket.c_str()), 0);
    };
    struct Case {
        const char* what;
        bool needsRoot;
        std::function<void()> plant;
        std::string path;  // what is refused
        std::string why;
    };
    const Case cases[] = {
        {"a link to the other host's folder", false,
         [&] { ASSERT_EQ(symlink(ForeignDev().c_str(), OwnDev().c_str()), 0); }, OwnDev(),
         "it is a symbolic link"},
        {"a link to the other host's socket", false,
         [&] {
             ASSERT_EQ(mkdir(OwnDev().c_str(), 0700), 0);
             ASSERT_EQ(symlink((ForeignDev() + "/card1").c_str(), socket.c_str()), 0);
         },
         socket, "it is a symbolic link"},
        {"a folder others may write", false, [&] { plantSocket(0777); }, OwnDev(),
         "group or others may write to it (mode 0777)"},
        {"a socket others may write", false,
         [&] {
             plantSocket(0700);
             ASSERT_EQ(chmod(socket.c_str(), 0722), 0);
         },
         socket, "group or others may write to it (mode 0722)"},
        {"a folder of another user", true,
         [&] {
             plantSocket(0700);
             ASSERT_EQ(chown(OwnDev().c_str(), 65534, 65534), 0);
         },
         OwnDev(), "it is not owned by this user (owner 65534)"},
        {"a socket of another user", true,
         [&] {
             plantSocket(0700);
             ASSERT_EQ(chown(socket.c_str(), 65534, 65534), 0);
         },
         socket, "it is not owned by this user (owner 65534)"},
    };
    std::string said;
    ASSERT_EQ(CountCards(&said), 1);
    for (const Case& c : cases) {
        if (c.needsRoot && !root) continue;
        SCOPED_TRACE(c.what);
        c.plant();
        EXPECT_EQ(CountCards(&said), 1);
        EXPECT_NE(said.find("tkx: refusing \"" + c.path + "\" in the kit folder: " + c.why + "\n"),
                  std::string::npos)
            << said;
        // Put the foreign socket back where its host serves it.
        struct stat st {};
        if (lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            ASSERT_EQ(rename(socket.c_str(), (ForeignDev() + "/card1").c_str()), 0);
        }
        RemoveTree(OwnDev());
    }
}

TEST_F(TolvaneTrust, AKitFolderOthersMayWriteIsNotUsed) {
    std::string said;
    ASSERT_EQ(CountCards(&said), 1);
    ASSERT_EQ(chmod(kit_.path().c_str(), 0777), 0);
    EXPECT_EQ(CountCards(&said), -COM_CLI_NO_CARD);
    EXPECT_NE(said.find("tkx: refusing the kit folder \"" + kit_.path() +
                        "\": group or others may write to it (mode 0777)\n"),
              std::string::npos)
        << said;
    ASSERT_EQ(chmod(kit_.path().c_str(), 0700), 0);
    EXPECT_EQ(CountCards(&said), 1);
}

}  // namespace
}  // namespace tkx::test
