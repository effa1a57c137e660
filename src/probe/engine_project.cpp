// Copyright korvane authors.
//
// The project root, the upward search for project files, and the project file
// dump that answers a signed POST request with the project YAML file or the whole
// ".korvane" directory as a multipart body.

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "src/engine_log.h"
#include "src/probe/probe.h"

extern "C" {
#include "ext/standard/md5.h"
#include "main/php_output.h"
}

using korvane::ext::kLogDebug;
using korvane::ext::kLogInfo;
using korvane::ext::kLogWarning;

namespace {

// Join cuts every path it builds to 4095 bytes, one less than this size.
constexpr size_t kPathSize = 4096;
// A dump walks at most this deep below ".korvane".
constexpr int kMaxDumpDepth = 16;

// Calling zend_is_auto_global_str first makes the engine fill $_SERVER when it is created on
// demand. If the symbol table still holds no array, the tracked server variables are used instead.
// Returns null when neither is an array.
HashTable *ServerVars() {
  zend_is_auto_global_str(ZEND_STRL("_SERVER"));
  zval *server = zend_hash_str_find(&EG(symbol_table), ZEND_STRL("_SERVER"));
  if (server != nullptr && Z_TYPE_P(server) == IS_ARRAY) return Z_ARRVAL_P(server);
  if (Z_TYPE(PG(http_globals)[TRACK_VARS_SERVER]) == IS_ARRAY)
    return Z_ARRVAL(PG(http_globals)[TRACK_VARS_SERVER]);
  return nullptr;
}

std::string Join(const std::string &directory, const char *name) {
  // For example, ("/", "a") gives "/a" and ("/srv/app", "a") gives "/srv/app/a", so the filesystem
  // root never yields a double slash.
  std::string path = directory == "/" ? "/" + std::string(name) : directory + "/" + name;
  if (path.size() > kPathSize - 1) path.resize(kPathSize - 1);
  return path;
}

// For example, "/srv/app" gives "/srv", and both "/srv" and "/" give "/". Callers know they have
// reached the top when the parent equals the directory.
std::string Parent(const std::string &directory) {
  size_t slash = directory.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return directory.substr(0, slash);
}

void Output(const char *data, size_t length) {
  if (length > 0) php_output_write(data, length);
}

// gzencode is looked up at run time, so compression depends on which extensions the engine has
// loaded.
bool HasGzencode() { return zend_hash_str_exists(CG(function_table), ZEND_STRL("gzencode")); }

// True when path, once its links are resolved, lies inside root (a resolved path).
bool Inside(const std::string &path, const std::string &root) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return false;
  size_t n = root.size();
  // Matching is by whole components: with root "/srv/app", "/srv/app/x" and "/srv/app" pass but
  // "/srv/apple" fails, since the byte after the prefix must be '/' or the end. A path that does
  // not resolve also fails.
  return strncmp(resolved, root.c_str(), n) == 0 && (resolved[n] == '/' || resolved[n] == 0);
}

// Reads the whole file into memory and writes one multipart part named by name, which callers pass
// already URL-encoded. When gzencode exists, an empty file or a failed compression produces no
// part at all. Without gzencode, a raw part is written even for an empty file.
void DumpFilePart(FILE *file, const char *boundary, const char *name) {
  std::string data;
  char chunk[8192];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) data.append(chunk, n);
  char header[512];
  if (HasGzencode()) {
    if (data.empty()) return;
    zval function, result, argument;
    ZVAL_STRING(&function, "gzencode");
    ZVAL_STRINGL(&argument, data.data(), data.size());
    ZVAL_UNDEF(&result);
    bool ok = call_user_function(CG(function_table), nullptr, &function, &result, 1, &argument) ==
                  SUCCESS &&
              Z_TYPE(result) == IS_STRING;
    if (ok) {
      snprintf(header, sizeof header,
               "--%s\r\nContent-Type: application/octet-stream\r\nContent-Encoding: gzip\r\n"
               "Content-Disposition: attachment; filename*=utf8''%s;\r\n\r\n",
               boundary, name);
      Output(header, strlen(header));
      Output(Z_STRVAL(result), Z_STRLEN(result));
    }
    zval_ptr_dtor(&function);
    zval_ptr_dtor(&argument);
    zval_ptr_dtor(&result);
    return;
  }
  snprintf(header, sizeof header,
           "--%s\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
           "filename*=utf8''%s;\r\n\r\n",
           boundary, name);
  Output(header, strlen(header));
  Output(data.data(), data.size());
}

// A directory is identified by device and inode, so the same directory reached through different
// link paths counts as one.
struct Visited {
  dev_t dev;
  ino_t ino;
};

