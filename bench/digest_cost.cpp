// Digests MIB mebibytes of a fixed buffer once, for counting instructions
// under callgrind with --toggle-collect='digest_all*': the instructions
// inside digest_all divided by the bytes are the digest's cost per byte,
// without the program's start-up or the filling of the buffer.
//   digest_cost package|md5 MIB
// `package` feeds the package digest in 1024-byte pieces, as verification
// does; `md5` is OpenSSL's EVP_Digest with EVP_md5 in one call. Prints the
// digest's first byte so that nothing is optimised away.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "package/package.h"

namespace {

// The digest of the bytes into out; false when the kind is unknown or fails.
[[gnu::noinline]] bool digest_all(const std::string &kind, const std::vector<uint8_t> &bytes, uint8_t *out) {
  if (kind == "package") {
    package::PackageDigestContext ctx;
    package::pkg_digest_init(&ctx);
    for (size_t done = 0; done < bytes.size(); done += 1024) {
      package::pkg_digest_update(&ctx, bytes.data() + done,
                                 static_cast<uint32_t>(std::min<size_t>(1024, bytes.size() - done)));
    }
    package::pkg_digest_final(&ctx, out);
    return true;
  }
  unsigned int length = 0;
  return kind == "md5" && EVP_Digest(bytes.data(), bytes.size(), out, &length, EVP_md5(), nullptr) == 1;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: digest_cost package|md5 MIB\n");
    return 2;
  }
  const std::string kind = argv[1];
  const size_t size = std::strtoul(argv[2], nullptr, 10) << 20;
  std::vector<uint8_t> bytes(size);
  uint32_t x = 0x9E3779B9u;
  for (uint8_t &b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  uint8_t out[EVP_MAX_MD_SIZE] = {};
  if (!digest_all(kind, bytes, out)) {
    std::fprintf(stderr, "digest_cost: no digest %s\n", kind.c_str());
    return 1;
  }
  std::printf("%02x\n", out[0]);
  return 0;
}
