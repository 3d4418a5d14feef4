#include "progress/line.h"

#include <algorithm>
#include <cmath>

#include "platform/terminal.h"

namespace dravel::progress {

namespace {

constexpr std::string_view kEllipsis = "\u2026";

void widen(std::vector<int>& columns, size_t column, int width) {
  if (columns.size() <= column) columns.resize(column + 1, 0);
  columns[column] = std::max(columns[column], width);
}

// Widens `columns` with the synchronised segments of [first, last).
template <typename Iterator>
void includeSegments(std::vector<int>& columns, Iterator first, Iterator last) {
  size_t column = 0;
  for (; first != last; ++first) {
    if (first->rule == WidthRule::kSynchronized) widen(columns, column++, first->width + 1);
  }
}

int columnWidth(const std::vector<int>& columns, size_t column) {
  return column < columns.size() ? columns[column] : 0;
}

// The padded widths of a line's segments, one after the other: a synchronised segment takes its
// column's width, the n-th of the prepend list from column n of the prepend columns.
class PaddedWidths {
 public:
  PaddedWidths(const EvaluatedLine& line, const Columns& widths) : line_(&line), widths_(&widths) {}

  int next() {
    const Segment& segment = line_->segments[index_];
    const bool inPrepend = index_++ < line_->prependCount;
    switch (segment.rule) {
      case WidthRule::kPlain:
        break;
      case WidthRule::kMinimum:
        return std::max(segment.width, segment.minimumWidth);
      case WidthRule::kSynchronized:
        return std::max(segment.width, inPrepend ? columnWidth(widths_->prepend, prependColumn_++)
                                                 : columnWidth(widths_->append, appendColumn_++));
    }
    return segment.width;
  }

 private:
  const EvaluatedLine* line_;
  const Columns* widths_;
  size_t index_ = 0;
  size_t prependColumn_ = 0;
  size_t appendColumn_ = 0;
};

// Appends `segment`, padded to `padded` columns and finished, to `out`.
void appendFinished(const Segment& segment, int padded, bool colour, std::string& out) {
  const int padding = padded - segment.width;
  if (segment.finish) {
    segment.finish.appendTo(segment.text, padding, colour, out);
  } else {
    out += segment.text;
    out.append(static_cast<size_t>(padding), ' ');
  }
}

// Writes `segment` if it fits into `budget` and takes its width from it; the segment crossing
// the edge is written without colour, cut and ended with "…" where it is still too wide.
void writeSegment(const Segment& segment, int padded, bool colour, int& budget, std::string& out) {
  if (padded <= budget) {
    appendFinished(segment, padded, colour, out);
    budget -= padded;
  } else if (budget > 0) {
    std::string finished;
    appendFinished(segment, padded, colour, finished);
    std::string plain = withoutColour(finished);
    if (platform::displayWidth(plain) > budget) {
      plain = std::string(platform::cutToWidth(plain, budget - 1));
      plain += kEllipsis;
    }
    out += plain;
    budget = 0;
  }
}

// The length of the colour sequence (ESC [ digits and ";" m) that starts at `at`; 0 for none.
size_t colourSequenceAt(std::string_view text, size_t at) {
  if (text[at] != '\x1b' || at + 1 >= text.size() || text[at + 1] != '[') return 0;
  size_t end = at + 2;
  while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == ';')) ++end;
  return end < text.size() && text[end] == 'm' ? end + 1 - at : 0;
}

}  // namespace

void Columns::include(const EvaluatedLine& line) {
  const auto split = line.segments.begin() + static_cast<std::ptrdiff_t>(line.prependCount);
  includeSegments(prepend, line.segments.begin(), split);
  includeSegments(append, split, line.segments.end());
}

void Columns::include(const Columns& other) {
  for (size_t column = 0; column < other.prepend.size(); ++column) {
    widen(prepend, column, other.prepend[column]);
  }
  for (size_t column = 0; column < other.append.size(); ++column) {
    widen(append, column, other.append[column]);
  }
}

FrozenLine::FrozenLine(const EvaluatedLine& line)
    : bodyEnd_(static_cast<uint32_t>(line.completedBody.size())),
      prependCount_(static_cast<uint32_t>(line.prependCount)) {
  size_t bytes = line.completedBody.size();
  for (const Segment& segment : line.segments) bytes += segment.text.size();
  texts_.reserve(bytes);
  texts_ = line.completedBody;
  pieces_.reserve(line.segments.size());
  for (const Segment& segment : line.segments) {
    texts_ += segment.text;
    pieces_.push_back({segment.finish, static_cast<uint32_t>(texts_.size()), segment.width,
                       segment.minimumWidth, segment.rule});
  }
}

