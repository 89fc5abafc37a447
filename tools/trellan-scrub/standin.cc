#include "tools/trellan-scrub/standin.h"

#include <array>
#include <cstring>

namespace scrub {

namespace {

// Synthetic names: a first and a second part joined, so the lists are short and still give
// over a thousand names each, none of them a name from a register of real people.
constexpr std::array<std::string_view, 48> kFamilyHead = {
    "Ash",  "Bram",  "Cal",   "Dun",  "Eld",  "Fen",   "Gar",   "Hal",  "Ivor", "Jarl",
    "Kest", "Lind",  "Marl",  "Nor",  "Oak",  "Pell",  "Quill", "Rad",  "Sel",  "Tor",
    "Ulm",  "Vard",  "Wes",   "Yarl", "Zell", "Brack", "Corm",  "Dray", "Elm",  "Frost",
    "Glen", "Hask",  "Iver",  "Kell", "Lark", "Mor",   "Nett",  "Orr",  "Pim",  "Rook",
    "Stan", "Thorn", "Umber", "Vell", "Wick", "Yew",   "Brin",  "Cad"};
constexpr std::array<std::string_view, 32> kFamilyTail = {
    "brook", "by",   "cott", "dale", "den",  "field", "ford",  "gate",  "ham",   "holm",   "hurst",
    "ley",   "low",  "mere", "mont", "more", "ridge", "shaw",  "stead", "stone", "thorpe", "ton",
    "vale",  "wain", "ward", "well", "wick", "win",   "worth", "wood",  "ery",   "ington"};
constexpr std::array<std::string_view, 40> kGivenHead = {
    "Al",  "Bri",  "Cal", "Dar", "El",  "Fen", "Gil",  "Hal", "Ir",  "Jas",
    "Kel", "Lin",  "Mar", "Nel", "Or",  "Per", "Quin", "Ros", "Sel", "Tam",
    "Ul",  "Val",  "Wyn", "Yas", "Zan", "Ad",  "Bel",  "Cor", "Del", "Em",
    "Fa",  "Gwen", "Is",  "Jo",  "Ka",  "Lor", "Mi",   "Na",  "Ri",  "Ta"};
constexpr std::array<std::string_view, 24> kGivenTail = {
    "a",   "an", "bel", "den", "do",  "en", "er", "ia",  "ic",  "ie", "in",  "is",
    "ith", "la", "lo",  "na",  "nor", "o",  "ra", "ric", "ton", "us", "wen", "yn"};
constexpr std::array<std::string_view, 32> kStreetName = {
    "Larkmoor",   "Ashvale",    "Brindle",      "Copperfen",   "Dunmere",   "Elmwick",
    "Fernhollow", "Glenrow",    "Hollin",       "Ivybank",     "Juniper",   "Kestrel",
    "Lindenfold", "Millbeck",   "Northgale",    "Oakhurst",    "Pennyreed", "Quarrow",
    "Rookwood",   "Sallowmere", "Thistlecombe", "Underhill",   "Vetchley",  "Willowbrae",
    "Yarrowdale", "Alderwick",  "Brackenridge", "Cobblestone", "Dovecote",  "Emberlane",
    "Foxglove",   "Greywether"};
constexpr std::array<std::string_view, 8> kStreetKind = {"Road", "Lane",  "Street", "Avenue",
                                                         "Way",  "Close", "Drive",  "Row"};
constexpr std::array<std::string_view, 24> kCityHead = {
    "Ash",   "Bel",   "Carn", "Dor",    "Elm",   "Fair", "Glen",  "Hart",
    "Iron",  "Kings", "Long", "Mill",   "New",   "Old",  "Port",  "Red",
    "Stone", "Thorn", "Up",   "Wester", "Brook", "Cold", "Green", "High"};
constexpr std::array<std::string_view, 16> kCityTail = {
    "bury",  "chester", "combe", "field", "ford", "gate", "haven", "holt",
    "mouth", "port",    "stead", "stow",  "ton",  "vale", "wich",  "worth"};

// ASCII only and independent of the locale; bytes of a multibyte character are none of the three.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }

// Bytes drawn from the keyed hash of a label and a value: 32 at a time, each run of 32 under
// its own counter, so a value of any length gets as many as it needs.
class Draw {
 public:
  // Keeps views and a reference, so the hash, the label and the value must outlive the Draw.
  Draw(platform::Hmac& hmac, std::string_view label, std::string_view v)
      : hmac_(hmac), label_(label), v_(v) {}
  unsigned char next() {
    if (at_ == platform::Hmac::kSize) refill();
    return sum_[at_++];
  }

