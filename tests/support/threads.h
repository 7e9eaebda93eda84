// Thread counts for leak checks in tests.
#pragma once

namespace vantrel {

// The process's live thread count, after making sure that a sanitizer's own helper thread (TSan
// starts one at the first thread creation) already exists, so that a count taken before a test
// and one taken after it compare like with like.
int SettledThreadCount();

}  // namespace vantrel
