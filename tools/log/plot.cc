// kobu-log's SVG chart: envelopes, axes with ticks and titles, and a legend.
#include "log/plot.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>

namespace kobulog {

namespace {

// Draws sample series as an SVG chart written straight to a stdio stream. PlotLayout reserves room
// for the title, legend and axes and returns the data rectangle; its width is the column count
// that fits PlotColumn and each series' colMin and colMax. WriteSvgPlot computes the same layout
// again from the chart, so size, seriesCount and legend must be unchanged between the two steps.
// Legend entries and series share colours by index, so both lists must be in the same order.
const char *const kColors[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                               "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};
// Pixel margins around the data. The left one holds the rotated title at x 16 and tick labels
// ending at x 70; the bottom one holds tick labels 18 below the frame and the axis title 38 below
// it.
constexpr uint32_t kLeft = 78, kRight = 20, kTitleRow = 30, kBottom = 52, kLegendRow = 16;

// A legend entry's width in pixels, from the label's length at 11 px sans.
uint32_t LegendWidth(const std::string &label) { return 24 + static_cast<uint32_t>(label.size()) * 7; }

// The legend's rows, each a run of entries that fits the chart's width.
std::vector<std::vector<size_t>> LegendRows(const PlotChart &chart) {
    std::vector<std::vector<size_t>> rows;
    // A single series gets no legend, and PlotLayout then gives those rows to the data.
    if (chart.seriesCount < 2) return rows;
    uint32_t room = chart.width > kLeft + kRight ? chart.width - kLeft - kRight : 1, used = room;
    for (size_t i = 0; i < chart.legend.size(); ++i) {
        uint32_t w = LegendWidth(chart.legend[i]);
        // An entry wider than the room still gets a row of its own. At width 800 the room is 702;
        // ten-character labels take 94 each, so seven fit (658) and the eighth starts a new row.
        if (used + w > room || rows.empty()) {
            rows.emplace_back();
            used = 0;
        }
        rows.back().push_back(i);
        used += w;
    }
    return rows;
}

// A step of 1, 2 or 5 times a power of ten, at least raw.
double NiceStep(double raw) {
    // Zero, negative, infinite and NaN input all give 1, since the logarithm below needs a
    // positive finite value.
    if (!(raw > 0) || !std::isfinite(raw)) return 1;
    double power = std::pow(10.0, std::floor(std::log10(raw)));
    // For raw 30 the power is 10; 10 and 20 are too small, so the step is 50. The tolerance keeps
    // rounding error from pushing an exact match to the next step.
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * power >= raw * (1 - 1e-9)) return m * power;
    return 10 * power;
}

// The tick values in [lo, hi], about `want` of them, on a nice step.
std::vector<double> Ticks(double lo, double hi, int want, double minStep) {
    double step = std::max(NiceStep((hi - lo) / want), minStep);
    std::vector<double> ticks;
    // For -5 to 105 and want 6, the step is 20 and the ticks run 0, 20 ... 100. The cap of 50 also
    // ends the loop if the step is too small to change v.
    for (double v = std::ceil(lo / step - 1e-9) * step; v <= hi + step * 1e-9 && ticks.size() < 50; v += step)
        ticks.push_back(std::fabs(v) < step * 1e-9 ? 0.0 : v);
    return ticks;
}

std::string TickLabel(double v) {
    char text[32];
    snprintf(text, sizeof text, "%.6g", v);
    return text;
}

}  // namespace

// The comparisons come before the unsigned subtractions, which would otherwise wrap; a chart that
// is too small keeps a 20 by 20 area. An 800 by 300 chart without legend gets 702 by 212 at top
// 36.
PlotArea PlotLayout(const PlotChart &chart) {
    uint32_t top = kTitleRow + kLegendRow * static_cast<uint32_t>(LegendRows(chart).size()) + 6;
    PlotArea a{kLeft, top, 20, 20};
    if (chart.width > kLeft + kRight + 20) a.width = chart.width - kLeft - kRight;
    if (chart.height > top + kBottom + 20) a.height = chart.height - top - kBottom;
    return a;
}

// Sample 0 maps to the first column and total - 1 to the last, rounding down between; n must be
// below total. Working in double avoids overflow of the 64-bit product, and the early return
// avoids dividing by zero.
uint32_t PlotColumn(uint64_t n, uint64_t total, uint32_t columns) {
    if (total < 2 || columns < 2) return 0;
    return static_cast<uint32_t>(static_cast<double>(n) * (columns - 1) / static_cast<double>(total - 1));
}

bool WriteSvgPlot(FILE *out, const PlotChart &chart, const std::vector<PlotSeries> &series) {
    PlotArea a = PlotLayout(chart);
    // A margin around the data keeps the envelope off the frame.
    double lo = chart.lo, hi = chart.hi;
    // Constant data has no height to scale by, so a value of 3 gets the range 2 to 4; 0 to 100
    // becomes -5 to 105.
    if (!(hi > lo)) {
        lo -= 1;
        hi += 1;
    } else {
        double pad = (hi - lo) * 0.05;
        lo -= pad;
        hi += pad;
    }
    double lastSample = chart.samples > 1 ? static_cast<double>(chart.samples - 1) : 1.0;
    // The half pixel puts the first and last samples at the centres of the outer columns, in line
    // with the envelope points below.
    auto px = [&](double n) { return a.left + 0.5 + n / lastSample * (a.width - 1); };
    // SVG's y grows downwards, so hi lands on the top edge.
    auto py = [&](double v) { return a.top + (hi - v) / (hi - lo) * a.height; };
    const char *font = "font-family=\"sans-serif\"";

    fprintf(out, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%u\" height=\"%u\" viewBox=\"0 0 %u %u\">\n",
            chart.width, chart.height, chart.width, chart.height);
    fprintf(out, "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
    fprintf(out, "<text class=\"title\" x=\"%u\" y=\"20\" %s font-size=\"14\" text-anchor=\"middle\">%s</text>\n",
            chart.width / 2, font, chart.title.c_str());

    // Legend rows under the title: a colour swatch and the series' label.
    std::vector<std::vector<size_t>> rows = LegendRows(chart);
    for (size_t r = 0; r < rows.size(); ++r) {
        uint32_t x = a.left, y = kTitleRow + kLegendRow * static_cast<uint32_t>(r);
        for (size_t i : rows[r]) {
            fprintf(out, "<rect x=\"%u\" y=\"%u\" width=\"14\" height=\"10\" fill=\"%s\"/>\n", x, y + 1,
                    kColors[i % 10]);
            fprintf(out, "<text class=\"legend\" x=\"%u\" y=\"%u\" %s font-size=\"11\">%s</text>\n", x + 18, y + 10,
                    font, chart.legend[i].c_str());
            // Must advance by the same width LegendRows used, or a row could overrun the room it
            // was fitted to.
            x += LegendWidth(chart.legend[i]);
        }
    }

    // Grid lines and ticks with their labels on both axes.
    for (double v : Ticks(lo, hi, 6, 0)) {
        double y = py(v);
        fprintf(out, "<line x1=\"%u\" y1=\"%.1f\" x2=\"%u\" y2=\"%.1f\" stroke=\"#e4e4e4\"/>\n", a.left, y,
                a.left + a.width, y);
        fprintf(out, "<line class=\"ymark\" x1=\"%u\" y1=\"%.1f\" x2=\"%u\" y2=\"%.1f\" stroke=\"#444\"/>\n", a.left - 5,
                y, a.left, y);
        fprintf(out, "<text class=\"ytick\" x=\"%u\" y=\"%.1f\" %s font-size=\"11\" text-anchor=\"end\">%s</text>\n",
                a.left - 8, y + 4, font, TickLabel(v).c_str());
    }
    // The minimum step of 1 keeps ticks on whole sample numbers even in very short charts.
    for (double n : Ticks(0, lastSample, 8, 1)) {
        double x = px(n);
        fprintf(out, "<line x1=\"%.1f\" y1=\"%u\" x2=\"%.1f\" y2=\"%u\" stroke=\"#e4e4e4\"/>\n", x, a.top, x,
                a.top + a.height);
        fprintf(out, "<line class=\"xmark\" x1=\"%.1f\" y1=\"%u\" x2=\"%.1f\" y2=\"%u\" stroke=\"#444\"/>\n", x,
                a.top + a.height, x, a.top + a.height + 5);
        fprintf(out, "<text class=\"xtick\" x=\"%.1f\" y=\"%u\" %s font-size=\"11\" text-anchor=\"middle\">%s</text>\n",
                x, a.top + a.height + 18, font, TickLabel(n).c_str());
    }
    fprintf(out, "<rect class=\"plot-area\" x=\"%u\" y=\"%u\" width=\"%u\" height=\"%u\" fill=\"none\" stroke=\"#444\"/>\n",
            a.left, a.top, a.width, a.height);
    fprintf(out, "<text class=\"xtitle\" x=\"%u\" y=\"%u\" %s font-size=\"12\" text-anchor=\"middle\">%s</text>\n",
            a.left + a.width / 2, a.top + a.height + 38, font, chart.xTitle.c_str());
    fprintf(out,
            "<text class=\"ytitle\" x=\"16\" y=\"%u\" %s font-size=\"12\" text-anchor=\"middle\" "
            "transform=\"rotate(-90 16 %u)\">%s</text>\n",
            a.top + a.height / 2, font, a.top + a.height / 2, chart.yTitle.c_str());

    // Each series as its envelope: the column maxima left to right, then the
    // minima back, filled; where a column holds one sample the band is a line.
    for (size_t s = 0; s < series.size(); ++s) {
        const PlotSeries &ps = series[s];
        std::vector<uint32_t> cols;
        // Skipped columns leave no gap: the outline joins the filled neighbours directly.
        for (uint32_t c = 0; c < ps.colMin.size(); ++c)
            if (ps.colMin[c] <= ps.colMax[c]) cols.push_back(c);
        if (cols.empty()) continue;
        const char *color = kColors[s % 10];
        // An envelope of one column has no width, so a dot marks the middle of its range as well.
        if (cols.size() == 1) {
            uint32_t c = cols[0];
            fprintf(out, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"2\" fill=\"%s\"/>\n", a.left + c + 0.5,
                    py((ps.colMin[c] + ps.colMax[c]) / 2), color);
        }
        fprintf(out,
                "<polygon class=\"envelope\" fill=\"%s\" fill-opacity=\"0.55\" stroke=\"%s\" stroke-width=\"1\" "
                "stroke-linejoin=\"round\" points=\"",
                color, color);
        for (uint32_t c : cols) fprintf(out, "%.1f,%.2f ", a.left + c + 0.5, py(ps.colMax[c]));
        for (auto it = cols.rbegin(); it != cols.rend(); ++it)
            fprintf(out, "%.1f,%.2f ", a.left + *it + 0.5, py(ps.colMin[*it]));
        fprintf(out, "\"/>\n");
    }
    fprintf(out, "</svg>\n");
    // The stream's error flag stays set once raised, so one check covers every fprintf above, and
    // also an error from before the call.
    return !ferror(out);
}

}  // namespace kobulog
