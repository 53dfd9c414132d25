/*
 * Works out the proxy for a URL from the current user's Internet settings. system_proxy_for reads
 * those settings and, when detection or a script is set, asks automatic_proxy first. If that is
 * not set or gives no answer, it falls back to the fixed proxy. For the fixed proxy, parts_of
 * splits the URL, bypassed matches it against the bypass list through wildcard_match, and
 * proxy_from_list picks the entry for the URL's scheme. GlobalText frees each text the system
 * hands back when its scope ends.
 */
#include "platform/proxy.hpp"

#include "platform/win32.hpp"

#include <winhttp.h>

#include <cwctype>
#include <vector>

namespace qz::platform {
namespace {

// Scheme and host are lower-cased; the port stays text and takes a default from the scheme.
struct UrlParts {
    std::wstring scheme, host, port;
};

UrlParts parts_of(std::wstring_view url) {
    UrlParts parts;
    // Without "://" every part stays empty except the port, which becomes "80" below.
    const auto colon = url.find(L"://");
    if (colon == std::wstring_view::npos) return parts;
    parts.scheme = url.substr(0, colon);
    std::wstring_view authority = url.substr(colon + 3);
    authority = authority.substr(0, authority.find_first_of(L"/?#"));
    if (const auto at = authority.rfind(L'@'); at != std::wstring_view::npos) authority.remove_prefix(at + 1);
    // A bracketed IPv6 host keeps its brackets, and its inner colons are not taken for the port:
    // "[::1]:8080" gives host "[::1]" and port "8080".
    if (!authority.empty() && authority.front() == L'[') {
        const auto close = authority.find(L']');
        parts.host = authority.substr(0, close == std::wstring_view::npos ? authority.size() : close + 1);
        authority.remove_prefix(parts.host.size());
        if (!authority.empty() && authority.front() == L':') parts.port = authority.substr(1);
    } else {
        // Everything before the last colon is the host; with no colon, substr(0, npos) takes the
        // whole authority.
        const auto port = authority.rfind(L':');
        parts.host = authority.substr(0, port);
        if (port != std::wstring_view::npos) parts.port = authority.substr(port + 1);
    }
    for (auto& c : parts.scheme) c = static_cast<wchar_t>(std::towlower(c));
    for (auto& c : parts.host) c = static_cast<wchar_t>(std::towlower(c));
    // Only "https" defaults to 443; every other scheme, and a URL without one, gets 80.
    if (parts.port.empty()) parts.port = parts.scheme == L"https" ? L"443" : L"80";
    return parts;
}

// The entries of a proxy or bypass list, split at ";", "," and white space.
std::vector<std::wstring> entries_of(std::wstring_view list) {
    std::vector<std::wstring> entries;
    std::wstring entry;
    for (const wchar_t c : list) {
        // Separators in a row, or at either end, add no empty entries.
        if (c == L';' || c == L',' || std::iswspace(c)) {
            if (!entry.empty()) entries.push_back(std::move(entry));
            entry.clear();
        } else {
            entry += c;
        }
    }
    if (!entry.empty()) entries.push_back(std::move(entry));
    return entries;
}

// "*" stands for any run of characters; case does not count.
bool wildcard_match(std::wstring_view pattern, std::wstring_view text) {
    // On a mismatch the last star takes one more character and matching resumes after it: for
    // "*.lan" against "a.lan", the star first covers nothing, fails on 'a', then covers "a", and
    // ".lan" matches.
    std::size_t p = 0, t = 0, star = std::wstring_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == L'*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && std::towlower(pattern[p]) == std::towlower(text[t])) {
            ++p;
            ++t;
        } else if (star != std::wstring_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == L'*') ++p;
    // Trailing stars match an empty rest, so "example*" matches "example".
    return p == pattern.size();
}

// Whether the bypass list sends `url` past the proxy. "<local>" stands for
// every host name without a dot; an entry may name a scheme and a port.
bool bypassed(const UrlParts& url, std::wstring_view bypass) {
    for (std::wstring entry : entries_of(bypass)) {
        if (entry == L"<local>") {
            // A host holding a colon is not local either, so a bracketed IPv6 literal never
            // matches "<local>".
            if (url.host.find(L'.') == std::wstring::npos && url.host.find(L':') == std::wstring::npos) return true;
            continue;
        }
        if (const auto colon = entry.find(L"://"); colon != std::wstring::npos) {
            // A scheme in the entry, itself a pattern, must match the URL's scheme; the rest of
            // the entry is then matched without it.
            if (!wildcard_match(entry.substr(0, colon), url.scheme)) continue;
            entry.erase(0, colon + 3);
        }
        std::wstring port;
        // An entry holding "]" is never split at a colon, so a bracketed IPv6 entry is matched
        // whole against the host.
        if (const auto colon = entry.rfind(L':'); colon != std::wstring::npos && entry.find(L']') == std::wstring::npos) {
            port = entry.substr(colon + 1);
            entry.erase(colon);
        }
        // An entry without a port matches any port; "host:8*" matches both 80 and 8080.
        if (!port.empty() && !wildcard_match(port, url.port)) continue;
        if (wildcard_match(entry, url.host)) return true;
    }
    return false;
}

// The proxy a list names for `scheme`: "scheme=host:port" entries first,
// else a plain entry, else a SOCKS entry; empty when none applies.
std::wstring proxy_from_list(std::wstring_view list, const std::wstring& scheme) {
    std::wstring plain, socks;
    for (const std::wstring& entry : entries_of(list)) {
        // An entry without "=" serves every scheme; only the first such entry is kept.
        const auto equals = entry.find(L'=');
        if (equals == std::wstring::npos) {
            if (plain.empty()) plain = entry;
            continue;
        }
        std::wstring name = entry.substr(0, equals);
        for (auto& c : name) c = static_cast<wchar_t>(std::towlower(c));
        // The entry's name is lower-cased to meet the URL's lower-cased scheme: "HTTPS=p:1" serves
        // an https URL.
        if (name == scheme) return entry.substr(equals + 1);
        if (name == L"socks" && socks.empty()) socks = L"socks4://" + entry.substr(equals + 1);
    }
    return !plain.empty() ? plain : socks;
}

// Owns one text that WinHTTP allocated and frees it with GlobalFree; copying is deleted, so each
// text is freed only once.
struct GlobalText {
    wchar_t* text = nullptr;
    GlobalText() = default;
    GlobalText(const GlobalText&) = delete;
    GlobalText& operator=(const GlobalText&) = delete;
    ~GlobalText() {
        if (text) ::GlobalFree(text);
    }
};

// The answer of automatic detection or the configuration script; nothing
// when neither answers.
std::optional<std::string> automatic_proxy(const std::wstring& url, bool detect, const wchar_t* script) {
    // The session itself uses no proxy; it exists only so that WinHttpGetProxyForUrl can be asked.
    HINTERNET session = ::WinHttpOpen(L"Quillmar Zuvezo", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                      WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session) return std::nullopt;
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (detect) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (script) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = script;
    }
    // A script server that asks for authentication is answered with the user's logon.
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    const bool answered = ::WinHttpGetProxyForUrl(session, url.c_str(), &options, &info);
    ::WinHttpCloseHandle(session);
    if (!answered) return std::nullopt;
    GlobalText proxy, bypass;
    proxy.text = info.lpszProxy;
    bypass.text = info.lpszProxyBypass;
    // A direct answer, or a named proxy without text, means a direct connection: an empty text,
    // not nothing.
    if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || !proxy.text) return std::string();
    // The script names its proxies in order of preference.
    const auto entries = entries_of(proxy.text);
    // Only the first entry is returned, without the scheme selection applied to the fixed list.
    return entries.empty() ? std::string() : detail::utf8_from_wide(entries.front());
}

}  // namespace

