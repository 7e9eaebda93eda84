/*
 * Raises the soft descriptor limit to the hard one and turns the optional key file into a shared,
 * read-only key.
 */
#include "app/startup.h"

#include <sys/resource.h>

#include <csignal>

#include "app/key_file.h"

namespace vantrel {

void PrepareProcess() {
  std::signal(SIGPIPE, SIG_IGN);
  rlimit nofile;
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);
  }
}

ErrorPtr LoadKey(const std::string& keyFile, std::shared_ptr<const PacketKey>* out) {
  out->reset();
  if (keyFile.empty()) return nullptr;
  auto key = std::make_shared<PacketKey>();
  // `*out` stays null on failure, so no half-read key gets out.
  if (ErrorPtr err = LoadKeyFile(keyFile, key.get())) return err;
  *out = std::move(key);
  return nullptr;
}

}  // namespace vantrel
