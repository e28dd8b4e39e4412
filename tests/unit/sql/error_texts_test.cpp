// Every error code the layers name has the text the message table gives it: the
// constants and the table are kept apart, so this ties them together.
#include <string>

#include <gtest/gtest.h>

#include "sql/sql.h"

namespace {

// One row of the check: the qualified constant's spelling, used only to label a failing
// expectation, the code's value, and the text the message table must give for it.
struct Named {
    const char *name;
    int code;
    const char *text;
};

// The same text may appear under several layers, as "no memory" does for qor, port and rdb. Each
// layer's constant is checked on its own row, so two codes sharing a text must both map to it.
constexpr Named kCodes[] = {
    {"qor::E_INVAL", qor::E_INVAL, "invalid argument"},
    {"qor::E_NOMEM", qor::E_NOMEM, "no memory"},
    {"qor::E_SIGTERM", qor::E_SIGTERM, "SIGTERM"},
    {"port::E_PORT", port::E_PORT, "invalid port"},
    {"port::E_FD", port::E_FD, "invalid file descriptor"},
    {"port::E_ADDR", port::E_ADDR, "invalid address"},
    {"port::E_NAME", port::E_NAME, "invalid name"},
    {"port::E_LINK", port::E_LINK, "link invalid"},
    {"port::E_REJECT", port::E_REJECT, "rejected"},
    {"port::E_NOMEM", port::E_NOMEM, "no memory"},
    {"port::E_BUSY", port::E_BUSY, "busy"},
    {"port::E_DOWN", port::E_DOWN, "down"},
    {"port::E_PACKET", port::E_PACKET, "invalid packet"},
    {"port::E_FAMILY", port::E_FAMILY, "invalid family"},
    {"port::E_BUFSIZE", port::E_BUFSIZE, "buffer size"},
    {"port::E_TIMEOUT", port::E_TIMEOUT, "timeout"},
    {"port::E_RETRY", port::E_RETRY, "retry over"},
    {"port::E_DUP", port::E_DUP, "dupricated"},
    {"port::E_CNTL", port::E_CNTL, "control"},
    {"port::E_NODATA", port::E_NODATA, "no data"},
    {"port::E_CONFIG", port::E_CONFIG, "configuration"},
    {"port::E_CONNRESET", port::E_CONNRESET, "Connection reset by peer"},
    {"rdb::E_NOMEM", rdb::E_NOMEM, "no memory"},
    {"rdb::E_TBUSY", rdb::E_TBUSY, "table is busy"},
    {"rdb::E_RBUSY", rdb::E_RBUSY, "record is busy"},
    {"rdb::E_CONFUSED", rdb::E_CONFUSED, "server status is confused"},
    {"rdb::E_SERVER", rdb::E_SERVER, "invalid server-ID"},
    {"rdb::E_EXIST", rdb::E_EXIST, "already exist"},
    {"rdb::E_INVAL", rdb::E_INVAL, "invalid argument"},
    {"rdb::E_TABLE", rdb::E_TABLE, "invalid table-ID"},
    {"rdb::E_USER", rdb::E_USER, "invalid user-ID"},
    {"rdb::E_ITEM", rdb::E_ITEM, "cannot find item name"},
    {"rdb::E_NOENT", rdb::E_NOENT, "no entry"},
    {"rdb::E_STOP", rdb::E_STOP, "server stop"},
    {"rdb::E_PROTO", rdb::E_PROTO, "invalid protocol type"},
    {"rdb::E_LOCKED", rdb::E_LOCKED, "table is locked"},
    {"sql::E_PARSE", sql::E_PARSE, "parse error"},
};

// qor_errstr takes no argument and reads the global qor_errno, so each row sets the global first.
// The expected string is the text with the code in lower-case hex in brackets, the form seen
// elsewhere as ":no entry[b00000f]" for rdb::E_NOENT.
TEST(ErrorTextTest, EveryNamedCodeHasItsText) {
    for (const Named &c : kCodes) {
        qor_errno = c.code;
        char expected[160];
        // The unsigned cast keeps %x well defined for a code whose top bit is set. 160 bytes hold
        // the longest text here plus eight hex digits and the brackets.
        std::snprintf(expected, sizeof expected, "%s[%x]", c.text, static_cast<unsigned>(c.code));
        // EXPECT rather than ASSERT, so that one run reports every mismatching row, each labelled
        // by its constant's name.
        EXPECT_STREQ(qor_errstr(), expected) << c.name;
    }
    // Clearing the global keeps the last row's code from being seen by later tests in the same
    // process that read qor_errno.
    qor_errno = 0;
}

}  // namespace
