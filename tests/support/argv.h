// The argument vector of a main-style entry point, built from words.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// argv[0] the program, then the words, then a null pointer. The entry point
// may permute the pointers (getopt does); the words stay as given.
class Argv {
public:
  // words[0] is the program.
  explicit Argv(std::vector<std::string> words) : words_(std::move(words)) {
    for (std::string &word : words_) {
      pointers_.push_back(word.data());
    }
    pointers_.push_back(nullptr);
  }
  Argv(std::string program, const std::vector<std::string> &words)
      : Argv(with_program(std::move(program), words)) {}
  Argv(const Argv &) = delete;
  Argv &operator=(const Argv &) = delete;

  int argc() const { return static_cast<int>(words_.size()); }
  char **argv() { return pointers_.data(); }

private:
  static std::vector<std::string> with_program(std::string program, const std::vector<std::string> &words) {
    std::vector<std::string> all{std::move(program)};
    all.insert(all.end(), words.begin(), words.end());
    return all;
  }

  std::vector<std::string> words_;
  std::vector<char *> pointers_;
};

} // namespace testing_support
