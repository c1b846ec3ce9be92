// A device's life beside the requests inside it: a close waits for a request
// of another thread that is still inside the device, a child forked while a
// thread of its parent was inside a request closes the device at once, and
// the requests after the host stopped serving fail, the first one included.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host.h"
#include "kit_fixture.h"
#include "platform.h"
#include "tests/tolvane/cli_fixture.h"

// A namespace of its own: the suite's files are compiled together.
namespace device_life {

using tkx::sim::AccessKind;
using tkx::sim::CardSpec;
using tkx::sim::Host;
using tkx::sim::Model;
using namespace tkx::platform;

constexpr uint32_t kIoctlCommand = 0x222000;
constexpr uint32_t kHeldReg = 0x904;  // a read of it is held by the host's hook

bool Request(DeviceHandle h, uint32_t command, std::vector<uint32_t> params) {
    CliCmdBlock b = tkx::test::Block(command, std::move(params));
    uint32_t got = 0;
    return DeviceIoControl(h, kIoctlCommand, &b, sizeof b, sizeof b, &got) && got == sizeof b;
}

// Open descriptors of this process (async-signal-safe: a forked child of a
// process with threads counts them).
int OpenDescriptors() {
    int n = 0;
    for (int fd = 0; fd < 4096; ++fd) n += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
    return n;
}

// Waits at most ms for child to end (killing it after): whether it ended,
// with its status in *status.
bool AwaitChild(pid_t child, int ms, int* status) {
    for (int i = 0; i < ms; ++i) {
        if (waitpid(child, status, WNOHANG) == child) return true;
        SleepMs(1);
    }
    kill(child, SIGKILL);
    waitpid(child, status, 0);
    return false;
}

// A host whose hook holds a read of kHeldReg (requests then go over the
// device's sockets) until released, and a device of its card that a thread
// is inside, held there.
class DeviceLifeTest : public tkx::test::KitTest {
protected:
    void SetUp() override {
        // The bound of every request and of a close's wait: a close that
        // waited for a request that no longer runs would stall 21 s.
        setenv("TKX_IO_TIMEOUT_MS", "20000", 1);
        host_ = std::make_unique<Host>(std::vector<CardSpec>{CardSpec::OfModel(Model::TKXA, 0)});
        ASSERT_TRUE(host_->Start());
        h_ = DeviceOpen(host_->DevicePath(0), nullptr);
        ASSERT_NE(h_, kInvalidDevice);
        ASSERT_TRUE(Request(h_, 0, {1024}));  // IOCMD_OPEN: registered
    }
    void TearDown() override {
        Release();
        if (inside_.joinable()) inside_.join();
        if (host_) host_->SetHook(nullptr);
        DeviceClose(h_);
        host_.reset();
        unsetenv("TKX_IO_TIMEOUT_MS");
    }
    // A thread's request enters the device and is held by the host.
    bool HoldARequestInside() {
        host_->SetHook([this](const tkx::sim::Access& a) {
            if (a.kind != AccessKind::Request || a.reg != kHeldReg) return;
            arrived_ = true;
            for (int i = 0; i < 30000 && hold_; ++i) usleep(1000);
        });
        inside_ = std::thread([this] { insideOk_ = Request(h_, 3, {1, kHeldReg}); });
        for (int i = 0; i < 20000 && !arrived_; ++i) SleepMs(1);
        return arrived_.load();
    }
    void Release() { hold_ = false; }

    std::unique_ptr<Host> host_;
    DeviceHandle h_ = kInvalidDevice;
    std::atomic<bool> hold_{true}, arrived_{false}, insideOk_{false};
    std::thread inside_;
};

// The device is freed only after the request inside it ended (the sanitizer
// build sees a request that goes on on a freed device).
TEST_F(DeviceLifeTest, ACloseWaitsForARequestStillInsideTheDevice) {
    ASSERT_TRUE(HoldARequestInside());
    std::atomic<bool> closed{false};
    std::thread closer([this, &closed] {
        DeviceClose(h_);
        closed = true;
    });
    // The close empties the handle's slot at once: new requests fail ...
    bool refused = false;
    for (int i = 0; i < 20000 && !refused; ++i) {
        refused = !Request(h_, 3, {1, 0x884});
        if (!refused) SleepMs(1);
    }
    EXPECT_TRUE(refused);
    // ... but the close waits for the one inside.
    SleepMs(50);
    EXPECT_FALSE(closed.load());
    Release();
    inside_.join();
    closer.join();
    EXPECT_TRUE(closed.load());
    EXPECT_TRUE(insideOk_.load());  // answered on the device it entered
}

// The child has no thread inside the device: its close ends the device (its
// copy of the set-up connection closes) instead of waiting out the bound for
// the parent's thread.
TEST_F(DeviceLifeTest, AChildForkedDuringARequestClosesItsDeviceAtOnce) {
    ASSERT_TRUE(HoldARequestInside());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int before = OpenDescriptors();
        DeviceClose(h_);
        const int after = OpenDescriptors();
        _exit(before > 0 && after < before ? 0 : 1);
    }
    // Far below the stall of a close that waits for the parent's thread.
    int status = -1;
    const bool ended = AwaitChild(child, 10000, &status);
    EXPECT_TRUE(ended) << "the child's close waited for a request of its parent";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's close left its device open";
    // The parent's request and device are untouched.
    Release();
    inside_.join();
    EXPECT_TRUE(insideOk_.load());
    EXPECT_TRUE(Request(h_, 3, {1, 0x884}));
}

