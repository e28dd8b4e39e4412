// The error word, its message table and the translation of host errno values.
// Codes arrive from servers too, so the table covers the server-side families.
#include <cerrno>
#include <cstdio>

#include "runtime/qor.h"
#include "runtime/skl_internal.h"

// The process-wide error word; public calls leave a code here on failure. Its value 0 matches no
// row, so qor_errstr() then gives "Not defined error[0]".
int qor_errno = 0;

namespace {
// One row of the message table. `code` holds the whole error word (class in bits 31-24, number
// below it), so the lookup is a single integer comparison against qor_errno.
struct errsym_row {
    int code;
    const char *text;
};

// Shorthand for qor::code, so the rows stay short. Being constexpr, the table is built at compile
// time; for example C(M_RDB, 7) is (11 << 24) | 7 = 0x0B000007.
constexpr int C(int cls, int num) {
    return qor::code(cls, num);
}

// Searched from the start; the first row whose code equals the word gives the text.
// The M_UTL texts are stored in EUC-JP, the encoding their readers expect.
constexpr errsym_row qor_errsym[] = {
    // M_ADM
    {C(M_ADM, 1), "invalid role"},
    {C(M_ADM, 2), "protocol is wrong"},
    {C(M_ADM, 3), "key no entry"},
    {C(M_ADM, 4), "key is already exist"},
    // M_CONS
    {C(M_CONS, 1), "argument error"},
    {C(M_CONS, 2), "protocol error"},
    {C(M_CONS, 3), "config file error"},
    {C(M_CONS, 4), "Orvane error"},
    // M_RDB
    {C(M_RDB, 1), "no memory"},
    {C(M_RDB, 2), "table is busy"},
    {C(M_RDB, 3), "record is busy"},
    {C(M_RDB, 4), "server status is confused"},
    {C(M_RDB, 5), "invalid server-ID"},
    {C(M_RDB, 6), "already exist"},
    {C(M_RDB, 7), "invalid argument"},
    {C(M_RDB, 8), "no space in disk"},
    {C(M_RDB, 9), "invalid table-ID"},
    {C(M_RDB, 10), "invalid user-ID"},
    {C(M_RDB, 11), "no cache space"},
    {C(M_RDB, 12), "file descriptor"},
    {C(M_RDB, 13), "illegal search condition"},
    {C(M_RDB, 14), "cannot find item name"},
    {C(M_RDB, 15), "no entry"},
    {C(M_RDB, 16), "retry over"},
    {C(M_RDB, 17), "server stop"},
    {C(M_RDB, 18), "invalid protocol type"},
    {C(M_RDB, 19), "invalid table-file type"},
    {C(M_RDB, 20), "table is locked"},
    // M_LINK
    {C(M_LINK, 1), "invalid port"},
    {C(M_LINK, 2), "invalid file descriptor"},
    {C(M_LINK, 3), "invalid address"},
    {C(M_LINK, 4), "invalid name"},
    {C(M_LINK, 5), "link invalid"},
    {C(M_LINK, 6), "rejected"},
    {C(M_LINK, 7), "no memory"},
    {C(M_LINK, 8), "busy"},
    {C(M_LINK, 9), "down"},
    {C(M_LINK, 10), "invalid packet"},
    {C(M_LINK, 11), "invalid family"},
    {C(M_LINK, 12), "buffer size"},
    {C(M_LINK, 13), "timeout"},
    {C(M_LINK, 14), "retry over"},
    {C(M_LINK, 15), "dupricated"},
    {C(M_LINK, 16), "control"},
    {C(M_LINK, 17), "no data"},
    {C(M_LINK, 18), "configuration"},
    // M_NAME
    {C(M_NAME, 1), "Invalid argument"},
    {C(M_NAME, 2), "args too long"},
    {C(M_NAME, 3), "Invalid family, ver"},
    {C(M_NAME, 4), "Invalid command"},
    {C(M_NAME, 5), "found no data"},
    {C(M_NAME, 6), "cannot open file"},
    {C(M_NAME, 7), "cannot write file"},
    {C(M_NAME, 8), "cannot close file"},
    {C(M_NAME, 9), "cannot read conf_db"},
    // M_QMAN
    {C(M_QMAN, 1), "Invalid port name"},
    {C(M_QMAN, 2), "Invalid argument"},
    {C(M_QMAN, 3), "Protocol wrong type"},
    {C(M_QMAN, 4), "Not enough que"},
    {C(M_QMAN, 5), "Not enough _lnk_t"},
    {C(M_QMAN, 6), "Not enough group"},
    {C(M_QMAN, 7), "Not enough _name_t"},
    {C(M_QMAN, 8), "Not enough q_ewait_t"},
    {C(M_QMAN, 9), "No more transaction"},
    {C(M_QMAN, 10), "Invalid que discripter"},
    {C(M_QMAN, 11), "Invalid tr discripter"},
    {C(M_QMAN, 12), "Invalid group discripter"},
    {C(M_QMAN, 13), "Invalid Q_MAN name"},
    {C(M_QMAN, 14), "Duplicate que name"},
    {C(M_QMAN, 15), "Not found transaction"},
    {C(M_QMAN, 16), "Not exist transaction"},
    {C(M_QMAN, 17), "Link transaction in que"},
    {C(M_QMAN, 18), "No more group link"},
    {C(M_QMAN, 19), "Other client wait event"},
    {C(M_QMAN, 20), "Hold que"},
    {C(M_QMAN, 21), "Invalid queue type"},
    // M_SKL
    {C(M_SKL, 1), "invalid argument"},
    {C(M_SKL, 2), "no memory"},
    {C(M_SKL, 3), "SIGTERM"},
    // M_SYS
    {C(M_SYS, 1), "conf"},
    {C(M_SYS, 2), "no port name"},
    {C(M_SYS, 3), "invalid job db"},
    {C(M_SYS, 4), "The same job is running."},
    {C(M_SYS, 5), "no memory"},
    {C(M_SYS, 6), "invalid parameter"},
    // M_TF
    {C(M_TF, 1), "Error on qor link layer"},
    {C(M_TF, 2), "Invalid argument"},
    {C(M_TF, 3), "Too many open"},
    {C(M_TF, 4), "Bad file number"},
    {C(M_TF, 5), "String too long"},
    {C(M_TF, 6), "Duplicate hold"},
    {C(M_TF, 7), "Not hold"},
    // M_TR
    {C(M_TR, 1), "Invalid display mode"},
    {C(M_TR, 2), "RPC command Error"},
    {C(M_TR, 3), "No Memory"},
    {C(M_TR, 4), "Table no entry"},
    {C(M_TR, 5), "Tr type Error"},
    // M_TS
    {C(M_TS, 1), "Invalid argument"},
    {C(M_TS, 2), "No given filename"},
    {C(M_TS, 3), "Not enough memeory"},
    {C(M_TS, 4), "Bad file number"},
    {C(M_TS, 5), "No left on space"},
    {C(M_TS, 6), "No segment"},
    {C(M_TS, 7), "Duplicate"},
    {C(M_TS, 8), "Access Permission denied"},
    // M_TXT
    {C(M_TXT, 1), "Invalid argument(M_TXT)"},
    {C(M_TXT, 2), "Invalid field_no(M_TXT)"},
    {C(M_TXT, 3), "No record_data in buffer(M_TXT)"},
    // M_UTL
    {C(M_UTL, 1), "\xb0\xfa\xbf\xf4\xa5\xa8\xa5\xe9\xa1\xbc"},
    {C(M_UTL, 2),
     "\xa5\xe1\xa5\xe2\xa5\xea\xa1\xbc\xa5\xa2\xa5\xed\xa5\xb1\xa1\xbc\xa5\xb7\xa5\xe7\xa5\xf3"},
    {C(M_UTL, 3),
     "\xa5\xd5\xa5\xa1\xa5\xa4\xa5\xeb\xa1\xa1\xa5\xaa\xa1\xbc\xa5\xd7\xa5\xf3\xa1\xa1\xa5\xa8\xa5"
     "\xe9\xa1\xbc"},
    {C(M_UTL, 4),
     "\xa5\xc8\xa1\xbc\xa5\xaf\xa5\xf3\xbd\xe8\xcd\xfd\xa1\xa1\xa5\xa8\xa5\xe9\xa1\xbc"},
    {C(M_UTL, 5),
     "\xa5\xd5\xa5\xa1\xa5\xa4\xa5\xeb\xa1\xa1\xa5\xaf\xa5\xed\xa1\xbc\xa5\xba\xa1\xa1\xa5\xa8\xa5"
     "\xe9\xa1\xbc"},
    // M_ORV
    {C(M_ORV, 1), "Orvane error"},
    {C(M_ORV, 2), "Invalid argument"},
    {C(M_ORV, 3), "Invalid core"},
    {C(M_ORV, 4), "Unmatch of table and recinf"},
    {C(M_ORV, 5), "full"},
    {C(M_ORV, 6), "Id(tid) is not entried"},
    // M_SQL
    {C(M_SQL, 1), "parse error"},
    {C(M_SQL, 2), "select"},
    {C(M_SQL, 3), "expression"},
    {C(M_SQL, 4), "evaluation"},
    {C(M_SQL, 5), "allocate usr"},
    {C(M_SQL, 6), "attrubute"},
    {C(M_SQL, 7), "shema"},
    {C(M_SQL, 8), "no memory"},
    // M_UNIX
    {C(M_UNIX, 1), "Not owner"},
    {C(M_UNIX, 2), "No such file or directory"},
    {C(M_UNIX, 3), "No such process"},
    {C(M_UNIX, 4), "Interrupted system call"},
    {C(M_UNIX, 5), "I/O error"},
    {C(M_UNIX, 6), "No such device or address"},
    {C(M_UNIX, 7), "Arg list too long"},
    {C(M_UNIX, 8), "Exec format error"},
    {C(M_UNIX, 9), "Bad file number"},
    {C(M_UNIX, 10), "No children"},
    {C(M_UNIX, 11), "No more processes"},
    {C(M_UNIX, 12), "Not enough core"},
    {C(M_UNIX, 13), "Permission denied"},
    {C(M_UNIX, 14), "Bad address"},
    {C(M_UNIX, 15), "Block device required"},
    {C(M_UNIX, 16), "Mount device busy"},
    {C(M_UNIX, 17), "File exists"},
    {C(M_UNIX, 18), "Cross-device link"},
    {C(M_UNIX, 19), "No such device"},
    {C(M_UNIX, 20), "Not a"},
    {C(M_UNIX, 21), "Is a directory"},
    {C(M_UNIX, 22), "Invalid argument"},
    {C(M_UNIX, 23), "File table overflow"},
    {C(M_UNIX, 24), "Too many open files"},
    {C(M_UNIX, 25), "Not a typewriter"},
    {C(M_UNIX, 26), "Text file busy"},
    {C(M_UNIX, 27), "File too large"},
    {C(M_UNIX, 28), "No space left on device"},
    {C(M_UNIX, 29), "Illegal seek"},
    {C(M_UNIX, 30), "Read-only file system"},
    {C(M_UNIX, 31), "Too many links"},
    {C(M_UNIX, 32), "Broken pipe"},
    {C(M_UNIX, 33), "Argument too large"},
    {C(M_UNIX, 34), "Result too large"},
    {C(M_UNIX, 35), "Operation would block"},
    {C(M_UNIX, 36), "Operation now in progress"},
    {C(M_UNIX, 37), "Operation already in progress"},
    {C(M_UNIX, 38), "Socket operation on non-socket"},
    {C(M_UNIX, 39), "Destination address required"},
    {C(M_UNIX, 40), "Message too long"},
    {C(M_UNIX, 41), "Protocol wrong type for socket"},
    {C(M_UNIX, 42), "Protocol not available"},
    {C(M_UNIX, 43), "Protocol not supported"},
    {C(M_UNIX, 44), "Socket type not supported"},
    {C(M_UNIX, 45), "Operation not supported on socket"},
    {C(M_UNIX, 46), "Protocol family not supported"},
    {C(M_UNIX, 47), "Address family not supported by protocol family"},
    {C(M_UNIX, 48), "Address already in use"},
    {C(M_UNIX, 49), "Can't assign requested address"},
    {C(M_UNIX, 50), "Network is down"},
    {C(M_UNIX, 51), "Network is unreachable"},
    {C(M_UNIX, 52), "Network dropped connection on reset"},
    {C(M_UNIX, 53), "Software caused connection abort"},
    {C(M_UNIX, 54), "Connection reset by peer"},
    {C(M_UNIX, 55), "No buffer space available"},
    {C(M_UNIX, 56), "Socket is already connected"},
    {C(M_UNIX, 57), "Socket is not connected"},
    {C(M_UNIX, 58), "Can't send after socket shutdown"},
    {C(M_UNIX, 59), "Too many references: can't splice"},
    {C(M_UNIX, 60), "Connection timed out"},
    {C(M_UNIX, 61), "Connection refused"},
    {C(M_UNIX, 62), "Too many levels of symbolic links"},
    {C(M_UNIX, 63), "File name too long"},
    {C(M_UNIX, 64), "Host is down"},
    {C(M_UNIX, 65), "No route to host"},
    {C(M_UNIX, 66), "Directory not empty"},
    {C(M_UNIX, 67), "Too many processes"},
    {C(M_UNIX, 68), "Too many users"},
    {C(M_UNIX, 69), "Disc quota exceeded"},
    {C(M_UNIX, 70), "Stale NFS file handle"},
    {C(M_UNIX, 71), "Too many levels of remote in path"},
    {C(M_UNIX, 72), "Device is not a stream"},
    {C(M_UNIX, 73), "Timer expired"},
    {C(M_UNIX, 74), "Out of streams resources"},
    {C(M_UNIX, 75), "No message of desired type"},
    {C(M_UNIX, 76), "Trying to read unreadable message"},
    {C(M_UNIX, 77), "Identifier removed"},
    {C(M_UNIX, 78), "Deadlock condition."},
    {C(M_UNIX, 79), "No record locks available."},
    {C(M_UNIX, 80), "Machine is not on the network"},
    {C(M_UNIX, 82), "the link has been severed"},
    {C(M_UNIX, 83), "advertise error"},
    {C(M_UNIX, 84), "srmount error"},
    {C(M_UNIX, 85), "Communication error on send"},
    {C(M_UNIX, 86), "Protocol error"},
    {C(M_UNIX, 87), "multihop attempted"},
    {C(M_UNIX, 88), "Cross mount point (not an error)"},
    {C(M_UNIX, 89), "Remote address changed"},
    {C(M_UNIX, 90), "function not implemented"},
    {C(M_UNIX, 190), "Channel number out of range"},
    {C(M_UNIX, 191), "Level 2 not synchronized"},
    {C(M_UNIX, 192), "Level 3 halted"},
    {C(M_UNIX, 193), "Level 3 reset"},
    {C(M_UNIX, 194), "Link number out of range"},
    {C(M_UNIX, 195), "Protocol driver not attached"},
    {C(M_UNIX, 196), "No CSI structure available"},
    {C(M_UNIX, 197), "Level 2 halted"},
    {C(M_UNIX, 198), "invalid exchange"},
    {C(M_UNIX, 199), "invalid request descriptor"},
    {C(M_UNIX, 200), "exchange full"},
    {C(M_UNIX, 201), "no anode"},
    {C(M_UNIX, 202), "invalid request code"},
    {C(M_UNIX, 203), "invalid slot"},
    {C(M_UNIX, 204), "file locking deadlock error"},
    {C(M_UNIX, 205), "bad font file fmt"},
    {C(M_UNIX, 206), "no data (for no delay io)"},
    {C(M_UNIX, 207), "Package not installed"},
    {C(M_UNIX, 209), "given log. name not unique"},
    {C(M_UNIX, 210), "f.d. invalid for this operation"},
    {C(M_UNIX, 211), "Can't access a needed shared lib."},
    {C(M_UNIX, 212), "Accessing a corrupted shared lib."},
    {C(M_UNIX, 213), ".lib section in a.out corrupted."},
    {C(M_UNIX, 214), "Attempting to link in too many libs."},
    {C(M_UNIX, 215), "Attempting to exec a shared library."},
};
// Compilation fails unless the table holds exactly 241 rows. Adding or removing a message
// therefore means changing this count as well.
static_assert(sizeof(qor_errsym) / sizeof(qor_errsym[0]) == 241);

// `host` is the platform's errno value and `number` is the fixed class-0 number. Because class 0
// shifts to nothing, code(M_UNIX, n) equals n, so `number` is also the complete error word for
// that message.
struct unix_errno_row {
    int host;
    int number;
};

// Host errno -> the fixed class-0 numbering; first match wins, a host value of 0 ends it.
constexpr unix_errno_row unix_errno[] = {
#ifdef EPERM
    {EPERM, 1},
#endif
#ifdef ENOENT
    {ENOENT, 2},
#endif
#ifdef ESRCH
    {ESRCH, 3},
#endif
#ifdef EINTR
    {EINTR, 4},
#endif
#ifdef EIO
    {EIO, 5},
#endif
#ifdef ENXIO
    {ENXIO, 6},
#endif
#ifdef E2BIG
    {E2BIG, 7},
#endif
#ifdef ENOEXEC
    {ENOEXEC, 8},
#endif
#ifdef EBADF
    {EBADF, 9},
#endif
#ifdef ECHILD
    {ECHILD, 10},
#endif
#ifdef EAGAIN
    {EAGAIN, 11},
#endif
#ifdef ENOMEM
    {ENOMEM, 12},
#endif
#ifdef EACCES
    {EACCES, 13},
#endif
#ifdef EFAULT
    {EFAULT, 14},
#endif
#ifdef ENOTBLK
    {ENOTBLK, 15},
#endif
#ifdef EBUSY
    {EBUSY, 16},
#endif
#ifdef EEXIST
    {EEXIST, 17},
#endif
#ifdef EXDEV
    {EXDEV, 18},
#endif
#ifdef ENODEV
    {ENODEV, 19},
#endif
#ifdef ENOTDIR
    {ENOTDIR, 20},
#endif
#ifdef EISDIR
    {EISDIR, 21},
#endif
#ifdef EINVAL
    {EINVAL, 22},
#endif
#ifdef ENFILE
    {ENFILE, 23},
#endif
#ifdef EMFILE
    {EMFILE, 24},
#endif
#ifdef ENOTTY
    {ENOTTY, 25},
#endif
#ifdef ETXTBSY
    {ETXTBSY, 26},
#endif
#ifdef EFBIG
    {EFBIG, 27},
#endif
#ifdef ENOSPC
    {ENOSPC, 28},
#endif
#ifdef ESPIPE
    {ESPIPE, 29},
#endif
#ifdef EROFS
    {EROFS, 30},
#endif
#ifdef EMLINK
    {EMLINK, 31},
#endif
#ifdef EPIPE
    {EPIPE, 32},
#endif
#ifdef EDOM
    {EDOM, 33},
#endif
#ifdef ERANGE
    {ERANGE, 34},
#endif
#ifdef EINPROGRESS
    {EINPROGRESS, 36},
#endif
#ifdef EALREADY
    {EALREADY, 37},
#endif
#ifdef ENOTSOCK
    {ENOTSOCK, 38},
#endif
#ifdef EDESTADDRREQ
    {EDESTADDRREQ, 39},
#endif
#ifdef EMSGSIZE
    {EMSGSIZE, 40},
#endif
#ifdef EPROTOTYPE
    {EPROTOTYPE, 41},
#endif
#ifdef ENOPROTOOPT
    {ENOPROTOOPT, 42},
#endif
#ifdef EPROTONOSUPPORT
    {EPROTONOSUPPORT, 43},
#endif
#ifdef ESOCKTNOSUPPORT
    {ESOCKTNOSUPPORT, 44},
#endif
#ifdef EOPNOTSUPP
    {EOPNOTSUPP, 45},
#endif
#ifdef EPFNOSUPPORT
    {EPFNOSUPPORT, 46},
#endif
#ifdef EAFNOSUPPORT
    {EAFNOSUPPORT, 47},
#endif
#ifdef EADDRINUSE
    {EADDRINUSE, 48},
#endif
#ifdef EADDRNOTAVAIL
    {EADDRNOTAVAIL, 49},
#endif
#ifdef ENETDOWN
    {ENETDOWN, 50},
#endif
#ifdef ENETUNREACH
    {ENETUNREACH, 51},
#endif
#ifdef ENETRESET
    {ENETRESET, 52},
#endif
#ifdef ECONNABORTED
    {ECONNABORTED, 53},
#endif
#ifdef ECONNRESET
    {ECONNRESET, 54},
#endif
#ifdef ENOBUFS
    {ENOBUFS, 55},
#endif
#ifdef EISCONN
    {EISCONN, 56},
#endif
#ifdef ENOTCONN
    {ENOTCONN, 57},
#endif
#ifdef ESHUTDOWN
    {ESHUTDOWN, 58},
#endif
#ifdef ETOOMANYREFS
    {ETOOMANYREFS, 59},
#endif
#ifdef ETIMEDOUT
    {ETIMEDOUT, 60},
#endif
#ifdef ECONNREFUSED
    {ECONNREFUSED, 61},
#endif
#ifdef ELOOP
    {ELOOP, 62},
#endif
#ifdef ENAMETOOLONG
    {ENAMETOOLONG, 63},
#endif
#ifdef EHOSTDOWN
    {EHOSTDOWN, 64},
#endif
#ifdef EHOSTUNREACH
    {EHOSTUNREACH, 65},
#endif
#ifdef ENOTEMPTY
    {ENOTEMPTY, 66},
#endif
#ifdef EPROCLIM
    {EPROCLIM, 67},
#endif
#ifdef EUSERS
    {EUSERS, 68},
#endif
#ifdef EDQUOT
    {EDQUOT, 69},
#endif
#ifdef ESTALE
    {ESTALE, 70},
#endif
#ifdef EREMOTE
    {EREMOTE, 71},
#endif
#ifdef ENOSTR
    {ENOSTR, 72},
#endif
#ifdef ETIME
    {ETIME, 73},
#endif
#ifdef ENOSR
    {ENOSR, 74},
#endif
#ifdef ENOMSG
    {ENOMSG, 75},
#endif
#ifdef EBADMSG
    {EBADMSG, 76},
#endif
#ifdef EIDRM
    {EIDRM, 77},
#endif
#ifdef EDEADLK
    {EDEADLK, 78},
#endif
#ifdef ENOLCK
    {ENOLCK, 79},
#endif
#ifdef ENONET
    {ENONET, 80},
#endif
#ifdef ENOLINK
    {ENOLINK, 82},
#endif
#ifdef EADV
    {EADV, 83},
#endif
#ifdef ESRMNT
    {ESRMNT, 84},
#endif
#ifdef ECOMM
    {ECOMM, 85},
#endif
#ifdef EPROTO
    {EPROTO, 86},
#endif
#ifdef EMULTIHOP
    {EMULTIHOP, 87},
#endif
#ifdef EDOTDOT
    {EDOTDOT, 88},
#endif
#ifdef EREMCHG
    {EREMCHG, 89},
#endif
#ifdef ENOSYS
    {ENOSYS, 90},
#endif
#ifdef ECHRNG
    {ECHRNG, 190},
#endif
#ifdef EL2NSYNC
    {EL2NSYNC, 191},
#endif
#ifdef EL3HLT
    {EL3HLT, 192},
#endif
#ifdef EL3RST
    {EL3RST, 193},
#endif
#ifdef ELNRNG
    {ELNRNG, 194},
#endif
#ifdef EUNATCH
    {EUNATCH, 195},
#endif
#ifdef ENOCSI
    {ENOCSI, 196},
#endif
#ifdef EL2HLT
    {EL2HLT, 197},
#endif
#ifdef EBADE
    {EBADE, 198},
#endif
#ifdef EBADR
    {EBADR, 199},
#endif
#ifdef EXFULL
    {EXFULL, 200},
#endif
#ifdef ENOANO
    {ENOANO, 201},
#endif
#ifdef EBADRQC
    {EBADRQC, 202},
#endif
#ifdef EBADSLT
    {EBADSLT, 203},
#endif
#ifdef EDEADLOCK
    {EDEADLOCK, 204},
#endif
#ifdef EBFONT
    {EBFONT, 205},
#endif
#ifdef ENODATA
    {ENODATA, 206},
#endif
#ifdef ENOPKG
    {ENOPKG, 207},
#endif
#ifdef ENOTUNIQ
    {ENOTUNIQ, 209},
#endif
#ifdef EBADFD
    {EBADFD, 210},
#endif
#ifdef ELIBACC
    {ELIBACC, 211},
#endif
#ifdef ELIBBAD
    {ELIBBAD, 212},
#endif
#ifdef ELIBSCN
    {ELIBSCN, 213},
#endif
#ifdef ELIBMAX
    {ELIBMAX, 214},
#endif
#ifdef ELIBEXEC
    {ELIBEXEC, 215},
#endif
#ifdef EAGAIN
    {EAGAIN, 35},
#endif
    {0, 0},
};

// Shared result buffer of qor_errstr(). Each call overwrites it, so a caller that needs the text
// beyond the next call must copy it. snprintf cuts anything longer than 127 bytes.
char errstr_buffer[128];
}  // namespace

