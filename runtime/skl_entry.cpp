// The runtime's main(), in an object of its own so that only programs pull it in.
#include "runtime/qor.h"

int main(int argc, char **argv) {
    int status = 1;
    qor::Trace tr(M_SKL, "main");
    if (_qor_prologue(&argc, argv) == 0) status = qor_main(argc, argv);
    tr.ret(status);
    qor_exit(status);
    return status;
}
