// Copyright korvane authors.

#include "console/template.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/text.h"

namespace korvane::console::tmpl {

// ---- values

Value::Value(std::vector<std::string> texts) {
  // Each text becomes a text element of a List, so the result is a list. An empty vector gives an
  // empty list, which Truth treats as false.
  List l;
  l.reserve(texts.size());
  for (auto& t : texts) l.emplace_back(std::move(t));
  v_ = std::move(l);
}

// A null pointer is not stored, so an object alternative always holds a non-null pointer.
Value::Value(std::shared_ptr<const Object> o) {
  if (o) v_ = std::move(o);
}

const Object* Value::Obj() const {
  auto* o = std::get_if<std::shared_ptr<const Object>>(&v_);
  return o ? o->get() : nullptr;
}

// A list is returned as a copy. Objects answer through their own Items, and every other value
// gives nullopt.
std::optional<Value::List> Value::Items() const {
  if (auto* l = std::get_if<List>(&v_)) return *l;
  if (const Object* o = Obj()) return o->Items();
  return std::nullopt;
}

// Lists and objects are false only when they report an empty item list. An object with no Items,
// such as a Record without items_, is always true.
bool Value::Truth() const {
  if (IsNothing()) return false;
  if (const bool* b = Bool()) return *b;
  if (const int64_t* i = Int()) return *i != 0;
  if (const std::string* t = Text()) return !t->empty();
  auto items = Items();
  return !items || !items->empty();
}

std::string Value::TypeName() const {
  if (IsNothing()) return "nothing";
  if (Bool()) return "bool";
  if (Int()) return "int";
  if (Text()) return "string";
  if (const Object* o = Obj()) return o->TypeName();
  return "list";
}

// Each field maps to a getter, which runs again on every lookup.
std::optional<Value> Record::Field(std::string_view name) const {
  auto it = fields_.find(name);
  if (it == fields_.end()) return std::nullopt;
  return it->second();
}

std::optional<Value::List> Record::Items() const {
  if (!items_) return std::nullopt;
  return items_();
}

// ---- builtins

namespace {

// Builtin failures all use kInvalidArgument; the executor's call() wraps their message with the
// function name.
Status refuse(std::string msg) { return Status(StatusCode::kInvalidArgument, std::move(msg)); }

Status arity(std::string_view name, size_t want, size_t got) {
  return refuse(fmt::format("wrong number of args for {}: want {} got {}", name, want, got));
}

// -1, 0, 1; or a failure for values that do not compare. Only integers and
// texts are ordered; booleans and nothing compare for equality.
Result<int> compare(const Value& a, const Value& b, bool ordered) {
  // Integers compare only with integers and texts only with texts. For example, 1 against "1"
  // fails with "incompatible types for comparison: int and string".
  if (a.Int() && b.Int()) return *a.Int() < *b.Int() ? -1 : *a.Int() > *b.Int() ? 1 : 0;
  if (a.Text() && b.Text())
    return a.Text()->compare(*b.Text()) < 0 ? -1 : *a.Text() == *b.Text() ? 0 : 1;
  if (!ordered && a.Bool() && b.Bool()) return *a.Bool() == *b.Bool() ? 0 : 1;
  if (!ordered && a.IsNothing() && b.IsNothing()) return 0;
  return refuse(
      fmt::format("incompatible types for comparison: {} and {}", a.TypeName(), b.TypeName()));
}

// Builds ne, lt and gt: exactly two arguments, compared once, with holds mapping the -1/0/1 result
// to a bool.
Func comparison(std::string name, bool ordered, std::function<bool(int)> holds) {
  return [name, ordered, holds](const std::vector<Value>& a) -> Result<Value> {
    if (a.size() != 2) return arity(name, 2, a.size());
    KVN_ASSIGN_OR_RETURN(int c, compare(a[0], a[1], ordered));
    return Value(holds(c));
  };
}

}  // namespace

const FuncMap& Builtins() {
  // Built once, on first use. Template::Parse copies it into each tree.
  static const FuncMap m = {
      {"and",
       [](const std::vector<Value>& a) -> Result<Value> {
         // Returns the first false argument, or else the last one; for example, and 1 0 2 gives 0.
         // All arguments were evaluated before the call, so nothing is skipped.
         if (a.empty()) return refuse("wrong number of args for and: want at least 1 got 0");
         for (const auto& v : a) {
           if (!v.Truth()) return v;
         }
         return a.back();
       }},
      {"or",
       [](const std::vector<Value>& a) -> Result<Value> {
         // Returns the first true argument, or else the last one; for example, or 0 "" gives "".
         if (a.empty()) return refuse("wrong number of args for or: want at least 1 got 0");
         for (const auto& v : a) {
           if (v.Truth()) return v;
         }
         return a.back();
       }},
      {"not",
       [](const std::vector<Value>& a) -> Result<Value> {
         if (a.size() != 1) return arity("not", 1, a.size());
         return Value(!a[0].Truth());
       }},
      {"len",
       [](const std::vector<Value>& a) -> Result<Value> {
         if (a.size() != 1) return arity("len", 1, a.size());
         // Text length counts bytes, so "é" has length 2.
         if (const std::string* t = a[0].Text()) return Value(t->size());
         if (auto items = a[0].Items()) return Value(items->size());
         return refuse("len of type " + a[0].TypeName());
       }},
      {"eq",
       [](const std::vector<Value>& a) -> Result<Value> {
         // eq holds when the first argument equals any of the others.
         if (a.size() < 2)
           return refuse("wrong number of args for eq: want at least 2 got " +
                         std::to_string(a.size()));
         for (size_t i = 1; i < a.size(); ++i) {
           // Arguments are compared in order, and a type mismatch fails at once. So eq 1 "a" 1 is
           // an error even though a later argument would match.
           KVN_ASSIGN_OR_RETURN(int c, compare(a[0], a[i], false));
           if (c == 0) return Value(true);
         }
         return Value(false);
       }},
      {"ne", comparison("ne", false, [](int c) { return c != 0; })},
      {"lt", comparison("lt", true, [](int c) { return c < 0; })},
      {"gt", comparison("gt", true, [](int c) { return c > 0; })},
  };
  return m;
}

// ---- the parsed text

namespace {

struct Command;

// One parsed operand. Only the members for its kind are set.
struct Operand {
  enum Kind { kField, kRoot, kText, kInt, kBool, kFunc, kParen } kind = kField;
  std::vector<std::string> chain;  // kField, kRoot: the names after the dots
  std::string text;                // kText; kFunc: the name
  int64_t number = 0;
  bool flag = false;
  std::shared_ptr<Command> sub;  // kParen
  // Byte offset in the source. Error messages turn it into a line and column, and quote src as
  // written.
  size_t pos = 0;
  std::string src;
};

struct Command {
  // The parser accepts more than one operand only when the first is a function.
  std::vector<Operand> operands;  // a function first, or one operand alone
  size_t pos = 0;
  std::string src;
};

struct Node {
  enum Kind { kText, kPrint, kIf, kRange, kWith } kind = kText;
  std::string text;
  Command command;
  // For range, alt also runs when the value is nothing or has no items.
  std::vector<Node> body, alt;  // alt: the {{else}} part
};

struct Token {
  enum Kind { kField, kRoot, kIdent, kText, kInt, kOpen, kClose } kind;
  std::string text;
  std::vector<std::string> chain;
  int64_t number = 0;
  // Byte offsets of the token in the source; end is one past its last byte.
  size_t pos = 0, end = 0;
};

// ASCII whitespace only.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isIdent(char c) { return isIdentStart(c) || (c >= '0' && c <= '9'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Owns the source text. The parser's string_view and the executor's error positions both refer to
// it, and Template copies share one tree.
struct Template::Tree {
  std::string name;
  std::string source;
  FuncMap funcs;
  std::vector<Node> nodes;