// Maps qor_errno to "text[hex code]" by scanning the message table from its start. Its own entry
// and exit trace lines overwrite the dbg_* context, which is why dbg_perror saves that context
// before calling here and restores it afterwards.
const char *qor_errstr() {
    qor::Trace tr(M_SKL, "qor_errstr");
    // This text is used when no row matches: for 0, for a number the table skips (for example
    // class 0, number 81), and for any class the table does not cover.
    const char *text = "Not defined error";
    for (const errsym_row &row : qor_errsym) {
        // The first equal row wins. Rows are unique by code, so the order of the class families in
        // the table does not change the result.
        if (row.code == qor_errno) {
            text = row.text;
            break;
        }
    }
    // The code is printed as unsigned hex with no leading zeros. Example: qor_errno = C(M_SKL, 2)
    // = 0x0F000002 gives "no memory[f000002]", and qor_errno = 2 gives "No such file or
    // directory[2]".
    std::snprintf(errstr_buffer, sizeof errstr_buffer, "%s[%x]", text,
                  static_cast<unsigned>(qor_errno));
    // The cast fixes ret's template type as const char*, the function's return type. Because that
    // type is a pointer, the exit line shows the address in the wide %ld/%#lx form rather than as
    // an int.
    return tr.ret(static_cast<const char *>(errstr_buffer));
}

