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

std::string runningBody(const BarStyle& style, int64_t current, int64_t total, int columns) {
  if (columns < 2) return "";
  std::string body = style.leftBound;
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
    for (int64_t cell = 1; cell < filled; ++cell) body += style.filled;
    if (filled > 0) body += style.tip;
    for (int64_t cell = filled; cell < inner; ++cell) body += style.unfilled;
  }
  body += style.rightBound;
  return body;
}

void layoutLine(const EvaluatedLine& line, const Columns& widths, int columns, bool colour,
                std::string& out) {
  // The segments are laid out first (prepend, then append) since the body only takes what
  // they leave; the prepend part is written before the body, the append part after it.
  int budget = columns;
  std::string prependPart;
  std::string appendPart;
  size_t prependColumn = 0;
  size_t appendColumn = 0;
  for (size_t index = 0; index < line.segments.size(); ++index) {
    const Segment& segment = line.segments[index];
    const bool inPrepend = index < line.prependCount;
    int padded = segment.width;
    if (segment.rule == WidthRule::kMinimum) {
      padded = std::max(segment.width, segment.minimumWidth);
    } else if (segment.rule == WidthRule::kSynchronized) {
      padded = inPrepend ? columnWidth(widths.prepend, prependColumn++)
                         : columnWidth(widths.append, appendColumn++);
      padded = std::max(padded, segment.width);
    }
    std::string text = segment.text;
    text.append(static_cast<size_t>(padded - segment.width), ' ');
    if (segment.finish) text = segment.finish(text, colour);

    std::string& part = inPrepend ? prependPart : appendPart;
    if (padded <= budget) {
      part += text;
      budget -= padded;
    } else if (budget > 0) {
      std::string plain = withoutColour(text);
      if (platform::displayWidth(plain) > budget) {
        plain = std::string(platform::cutToWidth(plain, budget - 1));
        plain += kEllipsis;
      }
      part += plain;
      budget = 0;
    }
  }

  out += prependPart;
  const bool spaced = budget >= 2;
  if (spaced) out += ' ';
  const int bodyColumns = spaced ? budget - 2 : budget;
  if (line.completed) {
    out += line.completedBody;
  } else if (line.style != nullptr) {
    out += runningBody(*line.style, line.current, line.total, bodyColumns);
  }
  if (spaced) out += ' ';
  out += appendPart;
  out += '\n';
}

std::string withoutColour(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '\x1b' && at + 1 < text.size() && text[at + 1] == '[') {
      size_t end = at + 2;
      while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == ';')) {
        ++end;
      }
      if (end < text.size() && text[end] == 'm') {
        at = end;
        continue;
      }
    }
    plain += text[at];
  }
  return plain;
}

std::string eraseLines(int lines) {
  if (lines <= 0) return "";
  return "\x1b[" + std::to_string(lines) + "A\x1b[J";
}

}  // namespace dravel::progress
