// Device access against a small echo host: enumeration, round trips, short
// replies, failures and the bounded wait.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "devwire.h"
#include "kit_fixture.h"
#include "platform.h"

using namespace tkx::platform;

namespace {

constexpr const char* kClass = "{11111111-2222-3333-4444-555555555555}";
enum : uint32_t { kEcho = 1, kShort = 2, kSilent = 3, kFail = 4 };

// Serves one device socket: each request's code picks how it answers. It
// declines the set-up that shares a card's state, so requests go over the socket.
// A serial host serves one connection after the other on its own thread.
class EchoHost {
public:
    explicit EchoHost(const std::string& name, bool serial = false) : serial_(serial) {
        path_ = KitPath(std::string("dev/") + kClass + "/" + name);
        listener_ = UnixListen(path_, 8);
        thread_ = std::thread([this] { Run(); });
    }
    ~EchoHost() {
        stop_ = true;
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        thread_.join();
        for (auto& t : workers_) t.join();
    }
    const std::string& path() const { return path_; }

private:
    void Run() {
        while (!stop_) {
            int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            if (serial_) {
                Serve(fd);
            } else {
                workers_.emplace_back([this, fd] { Serve(fd); });
            }
        }
    }
    void Serve(int fd) {
        while (!stop_) {
            tkx::devwire::Request req{};
            uint64_t far = MonotonicMs() + 60000;
            if (!ReadFull(fd, &req, sizeof req, far)) break;
            std::vector<unsigned char> buf(req.inSize);
            if (!ReadFull(fd, buf.data(), buf.size(), far)) break;
            if (req.code == kSilent) {
                while (!stop_) SleepMs(5);
                break;
            }
            tkx::devwire::Reply rep{0, req.outSize, req.seq, 0};
            if (req.code == kShort) rep.returned = req.outSize - 4;
            if (req.code == kFail || req.code == tkx::devwire::kAttachCard) rep = {1, 0, req.seq, 0};
            buf.resize(req.outSize);
            for (auto& b : buf) b ^= 0xFF;
            if (!WriteFull(fd, &rep, sizeof rep, far) || !WriteFull(fd, buf.data(), rep.returned, far)) break;
        }
        close(fd);
    }

    bool serial_ = false;
    std::string path_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> workers_;
};

class DeviceTest : public tkx::test::KitTest {};

}  // namespace

TEST_F(DeviceTest, EnumeratesSortedAndOpensOnlyLiveSockets) {
    EchoHost b("dev1"), a("dev0");
    auto paths = DeviceEnumerate(kClass);
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0], a.path());
    EXPECT_EQ(paths[1], b.path());
    EXPECT_TRUE(DeviceEnumerate("{00000000-0000-0000-0000-000000000000}").empty());
    EXPECT_TRUE(DeviceEnumerate("../../etc").empty());

    OpenError err = OpenError::None;
    EXPECT_EQ(DeviceOpen(kit_.file("dev/none"), &err), kInvalidDevice);
    EXPECT_EQ(err, OpenError::Other);
}

TEST_F(DeviceTest, RoundTripShortReplyAndFailure) {
    EchoHost host("dev0");
    OpenError err = OpenError::Other;
    DeviceHandle h = DeviceOpen(host.path(), &err);
    ASSERT_NE(h, kInvalidDevice);
    EXPECT_EQ(err, OpenError::None);

    std::vector<unsigned char> buf(2128, 0x5A);
    uint32_t got = 0;
    ASSERT_TRUE(DeviceIoControl(h, kEcho, buf.data(), 2128, 2128, &got));
    EXPECT_EQ(got, 2128u);
    EXPECT_EQ(buf[0], 0xA5);
    EXPECT_EQ(buf[2127], 0xA5);

    ASSERT_TRUE(DeviceIoControl(h, kShort, buf.data(), 2128, 2128, &got));
    EXPECT_EQ(got, 2124u);  // a short reply is reported as such

    EXPECT_FALSE(DeviceIoControl(h, kFail, buf.data(), 2128, 2128, &got));
    EXPECT_TRUE(DeviceIoControl(h, kEcho, buf.data(), 2128, 2128, &got));  // the connection survives a failure

    EXPECT_FALSE(DeviceIoControl(h, kEcho, nullptr, 16, 16, &got));
    DeviceClose(h);
    EXPECT_FALSE(DeviceIoControl(h, kEcho, buf.data(), 16, 16, &got));
    DeviceClose(h);
}

TEST_F(DeviceTest, HostThatNeverAnswersFailsAfterTheBound) {
    // A bound that a slow (sanitized, loaded) run still meets for the open.
    setenv("TKX_IO_TIMEOUT_MS", "1000", 1);
    EchoHost host("dev0");
    DeviceHandle h = DeviceOpen(host.path(), nullptr);
    ASSERT_NE(h, kInvalidDevice);
    unsigned char buf[64] = {};
    uint32_t got = 99;
    uint64_t t0 = MonotonicMs();
    EXPECT_FALSE(DeviceIoControl(h, kSilent, buf, sizeof buf, sizeof buf, &got));
    EXPECT_GE(MonotonicMs() - t0, 990u);
    EXPECT_EQ(got, 0u);
    // The connection of the request that timed out stays open (set aside).
    EXPECT_TRUE(DeviceIoControl(h, kEcho, buf, sizeof buf, sizeof buf, &got));
    DeviceClose(h);
    // A held request never blocks another thread's request on the same device
    // (a wider bound here, read at the open, so that a loaded machine cannot
    // fail the echo).
    setenv("TKX_IO_TIMEOUT_MS", "2000", 1);
    h = DeviceOpen(host.path(), nullptr);
    ASSERT_NE(h, kInvalidDevice);
    std::thread held([&] { DeviceIoControl(h, kSilent, buf, 8, 8, nullptr); });
    SleepMs(20);
    unsigned char other[8] = {};
    EXPECT_TRUE(DeviceIoControl(h, kEcho, other, 8, 8, &got));
    held.join();
    DeviceClose(h);
    unsetenv("TKX_IO_TIMEOUT_MS");
}

// A handle names its slot and the slot's generation: once its device is
// closed and a later device took the same slot, the old handle reaches
// nothing, and its close leaves the later device open.
TEST_F(DeviceTest, AStaleHandleReachesNoLaterDeviceInItsSlot) {
    EchoHost host("dev0", true);
    const DeviceHandle stale = DeviceOpen(host.path(), nullptr);
    ASSERT_NE(stale, kInvalidDevice);
    DeviceClose(stale);
    // Slots are taken in turn: the slot comes round again within a table's opens.
    DeviceHandle later = kInvalidDevice;
    for (int i = 0; i < 2 * 4096; ++i) {
        later = DeviceOpen(host.path(), nullptr);
        ASSERT_NE(later, kInvalidDevice) << i;
        if ((later & 4095) == (stale & 4095)) break;
        DeviceClose(later);
        later = kInvalidDevice;
    }
    ASSERT_NE(later, kInvalidDevice);
    ASSERT_NE(later, stale);
    unsigned char buf[16] = {};
    uint32_t got = 0;
    EXPECT_FALSE(DeviceIoControl(stale, kEcho, buf, sizeof buf, sizeof buf, &got));
    EXPECT_EQ(got, 0u);
    DeviceClose(stale);
    EXPECT_TRUE(DeviceIoControl(later, kEcho, buf, sizeof buf, sizeof buf, &got));
    EXPECT_EQ(got, sizeof buf);
    DeviceClose(later);
}
