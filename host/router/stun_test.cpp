/*
 * Checks the STUN request bytes and the decisions of bindingAddress without a network. Small
 * builders (be, attribute, xorMapped, answer) assemble datagrams from the inside out, and their
 * optional arguments spoil one field at a time. The table pairs such datagrams with the address
 * expected, and one parameterised test runs them against the same transaction id.
 */
#include "router/stun.h"

#include <gtest/gtest.h>

namespace tavlin::router {
namespace {

// Twelve characters, the length of a STUN transaction id; another length would shift the
// attributes behind it.
const std::string kId = "ABCDEFGHIJKL";

// Writes the low n bytes of v, highest first: be(0x0101, 2) gives 01 01. It does not use the
// big-endian helpers that stun.cpp relies on.
std::string be(uint32_t v, int n) {
  std::string out;
  for (int shift = (n - 1) * 8; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
  return out;
}

// The length field takes the value's size before padding, so "x" is sent as length 1 followed by
// three pad bytes.
std::string attribute(uint16_t type, const std::string& value, char pad = '\0') {
  std::string a = be(type, 2) + be(static_cast<uint32_t>(value.size()), 2) + value;
  while (a.size() % 4 != 0) a += pad;
  return a;
}

// XOR-MAPPED-ADDRESS for a.b.c.d:port with the given family.
std::string xorMapped(std::array<uint8_t, 4> ip, uint16_t port = 40000, uint8_t family = 1) {
  const uint32_t value = (uint32_t(ip[0]) << 24 | uint32_t(ip[1]) << 16 | uint32_t(ip[2]) << 8 | ip[3]) ^ 0x2112A442;
  return attribute(0x0020, std::string(1, '\0') + static_cast<char>(family) + be(port ^ 0x2112, 2) + be(value, 4));
}

// Without `length` the header matches the attributes; a given one makes it disagree with the
// datagram's size.
std::string answer(const std::string& attributes, uint16_t type = 0x0101, const std::string& id = kId,
                   std::optional<uint16_t> length = std::nullopt) {
  return be(type, 2) + be(length.value_or(static_cast<uint16_t>(attributes.size())), 2) + be(0x2112A442, 4) + id + attributes;
}

TEST(BindingRequest, IsTwentyBytesWithCookieAndId) {
  EXPECT_EQ(bindingRequest(kId), be(1, 2) + be(0, 2) + be(0x2112A442, 4) + kId);
}

struct AnswerCase {
  const char* name;
  std::string datagram;
  const char* address;  // nullptr: ignored
};

class BindingAddress : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(BindingAddress, Decides) {
  const auto found = bindingAddress(GetParam().datagram, kId);
  if (GetParam().address == nullptr) {
    // The streamed text is evaluated when the expectation fails, which is when `found` holds an
    // address to print.
    EXPECT_FALSE(found) << found->text();
  } else {
    ASSERT_TRUE(found);
    EXPECT_EQ(found->text(), GetParam().address);
  }
}

const std::string kSoftware = attribute(0x8022, "stund 0.97");  // padded with NUL bytes, as stund does

// One XOR-MAPPED-ADDRESS takes 12 bytes, so the header lengths 16 and 8 are wrong in either
// direction. The last attributes break the framing in three ways: two bytes where a 4-byte header
// is due, a length of 8 with 4 bytes left, and a length of 3 that rounds up to 4 with 3 bytes
// left. They follow a good address, which shows that it is not returned early. Names become test
// names, so they must be unique and use letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, BindingAddress,
    ::testing::Values(
        AnswerCase{"plain", answer(xorMapped({93, 184, 216, 34})), "93.184.216.34"},
        AnswerCase{"padded_attributes_around", answer(kSoftware + xorMapped({93, 184, 216, 34}) + kSoftware), "93.184.216.34"},
        AnswerCase{"padding_bytes_not_inspected", answer(attribute(0x8022, "x", '\xff') + xorMapped({93, 184, 216, 34})),
                   "93.184.216.34"},
        AnswerCase{"mapped_address_ignored", answer(attribute(0x0001, std::string(8, '\x01')) + xorMapped({93, 184, 216, 34})),
                   "93.184.216.34"},
        AnswerCase{"first_xor_mapped_counts", answer(xorMapped({93, 184, 216, 34}) + xorMapped({93, 184, 216, 99})),
                   "93.184.216.34"},
        AnswerCase{"later_bad_xor_mapped_skipped", answer(xorMapped({93, 184, 216, 34}) + xorMapped({1, 2, 3, 4}, 40000, 2)),
                   "93.184.216.34"},
        AnswerCase{"other_transaction", answer(xorMapped({93, 184, 216, 34}), 0x0101, "ABCDEFGHIJKM"), nullptr},
        AnswerCase{"request_not_answer", answer(xorMapped({93, 184, 216, 34}), 0x0001), nullptr},
        AnswerCase{"error_answer", answer(xorMapped({93, 184, 216, 34}), 0x0111), nullptr},
        AnswerCase{"length_too_large", answer(xorMapped({93, 184, 216, 34}), 0x0101, kId, 16), nullptr},
        AnswerCase{"length_too_small", answer(xorMapped({93, 184, 216, 34}), 0x0101, kId, 8), nullptr},
        AnswerCase{"ipv6_family", answer(xorMapped({93, 184, 216, 34}, 40000, 2)), nullptr},
        AnswerCase{"port_zero", answer(xorMapped({93, 184, 216, 34}, 0)), nullptr},
        AnswerCase{"private_address", answer(xorMapped({192, 168, 1, 5})), nullptr},
        AnswerCase{"shared_address", answer(xorMapped({100, 64, 0, 9})), nullptr},
        AnswerCase{"value_length_not_8", answer(attribute(0x0020, std::string(12, '\x01'))), nullptr},
        AnswerCase{"no_xor_mapped", answer(kSoftware), nullptr},
        AnswerCase{"attribute_header_cut", answer(xorMapped({93, 184, 216, 34}) + "\x80\x22"), nullptr},
        AnswerCase{"value_past_the_end", answer(xorMapped({93, 184, 216, 34}) + be(0x8022, 2) + be(8, 2) + "abcd"), nullptr},
        AnswerCase{"unpadded_last_value", answer(xorMapped({93, 184, 216, 34}) + be(0x8022, 2) + be(3, 2) + "abc"), nullptr},
        AnswerCase{"header_only", answer(""), nullptr},
        AnswerCase{"shorter_than_a_header", answer("").substr(0, 19), nullptr}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tavlin::router
