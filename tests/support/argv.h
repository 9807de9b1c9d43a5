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
  Argv(std::string program, const std::vector<std::string> &words) : words_{std::move(program)} {
    words_.insert(words_.end(), words.begin(), words.end());
    for (std::string &word : words_) {
      pointers_.push_back(word.data());
    }
    pointers_.push_back(nullptr);
  }
  Argv(const Argv &) = delete;
  Argv &operator=(const Argv &) = delete;

  int argc() const { return static_cast<int>(words_.size()); }
  char **argv() { return pointers_.data(); }

private:
  std::vector<std::string> words_;
  std::vector<char *> pointers_;
};

} // namespace testing_support
