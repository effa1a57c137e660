// Copyright korvane authors.
//
// Reading and writing the small files a user names in the settings
// (configuration, certificates, spec): only regular files, links followed.
// A folder, a device, a pipe or a socket is refused before it is opened, so
// a path such as /dev/zero or a pipe nobody writes to can neither hang the
// program nor fill its memory, and a configuration written to /dev/null never
// truncates the device. Failures name the path.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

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

// A settings file opened to be written again in place: an existing file is
// written through the same inode, so it keeps its owner, its group and its
// hard links, and a user who may write the file but not its folder can write
// it. A write that fails (a full disk, a file size limit, an I/O error) leaves
// the old text and mode as they were; the process must ignore SIGXFSZ, or a
// write past a file size limit ends it before the old text is back. A rewrite
// is not atomic: a process killed while it writes can leave a mix of the two
// texts. Used by one thread at a time.
class RewrittenFile {
 public:
  // Opens the regular file at path (a link is followed to the regular file it
  // names, and stays), or creates it with exactly mode when missing. Anything
  // else (a folder, a device, a pipe, a link to a missing file) is refused
  // before it is opened, and opening never waits. An existing file loses the
  // permission bits that mode lacks before a byte is written, so that a secret
  // written into it is never readable by more users than mode allows; one that
  // the process may not change and that others may read is refused. The file
  // is read as well (a failed write puts its old text back): one the process
  // may not read is refused.
  static Result<RewrittenFile> Open(const std::string& path, unsigned mode);

  RewrittenFile(RewrittenFile&& other) noexcept;
  RewrittenFile& operator=(RewrittenFile&& other) noexcept;
  // Without Write, the rewrite is given up as a failed one is.
  ~RewrittenFile();

  // Replaces the file's text with data, syncs and closes it. The blocks data
  // needs are reserved first, and the bytes past the old end are written
  // before the old ones; when a step fails the old text is put back (it fits
  // in the blocks the file had), then the mode Open narrowed, and the failure
  // is returned, with a note when even that failed (a file whose old text is
  // not whole keeps the narrow mode). A file Open made is removed again.
  Status Write(std::string_view data);

 private:
  RewrittenFile(int fd, std::string path, bool created = false)
      : fd_(fd), path_(std::move(path)), created_(created) {}
  // Closes fd without the new text: a file Open made goes, and an existing
  // one whose old text is whole gets its mode back. 0, or the errno of
  // putting the mode back.
  int giveUp(int fd, bool oldTextWhole);

  int fd_ = -1;
  std::string path_;
  bool created_ = false;   // made by Open: a failed Write takes it away again
  bool narrowed_ = false;  // Open took permission bits away; oldMode_ had them
  unsigned oldMode_ = 0;
};

// Open, then Write.
Status RewriteFile(const std::string& path, std::string_view data, unsigned mode);

// Creates dir and every missing parent, each with exactly mode (the process's
// file-creation mask does not apply); folders that exist are left alone.
Status MakeDirs(const std::string& dir, unsigned mode);

}  // namespace korvane::io
