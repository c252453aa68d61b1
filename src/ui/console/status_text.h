// The console's `status` block: the figures of FarmProgress (core/progress.h) as lines.
//   Request 2: 320x240, 120/240 rows (50.0%), elapsed 3.2 s, ETA 3.1 s, WORKING
//     columns 0-159 on 127.0.0.11: 130/240 rows
//   Slave 127.0.0.11: 40.2 rows/s, request 2 columns 0-159
//   Slave 127.0.0.12: 0.0 rows/s, idle
// Columns are shown inclusive, as in the Jobs list. An ETA not known yet reads "ETA unknown".
#pragma once

#include <string>

#include "core/progress.h"

namespace dryx {

[[nodiscard]] std::string StatusText(const FarmProgress& farm);

}  // namespace dryx