// The forking thread keeps its own record in the child: the threads the
// child starts take others, so a request of the forking thread that is
// still inside the device holds off a close by another thread of the child.
// (A record shared with a new thread would lose its mark when that thread's
// request ended, and the close would free the device under the request.)
TEST_F(DeviceLifeTest, AChildsForkingThreadKeepsItsUseRecordForItself) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer cannot start threads in a child of a process with threads";
#endif
    if (tkx::test::RunsEmulated()) GTEST_SKIP() << "qemu-user cannot start threads in a child of a process with threads";
    struct Shared {
        std::atomic<int> arrived, closed;
    };
    void* map = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto* shared = new (map) Shared{};
    host_->SetHook([this, shared](const tkx::sim::Access& a) {
        if (a.kind != AccessKind::Request || a.reg != kHeldReg) return;
        shared->arrived = 1;
        for (int i = 0; i < 30000 && hold_; ++i) usleep(1000);
    });
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Threads of the child, each with a record of its own for its life
        // (the parent's threads' records are free: one of these takes each).
        constexpr int kThreads = 8;
        std::atomic<int> ready{0};
        std::atomic<bool> again{false}, done{false}, requestEnded{false}, closedEarly{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&] {
                Request(h_, 3, {1, 0x884});
                ++ready;
                while (!again) usleep(1000);
                Request(h_, 3, {1, 0x884});  // its mark ends with it
                ++ready;
                while (!done) usleep(1000);
            });
        }
        while (ready < kThreads) usleep(1000);
        std::thread closer([&] {
            for (int i = 0; i < 20000 && !shared->arrived; ++i) usleep(1000);
            again = true;
            while (ready < 2 * kThreads) usleep(1000);
            DeviceClose(h_);
            closedEarly = !requestEnded;
            shared->closed = 1;
        });
        Request(h_, 3, {1, kHeldReg});  // held in the parent's hook
        requestEnded = true;
        closer.join();
        done = true;
        for (auto& t : threads) t.join();
        _exit(shared->arrived && !closedEarly ? 0 : 1);
    }
    // The request stays held a second after its arrival, or until the close
    // returned: one that did not wait for it shows.
    for (int i = 0; i < 20000 && !shared->arrived; ++i) SleepMs(1);
    for (int i = 0; i < 1000 && !shared->closed; ++i) SleepMs(1);
    Release();
    int status = -1;
    const bool ended = AwaitChild(child, 30000, &status);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child's close did not wait for its forking thread's request";
    munmap(map, sizeof(Shared));
}

// Children forked while other threads open and close devices open and close
// one of their own at once: a fork waits until no thread changes the table
// of open devices, so no child finds it held or half changed.
TEST_F(DeviceLifeTest, ChildrenForkedWhileThreadsOpenAndCloseDevicesOpenAndCloseAtOnce) {
    std::atomic<bool> stop{false};
    std::atomic<int> cycles{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            while (!stop) {
                const DeviceHandle h = DeviceOpen(host_->DevicePath(0), nullptr);
                if (h != kInvalidDevice) DeviceClose(h);
                ++cycles;
            }
        });
    }
    while (cycles < 20) SleepMs(1);
    std::vector<pid_t> children;
    for (int i = 0; i < 40; ++i) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const DeviceHandle h = DeviceOpen(host_->DevicePath(0), nullptr);
            if (h == kInvalidDevice) _exit(1);
            DeviceClose(h);
            DeviceClose(h_);
            _exit(0);
        }
        children.push_back(child);
        SleepMs(1);
    }
    stop = true;
    for (auto& t : threads) t.join();
    for (pid_t child : children) {
        int status = -1;
        const bool ended = AwaitChild(child, 10000, &status);
        EXPECT_TRUE(ended) << "a child's open or close waited for a thread of its parent";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

// Requests made at once after the host stopped serving, by a thread that
// has made none before (no look at the host's end is due for it), all fail,
// a registration (which needs none before it) among them: the host's epoch
// is compared before each request.
TEST_F(DeviceLifeTest, RequestsAfterTheHostStoppedFailTheFirstOneIncluded) {
    ASSERT_TRUE(Request(h_, 3, {1, 0x884}));
    host_->Stop();
    int answered = 0;
    std::thread fresh([this, &answered] {
        for (int i = 0; i < 100; ++i) {
            answered += Request(h_, 0, {1024}) ? 1 : 0;  // IOCMD_OPEN
            answered += Request(h_, 3, {1, 0x884}) ? 1 : 0;
        }
    });
    fresh.join();
    EXPECT_EQ(answered, 0);
}

}  // namespace device_life