  int line(size_t pos) const {
    return 1 + static_cast<int>(
                   std::count(source.begin(), source.begin() + std::min(pos, source.size()), '\n'));
  }
  // One-based column. In "a\nb", pos 2 has column 1 (2 minus the newline at 1), and pos 0 has
  // column 1.
  int column(size_t pos) const {
    size_t nl = source.rfind('\n', pos == 0 ? 0 : pos - 1);
    return static_cast<int>(nl == std::string::npos || pos == 0 ? pos + 1 : pos - nl);
  }
};

namespace {

// Where a list of nodes stopped.
struct Stop {
  // pos is the offset of the "{{" that stopped the list; command is filled only for {{else if}}.
  enum Kind { kEOF, kEnd, kElse, kElseIf } kind = kEOF;
  Command command;  // kElseIf
  size_t pos = 0;
};

// Recursive descent over the text. i_ is the read position, and trimNext_ carries a "-}}" trim
// over to the next text.
class Parser {
 public:
  explicit Parser(Template::Tree* t) : t_(t), src_(t->source) {}

  // The top level is not nested, so a stray {{end}} or {{else}} fails here.
  Status Parse() {
    Stop stop;
    KVN_RETURN_IF_ERROR(list(&t_->nodes, &stop, false));
    return Status::OK();
  }

