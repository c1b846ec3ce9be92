// Who may reach the cards and what the driver lets through: the cards' state
// is a memory file sealed at its size (no client can shrink it under the
// others), the host serves only processes of its own user, and a refused
// request leaves the card as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "devwire.h"
#include "driver.h"
#include "host.h"
#include "kit_fixture.h"
#include "platform.h"
#include "tests/tolvane/cli_fixture.h"
#include "tkx/types.h"

using namespace tkx::sim;
namespace devwire = tkx::devwire;

namespace {

const uint32_t kSelf = static_cast<uint32_t>(getpid());
constexpr uint32_t kIoctlCommand = 0x222000;

class AccessTest : public tkx::test::KitTest {};

sockaddr_un AddressOf(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return a;
}

// The set-up a client asks for on a device socket, made by hand: the three
// descriptors the host hands over (state, product flash, user flash), or
// none when the host declined or closed.
std::vector<int> RawSetUp(const std::string& device) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = AddressOf(device);
    std::vector<int> fds;
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) close(fd);
        return fds;
    }
    devwire::Request req{devwire::kMagic, devwire::kAttachCard, 0, 0, 1, 0};
    devwire::Reply rep{};
    alignas(cmsghdr) char control[CMSG_SPACE(3 * sizeof(int))] = {};
    iovec iov{&rep, sizeof rep};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    pollfd p{fd, POLLIN, 0};
    if (send(fd, &req, sizeof req, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof req) && poll(&p, 1, 10000) == 1 &&
        recvmsg(fd, &m, MSG_CMSG_CLOEXEC) == static_cast<ssize_t>(sizeof rep)) {
        for (cmsghdr* cm = CMSG_FIRSTHDR(&m); cm != nullptr; cm = CMSG_NXTHDR(&m, cm)) {
            const size_t n = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < n; ++i) {
                int got = -1;
                std::memcpy(&got, CMSG_DATA(cm) + i * sizeof(int), sizeof got);
                fds.push_back(got);
            }
        }
    }
    close(fd);
    return fds;
}

void CloseAll(const std::vector<int>& fds) {
    for (int fd : fds) close(fd);
}

TEST_F(AccessTest, TheCardStateIsASealedMemoryFileThatNoClientCanResize) {
    Host host({CardSpec::OfModel(Model::TKXA, 0)});
    ASSERT_TRUE(host.Start());
    // No file of the kit folder holds the state: sim/ keeps only these.
    const std::vector<std::string> kept = {"control", "generation", "host.live", "flash"};
    DIR* d = opendir(kit_.file("sim").c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        EXPECT_NE(std::find(kept.begin(), kept.end(), name), kept.end()) << name;
    }
    closedir(d);

    const std::vector<int> fds = RawSetUp(host.DevicePath(0));
    ASSERT_EQ(fds.size(), 3u);
    const int state = fds[0];
    struct stat st {};
    ASSERT_EQ(fstat(state, &st), 0);
    const int seals = fcntl(state, F_GET_SEALS);
    EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL), F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    EXPECT_EQ(seals & F_SEAL_WRITE, 0);  // the cards' words stay writable
    for (off_t size : {off_t{0}, st.st_size - 4096, st.st_size + 4096}) {
        errno = 0;
        EXPECT_EQ(ftruncate(state, size), -1) << size;
        EXPECT_EQ(errno, EPERM) << size;
    }
    EXPECT_EQ(fcntl(state, F_ADD_SEALS, F_SEAL_WRITE), -1);  // no further seal either

    // A client maps only a sealed state: the same words in a memory file a
    // peer could still shrink are refused.
    EXPECT_NE(CardSpace::Map(state), nullptr);
    const int copy = memfd_create("copy", MFD_CLOEXEC);
    ASSERT_GE(copy, 0);
    std::vector<char> words(static_cast<size_t>(st.st_size));
    ASSERT_EQ(pread(state, words.data(), words.size(), 0), static_cast<ssize_t>(words.size()));
    ASSERT_EQ(pwrite(copy, words.data(), words.size(), 0), static_cast<ssize_t>(words.size()));
    EXPECT_EQ(CardSpace::Map(copy), nullptr);
    close(copy);
    CloseAll(fds);
}

