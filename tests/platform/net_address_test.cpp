// Address literals as hosts carry them, the classes of addresses, ranges, and the system
// resolver.
#include <gtest/gtest.h>

#include "platform/net_address.hpp"

namespace {

namespace net = platform::net;
using net::AddressClass;

struct LiteralCase {
  const char* host;
  std::optional<std::string> address;  // standard text; none: not a literal
};

TEST(NetAddress, HostLiteralsReadAsTheResolverReadsThem) {
  const LiteralCase cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"0x7f.1", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"},
      {"10.0.0.5.", "10.0.0.5"},
      {"[::1]", "::1"},
      {"[::ffff:127.0.0.1]", "::ffff:127.0.0.1"},
      {"[FD00::1]", "fd00::1"},
      {"::1", "::1"},
      {"256.0.0.1", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"4294967296", std::nullopt},
      {"1.2.65536", std::nullopt},
      {"089", std::nullopt},
      {"example.org", std::nullopt},
      {"1.2.3.example", std::nullopt},
      {"[127.0.0.1]", std::nullopt},
      {"[fe80::1%eth0]", std::nullopt},
      {"", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto a = net::parse_host_literal(c.host);
    // Stops the test unless both sides agree on having a value, so the dereference of c.address
    // below is valid.
    ASSERT_EQ(a.has_value(), c.address.has_value());
    if (a) EXPECT_EQ(a->to_string(), *c.address);
  }
}

struct ClassCase {
  const char* address;
  AddressClass expected;
};

TEST(NetAddress, ClassesOfAddressesJudgeEmbeddedIpv4ByItsOwnClass) {
  const ClassCase cases[] = {
      {"8.8.8.8", AddressClass::Public},
      {"172.32.0.1", AddressClass::Public},
      {"172.31.0.1", AddressClass::Private},
      {"10.1.2.3", AddressClass::Private},
      {"192.168.1.1", AddressClass::Private},
      {"127.0.0.2", AddressClass::Loopback},
      {"0.0.0.0", AddressClass::Unspecified},
      {"0.0.0.1", AddressClass::Unspecified},
      {"169.254.169.254", AddressClass::LinkLocal},
      {"100.64.0.1", AddressClass::SharedNat},
      {"100.127.255.255", AddressClass::SharedNat},
      {"100.128.0.1", AddressClass::Public},
      {"224.0.0.1", AddressClass::Multicast},
      {"255.255.255.255", AddressClass::Broadcast},
      {"240.0.0.1", AddressClass::Reserved},
      {"192.0.2.1", AddressClass::Reserved},
      {"198.18.0.1", AddressClass::Reserved},
      {"::", AddressClass::Unspecified},
      {"::1", AddressClass::Loopback},
      {"::ffff:127.0.0.1", AddressClass::Loopback},
      {"::ffff:10.0.0.1", AddressClass::Private},
      {"::ffff:8.8.8.8", AddressClass::Public},
      {"::127.0.0.1", AddressClass::Reserved},
      {"64:ff9b::7f00:1", AddressClass::Loopback},
      {"64:ff9b::808:808", AddressClass::Public},
      {"64:ff9b:1::1", AddressClass::Private},
      {"2002:7f00:1::1", AddressClass::Loopback},
      {"2002:808:808::1", AddressClass::Public},
      {"fd00::1", AddressClass::UniqueLocal},
      {"fc00::1", AddressClass::UniqueLocal},
      {"fe80::1", AddressClass::LinkLocal},
      {"fec0::1", AddressClass::Private},
      {"ff02::1", AddressClass::Multicast},
      {"2001:db8::1", AddressClass::Reserved},
      {"2001::1", AddressClass::Reserved},
      {"100::1", AddressClass::Reserved},
      {"2606:4700::1111", AddressClass::Public},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto a = net::parse_address(c.address);
    ASSERT_TRUE(a);
    // Compares the names, so a failure prints words for the two classes.
    EXPECT_EQ(net::class_name(net::classify(*a)), net::class_name(c.expected));
  }
}

TEST(NetAddress, RangesContainTheirAddressesAndTheMappedForms) {
  // Entries may be separated by commas, blanks or both.
  auto ranges = net::parse_cidr_list("127.0.0.1/32, 10.0.0.0/8  fd00::/8");
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[1].to_string(), "10.0.0.0/8");
  // Dereferences the parsed address unchecked, so it may be called only with valid address text.
  auto in = [&](const char* text) { return net::any_contains(ranges, *net::parse_address(text)); };
  EXPECT_TRUE(in("127.0.0.1"));
  EXPECT_FALSE(in("127.0.0.2"));
  EXPECT_TRUE(in("10.255.0.1"));
  // An IPv4-mapped address is looked up as the IPv4 address inside it, so it matches the /32 entry
  // although it is written as IPv6.
  EXPECT_TRUE(in("::ffff:127.0.0.1"));
  EXPECT_TRUE(in("fd12::3"));
  EXPECT_FALSE(in("fe80::1"));
  // Host bits past the prefix are cleared.
  EXPECT_EQ(net::parse_cidr("192.168.7.9/16").to_string(), "192.168.0.0/16");
  // Without a prefix length the range is the single address, which for IPv6 means /128.
  EXPECT_EQ(net::parse_cidr("::1").to_string(), "::1/128");
  // A blank list is valid and contains nothing, whereas a malformed entry throws, even after a
  // good one.
  EXPECT_TRUE(net::parse_cidr_list("  ").empty());
  for (const char* bad :
       {"10.0.0.0/33", "fd00::/129", "10.0.0.0/", "example.org/8", "10.0.0.0/8x", "1.2.3/8"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(net::parse_cidr(bad), std::invalid_argument);
  }
  EXPECT_THROW(net::parse_cidr_list("127.0.0.1/32,nonsense"), std::invalid_argument);
}

TEST(NetAddress, TheSystemResolverAnswersAddressesAndRefusesUnknownNames) {
  // Numeric names need no DNS; "localhost" comes from the hosts file.
  auto numeric = net::resolve("127.0.0.3", std::chrono::seconds(5));
  ASSERT_EQ(numeric.size(), 1u);
  EXPECT_EQ(numeric[0].to_string(), "127.0.0.3");
  auto local = net::resolve("localhost", std::chrono::seconds(5));
  ASSERT_FALSE(local.empty());
  // The first answer may be IPv4 or IPv6, depending on the hosts file; both loopback addresses
  // have this class.
  EXPECT_EQ(net::classify(local[0]), AddressClass::Loopback);
  // The .invalid domain is reserved and never exists, so the lookup fails with or without a
  // network.
  EXPECT_THROW(net::resolve("no-such-host.invalid", std::chrono::seconds(5)), net::ResolveError);
  std::stop_source stopped;
  // The stop is requested before the call, so even a name that resolves has to end in a
  // ResolveError.
  stopped.request_stop();
  EXPECT_THROW(net::resolve("localhost", std::chrono::seconds(5), stopped.get_token()), net::ResolveError);
}

}  // namespace
