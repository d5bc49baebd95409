/*
 * Runs one blocking libcurl transfer and collects the body in memory. fetch makes sure that the
 * library is loaded and initialised, sets the options and calls easy_perform, which calls onData
 * for arriving bytes and onTick for progress on the same thread. Both callbacks reach the shared
 * Transfer through a void pointer. A callback can only stop the transfer by its return value, so
 * flags in Transfer tell fetch afterwards whether the stop was a refusal, which yields a result,
 * or a cancel, which throws.
 */
#include "Core/Update/ProgressDownload.h"


#include <cmath>
#include <memory>
#include <mutex>

#include "Core/Update/OnDemandLibraries.h"

namespace kestrovane {

namespace {

// The transfer library, once fetch has found it loaded.
const CurlFunctions& lib() { return *curlFunctions(); }

// libcurl's global set-up must precede the first easy handle; call_once makes concurrent first
// fetches wait for it.
void initialiseOnce() {
    static std::once_flag once;
    std::call_once(once, [] { lib().global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns the handle and the header list, so both are released on return and on every throw. libcurl
// does not free the list given to it, and the handle goes first because it still refers to the
// list.
struct Easy {
    CURL* handle = lib().easy_init();
    curl_slist* headers = nullptr;
    ~Easy() {
        if (handle) lib().easy_cleanup(handle);
        if (headers) lib().slist_free_all(headers);
    }
};

struct Transfer {
    const ProgressDownload::Request& request;
    CURL* handle;
    ProgressDownload::Result result;
    bool refused = false;  // an error status: its body is not kept

    // A null pointer means that the request cannot be cancelled.
    bool cancelled() const { return request.cancelled && request.cancelled->load(); }
};

bool successStatus(long code) { return code >= 200 && code <= 299; }

// Returning anything other than n makes libcurl end the transfer with CURLE_WRITE_ERROR; that is
// how each refusal below works.
size_t onData(char* data, size_t size, size_t count, void* context) {
    auto& t = *static_cast<Transfer*>(context);
    const size_t n = size * count;
    if (t.cancelled()) return 0;
    long code = 0;
    char* scheme = nullptr;
    // A file transfer has no status; without the scheme test its code of 0 would count as an error
    // status.
    lib().easy_getinfo(t.handle, CURLINFO_SCHEME, &scheme);
    const bool http = scheme && (lib().strequal(scheme, "http") || lib().strequal(scheme, "https"));
    if (http) {
        lib().easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &code);
        if (!successStatus(code)) {
            t.refused = true;
            return 0;
        }
    }
    // Stays at or below zero when no length is known, and then only the running count applies. The
    // body never grows past the limit, so the subtraction below cannot wrap: with a limit of 100
    // and 90 bytes held, 10 more are kept and 11 are refused. The default limit of 0 refuses the
    // first byte.
    curl_off_t announced = -1;
    lib().easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    // A length beyond the cap is refused before its bytes are read; so is the first byte beyond it.
    if ((announced > 0 && static_cast<uint64_t>(announced) > t.request.limit) ||
        n > t.request.limit - t.result.body.size()) {
        t.result.overLimit = true;
        return 0;
    }
    t.result.body.append(data, n);
    if (t.request.progress) {
        const int64_t total = announced >= 1 ? static_cast<int64_t>(announced) : t.request.expected;
        t.request.progress(static_cast<int64_t>(t.result.body.size()), total);
    }
    return n;
}

// A non-zero return makes easy_perform end with CURLE_ABORTED_BY_CALLBACK.
int onTick(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // Called about once a second even when nothing arrives, so a cancel is seen promptly.
    return static_cast<Transfer*>(context)->cancelled() ? 1 : 0;
}

}  // namespace

ProgressDownload::Result ProgressDownload::fetch(const Request& request) {
    // Must come before any use of lib(), which dereferences the table unchecked.
    if (!curlFunctions()) throw TransferError(TransferError::Kind::failed, CURLE_FAILED_INIT, missingTransferLibrary());
    initialiseOnce();
    Easy easy;
    if (!easy.handle) throw TransferError(TransferError::Kind::failed, CURLE_FAILED_INIT, lib().easy_strerror(CURLE_FAILED_INIT));
    Transfer t{request, easy.handle, {}};
    CURL* h = easy.handle;

    // Nothing is cached anywhere: no local cache exists, and intermediaries are told to go to the origin.
    easy.headers = lib().slist_append(easy.headers, "Cache-Control: no-cache");
    easy.headers = lib().slist_append(easy.headers, "Pragma: no-cache");
    for (const auto& header : request.headers) easy.headers = lib().slist_append(easy.headers, header.c_str());

    const bool plainHTTP = request.url.rfind("http:", 0) == 0;
    // libcurl takes whole seconds here, and 0 would switch the low-speed check off, so 0.2 becomes
    // 1 and 2.3 becomes 3; NaN and infinity become 60.
    const long idle = std::isfinite(request.idleTimeout) ? std::max(1L, std::lround(std::ceil(request.idleTimeout))) : 60L;
    char errorText[CURL_ERROR_SIZE] = {};
    lib().easy_setopt(h, CURLOPT_URL, request.url.c_str());
    lib().easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
    lib().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https,file");
    // Redirects may not step down from https to plain http.
    lib().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    lib().easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    lib().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, plainHTTP ? "http,https" : "https");
    // Keeps libcurl from using signals for time-outs, which would disturb a program with several
    // threads.
    lib().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    lib().easy_setopt(h, CURLOPT_CONNECTTIMEOUT, idle);
    // Together with the next option this is the idle time-out: less than one byte a second for
    // that many seconds fails the transfer.
    lib().easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    lib().easy_setopt(h, CURLOPT_LOW_SPEED_TIME, idle);
    lib().easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
    lib().easy_setopt(h, CURLOPT_WRITEDATA, &t);
    // Progress calls are off by default; without this onTick would not run and a stalled transfer
    // could not be cancelled.
    lib().easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    lib().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onTick);
    lib().easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    lib().easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    // Nothing kept on disk: no cookies, no credentials from a netrc file.
    lib().easy_setopt(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));

    const CURLcode rc = lib().easy_perform(h);
    // Asked again here because an answer without a body never reaches onData. A code of 0 means
    // that no HTTP answer came, and the status stays absent.
    char* scheme = nullptr;
    lib().easy_getinfo(h, CURLINFO_SCHEME, &scheme);
    if (scheme && (lib().strequal(scheme, "http") || lib().strequal(scheme, "https"))) {
        long code = 0;
        lib().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        if (code != 0) t.result.httpStatus = code;
    }

    // A write error that onData caused on purpose is an answer, not a failure. Over the limit, the
    // bytes already accepted stay in the body; for an error status the body is emptied.
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && (t.refused || t.result.overLimit))) {
        if (t.refused) t.result.body.clear();
        return std::move(t.result);
    }
    // The result code is tested too, so a transfer that failed for another reason just as the flag
    // was set keeps its real error.
    if (t.cancelled() && (rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_WRITE_ERROR))
        throw TransferError(TransferError::Kind::cancelled, rc, "The transfer was cancelled.");
    std::string message = errorText[0] ? errorText : lib().easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) throw TransferError(TransferError::Kind::timedOut, rc, message);
    throw TransferError(TransferError::Kind::failed, rc, message);
}

}  // namespace kestrovane
