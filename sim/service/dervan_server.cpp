// DervanServer: the stand-in local card service. Started by the service
// manager with the kit folder in its environment, it listens on 127.0.0.1 at
// the registry's "ServicePort" and answers the service protocol with the
// cards that the driver-package client finds (learned at start, and again at
// an attach when the card host's generation number <kit>/sim/generation has
// changed since, or when there is none), or, for tests, with a given card list.
//
// Settings: TKX_SERVICE_CARDS (a card list file served instead of
// identifying), TKX_SERVICE_TEST ("refuse": report running but never listen;
// "never-running": listen but never report running; "late-look": each
// connection's thread first looks at it only after the first request's bound,
// as on a busy processor), TKX_SERVICE_WATCH_PID
// (end when that process is gone; tests), TKX_SERVICE_IDLE_MS (the idle
// bound of a connection). The service ends on a termination signal, when its
// kit folder disappears, and, unless it watches a process, when no card host
// has served its kit folder (<kit>/sim/host.live held) for kNoHostGraceMs: it
// serves the host's cards and must not outlive the host, whoever started it.
// Faults for tests are read from <kit>/svc/faults (one per line, see
// dervan_core.h; the file is consumed); every request is journalled to
// <kit>/svc/journal (its newest lines, see kJournalMaxBytes) by a thread of
// its own, in the order the requests came: no answer waits for the file.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dervan_core.h"
#include "files.h"
#include "identify.h"
#include "net.h"
#include "platform.h"
#include "registry.h"
#include "service.h"

namespace {

using namespace tkx;
using namespace tkx::platform;

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop = true; }

constexpr uint32_t kPollMs = 100;
// A connection must send a request with a valid stamp within this bound of
// its opening; until it has, it holds one of at most kMaxPending places, and
// the newest connection takes the place of the oldest. Peers without the key
// therefore cannot hold the service away from its clients.
constexpr uint64_t kFirstRequestMs = 3000;
constexpr size_t kMaxPending = 32;
// A connection with no request for this long is closed (TKX_SERVICE_IDLE_MS):
// a client keeps its connection from its start to its end and exchanges
// requests in runs (a start-up's follow each other at once), so only a client
// quiet for a long time meets it, and it connects again at its next exchange.
// At kMaxConnections, a new connection takes the place of the one idle
// longest; threads stay below kMaxThreads while ended ones finish.
constexpr uint64_t kIdleMs = 60000;
constexpr size_t kMaxConnections = 128;
constexpr size_t kMaxThreads = kMaxConnections + kMaxPending;
// The journal's bound: once it passes kJournalMaxBytes (about 600 requests),
// its oldest lines are dropped down to the newest kJournalKeptBytes.
constexpr long kJournalMaxBytes = 64 * 1024;
constexpr size_t kJournalKeptBytes = 32 * 1024;
// Time without a card host before the service ends: long enough for the
// application that started it to attach and learn that there are no cards.
constexpr uint64_t kNoHostGraceMs = 10000;

// The request journal. Lines are queued in the order the requests came and a
// thread of its own appends them, so that a request is answered without
// waiting for the file (a slow disk, or a writer preempted on a busy
// processor, held every answer behind it). Once the file passes
// kJournalMaxBytes its oldest lines are dropped down to the newest
// kJournalKeptBytes; lines queued beyond that bound are dropped the same way.
class RequestJournal {
public:
    explicit RequestJournal(std::string path) : path_(std::move(path)), thread_([this] { Run(); }) {}
    ~RequestJournal() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    RequestJournal(const RequestJournal&) = delete;
    RequestJournal& operator=(const RequestJournal&) = delete;

    void Add(const char* line) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            pending_ += line;
            if (pending_.size() > static_cast<size_t>(kJournalMaxBytes)) pending_ = Newest(pending_);
        }
        wake_.notify_one();
    }

private:
    // The newest whole lines of text, within kJournalKeptBytes.
    static std::string Newest(const std::string& text) {
        if (text.size() <= kJournalKeptBytes) return text;
        const size_t cut = text.find('\n', text.size() - kJournalKeptBytes - 1);
        return cut == std::string::npos ? std::string() : text.substr(cut + 1);
    }

    // Appends what is queued; at the end, what is left is written first.
    void Run() {
        std::unique_lock<std::mutex> guard(lock_);
        while (true) {
            wake_.wait(guard, [this] { return stopping_ || !pending_.empty(); });
            if (pending_.empty()) return;
            std::string text;
            text.swap(pending_);
            guard.unlock();
            Append(text);
            guard.lock();
        }
    }

    void Append(const std::string& text) {
        // Never through a link, and only into a file of this user.
        const int fd = OpenAppendOwnFile(path_, nullptr);
        if (fd < 0) return;
        struct stat st {};
        bool written = true;
        for (size_t done = 0; written && done < text.size();) {
            const ssize_t n = write(fd, text.data() + done, text.size() - done);
            if (n > 0) done += static_cast<size_t>(n);
            written = n > 0 || (n < 0 && errno == EINTR);
        }
        const bool full = written && fstat(fd, &st) == 0 && st.st_size > kJournalMaxBytes;
        CloseFile(fd);
        if (!full) return;
        std::string kept;
        if (auto old = ReadPrivateFile(path_, 4 * kJournalMaxBytes)) kept = Newest(*old);
        WriteFileAtomic(path_, kept, 0600);
    }

    const std::string path_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::string pending_;
    bool stopping_ = false;
    std::thread thread_;  // last: it starts once the rest is ready
};

