// kobu-log's SVG chart: per-pixel-column envelopes of one or more sample series, with axes, ticks and a legend.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kobulog {

constexpr uint32_t kMinPlotWidth = 200;   // room for the axes and a few columns
constexpr uint32_t kMinPlotHeight = 120;

struct PlotSeries {
    std::string label;           // legend text
    uint64_t samples = 0;        // samples drawn
    std::vector<double> colMin;  // per pixel column; colMin > colMax: no sample there
    std::vector<double> colMax;
};

struct PlotChart {
    uint32_t width = 800;      // SVG size in pixels
    uint32_t height = 300;
    std::string title;         // above the chart
    std::string xTitle;        // under the x axis
    std::string yTitle;        // beside the y axis
    double lo = 0, hi = 0;     // smallest and largest sample of every series
    uint64_t samples = 0;      // the x axis runs over sample numbers 0 .. samples - 1
    size_t seriesCount = 0;    // series to draw (a legend when more than one)
    std::vector<std::string> legend;  // their labels, for the layout
};

struct PlotArea {
    uint32_t left, top, width, height;  // the data rectangle, in pixels
};

// Where the data goes for this chart (the legend takes rows above it).
PlotArea PlotLayout(const PlotChart &chart);

// The pixel column (0 .. columns - 1) of sample n of total.
uint32_t PlotColumn(uint64_t n, uint64_t total, uint32_t columns);

// Writes the SVG. Series whose columns are all empty are only named in the
// legend. Returns false when writing failed (out is left as it is).
bool WriteSvgPlot(FILE *out, const PlotChart &chart, const std::vector<PlotSeries> &series);

}  // namespace kobulog
