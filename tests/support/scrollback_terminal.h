#pragma once

// A small terminal emulator that keeps a scrollback, for replaying what a program wrote to a
// pseudo-terminal and looking at what a user would find on the screen and above it.

#include <string>
#include <string_view>
#include <vector>

namespace dravel::testing {

// Understands what the display writes: printable UTF-8 by display width with autowrap at the
// right edge, carriage return, line feed (with the usual output translation it also returns
// the carriage) that scrolls the top row into the scrollback at the bottom, ESC [ n A, ESC [ n B,
// ESC [ J (which, from the top left corner, first keeps the screen in the scrollback, as tmux
// does) and ESC [ K; colour sequences and every other control are ignored. A resize re-flows the
// lines as a re-flowing terminal does: rows joined by autowrap form one line, lines stay apart
// (also one that filled the old width exactly), and the cursor keeps its row on the screen,
// so that a line grown onto more rows pushes the rows above it into the scrollback.
class ScrollbackTerminal {
 public:
  ScrollbackTerminal(int columns, int rows);

  // Takes more output; an escape or UTF-8 sequence may be split across calls.
  void write(std::string_view bytes);
  // Changes the size, re-flowing every line of the scrollback and the screen.
  void resize(int columns, int rows);

  // The rows scrolled off the top, oldest first, without trailing spaces.
  std::vector<std::string> history() const;
  // The screen's rows from the top, without trailing spaces.
  std::vector<std::string> screen() const;
  // The scrollback and then the screen down to its last row that is not empty.
  std::vector<std::string> everything() const;

  int cursorRow() const { return y_; }
  int cursorColumn() const { return x_; }

 private:
  struct Cell {
    std::string text;  // empty for the right half of a wide character
    int width = 1;
  };
  struct Row {
    std::vector<Cell> cells;
    bool wrapped = false;  // the line goes on in the next row
  };

  void print(std::string text, int width);
  void control(char byte);
  void escape(char final, int parameter);
  void lineFeed();
  void eraseRowFrom(Row& row, int column);
  static std::string textOf(const Row& row);

  int columns_;
  int rows_;
  std::vector<Row> history_;
  std::vector<Row> screen_;
  int x_ = 0;
  int y_ = 0;
  bool pendingWrap_ = false;  // the last column was written: the next character wraps
  std::string unfinished_;    // an escape or UTF-8 sequence still missing its end
};

}  // namespace dravel::testing
