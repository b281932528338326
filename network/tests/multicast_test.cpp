// Multicast joins in a network namespace of the test's own: the binary runs
// itself again under "unshare -n", brings lo up with multicast, routes
// 224.0.0.0/4 to it and adds 127.0.0.2 as a second source address.
#include <chrono>
#include <cstdlib>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <testsupport.h>
#include <cvnkit/wirrel.h>

#include "nettest.h"

using namespace cvn::net;

namespace {

constexpr const char* kGroup = "239.255.1.2";

// Separates the two runs of the binary: the outer test skips itself when this is true, the
// MulticastInside tests when it is false.
bool inside() { return cvn::testing::in_test_netns(); }

// Sends one datagram from the given local address to the group.
void send_from(const char* source, int port, const std::string& text) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    // The port stays 0, so the kernel picks one; the source address is what a source-specific join
    // filters on.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    in_addr ifaddr{};
    ::inet_pton(AF_INET, source, &ifaddr);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr);
    // Sender and receiver are on the same host, so local delivery of group datagrams is requested
    // here and not left to the default.
    unsigned char loop = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, kGroup, &to.sin_addr);
    ASSERT_EQ(::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(text.size()));
    ::close(fd);
}

std::string receive_one(CVN_UDPClient& c) {
    char buf[64];
    int n = c.receive(buf, sizeof buf);
    // A result of zero or less becomes text such as "<-2>", so a receive that got nothing can be
    // compared like a message and shows its code on a mismatch.
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "<" + std::to_string(n) + ">";
}

TEST(Multicast, InOwnNetworkNamespace) {
    if (inside()) GTEST_SKIP() << "the outer run only";
    if (!cvn::testing::netns_permitted()) GTEST_SKIP() << "no permission to make a network namespace";
    auto r = cvn::testing::rerun_in_test_netns("MulticastInside.*");
    EXPECT_EQ(r.status, 0) << r.out;
    // The exit status is also 0 when tests are skipped, but skipped tests are not counted as
    // passed. This line proves that both inner tests ran, and its number must follow the number of
    // MulticastInside tests.
    EXPECT_NE(r.out.find("[  PASSED  ] 2 tests"), std::string::npos) << r.out;
}

class MulticastInside : public ::testing::Test {
protected:
    void SetUp() override {
        if (!inside()) GTEST_SKIP() << "runs inside the namespace only";
    }
};

TEST_F(MulticastInside, SourceSpecificJoinHearsOnlyTheNamedSource) {
    int port = cvn::testing::free_udp_port();
    CVN_UDPClient c;
    ASSERT_EQ(c.Connect(kGroup, port, 500, "127.0.0.2"), 0);
    send_from("127.0.0.1", port, "from-1");
    send_from("127.0.0.2", port, "from-2");
    // Datagrams from the other source are sent both before and after the wanted one. If the filter
    // let them through, the first receive would give "from-1" or the second "from-1-again" in
    // place of "<-2>".
    send_from("127.0.0.1", port, "from-1-again");
    EXPECT_EQ(receive_one(c), "from-2");
    EXPECT_EQ(receive_one(c), "<-2>") << "nothing from the other source";
}

TEST_F(MulticastInside, AnySourceJoinHearsEverySource) {
    int port = cvn::testing::free_udp_port();
    CVN_UDPClient c;
    // A null source asks for the any-source join, so both local addresses must be heard, in the
    // order sent.
    ASSERT_EQ(c.Connect(kGroup, port, 500, nullptr), 0);
    send_from("127.0.0.1", port, "from-1");
    send_from("127.0.0.2", port, "from-2");
    EXPECT_EQ(receive_one(c), "from-1");
    EXPECT_EQ(receive_one(c), "from-2");
    // The group and port are the send destination too.
    EXPECT_EQ(c.send("own", 3), 3);
    // The client is itself a member of the group, so its own datagram comes back to it.
    EXPECT_EQ(receive_one(c), "own");
}

}  // namespace
