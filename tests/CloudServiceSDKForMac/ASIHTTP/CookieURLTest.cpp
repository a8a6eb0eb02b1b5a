#include "CloudServiceSDKForMac/ASIHTTP/ASIURL.h"

#include <gtest/gtest.h>

using namespace norvane;

TEST(URL, SplitsEveryPart)
{
    const auto url = URL::parse("HTTPS://User:Pa%20ss@WWW.Example.COM:8443/Docs/a%2Fb;p?x=1&y=%41#Frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->user(), "User");
    EXPECT_EQ(url->password(), "Pa%20ss");
    EXPECT_EQ(url->host(), "www.example.com");
    EXPECT_EQ(url->port(), 8443);
    EXPECT_EQ(url->path(), "/Docs/a%2Fb;p");
    EXPECT_EQ(url->query(), "x=1&y=%41");
    EXPECT_EQ(url->fragment(), "Frag");
    EXPECT_EQ(url->requestTarget(), "/Docs/a%2Fb;p?x=1&y=%41");
    EXPECT_EQ(url->hostAndPort(), "www.example.com:8443");
    EXPECT_EQ(url->string(), "https://User:Pa%20ss@www.example.com:8443/Docs/a%2Fb;p?x=1&y=%41#Frag");
}

TEST(URL, PortsAndEmptyParts)
{
    const auto plain = URL::parse("http://example.com");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->port(), 0);
    EXPECT_EQ(plain->effectivePort(), 80);
    EXPECT_EQ(plain->path(), "");
    EXPECT_EQ(plain->requestTarget(), "/");
    EXPECT_FALSE(plain->hasQuery());
    EXPECT_FALSE(plain->hasFragment());
    EXPECT_EQ(URL::parse("https://h/")->effectivePort(), 443);
    EXPECT_EQ(URL::parse("https://h:/")->port(), 0) << "an empty port is no port";

    // An empty query is kept apart from no query.
    const auto emptyQuery = URL::parse("http://h/p?");
    EXPECT_TRUE(emptyQuery->hasQuery());
    EXPECT_EQ(emptyQuery->string(), "http://h/p?");
    EXPECT_EQ(URL::parse("http://u@h/")->string(), "http://u@h/");
}

TEST(URL, IPv6Literals)
{
    const auto url = URL::parse("http://[2001:DB8::1]:8080/x");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->host(), "2001:db8::1");
    EXPECT_TRUE(url->isIPv6Host());
    EXPECT_EQ(url->port(), 8080);
    EXPECT_EQ(url->hostAndPort(), "[2001:db8::1]:8080");
    EXPECT_EQ(url->string(), "http://[2001:db8::1]:8080/x");
    EXPECT_EQ(URL::parse("http://[::1]/")->host(), "::1");
    EXPECT_EQ(URL::parse("http://[::1]/")->port(), 0);
    EXPECT_FALSE(URL::parse("http://127.0.0.1/")->isIPv6Host());
}

TEST(URL, RefusesWhatCannotBeRequested)
{
    for (const char* bad : {
             "example.com/path", // no scheme
             "/absolute/path",
             "1http://h/", // a scheme starts with a letter
             "http:///path", // no host
             "http:path",
             "http://exa mple.com/",
             "http://ex<ample.com/",
             "http://h:99999/",
             "http://h:12a/",
             "http://[zz::1]/",
             "http://[::1/",
             "http://[::1]x/",
             "http://h/a\r\nX-Injected: 1",
             "http://h/\x7f",
         })
        EXPECT_FALSE(URL::parse(bad)) << bad;
    // Other schemes may have no host.
    EXPECT_EQ(URL::parse("file:///tmp/a")->path(), "/tmp/a");
}

TEST(URL, EscapesSpacesAndNonASCIIInThePath)
{
    const auto url = URL::parse("  http://h/a b/日?q r#f g\t");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->path(), "/a%20b/%E6%97%A5");
    EXPECT_EQ(url->query(), "q%20r");
    EXPECT_EQ(url->fragment(), "f%20g");
}

