/*
 * Checks the conversion between a week grid of hours, seven rows of 24 cells, and schedule texts
 * such as "wed 09:00-10:00". Grids are layered cell by cell, turned into entries and read back,
 * and the second grid must equal the first. The way from text to grid is also tested alone, since
 * entries can hold minutes that no cell can show, which a flag beside the grid reports.
 */
#include "desktop/model/schedule_grid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::desktop::schedulegrid {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Sets hours [from, to) of the given rows (Monday = 0).
Grid With(Grid g, std::initializer_list<int> rows, int from, int to, bool on = true) {
  // The grid comes in by value, so calls can be nested: hours 14 to 18 and then 8 to 12 on row 0
  // leave seven... no, eight Monday cells on, 8 to 11 and 14 to 17.
  for (int r : rows) {
    for (int h = from; h < to; h++) g[r][h] = on;
  }
  return g;
}

// Entries are ordered by start, then by end, not by day, so the weekend from 00:00 comes before
// mon-fri from 18:00. Three or more days in a row are joined by a dash, two are listed singly, and
// all seven become "daily".
TEST(GridToEntries, PresetsAndShapes) {
  struct Case {
    const char* name;
    Grid grid;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"evenings and weekends: whole weekend days sort before the evenings",
       With(With(Grid{}, {5, 6}, 0, 24), {0, 1, 2, 3, 4}, 18, 24),
       {"sat,sun 00:00-24:00", "mon-fri 18:00-24:00"}},
      {"nights: runs stop at midnight", With(With(Grid{}, {0, 1, 2, 3, 4, 5, 6}, 22, 24), {0, 1, 2, 3, 4, 5, 6}, 0, 7),
       {"daily 00:00-07:00", "daily 22:00-24:00"}},
      {"one hour on one day", With(Grid{}, {2}, 9, 10), {"wed 09:00-10:00"}},
      {"runs of one or two days are named singly", With(Grid{}, {0, 1, 3}, 8, 12), {"mon,tue,thu 08:00-12:00"}},
      {"two runs on one day, the earlier first", With(With(Grid{}, {0}, 14, 18), {0}, 8, 12),
       {"mon 08:00-12:00", "mon 14:00-18:00"}},
      {"sunday does not continue into monday", With(With(Grid{}, {6}, 22, 24), {0}, 0, 2),
       {"mon 00:00-02:00", "sun 22:00-24:00"}},
      {"mixed day runs", With(Grid{}, {0, 1, 2, 5, 6}, 10, 11), {"mon-wed,sat,sun 10:00-11:00"}},
      {"equal starts sort by end", With(With(Grid{}, {0}, 6, 8), {1}, 6, 9),
       {"mon 06:00-08:00", "tue 06:00-09:00"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Entries(c.grid);
    // ASSERT leaves the test here, because reading the entries of a failed result would not be
    // valid.
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    // What comes out reads back as the same grid, exactly.
    auto back = FromEntries(*got);
    ASSERT_FALSE(back.err) << back.err.Message();
    EXPECT_TRUE(back.exact);
    EXPECT_EQ(back.grid, c.grid);
  }
}

// An empty list reads back as every hour on, so a grid with no hour on cannot be written as one
// and gives an error instead.
TEST(GridToEntries, AllOnIsNoRestrictionAndAllOffIsRefused) {
  auto all = Entries(FullGrid());
  ASSERT_TRUE(all.ok());
  EXPECT_THAT(*all, IsEmpty());

  auto none = Entries(Grid{});
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(Is(none.error(), kNoHourSelected));
  EXPECT_EQ(none.error().Message(), "schedulegrid: no hour selected");
}

// In these cases a cell is on when the entry covers the start of its hour: 18:30 leaves cell 18
// off, 09:30 keeps cell 9 on.
TEST(EntriesToGrid, ExactnessAndPastMidnight) {
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    Grid want;
    bool exact;
  };
  const Case cases[] = {
      {"whole hours", {"mon-fri 18:00-23:00"}, With(Grid{}, {0, 1, 2, 3, 4}, 18, 23), true},
      {"a start on the half hour leaves its hour off", {"mon-fri 18:30-23:00"},
       With(Grid{}, {0, 1, 2, 3, 4}, 19, 23), false},
      {"an end on the half hour keeps its hour on", {"sat 08:00-09:30"}, With(Grid{}, {5}, 8, 10), false},
      {"empty list: always", {}, FullGrid(), true},
      {"blank entries are ignored", {"  "}, FullGrid(), true},
      {"past midnight, on every day",
       {"daily 22:00-06:00"},
       With(With(Grid{}, {0, 1, 2, 3, 4, 5, 6}, 22, 24), {0, 1, 2, 3, 4, 5, 6}, 0, 6),
       true},
      {"sunday night runs into monday morning", {"sun 23:00-01:00"}, With(With(Grid{}, {6}, 23, 24), {0}, 0, 1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = FromEntries(c.entries);
    ASSERT_FALSE(got.err) << got.err.Message();
    EXPECT_EQ(got.grid, c.want);
    EXPECT_EQ(got.exact, c.exact);
  }

  // The grid survives a round trip but the text need not: one entry across midnight comes back as
  // two.
  auto back = Entries(FromEntries({"daily 22:00-06:00"}).grid);
  ASSERT_TRUE(back.ok());
  EXPECT_THAT(*back, ElementsAre("daily 00:00-06:00", "daily 22:00-24:00"));
}

// The valid first entry is dropped too, so callers must look at the error before they use the
// grid.
TEST(EntriesToGrid, AParseErrorGivesAnEmptyInexactGridAndTheError) {
  auto got = FromEntries({"mon-fri 18:00-23:00", "someday 25:00"});
  ASSERT_TRUE(got.err);
  EXPECT_THAT(got.err.Message(), ::testing::HasSubstr("someday 25:00"));
  EXPECT_EQ(got.grid, Grid{});
  EXPECT_FALSE(got.exact);
}

TEST(GridCount, CountsOnCells) {
  // A full week is 7 x 24 = 168 cells; whole weekends and six evening hours on five days are 48 +
  // 30 = 78.
  EXPECT_EQ(Count(Grid{}), 0);
  EXPECT_EQ(Count(FullGrid()), 168);
  EXPECT_EQ(Count(With(With(Grid{}, {5, 6}, 0, 24), {0, 1, 2, 3, 4}, 18, 24)), 78);
}

}  // namespace
}  // namespace corvane::desktop::schedulegrid
