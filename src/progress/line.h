#pragma once

// One bar's line at one redraw: its evaluated segments, the synchronised column widths they
// meet, and the laying out of the line within the terminal's width.

#include <cstdint>
#include <string>
#include <vector>

#include "progress/decorator.h"

namespace dravel::progress {

// A decorator's output at one redraw, before padding.
struct Segment {
  std::string text;  // uncoloured, unpadded
  int width = 0;     // display width of `text`
  WidthRule rule = WidthRule::kPlain;
  int minimumWidth = 0;
  TextFunction finish;  // applied to the padded text (colour, or a function on completion)
};

// Everything needed to lay out one bar's line.
struct EvaluatedLine {
  std::vector<Segment> segments;  // the prepend list, then the append list
  size_t prependCount = 0;
  bool completed = false;
  int64_t current = 0;
  int64_t total = 0;
  const BarStyle* style = nullptr;  // for a running body
  std::string completedBody;
};

// The width of every synchronised column: the n-th synchronised decorator of each prepend list
// forms column n of `prepend`, likewise for the append lists.
struct Columns {
  std::vector<int> prepend;
  std::vector<int> append;

  // Widens the columns to take `line`'s own widths (text width plus one).
  void include(const EvaluatedLine& line);
  // Widens the columns to the widest of both.
  void include(const Columns& other);

  bool operator==(const Columns& other) const = default;
};

// A line that can never change again, kept in little memory: the texts of its segments in
// one buffer and the small facts of each.
class FrozenLine {
 public:
  FrozenLine() = default;
  // Keeps the texts of a completed bar's line.
  explicit FrozenLine(const EvaluatedLine& line);
  // The line again, ready to be laid out.
  EvaluatedLine line() const;

 private:
  struct Piece {
    TextFunction finish;
    uint32_t end;  // end of the text in texts_
    int32_t width;
    int32_t minimumWidth;
    WidthRule rule;
  };
  std::string texts_;  // the completed body, then each segment's text
  std::vector<Piece> pieces_;
  uint32_t bodyEnd_ = 0;
  uint32_t prependCount_ = 0;
};

// The lines of one frame.
struct Frame {
  std::string text;  // every line with its line feed
  int lines = 0;
};

// Appends the body of a running bar drawn in `columns` columns to `out`.
void appendRunningBody(const BarStyle& style, int64_t current, int64_t total, int columns,
                       std::string& out);
// The body of a running bar drawn in `columns` columns.
std::string runningBody(const BarStyle& style, int64_t current, int64_t total, int columns);

// Appends `line` laid out in `columns` terminal columns to `out`, line feed included: the
// segments take the budget first (the one crossing the edge cut and ended with "…", later ones
// left out), the body what remains.
void layoutLine(const EvaluatedLine& line, const Columns& widths, int columns, bool colour,
                std::string& out);

// `text` without its colour sequences (ESC [ ... m).
std::string withoutColour(std::string_view text);

// The rows that `frame`, laid out for a terminal `laidOutColumns` wide, takes on that terminal
// once it is `columns` wide: one per line, unless the terminal got narrower and re-flowed the
// frame's lines, where a line of W columns takes ceil(W / `columns`) rows (one more where a wide
// character does not fit at the end of a row).
int rowsTaken(const Frame& frame, int laidOutColumns, int columns);

// The sequences that move the cursor to the start of its row and up over `lines` rows, and
// erase from there to the end of the screen (CR, ESC [ n A, then ESC [ K, ESC [ B, ESC [ J and
// ESC [ A, which never erase the screen from its top left corner); empty for 0.
std::string eraseLines(int lines);

}  // namespace dravel::progress
