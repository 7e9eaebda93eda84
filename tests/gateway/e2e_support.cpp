/*
 * Wraps a few system and library calls for end-to-end tests, reporting failure through an empty or
 * invalid result instead of an error message.
 */
#include "gateway/e2e_support.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "base/sockaddr.h"

namespace vantrel::testing {

std::filesystem::path MakeTempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp replaces the X's in place, so afterwards tmpl holds the folder's real name.
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

UniqueFd Connect(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  SockAddr a = SockAddr::Loopback4(uint16_t(port));
  if (::connect(fd.get(), a.Get(), a.Len()) != 0) return UniqueFd();
  return fd;
}

}  // namespace vantrel::testing
