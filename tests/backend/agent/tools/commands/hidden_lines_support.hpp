#pragma once
// The table of command lines that hide what they run or write outside their roots
// (data/hidden_commands.txt): one case a line, "wait" or "run", a tab, the line.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zarvo_command_test {

struct HiddenLine {
  bool waits;  // the policy holds it for the user, whatever the flags
  std::string line;
};

// The lines with "\n" read as a line feed, "\r" as a carriage return and @OUT@ as `outside`.
inline std::vector<HiddenLine> hidden_lines(const std::string& outside) {
  std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "data" / "hidden_commands.txt");
  std::vector<HiddenLine> out;
  std::string text;
  while (std::getline(in, text)) {
    if (text.empty() || text.front() == '#') continue;
    const auto tab = text.find('\t');
    if (tab == std::string::npos) continue;
    std::string line = text.substr(tab + 1);
    for (std::size_t at; (at = line.find("\\n")) != std::string::npos;) line.replace(at, 2, "\n");
    for (std::size_t at; (at = line.find("\\r")) != std::string::npos;) line.replace(at, 2, "\r");
    for (std::size_t at; (at = line.find("@OUT@")) != std::string::npos;) line.replace(at, 5, outside);
    out.push_back({text.substr(0, tab) == "wait", line});
  }
  return out;
}

}  // namespace zarvo_command_test
