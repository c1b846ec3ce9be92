// The virtual card host: creates the cards' shared state, serves the device
// sockets (set-up, registrations and their end, requests a hook must see) and
// the test controls (the control socket's commands: host_control.cpp). A
// device request runs in the requesting thread (driver.h); the host needs no
// thread for it.
#include "host.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cardlock.h"
#include "devwire.h"
#include "flash.h"
#include "futex.h"
#include "files.h"
#include "host_wire.h"
#include "journal.h"
#include "platform.h"

namespace tkx::sim {

using namespace hostwire;

// ---- Implementation ---------------------------------------------------------------

struct Host::Impl {
    // One served card: its spec, this process's mapped view, its device name, and its listening
    // socket (-1 while not serving). The flash objects are also handed to the CardSpace.
    struct Slot {
        CardSpec desc;
        Card* card = nullptr;  // this process's view of the card's shared state
        std::string device;
        int listener = -1;
        std::shared_ptr<Flash> productFlash, userFlash;
    };
    // One accepted socket and the thread serving it. RunConn sets done as its last step, so Reap
    // joins only threads whose cleanup has finished.
    struct Conn {
        int fd = -1;
        int card = -1;  // -1: the control socket
        uint32_t pid = 0;
        std::thread thread;
        std::atomic<bool> done{false};
    };
    using Key = std::pair<int, uint32_t>;  // card, pid

    HostOptions options;
    std::string kit;
    std::vector<std::unique_ptr<Slot>> slots;
    std::shared_ptr<CardSpace> space;

    std::mutex hookLock;
    // The hook is swapped under hookLock. CallHook copies the shared_ptr and calls it outside the
    // lock, which keeps a replaced hook alive until the call returns.
    std::shared_ptr<AccessHook> hook;
    // Requests that come over a socket see the hook through this.
    std::function<void(const Access&)> hookCaller;

    std::mutex stateLock;  // connections
    // Counts the open device connections per (card, pid). When a count reaches zero, RunConn drops
    // that pid's registration on the card.
    std::map<Key, int> connections;

    // Serving.
    std::mutex serveLock;
    bool running = false;
    // A byte written to wake[1] makes AcceptLoop's poll report wake[0], and the loop returns.
    int wake[2] = {-1, -1};
    int controlListener = -1;
    int presence = -1;  // holds <kit>/sim/host.live while serving
    std::thread acceptor;
    std::mutex connLock;
    std::list<std::unique_ptr<Conn>> conns;
    std::atomic<bool> stopRequested{false};

    Host* owner = nullptr;

    // Every wait for a card's lock is bounded; a host access waits longer
    // than a request (a request holds the lock for microseconds).
    static constexpr uint64_t kLockBoundUs = 10000000u;

    uint64_t Now() const { return space->Now(); }
    CardState& State(int card) { return space->state(card); }

    // The hook runs after hookLock is released, so a hook that calls SetHook does not lock the
    // mutex it is already inside.
    void CallHook(const Access& a) {
        std::shared_ptr<AccessHook> h;
        {
            std::lock_guard<std::mutex> guard(hookLock);
            h = hook;
        }
        if (h && *h) (*h)(a);
    }

    // Runs f on a card's state under its lock.
    template <typename F>
    bool Locked(int card, F&& f) {
        // If the card lock is not taken within kLockBoundUs, f is not run and the result is false.
        CardLockGuard guard(State(card).lock, kLockBoundUs);
        if (!guard.held()) return false;
        f(State(card));
        return true;
    }
    template <typename F>
    bool HostLocked(F&& f) {
        CardLockGuard guard(space->host().hostLock, kLockBoundUs);
        if (!guard.held()) return false;
        f(space->host());
        return true;
    }

