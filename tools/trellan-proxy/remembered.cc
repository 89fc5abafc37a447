#include "tools/trellan-proxy/remembered.h"

#include <algorithm>

#include "platform/text.h"

namespace proxy {

static_assert(sizeof(Awaiting) <= 56, "thousands of these wait on each pair");

std::string ShownID(std::string_view kept, size_t size) {
  if (size == 0) return "(none)";
  std::string s(kept);
  if (size > kKeptID) s += "...";
  return s;
}

Awaiting::Awaiting(IDRef id, uint8_t ref, std::string_view type, platform::MonoTime at,
                   std::vector<std::string> problems, bool repeatedID)
    : hash(ShortHash(id.hash)),
      lastByte(at.time_since_epoch().count()),
      idSize(static_cast<uint32_t>(std::min<size_t>(id.size, UINT32_MAX))),
      idKept(static_cast<uint16_t>(id.kept.size()) & 0x1ff),
      noID(id.size == 0),
      repeated(repeatedID),
      typeRef(ref),
      ownType(static_cast<uint8_t>(ref == kOwnType ? type.size() : 0)) {
  static_assert(kKeptID < (1 << 9) && kKeptType + 3 < (1 << 7));
  std::string_view own = ref == kOwnType ? type : std::string_view();
  if (textInline()) {
    std::copy(id.kept.begin(), id.kept.end(), chars);
    std::copy(own.begin(), own.end(), chars + idKept);
  } else {
    more = std::make_unique<More>();
    more->text.reserve(id.kept.size() + own.size());
    more->text.append(id.kept).append(own);
  }
  if (!problems.empty()) {
    if (!more) more = std::make_unique<More>();
    more->problems = std::move(problems);
  }
}

bool Awaiting::Is(const IDRef& r) const {
  return hash == ShortHash(r.hash) && idSize == std::min<size_t>(r.size, UINT32_MAX) &&
         id() == r.kept;
}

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
  if (textInline()) {
    more.reset();
  } else {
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

Tracked::Iterator Tracked::find(const IDRef& id) {
  if (!hashes.MayHold(ShortHash(id.hash))) return list.end();
  return std::find_if(list.begin(), list.end(), [&](const Awaiting& a) { return a.Is(id); });
}

Awaiting Tracked::take(Iterator it) {
  Awaiting a = std::move(*it);
  list.erase(it);
  hashes.Remove(a.hash);
  return a;
}

size_t Tracked::held() const {
  size_t n = hashes.bytes();
  for (const Awaiting& a : list) n += a.held();
  return n;
}

}  // namespace proxy
