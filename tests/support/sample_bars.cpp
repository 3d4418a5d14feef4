/*
 * Assembles bar options from the renderer's decorators, with small text functions for the colours.
 * sampleBar() only builds the options and takes the start time from the caller, so a test can
 * choose it; addSampleBar() uses the present time and adds the bar to a container.
 */
#include "support/sample_bars.h"

#include <string>

namespace dravel::testing {

namespace {

using progress::Decorator;
using progress::TextFunction;

// The padding goes inside the colour: "ab" with padding 2 and code 31 gives ESC[31m, "ab", two
// spaces, ESC[0m. Without colour only "ab" and the spaces are written.
void inColour(std::string_view text, int padding, int code, bool colour, std::string& out) {
  if (colour) out += "\x1b[" + std::to_string(code) + "m";
  out += text;
  out.append(static_cast<size_t>(padding), ' ');
  if (colour) out += "\x1b[0m";
}

// Leaves out the padding as well as the text, so nothing at all is written for the column.
void nothing(std::string_view, int, int, bool, std::string&) {}

constexpr TextFunction kRed{&inColour, 31};
constexpr TextFunction kGreen{&inColour, 32};
constexpr TextFunction kYellow{&inColour, 33};
constexpr TextFunction kEmpty{&nothing, 0};

}  // namespace

progress::BarOptions sampleBar(std::string_view name, int64_t max, int64_t priority, bool total,
                               progress::Clock::time_point start) {
  using namespace progress;
  BarOptions options;
  options.total = max;
  options.priority = priority;
  options.style = {"\uEB6F", "\U000F0764", "\uEB70", " ", "\uEB70"};

  const std::string shown(name);
  options.prepend.push_back(textDecorator("[info] > "));
  // The same name is given again for completion, so only its colour changes then.
  Decorator named =
      textDecorator(shown).coloured(kRed).onCompleteText(shown).onCompleteFunction(kGreen);
  if (total) {
    // size() counts bytes, not columns: "Total" gives 6, and a name with multi-byte characters
    // gets a larger minimum than its visible width.
    options.prepend.push_back(std::move(named).minimum(static_cast<int>(shown.size()) + 1));
    options.prepend.push_back(countersDecorator());
  } else {
    options.prepend.push_back(std::move(named).synchronized());
  }
  options.append.push_back(elapsedDecorator(start).synchronized().coloured(kYellow));
  options.append.push_back(elapsedDecorator(start).synchronized().onCompleteFunction(kEmpty));
  options.append.push_back(textDecorator("|").synchronized().onCompleteText(""));
  options.append.push_back(percentageDecorator().synchronized().onCompleteText("\uF00C"));
  return options;
}

progress::Bar& addSampleBar(progress::Container& container, std::string_view name, int64_t max,
                            int64_t priority, bool total) {
  return progress::addBar(container, sampleBar(name, max, priority, total, progress::Clock::now()));
}

}  // namespace dravel::testing
