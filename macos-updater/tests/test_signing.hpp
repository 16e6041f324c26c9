// Test fixtures for signed manifests: the repository's throw-away test
// release key and manifests signed with it.
#pragma once

#include <string>
#include <string_view>

#include "manifest.hpp"

namespace zunor::testing {

// Host, key id and public key of the test release key.
releaseSettings testSettings();

// The test release key as the updater loads it.
const releaseKey& testKey();

// Base64 of the RSASSA-PKCS1-v1_5 SHA-256 signature of data by the test key.
std::string signWithTestKey(std::string_view data);

// Signs manifest's message with the test key and stores the signature.
void sign(releaseManifest& manifest);

// A manifest that passes every check against testKey(): build 12, version
// 1.4.0, the package at https://<test host>/Zunor-macOS-Agent-v1.4.0.pkg,
// size 524288 and a well-formed digest (of no particular package).
releaseManifest validManifest();

// The same for a given package body: its size and SHA-256, signed.
releaseManifest manifestForPackage(std::string_view body, int64_t build,
                                   std::string url);

// A throw-away key beside the test key: B and C, for builds that trust a
// next key. Neither is ever built into a program that is installed.
struct otherTestKey {
  std::string KeyID;
  std::string PublicKeyHex;
  std::string PemPath;  // its private key, unencrypted PKCS#8
};
otherTestKey testKeyB();
otherTestKey testKeyC();

// Base64 of the RSASSA-PKCS1-v1_5 SHA-256 signature of data by the private
// key in the PEM file at pemPath.
std::string signWithKeyFile(const std::string& pemPath, std::string_view data);

// Lower-case hex SHA-256 of data.
std::string sha256Hex(std::string_view data);

}  // namespace zunor::testing