 private:
  void refill() {
    if (round_ == 0) {
      sum_ = hmac_.Of(label_, v_);
    } else {
      // The first 32 bytes come under the plain label, the next under id#1, then id#2 and so on.
      // Without the counter a long value would repeat the same 32 bytes.
      std::string label(label_);
      label += '#';
      label += std::to_string(round_);
      sum_ = hmac_.Of(label, v_);
    }
    ++round_;
    at_ = 0;
  }
  platform::Hmac& hmac_;
  std::string_view label_;
  std::string_view v_;
  platform::Hmac::Sum sum_{};
  size_t at_ = platform::Hmac::kSize;
  int round_ = 0;
};

// Leading bytes of a UTF-8 character and the bytes that continue it.
bool continues(unsigned char c) { return (c & 0xC0) == 0x80; }

uint64_t first8(const platform::Hmac::Sum& s) {
  uint64_t v = 0;
  // Put together from the highest byte down, so the number is the same on machines of either byte
  // order.
  for (int i = 0; i < 8; ++i) v = (v << 8) | s[i];
  return v;
}

// The value without the blanks around it: what a stand-in is derived from, so that " 123 " and
// "123" are one value.
std::string_view core(std::string_view v) {
  size_t b = v.find_first_not_of(" \t");
  // A value of blanks alone gives an empty view; substr with npos as its start would throw.
  if (b == std::string_view::npos) return {};
  return v.substr(b, v.find_last_not_of(" \t") + 1 - b);
}

// A name as it is keyed: without blanks around it and in upper case, so that "Smith" and
// "SMITH " get one stand-in (written in the case of each).
std::string nameKey(std::string_view v) {
  std::string key(core(v));
  for (char& c : key) c = isLower(c) ? static_cast<char>(c - 'a' + 'A') : c;
  return key;
}

}  // namespace

// Only the kinds of letters in `like` count: SMITH gives YARLHURST, smith gives yarlhurst, and
// Smith, or a value without letters, gives Yarlhurst.
std::string InCaseOf(std::string_view word, std::string_view like) {
  bool upper = false, lower = false;
  for (char c : like) {
    upper = upper || isUpper(c);
    lower = lower || isLower(c);
  }
  std::string out(word);
  if (upper && !lower) {
    for (char& c : out) c = isLower(c) ? static_cast<char>(c - 'a' + 'A') : c;
  } else if (lower && !upper) {
    for (char& c : out) c = isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
  } else {
    bool start = true;
    for (char& c : out) {
      if (start && isLower(c)) c = static_cast<char>(c - 'a' + 'A');
      if (!start && isUpper(c)) c = static_cast<char>(c - 'A' + 'a');
      // Anything but an ASCII letter starts a new word, so "475 emberlane lane" becomes "475
      // Emberlane Lane".
      start = !(isUpper(c) || isLower(c));
    }
  }
  return out;
}

std::string StandIns::shaped(std::string_view label, std::string_view v) {
  // Seeded without the outer blanks, while the loop walks the whole value. Blanks use up no drawn
  // byte, so " 123 " gets the digits of "123" with its blanks in place. Case is not folded here,
  // as it is in pick().
  Draw draw(*hmac_, label, core(v));
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (isDigit(c)) {
      out += static_cast<char>('0' + draw.next() % 10);
    } else if (isUpper(c)) {
      out += static_cast<char>('A' + draw.next() % 26);
    } else if (isLower(c)) {
      out += static_cast<char>('a' + draw.next() % 26);
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      // One letter for the whole character, however many bytes it takes.
      while (i + 1 < v.size() && continues(static_cast<unsigned char>(v[i + 1]))) ++i;
      out += static_cast<char>('a' + draw.next() % 26);
    } else {
      out += c;
    }
  }
  return out;
}

uint64_t StandIns::pick(std::string_view label, std::string_view v) {
  return first8(hmac_->Of(label, nameKey(v)));
}

