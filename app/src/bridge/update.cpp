/*
 * Fetches a JSON manifest over HTTP and tells the page whether it names a newer version than the
 * running one. check_update chooses the address, fetch_manifest turns a failed transfer or an
 * unreadable body into a discarded Json, and parse_ver reduces both version texts to number
 * triples for the comparison. A failure leaves the latest version empty and the built-in download
 * address in place, so the caller gets the same four fields either way.
 */
#include "bridge/update.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "bridge/process.hpp"
#include "lib/app_constants.hpp"

namespace vornish::app {

namespace {

// Unicode White_Space, as UTF-8 code points.
bool is_white(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the code point at `i` (len bytes); invalid bytes count as one
// non-blank unit.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    len = 1;
    if (c < 0x80) return c;
    std::size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // With len left at 1 the caller steps over one bad byte and tries again at the next, so a
    // broken sequence cannot stall the scan.
    if (n == 0 || i + n > s.size() || !valid_utf8(s.substr(i, n))) return 0xFFFD;
    // The mask keeps the payload bits of the lead byte: for E2 80 83, n is 3, the mask is 0x0F,
    // and the value grows from 2 to 0x80 to 0x2003, a blank.
    char32_t cp = c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    len = n;
    return cp;
}

std::string_view trim_white(std::string_view s) {
    // Leading blanks.
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t len;
        if (!is_white(decode_at(s, start, len))) break;
        start += len;
    }
    s.remove_prefix(start);
    // Trailing blanks: walk forwards, remembering where the last non-blank ended.
    std::size_t end = 0, i = 0;
    // Stepping back from the end could land inside a multi-byte character.
    while (i < s.size()) {
        std::size_t len;
        bool white = is_white(decode_at(s, i, len));
        i += len;
        if (!white) end = i;
    }
    return s.substr(0, end);
}

std::uint64_t piece(std::string_view p) {
    if (!p.empty() && p.front() == '+') p.remove_prefix(1);
    if (p.empty()) return 0;
    std::uint64_t n = 0;
    for (char c : p) {
        if (c < '0' || c > '9') return 0;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication, since unsigned arithmetic would wrap silently; a
        // number above UINT64_MAX becomes 0 like other unreadable text.
        if (n > (UINT64_MAX - d) / 10) return 0;
        n = n * 10 + d;
    }
    return n;
}

std::once_flag curl_once;

struct Sink {
    std::string body;
    bool too_big = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    std::size_t bytes = size * n;
    // libcurl may deliver the body in many chunks, so the limit applies to the running total;
    // exactly kUpdateMaxBody bytes still pass.
    if (sink->body.size() + bytes > kUpdateMaxBody) {
        sink->too_big = true;
        return 0;  // ends the transfer with an error
    }
    sink->body.append(data, bytes);
    return bytes;
}

// The manifest as JSON, or discarded on any failure of the fetch.
Json fetch_manifest(const std::string& address) {
    std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    Json failed = Json::value_t::discarded;

    // Declared before the easy handle so that it is destroyed after it: CURLOPT_CURLU only borrows
    // this URL handle.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK)
        return failed;  // no scheme guessing: "host/path" is no address
    char* scheme = nullptr;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return failed;
    std::string sch(scheme);
    curl_free(scheme);
    if (sch != "http" && sch != "https") return failed;

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy) return failed;
    Sink sink;
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_CURLU, url.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A secure start never follows a redirect to plain http.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, sch == "https" ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kUpdateMaxRedirects);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kUpdateTimeoutMs);
    // Keeps libcurl from using signals for its timeouts, which matters when transfers run on a
    // pool thread.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    if (curl_easy_perform(h) != CURLE_OK || sink.too_big) return failed;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // libcurl reports an HTTP error answer as a completed transfer, so without this test a JSON
    // error body could pass for the manifest.
    if (status >= 400 && status <= 599) return failed;
    return Json::parse(sink.body, nullptr, /*allow_exceptions=*/false);
}

}  // namespace

// "v1.4.2-rc.1" is cut to "1.4.2" and gives {1, 4, 2}, so a pre-release equals its release; "2.5"
// gives {2, 5, 0}, and a fourth piece is ignored.
Version parse_ver(std::string_view text) {
    std::string_view s = trim_white(text);
    while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
    if (auto dash = s.find('-'); dash != std::string_view::npos) s = s.substr(0, dash);
    Version v{0, 0, 0};
    for (std::size_t i = 0; i < 3; ++i) {
        std::size_t dot = s.find('.');
        v[i] = piece(s.substr(0, dot));
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    return v;
}

Json check_update(std::string_view current) {
    std::string address(kUpdateManifestUrl);
    if (auto env = env_text("VORNISH_UPDATE_URL")) address = *env;

    std::string latest;
    std::string url(kUpdateDownloadUrl);
    Json manifest = fetch_manifest(address);
    if (!manifest.is_discarded() && manifest.is_object()) {
        if (auto it = manifest.find("version"); it != manifest.end() && it->is_string())
            latest = it->get<std::string>();
        if (auto it = manifest.find("url"); it != manifest.end() && it->is_string())
            url = it->get<std::string>();
    }
    // Arrays compare element by element as numbers, so 1.10.0 is newer than 1.9.5.
    bool has_update = !latest.empty() && parse_ver(latest) > parse_ver(current);

    Json info = Json::object();
    info["current"] = std::string(current);
    info["latest"] = latest;
    info["has_update"] = has_update;
    info["url"] = url;
    return info;
}

}  // namespace vornish::app