// A depth-first walk that emits one part per regular file, in readdir order. The walk starts at
// depth 0 and skips anything more than kMaxDumpDepth levels down. root must already be resolved,
// because Inside compares it byte for byte.
void DumpDirectory(const std::string &path, const char *boundary, const std::string &root,
                   int depth, std::vector<Visited> *visited) {
  if (depth > kMaxDumpDepth) return;
  struct stat self;
  if (stat(path.c_str(), &self) != 0) return;
  // A link back to a directory already walked would repeat it without end.
  for (const Visited &v : *visited) {
    if (v.dev == self.st_dev && v.ino == self.st_ino) return;
  }
  // The directory is recorded before it is opened, so a link cycle met anywhere below it stops at
  // the check above.
  visited->push_back({self.st_dev, self.st_ino});
  DIR *dir = opendir(path.c_str());
  if (dir == nullptr) return;
  while (struct dirent *entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    std::string child = Join(path, entry->d_name);
    struct stat st;
    // stat follows links, so a link is judged by its target's type.
    if (stat(child.c_str(), &st) != 0) continue;
    // Links are followed only while they stay inside the project: a link to /etc
    // must not hand system files to whoever signed the request.
    if (!Inside(child, root)) continue;
    if (S_ISDIR(st.st_mode)) {
      DumpDirectory(child, boundary, root, depth + 1, visited);
    } else if (S_ISREG(st.st_mode)) {
      FILE *file = fopen(child.c_str(), "rb");
      if (file == nullptr) continue;
      size_t at = child.rfind("/.korvane/");
      // The name keeps the path from the last "/.korvane/" on; for example,
      // "/srv/app/.korvane/conf/a.yml" becomes ".korvane/conf/a.yml". Raw URL encoding then turns
      // each '/' into %2F.
      std::string name = at != std::string::npos ? child.substr(at + 1) : child;
      zend_string *encoded = php_raw_url_encode(name.data(), name.size());
      DumpFilePart(file, boundary, ZSTR_VAL(encoded));
      zend_string_release(encoded);
      fclose(file);
    }
  }
  closedir(dir);
}

}  // namespace

// Computes the root once and caches it in kvn_probe_g.project_root. The built-in web server uses
// the resolved DOCUMENT_ROOT. Other SAPIs use the directory of the resolved SCRIPT_FILENAME, so
// /srv/app/public/index.php gives /srv/app/public. Returns 0 or -1, and a failure caches nothing,
// so later calls try again.
int kvn_find_project_root() {
  if (kvn_probe_g.project_root != nullptr) return 0;
  HashTable *server = ServerVars();
  const bool builtin_server =
      sapi_module.name != nullptr && strncmp(sapi_module.name, "cli-server", 10) == 0;
  const char *variable = builtin_server ? "DOCUMENT_ROOT" : "SCRIPT_FILENAME";
  zval *value =
      server != nullptr ? zend_hash_str_find(server, variable, strlen(variable)) : nullptr;
  if (value == nullptr || Z_TYPE_P(value) != IS_STRING) {
    KVN_LOG(kLogWarning, "could not determine %s", variable);
    return -1;
  }
  char resolved[PATH_MAX];
  if (realpath(Z_STRVAL_P(value), resolved) == nullptr) {
    KVN_LOG(kLogWarning, "could not determine realpath for %s", Z_STRVAL_P(value));
    return -1;
  }
  std::string root = resolved;
  if (!builtin_server) root = Parent(root);
  kvn_probe_g.project_root = zend_string_init(root.data(), root.size(), 0);
  return 0;
}

zend_string *kvn_find_upward(const char *name, bool directory_wanted) {
  if (kvn_find_project_root() != 0) return nullptr;
  std::string directory(ZSTR_VAL(kvn_probe_g.project_root), ZSTR_LEN(kvn_probe_g.project_root));
  for (;;) {
    struct stat st;
    std::string path = Join(directory, name);
    if (stat(path.c_str(), &st) == 0 && (!directory_wanted || S_ISDIR(st.st_mode))) {
      return zend_string_init(directory.data(), directory.size(), 0);
    }
    std::string parent = Parent(directory);
    if (parent == directory) return nullptr;
    directory = parent;
  }
}

