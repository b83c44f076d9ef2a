// quarn_bench's report: the latency plot and the Markdown table.
#include "bench/bench_run.h"

#include <cmath>

namespace quarnbench {

// ---- The report -------------------------------------------------------------------------------

std::string Cdf(const std::vector<double>& samples, double xMax, double width, double height, double left,
                double top)
{
    // Sorts a copy, as the caller's samples are const. Without samples the loop does not run, and
    // the empty string gives a curve without points.
    std::vector<double> sorted = samples;
    std::sort(sorted.begin(), sorted.end());
    std::string points;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        // Values above xMax are drawn at the right edge. The caller must pass an xMax above 0, as
        // it is the divisor.
        const double x = left + std::min(sorted[i], xMax) / xMax * width;
        // SVG's y grows downwards, so the share is taken off the bottom edge; i + 1 lets the last
        // sample reach 1.00. With WriteSvg's frame and xMax 20, a first sample of 5 ms out of 4
        // lands at x 200, y 255.
        const double y = top + height - (i + 1.0) / sorted.size() * height;
        points += Format("%.1f,%.1f ", x, y);
    }
    return points;
}

void WriteSvg(const std::string& path, const LatencyResult& latency)
{
    FILE* file = std::fopen(path.c_str(), "w");
    if (!file) {
        Problems.push_back("cannot write " + path);
        return;
    }
    // The plot area within the 680 x 390 picture: it ends at x 620 and y 330, leaving room for the
    // labels below. The picture's size is written out in the text that follows, so change them
    // together.
    const double left = 60, top = 30, width = 560, height = 300;
    double xMax = std::max(Percentile(latency.library, 100), Percentile(latency.reference, 100));
    // Rounds up to a multiple of 5, so that the last grid line falls on the right edge: 12.3 gives
    // 15, with lines at 0, 5, 10 and 15. At least 5 keeps the divisor above 0.
    xMax = std::max(5.0, std::ceil(xMax / 5) * 5);
    std::fprintf(file,
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"680\" height=\"390\" font-family=\"sans-serif\" "
                 "font-size=\"12\">\n<rect width=\"680\" height=\"390\" fill=\"white\"/>\n"
                 "<text x=\"340\" y=\"18\" text-anchor=\"middle\">Byte enters the device -&gt; its position is "
                 "published: cumulative share of samples</text>\n");
    for (double x = 0; x <= xMax + 1e-9; x += 5) {
        const double px = left + x / xMax * width;
        std::fprintf(file,
                     "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>\n"
                     "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%.0f</text>\n",
                     px, top, px, top + height, px, top + height + 15, x);
    }
    for (int i = 0; i <= 4; ++i) {
        // The division must stay in floating point; i / 4 would be 0 for the first four lines.
        const double py = top + height - i / 4.0 * height;
        std::fprintf(file,
                     "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>\n"
                     "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%.2f</text>\n",
                     left, py, left + width, py, left - 5, py + 4, i / 4.0);
    }
    std::fprintf(file, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">ms</text>\n", left + width / 2,
                 top + height + 32);
    // Both curves use the same xMax, otherwise their horizontal positions could not be compared.
    std::fprintf(file, "<polyline fill=\"none\" stroke=\"#c0392b\" stroke-width=\"1.5\" points=\"%s\"/>\n",
                 Cdf(latency.library, xMax, width, height, left, top).c_str());
    std::fprintf(file, "<polyline fill=\"none\" stroke=\"#2471a3\" stroke-width=\"1.5\" points=\"%s\"/>\n",
                 Cdf(latency.reference, xMax, width, height, left, top).c_str());
    std::fprintf(file,
                 "<text x=\"%.1f\" y=\"%.1f\" fill=\"#c0392b\">library's pump (%zu samples)</text>\n"
                 "<text x=\"%.1f\" y=\"%.1f\" fill=\"#2471a3\">reference pump (%zu samples)</text>\n</svg>\n",
                 left + 10, top + 15, latency.library.size(), left + 10, top + 30, latency.reference.size());
    std::fclose(file);
}

// A file that cannot be opened gives the same empty string as an empty file, and no problem is
// recorded.
std::string ReadText(const std::string& path)
{
    std::string text;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0)
            text.append(buffer, n);
        std::fclose(file);
    }
    return text;
}

// Prints what the benchmarks left in Figures, Evidence and Problems, so it has to run after them.
// WriteSvg should come before it too, or a failure to write the plot would be missing from the
// list of problems.
void WriteMarkdown(const std::string& path, const std::string& svgName, const std::string& findings, double seconds)
{
    FILE* file = std::fopen(path.c_str(), "w");
    if (!file) {
        Problems.push_back("cannot write " + path);
        return;
    }
    std::fprintf(file,
                 "# Benchmarks\n\n"
                 "Written by `./run bench` (`bench/quarn_bench.cpp`, `bench/reference_pump.cpp`) against the "
                 "simulated device, in %.0f s. Every timing is a ratio of two measurements interleaved in the same "
                 "run, in rounds (A B A B ...); a figure is the median of its rounds, the range beside it their "
                 "smallest and largest. Absolute times vary from run to run under Wine; only the ratios are meant "
                 "to be compared. No figure is a pass/fail test: the targets are what we aim for.\n\n"
                 "| figure | value | range over rounds | beside | target |\n|---|---|---|---|---|\n",
                 seconds);
    // The texts go into the cells as they are, so a vertical bar in one would split its cell. Four
    // significant digits turn 0.98765 into 0.9877.
    for (const Figure& f : Figures)
        std::fprintf(file, "| `%s` | %.4g | %s | %s | %s |\n", f.name.c_str(), f.value, f.range.c_str(),
                     f.beside.c_str(), f.target.c_str());
    std::fprintf(file, "\n## Method\n\n");
    for (const Figure& f : Figures)
        std::fprintf(file, "- `%s`: %s\n", f.name.c_str(), f.method.c_str());
    std::fprintf(file, "\n## Where the time goes (measured in this run)\n\n");
    for (const std::string& e : Evidence)
        std::fprintf(file, "- %s\n", e.c_str());
    if (!Problems.empty()) {
        std::fprintf(file, "\n## Problems in this run\n\n");
        for (const std::string& p : Problems)
            std::fprintf(file, "- %s\n", p.c_str());
    }
    std::fprintf(file,
                 "\n## Latency distribution\n\n![Cumulative distribution of the arrival-to-publication latency of "
                 "the library's pump and the reference pump](%s)\n",
                 svgName.c_str());
    // Passed as an argument and not as the format, so that percent signs in the text are printed
    // unchanged.
    if (!findings.empty())
        std::fprintf(file, "\n%s", findings.c_str());
    std::fclose(file);
}

}  // namespace quarnbench
