// The controller address every driver parses: its text forms, packed bytes,
// socket addresses and the refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/net.hpp"

namespace korvane {
namespace {

using namespace std::string_literals;

TEST(IpAddress, TextsParseAndPrintInTheStandardForms) {
  struct Case {
    std::string text;
    std::optional<std::string> printed;  // nullopt: refused
  };
  const Case cases[] = {
      {"192.0.2.10", "192.0.2.10"},
      {"2001:0db8:0:0:0:0:0:1", "2001:db8::1"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},  // kept as written until unmapped
      {"robot", std::nullopt},
      {"10.0.0.1:80", std::nullopt},
      {" 192.0.2.10", std::nullopt},
      {"", std::nullopt},
      // A NUL would end the text for the system's parser: the address must
      // not be read from what stands before it.
      {"192.0.2.10\0junk"s, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto a = IpAddress::parse(c.text);
    ASSERT_EQ(a.has_value(), c.printed.has_value()) << c.text;
    if (a) {
      EXPECT_EQ(a->text(), *c.printed);
    }
  }
}

TEST(IpAddress, PackedBytesSocketAddressesAndUnmapping) {
  EXPECT_EQ(IpAddress::from_packed(std::vector<std::uint8_t>{192, 0, 2, 10}), IpAddress::parse("192.0.2.10"));
  EXPECT_FALSE(IpAddress::from_packed(std::vector<std::uint8_t>(5)));

  for (const char* text : {"192.0.2.10", "2001:db8::1"}) {
    const IpAddress a = *IpAddress::parse(text);
    sockaddr_storage sa;
    a.sockaddr_for(60008, sa);
    EXPECT_EQ(sa.ss_family, a.family());
    EXPECT_EQ(IpAddress::from_sockaddr(sa), a) << text;
    EXPECT_EQ(a.unmapped(), a);
  }
  const IpAddress mapped = *IpAddress::parse("::ffff:192.0.2.1");
  EXPECT_TRUE(mapped.is_v6());
  EXPECT_EQ(mapped.unmapped(), IpAddress::parse("192.0.2.1"));
  EXPECT_NE(mapped.hash(), mapped.unmapped().hash());
}

}  // namespace
}  // namespace korvane