 private:
  // Parse errors give only a line, unlike execution errors, which add a column.
  Status fail(size_t pos, const std::string& msg) const {
    return Status(StatusCode::kInvalidArgument,
                  fmt::format("template: {}:{}: {}", t_->name, t_->line(pos), msg));
  }

  // Reads text and actions up to the end, or to an {{else}} or {{end}} of an
  // enclosing action (nested).
  Status list(std::vector<Node>* out, Stop* stop, bool nested) {
    for (;;) {
      size_t open = src_.find("{{", i_);
      std::string text(
          src_.substr(i_, open == std::string_view::npos ? std::string_view::npos : open - i_));
      // The previous action ended in "-}}", so this text loses its leading whitespace.
      if (trimNext_) {
        text.erase(0, std::find_if(text.begin(), text.end(), [](char c) { return !isSpace(c); }) -
                          text.begin());
        trimNext_ = false;
      }
      // Trimming needs whitespace after the dash. "{{-3}}" is the number -3, while "{{- 3}}"
      // trims.
      const bool trimBefore = open != std::string_view::npos && open + 3 < src_.size() &&
                              src_[open + 2] == '-' && isSpace(src_[open + 3]);
      if (trimBefore) {
        while (!text.empty() && isSpace(text.back())) text.pop_back();
      }
      if (!text.empty()) out->push_back(Node{Node::kText, std::move(text), {}, {}, {}});
      if (open == std::string_view::npos) {
        if (nested) return fail(src_.size(), "unexpected EOF");
        stop->kind = Stop::kEOF;
        return Status::OK();
      }
      // Whitespace after a "{{-" is skipped by lexAction.
      i_ = open + (trimBefore ? 3 : 2);
      std::vector<Token> toks;
      bool comment = false;
      KVN_RETURN_IF_ERROR(lexAction(open, &toks, &comment));
      // A comment action adds no node, but its trim markers still apply.
      if (comment) continue;
      // "{{}}" fails here.
      if (toks.empty()) return fail(open, "missing value for command");
      const Token& first = toks[0];
      const std::string keyword = first.kind == Token::kIdent ? first.text : "";
      // An {{end}} or {{else}} closes the nested list and hands its kind back to branches.
      if (keyword == "end" || keyword == "else") {
        if (!nested) return fail(open, "unexpected {{" + keyword + "}}");
        stop->pos = open;
        if (keyword == "end") {
          if (toks.size() > 1) return fail(open, "unexpected " + toks[1].text + " in end");
          stop->kind = Stop::kEnd;
          return Status::OK();
        }
        if (toks.size() == 1) {
          stop->kind = Stop::kElse;
          return Status::OK();
        }
        // Only "else if" may follow else.
        if (toks[1].kind != Token::kIdent || toks[1].text != "if") {
          return fail(open, "unexpected " + toks[1].text + " in else");
        }
        stop->kind = Stop::kElseIf;
        return command(toks, 2, toks.size(), &stop->command);
      }
      Node n;
      // The node is pushed only after branches has consumed its body and its {{end}}.
      if (keyword == "if" || keyword == "range" || keyword == "with") {
        n.kind = keyword == "if" ? Node::kIf : keyword == "range" ? Node::kRange : Node::kWith;
        if (toks.size() == 1) return fail(open, "missing value for " + keyword);
        KVN_RETURN_IF_ERROR(command(toks, 1, toks.size(), &n.command));
        KVN_RETURN_IF_ERROR(branches(&n));
      } else {
        n.kind = Node::kPrint;
        KVN_RETURN_IF_ERROR(command(toks, 0, toks.size(), &n.command));
      }
      out->push_back(std::move(n));
    }
  }

