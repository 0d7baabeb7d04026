/*
 * Checks which sessions sessionURL turns into a URL and how userConfigDir chooses between its two
 * environment variables. The URL cases run as one parameterized test, in which an empty expected
 * URL stands for a refusal.
 */
#include "session.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tavlin {
namespace {

const std::string kToken = "S0KJtENJl3pBbOun6toXI_P4_dUCXo0iGYKjvFZtzRw";  // 32 bytes

struct UrlCase {
  const char* name;
  Session session;
  std::string url;  // empty: refused
};

class SessionUrl : public testing::TestWithParam<UrlCase> {};

TEST_P(SessionUrl, ValidatesAndFormats) {
  auto url = sessionURL(GetParam().session);
  // Refusals share one message, whichever part of the session was wrong.
  if (GetParam().url.empty()) {
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().message(), "로컬 설정 세션을 확인할 수 없습니다.");
  } else {
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, GetParam().url);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, SessionUrl,
    testing::Values(UrlCase{"loopback", {"127.0.0.1:4000", kToken}, "http://127.0.0.1:4000/#" + kToken},
                    UrlCase{"other_loopback", {"127.1.2.3:80", kToken}, "http://127.1.2.3:80/#" + kToken},
                    UrlCase{"ipv6_loopback", {"[::1]:4000", kToken}, "http://[::1]:4000/#" + kToken},
                    UrlCase{"port_zero", {"127.0.0.1:0", kToken}, ""},
                    UrlCase{"not_loopback", {"192.168.0.2:4000", kToken}, ""},
                    UrlCase{"host_name", {"localhost:4000", kToken}, ""},
                    UrlCase{"no_port", {"127.0.0.1", kToken}, ""},
                    UrlCase{"port_too_big", {"127.0.0.1:70000", kToken}, ""},
                    UrlCase{"short_token", {"127.0.0.1:4000", kToken.substr(0, 42)}, ""},
                    UrlCase{"padded_token", {"127.0.0.1:4000", kToken + "="}, ""},
                    UrlCase{"empty_token", {"127.0.0.1:4000", ""}, ""}),
    [](const auto& info) { return info.param.name; });

TEST(UserConfigDir, PrefersXdgThenHome) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // Copied before the first setenv, which may invalidate the pointer getenv returned.
  const std::string savedXdg = xdg ? xdg : "";
  ::setenv("XDG_CONFIG_HOME", "/x/config", 1);
  EXPECT_EQ(userConfigDir().value(), "/x/config");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  EXPECT_FALSE(userConfigDir());
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(userConfigDir().value(), "/home/u/.config");
  if (xdg) ::setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
}

}  // namespace
}  // namespace tavlin
