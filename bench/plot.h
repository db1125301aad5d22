// The --plot figure: list-parts and heartbeat rates of master and ceiling
// against the number of listed servers, drawn by gnuplot.
#pragma once

#include <string>
#include <vector>

#include "bench/scenarios.h"

namespace bench {

// False (with `error`) when gnuplot did not make the file.
bool BENCH_Plot(const std::vector<Figures>& points, const std::string& file, const std::string& title,
                std::string& error);

}  // namespace bench