  // The body of if, range or with, its {{else}} or {{else if}} part, and the {{end}}.
  Status branches(Node* n) {
    Stop stop;
    KVN_RETURN_IF_ERROR(list(&n->body, &stop, true));
    if (stop.kind == Stop::kEnd) return Status::OK();
    // {{else if}} becomes an if inside alt. Its own branches call consumes the single {{end}}, so
    // one {{end}} closes the whole chain: {{if a}}x{{else if b}}y{{else}}z{{end}} nests as if a,
    // else (if b, else z).
    if (stop.kind == Stop::kElseIf) {
      // range and with accept only a plain {{else}}.
      if (n->kind != Node::kIf) return fail(stop.pos, "else if is only allowed with if");
      Node inner;
      inner.kind = Node::kIf;
      inner.command = std::move(stop.command);
      KVN_RETURN_IF_ERROR(branches(&inner));  // it takes the shared {{end}}
      n->alt.push_back(std::move(inner));
      return Status::OK();
    }
    Stop last;
    // After a plain {{else}} only {{end}} may come; any further else, including an else if, fails.
    KVN_RETURN_IF_ERROR(list(&n->alt, &last, true));
    if (last.kind != Stop::kEnd) return fail(last.pos, "expected end; found else");
    return Status::OK();
  }

  // Tokens up to the closing braces; i_ is just inside the opening ones.
  Status lexAction(size_t open, std::vector<Token>* toks, bool* comment) {
    for (;;) {
      while (i_ < src_.size() && isSpace(src_[i_])) ++i_;
      if (i_ >= src_.size()) return fail(open, "unclosed action");
      const size_t start = i_;
      const char c = src_[i_];
      // A closing "-}}" needs whitespace before the dash. So ".a-}}" is rejected below, because
      // '-' cannot follow an operand.
      if (src_.substr(i_, 2) == "}}" ||
          (src_.substr(i_, 3) == "-}}" && start > 0 && isSpace(src_[start - 1]))) {
        trimNext_ = c == '-';
        i_ += trimNext_ ? 3 : 2;
        return Status::OK();
      }
      // A comment must come first in the action; afterwards only the closing braces may come.
      if (src_.substr(i_, 2) == "/*" && toks->empty()) {
        size_t end = src_.find("*/", i_ + 2);
        if (end == std::string_view::npos) return fail(open, "unclosed comment");
        i_ = end + 2;
        *comment = true;
        continue;
      }
      if (*comment) return fail(open, "comment ends before closing delimiter");
      Token t{Token::kIdent, "", {}, 0, start, 0};
      // "." alone is dot, and ".a.b" is a chain on dot. "$" with an optional chain starts from the
      // root data.
      if (c == '.' || c == '$') {
        t.kind = c == '.' ? Token::kField : Token::kRoot;
        if (c == '$') ++i_;
        while (i_ < src_.size() && src_[i_] == '.') {
          size_t from = ++i_;
          while (i_ < src_.size() && isIdent(src_[i_])) ++i_;
          if (i_ == from) {
            // A dot with no name is allowed only as a lone "." at the token's start. "$." and
            // ".a." fail.
            if (t.kind == Token::kField && t.chain.empty() && from == start + 1)
              break;  // "." alone
            return fail(open, "bad field name");
          }
          t.chain.emplace_back(src_.substr(from, i_ - from));
        }
      } else if (isIdentStart(c)) {
        while (i_ < src_.size() && isIdent(src_[i_])) ++i_;
        t.text = std::string(src_.substr(start, i_ - start));
      } else if (isDigit(c) || (c == '-' && i_ + 1 < src_.size() && isDigit(src_[i_ + 1]))) {
        // A '-' starts a number only when a digit follows it.
        t.kind = Token::kInt;
        ++i_;
        while (i_ < src_.size() && isDigit(src_[i_])) ++i_;
        const std::string digits(src_.substr(start, i_ - start));
        errno = 0;
        t.number = std::strtoll(digits.c_str(), nullptr, 10);
        // strtoll sets ERANGE on overflow, so 9223372036854775808 fails.
        if (errno != 0) return fail(open, "number out of range: " + digits);
      } else if (c == '"' || c == '`') {
        t.kind = Token::kText;
        KVN_RETURN_IF_ERROR(quoted(open, c, &t.text));
      } else if (c == '(' || c == ')') {
        // Each parenthesis is its own token; command() pairs them.
        t.kind = c == '(' ? Token::kOpen : Token::kClose;
        ++i_;
      } else {
        return fail(open, fmt::format("unexpected {} in command", text::Quote(std::string(1, c))));
      }
      // An operand must end at whitespace, a parenthesis or '}', so `.a"x"` fails.
      if (i_ < src_.size() && !isSpace(src_[i_]) && src_[i_] != ')' && src_[i_] != '(' &&
          src_[i_] != '}' && t.kind != Token::kOpen && !(t.kind == Token::kClose)) {
        return fail(open,
                    fmt::format("unexpected {} in operand", text::Quote(std::string(1, src_[i_]))));
      }
      t.end = i_;
      // Tokens other than text keep their source spelling for messages. Text tokens keep the
      // decoded content, and command() takes their source spelling separately.
      if (t.text.empty() && t.kind != Token::kText)
        t.text = std::string(src_.substr(start, i_ - start));
      toks->push_back(std::move(t));
    }
  }

