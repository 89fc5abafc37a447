/*
 * Filters HL7 messages by a list of conditions and turns those that match into text in one of five
 * modes. A caller runs Start once, Take for each block and Finish once, and can stop reading when
 * full() is true. Take parses the block into message_, settles its character set, tests the
 * conditions and hands the message to the writer for the mode. Most output is appended at once,
 * but counts and table rows are held until Finish, because their order or widths depend on all the
 * messages. The writers share scratch_ for the value in hand and add to invalid_ as they convert
 * bytes to UTF-8.
 */
#include "tools/trellan-query/query.h"

#include <algorithm>
#include <array>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "hl7/field_names.h"
#include "hl7/visible.h"
#include "platform/text.h"

namespace query {

using platform::Errorf;
using platform::Fail;

namespace {

// The width of text in a terminal's columns, counted as characters of UTF-8.
size_t columns(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so an E with acute
    // accent, C3 89, adds one column and not two.
    if ((c & 0xC0) != 0x80) n++;
  }
  return n;
}

// Text already as wide as wanted gets nothing and is never cut. The test also keeps the unsigned
// subtraction from wrapping round.
void pad(std::string& out, size_t have, size_t want) {
  if (have < want) out.append(want - have, ' ');
}

// Text made safe for a line of TSV or a table: control characters by name, TAB too.
void appendCell(std::string& out, std::string_view s) {
  // The search for TABs starts where this cell does, so the TABs already written between earlier
  // columns stay. The replacement holds no TAB, so looking again from the same place cannot loop.
  size_t at = out.size();
  hl7::AppendNameControls(out, s);
  for (size_t i = out.find('\t', at); i != std::string::npos; i = out.find('\t', i)) {
    out.replace(i, 1, "<HT>");
  }
}

// A CSV field as RFC 4180 quotes it: in double quotes, its quotes doubled, when it holds a
// comma, a quote, CR or LF.
// The bytes that make a CSV field need quotes; a table, since every value is looked at.
constexpr std::array<bool, 256> kQuoted = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {',', '"', '\r', '\n'}) t[c] = true;
  return t;
}();

// Whether `s` holds a byte that makes a CSV field need quotes. Every value is looked at, so
// sixteen bytes are compared at once where the processor can.
bool needsQuotes(std::string_view s) {
  const char* p = s.data();
  const char* e = p + s.size();
#if defined(__SSE2__)
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  // The load takes any address, so the text needs no alignment. A value of 20 bytes is one block
  // of 16 here, and the last 4 go through the table below.
  for (; e - p >= 16; p += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, quote)),
                               _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)));
    if (_mm_movemask_epi8(hit) != 0) return true;
  }
#endif
  // Checks what the blocks left over, or the whole text where SSE2 is missing. The cast matters
  // because a plain char may be negative, which would index outside the table.
  return std::any_of(p, e, [](char c) { return kQuoted[static_cast<unsigned char>(c)]; });
}

// A value of 5"6 becomes "5""6" with its outer quotes. Line ends within a quoted value are kept as
// they are, so one row may span several lines. An empty value is written as nothing.
void appendCSV(std::string& out, std::string_view s) {
  bool quote = needsQuotes(s);
  if (!quote) {
    out.append(s);
    return;
  }
  out.push_back('"');
  for (char c : s) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

// A message whose encoding gives no repetition character yields 0, which must not end up in the
// output, so the usual ~ takes its place.
char repetitionOf(const hl7::Message& m) {
  char r = m.encoding().repetition;
  return r != 0 ? r : '~';
}

// No values and one empty value both give empty text, so the joined form does not tell them apart.
std::string joined(const std::vector<std::string>& values, char sep) {
  std::string out;
  for (size_t i = 0; i < values.size(); i++) {
    if (i > 0) out.push_back(sep);
    out.append(values[i]);
  }
  return out;
}

}  // namespace

// The match is exact, so "CSV" in capitals is refused.
platform::ErrorOr<Format> ParseFormat(std::string_view text) {
  if (text == "tsv") return Format::kTSV;
  if (text == "csv") return Format::kCSV;
  if (text == "jsonl") return Format::kJSONL;
  if (text == "table") return Format::kTable;
  return Fail(Errorf("-format must be tsv, csv, jsonl or table, got %q", text));
}

