/*
 * Lets a test put together a complete update and have it fetched over real HTTP. Archive bytes
 * come from ZipBuilder, are signed with a KeyPair and handed to LoopbackServer as the body of a
 * Route. The server answers on a thread of its own, and one mutex guards the routes, hit counts
 * and requests that it shares with the test thread. UpdatePlatform supplies the folder and tools
 * the updater works with, and messageOf turns a thrown update error into text to compare.
 */
#pragma once
// What the update tests share: a small HTTP server on 127.0.0.1 inside the test process, key pairs and
// signatures of their own, zip archives built on the spot, and a platform whose temporary folder is a test's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Core/Update/Updater.h"
#include "Platform/Linux/LinuxTools.h"
#include "tests/helpers/FakePlatform.h"
#include "tests/helpers/Fixtures.h"

namespace kestrovane::testing {

inline constexpr const char* bundleID = "app.kestrovane.Kestrovane";

// The sentence of the update error that `f` throws.
template <class F>
std::string messageOf(F&& f) {
    // An exception of another type passes through and fails the test instead of becoming text. If
    // nothing is thrown, the fixed text below makes a comparison with a real sentence fail.
    try {
        f();
    } catch (const UpdateError& e) {
        return e.message();
    }
    return "(no update error)";
}

// One answer of the server.
struct Route {
    int status = 200;
    std::string body;
    // Without a length the body ends when the connection closes.
    bool announceLength = true;
    // Sends only this many bytes of the body (then closes), whatever length was announced.
    std::optional<size_t> sendOnly;
    // Pause between chunks of `chunk` bytes.
    double pause = 0;
    // Must be above zero: the send loop advances by at most this much, so with 0 it would go round
    // without progress until the server stops.
    size_t chunk = 64 * 1024;
    // Silence before anything of the answer is sent.
    double silence = 0;

    Route() = default;
    // For a body of 1000 bytes, Route{200, body, true, 500} announces 1000 and closes after 500, a
    // broken transfer. `silence` has no parameter here and is set on the finished object.
    Route(int status_, std::string body_, bool announceLength_ = true, std::optional<size_t> sendOnly_ = std::nullopt,
          double pause_ = 0, size_t chunk_ = 64 * 1024)
        : status(status_), body(std::move(body_)), announceLength(announceLength_), sendOnly(sendOnly_),
          pause(pause_), chunk(chunk_) {}
};

// Handles one connection at a time, so while a slow Route is being sent, further clients wait in
// the listen queue. Routes are looked up by the request target exactly as sent, and the HTTP
// method plays no part.
class LoopbackServer {
public:
    LoopbackServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0) throw std::runtime_error("socket");
        int yes = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 makes the kernel pick a free port, so servers in parallel tests don't collide;
        // getsockname below reads back which one it was.
        a.sin_port = 0;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0)
            throw std::runtime_error("bind/listen");
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, because serve() uses the socket and the members at once. A client may
        // connect even before the thread first polls, since listen() already queues connections.
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackServer() {
        // The flag must be set before the join, or serve() would never return. The socket is
        // closed after the join because the thread polls it until then. The waits in the thread
        // check the flag every 10 or 50 ms, so even a long silence or pause ends quickly.
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }

    void set(const std::string& path, Route route) {
        // Replaces an earlier route for the same path. An answer already under way keeps its own
        // copy and isn't affected.
        std::lock_guard g(mutex_);
        routes_[path] = std::move(route);
    }
    std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int hits(const std::string& path) {
        // Counts requests whose headers were read, including those answered 404 or broken off
        // later. A path never asked for gives 0.
        std::lock_guard g(mutex_);
        return hits_[path];
    }
    std::string lastRequest(const std::string& path) {
        std::lock_guard g(mutex_);
        return requests_[path];
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            // The 50 ms limit is what lets the loop look at `stop_` while no client connects.
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            // The close after this call also marks the end of a body sent without a length.
            answer(c);
            ::close(c);
        }
    }

    void answer(int c) {
        std::string request;
        char buf[4096];
        // A client that connects but sends no full request can hold up the single server thread
        // for five seconds at most.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (request.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until && !stop_) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            request.append(buf, static_cast<size_t>(n));
        }
        // "GET /feed/latest.json HTTP/1.1" gives "/feed/latest.json". Without two spaces there is
        // no path, and the connection closes unanswered.
        const auto sp1 = request.find(' '), sp2 = request.find(' ', sp1 + 1);
        if (sp1 == std::string::npos || sp2 == std::string::npos) return;
        const std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
        // Copied under the lock and used outside it, so set(), hits() and lastRequest() don't
        // block while a slow answer is being sent.
        Route route;
        {
            std::lock_guard g(mutex_);
            ++hits_[path];
            requests_[path] = request;
            const auto it = routes_.find(path);
            if (it == routes_.end()) route = Route{404, "not here"};
            else route = it->second;
        }
        const auto speak = std::chrono::steady_clock::now() + std::chrono::duration<double>(route.silence);
        while (!stop_ && std::chrono::steady_clock::now() < speak) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::string head = "HTTP/1.1 " + std::to_string(route.status) + " Status\r\nConnection: close\r\n";
        // Announces the whole body even if `sendOnly` cuts it short; that mismatch is how a test
        // gets a truncated transfer.
        if (route.announceLength) head += "Content-Length: " + std::to_string(route.body.size()) + "\r\n";
        head += "\r\n";
        if (!sendAll(c, head)) return;
        const size_t total = std::min(route.body.size(), route.sendOnly.value_or(route.body.size()));
        for (size_t at = 0; at < total && !stop_;) {
            const size_t n = std::min(route.chunk, total - at);
            if (!sendAll(c, std::string_view(route.body).substr(at, n))) return;
            at += n;
            // No pause follows the last chunk: 250 bytes in chunks of 100 go out as 100, 100 and
            // 50 with two pauses.
            if (route.pause > 0 && at < total) {
                const auto resume = std::chrono::steady_clock::now() + std::chrono::duration<double>(route.pause);
                while (!stop_ && std::chrono::steady_clock::now() < resume)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }

    static bool sendAll(int c, std::string_view data) {
        while (!data.empty()) {
            // MSG_NOSIGNAL turns a client that has hung up, as after a cancel, into an error
            // return; otherwise SIGPIPE could end the whole test process. send() may take only
            // part of the data, hence the loop.
            const ssize_t n = ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, Route> routes_;
    std::map<std::string, int> hits_;
    std::map<std::string, std::string> requests_;
};

// An Ed25519 key pair made for one test; the secret key never leaves the process.
struct KeyPair {
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    KeyPair() {
        // sodium_init returns 1 when it has run before, so only a negative result is a failure and
        // many key pairs can be made.
        if (sodium_init() < 0) throw std::runtime_error("sodium");
        crypto_sign_keypair(publicKey, secretKey);
    }
    ~KeyPair() { sodium_memzero(secretKey, sizeof secretKey); }
    static std::string base64(const unsigned char* bytes, size_t n) {
        // The encoded length includes a terminating NUL, which the resize below cuts off: 32 bytes
        // give 45 here and 44 characters in the end.
        std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_ORIGINAL);
        out.resize(std::strlen(out.c_str()));
        return out;
    }
    std::string publicBase64() const { return base64(publicKey, sizeof publicKey); }
    std::string sign(std::string_view data) const {
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), secretKey);
        return base64(sig, sizeof sig);
    }
};