  Status quoted(size_t open, char q, std::string* out) {
    ++i_;
    for (; i_ < src_.size(); ++i_) {
      char c = src_[i_];
      if (c == q) {
        ++i_;
        return Status::OK();
      }
      // A newline ends a double-quoted string as unterminated.
      if (q == '"' && c == '\n') break;
      // A backslash as the last byte of the source is kept as it stands; the loop then ends
      // unterminated.
      if (q == '"' && c == '\\' && i_ + 1 < src_.size()) {
        char e = src_[++i_];
        switch (e) {
          case 'n':
            c = '\n';
            break;
          case 't':
            c = '\t';
            break;
          case '\\':
          case '"':
            c = e;
            break;
          default:
            return fail(open, fmt::format("unknown escape \\{} in quoted string", e));
        }
      }
      out->push_back(c);
    }
    return fail(open, "unterminated quoted string");
  }

  // One command of toks[from, to).
  Status command(const std::vector<Token>& toks, size_t from, size_t to, Command* out) {
    // Callers pass from > 0 whenever the range can be empty, so toks[from - 1] exists; for
    // example, a bare {{else if}} points at "if".
    if (from >= to) return fail(toks[from - 1].pos, "missing value for command");
    out->pos = toks[from].pos;
    // The text of the whole command, quoted as written in execution errors.
    out->src = std::string(src_.substr(toks[from].pos, toks[to - 1].end - toks[from].pos));
    for (size_t k = from; k < to;) {
      Operand o;
      const Token& t = toks[k];
      o.pos = t.pos;
      o.src = t.text;
      switch (t.kind) {
        case Token::kField:
        case Token::kRoot:
          o.kind = t.kind == Token::kField ? Operand::kField : Operand::kRoot;
          o.chain = t.chain;
          break;
        case Token::kText:
          o.kind = Operand::kText;
          o.text = t.text;
          o.src = std::string(src_.substr(t.pos, t.end - t.pos));
          break;
        case Token::kInt:
          o.kind = Operand::kInt;
          o.number = t.number;
          break;
        case Token::kIdent:
          // true and false are booleans before any function lookup, so a function with either name
          // cannot be called.
          if (t.text == "true" || t.text == "false") {
            o.kind = Operand::kBool;
            o.flag = t.text == "true";
          } else if (t_->funcs.count(t.text) != 0) {
            o.kind = Operand::kFunc;
            o.text = t.text;
          } else if (t.text == "if" || t.text == "range" || t.text == "with" || t.text == "else" ||
                     t.text == "end") {
            return fail(t.pos, "unexpected " + t.text + " in command");
          } else {
            return fail(t.pos, fmt::format("function {} not defined", text::Quote(t.text)));
          }
          break;
        // Finds the matching ')' by depth; close ends one past it.
        case Token::kOpen: {
          size_t depth = 1, close = k + 1;
          for (; close < to && depth > 0; ++close) {
            if (toks[close].kind == Token::kOpen) ++depth;
            if (toks[close].kind == Token::kClose) --depth;
          }
          if (depth != 0) return fail(t.pos, "unclosed left paren");
          if (close - 1 == k + 1) return fail(t.pos, "missing value for parenthesized pipeline");
          o.kind = Operand::kParen;
          o.sub = std::make_shared<Command>();
          KVN_RETURN_IF_ERROR(command(toks, k + 1, close - 1, o.sub.get()));
          o.src = "(" + o.sub->src + ")";
          k = close;
          out->operands.push_back(std::move(o));
          continue;
        }
        case Token::kClose:
          return fail(t.pos, "unexpected right paren");
      }
      out->operands.push_back(std::move(o));
      ++k;
    }
    // "{{.a .b}}" fails here, because only a function may take arguments.
    if (out->operands.size() > 1 && out->operands[0].kind != Operand::kFunc) {
      return fail(out->pos, "can't give argument to non-function " + out->operands[0].src);
    }
    return Status::OK();
  }

