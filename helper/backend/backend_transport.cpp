#include "backend_transport.hpp"

#include <cctype>
#include <mutex>
#include <utility>

#include <curl/curl.h>

#include "backend_retry.hpp"
#include "credentials/credential_store.hpp"

namespace helper {

namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Answer {
    std::string body;
    bool oversized = false;
    std::string retry_after; // the last answer's Retry-After header value
};

// Keeps the Retry-After header of the answer (a new status line starts a new answer's headers).
size_t header(char* data, size_t size, size_t count, void* user) {
    auto* answer = static_cast<Answer*>(user);
    const size_t bytes = size * count;
    const std::string line(data, bytes);
    if (line.rfind("HTTP/", 0) == 0) {
        answer->retry_after.clear();
    }
    static const std::string name = "retry-after:";
    if (line.size() > name.size()) {
        std::string start = line.substr(0, name.size());
        for (char& c : start) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (start == name) {
            answer->retry_after = line.substr(name.size());
        }
    }
    return bytes;
}

size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* answer = static_cast<Answer*>(user);
    const size_t bytes = size * count;
    if (answer->body.size() + bytes > BackendTransport::kMaxAnswerBytes) {
        answer->oversized = true;
        return 0; // aborts the transfer
    }
    answer->body.append(data, bytes);
    return bytes;
}

// curl handle and header list, released on every path.
struct Easy {
    CURL* handle = curl_easy_init();
    curl_slist* headers = nullptr;
    ~Easy() {
        curl_slist_free_all(headers);
        curl_easy_cleanup(handle);
    }
};

std::string transport_code(CURLcode code) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return "transport_timeout";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
        return "transport_connect_failed";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
        return "transport_tls_failed";
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        return "transport_bad_url";
    default:
        return "transport_failed";
    }
}

// Runs one transfer in the multi handle until it ends, or until `cancelled` is seen (woken by
// curl_multi_wakeup): CURLE_ABORTED_BY_CALLBACK then.
CURLcode perform(CURLM* multi, CURL* easy, const std::atomic<bool>& cancelled) {
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        return CURLE_FAILED_INIT;
    }
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int left = 0;
            result = CURLE_FAILED_INIT;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                    result = message->data.result;
                }
            }
            break;
        }
        if (cancelled) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    curl_multi_remove_handle(multi, easy);
    return result;
}

} // namespace

HttpError::HttpError(long status, std::optional<std::int64_t> retry_after_ms)
    : BackendError("http_status_" + std::to_string(status)), status_(status),
      retry_after_ms_(retry_after_ms) {}

std::string trim_base_url(std::string url) {
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    return url;
}

BackendTransport::BackendTransport(std::string url, std::string account, CredentialStore& store,
                                   std::filesystem::path ca_file)
    : base_url_(trim_base_url(std::move(url))), account_(std::move(account)), ca_file_(std::move(ca_file)) {
    // The token first: a credential store that fails (its error goes to the creator) leaves no handle behind.
    if (auto token = store.read_token(account_)) {
        token_ = std::move(*token);
    }
    global_init();
    multi_ = curl_multi_init();
}

BackendTransport::~BackendTransport() {
    if (multi_) {
        curl_multi_cleanup(static_cast<CURLM*>(multi_));
    }
}

void BackendTransport::cancel() {
    cancelled_ = true;
    if (multi_) {
        curl_multi_wakeup(static_cast<CURLM*>(multi_));
    }
}

void BackendTransport::set_token(std::string token) {
    token_ = std::move(token);
}

Json BackendTransport::request(const BackendRequest& request) {
    return this->request(request.path, request.body, request.authenticated);
}

Json BackendTransport::request(const std::string& path, const std::optional<Json>& body, bool authenticated) {
    if (authenticated && token_.empty()) {
        throw TransportError("device_not_paired");
    }
    if (cancelled_ || !multi_) {
        throw TransportError(cancelled_ ? "transport_cancelled" : "transport_failed");
    }
    global_init();
    Easy easy;
    if (!easy.handle) {
        throw TransportError("transport_failed");
    }
    const std::string url = base_url_ + path;
    easy.headers = curl_slist_append(easy.headers, "Content-Type: application/json");
    std::string authorization;
    if (authenticated) {
        authorization = "Authorization: Bearer " + token_;
        easy.headers = curl_slist_append(easy.headers, authorization.c_str());
    }
    std::string payload;
    Answer answer;
    CURL* h = easy.handle;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kTimeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(kTimeout.count()));
    // A base URL of https never leads to plain http (redirects are not followed either).
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, base_url_.rfind("https:", 0) == 0 ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_file_.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, ca_file_.c_str());
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &answer);
    if (body) {
        payload = body->dump(-1, ' ', false, Json::error_handler_t::replace);
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode code = perform(static_cast<CURLM*>(multi_), h, cancelled_);
    if (code == CURLE_ABORTED_BY_CALLBACK) {
        throw TransportError("transport_cancelled");
    }
    if (answer.oversized) {
        throw TransportError("transport_answer_too_large");
    }
    if (code != CURLE_OK) {
        throw TransportError(transport_code(code));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
        throw HttpError(status, honours_retry_after(status) ? retry_after_ms(answer.retry_after, now_ms())
                                                            : std::nullopt);
    }
    if (!nesting_within(answer.body)) {
        throw TransportError("transport_answer_too_deep");
    }
    Json decoded = parse_json(answer.body);
    if (decoded.is_discarded()) {
        throw TransportError("transport_invalid_json");
    }
    return decoded;
}

} // namespace helper
