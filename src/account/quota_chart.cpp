/*
 * Turns time-ordered quota samples into pictures of the weekly percentage used: a block-character
 * terminal chart and a standalone SVG document. Both pictures mark resets from reset_times, which
 * merges announced reset instants with observed drops in usage. The terminal path buckets samples
 * into one value per column with column_values and puts each reset on the axis column that
 * column_of gives it. The SVG path maps times and percentages straight to pixel coordinates,
 * stretches the time axis past now to where forecasts end, and escapes titles and forecast text
 * before they enter the XML.
 */
#include "account/quota_chart.hpp"

#include "util/clock.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>

namespace ovik::account {

namespace {

// Each row is a 12.5% band and row 0 is the top one (87.5–100%), so row kRows/2 is the one whose
// top edge is 50%.
constexpr size_t kRows = 8;

// The weekly used percentage at each of `width` columns over [from, to]: the
// highest sample in the column, else the last one before it; none before the first.
std::vector<std::optional<int32_t>> column_values(const std::vector<QuotaSample>& samples, int64_t from, int64_t to,
                                                  size_t width)
{
    std::vector<std::optional<int32_t>> values(width);
    // Clamped to at least 1 so an empty or reversed range does not divide by zero.
    double span = static_cast<double>(std::max<int64_t>(to - from, 1));
    std::optional<int32_t> carried;
    // `next` only moves forward across columns, so each sample is looked at once; this relies on
    // the samples being in time order.
    size_t next = 0;
    for (size_t c = 0; c < width; ++c) {
        // The last column takes a sample taken at `to` itself.
        int64_t end = c + 1 == width
                          ? to + 1
                          : from + static_cast<int64_t>(std::ceil(span * static_cast<double>(c + 1) / width));
        std::optional<int32_t> in_column;
        for (; next < samples.size() && samples[next].taken_at < end; ++next) {
            // Samples without a weekly window are skipped, and samples before `from` only update
            // `carried`, so the first column can start at the level already reached. Column ends
            // for from=0, to=100, width=10 are 10, 20, … and the last is 101.
            if (!samples[next].week || samples[next].taken_at < from) {
                if (samples[next].week) carried = samples[next].week->used_percent;
                continue;
            }
            int32_t used = samples[next].week->used_percent;
            in_column = in_column ? std::max(*in_column, used) : used;
            carried = used;
        }
        // An empty column repeats the last value seen, so a gap between samples draws flat.
        // Columns before any weekly sample stay empty and draw blank.
        values[c] = in_column ? in_column : carried;
    }
    return values;
}

// Floors the proportional position and caps it at the last column. For example, from=0, to=100,
// width=10 and t=95 gives 9.5, so column 9. t == to would give 10 and is capped to 9.
size_t column_of(int64_t t, int64_t from, int64_t to, size_t width)
{
    double span = static_cast<double>(std::max<int64_t>(to - from, 1));
    auto c = static_cast<size_t>(static_cast<double>(t - from) / span * static_cast<double>(width));
    return std::min(c, width - 1);
}

// Escapes what matters in element text and double-quoted attributes. The unsigned cast lets bytes
// 0x80 and above through, so UTF-8 titles survive.
std::string xml_escape(const std::string& s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            // Control characters are not allowed in XML 1.0.
            if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n') out += c;
        }
    }
    return out;
}

}  // namespace