  Template::Tree* t_;
  std::string_view src_;
  size_t i_ = 0;
  bool trimNext_ = false;
};

// ---- rendering

struct ExecError {
  // at is the src of the failing operand or command.
  size_t pos = 0;
  std::string at, msg;
};

class Executor {
 public:
  Executor(const Template::Tree& t, const Value& root) : t_(t), root_(root) {}

  // Stops at the first failure with err_ set. Partial output stays in *out, which Execute keeps
  // out of its caller's string.
  bool Run(const std::vector<Node>& nodes, const Value& dot, std::string* out) {
    for (const Node& n : nodes) {
      switch (n.kind) {
        case Node::kText:
          *out += n.text;
          break;
        case Node::kPrint: {
          Value v;
          if (!eval(n.command, dot, &v) || !print(v, n.command, out)) return false;
          break;
        }
        case Node::kIf:
        case Node::kWith: {
          Value v;
          if (!eval(n.command, dot, &v)) return false;
          const bool truth = v.Truth();
          // with runs its body with the value as dot, while if keeps dot. alt always runs with the
          // outer dot.
          if (truth && !Run(n.body, n.kind == Node::kWith ? v : dot, out)) return false;
          if (!truth && !Run(n.alt, dot, out)) return false;
          break;
        }
        case Node::kRange: {
          Value v;
          if (!eval(n.command, dot, &v)) return false;
          // Ranging over nothing runs the else part.
          if (v.IsNothing()) {
            if (!Run(n.alt, dot, out)) return false;
            break;
          }
          auto items = v.Items();
          // Texts, integers and objects without items cannot be ranged over, for example "range
          // can't iterate over string".
          if (!items) return fail(n.command, "range can't iterate over " + v.TypeName());
          if (items->empty() && !Run(n.alt, dot, out)) return false;
          for (const Value& item : *items) {
            if (!Run(n.body, item, out)) return false;
          }
          break;
        }
      }
    }
    return true;
  }

  // For example: template: name:2:5: executing "name" at <len .x>: message.
  std::string Error() const {
    return fmt::format("template: {}:{}:{}: executing {} at <{}>: {}", t_.name, t_.line(err_.pos),
                       t_.column(err_.pos), text::Quote(t_.name), err_.at, err_.msg);
  }

 private:
  // at is an Operand or a Command; both carry pos and src.
  template <typename At>
  bool fail(const At& at, std::string msg) {
    err_ = ExecError{at.pos, at.src, std::move(msg)};
    return false;
  }