// One connection as the accepting loop and its worker share it.
struct Connection {
    TcpSocket socket = kInvalidSocket;
    uint64_t openedMs = 0;
    std::atomic<uint64_t> activeMs{0};  // the last request or reply (the opening before)
    std::atomic<bool> trusted{false};   // a request with a valid stamp came
    std::atomic<bool> done{false};
    std::mutex lock;                   // guards closed and the socket's end
    bool closed = false;
    bool evicted = false;

    // Ends the connection with a reset (once).
    bool Abort() {
        std::lock_guard<std::mutex> guard(lock);
        if (closed) return false;
        closed = true;
        TcpAbort(socket);
        return true;
    }
    void Close() {
        std::lock_guard<std::mutex> guard(lock);
        if (closed) return;
        closed = true;
        TcpClose(socket);
    }
    // From the accepting loop: wakes the worker, which then ends the connection.
    void Evict() {
        std::lock_guard<std::mutex> guard(lock);
        if (closed || evicted) return;
        evicted = true;
        shutdown(static_cast<int>(socket), SHUT_RDWR);
    }
    bool Pending() {
        std::lock_guard<std::mutex> guard(lock);
        return !closed && !evicted && !trusted;
    }
    bool Live() {
        std::lock_guard<std::mutex> guard(lock);
        return !closed && !evicted;
    }
};

struct Server {
    std::string home;
    std::string faultsPath;
    std::string journalPath;
    std::string cardsPath;  // test list; empty: identify
    long watchPid = 0;
    uint64_t idleMs = kIdleMs;
    bool lateLook = false;  // TKX_SERVICE_TEST=late-look
    std::unique_ptr<dervan::Core> core;
    std::mutex identifyLock;
    bool identified = false;       // the cards of generation `generation` are known
    uint64_t generation = 0;
    std::unique_ptr<RequestJournal> journal;
    std::atomic<uint32_t> connections{0};
    uint64_t hostSeenMs = 0;  // when a card host last served the folder

    // Ends the service once no card host has served the folder for the
    // grace time (not when it follows a watched process).
    void FollowHost() {
        if (watchPid > 0) return;
        const uint64_t now = MonotonicMs();
        if (PresenceHeld(home + "/sim/host.live")) {
            hostSeenMs = now;
        } else if (now - hostSeenMs >= kNoHostGraceMs) {
            std::fprintf(stderr, "DervanServer: no card host serves %s: the service ends\n", home.c_str());
            g_stop = true;
        }
    }

    bool ShouldEnd() const {
        if (g_stop) return true;
        struct stat st {};
        if (stat(home.c_str(), &st) != 0) return true;
        if (watchPid > 0 && kill(static_cast<pid_t>(watchPid), 0) != 0 && errno == ESRCH) return true;
        return false;
    }

    // The card host's generation number: it changes whenever the host starts
    // or stops serving cards. Empty when no host publishes one.
    std::optional<uint64_t> HostGeneration() const {
        FILE* f = std::fopen((home + "/sim/generation").c_str(), "re");
        if (f == nullptr) return std::nullopt;
        unsigned long long v = 0;
        int n = std::fscanf(f, "%llu", &v);
        std::fclose(f);
        if (n != 1) return std::nullopt;
        return static_cast<uint64_t>(v);
    }

    // Identifies the cards; at an attach only when the card set may have
    // changed since the last identification.
    void Identify(bool onAttach) {
        if (!cardsPath.empty()) return;
        std::lock_guard<std::mutex> guard(identifyLock);
        const std::optional<uint64_t> now = HostGeneration();
        if (onAttach && identified && now && *now == generation) return;
        dervan::CardSet cards;
        std::string error;
        if (dervan::IdentifyCards(&cards, &error)) {
            core->SetCards(cards);
            identified = now.has_value();
            generation = now.value_or(0);
        } else {
            identified = false;
            std::fprintf(stderr, "DervanServer: identification failed (%s); keeping %d card(s)\n",
                         error.c_str(), core->Cards().count);
        }
    }

