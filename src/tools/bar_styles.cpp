#include "tools/bar_styles.h"

#include "log/escape.h"

namespace dravel::tools {

namespace {

void inColour(std::string_view text, int padding, int code, bool colour, std::string& out) {
  if (colour) {
    out += "\x1b[";
    out += std::to_string(code);
    out += 'm';
  }
  out += text;
  out.append(static_cast<size_t>(padding), ' ');
  if (colour) out += "\x1b[0m";
}

void nothing(std::string_view, int, int, bool, std::string&) {}

}  // namespace

progress::TextFunction colorize(Colour colour) { return {&inColour, colour.code}; }

progress::TextFunction decolorize() { return {&nothing, 0}; }

progress::BarOptions progressBarOptions(std::string_view name, int64_t max, int64_t priority,
                                        bool total, progress::Clock::time_point start) {
  using namespace progress;
  const Colour red{31};
  const Colour green{32};
  const Colour yellow{33};

  BarOptions options;
  options.total = max;
  options.priority = priority;
  options.style = {"\uEB6F", "\U000F0764", "\uEB70", " ", "\uEB70"};

  // The name comes from the tree: shown escaped, and measured as shown.
  const std::string shown = log::escapeForDisplay(name);
  options.prepend.push_back(textDecorator("[info] > "));
  if (total) {
    options.prepend.push_back(textDecorator(shown)
                                  .minimum(static_cast<int>(shown.size()) + 1)
                                  .coloured(colorize(red))
                                  .onCompleteText(shown)
                                  .onCompleteFunction(colorize(green)));
    options.prepend.push_back(countersDecorator());
  } else {
    options.prepend.push_back(textDecorator(shown)
                                  .synchronized()
                                  .coloured(colorize(red))
                                  .onCompleteText(shown)
                                  .onCompleteFunction(colorize(green)));
  }

  options.append.push_back(elapsedDecorator(start).synchronized().coloured(colorize(yellow)));
  options.append.push_back(elapsedDecorator(start).synchronized().onCompleteFunction(decolorize()));
  options.append.push_back(textDecorator("|").synchronized().onCompleteText(""));
  options.append.push_back(percentageDecorator().synchronized().onCompleteText("\uF00C"));
  return options;
}

progress::Bar& createProgressBar(progress::Container& barcontainer, std::string_view name,
                                 int64_t max, int64_t priority, bool total) {
  return progress::addBar(barcontainer,
                          progressBarOptions(name, max, priority, total, progress::Clock::now()));
}

}  // namespace dravel::tools