// Builds a zip archive entry by entry.
class ZipBuilder {
public:
    ZipBuilder& file(const std::string& name, std::string contents, uint32_t mode = 0644) {
        // The mode is a Unix one with the file type in its upper bits: 0100000 is a regular file,
        // 0040000 a folder and 0120000 a symbolic link.
        entries_.push_back({name, std::move(contents), 0100000 | mode, false});
        return *this;
    }
    ZipBuilder& folder(const std::string& name) {
        entries_.push_back({name, "", 0040755, true});
        return *this;
    }
    ZipBuilder& link(const std::string& name, std::string target) {
        // A symbolic link is stored as an entry whose contents are the path it points to.
        entries_.push_back({name, std::move(target), 0120777, false});
        return *this;
    }
    // A bundle with its information property list.
    ZipBuilder& bundle(const std::string& name, const std::string& identifier, const std::string& version) {
        file(name + "/Contents/Info.plist", infoPlist(identifier, version));
        return file(name + "/Contents/MacOS/Kestrovane", "#!/bin/sh\necho hello\n", 0755);
    }
    static std::string infoPlist(const std::string& identifier, const std::string& version) {
        // Both values go in unescaped, so they must not contain characters such as < or &.
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>CFBundleIdentifier</key><string>" + identifier + "</string>"
               "<key>CFBundleVersion</key><string>" + version + "</string>"
               "</dict></plist>\n";
    }

    std::string bytes() const {
        TempDir dir;
        const auto path = (dir.path() / "a.zip").string();
        int error = 0;
        zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        if (!z) throw std::runtime_error("zip_open");
        for (const auto& e : entries_) {
            zip_int64_t index;
            if (e.isFolder) {
                index = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
            } else {
                // With the last argument 0, libzip neither copies nor frees the buffer and reads
                // it only in zip_close. The contents must stay in place until then, which is why
                // the loop takes entries by reference.
                zip_source_t* s = zip_source_buffer(z, e.contents.data(), e.contents.size(), 0);
                // A file name added twice replaces the earlier entry.
                index = zip_file_add(z, e.name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
            }
            if (index < 0) throw std::runtime_error("zip add " + e.name);
            // The Unix mode sits in the upper 16 bits of the attributes: 0100755 is 0x81ED and is
            // stored as 0x81ED0000. Without it the executable bit and links would be lost.
            zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, e.mode << 16);
        }
        // libzip writes the archive only here, so the file can't be read earlier.
        if (zip_close(z) != 0) throw std::runtime_error("zip_close");
        return readText(path);
    }

private:
    struct Entry {
        std::string name, contents;
        uint32_t mode;
        bool isFolder;
    };
    std::list<Entry> entries_;
};

// A fake platform whose user temporary folder is a test folder, running real programs (the swap script
// needs the real shell); "/usr/bin/open" and "/usr/bin/codesign" may be pointed at test scripts.
class UpdatePlatform : public FakePlatform {
public:
    class Tools_ : public LinuxTools {
    public:
        Tools_() : LinuxTools(LinuxRoots{}) {}
        std::map<std::string, std::string> standIns;
        std::optional<std::string> locate(const std::string& path) override {
            if (auto it = standIns.find(path); it != standIns.end()) return it->second;
            if (path == "/usr/bin/codesign" || path == "/usr/bin/xattr") return std::nullopt;
            return LinuxTools::locate(path);
        }
    };
    Tools_ realTools;
    Tools& tools() override { return realTools; }

    explicit UpdatePlatform(const std::filesystem::path& temporary) {
        environmentFake.userTemp = temporary.string();
        environmentFake.systemVersion = std::array<int64_t, 3>{15, 1, 0};
    }
};

}  // namespace kestrovane::testing
