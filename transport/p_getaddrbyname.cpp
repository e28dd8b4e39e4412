// Port names: a port name gives a host and a port number, either from an environment
// variable of that name ("host:port" or "host"), from "CLIENT", from the built-in table,
// or, when none of these claims the name, from the name itself written as host:port or
// [address]:port.  The result is a port attribute record with the default transport
// settings.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "transport/p_intern.h"

namespace port {
namespace {

constexpr uint16_t DEFAULT_PORT = 4989;

struct NameRow {
    const char *name;
    const char *host;  // null: the dbServer2 host setting
    uint16_t number;
};

constexpr NameRow name_table[] = {
    {"dbServer1", "localhost", 4989},
    {"dbServer2", nullptr, 4990},
    {"localhost", "localhost", 4991},
};

// The host of the second database server is a deployment setting.
std::string dbserver2_host() {
    const char *host = std::getenv("ZT_DBSERVER2_HOST");
    return host != nullptr && *host != '\0' ? host : "localhost";
}

// Digits read like atoi; only the low 16 bits are kept, and no digits give 0.
uint16_t port_number(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    uint32_t value = 0;  // wraps: the low 16 bits stay exact
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10 + static_cast<uint32_t>(text[i] - '0');
    if (negative) value = 0u - value;
    return static_cast<uint16_t>(value);
}

// A name written as an endpoint: host:port (the host holds no colon) or [address]:port,
// the port a decimal number of at most 65535 and nothing else.  Anything looser stays an
// unknown name, so that a mistyped name is never taken for a host.
bool literal_endpoint(std::string_view text, NameTarget &out) {
    std::string_view host;
    std::string_view digits;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        host = text.substr(1, close - 1);
        digits = text.substr(close + 2);
    } else {
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
            return false;
        host = text.substr(0, colon);
        digits = text.substr(colon + 1);
    }
    if (host.empty() || digits.empty() || digits.size() > 5) return false;
    uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value > 65535) return false;
    out = {NameFrom::literal, std::string(host), static_cast<uint16_t>(value)};
    return true;
}

}  // namespace

NameTarget name_target(const char *name) {
    if (name == nullptr) return {};
    if (const char *value = std::getenv(name); value != nullptr) {
        std::string_view text(value);
        std::size_t colon = text.find(':');
        if (colon == std::string_view::npos)
            return {NameFrom::environment, std::string(text), DEFAULT_PORT};
        return {NameFrom::environment, std::string(text.substr(0, colon)),
                port_number(text.substr(colon + 1))};
    }
    if (std::strcmp(name, "CLIENT") == 0) return {NameFrom::client, "localhost", DEFAULT_PORT};
    for (const NameRow &row : name_table) {
        if (std::strcmp(name, row.name) == 0)
            return {NameFrom::table, row.host != nullptr ? row.host : dbserver2_host(), row.number};
    }
    NameTarget literal;
    if (literal_endpoint(name, literal)) return literal;
    return {};
}

int host_address(const std::string &host, in_addr *address, std::string *why) {
    in6_addr v6;
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        if (why != nullptr) *why = "IPv6 addresses are not supported; use an IPv4 address";
        return E_FAMILY;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (const int gai = getaddrinfo(host.c_str(), nullptr, &hints, &found); gai != 0) {
        if (why != nullptr) *why = gai == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(gai);
        return E_ADDR;
    }
    int code = E_ADDR;
    if (found != nullptr && found->ai_family == AF_INET &&
        found->ai_addrlen >= sizeof(sockaddr_in)) {
        sockaddr_in sin{};
        std::memcpy(&sin, found->ai_addr, sizeof sin);
        std::memcpy(address, &sin.sin_addr, 4);
        code = 0;
    } else if (why != nullptr) {
        *why = "no IPv4 address";
    }
    if (found != nullptr) freeaddrinfo(found);
    return code;
}

}  // namespace port

int p_getaddrbyname(const char *name, p_attr_t *record) {
    qor::Trace tr(M_LINK, "p_getaddrbyname");
    if (name == nullptr || record == nullptr) {
        qor_errno = port::E_NAME;
        return tr.ret(-1);
    }
    const port::NameTarget end = port::name_target(name);
    if (end.from == port::NameFrom::nowhere) {
        qor_errno = port::E_NAME;
        return tr.ret(-1);
    }
    QOR_NOTE(tr, qor::LV_A, "host_name[%s],port[%d]\n", end.host.c_str(), end.number);
    in_addr address{};
    if (int code = port::host_address(end.host, &address); code != 0) {
        qor_errno = code;
        return tr.ret(-1);
    }
    QOR_NOTE(tr, qor::LV_A, "port_num=%x, htons(port_num)=%x\n", end.number, htons(end.number));
    record->r_addr.a_sin.sin_family = AF_INET;
    record->r_addr.a_sin.sin_port = htons(end.number);
    record->r_addr.a_sin.sin_addr = address;
    record->r_type = P_TYPE_STREAM;
    record->r_backlog = 5;
    record->r_role = P_ROLE_CLIENT;
    record->r_frame = 0x4400;
    record->r_retry = 6;
    record->r_maxtime = 86400000;
    record->r_rto_min = 1000;
    record->r_timeout = 86400000;
    record->r_bufsize = 52000;
    return tr.ret(0);
}