  bool eval(const Command& c, const Value& dot, Value* out) {
    // Every argument is evaluated left to right before the call, so and and or cannot skip a
    // failing argument.
    if (c.operands.front().kind != Operand::kFunc) return operand(c.operands.front(), dot, out);
    const Operand& fn = c.operands.front();
    std::vector<Value> args;
    for (size_t k = 1; k < c.operands.size(); ++k) {
      Value v;
      if (!operand(c.operands[k], dot, &v)) return false;
      args.push_back(std::move(v));
    }
    return call(fn, c, args, out);
  }

  template <typename At>
  bool call(const Operand& fn, const At& at, const std::vector<Value>& args, Value* out) {
    // at() finds the name: the parser makes kFunc only for names in funcs, and the tree's funcs do
    // not change after parsing.
    auto r = t_.funcs.at(fn.text)(args);
    if (!r.ok())
      return fail(at, fmt::format("error calling {}: {}", fn.text, r.status().message()));
    *out = std::move(*r);
    return true;
  }

  bool operand(const Operand& o, const Value& dot, Value* out) {
    switch (o.kind) {
      case Operand::kField:
      case Operand::kRoot: {
        // Each name in the chain needs an object with that field. For .a.b with a an int, the
        // error is "can't evaluate field b in type int".
        Value v = o.kind == Operand::kField ? dot : root_;
        for (const std::string& name : o.chain) {
          const Object* obj = v.Obj();
          std::optional<Value> f = obj ? obj->Field(name) : std::nullopt;
          if (!f)
            return fail(o, fmt::format("can't evaluate field {} in type {}", name, v.TypeName()));
          v = std::move(*f);
        }
        *out = std::move(v);
        return true;
      }
      case Operand::kText:
        *out = Value(o.text);
        return true;
      case Operand::kInt:
        *out = Value(o.number);
        return true;
      case Operand::kBool:
        *out = Value(o.flag);
        return true;
      case Operand::kFunc:
        // A function named alone gets no arguments. {{len}} fails with "error calling len: wrong
        // number of args for len: want 1 got 0".
        return call(o, o, {}, out);
      case Operand::kParen:
        return eval(*o.sub, dot, out);
    }
    return false;
  }

  bool print(const Value& v, const Command& at, std::string* out) {
    // Nothing prints as empty text. Lists print in brackets, space-separated and recursively, for
    // example [1 [a b]].
    if (v.IsNothing()) return true;
    if (const bool* b = v.Bool()) {
      *out += *b ? "true" : "false";
    } else if (const int64_t* i = v.Int()) {
      *out += std::to_string(*i);
    } else if (const std::string* t = v.Text()) {
      *out += *t;
    } else if (auto items = v.Items()) {
      *out += "[";
      for (size_t k = 0; k < items->size(); ++k) {
        if (k > 0) *out += " ";
        if (!print((*items)[k], at, out)) return false;
      }
      *out += "]";
    } else {
      // The remaining values are objects with no items. They print through a String field that
      // must hold text.
      std::optional<Value> s = v.Obj()->Field("String");
      if (!s || !s->Text()) return fail(at, "can't print value of type " + v.TypeName());
      *out += *s->Text();
    }
    return true;
  }

  const Template::Tree& t_;
  // A reference to Execute's data, valid only while Execute runs.
  const Value& root_;
  ExecError err_;
};

}  // namespace

Result<Template> Template::Parse(std::string name, std::string_view text, FuncMap funcs) {
  auto tree = std::make_shared<Tree>();
  tree->name = std::move(name);
  tree->source = std::string(text);
  tree->funcs = Builtins();
  // A function of the same name replaces the builtin, for example a custom "and".
  for (auto& [n, f] : funcs) tree->funcs[n] = std::move(f);
  Parser p(tree.get());
  KVN_RETURN_IF_ERROR(p.Parse());
  Template t;
  t.tree_ = std::move(tree);
  return t;
}

Status Template::Execute(const Value& data, std::string* out) const {
  std::string rendered;
  Executor e(*tree_, data);
  // Rendering goes into a scratch string, so a failure leaves *out unchanged; success appends to
  // *out rather than replacing it.
  if (!e.Run(tree_->nodes, data, &rendered)) return Status(StatusCode::kInvalidArgument, e.Error());
  *out += rendered;
  return Status::OK();
}

}  // namespace korvane::console::tmpl
