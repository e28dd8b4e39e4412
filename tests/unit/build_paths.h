// Where this build put the programs the tests run.  The paths are in a small source
// generated for each test binary (zt_test_paths in tests/CMakeLists.txt), not on its
// compile line: a checkout in another folder then compiles every test to the same object,
// and a compiler cache reuses it.
#pragma once

namespace zt_build {
extern const char *const server_path;         // ztServer
extern const char *const tools_dir;           // the folder of the programs
extern const char *const probe_path;          // the runtime's probe program
extern const char *const exit_probe_path;     // the transport's exit probe program
extern const char *const fsync_counter_path;  // the library that counts a server's flushes
}  // namespace zt_build

#define ZT_SERVER_PATH (::zt_build::server_path)
#define ZT_TOOLS_DIR (::zt_build::tools_dir)
#define ZT_PROBE (::zt_build::probe_path)
#define PORT_EXIT_PROBE (::zt_build::exit_probe_path)
#define ZT_FSYNC_COUNTER_PATH (::zt_build::fsync_counter_path)
