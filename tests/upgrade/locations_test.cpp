// The location numbers of upgrade/locations.h are one table: no number is written twice, so two
// steps share a number only where locations.h names the one as the other.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Written {
  std::string name;
  int number;
};

// Every "inline constexpr int Name = 123;" of locations.h, in its order.
std::vector<Written> WrittenNumbers() {
  std::ifstream in(std::string(GT_SOURCE_DIR) + "/upgrade/locations.h");
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();
  const std::regex line(R"(inline constexpr int (\w+) = (\d+);)");
  std::vector<Written> found;
  for (auto it = std::sregex_iterator(source.begin(), source.end(), line);
       it != std::sregex_iterator(); ++it)
    found.push_back({(*it)[1].str(), std::stoi((*it)[2].str())});
  return found;
}

TEST(Locations, NoNumberIsWrittenTwice) {
  const std::vector<Written> numbers = WrittenNumbers();
  ASSERT_GT(numbers.size(), 90u);  // the header was read
  std::map<int, std::string> first;
  for (const Written& w : numbers) {
    auto [at, fresh] = first.emplace(w.number, w.name);
    EXPECT_TRUE(fresh) << w.name << " and " << at->second << " both write " << w.number;
  }
}

// A post runs its steps under its own number and the five above it: none of
// them may be another step's.
TEST(Locations, APostsSixNumbersAreItsOwn) {
  const std::vector<Written> numbers = WrittenNumbers();
  std::map<int, std::string> byNumber;
  for (const Written& w : numbers) byNumber.emplace(w.number, w.name);
  for (const Written& w : numbers) {
    if (w.name.size() < 4 || w.name.compare(w.name.size() - 4, 4, "Post") != 0) continue;
    for (int step = 1; step <= 5; ++step) {
      auto other = byNumber.find(w.number + step);
      EXPECT_TRUE(other == byNumber.end())
          << w.name << " + " << step << " is " << other->second << "'s number";
    }
  }
}

}  // namespace