    // ---- connections
    // A device connection: the set-up request hands the client the cards'
    // shared state (and the card's flash files); requests that come over the
    // socket (a hook is set, or the client could not map the state) are
    // served here. The connection's end tells that the process let go.
    void ServeDevice(Conn* conn) {
        // One buffer of kMaxBuffer bytes is reused for every request. The size check below keeps
        // inSize and outSize within it.
        std::vector<unsigned char> buf(devwire::kMaxBuffer);  // once per connection
        while (true) {
            devwire::Request req{};
            int passed = -1;
            if (!RecvHeader(conn->fd, &req, &passed)) break;
            // A descriptor passed along with a header has no use here and is closed so it does not
            // pile up.
            if (passed >= 0) close(passed);
            if (req.magic != devwire::kMagic || req.inSize > devwire::kMaxBuffer ||
                req.outSize > devwire::kMaxBuffer) {
                break;  // not a request of ours: drop the connection
            }
            // Attach sends the CardSpace descriptor plus the product (A) and user (B) flash
            // descriptors. If any of the three is -1, the reply carries status 1 and no
            // descriptors. The last reply field holds the card index.
            if (req.code == devwire::kAttachCard) {
                const Slot& slot = *slots[conn->card];
                const int fds[3] = {space->fd(), slot.productFlash ? slot.productFlash->fd() : -1,
                                    slot.userFlash ? slot.userFlash->fd() : -1};
                const bool all = fds[0] >= 0 && fds[1] >= 0 && fds[2] >= 0;
                devwire::Reply rep{all ? 0u : 1u, 0, req.seq, static_cast<uint32_t>(conn->card)};
                if (!SendReply(conn->fd, rep, nullptr, all ? fds : nullptr, all ? 3 : 0)) break;
                continue;
            }
            // Clears the larger of the two sizes, so output bytes beyond the input never carry an
            // earlier request's data. For example, inSize 8 with outSize 64 clears 64 bytes.
            std::fill(buf.begin(), buf.begin() + std::max(req.inSize, req.outSize), 0);
            if (!RecvAll(conn->fd, buf.data(), req.inSize)) break;
            uint32_t returned = 0;
            RequestContext ctx;
            ctx.space = space.get();
            ctx.card = conn->card;
            ctx.view = slots[conn->card]->card;
            ctx.pid = conn->pid;
            ctx.hook = &hookCaller;
            ctx.boundUs = kLockBoundUs;
            // ServeRequest works in place: it reads the input from buf and writes its answer back
            // into buf, reporting the count in returned.
            uint32_t status = ServeRequest(ctx, req.code, buf.data(), req.inSize, req.outSize, &returned);
            if (!SendReply(conn->fd, devwire::Reply{status, returned, req.seq, 0}, buf.data())) break;
        }
    }

    // Reads newline-terminated command lines. Each line is answered by Host::Control, and the
    // whole reply is sent before the next line is handled.
    void ServeControl(Conn* conn) {
        std::string pending;
        char chunk[512];
        while (true) {
            size_t nl;
            while ((nl = pending.find('\n')) == std::string::npos) {
                // More than 65536 bytes without a newline ends the connection instead of growing
                // pending without bound.
                if (pending.size() > 65536) return;
                ssize_t r = recv(conn->fd, chunk, sizeof chunk, 0);
                if (r == 0) return;
                if (r < 0) {
                    if (errno == EINTR) continue;
                    return;
                }
                pending.append(chunk, static_cast<size_t>(r));
            }
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            std::string reply = owner->Control(line);
            if (!SendAll(conn->fd, reply.data(), reply.size())) return;
        }
    }

    // Only std::bad_alloc is caught here; after it, the cleanup below still runs.
    void RunConn(Conn* conn) {
        try {
            if (conn->card >= 0) {
                ServeDevice(conn);
            } else {
                ServeControl(conn);
            }
        } catch (const std::bad_alloc&) {
            // Out of memory: this connection ends, the host goes on.
        }
        if (conn->card >= 0) {
            std::lock_guard<std::mutex> guard(stateLock);
            // Device connections are counted in Accept before their thread starts, so this
            // decrement always has a matching increment.
            int& n = connections[{conn->card, conn->pid}];
            if (--n <= 0) {
                // The process's last connection to the device is gone.
                connections.erase({conn->card, conn->pid});
                Locked(conn->card, [conn](CardState& s) { UnregisterLocked(s, conn->pid); });
            }
        }
        {
            std::lock_guard<std::mutex> guard(connLock);
            // The descriptor is closed and set to -1 under connLock. Stop shuts down only
            // descriptors it sees as >= 0 under the same lock, so it never touches a closed number
            // that may have been reused.
            close(conn->fd);
            conn->fd = -1;
        }
        conn->done = true;
    }

