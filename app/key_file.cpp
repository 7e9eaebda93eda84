#include "app/key_file.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/fd.h"
#include "base/random.h"

namespace vantrel {
namespace {

constexpr size_t kTextLen = 44;  // base64 of 32 bytes: 42 full sextets, one half-used, one '='

// Bytes that held key material, wiped however the function leaves.
template <size_t N>
struct Secret {
  uint8_t bytes[N] = {};
  ~Secret() { OPENSSL_cleanse(bytes, N); }
};

int Sextet(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

ErrorPtr KeyError(const std::string& path, const std::string& reason, const char* call = "",
                  int errnum = 0, SourceLocation where = SourceLocation::current()) {
  return std::make_shared<const Error>("key file " + path + ": " + reason, call, errnum, nullptr,
                                       where);
}

ErrorPtr ErrnoError(const std::string& path, const char* what, const char* call, int errnum,
                    SourceLocation where = SourceLocation::current()) {
  char buf[128];
  const char* msg = strerror_r(errnum, buf, sizeof buf);  // GNU: may or may not use buf
  return KeyError(path, std::string(what) + ": " + msg, call, errnum, where);
}


}  // namespace

const char* ParseKeyText(std::span<const uint8_t> text, PacketKey* out) {
  if (text.empty()) return "is empty";
  if (text.back() == '\n') text = text.first(text.size() - 1);
  for (uint8_t c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      return "must be a single line with no spaces (44 base64 characters and a newline)";
    }
  }
  if (text.size() != kTextLen) return "must hold 44 base64 characters (a 32-byte key)";
  for (size_t i = 0; i + 1 < kTextLen; ++i) {
    if (Sextet(text[i]) < 0) return "holds a character that is not standard base64";
  }
  if (text[kTextLen - 1] != '=') return "must end in one '=' (the padding of a 32-byte key)";
  // The last sextet carries 4 key bits and 2 padding bits, which the canonical form leaves zero;
  // any other value would be a second spelling of the same key.
  if ((Sextet(text[kTextLen - 2]) & 3) != 0) return "is not the canonical base64 of a key";
  Secret<kTextLen> decoded;  // 33 bytes: the key and the padding's zero byte
  if (EVP_DecodeBlock(decoded.bytes, text.data(), static_cast<int>(kTextLen)) != 33) {
    return "is not valid base64";
  }
  *out = PacketKey(std::span<const uint8_t, PacketKey::kLen>(decoded.bytes, PacketKey::kLen));
  return nullptr;
}

ErrorPtr LoadKeyFile(const std::string& path, PacketKey* out) {
  // O_NONBLOCK: a FIFO put in the key's place must be refused below, not wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.Valid()) return ErrnoError(path, "cannot open", "open", errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return ErrnoError(path, "cannot stat", "fstat", errno);
  if (!S_ISREG(st.st_mode)) return KeyError(path, "is not a regular file");
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return KeyError(path, std::string("group or others may read or write it (mode ") + mode +
                              "); chmod 600 it");
  }
  Secret<kTextLen + 2> text;  // one byte more than a key file may hold shows one too long
  size_t got = 0;
  while (got < sizeof text.bytes) {
    ssize_t r = ::read(fd.get(), text.bytes + got, sizeof text.bytes - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(path, "cannot read", "read", errno);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  PacketKey key;
  if (const char* why = ParseKeyText({text.bytes, got}, &key)) return KeyError(path, why);
  *out = key;
  return nullptr;
}

ErrorPtr GenerateKeyFile(const std::string& path) {
  Secret<PacketKey::kLen> key;
  if (!FillRandom(key.bytes)) {
    return ErrnoError(path, "no random bytes", "getrandom", errno);
  }
  Secret<kTextLen + 2> line;  // EVP_EncodeBlock adds a NUL, which the newline replaces
  if (EVP_EncodeBlock(line.bytes, key.bytes, PacketKey::kLen) != static_cast<int>(kTextLen)) {
    return KeyError(path, "cannot encode the key");
  }
  line.bytes[kTextLen] = '\n';
  const size_t len = kTextLen + 1;

  // O_EXCL also refuses a symbolic link at the path, dangling or not.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd.Valid()) {
    if (errno == EEXIST)
      return KeyError(path, "already exists; refusing to overwrite it", "open", EEXIST);
    return ErrnoError(path, "cannot create", "open", errno);
  }
  auto fail = [&](const char* what, const char* call) {
    const int e = errno;
    fd.reset();
    ::unlink(path.c_str());  // ours: O_EXCL made it
    return ErrnoError(path, what, call, e);
  };
  size_t put = 0;
  while (put < len) {
    ssize_t w = ::write(fd.get(), line.bytes + put, len - put);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write", "write");
    }
    put += static_cast<size_t>(w);
  }
  if (::fsync(fd.get()) != 0) return fail("cannot sync", "fsync");
  if (::close(fd.release()) != 0) return fail("cannot close", "close");
  return nullptr;
}

}  // namespace vantrel
