#include "navidrome_endpoint.h"

#include <gtest/gtest.h>

#include "connection_error.h"

namespace tavlin::connect {
namespace {

using CE = ConnectionError;

struct MakeCase {
  const char* name;
  std::string input;
  bool consent;
  std::string address;            // expected canonical address when accepted
  std::optional<ConnectionError> error;
};

class MakeEndpoint : public ::testing::TestWithParam<MakeCase> {};

TEST_P(MakeEndpoint, ValidatesAndCanonicalises) {
  const MakeCase& c = GetParam();
  auto endpoint = NavidromeEndpoint::make(c.input, c.consent);
  if (c.error) {
    ASSERT_FALSE(endpoint) << c.input << " gave " << endpoint->address();
    EXPECT_EQ(connectionError(endpoint.error()), c.error) << c.input;
  } else {
    ASSERT_TRUE(endpoint) << c.input << ": " << endpoint.error().message();
    EXPECT_EQ(endpoint->address(), c.address);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, MakeEndpoint,
    ::testing::Values(
        MakeCase{"bare_host_with_spaces", "  music.example.com \n", false, "https://music.example.com", {}},
        MakeCase{"capital_scheme_port_and_base_path", "HTTPS://Music.Example.com:8443/navidrome/", false,
                 "https://Music.Example.com:8443/navidrome", {}},
        MakeCase{"several_trailing_slashes", "https://h.example.com/a/b///", false, "https://h.example.com/a/b", {}},
        MakeCase{"bare_host_and_port_is_https", "music.example.com:4533", false, "https://music.example.com:4533", {}},
        MakeCase{"trailing_dot", "https://music.example.com./", false, "https://music.example.com.", {}},
        MakeCase{"http_localhost", "http://localhost:4533", false, "http://localhost:4533", {}},
        MakeCase{"http_localhost_capitals", "http://LocalHost", false, "http://LocalHost", {}},
        MakeCase{"http_loopback", "http://127.0.0.1", false, "http://127.0.0.1", {}},
        MakeCase{"http_ipv6_loopback", "http://[::1]:4533", false, "http://[::1]:4533", {}},
        MakeCase{"http_private_without_consent", "http://192.168.1.10:4533", false, "", CE::httpsRequired},
        MakeCase{"http_private_with_consent", "http://192.168.1.10:4533", true, "http://192.168.1.10:4533", {}},
        MakeCase{"http_cgnat_with_consent", "http://100.101.102.103", true, "http://100.101.102.103", {}},
        MakeCase{"http_name_even_with_consent", "http://nas.example.com", true, "", CE::httpsRequired},
        MakeCase{"http_public_ip_with_consent", "http://8.8.8.8", true, "", CE::httpsRequired},
        MakeCase{"ftp", "ftp://music.example.com", false, "", CE::invalidAddress},
        MakeCase{"empty", "   ", false, "", CE::invalidAddress},
        MakeCase{"backslash", "https://music.example.com\\x", false, "", CE::invalidAddress},
        MakeCase{"control_character", "https://music.exa\x01mple.com", false, "", CE::invalidAddress},
        MakeCase{"zero_width_space", "https://music\xe2\x80\x8b.example.com", false, "", CE::invalidAddress},
        MakeCase{"empty_port", "https://music.example.com:", false, "", CE::invalidAddress},
        MakeCase{"empty_port_with_path", "https://music.example.com:/x", false, "", CE::invalidAddress},
        MakeCase{"port_zero", "https://music.example.com:0", false, "", CE::invalidAddress},
        MakeCase{"port_too_big", "https://music.example.com:65536", false, "", CE::invalidAddress},
        MakeCase{"user", "https://me@music.example.com", false, "", CE::invalidAddress},
        MakeCase{"user_and_password", "https://me:pw@music.example.com", false, "", CE::invalidAddress},
        MakeCase{"empty_query", "https://music.example.com/?", false, "", CE::invalidAddress},
        MakeCase{"query", "https://music.example.com/?a=1", false, "", CE::invalidAddress},
        MakeCase{"empty_fragment", "https://music.example.com/#", false, "", CE::invalidAddress},
        MakeCase{"dot_dot_piece", "https://music.example.com/a/../b", false, "", CE::invalidAddress},
        MakeCase{"dot_piece", "https://music.example.com/./b", false, "", CE::invalidAddress},
        MakeCase{"encoded_slash_piece", "https://music.example.com/a%2Fb", false, "", CE::invalidAddress},
        MakeCase{"encoded_dot_dot", "https://music.example.com/%2e%2e", false, "", CE::invalidAddress},
        MakeCase{"encoded_control", "https://music.example.com/a%00", false, "", CE::invalidAddress},
        MakeCase{"ipv6_zone", "https://[fe80::1%25en0]", false, "", CE::invalidAddress},
        MakeCase{"ipv4_shorthand", "http://127.1", false, "", CE::invalidAddress},
        MakeCase{"octal_ipv4", "https://0177.0.0.1", false, "", CE::invalidAddress},
        MakeCase{"hex_ipv4", "https://0x7f000001", false, "", CE::invalidAddress},
        MakeCase{"five_numbers", "https://1.2.3.4.5", false, "", CE::invalidAddress},
        MakeCase{"dash_label", "https://-music.example.com", false, "", CE::invalidAddress},
        MakeCase{"long_label", "https://" + std::string(64, 'a') + ".com", false, "", CE::invalidAddress},
        MakeCase{"underscore", "https://my_host.example.com", false, "", CE::invalidAddress},
        MakeCase{"empty_label", "https://a..example.com", false, "", CE::invalidAddress},
        MakeCase{"percent_host", "https://ex%61mple.com", false, "", CE::invalidAddress},
        MakeCase{"encoded_space_in_path", "https://music.example.com/my%20music", false,
                 "https://music.example.com/my%20music", {}},
        MakeCase{"ipv_future", "https://[v7.music.example.com]", false, "", CE::invalidAddress},
        MakeCase{"ipv_future_with_port", "https://[v1.x]:443", false, "", CE::invalidAddress},
        MakeCase{"path_piece_of_broken_utf8", "https://music.example.com/a%FFb", false, "", CE::invalidAddress},
        MakeCase{"path_piece_overlong_utf8", "https://music.example.com/%C0%AF", false, "", CE::invalidAddress},
        MakeCase{"path_piece_surrogate", "https://music.example.com/%ED%A0%80", false, "", CE::invalidAddress},
        MakeCase{"path_piece_of_utf8", "https://music.example.com/%EC%9D%8C%EC%95%85", false,
                 "https://music.example.com/%EC%9D%8C%EC%95%85", {}},
        // A port keeps its number, however many zeros were typed before it.
        MakeCase{"port_with_a_leading_zero", "https://music.example.com:0443", false, "https://music.example.com:443", {}},
        MakeCase{"port_with_leading_zeros", "https://music.example.com:000443", false, "https://music.example.com:443", {}},
        MakeCase{"port_zeros_only", "https://music.example.com:0000", false, "", CE::invalidAddress}),
    [](const auto& info) { return info.param.name; });

TEST(Endpoint, EqualityIsByCanonicalUrl) {
  EXPECT_EQ(NavidromeEndpoint::make("music.example.com/", false).value(),
            NavidromeEndpoint::make("HTTPS://music.example.com", false).value());
}

TEST(Endpoint, HelpersFollowTheirRules) {
  EXPECT_EQ(unbracket("[::1]"), "::1");
  EXPECT_EQ(unbracket("[::1"), "[::1");
  EXPECT_EQ(unbracket(""), "");
  EXPECT_TRUE(validDNSName("Music.Example.COM."));
  EXPECT_FALSE(validDNSName("."));
  EXPECT_FALSE(validDNSName(std::string(254, 'a')));
}

struct PublicCase {
  const char* name;
  std::string address;
  std::vector<std::string> answers;  // what the resolver returns; empty with failDns for a failure
  bool failDns;
  std::optional<ConnectionError> error;
  bool resolves;  // whether a lookup is expected
};

class PublicCheck : public ::testing::TestWithParam<PublicCase> {};

TEST_P(PublicCheck, Decides) {
  const PublicCase& c = GetParam();
  auto endpoint = NavidromeEndpoint::make(c.address, true);
  ASSERT_TRUE(endpoint) << c.address;
  std::vector<std::string> asked;
  const Resolver resolver = [&](const std::string& name) -> Result<std::vector<std::string>> {
    asked.push_back(name);
    if (c.failDns) return fail(makeError(ConnectionError::dnsUnavailable));
    return c.answers;
  };
  const Error err = endpoint->validatePublicHTTPS(resolver);
  EXPECT_EQ(connectionError(err), c.error) << err.message();
  EXPECT_EQ(!asked.empty(), c.resolves);
  if (!asked.empty()) {
    EXPECT_TRUE(asked.front().ends_with(".") && !asked.front().ends_with(".."));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, PublicCheck,
    ::testing::Values(PublicCase{"public_ipv4_no_lookup", "https://8.8.8.8", {}, false, {}, false},
                      PublicCase{"private_ipv4", "https://192.168.1.10", {}, false, CE::nonPublicAddress, false},
                      PublicCase{"documentation_ipv6", "https://[2001:db8::1]", {}, false, CE::nonPublicAddress, false},
                      PublicCase{"plain_http", "http://192.168.1.10", {}, false, CE::httpsRequired, false},
                      PublicCase{"single_label", "https://nas", {}, false, CE::nonPublicAddress, false},
                      PublicCase{"home_arpa", "https://nas.home.arpa", {}, false, CE::nonPublicAddress, false},
                      PublicCase{"local_with_dot", "https://nas.local.", {}, false, CE::nonPublicAddress, false},
                      PublicCase{"tunnel", "https://box.trycloudflare.com", {}, false, CE::tunnelAddress, false},
                      PublicCase{"mesh_vpn", "https://pc.tailnet.ts.net", {}, false, CE::tunnelAddress, false},
                      PublicCase{"public_and_private_answers", "https://music.example.com", {"8.8.8.8", "10.0.0.2"},
                                 false, CE::nonPublicAddress, true},
                      PublicCase{"unparsable_answer", "https://music.example.com", {"garbage"}, false,
                                 CE::nonPublicAddress, true},
                      PublicCase{"no_answer", "https://music.example.com", {}, false, CE::dnsUnavailable, true},
                      PublicCase{"lookup_fails", "https://music.example.com", {}, true, CE::dnsUnavailable, true},
                      PublicCase{"public_answers", "https://Music.Example.com.", {"8.8.8.8", "2606:4700::1111"}, false,
                                 {}, true}),
    [](const auto& info) { return info.param.name; });

// Numeric names only: anything else would ask the machine's DNS server, off this machine.
TEST(SystemDNS, ResolvesNumericNamesWithoutTheNetwork) {
  auto v4 = SystemDNS::addresses("127.0.0.1");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->front(), "127.0.0.1");
  auto v6 = SystemDNS::addresses("::1");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->front(), "::1");
}

}  // namespace
}  // namespace tavlin::connect