    // Entries are moved out under connLock, but joined after the lock is released. A running
    // RunConn takes connLock itself, so joining under the lock would block both threads. With all
    // true, Stop also takes connections still running and waits for them.
    void Reap(bool all) {
        std::list<std::unique_ptr<Conn>> finished;
        {
            std::lock_guard<std::mutex> guard(connLock);
            for (auto it = conns.begin(); it != conns.end();) {
                if (all || (*it)->done) {
                    finished.push_back(std::move(*it));
                    it = conns.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& c : finished) {
            if (c->thread.joinable()) c->thread.join();
        }
    }

    void Accept(int listener, int card) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors: the connection stays pending and poll keeps
            // reporting it, so pause instead of spinning.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Sleeping 50 ms stops the one-second poll loop from spinning while the pending
                // connection cannot be accepted.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            return;
        }
        // Another user's process gets nothing (not even the control socket's
        // answers): the connection ends as if no host were there.
        const Peer peer = PeerOf(fd);
        // A peer that is not the host's own user is closed straight away.
        if (!peer.ownUser) {
            close(fd);
            return;
        }
        const uint32_t pid = peer.pid;
        bool counted = false;
        Conn* raw = nullptr;
        try {
            auto conn = std::make_unique<Conn>();
            conn->fd = fd;
            conn->card = card;
            conn->pid = pid;
            raw = conn.get();
            // Only device connections (card >= 0) are counted; the control socket uses card -1.
            if (card >= 0) {
                std::lock_guard<std::mutex> guard(stateLock);
                ++connections[{card, pid}];
                counted = true;
            }
            {
                std::lock_guard<std::mutex> guard(connLock);
                conns.push_back(std::move(conn));
            }
            // If the first thread cannot be created, finished connections are reaped to free their
            // threads and one more attempt is made. A second failure is handled by the outer
            // catch.
            try {
                raw->thread = std::thread([this, raw] { RunConn(raw); });
            } catch (const std::system_error&) {
                Reap(false);  // finished connections give their threads back; then once more
                raw->thread = std::thread([this, raw] { RunConn(raw); });
            }
        } catch (const std::exception&) {
            // No thread (or no memory) for this connection: drop it and undo
            // its bookkeeping; the host goes on serving the others.
            if (counted) {
                std::lock_guard<std::mutex> guard(stateLock);
                auto it = connections.find({card, pid});
                if (it != connections.end() && --it->second <= 0) connections.erase(it);
            }
            std::lock_guard<std::mutex> guard(connLock);
            close(fd);
            for (auto it = conns.begin(); it != conns.end(); ++it) {
                if (it->get() == raw) {
                    conns.erase(it);
                    break;
                }
            }
        }
    }

    // The pollfd list is rebuilt every round. cardOf maps each poll slot to -2 for the wake pipe,
    // a card index for a device listener, or -1 for the control listener.
    void AcceptLoop() {
        while (true) {
            std::vector<pollfd> fds;
            std::vector<int> cardOf;
            fds.push_back({wake[0], POLLIN, 0});
            cardOf.push_back(-2);
            for (size_t i = 0; i < slots.size(); ++i) {
                fds.push_back({slots[i]->listener, POLLIN, 0});
                cardOf.push_back(static_cast<int>(i));
            }
            if (controlListener >= 0) {
                fds.push_back({controlListener, POLLIN, 0});
                cardOf.push_back(-1);
            }
            // The one-second timeout lets Reap run even when no connection arrives.
            int r = poll(fds.data(), fds.size(), 1000);
            if (r < 0 && errno != EINTR) return;
            // Any event on the wake pipe, including an error or hang-up, ends the loop before new
            // connections are accepted.
            if (fds[0].revents != 0) return;
            for (size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents & POLLIN) Accept(fds[i].fd, cardOf[i]);
            }
            Reap(false);
        }
    }

    std::string ControlPath() const { return kit + "/sim/control"; }

    // Publishes a new generation number <kit>/sim/generation: the card set
    // served in the folder has changed (the host started or stopped).
    void BumpGeneration() {
        // Reads the current number, using 0 when the file is missing or unreadable, then writes v
        // + 1 to a ".new" file and renames it over the old one. Readers therefore see either the
        // old or the new file whole, for example "7" then "8". The "e" mode flag opens with
        // close-on-exec.
        const std::string path = kit + "/sim/generation";
        unsigned long long v = 0;
        if (FILE* f = std::fopen(path.c_str(), "re")) {
            if (std::fscanf(f, "%llu", &v) != 1) v = 0;
            std::fclose(f);
        }
        const std::string temp = path + ".new";
        if (FILE* f = std::fopen(temp.c_str(), "we")) {
            std::fprintf(f, "%llu\n", v + 1);
            const bool ok = std::fclose(f) == 0;
            if (ok) rename(temp.c_str(), path.c_str());
        }
    }
};

