/*
 * Gathers and frees the problems of remembered messages and counts the bytes they hold, allocating
 * `more` only when needed.
 */
#include "tools/trellan-proxy/remembered.h"

#include <algorithm>

#include "platform/text.h"

namespace proxy {

// With 8-byte pointers: 20 bytes of numbers, 4 of bits and type, 8 of pointer and 24 of `chars`
// make 56, so another field would not fit.
static_assert(sizeof(Awaiting) <= 56, "thousands of these wait on each pair");

void Awaiting::addProblem(std::string text) {
  if (!more) more = std::make_unique<More>();
  more->problems.push_back(std::move(text));
}

std::vector<std::string> Awaiting::problems() const {
  std::vector<std::string> all;
  if (more) all = more->problems;
  if (noID) all.emplace_back("no MSH-10");
  if (repeated) all.push_back(platform::Sprintf("MSH-10 %s is already awaiting an ACK", shown()));
  return all;
}

void Awaiting::dropProblems() {
  noID = repeated = 0;
  if (!more) return;
  // Inline text leaves only problems in `more`; otherwise id() still reads its text.
  if (textInline()) {
    more.reset();
  } else {
    // clear() would keep the capacity that held() counts.
    std::vector<std::string>().swap(more->problems);
  }
}

size_t Awaiting::held() const {
  size_t n = sizeof(Awaiting);
  if (more) {
    n += sizeof(More) + more->text.capacity() + more->problems.capacity() * sizeof(std::string);
    for (const std::string& s : more->problems) n += s.capacity();
  }
  return n;
}

// Walks the whole list, so its cost grows with the messages remembered.
size_t Tracked::held() const {
  size_t n = hashes.bytes();
  for (const Awaiting& a : list) n += a.held();
  return n;
}

}  // namespace proxy
