// Temporary: lets the program build and start before the KCP session is in this tree. Every
// dial fails, so clients are refused with a logged error. Removed once the session is merged.
#include "socks5/kcp_upstream.h"

namespace vantrel {

ErrorPtr DialKcp(const std::string&, std::shared_ptr<Upstream>*) {
  return Error::New("KCP session not built into this tree yet");
}

}  // namespace vantrel