// ---- Host -------------------------------------------------------------------------

Host::Host(std::vector<CardSpec> cards, HostOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->owner = this;
    impl_->options = options;
    // The lambda keeps the Impl pointer, which stays valid for as long as the Host owns impl_.
    impl_->hookCaller = [d = impl_.get()](const Access& a) { d->CallHook(a); };
    impl_->kit = options.kitDir.empty() ? platform::KitHome() : options.kitDir;
    while (impl_->kit.size() > 1 && impl_->kit.back() == '/') impl_->kit.pop_back();
    std::string flashDir;
    if (!impl_->kit.empty()) {
        flashDir = impl_->kit + "/sim/flash";
        // Flash kept in memory only when the folders are not the user's own.
        if (!platform::EnsureKitDir(impl_->kit + "/sim") || !platform::EnsureKitDir(flashDir)) flashDir.clear();
    }
    std::map<std::string, int> seen;
    int perModel[kModelCount] = {};
    std::vector<std::shared_ptr<Flash>> productFlashes, userFlashes;
    for (auto& desc : cards) {
        auto slot = std::make_unique<Impl::Slot>();
        const int m = static_cast<int>(desc.model);
        // Numbering is 1-based and separate for each model, so the first card of every model is
        // called "card1" unless the set names it.
        const int indexInModel = ++perModel[m];
        slot->device = desc.device.empty() ? "card" + std::to_string(indexInModel) : desc.device;
        // Flash files are named by model and dial (and a count for repeats),
        // so a card keeps its flash when the set is edited around it.
        std::string name = std::string(ModelName(desc.model)) + "-d" + std::to_string(desc.dial);
        // For example, two cards of the same model on dial 3 are named "<model>-d3" and
        // "<model>-d3-2", in set order.
        int repeat = ++seen[name];
        if (repeat > 1) {
            name += '-';
            name += std::to_string(repeat);
        }
        auto productFlash = std::make_shared<Flash>(flashDir.empty() ? "" : flashDir + "/" + name + ".A.bin");
        auto userFlash = std::make_shared<Flash>(flashDir.empty() ? "" : flashDir + "/" + name + ".B.bin");
        // The product block's word 0 gives the physical type: written when
        // erased, or always when the set names it.
        const uint32_t block = desc.ProductBlock();
        // Word 0 of the product block is written when the set gives a physical type, or when the
        // stored word reads as erased. Otherwise the stored value is kept.
        if (desc.physicalType || productFlash->Read(block) == Flash::kErased) {
            productFlash->Store(block, desc.PhysicalType());
        }
        slot->desc = desc;
        slot->productFlash = productFlash;
        slot->userFlash = userFlash;
        productFlashes.push_back(productFlash);
        userFlashes.push_back(userFlash);
        impl_->slots.push_back(std::move(slot));
    }
    CardSpace::Options spaceOptions;
    spaceOptions.wallClock = options.wallClock;
    spaceOptions.journalLimit = options.journalLimit;
    std::string error;
    // The CardSpace is built from every card's two flashes. On failure the constructor throws,
    // taking the error text with it.
    impl_->space = CardSpace::Create(cards, productFlashes, userFlashes, spaceOptions, &error);
    if (!impl_->space) throw std::runtime_error("virtual cards: " + error);
    // Views are taken only after the space exists, one per slot in set order.
    for (size_t i = 0; i < impl_->slots.size(); ++i) impl_->slots[i]->card = impl_->space->View(static_cast<int>(i));
}

std::unique_ptr<Host> Host::FromFile(const std::string& path, std::string* error, HostOptions options) {
    std::vector<CardSpec> cards;
    if (!LoadCardSet(path, &cards, error)) return nullptr;
    return std::make_unique<Host>(std::move(cards), std::move(options));
}

Host::~Host() { Stop(); }

