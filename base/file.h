// Copyright korvane authors.
//
// Reading and writing the small files a user names in the settings
// (configuration, certificates, spec): only regular files, links followed.
// A folder, a device, a pipe or a socket is refused before it is opened, so
// a path such as /dev/zero or a pipe nobody writes to can neither hang the
// program nor fill its memory, and a configuration written to /dev/null never
// replaces the device. Failures name the path.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/status.h"

namespace korvane::io {

// A generous bound for a settings file: the system's whole certificate
// bundle is a small fraction of it.
inline constexpr size_t kSettingsFileLimit = size_t{16} << 20;

// The whole content of the regular file at path (links followed), at most
// limit bytes. A missing file IsNotFound; anything that is not a regular
// file is refused with kInvalidArgument, a larger one with kOutOfRange, both
// without reading a byte of it.
Result<std::string> ReadRegularFile(const std::string& path, size_t limit = kSettingsFileLimit);

// Replaces the content of the file at path with data, whole or not at all:
// it is written beside the file and renamed over it. A link is followed to the
// regular file it names (the link stays); a missing file is created. Anything
// else (a folder, a device, a link to a missing file) is refused and nothing
// is written. The file gets mode; an existing file keeps its owner and group
// where the process may keep them.
Status ReplaceFile(const std::string& path, std::string_view data, unsigned mode);

// Creates dir and every missing parent, each with exactly mode (the process's
// file-creation mask does not apply); folders that exist are left alone.
Status MakeDirs(const std::string& dir, unsigned mode);

}  // namespace korvane::io
