// Copyright korvane authors.
#include "log/kv.h"

#include <ctime>

#include "base/text.h"

namespace korvane::log {

// Every factory starts from a nil Value, sets the kind and fills only the payload field that
// kind's accessors read; the other fields keep their defaults.
Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  // A bool is kept in i_ as 0 or 1, and boolean() tests it against zero.
  v.i_ = b;
  return v;
}
Value Value::Rune(int32_t r) {
  Value v;
  v.kind_ = Kind::kRune;
  // The rune is widened into the 64-bit i_; RenderValue narrows it back to int32_t before quoting
  // it.
  v.i_ = r;
  return v;
}
Value Value::Time(WallTime t) {
  Value v;
  v.kind_ = Kind::kTime;
  v.t_ = t;
  return v;
}
Value Value::Int(int64_t i) {
  Value v;
  v.kind_ = Kind::kInt;
  v.i_ = i;
  return v;
}
Value Value::Stringer(std::string text) {
  Value v;
  v.kind_ = Kind::kStringer;
  v.s_ = std::move(text);
  return v;
}
Value Value::StringList(std::vector<std::string> l) {
  Value v;
  v.kind_ = Kind::kStringList;
  v.list_ = std::move(l);
  return v;
}
Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.s_ = std::move(s);
  return v;
}
Value Value::Other(std::string text) {
  Value v;
  v.kind_ = Kind::kOther;
  v.s_ = std::move(text);
  return v;
}
Value Value::Map(std::vector<std::pair<Value, Value>> entries) {
  Value v;
  v.kind_ = Kind::kMap;
  // Entries sit behind a shared_ptr to a const vector, so copying a Value shares them instead of
  // copying every pair.
  v.entries_ = std::make_shared<const std::vector<std::pair<Value, Value>>>(std::move(entries));
  return v;
}
Value Value::Record(std::string typeName, std::vector<Field> fields) {
  Value v;
  v.kind_ = Kind::kRecord;
  // The type name goes in s_, but the encoder never prints it: a record is written through its
  // fields, and RenderValue gives a record "n/a".
  v.s_ = std::move(typeName);
  v.fields_ = std::make_shared<const std::vector<Field>>(std::move(fields));
  return v;
}
Value Value::RecordRef(std::shared_ptr<const Value> record) {
  Value v;
  v.kind_ = Kind::kRecordRef;
  // A null record is allowed here; the encoder stops at it when it meets one.
  v.ref_ = std::move(record);
  return v;
}
Value Value::Pointer(std::string text) {
  Value v;
  v.kind_ = Kind::kPointer;
  v.s_ = std::move(text);
  return v;
}