std::optional<std::string> system_proxy_for(std::string_view url) {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG settings{};
    // When the settings cannot be read, the answer is nothing.
    if (!::WinHttpGetIEProxyConfigForCurrentUser(&settings)) return std::nullopt;
    GlobalText script, proxy, bypass;
    script.text = settings.lpszAutoConfigUrl;
    proxy.text = settings.lpszProxy;
    bypass.text = settings.lpszProxyBypass;

    const std::wstring wide_url = detail::wide_from_utf8(url);
    // A script text that is empty counts as no script.
    if (settings.fAutoDetect || (script.text && *script.text)) {
        // As Windows does: when neither answers, the fixed settings apply.
        if (auto found = automatic_proxy(wide_url, settings.fAutoDetect, script.text && *script.text ? script.text : nullptr)) {
            return found;
        }
    }
    // Without a fixed proxy the answer is nothing, even after the automatic settings were tried
    // and gave no answer.
    if (!proxy.text || !*proxy.text) return std::nullopt;
    const UrlParts parts = parts_of(wide_url);
    // A URL the bypass list matches gets an empty text, which means a direct connection.
    if (bypass.text && bypassed(parts, bypass.text)) return std::string();
    // When the list names nothing for this scheme, the empty result also means a direct
    // connection.
    return detail::utf8_from_wide(proxy_from_list(proxy.text, parts.scheme));
}

}  // namespace qz::platform