EvaluatedLine FrozenLine::line() const {
  EvaluatedLine line;
  line.completed = true;
  line.prependCount = prependCount_;
  line.completedBody = texts_.substr(0, bodyEnd_);
  line.segments.reserve(pieces_.size());
  uint32_t begin = bodyEnd_;
  for (const Piece& piece : pieces_) {
    line.segments.push_back({texts_.substr(begin, piece.end - begin), piece.width, piece.rule,
                             piece.minimumWidth, piece.finish});
    begin = piece.end;
  }
  return line;
}

void appendRunningBody(const BarStyle& style, int64_t current, int64_t total, int columns,
                       std::string& out) {
  if (columns < 2) return;
  out += style.leftBound;
  if (columns > 2) {
    const int64_t inner = columns - 2;
    int64_t filled = 0;
    if (total > 0 && current >= total) {
      filled = inner;
    } else if (total > 0) {
      // round() takes halves away from zero, as the body's cells do.
      // Clamped while still a real number: a far-out value may not overflow the integer.
      const double cells = std::clamp(
          static_cast<double>(inner) * static_cast<double>(current) / static_cast<double>(total),
          0.0, static_cast<double>(inner));
      filled = static_cast<int64_t>(std::round(cells));
    }
    for (int64_t cell = 1; cell < filled; ++cell) out += style.filled;
    if (filled > 0) out += style.tip;
    for (int64_t cell = filled; cell < inner; ++cell) out += style.unfilled;
  }
  out += style.rightBound;
}

std::string runningBody(const BarStyle& style, int64_t current, int64_t total, int columns) {
  std::string body;
  appendRunningBody(style, current, total, columns, body);
  return body;
}

void layoutLine(const EvaluatedLine& line, const Columns& widths, int columns, bool colour,
                std::string& out) {
  // The body takes what the segments leave, and it stands between the prepend and the append
  // part: so the budget after every segment is found first, then the line is written in order.
  PaddedWidths padded(line, widths);
  int budget = columns;
  for (size_t index = 0; index < line.segments.size(); ++index) {
    const int width = padded.next();
    if (width <= budget) {
      budget -= width;
    } else if (budget > 0) {
      budget = 0;
    }
  }
  const int remaining = budget;

  padded = PaddedWidths(line, widths);
  budget = columns;
  for (size_t index = 0; index < line.prependCount; ++index) {
    writeSegment(line.segments[index], padded.next(), colour, budget, out);
  }
  const bool spaced = remaining >= 2;
  if (spaced) out += ' ';
  if (line.completed) {
    out += line.completedBody;
  } else if (line.style != nullptr) {
    appendRunningBody(*line.style, line.current, line.total, spaced ? remaining - 2 : remaining,
                      out);
  }
  if (spaced) out += ' ';
  for (size_t index = line.prependCount; index < line.segments.size(); ++index) {
    writeSegment(line.segments[index], padded.next(), colour, budget, out);
  }
  out += '\n';
}

std::string withoutColour(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (size_t at = 0; at < text.size(); ++at) {
    const size_t sequence = colourSequenceAt(text, at);
    if (sequence > 0) {
      at += sequence - 1;
      continue;
    }
    plain += text[at];
  }
  return plain;
}

int rowsTaken(const Frame& frame, int laidOutColumns, int columns) {
  // A line no wider than the terminal keeps its one row, so only a narrower terminal needs the
  // lines' widths. A re-flowing terminal keeps every line of the frame apart, also one that
  // filled the old width exactly, and spreads its cells over rows of the new width without
  // splitting a wide character: each row holds the longest beginning that fits.
  if (columns <= 0 || columns >= laidOutColumns) return frame.lines;
  int rows = 0;
  std::string_view text = frame.text;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string plain = withoutColour(text.substr(0, end));
    std::string_view rest = plain;
    int lineRows = 1;
    for (std::string_view row = platform::cutToWidth(rest, columns); row.size() < rest.size();
         row = platform::cutToWidth(rest, columns)) {
      if (row.empty()) {
        // A character wider than the whole terminal: each of the rest takes a row at least.
        lineRows += platform::displayWidth(rest);
        break;
      }
      rest.remove_prefix(row.size());
      ++lineRows;
    }
    rows += lineRows;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return rows;
}

std::string eraseLines(int lines) {
  if (lines <= 0) return "";
  // Erasing to the end of the screen from its top left corner makes some terminals (tmux among
  // them) keep the whole screen in the scrollback first, a copy of the frame at every redraw
  // once the frame starts on the top row. So the first row is erased on its own, and the rest
  // from the start of the row below it; a frame always has a row below its first one, the row
  // the cursor stood on. It starts at the start of the row: the terminal's echo of a key typed
  // meanwhile (Ctrl-Z's ^Z) may have moved the cursor on from where the frame left it.
  return "\r\x1b[" + std::to_string(lines) + "A\x1b[K\x1b[B\x1b[J\x1b[A";
}

}  // namespace dravel::progress
