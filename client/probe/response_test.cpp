// Copyright korvane authors.

#include "client/probe/response.h"

#include <gtest/gtest.h>

#include <random>

#include "client/probe/request.h"

namespace korvane::probe {
namespace {

using namespace std::chrono_literals;

TEST(Response, WireText) {
  responseContinue more;
  more.Continue = true;
  more.Progress = 33;
  // The extra 999us checks truncation to milliseconds: the expected text shows wait=1500, not
  // 1501.
  more.Wait = 1500ms + 999us;
  responseContinue last;
  // Continue stays false here, so the wire text has no progress or wait even with every flag set,
  // and the flags appear in their fixed order.
  last.FeatureYml = last.FeatureComposerLock = last.FirstSample = true;
  responseContinue first_only;
  first_only.FirstSample = true;
  // This reply is nested inside the 208 error below; its 2s wait is expected to print as
  // wait=2000.
  auto back_off_inner = std::make_shared<responseContinue>();
  back_off_inner->Continue = true;
  back_off_inner->Progress = 50;
  back_off_inner->Wait = 2s;
  const std::pair<const Response*, std::string> cases[] = {
      {&more, "continue=true&progress=33&wait=1500\n"},
      {&last, "continue=false&korvane_yml=true&composer_lock=true&first_sample=true\n"},
      {&first_only, "continue=false&first_sample=true\n"},
  };
  // Each case is called through a base Response pointer, so the overriding String is what gets
  // checked.
  for (const auto& [r, want] : cases) EXPECT_EQ(r->String(), want);

  responseError plain(206, "Broken probe pipe");
  EXPECT_EQ(plain.String(), "206 Broken probe pipe\n");
  // Peer-given text inside a message never splits the reply.
  responseError echoed(204, "Agents 'a' are not targeted, 'x\nKorvane-Keys: 1;k' given");
  EXPECT_EQ(echoed.String(), "204 Agents 'a' are not targeted, 'x%0AKorvane-Keys: 1;k' given\n");
  // An error reports itself as both an error and aborted. The responseAborted below is aborted but
  // not an error, and a continue reply is neither.
  EXPECT_TRUE(plain.IsError());
  EXPECT_TRUE(plain.IsAborted());
  // The nested reply is written after the message on a line of its own, prefixed
  // "Korvane-Response: ".
  responseError back_off(208, "Profile Acquisition Timeout", back_off_inner);
  EXPECT_EQ(
      back_off.String(),
      "208 Profile Acquisition Timeout\nKorvane-Response: continue=true&progress=50&wait=2000\n");
  responseAborted aborted;
  EXPECT_EQ(aborted.String(), "continue=false\n");
  EXPECT_TRUE(aborted.IsAborted());
  EXPECT_FALSE(aborted.IsError());
  EXPECT_FALSE(more.IsAborted() || more.IsError());
}

TEST(NewResponse, ReadsReplyLines) {
  // With no progress key and continue false, Progress stays at its default of 0.
  auto r = NewResponse("Korvane-Response: continue=false\n");
  ASSERT_TRUE(r.ok());
  auto* c = dynamic_cast<const responseContinue*>(r->get());
  ASSERT_NE(c, nullptr);  // never an aborted reply
  EXPECT_FALSE(c->Continue);
  EXPECT_EQ(c->Progress, 0);

  // Leading blanks and the trailing "\r\n" must be trimmed before the "Korvane-" prefix check.
  r = NewResponse("  Korvane-Response: continue=true&progress=66&wait=4000&korvane_yml=true\r\n");
  ASSERT_TRUE(r.ok());
  c = dynamic_cast<const responseContinue*>(r->get());
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->Continue);
  EXPECT_EQ(c->Progress, 66);
  EXPECT_EQ(c->Wait, 0ns);  // flags and wait are not read
  EXPECT_FALSE(c->FeatureYml);

  // "T" parses as true, and progress=1 is then read.
  r = NewResponse("Korvane-Response: continue=T&progress=1");
  ASSERT_TRUE(r.ok());

