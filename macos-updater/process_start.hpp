// The state every run of the updater starts from, whatever its parent left
// it. A root program started by launchd, by an administrator's shell or by
// another program can inherit closed standard streams, an ignored SIGCHLD,
// blocked signals, armed interval timers, low resource limits and
// environment variables that the libraries it links obey; each of these
// would change what the updater does, or end it before its clean-up.
#pragma once

#include "error.hpp"

namespace zunor {

// The environment variables removed before any library initialises: each
// makes libcurl or OpenSSL trust other certificates, load code, write a
// file, or take other code paths than the ones the program was tested with.
// The proxy variables and TMPDIR stay. Children (the installer, launchctl)
// inherit the environment without these as well.
inline constexpr const char* kLibraryEnvironment[] = {
    "SSLKEYLOGFILE",         // libcurl: writes the TLS session secrets to the named file
    "CURL_SSL_BACKEND",      // libcurl: picks the TLS engine in builds with several
    "OPENSSL_CONF",          // OpenSSL: configuration file (providers, engines, TLS defaults)
    "OPENSSL_CONF_INCLUDE",  // OpenSSL: directory of the configuration's relative includes
    "OPENSSL_MODULES",       // OpenSSL: directory providers are loaded from
    "OPENSSL_ENGINES",       // OpenSSL: directory engines are loaded from
    "SSL_CERT_FILE",         // OpenSSL: trusted certificates file of the default paths
    "SSL_CERT_DIR",          // OpenSSL: trusted certificates directory of the default paths
    "CTLOG_FILE",            // OpenSSL: certificate transparency log list
    "OPENSSL_ia32cap",       // OpenSSL: overrides the x86 processor features it uses
    "OPENSSL_armcap",        // OpenSSL: overrides the Arm processor features it uses
};

// Cancels the real-time, virtual and profiling interval timers, which
// survive execve and would end the run by their signals; opens the null
// device onto each of descriptors 0, 1 and 2 that is closed, so that no
// file the run opens (the lock, the package) becomes a standard stream;
// sets SIGCHLD to its default action and unblocks every signal, so
// that children can be waited for and signals reach the program; ignores
// SIGPIPE and SIGXFSZ, so that a write to a closed pipe or past the
// file-size limit fails with EPIPE or EFBIG and the run ends through its
// clean-up instead of being killed; removes kLibraryEnvironment; raises the
// soft limits on file size, CPU time and open files (and, as root, the hard
// ones) to what a run needs. Fails when the null device cannot be opened or
// a limit stays below that need, naming the limit.
result<void> prepareProcess();

}  // namespace zunor