// Blanks around a path are dropped, so "MSH-10, PID-5" works. The first path that cannot be read
// fails the whole list. The order is kept, since it becomes the order of the columns.
platform::ErrorOr<std::vector<hl7::Path>> ParseSelect(std::string_view text) {
  std::vector<hl7::Path> out;
  for (std::string_view piece : platform::SplitAll(text, ',')) {
    platform::ErrorOr<hl7::Path> p = hl7::ParsePath(platform::Trim(piece));
    if (!p) return Fail(p.error().Prefixed("in -select: "));
    out.push_back(std::move(*p));
  }
  return out;
}

Query::Query(Config config) : config_(std::move(config)) {}

hl7::Charset Query::charsetOf(const hl7::Message& m) {
  // A set given in the configuration wins over whatever the message declares.
  if (config_.charset) return *config_.charset;
  // Messages of one input mostly declare the same set: its name is read once.
  std::string_view msh18 = m.Field(m.Segment(0), 18).raw;
  // Before any message both declared_ is empty and declaredSet_ is default-made, so a first
  // message with an empty MSH-18 gets the default set without Declared being called. That default
  // therefore has to be the right set for a message that names none.
  if (msh18 != declared_) {
    declared_.assign(msh18);
    declaredSet_ = hl7::Charset::Declared(m);
  }
  return declaredSet_;
}

void Query::appendShown(std::string& out, const hl7::Message& m, const hl7::Part& part, bool text,
                        const hl7::Charset& cs) {
  // Literal parts and those not asked for as text keep their delimiters and escapes as written,
  // with just the character set converted. Both calls return a number that is added to invalid_,
  // so every value should be written through here or counted the same way.
  if (text && !part.literal) {
    invalid_ += hl7::AppendShownText(out, m, part, cs);
  } else {
    invalid_ += cs.AppendUTF8(out, part.raw);
  }
}

std::vector<std::string> Query::values(const hl7::Message& m, const hl7::Path& p,
                                       const hl7::Charset& cs) {
  std::vector<std::string> out;
  for (const hl7::Part& part : hl7::Evaluate(m, p)) {
    appendShown(out.emplace_back(), m, part, p.textual(), cs);
  }
  return out;
}

// The CSV header does not wait for a match, so a search that finds nothing still has it. A table's
// header is left to Finish, when the widths are known.
void Query::Start(std::string& out) {
  if (config_.mode != Mode::kSelect || config_.format != Format::kCSV) return;
  for (size_t i = 0; i < config_.select.size(); i++) {
    if (i > 0) out.push_back(',');
    appendCSV(out, config_.select[i].text);
  }
  out.push_back('\n');
}

bool Query::Take(std::string_view message, const Source& source, std::string& out) {
  // Tested before parsing, so calls made after the limit change neither the count nor the output.
  if (full()) return false;
  // A true result means the block was refused as a message. One message_ is reused for all blocks,
  // so nothing taken from it may be kept past the next call.
  if (message_.Reset(message)) return false;
  const hl7::Message* m = &message_;
  hl7::Charset cs = charsetOf(*m);
  // The first condition that fails ends the work on this message. With no conditions every message
  // matches.
  for (const hl7::Condition& c : config_.where) {
    if (!hl7::Holds(c, *m, cs)) return false;
  }
  // Raised before anything is written: writeExport and writeShow take a value above 1 to mean that
  // an earlier message needs a blank line after it.
  matched_++;
  switch (config_.mode) {
    case Mode::kExport:
      writeExport(out, *m, cs);
      break;
    case Mode::kSelect:
      writeRow(out, *m, cs);
      break;
    case Mode::kShow:
      writeShow(out, *m, source, cs);
      break;
    case Mode::kCount:
      // A path that is absent and one that is empty both give empty text and share one entry,
      // which Finish shows as (empty).
      value(scratch_, *m, config_.count, cs);
      // The text is copied into the map just for a value not seen before. The map grows with the
      // distinct values, not with the messages.
      if (auto it = counts_.find(scratch_); it != counts_.end()) {
        it->second++;
      } else {
        counts_.emplace(scratch_, 1);
      }
      break;
    case Mode::kJSON:
      writeJSON(out, *m, cs);
      break;
  }
  return true;
}

