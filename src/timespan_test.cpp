// Copyright korvane authors.

#include "src/timespan.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using korvane::ext::TimespanSelection;
using Outcome = TimespanSelection::Outcome;

TEST(TimespanSelection, ExactPrefixAndMisses) {
  TimespanSelection s;
  s.AddExact("App\\Kernel::handle");
  s.AddPrefix("Doctrine\\");
  s.AddPrefix("Doc");
  struct Case {
    const char* name;
    Outcome want;
  } cases[] = {
      {"App\\Kernel::handle", Outcome::kSelected},
      {"App\\Kernel::handled", Outcome::kNotSelected},
      {"Doctrine\\ORM\\Query::execute", Outcome::kSelected},
      {"Docs::x", Outcome::kSelected},
      {"doctrine\\lower", Outcome::kNotSelected},  // bytes compare case-sensitively
      {"", Outcome::kNotSelected},
  };
  for (const Case& c : cases) EXPECT_EQ(s.Select(c.name, false, ""), c.want) << c.name;
  // Outside an extended sample nothing is counted.
  EXPECT_EQ(s.selected_count(), 0u);
  EXPECT_EQ(s.dropped_count(), 0u);
}

TEST(TimespanSelection, ControllerIsSelectedOnlyInExtendedSample) {
  TimespanSelection s;
  EXPECT_EQ(s.Select("App\\Controller::index", false, "App\\Controller::index"),
            Outcome::kNotSelected);
  EXPECT_EQ(s.Select("App\\Controller::index", true, "App\\Controller::index"), Outcome::kSelected);
  EXPECT_EQ(s.selected_count(), 0u);  // the controller is not counted
}

TEST(TimespanSelection, RuleCapOf100InExtendedSample) {
  TimespanSelection s;
  s.AddExact("f");
  for (int i = 0; i < 100; i++) ASSERT_EQ(s.Select("f", true, ""), Outcome::kSelected) << i;
  EXPECT_EQ(s.Select("f", true, ""), Outcome::kDropped);
  EXPECT_EQ(s.selected_count(), 100u);
  EXPECT_EQ(s.dropped_count(), 1u);
  // Without the extended sample the cap does not apply.
  EXPECT_EQ(s.Select("f", false, ""), Outcome::kSelected);
}

TEST(TimespanSelection, RequestCapOf200WhateverTheRule) {
  TimespanSelection s;
  s.AddExact("a");
  s.AddExact("b");
  s.AddExact("c");
  for (int i = 0; i < 100; i++) ASSERT_EQ(s.Select("a", true, ""), Outcome::kSelected);
  for (int i = 0; i < 100; i++) ASSERT_EQ(s.Select("b", true, ""), Outcome::kSelected);
  EXPECT_EQ(s.Select("c", true, ""), Outcome::kDropped);
  EXPECT_EQ(s.selected_count(), 200u);
  EXPECT_EQ(s.dropped_count(), 1u);
}

TEST(TimespanSelection, PrefixMatchIsCachedWithACopyOfTheCounter) {
  TimespanSelection s;
  s.AddPrefix("Twig\\");
  // The first match of a name counts on the prefix, later calls on the cached copy.
  for (int i = 0; i < 60; i++) ASSERT_EQ(s.Select("Twig\\A", true, ""), Outcome::kSelected);
  // A second name starts from a copy of the prefix counter, which Twig\A's first
  // match raised to 1; its own first match counts on the prefix again.
  for (int i = 0; i < 100; i++) ASSERT_EQ(s.Select("Twig\\B", true, ""), Outcome::kSelected) << i;
  EXPECT_EQ(s.Select("Twig\\B", true, ""), Outcome::kDropped);
  EXPECT_EQ(s.selected_count(), 160u);
}

}  // namespace
