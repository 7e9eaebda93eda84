// The kernel's random source.
#pragma once

#include <cstdint>
#include <span>

namespace vantrel {

// Fills `out` from getrandom(2), waiting for the pool to be ready at boot and resuming after
// signals. False, with errno set, when the kernel refuses; `out` may then be partly filled.
// Thread-safe.
bool FillRandom(std::span<uint8_t> out);

}  // namespace vantrel