void Query::writeExport(std::string& out, const hl7::Message& m, const hl7::Charset& cs) {
  if (!config_.terminal) {
    // Bytes as they are, so the export can be sent again; the LF after the last CR ends the
    // message's line for line tools (grep -c, wc -l).
    for (const hl7::Part& seg : m.Segments()) out.append(seg.raw).push_back('\r');
    out.push_back('\n');
    return;
  }
  if (matched_ > 1) out.push_back('\n');
  for (const hl7::Part& seg : m.Segments()) {
    // On a terminal the bytes are first converted to UTF-8 and then their control characters are
    // named, so the message cannot act on the screen. This form is for reading, not for sending
    // again.
    std::string line;
    invalid_ += cs.AppendUTF8(line, seg.raw);
    hl7::AppendNameControls(out, line);
    out.push_back('\n');
  }
}

void Query::value(std::string& out, const hl7::Message& m, const hl7::Path& p,
                  const hl7::Charset& cs) {
  // appendShown adds to the end, so the value before has to be cleared or it would run into this
  // one.
  out.clear();
  if (!p.every()) {
    hl7::Part part = hl7::EvaluateFirst(m, p);
    if (part.present) appendShown(out, m, part, p.textual(), cs);
    return;
  }
  // For a path over every repetition, the values A and B of a message that uses ~ become A~B.
  out = joined(values(m, p, cs), repetitionOf(m));
}

void Query::writeRow(std::string& out, const hl7::Message& m, const hl7::Charset& cs) {
  switch (config_.format) {
    case Format::kTSV:
      for (size_t i = 0; i < config_.select.size(); i++) {
        if (i > 0) out.push_back('\t');
        value(scratch_, m, config_.select[i], cs);
        // A TAB or line end inside a value would break the row into wrong columns or lines, so it
        // is written by name. CSV keeps such bytes, since its quotes hold them.
        appendCell(out, scratch_);
      }
      out.push_back('\n');
      break;
    case Format::kCSV:
      for (size_t i = 0; i < config_.select.size(); i++) {
        if (i > 0) out.push_back(',');
        value(scratch_, m, config_.select[i], cs);
        appendCSV(out, scratch_);
      }
      out.push_back('\n');
      break;
    case Format::kJSONL: {
      out.push_back('{');
      for (size_t i = 0; i < config_.select.size(); i++) {
        const hl7::Path& p = config_.select[i];
        if (i > 0) out.push_back(',');
        platform::AppendJSONString(out, p.text);
        out.push_back(':');
        // A path for one value gives a string, or null when the message lacks it, so JSON Lines
        // can tell absent from empty where the other formats cannot.
        if (!p.every()) {
          hl7::Part part = hl7::EvaluateFirst(m, p);
          if (!part.present) {
            out.append("null");
            continue;
          }
          scratch_.clear();
          appendShown(scratch_, m, part, p.textual(), cs);
          platform::AppendJSONString(out, scratch_);
          continue;
        }
        // A path over every repetition is an array however many values there are, so a reader
        // finds the same type on each line.
        std::vector<std::string> vs = values(m, p, cs);
        {
          out.push_back('[');
          for (size_t j = 0; j < vs.size(); j++) {
            if (j > 0) out.push_back(',');
            platform::AppendJSONString(out, vs[j]);
          }
          out.push_back(']');
        }
      }
      out.append("}\n");
      break;
    }
    case Format::kTable: {
      std::vector<std::string> cells;
      for (const hl7::Path& p : config_.select) {
        value(scratch_, m, p, cs);
        // Cells are made printable before they are stored, so Finish measures what will be shown:
        // a TAB counts as the four columns of <HT>.
        appendCell(cells.emplace_back(), scratch_);
      }
      table_.push_back(std::move(cells));
      break;
    }
  }
}

