// The one judgement of a TLS server's certificate chain in the client.
//
// The client hands every chain a server presents to judgeServerChain before
// it sends a request on the connection. Each build puts the target
// platform's own evaluation of TLS server certificates here, so that what a
// build accepts is what the shipped program accepts.
#pragma once

#include <openssl/types.h>

#include <string>

#include "error.hpp"

namespace zunor {

// Judges the chain the server sent (its certificate and the untrusted
// intermediates in chain, against the trust store the client loaded) for
// host, the host name the request was made to. An error refuses the chain,
// and its text names the reason.
result<void> judgeServerChain(X509_STORE_CTX* chain, const std::string& host);

}  // namespace zunor
