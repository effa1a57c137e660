// Copyright korvane authors.
//
// korvane install-php-probe: installs korvane.so into every PHP installation
// found (or one version), and with --enable writes 99-korvane.ini into each of
// its configuration scan directories.
//
// The extension is native code that every PHP process will load, so the
// download is held to more than the bare protocol: every request and every
// redirect goes over https with the peer verified (plain http only to a
// loopback address, and never after https); only the single regular file
// korvane.so is taken from the archive, and it must be an ELF shared object
// for this machine. It is written to a private temporary file in the
// extension directory, made 0644 and renamed into place, so a failed download
// leaves the installed extension as it was.
#include <archive.h>
#include <archive_entry.h>
#include <elf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "agent/cli/build_settings.h"
#include "agent/cli/commands.h"
#include "base/file.h"
#include "base/io.h"
#include "base/text.h"
#include "client/http/transport.h"
#include "phpstore/phpstore.h"

namespace korvane::cli {
namespace {

// The settings text is written as is into each 99-korvane.ini, and printed as the suggested
// contents when --enable is off; the semicolon starts an ini comment.
constexpr char kSettings[] =
    "[korvane]\n"
    "extension=korvane.so\n"
    "korvane.log_level=1 ; 4: debug, 3: info, 2: warning, 1: error\n";
// Redirects followRedirects accepts after the first address: with 10, at most 11 requests are made
// before it gives up.
constexpr int kMaxRedirects = 10;
// 256 << 20 is 256 MiB; it caps both the body the transport accepts and the unpacked korvane.so in
// extractExtension.
constexpr size_t kMaxExtension = 256 << 20;

// The release server's base address: the build's, unless the environment names another.
std::string releaseBase() {
  std::string base = kBuiltinDownloadEndpoint;
  if (const char* env = std::getenv("KORVANE_DOWNLOAD_ENDPOINT"); env && *env) base = env;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// $HOME comes first, else the password entry of the real user; an empty value counts as missing,
// and with neither the command exits 1 without a message.
std::optional<std::string> homeDirectory() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  if (const struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return std::string(pw->pw_dir);
  return std::nullopt;
}

std::string trimmedLower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  if (!text::HasPrefix(host, "127.")) return false;
  return std::all_of(host.begin(), host.end(),
                     [](char ch) { return (ch >= '0' && ch <= '9') || ch == '.'; });
}

// Whether the download may go to url: https always; plain http only to this
// machine and only while no https address came before.
Status checkAddress(const std::string& url, bool afterHttps) {
  const std::string origin = http::Origin(url);
  if (origin.empty()) return Error(fmt::format("invalid address {}", url));
  const auto sep = origin.find("://");
  const std::string scheme = trimmedLower(origin.substr(0, sep));
  if (scheme == "https") return Status::OK();
  std::string host = origin.substr(sep + 3);
  host = host.substr(0, host.rfind(':'));
  // Plain http is refused once afterHttps is set, so an https answer cannot send the download on
  // to a loopback http address.
  if (scheme == "http" && !afterHttps && isLoopbackHost(trimmedLower(host))) return Status::OK();
  return Error(fmt::format("refusing {}: the download must use https", http::RedactURL(url)));
}

// Only the 64-byte ELF header is checked: magic, 64-bit class, little-endian data, shared object
// type and the machine this program was built for; shorter data is refused.
Status checkElf(const std::string& data) {
#if defined(__x86_64__)
  constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
  constexpr uint16_t kMachine = EM_AARCH64;
#else
#error "unknown machine"
#endif
  // memcpy copies the header out of the string's buffer, so its fields are read without relying on
  // the buffer's alignment.
  Elf64_Ehdr h;
  if (data.size() < sizeof h)
    return Error("korvane.so is not an ELF shared object for this machine");
  std::memcpy(&h, data.data(), sizeof h);
  if (std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0 || h.e_ident[EI_CLASS] != ELFCLASS64 ||
      h.e_ident[EI_DATA] != ELFDATA2LSB || h.e_type != ET_DYN || h.e_machine != kMachine) {
    return Error("korvane.so is not an ELF shared object for this machine");
  }
  return Status::OK();
}

// The new extension file: private while it is written, removed unless it was
// put in place.
class NewExtension {
 public:
  // Runs on every path out of Installer::install: an open descriptor is closed, and the temporary
  // file is removed unless Install renamed it and cleared path_.
  ~NewExtension() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) (void)::unlink(path_.c_str());
  }
  // Must succeed before Install. The file sits in the extension directory itself so the later
  // rename stays on one filesystem and replaces korvane.so in one step; a missing write permission
  // shows up here, before any download.
  Status Create(const std::string& dir) {
    std::string tmpl = dir + "/.korvane.so.XXXXXX";
    fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);  // O_EXCL, 0600
    if (fd_ < 0) return Error(fmt::format("open {}: {}", tmpl, std::strerror(errno)));
    path_ = tmpl;
    return Status::OK();
  }
  // Writes all of data, syncs, widens the mode to 0644 so PHP processes of other users can read
  // it, closes and renames over target; after any failing step the destructor removes the
  // temporary file.
  Status Install(const std::string& data, const std::string& target) {
    std::string_view rest = data;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      // A write interrupted by a signal is retried; a write of zero bytes counts as a failure so
      // the loop cannot spin.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Error(fmt::format("write {}: {}", path_, std::strerror(errno)));
      rest.remove_prefix(static_cast<size_t>(n));
    }
    // fsync runs before the rename so the new name never points at data still held only in memory.
    if (::fsync(fd_) != 0 || ::fchmod(fd_, 0644) != 0) {
      return Error(fmt::format("{}: {}", path_, std::strerror(errno)));
    }
    const int fd = fd_;
    // fd_ is cleared before close so the destructor never closes the descriptor a second time,
    // even when close fails.
    fd_ = -1;
    if (::close(fd) != 0) return Error(fmt::format("close {}: {}", path_, std::strerror(errno)));
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return Error(fmt::format("rename {} {}: {}", path_, target, std::strerror(errno)));
    }
    // Clearing the path keeps the destructor from unlinking the installed korvane.so.
    path_.clear();
    return Status::OK();
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// A bar of 80 columns on standard error for the download: bytes received of
// the announced length, the speed and the time left.
class ProgressBar {
 public:
  // total is the announced length in bytes, or zero or less when unknown; the start time taken
  // here is what the speed is measured from.
  ProgressBar(std::shared_ptr<io::Writer> out, int64_t total, Clock* clock)
      : out_(std::move(out)), total_(total), clock_(clock), start_(clock->Now()) {}
  void Set(size_t received) {
    done_ = static_cast<int64_t>(received);
    draw(false);
  }
  void Finish() { draw(true); }

