// Copyright korvane authors.

#include "console/errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/io.h"
#include "console/startup.h"

namespace korvane::console {
namespace {

using ::testing::ContainsRegex;

// Each test starts the framework, sends standard error to a string writer it can read back, and
// turns decoration off so printed blocks carry no colour codes. It also swaps ExitFunc for a
// recorder, so HandleExitCoder appends the code to codes_ instead of ending the test process.
class Errors : public ::testing::Test {
 protected:
  void SetUp() override {
    Startup();
    err_ = std::make_shared<io::StringWriter>();
    RemapOutput(std::make_shared<io::StringWriter>(), err_);
    StdConsole()->SetDecorated(false);
    ASSERT_TRUE(SetLogLevel(1).ok());
    // The real exit function is kept here and put back in TearDown, so later tests and the process
    // keep their normal exit path.
    saved_ = ExitFunc();
    ExitFunc() = [this](int code) { codes_.push_back(code); };
  }
  // The log level goes back to 1 so that a level raised by one test does not carry into the next.
  void TearDown() override {
    ExitFunc() = saved_;
    (void)SetLogLevel(1);
  }
  std::shared_ptr<io::StringWriter> err_;
  std::function<void(int)> saved_;
  std::vector<int> codes_;
};

// The shape of one printed message with decoration off. An edge line of spaces is four wider than
// the text, then the text with two spaces on each side, then another edge line; "ab" gives six
// spaces, "  ab  " and six spaces.
std::string block(const std::string& line) {
  std::string edge(line.size() + 4, ' ');
  return edge + "\n  " + line + "  \n" + edge + "\n";
}

// In the multi case the plain error has no code, so the first code found is 3 and the later 9 is
// ignored. IncorrectUsageError does not override ExitCode, so wrapping an exit error still gives
// 1.
TEST_F(Errors, ExitCodes) {
  Err plain = PlainError("plain");
  Err three = std::make_shared<ExitError>("three", 3);
  struct Case {
    const char* name;
    Err err;
    int code;
  } cases[] = {
      {"plain", plain, 1},
      {"with stack", NewError("x"), 1},
      {"exit coder", std::make_shared<ExitError>("config", 78), 78},
      {"multi, first exit coder wins",
       newMultiError({plain, three, std::make_shared<ExitError>("x", 9)}), 3},
      {"multi without exit coder", newMultiError({plain}), 1},
      {"usage", std::make_shared<IncorrectUsageError>(three), 1},
      {"panic", WrapPanic(std::make_exception_ptr(std::runtime_error("x"))), 1},
      // Reporting keeps the code of the reported error, and of its parts.
      {"reported",
       std::make_shared<sentryReportedError>(std::make_shared<ExitError>("c", 78), "id"), 78},
      {"reported multi", std::make_shared<sentryReportedError>(newMultiError({plain, three}), "id"),
       3},
  };
  for (const Case& c : cases) EXPECT_EQ(handleExitCode(c.err), c.code) << c.name;
  // A null error prints nothing and never calls ExitFunc, so codes_ stays empty.
  HandleExitCoder(nullptr);
  EXPECT_TRUE(codes_.empty());
}

TEST_F(Errors, Texts) {
  Err inner = NewError("inner");
  EXPECT_EQ(Wrap(inner, "outer")->Error(), "outer: inner");
  EXPECT_EQ(WithStack(inner)->Error(), "inner");
  EXPECT_EQ(newMultiError({PlainError("a"), PlainError("b")})->Error(), "a\nb");
  EXPECT_EQ(IncorrectUsageError(PlainError("flag provided but not defined: -x")).Error(),
            "Incorrect usage: flag provided but not defined: -x");
  EXPECT_EQ(WrapPanic(std::make_exception_ptr(std::string("x")))->Error(), "panic: x");
  EXPECT_TRUE(SkipErrorReporting(inner)->IsSkippedForReporting());
  EXPECT_EQ(std::make_shared<ExitError>("x", 1)->TypeName(), "korvane/console.ExitError");
  EXPECT_EQ(inner->TypeName(), "");
}

// A plain error has no stack, so FormatErrorChain adds nothing and even at level 3 only the block
// appears. Each of the two calls exits with 1.
TEST_F(Errors, PlainErrorPrintsOneBlockAlsoWhenVerbose) {
  HandleExitCoder(PlainError("something failed"));
  ASSERT_TRUE(SetLogLevel(3).ok());
  HandleExitCoder(PlainError("something failed"));
  EXPECT_EQ(err_->str(), block("something failed") + block("something failed"));
  EXPECT_EQ(codes_, (std::vector<int>{1, 1}));
}

// Each part of a multi error prints as its own block, and there is a single exit call with the
// first part's code.
TEST_F(Errors, MultiErrorPrintsEachBlockAndTheFirstCode) {
  HandleExitCoder(
      newMultiError({std::make_shared<ExitError>("not found", 3), PlainError("plain")}));
  EXPECT_EQ(err_->str(), block("not found") + block("plain"));
  EXPECT_EQ(codes_, std::vector<int>{3});
}

// The reported wrapper prints what it holds, then a line with the event id. clear() empties the
// writer between the two calls, so the second check sees only the second output; codes_ gathers
// 78, then 3.
TEST_F(Errors, ReportedErrorKeepsCodeSplitAndShowsItsId) {
  HandleExitCoder(
      std::make_shared<sentryReportedError>(std::make_shared<ExitError>("config", 78), "ab12"));
  EXPECT_EQ(err_->str(), block("config") + "Error reported as #ab12\n");
  err_->clear();
  HandleExitCoder(std::make_shared<sentryReportedError>(
      newMultiError({std::make_shared<ExitError>("a", 3), PlainError("b")}), "cd34"));
  EXPECT_EQ(err_->str(), block("a") + block("b") + "Error reported as #cd34\n");
  EXPECT_EQ(codes_, (std::vector<int>{78, 3}));
}

TEST_F(Errors, VerboseTraceOfAWrappedChain) {
  Err inner = NewError("inner failure");
  Err outer = Wrap(inner, "outer step");
  ASSERT_TRUE(SetLogLevel(2).ok());
  HandleExitCoder(outer);
  std::string got = err_->str();
  const std::string head =
      block("outer step: inner failure") + "\nError trace:\n" + block("outer step");
  ASSERT_EQ(got.substr(0, head.size()), head) << got;
  // Each link lists its frames (function, then the shortened file and line),
  // then the inner error follows without the outer text.
  EXPECT_THAT(got, ContainsRegex("korvane::console::[^\n]*VerboseTraceOfAWrappedChain[^\n]*\n"
                                 "\tconsole/errors_test\\.cpp:[0-9]+\n"));
  // The inner link follows once, after "Previous error:". Searching again from just past it must
  // find no third link.
  size_t prev = got.find("\nPrevious error:\n" + block("inner failure"));
  ASSERT_NE(prev, std::string::npos) << got;
  EXPECT_THAT(got.substr(prev), ContainsRegex("\tconsole/errors_test\\.cpp:[0-9]+\n"));
  EXPECT_EQ(got.find("Previous error:", prev + 2), std::string::npos);
}

TEST_F(Errors, PanicValues) {
  // A panic keeps the stack of the throw, which starts in the failing function.
  Err e;
  try {
    Panic("boom");
  } catch (...) {
    e = WrapPanic(std::current_exception());
  }
  ASSERT_TRUE(e && e->Stack() && !e->Stack()->empty());
  EXPECT_EQ(e->Error(), "panic: boom");
  EXPECT_THAT(LookupFrame(e->Stack()->front()).function, ::testing::HasSubstr("PanicValues"));
  // An error with a stack goes on as it is.
  Err withStack = NewError("x");
  try {
    throw withStack;
  } catch (...) {
    // Pointer equality: WrapPanic returns the very same error object that was thrown, not a copy
    // or a wrapper.
    EXPECT_EQ(WrapPanic(std::current_exception()), withStack);
  }
  HandleExitCoder(WrapPanic(std::make_exception_ptr(std::runtime_error("index out of range"))));
  EXPECT_EQ(err_->str(), block("panic: index out of range"));
  EXPECT_EQ(codes_, std::vector<int>{1});
}

// The count of kept elements is the number of slashes in the function name plus two.
// "korvane::console::f()" has none and keeps two; "a/b.f" has one and keeps three, "y/z/w.cpp"; a
// path with fewer elements comes back whole.
TEST(ShortenPath, KeepsTheLastElements) {
  EXPECT_EQ(ShortenPath("korvane::console::f()", "/work/src/console/errors.cpp"),
            "console/errors.cpp");
  EXPECT_EQ(ShortenPath("a/b.f", "/x/y/z/w.cpp"), "y/z/w.cpp");
  EXPECT_EQ(ShortenPath("f", "w.cpp"), "w.cpp");
}

}  // namespace
}  // namespace korvane::console
