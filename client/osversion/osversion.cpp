// Copyright korvane authors.
#include "client/osversion/osversion.h"

#include "osinfo/osinfo.h"

namespace korvane::osversion {

// Whatever GetOSInfoAt filled in is joined even when it fails: the test's empty root still gives
// "linux//amd64//".
std::string GetOSStringAt(std::string_view root, Status* err) {
  osinfo::OSInfo i;
  Status st = osinfo::GetOSInfoAt(root, &i);
  if (err) *err = st;
  // The last field is Codename, or Build when Codename is empty; Debian 10 gives
  // "linux/debian/amd64/10/buster".
  return i.Family + "/" + i.ID + "/" + i.Architecture + "/" + i.Version + "/" +
         (i.Codename.empty() ? i.Build : i.Codename);
}

std::string GetOSHeaderAt(std::string_view root, Status* err) {
  osinfo::OSInfo i;
  Status st = osinfo::GetOSInfoAt(root, &i);
  if (err) *err = st;
  return "family=" + i.Family + " name=" + i.Name + " id=" + i.ID + " arch=" + i.Architecture +
         " version=" + i.Version + " codename=" + i.Codename + " build=" + i.Build;
}

// An empty root reads the running machine's own files.
std::string GetOSString(Status* err) { return GetOSStringAt("", err); }
std::string GetOSHeader(Status* err) { return GetOSHeaderAt("", err); }

}  // namespace korvane::osversion