 private:
  // Scales by 1024 up to GiB: 900 prints "900 B", 1536 prints "1.50 KiB", and anything larger than
  // GiB stays in GiB.
  static std::string bytes(double n) {
    static const char* kUnits[] = {"B", "KiB", "MiB", "GiB"};
    size_t u = 0;
    while (n >= 1024 && u + 1 < std::size(kUnits)) {
      n /= 1024;
      ++u;
    }
    return u == 0 ? fmt::format("{:.0f} {}", n, kUnits[u]) : fmt::format("{:.2f} {}", n, kUnits[u]);
  }
  void draw(bool final) {
    // Progress in thousandths, capped at 1000: with total 2097152 and 524288 received it is 250.
    // An unknown total gives 0, so the bar stays empty while the byte count grows.
    const int permille =
        total_ > 0 ? static_cast<int>(std::min<int64_t>(done_ * 1000 / total_, 1000)) : 0;
    // Only a change of a thousandth redraws, so at most about 1000 lines are written however many
    // chunks arrive; Finish always draws and ends the line.
    if (!final && permille == last_) return;
    last_ = permille;
    const double secs = std::chrono::duration<double>(clock_->Now() - start_).count();
    const double speed = secs > 0 ? static_cast<double>(done_) / secs : 0;
    std::string tail = fmt::format(
        " {} / {} {}/s", bytes(static_cast<double>(done_)),
        total_ > 0 ? bytes(static_cast<double>(total_)) : std::string("?"), bytes(speed));
    // The time left appears only with a known total still ahead and a positive speed, so there is
    // no division by zero.
    if (total_ > done_ && speed > 0)
      tail += fmt::format(" {:.0f}s", static_cast<double>(total_ - done_) / speed);
    // The bar takes what 80 columns leave after the brackets and the tail, never fewer than 10
    // cells: with width 50 and 250 thousandths, 12 cells are filled.
    const int width = std::max<int>(10, 80 - 2 - static_cast<int>(tail.size()));
    const int fill = width * permille / 1000;
    (void)out_->Write("\r[" + std::string(static_cast<size_t>(fill), '=') +
                      std::string(static_cast<size_t>(width - fill), ' ') + "]" + tail +
                      (final ? "\n" : ""));
  }

