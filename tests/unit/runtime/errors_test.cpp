// The error word's texts and the translation of host errno values.
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "runtime/qor.h"

namespace {

// One row of the table: the value put into the error word and the whole text that qor_errstr must
// return for it.
struct ErrstrCase {
    int code;
    const char *text;
};

class ErrstrTest : public testing::TestWithParam<ErrstrCase> {};

// qor_errstr reads the global qor_errno set just before it. The expected text ends with the code
// in lowercase hex without leading zeros, so 61 gives "[3d]" and 0x0b000001 gives "[b000001]".
TEST_P(ErrstrTest, FormatsTextAndCodeInLowerCaseHex) {
    qor_errno = GetParam().code;
    EXPECT_STREQ(qor_errstr(), GetParam().text);
}

// Codes with no text, such as 0, 81, 0x0b000015 and 0xff000001, still give "Not defined error"
// followed by their own hex. The last literal does not fit in an int, so it is cast, and its
// expected "[ff000001]" shows the code is printed by its unsigned bit pattern, not as a negative
// number.
INSTANTIATE_TEST_SUITE_P(
    Table, ErrstrTest,
    testing::Values(
        ErrstrCase{0x0b000001, "no memory[b000001]"}, ErrstrCase{0, "Not defined error[0]"},
        ErrstrCase{61, "Connection refused[3d]"}, ErrstrCase{0x01000009, "down[1000009]"},
        ErrstrCase{0x0f000003, "SIGTERM[f000003]"}, ErrstrCase{11, "No more processes[b]"},
        ErrstrCase{20, "Not a[14]"}, ErrstrCase{81, "Not defined error[51]"},  // no row for 81
        ErrstrCase{215, "Attempting to exec a shared library.[d7]"},
        ErrstrCase{0x1e000001, "parse error[1e000001]"},
        ErrstrCase{0x0b000014, "table is locked[b000014]"},
        ErrstrCase{0x12000004, "key is already exist[12000004]"},
        ErrstrCase{0x0a000005, "Tr type Error[a000005]"}, ErrstrCase{0x14000005, "full[14000005]"},
        ErrstrCase{0x14000006, "Id(tid) is not entried[14000006]"},
        ErrstrCase{0x0b000015, "Not defined error[b000015]"},
        ErrstrCase{static_cast<int>(0xff000001), "Not defined error[ff000001]"}));

// The results are compared byte by byte through std::string, so these cases check the stored bytes
// themselves, whatever encoding the source file is saved in.
TEST(ErrstrTest, StoresUtilityTextsAsEucJpBytes) {
    qor_errno = 0x10000001;  // "引数エラー"
    EXPECT_EQ(std::string(qor_errstr()), "\xb0\xfa\xbf\xf4\xa5\xa8\xa5\xe9\xa1\xbc[10000001]");
    qor_errno = 0x10000003;  // "ファイル　オープン　エラー", with ideographic spaces
    EXPECT_EQ(std::string(qor_errstr()),
              "\xa5\xd5\xa5\xa1\xa5\xa4\xa5\xeb\xa1\xa1\xa5\xaa\xa1\xbc\xa5\xd7\xa5\xf3\xa1\xa1"
              "\xa5\xa8\xa5\xe9\xa1\xbc[10000003]");
}

// Pairs a host errno value with the number qor_unix_errno must return for it.
struct UnixCase {
    int host;
    int number;
};

class UnixErrnoTest : public testing::TestWithParam<UnixCase> {};

// qor_unix_errno reads errno itself, so it is set immediately before the call, with no other call
// between them that could change it.
TEST_P(UnixErrnoTest, TranslatesHostErrno) {
    errno = GetParam().host;
    EXPECT_EQ(qor_unix_errno(), GetParam().number);
}

// Both 0 and EHWPOISON are expected to give 0, so a result of 0 cannot tell "no error" apart from
// these host values.
INSTANTIATE_TEST_SUITE_P(Table, UnixErrnoTest,
                         testing::Values(UnixCase{EPERM, 1}, UnixCase{ERANGE, 34},
                                         UnixCase{EAGAIN, 11}, UnixCase{ECONNREFUSED, 61},
                                         UnixCase{EINPROGRESS, 36}, UnixCase{ENOSYS, 90},
                                         UnixCase{EDEADLK, 78}, UnixCase{ENOLINK, 82},
                                         UnixCase{ELIBEXEC, 215}, UnixCase{ECHRNG, 190},
                                         UnixCase{EHWPOISON, 0}, UnixCase{0, 0}));

// Chains the two calls: ECONNREFUSED becomes 61, and 61 in the error word reads back with its hex
// "[3d]".
TEST(UnixErrnoTest, RefusedConnectionReadsAsConnectionRefused) {
    errno = ECONNREFUSED;
    qor_errno = qor_unix_errno();
    EXPECT_STREQ(qor_errstr(), "Connection refused[3d]");
}

// Each round trip goes host errno, then qor_unix_errno, then qor_host_errno, and must end at the
// same host value it started from.
TEST(HostErrnoTest, ReversesTheTranslation) {
    for (int host : {EPERM, ENOENT, EAGAIN, ECONNRESET, ETIMEDOUT, ENOSYS, EBADFD}) {
        errno = host;
        qor_errno = qor_unix_errno();
        EXPECT_EQ(qor_host_errno(), host) << "host errno " << host;
    }
    qor_errno = 81;  // no pair carries it
    EXPECT_EQ(qor_host_errno(), 0);
    qor_errno = 35;  // only reachable from EAGAIN's second pair
    // The reverse lookup therefore accepts a number from any pair, while the forward one gives
    // EAGAIN as 11 (see the table above).
    EXPECT_EQ(qor_host_errno(), EAGAIN);
}

}  // namespace
