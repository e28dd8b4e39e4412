// A program on the runtime's own main(): links to the server named ZT_PROBE_SERVER and
// leaves the link open for the exit handlers to end.
//   exit_probe link   returns 0 once linked
//   exit_probe wait   then says so with a data packet, waits for a response that never comes;
//   returns 4 when the
//                     wait ended with the termination code
#include <cstring>

#include "transport/port.h"

int qor_main(int argc, char **argv) {
    if (argc < 2) return 2;
    p_attr_t local{}, remote{};
    if (p_getaddrbyname("CLIENT", &local) != 0 || p_getaddrbyname("ZT_PROBE_SERVER", &remote) != 0)
        return 3;
    p_port_t *pd = p_open(&local);
    if (pd == nullptr || p_connect(pd, &remote) != 0) return 3;
    if (std::strcmp(argv[1], "wait") == 0) {
        uint8_t buf[64] = {};
        p_head_t ready{};
        port::put_head(buf, ready);  // a bare header: "linked, now waiting"
        if (p_write(pd, buf, port::HEAD_SIZE) != 0) return 3;
        int len = sizeof buf;
        if (p_response(pd, buf, &len) == -1 && qor_errno == qor::E_SIGTERM) return 4;
        return 5;
    }
    return 0;
}