bool Host::Start() {
    Impl& d = *impl_;
    // serveLock makes Start and Stop run one at a time. A second Start while serving returns true
    // and changes nothing.
    std::lock_guard<std::mutex> guard(d.serveLock);
    if (d.running) return true;
    if (d.kit.empty()) return false;
    // Another host serving this folder answers on its control socket.
    int probe = platform::UnixConnect(d.ControlPath());
    // A successful connect to the control path means another host serves this folder, so this one
    // refuses to start.
    if (probe >= 0) {
        close(probe);
        return false;
    }
    // Two cards may not share a socket.
    std::set<std::string> paths;
    for (int i = 0; i < CardCount(); ++i) {
        // Two cards with the same model interface class and device name would produce the same
        // socket path, so the set is refused.
        if (!paths.insert(DevicePath(i)).second) return false;
    }
    // On failure every listener opened so far is closed and reset to -1, and Start returns false.
    // Nothing has been published at that point.
    auto fail = [&d]() {
        for (auto& s : d.slots) {
            if (s->listener >= 0) close(s->listener);
            s->listener = -1;
        }
        if (d.controlListener >= 0) close(d.controlListener);
        d.controlListener = -1;
        return false;
    };
    for (size_t i = 0; i < d.slots.size(); ++i) {
        std::string dir = d.kit + "/dev";
        if (!platform::EnsureKitDir(dir)) return fail();
        dir += "/";
        dir += ModelInterfaceClass(d.slots[i]->desc.model);
        if (!platform::EnsureKitDir(dir)) return fail();
        d.slots[i]->listener = platform::UnixListen(dir + "/" + d.slots[i]->device, 64);
        if (d.slots[i]->listener < 0) return fail();
    }
    if (d.options.control) {
        if (!platform::EnsureKitDir(d.kit + "/sim")) return fail();
        d.controlListener = platform::UnixListen(d.ControlPath(), 16);
        if (d.controlListener < 0) return fail();
    }
    if (pipe2(d.wake, O_CLOEXEC) != 0) return fail();
    d.stopRequested = false;
    // Stop adds 1 again, so the epoch is even whenever no host serves.
    platform::shared::FetchAdd(d.space->host().epoch, 1);  // odd: serving
    d.running = true;
    // The card service of the folder ends when no host holds this mark.
    d.presence = platform::HoldPresence(d.kit + "/sim/host.live");
    d.BumpGeneration();
    // The lambda captures d by reference; Stop joins this thread before any of d's serving state
    // is torn down.
    d.acceptor = std::thread([&d] { d.AcceptLoop(); });
    return true;
}

void Host::Stop() {
    Impl& d = *impl_;
    std::lock_guard<std::mutex> guard(d.serveLock);
    if (!d.running) return;
    char one = 1;
    // Wakes AcceptLoop. It must be joined before the listeners are closed, because it polls them.
    ssize_t w = write(d.wake[1], &one, 1);
    (void)w;
    d.acceptor.join();
    // Remove the sockets first so that nobody finds the devices any more.
    for (int i = 0; i < CardCount(); ++i) {
        unlink(DevicePath(i).c_str());
        close(d.slots[i]->listener);
        d.slots[i]->listener = -1;
    }
    if (d.controlListener >= 0) {
        unlink(d.ControlPath().c_str());
        close(d.controlListener);
        d.controlListener = -1;
    }
    // Requests of the clients fail from now on (they compare the epoch).
    platform::shared::FetchAdd(d.space->host().epoch, 1);
    {
        std::lock_guard<std::mutex> cg(d.connLock);
        for (auto& c : d.conns) {
            // shutdown makes blocked reads in ServeDevice and ServeControl return, so their
            // threads end and Reap(true) can join them.
            if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
        }
    }
    d.Reap(true);
    d.BumpGeneration();
    platform::ReleasePresence(d.presence);
    d.presence = -1;
    close(d.wake[0]);
    close(d.wake[1]);
    d.wake[0] = d.wake[1] = -1;
    // running is cleared last, after the presence mark is released and the wake pipe is closed.
    d.running = false;
}

bool Host::Running() const {
    std::lock_guard<std::mutex> guard(impl_->serveLock);
    return impl_->running;
}

const std::string& Host::kitDir() const { return impl_->kit; }

std::string Host::DevicePath(int card) const {
    // An out-of-range card gives an empty path.
    if (card < 0 || card >= CardCount()) return std::string();
    const auto& s = *impl_->slots[card];
    return impl_->kit + "/dev/" + ModelInterfaceClass(s.desc.model) + "/" + s.device;
}

int Host::CardCount() const { return static_cast<int>(impl_->slots.size()); }