// Only regular files count. The loop stops as soon as the parent equals the directory, so "/"
// itself is never searched. On success *text owns the file's bytes; on any failure it stays null.
int kvn_read_project_file(const char *name, zend_string **text) {
  *text = nullptr;
  if (kvn_find_project_root() != 0) return -1;
  std::string directory(ZSTR_VAL(kvn_probe_g.project_root), ZSTR_LEN(kvn_probe_g.project_root));
  std::string path;
  for (;;) {
    KVN_LOG(kLogDebug, "Looking for %s in %s", name, directory.c_str());
    std::string parent = Parent(directory);
    if (parent == directory) {
      KVN_LOG(kLogInfo, "%s not found", name);
      return -1;
    }
    path = Join(directory, name);
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) break;
    directory = parent;
  }
  KVN_LOG(kLogDebug, "%s found here: %s", name, directory.c_str());
  FILE *file = fopen(path.c_str(), "rb");
  if (file == nullptr) {
    KVN_LOG(kLogWarning, "Could not open %s", path.c_str());
    return -1;
  }
  struct stat st;
  // If fstat fails, size is 0 and the result is an empty string.
  size_t size = fstat(fileno(file), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  KVN_LOG(kLogDebug, "%s file is %zd bytes long", name, size);
  zend_string *out = zend_string_alloc(size, 0);
  // The bytes actually read count: the file may shrink between stat and read.
  size_t got = size > 0 ? fread(ZSTR_VAL(out), 1, size, file) : 0;
  fclose(file);
  ZSTR_LEN(out) = got;
  ZSTR_VAL(out)[got] = 0;
  *text = out;
  return 0;
}

// Returns -1 without writing anything when no YAML file is found upward. Otherwise it writes the
// marker line, the response header unless KVN_PROBE_NO_HEADER is set, the MIME preamble, the YAML
// part, the ".korvane" parts and the closing delimiter, in that order.
int kvn_dump_dot_dir(kvn_probe_session *session, uint32_t probe_flags) {
  if (kvn_find_project_root() != 0) return -1;
  const char *found_name = ".korvane.yaml";
  zend_string *directory = kvn_find_upward(found_name, false);
  if (directory == nullptr) {
    found_name = ".korvane.yml";
    directory = kvn_find_upward(found_name, false);
  }
  if (directory == nullptr) {
    KVN_LOG(kLogInfo, "Can't find korvane.yaml or korvane.yml, skipping dump");
    return -1;
  }
  kvn_probe_reply_append(session, "&found-dot-korvane\n");
  if (!(probe_flags & KVN_PROBE_NO_HEADER)) kvn_send_response_header(session->reply);
  unsigned char random[32];
  php_random_bytes_silent(random, sizeof random);
  PHP_MD5_CTX context;
  unsigned char digest[16];
  PHP_MD5Init(&context);
  PHP_MD5Update(&context, random, sizeof random);
  PHP_MD5Final(digest, &context);
  char boundary[33];
  // The boundary is the 32 hex digits of the MD5 of 32 random bytes; the buffer holds those digits
  // and the terminating NUL.
  make_digest_ex(boundary, digest, 16);
  char preamble[256];
  snprintf(preamble, sizeof preamble,
           "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=%s\r\n\r\n.korvane "
           "directory content.\r\n",
           boundary);
  Output(preamble, strlen(preamble));
  std::string yaml_dir(ZSTR_VAL(directory), ZSTR_LEN(directory));
  zend_string_release(directory);
  std::string yaml_path = Join(yaml_dir, found_name);
  char resolved_dir[PATH_MAX];
  // The YAML file is sent only if it still resolves inside its own directory, and it is always
  // named ".korvane.yaml", even when ".korvane.yml" was found.
  if (realpath(yaml_dir.c_str(), resolved_dir) != nullptr && Inside(yaml_path, resolved_dir)) {
    if (FILE *file = fopen(yaml_path.c_str(), "rb")) {
      DumpFilePart(file, boundary, ".korvane.yaml");
      fclose(file);
    }
  }
  // ".korvane" is searched for separately, so it may sit in a different ancestor than the YAML
  // file.
  if (zend_string *holder = kvn_find_upward(".korvane", true)) {
    std::string holder_path(ZSTR_VAL(holder), ZSTR_LEN(holder));
    zend_string_release(holder);
    std::string dot = Join(holder_path, ".korvane");
    // The walk stays inside the directory that holds ".korvane".
    char resolved[PATH_MAX];
    std::vector<Visited> visited;
    if (realpath(holder_path.c_str(), resolved) != nullptr && Inside(dot, resolved)) {
      // The bound passed down is the resolved holder directory, so links under ".korvane" may
      // reach anything below the holder.
      DumpDirectory(dot, boundary, resolved, 0, &visited);
    }
  }
  char closing[64];
  snprintf(closing, sizeof closing, "--%s--\r\n", boundary);
  Output(closing, strlen(closing));
  // The closing "--boundary--" ends the body, and flushing every output buffer pushes it out now.
  php_output_flush_all();
  return 0;
}