// Each sample with a weekly window can add its announced reset_at. It also adds its own time when
// its used percentage is below the previous weekly sample's, unless that previous sample had
// announced a reset at or before now's sample, which means the drop is that announced reset.
// Results are sorted ascending.
std::vector<int64_t> reset_times(const std::vector<QuotaSample>& samples, int64_t from, int64_t to)
{
    std::vector<int64_t> found;
    // Only ever set to a sample that has a weekly window, so previous->week is always present
    // below.
    const QuotaSample* previous = nullptr;
    auto add = [&](int64_t t) {
        // Instants outside [from, to] are not reported. Of two instants within an hour of each
        // other, the one found first is kept.
        if (t < from || t > to) return;
        // One reset seen twice (announced, then the drop) is marked once.
        for (int64_t f : found)
            if (std::llabs(f - t) < 3600) return;
        found.push_back(t);
    };
    for (const QuotaSample& s : samples) {
        if (!s.week) continue;
        if (s.week->reset_at) add(*s.week->reset_at);
        if (previous && s.week->used_percent < previous->week->used_percent) {
            if (!(previous->week->reset_at && *previous->week->reset_at <= s.taken_at)) add(s.taken_at);
        }
        previous = &s;
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::string terminal_chart(const std::vector<QuotaSample>& samples, int64_t from, int64_t to, size_t width,
                           bool unicode)
{
    // Kept at least 10 columns wide.
    width = std::max<size_t>(width, 10);
    std::vector<std::optional<int32_t>> values = column_values(samples, from, to, width);
    static const char* const eighths[] = {" ", "▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
    std::string out;
    for (size_t r = 0; r < kRows; ++r) {
        const char* label = r == 0 ? "100%" : r == kRows / 2 ? " 50%" : "    ";
        out += fmt::format("{} {}", label, unicode ? "│" : "|");
        for (const auto& v : values) {
            // How much of this row's 12.5% band the value fills, in eighths.
            double filled = v ? (*v * static_cast<double>(kRows) / 100.0 - static_cast<double>(kRows - 1 - r)) : 0;
            // Worked example, value 60%: row 3 gives 4.8 - 4 = 0.8, which rounds to 6 eighths
            // ("▆"). Row 4 gives 1.8, clamped to a full block. Row 2 gives a negative value, so a
            // blank. In ASCII a row shows "#" once it is at least half filled.
            int steps = static_cast<int>(std::lround(std::clamp(filled, 0.0, 1.0) * 8));
            if (v && *v > 0 && r == kRows - 1 && steps == 0) steps = 1;
            out += unicode ? eighths[steps] : (steps >= 4 ? "#" : " ");
        }
        out += "\n";
    }
    std::string axis(width, '-');
    std::vector<bool> reset_column(width, false);
    // column_of never returns past width - 1, so indexing reset_column stays in range.
    for (int64_t t : reset_times(samples, from, to)) reset_column[column_of(t, from, to, width)] = true;
    out += unicode ? "  0% └" : "  0% +";
    for (size_t c = 0; c < width; ++c) {
        if (unicode) out += reset_column[c] ? "┴" : "─";
        else out += reset_column[c] ? "R" : "-";
    }
    out += "\n";
    std::string start = clock::format_local(from, "%m-%d %H:%M"), end = clock::format_local(to, "%m-%d %H:%M");
    // The six leading spaces match the width of "100% |" so the dates sit under the plot. There is
    // at least one space between them even when they are wider than the chart.
    size_t gap = width > start.size() + end.size() ? width - start.size() - end.size() : 1;
    out += fmt::format("      {}{}{}\n", start, std::string(gap, ' '), end);
    return out;
}

std::string svg_chart(const std::vector<ChartPanel>& panels, int64_t from, int64_t now)
{
    // The time axis runs on past now to where the forecasts end (a week at most).
    int64_t to = now;
    // TooFew forecasts do not move the axis. The others end where usage runs out, else at the
    // reset, capped at a week after now. The axis never ends before now.
    for (const ChartPanel& p : panels) {
        if (p.forecast.kind == Forecast::TooFew) continue;
        std::optional<int64_t> end = p.forecast.runs_out_at ? p.forecast.runs_out_at : p.forecast.reset_at;
        if (end) to = std::max(to, std::min(*end, now + 7 * 86400));
    }
    // Each panel is kPanel px tall, with its plot kPlot px high starting kTop px below the panel's
    // top.
    constexpr int kWidth = 900, kPanel = 240, kLeft = 60, kRight = 20, kTop = 40, kPlot = 150;
    const int plot_width = kWidth - kLeft - kRight;
    const double span = static_cast<double>(std::max<int64_t>(to - from, 1));
    auto x_of = [&](int64_t t) { return kLeft + plot_width * static_cast<double>(t - from) / span; };
    // Maps 100% to the plot's top and 0% to its bottom; 50% in panel 0 is at y = 40 + 75 = 115.
    // Values are clamped, so forecasts beyond 100% stay inside the plot.
    auto y_of = [&](int top, double used) { return top + kPlot * (1.0 - std::clamp(used, 0.0, 100.0) / 100.0); };

    std::string svg = fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" "
        "font-family=\"sans-serif\" font-size=\"12\">\n"
        "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n",
        kWidth, std::max<size_t>(panels.size(), 1) * kPanel);
    for (size_t i = 0; i < panels.size(); ++i) {
        const ChartPanel& p = panels[i];
        const int top = static_cast<int>(i) * kPanel + kTop;
        svg += fmt::format(
            "<g class=\"panel\">\n<text x=\"{}\" y=\"{}\" font-size=\"14\" font-weight=\"bold\">{}</text>\n", kLeft,
            top - 14, xml_escape(p.title));
        // Axes and the percentage grid.
        for (int pct : {0, 50, 100}) {
            double y = y_of(top, pct);
            svg += fmt::format(
                "<line x1=\"{}\" y1=\"{:.1f}\" x2=\"{}\" y2=\"{:.1f}\" stroke=\"{}\"/>\n"
                "<text x=\"{}\" y=\"{:.1f}\" text-anchor=\"end\" fill=\"#555\">{}%</text>\n",
                kLeft, y, kLeft + plot_width, y, pct == 0 ? "#333" : "#ddd", kLeft - 6, y + 4, pct);
        }
        svg += fmt::format("<line x1=\"{0}\" y1=\"{1}\" x2=\"{0}\" y2=\"{2}\" stroke=\"#333\"/>\n", kLeft, top,
                           top + kPlot);
        // Local-time ticks: about six along the span.
        const int ticks = 6;
        for (int k = 0; k <= ticks; ++k) {
            int64_t t = from + static_cast<int64_t>(span * k / ticks);
            // The end labels stay inside the picture.
            const char* anchor = k == 0 ? "start" : k == ticks ? "end" : "middle";
            svg += fmt::format("<text x=\"{:.1f}\" y=\"{}\" text-anchor=\"{}\" fill=\"#555\">{}</text>\n", x_of(t),
                               top + kPlot + 16, anchor, clock::format_local(t, "%m-%d %H:%M"));
        }
        for (int64_t t : reset_times(p.samples, from, to))
            svg += fmt::format(
                "<line class=\"reset\" x1=\"{0:.1f}\" y1=\"{1}\" x2=\"{0:.1f}\" y2=\"{2}\" stroke=\"#d33\" "
                "stroke-width=\"1\"/>\n",
                x_of(t), top, top + kPlot);
        std::string points;
        const QuotaSample* last = nullptr;
        for (const QuotaSample& s : p.samples) {
            // Only samples inside the axis range are plotted; `last` becomes the latest of them
            // and anchors the forecast line.
            if (!s.week || s.taken_at < from || s.taken_at > to) continue;
            points += fmt::format("{:.1f},{:.1f} ", x_of(s.taken_at), y_of(top, s.week->used_percent));
            last = &s;
        }
        if (!points.empty()) {
            // Drops the trailing space after the last point.
            points.pop_back();
            svg += fmt::format(
                "<polyline class=\"used\" points=\"{}\" fill=\"none\" stroke=\"#2a7ae2\" "
                "stroke-width=\"2\"/>\n",
                points);
        }
        // The forecast: from the last sample to the moment it runs out, or to the reset.
        if (last && p.forecast.kind != Forecast::TooFew) {
            // The forecast line ends where usage runs out, else at the reset, else at the axis
            // end, and never past the axis end.
            int64_t end_t = std::min(
                p.forecast.runs_out_at ? *p.forecast.runs_out_at : p.forecast.reset_at.value_or(to), to);
            // Extrapolates linearly from the last sample. For example, 60% with 2%/h over 10 hours
            // reaches 80%.
            double end_used = last->week->used_percent +
                              p.forecast.percent_per_hour * static_cast<double>(end_t - last->taken_at) / 3600.0;
            svg += fmt::format(
                "<line class=\"forecast\" x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"#e29a2a\" "
                "stroke-width=\"2\" stroke-dasharray=\"6 4\"/>\n",
                x_of(last->taken_at), y_of(top, last->week->used_percent), x_of(end_t), y_of(top, end_used));
        }
        // The "now" marker is drawn only when the axis runs on past now.
        if (now < to)
            svg += fmt::format(
                "<line class=\"now\" x1=\"{0:.1f}\" y1=\"{1}\" x2=\"{0:.1f}\" y2=\"{2}\" stroke=\"#999\" "
                "stroke-dasharray=\"2 3\"/>\n",
                x_of(now), top, top + kPlot);
        // Right-aligned at the plot's right edge, on the same baseline as the title.
        svg += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"end\" fill=\"#333\">{}</text>\n</g>\n",
                           kLeft + plot_width, top - 14, xml_escape(forecast_text(p.forecast)));
    }
    return svg + "</svg>\n";
}

}  // namespace ovik::account
