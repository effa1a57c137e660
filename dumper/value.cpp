// Copyright korvane authors.

#include "dumper/value.h"

namespace korvane::dumper {
namespace {

// Builds a fresh Type with only kind and text set. Name, module, elem and key stay empty, so a
// caller that needs a name sets it afterwards, as BasicType does.
std::shared_ptr<Type> make(Kind k, std::string text) {
  auto t = std::make_shared<Type>();
  t->kind = k;
  t->text = std::move(text);
  return t;
}

// Gives the type text of each predeclared kind. Every other kind, kInvalid and the composite kinds
// included, gets the empty string, and BasicType then leaves that entry without a name.
const char* basicName(Kind k) {
  switch (k) {
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kInt8:
      return "int8";
    case Kind::kInt16:
      return "int16";
    case Kind::kInt32:
      return "int32";
    case Kind::kInt64:
      return "int64";
    case Kind::kUint:
      return "uint";
    case Kind::kUint8:
      return "uint8";
    case Kind::kUint16:
      return "uint16";
    case Kind::kUint32:
      return "uint32";
    case Kind::kUint64:
      return "uint64";
    case Kind::kUintptr:
      return "uintptr";
    case Kind::kFloat32:
      return "float32";
    case Kind::kFloat64:
      return "float64";
    case Kind::kComplex64:
      return "complex64";
    case Kind::kComplex128:
      return "complex128";
    case Kind::kString:
      return "string";
    case Kind::kInterface:
      return "interface {}";
    case Kind::kUnsafePointer:
      return "unsafe.Pointer";
    default:
      return "";
  }
}

}  // namespace

// The table is built once, on the first call, with one entry per Kind from kInvalid to
// kUnsafePointer. Every Value of a basic kind therefore shares one Type object. Composite kinds
// also get entries, but with empty text. The index is not range-checked, so k must be a declared
// Kind.
TypePtr BasicType(Kind k) {
  static const auto table = [] {
    std::vector<TypePtr> v(static_cast<size_t>(Kind::kUnsafePointer) + 1);
    for (size_t i = 0; i < v.size(); i++) {
      Kind kk = static_cast<Kind>(i);
      auto t = make(kk, basicName(kk));
      // Only kinds with text get a name, and "interface {}" is excluded. So kInt8 gets the name
      // "int8", kInterface keeps an empty name, and kSlice gets neither text nor name.
      if (!t->text.empty() && kk != Kind::kInterface) t->name = t->text;
      v[i] = t;
    }
    return v;
  }();
  return table[static_cast<size_t>(k)];
}

// Each call builds a new Type, so two slices of one element type match by text but not by pointer.
// elem must be non-null, and its text is read before it is moved into the new Type.
TypePtr SliceOf(TypePtr elem) {
  auto t = std::make_shared<Type>();
  t->kind = Kind::kSlice;
  t->text = "[]" + elem->text;
  t->elem = std::move(elem);
  return t;
}

TypePtr ArrayOf(size_t len, TypePtr elem) {
  auto t = std::make_shared<Type>();
  t->kind = Kind::kArray;
  // For example, len 3 over int gives "[3]int".
  t->text = "[" + std::to_string(len) + "]" + elem->text;
  t->len = len;
  t->elem = std::move(elem);
  return t;
}

TypePtr MapOf(TypePtr key, TypePtr elem) {
  auto t = std::make_shared<Type>();
  t->kind = Kind::kMap;
  // For example, key string and elem "interface {}" give "map[string]interface {}".
  t->text = "map[" + key->text + "]" + elem->text;
  t->key = std::move(key);
  t->elem = std::move(elem);
  return t;
}

TypePtr PointerTo(TypePtr elem) {
  auto t = std::make_shared<Type>();
  t->kind = Kind::kPointer;
  t->text = "*" + elem->text;
  t->elem = std::move(elem);
  return t;
}

TypePtr ChanOf(ChanDir dir, TypePtr elem) {
  auto t = std::make_shared<Type>();
  t->kind = Kind::kChan;
  t->dir = dir;
  // The direction picks the prefix. With an int element, kRecv gives "<-chan int", kSend gives
  // "chan<- int" and kBoth gives "chan int".
  t->text = std::string(dir == ChanDir::kRecv   ? "<-chan "
                        : dir == ChanDir::kSend ? "chan<- "
                                                : "chan ") +
            elem->text;
  t->elem = std::move(elem);
  return t;
}

// A function type carries only the caller's text. No parameter or result types are recorded.
TypePtr FuncOf(std::string text) { return make(Kind::kFunc, std::move(text)); }

TypePtr NamedType(Kind k, std::string module, std::string name) {
  auto t = std::make_shared<Type>();
  t->kind = k;
  // An empty module gives the bare name: ("", "Point") gives "Point" and ("geo", "Point") gives
  // "geo.Point". The text is built before both strings are moved.
  t->text = module.empty() ? name : module + "." + name;
  t->name = std::move(name);
  t->module = std::move(module);
  return t;
}

TypePtr AnonymousStruct(std::string text) { return make(Kind::kStruct, std::move(text)); }

Value Value::Bool(bool b) {
  Value v;
  v.type_ = BasicType(Kind::kBool);
  // The flag is stored as 0 or 1 in the integer slot, and boolean() reads it back as i_ != 0.
  v.i_ = b ? 1 : 0;
  return v;
}

Value Value::Int(int64_t i) { return Signed(Kind::kInt, i); }

// k only selects the Type. Nothing checks that it is a signed kind or that i fits its width.
Value Value::Signed(Kind k, int64_t i) {
  Value v;
  v.type_ = BasicType(k);
  v.i_ = i;
  return v;
}

Value Value::Unsigned(Kind k, uint64_t u) {
  Value v;
  v.type_ = BasicType(k);
  // The cast keeps the bit pattern, so uinteger() returns the original value: UINT64_MAX is stored
  // as -1 and read back as UINT64_MAX.
  v.i_ = static_cast<int64_t>(u);
  return v;
}

Value Value::Float32(float f) {
  Value v;
  v.type_ = BasicType(Kind::kFloat32);
  v.f_ = f;
  return v;
}

Value Value::Float64(double f) {
  Value v;
  v.type_ = BasicType(Kind::kFloat64);
  v.f_ = f;
  return v;
}

Value Value::Complex(Kind k, double re, double im) {
  Value v;
  v.type_ = BasicType(k);
  // The real part reuses f_ and the imaginary part goes to im_. k picks the type text and is not
  // checked.
  v.f_ = re;
  v.im_ = im;
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.type_ = BasicType(Kind::kString);
  v.s_ = std::move(s);
  return v;
}

Value Value::Slice(TypePtr elem, std::vector<Value> elems) {
  Value v;
  v.type_ = SliceOf(std::move(elem));
  // A non-nil slice always gets a shared vector, even an empty one. That vector is what separates
  // an empty slice from NilSlice in isNull and identity, and copies of the Value share it.
  v.elems_ = std::make_shared<std::vector<Value>>(std::move(elems));
  return v;
}

// elems_ stays null, so isNull is true and identity is 0. elems() dereferences elems_ and must not
// be called on this value.
Value Value::NilSlice(TypePtr elem) {
  Value v;
  v.type_ = SliceOf(std::move(elem));
  return v;
}

Value Value::Array(TypePtr elem, std::vector<Value> elems) {
  Value v;
  // The length comes from the element count, read before elems is moved. Three elements over int
  // give "[3]int".
  v.type_ = ArrayOf(elems.size(), std::move(elem));
  v.elems_ = std::make_shared<std::vector<Value>>(std::move(elems));
  return v;
}

Value Value::Map(TypePtr key, TypePtr elem, std::vector<std::pair<Value, Value>> entries) {
  Value v;
  v.type_ = MapOf(std::move(key), std::move(elem));
  // As with slices, an empty entry list still makes a non-null map. Entries keep the given order,
  // and duplicate keys are not merged.
  v.entries_ = std::make_shared<std::vector<std::pair<Value, Value>>>(std::move(entries));
  return v;
}

Value Value::NilMap(TypePtr key, TypePtr elem) {
  Value v;
  v.type_ = MapOf(std::move(key), std::move(elem));
  return v;
}

// Identity is the target's address, so pointers sharing one target report the same identity. A
// null target makes the value null, just like NilPointer.
Value Value::Pointer(std::shared_ptr<Value> target, TypePtr elem) {
  Value v;
  v.type_ = PointerTo(std::move(elem));
  v.target_ = std::move(target);
  return v;
}

Value Value::NilPointer(TypePtr elem) {
  Value v;
  v.type_ = PointerTo(std::move(elem));
  return v;
}

Value Value::Interface(Value content) {
  Value v;
  v.type_ = BasicType(Kind::kInterface);
  // The content is placed in a new shared Value. isNull reads target_, but identity() returns 0
  // for interfaces.
  v.target_ = std::make_shared<Value>(std::move(content));
  return v;
}

Value Value::NilInterface() {
  Value v;
  v.type_ = BasicType(Kind::kInterface);
  return v;
}

Value Value::Struct(TypePtr type, std::vector<FieldValue> fields) {
  Value v;
  v.type_ = std::move(type);
  // fields_ is always set here, so hasFields() is true even for an empty field list.
  v.fields_ = std::make_shared<std::vector<FieldValue>>(std::move(fields));
  return v;
}

Value Value::Chan(ChanDir dir, TypePtr elem, uintptr_t id, int64_t cap) {
  Value v;
  v.type_ = ChanOf(dir, std::move(elem));
  v.id_ = id;
  // An id of 0 makes a nil channel for isNull; any other id is its identity. cap is stored as
  // given.
  v.cap_ = cap;
  return v;
}

Value Value::Func(std::string text, uintptr_t id) {
  Value v;
  v.type_ = FuncOf(std::move(text));
  v.id_ = id;
  return v;
}

Value Value::UnsafePointer(uintptr_t addr) {
  Value v;
  v.type_ = BasicType(Kind::kUnsafePointer);
  v.id_ = addr;
  return v;
}

Value Value::Opaque(TypePtr t, std::any payload) {
  Value v;
  v.type_ = std::move(t);
  v.payload_ = std::move(payload);
  return v;
}

Value Value::FromDumpable(TypePtr t, std::shared_ptr<const Dumpable> d) {
  Value v;
  v.type_ = std::move(t);
  v.dumpable_ = std::move(d);
  return v;
}

// All slots are copied, shared contents included, so the result has the same contents and
// identity. If t has a different kind, isNull and identity follow the new kind.
Value Value::WithType(TypePtr t) const {
  Value v = *this;
  v.type_ = std::move(t);
  return v;
}

// Null is judged by the slot each kind uses. Numbers, strings, arrays and structs are never null,
// and a typeless Value (kind kInvalid) is not null either.
bool Value::isNull() const {
  switch (kind()) {
    case Kind::kSlice:
      return elems_ == nullptr;
    case Kind::kMap:
      return entries_ == nullptr;
    case Kind::kPointer:
    case Kind::kInterface:
      return target_ == nullptr;
    case Kind::kChan:
    case Kind::kFunc:
    case Kind::kUnsafePointer:
      return id_ == 0;
    default:
      return false;
  }
}

// Copies and WithType results share the address of their shared content, while separately built
// values differ. Arrays and structs return 0 even though they hold shared data. Channels,
// functions and unsafe pointers return the caller's id.
uintptr_t Value::identity() const {
  switch (kind()) {
    case Kind::kSlice:
      return reinterpret_cast<uintptr_t>(elems_.get());
    case Kind::kMap:
      return reinterpret_cast<uintptr_t>(entries_.get());
    case Kind::kPointer:
      return reinterpret_cast<uintptr_t>(target_.get());
    case Kind::kChan:
    case Kind::kFunc:
    case Kind::kUnsafePointer:
      return id_;
    default:
      return 0;
  }
}

}  // namespace korvane::dumper