    void TakeFaults() {
        if (!FileExists(faultsPath)) return;
        auto text = ReadPrivateFile(faultsPath, 64 * 1024);
        unlink(faultsPath.c_str());
        if (!text) return;
        std::string error;
        if (auto faults = dervan::ParseFaults(*text, &error)) {
            core->AddFaults(*faults);
        } else {
            std::fprintf(stderr, "DervanServer: faults: %s\n", error.c_str());
        }
    }

    // Drops a connection with a reset, and notes it in the journal.
    void Abort(uint32_t conn, Connection& c, const char* why = "reset") {
        if (!c.Abort()) return;
        char line[64];
        std::snprintf(line, sizeof line, "conn=%u %s\n", conn, why);
        journal->Add(line);
    }

    void Journal(uint32_t conn, const svc::Message& m) {
        char line[160];
        std::snprintf(line, sizeof line,
                      "conn=%u seq=%u command=0x%x paramLength=%u param=%02x%02x%02x%02x status=%.4s\n", conn,
                      svc::Get32(&m[svc::kReqSeq]), svc::Get16(&m[svc::kReqCommand]),
                      svc::Get16(&m[svc::kReqParamLength]), m[svc::kReqData], m[svc::kReqData + 1],
                      m[svc::kReqData + 2], m[svc::kReqData + 3],
                      m[svc::kReqStatus] ? reinterpret_cast<const char*>(&m[svc::kReqStatus]) : "-");
        journal->Add(line);
    }

    // Serves one connection until the peer leaves or the service ends.
    void Serve(Connection& c) {
        const TcpSocket s = c.socket;
        uint32_t conn = ++connections;
        const uint64_t firstBy = c.openedMs + kFirstRequestMs;
        if (lateLook) SleepMs(kFirstRequestMs + 500);
        while (!ShouldEnd()) {
            const uint64_t now = MonotonicMs();
            // A request that has come is served rather than cut off: on a busy
            // processor this thread may look only after the bound, while the
            // request waits.
            const bool late = (!c.trusted && now >= firstBy) || now - c.activeMs >= idleMs;
            if (late && TcpWaitReadable(s, 0) == NetStatus::Timeout) {
                Abort(conn, c, "idle");
                return;
            }
            NetStatus ready = TcpWaitReadable(s, kPollMs);
            if (ready == NetStatus::Timeout) continue;
            if (ready != NetStatus::Ok) break;
            svc::Message request{};
            int error = 0;
            // A request that stalls halfway is dropped after a while, before
            // the first valid request at the connection's bound.
            const uint64_t by = c.trusted ? MonotonicMs() + 10000 : firstBy;
            if (TcpRecv(s, request.data(), request.size(), by, &error) != NetStatus::Ok) {
                if (!c.trusted) {
                    Abort(conn, c, "idle");
                    return;
                }
                break;
            }
            c.activeMs = MonotonicMs();
            Journal(conn, request);
            TakeFaults();
            const bool valid = svc::RequestStampOk(request, key);
            if (valid) c.trusted = true;
            if (dervan::Core::IsAttach(request) && svc::Get32(&request[svc::kReqData]) == 1 && valid) {
                Identify(true);
            }
            dervan::Answer a = core->Handle(request);
            if (a.resetBefore) {
                Abort(conn, c);
                return;
            }
            if (a.reply) {
                uint64_t deadline = MonotonicMs() + 10000;
                bool sent;
                if (a.split) {
                    sent = TcpSend(s, a.message.data(), 100, deadline, &error) == NetStatus::Ok;
                    SleepMs(50);
                    sent = sent && TcpSend(s, a.message.data() + 100, a.message.size() - 100, deadline,
                                           &error) == NetStatus::Ok;
                } else {
                    sent = TcpSend(s, a.message.data(), a.message.size(), deadline, &error) == NetStatus::Ok;
                }
                if (!sent) break;
                c.activeMs = MonotonicMs();
            }
            if (a.resetAfter) {
                Abort(conn, c);
                return;
            }
        }
        c.Close();
    }

    svc::StampKey key{};
};

long ReadPort() {
    RegKey key = 0;
    if (RegOpenKey("SOFTWARE\\WOW6432Node\\DervanServer", &key) != kRegOk) return -1;
    char buffer[64] = {};
    uint32_t size = sizeof buffer - 1;
    int r = RegQueryValue(key, "ServicePort", buffer, &size);
    RegCloseKey(key);
    if (r != kRegOk) return -1;
    char* end = nullptr;
    long port = std::strtol(buffer, &end, 10);
    return (end != buffer && port >= 1 && port <= 65535) ? port : -1;
}

}  // namespace

