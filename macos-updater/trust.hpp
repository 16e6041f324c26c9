// The one judgement of a TLS server's certificate chain in the client.
//
// The client hands every chain a server presents to judgeServerChain before
// it sends a request on the connection. Each build puts the target
// platform's own evaluation of TLS server certificates here, so that what a
// build accepts is what the shipped program accepts.
#pragma once

#include <openssl/types.h>

#include <string>
#include <vector>

#include "error.hpp"

namespace zunor {

// What the server sent in the handshake about its certificate besides the
// chain, each as it came over the wire.
struct serverStaples {
  std::string OcspResponse;             // the stapled OCSP response (DER); empty when none
  std::vector<std::string> Timestamps;  // the TLS extension's signed certificate timestamps
};

// Judges the chain the server sent (its certificate and the untrusted
// intermediates in chain, against the trust store the client loaded) for
// host, the name the client gave the peer of this handshake, with what the
// server stapled. An error refuses the chain, and its text names the reason.
result<void> judgeServerChain(X509_STORE_CTX* chain, const std::string& host,
                              const serverStaples& staples);

}  // namespace zunor
