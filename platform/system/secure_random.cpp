/*
 * Fills buffers with kernel randomness from getrandom. When getrandom fails for any reason other
 * than an interruption, it falls back to reading /dev/urandom, and it throws if that fails too.
 * The Data, 32-bit and hex helpers all go through secureRandomBytes.
 */
#include "platform/system/secure_random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/foundation/error.h"
#include "platform/foundation/text_codec.h"

namespace plat {

namespace {
// Loops because read may return fewer bytes than asked for. End of file or an error closes the
// descriptor and fails.
bool fromDevice(uint8_t* p, size_t n) {
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      close(fd);
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  close(fd);
  return true;
}
}  // namespace

void secureRandomBytes(void* buffer, size_t length) {
  auto* p = static_cast<uint8_t*>(buffer);
  size_t left = length;
  while (left > 0) {
    // getrandom may return fewer bytes than asked for; the loop advances p and asks for the rest.
    ssize_t r = getrandom(p, left, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Kernels without getrandom still have the device.
      if (fromDevice(p, left)) return;
      throw Exception(kInternalInconsistencyException,
                      std::string("no random bytes from the kernel: ") + std::strerror(errno));
    }
    p += r;
    left -= static_cast<size_t>(r);
  }
}

Data secureRandomData(size_t length) {
  Data d(length);
  // A zero length skips the call, so no pointer into an empty buffer is used.
  if (length) secureRandomBytes(d.data(), length);
  return d;
}

uint32_t secureRandomUInt32() {
  uint32_t v = 0;
  secureRandomBytes(&v, sizeof v);
  return v;
}

// `length` counts random bytes, not characters of the returned text.
std::string secureRandomHex(size_t length) {
  const Data d = secureRandomData(length);
  return hexLower(d.data(), d.size());
}

}  // namespace plat