// A process of another user reaches the sockets (the test opens the folders
// for it) and gets nothing: the connection ends without an answer. Runs as
// root only (it needs a second user).
TEST_F(AccessTest, AProcessOfAnotherUserIsServedNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    const passwd* nobody = getpwnam("nobody");
    const uid_t uid = nobody ? nobody->pw_uid : 65534;
    const gid_t gid = nobody ? nobody->pw_gid : 65534;
    Host host({CardSpec::OfModel(Model::TKXA, 0)});
    ASSERT_TRUE(host.Start());
    const std::string device = host.DevicePath(0);
    const std::string controlPath = kit_.file("sim/control");
    for (std::string dir = device.substr(0, device.rfind('/')); dir.size() >= kit_.path().size();
         dir = dir.substr(0, dir.rfind('/'))) {
        ASSERT_EQ(chmod(dir.c_str(), 0711), 0) << dir;
    }
    ASSERT_EQ(chmod(kit_.file("sim").c_str(), 0711), 0);
    ASSERT_EQ(chmod(device.c_str(), 0666), 0);
    ASSERT_EQ(chmod(controlPath.c_str(), 0666), 0);

    struct Case {
        const char* what;
        std::string path;
        std::string request;
    };
    const devwire::Request setUp{devwire::kMagic, devwire::kAttachCard, 0, 0, 1, 0};
    const Case cases[] = {
        {"device set-up", device, std::string(reinterpret_cast<const char*>(&setUp), sizeof setUp)},
        {"control request", controlPath, "peek 0 0x884\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const sockaddr_un a = AddressOf(c.path);
        // The child makes only async-signal-safe calls (the test has threads).
        // Exit status: 0 an answer came, 1 the connection ended without one,
        // 2 the socket could not be reached, 3 the user could not be changed.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(3);
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) _exit(2);
            if (send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL) < 0) _exit(1);
            pollfd p{fd, POLLIN, 0};
            char byte = 0;
            if (poll(&p, 1, 10000) != 1) _exit(0);  // kept open: served, if slowly
            _exit(recv(fd, &byte, 1, 0) == 1 ? 0 : 1);
        }
        int status = -1;
        for (int i = 0; i < 3000 && waitpid(child, &status, WNOHANG) == 0; ++i) tkx::platform::SleepMs(10);
        if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
    }
    // The host goes on serving its own user.
    const std::vector<int> fds = RawSetUp(device);
    EXPECT_EQ(fds.size(), 3u);
    CloseAll(fds);
    EXPECT_TRUE(host.Registrations(0).empty());
}

// A driver request that is refused leaves the card as it was: a reset from
// a process not registered in mode 1024, a multi-register write with a bad
// register anywhere among its pairs.
TEST_F(AccessTest, ARefusedRequestLeavesTheCardAsItWas) {
    Host host({CardSpec::OfModel(Model::TKXA, 0)});
    ASSERT_TRUE(host.Start());
    struct Case {
        const char* what;
        uint32_t mode;  // of IOCMD_OPEN
        uint32_t command;
        std::vector<uint32_t> params;
        bool ok;
    };
    const Case cases[] = {
        {"reset in mode 0", 0, 7, {1}, false},
        {"reset in mode 1", 1, 7, {1}, false},
        {"reset in mode 1024", 1024, 7, {1}, true},
        {"bad register last", 1024, 5, {1, 0x900, 1, 0x904, 2, 0x902, 3}, false},
        {"bad register in the middle", 1024, 5, {1, 0x900, 1, 0x10000, 2, 0x904, 3}, false},
        {"bad register first", 1024, 5, {1, 0x903, 1, 0x900, 2}, false},
        {"good registers", 1024, 5, {1, 0x900, 1, 0x904, 2}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(host.WithCard(0, [](Card& card) { card.Reset(); }));
        ASSERT_TRUE(host.Poke(0, 0x808, 1));  // the keep flag: 0 after a reset
        host.ClearJournal();
        tkx::platform::DeviceHandle h = tkx::platform::DeviceOpen(host.DevicePath(0), nullptr);
        ASSERT_NE(h, tkx::platform::kInvalidDevice);
        auto request = [h](uint32_t command, const std::vector<uint32_t>& params) {
            CliCmdBlock b = tkx::test::Block(command, params);
            uint32_t got = 0;
            return tkx::platform::DeviceIoControl(h, kIoctlCommand, &b, sizeof b, sizeof b, &got) && got == sizeof b;
        };
        ASSERT_TRUE(request(0, {c.mode}));
        EXPECT_EQ(request(c.command, c.params), c.ok);
        tkx::platform::DeviceClose(h);
        const auto requests = host.Requests(c.command, kSelf);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].ok, c.ok);
        if (c.command == 7) {
            EXPECT_EQ(host.Peek(0, 0x808), c.ok ? 0u : 1u);
        } else {
            EXPECT_EQ(host.Accesses(AccessKind::Write, kSelf).size(), c.ok ? 2u : 0u);
            EXPECT_EQ(host.Peek(0, 0x900), c.ok ? 1u : 0u);
            EXPECT_EQ(host.Peek(0, 0x904), c.ok ? 2u : 0u);
        }
    }
}

}  // namespace
