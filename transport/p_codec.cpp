// Byte forms of the wire records.  Every field is copied one by one so that neither
// the host's byte order nor the padding of a struct ever reaches the wire.
#include <cstring>
#include <iterator>

#include "transport/port.h"

namespace port {

// Writes an address in a fixed 24-byte layout: id at 0, handle at 4, family at 8, port at 10,
// address at 12, and the zero bytes from 16 to 24.
void put_addr(uint8_t *dst, const p_addr_t &addr) {
    put_i32(dst, addr.a_id);
    put_le32(dst + 4, addr.a_handle);
    put_le16(dst + 8, addr.a_sin.sin_family);
    // Port and address are kept in network order in memory and go out as they are.
    std::memcpy(dst + 10, &addr.a_sin.sin_port, 2);
    std::memcpy(dst + 12, &addr.a_sin.sin_addr, 4);
    std::memcpy(dst + 16, addr.a_sin.sin_zero, 8);
}

// Reads back exactly what put_addr writes. Starting from a zeroed p_addr_t leaves every member
// that is not on the wire at zero.
p_addr_t get_addr(const uint8_t *src) {
    p_addr_t addr{};
    addr.a_id = get_i32(src);
    addr.a_handle = get_le32(src + 4);
    addr.a_sin.sin_family = get_le16(src + 8);
    std::memcpy(&addr.a_sin.sin_port, src + 10, 2);
    std::memcpy(&addr.a_sin.sin_addr, src + 12, 4);
    std::memcpy(addr.a_sin.sin_zero, src + 16, 8);
    return addr;
}

namespace {
// The 13 integer fields of p_attr_t after r_addr, in wire order.
constexpr int32_t p_attr_t::*attr_fields[] = {
    &p_attr_t::r_type,    &p_attr_t::r_backlog, &p_attr_t::r_role,    &p_attr_t::r_frame,
    &p_attr_t::r_retry,   &p_attr_t::r_maxtime, &p_attr_t::r_rto_min, &p_attr_t::r_rto,
    &p_attr_t::r_timeout, &p_attr_t::r_tsend,   &p_attr_t::r_trecv,   &p_attr_t::r_bufsize,
    &p_attr_t::r_rsv,
};
// The address plus the listed fields must fill ATTR_SIZE exactly, so adding a field without
// changing the size fails to compile.
static_assert(ADDR_SIZE + 4 * std::size(attr_fields) == ATTR_SIZE);

// The ten header fields in wire order, four bytes each, read and written through this one table.
constexpr int32_t p_head_t::*head_fields[] = {
    &p_head_t::h_tag, &p_head_t::h_kind, &p_head_t::h_pid, &p_head_t::h_seq, &p_head_t::h_err,
    &p_head_t::h_len, &p_head_t::h_type, &p_head_t::h_sub, &p_head_t::h_cmd, &p_head_t::h_rsv,
};
static_assert(4 * std::size(head_fields) == HEAD_SIZE);
}  // namespace

// The address comes first, then each listed field at four-byte steps in table order. get_attr
// walks the same table, so the two always stay in step.
void put_attr(uint8_t *dst, const p_attr_t &attr) {
    put_addr(dst, attr.r_addr);
    uint8_t *p = dst + ADDR_SIZE;
    for (auto field : attr_fields) {
        put_i32(p, attr.*field);
        p += 4;
    }
}

p_attr_t get_attr(const uint8_t *src) {
    p_attr_t attr{};
    attr.r_addr = get_addr(src);
    const uint8_t *p = src + ADDR_SIZE;
    for (auto field : attr_fields) {
        attr.*field = get_i32(p);
        p += 4;
    }
    return attr;
}

// The header is nothing but its table of fields, four bytes each from offset zero.
void put_head(uint8_t *dst, const p_head_t &head) {
    uint8_t *p = dst;
    for (auto field : head_fields) {
        put_i32(p, head.*field);
        p += 4;
    }
}

p_head_t get_head(const uint8_t *src) {
    p_head_t head{};
    const uint8_t *p = src;
    for (auto field : head_fields) {
        head.*field = get_i32(p);
        p += 4;
    }
    return head;
}

// A link is its header followed by the local attributes and then the remote ones, back to back.
void put_link(uint8_t *dst, const p_link_t &link) {
    put_head(dst, link.head);
    put_attr(dst + HEAD_SIZE, link.local);
    put_attr(dst + HEAD_SIZE + ATTR_SIZE, link.remote);
}

p_link_t get_link(const uint8_t *src) {
    p_link_t link{};
    link.head = get_head(src);
    link.local = get_attr(src + HEAD_SIZE);
    link.remote = get_attr(src + HEAD_SIZE + ATTR_SIZE);
    return link;
}

// Six integers at four-byte steps, two addresses starting at offset 24, then the length after
// them.
void put_frame(uint8_t *dst, const p_frame_t &frame) {
    put_i32(dst, frame.f_tag);
    put_i32(dst + 4, frame.f_pkt);
    put_i32(dst + 8, frame.f_idx);
    put_i32(dst + 12, frame.f_try);
    put_i32(dst + 16, frame.f_flag);
    put_i32(dst + 20, frame.f_val);
    put_addr(dst + 24, frame.f_dst);
    put_addr(dst + 24 + ADDR_SIZE, frame.f_src);
    put_i32(dst + 24 + 2 * ADDR_SIZE, frame.f_len);
}

// Each offset here matches put_frame field for field.
p_frame_t get_frame(const uint8_t *src) {
    p_frame_t frame{};
    frame.f_tag = get_i32(src);
    frame.f_pkt = get_i32(src + 4);
    frame.f_idx = get_i32(src + 8);
    frame.f_try = get_i32(src + 12);
    frame.f_flag = get_i32(src + 16);
    frame.f_val = get_i32(src + 20);
    frame.f_dst = get_addr(src + 24);
    frame.f_src = get_addr(src + 24 + ADDR_SIZE);
    frame.f_len = get_i32(src + 24 + 2 * ADDR_SIZE);
    return frame;
}
// Ties the hand-written offsets of put_frame and get_frame to FRAME_SIZE.
static_assert(24 + 2 * ADDR_SIZE + 4 == FRAME_SIZE);

}  // namespace port