void Query::writeShow(std::string& out, const hl7::Message& m, const Source& source,
                      const hl7::Charset& cs) {
  constexpr size_t kPathWidth = 12;
  constexpr size_t kNameWidth = 34;
  if (matched_ > 1) out.push_back('\n');
  out.append("#" + std::to_string(source.index));
  if (!source.name.empty()) {
    out.push_back(' ');
    hl7::AppendNameControls(out, source.name);
  }
  out.push_back('\n');
  // One line: the path, the name when there is one, the value shown safe for a terminal.
  auto line = [&](size_t depth, const std::string& path, std::string_view name,
                  const hl7::Part& part, bool text) {
    // The indent counts toward the path's width, so values line up at every depth. PID-3 with its
    // two blanks takes 7 columns and gets 5 more. The two blanks come before the padding, so a
    // longer path still has a gap after it.
    size_t at = out.size();
    out.append(2 * depth, ' ');
    out.append(path);
    out.append("  ");
    pad(out, out.size() - at, kPathWidth);
    if (!name.empty()) {
      size_t nameAt = out.size();
      out.append(name);
      out.append("  ");
      pad(out, out.size() - nameAt, kNameWidth);
    }
    std::string value;
    appendShown(value, m, part, text, cs);
    hl7::AppendNameControls(out, value);
    out.push_back('\n');
  };
  // Counts each segment name within this message: the first OBX is shown as OBX, the second as
  // OBX[2].
  std::map<std::string, int64_t, std::less<>> seen;
  for (const hl7::Part& seg : m.Segments()) {
    std::string segName(m.SegmentName(seg));
    int64_t occurrence = ++seen[segName];
    std::string segPath = segName;
    if (occurrence > 1) segPath += "[" + std::to_string(occurrence) + "]";
    std::vector<hl7::Part> fields = m.Fields(seg);
    for (size_t f = 0; f < fields.size(); f++) {
      const hl7::Part& field = fields[f];
      // Empty fields get no line, but the numbers come from the position, so those after them keep
      // their own.
      if (field.raw.empty()) continue;
      std::string fieldPath = segPath + "-" + std::to_string(f + 1);
      std::string_view name = hl7::FieldName(segName, static_cast<int64_t>(f + 1));
      std::vector<hl7::Part> reps = m.Repetitions(field);
      // True when the field has no inner structure. It is then shown as text on one line;
      // otherwise the line shows it as written and its parts follow below.
      bool single = reps.size() == 1 && m.Components(reps[0]).size() == 1 &&
                    m.Subcomponents(reps[0]).size() == 1;
      line(0, fieldPath, name, field, single);
      if (single) continue;
      // Components (and subcomponents) of a repetition beneath it, at `depth`.
      auto components = [&](const hl7::Part& rep, const std::string& repPath, size_t depth) {
        // For 12345^^^HOSP^MR in PID-3 this writes PID-3.1, PID-3.4 and PID-3.5; the two empty
        // components are passed over without shifting the numbers.
        std::vector<hl7::Part> comps = m.Components(rep);
        for (size_t c = 0; c < comps.size(); c++) {
          if (comps[c].raw.empty()) continue;
          std::string compPath = repPath + "." + std::to_string(c + 1);
          std::vector<hl7::Part> subs = m.Subcomponents(comps[c]);
          if (comps.size() > 1 || subs.size() > 1) line(depth, compPath, "", comps[c], true);
          if (subs.size() <= 1) continue;
          for (size_t s = 0; s < subs.size(); s++) {
            if (subs[s].raw.empty()) continue;
            line(depth + 1, compPath + "." + std::to_string(s + 1), "", subs[s], true);
          }
        }
      };
      // A lone repetition gets no [1] in its path and no line of its own, because the field's line
      // already shows it.
      if (reps.size() == 1) {
        components(reps[0], fieldPath, 1);
        continue;
      }
      for (size_t r = 0; r < reps.size(); r++) {
        if (reps[r].raw.empty()) continue;
        std::string repPath = fieldPath + "[" + std::to_string(r + 1) + "]";
        // A repetition without inner structure is complete on its own line, so its components are
        // not listed again.
        bool plain = m.Components(reps[r]).size() == 1 && m.Subcomponents(reps[r]).size() == 1;
        line(1, repPath, "", reps[r], plain);
        if (!plain) components(reps[r], repPath, 2);
      }
    }
  }
}