  std::shared_ptr<io::Writer> out_;
  int64_t total_, done_ = 0;
  // Starting at -1 makes the first Set draw even at 0.
  int last_ = -1;
  Clock* clock_;
  MonoTime start_;
};

// The one regular file korvane.so of a gzip-compressed tar archive. Folders
// are passed over; any other entry, or a second korvane.so, refuses the archive.
Result<std::string> extractExtension(const std::string& archive) {
  // The reader accepts gzip-compressed tar only; other formats fail at open or at the first
  // header.
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  // Frees the reader on every return below, the early errors included.
  struct Closer {
    struct archive* a;
    ~Closer() { archive_read_free(a); }
  } closer{a};
  if (archive_read_open_memory(a, archive.data(), archive.size()) != ARCHIVE_OK) {
    return Error(archive_error_string(a));
  }
  std::optional<std::string> found;
  struct archive_entry* entry = nullptr;
  int r;
  while ((r = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    const auto type = archive_entry_filetype(entry);
    // Folder entries are skipped; names are compared by their last path part, so
    // "probe/korvane.so" is taken like "korvane.so".
    if (type == AE_IFDIR) continue;
    std::string base = name;
    if (auto slash = base.rfind('/'); slash != std::string::npos) base = base.substr(slash + 1);
    // Links, devices and regular files of any other name refuse the whole archive rather than
    // being skipped.
    if (type != AE_IFREG || base != "korvane.so") {
      return Error(fmt::format("unexpected entry {} in the archive (it must hold korvane.so alone)",
                               text::Quote(name)));
    }
    if (found) return Error("korvane.so appears twice in the archive");
    std::string data;
    char buf[65536];
    for (;;) {
      const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
      if (n < 0) return Error(archive_error_string(a));
      if (n == 0) break;
      // The size is checked before appending, so the buffer never grows past kMaxExtension.
      if (data.size() + static_cast<size_t>(n) > kMaxExtension)
        return Error("korvane.so is too large");
      data.append(buf, static_cast<size_t>(n));
    }
    found = std::move(data);
  }
  // The loop ends on any result but ARCHIVE_OK; only ARCHIVE_EOF is the normal end, and anything
  // else, warnings included, is an error.
  if (r != ARCHIVE_EOF)
    return Error(archive_error_string(a) ? archive_error_string(a) : "broken archive");
  if (!found) return Error("no korvane.so in the archive");
  return *found;
}

// The address of the release for this PHP's version and thread safety.
std::string releaseAddress(const phpstore::Version& v, const std::string& zts) {
  // For PHP 8.2 built thread-safe this gives "linux/amd64/82-zts", otherwise "linux/amd64/82".
  const std::string releasePath =
      fmt::format("{}/{}/{}{}{}", "linux", "amd64", v.FullVersion.major, v.FullVersion.minor, zts);
  return releaseBase() + "/api/v1/releases/probe/php/" + releasePath;
}

// Where a redirect points, resolved against the address that answered; empty without Location.
std::string redirectTarget(const std::string& base, const http::Response& r) {
  // A relative Location such as "/files/x.tar.gz" is resolved against base; the empty answer is
  // refused by followRedirects as an invalid Location.
  const std::string ref = r.header.Get("Location");
  return ref.empty() ? std::string() : http::ResolveReference(base, ref);
}

// 300 and 304 are not followed: such an answer ends followRedirects and download then refuses it
// for not being 200.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What the installation needs to know of one PHP.
struct PHPSettings {
  std::string zts;  // "-zts" for a thread-safe build
  // extension_dir as PHP reports it; both the temporary file and korvane.so go there.
  std::string extensionDir;
};

// One transport, with its root pool and proxy, serves every installation; all messages go to
// standard error.
class Installer {
 public:
  Installer(Config& c, std::shared_ptr<http::CurlTransport> transport)
      : c_(c), err_(agentapp::StderrWriter()), transport_(std::move(transport)) {}

  void print(const std::string& text) { (void)err_->Write(text); }
  // Colour is set and unset around each piece, so a tag never colours the text after it.
  void colored(const char* sgr, const std::string& text) {
    c_.Color.Set(sgr);
    print(text);
    c_.Color.Unset();
  }
  void errTag() { colored(kRed, "[ ERR ] "); }
  void okTag() { colored(kGreen, "[ OK ]"); }

  // One request per call; the callers read redirect answers themselves, and onBody, when given,
  // sees the partial answer as body data arrives.
  http::RoundTripResult get(const std::string& url,
                            std::function<void(const http::Response&)> onBody = nullptr) {
    http::Request req;
    req.url = url;
    req.on_body = std::move(onBody);
    return transport_->RoundTrip(req);
  }

  // The work on one installation; false when it failed.
  bool install(const phpstore::Version& v, bool enable);
  std::map<std::string, std::string> findPHPConfdDirs(const phpstore::Version& v);

 private:
  // The steps of install: each prints its own failure and tells it by an
  // empty answer (or false).
  std::optional<PHPSettings> phpSettings(const phpstore::Version& v);
  std::shared_ptr<http::Response> lookUpRelease(const std::string& releaseURL);
  std::optional<std::string> download(const std::string& releaseURL, const http::Response& release);
  bool installExtension(const std::string& archive, NewExtension& fresh, const std::string& target);
  bool enableExtension(const phpstore::Version& v, bool enable);
  bool writeSettings(const std::string& sapi, const std::string& dir);
  Result<http::RoundTripResult> followRedirects(std::string url, bool afterHttps,
                                                std::function<void(const http::Response&)> onBody);

  Config& c_;
  std::shared_ptr<io::Writer> err_;
  std::shared_ptr<http::CurlTransport> transport_;
};

// Each step stops the installation on failure. The temporary file is made before any download so a
// permission problem is reported early, and enabling runs only after the extension is in place; on
// every false return fresh removes its file.
bool Installer::install(const phpstore::Version& v, bool enable) {
  print(fmt::format("Working on PHP version {}\n", v.Version));
  const auto php = phpSettings(v);
  if (!php) return false;

  const std::string target = php->extensionDir + "/korvane.so";
  NewExtension fresh;
  if (Status s = fresh.Create(php->extensionDir); !s.ok()) {
    print(
        fmt::format("  Unable to create the extension file (re-run with sudo): {}\n", s.message()));
    return false;
  }
  print(fmt::format("  Korvane probe will be stored at {}\n", target));

  const std::string releaseURL = releaseAddress(v, php->zts);
  const auto release = lookUpRelease(releaseURL);
  if (!release) return false;
  const auto archive = download(releaseURL, *release);
  if (!archive) return false;
  return installExtension(*archive, fresh, target) && enableExtension(v, enable);
}

std::optional<PHPSettings> Installer::phpSettings(const phpstore::Version& v) {
  // The snippet prints "-zts" for a thread-safe build and nothing otherwise; that output becomes
  // the release path suffix.
  auto zts = phpstore::Run(v.PHPPath, {"-r", "echo ZEND_THREAD_SAFE ? '-zts' : '';"}, false);
  if (!zts.ok()) {
    print("  ");
    errTag();
    print(fmt::format("Unable to get PHP Thread Safety flag: {}\n", zts.status().message()));
    return std::nullopt;
  }
  print("  Getting some PHP settings: ");
  auto extDir = phpstore::Run(v.PHPPath, {"-r", "echo ini_get('extension_dir');"}, false);
  if (!extDir.ok()) {
    errTag();
    print(fmt::format("Unable to get the PHP extension directory for {}: {}\n", v.PHPPath,
                      extDir.status().message()));
    return std::nullopt;
  }
  // A program that runs but prints no extension directory is taken as not being PHP.
  if (extDir->empty()) {
    errTag();
    print(fmt::format("{} is not a PHP binary\n", v.PHPPath));
    return std::nullopt;
  }
  okTag();
  print("\n");
  return PHPSettings{*zts, *extDir};
}

// The release server answers with a redirect to the archive.
std::shared_ptr<http::Response> Installer::lookUpRelease(const std::string& releaseURL) {
  print("  Looking for a Korvane probe: ");
  // The release address is checked with afterHttps false, so it must itself be https or loopback
  // http.
  Status allowed = checkAddress(releaseURL, false);
  http::RoundTripResult release;
  if (allowed.ok()) release = get(releaseURL);
  if (!allowed.ok() || !release.error.ok() || !release.response) {
    errTag();
    print(fmt::format("Unable to get URL {}: {}\n", releaseURL,
                      allowed.ok() ? release.error.message() : allowed.message()));
    return nullptr;
  }
  if (release.response->status == 404) {
    errTag();
    print("No Korvane probe found for this version of PHP\n");
    return nullptr;
  }
  // Only a 302 leads on to the download; any other status, other redirects included, is reported
  // as retryable.
  if (release.response->status != 302) {
    errTag();
    print("Unexpected error while downloading the Korvane probe (retry later)\n");
    return nullptr;
  }
  okTag();
  print("\n");
  return release.response;
}

std::optional<std::string> Installer::download(const std::string& releaseURL,
                                               const http::Response& release) {
  const std::string releaseVersion = release.header.Get("X-Korvane-Release-Version");
  // One bar, for the archive's download (the answer that is no redirect),
  // sized by its announced length.
  print(fmt::format("  Downloading Korvane probe {}\n", text::EscapeControls(releaseVersion)));
  std::optional<ProgressBar> bar;
  // Called for partial answers of every hop; non-200 answers are ignored, so redirect bodies never
  // move the bar. The bar is made at the first 200 answer with -1 when Content-Length is missing;
  // an unreadable length gives 0, also treated as unknown.
  auto progress = [&](const http::Response& partial) {
    if (partial.status != 200) return;
    if (!bar) {
      const std::string length = partial.header.Get("Content-Length");
      bar.emplace(err_, length.empty() ? -1 : std::strtoll(length.c_str(), nullptr, 10), c_.clock);
    }
    bar->Set(partial.body.size());
  };
  // afterHttps starts set when the release was asked over https, so its redirect cannot lead to
  // plain http, even on loopback.
  auto archive = followRedirects(redirectTarget(releaseURL, release),
                                 text::HasPrefix(trimmedLower(releaseURL), "https:"), progress);
  // The bar is finished on failure too, so the error starts on a new line.
  if (bar) bar->Finish();
  if (!archive.ok()) {
    print("  ");
    errTag();
    print(archive.status().message() + "\n");
    return std::nullopt;
  }
  if (archive->response->status != 200) {
    print("  ");
    errTag();
    print("Unexpected error while downloading the Korvane probe (retry later)\n");
    return std::nullopt;
  }
  return std::move(archive->response->body);
}

// The first answer that is no redirect; each address is checked before it is asked for.
Result<http::RoundTripResult> Installer::followRedirects(
    std::string url, bool afterHttps, std::function<void(const http::Response&)> onBody) {
  // hop 0 asks the first address; the limit is checked only after the address passes, so hop 11
  // fails with "stopped after 10 redirects" before any request.
  for (int hop = 0;; ++hop) {
    http::RoundTripResult answer;
    Status ok = url.empty() ? Error("invalid Location") : checkAddress(url, afterHttps);
    if (ok.ok() && hop > kMaxRedirects)
      ok = Error(fmt::format("stopped after {} redirects", kMaxRedirects));
    if (ok.ok()) answer = get(url, onBody);
    // A refused address, a transport error and an answer without a response all end in the same
    // message, with the address redacted.
    if (!ok.ok() || !answer.error.ok() || !answer.response) {
      return Error(fmt::format("Unable to get URL {}: {}", http::RedactURL(url),
                               ok.ok() ? answer.error.message() : ok.message()));
    }
    if (!isRedirect(answer.response->status)) return answer;
    // Once any https address has been asked, afterHttps stays set for every later hop.
    afterHttps = afterHttps || text::HasPrefix(trimmedLower(url), "https:");
    url = redirectTarget(url, *answer.response);
  }
}

// Unpacks the archive, checks the extension and puts it in place.
bool Installer::installExtension(const std::string& archive, NewExtension& fresh,
                                 const std::string& target) {
  // The first two bytes must be the gzip magic 0x1f 0x8b; an answer in another form, such as a
  // text page, is refused before libarchive sees it.
  if (archive.size() < 2 || static_cast<unsigned char>(archive[0]) != 0x1f ||
      static_cast<unsigned char>(archive[1]) != 0x8b) {
    print("  ");
    errTag();
    print("Unable to init the gzip reader (retry later)\n");
    return false;
  }
  auto extension = extractExtension(archive);
  if (extension.ok()) {
    // A failed ELF check replaces the extracted data, so one message covers both checks.
    if (Status elf = checkElf(*extension); !elf.ok()) extension = elf;
  }
  if (!extension.ok()) {
    errTag();
    print(fmt::format("Unable to untar the korvane probe contents: {}\n",
                      extension.status().message()));
    return false;
  }
  if (Status s = fresh.Install(*extension, target); !s.ok()) {
    errTag();
    print(fmt::format("Unable to copy the korvane probe contents: {}\n", s.message()));
    return false;
  }
  print("  Downloaded: ");
  colored(kGreen, " [ OK ]");
  print("\n");
  return true;
}

// Writes 99-korvane.ini into each configuration scan directory, or with
// enable off, prints how to.
bool Installer::enableExtension(const phpstore::Version& v, bool enable) {
  print("  Enabling extension:\n");
  // Looked up even without --enable, to print where the file belongs.
  const auto dirs = findPHPConfdDirs(v);
  if (!enable) {
    print("  [ Skipped ] use --enable to create the configuration file automatically\n");
    print("  Enable the Korvane extension by creating a 99-korvane.ini file in:\n");
    for (const auto& [sapi, dir] : dirs) print(fmt::format("  - {} (for PHP {})\n", dir, sapi));
    print("\n\n");
    print(std::string(kSettings) + "\n");
    return true;
  }
  // Stops at the first directory that cannot be written; earlier directories keep their file. With
  // no directory found nothing is written and the result is still true.
  for (const auto& [sapi, dir] : dirs) {
    if (!writeSettings(sapi, dir)) return false;
  }
  return true;
}

bool Installer::writeSettings(const std::string& sapi, const std::string& dir) {
  const std::string path = dir + "/99-korvane.ini";
  // O_TRUNC replaces an earlier 99-korvane.ini; fchmod sets 0644 even when the umask narrowed the
  // creation mode or the file already existed with another mode.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::string failure;
  if (fd < 0 || ::fchmod(fd, 0644) != 0) {
    failure = std::strerror(errno);
  } else if (Status st = io::WriteAll(fd, kSettings); !st.ok()) {
    failure = st.message();
  }
  // A close failure is recorded only when no earlier step failed, so the message names the first
  // cause.
  if (fd >= 0 && ::close(fd) != 0 && failure.empty()) failure = std::strerror(errno);
  if (!failure.empty()) {
    // Part of the settings would hand PHP a broken file: none is left.
    if (fd >= 0) (void)::unlink(path.c_str());
    print("  ");
    errTag();
    print(fmt::format("Unable to create {}: {}\n", path, failure));
    return false;
  }
  colored(kGreen, fmt::format("  [ OK ] PHP {}", sapi));
  print(fmt::format(" at {}\n", path));
  return true;
}

std::map<std::string, std::string> Installer::findPHPConfdDirs(const phpstore::Version& v) {
  // Keyed by SAPI name ("CLI", "FPM", "CGI"); a SAPI whose directory is not found has no entry.
  std::map<std::string, std::string> dirs;
  auto cli = phpstore::Run(v.PHPPath, {"-r", "echo PHP_CONFIG_FILE_SCAN_DIR;"}, false);
  if (!cli.ok()) {
    print("  ");
    errTag();
    print(
        fmt::format("Unable to get PHP_CONFIG_FILE_SCAN_DIR const: {}\n", cli.status().message()));
  } else if (cli->empty()) {
    print("  ");
    errTag();
    print("Unable to get PHP_CONFIG_FILE_SCAN_DIR const\n");
  } else {
    dirs["CLI"] = *cli;
  }
  // Runs "binary -i" and takes the pattern's capture as the directory; an empty binary path means
  // that SAPI is absent and is skipped silently, and output without a match adds nothing.
  auto scan = [&](const std::string& binary, const std::string& sapi, const RE2& pattern) {
    if (binary.empty()) return;
    auto info = phpstore::Run(binary, {"-i"}, false);
    if (!info.ok()) {
      print("  ");
      errTag();
      print(fmt::format("Unable to get the conf.d directory: {}\n", info.status().message()));
      return;
    }
    std::string dir;
    if (RE2::PartialMatch(*info, pattern, &dir)) dirs[sapi] = dir;
  };
  // The FPM output is read as plain "name => value" lines; the CGI output is matched as an HTML
  // table row, taking the cell text without surrounding spaces.
  static const RE2 kFpm(R"((?m)^Scan this dir for additional .ini files => (.+)$)");
  static const RE2 kCgi(
      R"((?m)^<.+?>Scan this dir for additional \.ini files\s+<.+>([^<]+?)\s*<.+>$)");
  scan(v.FPMPath, "FPM", kFpm);
  scan(v.CGIPath, "CGI", kCgi);
  return dirs;
}

}  // namespace

