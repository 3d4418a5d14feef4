/*
 * Emulates enough of a terminal to tell what a user would see on the screen and in the scrollback.
 * write() splits the bytes into escapes, control bytes and characters, which change the cells of
 * screen_ at the cursor; lineFeed() moves rows that leave the top into history_. A row's `wrapped`
 * mark says that its line goes on in the next row, and resize() depends on it to join lines and
 * cut them anew. An unfinished sequence is kept in unfinished_ for the next write().
 */
#include "support/scrollback_terminal.h"

#include <algorithm>

#include "platform/terminal.h"

namespace dravel::testing {

namespace {

// The length of the UTF-8 sequence that `lead` starts; 1 for a byte that starts none.
size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xC0 && lead < 0xE0) return 2;
  if (lead >= 0xE0 && lead < 0xF0) return 3;
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  // Covers ASCII as well as stray continuation bytes, so write() always moves forward.
  return 1;
}

bool isContinuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

std::string withoutTrailingSpaces(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

ScrollbackTerminal::ScrollbackTerminal(int columns, int rows)
    : columns_(std::max(columns, 1)),
      rows_(std::max(rows, 1)),
      screen_(static_cast<size_t>(rows_)) {}

void ScrollbackTerminal::write(std::string_view bytes) {
  // Bytes held back by the last call come first, so a sequence split between two writes is read as
  // one.
  const std::string input = unfinished_ + std::string(bytes);
  unfinished_.clear();
  for (size_t at = 0; at < input.size();) {
    const auto byte = static_cast<unsigned char>(input[at]);
    if (byte == 0x1b) {
      if (at + 1 >= input.size()) {
        unfinished_ = input.substr(at);
        return;
      }
      if (input[at + 1] != '[') {
        at += 2;  // a two-byte escape: nothing the display uses
        continue;
      }
      // Skips to the final byte, 0x40 to 0x7e, which names the command.
      size_t end = at + 2;
      while (end < input.size() && (input[end] < 0x40 || input[end] > 0x7e)) ++end;
      if (end >= input.size()) {
        unfinished_ = input.substr(at);
        return;
      }
      // Only the leading digits count: ESC[12;5A gives 12, while ESC[A and ESC[?25l give 0.
      int parameter = 0;
      for (size_t digit = at + 2; digit < end && input[digit] >= '0' && input[digit] <= '9';
           ++digit) {
        parameter = parameter * 10 + (input[digit] - '0');
      }
      escape(input[end], parameter);
      at = end + 1;
    } else if (byte < 0x20 || byte == 0x7f) {
      control(input[at]);
      ++at;
    } else {
      size_t length = sequenceLength(byte);
      if (at + length > input.size()) {
        unfinished_ = input.substr(at);
        return;
      }
      // A broken sequence shrinks to its first byte, and the bytes after it are read afresh.
      for (size_t next = 1; next < length; ++next) {
        if (!isContinuation(input[at + next])) length = 1;
      }
      std::string character = input.substr(at, length);
      const int width = platform::displayWidth(character);
      print(std::move(character), width);
      at += length;
    }
  }
}

void ScrollbackTerminal::print(std::string text, int width) {
  Row* row = &screen_[static_cast<size_t>(y_)];
  if (width == 0) {
    // A combining mark joins the character before it.
    const size_t before = static_cast<size_t>(pendingWrap_ ? x_ : x_ - 1);
    // With a wrap pending, the last character is in column x_ itself, otherwise in the one before.
    // A mark at the start of a row has nothing to join and is dropped.
    if (x_ > 0 && before < row->cells.size()) row->cells[before].text += text;
    return;
  }
  // A wide character is not split: on 80 columns with x_ at 79, 79 + 2 exceeds 80 and it goes to
  // the next row.
  if (pendingWrap_ || x_ + width > columns_) {
    row->wrapped = true;
    lineFeed();
    x_ = 0;
    // lineFeed() may have moved y_ or shifted the rows, so the old pointer no longer serves.
    row = &screen_[static_cast<size_t>(y_)];
  }
  pendingWrap_ = false;
  std::vector<Cell>& cells = row->cells;
  // A row grows only as far as it is written. Rows without cells are therefore untouched or
  // erased, which escape() and resize() use to find the last row in use.
  if (cells.size() < static_cast<size_t>(x_ + width)) cells.resize(static_cast<size_t>(x_ + width));
  cells[static_cast<size_t>(x_)] = {std::move(text), width};
  // The empty cell of width 0 fills the second column, so a cell's index stays equal to its
  // column.
  if (width == 2) cells[static_cast<size_t>(x_) + 1] = {"", 0};
  x_ += width;
  // A full row does not wrap until another character comes. On 80 columns the 80th character
  // leaves x_ at 79, and a newline after it moves down one row, not two.
  if (x_ >= columns_) {
    x_ = columns_ - 1;
    pendingWrap_ = true;
  }
}

void ScrollbackTerminal::control(char byte) {
  if (byte == '\r') {
    x_ = 0;
    pendingWrap_ = false;
  } else if (byte == '\n') {
    // `wrapped` stays unset here, so resize() does not join this row to the next.
    lineFeed();
    x_ = 0;
    pendingWrap_ = false;
  }
}

void ScrollbackTerminal::escape(char final, int parameter) {
  Row& row = screen_[static_cast<size_t>(y_)];
  switch (final) {
    case 'A':
      // A missing or zero count means 1, and the cursor stops at the top row: rows in the history
      // cannot be reached.
      y_ = std::max(0, y_ - std::max(parameter, 1));
      pendingWrap_ = false;
      break;
    case 'B':
      y_ = std::min(rows_ - 1, y_ + std::max(parameter, 1));
      pendingWrap_ = false;
      break;
    case 'J':
      if (parameter != 0) break;  // only "from the cursor to the end" is used
      if (x_ == 0 && y_ == 0) {
        // Erasing the whole screen from its top left corner keeps the screen in the
        // scrollback first, as tmux does (its scroll-on-clear, on by default).
        size_t last = screen_.size();
        while (last > 0 && screen_[last - 1].cells.empty()) --last;
        // Empty rows at the bottom are left out, so clearing an empty screen adds nothing to the
        // history.
        for (size_t kept = 0; kept < last; ++kept) history_.push_back(screen_[kept]);
      }
      eraseRowFrom(row, x_);
      for (size_t below = static_cast<size_t>(y_) + 1; below < screen_.size(); ++below) {
        screen_[below] = Row();
      }
      break;
    case 'K':
      if (parameter == 0) eraseRowFrom(row, x_);
      break;
    default:
      break;  // colours and everything else change nothing here
  }
}

void ScrollbackTerminal::lineFeed() {
  if (y_ + 1 < rows_) {
    ++y_;
    return;
  }
  // On the bottom row the cursor stays and the contents move up; the new empty row keeps the count
  // at rows_.
  history_.push_back(std::move(screen_.front()));
  screen_.erase(screen_.begin());
  screen_.emplace_back();
}

void ScrollbackTerminal::eraseRowFrom(Row& row, int column) {
  if (row.cells.size() > static_cast<size_t>(column)) row.cells.resize(static_cast<size_t>(column));
  // A wide character cut in half leaves a blank.
  if (!row.cells.empty() && row.cells.back().width == 2) row.cells.back() = Cell{" ", 1};
  // The row's end is gone, so the next row no longer continues it.
  row.wrapped = false;
}

// Reflows history and screen together. For example, "abcdefghijkl" on 10 columns takes a row of 10
// and a row of 2; at 6 columns it becomes "abcdef" and "ghijkl", and a cursor after the "l" ends
// in column 5 with a wrap pending.
void ScrollbackTerminal::resize(int columns, int rows) {
  columns = std::max(columns, 1);
  rows = std::max(rows, 1);
  std::vector<Row> all = std::move(history_);
  // The cursor's index among all rows, taken while `all` holds only the history.
  const size_t cursorRow = all.size() + static_cast<size_t>(y_);
  // A pending wrap means the cursor is logically one past the last column.
  const int cursorOffset = x_ + (pendingWrap_ ? 1 : 0);
  for (Row& row : screen_) all.push_back(std::move(row));
  // Starting from the cursor's row keeps that row even when it and those below it are empty.
  size_t last = cursorRow;
  for (size_t row = 0; row < all.size(); ++row) {
    if (!all[row].cells.empty()) last = std::max(last, row);
  }

  // Join the rows of each line, then cut every line again at the new width.
  std::vector<Row> flowed;
  size_t newCursorRow = 0;
  int newCursorColumn = 0;
  bool newPendingWrap = false;
  for (size_t first = 0; first <= last;) {
    std::vector<Cell> line;
    int cursorAt = -1;  // the cursor's cell offset in this line
    size_t row = first;
    for (int offset = 0;; ++row) {
      // Turns the cursor into an offset within the joined line: in the second row of a line whose
      // first has 10 cells, column 2 becomes 12.
      if (row == cursorRow) cursorAt = offset + cursorOffset;
      offset += static_cast<int>(all[row].cells.size());
      line.insert(line.end(), all[row].cells.begin(), all[row].cells.end());
      if (!all[row].wrapped || row == last) break;
    }
    flowed.emplace_back();
    bool placed = false;
    int width = 0;
    int offset = 0;
    for (const Cell& cell : line) {
      // A filler follows its wide character into the same row and adds no width, as the wide cell
      // has already counted 2.
      if (cell.width == 0 && cell.text.empty()) {
        flowed.back().cells.push_back(cell);
        continue;
      }
      if (width + cell.width > columns) {
        flowed.back().wrapped = true;
        flowed.emplace_back();
        width = 0;
      }
      // Checked after the wrap above, so a cursor on the first cell of a new row gets that row and
      // column 0.
      if (!placed && offset >= cursorAt && cursorAt >= 0) {
        newCursorRow = flowed.size() - 1;
        newCursorColumn = width;
        placed = true;
      }
      flowed.back().cells.push_back(cell);
      width += cell.width;
      offset += cell.width;
    }
    if (!placed && cursorAt >= 0) {
      // The cursor stands after the line's last cell.
      newCursorRow = flowed.size() - 1;
      newCursorColumn = width;
      if (width >= columns) {
        newCursorColumn = columns - 1;
        newPendingWrap = true;
      }
    }
    first = row + 1;
  }

  // The cursor keeps its row on the screen where the lines above it allow.
  const int cursorScreenRow = std::min(y_, rows - 1);
  // With the cursor's line at flowed row 30 and its screen row 23, top is 7 and rows 0 to 6 become
  // history. At flowed row 5, top is 0 and the cursor moves up to row 5.
  const size_t top = newCursorRow >= static_cast<size_t>(cursorScreenRow)
                         ? newCursorRow - static_cast<size_t>(cursorScreenRow)
                         : 0;
  history_.assign(std::make_move_iterator(flowed.begin()),
                  std::make_move_iterator(flowed.begin() + static_cast<std::ptrdiff_t>(top)));
  screen_.clear();
  // Rows that would lie below the new bottom are dropped; if there are too few, the resize below
  // adds empty ones.
  for (size_t row = top; row < flowed.size() && screen_.size() < static_cast<size_t>(rows); ++row) {
    screen_.push_back(std::move(flowed[row]));
  }
  screen_.resize(static_cast<size_t>(rows));
  columns_ = columns;
  rows_ = rows;
  // The difference is at most cursorScreenRow, so y_ stays within the new screen.
  y_ = static_cast<int>(newCursorRow - top);
  x_ = newCursorColumn;
  pendingWrap_ = newPendingWrap;
}

std::string ScrollbackTerminal::textOf(const Row& row) {
  std::string text;
  // A filler adds nothing, while an empty cell of any other width shows as a blank, so text keeps
  // its column.
  for (const Cell& cell : row.cells) text += cell.text.empty() && cell.width != 0 ? " " : cell.text;
  return withoutTrailingSpaces(std::move(text));
}

std::vector<std::string> ScrollbackTerminal::history() const {
  std::vector<std::string> rows;
  for (const Row& row : history_) rows.push_back(textOf(row));
  return rows;
}

std::vector<std::string> ScrollbackTerminal::screen() const {
  std::vector<std::string> rows;
  for (const Row& row : screen_) rows.push_back(textOf(row));
  return rows;
}

std::vector<std::string> ScrollbackTerminal::everything() const {
  std::vector<std::string> rows = history();
  const std::vector<std::string> shown = screen();
  // Only the empty rows at the end of the screen are cut; those between texts, and those in the
  // history, stay.
  size_t end = shown.size();
  while (end > 0 && shown[end - 1].empty()) --end;
  rows.insert(rows.end(), shown.begin(), shown.begin() + static_cast<std::ptrdiff_t>(end));
  return rows;
}

}  // namespace dravel::testing
