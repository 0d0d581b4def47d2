/*
 * Provides two desktop services: a sorted list of installed font families and the opening of web
 * links. Font names come from fontconfig, one per face, and then pass through a filter and a sort
 * that ignores case. Links are checked with curl's URL parser before they are handed to xdg-open.
 */
#include "bridge/system.hpp"

#include <curl/curl.h>
#include <fontconfig/fontconfig.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

#include "bridge/process.hpp"

namespace vornish::app {

namespace {

// Lower case by the full Unicode tables, whatever locale the process runs in.
std::string lower(const std::string& s) {
    // Created once and kept for the whole run. If the locale is not available this is null, and
    // only the letters A to Z are lowered.
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80             ? 1
                        : (c & 0xE0) == 0xC0 ? 2
                        : (c & 0xF0) == 0xE0 ? 3
                        : (c & 0xF8) == 0xF0 ? 4
                                             : 1;
        // Bytes that do not form a valid sequence are copied one at a time, so bad text passes
        // through unchanged and the loop still moves on. ASCII letters are lowered here too.
        if (n == 1 || i + n > s.size() || !valid_utf8(std::string_view(s).substr(i, n))) {
            out.push_back(c < 0x80 && c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : s[i]);
            ++i;
            continue;
        }
        // Strips the length bits from the lead byte: n = 2 leaves the mask 1F, 3 leaves 0F and 4
        // leaves 07.
        char32_t cp = c & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        if (utf8) cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
        // Back to UTF-8.
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        // Advances by the length read, not the length written, since lowering can change the
        // number of bytes.
        i += n;
    }
    return out;
}

}  // namespace

// Drops empty names, names starting with a dot, and exact duplicates. Given "b", "arial", ".x",
// "Arial", "b" it returns "Arial", "arial", "b".
std::vector<std::string> sort_font_names(std::vector<std::string> names) {
    std::set<std::string> unique;
    for (auto& n : names)
        if (!n.empty() && n.front() != '.') unique.insert(std::move(n));
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(unique.size());
    for (const auto& n : unique) keyed.emplace_back(lower(n), n);
    // The set hands the names over in byte order, and a stable sort keeps that order where the
    // lowered keys are equal, so the result does not depend on the input order.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    out.reserve(keyed.size());
    for (auto& [k, n] : keyed) out.push_back(std::move(n));
    return out;
}

std::vector<std::string> list_fonts() {
    std::vector<std::string> names;
    // A pattern without properties matches every font; the object set limits what is returned to
    // the family names and their languages.
    FcPattern* pattern = FcPatternCreate();
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, FC_FAMILYLANG, nullptr);
    FcFontSet* set = pattern && objects ? FcFontList(nullptr, pattern, objects) : nullptr;
    if (set) {
        for (int i = 0; i < set->nfont; ++i) {
            // One name per face: its English one when it has several.
            FcPattern* p = set->fonts[i];
            FcChar8* chosen = nullptr;
            FcChar8* family = nullptr;
            // Name k and language k belong together. The first name is the fallback, and a later
            // one replaces it only when its language is exactly "en".
            for (int k = 0; FcPatternGetString(p, FC_FAMILY, k, &family) == FcResultMatch; ++k) {
                FcChar8* lang = nullptr;
                if (!chosen) chosen = family;
                if (FcPatternGetString(p, FC_FAMILYLANG, k, &lang) == FcResultMatch &&
                    std::strcmp(reinterpret_cast<const char*>(lang), "en") == 0) {
                    chosen = family;
                    break;
                }
            }
            // The strings belong to the font set, so they are copied before it is destroyed.
            if (chosen) names.emplace_back(reinterpret_cast<const char*>(chosen));
        }
        FcFontSetDestroy(set);
    }
    if (objects) FcObjectSetDestroy(objects);
    if (pattern) FcPatternDestroy(pattern);
    return sort_font_names(std::move(names));
}

bool acceptable_link(const std::string& url) {
    // Read as unsigned so that bytes from 80 up are not taken for negative numbers, which would
    // fail the test for blanks.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7F) return false;  // control characters and blanks
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    // With no flags set, curl does not guess a scheme, so "example.com" alone is refused.
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    // Both start as null because the host is not fetched when the scheme fails, and curl_free
    // accepts null.
    char* scheme = nullptr;
    char* host = nullptr;
    bool ok = false;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        std::string s(scheme);
        ok = (s == "http" || s == "https") && host[0] != '\0';
    }
    curl_free(scheme);
    curl_free(host);
    return ok;
}

// Returns nothing once xdg-open has started, which does not show that the link was opened: its
// exit status is not kept. The address is passed as a single argument, with no shell to interpret
// it.
std::optional<std::string> open_external(const std::string& url) {
    if (!acceptable_link(url))
        return std::string("refusing to open: not an absolute http or https address");
    return spawn_detached("xdg-open", {url}, /*new_session=*/false);
}

}  // namespace vornish::app
