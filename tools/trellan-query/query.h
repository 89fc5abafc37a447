#pragma once

// What trellan-query does with each message, apart from where the messages come from: the
// conditions that pick them, and the forms they are written in (the export, rows of values in
// TSV, CSV, JSON Lines or a table, a person's view of each field, counts of values, the whole
// message as JSON). Output goes to a string the caller writes out, so that the caller decides
// when and how to write.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hl7/charset.h"
#include "hl7/message.h"
#include "hl7/path.h"

namespace query {

enum class Mode {
  kExport,  // the messages themselves, as trellan -file reads them
  kSelect,  // one row of values per message
  kShow,    // each field on a line of its own, with its name
  kCount,   // how many messages have each value of a path
  kJSON,    // each message whole as one line of JSON
};

enum class Format { kTSV, kCSV, kJSONL, kTable };

struct Config {
  std::vector<hl7::Condition> where;  // all must hold
  Mode mode = Mode::kExport;
  std::vector<hl7::Path> select;        // kSelect
  Format format = Format::kTSV;         // kSelect
  hl7::Path count;                      // kCount
  int64_t limit = 0;                    // stop after this many matching messages; 0: never
  std::optional<hl7::Charset> charset;  // null: as each message declares in MSH-18
  bool terminal = false;  // standard output is a terminal: the export shows one segment a line
};

// Where a message comes from, for -show's heading.
struct Source {
  std::string_view name;  // the input's display name
  int64_t index = 0;      // the block's number in it, from 1
};

class Query {
 public:
  explicit Query(Config config);

  // Judges one message (its segments, each ended by CR or LF) and, when it matches, appends
  // what the mode writes for it to `out` (kCount and a table keep it for Finish). A block that
  // is not a message matches nothing. Returns whether it matched.
  bool Take(std::string_view message, const Source& source, std::string& out);

  // Appends what is written at the end: the header of a table and its rows, the counts.
  void Finish(std::string& out);

  // Appends what is written before the first message: the header row of CSV.
  void Start(std::string& out);

  int64_t matched() const { return matched_; }
  // Whether -limit has been reached: nothing more is to be read.
  bool full() const { return config_.limit > 0 && matched_ >= config_.limit; }
  // How many bytes were invalid in their message's character set (shown as <xFC>).
  uint64_t invalidBytes() const { return invalid_; }

 private:
  hl7::Charset charsetOf(const hl7::Message& m);
  // The value a path gives for the select and count forms: text for a component or
  // subcomponent, as written for the rest; every value of a [*] path, joined by the repetition
  // character.
  std::vector<std::string> values(const hl7::Message& m, const hl7::Path& p,
                                  const hl7::Charset& cs);
  // That value as one text, into `out` (cleared first).
  void value(std::string& out, const hl7::Message& m, const hl7::Path& p, const hl7::Charset& cs);
  void appendShown(std::string& out, const hl7::Message& m, const hl7::Part& part, bool text,
                   const hl7::Charset& cs);
  void writeExport(std::string& out, const hl7::Message& m, const hl7::Charset& cs);
  void writeRow(std::string& out, const hl7::Message& m, const hl7::Charset& cs);
  void writeShow(std::string& out, const hl7::Message& m, const Source& source,
                 const hl7::Charset& cs);
  void writeJSON(std::string& out, const hl7::Message& m, const hl7::Charset& cs);

  Config config_;
  int64_t matched_ = 0;
  uint64_t invalid_ = 0;
  hl7::Message message_;                                // the message being read
  std::string declared_;                                // the last MSH-18 read,
  hl7::Charset declaredSet_;                            // and the set it names
  std::string scratch_;                                 // a value being written
  std::map<std::string, int64_t, std::less<>> counts_;  // kCount
  std::vector<std::vector<std::string>> table_;         // kSelect with kTable
};

// Reads -format: "tsv", "csv", "jsonl" or "table". Error: "-format must be tsv, csv, jsonl or
// table, got %q".
platform::ErrorOr<Format> ParseFormat(std::string_view text);

// Reads -select's list of paths, separated by commas. Errors: the path's own, prefixed with
// "in -select: ".
platform::ErrorOr<std::vector<hl7::Path>> ParseSelect(std::string_view text);

}  // namespace query
