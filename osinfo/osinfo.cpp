// Copyright korvane authors.
#include "osinfo/osinfo.h"

#include <re2/re2.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace korvane::osinfo {
namespace {

#if defined(__x86_64__)
// Chosen at compile time, so the value is the build's target architecture.
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#elif defined(__i386__)
constexpr const char* kArch = "386";
#elif defined(__arm__)
constexpr const char* kArch = "arm";
#else
constexpr const char* kArch = "unknown";
#endif

// Family is always "linux". Only Architecture depends on the build.
void populateFromRuntime(OSInfo* info) {
  info->Family = "linux";
  info->Architecture = kArch;
}

// Reads a whole file; the error reads like "open /etc/lsb-release: no such file or directory".
Status readTextFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // The first letter of the errno text is lowered, so "No such file or directory" becomes "no
    // such file or directory", the form the test expects.
    std::string why = std::strerror(errno);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return Error("open " + path + ": " + why);
  }
  std::ostringstream ss;
  // Copies the whole stream into out, binary-safe.
  ss << in.rdbuf();
  *out = ss.str();
  return Status::OK();
}

// Earlier sources win because a field that is already set is kept. This is why os-release is
// parsed before lsb-release.
void setIfEmpty(std::string* field, const std::map<std::string, std::string>& kv, const char* key) {
  if (!field->empty()) return;
  auto it = kv.find(key);
  if (it != kv.end()) *field = it->second;
}

}  // namespace

std::map<std::string, std::string> parseKeyValues(std::string_view text) {
  // The key runs greedily to the last "=" of its line, as the release files are read elsewhere.
  static const RE2 re(R"re(\b(.+)="?([^"\n]*)"?)re");
  std::map<std::string, std::string> out;
  re2::StringPiece input(text.data(), text.size());
  std::string key, value;
  while (RE2::FindAndConsume(&input, re, &key, &value)) out[key] = value;
  return out;
}

void parseEtcOSRelease(OSInfo* info, std::string_view text) {
  const auto kv = parseKeyValues(text);
  setIfEmpty(&info->ID, kv, "ID");
  setIfEmpty(&info->Version, kv, "VERSION_ID");
  setIfEmpty(&info->Name, kv, "NAME");
  setIfEmpty(&info->Codename, kv, "VERSION_CODENAME");
  // On Debian testing, os-release has no VERSION_ID. If PRETTY_NAME contains "bullseye/sid",
  // Version becomes "11" and Codename is overwritten even when VERSION_CODENAME already set it.
  auto pretty = kv.find("PRETTY_NAME");
  if (info->Version.empty() && info->Name == "Debian GNU/Linux" && pretty != kv.end() &&
      pretty->second.find("bullseye/sid") != std::string::npos) {
    info->Version = "11";
    info->Codename = "bullseye/sid";
  }
}

void parseEtcLSBRelease(OSInfo* info, std::string_view text) {
  const auto kv = parseKeyValues(text);
  setIfEmpty(&info->ID, kv, "DISTRIB_ID");
  setIfEmpty(&info->Version, kv, "DISTRIB_RELEASE");
  setIfEmpty(&info->Codename, kv, "DISTRIB_CODENAME");
  setIfEmpty(&info->Name, kv, "DISTRIB_DESCRIPTION");
}

Status GetOSInfoAt(std::string_view root, OSInfo* info) {
  *info = OSInfo{};
  populateFromRuntime(info);
  std::string text;
  const std::string base(root);
  const bool os_ok = readTextFile(base + "/etc/os-release", &text).ok();
  if (os_ok) parseEtcOSRelease(info, text);
  // text is reused. The os-release content has already been parsed before it is overwritten.
  Status lsb = readTextFile(base + "/etc/lsb-release", &text);
  if (lsb.ok()) parseEtcLSBRelease(info, text);
  // An error is returned only when both reads fail, and it is the lsb-release error. Family and
  // Architecture are filled either way.
  if (!os_ok && !lsb.ok()) return lsb;
  return Status::OK();
}

Status GetOSInfo(OSInfo* info) { return GetOSInfoAt("", info); }

}  // namespace korvane::osinfo
