#include "platform/proxy.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <cstring>
#include <vector>
#endif

#include <string>

namespace qz::platform {
namespace {

#ifdef _WIN32
// The user's Internet settings as Windows keeps them: a binary record of
// flags, proxy list and bypass list. The test sets its own and puts the
// user's back afterwards.
class ProxySettings {
public:
    ProxySettings() {
        ::RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_, nullptr);
        DWORD size = 0;
        if (::RegQueryValueExW(key_, kValue, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
            saved_.resize(size);
            had_ = ::RegQueryValueExW(key_, kValue, nullptr, nullptr, saved_.data(), &size) == ERROR_SUCCESS;
        }
    }
    ~ProxySettings() {
        if (had_) {
            ::RegSetValueExW(key_, kValue, 0, REG_BINARY, saved_.data(), static_cast<DWORD>(saved_.size()));
        } else {
            ::RegDeleteValueW(key_, kValue);
        }
        ::RegCloseKey(key_);
    }
    ProxySettings(const ProxySettings&) = delete;
    ProxySettings& operator=(const ProxySettings&) = delete;

    // A fixed proxy (flag 2) with its bypass list; an empty proxy: direct (flag 1).
    void set(const std::string& proxy, const std::string& bypass) {
        std::vector<BYTE> record;
        const auto put = [&](DWORD value) {
            const auto* p = reinterpret_cast<const BYTE*>(&value);
            record.insert(record.end(), p, p + sizeof value);
        };
        const auto put_text = [&](const std::string& text) {
            put(static_cast<DWORD>(text.size()));
            record.insert(record.end(), text.begin(), text.end());
        };
        put(0x46);  // the record's version
        put(++counter_);
        put(proxy.empty() ? 1 : 3);
        put_text(proxy);
        put_text(bypass);
        put_text("");  // no configuration script
        for (int i = 0; i < 8; ++i) put(0);
        ::RegSetValueExW(key_, kValue, 0, REG_BINARY, record.data(), static_cast<DWORD>(record.size()));
    }

private:
    static constexpr const wchar_t* kKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
    static constexpr const wchar_t* kValue = L"DefaultConnectionSettings";
    HKEY key_ = nullptr;
    std::vector<BYTE> saved_;
    bool had_ = false;
    DWORD counter_ = 1000;
};

TEST(SystemProxy, TheUsersSettingsNameTheProxyAndWhatBypassesIt) {
    ProxySettings settings;
    settings.set("http=proxy.praxis:8080;https=secure.praxis:8443", "<local>;*.intern.praxis;10.*;pacs.example:4242");
    const struct {
        std::string url;
        std::optional<std::string> proxy;
    } cases[] = {
        {"http://portal.example/dlx?id=1", "proxy.praxis:8080"},
        {"https://portal.example/", "secure.praxis:8443"},
        {"HTTPS://Portal.Example:8443/", "secure.praxis:8443"},
        {"http://pacs/wado", ""},  // a name without a dot is local
        {"https://archiv.intern.praxis/", ""},
        {"http://10.1.2.3:8042/", ""},
        {"http://user:secret@10.9.9.9/", ""},
        {"http://pacs.example:4242/", ""},
        {"http://pacs.example:4243/", "proxy.praxis:8080"},
        {"http://11.1.2.3/", "proxy.praxis:8080"},
    };
    for (const auto& c : cases) EXPECT_EQ(system_proxy_for(c.url), c.proxy) << c.url;

    // One proxy for every scheme.
    settings.set("proxy.praxis:3128", "");
    EXPECT_EQ(system_proxy_for("https://portal.example/"), "proxy.praxis:3128");
    EXPECT_EQ(system_proxy_for("http://pacs/"), "proxy.praxis:3128");

    // Direct: the system says nothing, libcurl decides.
    settings.set("", "");
    EXPECT_EQ(system_proxy_for("https://portal.example/"), std::nullopt);
}
#else
TEST(SystemProxy, HereTheEnvironmentAloneDecides) {
    EXPECT_EQ(system_proxy_for("https://portal.example/"), std::nullopt);
}
#endif

}  // namespace
}  // namespace qz::platform
