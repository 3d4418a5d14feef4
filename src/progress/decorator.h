#pragma once

// The pieces a bar's line is made of: text functions, decorators (the segments left and right
// of the body, with their width rules and wrappers) and the body style.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dravel::progress {

using Clock = std::chrono::steady_clock;

// A function applied to a padded segment just before it is written (a colour, or erasing the
// text). A plain function and one small argument, so that a kept bar stays small.
class TextFunction {
 public:
  // Appends to `out` what is written for `text` followed by `padding` spaces; `colour` is the
  // run's colour switch. The padding comes apart from the text so that nothing is copied.
  using Apply = void (*)(std::string_view text, int padding, int argument, bool colour,
                         std::string& out);

  constexpr TextFunction() = default;
  constexpr TextFunction(Apply apply, int argument) : apply_(apply), argument_(argument) {}

  // False for the empty function, which stands for "no wrapper".
  explicit operator bool() const { return apply_ != nullptr; }
  // Appends to `out` what is written in place of `text` padded with `padding` spaces.
  void appendTo(std::string_view text, int padding, bool colour, std::string& out) const {
    apply_(text, padding, argument_, colour, out);
  }
  // The text to write in place of the padded text `text`.
  std::string operator()(std::string_view text, bool colour) const {
    std::string out;
    appendTo(text, 0, colour, out);
    return out;
  }

 private:
  Apply apply_ = nullptr;
  int argument_ = 0;
};

// How a segment's width is found.
enum class WidthRule : uint8_t {
  kPlain,         // exactly as wide as its text
  kMinimum,       // padded on the right up to `minimumWidth` columns
  kSynchronized,  // one column with the same decorator of every bar: widest text plus one
};

// Where a decorator's text comes from.
enum class Source : uint8_t {
  kText,        // a fixed text
  kElapsed,     // time since `start`: "59s", "1m0s", "1h0m0s"; kept once the bar completes
  kPercentage,  // "45 %"
  kCounters,    // "3 / 10"
};

// One segment of a bar's line: its text source, width rule and wrappers.
struct Decorator {
  Source source = Source::kText;
  WidthRule rule = WidthRule::kPlain;
  int minimumWidth = 0;
  std::string text;         // kText
  Clock::time_point start;  // kElapsed
  // Colour always: applied to the padded segment while the bar runs (and afterwards too
  // unless completedText is set).
  TextFunction colour;
  // Text on completion: shown instead, padded by the same rule, once the bar is completed.
  std::optional<std::string> completedText;
  // Function on completion: applied to the padded segment once the bar is completed, in place
  // of `colour`; the segment keeps its padded width.
  TextFunction completedFunction;

  // The width rules and wrappers, for building a decorator in one expression.
  Decorator&& synchronized() && {
    rule = WidthRule::kSynchronized;
    return std::move(*this);
  }
  Decorator&& minimum(int width) && {
    rule = WidthRule::kMinimum;
    minimumWidth = width;
    return std::move(*this);
  }
  Decorator&& coloured(TextFunction function) && {
    colour = function;
    return std::move(*this);
  }
  Decorator&& onCompleteText(std::string shown) && {
    completedText = std::move(shown);
    return std::move(*this);
  }
  Decorator&& onCompleteFunction(TextFunction function) && {
    completedFunction = function;
    return std::move(*this);
  }
};

// A decorator showing `shown` as it is.
Decorator textDecorator(std::string shown);
// Elapsed time since `start`, cut down to whole seconds.
Decorator elapsedDecorator(Clock::time_point start);
// The bar's percentage, halves to even.
Decorator percentageDecorator();
// "current / total".
Decorator countersDecorator();

// The glyphs of a bar's body; each is one character and counts one column.
struct BarStyle {
  std::string leftBound;
  std::string filled;
  std::string tip;
  std::string unfilled;
  std::string rightBound;
};

// "0s" below a minute, "1m0s" below an hour, "1h0m0s" above; whole seconds, cut down.
std::string elapsedText(Clock::duration elapsed);
// 0 for a total of 0 or less, 100 at or above the total, otherwise 100 * current / total
// rounded with halves to even; followed by " %".
std::string percentageText(int64_t current, int64_t total);

}  // namespace dravel::progress
