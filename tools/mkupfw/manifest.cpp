/*
 * Turns a manifest into the section list and file list of a PackageInput. read_manifest loads the
 * text and takes the folder from the path, parse_manifest walks the lines and counts them, and
 * parse_line turns the words of one line into a section and a file name. Parsing stops at the
 * first bad line, and the sections of the lines before it stay in the input.
 */
#include "tools/mkupfw/manifest.h"

#include <vector>

#include "platform/console.h"
#include "platform/platform.h"
#include "tools/mkupfw/files.h"
#include "tools/mkupfw/sections.h"

namespace mkupfw {
namespace {

// The words of a line up to its comment.
std::vector<std::string_view> words_of(std::string_view line) {
  // The "#" counts even inside a word, so "name=a#b" is read as "name=a".
  line = line.substr(0, line.find('#'));
  std::vector<std::string_view> words;
  for (size_t at = line.find_first_not_of(" \t\r"); at != std::string_view::npos;
       at = line.find_first_not_of(" \t\r", at)) {
    const size_t end = line.find_first_of(" \t\r", at);
    words.push_back(line.substr(at, end - at));
    // After a last word that runs to the end of the line, at is npos, the next search finds
    // nothing and the loop ends.
    at = end;
  }
  return words;
}

// One section line; "" or the reason.
std::string parse_line(const std::vector<std::string_view> &words, const std::string &folder,
                       PackageInput *input) {
  if (words.size() < 2) {
    return "a section line is ENTRY FILE [KEY=VALUE...]";
  }
  SectionLayout section;
  std::string reason = take_entry(words[0], &section);
  for (size_t i = 2; reason.empty() && i < words.size(); ++i) {
    reason = apply_option(words[i], &section.info);
  }
  if (!reason.empty()) {
    return reason;
  }
  const std::string file = words[1][0] == '/' ? std::string(words[1]) : folder + std::string(words[1]);
  // Looking for the file now lets the message carry the manifest's line number.
  if (platform::os().access(file.c_str()) != 0) {
    return "no file " + file;
  }
  // Both lists grow together, and only once the line has passed, so a section and its file share
  // one position.
  input->sections.push_back(std::move(section));
  input->files.push_back(file);
  return "";
}

} // namespace

bool parse_manifest(std::string_view text, const std::string &folder, PackageInput *input,
                    std::string *error) {
  // Blank and comment lines are counted too, so the number matches what an editor shows.
  for (int number = 1; !text.empty(); ++number) {
    const size_t newline = text.find('\n');
    const std::vector<std::string_view> words = words_of(text.substr(0, newline));
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (words.empty()) {
      continue;
    }
    if (const std::string reason = parse_line(words, folder, input); !reason.empty()) {
      *error = std::to_string(number) + ": " + reason;
      return false;
    }
  }
  return true;
}

bool read_manifest(const std::string &path, PackageInput *input) {
  std::string text;
  if (!read_whole_file(path, &text)) {
    return false;
  }
  const size_t slash = path.rfind('/');
  // The slash is kept because file names are appended directly: "rel/m.txt" gives "rel/", and a
  // plain "m.txt" gives "".
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string error;
  if (!parse_manifest(text, folder, input, &error)) {
    platform::err("mkupfw: %s:%s\n", path.c_str(), error.c_str());
    return false;
  }
  return true;
}

} // namespace mkupfw
