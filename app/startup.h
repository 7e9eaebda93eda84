// The start-up steps both programs take before they serve, in one place.
//
// Thread safety: for the main thread at start, before any loop runs.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "kcp/aead.h"

namespace vantrel {

// A peer that leaves must cost an error return, not the process (SIGPIPE is ignored); and every
// relay holds descriptors, so the process takes every one the system allows it.
void PrepareProcess();

// The key in `keyFile` (app/key_file.h), or null when no file is named. Loaded before anything
// listens, so that a bad key file stops a program before it serves.
ErrorPtr LoadKey(const std::string& keyFile, std::shared_ptr<const PacketKey>* out);

}  // namespace vantrel
