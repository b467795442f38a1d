/*
 * Turns a BenchmarkReport into one SVG string in two stages. MakePanels first copies the three
 * result lists into plain Panel, Group and Bar values, so the drawing code knows nothing of codecs
 * or models. BuildSvgChart then measures those panels, settles one image width for all of them,
 * and calls DrawPanel for each from top to bottom, appending to a shared string stream. The width
 * helpers and DrawPanel use the same spacing constants, so a change to how bars advance must be
 * made in both or bars run past the edge.
 */
#include "benchmark/benchmark_chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <vector>

#include "benchmark/benchmark_report.h"

namespace pellam {
namespace {

// Geometry in SVG user units (pixels).
constexpr int kLeft = 70;  // room for the value axis
constexpr int kRight = 24;
constexpr int kTitleHeight = 44;  // the chart's title above the first panel
constexpr int kPanelTitle = 30;   // panel title and legend
constexpr int kPlotHeight = 170;
constexpr int kAxisLabels = 40;  // group names under the plot
constexpr int kPanelGap = 16;
constexpr int kBarWidth = 28;
constexpr int kBarGap = 4;
constexpr int kGroupGap = 28;
constexpr int kMinWidth = 760;

// One bar slot in a group. A failed bar keeps its slot but is left out of the scale, and `partial`
// just adds a word after the printed number.
struct Bar {
  std::string series;  // legend name
  std::string colour;
  double value = 0.0;
  bool failed = false;
  bool partial = false;
};

struct Group {
  std::string label;
  std::vector<Bar> bars;
};

struct Panel {
  std::string title;
  // Drawn independently of the bars, so MakePanels has to give each bar the colour its legend
  // entry shows.
  std::vector<std::pair<std::string, std::string>> legend;  // name, colour
  std::vector<Group> groups;
};

// Makes text fit for SVG element content. Each input character is handled once, so an ampersand
// that was just written is not escaped again: "a<b" becomes "a&lt;b". Bytes of multi-byte UTF-8
// characters match no case and pass through unchanged.
std::string Escape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string Number(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%.*f", decimals, value);
  return buffer;
}

// Smallest 1, 2 or 5 times a power of ten that is at least `value`.
double NiceStep(double value) {
  // Written as a negated comparison so that NaN lands here too, along with zero and negative
  // values. The logarithm below needs a positive, finite number.
  if (!(value > 0.0) || !std::isfinite(value)) return 0.2;
  const double magnitude = std::pow(10.0, std::floor(std::log10(value)));
  for (const double step : {1.0, 2.0, 5.0}) {
    // The small tolerance keeps rounding error in pow or log10 from pushing an exact round value
    // up to the next step. With 32.5 the magnitude is 10, 10 and 20 are too small, and 50 is
    // returned.
    if (step * magnitude >= value * (1.0 - 1e-9)) return step * magnitude;
  }
  return 10.0 * magnitude;
}

int GroupWidth(const Group& group) {
  const int bars = static_cast<int>(group.bars.size());
  // Gaps lie between bars, one fewer than the bars: three bars take 3 * 28 + 2 * 4 = 92. The max
  // keeps an empty group at 0 instead of a negative width.
  return bars * kBarWidth + std::max(0, bars - 1) * kBarGap;
}

int PanelContentWidth(const Panel& panel) {
  // Starts with one group gap for the left margin, and each group adds its own gap on its right.
  // Five groups of three bars need 28 + 5 * (92 + 28) = 628.
  int width = kGroupGap;
  for (const Group& group : panel.groups) width += GroupWidth(group) + kGroupGap;
  return width;
}

const char* CodecColour(const std::string& codec) {
  if (codec == "mjpg") return "#4e79a7";
  if (codec == "h264") return "#f28e2b";
  if (codec == "h265") return "#59a14f";
  return "#9c755f";
}

void DrawPanel(std::ostringstream& svg, const Panel& panel, int top, int width) {
  const int plot_top = top + kPanelTitle;
  const int plot_bottom = plot_top + kPlotHeight;
  const int plot_right = width - kRight;
  svg << "<text x=\"" << kLeft << "\" y=\"" << top + 18
      << "\" font-size=\"15\" font-weight=\"bold\">" << Escape(panel.title) << "</text>\n";
  // The legend is laid out from the right edge inwards, hence the reverse iteration, which leaves
  // the entries in their listed order from left to right. Each entry's width is estimated at 7
  // units a character, since no font metrics are available: "h265" takes 14 + 28 + 18 = 60.
  int legend_x = plot_right;
  for (auto it = panel.legend.rbegin(); it != panel.legend.rend(); ++it) {
    legend_x -= 14 + 7 * static_cast<int>(it->first.size()) + 18;
    svg << "<rect x=\"" << legend_x << "\" y=\"" << top + 8
        << "\" width=\"12\" height=\"12\" fill=\"" << it->second << "\"/>"
        << "<text x=\"" << legend_x + 16 << "\" y=\"" << top + 18 << "\" font-size=\"12\">"
        << Escape(it->first) << "</text>\n";
  }

  double max_value = 0.0;
  for (const Group& group : panel.groups) {
    for (const Bar& bar : group.bars) {
      // Failed bars must not stretch the scale, as their value is never drawn.
      if (!bar.failed) max_value = std::max(max_value, bar.value);
    }
  }
  // Two to four grid steps of a round size, the top line at or above the largest bar; an
  // empty panel gets the scale 0 to 1 in steps of 0.2.
  const double step = NiceStep(max_value / 4.0);
  // For a largest bar of 130 the step is 50, so ceil(2.6) gives 3 steps and a top line of 150.
  // With no positive value the result is 5 steps of 0.2, which keeps top_value above zero for the
  // division further down.
  const int steps =
      max_value > 0.0 ? std::max(1, static_cast<int>(std::ceil(max_value / step - 1e-9))) : 5;
  const double top_value = step * steps;
  const int decimals = step < 1.0 ? (step < 0.1 ? 2 : 1) : 0;
  for (int i = 0; i <= steps; ++i) {
    const double value = step * i;
    // SVG's y grows downwards, so heights are subtracted from the bottom. The position comes from
    // i / steps, so the last line falls exactly on the plot's top.
    const int y = plot_bottom - static_cast<int>(std::lround(kPlotHeight * double(i) / steps));
    svg << "<line x1=\"" << kLeft << "\" y1=\"" << y << "\" x2=\"" << plot_right << "\" y2=\"" << y
        << "\" stroke=\"" << (i == 0 ? "#444444" : "#dddddd") << "\"/>"
        << "<text x=\"" << kLeft - 6 << "\" y=\"" << y + 4
        << "\" font-size=\"11\" text-anchor=\"end\" fill=\"#555555\">" << Number(value, decimals)
        << "</text>\n";
  }
  svg << "<text x=\"14\" y=\"" << (plot_top + plot_bottom) / 2
      << "\" font-size=\"11\" fill=\"#555555\" text-anchor=\"middle\" transform=\"rotate(-90 14 "
      << (plot_top + plot_bottom) / 2 << ")\">frames per second</text>\n";

  if (panel.groups.empty()) {
    svg << "<text x=\"" << (kLeft + plot_right) / 2 << "\" y=\"" << (plot_top + plot_bottom) / 2
        << "\" font-size=\"13\" text-anchor=\"middle\" fill=\"#777777\">no results</text>\n";
    // The axis and grid are already drawn, so an empty panel keeps the same size and look as the
    // others.
    return;
  }
  int x = kLeft + kGroupGap;
  for (const Group& group : panel.groups) {
    const int group_width = GroupWidth(group);
    for (const Bar& bar : group.bars) {
      const int centre = x + kBarWidth / 2;
      if (bar.failed) {
        svg << "<text x=\"" << centre << "\" y=\"" << plot_bottom - 4
            << "\" font-size=\"10\" text-anchor=\"middle\" fill=\"#c0392b\">failed</text>\n";
      } else {
        // Clamped so that a bar cannot leave the plot. A value of 130 under a top of 150 gives
        // round(170 * 0.867) = 147 units.
        const double fraction = std::min(1.0, std::max(0.0, bar.value / top_value));
        const int height = static_cast<int>(std::lround(kPlotHeight * fraction));
        svg << "<rect class=\"bar\" x=\"" << x << "\" y=\"" << plot_bottom - height << "\" width=\""
            << kBarWidth << "\" height=\"" << height << "\" fill=\"" << bar.colour << "\"><title>"
            << Escape(group.label + " " + bar.series + ": " + Number(bar.value, 1) + " fps")
            << "</title></rect>\n"
            << "<text x=\"" << centre << "\" y=\"" << plot_bottom - height - 4
            << "\" font-size=\"10\" text-anchor=\"middle\">" << Number(bar.value, 1)
            << (bar.partial ? " partial" : "") << "</text>\n";
      }
      // Advances for failed bars as well, so the remaining bars of the group keep their usual
      // places.
      x += kBarWidth + kBarGap;
    }
    // Takes back the gap added after the last bar, so x is the group's right edge and half the
    // group width to its left is the label's centre. For three bars starting at 98, x goes from
    // 194 to 190 and the label sits at 144.
    x -= kBarGap;
    svg << "<text x=\"" << x - group_width / 2 << "\" y=\"" << plot_bottom + 18
        << "\" font-size=\"12\" text-anchor=\"middle\">" << Escape(group.label) << "</text>\n";
    x += kGroupGap;
  }
}

std::vector<Panel> MakePanels(const BenchmarkReport& report) {
  Panel encode{
      "Encode (pure MPP time), by resolution and codec",
      {{"mjpg", CodecColour("mjpg")}, {"h264", CodecColour("h264")}, {"h265", CodecColour("h265")}},
      {}};
  // Consecutive results of one resolution form a group; a codec seen again starts a new one
  // (the same resolution may be selected twice).
  for (const EncodeBenchmarkResult& r : report.encode_results) {
    // Relies on the order of the results: only the last group is compared. The sequence 720p mjpg,
    // 720p h264, 720p mjpg gives two groups, both labelled 720p, the second holding the repeated
    // mjpg.
    const bool new_group =
        encode.groups.empty() || encode.groups.back().label != r.resolution_name ||
        std::any_of(encode.groups.back().bars.begin(), encode.groups.back().bars.end(),
                    [&](const Bar& bar) { return bar.series == r.codec_name; });
    if (new_group) encode.groups.push_back({r.resolution_name, {}});
    encode.groups.back().bars.push_back(
        {r.codec_name, CodecColour(r.codec_name), r.pure_encode_fps, !r.success, false});
  }

  Panel decode{
      "MJPEG decode, by resolution", {{"pure decode", "#76b7b2"}, {"pipeline", "#edc948"}}, {}};
  for (const DecodeBenchmarkResult& r : report.decode_results) {
    // Each decode result is a group of its own with two bars. The partial mark goes on the pure
    // decode bar alone, while a failure marks both.
    decode.groups.push_back({r.resolution_name,
                             {{"pure decode", "#76b7b2", r.pure_decode_fps, !r.success, r.partial},
                              {"pipeline", "#edc948", r.decode_pipeline_fps, !r.success, false}}});
  }

  Panel infer{"YOLOv8 640x640 inference, by model", {{"Infer call", "#b07aa1"}}, {}};
  for (const InferenceBenchmarkResult& r : report.inference_results) {
    infer.groups.push_back(
        {r.model_name, {{"Infer call", "#b07aa1", r.infer_fps, !r.success, false}}});
  }
  return {encode, decode, infer};
}

}  // namespace

std::string BuildSvgChart(const BenchmarkReport& report) {
  const std::vector<Panel> panels = MakePanels(report);
  int width = kMinWidth;
  for (const Panel& panel : panels) {
    // The widest panel decides for all, so their right edges line up. Five groups of three bars
    // need 70 + 628 + 24 = 722 and stay at the minimum of 760; a sixth group raises the width to
    // 842.
    width = std::max(width, kLeft + PanelContentWidth(panel) + kRight);
  }
  const int panel_height = kPanelTitle + kPlotHeight + kAxisLabels;
  // Must match the advance of `top` in the loop below. Three panels give 44 + 3 * (240 + 16) =
  // 812.
  const int height = kTitleHeight + static_cast<int>(panels.size()) * (panel_height + kPanelGap);

  std::ostringstream svg;
  svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" << width
      << "\" height=\"" << height << "\" viewBox=\"0 0 " << width << " " << height
      << "\" font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\">\n"
      << "<rect x=\"0\" y=\"0\" width=\"" << width << "\" height=\"" << height
      << "\" fill=\"#ffffff\"/>\n"
      << "<text x=\"" << kLeft << "\" y=\"28\" font-size=\"18\" font-weight=\"bold\">"
      << "RK3588 Benchmark (" << PlatformShortName()
      << (report.cut_short.empty() ? "" : ", cut short")
      << "): frames per second (higher is better)</text>\n";
  int top = kTitleHeight;
  for (const Panel& panel : panels) {
    DrawPanel(svg, panel, top, width);
    top += panel_height + kPanelGap;
  }
  svg << "</svg>\n";
  return svg.str();
}

}  // namespace pellam
