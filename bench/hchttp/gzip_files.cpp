// A large file (512 MiB by default) compressed and inflated again between files with
// HCDataCompressor and HCDataDecompressor, checked by CRC-32, with the peak
// memory of the process; beside gzip(1) on the same file in the same run,
// as interleaved pairs.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "Framework/HCHTTP/HCDataCompressor.h"
#include "Framework/HCHTTP/HCDataDecompressor.h"
#include "bench/common/figure.h"
#include "platform/foundation/file_util.h"

namespace {
// Monotonic clock in seconds; only differences between readings are used, so the epoch does not
// matter.
double seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
// The process's high-water resident size so far; it never falls, so the difference of two readings
// is how far the peak rose in between.
long peakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}
// CRC-32 and byte count of a file read in 1 MiB blocks; a file that cannot be opened gives size 0
// and the CRC of no bytes, so its round-trip check fails against any non-empty source.
uLong crcOf(const std::string& path, size_t* size) {
  int fd = ::open(path.c_str(), O_RDONLY);
  std::vector<unsigned char> buf(1 << 20);
  uLong crc = crc32(0, nullptr, 0);
  *size = 0;
  ssize_t n;
  while (fd >= 0 && (n = ::read(fd, buf.data(), buf.size())) > 0) {
    crc = crc32(crc, buf.data(), static_cast<uInt>(n));
    *size += static_cast<size_t>(n);
  }
  if (fd >= 0) ::close(fd);
  return crc;
}
}  // namespace

int main(int argc, char** argv) {
  // Size in MiB; text that strtoul cannot read gives 0, which makes an empty file.
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  // A folder of its own: other runs of this bench on the machine use the same names.
  const std::string dir = plat::makeTemporaryDirectory("hcgz");
  const std::string src = dir + "/hcgz-src", gz = dir + "/hcgz-src.gz", back = dir + "/hcgz-back";
  std::string failure;
  {
    // Text with some noise: compresses, but not to nothing.
    std::mt19937 rng(5);
    std::vector<unsigned char> chunk(1 << 20);
    int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (size_t m = 0; m < mib && failure.empty(); ++m) {
      // The first 512 bytes of each 4096-byte block are random and the rest repeat the text: at i
      // = 4100, i & 4095 is 4, a random byte; at i = 5000 it is 904, text.
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = (i & 4095) < 512 ? rng() & 0xFF : "quorva block "[i % 13];
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) failure = "writing the file failed";
    }
    if (fd >= 0) ::close(fd);
  }
  size_t srcSize = 0;
  const uLong srcCrc = crcOf(src, &srcSize);
  // The size actually read back, in MiB, so each rate below is in MiB/s: 512 MiB deflated in 2 s
  // gives 256.
  const double m = static_cast<double>(srcSize) / (1 << 20);
  const std::string size = std::to_string(mib) + " MiB";
  const std::string deflateName = "deflate a file of " + size, inflateName = "inflate a file of " + size;
  // Interleaved pairs: ours deflates, gzip -6 deflates, ours inflates, gzip -d
  // inflates; every round trip of ours is checked, gzip's once.
  const size_t pairs = qvbench::pairCount();
  std::vector<double> deflateOurs, deflateRef, inflateOurs, inflateRef;
  // Taken after the source file is written and checked, so generating it does not count toward the
  // growth.
  const long before = peakKiB();
  // Stops at the first failure; only pairs that finished every step and check record rates.
  for (size_t i = 0; i < pairs && failure.empty(); ++i) {
    plat::Error e;
    const double t0 = seconds();
    if (!HCDataCompressor::compressDataFromFile(src, gz, &e)) {
      failure = "compress: " + e.description();
      break;
    }
    const double t1 = seconds();
    // gzip writes beside ours (.ref) so neither output overwrites the other; its time includes
    // starting the shell.
    if (std::system(("gzip -6 -c " + src + " > " + gz + ".ref").c_str()) != 0) {
      failure = "gzip -6 failed";
      break;
    }
    const double t2 = seconds();
    if (!HCDataDecompressor::uncompressDataFromFile(gz, back, &e)) {
      failure = "inflate: " + e.description();
      break;
    }
    const double t3 = seconds();
    if (std::system(("gzip -d -c " + gz + ".ref > " + back + ".ref").c_str()) != 0) {
      failure = "gzip -d failed";
      break;
    }
    const double t4 = seconds();
    size_t backSize = 0;
    if (crcOf(back, &backSize) != srcCrc || backSize != srcSize) {
      failure = "round trip " + std::to_string(i + 1) + " differs from the file (CRC-32 or size)";
      break;
    }
    if (i + 1 == pairs && (crcOf(back + ".ref", &backSize) != srcCrc || backSize != srcSize)) {
      failure = "gzip's round trip differs from the file";
      break;
    }
    // Rates are pushed only after the checks pass, so the four vectors always have equal length.
    deflateOurs.push_back(m / (t1 - t0)), deflateRef.push_back(m / (t2 - t1));
    inflateOurs.push_back(m / (t3 - t2)), inflateRef.push_back(m / (t4 - t3));
  }
  const long after = peakKiB();
  std::printf("gzip files, %zu MiB, %zu pairs: round trips %s\n", mib, deflateOurs.size(),
              failure.empty() ? "byte-exact" : failure.c_str());
  bool reported;
  // After a failure, both figures get failing lines and the exit status is 1, whether or not those
  // lines were written.
  if (failure.empty()) {
    reported = qvbench::reportPairs(deflateName, "MiB/s", "gzip -6", ">=0.9", deflateOurs, deflateRef);
    reported = qvbench::reportPairs(inflateName, "MiB/s", "gzip -d", ">=0.9", inflateOurs, inflateRef) && reported;
  } else {
    qvbench::reportFailure(deflateName, "MiB/s", "gzip -6", ">=0.9", failure);
    qvbench::reportFailure(inflateName, "MiB/s", "gzip -d", ">=0.9", failure);
    reported = false;
  }
  std::printf("  peak memory grew by %ld KiB during the round trips\n", after - before);
  // The folder is removed after reporting, on success and failure alike.
  plat::removeTree(dir);
  return reported ? 0 : 1;
}