std::string StandIns::Identifier(std::string_view v) { return shaped("id", v); }
std::string StandIns::ControlID(std::string_view v) { return shaped("control-id", v); }
std::string StandIns::Phone(std::string_view v) { return shaped("phone", v); }

std::string StandIns::Family(std::string_view v) {
  if (v.empty()) return {};
  uint64_t r = pick("family", v);
  // The remainder picks the head and the quotient the tail, so the two vary independently: 503
  // gives 503 % 48 = 23, Yarl, and 503 / 48 = 10, hurst.
  std::string name(kFamilyHead[r % kFamilyHead.size()]);
  name += kFamilyTail[(r / kFamilyHead.size()) % kFamilyTail.size()];
  return InCaseOf(name, v);
}

std::string StandIns::Given(std::string_view v) {
  if (v.empty()) return {};
  uint64_t r = pick("given", v);
  std::string name(kGivenHead[r % kGivenHead.size()]);
  name += kGivenTail[(r / kGivenHead.size()) % kGivenTail.size()];
  return InCaseOf(name, v);
}

std::string StandIns::Middle(std::string_view v) {
  if (v.empty()) return {};
  bool initial = v.size() == 1 || (v.size() == 2 && v[1] == '.');
  if (!initial) return Given(v);
  std::string out(1, static_cast<char>('A' + pick("initial", v) % 26));
  if (v.size() == 2) out += '.';
  return InCaseOf(out, v);
}

std::string StandIns::Street(std::string_view v) {
  if (v.empty()) return {};
  uint64_t r = pick("street", v);
  size_t digits = 0;
  while (digits < v.size() && isDigit(v[digits])) ++digits;
  std::string out;
  if (digits > 0) {
    // Only the leading digits are redrawn, under their own label, and the rest of the line is
    // replaced whole: 123 MAIN ST became 475 EMBERLANE LANE in the pinned test.
    out = shaped("house", v.substr(0, digits));
    // A house number does not begin with 0, so a drawn 0 becomes 1 to 9.
    if (out[0] == '0') out[0] = static_cast<char>('1' + r % 9);
    out += ' ';
  }
  // Name and kind use different bits of the number, so that one does not settle the other.
  out += kStreetName[(r >> 8) % kStreetName.size()];
  out += ' ';
  out += kStreetKind[(r >> 16) % kStreetKind.size()];
  return InCaseOf(out, v);
}

std::string StandIns::City(std::string_view v) {
  if (v.empty()) return {};
  uint64_t r = pick("city", v);
  std::string name(kCityHead[r % kCityHead.size()]);
  name += kCityTail[(r / kCityHead.size()) % kCityTail.size()];
  return InCaseOf(name, v);
}

// No key is involved: the first three characters stay as they are, 62704 giving 627. A shorter
// value stays whole.
std::string StandIns::Zip(std::string_view v) { return std::string(core(v).substr(0, 3)); }

std::string StandIns::Email(std::string_view v) {
  size_t at = v.rfind('@');
  if (at == std::string_view::npos) return Identifier(v);
  std::string out = shaped("email", v.substr(0, at));
  out += '@';
  std::string_view domain = v.substr(at + 1);
  // The part from the last dot on is copied: for mail.example.org, "mail.example" is redrawn and
  // ".org" stays. The domain is hashed apart from the name before it, so two addresses at one
  // domain still share one.
  size_t last = domain.rfind('.');
  if (last == std::string_view::npos) {
    out += shaped("email-domain", domain);
  } else {
    out += shaped("email-domain", domain.substr(0, last));
    out += domain.substr(last);
  }
  return out;
}

std::string StandIns::Url(std::string_view v) {
  size_t scheme = v.find("://");
  if (scheme == std::string_view::npos) return shaped("url", v);
  // The scheme and its "://" stay, so the result still reads as a URL.
  std::string out(v.substr(0, scheme + 3));
  out += shaped("url", v.substr(scheme + 3));
  return out;
}

int StandIns::ShiftDays(std::string_view patientID) {
  uint64_t r = pick("shift", patientID);
  int days = static_cast<int>(r % 730);  // 0..729: -365..-1 and 1..365
  // Leaves out 0, which would keep the true dates: 364 gives -1, 365 gives 1, and 442 gives 78.
  return days < 365 ? days - 365 : days - 364;
}

}  // namespace scrub
