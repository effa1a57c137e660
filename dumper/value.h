// Copyright korvane authors.
//
// The run-time description that the dumper renders. C++ has no reflection, so
// a Value carries its kind and type explicitly: a Type gives the kind, the type
// text ("[]int", "map[string]interface {}"), and for a named type its name and
// the last element of its module path. Lists, maps, records and pointers share
// their contents by reference; the address of the shared content is the
// identity that labels values reached twice (and ends cycles). A cycle made of
// shared_ptrs must be broken by its owner to be freed. Values are not
// synchronised: build them, then dump from any number of threads.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace korvane::dumper {

enum class Kind {
  kInvalid,
  kBool,
  kInt,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUint,
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kUintptr,
  kFloat32,
  kFloat64,
  kComplex64,
  kComplex128,
  kArray,
  kChan,
  kFunc,
  kInterface,
  kMap,
  kPointer,
  kSlice,
  kString,
  kStruct,
  kUnsafePointer,
};

enum class ChanDir { kBoth, kRecv, kSend };

struct Type;
using TypePtr = std::shared_ptr<const Type>;

struct Type {
  Kind kind = Kind::kInvalid;
  std::string text;    // the type text
  std::string name;    // named types only
  std::string module;  // last element of the module path of a named type
  TypePtr elem;        // array, slice, chan, pointer: element; map: value type
  TypePtr key;         // map
  ChanDir dir = ChanDir::kBoth;
  size_t len = 0;  // array
};

// The predeclared types: "bool", "int", "int8" ... "string", "interface {}".
TypePtr BasicType(Kind k);
TypePtr SliceOf(TypePtr elem);
TypePtr ArrayOf(size_t len, TypePtr elem);
TypePtr MapOf(TypePtr key, TypePtr elem);
TypePtr PointerTo(TypePtr elem);
TypePtr ChanOf(ChanDir dir, TypePtr elem);
TypePtr FuncOf(std::string text);
// A named type over a kind; the text is module.name.
TypePtr NamedType(Kind k, std::string module, std::string name);
// A struct without a name, shown by its text.
TypePtr AnonymousStruct(std::string text);

class Value;
class State;

// A value that renders itself.
class Dumpable {
 public:
  virtual ~Dumpable() = default;
  virtual void Dump(State& s) const = 0;
};

struct FieldValue;

class Value {
 public:
  Value() = default;  // invalid (absent)

  static Value Bool(bool b);
  static Value Int(int64_t i);  // the platform-width int
  static Value Signed(Kind k, int64_t i);
  static Value Unsigned(Kind k, uint64_t u);
  static Value Float32(float f);
  static Value Float64(double f);
  static Value Complex(Kind k, double re, double im);
  static Value String(std::string s);
  static Value Slice(TypePtr elem, std::vector<Value> elems);
  static Value NilSlice(TypePtr elem);
  static Value Array(TypePtr elem, std::vector<Value> elems);
  static Value Map(TypePtr key, TypePtr elem, std::vector<std::pair<Value, Value>> entries);
  static Value NilMap(TypePtr key, TypePtr elem);
  static Value Pointer(std::shared_ptr<Value> target, TypePtr elem);
  static Value NilPointer(TypePtr elem);
  static Value Interface(Value content);  // "interface {}" holding content
  static Value NilInterface();
  static Value Struct(TypePtr type, std::vector<FieldValue> fields);
  // id: the channel's identity (0: nil channel).
  static Value Chan(ChanDir dir, TypePtr elem, uintptr_t id, int64_t cap);
  static Value Func(std::string text, uintptr_t id);  // id 0: nil function
  static Value UnsafePointer(uintptr_t addr);
  // A value of type t rendered by a registered DumpFunc (payload is its data).
  static Value Opaque(TypePtr t, std::any payload);
  static Value FromDumpable(TypePtr t, std::shared_ptr<const Dumpable> d);
  // With another type (a named int, a named slice ...).
  Value WithType(TypePtr t) const;

  bool valid() const { return type_ != nullptr; }
  Kind kind() const { return type_ ? type_->kind : Kind::kInvalid; }
  const TypePtr& type() const { return type_; }
  bool boolean() const { return i_ != 0; }
  int64_t integer() const { return i_; }
  uint64_t uinteger() const { return static_cast<uint64_t>(i_); }
  double real() const { return f_; }
  double imag() const { return im_; }
  const std::string& str() const { return s_; }
  bool isNull() const;
  // The identity of a reference-like value; 0 for null or non-references.
  uintptr_t identity() const;
  const std::vector<Value>& elems() const { return *elems_; }
  const std::vector<std::pair<Value, Value>>& entries() const { return *entries_; }
  bool hasFields() const { return fields_ != nullptr; }
  std::vector<FieldValue>& fields() const { return *fields_; }
  const std::shared_ptr<Value>& target() const { return target_; }
  int64_t cap() const { return cap_; }
  const std::any& payload() const { return payload_; }
  const std::shared_ptr<const Dumpable>& dumpable() const { return dumpable_; }

 private:
  TypePtr type_;
  int64_t i_ = 0;
  double f_ = 0, im_ = 0;
  std::string s_;
  uintptr_t id_ = 0;
  int64_t cap_ = 0;
  std::shared_ptr<std::vector<Value>> elems_;
  std::shared_ptr<std::vector<std::pair<Value, Value>>> entries_;
  std::shared_ptr<std::vector<FieldValue>> fields_;
  std::shared_ptr<Value> target_;  // pointer target, interface content
  std::any payload_;
  std::shared_ptr<const Dumpable> dumpable_;
};

struct FieldValue {
  std::string name;
  bool exported = true;  // private fields show only to the type's own module
  Value value;
};

}  // namespace korvane::dumper
