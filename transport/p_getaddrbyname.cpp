// Port names: a port name gives a host and a port number, either from an environment
// variable of that name ("host:port" or "host", an IPv6 host in brackets), from "CLIENT",
// from the built-in table, or, when none of these claims the name, from the name itself
// written as host:port or [address]:port.  The result is a port attribute record with
// the default transport settings.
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

// The value of a port-name variable: "host:port" or "host", where an IPv6 host is
// written in brackets, "[address]:port" or "[address]".
NameTarget from_variable(std::string_view text) {
    std::string_view host = text;
    std::string_view rest;
    if (const std::size_t close = text.find(']');
        !text.empty() && text.front() == '[' && close != std::string_view::npos) {
        host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
    } else if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        rest = text.substr(colon);
    }
    if (rest.empty() || rest.front() != ':')
        return {NameFrom::environment, std::string(host), DEFAULT_PORT};
    return {NameFrom::environment, std::string(host), port_number(rest.substr(1))};
}

// Fills the family, port and address of a port address from what the resolver found
// (the padding of a_sin is the caller's).
void set_socket_address(p_addr_t *address, const addrinfo &found, uint16_t number) {
    address->a_sin.sin_port = htons(number);
    address->a_sin.sin_addr = in_addr{};
    address->a_in6 = in6_addr{};
    address->a_scope = 0;
    if (found.ai_family == AF_INET) {
        address->a_sin.sin_family = AF_INET;
        address->a_sin.sin_addr = reinterpret_cast<const sockaddr_in *>(found.ai_addr)->sin_addr;
        return;
    }
    const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(found.ai_addr);
    address->a_sin.sin_family = AF_INET6;
    address->a_in6 = in6->sin6_addr;
    address->a_scope = in6->sin6_scope_id;
}

// The first address of a family the port records can hold: IPv4 before IPv6, so that a
// name that has both keeps resolving where it always did.
const addrinfo *preferred(const addrinfo *list) {
    const addrinfo *v6 = nullptr;
    for (const addrinfo *at = list; at != nullptr; at = at->ai_next) {
        if (at->ai_family == AF_INET && at->ai_addrlen >= sizeof(sockaddr_in)) return at;
        if (at->ai_family == AF_INET6 && at->ai_addrlen >= sizeof(sockaddr_in6) && v6 == nullptr)
            v6 = at;
    }
    return v6;
}

}  // namespace

NameTarget name_target(const char *name) {
    if (name == nullptr) return {};
    if (const char *value = std::getenv(name); value != nullptr) return from_variable(value);
    if (std::strcmp(name, "CLIENT") == 0) return {NameFrom::client, "localhost", DEFAULT_PORT};
    for (const NameRow &row : name_table) {
        if (std::strcmp(name, row.name) == 0)
            return {NameFrom::table, row.host != nullptr ? row.host : dbserver2_host(), row.number};
    }
    NameTarget literal;
    if (literal_endpoint(name, literal)) return literal;
    return {};
}

int host_address(const std::string &host, uint16_t number, p_addr_t *address, std::string *why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (const int gai = getaddrinfo(host.c_str(), nullptr, &hints, &found); gai != 0) {
        if (why != nullptr) *why = gai == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(gai);
        return E_ADDR;
    }
    const addrinfo *chosen = preferred(found);
    if (chosen != nullptr)
        set_socket_address(address, *chosen, number);
    else if (why != nullptr)
        *why = "no IPv4 or IPv6 address";
    freeaddrinfo(found);
    return chosen != nullptr ? 0 : E_ADDR;
}

bool is_ipv6(const p_addr_t &address) {
    return address.a_sin.sin_family == AF_INET6;
}

std::string host_text(const p_addr_t &address) {
    char text[INET6_ADDRSTRLEN] = "";
    if (is_ipv6(address))
        inet_ntop(AF_INET6, &address.a_in6, text, sizeof text);
    else
        inet_ntop(AF_INET, &address.a_sin.sin_addr, text, sizeof text);
    return text;
}

std::string address_text(const p_addr_t &address) {
    const std::string number = std::to_string(ntohs(address.a_sin.sin_port));
    if (is_ipv6(address)) return "[" + host_text(address) + "]:" + number;
    return host_text(address) + ":" + number;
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
    if (int code = port::host_address(end.host, end.number, &record->r_addr); code != 0) {
        qor_errno = code;
        return tr.ret(-1);
    }
    QOR_NOTE(tr, qor::LV_A, "port_num=%x, htons(port_num)=%x\n", end.number, htons(end.number));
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
