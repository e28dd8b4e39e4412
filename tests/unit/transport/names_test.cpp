// Port names: the environment, "CLIENT" and the built-in table.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "peer.h"
#include "test_support.h"

namespace {

// Every name the tests resolve, and the settings that move the table's rows, removed from
// the environment for a test: a user who moved a server for their own work (the documented
// way) must not see these tests fail.
class NoPortEnvironment {
  public:
    // Each name gets its own guard held in unset_, so the names stay unset for as long as this
    // object lives. The list covers every name in name_cases, plus ZT_DBSERVER2_HOST, which
    // SecondServerHostIsASetting sets.
    NoPortEnvironment() {
        for (const char *name : {"CLIENT", "client", "dbServer1", "DBSERVER1", "dbServer2",
                                 "localhost", "nowhere", "ZT_TEST_PORT", "ZT_DBSERVER2_HOST"}) {
            unset_.push_back(std::make_unique<zt_test::ScopedEnv>(name, std::nullopt));
        }
    }

  private:
    std::vector<std::unique_ptr<zt_test::ScopedEnv>> unset_;
};

// One row of the resolution table. When found is false, the test expects -1 and E_NAME and ignores
// address and port_number.
struct NameCase {
    const char *what;
    const char *name;
    const char *env_value;  // value of the variable named `name`, null: unset
    bool found;
    // Dotted IPv4 text, compared with inet_ntop's rendering of the resolved address.
    const char *address;
    // Host byte order; the test compares it after ntohs.
    uint16_t port_number;
};

// The rows pin how a "host:port" value is read. A host alone keeps the table's port (4989 for
// dbServer1). An empty or non-numeric port gives 0. A port of 70000 keeps its low 16 bits, 70000 -
// 65536 = 4464. ZT_TEST_PORT, which has no table row, resolves only because its variable is set.
const NameCase name_cases[] = {
    {"client without environment", "CLIENT", nullptr, true, "127.0.0.1", 4989},
    {"first database server", "dbServer1", nullptr, true, "127.0.0.1", 4989},
    {"second database server", "dbServer2", nullptr, true, "127.0.0.1", 4990},
    {"localhost row", "localhost", nullptr, true, "127.0.0.1", 4991},
    {"names are case sensitive", "DBSERVER1", nullptr, false, nullptr, 0},
    {"lower-case client is no client", "client", nullptr, false, nullptr, 0},
    {"unknown name", "nowhere", nullptr, false, nullptr, 0},
    {"environment host and port win", "dbServer1", "127.0.0.2:5000", true, "127.0.0.2", 5000},
    {"environment host alone", "dbServer1", "127.0.0.3", true, "127.0.0.3", 4989},
    {"environment host and empty port", "dbServer1", "127.0.0.1:", true, "127.0.0.1", 0},
    {"port above 65535 keeps 16 bits", "dbServer1", "127.0.0.1:70000", true, "127.0.0.1", 4464},
    {"port not numeric", "dbServer1", "127.0.0.1:abc", true, "127.0.0.1", 0},
    {"environment moves the client", "CLIENT", "127.0.0.4:7000", true, "127.0.0.4", 7000},
    {"environment names any port", "ZT_TEST_PORT", "localhost:6000", true, "127.0.0.1", 6000},
};

class PortNames : public ::testing::TestWithParam<NameCase> {
  protected:
    // clean_ is built with the fixture, before SetUp runs, so the variable is first unset and then
    // set here. The overwrite flag 1 makes the row's value win.
    void SetUp() override {
        if (GetParam().env_value != nullptr) setenv(GetParam().name, GetParam().env_value, 1);
    }