// Translates the current host errno into the fixed class-0 numbering by a linear scan that stops
// at the {0, 0} row. Callers can then store the result as a class-0 code in qor_errno. An errno
// with no row, or whose macro the platform does not define, gives 0.
int qor_unix_errno() {
    const int host = errno;  // before the entry line, though tracing keeps errno
    qor::Trace tr(M_SKL, "qor_unix_errno");
    // The loop stops at the first row whose `host` is 0, so it never runs past the sentinel. A
    // host value of 0 itself can never match and always returns 0.
    for (const unix_errno_row *row = unix_errno; row->host != 0; ++row) {
        // The first match wins. For example, ENOENT returns 2, and EAGAIN returns 11 because its
        // row comes before the trailing {EAGAIN, 35} row, so this function never produces 35.
        if (row->host == host) return tr.ret(row->number);
    }
    return tr.ret(0);
}

// The reverse lookup: finds the first row whose class-0 number equals the whole of qor_errno and
// returns its host value. Nonzero class bits therefore never match: qor_errno = C(M_RDB, 7) gives
// 0, while qor_errno = 2 gives ENOENT.
int qor_host_errno() {
    qor::Trace tr(M_SKL, "qor_host_errno");
    for (const unix_errno_row *row = unix_errno; row->host != 0; ++row) {
        // Both 11 and 35 map back to EAGAIN, 11 through its own row and 35 through the trailing
        // row. A number whose row was left out because its macro is undefined on this platform
        // gives 0.
        if (row->number == qor_errno) return tr.ret(row->host);
    }
    return tr.ret(0);
}