TEST(URLResolve, NormalExamples)
{
    const auto base = URL::parse("http://a/b/c/d;p?q");
    ASSERT_TRUE(base);
    const std::pair<const char*, const char*> cases[] = {
        { "g:h", "g:h" },
        { "g", "http://a/b/c/g" },
        { "./g", "http://a/b/c/g" },
        { "g/", "http://a/b/c/g/" },
        { "/g", "http://a/g" },
        { "//g", "http://g" },
        { "?y", "http://a/b/c/d;p?y" },
        { "g?y", "http://a/b/c/g?y" },
        { "#s", "http://a/b/c/d;p?q#s" },
        { "g#s", "http://a/b/c/g#s" },
        { ";x", "http://a/b/c/;x" },
        { "g;x", "http://a/b/c/g;x" },
        { "", "http://a/b/c/d;p?q" },
        { ".", "http://a/b/c/" },
        { "./", "http://a/b/c/" },
        { "..", "http://a/b/" },
        { "../", "http://a/b/" },
        { "../g", "http://a/b/g" },
        { "../..", "http://a/" },
        { "../../", "http://a/" },
        { "../../g", "http://a/g" },
    };
    for (const auto& [reference, expected] : cases) {
        const auto resolved = base->resolve(reference);
        ASSERT_TRUE(resolved) << reference;
        EXPECT_EQ(resolved->string(), expected) << reference;
    }
}

TEST(URLResolve, AbnormalExamples)
{
    const auto base = URL::parse("http://a/b/c/d;p?q");
    const std::pair<const char*, const char*> cases[] = {
        { "../../../g", "http://a/g" },
        { "/./g", "http://a/g" },
        { "/../g", "http://a/g" },
        { "g.", "http://a/b/c/g." },
        { ".g", "http://a/b/c/.g" },
        { "g..", "http://a/b/c/g.." },
        { "./../g", "http://a/b/g" },
        { "./g/.", "http://a/b/c/g/" },
        { "g/./h", "http://a/b/c/g/h" },
        { "g/../h", "http://a/b/c/h" },
        { "g;x=1/./y", "http://a/b/c/g;x=1/y" },
        { "g?y/./x", "http://a/b/c/g?y/./x" },
        { "g#s/../x", "http://a/b/c/g#s/../x" },
        { "HTTP://A/b/../c", "http://a/c" },
    };
    for (const auto& [reference, expected] : cases) {
        const auto resolved = base->resolve(reference);
        ASSERT_TRUE(resolved) << reference;
        EXPECT_EQ(resolved->string(), expected) << reference;
    }
    // A reference with an http scheme and no host names nothing that can be requested.
    EXPECT_FALSE(base->resolve("http:g"));
    EXPECT_FALSE(base->resolve("//bad host/"));
}

TEST(URLResolve, RedirectLocations)
{
    const auto base = URL::parse("https://user:pw@files.example.com:8443/api/v1/items?page=2#top");
    ASSERT_TRUE(base);
    const std::pair<const char*, const char*> cases[] = {
        { "/login?next=%2F", "https://user:pw@files.example.com:8443/login?next=%2F" },
        { "other", "https://user:pw@files.example.com:8443/api/v1/other" },
        { "?page=3", "https://user:pw@files.example.com:8443/api/v1/items?page=3" },
        { "//cdn.example.net/x", "https://cdn.example.net/x" },
        { "http://[::1]:81/a/./b/../c", "http://[::1]:81/a/c" },
        { " /padded ", "https://user:pw@files.example.com:8443/padded" },
    };
    for (const auto& [location, expected] : cases) {
        const auto resolved = base->resolve(location);
        ASSERT_TRUE(resolved) << location;
        EXPECT_EQ(resolved->string(), expected) << location;
    }
    // A base without a path resolves a relative reference below "/".
    EXPECT_EQ(URL::parse("http://h")->resolve("x")->string(), "http://h/x");
}