int cmdInstallPhpProbe(Config& c) {
  auto home = homeDirectory();
  if (!home) return 1;
  auto err = agentapp::StderrWriter();
  // Colour codes go to standard error, where the Installer prints.
  c.Color.SetOutput(err);

  // An exchange may last 30 minutes in all, while 60 seconds without data ends it; max_body holds
  // the download to the same 256 MiB cap as the extracted file.
  http::CurlTransport::Options options;
  options.connect_timeout = std::chrono::seconds(30);
  options.max_body = kMaxExtension;
  options.stall_timeout = std::chrono::seconds(60);
  options.exchange_timeout = std::chrono::minutes(30);
  options.clock = c.clock;
  options.proxy = http::ProxyConfig::FromEnvironment();
  auto transport = std::make_shared<http::CurlTransport>(options);
  // With a CA file given, its certificates become the root pool for every request; a file that
  // cannot be read or parsed ends the command with kExitIO before any PHP is looked at.
  if (!c.CACert.empty()) {
    auto pem = io::ReadRegularFile(c.CACert);
    auto pool = pem.ok() ? http::NewCertPoolFromPEM(*pem) : Result<http::CertPool>(pem.status());
    if (!pool.ok()) {
      c.Logger->Error(fmt::format("Error reading certificates from file '{}': {}\n", c.CACert,
                                  pool.status().message()));
      return agentapp::kExitIO;
    }
    transport->SetRootPool(std::make_shared<const http::CertPool>(*pool));
  }

  auto store =
      phpstore::PHPStore::New(*home, true, nullptr, phpstore::Sources::System(),
                              [&](const std::string& line) { (void)err->Write(line + "\n"); });
  Installer installer(c, transport);
  int matched = 0, failed = 0;
  for (const auto& v : store.Versions()) {
    if (!c.PhpVersion.empty() && c.PhpVersion != v.Version) continue;
    ++matched;
    if (!installer.install(v, c.EnableExts)) ++failed;
  }
  // A script must be able to tell that nothing was installed.
  if (matched == 0) {
    (void)err->Write(c.PhpVersion.empty()
                         ? "No PHP installation found\n"
                         : fmt::format("No PHP installation of version {} found\n", c.PhpVersion));
    return 1;
  }
  return failed == 0 ? 0 : 1;
}

}  // namespace korvane::cli
