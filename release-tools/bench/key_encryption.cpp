// The cost of a guess at a release key's passphrase: how long encrypting
// and decrypting the repository's test key takes with the parameters keygen
// and rekey use (scrypt) and with those of the earlier tool (PBKDF2, 2048
// iterations), in CPU and wall-clock seconds. Prints the figures; it is not a
// test. Usage: bench-key-encryption [ROUNDS]
#include <fcntl.h>
#include <openssl/pem.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include "passphrase.hpp"
#include "release_key.hpp"

namespace {

using namespace zunor::release;

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs step rounds times and prints the mean CPU and wall time of one.
bool measure(const char* name, int rounds, const std::function<bool()>& step) {
  double cpu = cpuSeconds();
  auto wall = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    if (!step()) {
      (void)std::fprintf(stderr, "%s failed\n", name);
      return false;
    }
  }
  double wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
  (void)std::printf("%-40s cpu %.3f s  wall %.3f s  (mean of %d)\n", name, (cpuSeconds() - cpu) / rounds,
              wallSeconds / rounds, rounds);
  return true;
}

secretText passphrase() {
  secretText text;
  for (char c : std::string("correct horse battery staple")) (void)text.push(c);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  if (argc > 1) {
    std::string_view text = argv[1];
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), rounds);
    if (ec != std::errc() || end != text.data() + text.size() || rounds <= 0) {
      (void)std::fprintf(stderr, "usage: bench-key-encryption [ROUNDS]\n");
      return 2;
    }
  }
  auto key = readPrivateKeyPem(ZUNOR_TEST_DATA_DIR "/release-test-key.pem", {passphraseOrigin::none, {}});
  if (!key) {
    (void)std::fprintf(stderr, "%s\n", key.error().Text.c_str());
    return 1;
  }
  const secretText secret = passphrase();
  char dir[] = "/tmp/bench-key-encryption-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  const std::string scryptPath = std::string(dir) + "/scrypt.pem";
  const std::string pbkdf2Path = std::string(dir) + "/pbkdf2.pem";
  (void)std::printf("scrypt N=%llu r=%llu p=%llu (memory %llu MiB), AES-256-CBC\n",
              static_cast<unsigned long long>(kScryptN), static_cast<unsigned long long>(kScryptR),
              static_cast<unsigned long long>(kScryptP),
              static_cast<unsigned long long>(uint64_t{128} * kScryptR * kScryptN / (uint64_t{1024} * 1024)));
  bool ok = measure("encrypt (scrypt, keygen and rekey)", rounds, [&] {
    int fd = ::open(scryptPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool written = fd >= 0 && writePrivateKeyPem(fd, key->get(), &secret).has_value();
    if (fd >= 0) ::close(fd);
    return written;
  });
  auto decrypt = [&](const std::string& path) {
    auto file = readPrivateKeyFile(path);
    return file && decryptPrivateKey(*file, &secret).has_value();
  };
  ok = ok && measure("decrypt (scrypt): one passphrase guess", rounds, [&] { return decrypt(scryptPath); });
  // A key as earlier versions wrote it, made once so that its row times the
  // decryption alone, as the scrypt row does.
  auto writePbkdf2Key = [&] {
    std::FILE* f = std::fopen(pbkdf2Path.c_str(), "w");
    if (f == nullptr) return false;
    std::string text(secret.view());
    bool written = PEM_write_PKCS8PrivateKey(f, key->get(), EVP_aes_256_cbc(), text.data(),
                                             static_cast<int>(text.size()), nullptr, nullptr) == 1;
    bool closed = std::fclose(f) == 0;
    return written && closed;
  };
  if (ok && !writePbkdf2Key()) {
    (void)std::fprintf(stderr, "write %s failed\n", pbkdf2Path.c_str());
    ok = false;
  }
  ok = ok && measure("decrypt (PBKDF2 2048, earlier keys)", rounds, [&] { return decrypt(pbkdf2Path); });
  ::unlink(scryptPath.c_str());
  ::unlink(pbkdf2Path.c_str());
  ::rmdir(dir);
  return ok ? 0 : 1;
}