namespace {

// Formats whole seconds in UTC with no fraction, so a time 5 ms past a second prints as that
// second.
std::string rfc3339UTC(WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // Whenever the converted second lies after t, it is stepped back one, so the printed second is
  // never later than t.
  if (t < std::chrono::system_clock::from_time_t(secs)) --secs;  // floor for times before 1970
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The default text form of a value standing alone.
std::string topLevelText(const Value& v) {
  // Unlike RenderValue, text is unquoted, a rune prints in decimal, and a list is space-separated
  // inside brackets; maps, records, references and pointers never reach this function, because
  // Encoder handles them first.
  switch (v.kind()) {
    case Value::Kind::kNil:
      return "";
    case Value::Kind::kBool:
      return v.boolean() ? "true" : "false";
    case Value::Kind::kRune:
    case Value::Kind::kInt:
      return std::to_string(v.integer());
    case Value::Kind::kTime:
      return rfc3339UTC(v.time());
    case Value::Kind::kStringList: {
      std::string out = "[";
      for (size_t i = 0; i < v.list().size(); ++i) {
        if (i) out += ' ';
        out += v.list()[i];
      }
      return out + "]";
    }
    default:
      return v.str();
  }
}

// Text builds up in buf_ as value() and record() call each other, and each nested record extends
// the key prefix; a false result travels back up and ends the encoding, and whatever was already
// written stays.
class Encoder {
 public:
  // False stops the encoding (an empty or foreign reference).
  bool value(const Value& v, const std::string& prefix, bool top) {
    switch (v.kind()) {
      case Value::Kind::kNil:
        return true;
      case Value::Kind::kMap: {
        bool began = false;
        // Pairs are TAB-separated, and each value goes through RenderValue, so a record used as a
        // map value is written as "n/a".
        for (const auto& [k, val] : v.entries()) {
          if (began) buf_ += '\t';
          began = true;
          buf_ += prefix;
          std::string key = RenderValue(k);
          // A non-text key whose rendered form is quoted loses its outer quotes, and a String key
          // is written raw, so "k\n" keeps its real newline.
          if (key.size() >= 2 && key.front() == '"' && key.back() == '"' &&
              k.kind() != Value::Kind::kString) {
            key = key.substr(1, key.size() - 2);
          } else if (k.kind() == Value::Kind::kString) {
            key = k.str();  // a text key is written bare, without escapes
          }
          buf_ += key;
          buf_ += '=';
          buf_ += RenderValue(val);
        }
        return true;
      }
      case Value::Kind::kRecord:
        return record(v, prefix);
      case Value::Kind::kRecordRef:
        // An empty reference, or one that leads to anything other than a record, ends the whole
        // encoding.
        if (v.ref() == nullptr || v.ref()->kind() != Value::Kind::kRecord) return false;
        return record(*v.ref(), prefix);
      case Value::Kind::kPointer:
        return false;
      default:
        // Only a scalar standing alone is written; inside records, scalars take the RenderValue
        // path instead.
        if (top) buf_ += topLevelText(v);
        return true;
    }
  }

  std::string take() { return std::move(buf_); }

 private:
  // Fields that are invisible or tagged "-" are skipped, and a field's tag, when present, replaces
  // its name as the key.
  bool record(const Value& v, const std::string& prefix) {
    bool began = false;
    for (const Field& f : v.fields()) {
      if (!f.visible || f.kvTag == "-") continue;
      if (began) buf_ += '\t';
      const std::string& key = f.kvTag.empty() ? f.name : f.kvTag;
      // A field with a null value is treated as nil, which RenderValue writes as "n/a".
      const Value& fv = f.value ? *f.value : kNil;
      const Value::Kind k = fv.kind();
      if (k == Value::Kind::kMap || k == Value::Kind::kRecord || k == Value::Kind::kRecordRef ||
          k == Value::Kind::kPointer) {
        const size_t before = buf_.size();
        // A failure below returns at once, so the fields that follow are never written.
        if (!value(fv, prefix + key + ".", false)) return false;
        // A nested level that wrote no pair gives the next field nothing to follow.
        began = began || buf_.size() > before;
      } else {
        began = true;
        buf_ += prefix;
        buf_ += key;
        buf_ += '=';
        buf_ += RenderValue(fv);
      }
    }
    return true;
  }

  // A shared nil, so a field with no value can be read by reference.
  static inline const Value kNil{};
  std::string buf_;
};

}  // namespace

// These are the rules for a value inside a pair: text and string lists are quoted (lists joined
// with ';'), a Stringer's text is not quoted, and every kind not listed, nil and Other included,
// gives "n/a".
std::string RenderValue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kBool:
      return v.boolean() ? "true" : "false";
    case Value::Kind::kRune:
      return text::QuoteRune(static_cast<int32_t>(v.integer()));
    case Value::Kind::kTime:
      return rfc3339UTC(v.time());
    case Value::Kind::kInt:
      return std::to_string(v.integer());
    case Value::Kind::kStringer:
      return v.str();
    case Value::Kind::kStringList: {
      std::string joined;
      for (size_t i = 0; i < v.list().size(); ++i) {
        if (i) joined += ';';
        joined += v.list()[i];
      }
      return text::Quote(joined);
    }
    case Value::Kind::kString:
      return text::Quote(v.str());
    default:
      return "n/a";
  }
}

std::string MarshalString(const Value& v) {
  Encoder e;
  // The result is ignored: after an error, the text written so far is returned as it stands.
  e.value(v, "", true);
  return e.take();
}

std::string MarshalString(const Value* v) { return v ? MarshalString(*v) : std::string(); }

}  // namespace korvane::log
