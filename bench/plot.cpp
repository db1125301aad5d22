/*
 * Writes the points and a gnuplot script to a temporary directory, runs gnuplot on them and judges
 * the result by its exit status and by the image being there. The order of the data blocks and the
 * index numbers in the plot command have to agree. The directory is removed on success and failure
 * alike, once gnuplot has ended.
 */
#include "bench/plot.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "bench/master_runner.h"

namespace bench {

bool BENCH_Plot(const std::vector<Figures>& points, const std::string& file, const std::string& title,
                std::string& error)
{
    std::filesystem::path directory = BENCH_MakeTemporaryDirectory("morvanel-plot-");
    std::filesystem::path data = directory / "points.dat";
    std::filesystem::path script = directory / "plot.gp";
    {
        // The surrounding block closes the stream, so the data is on disk before gnuplot reads it.
        std::ofstream out(data);
        // One block per curve; gnuplot takes them by index.
        for (const char* scenario : {"list-parts", "heartbeat"}) {
            // This order gives the indexes used below: list-parts master 0 and ceiling 1,
            // heartbeat master 2 and ceiling 3.
            for (bool master : {true, false}) {
                out << "# " << scenario << (master ? " master" : " ceiling") << "\n";
                for (const Figures& point : points) {
                    double rate = master ? point.master : point.ceiling;
                    // A rate of 0 has no place on a logarithmic axis.
                    if (point.scenario == scenario && point.passed && rate > 0)
                        out << point.servers << " " << rate << "\n";
                }
                out << "\n\n";
            }
        }
    }
    bool missing = false;
    for (const Figures& point : points)
        missing = missing || !point.passed;
    {
        std::ofstream out(script);
        if (missing)
            out << "set label 'a missing point: that run failed (see the bench output)' at graph 0.98, graph 0.04 right "
                   "font 'sans,9'\n";
        out << "set terminal pngcairo size 1000,640 font 'sans,11'\n"
            << "set output '" << file << "'\n"
            << "set title \"" << title << "\"\n"
            << "set logscale xy\n"
            << "set xlabel 'listed servers'\n"
            << "set ylabel 'per second'\n"
            << "set xrange [70:140000]\n"
            << "set format y '10^{%L}'\n"
            << "set grid\n"
            << "set key outside right\n"
            << "set style data linespoints\n"
            << "plot '" << data.string() << "' index 0 title 'list-parts, master' lw 2 pt 7 lc rgb '#1f77b4', \\\n"
            << "     '' index 1 title 'list-parts, ceiling' lw 2 pt 6 dt 2 lc rgb '#1f77b4', \\\n"
            << "     '' index 2 title 'heartbeat, master' lw 2 pt 5 lc rgb '#d62728', \\\n"
            << "     '' index 3 title 'heartbeat, ceiling' lw 2 pt 4 dt 2 lc rgb '#d62728'\n";
    }
    // Standard error joins the pipe, so gnuplot's complaints end up in `error`.
    std::string command = "gnuplot '" + script.string() + "' 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe != nullptr) {
        char chunk[256];
        while (std::fgets(chunk, sizeof(chunk), pipe) != nullptr)
            error += chunk;
    }
    // pclose waits for gnuplot to end; only then may its input files be removed.
    int status = pipe != nullptr ? ::pclose(pipe) : -1;
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
    // Both tests count: an image left by an earlier run would exist even though gnuplot failed.
    if (status != 0 || !std::filesystem::exists(file)) {
        if (error.empty())
            error = "gnuplot did not run";
        return false;
    }
    return true;
}

}  // namespace bench
