// A tiny program on the runtime's own main(), driven by its first argument, so that
// start-up, exit statuses, exit handlers and signals are tested on real processes.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "runtime/qor.h"

namespace {
// Output is flushed after each line so the text reaches the reader before a signal or exit ends
// the process.
void say(const char *text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}
void handler1() {
    say("handler 1\n");
}
void handler3() {
    say("handler 3\n");
}
void handler5() {
    say("handler 5\n");
}
// Raises SIGINT from inside an exit handler. The second line shows whether the process lived on
// past the signal.
void interrupting_handler() {
    say("interrupting handler\n");
    raise(SIGINT);
    say("interrupt ignored\n");
}
}  // namespace

// Dispatches on argv[1]. With no argument it returns 0 and does nothing.
int qor_main(int argc, char **argv) {
    if (argc < 2) return 0;
    const char *what = argv[1];
    if (std::strcmp(what, "args") == 0) {
        std::printf("argc=%d\n", argc);
        // The loop runs to i == argc so the terminating null entry of argv is printed too.
        for (int i = 0; i <= argc; ++i) std::printf("[%s]\n", argv[i] ? argv[i] : "(null)");
        return 0;
    }
    if (std::strcmp(what, "identity") == 0) {
        char host[256] = "";
        gethostname(host, sizeof host);
        // host_ok compares at most 31 characters and also requires qor_host_name to be shorter
        // than 32.
        std::printf("name=%s pid_ok=%d host_ok=%d errno=%d\n", qor_prog_name,
                    qor_pid == static_cast<int>(getpid()),
                    std::strncmp(host, qor_host_name, 31) == 0 && std::strlen(qor_host_name) < 32,
                    qor_errno);
        return 0;
    }
    if (std::strcmp(what, "return") == 0) return std::atoi(argv[2]);
    // These handlers are registered for every mode other than args, identity and return. They use
    // classes 5, 1 and 3 in that order so that the run order of the exit handlers shows up in the
    // output.
    qor_set_epilog(5, handler5);
    qor_set_epilog(1, handler1);
    qor_set_epilog(3, handler3);
    if (std::strcmp(what, "exit") == 0) {
        say("usage\n");
        qor_exit(std::atoi(argv[2]));
        say("not reached\n");
    } else if (std::strcmp(what, "sigint") == 0) {
        raise(SIGINT);
        say("not reached\n");
    } else if (std::strcmp(what, "sigquit-held") == 0) {
        qor_sighold(2);
        raise(SIGQUIT);
        say("held\n");
        _qor_sigsetmask(0);  // released: the group runs as its first signal, SIGINT
        say("not reached\n");
    } else if (std::strcmp(what, "sigterm") == 0) {
        raise(SIGTERM);
        std::printf("isterm=%d\n", qor_isterm());
        return 0;
    } else if (std::strcmp(what, "fault") == 0) {
        raise(std::atoi(argv[2]));
        say("not reached\n");
    } else if (std::strcmp(what, "interrupt-exit") == 0) {
        // Class 3 is deleted first because registering a class that is already present is refused.
        qor_del_epilog(3);
        qor_set_epilog(3, interrupting_handler);
        return 4;
    } else if (std::strcmp(what, "malloc") == 0) {
        void *p = qor_malloc(100);
        qor_free(p);
        return 0;
    }
    return 0;
}