// at() throws std::out_of_range for a bad index.
const CardSpec& Host::Describe(int card) const { return impl_->slots.at(static_cast<size_t>(card))->desc; }

bool Host::WithCard(int card, const std::function<void(Card&)>& f) {
    if (card < 0 || card >= CardCount()) return false;
    auto& s = *impl_->slots[card];
    // The time is read before the lock is taken. Advance brings the card up to that time before f
    // sees it.
    const uint64_t now = impl_->Now();
    CardLockGuard guard(impl_->State(card).lock, Impl::kLockBoundUs);
    if (!guard.held()) return false;
    s.card->Advance(now);
    f(*s.card);
    return true;
}

bool Host::Peek(int card, uint32_t reg, uint32_t* value) {
    bool ok = false;
    WithCard(card, [&](Card& c) { ok = c.Peek(reg, value); });
    return ok;
}

uint32_t Host::Peek(int card, uint32_t reg) {
    uint32_t v = 0;
    // A failed read returns 0xFFFFFFFF, which cannot be told apart from a register holding that
    // value. The three-argument form separates the two cases.
    return Peek(card, reg, &v) ? v : 0xFFFFFFFFu;
}

bool Host::Poke(int card, uint32_t reg, uint32_t value) {
    bool ok = false;
    WithCard(card, [&](Card& c) { ok = c.Poke(reg, value); });
    return ok;
}

bool Host::Write(int card, uint32_t reg, uint32_t value) {
    bool ok = false;
    WithCard(card, [&](Card& c) { ok = c.Write(reg, value); });
    return ok;
}

bool Host::PresetCommandState(int card, int axis, uint32_t s) {
    bool ok = false;
    WithCard(card, [&](Card& c) {
        if (Axis* a = c.axis(axis)) {
            a->PresetCommandState(s);
            ok = true;
        }
    });
    return ok;
}

// Returns 0 when the card cannot be reached or the axis does not exist.
uint32_t Host::CommandState(int card, int axis) {
    uint32_t s = 0;
    WithCard(card, [&](Card& c) {
        if (Axis* a = c.axis(axis)) s = a->commandState();
    });
    return s;
}

bool Host::SetInput(int card, int axis, Input which, bool level) {
    bool ok = false;
    WithCard(card, [&](Card& c) {
        if (Axis* a = c.axis(axis)) {
            a->SetInput(which, level);
            // Settle runs after the new level is set, so any effect of the change is applied
            // before the lock is released.
            a->Settle(c);
            ok = true;
        }
    });
    return ok;
}

bool Host::SetTrips(int card, int axis, const AxisSpec& trips) {
    bool ok = false;
    WithCard(card, [&](Card& c) {
        if (Axis* a = c.axis(axis)) {
            a->SetTrips(trips);
            a->Settle(c);
            ok = true;
        }
    });
    return ok;
}

bool Host::GetInput(int card, int axis, Input which) {
    bool level = false;
    WithCard(card, [&](Card& c) {
        if (Axis* a = c.axis(axis)) level = a->input(which);
    });
    return level;
}

// The register holds the inverted mask. For example, mask 0x1 stores 0xFFFFFFFE.
bool Host::SetGeneralInputs(int card, uint32_t mask) { return Poke(card, reg::kGeneralInputs, ~mask); }

bool Host::SetSystemAlarmInputs(int card, uint32_t levels) {
    constexpr uint32_t kPairShift = 30;
    constexpr uint32_t kPair = 0x3u << kPairShift;
    return WithCard(card, [&](Card& c) {
        const uint32_t r = reg::kAxisInputState[0];
        // Only bits 30 and 31 of axis 0's input state are rewritten, inverted. For example, levels
        // 0b01 store bit 31 set and bit 30 clear, and every other stored bit is kept.
        c.Poke(r, (c.Stored(r) & ~kPair) | ((~levels & 0x3u) << kPairShift));  // active low
    });
}

uint32_t Host::FlashRead(int card, char channel, uint32_t address) {
    // kErased is returned when the card lock is not obtained. 'B' or 'b' selects mailbox B; every
    // other character selects A.
    uint32_t v = Flash::kErased;
    WithCard(card, [&](Card& c) {
        v = (channel == 'B' || channel == 'b' ? c.mailboxB() : c.mailboxA()).flash().Read(address);
    });
    return v;
}