  private:
    NoPortEnvironment clean_;  // also takes back what SetUp set
};

// A fixture for the tests outside the table; it only provides the clean environment.
class PortNamesRecord : public ::testing::Test {
  private:
    NoPortEnvironment clean_;
};

TEST_P(PortNames, ResolveToHostAndPort) {
    const NameCase &c = GetParam();
    p_attr_t attr{};
    // Cleared so that the E_NAME check reflects this call alone.
    qor_errno = 0;
    int rc = p_getaddrbyname(c.name, &attr);
    if (!c.found) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(qor_errno, port::E_NAME);
        return;
    }
    ASSERT_EQ(rc, 0) << std::hex << qor_errno;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &attr.r_addr.a_sin.sin_addr, text, sizeof text);
    EXPECT_STREQ(text, c.address);
    EXPECT_EQ(ntohs(attr.r_addr.a_sin.sin_port), c.port_number);
    EXPECT_EQ(attr.r_addr.a_sin.sin_family, AF_INET);
    // Resolving must leave the variable's text as it was.
    if (c.env_value != nullptr) {
        EXPECT_STREQ(std::getenv(c.name), c.env_value);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PortNames, ::testing::ValuesIn(name_cases),
                         [](const auto &info) { return zt_test::test_name(info.param.what); });

// Every byte starts as 0x5A, so a field that resolution leaves alone still reads 0x5A5A5A5A. The
// written defaults equal loopback_attr's; 17408 is 0x4400.
TEST_F(PortNamesRecord, WritesTheDefaultsAndKeepsTheCallersFields) {
    p_attr_t attr{};
    std::memset(&attr, 0x5A, sizeof attr);
    ASSERT_EQ(p_getaddrbyname("dbServer1", &attr), 0);
    EXPECT_EQ(attr.r_type, P_TYPE_STREAM);
    EXPECT_EQ(attr.r_backlog, 5);
    EXPECT_EQ(attr.r_role, P_ROLE_CLIENT);
    EXPECT_EQ(attr.r_frame, 17408);
    EXPECT_EQ(attr.r_retry, 6);
    EXPECT_EQ(attr.r_maxtime, 86400000);
    EXPECT_EQ(attr.r_rto_min, 1000);
    EXPECT_EQ(attr.r_timeout, 86400000);
    EXPECT_EQ(attr.r_bufsize, 52000);
    const int32_t untouched = 0x5A5A5A5A;
    EXPECT_EQ(attr.r_addr.a_id, untouched);
    // a_handle is unsigned, so the same pattern is compared as uint32_t.
    EXPECT_EQ(attr.r_addr.a_handle, static_cast<uint32_t>(untouched));
    EXPECT_EQ(attr.r_rto, untouched);
    EXPECT_EQ(attr.r_tsend, untouched);
    EXPECT_EQ(attr.r_trecv, untouched);
    EXPECT_EQ(attr.r_rsv, untouched);
    // Even the sockaddr padding is left as the caller had it.
    EXPECT_EQ(attr.r_addr.a_sin.sin_zero[0], 0x5A);
}

TEST_F(PortNamesRecord, SameNameTwiceGivesTheSameRecord) {
    p_attr_t first{}, second{};
    ASSERT_EQ(p_getaddrbyname("localhost", &first), 0);
    ASSERT_EQ(p_getaddrbyname("localhost", &second), 0);
    // A byte comparison, so every field must match, not just the ones checked elsewhere; one call
    // leaves nothing behind that changes the next.
    EXPECT_EQ(std::memcmp(&first, &second, sizeof first), 0);
}

TEST_F(PortNamesRecord, SecondServerHostIsASetting) {
    setenv("ZT_DBSERVER2_HOST", "127.0.0.9", 1);
    p_attr_t attr{};
    int rc = p_getaddrbyname("dbServer2", &attr);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(ntohl(attr.r_addr.a_sin.sin_addr.s_addr), 0x7F000009u);
    EXPECT_EQ(ntohs(attr.r_addr.a_sin.sin_port), 4990);
}

// r_type 99 is a marker: a failed lookup must not write into the record.
TEST_F(PortNamesRecord, NullNameFailsAndLeavesTheRecord) {
    p_attr_t attr{};
    attr.r_type = 99;
    EXPECT_EQ(p_getaddrbyname(nullptr, &attr), -1);
    EXPECT_EQ(qor_errno, port::E_NAME);
    EXPECT_EQ(attr.r_type, 99);
}

}  // namespace