int main() {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Server server;
    server.home = KitHome();
    if (server.home.empty()) {
        std::fprintf(stderr, "DervanServer: no kit folder\n");
        return 2;
    }
    server.faultsPath = KitPath("svc/faults");
    server.journalPath = KitPath("svc/journal");
    server.journal = std::make_unique<RequestJournal>(server.journalPath);
    server.cardsPath = Setting("SERVICE_CARDS");
    server.watchPid = SettingInt("SERVICE_WATCH_PID", 0, 1, 0x7FFFFFFF);
    server.idleMs = static_cast<uint64_t>(SettingInt("SERVICE_IDLE_MS", static_cast<long>(kIdleMs), 100, 86400000));
    std::string mode = Setting("SERVICE_TEST");
    server.lateLook = mode == "late-look";
    // A key file that is there but unusable stops the service: it never
    // answers with a key other than the one its clients were given.
    if (std::string why; !svc::LoadStampKey(&server.key, &why)) {
        std::fprintf(stderr, "DervanServer: stamp key file unusable: %s: %s\n", why.c_str(),
                     svc::StampKeyPath().c_str());
        return 5;
    }
    server.core = std::make_unique<dervan::Core>(server.key);

    if (!server.cardsPath.empty()) {
        auto text = ReadPrivateFile(server.cardsPath, 1 << 20);
        std::string error = "cannot read the file";
        auto cards = text ? dervan::ParseCardList(*text, &error) : std::nullopt;
        if (!cards) {
            std::fprintf(stderr, "DervanServer: card list %s: %s\n", server.cardsPath.c_str(), error.c_str());
            return 2;
        }
        server.core->SetCards(*cards);
    } else {
        server.Identify(false);
    }

    long port = ReadPort();
    if (port < 0) {
        std::string problem = RegFileProblem();
        std::fprintf(stderr, "DervanServer: no valid ServicePort in the registry file %s%s%s\n",
                     RegFilePath().c_str(), problem.empty() ? "" : ": ", problem.c_str());
        return 3;
    }
    TcpSocket listener = kInvalidSocket;
    if (mode != "refuse") {
        int error = 0;
        listener = TcpListen(port, 16, &error);
        if (listener == kInvalidSocket) {
            std::fprintf(stderr, "DervanServer: cannot listen on port %ld: %s%s\n", port, std::strerror(error),
                         error == EADDRINUSE ? " (another program, or the service of another kit folder, uses it; "
                                               "change \"ServicePort\" in the registry file)"
                                             : "");
            return 4;
        }
    }
    if (mode != "never-running") ScReportState(kSvcRunning);

    struct Worker {
        std::thread thread;
        std::shared_ptr<Connection> connection;
    };
    std::list<Worker> workers;  // oldest first
    server.hostSeenMs = MonotonicMs();
    while (!server.ShouldEnd()) {
        server.FollowHost();
        for (auto it = workers.begin(); it != workers.end();) {
            if (it->connection->done) {
                it->thread.join();
                it = workers.erase(it);
            } else {
                ++it;
            }
        }
        if (listener == kInvalidSocket) {
            SleepMs(kPollMs);
            continue;
        }
        int error = 0;
        TcpSocket s = TcpAccept(listener, kPollMs, &error);
        if (s == kInvalidSocket) {
            if (error != 0) SleepMs(kPollMs);
            continue;
        }
        // The newest connection takes the place of the oldest that has not
        // yet sent a valid request.
        size_t pending = 0;
        for (auto& w : workers) pending += w.connection->Pending() ? 1 : 0;
        for (auto it = workers.begin(); pending >= kMaxPending && it != workers.end(); ++it) {
            if (it->connection->Pending()) {
                it->connection->Evict();
                --pending;
            }
        }
        // At the bound, the connection idle longest makes room: held
        // connections cannot lock clients out either.
        size_t live = 0;
        Connection* idlest = nullptr;
        for (auto& w : workers) {
            Connection* c = w.connection.get();
            if (!c->Live()) continue;
            ++live;
            if (idlest == nullptr || c->activeMs < idlest->activeMs) idlest = c;
        }
        if (live >= kMaxConnections && idlest != nullptr) idlest->Evict();
        if (workers.size() >= kMaxThreads) {
            TcpAbort(s);
            continue;
        }
        auto c = std::make_shared<Connection>();
        c->socket = s;
        c->openedMs = MonotonicMs();
        c->activeMs = c->openedMs;
        workers.push_back(Worker{std::thread([&server, c] {
                                     server.Serve(*c);
                                     c->Close();
                                     c->done = true;
                                 }),
                                 c});
    }
    g_stop = true;
    if (listener != kInvalidSocket) TcpClose(listener);
    for (auto& w : workers) w.thread.join();
    return 0;
}