bool Host::FlashStore(int card, char channel, uint32_t address, uint32_t value) {
    return WithCard(card, [&](Card& c) {
        (channel == 'B' || channel == 'b' ? c.mailboxB() : c.mailboxA()).flash().Store(address, value);
    });
}

bool Host::HoldFlashBusy(int card, char channel, bool on) {
    return WithCard(card, [&](Card& c) {
        (channel == 'B' || channel == 'b' ? c.mailboxB() : c.mailboxA()).HoldBusy(on);
    });
}

bool Host::FailFlashStep(int card, char channel, uint32_t opcode, uint32_t skip, int32_t times) {
    return WithCard(card, [&](Card& c) {
        (channel == 'B' || channel == 'b' ? c.mailboxB() : c.mailboxA()).FailStep(opcode, skip, times);
    });
}

uint64_t Host::NowUs() const { return impl_->Now(); }

void Host::StepClock(uint64_t us, bool advanceCards) {
    // With the wall clock this is a no-op, so the stepped time is used only in stepped mode.
    if (impl_->options.wallClock) return;
    // Saturating add: a wrapped clock would stand still or run backwards.
    uint64_t& stepped = impl_->space->host().steppedNow;
    uint64_t now = __atomic_load_n(&stepped, __ATOMIC_SEQ_CST);
    // A weak compare-exchange retries until it wins. For example, now = UINT64_MAX - 5 with us =
    // 10 stores UINT64_MAX.
    while (!__atomic_compare_exchange_n(&stepped, &now, now > UINT64_MAX - us ? UINT64_MAX : now + us, true,
                                        __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
    if (!advanceCards) return;
    // The empty callback still makes WithCard advance each card to the new time.
    for (int i = 0; i < CardCount(); ++i) WithCard(i, [](Card&) {});
}

std::vector<JournalEntry> Host::Journal() const {
    return impl_->space->journal().Collect([](const JournalEntry&) { return true; });
}

void Host::ClearJournal() {
    impl_->space->journal().Clear();
}

std::vector<JournalEntry> Host::Accesses(AccessKind kind, uint32_t pid, int card) const {
    return impl_->space->journal().Collect([&](const JournalEntry& e) {
        // pid 0 and a negative card act as wildcards.
        return e.kind == kind && (pid == 0 || e.pid == pid) && (card < 0 || e.card == card);
    });
}

std::vector<JournalEntry> Host::Requests(uint32_t command, uint32_t pid) const {
    return impl_->space->journal().Collect([&](const JournalEntry& e) {
        return e.kind == AccessKind::Request && e.command == command && (pid == 0 || e.pid == pid);
    });
}

void Host::SetHook(AccessHook hook) {
    std::lock_guard<std::mutex> guard(impl_->hookLock);
    // An empty hook is stored as null. The shared hookSet flag sends requests over their sockets
    // only while a hook is set.
    impl_->hook = hook ? std::make_shared<AccessHook>(std::move(hook)) : nullptr;
    // With a hook, requests come to the host over their sockets, where it sees them.
    platform::shared::Store(impl_->space->host().hookSet, impl_->hook != nullptr ? 1u : 0u);
}

int Host::AddFault(const Fault& fault) {
    // The first slot with id 0 is taken. A result of 0 means every slot was in use, or the host
    // lock was not obtained.
    int id = 0;
    impl_->HostLocked([&](HostState& h) {
        for (auto& f : h.faults) {
            if (f.id != 0) continue;
            id = static_cast<int>(h.nextFaultId++);
            f = FaultWords{static_cast<uint32_t>(id), fault.pid, fault.card, fault.command, fault.reg, fault.skip,
                           fault.times, static_cast<uint32_t>(fault.action), fault.value, 0, 0};
            platform::shared::FetchAdd(h.faultCount, 1);
            return;
        }
    });
    return id;
}

bool Host::RemoveFault(int id) {
    // Ids of 0 or below are rejected, because id 0 marks a free slot.
    if (id <= 0) return false;
    bool found = false;
    impl_->HostLocked([&](HostState& h) {
        for (auto& f : h.faults) {
            // Every slot is scanned, so each slot carrying this id is cleared and counted.
            if (f.id != static_cast<uint32_t>(id)) continue;
            f = FaultWords{};
            platform::shared::FetchAdd(h.faultCount, static_cast<uint32_t>(-1));
            found = true;
        }
    });
    return found;
}

void Host::ClearFaults() {
    impl_->HostLocked([](HostState& h) {
        for (auto& f : h.faults) f = FaultWords{};
        platform::shared::Store(h.faultCount, 0);
    });
}

void Host::SetBoardCount(Model model, std::optional<uint32_t> count, uint32_t pid) {
    // An existing entry for (model, pid) is updated, or cleared when count is empty. Otherwise the
    // first free slot receives the new count. When no slot is free, or count is empty with no
    // existing entry, nothing changes.
    impl_->HostLocked([&](HostState& h) {
        BoardCountWords* free = nullptr;
        for (auto& b : h.boardCounts) {
            if (b.used != 0 && b.model == static_cast<uint32_t>(model) && b.pid == pid) {
                if (count) {
                    b.count = *count;
                } else {
                    b = BoardCountWords{};
                }
                return;
            }
            if (b.used == 0 && free == nullptr) free = &b;
        }
        if (count && free != nullptr) *free = BoardCountWords{1, static_cast<uint32_t>(model), pid, *count};
    });
}

void Host::SetProcessIdWords(int card, std::optional<std::array<uint32_t, 3>> words) {
    if (card < 0 || card >= CardCount()) return;
    impl_->Locked(card, [&](CardState& s) {
        // With no words, the flag is cleared and all three words are zeroed.
        s.pidWordsSet = words ? 1u : 0u;
        for (int i = 0; i < 3; ++i) s.pidWords[i] = words ? (*words)[i] : 0u;
    });
}

void Host::QueueDriverLog(uint32_t pid, int card, DriverLogReply reply) {
    if (card < 0 || card >= CardCount()) return;
    HostState& h = impl_->space->host();
    impl_->Locked(card, [&](CardState& s) {
        // The queue is a ring. When it is full, the oldest reply is dropped and the shared queued
        // count is lowered before the new reply is added.
        if (s.logCount >= kLogQueue) {  // full: the oldest reply goes
            s.logHead = (s.logHead + 1) % kLogQueue;
            --s.logCount;
            platform::shared::FetchAdd(h.queuedLogs, static_cast<uint32_t>(-1));
        }
        // The new reply goes just past the last one. For example, head 5 and count 3 give index (5
        // + 3) % kLogQueue.
        LogReplyWords& r = s.logs[(s.logHead + s.logCount) % kLogQueue];
        std::memset(&r, 0, sizeof r);
        r.pid = pid;
        r.lineCount = reply.lineCount;
        // At most kLogLines lines are kept. Each line is copied up to kLogLineBytes into the
        // zeroed record, so shorter text is padded with zeros.
        r.lines = static_cast<uint32_t>(std::min<size_t>(reply.lines.size(), kLogLines));
        for (uint32_t i = 0; i < r.lines; ++i) {
            std::memcpy(r.text[i], reply.lines[i].data(), std::min<size_t>(kLogLineBytes, reply.lines[i].size()));
        }
        ++s.logCount;
        platform::shared::FetchAdd(h.queuedLogs, 1);
    });
}

std::vector<Registration> Host::Registrations(int card) const {
    if (card < 0 || card >= CardCount()) return {};
    std::vector<Registration> out;
    impl_->Locked(card, [&](CardState& s) {
        // The loop also stops at kMaxRegistrations, whatever the stored count says. An empty
        // result can also mean the card lock was not obtained.
        for (uint32_t i = 0; i < s.registrationCount && i < kMaxRegistrations; ++i) {
            out.push_back(Registration{s.registrations[i].pid, s.registrations[i].mode, s.registrations[i].index});
        }
    });
    return out;
}

bool Host::IsRegistered(int card, uint32_t pid) const {
    for (const auto& r : Registrations(card)) {
        if (r.pid == pid) return true;
    }
    return false;
}

int Host::Connections(int card, uint32_t pid) const {
    std::lock_guard<std::mutex> guard(impl_->stateLock);
    auto it = impl_->connections.find({card, pid});
    // A pair that was never counted, or whose count reached zero, returns 0.
    return it == impl_->connections.end() ? 0 : it->second;
}

bool Host::StopRequested() const { return impl_->stopRequested.load(); }
// Only sets a flag for callers to check; Start resets it to false.
void Host::RequestStop() { impl_->stopRequested = true; }
bool Host::WallClock() const { return impl_->options.wallClock; }
const std::string& Host::DeviceName(int card) const { return impl_->slots.at(static_cast<size_t>(card))->device; }

}  // namespace tkx::sim
