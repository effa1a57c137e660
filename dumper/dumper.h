// Copyright korvane authors.
//
// The value dumper renders a Value as readable text: scalars with their type,
// strings in quotes, lists and maps element by element, records one field per
// line, pointers with their address, and values reached twice labelled (p0,
// p1 ...) so that cycles end. FdumpColor frames the parts in its own SGR
// sequences (no console markup); Fdump writes plain text. Types may have a
// custom renderer (RegisterCustomDumper); time points, IP addresses and HTTP
// requests and responses have built-in ones. Each call has its own State, so
// any thread may dump at any time; register renderers at start-up only.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "dumper/value.h"

namespace korvane::dumper {

using Styles = std::map<std::string, std::string>;

// The style table of FdumpColor ("const", "num", "str", "note", "meta", "ref").
const Styles& ColorStyles();

// caller: the module asking for the dump; private record fields of that
// module's types are shown, others hidden.
void FdumpColor(io::Writer& w, const std::vector<Value>& values, std::string_view caller = "");
void Fdump(io::Writer& w, const std::vector<Value>& values, std::string_view caller = "");
void fdump(io::Writer& w, const Styles& styles, const std::vector<Value>& values,
           std::string_view caller);
// Fdump to standard output, then a newline.
void defaultDump(const std::vector<Value>& values);

// The renderer interface given to custom renderers.
class State {
 public:
  void AddComment(std::string c);
  void DepthDown() { depth_++; }
  void DepthUp() { depth_--; }
  void Dump(const Value& v);
  void DumpComplex(const Value& v);
  // typeName: the text written before the number when typed.
  void DumpScalar(std::string_view number, std::string_view typeName, bool typed);
  void DumpString(std::string_view s);
  void DumpStructField(std::string_view name, const Value& v);
  void DumpStructType(const TypePtr& t);
  bool ForceNewLines(bool on);
  void Pad();
  std::vector<std::string> ResetComments();
  std::string WithTempBuffer(const std::function<void(State&)>& fn);
  Status Write(std::string_view data);

  // Text framed in the style's SGR sequence (plain when the table has none).
  std::string style(std::string_view name, std::string_view text) const;
  // The comments of a value: its type comment, then the pending ones.
  std::string DumpStructComments(const Value& v);

 private:
  friend void fdump(io::Writer&, const Styles&, const std::vector<Value>&, std::string_view);
  struct Visited {
    int idx;
    bool visited;
  };
  State(io::Writer* w, const Styles* styles) : w_(w), styles_(styles) {}

  void mapPointers(const Value& v);
  bool handleCircularRef(const Value& v);
  void dumpVal(const Value& v);
  void dumpCustom(const Value& v, const std::function<void(State&)>& render);
  void dumpElements(const Value& v, const std::string& head);
  void dumpMap(const Value& v);
  void dumpPointer(const Value& v);
  void dumpStruct(const Value& v);
  void breakLineIfNecessary(size_t length, size_t i);
  std::string formatComments();

  io::Writer* w_;
  const Styles* styles_;
  std::vector<std::string> comments_;
  int depth_ = 0;
  bool forceDumpTypeInstantiation_ = false;
  bool forceNewLines_ = false;
  std::map<uintptr_t, Visited> pointers_;
  std::string currentPointerName_;
  std::string lastCaller_;
};

using DumpFunc = std::function<void(State&, const Value&)>;

// Registers fn for the type text of sample's type, replacing an earlier one.
void RegisterCustomDumper(const Value& sample, DumpFunc fn);

}  // namespace korvane::dumper
