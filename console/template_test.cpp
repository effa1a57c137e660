// Copyright korvane authors.

#include "console/template.h"

#include <gtest/gtest.h>

namespace korvane::console::tmpl {
namespace {

// A shop with two items, one of them without a price.
Value shop() {
  // Each item is a Record of type Item; its String field is what {{.}} prints for it, which is why
  // the $.Name case renders "corner:item tea".
  auto item = [](std::string name, Value price) {
    return Value(std::make_shared<Record>(
        "Item", Record::Fields{{"Name", [name] { return Value(name); }},
                               {"Price", [price] { return price; }},
                               {"String", [name] { return Value("item " + name); }}}));
  };
  // The cup's Price is nothing, which is false, so {{with .Price}} skips it and the range case
  // gives "[tea=3][cup]" with no "=".
  Value::List items = {item("tea", 3), item("cup", Value())};
  // The shelf is list-like through its items callback, so {{range .Shelf}} walks the two items
  // while {{.Shelf.Label}} still reads its one field.
  auto shelf = std::make_shared<Record>(
      "Shelf", Record::Fields{{"Label", [] { return Value("top"); }}}, [items] { return items; });
  // Closed, Empty and None hold the false values (false, empty text, empty list) that the if and
  // range-else cases need. Shop has no String field, so printing the root fails with "can't print
  // value of type Shop".
  return Value(std::make_shared<Record>(
      "Shop", Record::Fields{{"Name", [] { return Value("corner"); }},
                             {"Open", [] { return Value(true); }},
                             {"Closed", [] { return Value(false); }},
                             {"Items", [items] { return Value(items); }},
                             {"Shelf", [shelf] { return Value(shelf); }},
                             {"Tags",
                              [] {
                                // Tags goes through the text-list constructor, so it renders as
                                // the list "[a b c]" and join can take its items.
                                return Value(std::vector<std::string>{"a", "b", "c"});
                              }},
                             {"Empty", [] { return Value(""); }},
                             {"None", [] { return Value(Value::List{}); }}}));
}

// Every case renders a template named "help" against shop(), with join added to the builtins.
Result<std::string> render(std::string_view text) {
  // join takes a list of texts and a separator and puts the separator between consecutive items:
  // Tags with ", " gives "a, b, c".
  FuncMap funcs = {{"join", [](const std::vector<Value>& a) -> Result<Value> {
                      std::string s;
                      const auto items = a[0].Items();
                      for (const auto& v : *items) s += (s.empty() ? "" : *a[1].Text()) + *v.Text();
                      return Value(s);
                    }}};
  KVN_ASSIGN_OR_RETURN(Template t, Template::Parse("help", text, funcs));
  // The output starts non-empty so the tests check that Execute appends; substr(5) drops the five
  // characters of "kept:".
  std::string out = "kept:";
  KVN_RETURN_IF_ERROR(t.Execute(shop(), &out));
  return out.substr(5);
}

TEST(Template, Renders) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"plain {text} }}", "plain {text} }}"},
      {"{{.Name}} is {{if .Open}}open{{else}}shut{{end}}", "corner is open"},
      {"{{if .Closed}}a{{else if .Empty}}b{{else if .Name}}c{{else}}d{{end}}", "c"},
      {"{{range .Items}}[{{.Name}}{{with .Price}}={{.}}{{end}}]{{end}}", "[tea=3][cup]"},
      {"{{range .None}}x{{else}}none{{end}} {{range .Shelf}}{{.Name}}{{end}} {{.Shelf.Label}}",
       "none teacup top"},
      {"{{range .Items}}{{$.Name}}:{{.}} {{end}}", "corner:item tea corner:item cup "},
      {"{{join .Tags \", \"}}|{{join .Tags `}}`}}|{{.Tags}}", "a, b, c|a}}b}}c|[a b c]"},
      {"{{len .Items}} {{len .Name}} {{not .Open}} {{and .Open .Name}} {{or .Empty .Name}}",
       "2 6 false corner corner"},
      {"{{if gt (len .Tags) 2}}many{{end}} {{eq .Name \"corner\"}} {{ne 1 1}} {{lt \"a\" \"b\"}} "
       "{{eq 2 1 2}}",
       "many true false true true"},
      {"a  {{- /* a comment */ -}}  b\n {{- .Name -}} \n c", "abcornerc"},
      {"{{-3}} {{ .Open }} {{true}}", "-3 true true"},
  };
  for (const auto& c : cases) {
    auto got = render(c.text);
    // ASSERT stops at the first failing case and reports its text and the error message.
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.status().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Columns are 1-based and point at the command's first character. In "{{.Shelf.Label}}{{.}}" the
// first action takes 16 columns, so "." is at column 19.
TEST(Template, ParseAndRenderErrors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      // Parsing.
      {"{{if .Open}}yes", "template: help:1: unexpected EOF"},
      {"a\n{{end}}", "template: help:2: unexpected {{end}}"},
      {"{{.Name", "template: help:1: unclosed action"},
      {"{{frobnicate .Name}}", "template: help:1: function \"frobnicate\" not defined"},
      {"{{join .Tags \"x}}", "template: help:1: unterminated quoted string"},
      {"{{}}", "template: help:1: missing value for command"},
      {"{{if}}x{{end}}", "template: help:1: missing value for if"},
      {"{{range .Items}}{{else if .Open}}{{end}}",
       "template: help:1: else if is only allowed with if"},
      {"{{.Name .Open}}", "template: help:1: can't give argument to non-function .Name"},
      {"{{(len .Items}}", "template: help:1: unclosed left paren"},
      // Rendering.
      {"ok\n  {{.Nme}}",
       "template: help:2:5: executing \"help\" at <.Nme>: can't evaluate field Nme in type Shop"},
      {"{{.Name.Length}}",
       "template: help:1:3: executing \"help\" at <.Name.Length>: can't evaluate field Length in "
       "type string"},
      {"{{range .Name}}{{end}}",
       "template: help:1:9: executing \"help\" at <.Name>: range can't iterate over string"},
      {"{{len .Open}}",
       "template: help:1:3: executing \"help\" at <len .Open>: error calling len: len of type "
       "bool"},
      {"{{lt .Open 1}}",
       "template: help:1:3: executing \"help\" at <lt .Open 1>: error calling lt: incompatible "
       "types for comparison: bool and int"},
      {"{{not}}",
       "template: help:1:3: executing \"help\" at <not>: error calling not: wrong number of args "
       "for not: want 1 got 0"},
      {"{{.Shelf.Label}}{{.}}",
       "template: help:1:19: executing \"help\" at <.>: can't print value of type Shop"},
  };
  for (const auto& c : cases) {
    auto got = render(c.text);
    // A case that renders by mistake shows the output it gave.
    ASSERT_FALSE(got.ok()) << c.text << " gave " << *got;
    EXPECT_EQ(got.status().message(), c.error) << c.text;
  }
}

// A failure halfway leaves the output as it was.
TEST(Template, FailureWritesNothing) {
  // Parsing accepts .Missing because field names are checked only when rendering.
  auto t = Template::Parse("help", "{{.Name}} {{.Missing}}");
  ASSERT_TRUE(t.ok());
  std::string out = "before";
  // Rendering fails at .Missing after .Name has already been produced, yet out stays "before".
  EXPECT_FALSE(t->Execute(shop(), &out).ok());
  EXPECT_EQ(out, "before");
}

}  // namespace
}  // namespace korvane::console::tmpl
