// The pre-shared key on disk: 32 random bytes as one line of standard base64 (44 characters with
// its '=' padding, like a WireGuard key) and a newline, in a regular file only its owner may read
// or write (mode 0600).
//
// Errors name the path and the reason and never contain the key or any of the file's text.
// Buffers that held key text are wiped. Both functions are safe to call from any thread; they
// block on the file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "kcp/aead.h"

namespace vantrel {

// Writes a new random key (from getrandom) to `path`, created with O_CREAT|O_EXCL and mode 0600.
// Never replaces an existing file or follows a symbolic link there; a file it created but could
// not fill is removed.
ErrorPtr GenerateKeyFile(const std::string& path);

// Reads the key at `path` into *out, which is changed only on success. Refused: a file that is
// not a regular file, that group or others may read or write (mode & 077), or whose content is
// not exactly the canonical encoding of 32 bytes, optionally followed by one '\n' (no other
// whitespace, no second line, no CR). The error keeps errno (Errnum()) when opening failed.
ErrorPtr LoadKeyFile(const std::string& path, PacketKey* out);

// The content rule of LoadKeyFile on bytes in memory: nullptr and *out set when `text` is a key
// file's whole content, else the reason (a static string) and *out untouched.
const char* ParseKeyText(std::span<const uint8_t> text, PacketKey* out);

}  // namespace vantrel