  // The message is everything after the first blank, spaces included, and an error read from the
  // wire carries no nested reply.
  r = NewResponse("Korvane-Error: 208 Profile Acquisition Timeout");
  ASSERT_TRUE(r.ok());
  auto* e = dynamic_cast<const responseError*>(r->get());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, 208);
  EXPECT_EQ(e->Message, "Profile Acquisition Timeout");
  EXPECT_EQ(e->ClientResponse, nullptr);

  // A code beyond 32 bits is read whole, never wrapped into a known code.
  r = NewResponse("Korvane-Error: 4294967504 Profile Acquisition Timeout");
  ASSERT_TRUE(r.ok());
  e = dynamic_cast<const responseError*>(r->get());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, 4294967504);
}

TEST(NewResponse, RefusesMalformedLines) {
  // Each line is paired with its exact error text, pinning every refusal: no prefix, no colon, a
  // bad code, a bad escape, a missing or invalid boolean, a bad progress, an unknown command, and
  // lines cut short after the colon. The trimmed "Korvane-Error: " is echoed without its blank.
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/1.1 200 OK", "Unable to guess protocol version: HTTP/1.1 200 OK"},
      {"Korvane-Response continue=true", "Malformed header: Korvane-Response continue=true"},
      {"Korvane-Error: x12 oops",
       "Unable to parse error code: Korvane-Error: x12 oops invalid number \"x12\": invalid "
       "syntax"},
      {"Korvane-Response: continue=%zz",
       "Unable to parse response header: Korvane-Response: continue=%zz invalid URL escape "
       "\"%zz\""},
      {"Korvane-Response: progress=5",
       "Unable to parse boolean value in response header: Korvane-Response: progress=5 "
       "invalid boolean \"\": invalid syntax"},
      {"Korvane-Response: continue=yes",
       "Unable to parse boolean value in response header: Korvane-Response: continue=yes "
       "invalid boolean \"yes\": invalid syntax"},
      {"Korvane-Response: continue=true&progress=abc",
       "Unable to parse integer value in response header: Korvane-Response: "
       "continue=true&progress=abc "
       "invalid number \"abc\": invalid syntax"},
      {"Korvane-Keys: 10;abc", "Unknown response command"},
      // Cut short: refused, never read past the end.
      {"Korvane-Error: 208", "Malformed header: Korvane-Error: 208"},
      {"Korvane-Error:", "Malformed header: Korvane-Error:"},
      {"Korvane-Error: ", "Malformed header: Korvane-Error:"},
      {"Korvane-Response:", "Malformed header: Korvane-Response:"},
  };
  for (const auto& [line, want] : cases) {
    auto r = NewResponse(line);
    // Streaming the line into the assertion makes a failure name the input that caused it.
    ASSERT_FALSE(r.ok()) << line;
    EXPECT_EQ(r.status().message(), want);
  }
}

// Short lines of protocol fragments: whatever a peer sends, the readers give
// a value or an error, never a read past the end.
TEST(ProtocolReaders, SurviveNoise) {
  // The pieces mix the prefix, command names, separators, partial and invalid escapes, numbers, a
  // tab and a non-ASCII byte, so joined lines hit each branch of both readers.
  const std::vector<std::string> pieces = {
      "Korvane-", "Response", "Error", "Query", "Auth",       "Probe", ":",  " ",
      ": ",       "%",        "%4",    "%zz",   "=",          "&",     ";",  "+",
      "continue", "progress", "true",  "208",   "signature=", "-1",    "\t", "\xff"};
  // A fixed seed makes every run try the same 20000 lines.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; i++) {
    std::string line;
    // n ranges from 0 to 7, so the empty line is tried as well.
    int n = static_cast<int>(rng() % 8);
    for (int j = 0; j < n; j++) line += pieces[rng() % pieces.size()];
    auto r = NewResponse(line);
    if (r.ok()) {
      // A successful parse must always hand back an object, never a null pointer.
      EXPECT_NE(r->get(), nullptr);
    }
    // The same line is fed to the request reader as a one-line request, and on success each of its
    // accessors is called.
    auto q = NewRequest({line});
    if (q.ok()) {
      (void)q->AgentIDs();
      (void)q->AggregSamples();
      (void)q->Signed();
    }
  }
}

}  // namespace
}  // namespace korvane::probe
