/*
 * Copies a file into a folder under the hex SHA-256 of its bytes, hashing and writing each block
 * in one pass so that the name belongs to the bytes actually copied. The copy grows under a
 * temporary name in the same folder and is renamed only after a sync. Hashing alone uses the same
 * loop without an output descriptor.
 */
#include "state/kept_files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>

#include "core/scene_files.h"

namespace dryx {

namespace {

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

// Two digits per byte, high half first: 0xA3 gives 10 and 3, so "a3".
std::string Hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

bool WriteAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads `path` through the digest, writing each block to `out_fd` too when it is not -1.
std::string Hash(const std::string& path, int out_fd, std::string& why) {
  std::unique_ptr<SceneFileReader> in = SceneFileReader::Open(path, why);
  if (!in) return "";
  Digest ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    why = "no SHA-256";
    return "";
  }
  std::array<uint8_t, 1 << 16> buf{};
  uint64_t total = 0;
  for (;;) {
    const size_t n = in->Read(buf);
    if (n == 0) break;
    total += n;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), n) != 1 ||
        (out_fd >= 0 && !WriteAll(out_fd, buf.data(), n))) {
      why = std::strerror(errno != 0 ? errno : EIO);
      return "";
    }
  }
  // A file that grew or shrank during the reading would give a hash of a mixture, so the bytes
  // read must add up to the reader's size.
  if (total != in->size()) {
    why = "it changed while it was read";
    return "";
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md.data(), &len) != 1) {
    why = "no SHA-256";
    return "";
  }
  return Hex(std::span<const unsigned char>(md.data(), len));
}

}  // namespace

std::string FileSha256(const std::string& path) {
  std::string why;
  return Hash(path, -1, why);
}

std::string KeepFileByContent(const std::string& folder, const std::string& path,
                              std::string& why) {
  // mkstemp replaces the X's in place, hence the writable data(). Using the target folder keeps
  // the rename within one file system.
  std::string temp = folder + "/.incoming-XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) {
    why = "cannot write in " + folder + ": " + std::strerror(errno);
    return "";
  }
  const std::string hash = Hash(path, fd, why);
  const bool synced = !hash.empty() && fsync(fd) == 0;
  if (!hash.empty() && !synced)
    why = std::string("cannot write a kept file: ") + std::strerror(errno);
  close(fd);
  const std::string kept = folder + "/" + hash;
  // With an empty hash `synced` is false, so the rename is not reached and `why` keeps Hash's
  // message. An existing copy of the same content is replaced by identical bytes.
  if (!synced || rename(temp.c_str(), kept.c_str()) != 0) {
    if (synced) why = std::string("cannot keep a file: ") + std::strerror(errno);
    (void)unlink(temp.c_str());
    return "";
  }
  return kept;
}

}  // namespace dryx
