// Port names written as endpoints: host:port and [address]:port, taken only when no
// variable and no table row claims the name.
#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"
#include "transport/port.h"

namespace {

// One row of the table: the name given to p_getaddrbyname, an optional variable of that same name,
// and either the expected error or the expected address text and port.
struct LiteralCase {
    const char *what;
    const char *name;
    const char *env_value;  // of a variable named `name`; null: none
    int error;              // 0: resolves
    const char *address;
    // Compared after ntohs, so it is in host byte order.
    uint16_t port_number;
};

// Error rows leave address null and port 0; the test returns before reading either for those rows.
const LiteralCase literal_cases[] = {
    {"ipv4 and port", "127.0.0.1:5000", nullptr, 0, "127.0.0.1", 5000},
    {"host name and port", "localhost:6000", nullptr, 0, "127.0.0.1", 6000},
    {"bracketed ipv4", "[127.0.0.2]:7000", nullptr, 0, "127.0.0.2", 7000},
    {"port zero", "127.0.0.1:0", nullptr, 0, "127.0.0.1", 0},
    {"highest port", "127.0.0.1:65535", nullptr, 0, "127.0.0.1", 65535},
    {"variable wins over the literal", "127.0.0.1:5000", "127.0.0.3:6000", 0, "127.0.0.3", 6000},
    {"table row is not a literal", "localhost", nullptr, 0, "127.0.0.1", 4991},
    {"bracketed ipv6", "[::1]:5000", nullptr, 0, "::1", 5000},
    {"ipv6 in a variable", "ZT_V6_SERVER", "[2001:db8::7]:6000", 0, "2001:db8::7", 6000},
    {"ipv6 variable without a port", "ZT_V6_SERVER", "[::1]", 0, "::1", 4989},
    {"ipv4 variable without a port", "ZT_V4_SERVER", "127.0.0.5", 0, "127.0.0.5", 4989},
    {"port above 65535", "127.0.0.1:65536", nullptr, port::E_NAME, nullptr, 0},
    {"no port", "127.0.0.1:", nullptr, port::E_NAME, nullptr, 0},
    {"no host", ":5000", nullptr, port::E_NAME, nullptr, 0},
    {"port not numeric", "127.0.0.1:50x", nullptr, port::E_NAME, nullptr, 0},
    {"signed port", "127.0.0.1:+50", nullptr, port::E_NAME, nullptr, 0},
    {"two colons", "a:b:5000", nullptr, port::E_NAME, nullptr, 0},
    {"bare ipv6", "::1", nullptr, port::E_NAME, nullptr, 0},
    {"bracket without colon", "[127.0.0.1]5000", nullptr, port::E_NAME, nullptr, 0},
    {"unclosed bracket", "[127.0.0.1:5000", nullptr, port::E_NAME, nullptr, 0},
    {"empty brackets", "[]:5000", nullptr, port::E_NAME, nullptr, 0},
};

class LiteralNames : public ::testing::TestWithParam<LiteralCase> {};

TEST_P(LiteralNames, ResolveOnlyWhenWellFormed) {
    const LiteralCase &c = GetParam();
    std::optional<zt_test::ScopedEnv> variable;
    // The variable exists only while this case runs; it is set only when the row gives a value.
    if (c.env_value != nullptr) variable.emplace(c.name, c.env_value);
    // Zeroed so that a record the call did not write still has sin_family 0, which the error
    // branch checks.
    p_attr_t attr{};
    // Cleared so that an error left by an earlier case cannot satisfy the check on qor_errno.
    qor_errno = 0;
    const int rc = p_getaddrbyname(c.name, &attr);
    if (c.error != 0) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(qor_errno, c.error);
        EXPECT_EQ(attr.r_addr.a_sin.sin_family, 0) << "the record is written only on success";
        return;
    }
    // ASSERT stops the case here, so the reads below never look at an unwritten record; on failure
    // the error is printed in hex.
    ASSERT_EQ(rc, 0) << std::hex << qor_errno;
    EXPECT_EQ(port::host_text(attr.r_addr), c.address);
    EXPECT_EQ(port::is_ipv6(attr.r_addr), std::string(c.address).find(':') != std::string::npos);
    EXPECT_EQ(ntohs(attr.r_addr.a_sin.sin_port), c.port_number);
    EXPECT_EQ(attr.r_type, P_TYPE_STREAM);
}

// Test names are built from `what`: each character that is not a letter or digit becomes '_', so
// "port above 65535" gives "port_above_65535".
INSTANTIATE_TEST_SUITE_P(Forms, LiteralNames, ::testing::ValuesIn(literal_cases),
                         [](const auto &info) {
                             std::string name;
                             for (const char *p = info.param.what; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

}  // namespace