// Nests arrays as field, repetition, component, subcomponent. DOE^JANE in PID-5 becomes
// [[["DOE"],["JANE"]]] at index 4 of the fields. Unlike writeShow it passes over nothing empty,
// because here the position in the array is the part's number less one.
void Query::writeJSON(std::string& out, const hl7::Message& m, const hl7::Charset& cs) {
  auto str = [&](const hl7::Part& p) {
    std::string text;
    appendShown(text, m, p, true, cs);
    platform::AppendJSONString(out, text);
  };
  out.append("{\"segments\":[");
  bool firstSeg = true;
  for (const hl7::Part& seg : m.Segments()) {
    if (!firstSeg) out.push_back(',');
    firstSeg = false;
    out.append("{\"name\":");
    std::string name;
    // The name is converted like any value, since it too comes from the input and the JSON has to
    // be UTF-8.
    invalid_ += cs.AppendUTF8(name, m.SegmentName(seg));
    platform::AppendJSONString(out, name);
    out.append(",\"fields\":[");
    std::vector<hl7::Part> fields = m.Fields(seg);
    for (size_t f = 0; f < fields.size(); f++) {
      if (f > 0) out.push_back(',');
      out.push_back('[');
      std::vector<hl7::Part> reps = m.Repetitions(fields[f]);
      for (size_t r = 0; r < reps.size(); r++) {
        if (r > 0) out.push_back(',');
        out.push_back('[');
        std::vector<hl7::Part> comps = m.Components(reps[r]);
        for (size_t c = 0; c < comps.size(); c++) {
          if (c > 0) out.push_back(',');
          out.push_back('[');
          std::vector<hl7::Part> subs = m.Subcomponents(comps[c]);
          for (size_t s = 0; s < subs.size(); s++) {
            if (s > 0) out.push_back(',');
            str(subs[s]);
          }
          out.push_back(']');
        }
        out.push_back(']');
      }
      out.push_back(']');
    }
    out.append("]}");
  }
  out.append("]}\n");
}

void Query::Finish(std::string& out) {
  if (config_.mode == Mode::kCount) {
    std::vector<std::pair<std::string, int64_t>> rows(counts_.begin(), counts_.end());
    // Most frequent first; among equals, in the order of their values.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
      return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    // After the sort the first row has the largest count, so its digits set the width: with 10 and
    // 2, the 2 gets one blank before it.
    size_t width = rows.empty() ? 0 : std::to_string(rows.front().second).size();
    for (const auto& [value, n] : rows) {
      std::string count = std::to_string(n);
      pad(out, count.size(), width);
      out.append(count);
      out.append("  ");
      if (value.empty()) {
        out.append("(empty)");
      } else {
        appendCell(out, value);
      }
      out.push_back('\n');
    }
    return;
  }
  if (config_.mode != Mode::kSelect || config_.format != Format::kTable) return;
  std::vector<size_t> widths;
  // Each width starts from the heading, so a column is never narrower than its path. Every stored
  // row has one cell per selected path, which keeps widths[i] in range below.
  for (const hl7::Path& p : config_.select) widths.push_back(columns(p.text));
  for (const auto& row : table_) {
    for (size_t i = 0; i < row.size(); i++) widths[i] = std::max(widths[i], columns(row[i]));
  }
  auto writeLine = [&](const std::vector<std::string>& cells) {
    for (size_t i = 0; i < cells.size(); i++) {
      out.append(cells[i]);
      // The last column is not padded, so lines do not end in blanks.
      if (i + 1 < cells.size()) {
        pad(out, columns(cells[i]), widths[i]);
        out.append("  ");
      }
    }
    out.push_back('\n');
  };
  std::vector<std::string> header;
  for (const hl7::Path& p : config_.select) appendCell(header.emplace_back(), p.text);
  writeLine(header);
  for (const auto& row : table_) writeLine(row);
  table_.clear();
}

}  // namespace query
