// The week grid the owner edits on the limits screen: 7 days of 24 hour
// cells, converted to and from the schedule entries the agent stores
// ("mon-fri 18:00-23:00").
#pragma once

#include <array>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/result.h"

namespace corvane::desktop::schedulegrid {

// Row 0 is Monday, row 6 Sunday; column h is the hour from h:00 to h+1:00;
// true means sharing is allowed in that hour.
using Grid = std::array<std::array<bool, 24>, 7>;

// Every cell on: no restriction.
Grid FullGrid();

// What FromEntries gives: the grid, whether it shows the entries without loss
// (nothing finer than whole hours), and the entries' parse error.
struct FromEntriesResult {
  Grid grid{};
  bool exact = false;
  Error err;
};

// The entries read on a fixed reference week in UTC, so clock changes play no
// part. A cell is on when its first minute is allowed. An empty list gives
// the full grid; entries that do not parse give an all-off grid, not exact,
// and the error.
FromEntriesResult FromEntries(const std::vector<std::string>& entries);

// A short canonical list of entries: one per distinct run of hours, with the
// days that have exactly that run, ordered by start and end hour. Runs stop
// at midnight. The full grid gives no entries (no restriction); a grid with
// no cell on fails with "schedulegrid: no hour selected".
Result<std::vector<std::string>> Entries(const Grid& g);

// The number of cells that are on (0 to 168).
int Count(const Grid& g);

extern const Error kNoHourSelected;

}  // namespace corvane::desktop::schedulegrid
