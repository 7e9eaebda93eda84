// Thread counts for leak checks in tests.
#pragma once

namespace vantrel {

// The process's live thread count, after making sure that a sanitizer's own helper thread (TSan
// starts one at the first thread creation) already exists, so that a count taken before a test
// and one taken after it compare like with like.
int SettledThreadCount();

// The live thread count once it is `want`, or whatever it is after two seconds. A joined thread
// has finished, but the kernel may list it a moment longer (it lets the joiner go before it
// removes the task), and on a loaded machine that moment can span a count.
int ThreadCountOnceItIs(int want);

}  // namespace vantrel
