// Resume: at start-up with a state directory, every request of an earlier run that had not ended
// is taken in again under its own id, with its picture as it was on disk, listed pending; only
// the rows that were not on disk wait as jobs, for the slaves that come.
#pragma once

#include <cstdint>
#include <vector>

#include "core/picture.h"
#include "core/store.h"

namespace dryx {

class SqliteJournal;

// The jobs that render what `on_disk` leaves of a width x height picture: for each column, the
// rows from the first one not on disk (a column's rows are rendered from its top down, so what
// is on disk is where its pieces reach from row 0), columns with the same first row together.
// At most `max_jobs` rectangles (neighbours merged, from their lower first row, beyond it);
// each is x0, columns, y0, rows, to the bottom row.
[[nodiscard]] std::vector<Picture::Published> MissingRows(uint32_t width, uint32_t height,
                                                          std::vector<Picture::Published> on_disk,
                                                          size_t max_jobs);

// Takes in every request that had not ended, as far as there are free request slots, prints a
// line for each, and returns how many. Before the scheduler starts.
int ResumeRequests(Store& store, SqliteJournal& journal);

}  // namespace dryx
