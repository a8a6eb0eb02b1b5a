#include "CloudServiceSDKForMac/ASIHTTP/ProxyResolver.h"
#include "CloudServiceSDKForMac/ASIHTTP/SystemProxySettings.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace norvane;
using Type = ProxyEntry::Type;

namespace {

// Sets proxy variables for one test and puts the previous values back afterwards.
class ProxyEnvironment {
public:
    ProxyEnvironment()
    {
        for (const char* name : names) {
            const char* value = std::getenv(name);
            saved_.emplace_back(value ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(name);
        }
    }
    ~ProxyEnvironment()
    {
        for (std::size_t i = 0; i < std::size(names); ++i) {
            if (saved_[i])
                setenv(names[i], saved_[i]->c_str(), 1);
            else
                unsetenv(names[i]);
        }
    }
    void set(const char* name, const char* value) { setenv(name, value, 1); }

private:
    static constexpr const char* names[]
        = { "http_proxy", "https_proxy", "ftp_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY" };
    std::vector<std::optional<std::string>> saved_;
};

} // namespace

TEST(SystemProxySettings, ReadsLibproxyAnswers)
{
    EXPECT_EQ(SystemProxySettings::parseProxyURL("direct://"), ProxyEntry {});
    EXPECT_EQ(SystemProxySettings::parseProxyURL("http://user:secret@cache.example:3128/"),
        (ProxyEntry { Type::Http, "cache.example", 3128, {} }));
    EXPECT_EQ(SystemProxySettings::parseProxyURL("HTTP://[::1]"), (ProxyEntry { Type::Http, "::1", 80, {} }));
    EXPECT_EQ(
        SystemProxySettings::parseProxyURL("socks5://s.example"), (ProxyEntry { Type::Socks, "s.example", 1080, {} }));
    EXPECT_EQ(SystemProxySettings::parseProxyURL("pac+http://pac.example/p.pac"),
        (ProxyEntry { Type::AutoConfig, {}, 0, "http://pac.example/p.pac" }));
    EXPECT_EQ(SystemProxySettings::parseProxyURL("wpad://"),
        (ProxyEntry { Type::AutoConfig, {}, 0, "http://wpad/wpad.dat" }));
    for (const char* unusable : { "ftp://f.example:21", "http://", "http://h:99999", "pac+", "cache.example:3128" })
        EXPECT_EQ(SystemProxySettings::parseProxyURL(unusable), std::nullopt) << unusable;
}

TEST(SystemProxySettings, FollowsTheEnvironment)
{
    ProxyEnvironment environment;
    environment.set("http_proxy", "http://127.0.0.1:3128");
    environment.set("https_proxy", "http://127.0.0.1:3129");
    EXPECT_EQ(SystemProxySettings::proxiesForURL("http://files.corp.example/a"),
        (std::vector<ProxyEntry> { { Type::Http, "127.0.0.1", 3128, {} } }));
    EXPECT_EQ(SystemProxySettings::proxiesForURL("https://files.corp.example/a"),
        (std::vector<ProxyEntry> { { Type::Http, "127.0.0.1", 3129, {} } }));
    EXPECT_EQ(ProxyResolver().choose("https://files.corp.example/a", "", 0, ""),
        (ProxyChoice { ProxyChoice::Type::Http, "127.0.0.1", 3129 }));

    // A change applies to the next lookup.
    environment.set("no_proxy", ".corp.example");
    EXPECT_EQ(SystemProxySettings::proxiesForURL("https://files.corp.example/a"), std::vector<ProxyEntry> { {} });
    EXPECT_EQ(SystemProxySettings::proxiesForURL("https://www.example.org/"),
        (std::vector<ProxyEntry> { { Type::Http, "127.0.0.1", 3129, {} } }));
    EXPECT_EQ(ProxyResolver().choose("https://files.corp.example/a", "", 0, ""), ProxyChoice {});
}
